// USB modem figures against the simulated modems: the CPU of one control
// transfer through the replacement winusb.dll, the idle CPU per open modem
// for 1 to 16 modems (the simulators' own CPU apart), the poll rate of one
// idle modem (WinUSB and kernel-driver paths) on a quiet loop and within the
// busy window after a request, and the time of a full attached-device scan
// with four modems attached. Run with WINEDLLOVERRIDES=winusb=n.
#include <windows.h>

#include <algorithm>
#include <cstdio>
#include <deque>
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

uint64_t ProcessCpu() {
    FILETIME c, e, k, u;
    GetProcessTimes(GetCurrentProcess(), &c, &e, &k, &u);
    return (static_cast<uint64_t>(k.dwHighDateTime) << 32 | k.dwLowDateTime) +
           (static_cast<uint64_t>(u.dwHighDateTime) << 32 | u.dwLowDateTime);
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
    std::printf("TARGET %-40s %10.3f %-8s bound %s %10.3f  ratio %.3f\n", what, figure, unit, rule, bound,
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
    Sleep(3000);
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
    for (int i = 0; i < kMaxModems; ++i) modems.emplace_back(static_cast<uint16_t>(0x5001 + i), image);
    uint8_t index[kMaxModems] = {};
    auto open = [&](int i) {
        const uint32_t id = 0x5001 + i;
        return DeviceTable::Instance().OpenAtFreeIndex(&index[i], 1, [&](uint8_t at) { return MakeUsbModem(at, id, true); });
    };
    auto simCpu = [&] {
        uint64_t t = 0;
        for (auto& m : modems) t += m.server.cpuTime();
        return t;
    };
    auto polls = [&](int n) {
        int p = 0;
        for (int i = 0; i < n; ++i) p += modems[i].sim.requestCount(usb::VR_POLL);
        return p;
    };

    // One control transfer through the replacement winusb.dll and its pipe
    // to the simulator, without the library: the test transport's own cost.
    double transferUs = 0;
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
        const uint64_t s0 = simCpu(), c0 = ProcessCpu();
        const LARGE_INTEGER t0 = Now();
        for (int i = 0; i < n; ++i) {
            WINUSB_SETUP_PACKET setup{usb::kRequestTypeVendorIn, usb::VR_POLL, 0, 0, 1};
            UCHAR b = 0;
            ULONG got = 0;
            f.ControlTransfer(h, setup, &b, 1, &got, nullptr);
        }
        const double wall = Seconds(t0, Now());
        const uint64_t sims = simCpu() - s0;
        transferUs = static_cast<double>(ProcessCpu() - c0 - sims) / 10.0 / n;
        std::printf("one control transfer through the replacement winusb.dll: %.1f us CPU (client), %.1f us CPU "
                    "(simulator), %.1f us wall\n",
                    transferUs, static_cast<double>(sims) / 10.0 / n, 1e6 * wall / n);
        f.Free(h);
        CloseHandle(file);
        FreeLibrary(m);
    }

    // Idle CPU per open modem for 1 to 16 open WinUSB modems: the process's
    // CPU less the simulators' threads; of it, the polls' transfers through
    // the replacement winusb.dll, and the rest, the library's own.
    std::printf("%7s %10s %14s %14s %14s %14s\n", "modems", "polls/s", "lib %/modem", "transport %", "own %/modem",
                "sims %/modem");
    int opened = 0;
    double worst = 0, worstOwn = 0;
    for (int n : {1, 2, 4, 8, 16}) {
        for (; opened < n; ++opened)
            if (open(opened) != HART_OK) {
                std::printf("the modem did not open: run with WINEDLLOVERRIDES=winusb=n, the replacement winusb.dll in the system folder\n");
                return 1;
            }
        QuietWait();
        const uint64_t s0 = simCpu(), c0 = ProcessCpu();
        const int p0 = polls(n);
        const LARGE_INTEGER t0 = Now();
        Sleep(4000);
        const double wall = Seconds(t0, Now());
        const double sims = static_cast<double>(simCpu() - s0) / 1e7;
        const double lib = static_cast<double>(ProcessCpu() - c0) / 1e7 - sims;
        const double pollRate = (polls(n) - p0) / wall / n;
        const double perModem = 100.0 * lib / wall / n;
        const double transport = 100.0 * pollRate * transferUs / 1e6;
        std::printf("%7d %10.1f %14.3f %14.3f %14.3f %14.3f\n", n, pollRate, perModem, transport, perModem - transport,
                    100.0 * sims / wall / n);
        worst = std::max(worst, perModem);
        worstOwn = std::max(worstOwn, perModem - transport);
    }
    Target("idle CPU per open modem (library)", worst, "% core", 0.05, "<=");
    Target("  less the test transport", worstOwn, "% core", 0.05, "<=");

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

    // One idle modem through the kernel-driver model.
    sim::KernelDriverSim driver;
    sim::SimUsbModem kernelModem(Modem::Config(0x5101, image));
    driver.Attach(0, kernelModem);
    uint8_t k = 0;
    if (DeviceTable::Instance().OpenAtFreeIndex(&k, 1, [&](uint8_t at) {
            return std::make_unique<CUsbDevice>(at, 0x5101, driver);
        }) == HART_OK) {
        PollRates("kernel-driver", kernelModem, k);
        viDUDU_CloseDevice(k);
    }
    return 0;
}
