// HART data-link frames: delimiters, checksum, packed ASCII, frame building
// and structural parsing. Plain C++, no operating-system types.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <vector>

namespace hart {

enum Delimiter : uint8_t {
    kShortBurst = 0x01,
    kShortRequest = 0x02,
    kShortAnswer = 0x06,
    kLongBurst = 0x81,
    kLongRequest = 0x82,
    kLongAnswer = 0x86,
};

constexpr uint8_t kLongAddressBit = 0x80;    // in the delimiter
constexpr uint8_t kPrimaryMasterBit = 0x80;  // in the first address byte
constexpr uint8_t kBurstModeBit = 0x40;      // in the first address byte
constexpr uint8_t kAddressMask = 0x3F;
constexpr std::size_t kLongAddressSize = 5;
constexpr std::size_t kMaxFrame = 248;  // what one receive entry holds

// XOR of count bytes; 0 for none.
uint8_t HartChecksum(const uint8_t* bytes, std::size_t count);

// Four characters to three bytes of HART packed ASCII.
void PackAscii4(const char* c, uint8_t* out);

// Length of a frame with that delimiter and byte count.
constexpr std::size_t FrameLength(uint8_t delimiter, uint8_t byteCount) {
    return 1 + ((delimiter & kLongAddressBit) ? 5 : 1) + 2 + byteCount + 1;
}

// Builds delimiter, address (1 or 5 bytes, chosen by the delimiter),
// command, byte count, data and checksum.
std::vector<uint8_t> BuildFrame(uint8_t delimiter, std::span<const uint8_t> address, uint8_t command,
                                std::span<const uint8_t> data);

// A structurally valid frame: its length matches the byte count and the
// checksum is right. The spans point into the parsed bytes.
struct FrameView {
    uint8_t delimiter = 0;
    std::span<const uint8_t> address;
    uint8_t command = 0;
    std::span<const uint8_t> data;
    bool isLong() const { return (delimiter & kLongAddressBit) != 0; }
};

std::optional<FrameView> ParseFrame(std::span<const uint8_t> frame);

}  // namespace hart
