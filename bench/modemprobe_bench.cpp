// modemprobe's start and scan through the real modemlink.dll against the
// gateway simulator on loopback:
// - the device list's walk over the 240 device numbers
//   (viDUDU_GetDriverConfiguration), beside as many bare queries of the
//   device service's state;
// - modemprobe.exe from its start until its dialog is shown with the list
//   filled and answers a message (needs a display; skipped without one);
// - the scan of polling addresses 0 to 15 at the program's 40 ms tick (its
//   60-tick answer limit is counted in ticks, so the tick sets the pace). The
//   gateway simulator has no line time: figures per address.
//   modemprobe_bench [rounds]
#include <windows.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

#include "../sim/gateway/gateway_sim.h"
#include "core/scan.h"
#include "library.h"
#include "ui_driver.h"

namespace {

class Port : public probe::ScanPort, public probe::ScanView {
public:
    explicit Port(probe::ModemLibrary& lib) : lib_(lib) {}
    int Send(const probe::Frame& f) override { return lib_.Send(0, f.preambles, f.length, f.bytes.data()); }
    int Receive(uint8_t& kind, std::span<uint8_t> buffer, size_t& length) override {
        uint8_t n = 0;
        const int r = lib_.Receive(0, &kind, &n, buffer.data());
        length = n;
        return r;
    }
    void AddRow(uint8_t, const std::string&) override {}
    void SetTag(const std::string& tag) override { tags += tag.empty() ? 0 : 1; }
    void SetProgress(int) override {}
    void Stopped() override {}
    int tags = 0;

private:
    probe::ModemLibrary& lib_;
};

bool SetBroadcast() {
    HKEY key = nullptr;
    if (RegCreateKeyExA(HKEY_LOCAL_MACHINE, "Software\\Quellin system\\qxVKT devices\\Gateway", 0, nullptr, 0,
                        KEY_SET_VALUE | KEY_WOW64_32KEY, nullptr, &key, nullptr) != ERROR_SUCCESS)
        return false;
    const char address[] = "127.255.255.255";
    RegSetValueExA(key, "IdentBroadcast", 0, REG_SZ, reinterpret_cast<const BYTE*>(address), sizeof address);
    RegCloseKey(key);
    return true;
}

double NowMs() {
    LARGE_INTEGER f, c;
    QueryPerformanceFrequency(&f);
    QueryPerformanceCounter(&c);
    return 1000.0 * static_cast<double>(c.QuadPart) / static_cast<double>(f.QuadPart);
}

// One scan of 0 to 15 at the program's tick.
bool Scan(probe::ModemLibrary& lib, DWORD tickMs, double& ms, int& found, int& tags) {
    if (lib.DeviceInit(0, 1) != 0) return false;
    Port port(lib);
    probe::Scanner scanner(port, port);
    HANDLE timer = CreateWaitableTimerW(nullptr, FALSE, nullptr);
    LARGE_INTEGER due{};
    due.QuadPart = -static_cast<LONGLONG>(tickMs) * 10000;
    SetWaitableTimer(timer, &due, static_cast<LONG>(tickMs), nullptr, nullptr, FALSE);
    const double start = NowMs();
    scanner.Start();
    while (scanner.running() && scanner.address() <= 15) {
        WaitForSingleObject(timer, 1000);
        scanner.Tick();
    }
    ms = NowMs() - start;
    found = scanner.found();
    tags = port.tags;
    CloseHandle(timer);
    lib.CloseDevice(0);
    return true;
}

constexpr int kDeviceList = 1000;  // the program's device list

// 240 calls of viDUDU_GetDriverConfiguration, as the program's list makes them.
double Walk(probe::ModemLibrary& lib, int& configured) {
    const double start = NowMs();
    configured = 0;
    for (int n = 0; n < 240; ++n) {
        HartDeviceEntry entry{};
        if (lib.GetDriverConfiguration(static_cast<uint8_t>(n), &entry) == 0 && entry.kind != HART_DEV_NONE)
            ++configured;
    }
    return NowMs() - start;
}

// 240 bare queries of the device service's state.
double ServiceQueries() {
    const double start = NowMs();
    for (int n = 0; n < 240; ++n) {
        SC_HANDLE scm = OpenSCManagerA(nullptr, nullptr, SC_MANAGER_CONNECT);
        if (scm == nullptr) continue;
        if (SC_HANDLE svc = OpenServiceA(scm, "qxVKT DeviceService", SERVICE_QUERY_STATUS)) {
            SERVICE_STATUS st{};
            QueryServiceStatus(svc, &st);
            CloseServiceHandle(svc);
        }
        CloseServiceHandle(scm);
    }
    return NowMs() - start;
}

std::string OwnFolder() {
    char path[MAX_PATH] = {};
    GetModuleFileNameA(nullptr, path, MAX_PATH);
    std::string folder(path);
    return folder.substr(0, folder.find_last_of('\\'));
}

// modemprobe.exe from its start until its dialog is shown with the device
// list filled and answers; -1 when it does not get there within 30 s.
double ProgramStart() {
    uitest::Program program;
    const std::string folder = OwnFolder();
    const double start = NowMs();
    if (!program.Start(folder + "\\modemprobe.exe", "", folder)) return -1;
    HWND dialog = program.WaitDialog(L"qxVKT Testprogram", 30000);
    double ms = -1;
    if (dialog != nullptr && program.WaitUntil([&] { return !uitest::ComboEntries(dialog, kDeviceList).empty(); }, 30000)) {
        DWORD_PTR ignored = 0;
        if (SendMessageTimeoutW(dialog, WM_NULL, 0, 0, SMTO_BLOCK, 30000, &ignored) != 0) ms = NowMs() - start;
    }
    if (dialog != nullptr) uitest::Click(dialog, IDCANCEL);
    if (program.Wait(10000) < 0) TerminateProcess(program.process(), 1);
    return ms;
}

}  // namespace

int main(int argc, char** argv) {
    const int rounds = argc > 1 ? std::atoi(argv[1]) : 5;
    sim::GatewaySim gateway;
    gateway.WithLoop(1, 0, [](sim::SimLoop& loop) {
        for (uint8_t a : {0, 1, 2, 3, 7, 12}) {
            sim::FieldDeviceConfig c;
            c.pollAddress = a;
            c.deviceId = {0, 0, a};
            c.tag = "DEV" + std::to_string(a);
            loop.Add(c);
        }
    });
    probe::ModemLibrary lib;
    if (!gateway.Start() || !SetBroadcast() || !lib.Load() || !lib.Bind()) {
        std::fprintf(stderr, "modemprobe_bench: simulator or library not available\n");
        return 1;
    }
    // The configuration as the configuration program writes it.
    HMODULE dll = LoadLibraryExA("modemlink.dll", nullptr, LOAD_LIBRARY_SEARCH_APPLICATION_DIR);
    auto set = reinterpret_cast<viDUDU_SetDriverConfiguration_fn>(
        reinterpret_cast<void*>(GetProcAddress(dll, "viDUDU_SetDriverConfiguration")));
    const HartDeviceEntry entry{HART_DEV_PLIVARK, 0, 2, 0};
    const bool configured = set != nullptr && set(0, &entry, "1A2B 1 0") == 0;
    if (dll != nullptr) FreeLibrary(dll);
    if (!configured) {
        std::fprintf(stderr, "modemprobe_bench: cannot configure device number 0\n");
        return 1;
    }
    std::printf("device list walk over the 240 device numbers (1 configured)\n");
    for (int r = 0; r < rounds; ++r) {
        int configured = 0;
        const double walk = Walk(lib, configured);
        std::printf("round %d: walk %.1f ms (%d configured); 240 bare service queries %.1f ms\n", r + 1, walk,
                    configured, ServiceQueries());
    }
    wchar_t display[64] = {};
    if (GetEnvironmentVariableW(L"DISPLAY", display, 64) == 0) {
        std::printf("program start: no display, skipped\n");
    } else {
        std::printf("modemprobe.exe from its start until its filled list answers\n");
        for (int r = 0; r < rounds; ++r) std::printf("round %d: %.0f ms\n", r + 1, ProgramStart());
    }
    std::printf("scan of polling addresses 0 to 15 (6 devices, 10 silent addresses), gateway simulator on loopback\n");
    for (int r = 0; r < rounds; ++r) {
        double ms = 0;
        int found = 0, tags = 0;
        if (!Scan(lib, 40, ms, found, tags)) {
            std::fprintf(stderr, "modemprobe_bench: device number 0 does not open\n");
            return 1;
        }
        std::printf("round %d: %.0f ms, %.1f ms per address (%.2f ticks), %d found, %d tags\n", r + 1, ms, ms / 16.0,
                    ms / 16.0 / 40.0, found, tags);
    }
    gateway.Stop();
    return 0;
}
