/*
 * Drives a USB modem through control calls to its kernel driver. A caller's thread puts one
 * transfer at a time into a slot under requestLock_, signals the shared engine and waits; the
 * engine calls RunUsbJob, which carries the transfer or polls for a received frame and returns
 * when to poll next. Open finds the device by id, loads the firmware, hands over the events and
 * only then puts the modem on the engine. Setting the stop event leads to the End job, which
 * releases the device and answers a caller still waiting. Two process-wide tables outlive the
 * modems: devices in use, and modems that may not be freed.
 */
#include "CUsbDevice.h"

#include <algorithm>
#include <cstring>
#include <set>
#include <vector>

#include "usb_firmware.h"

using win::CriticalSection;
using win::Hold;

namespace {

// The process's open kernel-driver modems: ids by device index and the
// kernel device names in use.
struct KernelModems {
    CriticalSection lock;
    // A zero entry means that no modem is open at that device index.
    uint32_t ids[256] = {};
    bool names[usb::kKernelDeviceCount] = {};
};
KernelModems g_kernel;
KernelModems& Kernel() { return g_kernel; }

// Modems whose work was let go while stuck in a device call: never
// freed.
struct StuckModems {
    CriticalSection lock;
    // Kept by address outside the modem, because operator delete runs after the destructor and has
    // nothing but the pointer to go by.
    std::set<const void*> kept;
};
StuckModems g_stuck;
StuckModems& Stuck() { return g_stuck; }

}  // namespace

CUsbDevice::CUsbDevice(uint8_t deviceIndex, uint32_t id, IUsbKernelIo& io) : CDevice(deviceIndex, id), io_(io) {}

// Virtual calls made from the engine during this wait reach only this class's versions. A derived
// class whose overrides are needed for the end has to call StopIoThread in its own destructor.
CUsbDevice::~CUsbDevice() { StopIoThread(); }

void* CUsbDevice::operator new(std::size_t size) { return ::operator new(size); }

void CUsbDevice::operator delete(void* p) {
    {
        Hold<CriticalSection> hold(Stuck().lock);
        if (Stuck().kept.count(p)) return;
    }
    ::operator delete(p);
}

int CUsbDevice::StuckModemCount() {
    Hold<CriticalSection> hold(Stuck().lock);
    return static_cast<int>(Stuck().kept.size());
}

// ---- request hand-off ----

HartDrvStatus CUsbDevice::Request(const Transfer& t, uint8_t* answer, uint32_t* answered) {
    if (answered) *answered = 0;
    if (t.length > kMaxTransfer) return HART_INVALID_PARAMETER;
    // Held for the whole exchange, so the single request slot never has two owners.
    if (!deviceMutex_.lock()) return HART_DRIVER_ERROR;
    uint64_t generation;
    {
        Hold<CriticalSection> hold(requestLock_);
        // EndRequests clears this flag under the same lock. A request is thus either refused here
        // or answered by EndRequests, and does not wait out the timeout on a modem that has ended.
        if (!ioRunning_) {
            deviceMutex_.unlock();
            return HART_DRIVER_ERROR;
        }
        generation = ++generation_;
        pending_ = t;
        pendingValid_ = true;
        // Cleared before the engine is signalled; a set left from an earlier request would
        // otherwise end the wait below at once.
        doneEvent_.reset();
    }
    UsbEngine::Instance().Signal(this);
    // The outcome of the wait is not looked at. The number check under the lock decides, so a
    // completion that slips in just after the timeout still counts.
    doneEvent_.wait(kRequestTimeoutMs);
    HartDrvStatus r;
    {
        Hold<CriticalSection> hold(requestLock_);
        if (completed_ == generation) {
            r = result_;
            if (r == HART_OK && t.in && answer != nullptr) {
                const uint32_t n = std::min<uint32_t>(answered_, t.length);
                std::memcpy(answer, answer_.data(), n);
                std::memset(answer + n, 0, t.length - n);  // a short answer leaves no stale bytes
                if (answered) *answered = n;
            }
        } else {
            // Abandoned: a late completion must not reach this caller's buffer.
            ++generation_;
            // A request the engine has not taken yet is withdrawn as well. If request 7 times out,
            // generation_ becomes 8, a late FinishRequest for 7 is dropped, and the next request
            // gets 9.
            pendingValid_ = false;
            r = HART_USB_TIMEOUT;
        }
    }
    deviceMutex_.unlock();
    return r;
}

HartDrvStatus CUsbDevice::UsbRequestIn(uint8_t request, uint16_t value, uint16_t index, uint8_t* answer,
                                       uint16_t answerLength, uint32_t* answered) {
    Transfer t;
    t.request = request;
    t.value = value;
    t.index = index;
    t.in = true;
    t.length = answerLength;
    return Request(t, answer, answered);
}

HartDrvStatus CUsbDevice::UsbRequestOut(uint8_t request, uint16_t value, uint16_t index, const uint8_t* data,
                                        uint16_t dataLength) {
    Transfer t;
    t.request = request;
    t.value = value;
    t.index = index;
    t.in = false;
    t.length = dataLength;
    // Checked here as well as in Request, because the copy into the fixed array comes first.
    if (dataLength > kMaxTransfer) return HART_INVALID_PARAMETER;
    if (dataLength) std::memcpy(t.data.data(), data, dataLength);
    return Request(t, nullptr, nullptr);
}

// Copies the request out so that the device call runs without requestLock_; a caller can then give
// up while the call hangs. Clearing pendingValid_ makes each request run once.
bool CUsbDevice::TakeRequest(Transfer& t, uint64_t& generation) {
    Hold<CriticalSection> hold(requestLock_);
    if (!pendingValid_) return false;
    t = pending_;
    generation = generation_;
    pendingValid_ = false;
    return true;
}

void CUsbDevice::FinishRequest(uint64_t generation, bool ok, const uint8_t* answer, uint32_t answered) {
    Hold<CriticalSection> hold(requestLock_);
    if (generation != generation_) return;  // abandoned by its caller
    result_ = ok ? HART_OK : HART_DRIVER_ERROR;
    answered_ = std::min<uint32_t>(answered, kMaxTransfer);
    if (ok && answered_) std::memcpy(answer_.data(), answer, answered_);
    completed_ = generation;
    doneEvent_.set();
}

// Releases a waiting caller at once with an error. With no caller waiting this does no harm, since
// Request resets the event and takes a new number.
void CUsbDevice::EndRequests() {
    Hold<CriticalSection> hold(requestLock_);
    ioRunning_ = false;
    pendingValid_ = false;
    result_ = HART_DRIVER_ERROR;
    answered_ = 0;
    completed_ = generation_;
    doneEvent_.set();
}

// ---- the modem's work on the engine ----

bool CUsbDevice::StartIoThread() {
    {
        Hold<CriticalSection> hold(requestLock_);
        ioRunning_ = true;
    }
    threadEnded_.reset();
    const uint64_t now = UsbEngine::NowMs();
    // A modem just opened starts in the busy window and is polled at the short period.
    busyUntil_ = now + kBusyWindowMs;
    // The watch is created first but armed only after Add, so that a stop signal cannot reach the
    // engine for a modem it does not hold yet.
    if (stopWatch_.create(&CUsbDevice::OnStopSignal, this)) {
        if (UsbEngine::Instance().Add(this, (now / kBusyPollMs + 1) * kBusyPollMs)) {
            engaged_ = true;
            stopWatch_.arm(stopEvent_.get(), kStopWatchRoundMs);
            return true;
        }
        stopWatch_.close();
    }
    Hold<CriticalSection> hold(requestLock_);
    ioRunning_ = false;
    return false;
}

// The stop event is set by a close or by the kernel driver: the modem's end
// is due on the engine.
void CALLBACK CUsbDevice::OnStopSignal(PTP_CALLBACK_INSTANCE, void* context, PTP_WAIT, TP_WAIT_RESULT result) {
    auto* d = static_cast<CUsbDevice*>(context);
    // A thread pool wait calls back once for each arming, so a round that ran out is armed again.
    if (result == WAIT_TIMEOUT) {
        d->stopWatch_.arm(d->stopEvent_.get(), kStopWatchRoundMs);
        return;
    }
    // This only asks for the end; EndIo runs later as a job of the engine.
    UsbEngine::Instance().Stop(d);
}

void CUsbDevice::CloseStopWatch() { stopWatch_.close(); }

// The result is strictly later than now: at 1234 the busy period gives 1240 and the quiet one
// 1280, while at exactly 1280 the quiet one gives 1360.
uint64_t CUsbDevice::NextPoll(bool busy) {
    const uint64_t now = UsbEngine::NowMs();
    if (busy) busyUntil_ = now + kBusyWindowMs;
    const uint64_t period = now < busyUntil_ ? kBusyPollMs : kQuietPollMs;
    return (now / period + 1) * period;
}

// Requests come first; a poll runs when it is due.
uint64_t CUsbDevice::RunUsbJob(UsbJob job) {
    try {
        switch (job) {
            case UsbJob::Request: {
                Transfer t;
                uint64_t generation = 0;
                // The caller gave up and withdrew its request before the engine came to it, so no
                // busy window starts.
                if (!TakeRequest(t, generation)) return NextPoll(false);
                uint32_t answered = 0;
                const bool ok = DeviceCall([&] { return DoTransfer(t, ioAnswer_.data(), &answered); });
                FinishRequest(generation, ok, ioAnswer_.data(), answered);
                // A frame may follow a request, hence the busy window even when the transfer
                // failed.
                return NextPoll(true);
            }
            case UsbJob::Poll:
                return PollAllowed() ? UsbPoll() : NextPoll(false);
            case UsbJob::End:
                EndIo();
                return 0;
        }
    } catch (const IoLife::Orphaned&) {
        // let go while in a device call: the modem is not touched again
    }
    // Uses the clock and a constant only. NextPoll would read busyUntil_, a member of a modem that
    // has been let go.
    return UsbEngine::NowMs() + kQuietPollMs;
}

// The order matters: the device is closed and its table entries are cleared before the waiting
// caller is answered, and threadEnded_ is set last. If the modem is let go during the device call
// in ReleaseDevice, the exception skips the remaining steps.
void CUsbDevice::EndIo() {
    TransportEnded();
    ReleaseDevice();
    EndRequests();
    threadEnded_.set();
}

bool CUsbDevice::JoinIoThread() {
    UsbEngine& engine = UsbEngine::Instance();
    bool ended = engine.WaitEnded(this, kThreadStopTimeoutMs);
    if (!ended) {
        // A device call that hangs is cancelled, again and again up to the limit.
        const uint64_t end = UsbEngine::NowMs() + kThreadCancelTimeoutMs;
        // One cancel may not be enough, since the End job makes a device call of its own that can
        // hang too.
        do {
            engine.CancelRunning(this);
            ended = engine.WaitEnded(this, 100);
        } while (!ended && UsbEngine::NowMs() < end);
    }
    // The watch and engaged_ stay as they are, so a later close can join again.
    if (!ended) return false;
    CloseStopWatch();
    engaged_ = false;
    engine.Reap();
    return true;
}

void CUsbDevice::StopIoThread() {
    // After a successful Close there is nothing left to stop.
    if (!engaged_) return;
    stopEvent_.set();
    if (!JoinIoThread()) LetGoOfIoThread();
}

// The work is in a device call (or leaves our own code soon): it is marked
// so that it leaves without touching the modem, and the modem is kept.
void CUsbDevice::LetGoOfIoThread() {
    bool inCall;
    {
        // Marking and reading under one lock leaves two cases: work outside a call throws at its
        // next Enter, work inside a call throws in Leave.
        Hold<CriticalSection> hold(life_->lock);
        life_->orphaned = true;
        inCall = life_->inCall;
    }
    UsbEngine& engine = UsbEngine::Instance();
    // Work hanging in a call has already used up its time in JoinIoThread, so it gets no further
    // wait. Other work gets time to reach its next device call or to finish.
    const bool left = engine.Drop(this, inCall ? 0 : kThreadStopTimeoutMs);
    CloseStopWatch();
    engaged_ = false;
    engine.Reap();
    if (left) return;
    // The work is still in there, so the address is recorded and operator delete leaves the memory
    // allocated.
    stuck_ = true;
    Hold<CriticalSection> hold(Stuck().lock);
    Stuck().kept.insert(static_cast<const void*>(this));
}

uint64_t CUsbDevice::UsbPoll() {
    Transfer t;
    t.request = usb::VR_POLL;
    t.in = true;
    t.length = 1;
    uint32_t n = 0;
    // An answer without the count byte is treated like a failed transfer.
    bool ok = DeviceCall([&] { return DoTransfer(t, ioAnswer_.data(), &n); }) && n >= 1;
    if (ok) {
        const uint8_t count = ioAnswer_[0];
        // Nothing received: the poll keeps its grid but does not extend the busy window.
        if (count == 0) return NextPoll(false);
        t.request = usb::VR_READ_FRAME;
        t.length = usb::ReadFrameRequestLength(count);
        ok = DeviceCall([&] { return DoTransfer(t, ioAnswer_.data(), &n); }) && n >= 3;
        if (ok) {
            DispatchRxEntry(usb::ReadFrameAnswerToEntry(std::span<const uint8_t>(ioAnswer_.data(), n)));
            return NextPoll(true);
        }
    }
    // Reached when either transfer failed or answered too few bytes.
    DispatchRxEntry(HartRxEntry::Error(HART_DRIVER_ERROR));
    // The pause keeps a dead device from producing an error entry at every poll. The sum is
    // rounded up to the quiet grid: at 1234 with a pause of 2000, 3234 becomes 3280.
    return (UsbEngine::NowMs() + PollFailurePauseMs() + kQuietPollMs - 1) / kQuietPollMs * kQuietPollMs;
}

bool CUsbDevice::DoTransfer(const Transfer& t, uint8_t* answer, uint32_t* answered) {
    usb::VendorRequestBlock block;
    block.request = t.request;
    block.value = t.value;
    block.index = t.index;
    if (!t.in) {
        // The block carries only the address of the data, so t has to stay alive until Control
        // returns.
        block.dataPointer = reinterpret_cast<uintptr_t>(t.data.data());
        block.dataLength = t.length;
    }
    const std::vector<uint8_t> in = usb::EncodeVendorRequestBlock(block, sizeof(void*));
    *answered = 0;
    return io_.Control(kernelDevice_, usb::IOCTL_VKTUSB_VENDOR_REQUEST, in.data(), static_cast<uint32_t>(in.size()),
                       t.in ? answer : nullptr, t.in ? t.length : 0, answered);
}

void CUsbDevice::ReleaseDevice() {
    uint32_t n = 0;
    // Open passed the two events with this code; here it goes without any, while the handle is
    // still open. If the modem is let go during this call, the exception leaves the handle open
    // and the name and id marked as in use.
    DeviceCall([&] { return io_.Control(kernelDevice_, usb::IOCTL_VKTUSB_SET_EVENTS, nullptr, 0, nullptr, 0, &n); });
    io_.Close(kernelDevice_);
    kernelDevice_ = INVALID_HANDLE_VALUE;
    {
        Hold<CriticalSection> hold(Kernel().lock);
        if (nameMarked_) Kernel().names[kernelDeviceNumber_] = false;
        Kernel().ids[deviceIndex_] = 0;
    }
    nameMarked_ = false;
    // Given up last, so that whoever gets the id next finds the device already closed.
    UnlockUsbModemId();
}

// ---- operations ----

uint16_t CUsbDevice::ReadKernelModemId(HANDLE device) {
    uint8_t out[2] = {};
    uint32_t n = 0;
    uint16_t id = 0;
    if (io_.Control(device, usb::IOCTL_VKTUSB_GET_ID, nullptr, 0, out, 2, &n) && n == 2) {
        // Low byte first: 0x34, 0x12 gives 0x1234.
        id = static_cast<uint16_t>(out[0] | (out[1] << 8));
    } else {
        usb::VendorRequestBlock block;
        block.request = usb::VR_READ_ID;
        const std::vector<uint8_t> in = usb::EncodeVendorRequestBlock(block, sizeof(void*));
        n = 0;
        if (!io_.Control(device, usb::IOCTL_VKTUSB_VENDOR_REQUEST, in.data(), static_cast<uint32_t>(in.size()), out, 2,
                         &n) ||
            n != 2)
            return 0;
        id = static_cast<uint16_t>(out[0] | (out[1] << 8));
    }
    // Zero is the result for an id that could not be read, so a modem that reports 0 gets a fixed
    // id instead.
    return id == 0 ? 0x3000 : id;
}

HartDrvStatus CUsbDevice::Open() {
    {
        Hold<CriticalSection> hold(Kernel().lock);
        for (uint32_t id : Kernel().ids)
            if (id != 0 && id == portOrId_) return HART_IN_USE;
    }
    // From here on, every failure path has to unlock the id again.
    const HartDrvStatus locked = LockUsbModemId(usb::ModemIdEventName(portOrId_).c_str());
    if (locked != HART_OK) return locked;

    HANDLE device = INVALID_HANDLE_VALUE;
    int number = -1;
    for (int i = 0; i < usb::kKernelDeviceCount && number < 0; ++i) {
        {
            Hold<CriticalSection> hold(Kernel().lock);
            // Devices held by this process's own modems are passed over without being opened.
            if (Kernel().names[i]) continue;
        }
        device = io_.Open(usb::kKernelDeviceNames[i]);
        if (device == INVALID_HANDLE_VALUE || device == nullptr) continue;
        const uint16_t id = ReadKernelModemId(device);
        // The matching handle stays open and is used for the rest of Open; the others are closed.
        if (id != 0 && id == portOrId_) {
            number = i;
        } else {
            io_.Close(device);
        }
    }
    if (number < 0) {
        UnlockUsbModemId();
        return HART_NOT_FOUND;
    }
    kernelDeviceNumber_ = static_cast<uint8_t>(number);

    std::vector<uint8_t> image;
    uint32_t n = 0;
    if (!LoadUsbFirmwareImage(number >= 16, image) ||
        !io_.Control(device, usb::IOCTL_VKTUSB_DOWNLOAD_FIRMWARE, image.data(), static_cast<uint32_t>(image.size()),
                     nullptr, 0, &n)) {
        io_.Close(device);
        UnlockUsbModemId();
        return HART_OPEN_FAILED;
    }
    const HANDLE events[2] = {stopEvent_.get(), threadEnded_.get()};
    if (!io_.Control(device, usb::IOCTL_VKTUSB_SET_EVENTS, events, sizeof events, nullptr, 0, &n)) {
        io_.Close(device);
        UnlockUsbModemId();
        return HART_DRIVER_ERROR;
    }
    kernelDevice_ = device;
    {
        // Marked before the engine gets the modem: from then on an End job may run ReleaseDevice
        // at any time, and marks made later would never be cleared.
        Hold<CriticalSection> hold(Kernel().lock);
        Kernel().names[number] = true;
        Kernel().ids[deviceIndex_] = portOrId_;
    }
    nameMarked_ = true;
    if (!StartIoThread()) {
        // The engine does not have the modem, so no End job will come; what ReleaseDevice would do
        // is done here.
        io_.Control(device, usb::IOCTL_VKTUSB_SET_EVENTS, nullptr, 0, nullptr, 0, &n);
        io_.Close(device);
        kernelDevice_ = INVALID_HANDLE_VALUE;
        UnlockUsbModemId();
        Hold<CriticalSection> hold(Kernel().lock);
        Kernel().names[number] = false;
        Kernel().ids[deviceIndex_] = 0;
        nameMarked_ = false;
        return HART_OPEN_FAILED;
    }
    return HART_OK;
}

HartDrvStatus CUsbDevice::Close() {
    const HartDrvStatus r = BeginClose();
    if (r != HART_OK) return r;
    if (engaged_) {
        // An event already set, by the kernel driver or by an earlier close that did not finish,
        // means the end is under way, so no stop request is sent.
        if (!stopEvent_.wait(0)) {
            uint8_t ignored = 0;
            // Sent before the event is set, because requests are refused once the modem has ended.
            // The result is ignored: a modem that no longer answers has to close too.
            UsbRequestIn(usb::VR_STOP, 0, 0, &ignored, 1);
            stopEvent_.set();
        }
        // Work that will not end keeps the modem open; a later close tries
        // again.
        if (!JoinIoThread()) return HART_THREAD_BLOCKED;
        // Left set, it would end the modem right after the next Open.
        stopEvent_.reset();
    }
    return HART_OK;
}

HartDrvStatus CUsbDevice::SetMasterMode(uint8_t primary) {
    Sleep(50);
    uint8_t answer = 0;
    HartDrvStatus r = UsbRequestIn(usb::VR_PREPARE, 0, 0, &answer, 1);
    if (r != HART_OK) return r;
    Sleep(50);
    r = UsbRequestIn(usb::VR_SET_MASTER_MODE, primary ? 1 : 2, 0, &answer, 1);
    if (r != HART_OK) return r;
    // The modem's answer byte is itself the status returned.
    return answer;
}

HartDrvStatus CUsbDevice::Send(uint8_t preambleCount, uint8_t length, const uint8_t* frame) {
    const uint8_t sticky = stickyStatus();
    if (sticky != 0) return sticky;
    if (frame == nullptr || length > hart::kMaxFrame || preambleCount < 5 || preambleCount > 20)
        return HART_INVALID_PARAMETER;
    const std::vector<uint8_t> data = usb::SendFramePayload(preambleCount, std::span<const uint8_t>(frame, length));
    HartDrvStatus r = UsbRequestOut(usb::VR_SEND_FRAME, 0, 0, data.data(), static_cast<uint16_t>(data.size()));
    if (r != HART_OK) return r;
    uint8_t status[2] = {};
    r = UsbRequestIn(usb::VR_SEND_STATUS, 0, 0, status, 2);
    if (r != HART_OK) return r;
    // The transfer above only delivers the frame; whether the modem accepted it is in this status
    // word, low byte first.
    r = usb::MapSendStatus(static_cast<uint16_t>(status[0] | (status[1] << 8)));
    // Makes this error last: later calls of Send, SetParam and GetParam return the sticky status
    // without reaching the modem.
    if (r == HART_USB_SEND_ERROR) setStickyIfClear(HART_USB_SEND_ERROR);
    return r;
}

HartDrvStatus CUsbDevice::SetParam(uint8_t retryCount) {
    const uint8_t sticky = stickyStatus();
    if (sticky != 0) return sticky;
    uint8_t answer[2] = {};
    const HartDrvStatus r = UsbRequestIn(usb::VR_SET_PARAM, retryCount, 0, answer, 2);
    if (r != HART_OK) return r;
    // Both bytes must be zero for the setting to count as accepted.
    return (answer[0] | answer[1]) != 0 ? HART_WRONG_STATE : HART_OK;
}

HartDrvStatus CUsbDevice::GetParam(uint8_t* retryCount) {
    const uint8_t sticky = stickyStatus();
    if (sticky != 0) return sticky;
    if (retryCount == nullptr) return HART_INVALID_PARAMETER;
    // The caller's byte is written only when the request succeeds.
    return UsbRequestIn(usb::VR_GET_PARAM, 0, 0, retryCount, 1);
}

HartDrvStatus CUsbDevice::StartMessageHandler(HartMessageCallback callback, void* user) {
    return StartMessageHandlerUnlessSticky(callback, user);
}
