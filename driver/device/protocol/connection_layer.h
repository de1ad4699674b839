// The HART master connection layer of one modem: the pending request, the 64
// connection slots, the device options, and the sorting of delivered entries.
// Plain C++: client events are opaque tokens that the owner sets.
#pragma once

#include <array>
#include <cstdint>
#include <vector>

#include "rx_entry.h"

using EventToken = void*;

struct HartConnection {
    uint8_t used = 0;
    uint8_t connected = 0;
    uint8_t longAddress[hart::kLongAddressSize] = {};
    uint8_t commandPreambles = 0;
    EventToken burstEvent = nullptr;
    uint8_t burstCount = 0;
    uint8_t burstCommand = 0;
    uint8_t burstData[262] = {};
};

struct PendingRequest {
    enum State : uint8_t { Idle = 0, Pending = 1, Completed = 2 };
    enum Kind : uint8_t { ConnectAddress = 0, Command = 1, ConnectTag11 = 11, ConnectTag21 = 21 };
    uint8_t state = Idle;
    uint8_t kind = ConnectAddress;
    uint8_t resultSlot = 0;
    uint8_t pollAddress = 0;
    uint8_t commandSlot = 0;
    uint8_t command = 0;
    uint8_t answerCount = 0;
    uint8_t answerCommand = 0;
    uint8_t answerData[260] = {};
    EventToken event = nullptr;
    uint8_t result = 0;
    // Answers still due to frames sent before this request's own.
    uint32_t answersAhead = 0;
};

// A request frame ready for the transport's Send.
struct OutgoingFrame {
    uint8_t preambles = 0;
    std::vector<uint8_t> bytes;
};

// What the owner does after an entry was sorted.
struct DispatchOutcome {
    bool consumed = false;          // false: the entry goes to the ring
    EventToken eventToSet = nullptr;
};

class HartConnectionLayer {
public:
    static constexpr int kSlots = 64;
    static constexpr uint32_t kHandleTag = 0x10000;

    // Device options.
    uint8_t primaryMaster = 1;
    uint8_t connectPreambles = 5;
    uint8_t commandPreambles = 0;
    uint8_t forceLongTag = 0;

    // Options 2 to 4 (option 1 belongs to the transport); 4 or 44 on refusal.
    uint8_t SetOption(uint16_t option, uint8_t value);

    // Request exports: on 0 the request is pending and out holds the frame to
    // send. A failed send is undone with AbortRequest.
    //
    // Every frame sent gets one answer entry (a reply or a no-reply), in the
    // order sent: entries due to frames sent before the pending request are
    // never taken as its answer. Frames sent outside the layer are counted
    // with FrameSent (before the transport's Send) and FrameNotSent (after
    // a failed one). A transport that loses frames in flight delivers an
    // error entry (a status without a reply kind): no earlier frame's answer
    // is awaited after it.
    uint8_t PrepareConnect(uint8_t pollAddress, EventToken event, OutgoingFrame& out);
    uint8_t PrepareConnectTag(const char* tag, EventToken event, OutgoingFrame& out);
    uint8_t PrepareCommand(uint32_t handle, uint8_t command, const uint8_t* data, EventToken event,
                           OutgoingFrame& out);
    void AbortRequest();
    void FrameSent() { ++framesInFlight_; }
    void FrameNotSent();

    uint8_t ConnectResult(uint8_t deviceIndex, uint32_t* handle, uint8_t* reply);
    uint8_t CommandResponse(uint8_t* reply);
    uint8_t Disconnect(uint32_t handle);
    uint8_t RegisterBurstNotification(uint32_t handle, EventToken event);
    uint8_t GetBurstMessage(uint32_t handle, uint8_t* command, uint8_t* data);

    // Sorts one delivered entry (DispatchRxEntry's rules).
    DispatchOutcome Dispatch(const HartRxEntry& entry);

    bool ValidateConnHandle(uint32_t handle) const;
    uint32_t framesInFlight() const { return framesInFlight_; }
    const PendingRequest& request() const { return request_; }
    const HartConnection& connection(int slot) const { return connections_[slot]; }

private:
    struct SlotSearch {
        int match = -1;
        int freeSlot = -1;
    };
    SlotSearch FindConnection(const uint8_t* longAddress) const;
    bool HasFreeSlot() const;
    // Marks the pending request sent, behind the frames still in flight.
    void StartRequest(uint8_t kind, EventToken event);
    // Counts one answer entry off; true when it is due to a frame sent
    // before the pending request.
    bool AnswersEarlierFrame();
    void Complete(uint8_t result, DispatchOutcome& out);
    void ParseConnectAnswer(const uint8_t* frame, std::size_t length);
    void ParseCommandAnswer(const uint8_t* frame, std::size_t length);
    bool StoreBurstFrame(const uint8_t* frame, std::size_t length, EventToken& eventToSet);
    void CopyAnswer(const uint8_t* frame, std::size_t dataOffset);

    PendingRequest request_;
    uint32_t framesInFlight_ = 0;
    std::array<HartConnection, kSlots> connections_{};
};
