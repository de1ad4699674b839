// Gateway channel figures against the gateway simulator (run as its own
// process beside this program): request round trip, the latency of an
// answer that comes back through the 50 ms poll, and 256 channels open at
// once (threads, CPU use while idle, memory).
#include <windows.h>
#include <psapi.h>
#include <tlhelp32.h>

#include <algorithm>
#include <cstdio>
#include <string>
#include <vector>

#include "../driver/device/CTcpipDevice.h"
#include "../driver/device/device_table.h"

namespace {

double NowUs() {
    static LARGE_INTEGER freq = [] {
        LARGE_INTEGER f;
        QueryPerformanceFrequency(&f);
        return f;
    }();
    LARGE_INTEGER c;
    QueryPerformanceCounter(&c);
    return static_cast<double>(c.QuadPart) * 1e6 / static_cast<double>(freq.QuadPart);
}

void Report(const char* what, std::vector<double> us) {
    std::sort(us.begin(), us.end());
    double sum = 0;
    for (double v : us) sum += v;
    std::printf("%-34s n=%zu  mean %.0f us  median %.0f us  p95 %.0f us  max %.0f us\n", what, us.size(),
                sum / us.size(), us[us.size() / 2], us[us.size() * 95 / 100], us.back());
}

int Threads() {
    HANDLE snap = CreateToolhelp32Snapshot(TH32CS_SNAPTHREAD, 0);
    THREADENTRY32 te{};
    te.dwSize = sizeof te;
    int n = 0;
    for (BOOL ok = Thread32First(snap, &te); ok; ok = Thread32Next(snap, &te))
        if (te.th32OwnerProcessID == GetCurrentProcessId()) ++n;
    CloseHandle(snap);
    return n;
}

double CpuSeconds() {
    FILETIME c, e, k, u;
    GetProcessTimes(GetCurrentProcess(), &c, &e, &k, &u);
    auto s = [](FILETIME f) { return (static_cast<double>(f.dwHighDateTime) * 4294967296.0 + f.dwLowDateTime) / 1e7; };
    return s(k) + s(u);
}

void Memory(const char* when) {
    PROCESS_MEMORY_COUNTERS_EX pm{};
    GetProcessMemoryInfo(GetCurrentProcess(), reinterpret_cast<PROCESS_MEMORY_COUNTERS*>(&pm), sizeof pm);
    std::printf("%-34s threads %d  working set %.1f MiB  private %.1f MiB\n", when, Threads(),
                pm.WorkingSetSize / 1048576.0, pm.PrivateUsage / 1048576.0);
}

HartDrvStatus OpenChannel(const std::string& text, uint8_t* index) {
    return DeviceTable::Instance().OpenAtFreeIndex(index, 1, [&](uint8_t i) {
        return std::make_unique<CTcpipDevice>(i, text, GatewaySettings{});
    });
}

}  // namespace

int main() {
    char self[MAX_PATH];
    GetModuleFileNameA(nullptr, self, MAX_PATH);
    std::string dir(self);
    dir.resize(dir.find_last_of('\\') + 1);
    std::string cmd = "\"" + dir + "gateway_sim.exe\" --address 127.0.0.1 --ident-address \"\" --seconds 600";
    STARTUPINFOA si{};
    si.cb = sizeof si;
    PROCESS_INFORMATION pi{};
    if (!CreateProcessA(nullptr, cmd.data(), nullptr, nullptr, FALSE, 0, nullptr, nullptr, &si, &pi)) {
        std::fprintf(stderr, "gateway_bench: cannot start gateway_sim.exe\n");
        return 1;
    }
    uint8_t index = 0;
    HartDrvStatus r = HART_NETWORK_ERROR;
    for (int i = 0; i < 50 && r != HART_OK; ++i) {
        Sleep(100);
        r = OpenChannel("127.0.0.1 1 0", &index);
    }
    if (r != HART_OK) {
        std::fprintf(stderr, "gateway_bench: no gateway (%d)\n", r);
        TerminateProcess(pi.hProcess, 1);
        return 1;
    }

    std::vector<double> rt;
    for (int i = 0; i < 300; ++i) {
        uint8_t retries = 0;
        const double t = NowUs();
        if (viDUDU_GetParam(index, &retries) != HART_OK) break;
        rt.push_back(NowUs() - t);
    }
    Report("request round trip (GW_GET_PARAM)", rt);

    std::vector<double> poll;
    HANDLE ev = CreateEventW(nullptr, FALSE, FALSE, nullptr);
    for (int i = 0; i < 100; ++i) {
        const double t = NowUs();
        if (viDUDU_ConnectRequest(index, 0, ev) != HART_OK) break;
        WaitForSingleObject(ev, 5000);
        const double took = NowUs() - t;
        HartConnHandle h = 0;
        uint8_t reply[300];
        if (viDUDU_ConnectResult(index, &h, reply) != HART_OK) break;
        viDUDU_Disconnect(h);
        poll.push_back(took);
    }
    Report("command 0 answered through poll", poll);
    viDUDU_CloseDevice(index);

    Memory("before opening 256 channels");
    const double cpu0 = CpuSeconds();
    const double t0 = NowUs();
    std::vector<uint8_t> open;
    for (int i = 0; i < 256; ++i) {
        const int module = i % 2 == 0 ? 1 : 3;  // types 15 and 111: channels 0 to 7
        std::string text = "127.0.0.1 ";  // appended: GCC 12 at -O3 warns wrongly about a literal + a string
        text += std::to_string(module);
        text += ' ';
        text += std::to_string((i / 2) % 8);
        uint8_t at = 0;
        const HartDrvStatus s = OpenChannel(text, &at);
        if (s != HART_OK) {
            std::printf("channel %d did not open: %d\n", i, s);
            break;
        }
        open.push_back(at);
    }
    std::printf("%-34s %zu channels in %.0f ms\n", "opened", open.size(), (NowUs() - t0) / 1000.0);
    Memory("256 channels open");
    Sleep(1000);
    const double idle0 = CpuSeconds();
    const double w0 = NowUs();
    Sleep(5000);
    const double idleCpu = CpuSeconds() - idle0;
    const double wall = (NowUs() - w0) / 1e6;
    std::printf("%-34s %.1f %% of one core over %.1f s (%.2f ms CPU per channel and second)\n", "CPU while idle",
                100.0 * idleCpu / wall, wall, 1000.0 * idleCpu / wall / std::max<std::size_t>(open.size(), 1));
    (void)cpu0;
    const double c0 = NowUs();
    for (uint8_t i : open) viDUDU_CloseDevice(i);
    std::printf("%-34s %.0f ms\n", "closed them all", (NowUs() - c0) / 1000.0);
    Memory("after closing");
    TerminateProcess(pi.hProcess, 0);
    WaitForSingleObject(pi.hProcess, 5000);
    CloseHandle(pi.hProcess);
    CloseHandle(pi.hThread);
    return 0;
}
