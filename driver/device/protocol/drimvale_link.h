// The Bluetooth modem's link on a COM port: requests from the host are
// written as they are; the modem's messages are framed behind the marker
// "qxBT": code, kind or status, length L, L data bytes. Plain C++.
#pragma once

#include <cstddef>
#include <cstdint>
#include <span>
#include <vector>

namespace drimvale {

constexpr uint8_t kMarker[4] = {'q', 'x', 'B', 'T'};
constexpr std::size_t kHeaderSize = 7;
constexpr std::size_t kReaderBufferSize = 300;

enum Code : uint8_t {
    kSetMasterMode = 0x12,
    kSendFrame = 0x13,
    kSetRetryCount = 0x14,
    kGetRetryCount = 0x15,
    kUnsolicited = 0x21,
    kHandshake = 'q',  // the reply code of the open handshake
};

// Request bytes and the reply length the host expects (bytes from offset 5).
struct Request {
    std::vector<uint8_t> bytes;
    std::size_t replyLength = 1;
};
Request SetMasterModeRequest(bool primary);
Request SendFrameRequest(uint8_t preambleCount, std::span<const uint8_t> frame);
Request SetRetryCountRequest(uint8_t retryCount);
Request GetRetryCountRequest();
Request HandshakeRequest();

// A framed message from the modem.
std::vector<uint8_t> EncodeMessage(uint8_t code, uint8_t kindOrStatus, std::span<const uint8_t> data);

struct Message {
    uint8_t code = 0;
    uint8_t kindOrStatus = 0;
    std::span<const uint8_t> data;   // L bytes
    std::span<const uint8_t> reply;  // the message from offset 5 on
};

// Slides along the byte stream to the marker and collects one message.
class MessageReader {
public:
    // True when b completes a message; it stays readable until the next Feed.
    bool Feed(uint8_t b);
    Message message() const;

private:
    uint8_t buffer_[kReaderBufferSize] = {};
    std::size_t count_ = 0;
    std::size_t last_ = 0;  // length of the message just completed
};

}  // namespace drimvale
