// Fifty lives of the registered DTM through the real channel and the real
// modemlink.dll on the serial line simulator: each goes online, connects,
// runs three commands and is released with its connection open. Every life
// is whole, and what the process holds (handles by kind and by their
// high-water mark, threads, this package's modules) stays where the first
// life left it, the heap where the second left it.
#include <gtest/gtest.h>

#include <cstdint>
#include <cstdio>
#include <string>

#include "FdtFrame.h"
#include "SerialLoop.h"
#include "SerialSoak.h"
#include "TestChannel.h"
#include "../../../testsupport/process_census.h"
#include "../../../testsupport/process_threads.h"

namespace {

const char kSimPort[] = "\\\\.\\com50";
constexpr int kCycles = 50;

std::string Narrow(const std::wstring& text) { return std::string(text.begin(), text.end()); }

void ExpectWhole(const fdtframe::SoakCycle& c, int i) {
    EXPECT_EQ(c.transactions, 3) << "cycle " << i;
    EXPECT_GE(c.aborts, 1) << "cycle " << i << ": the open connection was not aborted";
    EXPECT_TRUE(c.released) << "cycle " << i;
    EXPECT_FALSE(c.dtmLoaded) << "cycle " << i << ": modemdtm.dll stays loaded";
    EXPECT_FALSE(c.linkLoaded) << "cycle " << i << ": modemlink.dll stays loaded";
}

}  // namespace

TEST(ChannelSoak, FiftyLivesLeaveWhatTheFirstLeft) {
    ASSERT_EQ(CoInitializeEx(nullptr, COINIT_APARTMENTTHREADED), S_OK);
    {
        fdtframe::SerialLoop serial;
        ASSERT_TRUE(serial.Start(kSimPort)) << "run with the channel's pty pair";
        fdtframe::Frame* frame = fdtframe::Frame::Create();
        const census::Handles start = census::Take();
        std::wstring error;
        fdtframe::SoakCycle first;
        ASSERT_TRUE(fdtframe::RunSoakCycle(frame, first, error)) << Narrow(error);
        ExpectWhole(first, 0);
        serial.line().ClearRequests();
        // The heap is counted after the second life: the first ones grow
        // containers (the frame's journal, the simulator's log) once.
        constexpr int kHeapFrom = 2;
        HANDLE ourRuntime = census::RuntimeHeap(L"msvcrt.dll");
        uint64_t heap = 0, ours = 0;
        census::WineLeftovers wine;
        std::printf("first life: handle mark 0x%llx -> 0x%llx, %s\n", static_cast<unsigned long long>(start.mark),
                    static_cast<unsigned long long>(first.handles.mark),
                    Narrow(census::Difference(start, first.handles)).c_str());
        fdtframe::SoakCycle last;
        for (int i = 1; i < kCycles; ++i) {
            last = fdtframe::SoakCycle{};
            ASSERT_TRUE(fdtframe::RunSoakCycle(frame, last, error)) << "cycle " << i << ": " << Narrow(error);
            ExpectWhole(last, i);
            serial.line().ClearRequests();
            if (i + 1 == kHeapFrom) {
                heap = census::HeapBusyBytes();
                ours = census::HeapBusyBytes(ourRuntime);
                wine = census::CountWineLeftovers();
            }
            if (HasFailure()) break;
        }
        const std::wstring grown = census::Difference(first.handles, last.handles);
        std::printf("after %d lives: handle mark 0x%llx -> 0x%llx, threads %zu -> %zu, %s\n", kCycles,
                    static_cast<unsigned long long>(first.handles.mark),
                    static_cast<unsigned long long>(last.handles.mark), first.threads, last.threads,
                    Narrow(grown).c_str());
        const int64_t heapGrown = static_cast<int64_t>(census::HeapBusyBytes()) - static_cast<int64_t>(heap);
        const int64_t oursGrown = static_cast<int64_t>(census::HeapBusyBytes(ourRuntime)) - static_cast<int64_t>(ours);
        const census::WineLeftovers wineAfter = census::CountWineLeftovers();
        const int64_t wineGrown = static_cast<int64_t>(wineAfter.bytes) - static_cast<int64_t>(wine.bytes);
        const int64_t rest = heapGrown - wineGrown;
        std::printf("lives %d to %d: heap %+lld bytes, of which Wine's marshalling %+lld (%+zd VARIANT copies, "
                    "%+zd stub tables), the rest %+lld (%+.1f a life; %+lld in the C runtime heap of this package's "
                    "code)\n",
                    kHeapFrom + 1, kCycles, static_cast<long long>(heapGrown), static_cast<long long>(wineGrown),
                    static_cast<ptrdiff_t>(wineAfter.variantCopies - wine.variantCopies),
                    static_cast<ptrdiff_t>(wineAfter.stubTables - wine.stubTables), static_cast<long long>(rest),
                    static_cast<double>(rest) / (kCycles - kHeapFrom), static_cast<long long>(oursGrown));
        // Slack for a block that a container or Wine grows once; 50 bytes a
        // life left behind would add 2400.
        constexpr int64_t kHeapSlack = 2 * 1024;
        EXPECT_LE(rest, kHeapSlack);
        EXPECT_LE(oursGrown, kHeapSlack);
        // A few slots of slack; one handle a life would add 49.
        EXPECT_LE(last.handles.mark, first.handles.mark + 4 * sizeof(void*));
        if (first.handles.kindsKnown && last.handles.kindsKnown) {
            EXPECT_LE(census::MaxGrowth(first.handles, last.handles), 2) << Narrow(grown);
        }
        // A thread of the system's may still be on its way out.
        EXPECT_TRUE(fdtframe::PumpUntil([&] { return ThreadsOfProcess() <= first.threads; }, 10000))
            << ThreadsOfProcess() << " threads, " << first.threads << " after the first life";
        frame->Release();
    }
    CoUninitialize();
}
