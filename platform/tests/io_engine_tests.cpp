// The I/O engine: periodic timers, overlapped completions on a socket pair,
// and owners that wait for every callback before they let go.
#include <gtest/gtest.h>

#include <atomic>
#include <memory>
#include <string>

#include "../win/handles.h"
#include "../win/io_engine.h"
#include "../win/socket.h"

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

TEST(IoEngineTest, OverlappedReadsCompleteOnTheEngineAndAClosedSocketEndsThem) {
    win::WinsockUse use;
    ASSERT_TRUE(use.ok());
    win::Socket listener(AF_INET, SOCK_STREAM, IPPROTO_TCP);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ASSERT_EQ(bind(listener.get(), reinterpret_cast<sockaddr*>(&a), sizeof a), 0);
    int len = sizeof a;
    ASSERT_EQ(getsockname(listener.get(), reinterpret_cast<sockaddr*>(&a), &len), 0);
    ASSERT_EQ(listen(listener.get(), 1), 0);
    win::Socket client(AF_INET, SOCK_STREAM, IPPROTO_TCP);
    ASSERT_EQ(connect(client.get(), reinterpret_cast<sockaddr*>(&a), sizeof a), 0);
    win::Socket server(accept(listener.get(), nullptr, nullptr));
    ASSERT_TRUE(server);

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
    WSABUF wb{sizeof buf, buf};
    DWORD flags = 0;
    io.start();
    const int r = WSARecv(client.get(), &wb, 1, nullptr, &flags, &ov, nullptr);
    ASSERT_TRUE(r == 0 || WSAGetLastError() == WSA_IO_PENDING);
    ASSERT_EQ(send(server.get(), "abc", 3, 0), 3);
    ASSERT_TRUE(got.done.wait(5000));
    EXPECT_EQ(got.ov, &ov);
    EXPECT_EQ(got.result, 0u);
    EXPECT_EQ(got.bytes, 3u);
    EXPECT_EQ(std::string(buf, 3), "abc");

    // A read under way when the socket closes completes with an error, and
    // close() returns only after that completion.
    got.done.reset();
    ov = OVERLAPPED{};
    io.start();
    const int r2 = WSARecv(client.get(), &wb, 1, nullptr, &flags, &ov, nullptr);
    ASSERT_TRUE(r2 == 0 || WSAGetLastError() == WSA_IO_PENDING);
    client.reset();
    io.close();
    EXPECT_TRUE(got.done.wait(0));
    EXPECT_NE(got.result, 0u);
}

// A binding let go with detach() takes no more calls; what its I/O uses is
// kept until the cancelled read has completed.
TEST(IoEngineTest, ADetachedBindingKeepsItsBuffersUntilTheLastCompletion) {
    win::WinsockUse use;
    ASSERT_TRUE(use.ok());
    win::Socket listener(AF_INET, SOCK_STREAM, IPPROTO_TCP);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ASSERT_EQ(bind(listener.get(), reinterpret_cast<sockaddr*>(&a), sizeof a), 0);
    int len = sizeof a;
    ASSERT_EQ(getsockname(listener.get(), reinterpret_cast<sockaddr*>(&a), &len), 0);
    ASSERT_EQ(listen(listener.get(), 1), 0);
    win::Socket client(AF_INET, SOCK_STREAM, IPPROTO_TCP);
    ASSERT_EQ(connect(client.get(), reinterpret_cast<sockaddr*>(&a), sizeof a), 0);
    win::Socket server(accept(listener.get(), nullptr, nullptr));
    ASSERT_TRUE(server);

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
    WSABUF wb{sizeof block->buf, block->buf};
    DWORD flags = 0;
    io.start();
    const int r = WSARecv(client.get(), &wb, 1, nullptr, &flags, &block->ov, nullptr);
    ASSERT_TRUE(r == 0 || WSAGetLastError() == WSA_IO_PENDING);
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

}  // namespace
