// The channel's protocol code: HART request frames for the modem, command-0
// answers, burst frames and the FDT documents the channel writes. Plain C++,
// no Win32 types; texts are UTF-16 (wchar_t) as the FDT documents are.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

namespace hartch {

using Bytes = std::vector<uint8_t>;

// Data bytes a request frame of the channel may carry.
inline constexpr std::size_t kMaxFrameData = 246;
// Data bytes a DataExchange request may carry.
inline constexpr std::size_t kMaxExchangeData = 245;
// Size of the buffers answers are read into.
inline constexpr std::size_t kAnswerBuffer = 255;

// Long-frame request (delimiter 0x82); false when more than kMaxFrameData bytes.
bool BuildLongFrame(bool primaryMaster, uint8_t command, uint8_t manufacturerId, uint8_t deviceType,
                    const uint8_t deviceId[3], const uint8_t* data, std::size_t count, Bytes& frame);
// Short-frame command 0 to a polling address.
Bytes ShortCommand0(bool primaryMaster, uint8_t address);

// The driver library's descriptor text for a modem kind and id; empty for a
// kind without descriptor.
std::string ModemDescriptor(uint8_t kind, uint32_t id);

// The identity a command-0 answer carries.
struct DeviceIdentity {
    uint8_t manufacturerId = 0;
    uint8_t deviceType = 0;
    uint8_t preambles = 0;
    uint8_t universalRevision = 0;
    uint8_t deviceRevision = 0;
    uint8_t softwareRevision = 0;
    uint8_t hardwareSignalling = 0;  // hardware revision << 3 | physical signalling
    uint8_t flags = 0;
    uint8_t deviceId[3] = {0, 0, 0};
};
inline constexpr std::size_t kShortCommand0Answer = 19;
inline constexpr std::size_t kLongCommand0Answer = 23;
// Reads the identity of a short (at least 19 bytes) or long (at least 23
// bytes) command-0 answer; false when it is shorter.
bool ParseCommand0Answer(const uint8_t* answer, std::size_t length, bool longFrame, DeviceIdentity& identity);
// Whether an answer belongs to its request: a short answer (delimiter 0x06) to
// command 0 at that polling address; a long answer (delimiter 0x86) from that
// device (manufacturer id's low six bits, device type, id) to that command, or
// its error answer (byte count 2, response code with bit 7).
bool ShortCommand0AnswerBelongs(const uint8_t* answer, std::size_t length, uint8_t address);
bool LongAnswerBelongs(const uint8_t* answer, std::size_t length, uint8_t command, uint8_t manufacturerId,
                       uint8_t deviceType, const uint8_t deviceId[3]);
// A preamble count raised to 5 or lowered to 20.
uint8_t ClampPreambles(uint8_t preambles);

// A burst frame of a field device.
struct BurstFrame {
    uint8_t source[5] = {0, 0, 0, 0, 0};  // manufacturer id & 0x3F, device type, three id bytes
    uint32_t deviceWord = 0;              // device type << 24 | id bytes
    uint8_t command = 0;
    Bytes statusAndData;                  // response code, device status, data
};
// A long-frame burst (delimiter with bits 0x80 and 0x01, more than 10 bytes).
// The byte count is clamped to the bytes received before the checksum.
// false when the frame is no long-frame burst or too short.
bool ParseBurstFrame(const uint8_t* frame, std::size_t length, BurstFrame& burst);

// Texts.
std::wstring EscapeAttribute(std::wstring_view text);
// Two upper-case hexadecimal digits a byte, no separator.
std::wstring HexText(const uint8_t* bytes, std::size_t count);
// Pairs of hexadecimal digits; false for an odd length or another character.
bool ParseHexText(std::wstring_view text, Bytes& bytes);

// CommunicationError kinds.
enum class CommError : int {
    Abort = 0,
    Busy = 1,
    InvalidCommunicationReference = 2,
    NoConnection = 3,
    NoParallelServices = 4,
    NoPendingRequest = 5,
    UnknownError = 6,
    Timeout = 7,
    DtmSpecific = 8,
    NotSupportedFeature = 9,
};
const wchar_t* CommErrorText(int kind);

// Documents. Every text argument is escaped here.
std::wstring CommunicationErrorDocument(int kind, std::wstring_view tag, uint32_t errorCode,
                                        const std::wstring_view* descriptor);
std::wstring ConnectResponse(std::wstring_view tag, int preambleCount, bool primaryMaster,
                             std::wstring_view reference, uint8_t manufacturerId, uint8_t deviceType,
                             const uint8_t deviceId[3], uint8_t shortAddress);
std::wstring DisconnectResponse(std::wstring_view reference);
// A DataExchangeResponse from a long-frame answer of more than 10 bytes.
std::wstring DataExchangeResponse(uint8_t command, std::wstring_view reference, const uint8_t* answer,
                                  std::size_t length);
std::wstring SubscribeResponse(std::wstring_view reference, bool burstModeDetected);
std::wstring UnsubscribeResponse(std::wstring_view reference);
// statusAndData: response code, device status, data; count > 1.
std::wstring BurstResponse(uint8_t command, std::wstring_view reference, const uint8_t* statusAndData,
                           std::size_t count);
std::wstring ParentVersionDocument();
std::wstring ChannelParametersDocument(std::wstring_view name, std::wstring_view vendor, int major, int minor,
                                       std::wstring_view date, std::wstring_view tag, std::wstring_view id);
std::wstring FailSafeDocument();
struct BusCategory {
    std::wstring id;       // without braces
    std::wstring name;     // bus-category name
    bool hasName = false;
};
std::wstring SupportedProtocolsDocument(const std::vector<BusCategory>& categories);
// The bus-category name from a category description.
std::wstring BusCategoryName(std::wstring_view description);

}  // namespace hartch
