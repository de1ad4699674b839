// Messages of the device service's configuration pipe and of the common
// registry service's pipe: building and parsing. Plain C++.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace svcmsg {

constexpr std::size_t kMaxServiceMessage = 180;
constexpr std::size_t kServiceReplySize = 8;
constexpr std::size_t kMaxReply = 100;
constexpr uint32_t kHklm = 0x80000002u;

enum class Command { DeleteKey, CreateKey, SetValue, Renumerate, Reinstall, RemoveAll };

struct ServiceMessage {
    Command command = Command::DeleteKey;
    std::string key;        // key commands and set-value
    std::string valueName;  // set-value
    uint32_t type = 0;
    std::vector<uint8_t> data;
};

// The message bytes; nothing when a text holds a NUL or the message would be
// longer than 180 bytes.
std::optional<std::vector<uint8_t>> BuildServiceMessage(const ServiceMessage& m);
// Why a service message does not parse.
enum class ParseFault {
    None,
    TooLong,         // over kMaxServiceMessage bytes
    UnknownCommand,  // no known command name (with its NUL) at the start
    WrongLength,     // the length is not what the fields add up to
};

// A message whose length is exactly what its fields add up to; `fault`, when
// given, says why there is none.
std::optional<ServiceMessage> ParseServiceMessage(const uint8_t* bytes, std::size_t count,
                                                  ParseFault* fault = nullptr);

enum class CommonCommand { DeleteKey, CreateKey, SetValue };

struct CommonMessage {
    CommonCommand command = CommonCommand::DeleteKey;
    uint32_t root = kHklm;
    std::string path;     // key path (full path for set-value)
    std::string name;     // subkey name, or value name for set-value
    uint32_t type = 0;
    std::vector<uint8_t> data;
};

std::optional<std::vector<uint8_t>> BuildCommonMessage(const CommonMessage& m);
std::optional<CommonMessage> ParseCommonMessage(const uint8_t* bytes, std::size_t count);

}  // namespace svcmsg
