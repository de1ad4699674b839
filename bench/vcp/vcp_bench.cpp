// Virtual COM port figures through the test host and the real vportdrv.dll:
// bytes per second received and written against the line rate, request
// latency of a control code, and CPU time while a port is open and idle.
// Run in the build's Wine prefix with WINEDLLOVERRIDES=winusb,setupapi=n.
#include <windows.h>

#include <cstdio>
#include <vector>

#include "../../testsupport/usb_fixtures.h"
#include "../../vcp/tests/vcp_fixture.h"

using namespace vcptest;

namespace {

double Now() {
    LARGE_INTEGER f, c;
    QueryPerformanceFrequency(&f);
    QueryPerformanceCounter(&c);
    return static_cast<double>(c.QuadPart) / static_cast<double>(f.QuadPart);
}

uint64_t ProcessCpu100ns() {
    FILETIME c, e, k, u;
    GetProcessTimes(GetCurrentProcess(), &c, &e, &k, &u);
    return (static_cast<uint64_t>(k.dwHighDateTime) << 32 | k.dwLowDateTime) +
           (static_cast<uint64_t>(u.dwHighDateTime) << 32 | u.dwLowDateTime);
}

}  // namespace

int main() {
    if (!WriteImages()) return 1;
    umdfhost::Host host(DriverPath());
    host.SetPortName(L"COM7");
    if (FAILED(host.AddDevice())) return 1;
    SimModem modem(0x1234);
    if (!modem.started) return 1;
    HRESULT hr;
    auto* file = host.Open(&hr);
    host.ModemArrival(modem.link);
    if (!usbtest::WaitFor([&] { return modem.modem.bridgeRunning(); }, 5000)) return 1;
    host.Ioctl(file, vcp::IOCTL_SERIAL_SET_TIMEOUTS, TimeoutBytes(0, 0, 20000), std::nullopt);

    // Receive: bytes that arrive at once on the line, read through the port.
    const std::size_t n = 3000;
    double t0 = Now();
    auto r = host.Read(file, n);
    modem.Receive(std::vector<uint8_t>(n, 0x55));
    r->Wait(30000);
    double t = Now() - t0;
    std::printf("receive: %zu bytes in %.2f s = %.0f bytes/s (poll limit 1500 bytes/s; line at 1200 baud %.0f bytes/s)\n",
                r->information, t, r->information / t, 1200.0 / 11.0);

    // Write: one 200-byte write until the modem reports its transmitter empty.
    const std::size_t w = 200;
    t0 = Now();
    auto wr = host.Write(file, std::vector<uint8_t>(w, 0xAA));
    wr->Wait(30000);
    t = Now() - t0;
    std::printf("write: %zu bytes in %.2f s = %.1f bytes/s (line %.1f bytes/s)\n", wr->information, t,
                wr->information / t, 1200.0 / 11.0);

    // Latency of a control code through the host.
    const int k = 2000;
    t0 = Now();
    for (int i = 0; i < k; ++i) host.Ioctl(file, vcp::IOCTL_SERIAL_GET_BAUD_RATE, std::nullopt, 4);
    t = Now() - t0;
    std::printf("IOCTL_SERIAL_GET_BAUD_RATE: %.1f us a request (%d requests)\n", t * 1e6 / k, k);

    // A read completing from the ring.
    modem.Receive(std::vector<uint8_t>(1, 1));
    Sleep(100);
    host.Ioctl(file, vcp::IOCTL_SERIAL_SET_TIMEOUTS, TimeoutBytes(vcp::kMaxUlong, 0, 0), std::nullopt);
    t0 = Now();
    for (int i = 0; i < k; ++i) host.Read(file, 1);
    t = Now() - t0;
    std::printf("immediate read: %.1f us a request\n", t * 1e6 / k);

    // Idle: the port open, the modem bound, the 10 ms poll running.
    const uint64_t c0 = ProcessCpu100ns();
    const uint64_t s0 = modem.server.cpuTime();
    const int polls0 = modem.modem.WithBridge([](auto& b) { return b.polls(); });
    t0 = Now();
    Sleep(3000);
    t = Now() - t0;
    const double cpu = (ProcessCpu100ns() - c0) / 1e7;
    const double server = (modem.server.cpuTime() - s0) / 1e7;
    const int polls = modem.modem.WithBridge([](auto& b) { return b.polls(); }) - polls0;
    std::printf("idle open: %.1f polls/s, process CPU %.2f %% (of which the simulated modem %.2f %%)\n", polls / t,
                100.0 * cpu / t, 100.0 * server / t);

    host.Cleanup(file);
    host.Close(file);
    host.RemoveDevice();
    const std::string audit = host.Audit();
    if (!audit.empty()) std::printf("audit: %s\n", audit.c_str());
    return 0;
}
