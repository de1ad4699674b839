// The network gateway's wire protocol: the ident search, the handshake, the
// port request and the channel requests. Plain C++.
#pragma once

#include <array>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace gw {

constexpr uint16_t kIdentPort = 5000;
constexpr uint16_t kServicePort = 6000;
constexpr std::size_t kMaxIdent = 99;       // the ident field holds 100 characters
constexpr std::size_t kMaxSendFrame = 242;  // largest frame of GW_SEND
constexpr std::size_t kMinIdentAnswer = 8;
constexpr std::size_t kChallengeSize = 9;   // 1, then 8 challenge bytes

enum Code : uint8_t {
    GW_SET_MASTER = 0xE0,
    GW_CLOSE = 0xE1,
    GW_SEND = 0xE2,
    GW_POLL = 0xE3,
    GW_SET_PARAM = 0xE4,
    GW_GET_PARAM = 0xE5,
    GW_LOOP_CURRENT = 0xA6,
};

// The constants of the handshake: answer = challenge * factor + addend.
struct HandshakeKey {
    uint64_t factor = 0;
    uint64_t addend = 0;
};
// Placeholder used when no key is configured.
constexpr HandshakeKey kDefaultHandshakeKey{0x5DEECE66DULL, 0xBULL};

// A parsed configuration text "ident module channel"; module 0 = not parsed.
struct GatewayConfig {
    std::string ident;
    uint8_t module = 0;
    uint8_t channel = 0;
};
GatewayConfig ParseGatewayConfig(std::string_view text);

// How the ident names the gateway.
enum class IdentForm { Hex, Ipv4, HostName };
struct IdentInfo {
    IdentForm form = IdentForm::HostName;
    uint32_t value = 0;  // the hexadecimal ident, or the IPv4 address (a.b.c.d = a<<24 | ...)
};
IdentInfo ClassifyIdent(std::string_view ident);

// Whether a module of that type offers the channel (0 to 7).
bool ModuleOffersChannel(uint8_t moduleType, uint8_t channel);

// "qxPlivark ident.req: %X" and a NUL; its parse (nothing unless exact).
std::vector<uint8_t> BuildIdentRequest(uint32_t ident);
std::optional<uint32_t> ParseIdentRequest(const uint8_t* bytes, std::size_t count);

// Result of an ident answer for a module (1 to 8) and channel: 0, 20 (too
// short) or 21 (the module does not offer the channel).
uint8_t CheckIdentAnswer(const uint8_t* bytes, std::size_t count, uint8_t module, uint8_t channel);

// The client's 8 answer bytes for a 9-byte challenge; nothing when the
// challenge does not start with 1.
std::optional<std::array<uint8_t, 8>> HandshakeAnswer(const uint8_t* challenge9, const HandshakeKey& key);

// "qxPlivark port.req: %i %i" and a NUL; its parse.
std::vector<uint8_t> BuildPortRequest(uint8_t module, uint8_t channel);
struct PortRequest {
    int module = 0;
    int channel = 0;
};
std::optional<PortRequest> ParsePortRequest(const uint8_t* bytes, std::size_t count);

// A 4-byte port answer: 0 and the port, 20 (bad status) or 21 (channel not
// offered).
struct PortAnswer {
    uint8_t result = 20;
    uint16_t port = 0;
};
PortAnswer CheckPortAnswer(const uint8_t* bytes4, uint8_t channel);
std::array<uint8_t, 4> BuildPortAnswer(uint8_t status, uint8_t moduleType, uint16_t port);

// A channel request: code, module, channel, payload.
std::vector<uint8_t> BuildRequest(uint8_t code, uint8_t module, uint8_t channel,
                                  const std::vector<uint8_t>& payload = {});
// The gateway's side: the length of the first complete request in bytes, 0
// while it is incomplete, nothing when the code is unknown.
std::optional<std::size_t> RequestLength(const uint8_t* bytes, std::size_t count);
// Size of the reply to a request code (GW_POLL: the 3-byte head).
std::size_t ReplyLength(uint8_t code);

// A status byte from the gateway as the library answers it: a result code
// the library defines passes unchanged, any other becomes 20.
uint8_t ClientStatus(uint8_t status);

}  // namespace gw
