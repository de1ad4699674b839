// modemlink.dll loaded and freed by name on any thread, any number of times:
// the process holds afterwards what it held before, and a freed library is
// unloaded.
#include <gtest/gtest.h>
#include <windows.h>

#include <functional>
#include <memory>
#include <ostream>
#include <vector>

#include "../../platform/win/thread.h"
#include "../../testsupport/modemlink_dll.h"
#include "../../testsupport/process_census.h"

namespace {

// Heap bytes that eight cycles may leave in use: the process's own
// bookkeeping settling; a library's runtime left behind takes about 73 KiB a
// cycle.
constexpr uint64_t kHeapSlack = 32 * 1024;

bool Loaded() { return GetModuleHandleA("modemlink.dll") != nullptr; }

// What one cycle does while the library is loaded.
using Use = std::function<void(modemlinkdll::Dll&)>;
void NoCall(modemlinkdll::Dll&) {}
void Scan(modemlinkdll::Dll& dll) {
    HartDeviceEntry e{};
    const HartDrvStatus first = dll.viDUDU_AttachedDevices(0x60, &e);
    EXPECT_TRUE(first == HART_OK || first == HART_NOT_FOUND) << int(first);
    EXPECT_NE(dll.viDUDU_AttachedDevices(0x80, &e), HART_INVALID_PARAMETER) << "the scan goes on";
}

void Cycle(const Use& use) {
    modemlinkdll::Dll dll;
    ASSERT_TRUE(dll.ok());
    use(dll);
}

// Runs fn on a thread of its own that lives on, until the returned owner
// lets it end.
class LivingThread {
public:
    explicit LivingThread(std::function<void()> fn) {
        thread_.start([this, fn] {
            fn();
            ran_.set();
            end_.wait(60000);
        });
    }
    ~LivingThread() {
        end_.set();
        thread_.join(60000);
    }
    bool ran() { return ran_.wait(60000); }

private:
    win::Event ran_{true, false};
    win::Event end_{true, false};
    win::Thread thread_;
};

struct Case {
    const char* what;
    Use use;
};
void PrintTo(const Case& c, std::ostream* os) { *os << c.what; }
const Case kCases[] = {
    {"no call", NoCall},
    {"an attached-device scan", Scan},
};

}  // namespace

class DllLifetime : public ::testing::TestWithParam<Case> {
protected:
    void SetUp() override {
        ASSERT_FALSE(Loaded());
        Cycle(GetParam().use);  // what the system keeps after a first load
        ASSERT_FALSE(Loaded());
    }
};

TEST_P(DllLifetime, CyclesOnTheSameThreadLeaveNothing) {
    const census::Snapshot before = census::Snapshot::Take();
    for (int i = 0; i < 8; ++i) Cycle(GetParam().use);
    const census::Snapshot after = census::Snapshot::Take();
    EXPECT_FALSE(Loaded());
    EXPECT_LE(after.handleHighWater, before.handleHighWater);
    EXPECT_EQ(after.threads, before.threads);
    EXPECT_EQ(after.modules, before.modules);
    EXPECT_LT(after.heapBusy, before.heapBusy + kHeapSlack) << "heap bytes in use";
}

TEST_P(DllLifetime, CyclesOnThreadsThatEndLeaveNothing) {
    const census::Snapshot before = census::Snapshot::Take();
    for (int i = 0; i < 8; ++i) {
        win::Thread t;
        ASSERT_TRUE(t.start([&] { Cycle(GetParam().use); }));
        ASSERT_TRUE(t.join(60000));
    }
    const census::Snapshot after = census::Snapshot::Take();
    EXPECT_FALSE(Loaded());
    EXPECT_LE(after.handleHighWater, before.handleHighWater);
    EXPECT_EQ(after.threads, before.threads);
    EXPECT_EQ(after.modules, before.modules);
    EXPECT_LT(after.heapBusy, before.heapBusy + kHeapSlack) << "heap bytes in use";
}

// The threads that loaded, used and freed the library still run: nothing of
// the library stays tied to them, and it is unloaded.
void LivingThreadsRound(const Use& use, int count) {
    std::vector<std::unique_ptr<LivingThread>> threads;
    for (int i = 0; i < count; ++i) {
        threads.push_back(std::make_unique<LivingThread>([&] { Cycle(use); }));
        ASSERT_TRUE(threads.back()->ran());
        EXPECT_FALSE(Loaded()) << "unloaded while the thread " << i << " lives";
    }
}

TEST_P(DllLifetime, ThreadsThatLiveOnKeepNothingOfTheLibrary) {
    LivingThreadsRound(NoCall, 8);  // what the system keeps after as many threads
    const census::Snapshot before = census::Snapshot::Take();
    LivingThreadsRound(GetParam().use, 8);
    const census::Snapshot after = census::Snapshot::Take();
    EXPECT_LE(after.handleHighWater, before.handleHighWater);
    EXPECT_EQ(after.threads, before.threads);
    EXPECT_EQ(after.modules, before.modules);
}

INSTANTIATE_TEST_SUITE_P(Uses, DllLifetime, ::testing::ValuesIn(kCases),
                         [](const ::testing::TestParamInfo<Case>& i) { return i.index == 0 ? "NoCall" : "Scan"; });
