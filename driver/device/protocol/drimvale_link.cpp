/*
 * Builds the requests to the modem and reassembles its framed messages from single bytes.
 * MessageReader::Feed takes bytes until it reports a message; message then returns views into the
 * reader's own buffer, so they must be used before more bytes are fed.
 */
#include "drimvale_link.h"

#include <cstring>

namespace drimvale {

Request SetMasterModeRequest(bool primary) { return {{kSetMasterMode, static_cast<uint8_t>(primary ? 1 : 0)}, 1}; }

Request SendFrameRequest(uint8_t preambleCount, std::span<const uint8_t> frame) {
    Request r;
    r.bytes.reserve(frame.size() + 3);
    r.bytes.push_back(kSendFrame);
    r.bytes.push_back(preambleCount);
    r.bytes.push_back(static_cast<uint8_t>(frame.size()));
    r.bytes.insert(r.bytes.end(), frame.begin(), frame.end());
    return r;
}

Request SetRetryCountRequest(uint8_t retryCount) { return {{kSetRetryCount, retryCount}, 1}; }

// Three bytes from offset 5 are the status, the length and one data byte.
Request GetRetryCountRequest() { return {{kGetRetryCount}, 3}; }

Request HandshakeRequest() { return {{kMarker[0], kMarker[1], kMarker[2], kMarker[3]}, 2}; }

std::vector<uint8_t> EncodeMessage(uint8_t code, uint8_t kindOrStatus, std::span<const uint8_t> data) {
    const std::size_t n = data.size() > 255 ? 255 : data.size();
    std::vector<uint8_t> m(kMarker, kMarker + 4);
    m.push_back(code);
    m.push_back(kindOrStatus);
    m.push_back(static_cast<uint8_t>(n));
    m.insert(m.end(), data.begin(), data.begin() + static_cast<std::ptrdiff_t>(n));
    return m;
}

bool MessageReader::Feed(uint8_t b) {
    if (count_ >= kReaderBufferSize) count_ = 0;
    buffer_[count_++] = b;
    // On a mismatch only the oldest byte is dropped, so a marker starting inside the window
    // survives: "qqxB" becomes "qxB", and a following T completes it.
    if (count_ == 4 && std::memcmp(buffer_, kMarker, 4) != 0) {
        std::memmove(buffer_, buffer_ + 1, 3);
        count_ = 3;
        return false;
    }
    // The count test comes first so that buffer_[6] is this message's length and not a stale byte.
    // Length 0 completes at the seventh byte.
    if (count_ >= kHeaderSize && count_ - kHeaderSize == buffer_[6]) {
        last_ = count_;
        count_ = 0;
        return true;
    }
    return false;
}

Message MessageReader::message() const {
    Message m;
    if (last_ < kHeaderSize) return m;
    m.code = buffer_[4];
    m.kindOrStatus = buffer_[5];
    m.data = {buffer_ + kHeaderSize, last_ - kHeaderSize};
    m.reply = {buffer_ + 5, last_ - 5};
    return m;
}

}  // namespace drimvale
