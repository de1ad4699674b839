// The gateway's side of its wire format, written for the simulator from the
// protocol description and independent of the library's codec, so that an
// error in one of them shows against the other.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <optional>
#include <string>

namespace simwire {

constexpr uint16_t kIdentPort = 5000;
constexpr uint16_t kServicePort = 6000;

enum Code : uint8_t {
    SetMaster = 0xE0,
    Close = 0xE1,
    Send = 0xE2,
    Poll = 0xE3,
    SetParam = 0xE4,
    GetParam = 0xE5,
    LoopCurrent = 0xA6,
};

// The firmware's handshake constants: answer = challenge * factor + addend
// (modulo 2^64, both little-endian).
struct Key {
    uint64_t factor = 0x5DEECE66DULL;
    uint64_t addend = 0xBULL;
};

inline std::array<uint8_t, 8> ExpectedAnswer(const std::array<uint8_t, 9>& challenge, const Key& key) {
    uint64_t c = 0;
    for (int i = 0; i < 8; ++i) c |= static_cast<uint64_t>(challenge[1 + i]) << (8 * i);
    const uint64_t r = c * key.factor + key.addend;
    std::array<uint8_t, 8> out{};
    for (int i = 0; i < 8; ++i) out[i] = static_cast<uint8_t>(r >> (8 * i));
    return out;
}

// The NUL-terminated text of a datagram or message that ends with its only NUL.
inline std::optional<std::string> Text(const uint8_t* bytes, std::size_t count) {
    if (count == 0 || bytes[count - 1] != 0) return std::nullopt;
    std::string s(reinterpret_cast<const char*>(bytes), count - 1);
    if (s.find('\0') != std::string::npos) return std::nullopt;
    return s;
}

// "qxPlivark ident.req: %X": the ident, only when it prints back the same.
inline std::optional<uint32_t> IdentRequest(const uint8_t* bytes, std::size_t count) {
    static const std::string prefix = "qxPlivark ident.req: ";
    const auto text = Text(bytes, count);
    if (!text || text->compare(0, prefix.size(), prefix) != 0) return std::nullopt;
    const std::string hex = text->substr(prefix.size());
    if (hex.empty() || hex.size() > 8) return std::nullopt;
    uint32_t v = 0;
    for (char ch : hex) {
        const char* digits = "0123456789ABCDEF";
        const char* at = std::strchr(digits, ch);
        if (ch == 0 || at == nullptr) return std::nullopt;
        v = v << 4 | static_cast<uint32_t>(at - digits);
    }
    char back[16];
    std::snprintf(back, sizeof back, "%X", v);
    if (hex != back) return std::nullopt;
    return v;
}

// "qxPlivark port.req: %i %i": module and channel, each printed back the same.
inline std::optional<std::pair<int, int>> PortRequest(const uint8_t* bytes, std::size_t count) {
    static const std::string prefix = "qxPlivark port.req: ";
    const auto text = Text(bytes, count);
    if (!text || text->compare(0, prefix.size(), prefix) != 0) return std::nullopt;
    int module = -1, channel = -1;
    char tail = 0;
    const std::string rest = text->substr(prefix.size());
    if (std::sscanf(rest.c_str(), "%3d %3d%c", &module, &channel, &tail) != 2) return std::nullopt;
    char back[32];
    std::snprintf(back, sizeof back, "%d %d", module, channel);
    if (rest != back) return std::nullopt;
    return std::make_pair(module, channel);
}

// Status, module type, port (little-endian).
inline std::array<uint8_t, 4> PortAnswer(uint8_t status, uint8_t moduleType, uint16_t port) {
    return {status, moduleType, static_cast<uint8_t>(port & 0xFF), static_cast<uint8_t>(port >> 8)};
}

// Length of the complete channel request at the start of bytes: 0 while it
// is incomplete, nothing for an unknown code.
inline std::optional<std::size_t> RequestLength(const uint8_t* bytes, std::size_t count) {
    if (count == 0) return std::size_t{0};
    std::size_t need;
    switch (bytes[0]) {
        case SetMaster:
        case SetParam:
            need = 4;  // code, module, channel, one byte
            break;
        case Close:
        case Poll:
        case GetParam:
        case LoopCurrent:
            need = 3;
            break;
        case Send:  // code, module, channel, preambles, frame length, frame
            if (count < 5) return std::size_t{0};
            need = 5u + bytes[4];
            break;
        default:
            return std::nullopt;
    }
    return count >= need ? need : std::size_t{0};
}

// Bytes of the reply to a request (a poll: its 3-byte head).
inline std::size_t ReplySize(uint8_t code) {
    switch (code) {
        case GetParam:
            return 2;
        case Poll:
            return 3;
        case LoopCurrent:
            return 5;
        default:
            return 1;
    }
}

}  // namespace simwire
