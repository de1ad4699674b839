// The modem's serial-bridge firmware as its control pipe sees it: baud, poll
// (up to 15 received bytes and the transmitter-busy bit), write and stop,
// with the HART loop behind the bridge at real line time (11 bits a
// character). Plain C++; the modem holds the lock around every call.
#pragma once

#include <cstdint>
#include <deque>
#include <optional>
#include <span>
#include <vector>

#include "../../driver/device/protocol/usb_modem.h"
#include "../hart/field_device.h"
#include "../serial/wire.h"

namespace sim {

class SimSerialBridge {
public:
    static constexpr uint8_t kSetBaud = 0xBB;
    static constexpr uint8_t kPoll = 0xBE;
    static constexpr uint8_t kWrite = 0xBF;
    static constexpr uint8_t kStop = 0xD0;

    explicit SimSerialBridge(SimLoop& loop) : loop_(loop) {}

    std::optional<std::vector<uint8_t>> Control(const usb::SetupPacket& setup, std::span<const uint8_t> out);
    // Bytes that arrive on the line now, without a request.
    void Receive(std::span<const uint8_t> bytes);
    void Reset();

    uint32_t baud() const { return baud_; }
    const std::vector<uint16_t>& baudValues() const { return baudValues_; }
    const std::vector<std::vector<uint8_t>>& frames() const { return frames_; }
    const std::vector<uint8_t>& written() const { return written_; }
    int polls() const { return polls_; }
    double turnaroundMs = 20.0;
    int answerPreambles = 5;

private:
    struct Timed {
        SimClock::time_point at;
        uint8_t byte;
    };
    double ByteMs() const { return 11.0 * 1000.0 / baud_; }
    void Advance(SimClock::time_point now);
    void OnWireByte(uint8_t b, SimClock::time_point at);

    SimLoop& loop_;
    uint32_t baud_ = 1200;
    std::deque<Timed> tx_, rx_;
    SimClock::time_point txEnd_{};
    SimClock::time_point rxEnd_{};
    std::vector<uint8_t> frame_;
    std::size_t frameLength_ = 0;
    std::vector<uint16_t> baudValues_;
    std::vector<std::vector<uint8_t>> frames_;
    std::vector<uint8_t> written_;
    int polls_ = 0;
};

}  // namespace sim
