// The page's bus scan of addresses 0 to 15 with one device present (at 0),
// through the channel and modemlink.dll on the serial line simulator at 1200
// baud, for retry counts 0 and 3, against the wire time of the scan's frames
// and the master's time-outs; and the process's CPU time during the scan.
// Run by bench/run-channel-bench.sh (pty pair _thekelostick59:com60).
#include <windows.h>
#include <tlhelp32.h>

#include <cstdio>
#include <set>
#include <memory>

#include "../../sim/serial/serial_line_sim.h"
#include "../../testsupport/registry.h"
#include "../../testsupport/serial_env.h"
#include "bench_common.h"
#include "channel_test_host.h"
#include "services_test_host.h"

using namespace channeltest;
using namespace channelbench;

namespace {

// The master's wait for an answer after its request (primary master).
constexpr double kRt1Ms = 305.0;

// CPU time of all threads of the process, kernel and user together. With several threads busy it
// can grow faster than the wall clock.
double ProcessCpuMs() {
    FILETIME created, exited, kernel, user;
    GetProcessTimes(GetCurrentProcess(), &created, &exited, &kernel, &user);
    auto ms = [](const FILETIME& f) {
        // A FILETIME counts units of 100 ns in two 32-bit halves. Dividing by 10000 gives
        // milliseconds: 25,000,000 units are 2500 ms.
        return static_cast<double>((static_cast<ULONGLONG>(f.dwHighDateTime) << 32) | f.dwLowDateTime) / 10000.0;
    };
    return ms(kernel) + ms(user);
}

// Thread ids of this process.
std::set<DWORD> Threads() {
    std::set<DWORD> out;
    // A thread snapshot covers the whole system whatever process id is passed, so the loop below
    // has to pick out this process's threads by their owner.
    HANDLE snap = CreateToolhelp32Snapshot(TH32CS_SNAPTHREAD, 0);
    THREADENTRY32 entry{};
    // Thread32First fails if the size isn't filled in beforehand.
    entry.dwSize = sizeof entry;
    for (BOOL more = Thread32First(snap, &entry); more; more = Thread32Next(snap, &entry))
        if (entry.th32OwnerProcessID == GetCurrentProcessId()) out.insert(entry.th32ThreadID);
    CloseHandle(snap);
    return out;
}

// A thread that can't be opened, for instance because it has ended, counts as 0 ms.
double ThreadCpuMs(DWORD id) {
    HANDLE thread = OpenThread(THREAD_QUERY_INFORMATION, FALSE, id);
    if (thread == nullptr) return 0;
    FILETIME created, exited, kernel, user;
    double ms = 0;
    if (GetThreadTimes(thread, &created, &exited, &kernel, &user)) {
        auto v = [](const FILETIME& f) {
            return static_cast<double>((static_cast<ULONGLONG>(f.dwHighDateTime) << 32) | f.dwLowDateTime) / 10000.0;
        };
        ms = v(kernel) + v(user);
    }
    CloseHandle(thread);
    return ms;
}

}  // namespace

int main() {
    CoInitialize(nullptr);
    {
        sim::SimLoop loop;
        loop.Add({});  // address 0
        serialtest::ComWire wire;
        if (!wire.Open("\\\\.\\com60", 1200, ODDPARITY)) {
            std::printf("cannot open com60 (run bench/run-channel-bench.sh)\n");
            return 1;
        }
        // Declared after the wire and the loop that it works on, so it is destroyed before them.
        sim::SerialLineSim line(wire, loop);
        line.Start();
        // The two registry entries go together through the string 12-345678: one names it for the
        // stick, the other maps it to 59. The modemId set below has the same digits, 0x12345678.
        // Both are written before InitChannel.
        regtest::ScopedRegValue config("SYSTEM\\CurrentControlSet\\Services\\viDUDUdevices\\9", "HART-Stick",
                                       "12-345678", false);
        regtest::ScopedRegValue map("SYSTEM\\CurrentControlSet\\Services\\VKTstick\\DeviceMap", "12-345678", DWORD(59),
                                    false);
        // Wire time of the scan's frames, each with 5 preambles.
        const double byteMs = sim::SerialLineSim::kByteMs;
        const double turnaround = line.turnaroundMs.load();
        const hartch::Bytes poll = hartch::ShortCommand0(true, 0);
        // The simulated device is asked directly, off the line, just to learn the length of its
        // answer. The expected time thus follows the simulator if its answers change.
        const std::size_t pollAnswer = loop.devices().front().Answer(poll)->size();
        const uint8_t id[3] = {0, 0, 1};
        hartch::Bytes tagRequest;
        hartch::BuildLongFrame(true, 13, 0x26, 0x10, id, nullptr, 0, tagRequest);
        const std::size_t tagAnswer = loop.devices().front().Answer(tagRequest)->size();
        // The device found at address 0 costs two exchanges, the poll and then command 13. Each
        // one is request and answer with 5 preambles apiece, plus one turnaround.
        const double present = (5 + poll.size() + 5 + pollAnswer) * byteMs + turnaround +
                               (5 + tagRequest.size() + 5 + tagAnswer) * byteMs + turnaround;
        // An empty address costs the request and then the full wait for an answer. With a 5-byte
        // poll that is 10 x 9.17 + 305, about 397 ms.
        const double absentTry = (5 + poll.size()) * byteMs + kRt1Ms;

        for (uint8_t retries : {uint8_t(0), uint8_t(3)}) {
            TestHost host;
            TestFrame frame;
            host.settings.primaryMaster = 1;
            host.settings.retryCount = retries;
            // Must agree with the factor 15 in the formula below: address 0 answers, addresses 1
            // to 15 don't.
            host.settings.maxScanAddress = 15;
            host.settings.modemId = 0x12345678;
            auto core = std::make_unique<HartChannelCore>(host);
            core->openSettleMs = 0;
            core->InitializeSchemaCache(nullptr);
            ChannelServices services(*core, host, frame);
            // Taken before InitChannel. The simulator's threads and this one are already running,
            // so the difference leaves them out.
            const std::set<DWORD> before = Threads();
            if (core->InitChannel() != S_OK) {
                std::printf("InitChannel failed\n");
                return 1;
            }
            // The channel's worker and the library's threads: those InitChannel started.
            std::set<DWORD> channelThreads;
            for (DWORD id : Threads())
                if (!before.count(id)) channelThreads.insert(id);
            // These threads have already used some time for the start-up. It is noted here and
            // subtracted, so only the scan is counted.
            double channelBefore = 0;
            for (DWORD id : channelThreads) channelBefore += ThreadCpuMs(id);
            const double cpuBefore = ProcessCpuMs();
            const auto start = Clock::now();
            services.StartScan();
            LONG finished = 0, count = 0;
            // Keeps a scan that never finishes from hanging the benchmark. The loop has no wait of
            // its own; whatever its polling uses goes into the whole process's CPU time and not
            // into the channel's.
            const auto limit = start + std::chrono::minutes(5);
            while (!finished && Clock::now() < limit) services.IsScanFinished(&finished, &count);
            const double wall = Ms(Clock::now() - start);
            const double cpu = ProcessCpuMs() - cpuBefore;
            // Starts at minus the earlier sum, so adding the current times leaves the difference.
            double channelCpu = -channelBefore;
            for (DWORD id : channelThreads) channelCpu += ThreadCpuMs(id);
            // Each empty address is tried once plus the retries. At about 397 ms a try, retry
            // count 0 gives 15 tries or about 6 s, and retry count 3 gives 60 tries or about 24 s,
            // with the device's share on top.
            const double formula = present + 15 * (retries + 1) * absentTry;
            std::printf("scan 0..15, 1 device, retry count %u: %.0f ms (%ld found); wire-time formula %.0f ms "
                        "(device %.0f ms + 15 x %u tries x (%.1f ms request + RT1 %.0f ms)); ratio %.3f; "
                        "CPU of the channel's worker and the library's %zu threads %.0f ms = %.2f %% of the scan; "
                        "whole process with the line simulator %.0f ms = %.2f %%\n",
                        retries, wall, static_cast<long>(count), formula, present, retries + 1u, absentTry - kRt1Ms,
                        kRt1Ms, wall / formula, channelThreads.size(), channelCpu, channelCpu / wall * 100, cpu,
                        cpu / wall * 100);
            VARIANT_BOOL ok;
            // Called while host, frame and services still exist. At the end of the block they are
            // destroyed in reverse order, services before the core it refers to.
            core->PrepareToRelease(&ok);
            core->Stop();
        }
        // Stopped only after both passes, since each pass opens its own channel on this same line.
        line.Stop();
    }
    CoUninitialize();
    return 0;
}
