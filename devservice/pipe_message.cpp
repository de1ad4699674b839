/*
 * Decides whether a request from the configuration pipe may be acted on. The shared codec first
 * splits the bytes into fields; then the device number key and, for SetValue, the value's name,
 * type and data are checked against a fixed table. The first check that fails gives the verdict,
 * and the caller's message is filled only after all of them have passed.
 */
#include "pipe_message.h"

#include <cstring>
#include <string>

namespace devsvc {
namespace {

// One permitted value: its exact name, the one type it may have and its size limit.
struct ValueRule {
    const char* name;
    uint32_t type;
    uint32_t maxSize;  // DWORD values: exactly this size; strings: at most this, NUL included
};

// The configuration's values; string limits are the widest the readers accept.
constexpr ValueRule kValues[] = {
    {"USB-Id", kValueTypeDword, 4},     {"SerialPort", kValueTypeDword, 4}, {"PCI-Board", kValueTypeDword, 4},
    {"qxPlivark", kValueTypeString, 99}, {"HART-Stick", kValueTypeString, 50},
    {"HART-Drimvale", kValueTypeString, 50},
};

// Puts the number together byte by byte, low byte first, so neither alignment nor the processor's
// byte order matters: 03 01 00 00 gives 259.
uint32_t ReadLe32(const uint8_t* p) {
    return static_cast<uint32_t>(p[0]) | static_cast<uint32_t>(p[1]) << 8 | static_cast<uint32_t>(p[2]) << 16 |
           static_cast<uint32_t>(p[3]) << 24;
}

// "0" to "255", decimal without leading zeros.
bool IsDeviceNumberKey(const std::string& key) {
    // Three digits at most, so std::stoi below cannot overflow. "007" fails on its leading zero,
    // "256" only on the final comparison.
    if (key.empty() || key.size() > 3) return false;
    for (char c : key)
        if (c < '0' || c > '9') return false;
    if (key.size() > 1 && key[0] == '0') return false;
    return std::stoi(key) <= 255;
}

PipeVerdict CheckValue(const std::string& name, uint32_t type, const std::vector<uint8_t>& data) {
    for (const auto& rule : kValues) {
        if (name != rule.name) continue;
        if (type != rule.type) return PipeVerdict::BadValueType;
        const size_t size = data.size();
        if (type == kValueTypeDword) {
            // Must come before ReadLe32, which reads four bytes without checking the size.
            if (size != rule.maxSize) return PipeVerdict::BadValueData;
            if (name == "SerialPort" && ReadLe32(data.data()) > kMaxComPort) return PipeVerdict::BadValueData;
            return PipeVerdict::Accepted;
        }
        // One text and its terminating NUL, nothing after it.
        if (size == 0 || size > rule.maxSize) return PipeVerdict::BadValueData;
        // The first NUL has to be the last byte. "AB" with its NUL passes, NUL at index 2 of 3
        // bytes; "A", NUL, "B", NUL fails, since the first is at index 1 of 4.
        if (std::memchr(data.data(), 0, size) != data.data() + size - 1) return PipeVerdict::BadValueData;
        return PipeVerdict::Accepted;
    }
    return PipeVerdict::BadValueName;
}

PipeVerdict FromFault(svcmsg::ParseFault fault) {
    switch (fault) {
    case svcmsg::ParseFault::TooLong: return PipeVerdict::TooLong;
    case svcmsg::ParseFault::UnknownCommand: return PipeVerdict::UnknownCommand;
    // None is listed so that the switch names each fault it knows; it too ends as WrongLength.
    case svcmsg::ParseFault::WrongLength:
    case svcmsg::ParseFault::None: break;
    }
    return PipeVerdict::WrongLength;
}

}  // namespace

PipeVerdict ParsePipeMessage(const uint8_t* message, size_t length, svcmsg::ServiceMessage& out) {
    if (message == nullptr || length < 4) return PipeVerdict::TooShort;
    svcmsg::ParseFault fault = svcmsg::ParseFault::None;
    auto request = svcmsg::ParseServiceMessage(message, length, &fault);
    if (!request) return FromFault(fault);
    switch (request->command) {
    case svcmsg::Command::DeleteKey:
    case svcmsg::Command::CreateKey:
        if (!IsDeviceNumberKey(request->key)) return PipeVerdict::BadKey;
        break;
    case svcmsg::Command::SetValue: {
        if (!IsDeviceNumberKey(request->key)) return PipeVerdict::BadKey;
        const PipeVerdict v = CheckValue(request->valueName, request->type, request->data);
        if (v != PipeVerdict::Accepted) return v;
        break;
    }
    // These commands have no key or value checked here; a message the codec accepts is enough.
    case svcmsg::Command::Renumerate:
    case svcmsg::Command::Reinstall:
    case svcmsg::Command::RemoveAll: break;
    }
    // Reached only on acceptance, so a refused message leaves the caller's out as it was.
    out = std::move(*request);
    return PipeVerdict::Accepted;
}

const char* PipeVerdictText(PipeVerdict verdict) {
    switch (verdict) {
    case PipeVerdict::Accepted: return "accepted";
    case PipeVerdict::TooShort: return "too short";
    case PipeVerdict::TooLong: return "too long";
    case PipeVerdict::UnknownCommand: return "unknown command";
    case PipeVerdict::WrongLength: return "wrong length";
    case PipeVerdict::BadKey: return "bad key";
    case PipeVerdict::BadValueName: return "bad value name";
    case PipeVerdict::BadValueType: return "bad value type";
    case PipeVerdict::BadValueData: return "bad value data";
    }
    // Reached only by a number outside the enumeration. The returned texts are literals, so the
    // caller must not free them.
    return "?";
}

}  // namespace devsvc
