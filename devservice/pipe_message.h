// The configuration pipe's request message: the checks that decide whether
// the service acts on it, over the shared message codec. No operating-system
// types.
#pragma once

#include <cstddef>
#include <cstdint>

#include "../driver/device/protocol/service_messages.h"

namespace devsvc {

// A message is read into a zeroed buffer of this size, at most kPipeMaxMessage bytes.
constexpr size_t kPipeReceiveBuffer = 200;
constexpr size_t kPipeMaxMessage = svcmsg::kMaxServiceMessage;
constexpr size_t kPipeReplySize = svcmsg::kServiceReplySize;

// Registry value types as they travel in the message.
constexpr uint32_t kValueTypeString = 1;  // REG_SZ
constexpr uint32_t kValueTypeDword = 4;   // REG_DWORD

// Highest port number of the COM port usage map (32 bytes, ports 1 to 256).
constexpr uint32_t kMaxComPort = 256;

// Why a message is not acted on.
enum class PipeVerdict {
    Accepted,
    TooShort,        // under 4 bytes
    TooLong,         // over kPipeMaxMessage bytes
    UnknownCommand,  // no command name (with its NUL) at the start
    WrongLength,     // the length is not what the fields add up to
    BadKey,          // key text is not a device number 0 to 255 in decimal
    BadValueName,    // not one of the configuration's value names
    BadValueType,    // not the type of that value
    BadValueData,    // size or content not what that value holds
};

// Checks one message of `length` bytes; fills `out` only when it is accepted.
PipeVerdict ParsePipeMessage(const uint8_t* message, size_t length, svcmsg::ServiceMessage& out);

const char* PipeVerdictText(PipeVerdict verdict);

}  // namespace devsvc
