// Plain rules of the device search: gateway answers, collected ids and the
// instance ids of the stick and the Bluetooth modem.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>

namespace setup {

// The search request: "qxPlivark search.req" with its NUL.
constexpr char kGatewaySearchRequest[] = "qxPlivark search.req";
constexpr std::size_t kGatewaySearchRequestLength = sizeof kGatewaySearchRequest;  // 21

// A gateway's answer: 1 to 9 bytes, the last a NUL, upper-case hexadecimal
// without leading zeros. Its ident, or nothing for any other answer.
std::optional<uint32_t> ParseGatewayAnswer(const uint8_t* bytes, std::size_t count);

// Up to 16 gateway idents, each once.
class GatewayIdents {
public:
    // False when the list is full.
    bool Add(uint32_t ident);
    std::size_t count() const { return count_; }
    bool full() const { return count_ >= 16; }
    uint32_t operator[](std::size_t i) const { return ids_[i]; }

private:
    std::array<uint32_t, 16> ids_{};
    std::size_t count_ = 0;
};

// The id text behind an instance id prefix (compared without regard to
// case); nothing when the text does not begin with it.
std::optional<std::string> InstanceIdText(const std::string& instanceId, const char* prefix);

}  // namespace setup
