#include "serial_datalink.h"

#include <algorithm>
#include <cstring>

namespace hart {

std::size_t SerialFrameReceiver::Feed(uint8_t b) {
    switch (state_) {
        case 0:
            if (b == 0xFF) {
                if (position_ < 0xFFFF) ++position_;
                return 0;
            }
            if (position_ < 2) {
                position_ = 0;
                return 0;
            }
            state_ = 1;
            position_ = 1;
            frame_[0] = b;
            checksum_ = b;
            expected_ = (b & kLongAddressBit) ? 8 : 4;
            return 0;
        case 1:
            frame_[position_++] = b;
            checksum_ ^= b;
            if (position_ == expected_) {
                state_ = 2;
                expected_ = static_cast<uint16_t>(expected_ + b + 1);
            }
            return 0;
        default:
            frame_[position_++] = b;
            checksum_ ^= b;
            if (position_ < expected_) return 0;
            const std::size_t length = position_;
            Restart();
            return checksum_ == 0 ? length : 0;
    }
}

uint8_t SerialMaster::Queue(uint8_t preambleCount, uint8_t length, const uint8_t* frame) {
    if (preambleCount < 5 || preambleCount > 20) return 4;
    if (length > kTransmitBufferSize - preambleCount || frame == nullptr) return 4;
    if (transmitLength_.load() != 0) return 7;
    std::memset(transmit_, 0xFF, preambleCount);
    std::memcpy(transmit_ + preambleCount, frame, length);
    transmissionsLeft_.store(static_cast<uint16_t>(retryCount_.load() + 1));
    transmitLength_.store(static_cast<uint32_t>(preambleCount) + length);
    return 0;
}

uint8_t SerialMaster::SetRetryCount(uint8_t retryCount) {
    if (transmitLength_.load() != 0) return 5;
    retryCount_.store(retryCount);
    return 0;
}

void SerialMaster::SetPrimary(bool primary) {
    primary_.store(primary);
    rt1_.store(primary ? kRt1PrimaryMs : kRt1SecondaryMs);
}

void SerialMaster::Sort(std::size_t length, const Deliver& deliver) {
    // An entry holds at most 248 bytes; a longer frame is not delivered cut.
    if (length > kMaxFrame) return;
    const uint8_t* f = rx_.frame();
    const bool own = OwnRole(f[1]);
    switch (f[0]) {
        case kShortBurst:
        case kLongBurst:
            if (own)
                deliver(HartRxEntry::Frame(0x80, f, length));
            else
                otherTraffic_ = true;
            break;
        case kShortAnswer:
        case kLongAnswer:
            if (own) {
                ownAnswer_ = true;
                transmitLength_.store(0);
                deliver(HartRxEntry::Frame(0x40, f, length));
            } else {
                otherTraffic_ = true;
            }
            break;
        default:  // a request of the other master
            break;
    }
}

void SerialMaster::Cycle(SerialLine& line, MsClock& clock, const Deliver& deliver) {
    bool received = false;
    uint8_t b = 0;
    while (line.ReadByte(b)) {
        // Each byte is stamped when it arrives, so that the waits count from
        // the real end of a frame.
        const uint32_t at = clock.NowMs();
        if (at - lastByteMs_ > kGapMs) rx_.Restart();
        lastByteMs_ = at;
        otherTraffic_ = false;
        ownAnswer_ = false;
        received = true;
        if (const std::size_t n = rx_.Feed(b)) Sort(n, deliver);
    }
    if (received) return;

    const uint32_t silence = clock.NowMs() - lastByteMs_;
    const bool act = silence > rt1_.load() || (otherTraffic_ && silence > kAfterOtherTrafficMs) ||
                     (ownAnswer_ && silence > kAfterOwnAnswerMs);
    if (!act) return;
    const uint32_t length = transmitLength_.load();
    if (length == 0) return;

    if (transmissionsLeft_.load() == 0) {
        otherTraffic_ = false;
        ownAnswer_ = false;
        transmitLength_.store(0);  // before the entry, so the client may send again at once
        deliver(HartRxEntry::NoReply(kNoAnswerCode));
        return;
    }

    line.SetRts(true);
    const uint32_t start = clock.NowMs();
    if (line.Write(transmit_, length)) {
        const uint32_t hold = length * kRtsMsPerByte + kRtsExtraMs;
        for (uint32_t passed = 0; passed < hold; passed = clock.NowMs() - start) {
            if (!line.Pause(std::min<uint32_t>(10, hold - passed))) break;
        }
    }
    line.SetRts(false);
    transmissionsLeft_.store(static_cast<uint16_t>(transmissionsLeft_.load() - 1));
    otherTraffic_ = false;
    ownAnswer_ = false;
    lastByteMs_ = clock.NowMs();
}

}  // namespace hart
