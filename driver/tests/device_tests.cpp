// The device table, the receive ring and the message handler, through the
// exports, over an in-process modem.
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <functional>
#include <vector>

#include "../../testsupport/sim_modem_fixture.h"

namespace {

HartRxEntry Unsolicited(uint8_t tagByte) {
    const uint8_t f[] = {0x01, tagByte, 0x01, 0x00, static_cast<uint8_t>(0x00 ^ tagByte)};
    return HartRxEntry::Frame(HART_RX_UNSOLICITED, f, sizeof f);
}

struct Rx {
    uint8_t kind = 0, length = 0;
    uint8_t data[HART_RX_DATA_MAX] = {};
};

}  // namespace

using RingTest = SimModemTest;

TEST_F(RingTest, ElevenEntriesGiveTenThenOverrunThenEmpty) {
    for (uint8_t i = 0; i < 11; ++i) modem->Inject(Unsolicited(i));
    ASSERT_TRUE(modem->Drain());
    Rx rx;
    for (uint8_t i = 0; i < 9; ++i) {
        ASSERT_EQ(viDUDU_Receive(index, &rx.kind, &rx.length, rx.data), HART_OK) << int(i);
        EXPECT_EQ(rx.kind, HART_RX_UNSOLICITED);
        EXPECT_EQ(rx.length, 5);
        EXPECT_EQ(rx.data[1], i) << "oldest first";
    }
    EXPECT_EQ(viDUDU_Receive(index, &rx.kind, &rx.length, rx.data), HART_BUFFER_OVERRUN);
    EXPECT_EQ(viDUDU_Receive(index, &rx.kind, &rx.length, rx.data), HART_RECEIVE_EMPTY);
    EXPECT_EQ(viDUDU_Receive(index, nullptr, &rx.length, rx.data), HART_INVALID_PARAMETER);
}

TEST_F(RingTest, RemovedModemIsSticky) {
    modem->Inject(Unsolicited(1));
    modem->Inject(HartRxEntry::Error(HART_DEVICE_REMOVED));
    modem->Inject(Unsolicited(2));
    ASSERT_TRUE(modem->Drain());
    Rx rx;
    EXPECT_EQ(viDUDU_Receive(index, &rx.kind, &rx.length, rx.data), HART_OK);
    for (int i = 0; i < 3; ++i)
        EXPECT_EQ(viDUDU_Receive(index, &rx.kind, &rx.length, rx.data), HART_DEVICE_REMOVED) << "call " << i;
}

TEST_F(RingTest, TransportEndSetsStickyStatus) {
    modem->EndTransport();
    ASSERT_TRUE(modem->Drain());
    Rx rx;
    EXPECT_EQ(viDUDU_Receive(index, &rx.kind, &rx.length, rx.data), HART_DEVICE_REMOVED);
    EXPECT_EQ(viDUDU_Receive(index, &rx.kind, &rx.length, rx.data), HART_DEVICE_REMOVED);
    EXPECT_EQ(viDUDU_StartMessageHandler(index, [](uint8_t, void*) {}, nullptr), HART_DEVICE_REMOVED);
}

TEST_F(RingTest, LongEntryIsClampedToTheClientBuffer) {
    HartRxEntry e = Unsolicited(0);
    e.length = 252;  // a transport that reports more than an entry holds
    modem->Inject(e);
    ASSERT_TRUE(modem->Drain());
    uint8_t guard[HART_RX_DATA_MAX + 16];
    std::memset(guard, 0xEE, sizeof guard);
    uint8_t kind = 0, length = 0;
    EXPECT_EQ(viDUDU_Receive(index, &kind, &length, guard), HART_OK);
    EXPECT_EQ(length, HART_RX_DATA_MAX);
    EXPECT_EQ(guard[HART_RX_DATA_MAX], 0xEE);
}

namespace {
struct Counter {
    std::atomic<int> calls{0}, frames{0};
    uint8_t index = 0;
    static void Callback(uint8_t device, void* user) {
        auto* c = static_cast<Counter*>(user);
        c->calls++;
        Rx rx;
        if (viDUDU_Receive(device, &rx.kind, &rx.length, rx.data) == HART_OK) c->frames++;
    }
};
}  // namespace

using HandlerTest = SimModemTest;

TEST_F(HandlerTest, StartStopCodesAndDelivery) {
    Counter c;
    EXPECT_EQ(viDUDU_StopMessageHandler(index), HART_THREAD_NOT_STARTED);
    EXPECT_EQ(viDUDU_StartMessageHandler(index, nullptr, &c), HART_INVALID_PARAMETER);
    ASSERT_EQ(viDUDU_StartMessageHandler(index, &Counter::Callback, &c), HART_OK);
    EXPECT_EQ(viDUDU_StartMessageHandler(index, &Counter::Callback, &c), HART_THREAD_RUNNING);

    for (uint8_t i = 0; i < 5; ++i) modem->Inject(Unsolicited(i));
    for (int i = 0; i < 200 && c.frames < 5; ++i) Sleep(10);
    EXPECT_EQ(c.frames, 5);

    EXPECT_EQ(viDUDU_StopMessageHandler(index), HART_OK);
    EXPECT_EQ(viDUDU_StopMessageHandler(index), HART_THREAD_NOT_STARTED);
    ASSERT_EQ(viDUDU_StartMessageHandler(index, &Counter::Callback, &c), HART_OK) << "restart after stop";
    modem->Inject(Unsolicited(9));
    for (int i = 0; i < 200 && c.frames < 6; ++i) Sleep(10);
    EXPECT_EQ(c.frames, 6);
}

namespace {
// A callback that takes one entry a call and blocks while asked to.
struct Blocking {
    win::Event entered{false, false};
    win::Event release{true, true};
    win::Event frame{false, false};
    static void Callback(uint8_t device, void* user) {
        auto* b = static_cast<Blocking*>(user);
        b->entered.set();
        b->release.wait(30000);  // limited: a failed check cannot block it for good
        Rx rx;
        if (viDUDU_Receive(device, &rx.kind, &rx.length, rx.data) == HART_OK) b->frame.set();
    }
};
}  // namespace

// A stop that gives up leaves the handler running: later entries are
// delivered, and a later stop and start work.
TEST_F(HandlerTest, StopThatGivesUpLeavesTheHandlerRunning) {
    struct Case {
        const char* what;
        std::function<HartDrvStatus()> stop;
    } cases[] = {
        {"StopMessageHandler", [&] { return viDUDU_StopMessageHandler(index); }},
        {"CloseDevice", [&] { return viDUDU_CloseDevice(index); }},
    };
    for (const Case& c : cases) {
        Blocking b;
        ASSERT_EQ(viDUDU_StartMessageHandler(index, &Blocking::Callback, &b), HART_OK) << c.what;
        b.release.reset();
        modem->Inject(Unsolicited(1));
        ASSERT_TRUE(b.entered.wait(5000)) << c.what;
        EXPECT_EQ(c.stop(), HART_THREAD_BLOCKED) << c.what;
        b.release.set();
        ASSERT_TRUE(b.frame.wait(5000)) << c.what;
        modem->Inject(Unsolicited(2));
        EXPECT_TRUE(b.frame.wait(5000)) << c.what << ": the handler still delivers";
        EXPECT_EQ(viDUDU_StartMessageHandler(index, &Blocking::Callback, &b), HART_THREAD_RUNNING) << c.what;
        EXPECT_EQ(viDUDU_StopMessageHandler(index), HART_OK) << c.what;
        EXPECT_EQ(viDUDU_StartMessageHandler(index, &Blocking::Callback, &b), HART_OK) << c.what << ": starts again";
        modem->Inject(Unsolicited(3));
        EXPECT_TRUE(b.frame.wait(5000)) << c.what;
        EXPECT_EQ(viDUDU_StopMessageHandler(index), HART_OK) << c.what;
    }
}

TEST_F(HandlerTest, BlockedCallbackKeepsTheModemOpen) {
    static HANDLE release = CreateEventW(nullptr, TRUE, FALSE, nullptr);
    static std::atomic<bool> entered{false};
    auto blocking = [](uint8_t, void*) {
        entered = true;
        // Limited, so that a failed check before the release cannot leave the
        // handler blocked for good.
        WaitForSingleObject(release, 30000);
    };
    ASSERT_EQ(viDUDU_StartMessageHandler(index, blocking, nullptr), HART_OK);
    modem->Inject(Unsolicited(1));
    for (int i = 0; i < 200 && !entered; ++i) Sleep(10);
    ASSERT_TRUE(entered);

    // Reopening the index must first close it, which cannot stop the handler.
    EXPECT_EQ(viDUDU_DeviceInit(index, 1), HART_THREAD_BLOCKED);
    EXPECT_EQ(DeviceTable::Instance().Get(index), modem) << "the old modem stays open";
    Rx rx;
    EXPECT_EQ(viDUDU_Receive(index, &rx.kind, &rx.length, rx.data), HART_OK) << "and usable";

    SetEvent(release);
    EXPECT_EQ(viDUDU_CloseDevice(index), HART_OK);
    EXPECT_EQ(DeviceTable::Instance().Get(index), nullptr);
}


namespace {

// Takes one entry per call and notes the thread of every call. The first
// call tries to stop its own handler from inside and keeps a handle of its
// thread, so that the test can see the thread end.
struct ThreadLog {
    static constexpr int kMax = 200;
    win::Event got{false, false};
    std::atomic<int> calls{0}, frames{0};
    DWORD threads[kMax] = {};
    std::atomic<int> ownStop{-1};
    win::UniqueHandle first;
    static void Callback(uint8_t device, void* user) {
        auto* log = static_cast<ThreadLog*>(user);
        const int n = log->calls.fetch_add(1);
        if (n < kMax) log->threads[n] = GetCurrentThreadId();
        if (n == 0) {
            log->ownStop = viDUDU_StopMessageHandler(device);
            log->first.reset(OpenThread(SYNCHRONIZE, FALSE, GetCurrentThreadId()));
        }
        Rx rx;
        if (viDUDU_Receive(device, &rx.kind, &rx.length, rx.data) == HART_OK) {
            log->frames++;
            log->got.set();
        }
    }
    // Waits until the handler has taken `count` frames in all.
    bool WaitFrames(int count) {
        while (frames.load() < count)
            if (!got.wait(5000)) return false;
        return true;
    }
    // The threads of every call so far, once each.
    std::vector<DWORD> Distinct() const {
        std::vector<DWORD> t(threads, threads + std::min(calls.load(), kMax));
        std::sort(t.begin(), t.end());
        t.erase(std::unique(t.begin(), t.end()), t.end());
        return t;
    }
};

}  // namespace

class TableTest : public ::testing::Test {
protected:
    sim::SimLoop loop;
    std::vector<uint8_t> opened;
    HartDrvStatus OpenOne(uint8_t* at, HartDrvStatus openResult = HART_OK) {
        const HartDrvStatus r = DeviceTable::Instance().OpenAtFreeIndex(at, 1, [&](uint8_t i) {
            auto m = std::make_unique<SimModem>(i, loop);
            m->openResult = openResult;
            return m;
        });
        if (r == HART_OK) opened.push_back(*at);
        return r;
    }
    void TearDown() override {
        for (uint8_t i : opened)
            if (DeviceTable::Instance().Get(i)) {
                EXPECT_EQ(viDUDU_CloseDevice(i), HART_OK);
            }
    }
};

// Every started handler calls its client back on one thread of its own, the
// same for all its entries and its whole life; a stop ends that thread, and
// the next start makes a new one. A handler cannot stop itself.
TEST_F(TableTest, EachStartedHandlerCallsBackOnOneThreadOfItsOwn) {
    constexpr int kModems = 2, kEntries = 60, kBatch = 5;
    uint8_t at[kModems];
    SimModem* modems[kModems];
    ThreadLog logs[kModems];
    for (int m = 0; m < kModems; ++m) {
        ASSERT_EQ(OpenOne(&at[m]), HART_OK);
        modems[m] = static_cast<SimModem*>(DeviceTable::Instance().Get(at[m]));
        ASSERT_EQ(viDUDU_StartMessageHandler(at[m], &ThreadLog::Callback, &logs[m]), HART_OK);
    }
    // Both modems fed at once, in batches that fit the ring, with the
    // handlers idle in between.
    for (int sent = 0; sent < kEntries; sent += kBatch) {
        for (int m = 0; m < kModems; ++m)
            for (int i = 0; i < kBatch; ++i) modems[m]->Inject(Unsolicited(static_cast<uint8_t>(sent + i)));
        for (int m = 0; m < kModems; ++m) ASSERT_TRUE(logs[m].WaitFrames(sent + kBatch)) << "modem " << m;
    }
    DWORD thread[kModems];
    for (int m = 0; m < kModems; ++m) {
        EXPECT_EQ(logs[m].frames, kEntries);
        EXPECT_EQ(logs[m].ownStop, HART_THREAD_BLOCKED) << "modem " << m;
        const std::vector<DWORD> seen = logs[m].Distinct();
        ASSERT_EQ(seen.size(), 1u) << "modem " << m << ": " << kEntries << " entries called back on one thread";
        thread[m] = seen[0];
        EXPECT_NE(thread[m], GetCurrentThreadId());
        ASSERT_TRUE(logs[m].first);
        EXPECT_EQ(WaitForSingleObject(logs[m].first.get(), 0), WAIT_TIMEOUT) << "modem " << m << ": its thread runs";
    }
    EXPECT_NE(thread[0], thread[1]) << "each modem's handler has its own thread";

    // The stop returns once the thread has ended.
    EXPECT_EQ(viDUDU_StopMessageHandler(at[0]), HART_OK);
    EXPECT_EQ(WaitForSingleObject(logs[0].first.get(), 0), WAIT_OBJECT_0) << "the stop joined the handler's thread";
    EXPECT_EQ(viDUDU_StopMessageHandler(at[0]), HART_THREAD_NOT_STARTED);
    EXPECT_EQ(WaitForSingleObject(logs[1].first.get(), 0), WAIT_TIMEOUT) << "the other modem's handler goes on";

    // A new start: a new thread (the old one's id stays taken while its
    // handle is open), again one for all entries.
    ThreadLog again;
    ASSERT_EQ(viDUDU_StartMessageHandler(at[0], &ThreadLog::Callback, &again), HART_OK);
    for (int i = 0; i < kBatch; ++i) modems[0]->Inject(Unsolicited(static_cast<uint8_t>(i)));
    ASSERT_TRUE(again.WaitFrames(kBatch));
    const std::vector<DWORD> seen = again.Distinct();
    ASSERT_EQ(seen.size(), 1u);
    EXPECT_NE(seen[0], thread[0]);
    EXPECT_NE(seen[0], thread[1]);

    // Closing the modem stops its handler the same way.
    EXPECT_EQ(viDUDU_CloseDevice(at[1]), HART_OK);
    EXPECT_EQ(WaitForSingleObject(logs[1].first.get(), 0), WAIT_OBJECT_0) << "the close joined the handler's thread";
    EXPECT_EQ(viDUDU_StopMessageHandler(at[0]), HART_OK);
    EXPECT_EQ(WaitForSingleObject(again.first.get(), 0), WAIT_OBJECT_0);
}

// An idle handler sleeps on its events: nothing wakes it until an entry
// comes. The window is longer than the one-second round of a handler that
// renews a limited wait.
TEST_F(HandlerTest, AnIdleHandlerIsNeverWoken) {
    ThreadLog log;
    ASSERT_EQ(viDUDU_StartMessageHandler(index, &ThreadLog::Callback, &log), HART_OK);
    modem->Inject(Unsolicited(1));
    ASSERT_TRUE(log.WaitFrames(1));
    // The pass after the last entry finds the ring empty; from then on the
    // handler sleeps.
    EXPECT_FALSE(log.got.wait(200)) << "no entry, no call";
    const uint32_t idle = modem->handlerWakeups();
    EXPECT_FALSE(log.got.wait(1100));
    EXPECT_EQ(modem->handlerWakeups(), idle) << "woken while idle";
    modem->Inject(Unsolicited(2));
    ASSERT_TRUE(log.WaitFrames(2));
    EXPECT_GT(modem->handlerWakeups(), idle) << "an entry wakes it";
    EXPECT_EQ(log.Distinct().size(), 1u);
    EXPECT_EQ(viDUDU_StopMessageHandler(index), HART_OK);
}

TEST_F(TableTest, HighestFreeIndexFirstAndSixteenWhenFull) {
    uint8_t a = 0, b = 0, c = 0;
    ASSERT_EQ(OpenOne(&a), HART_OK);
    ASSERT_EQ(OpenOne(&b), HART_OK);
    ASSERT_EQ(OpenOne(&c), HART_OK);
    EXPECT_EQ(a, 255);
    EXPECT_EQ(b, 254);
    EXPECT_EQ(c, 253);
    EXPECT_EQ(viDUDU_CloseDevice(b), HART_OK);
    opened.erase(std::find(opened.begin(), opened.end(), b));
    uint8_t again = 0;
    ASSERT_EQ(OpenOne(&again), HART_OK);
    EXPECT_EQ(again, 254);

    uint8_t i = 0;
    while (opened.size() < 256) ASSERT_EQ(OpenOne(&i), HART_OK);
    EXPECT_EQ(i, 0);
    EXPECT_EQ(OpenOne(&i), HART_NO_FREE_SLOT);
}

TEST_F(TableTest, FailedOpenLeavesTheIndexFree) {
    uint8_t at = 0xAA;
    EXPECT_EQ(OpenOne(&at, HART_NOT_FOUND), HART_NOT_FOUND);
    EXPECT_EQ(at, 0xAA) << "no index handed out";
    EXPECT_EQ(DeviceTable::Instance().Get(255), nullptr);
    EXPECT_EQ(viDUDU_CloseDevice(255), HART_NOT_INITIALIZED);
    ASSERT_EQ(OpenOne(&at), HART_OK);
    EXPECT_EQ(at, 255);
}

TEST_F(TableTest, DeviceInitWithNothingConfiguredKeepsIndexFree) {
    uint8_t at = 0;
    ASSERT_EQ(OpenOne(&at), HART_OK);
    EXPECT_EQ(viDUDU_DeviceInit(at, 1), HART_OPEN_FAILED) << "closes the open modem, finds nothing configured";
    EXPECT_EQ(DeviceTable::Instance().Get(at), nullptr);
    EXPECT_EQ(viDUDU_DeviceInit(at, 1), HART_OPEN_FAILED);
}
