// libFuzzer target: random line bytes and timings through the serial
// master's cycle, and random streams through the Bluetooth link reader.
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <deque>

#include "../device/protocol/drimvale_link.h"
#include "../device/protocol/serial_datalink.h"

namespace {

// A line whose bytes and timing both come from the input. Reads and pauses move the manual clock,
// so the same input repeats the same run without real waiting.
struct FuzzLine : hart::SerialLine {
    hart::ManualClock& clock;
    const uint8_t* data;
    std::size_t size;
    std::size_t pos = 0;
    FuzzLine(hart::ManualClock& c, const uint8_t* d, std::size_t n) : clock(c), data(d), size(n) {}
    bool ReadByte(uint8_t& b) override {
        if (pos + 2 > size) return false;
        // The low seven bits advance the clock by 0 to 127. With the top bit set no data byte
        // follows: 0x85 advances 5 and uses up one byte.
        const uint8_t gap = data[pos++];
        clock.Advance(gap & 0x7F);
        if (gap & 0x80) return false;  // a quiet read
        b = data[pos++];
        return true;
    }
    bool Write(const uint8_t*, std::size_t n) override { return n <= hart::SerialMaster::kTransmitBufferSize; }
    void SetRts(bool) override {}
    bool Pause(uint32_t ms) override {
        clock.Advance(ms);
        return true;
    }
};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, std::size_t size) {
    drimvale::MessageReader reader;
    for (std::size_t i = 0; i < size; ++i) {
        if (reader.Feed(data[i])) {
            const drimvale::Message m = reader.message();
            // A complete message must have a reply exactly two bytes longer than its data.
            if (m.data.size() > 255 || m.reply.size() != m.data.size() + 2) __builtin_trap();
        }
    }

    if (size < 4) return 0;
    hart::ManualClock clock;
    hart::SerialMaster master;
    master.SetPrimary(data[0] & 1);
    master.SetRetryCount(data[1] & 3);
    FuzzLine line(clock, data + 4, size - 4);
    // Gives 5 to 20 preambles: 37 gives 10. The length below stays at 245 or less, within the 250
    // bytes of frame.
    const uint8_t preambles = static_cast<uint8_t>(5 + data[2] % 16);
    uint8_t frame[250];
    std::memset(frame, 0x5A, sizeof frame);
    // The cycle limit ends a run in which the master stops reading.
    for (int cycle = 0; cycle < 400 && line.pos + 2 <= line.size; ++cycle) {
        // A request still pending is left alone so that its retries can run.
        if (!master.pending()) master.Queue(preambles, static_cast<uint8_t>(data[3] % 246), frame);
        master.Cycle(line, clock, [](const HartRxEntry& e) {
            // The length is checked first because the checksum below reads that many bytes. Taken
            // over a frame with its check byte, it must be 0; kind 0xC0 is exempt.
            if (e.length > hart::kMaxFrame) __builtin_trap();
            if (e.kind != 0x40 && e.kind != 0x80 && e.kind != 0xC0) __builtin_trap();
            if (e.kind != 0xC0 && hart::HartChecksum(e.data, e.length) != 0) __builtin_trap();
        });
    }
    return 0;
}
