/*
 * Runs the master's side of HART connections: builds request frames, matches received entries to
 * them and keeps the connection slots. One request exists at a time. A Prepare call takes it from
 * Idle to Pending, Dispatch to Completed, and ConnectResult, CommandResponse or AbortRequest back
 * to Idle. Sending the frame and setting the event are left to the caller, through OutgoingFrame
 * and DispatchOutcome. Burst frames bypass the request and land in their connection's slot. The
 * methods share this state without taking a lock, so callers must not run them concurrently.
 */
#include "connection_layer.h"

#include <cstring>

#include "../../api/modemlink.h"

using hart::HartChecksum;

namespace {

constexpr int kMaxTag = 32;
// A long frame has nine bytes besides its data (the parsers check the count against length - 9),
// so 246 data bytes make a frame of 255.
constexpr int kMaxCommandData = 246;

uint8_t ClampPreambles(uint8_t n) { return n < 5 ? 5 : (n > 20 ? 20 : n); }

}  // namespace

// Zero command preambles means that the device's own figure, read in ParseConnectAnswer, is used.
// A connection keeps the count it got when connecting, so a change reaches it only when it is
// connected again.
uint8_t HartConnectionLayer::SetOption(uint16_t option, uint8_t value) {
    switch (option) {
        case HART_OPTION_COMMAND_PREAMBLES:
            if (value != 0 && (value < 5 || value > 20)) return HART_INVALID_PARAMETER;
            commandPreambles = value;
            return HART_OK;
        case HART_OPTION_CONNECT_PREAMBLES:
            if (value < 5 || value > 20) return HART_INVALID_PARAMETER;
            connectPreambles = value;
            return HART_OK;
        case HART_OPTION_FORCE_LONG_TAG:
            forceLongTag = value != 0;
            return HART_OK;
        default:
            return HART_UNKNOWN_OPTION;
    }
}

bool HartConnectionLayer::HasFreeSlot() const {
    for (const auto& c : connections_)
        if (!c.used) return true;
    return false;
}

// The low byte is the slot, the next byte the device index, which is not compared here, and the
// upper half must equal kHandleTag. A slot filled by a connect answer is refused until
// ConnectResult has marked it connected.
bool HartConnectionLayer::ValidateConnHandle(uint32_t handle) const {
    if ((handle & 0xFFFF0000u) != kHandleTag) return false;
    const uint32_t slot = handle & 0xFF;
    if (slot >= kSlots) return false;
    return connections_[slot].used && connections_[slot].connected;
}

uint8_t HartConnectionLayer::PrepareConnect(uint8_t pollAddress, EventToken event, OutgoingFrame& out) {
    if (request_.state != PendingRequest::Idle) return HART_WRONG_STATE;
    if (pollAddress > 63) return HART_INVALID_PARAMETER;
    // The device's long address is unknown until it answers, so a free slot is required even if
    // the device turns out to hold one already.
    if (!HasFreeSlot()) return HART_NO_FREE_SLOT;
    const uint8_t address = static_cast<uint8_t>(pollAddress | (primaryMaster ? hart::kPrimaryMasterBit : 0));
    out.preambles = connectPreambles;
    out.bytes = hart::BuildFrame(hart::kShortRequest, {&address, 1}, 0, {});
    StartRequest(PendingRequest::ConnectAddress, event);
    request_.pollAddress = pollAddress;
    return HART_OK;
}

uint8_t HartConnectionLayer::PrepareConnectTag(const char* tag, EventToken event, OutgoingFrame& out) {
    if (request_.state != PendingRequest::Idle) return HART_WRONG_STATE;
    if (tag == nullptr) return HART_INVALID_PARAMETER;
    // Stops after 33 characters, so a text without a terminator is not read further and fails the
    // length test.
    std::size_t len = 0;
    while (len <= kMaxTag && tag[len] != 0) ++len;
    if (len > kMaxTag) return HART_INVALID_PARAMETER;
    // Eight characters of six bits fill the 6 data bytes of command 11; another length, or a
    // forced long tag, goes out with command 21, zero-padded to 32 bytes.
    bool packable = len == 8 && !forceLongTag;
    for (std::size_t i = 0; i < len; ++i) {
        const uint8_t c = static_cast<uint8_t>(tag[i]);
        if ((c & 0x7F) < 0x20 || c == 0x7F) return HART_INVALID_PARAMETER;
        // Lower-case letters have no six-bit code: "PUMP-101" can go out with command 11, while
        // "pump-101" needs command 21.
        if (static_cast<signed char>(c) >= 0x60) packable = false;
    }
    if (!HasFreeSlot()) return HART_NO_FREE_SLOT;

    const uint8_t command = packable ? 11 : 21;
    // A zero long address is HART's broadcast address; the tag in the data selects the device that
    // answers.
    const uint8_t address[5] = {static_cast<uint8_t>(primaryMaster ? 0x80 : 0x00), 0, 0, 0, 0};
    std::vector<uint8_t> data;
    if (command == 21) {
        data.assign(kMaxTag, 0);
        std::memcpy(data.data(), tag, len);
    } else {
        data.resize(6);
        hart::PackAscii4(tag, data.data());
        hart::PackAscii4(tag + 4, data.data() + 3);
    }
    out.preambles = connectPreambles;
    out.bytes = hart::BuildFrame(hart::kLongRequest, address, command, data);
    // The command number doubles as the request kind, and ParseConnectAnswer compares it with the
    // answer's command byte. The kinds ConnectAddress and Command must therefore differ from 11
    // and 21.
    StartRequest(command, event);
    return HART_OK;
}

// The first byte of data is the count and the data bytes follow it; null sends a command without
// data.
uint8_t HartConnectionLayer::PrepareCommand(uint32_t handle, uint8_t command, const uint8_t* data,
                                            EventToken event, OutgoingFrame& out) {
    if (request_.state != PendingRequest::Idle) return HART_WRONG_STATE;
    if (data != nullptr && data[0] > kMaxCommandData) return HART_INVALID_PARAMETER;
    if (!ValidateConnHandle(handle)) return HART_BAD_CONNECTION_HANDLE;
    const uint8_t slot = static_cast<uint8_t>(handle & 0xFF);
    const HartConnection& c = connections_[slot];
    uint8_t address[5];
    std::memcpy(address, c.longAddress, 5);
    // Slots store the address without the master bit, so it is added for each frame and the
    // parsers mask it off before comparing.
    if (primaryMaster) address[0] |= hart::kPrimaryMasterBit;
    const std::size_t count = data ? data[0] : 0;
    out.preambles = c.commandPreambles;
    out.bytes = hart::BuildFrame(hart::kLongRequest, address, command, {data ? data + 1 : nullptr, count});
    StartRequest(PendingRequest::Command, event);
    request_.commandSlot = slot;
    request_.command = command;
    return HART_OK;
}

void HartConnectionLayer::StartRequest(uint8_t kind, EventToken event) {
    request_.state = PendingRequest::Pending;
    request_.kind = kind;
    request_.event = event;
    // Taken before this frame is counted. With two earlier frames unanswered it is 2, so the next
    // two answers are passed over and the third belongs to this request.
    request_.answersAhead = framesInFlight_;
    ++framesInFlight_;
}

// A request that is still pending also gives back its place in the in-flight count; a completed
// one gave it up in Dispatch.
void HartConnectionLayer::AbortRequest() {
    if (request_.state == PendingRequest::Pending) FrameNotSent();
    request_.state = PendingRequest::Idle;
    request_.event = nullptr;
}

void HartConnectionLayer::FrameNotSent() {
    if (framesInFlight_ > 0) --framesInFlight_;
}

// Must run exactly once for each reply or no-reply entry, because it lowers the in-flight count
// whether or not a request is waiting.
bool HartConnectionLayer::AnswersEarlierFrame() {
    if (framesInFlight_ > 0) --framesInFlight_;
    if (request_.state != PendingRequest::Pending || request_.answersAhead == 0) return false;
    --request_.answersAhead;
    return true;
}

void HartConnectionLayer::Complete(uint8_t result, DispatchOutcome& out) {
    request_.state = PendingRequest::Completed;
    request_.result = result;
    out.consumed = true;
    out.eventToSet = request_.event;
}

uint8_t HartConnectionLayer::ConnectResult(uint8_t deviceIndex, uint32_t* handle, uint8_t* reply) {
    if (handle == nullptr) return HART_INVALID_PARAMETER;
    if (request_.state == PendingRequest::Idle || request_.kind == PendingRequest::Command)
        return HART_WRONG_STATE;
    if (request_.state == PendingRequest::Pending) return HART_RESPONSE_PENDING;
    // Success and failure both free the request, so a result can be collected once. The null test
    // comes earlier and leaves the result in place for another call.
    request_.state = PendingRequest::Idle;
    if (request_.result == HART_OK) {
        // From here on the handle passes ValidateConnHandle. Device index 255 and slot 3 give
        // 0xFF03 in its lower half.
        connections_[request_.resultSlot].connected = 1;
        *handle = kHandleTag | static_cast<uint32_t>(deviceIndex) << 8 | request_.resultSlot;
        if (reply != nullptr) {
            reply[0] = request_.answerCount;
            std::memcpy(reply + 1, request_.answerData, request_.answerCount);
        }
    }
    return request_.result;
}

uint8_t HartConnectionLayer::CommandResponse(uint8_t* reply) {
    if (reply == nullptr) return HART_INVALID_PARAMETER;
    if (request_.state == PendingRequest::Idle || request_.kind != PendingRequest::Command)
        return HART_WRONG_STATE;
    if (request_.state == PendingRequest::Pending) return HART_RESPONSE_PENDING;
    request_.state = PendingRequest::Idle;
    if (request_.result == HART_OK) {
        reply[0] = request_.answerCount;
        std::memcpy(reply + 1, request_.answerData, request_.answerCount);
    }
    return request_.result;
}

uint8_t HartConnectionLayer::Disconnect(uint32_t handle) {
    if (!ValidateConnHandle(handle)) return HART_BAD_CONNECTION_HANDLE;
    // A pending command answer is checked against its slot's address, and a completed connect
    // still refers to its slot, so no slot may be cleared before the request is idle.
    if (request_.state != PendingRequest::Idle) return HART_WRONG_STATE;
    // The whole slot is cleared, its burst event too, so that a device that
    // takes the slot later never signals this client's event.
    connections_[handle & 0xFF] = HartConnection{};
    return HART_OK;
}

// A null event ends the notification, as StoreBurstFrame skips such connections. A message not yet
// read is dropped.
uint8_t HartConnectionLayer::RegisterBurstNotification(uint32_t handle, EventToken event) {
    if (!ValidateConnHandle(handle)) return HART_BAD_CONNECTION_HANDLE;
    HartConnection& c = connections_[handle & 0xFF];
    c.burstEvent = event;
    c.burstCount = 0;
    return HART_OK;
}

// Each connection holds one message, which a newer burst frame overwrites; a zero count marks it
// as read.
uint8_t HartConnectionLayer::GetBurstMessage(uint32_t handle, uint8_t* command, uint8_t* data) {
    if (data == nullptr) return HART_INVALID_PARAMETER;
    if (!ValidateConnHandle(handle)) return HART_BAD_CONNECTION_HANDLE;
    HartConnection& c = connections_[handle & 0xFF];
    if (c.burstCount == 0) return HART_RECEIVE_EMPTY;
    if (command != nullptr) *command = c.burstCommand;
    data[0] = c.burstCount;
    std::memcpy(data + 1, c.burstData, c.burstCount);
    c.burstCount = 0;
    return HART_OK;
}

// The scan goes on past free slots because the device may sit in a later one. Without a match, the
// highest free slot remains.
HartConnectionLayer::SlotSearch HartConnectionLayer::FindConnection(const uint8_t* longAddress) const {
    SlotSearch s;
    for (int i = 0; i < kSlots; ++i) {
        const HartConnection& c = connections_[i];
        if (c.used) {
            if (std::memcmp(c.longAddress, longAddress, 5) == 0) {
                s.match = i;
                return s;
            }
        } else {
            s.freeSlot = i;
        }
    }
    return s;
}

// dataOffset is the first status byte, with the command and count just before it. The caller must
// already have checked the count against the frame length.
void HartConnectionLayer::CopyAnswer(const uint8_t* frame, std::size_t dataOffset) {
    request_.answerCount = frame[dataOffset - 1];
    request_.answerCommand = frame[dataOffset - 2];
    std::memcpy(request_.answerData, frame + dataOffset, request_.answerCount);
}

void HartConnectionLayer::ParseConnectAnswer(const uint8_t* frame, std::size_t length) {
    request_.state = PendingRequest::Completed;
    request_.result = HART_OK;
    std::size_t dataStart;  // first byte after the two status bytes
    if (request_.kind == PendingRequest::ConnectAddress) {
        // The length is tested first, so the bytes after it exist. The minimum of 19 is five
        // framing bytes, two status bytes and the twelve identity bytes read below, up to d[11].
        if (length < 19 || frame[0] != hart::kShortAnswer || (frame[1] & hart::kAddressMask) != request_.pollAddress ||
            frame[2] != 0 || frame[3] != length - 5) {
            request_.result = HART_WRONG_STATE;
            return;
        }
        dataStart = 6;
    } else {
        if (length < 23 || frame[0] != hart::kLongAnswer || frame[6] != request_.kind || frame[7] != length - 9) {
            request_.result = HART_WRONG_STATE;
            return;
        }
        dataStart = 10;
    }
    const uint8_t* d = frame + dataStart;
    // The top two bits of the first byte are flags on the line, not part of the address: 0xC5 is
    // stored as 0x05.
    const uint8_t longAddress[5] = {static_cast<uint8_t>(d[1] & 0x3F), d[2], d[9], d[10], d[11]};
    const uint8_t preambles = commandPreambles != 0 ? commandPreambles : ClampPreambles(d[3]);

    // A known device keeps its slot, so connecting to it again yields the same handle with
    // refreshed preambles.
    const SlotSearch s = FindConnection(longAddress);
    if (s.match >= 0) {
        request_.resultSlot = static_cast<uint8_t>(s.match);
        connections_[s.match].commandPreambles = preambles;
    } else if (s.freeSlot < 0) {
        request_.result = HART_NO_FREE_SLOT;
    } else {
        HartConnection& c = connections_[s.freeSlot];
        c = HartConnection{};
        c.used = 1;
        std::memcpy(c.longAddress, longAddress, 5);
        c.commandPreambles = preambles;
        request_.resultSlot = static_cast<uint8_t>(s.freeSlot);
    }
    CopyAnswer(frame, dataStart - 2);
}

void HartConnectionLayer::ParseCommandAnswer(const uint8_t* frame, std::size_t length) {
    request_.state = PendingRequest::Completed;
    const HartConnection& c = connections_[request_.commandSlot];
    // An answer under another command number still counts if it holds just the two status bytes
    // and the first has its top bit set, HART's mark for a communication error. With count 2 and
    // status 0x88 it is accepted.
    const bool ok = length >= 11 && frame[0] == hart::kLongAnswer && (frame[1] & hart::kAddressMask) == c.longAddress[0] &&
                    std::memcmp(frame + 2, c.longAddress + 1, 4) == 0 && frame[7] == length - 9 &&
                    (frame[6] == request_.command || (frame[7] == 2 && (frame[8] & 0x80) != 0));
    if (!ok) {
        request_.result = HART_WRONG_STATE;
        return;
    }
    request_.result = HART_OK;
    CopyAnswer(frame, 8);
}

// The minimum of 11 bytes makes the count at least 2, so a stored message is never taken for an
// empty one. False leaves the frame unconsumed.
bool HartConnectionLayer::StoreBurstFrame(const uint8_t* frame, std::size_t length, EventToken& eventToSet) {
    if (length < 11 || frame[0] != hart::kLongBurst || frame[7] != length - 9) return false;
    uint8_t longAddress[5];
    std::memcpy(longAddress, frame + 1, 5);
    longAddress[0] &= hart::kAddressMask;
    for (auto& c : connections_) {
        if (c.used && c.connected && c.burstEvent != nullptr && std::memcmp(c.longAddress, longAddress, 5) == 0) {
            c.burstCommand = frame[6];
            c.burstCount = frame[7];
            std::memcpy(c.burstData, frame + 8, c.burstCount);
            eventToSet = c.burstEvent;
            return true;
        }
    }
    return false;
}

// A reply or no-reply entry answers the oldest frame in flight: an earlier
// frame's goes to the ring; the pending request's own completes it, with 5
// when it names another device or command. An error entry completes the
// pending request, and the frames in flight are not answered any more.
DispatchOutcome HartConnectionLayer::Dispatch(const HartRxEntry& entry) {
    DispatchOutcome out;
    const std::size_t length = entry.length > hart::kMaxFrame ? hart::kMaxFrame : entry.length;
    const bool answer = entry.kind == HART_RX_REPLY || entry.kind == HART_RX_NO_REPLY;
    if (entry.status != 0) {
        if (!answer)
            framesInFlight_ = 0;
        else if (AnswersEarlierFrame())
            return out;
        if (request_.state == PendingRequest::Pending) Complete(entry.status, out);
        return out;
    }
    if (answer) {
        // AnswersEarlierFrame has to stand first: the in-flight count must fall even when no
        // request is pending.
        if (AnswersEarlierFrame() || request_.state != PendingRequest::Pending) return out;
        if (entry.kind == HART_RX_NO_REPLY) {
            Complete(HART_NO_RESPONSE, out);
        } else {
            if (request_.kind == PendingRequest::Command)
                ParseCommandAnswer(entry.data, length);
            else
                ParseConnectAnswer(entry.data, length);
            // The event is handed out for a rejected answer too, so the waiting client wakes and
            // collects the error.
            out.consumed = true;
            out.eventToSet = request_.event;
        }
        return out;
    }
    if (entry.kind == HART_RX_UNSOLICITED) out.consumed = StoreBurstFrame(entry.data, length, out.eventToSet);
    return out;
}
