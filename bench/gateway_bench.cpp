// Gateway channel figures against the gateway simulator (run as its own
// process beside this program): request round trip, the latency of an
// answer that comes back through the 50 ms poll, and 256 channels open at
// once (threads, CPU use while idle, memory, open time, poll rate), and the
// idle CPU per channel for 1 to 64 channels, with the simulator's own CPU
// shown apart. Each target is printed with its bound and the ratio.
#include <windows.h>
#include <psapi.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <thread>
#include <vector>

#include "../driver/device/CTcpipDevice.h"
#include "../driver/device/device_table.h"
#include "../testsupport/process_threads.h"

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

int Threads() { return static_cast<int>(ThreadsOfProcess()); }

// Threads once the count holds still: engine threads of channels closed just
// before may still be on their way out.
int SettledThreads() {
    int n = Threads();
    for (int i = 0; i < 40; ++i) {
        Sleep(50);
        const int m = Threads();
        if (m == n) break;
        n = m;
    }
    return n;
}

double CpuSeconds(HANDLE process = GetCurrentProcess()) {
    FILETIME c, e, k, u;
    GetProcessTimes(process, &c, &e, &k, &u);
    auto s = [](FILETIME f) { return (static_cast<double>(f.dwHighDateTime) * 4294967296.0 + f.dwLowDateTime) / 1e7; };
    return s(k) + s(u);
}

double Memory(const char* when) {
    PROCESS_MEMORY_COUNTERS_EX pm{};
    GetProcessMemoryInfo(GetCurrentProcess(), reinterpret_cast<PROCESS_MEMORY_COUNTERS*>(&pm), sizeof pm);
    std::printf("%-34s threads %d  working set %.1f MiB  private %.1f MiB\n", when, Threads(),
                pm.WorkingSetSize / 1048576.0, pm.PrivateUsage / 1048576.0);
    return pm.WorkingSetSize / 1048576.0;
}

// A figure against its bound; ratio = figure / bound.
void Target(const char* what, double figure, const char* unit, double bound, const char* rule) {
    std::printf("TARGET %-40s %10.3f %-8s bound %s %10.3f  ratio %.3f\n", what, figure, unit, rule, bound,
                bound != 0 ? figure / bound : 0.0);
}

// CPU seconds of a Linux process (the Wine server), read through Wine's
// view of the root file system; -1 when unknown.
int g_serverPid = 0;
double ServerCpuSeconds() {
    if (g_serverPid <= 0) return -1;
    const std::string path = "Z:\\proc\\" + std::to_string(g_serverPid) + "\\stat";
    FILE* f = std::fopen(path.c_str(), "r");
    if (f == nullptr) return -1;
    char text[1024] = {};
    const std::size_t n = std::fread(text, 1, sizeof text - 1, f);
    std::fclose(f);
    text[n] = 0;
    // Fields after the command's closing parenthesis: state is field 3,
    // utime and stime fields 14 and 15, in clock ticks (100 a second).
    const char* p = std::strrchr(text, ')');
    if (p == nullptr) return -1;
    unsigned long long utime = 0, stime = 0;
    if (std::sscanf(p + 2, "%*c %*d %*d %*d %*d %*d %*u %*u %*u %*u %*u %llu %llu", &utime, &stime) != 2) return -1;
    return static_cast<double>(utime + stime) / 100.0;
}

std::string g_pollFile;
std::vector<std::string> g_moreSimFiles;  // further simulators run apart
int g_gateways = 1;

// The polls the simulator has answered and its own CPU seconds, as it last
// wrote them (once a second).
struct SimFigures {
    long polls = -1;
    double cpu = 0;
};
SimFigures SimFrom(const std::string& path) {
    SimFigures s;
    if (FILE* f = std::fopen(path.c_str(), "r")) {
        char mark[8] = {};
        if (std::fscanf(f, "%ld %lf %3s", &s.polls, &s.cpu, mark) != 3 || std::string(mark) != "end") s.polls = -1;
        std::fclose(f);
    }
    return s;
}
// All simulators' figures together.
SimFigures Sim() {
    SimFigures s = SimFrom(g_pollFile);
    for (const std::string& more : g_moreSimFiles) {
        const SimFigures m = SimFrom(more);
        if (m.polls < 0) s.polls = -1;
        if (s.polls >= 0) s.polls += m.polls;
        s.cpu += m.cpu;
    }
    return s;
}

// Waits until the simulator has written its figures anew.
SimFigures FreshSim() {
    SimFigures first = Sim();
    for (int i = 0; i < 300 && first.polls < 0; ++i) {
        Sleep(10);
        first = Sim();
    }
    for (int i = 0; i < 300; ++i) {
        Sleep(10);
        const SimFigures s = Sim();
        if (s.polls >= 0 && (s.polls != first.polls || s.cpu != first.cpu)) return s;
    }
    return Sim();
}

std::string ChannelText(int i) {
    const int at = i / g_gateways;
    const int module = at % 2 == 0 ? 1 : 3;  // types 15 and 111: channels 0 to 7
    // Channels are spread over the gateways at 127.0.0.1, 127.0.0.2, ...
    std::string text = "127.0.0.";  // appended: GCC 12 at -O3 warns wrongly about a literal + a string
    text += std::to_string(1 + i % g_gateways);
    text += ' ';
    text += std::to_string(module);
    text += ' ';
    text += std::to_string((at / 2) % 8);
    return text;
}

HartDrvStatus OpenChannel(const std::string& text, uint8_t* index) {
    return DeviceTable::Instance().OpenAtFreeIndex(index, 1, [&](uint8_t i) {
        return std::make_unique<CTcpipDevice>(i, text, GatewaySettings{});
    });
}

}  // namespace

// gateway_bench [--channels N] [--sim-file PATH]...
// --sim-file: the simulator runs apart (for example in a Wine prefix of its
// own, so that its socket calls do not queue in this program's server) and
// writes its figures to PATH; otherwise it is started here as a child. Given
// n times, n simulators serve 127.0.0.1 to 127.0.0.n, the channels spread
// over them.
int main(int argc, char** argv) {
    int channels = 256;
    std::string simFile;
    for (int i = 1; i + 1 < argc; i += 2) {
        const std::string opt = argv[i];
        if (opt == "--channels") channels = std::clamp(std::atoi(argv[i + 1]), 1, 256);
        else if (opt == "--sim-file" && simFile.empty()) simFile = argv[i + 1];
        else if (opt == "--sim-file") g_moreSimFiles.push_back(argv[i + 1]);
        else if (opt == "--server-pid") g_serverPid = std::atoi(argv[i + 1]);
        else {
            std::fprintf(stderr, "gateway_bench: unknown option %s\n", argv[i]);
            return 2;
        }
    }
    g_gateways = 1 + static_cast<int>(g_moreSimFiles.size());
    PROCESS_INFORMATION pi{};
    if (!simFile.empty()) {
        g_pollFile = simFile;
        std::printf("simulator: apart, figures from %s\n", simFile.c_str());
    } else {
        char self[MAX_PATH];
        GetModuleFileNameA(nullptr, self, MAX_PATH);
        std::string dir(self);
        dir.resize(dir.find_last_of('\\') + 1);
        char temp[MAX_PATH];
        GetTempPathA(MAX_PATH, temp);
        g_pollFile = std::string(temp) + "gateway_bench_polls_" + std::to_string(GetCurrentProcessId()) + ".txt";
        std::string cmd = "\"" + dir + "gateway_sim.exe\" --address 127.0.0.1 --ident-address \"\" --seconds 600" +
                          " --poll-count-file \"" + g_pollFile + "\"";
        STARTUPINFOA si{};
        si.cb = sizeof si;
        if (!CreateProcessA(nullptr, cmd.data(), nullptr, nullptr, FALSE, 0, nullptr, nullptr, &si, &pi)) {
            std::fprintf(stderr, "gateway_bench: cannot start gateway_sim.exe\n");
            return 1;
        }
        std::printf("simulator: a child process in this program's prefix\n");
    }
    auto endSim = [&] {
        if (pi.hProcess == nullptr) return;
        TerminateProcess(pi.hProcess, 0);
        WaitForSingleObject(pi.hProcess, 5000);
        CloseHandle(pi.hProcess);
        CloseHandle(pi.hThread);
        DeleteFileA(g_pollFile.c_str());
    };
    uint8_t index = 0;
    HartDrvStatus r = HART_NETWORK_ERROR;
    for (int i = 0; i < 50 && r != HART_OK; ++i) {
        Sleep(100);
        r = OpenChannel("127.0.0.1 1 0", &index);
    }
    if (r != HART_OK) {
        std::fprintf(stderr, "gateway_bench: no gateway (%d)\n", r);
        endSim();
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

    // Idle CPU per open channel, 1 to 64 channels.
    // The process's own idle cost with no channel open is the baseline that
    // the per-channel figures leave out.
    double baseline = 0;
    for (int n : {0, 1, 8, 64}) {
        if (n > channels) break;
        std::vector<uint8_t> some;
        for (int i = 0; i < n; ++i) {
            uint8_t at = 0;
            if (OpenChannel(ChannelText(i), &at) != HART_OK) break;
            some.push_back(at);
        }
        Sleep(500);
        const SimFigures s0 = FreshSim();
        const double l0 = CpuSeconds(), w0 = NowUs();
        Sleep(2500);
        const SimFigures s1 = FreshSim();
        const double wall = (NowUs() - w0) / 1e6;
        const double lib = 100.0 * (CpuSeconds() - l0) / wall, simCpu = 100.0 * (s1.cpu - s0.cpu) / wall;
        if (n == 0) {
            baseline = lib;
            std::printf("no channel open: process %.2f %% of a core (the baseline), simulator %.2f %%\n", lib, simCpu);
            continue;
        }
        const double perChannel = std::max(0.0, lib - baseline) / std::max<std::size_t>(some.size(), 1);
        std::printf("%3zu channels idle: process %.2f %% of a core (%.4f %% per channel over the baseline), "
                    "simulator %.2f %%\n",
                    some.size(), lib, perChannel, simCpu);
        std::string what = "idle CPU per channel, ";  // appended: GCC 12 at -O3 warns wrongly about a literal + a string
        what += std::to_string(some.size());
        what += " open";
        Target(what.c_str(), perChannel, "% core", 0.05, "<=");
        for (uint8_t i : some) viDUDU_CloseDevice(i);
    }

    const int threads0 = SettledThreads();
    const double ws0 = Memory("before opening the channels");
    const double t0 = NowUs();
    std::vector<uint8_t> open;
    for (int i = 0; i < channels; ++i) {
        uint8_t at = 0;
        const HartDrvStatus s = OpenChannel(ChannelText(i), &at);
        if (s != HART_OK) {
            std::printf("channel %d did not open: %d\n", i, s);
            break;
        }
        open.push_back(at);
        if (open.size() % 64 == 0)
            std::printf("%-34s %zu channels after %.0f ms\n", "opening", open.size(), (NowUs() - t0) / 1000.0);
    }
    const double openMs = (NowUs() - t0) / 1000.0;
    std::printf("%-34s %zu channels in %.0f ms\n", "opened", open.size(), openMs);
    const int threads1 = Threads();
    const double ws1 = Memory("all channels open");
    Sleep(1000);
    const SimFigures s0 = FreshSim();
    const double idle0 = CpuSeconds(), server0 = ServerCpuSeconds();
    const double w0 = NowUs();
    Sleep(5000);
    const SimFigures s1 = FreshSim();
    const double idleCpu = CpuSeconds() - idle0, simCpu = s1.cpu - s0.cpu;
    const double server1 = ServerCpuSeconds();
    const double wall = (NowUs() - w0) / 1e6;
    std::printf("%-34s %.1f %% of one core over %.1f s (%.2f ms CPU per channel and second); simulator %.1f %%\n",
                "CPU while idle", 100.0 * idleCpu / wall, wall,
                1000.0 * idleCpu / wall / std::max<std::size_t>(open.size(), 1), 100.0 * simCpu / wall);
    const double pollRate = s0.polls >= 0 && s1.polls >= 0 ? static_cast<double>(s1.polls - s0.polls) / wall : 0.0;
    const double wantedRate = open.size() * 1000.0 / GatewayTiming{}.pollMs;
    const std::string all = std::to_string(open.size()) + " channels: ";
    Target((all + "threads added").c_str(), threads1 - threads0, "threads", 4, "<=");
    Target((all + "working set added").c_str(), ws1 - ws0, "MiB", 30, "<");
    Target((all + "open time").c_str(), openMs, "ms", 5000, "<");
    Target((all + "polls answered per second").c_str(), pollRate, "1/s", wantedRate, ">=");
    Target((all + "idle CPU per channel").c_str(),
           std::max(0.0, 100.0 * idleCpu / wall - baseline) / std::max<std::size_t>(open.size(), 1), "% core", 0.05,
           "<=");
    if (server0 >= 0 && server1 >= 0) {
        const double server = 100.0 * (server1 - server0) / wall;
        std::printf("%-34s %.1f %% of one core (%.3f ms per poll answered)\n", "Wine server while idle", server,
                    pollRate > 0 ? 10.0 * server / pollRate : 0.0);
        Target((all + "idle Wine server CPU per channel").c_str(), server / std::max<std::size_t>(open.size(), 1),
               "% core", 0.05, "<=");
    }
    if (pollRate > 0)
        std::printf("%-34s %.3f ms in the process per poll answered\n", "CPU per poll", 1000.0 * idleCpu / wall / pollRate);
    const double c0 = NowUs();
    for (uint8_t i : open) viDUDU_CloseDevice(i);
    const double closeMs = (NowUs() - c0) / 1000.0;
    std::printf("%-34s %.0f ms\n", "closed them all", closeMs);
    Target((all + "close time").c_str(), closeMs, "ms", 1000.0 * open.size() / 256, "<");
    Memory("after closing");

    // The same channels opened by several callers at once, each waiting only
    // for its own, then closed again.
    constexpr int kCallers = 16;
    std::vector<int> again(open.size(), -1);
    const double p0 = NowUs();
    {
        // Each caller opens every kCallers-th channel; the opens end within their own limits.
        std::vector<std::thread> callers;
        for (int k = 0; k < kCallers; ++k) {
            callers.emplace_back([&again, k] {
                for (std::size_t i = static_cast<std::size_t>(k); i < again.size(); i += kCallers) {
                    uint8_t at = 0;
                    const HartDrvStatus r = OpenChannel(ChannelText(static_cast<int>(i)), &at);
                    if (r == HART_OK)
                        again[i] = at;
                    else
                        std::printf("channel %zu did not open again: %d\n", i, r);
                }
            });
        }
        for (std::thread& t : callers) t.join();
    }
    const double parallelMs = (NowUs() - p0) / 1000.0;
    const auto reopened = static_cast<std::size_t>(std::count_if(again.begin(), again.end(), [](int i) { return i >= 0; }));
    std::printf("%-34s %zu channels by %d callers at once in %.0f ms\n", "opened again", reopened, kCallers, parallelMs);
    Target((std::to_string(reopened) + " channels: open time, " + std::to_string(kCallers) + " callers").c_str(),
           parallelMs, "ms", 5000, "<");
    for (int i : again)
        if (i >= 0) viDUDU_CloseDevice(static_cast<uint8_t>(i));
    endSim();
    return 0;
}
