/*
 * Runs one modem through the driver library's function pointers: opens it, sends frames and turns
 * the library's entries into answers or channel events. A request calls SendFrame and then
 * WaitForReply, while the library's handler thread enters through DriverMessageCallback and
 * ReadDriverMessage, fills the reply buffer under replyLock_ and sets one of three events. Burst
 * frames and the loss of the modem bypass that buffer and go to the sink. One reply buffer serves
 * the link, so a request has to be waited for before the next one is sent.
 */
#include "ModemLink.h"

#include <cstring>

// What the library gets as its user pointer in place of the link itself. It is allocated
// separately so that it can outlive the link: a late callback then finds a null link instead of
// freed memory.
struct ModemLink::HandlerContext {
    win::CriticalSection lock;
    ModemLink* link = nullptr;
};

namespace {

// Results after which the modem is gone for this link.
bool MeansModemLost(uint8_t result) {
    return result == HART_DRIVER_ERROR || result == HART_NOT_INITIALIZED || result == HART_DEVICE_REMOVED ||
           result == HART_NETWORK_ERROR;
}

}  // namespace

ModemLink::ModemLink(DriverLibraryBinding& binding, LinkEventSink& sink) : binding_(binding), sink_(sink) {}

ModemLink::~ModemLink() {
    if (isOpen()) Close();
}

// Results 1 to 13 map in sequence to messages 135 to 147, and 15 and 35 have messages of their
// own. Anything else, 14 included, gets the general message 134.
LONG ModemLink::DriverErrorMessage(uint8_t result) {
    switch (result) {
        case 0: return 0;
        case 1: return 135;
        case 2: return 136;
        case 3: return 137;
        case 4: return 138;
        case 5: return 139;
        case 6: return 140;
        case 7: return 141;
        case 8: return 142;
        case 9: return 143;
        case 10: return 144;
        case 11: return 145;
        case 12: return 146;
        case 13: return 147;
        case 15: return 148;
        case 35: return 149;
        default: return 134;
    }
}

// The first call passes 0x60 and later ones 0x80; the count of 1024 ends the loop even if the
// library keeps answering HART_OK. An attached modem listed with kind 0 does not settle the
// matter, so the search goes on in the configuration.
uint8_t ModemLink::FindModemKind(uint32_t modemId) {
    if (binding_.AttachedDevices != nullptr) {
        HartDeviceEntry e{};
        uint8_t code = 0x60;
        for (int n = 0; n < 1024 && binding_.AttachedDevices(code, &e) == HART_OK; ++n, code = 0x80) {
            if (e.id == modemId) {
                if (e.kind != 0) return e.kind;
                break;
            }
        }
    }
    if (binding_.GetDriverConfiguration != nullptr) {
        for (int number = 0; number <= 254; ++number) {
            HartDeviceEntry e{};
            if (binding_.GetDriverConfiguration(static_cast<uint8_t>(number), &e) != HART_OK) break;
            if (e.id == modemId) return e.kind;
        }
    }
    return 0;
}

HRESULT ModemLink::Open(const LinkSettings& settings, OpenFailure* failure) {
    OpenFailure none;
    OpenFailure& f = failure ? *failure : none;
    f = OpenFailure{};
    if (binding_.DeviceInit == nullptr || binding_.DynamicInit == nullptr) return E_POINTER;
    if (isOpen()) Close();
    primaryMaster_ = settings.primaryMaster ? 1 : 0;
    retryCount_ = settings.retryCount;
    lostReported_ = false;
    // Cancel stays set until it is reset, so a cancel from before this open would otherwise end
    // each new wait at once.
    cancel_.reset();

    const std::string descriptor = hartch::ModemDescriptor(FindModemKind(settings.modemId), settings.modemId);
    uint8_t handle = 255;
    const uint8_t r = binding_.DynamicInit(descriptor.c_str(), &handle, primaryMaster_);
    if (r != HART_OK) {
        f.messageId = DriverErrorMessage(r);
        return E_FAIL;
    }
    deviceHandle_ = handle;
    // Set before the remaining steps because Close calls the library only while open_ is true; the
    // failure paths below rely on that to give the handle back.
    open_ = true;
    if (binding_.SetParam(deviceHandle_, retryCount_) != HART_OK) {
        f.messageId = IDS_ErrorSetRetryCount;
        f.key = L"IDS_ErrorSetRetryCount";
        Close();
        return E_FAIL;
    }
    handler_ = new HandlerContext;
    handler_->link = this;
    if (binding_.StartMessageHandler(deviceHandle_, &ModemLink::DriverMessageCallback, handler_) != HART_OK) {
        f.messageId = IDS_ErrorStartCallback;
        f.key = L"IDS_ErrorStartCallback";
        Close();
        return E_FAIL;
    }
    return S_OK;
}

bool ModemLink::Close() {
    bool handlerEnded = true;
    if (open_ && binding_.StopMessageHandler != nullptr && binding_.CloseDevice != nullptr) {
        // Without a context no handler was started, as when SetParam failed, and that counts as
        // ended. The context may be deleted only if the stop succeeded or nothing ran, and the
        // close did not report a blocked thread.
        const uint8_t stopped = handler_ ? binding_.StopMessageHandler(deviceHandle_) : uint8_t(HART_THREAD_NOT_STARTED);
        const uint8_t closed = binding_.CloseDevice(deviceHandle_);
        handlerEnded = (stopped == HART_OK || stopped == HART_THREAD_NOT_STARTED) && closed != HART_THREAD_BLOCKED;
    }
    deviceHandle_ = 255;
    open_ = false;
    if (handler_ != nullptr) {
        if (handlerEnded) {
            delete handler_;
        } else {
            // The handler may still call: it finds no link, and the context stays.
            win::Hold<win::CriticalSection> hold(handler_->lock);
            handler_->link = nullptr;
        }
        handler_ = nullptr;
    }
    return handlerEnded;
}

void MODEMLINK_CDECL ModemLink::DriverMessageCallback(uint8_t, void* user) {
    auto* context = static_cast<HandlerContext*>(user);
    if (context == nullptr) return;
    // Held for the whole read, so Close cannot clear the link pointer while a callback is still
    // using it.
    win::Hold<win::CriticalSection> hold(context->lock);
    if (context->link != nullptr) context->link->ReadDriverMessage();
}

void ModemLink::ReportLost() {
    // Both a failed send and a failed receive can find the loss. The exchange lets only the first
    // one post the event until Open clears the flag.
    if (lostReported_.exchange(true)) return;
    VARIANT empty;
    VariantInit(&empty);
    sink_.PostLinkEvent(kEventModemLost, &empty);
}

void ModemLink::ReadDriverMessage() {
    if (binding_.Receive == nullptr) return;
    uint8_t kind = 0, length = 0;
    uint8_t data[256] = {};
    const uint8_t r = binding_.Receive(deviceHandle_, &kind, &length, data);
    if (MeansModemLost(r)) {
        ReportLost();
        // Wakes a waiting request with E_FAIL, so it need not sit out its time-out.
        otherReplyEvent_.set();
        return;
    }
    if (r == HART_BUFFER_OVERRUN) {
        // Entries were lost: a waiting request learns it now, not at its time-out.
        {
            win::Hold<win::CriticalSection> hold(replyLock_);
            replyLength_ = 0;
        }
        otherReplyEvent_.set();
        return;
    }
    if (r != HART_OK) return;
    const std::size_t n = length <= HART_RX_DATA_MAX ? length : HART_RX_DATA_MAX;
    switch (kind) {
        case HART_RX_REPLY: {
            // The event is set while the lock is held, after length and data are in place, so a
            // woken waiter copies a complete answer.
            win::Hold<win::CriticalSection> hold(replyLock_);
            replyLength_ = n;
            std::memcpy(replyBuffer_, data, n);
            replyEvent_.set();
            break;
        }
        case HART_RX_UNSOLICITED: {
            SAFEARRAY* array = SafeArrayCreateVector(VT_UI1, 0, static_cast<ULONG>(n));
            if (array == nullptr) return;
            void* p = nullptr;
            if (SUCCEEDED(SafeArrayAccessData(array, &p))) {
                if (n) std::memcpy(p, data, n);
                SafeArrayUnaccessData(array);
            }
            VARIANT value;
            VariantInit(&value);
            value.vt = VT_ARRAY | VT_UI1;
            value.parray = array;
            // The array goes to the sink with the value, and the sink clears it, so it is not
            // destroyed here.
            sink_.PostLinkEvent(kEventBurstFrame, &value);
            break;
        }
        case HART_RX_NO_REPLY: {
            win::Hold<win::CriticalSection> hold(replyLock_);
            replyLength_ = 1;
            replyBuffer_[0] = data[0];
            errorReplyEvent_.set();
            break;
        }
        default: {
            win::Hold<win::CriticalSection> hold(replyLock_);
            replyLength_ = 0;
            otherReplyEvent_.set();
        }
    }
}

HRESULT ModemLink::SendFrame(const hartch::Bytes& frame, uint8_t preambles) {
    // No call while no modem is open.
    if (binding_.Send == nullptr || !open_) return E_FAIL;
    // Clears what an earlier request left behind, such as an answer that came after its time-out.
    // This has to precede Send, since the new answer may arrive on the handler thread before Send
    // returns.
    replyEvent_.reset();
    errorReplyEvent_.reset();
    otherReplyEvent_.reset();
    const uint8_t r = binding_.Send(deviceHandle_, preambles, static_cast<uint8_t>(frame.size()), frame.data());
    if (r == HART_OK) return S_OK;
    if (MeansModemLost(r)) ReportLost();
    if (r == HART_INVALID_PARAMETER) return kFrameRefused;
    return E_FAIL;
}

HRESULT ModemLink::SendLongFrame(uint8_t command, uint8_t manufacturerId, uint8_t deviceType,
                                 const uint8_t deviceId[3], uint8_t preambles, std::size_t count,
                                 const uint8_t* data) {
    if (count != 0 && data == nullptr) return E_INVALIDARG;
    if (count > hartch::kMaxFrameData) return E_UNEXPECTED;
    hartch::Bytes frame;
    if (!hartch::BuildLongFrame(primaryMaster_ != 0, command, manufacturerId, deviceType, deviceId, data, count,
                                frame))
        return E_UNEXPECTED;
    return SendFrame(frame, preambles);
}

HRESULT ModemLink::SendShortCommand0(uint8_t address, uint8_t preambles) {
    return SendFrame(hartch::ShortCommand0(primaryMaster_ != 0, address), preambles);
}

DWORD ModemLink::ReplyTimeoutMs() const {
    // With 50 retries and 2000 ms per try this gives 51 * 2000 + 3500 = 105500 ms. Otherwise the
    // wait is a fixed 15 minutes.
    if (primaryMaster_ == 1) return (DWORD(retryCount_) + 1) * perTryTime + 3500;
    return 900000;
}

HRESULT ModemLink::WaitForReply(std::size_t* length, uint8_t* buffer) {
    if (length == nullptr || (buffer == nullptr && *length != 0)) return E_POINTER;
    HANDLE handles[] = {replyEvent_.get(), errorReplyEvent_.get(), otherReplyEvent_.get(), cancel_.get()};
    // The lowest signalled index wins, so an answer that is already there is taken even if an
    // error or a cancel is signalled too.
    const DWORD r = WaitForMultipleObjects(4, handles, FALSE, ReplyTimeoutMs());
    if (r != WAIT_OBJECT_0) {
        *length = 0;
        return E_FAIL;
    }
    win::Hold<win::CriticalSection> hold(replyLock_);
    const std::size_t n = *length < replyLength_ ? *length : replyLength_;
    if (n) std::memcpy(buffer, replyBuffer_, n);
    // With room for 10 bytes and an answer of 24, 10 are copied, *length becomes 24 and the result
    // is S_FALSE.
    const bool cut = *length < replyLength_;
    *length = replyLength_;
    return cut ? S_FALSE : S_OK;
}
