// USB modem figures against the simulated modems: the poll rate of one idle
// modem (WinUSB and kernel-driver paths) on a quiet loop and within the busy
// window after a request, the library's CPU use with four
// open modems, and the time of a full attached-device scan with four modems
// attached. Run with WINEDLLOVERRIDES=winusb=n.
#include <windows.h>

#include <cstdio>
#include <deque>
#include <memory>
#include <string>
#include <vector>

#include "../../driver/device/CUsbDevice.h"
#include "../../driver/device/device_table.h"
#include "../../driver/device/transports.h"
#include "../../driver/device/configuration.h"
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

// Polls per second of an open modem: on a quiet loop (once the busy window
// of the open's requests has passed) and right after a request.
void PollRates(const char* path, const sim::SimUsbModem& modem, uint8_t index) {
    Sleep(CUsbDevice::kBusyWindowMs + 200);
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
    std::deque<Modem> modems;
    for (uint16_t id = 0x5001; id <= 0x5004; ++id) modems.emplace_back(id, image);

    // One idle modem over WinUSB.
    uint8_t index[4] = {};
    auto open = [&](int i) {
        const uint32_t id = 0x5001 + i;
        return DeviceTable::Instance().OpenAtFreeIndex(&index[i], 1, [&](uint8_t at) { return MakeUsbModem(at, id, true); });
    };
    if (open(0) != HART_OK) {
        std::printf("the modem did not open: run with WINEDLLOVERRIDES=winusb=n, the replacement winusb.dll in the system folder\n");
        return 1;
    }
    PollRates("WinUSB", modems[0].sim, index[0]);
    LARGE_INTEGER t0;

    // Four open modems: the process's CPU time less the simulators' threads.
    for (int i = 1; i < 4; ++i)
        if (open(i) != HART_OK) return 1;
    Sleep(200);
    uint64_t sim0 = 0;
    for (auto& m : modems) sim0 += m.server.cpuTime();
    const uint64_t cpu0 = ProcessCpu();
    t0 = Now();
    Sleep(5000);
    const double wall = Seconds(t0, Now());
    uint64_t sim1 = 0;
    for (auto& m : modems) sim1 += m.server.cpuTime();
    const double libraryCpu = static_cast<double>((ProcessCpu() - cpu0) - (sim1 - sim0)) / 1e7;
    std::printf("CPU use with 4 open idle modems: %.2f %% of one core (library), %.2f %% (simulators)\n",
                100.0 * libraryCpu / wall, 100.0 * static_cast<double>(sim1 - sim0) / 1e7 / wall);

    // A full attached-device scan (WinUSB mode: 256 configuration numbers,
    // the enumeration key with 4 modems, the modem interface class).
    const int scans = 20;
    t0 = Now();
    for (int i = 0; i < scans; ++i) {
        HartDeviceEntry e{};
        int n = viDUDU_AttachedDevices(0x60, &e) == HART_OK ? 1 : 0;
        while (viDUDU_AttachedDevices(0x80, &e) == HART_OK) ++n;
        if (n != 4) std::printf("scan found %d modems\n", n);
    }
    std::printf("full attached-device scan, 4 modems attached (all open here): %.1f ms\n",
                1000.0 * Seconds(t0, Now()) / scans);
    for (int i = 0; i < 4; ++i) viDUDU_CloseDevice(index[i]);
    t0 = Now();
    for (int i = 0; i < scans; ++i) {
        HartDeviceEntry e{};
        viDUDU_AttachedDevices(0x60, &e);
        while (viDUDU_AttachedDevices(0x80, &e) == HART_OK) {
        }
    }
    std::printf("full attached-device scan, 4 modems attached (none in use): %.1f ms\n",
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
