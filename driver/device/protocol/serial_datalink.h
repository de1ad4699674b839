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

// The data link's waits as due times: plain arithmetic on the 1 ms clock, so
// that an owner can sleep on a timer until the master next has to act.
// Times wrap at 2^32 and are compared by unsigned difference.
struct LinkTiming {
    static constexpr uint32_t kAfterOtherTrafficMs = 20;
    static constexpr uint32_t kAfterOwnAnswerMs = 80;
    static constexpr uint32_t kGapMs = 400;
    static constexpr uint32_t kRtsMsPerByte = 10;
    static constexpr uint32_t kRtsExtraMs = 20;

    uint32_t lastByteMs = 0;  // last byte received or end of the last transmission
    bool otherTraffic = false;
    bool ownAnswer = false;
    uint32_t rt1 = 305;

    // Milliseconds from now until the master may act: once the silence is
    // above RT1, above 20 ms after the other master's traffic or above 80 ms
    // after an own answer. 0 when that moment has come.
    uint32_t MsUntilAct(uint32_t now) const;
    // True when a byte at `at` comes after more than 400 ms of silence, so
    // that frame recognition starts again.
    bool GapBefore(uint32_t at) const { return at - lastByteMs > kGapMs; }
    // How long RTS stays set for a transmission of `length` bytes, counted
    // from the moment it was set.
    static uint32_t RtsHoldMs(uint32_t length) { return length * kRtsMsPerByte + kRtsExtraMs; }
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
    static constexpr uint32_t kAfterOtherTrafficMs = LinkTiming::kAfterOtherTrafficMs;
    static constexpr uint32_t kAfterOwnAnswerMs = LinkTiming::kAfterOwnAnswerMs;
    static constexpr uint32_t kGapMs = LinkTiming::kGapMs;
    static constexpr uint32_t kRtsMsPerByte = LinkTiming::kRtsMsPerByte;
    static constexpr uint32_t kRtsExtraMs = LinkTiming::kRtsExtraMs;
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

    // Transport side, driven by bytes and due times: a received byte with
    // the time it arrived; the milliseconds from now until the master acts
    // (kNothingDue while no frame is pending); at that moment Act, which
    // delivers the no-answer entry or hands out a transmission that the
    // owner writes with RTS set, holds for rtsHoldMs and ends with
    // EndTransmission.
    static constexpr uint32_t kNothingDue = 0xFFFFFFFF;
    struct Transmission {
        const uint8_t* bytes = nullptr;
        uint32_t length = 0;
        uint32_t rtsHoldMs = 0;
    };
    void OnByte(uint8_t b, uint32_t at, const Deliver& deliver);
    uint32_t MsUntilDue(uint32_t now) const;
    // True with t filled when a transmission starts now.
    bool Act(uint32_t now, const Deliver& deliver, Transmission& t);
    void EndTransmission(uint32_t now);

    // The same rules on a line that is read with time-outs: one look at the
    // line, then a transmission or the no-answer entry when a wait has passed.
    void Cycle(SerialLine& line, MsClock& clock, const Deliver& deliver);

private:
    void Sort(std::size_t length, const Deliver& deliver);
    bool OwnRole(uint8_t addressByte) const {
        return ((addressByte & 0x80) != 0) == primary_.load();
    }

    SerialFrameReceiver rx_;
    LinkTiming timing_;  // its rt1 is copied from rt1_ when used
    std::atomic<bool> primary_{true};
    std::atomic<uint32_t> rt1_{kRt1PrimaryMs};
    std::atomic<uint8_t> retryCount_{1};

    uint8_t transmit_[kTransmitBufferSize] = {};
    std::atomic<uint32_t> transmitLength_{0};
    std::atomic<uint16_t> transmissionsLeft_{0};  // retry count 255 gives 256
};

}  // namespace hart
