// The library's own cost per frame: viDUDU_Send through the modem object to
// the in-process simulated device and back through the ring to the
// message-handler callback; and the memory of an open modem.
#include <windows.h>
#include <psapi.h>

#include <cstdio>
#include <memory>
#include <vector>

#include "../driver/device/device_table.h"
#include "../driver/device/protocol/hart_frame.h"
#include "../testsupport/sim_modem.h"

namespace {

// Links the message handler to main's send loop. The event is auto-reset: each wait that succeeds
// consumes the signal, so the next round does not pass on an old one.
struct Delivery {
    HANDLE got = CreateEventW(nullptr, FALSE, FALSE, nullptr);
    long received = 0;
    static void Callback(uint8_t index, void* user) {
        auto* d = static_cast<Delivery*>(user);
        uint8_t kind, length, data[HART_RX_DATA_MAX];
        // Only a message that was really fetched is counted and signalled; after a failed receive,
        // main's wait runs into its timeout.
        if (viDUDU_Receive(index, &kind, &length, data) == HART_OK) {
            ++d->received;
            SetEvent(d->got);
        }
    }
};

uint8_t OpenSim(sim::SimLoop& loop) {
    uint8_t index = 0;
    // The table picks the index and hands it to the factory, so the SimModem is built already
    // knowing the index it is reached by.
    DeviceTable::Instance().OpenAtFreeIndex(&index, 1, [&](uint8_t i) { return std::make_unique<SimModem>(i, loop); });
    return index;
}

SIZE_T WorkingSet() {
    PROCESS_MEMORY_COUNTERS_EX pmc{};
    GetProcessMemoryInfo(GetCurrentProcess(), reinterpret_cast<PROCESS_MEMORY_COUNTERS*>(&pmc), sizeof pmc);
    return pmc.WorkingSetSize;
}

}  // namespace

int main() {
    sim::SimLoop loop;
    auto& dev = loop.Add({});
    const auto la = dev.LongAddress();
    std::vector<uint8_t> addr(la.begin(), la.end());
    // In a HART long address the top bit of the first byte marks the primary master; a first byte
    // of 0x26 becomes 0xA6.
    addr[0] |= 0x80;
    const auto frame = hart::BuildFrame(hart::kLongRequest, addr, 1, {});

    const uint8_t index = OpenSim(loop);
    Delivery d;
    viDUDU_StartMessageHandler(index, &Delivery::Callback, &d);

    const int n = 20000;
    LARGE_INTEGER f, t0, t1;
    QueryPerformanceFrequency(&f);
    QueryPerformanceCounter(&t0);
    for (int i = 0; i < n; ++i) {
        viDUDU_Send(index, 5, static_cast<uint8_t>(frame.size()), frame.data());
        // One frame is under way at a time, so the result is a round-trip time and not a pipelined
        // throughput. A frame that never comes back costs a full second and shows as a delivered
        // count below n.
        WaitForSingleObject(d.got, 1000);
    }
    QueryPerformanceCounter(&t1);
    const double s = double(t1.QuadPart - t0.QuadPart) / double(f.QuadPart);
    viDUDU_CloseDevice(index);
    // For example, 20000 frames in 0.5 s print as 40000 frames/s and 25.0 us each.
    std::printf("send-to-callback round trips: %d in %.3f s = %.0f frames/s (%.1f us each), %ld delivered\n", n, s,
                n / s, s * 1e6 / n, d.received);

    const int modems = 200;
    const SIZE_T before = WorkingSet();
    std::vector<uint8_t> opened;
    for (int i = 0; i < modems; ++i) opened.push_back(OpenSim(loop));
    // Read while all the modems of the loop are still open; closing them first would lose the
    // growth being measured. A growth of 8,192,000 bytes over 200 modems gives 40.0 KiB each.
    const SIZE_T after = WorkingSet();
    for (uint8_t i : opened) viDUDU_CloseDevice(i);
    std::printf("memory per open modem: object %zu bytes (CDevice %zu), working set %.1f KiB each over %d modems "
                "(with its transport thread)\n",
                sizeof(SimModem), sizeof(CDevice), double(after - before) / 1024.0 / modems, modems);
    return 0;
}
