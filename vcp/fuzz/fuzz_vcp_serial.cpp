// The virtual COM port's serial logic on random input: firmware images,
// control-code inputs and poll answers.
#include <cstddef>
#include <cstdint>
#include <span>

#include "../serial_logic.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, std::size_t size) {
    // Bytes 0 to 3 are read directly and subspan(6) needs at least six bytes; exactly six leaves
    // an empty input.
    if (size < 6) return 0;
    const std::span<const uint8_t> all(data, size);
    const uint16_t highest = static_cast<uint16_t>(data[0] | data[1] << 8);
    const vcp::LoadPlan plan = vcp::PlanFirmwareLoad(all.subspan(2), highest);
    for (const auto& b : plan.blocks)
        if (b.bytes.empty() || b.bytes.size() > vcp::kMaxBlock || b.address > highest) __builtin_trap();
    vcp::PortSettings s;
    // Seven random bits, shifted past the two low bits, cover 0x1B0000 to 0x1B01FC: 0x14 gives
    // 0x1B0050, the baud rate query.
    const uint32_t code = 0x1B0000u | (data[2] & 0x7Fu) << 2;
    const auto input = all.subspan(6);
    const auto r = vcp::ApplyIoctl(s, code, input, static_cast<std::size_t>(data[3]));
    if (r.output.size() > data[3]) __builtin_trap();
    const auto a = vcp::ParsePollAnswer(input);
    // The empty case is left out because size() - 1 would wrap around.
    if (!input.empty() && a.count > input.size() - 1) __builtin_trap();
    vcp::RxRing ring;
    for (uint8_t b : input) ring.Push(b);
    uint8_t out[64];
    if (ring.Take(out, sizeof out) > sizeof out) __builtin_trap();
    return 0;
}
