// The I/O engine: periodic timers, overlapped completions on a socket pair,
// and owners that wait for every callback before they let go.
#include <gtest/gtest.h>

#include <atomic>
#include <memory>
#include <string>

#include "../win/handles.h"
#include "../win/io_engine.h"
#include "../win/socket.h"
#include "../win/thread.h"

namespace {

TEST(IoEngineTest, APeriodicTimerFiresUntilStoppedAndNoCallbackRunsAfterStop) {
    win::Event fired(true, false);
    std::atomic<int> count{0};
    std::atomic<bool> stopped{false};
    std::atomic<bool> lateCall{false};
    win::PoolTimer timer;
    ASSERT_TRUE(timer.create([&] {
        if (stopped.load()) lateCall.store(true);
        if (++count >= 3) fired.set();
    }));
    timer.start(5, 5);
    ASSERT_TRUE(fired.wait(5000));
    timer.stop();
    stopped.store(true);
    const int seen = count.load();
    // A second stop changes nothing and waits for nothing.
    timer.stop();
    EXPECT_FALSE(lateCall.load());
    EXPECT_EQ(count.load(), seen);
}

// A connected pair of loopback sockets.
class IoEngineSocketTest : public ::testing::Test {
protected:
    void SetUp() override {
        ASSERT_TRUE(use.ok());
        win::Socket listener(AF_INET, SOCK_STREAM, IPPROTO_TCP);
        sockaddr_in a{};
        a.sin_family = AF_INET;
        a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        ASSERT_EQ(bind(listener.get(), reinterpret_cast<sockaddr*>(&a), sizeof a), 0);
        int len = sizeof a;
        ASSERT_EQ(getsockname(listener.get(), reinterpret_cast<sockaddr*>(&a), &len), 0);
        ASSERT_EQ(listen(listener.get(), 1), 0);
        client = win::Socket(AF_INET, SOCK_STREAM, IPPROTO_TCP);
        ASSERT_EQ(connect(client.get(), reinterpret_cast<sockaddr*>(&a), sizeof a), 0);
        server = win::Socket(accept(listener.get(), nullptr, nullptr));
        ASSERT_TRUE(server);
    }

    // Posts a read of the client socket into buf.
    void PostRead(win::PoolIo& io, OVERLAPPED& ov, char* buf, ULONG size) {
        ov = OVERLAPPED{};
        WSABUF wb{size, buf};
        DWORD flags = 0;
        io.start();
        const int r = WSARecv(client.get(), &wb, 1, nullptr, &flags, &ov, nullptr);
        ASSERT_TRUE(r == 0 || WSAGetLastError() == WSA_IO_PENDING);
    }

    win::WinsockUse use;
    win::Socket client, server;
};

TEST_F(IoEngineSocketTest, OverlappedReadsCompleteOnTheEngineAndAClosedSocketEndsThem) {
    struct Got {
        win::Event done{true, false};
        ULONG result = 0;
        ULONG_PTR bytes = 0;
        OVERLAPPED* ov = nullptr;
    } got;
    win::PoolIo io;
    ASSERT_TRUE(io.create(reinterpret_cast<HANDLE>(client.get()), [&](OVERLAPPED* ov, ULONG result, ULONG_PTR bytes) {
        got.ov = ov;
        got.result = result;
        got.bytes = bytes;
        got.done.set();
    }));
    char buf[16] = {};
    OVERLAPPED ov{};
    ASSERT_NO_FATAL_FAILURE(PostRead(io, ov, buf, sizeof buf));
    ASSERT_EQ(send(server.get(), "abc", 3, 0), 3);
    ASSERT_TRUE(got.done.wait(5000));
    EXPECT_EQ(got.ov, &ov);
    EXPECT_EQ(got.result, 0u);
    EXPECT_EQ(got.bytes, 3u);
    EXPECT_EQ(std::string(buf, 3), "abc");

    // A read under way when the socket closes completes with an error, and
    // close() returns only after that completion.
    got.done.reset();
    ASSERT_NO_FATAL_FAILURE(PostRead(io, ov, buf, sizeof buf));
    client.reset();
    io.close();
    EXPECT_TRUE(got.done.wait(0));
    EXPECT_NE(got.result, 0u);
}

// A binding let go with detach() takes no more calls; what its I/O uses is
// kept until the cancelled read has completed.
TEST_F(IoEngineSocketTest, ADetachedBindingKeepsItsBuffersUntilTheLastCompletion) {
    win::Event freed(true, false);
    struct Block {
        OVERLAPPED ov{};
        char buf[16] = {};
        win::Event* freed = nullptr;
        ~Block() { freed->set(); }
    };
    auto block = std::make_shared<Block>();
    block->freed = &freed;
    std::atomic<int> calls{0};
    win::PoolIo io;
    ASSERT_TRUE(io.create(reinterpret_cast<HANDLE>(client.get()), [&](OVERLAPPED*, ULONG, ULONG_PTR) { ++calls; }));
    ASSERT_NO_FATAL_FAILURE(PostRead(io, block->ov, block->buf, sizeof block->buf));
    io.detach(block);
    block.reset();
    EXPECT_FALSE(io);
    EXPECT_FALSE(freed.wait(0));  // the read is still under way
    client.reset();
    ASSERT_TRUE(freed.wait(5000));
    EXPECT_EQ(calls.load(), 0);
    // The engine serves a new binding afterwards.
    win::Event fired(true, false);
    win::PoolTimer timer;
    ASSERT_TRUE(timer.create([&] { fired.set(); }));
    timer.start(1, 0);
    EXPECT_TRUE(fired.wait(5000));
}

// A waiter for a callback that runs on and on waits in rounds that block:
// it neither returns while the callback runs nor burns the CPU meanwhile.
enum class Waiter { TimerStop, IoClose, IoDetach };

class IoEngineWaitTest : public IoEngineSocketTest, public ::testing::WithParamInterface<Waiter> {};

double ThreadCpuMs(HANDLE thread) {
    FILETIME c, e, k, u;
    if (!GetThreadTimes(thread, &c, &e, &k, &u)) return -1;
    auto ms = [](FILETIME f) { return (static_cast<double>(f.dwHighDateTime) * 4294967296.0 + f.dwLowDateTime) / 1e4; };
    return ms(k) + ms(u);
}

TEST_P(IoEngineWaitTest, WaitsForALongCallbackInRoundsWithoutSpinning) {
    win::Event inside(true, false), release(true, false);
    auto body = [&] {
        inside.set();
        release.wait(30000);
    };
    win::PoolTimer timer;
    win::PoolIo io;
    char buf[16] = {};
    OVERLAPPED ov{};
    if (GetParam() == Waiter::TimerStop) {
        ASSERT_TRUE(timer.create(body));
        timer.start(1, 0);
    } else {
        ASSERT_TRUE(io.create(reinterpret_cast<HANDLE>(client.get()), [&](OVERLAPPED*, ULONG, ULONG_PTR) { body(); }));
        ASSERT_NO_FATAL_FAILURE(PostRead(io, ov, buf, sizeof buf));
        ASSERT_EQ(send(server.get(), "x", 1, 0), 1);
    }
    ASSERT_TRUE(inside.wait(5000));

    win::Thread waiter;
    ASSERT_TRUE(waiter.start([&] {
        switch (GetParam()) {
            case Waiter::TimerStop: timer.stop(); break;
            case Waiter::IoClose: io.close(); break;
            case Waiter::IoDetach: io.detach(nullptr); break;
        }
    }));
    // Several rounds pass while the callback runs.
    const DWORD rounds = 6;
    EXPECT_EQ(WaitForSingleObject(waiter.handle(), rounds * win::IoEngine::kWaitRoundMs), static_cast<DWORD>(WAIT_TIMEOUT));
    const double cpu = ThreadCpuMs(waiter.handle());
    EXPECT_GE(cpu, 0.0);
    EXPECT_LT(cpu, rounds * win::IoEngine::kWaitRoundMs / 3.0);
    release.set();
    EXPECT_TRUE(waiter.join(5000));
}

INSTANTIATE_TEST_SUITE_P(Waits, IoEngineWaitTest,
                         ::testing::Values(Waiter::TimerStop, Waiter::IoClose, Waiter::IoDetach));

// The engine's thread ended from outside (as at process exit) while a
// callback ran: the owner waiting for that callback returns, and the engine
// starts a thread again for the next timer.
TEST(IoEngineTest, AnEngineThreadEndedFromOutsideHangsNoWaiterAndTheEngineStartsAgain) {
    win::Event inside(true, false);
    win::PoolTimer doomed;
    ASSERT_TRUE(doomed.create([&] {
        inside.set();
        ExitThread(0);
    }));
    doomed.start(1, 0);
    ASSERT_TRUE(inside.wait(5000));
    win::Thread closer;
    ASSERT_TRUE(closer.start([&] { doomed.close(); }));
    EXPECT_TRUE(closer.join(5000));

    win::Event fired(true, false);
    win::PoolTimer next;
    ASSERT_TRUE(next.create([&] { fired.set(); }));
    next.start(1, 0);
    EXPECT_TRUE(fired.wait(5000));
}

}  // namespace
