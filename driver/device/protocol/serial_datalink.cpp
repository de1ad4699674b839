/*
 * Runs a HART master's side of a serial line. Received bytes go from OnByte through the frame
 * receiver to Sort, which delivers frames and sets the flags that shorten the next wait. Queue
 * leaves one frame in transmit_, and a nonzero transmitLength_ marks it as pending until an own
 * answer arrives or its tries are used up. Act hands that frame out once the wait is over, and
 * EndTransmission must follow to count the try and restart the silence.
 */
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
            // Bytes up to and including the byte count: delimiter, 1 or 5 address bytes, command
            // and the count itself.
            expected_ = (b & kLongAddressBit) ? 8 : 4;
            return 0;
        case 1:
            frame_[position_++] = b;
            checksum_ ^= b;
            if (position_ == expected_) {
                state_ = 2;
                // b is the byte count here, and the 1 adds the checksum. A long frame with 255
                // data bytes comes to 264, which fits frame_.
                expected_ = static_cast<uint16_t>(expected_ + b + 1);
            }
            return 0;
        default:
            frame_[position_++] = b;
            checksum_ ^= b;
            if (position_ < expected_) return 0;
            const std::size_t length = position_;
            // Resets only state and position, so checksum_ can still be tested below and the
            // caller can still read frame_.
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
    // Stored before transmitLength_, whose nonzero value tells the transport side that buffer and
    // count are ready. A retry count of 1 allows two transmissions.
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
                timing_.otherTraffic = true;
            break;
        case kShortAnswer:
        case kLongAnswer:
            if (own) {
                timing_.ownAnswer = true;
                // Cleared before delivering, so that the callback may already queue the next
                // frame.
                transmitLength_.store(0);
                deliver(HartRxEntry::Frame(0x40, f, length));
            } else {
                timing_.otherTraffic = true;
            }
            break;
        default:  // a request of the other master
            break;
    }
}

// The shortest wait that applies wins. After an own answer with RT1 at 305 the wait is 80, so a
// silence of 30 gives 51, 80 gives 1 and 81 gives 0.
uint32_t LinkTiming::MsUntilAct(uint32_t now) const {
    uint32_t wait = rt1;
    if (otherTraffic && kAfterOtherTrafficMs < wait) wait = kAfterOtherTrafficMs;
    if (ownAnswer && kAfterOwnAnswerMs < wait) wait = kAfterOwnAnswerMs;
    const uint32_t silence = now - lastByteMs;
    return silence > wait ? 0 : wait + 1 - silence;
}

void SerialMaster::OnByte(uint8_t b, uint32_t at, const Deliver& deliver) {
    // Has to look at the old lastByteMs, so it comes before the update.
    if (timing_.GapBefore(at)) rx_.Restart();
    timing_.lastByteMs = at;
    // The flags speak only for a frame that ended with the latest byte; any further byte puts the
    // wait back to RT1 unless it completes a frame that sets them again.
    timing_.otherTraffic = false;
    timing_.ownAnswer = false;
    if (const std::size_t n = rx_.Feed(b)) Sort(n, deliver);
}

uint32_t SerialMaster::MsUntilDue(uint32_t now) const {
    if (transmitLength_.load() == 0) return kNothingDue;
    LinkTiming t = timing_;
    t.rt1 = rt1_.load();
    return t.MsUntilAct(now);
}

bool SerialMaster::Act(uint32_t now, const Deliver& deliver, Transmission& t) {
    if (MsUntilDue(now) != 0) return false;
    const uint32_t length = transmitLength_.load();
    if (length == 0) return false;
    // The wait after the last permitted transmission has passed without an own answer.
    if (transmissionsLeft_.load() == 0) {
        timing_.otherTraffic = false;
        timing_.ownAnswer = false;
        transmitLength_.store(0);  // before the entry, so the client may send again at once
        deliver(HartRxEntry::NoReply(kNoAnswerCode));
        return false;
    }
    t.bytes = transmit_;
    t.length = length;
    t.rtsHoldMs = LinkTiming::RtsHoldMs(length);
    return true;
}

// Cycle also comes here after a failed write, so that uses up a try too.
void SerialMaster::EndTransmission(uint32_t now) {
    transmissionsLeft_.store(static_cast<uint16_t>(transmissionsLeft_.load() - 1));
    timing_.otherTraffic = false;
    timing_.ownAnswer = false;
    timing_.lastByteMs = now;
}

void SerialMaster::Cycle(SerialLine& line, MsClock& clock, const Deliver& deliver) {
    bool received = false;
    uint8_t b = 0;
    while (line.ReadByte(b)) {
        // Each byte is stamped when it arrives, so that the waits count from
        // the real end of a frame.
        OnByte(b, clock.NowMs(), deliver);
        received = true;
    }
    if (received) return;

    Transmission t;
    if (!Act(clock.NowMs(), deliver, t)) return;
    line.SetRts(true);
    const uint32_t start = clock.NowMs();
    if (line.Write(t.bytes, t.length)) {
        // The hold counts from setting RTS, so time spent in Write is included. Ten bytes give 120
        // ms; with 117 ms passed, the last pause is 3 ms.
        for (uint32_t passed = 0; passed < t.rtsHoldMs; passed = clock.NowMs() - start) {
            if (!line.Pause(std::min<uint32_t>(10, t.rtsHoldMs - passed))) break;
        }
    }
    line.SetRts(false);
    EndTransmission(clock.NowMs());
}

}  // namespace hart
