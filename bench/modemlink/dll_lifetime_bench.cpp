// Two soaks of modemlink.dll with the process's figures (handle high-water
// mark, threads, heap bytes in use) printed as they go:
//  load/unload: LoadLibrary, an attached-device scan, FreeLibrary, on the
//    main thread and on threads of their own;
//  churn: a modem opened, connected, asked commands (some answered by
//    another device or command), sent raw frames and closed, again and again.
//  other DLLs named on the command line: LoadLibrary and FreeLibrary alone.
// Usage: dll_lifetime_bench [cycles [other.dll ...]]
#include <windows.h>

#include <cstdio>
#include <cstdlib>
#include <memory>
#include <vector>

#include "../../driver/device/device_table.h"
#include "../../driver/device/protocol/hart_frame.h"
#include "../../platform/win/thread.h"
#include "../../testsupport/modemlink_dll.h"
#include "../../testsupport/process_census.h"
#include "../../testsupport/sim_modem.h"

namespace {

void Print(const char* soak, int cycle, const census::Snapshot& s, const census::Snapshot& start, double ms) {
    std::printf("%-12s %6d  handles(high-water) %6llu (%+lld)  threads %3zu (%+lld)  modules %3zu  heap %9llu B (%+lld B)  "
                "%.2f ms/cycle\n",
                soak, cycle, static_cast<unsigned long long>(s.handleHighWater),
                static_cast<long long>(s.handleHighWater) - static_cast<long long>(start.handleHighWater), s.threads,
                static_cast<long long>(s.threads) - static_cast<long long>(start.threads), s.modules,
                static_cast<unsigned long long>(s.heapBusy),
                static_cast<long long>(s.heapBusy) - static_cast<long long>(start.heapBusy), ms);
}

double NowMs() {
    LARGE_INTEGER f, t;
    QueryPerformanceFrequency(&f);
    QueryPerformanceCounter(&t);
    return 1000.0 * static_cast<double>(t.QuadPart) / static_cast<double>(f.QuadPart);
}

bool LoadScanFree() {
    modemlinkdll::Dll dll;
    if (!dll.ok()) return false;
    HartDeviceEntry e{};
    dll.viDUDU_AttachedDevices(0x60, &e);
    return true;
}

// Another DLL of the package, from the program's folder.
const char* g_other = nullptr;
bool LoadFreeOther() {
    HMODULE h = LoadLibraryExA(g_other, nullptr, LOAD_LIBRARY_SEARCH_APPLICATION_DIR | LOAD_LIBRARY_SEARCH_SYSTEM32);
    if (h == nullptr) return false;
    FreeLibrary(h);
    return true;
}

bool LoadCycle() { return g_other != nullptr ? LoadFreeOther() : LoadScanFree(); }

void LoadUnloadSoak(int cycles, bool onThreads) {
    const char* name = g_other != nullptr ? g_other : onThreads ? "load/thread" : "load/main";
    LoadCycle();  // what the system keeps after a first load
    const census::Snapshot start = census::Snapshot::Take();
    Print(name, 0, start, start, 0);
    const int step = cycles / 5 > 0 ? cycles / 5 : 1;
    double t0 = NowMs();
    for (int i = 1; i <= cycles; ++i) {
        if (onThreads) {
            win::Thread t;
            t.start([] { LoadCycle(); });
            t.join(60000);
        } else if (!LoadCycle()) {
            std::printf("%s does not load\n", g_other != nullptr ? g_other : "modemlink.dll");
            return;
        }
        if (i % step == 0) {
            const double ms = (NowMs() - t0) / step;
            Print(name, i, census::Snapshot::Take(), start, ms);
            t0 = NowMs();
        }
    }
}

// One churn cycle on a simulated modem: open, connect, commands with good and
// wrong answers, a raw frame to a silent address, close.
void ChurnCycle(sim::SimLoop& loop, int i) {
    uint8_t index = 0;
    SimModem* modem = nullptr;
    if (DeviceTable::Instance().OpenAtFreeIndex(&index, 1, [&](uint8_t at) {
            auto m = std::make_unique<SimModem>(at, loop);
            modem = m.get();
            return m;
        }) != HART_OK)
        return;
    win::Event done(false, false);
    uint8_t reply[256];
    HartConnHandle h = 0;
    if (viDUDU_ConnectRequest(index, 0, done.get()) == HART_OK && done.wait(5000) &&
        viDUDU_ConnectResult(index, &h, reply) == HART_OK) {
        for (int c = 0; c < 4; ++c) {
            modem->Drain();
            if ((i + c) % 2) {
                modem->rewriteAnswer = [](std::vector<uint8_t>& a) { a[6] = static_cast<uint8_t>(a[6] + 1); };
            } else {
                modem->rewriteAnswer = nullptr;
            }
            if (viDUDU_CommandRequest(h, 1, nullptr, done.get()) == HART_OK && done.wait(5000))
                viDUDU_CommandResponse(h, reply);
        }
        modem->Drain();
        modem->rewriteAnswer = nullptr;
        const uint8_t silent = 0x80 | 9;
        const auto raw = hart::BuildFrame(hart::kShortRequest, {&silent, 1}, 0, {});
        viDUDU_Send(index, 5, static_cast<uint8_t>(raw.size()), raw.data());
        viDUDU_Disconnect(h);
    }
    viDUDU_CloseDevice(index);
}

void ChurnSoak(int cycles) {
    sim::SimLoop loop;
    loop.Add({});
    ChurnCycle(loop, 0);
    const census::Snapshot start = census::Snapshot::Take();
    Print("churn", 0, start, start, 0);
    const int step = cycles / 5 > 0 ? cycles / 5 : 1;
    double t0 = NowMs();
    for (int i = 1; i <= cycles; ++i) {
        ChurnCycle(loop, i);
        if (i % step == 0) {
            const double ms = (NowMs() - t0) / step;
            Print("churn", i, census::Snapshot::Take(), start, ms);
            t0 = NowMs();
        }
    }
}

}  // namespace

int main(int argc, char** argv) {
    const int cycles = argc > 1 ? std::atoi(argv[1]) : 200;
    LoadUnloadSoak(cycles, false);
    LoadUnloadSoak(cycles, true);
    ChurnSoak(cycles);
    for (int i = 2; i < argc; ++i) {
        g_other = argv[i];
        LoadUnloadSoak(cycles, false);
    }
    return 0;
}
