/*
 * Simulates a serial line behind USB control transfers by stamping bytes with the time they would
 * finish on the wire. Written bytes wait in a transmit queue; the next control transfer moves the
 * due ones into a frame parser, and a complete frame goes to the loop. Its answers are queued with
 * future times and handed out by polls once due. No thread or timer runs, so progress depends on
 * further calls to Control.
 */
#include "serial_bridge_sim.h"

#include <algorithm>
#include <chrono>

namespace sim {

namespace {
SimClock::duration Ms(double ms) {
    return std::chrono::duration_cast<SimClock::duration>(std::chrono::duration<double, std::milli>(ms));
}
}  // namespace

// Drops bytes in flight and any half-read frame, but keeps the baud rate and the test records.
void SimSerialBridge::Reset() {
    tx_.clear();
    rx_.clear();
    frame_.clear();
    frameLength_ = 0;
}

void SimSerialBridge::Receive(std::span<const uint8_t> bytes) {
    const auto now = SimClock::now();
    // Polls look at the front of the queue, so these bytes wait behind an answer that is still
    // arriving.
    for (uint8_t b : bytes) rx_.push_back({now, b});
}

// A request frame on the wire: preambles (0xFF), delimiter, address (1 or 5
// bytes), command, byte count, data, checksum.
void SimSerialBridge::OnWireByte(uint8_t b, SimClock::time_point at) {
    written_.push_back(b);
    if (frame_.empty()) {
        if (b == 0xFF) return;
        frame_.push_back(b);
        frameLength_ = 0;
        return;
    }
    frame_.push_back(b);
    const std::size_t addressLength = (frame_[0] & 0x80) ? 5 : 1;
    // The total is known once the byte count is in. With a 1-byte address and no data, 4 bytes are
    // in and 1 checksum byte follows, 5 in all; a 5-byte address makes it 9.
    if (frameLength_ == 0 && frame_.size() == 1 + addressLength + 2)
        frameLength_ = frame_.size() + frame_.back() + 1;
    if (frameLength_ == 0 || frame_.size() < frameLength_) return;
    frames_.push_back(frame_);
    auto answers = loop_.Transact(frame_);
    frame_.clear();
    frameLength_ = 0;
    // Starts from the request's own end time, not from when it was processed, and never before the
    // previous answer has ended.
    auto t = std::max(at + Ms(turnaroundMs), rxEnd_);
    for (const auto& a : answers) {
        std::vector<uint8_t> wire(static_cast<std::size_t>(answerPreambles), 0xFF);
        wire.insert(wire.end(), a.begin(), a.end());
        for (uint8_t x : wire) {
            t += Ms(ByteMs());
            rx_.push_back({t, x});
        }
    }
    rxEnd_ = t;
}

void SimSerialBridge::Advance(SimClock::time_point now) {
    while (!tx_.empty() && tx_.front().at <= now) {
        const Timed t = tx_.front();
        tx_.pop_front();
        OnWireByte(t.byte, t.at);
    }
}

std::optional<std::vector<uint8_t>> SimSerialBridge::Control(const usb::SetupPacket& s, std::span<const uint8_t> out) {
    const auto now = SimClock::now();
    Advance(now);
    if (s.requestType == usb::kRequestTypeVendorOut) {
        if (out.size() != s.length) return std::nullopt;
        switch (s.request) {
            case kSetBaud:
                if (s.length != 0) return std::nullopt;
                baudValues_.push_back(s.value);
                // A character of 11 bits takes about 18.3 ms at 600 baud and 9.2 ms at 1200.
                baud_ = s.value == 152 ? 600 : 1200;
                return std::vector<uint8_t>{};
            case kWrite: {
                if (out.empty()) return std::nullopt;
                // A write made during another is lined up behind it, so the bytes do not overlap.
                auto t = std::max(now, txEnd_);
                for (uint8_t b : out) {
                    t += Ms(ByteMs());
                    tx_.push_back({t, b});
                }
                txEnd_ = t;
                return std::vector<uint8_t>{};
            }
            case kStop:
                Reset();
                return std::vector<uint8_t>{};
            default:
                return std::nullopt;
        }
    }
    if (s.requestType == usb::kRequestTypeVendorIn && s.request == kPoll) {
        ++polls_;
        std::vector<uint8_t> answer(16, 0);
        uint8_t n = 0;
        while (n < 15 && !rx_.empty() && rx_.front().at <= now) {
            answer[1 + n++] = rx_.front().byte;
            rx_.pop_front();
        }
        // Count in the low bits, busy in 0x40: 3 bytes received while still sending gives 0x43.
        answer[0] = static_cast<uint8_t>(n | (txEnd_ > now ? 0x40 : 0));
        answer.resize(std::min<std::size_t>(answer.size(), s.length));
        return answer;
    }
    return std::nullopt;
}

}  // namespace sim
