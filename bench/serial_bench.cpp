// Serial HART master at real line time against the line simulator: one
// command-0 transaction, a poll of 16 empty addresses, and the CPU use of
// idle modems. Run with bench/run-serial-bench.sh
// (pty pairs com61:com62 ... and the modem-line shim).
#include <windows.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <memory>
#include <vector>

#include "../driver/device/device_table.h"
#include "../driver/device/serial_port.h"
#include "../driver/device/transports.h"
#include "../sim/serial/serial_line_sim.h"
#include "../testsupport/serial_env.h"

using bytes = std::vector<uint8_t>;
using Clock = std::chrono::steady_clock;

namespace {

double Ms(Clock::duration d) { return std::chrono::duration<double, std::milli>(d).count(); }

double Median(std::vector<double> v) {
    std::sort(v.begin(), v.end());
    return v.empty() ? 0 : v[v.size() / 2];
}

bool WaitEntry(uint8_t index, uint8_t& kind, int timeoutMs) {
    uint8_t length = 0, data[HART_RX_DATA_MAX];
    const auto until = Clock::now() + std::chrono::milliseconds(timeoutMs);
    while (Clock::now() < until) {
        if (viDUDU_Receive(index, &kind, &length, data) == HART_OK) return true;
        Sleep(1);
    }
    return false;
}

std::string Port(int n) { return "\\\\.\\com" + std::to_string(n); }

double CpuSeconds() {
    FILETIME c, e, k, u;
    GetProcessTimes(GetCurrentProcess(), &c, &e, &k, &u);
    auto v = [](FILETIME f) { return (static_cast<uint64_t>(f.dwHighDateTime) << 32 | f.dwLowDateTime) / 1e7; };
    return v(k) + v(u);
}

// A figure against its bound; ratio = figure / bound.
void Target(const char* what, double figure, const char* unit, double bound, const char* rule) {
    std::printf("TARGET %-40s %10.3f %-8s bound %s %10.3f  ratio %.3f\n", what, figure, unit, rule, bound,
                bound != 0 ? figure / bound : 0.0);
}

double IdleCpuPercent(int modems) {
    std::vector<uint8_t> indexes;
    for (int i = 0; i < modems; ++i) {
        uint8_t index = 0;
        const int port = 63 + 2 * i;
        if (DeviceTable::Instance().OpenAtFreeIndex(&index, 1, [port](uint8_t d) {
                return MakeSerialModem(d, 0xFFFF, Port(port));
            }) != HART_OK) {
            std::printf("cannot open %s\n", Port(port).c_str());
            break;
        }
        indexes.push_back(index);
    }
    // Each modem has carried one request (no device answers on these
    // ports) before it idles.
    for (uint8_t i : indexes) {
        const bytes poll = hart::BuildFrame(hart::kShortRequest, bytes{0x80}, 0, {});
        viDUDU_Send(i, 5, static_cast<uint8_t>(poll.size()), poll.data());
    }
    for (uint8_t i : indexes) {
        uint8_t kind = 0;
        if (!WaitEntry(i, kind, 5000)) std::printf("modem %u gave no entry for its request\n", i);
    }
    Sleep(500);
    const double cpu0 = CpuSeconds();
    const auto t0 = Clock::now();
    Sleep(10000);
    const double percent = 100.0 * (CpuSeconds() - cpu0) / (Ms(Clock::now() - t0) / 1000.0);
    for (uint8_t i : indexes) viDUDU_CloseDevice(i);
    return percent;
}

}  // namespace

int main() {
    sim::SimLoop loop;
    loop.Add({});
    serialtest::ComWire wire;
    if (!wire.Open(Port(62), 1200, ODDPARITY)) {
        std::printf("com62 missing: run bench/run-serial-bench.sh\n");
        return 1;
    }
    sim::SerialLineSim line(wire, loop);
    line.precise = true;
    line.Start();
    uint8_t index = 0;
    if (DeviceTable::Instance().OpenAtFreeIndex(&index, 1, [](uint8_t d) { return MakeSerialModem(d, 61, "\\\\.\\COM"); }) !=
        HART_OK) {
        std::printf("cannot open com61\n");
        return 1;
    }

    // One command-0 transaction, back to back, as primary master.
    const bytes request = hart::BuildFrame(hart::kShortRequest, bytes{0x80}, 0, {});
    const std::size_t answer = 5 + loop.devices().front().Answer(request)->size();
    const double txBytes = 5 + static_cast<double>(request.size());
    const double rtsHold = txBytes * 10 + 20;
    // On this line: request and answer at line time, the simulator's
    // turnaround, 80 ms after the own answer. By the master's rules alone
    // (the device answers once RTS drops): RTS hold + answer + 80 ms.
    const double wireBound = txBytes * sim::SerialLineSim::kByteMs + line.turnaroundMs.load() +
                             answer * sim::SerialLineSim::kByteMs + 80;
    const double ruleBound = rtsHold + answer * sim::SerialLineSim::kByteMs + 80;
    std::vector<double> periods;
    auto last = Clock::now();
    for (int i = 0; i < 21; ++i) {
        uint8_t kind = 0;
        if (viDUDU_Send(index, 5, static_cast<uint8_t>(request.size()), request.data()) != HART_OK ||
            !WaitEntry(index, kind, 3000) || kind != HART_RX_REPLY) {
            std::printf("transaction %d failed\n", i);
            return 1;
        }
        const auto now = Clock::now();
        if (i > 0) periods.push_back(Ms(now - last));
        last = now;
    }
    // The pause from the end of the slave's answer on the line to the first
    // byte of the next request, as the line simulator saw them; and requests
    // whose bytes reached the line in more than one piece.
    // The pause is also given from the moment the simulator really wrote its
    // answer's last byte.
    std::vector<double> pauses, fromWrite;
    {
        const auto seen = line.Requests();
        for (std::size_t i = 1; i < seen.size(); ++i) {
            pauses.push_back(Ms(seen[i].firstByte - seen[i].lineFreeBefore));
            fromWrite.push_back(Ms(seen[i].firstByte - seen[i].lastWritten));
        }
    }
    std::sort(pauses.begin(), pauses.end());
    std::sort(fromWrite.begin(), fromWrite.end());
    std::printf("pause after the slave's answer: min %.2f ms, median %.2f ms, max %.2f ms (n=%zu; the rule: 80 ms, "
                "at most 81)\n",
                pauses.front(), Median(pauses), pauses.back(), pauses.size());
    std::printf("  the same from the real write of the answer's last byte: min %.2f ms, median %.2f ms, max %.2f ms\n",
                fromWrite.front(), Median(fromWrite), fromWrite.back());
    std::printf("command-0 transaction (primary): median %.1f ms, min %.1f ms; line bound %.1f ms "
                "(request %.0f + turnaround %.0f + answer %zu bytes, x 9.17 ms, + 80); by the master's rules %.1f ms "
                "(RTS %.0f + answer + 80)\n",
                Median(periods), *std::min_element(periods.begin(), periods.end()), wireBound, txBytes,
                line.turnaroundMs.load(), answer, ruleBound, rtsHold);

    // 16 empty addresses with retry count 1: two transmissions, RT1 after each.
    loop.devices().front().silent = true;
    Sleep(300);
    const auto pollStart = Clock::now();
    for (uint8_t a = 0; a < 16; ++a) {
        const bytes poll = hart::BuildFrame(hart::kShortRequest, bytes{static_cast<uint8_t>(0x80 | a)}, 0, {});
        uint8_t kind = 0;
        if (viDUDU_Send(index, 5, static_cast<uint8_t>(poll.size()), poll.data()) != HART_OK ||
            !WaitEntry(index, kind, 3000) || kind != HART_RX_NO_REPLY) {
            std::printf("poll of %d failed\n", a);
            return 1;
        }
    }
    const double pollMs = Ms(Clock::now() - pollStart);
    const double pollBound = 16 * (2 * rtsHold + 2 * 305.0);
    std::printf("poll of 16 empty addresses: %.0f ms; bound %.0f ms (16 x (2 x %.0f RTS + 2 x 305 RT1))\n", pollMs,
                pollBound, rtsHold);
    // Every request the master wrote: a burst shorter than its 5 preambles
    // and frame reached the line in more than one piece.
    int split = 0;
    const auto written = line.Requests();
    for (const auto& r : written) {
        const double burst = Ms(r.wireEnd - r.firstByte) / sim::SerialLineSim::kByteMs;
        if (burst + 0.5 < 5.0 + static_cast<double>(r.frame.size())) ++split;
    }
    std::printf("requests that reached the line in more than one piece: %d of %zu\n", split, written.size());
    Target("command 0 against the master's rules", Median(periods), "ms", ruleBound * 1.01, "<=");
    Target("pause after the slave's answer, median", Median(pauses), "ms", 81, "<=");
    Target("pause after the slave's answer, max", pauses.back(), "ms", 81, "<=");
    Target("poll of 16 empty addresses", pollMs, "ms", pollBound * 1.01, "<=");
    viDUDU_CloseDevice(index);
    line.Stop();

    // The process's own idle cost with no modem open is left out of the
    // per-modem figures.
    const double baseline = IdleCpuPercent(0);
    std::printf("CPU with no modem open: %.2f %% of one core (the baseline)\n", baseline);
    for (int n : {1, 16}) {
        const double cpu = IdleCpuPercent(n);
        const double perModem = std::max(0.0, cpu - baseline) / n;
        std::printf("CPU of %d idle serial modem(s): %.2f %% of one core, %.4f %% per modem over the baseline\n", n,
                    cpu, perModem);
        std::string what = "idle CPU per serial modem, ";  // appended: GCC 12 at -O3 warns wrongly about a literal + a string
        what += std::to_string(n);
        what += " open";
        Target(what.c_str(), perModem, "% core", 0.05, "<=");
    }
    return 0;
}
