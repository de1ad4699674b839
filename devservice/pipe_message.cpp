#include "pipe_message.h"

#include <cstring>

namespace devsvc {
namespace {

struct CommandName {
    PipeCommand command;
    const char* name;
};

// In the order the server compares them.
constexpr CommandName kCommands[] = {
    {PipeCommand::DeleteKey, "qxVKT_DeleteKey"},   {PipeCommand::CreateKey, "qxVKT_CreateKey"},
    {PipeCommand::SetValue, "qxVKT_SetValue"},     {PipeCommand::Renumerate, "qxVKT_Renumerate"},
    {PipeCommand::Reinstall, "qxVKT_Reinstall"},   {PipeCommand::RemoveAll, "qxVKT_RemoveAll"},
};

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

const char* CommandText(PipeCommand command) {
    for (const auto& c : kCommands)
        if (c.command == command) return c.name;
    return "";
}

// Length of the NUL-terminated text at `at`, or npos when no NUL comes before `end`.
size_t TextLength(const uint8_t* message, size_t at, size_t end) {
    for (size_t i = at; i < end; ++i)
        if (message[i] == 0) return i - at;
    return std::string::npos;
}

uint32_t ReadLe32(const uint8_t* p) {
    return static_cast<uint32_t>(p[0]) | static_cast<uint32_t>(p[1]) << 8 | static_cast<uint32_t>(p[2]) << 16 |
           static_cast<uint32_t>(p[3]) << 24;
}

void AppendLe32(std::vector<uint8_t>& v, uint32_t x) {
    for (int i = 0; i < 4; ++i) v.push_back(static_cast<uint8_t>(x >> (8 * i)));
}

// "0" to "255", decimal without leading zeros.
bool IsDeviceNumberKey(const std::string& key) {
    if (key.empty() || key.size() > 3) return false;
    for (char c : key)
        if (c < '0' || c > '9') return false;
    if (key.size() > 1 && key[0] == '0') return false;
    return std::stoi(key) <= 255;
}

PipeVerdict CheckValue(const std::string& name, uint32_t type, const uint8_t* data, uint32_t size) {
    for (const auto& rule : kValues) {
        if (name != rule.name) continue;
        if (type != rule.type) return PipeVerdict::BadValueType;
        if (type == kValueTypeDword) {
            if (size != rule.maxSize) return PipeVerdict::BadValueData;
            if (name == "SerialPort" && ReadLe32(data) > kMaxComPort) return PipeVerdict::BadValueData;
            return PipeVerdict::Accepted;
        }
        // One text and its terminating NUL, nothing after it.
        if (size == 0 || size > rule.maxSize) return PipeVerdict::BadValueData;
        if (std::memchr(data, 0, size) != data + size - 1) return PipeVerdict::BadValueData;
        return PipeVerdict::Accepted;
    }
    return PipeVerdict::BadValueName;
}

}  // namespace

PipeVerdict ParsePipeMessage(const uint8_t* message, size_t length, PipeRequest& out) {
    if (message == nullptr || length < 4) return PipeVerdict::TooShort;
    if (length > kPipeMaxMessage) return PipeVerdict::TooLong;

    const CommandName* found = nullptr;
    size_t nameBytes = 0;
    for (const auto& c : kCommands) {
        size_t n = std::strlen(c.name) + 1;
        if (length >= n && std::memcmp(message, c.name, n) == 0) {
            found = &c;
            nameBytes = n;
            break;
        }
    }
    if (found == nullptr) return PipeVerdict::UnknownCommand;

    PipeRequest request;
    request.command = found->command;
    switch (found->command) {
    case PipeCommand::Renumerate:
    case PipeCommand::Reinstall:
    case PipeCommand::RemoveAll:
        if (length != nameBytes) return PipeVerdict::WrongLength;
        break;
    case PipeCommand::DeleteKey:
    case PipeCommand::CreateKey: {
        size_t keyLen = TextLength(message, nameBytes, length);
        if (keyLen == std::string::npos || nameBytes + keyLen + 1 != length) return PipeVerdict::WrongLength;
        request.key.assign(reinterpret_cast<const char*>(message + nameBytes), keyLen);
        if (!IsDeviceNumberKey(request.key)) return PipeVerdict::BadKey;
        break;
    }
    case PipeCommand::SetValue: {
        size_t at = nameBytes;
        size_t keyLen = TextLength(message, at, length);
        if (keyLen == std::string::npos) return PipeVerdict::WrongLength;
        request.key.assign(reinterpret_cast<const char*>(message + at), keyLen);
        at += keyLen + 1;
        size_t valueLen = TextLength(message, at, length);
        if (valueLen == std::string::npos) return PipeVerdict::WrongLength;
        request.valueName.assign(reinterpret_cast<const char*>(message + at), valueLen);
        at += valueLen + 1;
        // Every term is bounded by `length` (at most 180), so nothing here can wrap.
        if (length - at < 8) return PipeVerdict::WrongLength;
        request.valueType = ReadLe32(message + at);
        uint32_t size = ReadLe32(message + at + 4);
        at += 8;
        if (size != length - at) return PipeVerdict::WrongLength;
        if (!IsDeviceNumberKey(request.key)) return PipeVerdict::BadKey;
        PipeVerdict v = CheckValue(request.valueName, request.valueType, message + at, size);
        if (v != PipeVerdict::Accepted) return v;
        request.data.assign(message + at, message + at + size);
        break;
    }
    case PipeCommand::None:
        return PipeVerdict::UnknownCommand;
    }
    out = std::move(request);
    return PipeVerdict::Accepted;
}

std::vector<uint8_t> BuildKeyMessage(PipeCommand command, const std::string& key) {
    std::vector<uint8_t> m;
    const char* name = CommandText(command);
    m.insert(m.end(), name, name + std::strlen(name) + 1);
    m.insert(m.end(), key.begin(), key.end());
    m.push_back(0);
    return m;
}

std::vector<uint8_t> BuildSetValueMessage(const std::string& key, const std::string& valueName, uint32_t type,
                                          const void* data, uint32_t size) {
    std::vector<uint8_t> m = BuildKeyMessage(PipeCommand::SetValue, key);
    m.insert(m.end(), valueName.begin(), valueName.end());
    m.push_back(0);
    AppendLe32(m, type);
    AppendLe32(m, size);
    const auto* p = static_cast<const uint8_t*>(data);
    if (p != nullptr) m.insert(m.end(), p, p + size);
    return m;
}

std::vector<uint8_t> BuildPlainMessage(PipeCommand command) {
    const char* name = CommandText(command);
    return std::vector<uint8_t>(name, name + std::strlen(name) + 1);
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
    return "?";
}

}  // namespace devsvc
