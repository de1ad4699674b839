/*
 * Turns driver calls into requests that one link thread writes to the port, and turns the bytes
 * coming back into replies or received entries. A requester fills a single request slot, wakes the
 * thread and sleeps until the matching reply is copied in or time runs out. The slot fields are
 * shared under linkLock_, while deviceMutex_ keeps a second requester out for the whole exchange.
 * Open must have started the thread before a request can be answered.
 */
#include "CRS232ActiveDevice.h"

#include <algorithm>
#include <cstring>
#include <string>

#include "serial_port.h"
#include "transports.h"

using win::CriticalSection;
using win::Hold;

std::unique_ptr<CDevice> MakeBluetoothComModem(uint8_t deviceIndex, uint32_t comPort) {
    return std::make_unique<CRS232ActiveDevice>(deviceIndex, comPort);
}

CRS232ActiveDevice::CRS232ActiveDevice(uint8_t deviceIndex, uint32_t comPort) : CDevice(deviceIndex, comPort) {}

CRS232ActiveDevice::~CRS232ActiveDevice() { StopThread(); }

// The caller's buffer must hold replyLength bytes, and it is written only when HART_OK is
// returned. Empty requests are refused because the first byte becomes the awaited reply code, and
// longer replies because they pass through replyBytes_, which holds 8.
HartDrvStatus CRS232ActiveDevice::LinkRequest(const drimvale::Request& request, uint8_t* reply) {
    if (request.bytes.empty() || request.replyLength > kMaxReply) return HART_INVALID_PARAMETER;
    if (!deviceMutex_.lock()) return HART_DRIVER_ERROR;
    {
        Hold<CriticalSection> hold(linkLock_);
        requestBytes_ = request.bytes;
        requestWaiting_ = true;
        expectedCode_ = 0;
        replyLength_ = request.replyLength;
        replied_ = false;
    }
    // Cleared before the thread is woken; the other way round, a quick reply's signal could be
    // wiped out and the wait would run its full 2 seconds.
    reply_.reset();
    request_.set();
    // The result is ignored because replied_, read under the lock, decides: the ending thread also
    // sets this event without a reply, and a reply landing just at the time-out still counts.
    reply_.wait(kReplyTimeoutMs);
    HartDrvStatus r = HART_OK;
    {
        Hold<CriticalSection> hold(linkLock_);
        if (replied_) {
            std::memcpy(reply, replyBytes_, replyLength_);
        } else {
            requestWaiting_ = false;
            expectedCode_ = 0;  // abandoned: a late reply is not taken for the next request's
            r = HART_DRIVER_ERROR;
        }
    }
    deviceMutex_.unlock();
    return r;
}

HartDrvStatus CRS232ActiveDevice::SetMasterMode(uint8_t primary) {
    if (const uint8_t sticky = stickyStatus()) return sticky;
    uint8_t reply[1];
    const HartDrvStatus r = LinkRequest(drimvale::SetMasterModeRequest(primary != 0), reply);
    return r != HART_OK ? r : reply[0];
}

HartDrvStatus CRS232ActiveDevice::Send(uint8_t preambleCount, uint8_t length, const uint8_t* frame) {
    if (const uint8_t sticky = stickyStatus()) return sticky;
    // Preambles and frame share 250 bytes: with 5 preambles the frame may have 245, with 20 only
    // 230.
    if (frame == nullptr || preambleCount < 5 || preambleCount > 20 || length > 250 - preambleCount)
        return HART_INVALID_PARAMETER;
    uint8_t reply[1];
    const HartDrvStatus r = LinkRequest(drimvale::SendFrameRequest(preambleCount, {frame, length}), reply);
    return r != HART_OK ? r : reply[0];
}

HartDrvStatus CRS232ActiveDevice::SetParam(uint8_t retryCount) {
    if (const uint8_t sticky = stickyStatus()) return sticky;
    uint8_t reply[1];
    const HartDrvStatus r = LinkRequest(drimvale::SetRetryCountRequest(retryCount), reply);
    return r != HART_OK ? r : reply[0];
}

HartDrvStatus CRS232ActiveDevice::GetParam(uint8_t* retryCount) {
    if (retryCount == nullptr) return HART_INVALID_PARAMETER;
    if (const uint8_t sticky = stickyStatus()) return sticky;
    uint8_t reply[3];
    const HartDrvStatus r = LinkRequest(drimvale::GetRetryCountRequest(), reply);
    if (r != HART_OK) return r;
    *retryCount = reply[2];
    // The first byte counts as the status only when the second is 1. A one-byte reply leaves the
    // second at zero and so ends as HART_DRIVER_ERROR.
    return reply[1] == 1 ? reply[0] : static_cast<uint8_t>(HART_DRIVER_ERROR);
}

HartDrvStatus CRS232ActiveDevice::StartMessageHandler(HartMessageCallback callback, void* user) {
    return StartMessageHandlerUnlessSticky(callback, user);
}

HartDrvStatus CRS232ActiveDevice::Open() {
    if (!deviceMutex_.lock()) return HART_OPEN_FAILED;
    HartDrvStatus r = HART_OPEN_FAILED;
    reply_.reset();
    // The thread signals the outcome of opening the port through reply_, the event that later
    // announces replies. LinkRequest locks deviceMutex_ again on this thread, so the mutex must
    // let its owner re-enter.
    if (transportThread_.start([this] { LinkThread(); }, THREAD_PRIORITY_NORMAL, kTransportStackBytes) && reply_.wait(5000)) {
        if (openResult_.load() != HART_OK) {
            transportThread_.join(3000);
        } else if (!stop_.wait(kHandshakeDelayMs)) {
            uint8_t reply[2];
            if (LinkRequest(drimvale::HandshakeRequest(), reply) == HART_OK) {
                SetThreadPriority(transportThread_.handle(), THREAD_PRIORITY_TIME_CRITICAL);
                r = HART_OK;
            }
        }
    }
    deviceMutex_.unlock();
    return r;
}

HartDrvStatus CRS232ActiveDevice::Close() {
    const HartDrvStatus r = BeginClose();
    if (r != HART_OK) return r;
    StopThread();
    return HART_OK;
}

// Ends the thread before the object goes: the stop event ends its waits,
// cancelling its I/O ends a blocked write.
void CRS232ActiveDevice::StopThread() {
    StopSerialThread(transportThread_, stop_);
}

void CRS232ActiveDevice::OnMessage(const drimvale::Message& m) {
    if (m.code == drimvale::kUnsolicited) {
        // An entry holds 248 bytes; a longer frame is dropped, not cut.
        if (m.data.size() <= hart::kMaxFrame)
            DispatchRxEntry(HartRxEntry::Frame(m.kindOrStatus, m.data.data(), m.data.size()));
        return;
    }
    Hold<CriticalSection> hold(linkLock_);
    // Zero means no reply is awaited, so it must not match; clearing the code after a match makes
    // a repeated reply fall through here.
    if (m.code == 0 || m.code != expectedCode_) return;
    expectedCode_ = 0;
    const std::size_t n = std::min(replyLength_, m.reply.size());
    // A reply shorter than asked for reads as zeros at its end, not as bytes of an earlier one.
    std::memset(replyBytes_, 0, sizeof replyBytes_);
    std::memcpy(replyBytes_, m.reply.data(), n);
    replied_ = true;
    reply_.set();
}

void CRS232ActiveDevice::LinkThread() {
    SerialPort port;
    SerialSettings settings;
    settings.baud = 115200;
    settings.parity = NOPARITY;
    settings.checkParity = false;
    settings.clearRts = true;
    settings.writeMsPerByte = 10;
    settings.writeExtraMs = 100;
    // The device prefix is needed for port numbers above 9.
    if (!port.Open("\\\\.\\COM" + std::to_string(portOrId_), settings) || !port.StartRead()) {
        port.Close();
        openResult_.store(HART_OPEN_FAILED);
        reply_.set();
        return;
    }
    openResult_.store(HART_OK);
    reply_.set();

    drimvale::MessageReader reader;
    // The order is fixed by the index tests below, and when several are signalled the lowest wins,
    // so a stop goes before all else.
    const HANDLE waits[] = {stop_.get(), request_.get(), port.readEvent()};
    // The thread sleeps until a burst of bytes has come, a request is set or
    // the modem closes.
    for (;;) {
        const DWORD w = WaitForMultipleObjects(3, waits, FALSE, kSerialWaitLimitMs);
        if (w == WAIT_OBJECT_0 || w == WAIT_FAILED) break;
        if (w == WAIT_OBJECT_0 + 1) {
            // Reset before the slot is read: a request stored afterwards sets the event again and
            // is not lost.
            request_.reset();
            std::vector<uint8_t> bytes;
            {
                Hold<CriticalSection> hold(linkLock_);
                // False when the requester has already given up; bytes then stays empty and
                // nothing is written.
                if (requestWaiting_) {
                    requestWaiting_ = false;
                    bytes = requestBytes_;
                    expectedCode_ = bytes[0];
                }
            }
            if (!bytes.empty() && !port.Write(bytes.data(), bytes.size(), stop_.get())) break;
        } else if (w == WAIT_OBJECT_0 + 2) {
            const int n = port.TakeRead();
            if (n < 0) break;  // the port failed: the modem is gone, also for a client that only listens
            for (int k = 0; k < n; ++k) {
                // The reader keeps its state between reads, so a message may span two bursts, and
                // one burst may complete several.
                if (reader.Feed(port.readBytes()[k])) OnMessage(reader.message());
            }
            if (!port.StartRead()) break;
        }
    }
    TransportEnded();
    port.Close();
    openResult_.store(HART_DRIVER_ERROR);
    // Releases a requester still waiting, which finds no reply and fails at once.
    reply_.set();
}
