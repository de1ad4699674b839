// DataExchange latency through the channel and modemlink.dll on the serial
// line simulator at 1200 baud, against the line's wire time. Run by
// bench/run-channel-bench.sh (pty pair _thekelostick59:com60, registry).
#include <windows.h>

#include <cstdio>
#include <memory>

#include "../../sim/serial/serial_line_sim.h"
#include "../../testsupport/registry.h"
#include "../../testsupport/serial_env.h"
#include "bench_common.h"
#include "channel_test_host.h"

using namespace channeltest;
using namespace channelbench;

namespace {
com::Bstr B(const std::wstring& s) { return com::Bstr(std::wstring_view(s)); }
}  // namespace

int main() {
    CoInitialize(nullptr);
    {
        sim::SimLoop loop;
        loop.Add({});
        serialtest::ComWire wire;
        if (!wire.Open("\\\\.\\com60", 1200, ODDPARITY)) {
            std::printf("cannot open com60 (run bench/run-channel-bench.sh)\n");
            return 1;
        }
        // Runs over the wire and the loop declared above, which must therefore outlive it.
        sim::SerialLineSim line(wire, loop);
        line.Start();
        // Has to be in place before InitChannel: the first entry holds the string 12-345678, the
        // second maps that string to 59, and modemId below has the same digits.
        regtest::ScopedRegValue config("SYSTEM\\CurrentControlSet\\Services\\viDUDUdevices\\9", "HART-Stick",
                                       "12-345678", false);
        regtest::ScopedRegValue map("SYSTEM\\CurrentControlSet\\Services\\VKTstick\\DeviceMap", "12-345678", DWORD(59),
                                    false);
        TestHost host;
        host.settings.primaryMaster = 1;
        host.settings.retryCount = 3;
        host.settings.modemId = 0x12345678;
        auto core = std::make_unique<HartChannelCore>(host);
        core->InitializeSchemaCache(nullptr);
        if (core->InitChannel() != S_OK) {
            std::printf("InitChannel failed\n");
            return 1;
        }
        auto target = std::make_shared<TestTarget>();
        VARIANT_BOOL ok = VARIANT_FALSE;
        core->ConnectRequest(target, B(NewInvokeId()), com::Bstr(kHartProtocol), B(ConnectDocument(0)), &ok);
        // The connect call's own result isn't looked at; a refused connect shows here as an answer
        // that doesn't come within 10 seconds.
        if (!target->WaitForAnswers(1, 10000)) return 1;
        const std::wstring reference = Attribute(target->Answers()[0].document, L"communicationReference");
        // Built once for all exchanges, because the reference stays valid until the disconnect at
        // the end. It carries command 1 without data.
        const std::wstring exchange = ExchangeDocument(reference, 1);
        std::vector<double> times;
        for (int i = 0; i < 21; ++i) {
            const std::size_t before = target->Answers().size();
            const auto start = Clock::now();
            if (core->TransactionRequest(B(NewInvokeId()), B(exchange), &ok) != S_OK ||
                !target->WaitForAnswers(before + 1, 10000)) {
                std::printf("DataExchange %d failed\n", i);
                return 1;
            }
            // The first exchange is left out as warm-up, so 20 samples remain. Median then takes
            // index 10, the upper of the two middle values.
            if (i > 0) times.push_back(Ms(Clock::now() - start));
        }
        // Command 1 as a long frame: 5 preambles + 9 bytes out; the answer with
        // its preambles back, after the simulator's turnaround.
        const uint8_t id[3] = {0, 0, 1};
        hartch::Bytes request;
        // The same command as in the exchange document, built here only to get the byte counts;
        // this frame isn't sent.
        hartch::BuildLongFrame(true, 1, 0x26, 0x10, id, nullptr, 0, request);
        // The added 5 are the answer's preambles, which the simulated device's frame doesn't
        // include.
        const std::size_t answer = 5 + loop.devices().front().Answer(request)->size();
        const double txBytes = 5 + static_cast<double>(request.size());
        // The least time the line itself needs: all bytes in both directions plus the device's
        // turnaround. What the median has above it is spent in the channel, the library and the
        // driver layers.
        const double wireMs = (txBytes + static_cast<double>(answer)) * sim::SerialLineSim::kByteMs +
                            line.turnaroundMs.load();
        // The second yardstick replaces the request's wire time and the turnaround by the master's
        // RTS hold. For 14 bytes out that is 14 x 10 + 20 = 160 ms, against about 128 ms for the
        // bytes alone.
        const double rules = txBytes * 10 + 20 + static_cast<double>(answer) * sim::SerialLineSim::kByteMs;
        const double median = Median(times);
        // The percentages show how far the median lies above each yardstick: 1.05 times the wire
        // time prints as +5.0 %.
        std::printf("DataExchange command 1 on the 1200-baud line: median %.1f ms, min %.1f ms; wire time %.1f ms "
                    "(%.0f bytes out + turnaround %.0f ms + %zu bytes back, x 9.17 ms): %+.1f %%; by the master's RTS "
                    "hold (10 ms a byte + 20) %.1f ms: %+.1f %%\n",
                    median, *std::min_element(times.begin(), times.end()), wireMs, txBytes, line.turnaroundMs.load(),
                    answer, (median / wireMs - 1) * 100, rules, (median / rules - 1) * 100);
        const std::size_t before = target->Answers().size();
        // The answer is awaited before the core is told to let go, so the connection is closed in
        // the regular way first.
        core->DisconnectRequest(B(NewInvokeId()), B(SimpleDocument(L"DisconnectRequest", reference)), &ok);
        target->WaitForAnswers(before + 1, 10000);
        core->PrepareToRelease(&ok);
        // The core is destroyed while the simulator still runs, so the channel can finish with its
        // port before the other end of the line goes quiet.
        core.reset();
        line.Stop();
    }
    CoUninitialize();
    return 0;
}
