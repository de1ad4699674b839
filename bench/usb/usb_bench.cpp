// USB modem figures against the simulated modems: the CPU of one control
// transfer through the replacement winusb.dll, the idle CPU per open modem
// for 1 to 16 modems over WinUSB and over the kernel-driver model (the
// benchmark's, the simulators' and the Wine server's CPU apart), the poll
// rate of one idle modem on a quiet loop and within the busy window after a
// request, and the time of a full attached-device scan with 16 modems
// attached. The targets: idle CPU per modem at 16 modems, the library's and
// the Wine server's together, over WinUSB (the test transport's own share
// apart) and over the kernel-driver model, with the wake-ups per poll. Run
// under Wine with WINEDLLOVERRIDES=winusb=n; USB_BENCH_THREADS=1 adds each
// thread's figures.
#include <windows.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <deque>
#include <map>
#include <set>
#include <memory>
#include <string>
#include <vector>

#include "../../driver/device/CUsbDevice.h"
#include "../../driver/device/device_table.h"
#include "../../driver/device/transports.h"
#include "../../driver/device/configuration.h"
#include "../../driver/device/protocol/usb_modem.h"
#include "../../platform/win/winusb_api.h"
#include "../../sim/usb/kernel_driver_sim.h"
#include "../../sim/usb/usb_pipe_server.h"
#include "../../testsupport/usb_fixtures.h"

namespace {

// The threads of this process as the host's scheduler counts them, read
// through /proc under Wine: CPU time in nanoseconds (the system's process
// times come in 10 ms steps, too coarse for an idle modem) and the number of
// times each thread went to sleep, that is its wake-ups.
struct TaskFigures {
    uint64_t ns = 0;
    uint64_t wakeups = 0;
    bool simulator = false;  // named as a simulated modem's thread
};

std::string ReadSmall(const std::string& path, DWORD limit = 4096) {
    HANDLE h = CreateFileA(path.c_str(), GENERIC_READ, FILE_SHARE_READ, nullptr, OPEN_EXISTING, 0, nullptr);
    if (h == INVALID_HANDLE_VALUE) return {};
    std::string text(limit, '\0');
    DWORD got = 0, at = 0;
    while (at < limit && ReadFile(h, text.data() + at, limit - at, &got, nullptr) && got > 0) at += got;
    text.resize(at);
    CloseHandle(h);
    return text;
}

// Under Wine the host's files are opened by the Wine server, so that
// /proc/self is the server's: a process is found by its name and the Wine
// prefix in its environment.
std::string FindHostProcess(const char* name) {
    {
        char prefix[MAX_PATH] = {};
        GetEnvironmentVariableA("WINEPREFIX", prefix, sizeof prefix);
        const std::string mark = std::string("WINEPREFIX=") + prefix;
        WIN32_FIND_DATAA f;
        HANDLE find = FindFirstFileA("Z:\\proc\\*", &f);
        std::string found;
        if (find == INVALID_HANDLE_VALUE || prefix[0] == 0) return found;
        do {
            if (f.cFileName[0] < '0' || f.cFileName[0] > '9') continue;
            const std::string d = std::string("Z:\\proc\\") + f.cFileName + "\\";
            if (ReadSmall(d + "stat").find(std::string("(") + name + ")") == std::string::npos) continue;
            std::string env = ReadSmall(d + "environ", 1 << 20);
            for (char& c : env)
                if (c == 0) c = '\n';
            if (("\n" + env).find("\n" + mark + "\n") != std::string::npos) found = d;
        } while (FindNextFileA(find, &f));
        FindClose(find);
        return found;
    }
}
const std::string& HostProcessDir() {
    static const std::string dir = FindHostProcess("usb_bench.exe");
    return dir;
}

std::map<std::string, TaskFigures> Tasks(const std::string& process) {
    std::map<std::string, TaskFigures> tasks;
    if (process.empty()) return tasks;
    WIN32_FIND_DATAA f;
    HANDLE find = FindFirstFileA((process + "task\\*").c_str(), &f);
    if (find == INVALID_HANDLE_VALUE) return tasks;
    do {
        if (f.cFileName[0] == '.') continue;
        const std::string dir = process + "task\\" + f.cFileName + "\\";
        // A thread is known by its id and its start time: ids come round
        // again on a busy machine.
        const std::string stat = ReadSmall(dir + "stat");
        const auto close = stat.rfind(')');
        std::string start;
        if (close != std::string::npos) {
            std::size_t at = close + 2;
            for (int field = 3; field < 22 && at != std::string::npos; ++field) at = stat.find(' ', at) + 1;
            if (at != std::string::npos) start = stat.substr(at, stat.find(' ', at) - at);
        }
        TaskFigures t;
        t.ns = std::strtoull(ReadSmall(dir + "schedstat").c_str(), nullptr, 10);
        const std::string status = ReadSmall(dir + "status");
        const auto at = status.find("\nvoluntary_ctxt_switches:");
        if (at != std::string::npos) t.wakeups = std::strtoull(status.c_str() + at + 25, nullptr, 10);
        t.simulator = ReadSmall(dir + "comm").rfind(sim::UsbPipeServer::kThreadName, 0) == 0;
        tasks[std::string(f.cFileName) + "@" + start] = t;
    } while (FindNextFileA(find, &f));
    FindClose(find);
    return tasks;
}
std::map<std::string, TaskFigures> Tasks() { return Tasks(HostProcessDir()); }
// The Wine server: every wait and every pipe transfer of this process costs
// it work too.
TaskFigures WineServer() {
    TaskFigures t;
    static const std::string server = [] {
        const std::string s64 = FindHostProcess("wineserver64");
        return s64.empty() ? FindHostProcess("wineserver") : s64;
    }();
    for (const auto& [id, f] : Tasks(server)) {
        t.ns += f.ns;
        t.wakeups += f.wakeups;
    }
    return t;
}

// The simulators' threads: those that bear the simulator's name when the
// simulators have started. (A thread takes the name of the thread that
// starts it, so that a later thread may bear it too.)
std::set<std::string> g_simThreads;

// The figures of every thread but the simulators' and those in `ignored`,
// and of the simulators' threads, between two readings; threads that came
// or went in between count with what they have.
struct Split {
    TaskFigures rest, apart;
};
Split Between(const std::map<std::string, TaskFigures>& a, const std::map<std::string, TaskFigures>& b,
              const std::set<std::string>& ignored) {
    Split s;
    for (const auto& [id, t] : b) {
        if (ignored.count(id)) continue;
        TaskFigures d = t;
        if (const auto it = a.find(id); it != a.end()) {
            d.ns -= it->second.ns;
            d.wakeups -= it->second.wakeups;
        }
        TaskFigures& to = g_simThreads.count(id) ? s.apart : s.rest;
        to.ns += d.ns;
        to.wakeups += d.wakeups;
    }
    return s;
}

double Seconds(LARGE_INTEGER a, LARGE_INTEGER b) {
    LARGE_INTEGER f;
    QueryPerformanceFrequency(&f);
    return static_cast<double>(b.QuadPart - a.QuadPart) / static_cast<double>(f.QuadPart);
}

LARGE_INTEGER Now() {
    LARGE_INTEGER t;
    QueryPerformanceCounter(&t);
    return t;
}

// A figure against its bound; ratio = figure / bound.
void Target(const char* what, double figure, const char* unit, double bound, const char* rule) {
    std::printf("TARGET %-64s %10.3f %-8s bound %s %10.3f  ratio %.3f\n", what, figure, unit, rule, bound,
                bound != 0 ? figure / bound : 0.0);
}

// Until the busy window of the last requests has passed.
void QuietWait() { Sleep(CUsbDevice::kBusyWindowMs + 300); }

// Polls per second of an open modem: on a quiet loop (once the busy window
// of the open's requests has passed) and right after a request.
void PollRates(const char* path, const sim::SimUsbModem& modem, uint8_t index) {
    QuietWait();
    int p0 = modem.requestCount(usb::VR_POLL);
    LARGE_INTEGER t0 = Now();
    Sleep(8000);
    const double quiet = (modem.requestCount(usb::VR_POLL) - p0) / Seconds(t0, Now());
    uint8_t retries = 0;
    viDUDU_GetParam(index, &retries);
    p0 = modem.requestCount(usb::VR_POLL);
    t0 = Now();
    Sleep(1000);
    const double busy = (modem.requestCount(usb::VR_POLL) - p0) / Seconds(t0, Now());
    std::printf("%s poll rate of one idle modem: %.1f polls/s on a quiet loop, %.1f polls/s after a request\n", path,
                quiet, busy);
    std::string what = path;
    what += ": idle polls per second";
    Target(what.c_str(), quiet, "1/s", 1000.0 / CUsbDevice::kQuietPollMs, "<=");
}

// The figures of one row of an idle table, per open modem.
struct IdleRow {
    bool ok = false;
    double library = 0;  // % of a core
    double server = 0;   // % of a core
    double polls = 0;    // per second
    double sleeps = 0;   // of the library's threads, per second
};

// Idle figures per open modem for 1 to 16 open modems: the library's CPU
// and its threads' sleeps (the threads of the benchmark and of the
// simulators apart), the simulators' CPU and the Wine server's. The row of
// 16 modems; not ok when a modem did not open.
template <class OpenUpTo, class Polls>
IdleRow IdleTable(const char* what, OpenUpTo&& openUpTo, Polls&& polls,
                 const std::set<std::string>& benchThreads) {
    std::printf("idle modems, %s:\n", what);
    // The Wine server's own idle load (the prefix's other processes), so
    // that the table shows what the modems add to it.
    const TaskFigures idle0 = WineServer();
    const LARGE_INTEGER i0 = Now();
    Sleep(4000);
    const double serverIdle = static_cast<double>(WineServer().ns - idle0.ns) / 1e9 / Seconds(i0, Now());
    std::printf("(the Wine server's load before: %.3f %% of a core, taken off its column)\n", 100.0 * serverIdle);
    std::printf("%7s %9s %14s %16s %14s %14s\n", "modems", "polls/s", "library %/mod", "host sleeps/s/mod",
                "sims %/mod", "wineserver %");
    IdleRow row;
    for (int n : {1, 2, 4, 8, 16}) {
        if (!openUpTo(n)) return row;
        QuietWait();
        const auto before = Tasks();
        const TaskFigures server0 = WineServer();
        const int p0 = polls(n);
        const LARGE_INTEGER t0 = Now();
        Sleep(4000);
        const double wall = Seconds(t0, Now());
        const auto after = Tasks();
        const Split d = Between(before, after, benchThreads);
        if (getenv("USB_BENCH_THREADS"))
            for (const auto& [id, t] : after)
                if (before.count(id) && !benchThreads.count(id))
                    std::printf("  thread %s%s: %.3f %% core, %.1f sleeps/s\n", id.c_str(),
                                g_simThreads.count(id) ? " (simulator)" : "",
                                100.0 * static_cast<double>(t.ns - before.at(id).ns) / 1e9 / wall,
                                static_cast<double>(t.wakeups - before.at(id).wakeups) / wall);
        const double server = std::max(0.0, static_cast<double>(WineServer().ns - server0.ns) - serverIdle * 1e9 * wall);
        const double perModem = 100.0 * static_cast<double>(d.rest.ns) / 1e9 / wall / n;
        row.polls = (polls(n) - p0) / wall / n;
        row.library = perModem;
        row.server = 100.0 * server / 1e9 / wall / n;
        row.sleeps = static_cast<double>(d.rest.wakeups) / wall / n;
        std::printf("%7d %9.1f %14.3f %16.1f %14.3f %14.3f\n", n, row.polls, perModem, row.sleeps,
                    100.0 * static_cast<double>(d.apart.ns) / 1e9 / wall / n, row.server);
    }
    row.ok = true;
    return row;
}

// An idle row's targets: the library's and the Wine server's CPU per modem
// together, against its bound; its wake-ups per poll; and, where the test
// transport's own cost per transfer is known, the library's own share
// without it.
void IdleTargets(const char* what, const IdleRow& row, double bound, double transportUsPerTransfer,
                 double transportWakeupsPerTransfer) {
    std::string name = what;
    Target((name + ", idle per modem at 16 (library + Wine server)").c_str(), row.library + row.server, "% core",
           bound, "<=");
    std::printf("  of which library %.3f %%, Wine server %.3f %%; %.1f polls/s, %.2f library wake-ups per poll\n",
                row.library, row.server, row.polls, row.polls > 0 ? row.sleeps / row.polls : 0.0);
    if (transportUsPerTransfer > 0 && row.polls > 0)
        std::printf("  of the library's figure, the test transport's own transfers (replacement winusb.dll, measured "
                    "alone, above): about %.3f %% and %.1f wake-ups per poll\n",
                    100.0 * row.polls * transportUsPerTransfer / 1e6, transportWakeupsPerTransfer);
}

struct Modem {
    sim::SimUsbModem sim;
    sim::UsbPipeServer server;
    regtest::ScopedRegValue enumEntry;
    Modem(uint16_t id, const std::vector<uint8_t>& image)
        : sim(Config(id, image)), server(sim, usbtest::UniquePipePath("bench")),
          enumEntry(kEnumKey, server.path(), id, true) {
        server.Start();
    }
    static sim::UsbModemConfig Config(uint16_t id, const std::vector<uint8_t>& image) {
        sim::UsbModemConfig c;
        c.id = id;
        c.firmware = image;
        return c;
    }
};

}  // namespace

int main() {
    const auto image = usbtest::FirstChipImage();
    usbtest::ScopedFirmwareFolder firmware(image, usbtest::SecondChipImage());
    constexpr int kMaxModems = 16;
    std::deque<Modem> modems;
    // The threads of the benchmark itself (it reads the figures) and of Wine
    // from before the first modem or simulator, and the simulators' threads
    // (by their name): both are kept apart from the library's.
    std::set<std::string> benchThreads;
    for (const auto& [id, t] : Tasks()) benchThreads.insert(id);
    for (int i = 0; i < kMaxModems; ++i) modems.emplace_back(static_cast<uint16_t>(0x5001 + i), image);
    for (const auto& [id, t] : Tasks())
        if (t.simulator) g_simThreads.insert(id);
    if (Tasks().empty()) {
        std::printf("the host's /proc is not readable here: the figures need Wine\n");
        return 1;
    }
    uint8_t index[kMaxModems] = {};
    auto open = [&](int i) {
        const uint32_t id = 0x5001 + i;
        return DeviceTable::Instance().OpenAtFreeIndex(&index[i], 1, [&](uint8_t at) { return MakeUsbModem(at, id, true); });
    };
    auto polls = [&](int n) {
        int p = 0;
        for (int i = 0; i < n; ++i) p += modems[i].sim.requestCount(usb::VR_POLL);
        return p;
    };

    // One control transfer through the replacement winusb.dll and its pipe
    // to the simulator, without the library: the test transport's own cost.
    double transportUs = 0, transportWakeups = 0;
    {
        win::WinUsbFunctions f;
        HMODULE m = win::LoadWinUsb(f);
        HANDLE file = CreateFileA(modems[kMaxModems - 1].server.path().c_str(), GENERIC_READ | GENERIC_WRITE, 0,
                                  nullptr, OPEN_EXISTING, FILE_FLAG_OVERLAPPED, nullptr);
        WINUSB_INTERFACE_HANDLE h = nullptr;
        if (m == nullptr || file == INVALID_HANDLE_VALUE || !f.Initialize(file, &h)) {
            std::printf("the replacement winusb.dll did not open the simulated modem: run with WINEDLLOVERRIDES=winusb=n\n");
            return 1;
        }
        const int n = 2000;
        const auto before = Tasks();
        const LARGE_INTEGER t0 = Now();
        for (int i = 0; i < n; ++i) {
            WINUSB_SETUP_PACKET setup{usb::kRequestTypeVendorIn, usb::VR_POLL, 0, 0, 1};
            UCHAR b = 0;
            ULONG got = 0;
            f.ControlTransfer(h, setup, &b, 1, &got, nullptr);
        }
        const double wall = Seconds(t0, Now());
        const Split d = Between(before, Tasks(), {});  // the transfers run on this thread
        const double transferUs = static_cast<double>(d.rest.ns) / 1e3 / n;
        transportUs = transferUs;
        transportWakeups = static_cast<double>(d.rest.wakeups) / n;
        std::printf("one control transfer through the replacement winusb.dll: %.1f us CPU and %.1f wake-ups (client), "
                    "%.1f us CPU (simulator), %.1f us wall\n",
                    transferUs, static_cast<double>(d.rest.wakeups) / n, static_cast<double>(d.apart.ns) / 1e3 / n,
                    1e6 * wall / n);
        f.Free(h);
        CloseHandle(file);
        FreeLibrary(m);
    }

    // Idle CPU per open WinUSB modem for 1 to 16 modems: the library's
    // threads, with each poll's transfer through the replacement winusb.dll.
    int opened = 0;
    const IdleRow winUsb = IdleTable(
        "WinUSB (transfers through the replacement winusb.dll and its pipe)",
        [&](int n) {
            for (; opened < n; ++opened)
                if (open(opened) != HART_OK) return false;
            return true;
        },
        polls, benchThreads);
    if (!winUsb.ok) {
        std::printf("the modem did not open: run with WINEDLLOVERRIDES=winusb=n, the replacement winusb.dll in the system folder\n");
        return 1;
    }
    IdleTargets("USB over WinUSB", winUsb, 0.1, transportUs, transportWakeups);

    // A full attached-device scan (WinUSB mode: 256 configuration numbers,
    // the enumeration key with the modems, the modem interface class).
    const int scans = 20;
    LARGE_INTEGER t0 = Now();
    for (int i = 0; i < scans; ++i) {
        HartDeviceEntry e{};
        int n = viDUDU_AttachedDevices(0x60, &e) == HART_OK ? 1 : 0;
        while (viDUDU_AttachedDevices(0x80, &e) == HART_OK) ++n;
        if (n != kMaxModems) std::printf("scan found %d modems\n", n);
    }
    std::printf("full attached-device scan, %d modems attached (all open here): %.1f ms\n", kMaxModems,
                1000.0 * Seconds(t0, Now()) / scans);
    for (int i = 1; i < opened; ++i) viDUDU_CloseDevice(index[i]);
    PollRates("WinUSB", modems[0].sim, index[0]);
    viDUDU_CloseDevice(index[0]);
    t0 = Now();
    for (int i = 0; i < scans; ++i) {
        HartDeviceEntry e{};
        viDUDU_AttachedDevices(0x60, &e);
        while (viDUDU_AttachedDevices(0x80, &e) == HART_OK) {
        }
    }
    std::printf("full attached-device scan, %d modems attached (none in use): %.1f ms\n", kMaxModems,
                1000.0 * Seconds(t0, Now()) / scans);

    // One idle modem through the kernel-driver model, then 1 to 16: the
    // model's transfers are calls in this process, so that what the table
    // shows is the library's own cost.
    sim::KernelDriverSim driver;
    std::deque<sim::SimUsbModem> kernelModems;
    for (int i = 0; i < kMaxModems; ++i) {
        kernelModems.emplace_back(Modem::Config(static_cast<uint16_t>(0x5101 + i), image));
        driver.Attach(i, kernelModems.back());
    }
    uint8_t kernelIndex[kMaxModems] = {};
    auto openKernel = [&](int i) {
        return DeviceTable::Instance().OpenAtFreeIndex(&kernelIndex[i], 1, [&](uint8_t at) {
            return std::make_unique<CUsbDevice>(at, 0x5101 + i, driver);
        });
    };
    if (openKernel(0) != HART_OK) return 1;
    PollRates("kernel-driver", kernelModems[0], kernelIndex[0]);
    int kernelOpened = 1;
    const IdleRow kernel = IdleTable(
        "kernel driver (the driver model's transfers are calls in this process)",
        [&](int n) {
            for (; kernelOpened < n; ++kernelOpened)
                if (openKernel(kernelOpened) != HART_OK) return false;
            return true;
        },
        [&](int n) {
            int p = 0;
            for (int i = 0; i < n; ++i) p += kernelModems[i].requestCount(usb::VR_POLL);
            return p;
        },
        benchThreads);
    if (!kernel.ok) return 1;
    IdleTargets("USB, kernel-driver model", kernel, 0.05, 0, 0);
    for (int i = 0; i < kernelOpened; ++i) viDUDU_CloseDevice(kernelIndex[i]);
    return 0;
}
