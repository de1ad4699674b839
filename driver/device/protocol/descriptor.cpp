/*
 * Turns descriptor texts into a modem kind plus its id, serial number or gateway configuration.
 * ParseHartDeviceName picks a branch by prefix and treats the remainder by the rules of that kind.
 * The kind is set only once the remainder is accepted, so Invalid doubles as the failure result.
 * The functions keep no state between calls.
 */
#include "descriptor.h"

#include <cstdio>

namespace {

constexpr std::string_view kUsb = "qxVKT USB: ";
constexpr std::string_view kGateway = "qxNet Kelo: ";
constexpr std::string_view kStick = "the Kelo Stick: ";
constexpr std::string_view kDrimvale = "the Kelo Drimvale: ";
constexpr std::size_t kMaxDescribedIdent = 41;

bool StartsWith(std::string_view s, std::string_view prefix) { return s.substr(0, prefix.size()) == prefix; }

// Takes a remainder such as "12AB Module2 Channel3" and yields "12AB 2 2": the module stays
// one-based, the channel becomes zero-based. Both are a single digit, and the size checks come
// before the indexing.
bool ParseGatewayRest(std::string_view rest, std::string& config) {
    const std::size_t blank = rest.find(' ');
    const std::string_view ident = rest.substr(0, blank);
    if (ident.empty() || ident.size() > kMaxDescribedIdent) return false;
    std::string_view tail = blank == std::string_view::npos ? std::string_view{} : rest.substr(blank);
    constexpr std::string_view kModule = " Module";
    constexpr std::string_view kChannel = " Channel";
    if (!StartsWith(tail, kModule) || tail.size() < kModule.size() + 1) return false;
    const char m = tail[kModule.size()];
    tail.remove_prefix(kModule.size() + 1);
    if (!StartsWith(tail, kChannel) || tail.size() != kChannel.size() + 1) return false;
    const char c = tail[kChannel.size()];
    if (m < '1' || m > '5' || c < '1' || c > '8') return false;
    config = std::string(ident) + " " + std::to_string(m - '0') + " " + std::to_string(c - '1');
    return true;
}

}  // namespace

bool ParseUsbIdText(std::string_view text, uint32_t& id) {
    if (text.empty() || text.size() > 8) return false;
    uint32_t v = 0;
    for (char c : text) {
        int d;
        if (c >= '0' && c <= '9') d = c - '0';
        else if (c >= 'A' && c <= 'F') d = c - 'A' + 10;
        else return false;
        v = v << 4 | static_cast<uint32_t>(d);
    }
    // Printing the value back rejects other spellings: "0AB" gives 0xAB, which prints as "AB" or
    // "00AB", so it is refused.
    char plain[16], padded[16];
    std::snprintf(plain, sizeof plain, "%X", v);
    std::snprintf(padded, sizeof padded, "%04X", v);
    if (text != plain && text != padded) return false;
    id = v;
    return true;
}

bool ParseComPortText(std::string_view text, uint32_t& port) {
    if (!StartsWith(text, "COM")) return false;
    text.remove_prefix(3);
    // Five digits at most keep v within 32 bits until the 0xFFFF check. Leading zeros pass, so
    // "COM007" gives 7.
    if (text.empty() || text.size() > 5) return false;
    uint32_t v = 0;
    for (char c : text) {
        if (c < '0' || c > '9') return false;
        v = v * 10 + static_cast<uint32_t>(c - '0');
    }
    if (v > 0xFFFF) return false;
    port = v;
    return true;
}

DescribedModem ParseHartDeviceName(std::string_view text) {
    DescribedModem m;
    if (StartsWith(text, kUsb)) {
        if (ParseUsbIdText(text.substr(kUsb.size()), m.id)) m.kind = DescribedKind::Usb;
    } else if (StartsWith(text, kGateway)) {
        if (ParseGatewayRest(text.substr(kGateway.size()), m.gatewayConfig)) m.kind = DescribedKind::Gateway;
    } else if (StartsWith(text, kStick)) {
        m.serial = std::string(text.substr(kStick.size()));
        m.kind = DescribedKind::Stick;
    } else if (StartsWith(text, kDrimvale)) {
        const std::string_view rest = text.substr(kDrimvale.size());
        // Text starting with COM is not retried as a serial number: a bad port leaves the kind
        // Invalid.
        if (StartsWith(rest, "COM")) {
            if (ParseComPortText(rest, m.id)) m.kind = DescribedKind::DrimvaleCom;
        } else {
            m.serial = std::string(rest);
            m.kind = DescribedKind::DrimvaleUsb;
        }
    }
    return m;
}

// Characters other than 0 to 9 are skipped, so "12-34" gives 0x1234. Beyond eight digits only the
// last eight remain.
uint32_t ParseDigitsAsHex(std::string_view text) {
    uint32_t v = 0;
    for (char c : text)
        if (c >= '0' && c <= '9') v = v * 16 + static_cast<uint32_t>(c - '0');
    return v;
}

std::string SerialIdText(uint32_t id) {
    char buf[32];
    // 0x80010002 gives "8001-0002", 0x01234567 gives "01-234567".
    if (id & 0x80000000u)
        std::snprintf(buf, sizeof buf, "%04X-%04X", id >> 16, id & 0xFFFF);
    else
        std::snprintf(buf, sizeof buf, "%02X-%06X", id >> 24, id & 0xFFFFFF);
    return buf;
}
