// Fifty lives of the registered DTM through the real channel and the real
// modemlink.dll on the serial line simulator: each goes online, connects,
// runs three commands and is released with its connection open. Every life
// is whole, and what the process holds (handles by kind and by their
// high-water mark, threads, this package's modules, the heap) stays where the
// first life left it.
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

// What Wine 8's marshalling keeps of a DTM life, found by its shape (each
// kind was shown with COM alone, nothing of this package involved): every
// VARIANT passed by value into another apartment leaves the stub's 48-byte
// copy (24 bytes, then rpcrt4's memory-list mark "MEML" and the size 24) in
// the process heap, and every callback exported from its apartment a
// 2056-byte delegation table of rpcrt4 (its first entries pointing into
// rpcrt4.dll) in the heap of Wine's own runtime.
struct WineLeftovers {
    uint64_t bytes = 0;
    size_t variantCopies = 0;
    size_t stubTables = 0;
};

WineLeftovers CountWineLeftovers() {
    WineLeftovers found;
    const auto* rpc = reinterpret_cast<const BYTE*>(GetModuleHandleW(L"rpcrt4.dll"));
    size_t rpcSize = 0;
    if (rpc != nullptr) {
        const auto* dos = reinterpret_cast<const IMAGE_DOS_HEADER*>(rpc);
        rpcSize = reinterpret_cast<const IMAGE_NT_HEADERS*>(rpc + dos->e_lfanew)->OptionalHeader.SizeOfImage;
    }
    const auto inRpc = [&](const BYTE* at) {
        const auto* p = *reinterpret_cast<const BYTE* const*>(at);
        return rpc != nullptr && p >= rpc && p < rpc + rpcSize;
    };
    HANDLE heaps[64];
    const DWORD count = GetProcessHeaps(64, heaps);
    for (DWORD i = 0; i < count && i < 64; ++i) {
        if (!HeapLock(heaps[i])) continue;
        PROCESS_HEAP_ENTRY e{};
        while (HeapWalk(heaps[i], &e)) {
            if (!(e.wFlags & PROCESS_HEAP_ENTRY_BUSY)) continue;
            const auto* data = static_cast<const BYTE*>(e.lpData);
            if (e.cbData == 48 && *reinterpret_cast<const DWORD*>(data + 24) == 0x4D454D4Cu &&
                *reinterpret_cast<const DWORD*>(data + 28) == 24) {
                ++found.variantCopies;
                found.bytes += e.cbData;
            } else if (e.cbData == 2056 && inRpc(data + 8) && inRpc(data + 16) && inRpc(data + 24)) {
                ++found.stubTables;
                found.bytes += e.cbData;
            }
        }
        HeapUnlock(heaps[i]);
    }
    return found;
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
        // The heap is counted from the second life on: the first ones grow
        // containers (the frame's journal, the simulator's log) once.
        constexpr int kHeapFrom = 2;
        HANDLE ourRuntime = census::RuntimeHeap(L"msvcrt.dll");
        uint64_t heap = 0, ours = 0;
        WineLeftovers wine;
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
                wine = CountWineLeftovers();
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
        const WineLeftovers wineAfter = CountWineLeftovers();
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
