#include <gtest/gtest.h>

#include <vector>

#include "DtmTimers.h"
#include "MessagePump.h"
#include "../../../platform/win/handles.h"
#include "../../../platform/win/thread.h"

using namespace dtm;

namespace {

// One table of schedule steps: each step an operation and what follows.
TEST(CyclicSchedule, Arithmetic) {
    enum Op { Add, Change, Remove, Tick, EndRead };
    struct Step {
        Op op;
        ULONG id;
        ULONG value;  // period or elapsed ms
        std::vector<ULONG> due;  // for Tick
        ULONG period, remaining, count;  // of entry `id` afterwards (count 0: gone)
        bool busy;
    };
    const Step steps[] = {
        // Two pages ask for parameter 5 at 1000 and 500 ms: one entry, period 500, count 2.
        {Add, 5, 1000, {}, 1000, 1000, 1, false},
        {Add, 5, 500, {}, 500, 500, 2, false},
        // A change can only shorten the shared period.
        {Change, 5, 2000, {}, 500, 500, 2, false},
        {Tick, 5, 100, {}, 500, 400, 2, false},
        // A tick 350 ms late on an entry with 100 ms left: the read starts and
        // the entry gets its full period again.
        {Tick, 5, 300, {}, 500, 100, 2, false},
        {Tick, 5, 450, {5}, 500, 500, 2, true},
        // Due again while busy: it waits with no time left ...
        {Tick, 5, 600, {}, 500, 0, 2, true},
        {Tick, 5, 100, {}, 500, 0, 2, true},
        // ... and is read at the first tick after its read ended.
        {EndRead, 5, 0, {}, 500, 0, 2, false},
        {Tick, 5, 1, {5}, 500, 500, 2, true},
        // A read that could not start clears busy at once; read again a period later.
        {EndRead, 5, 0, {}, 500, 500, 2, false},
        {Tick, 5, 499, {}, 500, 1, 2, false},
        {Tick, 5, 1, {5}, 500, 500, 2, true},
        {EndRead, 5, 0, {}, 500, 500, 2, false},
        // Closing the 500 ms page leaves period 500 and count 1.
        {Remove, 5, 0, {}, 500, 500, 1, false},
        {Remove, 5, 0, {}, 0, 0, 0, false},
        // A second entry with its own period; ids fall due in id order.
        {Add, 9, 200, {}, 200, 200, 1, false},
        {Add, 7, 200, {}, 200, 200, 1, false},
        {Tick, 7, 250, {7, 9}, 200, 200, 1, true},
        // Elapsed time wraps harmlessly: a huge elapsed value is just late.
        {EndRead, 7, 0, {}, 200, 200, 1, false},
        {Tick, 7, 0xFFFFFFF0u, {7}, 200, 200, 1, true},
    };
    CyclicSchedule schedule;
    int row = 0;
    for (const Step& s : steps) {
        ++row;
        switch (s.op) {
        case Add:
            schedule.Add(s.id, s.value);
            break;
        case Change:
            EXPECT_EQ(schedule.Change(s.id, s.value), S_OK) << row;
            break;
        case Remove:
            EXPECT_EQ(schedule.Remove(s.id), S_OK) << row;
            break;
        case Tick:
            EXPECT_EQ(schedule.Tick(s.value), s.due) << row;
            break;
        case EndRead:
            schedule.EndRead(s.id);
            break;
        }
        const CyclicEntry* e = schedule.Find(s.id);
        if (s.count == 0) {
            EXPECT_EQ(e, nullptr) << row;
            continue;
        }
        ASSERT_NE(e, nullptr) << row;
        EXPECT_EQ(e->period, s.period) << row;
        EXPECT_EQ(e->remaining, s.remaining) << row;
        EXPECT_EQ(e->count, s.count) << row;
        EXPECT_EQ(e->busy, s.busy) << row;
    }
    EXPECT_EQ(schedule.Change(42, 10), E_FAIL);
    EXPECT_EQ(schedule.Remove(42), E_FAIL);
    schedule.EndRead(42);  // unknown: nothing
}

TEST(CyclicClients, ListsDiffedIntoRequests) {
    using C = CyclicChange;
    CyclicClients clients;
    EXPECT_TRUE(clients.Set(L"pageA", {}).empty());  // never registered
    EXPECT_EQ(clients.Set(L"pageA", {{1, 1000}, {2, 500}}),
              (std::vector<C>{{C::Add, {1, 1000}}, {C::Add, {2, 500}}}));
    // Same list again: nothing.
    EXPECT_TRUE(clients.Set(L"pageA", {{1, 1000}, {2, 500}}).empty());
    // Period changed, one new, one gone.
    EXPECT_EQ(clients.Set(L"pageA", {{2, 2000}, {3, 100}}),
              (std::vector<C>{{C::Change, {2, 2000}}, {C::Add, {3, 100}}, {C::Remove, {1, 1000}}}));
    // Keys are case-sensitive.
    EXPECT_EQ(clients.Set(L"PageA", {{2, 500}}), (std::vector<C>{{C::Add, {2, 500}}}));
    EXPECT_EQ(clients.size(), 2u);
    // Closing a page removes everything it asked for, in its order.
    EXPECT_EQ(clients.Set(L"pageA", {}), (std::vector<C>{{C::Remove, {2, 2000}}, {C::Remove, {3, 100}}}));
    EXPECT_EQ(clients.Find(L"pageA"), nullptr);
    EXPECT_EQ(clients.size(), 1u);
}

// Counts ticks and checks, while it runs, that the timers' lock is free.
class CountingTarget : public TimerTarget {
public:
    void OnTimer(ULONG elapsed) override {
        elapsedSum += elapsed;
        if (elapsed == 0) ++zeroTicks;
        // Another thread must get the process-wide lock while this runs.
        win::Thread other;
        win::Event got(true, false);
        other.start([&] {
            DtmTimer::ActiveTimers();
            got.set();
        });
        if (!got.wait(2000)) lockHeld = true;
        other.join(5000);
        if (++ticks == 3) three.set();
    }
    int ticks = 0;
    int zeroTicks = 0;
    ULONG elapsedSum = 0;
    bool lockHeld = false;
    win::Event three{true, false};
};

TEST(DtmTimer, TicksOnItsThreadWithMeasuredTimeAndTheLockFree) {
    size_t before = DtmTimer::ActiveTimers();
    CountingTarget target;
    {
        DtmTimer timer(target);
        EXPECT_FALSE(timer.Active());
        timer.SetInterval(100);
        EXPECT_TRUE(timer.Active());
        EXPECT_EQ(timer.Interval(), 100u);
        EXPECT_EQ(DtmTimer::ActiveTimers(), before + 1);
        ASSERT_TRUE(WaitPumpingMessagesTimeout(target.three.get(), 5000));
        EXPECT_FALSE(target.lockHeld);
        // Three ticks of 100 ms measured, within the tick count's granularity.
        EXPECT_GE(target.elapsedSum + 40, 300u);
        timer.SetInterval(0);
        EXPECT_FALSE(timer.Active());
        EXPECT_EQ(DtmTimer::ActiveTimers(), before);
        int ticks = target.ticks;
        win::Event never(true, false);
        WaitPumpingMessagesTimeout(never.get(), 300);
        EXPECT_EQ(target.ticks, ticks);  // stopped
        timer.SetInterval(100);
    }
    // Destruction stops it.
    EXPECT_EQ(DtmTimer::ActiveTimers(), before);
}

TEST(DtmTimer, SameIntervalNeitherKillsNorRestarts) {
    CountingTarget target;
    DtmTimer timer(target);
    timer.SetInterval(100);
    const UINT_PTR id = timer.TimerId();
    ASSERT_NE(id, 0u);
    size_t active = DtmTimer::ActiveTimers();
    timer.SetInterval(100);
    EXPECT_EQ(timer.TimerId(), id);
    EXPECT_EQ(DtmTimer::ActiveTimers(), active);
    ASSERT_TRUE(WaitPumpingMessagesTimeout(target.three.get(), 5000));
}

}  // namespace
