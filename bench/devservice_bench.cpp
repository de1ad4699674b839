// Device service benchmark: the real service under the service manager;
// prints the time of 240 set-value messages through its pipe and the
// memory of the idle service.
#include <windows.h>
#include <psapi.h>

#include <cstdio>

#include "../devservice/device_records.h"
#include "../devservice/pipe_message.h"
#include "../devservice/pipe_server.h"
#include "../devservice/tests/messages.h"
#include "../devservice/tests/registry_helpers.h"
#include "../devservice/tests/service_host.h"

namespace {

// Returns false when the process cannot be opened or queried, and main then leaves out the
// matching memory line. The handle is closed on the success and the failure path of the query,
// before the result is returned.
bool Memory(DWORD pid, PROCESS_MEMORY_COUNTERS* counters) {
    HANDLE p = OpenProcess(PROCESS_QUERY_INFORMATION | PROCESS_VM_READ, FALSE, pid);
    if (p == nullptr) return false;
    counters->cb = sizeof *counters;
    bool ok = GetProcessMemoryInfo(p, counters, sizeof *counters) != FALSE;
    CloseHandle(p);
    return ok;
}

// The ticks are subtracted as integers before the conversion to double, so no precision is lost on
// large counter values. With f = 10,000,000 and a difference of 25,000 ticks the result is 2.5 ms.
double Ms(LARGE_INTEGER a, LARGE_INTEGER b, LARGE_INTEGER f) {
    return 1000.0 * static_cast<double>(b.QuadPart - a.QuadPart) / static_cast<double>(f.QuadPart);
}

}  // namespace

int main() {
    devtest::ServiceHost host;
    if (!host.Prepare() || host.Run("-install").find("installed") == std::string::npos || !host.Start()) {
        std::printf("devservice_bench: the service did not start\n");
        return 1;
    }
    devtest::ClearConfig();
    Sleep(500);
    // The process id is read once and used for both memory readings, so "idle" and "after"
    // describe the same process.
    DWORD pid = host.Status().dwProcessId;
    PROCESS_MEMORY_COUNTERS idle{};
    bool haveIdle = Memory(pid, &idle);

    LARGE_INTEGER f, t0, t1;
    QueryPerformanceFrequency(&f);
    int failed = 0;
    QueryPerformanceCounter(&t0);
    for (uint32_t i = 0; i < 240; ++i) {
        // The counter serves twice: as the key name ("0" to "239") and, through its address, as
        // the four bytes of the DWORD value.
        auto m = devtest::SetValueMessage(std::to_string(i), "USB-Id", devsvc::kValueTypeDword, &i, 4);
        uint8_t reply[100];
        DWORD got = 0;
        // CallNamedPipeA connects, writes, reads and closes in one call, so the measured time
        // includes a new connection for each message. A reply longer than the 100 byte buffer
        // makes the call return FALSE and counts as failed.
        if (!CallNamedPipeA(devsvc::kPipeName, m.data(), static_cast<DWORD>(m.size()), reply, sizeof reply, &got, 1000))
            ++failed;
    }
    QueryPerformanceCounter(&t1);
    PROCESS_MEMORY_COUNTERS after{};
    bool haveAfter = Memory(pid, &after);

    double ms = Ms(t0, t1, f);
    std::printf("devservice_bench: 240 set-value messages through the pipe: %.1f ms (%.2f ms each), %d failed\n", ms,
                ms / 240, failed);
    if (haveIdle)
        std::printf("devservice_bench: idle service: working set %.0f KiB, private %.0f KiB\n",
                    idle.WorkingSetSize / 1024.0, idle.PagefileUsage / 1024.0);
    if (haveAfter)
        std::printf("devservice_bench: after the messages: working set %.0f KiB, private %.0f KiB\n",
                    after.WorkingSetSize / 1024.0, after.PagefileUsage / 1024.0);
    host.Stop();
    host.Cleanup();
    devtest::ClearConfig();
    // Only failed messages decide the exit code; a memory reading that could not be taken does
    // not.
    return failed == 0 ? 0 : 1;
}
