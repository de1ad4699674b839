#include "CDevice.h"

#include <cstring>
#include <set>
#include <utility>

using win::CriticalSection;
using win::Hold;

CDevice::CDevice(uint8_t deviceIndex, uint32_t portOrId) : deviceIndex_(deviceIndex), portOrId_(portOrId) {}

// A modem is deleted only after its handler was stopped; one still running
// here is waited for, since it uses this object.
CDevice::~CDevice() {
    Hold<CriticalSection> hold(handlerLock_);
    if (!handlerThread_.running()) return;
    if (handlerThread_.isCurrent()) {
        handlerThread_.release();
        return;
    }
    runFlag_.store(kStopFlag);
    handlerWake_.set();
    handlerThread_.join(INFINITE);
}

HartDrvStatus CDevice::GetLoopCurrent(uint32_t*) { return HART_NOT_SUPPORTED; }

void CDevice::PostRxEntry(const HartRxEntry& entry) {
    if (entryCount_.load() >= kRingSize) {
        const int last = (writeIndex_ + kRingSize - 1) % kRingSize;
        ring_[last].status = HART_BUFFER_OVERRUN;
        dataEvent_.set();
        return;
    }
    ring_[writeIndex_] = entry;
    if (ring_[writeIndex_].length > hart::kMaxFrame) ring_[writeIndex_].length = hart::kMaxFrame;
    entryCount_.fetch_add(1);
    writeIndex_ = static_cast<uint16_t>((writeIndex_ + 1) % kRingSize);
    dataEvent_.set();
}

HartDrvStatus CDevice::Receive(uint8_t* kind, uint8_t* length, uint8_t* data) {
    if (kind == nullptr || length == nullptr || data == nullptr) return HART_INVALID_PARAMETER;
    // Readers are ordered by a lock of their own, never by a transport's
    // request hand-off.
    Hold<CriticalSection> hold(ringLock_);
    HartDrvStatus result;
    if (entryCount_.load() == 0) {
        const uint8_t sticky = sticky_.load();
        result = sticky != 0 ? sticky : static_cast<uint8_t>(HART_RECEIVE_EMPTY);
    } else {
        const HartRxEntry& head = ring_[readIndex_];
        result = head.status;
        if (head.status == HART_DEVICE_REMOVED) {
            runFlag_.store(kStopFlag);  // the handler ends after this pass
        } else {
            if (head.status == HART_OK) {
                const uint8_t n = head.length > hart::kMaxFrame ? hart::kMaxFrame : head.length;
                *kind = head.kind;
                *length = n;
                std::memcpy(data, head.data, n);
            }
            entryCount_.fetch_sub(1);
            readIndex_ = static_cast<uint16_t>((readIndex_ + 1) % kRingSize);
        }
    }
    return result;
}

// Each start makes the thread that calls the client back until the stop.
HartDrvStatus CDevice::StartMessageHandler(HartMessageCallback callback, void* user) {
    Hold<CriticalSection> hold(handlerLock_);
    if (closing_) return HART_NOT_INITIALIZED;
    if (handlerThread_.running()) return HART_THREAD_RUNNING;
    if (callback == nullptr) return HART_INVALID_PARAMETER;
    if (!dataEvent_.valid() || !handlerWake_.valid()) return HART_THREAD_NOT_STARTED;
    callback_ = callback;
    user_ = user;
    handlerWake_.reset();  // a stop asked of the last thread is not this one's
    if (!handlerThread_.start([this] { MessageLoop(); })) return HART_THREAD_NOT_STARTED;
    return HART_OK;
}

HartDrvStatus CDevice::StartMessageHandlerUnlessSticky(HartMessageCallback callback, void* user) {
    const uint8_t sticky = sticky_.load();
    if (sticky != 0) return sticky;
    return CDevice::StartMessageHandler(callback, user);
}

// The stop flag ends the handler after its current pass; a waiting handler
// is woken for that pass.
HartDrvStatus CDevice::StopMessageHandler() {
    Hold<CriticalSection> hold(handlerLock_);
    if (!handlerThread_.running()) return HART_THREAD_NOT_STARTED;
    // Called from the callback itself the wait could never succeed.
    if (handlerThread_.isCurrent()) return HART_THREAD_BLOCKED;
    runFlag_.store(kStopFlag);
    handlerWake_.set();
    if (!handlerThread_.join(kHandlerStopTimeoutMs)) {
        // Given up: the stop is taken back, so that the handler keeps running
        // and a later stop tries again. A pass that has already taken the
        // flag is ending; its thread is waited for.
        uint32_t stop = kStopFlag;
        if (runFlag_.compare_exchange_strong(stop, kRunFlag) || !handlerThread_.join(kHandlerStopTimeoutMs))
            return HART_THREAD_BLOCKED;
    }
    // A handler that ended on its own (a removed modem) left the flag set.
    runFlag_.store(kRunFlag);
    return HART_OK;
}

// The handler thread's body. Its waits have no limit: it only ever waits for
// an entry or for its owner's stop, which sets the wake event. A pass calls
// the client while entries wait; an empty ring resets the data event (and
// sets it again when an entry came in between). The pass that sees the stop
// flag is the last, and leaves the flag clear for a later start.
void CDevice::MessageLoop() {
    const HANDLE waits[] = {dataEvent_.get(), handlerWake_.get()};
    do {
        const DWORD woken = WaitForMultipleObjects(2, waits, FALSE, INFINITE);
        wakeups_.fetch_add(1);
        if (woken == WAIT_OBJECT_0) {
            if (entryCount_.load() != 0) {
                try {
                    callback_(deviceIndex_, user_);
                } catch (...) {
                }
            } else {
                dataEvent_.reset();
                if (entryCount_.load() != 0) dataEvent_.set();
            }
        } else if (woken != WAIT_OBJECT_0 + 1) {
            return;  // the events are gone: nothing can wake the handler again
        }
    } while (runFlag_.exchange(kRunFlag) == kRunFlag);
}

// A closing modem starts no handler again; a close that fails with 35 leaves
// it usable.
HartDrvStatus CDevice::BeginClose() {
    Hold<CriticalSection> hold(handlerLock_);
    closing_ = true;
    const HartDrvStatus r = StopMessageHandler();
    if (r == HART_THREAD_BLOCKED) {
        closing_ = false;
        return r;
    }
    sticky_.store(HART_NOT_INITIALIZED);
    return HART_OK;
}

void CDevice::TransportEnded() {
    if (setStickyIfClear(HART_DEVICE_REMOVED)) DispatchRxEntry(HartRxEntry::Error(HART_DEVICE_REMOVED));
}

namespace {

// The exclusive-use events held by this process's modems, by name.
struct HeldModemIds {
    CriticalSection lock;
    std::set<std::string> names;
};
HeldModemIds g_held;
HeldModemIds& Held() { return g_held; }

}  // namespace

HartDrvStatus CDevice::LockUsbModemId(const char* name) {
    HANDLE h = CreateEventA(nullptr, FALSE, TRUE, name);
    if (h == nullptr) return HART_DRIVER_ERROR;
    win::UniqueHandle ev(h);
    switch (WaitForSingleObject(h, 100)) {
        case WAIT_OBJECT_0: {
            exclusiveEvent_ = std::move(ev);
            exclusiveName_ = name;
            Hold<CriticalSection> hold(Held().lock);
            Held().names.insert(exclusiveName_);
            return HART_OK;
        }
        case WAIT_TIMEOUT:
            return HART_IN_USE;
        default:
            return HART_DRIVER_ERROR;
    }
}

void CDevice::UnlockUsbModemId() {
    if (exclusiveEvent_) {
        {
            Hold<CriticalSection> hold(Held().lock);
            Held().names.erase(exclusiveName_);
        }
        SetEvent(exclusiveEvent_.get());
        exclusiveEvent_.reset();
    }
}

bool CDevice::HoldsUsbModemId(const std::string& name) {
    Hold<CriticalSection> hold(Held().lock);
    return Held().names.count(name) != 0;
}

void CDevice::DispatchRxEntry(const HartRxEntry& entry) {
    DispatchOutcome out;
    {
        Hold<CriticalSection> hold(apiLock_);
        out = layer_.Dispatch(entry);
    }
    if (out.eventToSet != nullptr) SetEvent(static_cast<HANDLE>(out.eventToSet));
    if (!out.consumed) PostRxEntry(entry);
}

// A raw frame is counted in flight before it is sent, so that its answer,
// whenever it comes, is never taken for a later request's.
HartDrvStatus CDevice::SendFrame(uint8_t preambleCount, uint8_t length, const uint8_t* frame) {
    if (frame == nullptr) return HART_INVALID_PARAMETER;
    Hold<CriticalSection> hold(sendLock_);
    {
        Hold<CriticalSection> api(apiLock_);
        layer_.FrameSent();
    }
    const HartDrvStatus r = Send(preambleCount, length, frame);
    if (r != HART_OK) {
        Hold<CriticalSection> api(apiLock_);
        layer_.FrameNotSent();
    }
    return r;
}

// A request export: the layer prepares the frame and marks the request
// pending under the API lock; Send runs under the send lock only, so an
// answer that arrives while Send still runs completes the request. A failed
// Send undoes the request.
template <class Prepare>
HartDrvStatus CDevice::RunRequest(Prepare&& prepare) {
    Hold<CriticalSection> send(sendLock_);
    OutgoingFrame frame;
    uint8_t prepared;
    {
        Hold<CriticalSection> hold(apiLock_);
        prepared = prepare(frame);
    }
    if (prepared != HART_OK) return prepared;
    const HartDrvStatus r = Send(frame.preambles, static_cast<uint8_t>(frame.bytes.size()), frame.bytes.data());
    if (r != HART_OK) {
        Hold<CriticalSection> hold(apiLock_);
        layer_.AbortRequest();
    }
    return r;
}

HartDrvStatus CDevice::ConnectRequest(uint8_t pollAddress, HANDLE event) {
    return RunRequest([&](OutgoingFrame& f) { return layer_.PrepareConnect(pollAddress, event, f); });
}

HartDrvStatus CDevice::ConnectRequestTag(const char* tag, HANDLE event) {
    return RunRequest([&](OutgoingFrame& f) { return layer_.PrepareConnectTag(tag, event, f); });
}

HartDrvStatus CDevice::CommandRequest(uint32_t handle, uint8_t command, const uint8_t* data, HANDLE event) {
    return RunRequest([&](OutgoingFrame& f) { return layer_.PrepareCommand(handle, command, data, event, f); });
}

HartDrvStatus CDevice::ConnectResult(uint32_t* handle, uint8_t* reply) {
    Hold<CriticalSection> hold(apiLock_);
    return layer_.ConnectResult(deviceIndex_, handle, reply);
}

HartDrvStatus CDevice::Disconnect(uint32_t handle) {
    Hold<CriticalSection> hold(apiLock_);
    return layer_.Disconnect(handle);
}

HartDrvStatus CDevice::CommandResponse(uint8_t* reply) {
    Hold<CriticalSection> hold(apiLock_);
    return layer_.CommandResponse(reply);
}

HartDrvStatus CDevice::RegisterBurstNotification(uint32_t handle, HANDLE event) {
    Hold<CriticalSection> hold(apiLock_);
    return layer_.RegisterBurstNotification(handle, event);
}

HartDrvStatus CDevice::GetBurstMessage(uint32_t handle, uint8_t* command, uint8_t* data) {
    Hold<CriticalSection> hold(apiLock_);
    return layer_.GetBurstMessage(handle, command, data);
}

HartDrvStatus CDevice::DeviceOption(uint16_t option, const uint8_t* value) {
    if (option < HART_OPTION_RETRY_COUNT || option > HART_OPTION_FORCE_LONG_TAG) return HART_UNKNOWN_OPTION;
    if (value == nullptr) return HART_INVALID_PARAMETER;
    if (option == HART_OPTION_RETRY_COUNT) {
        Hold<CriticalSection> send(sendLock_);
        return SetParam(*value);
    }
    Hold<CriticalSection> hold(apiLock_);
    return layer_.SetOption(option, *value);
}
