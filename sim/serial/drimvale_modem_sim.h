// The Bluetooth modem's side of its COM-port link: it answers the host's
// link requests with framed replies, runs HART transactions on a SimLoop
// after a modelled line delay (with its own retries) and sends the answers,
// its no-answer reports and burst frames as unsolicited messages.
#pragma once

#include <atomic>
#include <cstdint>
#include <deque>
#include <mutex>
#include <thread>
#include <vector>

#include "../hart/field_device.h"
#include "wire.h"

namespace sim {

class DrimvaleModemSim {
public:
    DrimvaleModemSim(ByteWire& wire, SimLoop& loop);
    ~DrimvaleModemSim();
    void Start();
    void Stop();

    // Sends a code-0x21 message with that kind and data.
    void SendUnsolicited(uint8_t kind, const std::vector<uint8_t>& data);
    // Raw bytes on the link (garbage, or a message built by the test).
    void SendRaw(const std::vector<uint8_t>& bytes);

    std::atomic<bool> silent{false};          // answers nothing at all
    std::atomic<bool> ignoreRequests{false};  // reads requests, replies to none
    std::atomic<int> garbageBeforeReplies{0}; // this many junk bytes before each message
    std::atomic<int> replyDelayMs{0};         // replies to link requests come this late
    std::atomic<int> retryLengthByte{1};      // the length byte of the retry-count reply
    std::atomic<bool> primary{true};
    std::atomic<uint8_t> retryCount{3};
    std::atomic<int> hartDelayMs{400};        // a request until its answer on the loop
    std::atomic<int> rt1Ms{305};

    std::vector<std::vector<uint8_t>> Requests();  // every link request seen
    std::vector<std::vector<uint8_t>> Frames();    // HART frames sent on the loop

private:
    void Run();
    void OnRequest(const std::vector<uint8_t>& req);
    void Queue(SimClock::time_point at, std::vector<uint8_t> bytes);
    std::vector<uint8_t> Message(uint8_t code, uint8_t kindOrStatus, const std::vector<uint8_t>& data);

    ByteWire& wire_;
    SimLoop& loop_;
    std::mutex lock_;
    std::vector<std::vector<uint8_t>> requests_;
    std::vector<std::vector<uint8_t>> frames_;
    struct Timed {
        SimClock::time_point at;
        std::vector<uint8_t> bytes;
    };
    std::deque<Timed> out_;
    std::vector<uint8_t> in_;
    std::atomic<bool> stop_{false};
    std::thread thread_;
};

}  // namespace sim
