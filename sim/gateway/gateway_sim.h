// A simulated network gateway on loopback: the ident answer on UDP 5000, the
// service port 6000 with the handshake and the port request, and one TCP port
// per channel that carries the channel requests to a simulated loop.
#pragma once

#include <array>
#include <atomic>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "../../platform/win/handles.h"
#include "../hart/field_device.h"
#include "gateway_wire.h"

namespace sim {

// Misbehaviour for tests of the transport's failure handling.
enum class GatewayFault {
    None,
    NoIdentAnswer,       // ident requests are never answered
    NoisyIdent,          // a short datagram and one from another port come first
    GarbageChallenge,    // the challenge does not start with 1
    NoHandshakeConfirm,  // the handshake answer is never confirmed
    ShortReply,          // GW_GET_PARAM is answered with 1 byte of 2
    LateReply,           // GW_GET_PARAM is answered after lateReplyMs
    CloseMidReply,       // GW_GET_PARAM: 1 byte, then the connection closes
    DieOnPoll,           // the next poll closes the channel connection
    StopReading,         // channel connections are no longer read; zero bytes stream out
    UndefinedStatus,     // requests are answered with status 153, polls deliver status 85
    HoldPolls,           // a poll is answered (and what follows it taken) once the fault is cleared
    StrayByte,           // GW_SET_PARAM's reply is followed by one byte 0x55
    DieOnPollThenRefuse, // the next poll closes the channel connection; handshakes are no longer confirmed
    LoseAnswers,         // a sent frame's answers are queued, then the next poll closes the connection
    SlowAnswers,         // every channel reply goes out answerDelayMs after its request
};

struct GatewaySimConfig {
    std::string address = "127.0.0.1";           // the gateway's own address
    std::string identAddress = "127.255.255.255";  // where broadcasts arrive ("" for none)
    uint32_t ident = 0x1A2B;
    std::array<uint8_t, 8> moduleTypes{15, 67, 111, 0, 0, 0, 0, 0};
    simwire::Key key;  // the library's placeholder pair
    uint32_t burstIntervalMs = 250;
    uint32_t lateReplyMs = 1500;
    // Datagrams sent before the answer to a configuration program's search.
    std::vector<std::vector<uint8_t>> searchNoise;
};

class GatewaySim {
public:
    explicit GatewaySim(GatewaySimConfig cfg = {});
    ~GatewaySim();
    GatewaySim(const GatewaySim&) = delete;
    GatewaySim& operator=(const GatewaySim&) = delete;

    // Binds the ports and starts serving; false when a port cannot be bound.
    bool Start();
    void Stop();

    // The loop on a module's channel (0 to 7), created on first use. Change
    // it under WithLoop while the simulator runs.
    void WithLoop(uint8_t module, uint8_t channel, const std::function<void(SimLoop&)>& fn);

    std::atomic<GatewayFault> fault{GatewayFault::None};
    std::atomic<uint32_t> loopCurrent{0x12345678};
    std::atomic<int> identRequests{0};
    std::atomic<int> searchRequests{0};
    std::atomic<int> channelConnections{0};
    std::atomic<int> closeRequests{0};
    std::atomic<int> polls{0};
    // The next this many TCP connections (service or channel port) get no
    // challenge: they stay open and silent until the client closes them.
    std::atomic<int> silentConnections{0};
    std::atomic<int> connectionsLeftSilent{0};
    std::atomic<uint32_t> answerDelayMs{500};  // SlowAnswers
    // Set when a poll closed the connection (DieOnPoll); reset by a test
    // before the fault.
    win::Event diedOnPoll{true, false};
    // Set when a close request has been taken; reset by a test.
    win::Event closeRequested{true, false};
    // HoldPolls: set when a poll is held, and when a whole request has
    // arrived behind a held poll; reset by a test before the fault.
    win::Event pollHeld{true, false};
    win::Event requestBehindHeldPoll{true, false};

    const GatewaySimConfig& config() const { return cfg_; }

private:
    struct Impl;
    GatewaySimConfig cfg_;
    std::unique_ptr<Impl> impl_;
};

}  // namespace sim
