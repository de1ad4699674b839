// modemprobe's scan of polling addresses 0 to 15 through the real
// modemlink.dll against the gateway simulator on loopback, at the program's
// 40 ms tick (its 60-tick answer limit is counted in ticks, so the tick sets
// the pace). The gateway simulator has no line time: figures per address.
//   modemprobe_bench [rounds]
#include <windows.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "../sim/gateway/gateway_sim.h"
#include "core/scan.h"
#include "library.h"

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
