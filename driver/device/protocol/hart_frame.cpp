/*
 * Builds and checks HART frames as plain byte sequences. BuildFrame and ParseFrame take the
 * address size from the same delimiter bit and share HartChecksum, so both agree on the layout.
 * Parsing copies nothing: the caller's bytes must outlive the returned view.
 */
#include "hart_frame.h"

namespace hart {

uint8_t HartChecksum(const uint8_t* bytes, std::size_t count) {
    uint8_t x = 0;
    for (std::size_t i = 0; i < count; ++i) x ^= bytes[i];
    return x;
}

// Keeps the low six bits of each character and packs them first character highest: "ABCD" gives 1,
// 2, 3, 4 and so the bytes 04 20 C4. Four characters are read whatever they hold, so shorter text
// must be padded first.
void PackAscii4(const char* c, uint8_t* out) {
    const uint8_t c0 = static_cast<uint8_t>(c[0]) & 0x3F, c1 = static_cast<uint8_t>(c[1]) & 0x3F,
                  c2 = static_cast<uint8_t>(c[2]) & 0x3F, c3 = static_cast<uint8_t>(c[3]) & 0x3F;
    out[0] = static_cast<uint8_t>(c0 << 2 | ((c1 >> 4) & 0x03));
    out[1] = static_cast<uint8_t>(c1 << 4 | ((c2 >> 2) & 0x0F));
    out[2] = static_cast<uint8_t>(c2 << 6 | c3);
}

std::vector<uint8_t> BuildFrame(uint8_t delimiter, std::span<const uint8_t> address, uint8_t command,
                                std::span<const uint8_t> data) {
    const std::size_t addrLen = (delimiter & kLongAddressBit) ? 5 : 1;
    std::vector<uint8_t> f;
    f.reserve(FrameLength(delimiter, static_cast<uint8_t>(data.size())));
    f.push_back(delimiter);
    // Missing address bytes become 0 and surplus ones are dropped, so the address size fits the
    // delimiter.
    for (std::size_t i = 0; i < addrLen; ++i) f.push_back(i < address.size() ? address[i] : 0);
    f.push_back(command);
    f.push_back(static_cast<uint8_t>(data.size()));
    f.insert(f.end(), data.begin(), data.end());
    f.push_back(HartChecksum(f.data(), f.size()));
    return f;
}

std::optional<FrameView> ParseFrame(std::span<const uint8_t> frame) {
    if (frame.size() < 5) return std::nullopt;
    FrameView v;
    v.delimiter = frame[0];
    const std::size_t addrLen = v.isLong() ? 5 : 1;
    // A long frame takes 9 bytes even without data; otherwise the byte count at index 6 could lie
    // past the end.
    if (frame.size() < addrLen + 4) return std::nullopt;
    const uint8_t byteCount = frame[1 + addrLen + 1];
    if (frame.size() != FrameLength(v.delimiter, byteCount)) return std::nullopt;
    if (HartChecksum(frame.data(), frame.size() - 1) != frame.back()) return std::nullopt;
    v.address = frame.subspan(1, addrLen);
    v.command = frame[1 + addrLen];
    v.data = frame.subspan(addrLen + 3, byteCount);
    return v;
}

}  // namespace hart
