// The DTM's whole life through the real channel and modemlink.dll on the
// serial line simulator, cycle after cycle: time to go online, time of the
// release step (with a connection open), and what the process holds after
// each life (handle high-water mark and handles by kind against the start,
// threads, whether this package's modules are still loaded). Run by
// bench/run-channel-bench.sh: channel_soak_bench <simulator port> <stick port> [cycles].
#include <windows.h>
#include <objbase.h>

#include <cstdio>
#include <cstdlib>
#include <string>

#include "../../testsupport/process_threads.h"
#include "FdtFrame.h"
#include "SerialLoop.h"
#include "SerialSoak.h"

int main(int argc, char** argv) {
    const char* port = argc > 1 ? argv[1] : "\\\\.\\com60";
    const DWORD stickPort = argc > 2 ? static_cast<DWORD>(std::atoi(argv[2])) : 59;
    const int cycles = argc > 3 ? std::atoi(argv[3]) : 50;
    if (FAILED(CoInitializeEx(nullptr, COINIT_APARTMENTTHREADED))) return 2;
    int failures = 0;
    {
        fdtframe::SerialLoop serial;
        if (!serial.Start(port, stickPort)) {
            std::printf("cannot open %s (run bench/run-channel-bench.sh)\n", port);
            return 1;
        }
        fdtframe::Frame* frame = fdtframe::Frame::Create();
        const census::Handles start = census::Take();
        const size_t threads0 = ThreadsOfProcess();
        std::printf("start: handle mark 0x%llx, threads %zu\n", static_cast<unsigned long long>(start.mark), threads0);
        std::printf("cycle  online_ms  release_ms  answers  aborts  mark      threads  modemdtm  modemlink  handles vs start\n");
        double online = 0, release = 0;
        for (int i = 0; i < cycles; ++i) {
            fdtframe::SoakCycle c;
            std::wstring error;
            if (!fdtframe::RunSoakCycle(frame, c, error)) {
                std::printf("cycle %d failed: %ls\n", i, error.c_str());
                ++failures;
                break;
            }
            online += c.onlineMs;
            release += c.releaseMs;
            std::printf("%5d  %9.1f  %10.1f  %7d  %6d  0x%-6llx  %7zu  %-8s  %-9s  %ls\n", i, c.onlineMs, c.releaseMs,
                        c.transactions, c.aborts, static_cast<unsigned long long>(c.handles.mark), c.threads,
                        c.dtmLoaded ? "loaded" : "gone", c.linkLoaded ? "loaded" : "gone",
                        census::Difference(start, c.handles).c_str());
            std::fflush(stdout);
        }
        if (cycles > 0)
            std::printf("mean: online %.1f ms, release %.1f ms\n", online / cycles, release / cycles);
        frame->Release();
    }
    CoUninitialize();
    return failures == 0 ? 0 : 1;
}
