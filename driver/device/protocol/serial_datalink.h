// The HART master's data link on a serial line: frame recognition in the
// byte stream, sorting of received frames, the waits before a (re)transmission
// and the RTS keying. Plain C++: the line and the clock are interfaces.
#pragma once

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <functional>

#include "ms_clock.h"
#include "rx_entry.h"

namespace hart {

// Recognises frames behind at least two preambles and checks their checksum.
class SerialFrameReceiver {
public:
    static constexpr std::size_t kBufferSize = 304;

    // The frame length when b completes a frame with a good checksum, else 0.
    std::size_t Feed(uint8_t b);
    void Restart() {
        state_ = 0;
        position_ = 0;
    }
    const uint8_t* frame() const { return frame_; }

private:
    uint16_t state_ = 0;     // 0 preambles, 1 header, 2 data and checksum
    uint16_t position_ = 0;  // preambles counted, or bytes stored
    uint16_t expected_ = 0;
    uint8_t checksum_ = 0;
    uint8_t frame_[kBufferSize] = {};
};

// What one cycle of the master needs from the serial line.
class SerialLine {
public:
    virtual ~SerialLine() = default;
    // One received byte; false when none came within the read time-out.
    virtual bool ReadByte(uint8_t& b) = 0;
    // Writes all bytes; false when the write failed or was short.
    virtual bool Write(const uint8_t* bytes, std::size_t count) = 0;
    virtual void SetRts(bool on) = 0;
    // Waits ms; false when the wait was cut short because the link stops.
    virtual bool Pause(uint32_t ms) = 0;
};

class SerialMaster {
public:
    static constexpr uint32_t kRt1PrimaryMs = 305;
    static constexpr uint32_t kRt1SecondaryMs = 380;
    static constexpr uint32_t kAfterOtherTrafficMs = 20;
    static constexpr uint32_t kAfterOwnAnswerMs = 80;
    static constexpr uint32_t kGapMs = 400;
    static constexpr uint32_t kRtsMsPerByte = 10;
    static constexpr uint32_t kRtsExtraMs = 20;
    static constexpr std::size_t kTransmitBufferSize = 250;
    static constexpr uint8_t kNoAnswerCode = 16;

    using Deliver = std::function<void(const HartRxEntry&)>;

    // Caller side; the owner serialises these calls.
    // 0 queued, 4 bad preamble count or length, 7 a frame is still pending.
    uint8_t Queue(uint8_t preambleCount, uint8_t length, const uint8_t* frame);
    // 0 stored, 5 while a frame is pending.
    uint8_t SetRetryCount(uint8_t retryCount);
    uint8_t retryCount() const { return retryCount_.load(); }
    // Role (bit 7 of the address byte of own frames) and RT1.
    void SetPrimary(bool primary);
    uint32_t rt1() const { return rt1_.load(); }
    bool pending() const { return transmitLength_.load() != 0; }

    // Transport side: one look at the line, then a transmission or the
    // no-answer entry when a wait has passed.
    void Cycle(SerialLine& line, MsClock& clock, const Deliver& deliver);

private:
    void Sort(std::size_t length, const Deliver& deliver);
    bool OwnRole(uint8_t addressByte) const {
        return ((addressByte & 0x80) != 0) == primary_.load();
    }

    SerialFrameReceiver rx_;
    uint32_t lastByteMs_ = 0;
    bool otherTraffic_ = false;
    bool ownAnswer_ = false;
    std::atomic<bool> primary_{true};
    std::atomic<uint32_t> rt1_{kRt1PrimaryMs};
    std::atomic<uint8_t> retryCount_{1};

    uint8_t transmit_[kTransmitBufferSize] = {};
    std::atomic<uint32_t> transmitLength_{0};
    std::atomic<uint16_t> transmissionsLeft_{0};  // retry count 255 gives 256
};

}  // namespace hart
