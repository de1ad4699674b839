/*
 * Builds and checks the byte sequences for both ends of the gateway exchange, leaving the
 * transport to the caller. A configuration text yields ident, module and channel, and the ident is
 * then classified by its spelling. The ident and port requests are NUL-terminated texts, while
 * channel requests are binary with a three-byte head. Both answer checks rely on
 * ModuleOffersChannel. No state is held here, so keeping the steps in order is up to the caller.
 */
#include "gateway_protocol.h"

#include <cstdio>
#include <cstring>

namespace gw {

namespace {

constexpr char kIdentPrefix[] = "qxPlivark ident.req: ";
constexpr char kPortPrefix[] = "qxPlivark port.req: ";

// A decimal number without sign or leading zero (0 itself allowed); the
// position after it. Values above limit fail.
bool ReadDecimal(std::string_view s, std::size_t& pos, uint32_t limit, uint32_t& out) {
    const std::size_t start = pos;
    uint64_t v = 0;
    while (pos < s.size() && s[pos] >= '0' && s[pos] <= '9') {
        v = v * 10 + static_cast<uint32_t>(s[pos] - '0');
        // Checking after each digit keeps v small, so a long run of digits fails before it can
        // overflow. On failure pos may have moved, but out is untouched.
        if (v > limit) return false;
        ++pos;
    }
    if (pos == start) return false;
    if (s[start] == '0' && pos - start > 1) return false;
    out = static_cast<uint32_t>(v);
    return true;
}

std::vector<uint8_t> TextWithNul(const char* text) {
    std::vector<uint8_t> out(text, text + std::strlen(text));
    out.push_back(0);
    return out;
}

// The NUL-terminated text of a message that must end with its NUL.
std::optional<std::string_view> ExactText(const uint8_t* bytes, std::size_t count) {
    // An inner NUL is refused too, so one message cannot carry two texts. The view points into
    // bytes and is valid only as long as they are.
    if (count == 0 || bytes[count - 1] != 0) return std::nullopt;
    std::string_view s(reinterpret_cast<const char*>(bytes), count - 1);
    if (s.find('\0') != std::string_view::npos) return std::nullopt;
    return s;
}

}  // namespace

// The ident stays filled when only the numbers are bad, so a non-empty ident does not mean
// success. "12AB 2 3" gives module 2 and channel 3, the channel counted from 0.
GatewayConfig ParseGatewayConfig(std::string_view text) {
    GatewayConfig cfg;
    const std::size_t blank = text.find(' ');
    if (blank == std::string_view::npos) return cfg;
    cfg.ident = std::string(text.substr(0, blank));
    if (cfg.ident.size() > kMaxIdent) {
        cfg.ident.clear();
        return cfg;
    }
    // The rest must be exactly "%d %d".
    const std::string_view rest = text.substr(blank + 1);
    std::size_t pos = 0;
    uint32_t module = 0, channel = 0;
    if (!ReadDecimal(rest, pos, 1000, module) || pos >= rest.size() || rest[pos] != ' ') return cfg;
    ++pos;
    if (!ReadDecimal(rest, pos, 1000, channel) || pos != rest.size()) return cfg;
    if (module < 1 || module > 8 || channel > 7) return cfg;
    cfg.module = static_cast<uint8_t>(module);
    cfg.channel = static_cast<uint8_t>(channel);
    return cfg;
}

// The hexadecimal test runs first, so a host name like "FACE" counts as hexadecimal. "0A" prints
// back as "A", fails the dotted form as well and ends as a host name.
IdentInfo ClassifyIdent(std::string_view ident) {
    IdentInfo info;
    // Upper-case hexadecimal that prints back unchanged with "%X".
    if (!ident.empty() && ident.size() <= 8) {
        uint32_t v = 0;
        bool hex = true;
        for (char c : ident) {
            int d;
            if (c >= '0' && c <= '9') d = c - '0';
            else if (c >= 'A' && c <= 'F') d = c - 'A' + 10;
            else {
                hex = false;
                break;
            }
            v = v << 4 | static_cast<uint32_t>(d);
        }
        char back[16];
        if (hex && std::snprintf(back, sizeof back, "%X", v) > 0 && ident == back) {
            info.form = IdentForm::Hex;
            info.value = v;
            return info;
        }
    }
    // A dotted IPv4 address that prints back unchanged.
    std::size_t pos = 0;
    uint32_t addr = 0;
    for (int part = 0; part < 4; ++part) {
        uint32_t b = 0;
        if (!ReadDecimal(ident, pos, 255, b)) return info;
        addr = addr << 8 | b;
        if (part < 3) {
            if (pos >= ident.size() || ident[pos] != '.') return info;
            ++pos;
        }
    }
    if (pos != ident.size()) return info;
    info.form = IdentForm::Ipv4;
    info.value = addr;
    return info;
}

bool ModuleOffersChannel(uint8_t moduleType, uint8_t channel) {
    switch (moduleType) {
        case 15:
        case 71:
        case 111:
            return channel <= 7;
        case 67:
        case 107:
            return channel <= 3;
        // An unknown module type offers no channel, so the answer checks report 21 for it.
        default:
            return false;
    }
}

std::vector<uint8_t> BuildIdentRequest(uint32_t ident) {
    char text[48];
    std::snprintf(text, sizeof text, "%s%X", kIdentPrefix, ident);
    return TextWithNul(text);
}

// The number goes through ClassifyIdent, so only the spelling that BuildIdentRequest prints is
// accepted.
std::optional<uint32_t> ParseIdentRequest(const uint8_t* bytes, std::size_t count) {
    const auto text = ExactText(bytes, count);
    if (!text || text->substr(0, sizeof kIdentPrefix - 1) != kIdentPrefix) return std::nullopt;
    const IdentInfo info = ClassifyIdent(text->substr(sizeof kIdentPrefix - 1));
    if (info.form != IdentForm::Hex) return std::nullopt;
    return info.value;
}

uint8_t CheckIdentAnswer(const uint8_t* bytes, std::size_t count, uint8_t module, uint8_t channel) {
    // The byte at index module - 1 is that module's type, and these bounds keep the index inside
    // the answer. With type 67 at index 2, module 3 and channel 5 give 21.
    if (count < kMinIdentAnswer || module < 1 || module > count) return 20;
    return ModuleOffersChannel(bytes[module - 1], channel) ? 0 : 21;
}

// The challenge value and the answer both have their least significant byte first, and the
// arithmetic wraps at 64 bits. With factor 3 and addend 1, a challenge value of 2 gives 7, so the
// answer is 07 and seven zero bytes. challenge9 must point to nine bytes.
std::optional<std::array<uint8_t, 8>> HandshakeAnswer(const uint8_t* challenge9, const HandshakeKey& key) {
    if (challenge9[0] != 1) return std::nullopt;
    uint64_t c = 0;
    for (int i = 8; i >= 1; --i) c = c << 8 | challenge9[i];
    const uint64_t r = c * key.factor + key.addend;
    std::array<uint8_t, 8> out{};
    for (int i = 0; i < 8; ++i) out[i] = static_cast<uint8_t>(r >> (8 * i));
    return out;
}

std::vector<uint8_t> BuildPortRequest(uint8_t module, uint8_t channel) {
    char text[48];
    std::snprintf(text, sizeof text, "%s%i %i", kPortPrefix, module, channel);
    return TextWithNul(text);
}

std::optional<PortRequest> ParsePortRequest(const uint8_t* bytes, std::size_t count) {
    const auto text = ExactText(bytes, count);
    if (!text || text->substr(0, sizeof kPortPrefix - 1) != kPortPrefix) return std::nullopt;
    const std::string_view rest = text->substr(sizeof kPortPrefix - 1);
    std::size_t pos = 0;
    uint32_t m = 0, c = 0;
    if (!ReadDecimal(rest, pos, 255, m) || pos >= rest.size() || rest[pos] != ' ') return std::nullopt;
    ++pos;
    if (!ReadDecimal(rest, pos, 255, c) || pos != rest.size()) return std::nullopt;
    return PortRequest{static_cast<int>(m), static_cast<int>(c)};
}

PortAnswer CheckPortAnswer(const uint8_t* bytes4, uint8_t channel) {
    PortAnswer a;
    if (bytes4[0] != 0) return a;
    if (!ModuleOffersChannel(bytes4[1], channel)) {
        a.result = 21;
        return a;
    }
    a.result = 0;
    // The port comes low byte first: 0x88, 0x13 gives 0x1388, which is 5000.
    a.port = static_cast<uint16_t>(bytes4[2] | bytes4[3] << 8);
    return a;
}

std::array<uint8_t, 4> BuildPortAnswer(uint8_t status, uint8_t moduleType, uint16_t port) {
    return {status, moduleType, static_cast<uint8_t>(port), static_cast<uint8_t>(port >> 8)};
}

std::vector<uint8_t> BuildRequest(uint8_t code, uint8_t module, uint8_t channel, const std::vector<uint8_t>& payload) {
    std::vector<uint8_t> out(3 + payload.size());
    out[0] = code;
    out[1] = module;
    out[2] = channel;
    for (std::size_t i = 0; i < payload.size(); ++i) out[3 + i] = payload[i];
    return out;
}

std::optional<std::size_t> RequestLength(const uint8_t* bytes, std::size_t count) {
    if (count == 0) return std::size_t{0};
    switch (bytes[0]) {
        case GW_SET_MASTER:
        case GW_SET_PARAM:
            return count >= 4 ? std::size_t{4} : std::size_t{0};
        case GW_CLOSE:
        case GW_POLL:
        case GW_GET_PARAM:
        case GW_LOOP_CURRENT:
            return count >= 3 ? std::size_t{3} : std::size_t{0};
        // The length byte sits at offset 4, so five bytes are needed before the total is known. A
        // length of 10 makes 15 bytes.
        case GW_SEND: {
            if (count < 5) return std::size_t{0};
            const std::size_t n = 5u + bytes[4];
            return count >= n ? n : std::size_t{0};
        }
        default:
            // An unknown code gives no length, so waiting for more bytes, which 0 asks for, would
            // not help.
            return std::nullopt;
    }
}

std::size_t ReplyLength(uint8_t code) {
    switch (code) {
        case GW_GET_PARAM:
            return 2;
        case GW_POLL:
            return 3;
        case GW_LOOP_CURRENT:
            return 5;
        default:
            return 1;
    }
}

uint8_t ClientStatus(uint8_t status) {
    constexpr uint8_t kNetworkError = 20;
    // Values in the gaps, such as 14, 18, 19 and 22 to 34, end as 20.
    if (status <= 13 || (status >= 15 && status <= 17) || status == 20 || status == 21 || status == 35 ||
        (status >= 41 && status <= 44))
        return status;
    return kNetworkError;
}

}  // namespace gw
