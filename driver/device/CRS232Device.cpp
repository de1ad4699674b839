#include "CRS232Device.h"

#include <cstring>

#include "../../platform/win/waitable_timer.h"
#include "serial_port.h"
#include "transports.h"

std::unique_ptr<CDevice> MakeSerialModem(uint8_t deviceIndex, uint32_t portOrId, const std::string& path) {
    return std::make_unique<CRS232Device>(deviceIndex, portOrId, path);
}

CRS232Device::CRS232Device(uint8_t deviceIndex, uint32_t portOrId, const std::string& path)
    : CDevice(deviceIndex, portOrId) {
    const std::size_t n = path.size() < kPathSize - 1 ? path.size() : kPathSize - 1;
    std::memcpy(path_, path.data(), n);
    path_[n] = 0;
}

CRS232Device::~CRS232Device() { StopThread(); }

std::string CRS232Device::PortName() const {
    if (portOrId_ == kDevicePathId) return path_;
    return std::string(path_) + std::to_string(portOrId_ & 0xFF);
}

HartDrvStatus CRS232Device::SetMasterMode(uint8_t primary) {
    master_.SetPrimary(primary != 0);
    return HART_OK;
}

HartDrvStatus CRS232Device::Send(uint8_t preambleCount, uint8_t length, const uint8_t* frame) {
    if (const uint8_t sticky = stickyStatus()) return sticky;
    if (!deviceMutex_.lock()) return HART_DRIVER_ERROR;
    const uint8_t r = master_.Queue(preambleCount, length, frame);
    deviceMutex_.unlock();
    if (r == HART_OK) transmitRequest_.set();
    return r;
}

HartDrvStatus CRS232Device::SetParam(uint8_t retryCount) {
    if (const uint8_t sticky = stickyStatus()) return sticky;
    if (!deviceMutex_.lock()) return HART_DRIVER_ERROR;
    const uint8_t r = master_.SetRetryCount(retryCount);
    deviceMutex_.unlock();
    return r;
}

HartDrvStatus CRS232Device::GetParam(uint8_t* retryCount) {
    if (retryCount == nullptr) return HART_INVALID_PARAMETER;
    if (const uint8_t sticky = stickyStatus()) return sticky;
    *retryCount = master_.retryCount();
    return HART_OK;
}

HartDrvStatus CRS232Device::StartMessageHandler(HartMessageCallback callback, void* user) {
    return StartMessageHandlerUnlessSticky(callback, user);
}

HartDrvStatus CRS232Device::Open() {
    openDone_.reset();
    if (!transportThread_.start([this] { SerialThread(); }, THREAD_PRIORITY_NORMAL, kTransportStackBytes)) return HART_OPEN_FAILED;
    if (!openDone_.wait(5000)) return HART_OPEN_FAILED;
    if (openResult_.load() != HART_OK) {
        transportThread_.join(3000);
        return HART_OPEN_FAILED;
    }
    SetThreadPriority(transportThread_.handle(), THREAD_PRIORITY_TIME_CRITICAL);
    return HART_OK;
}

HartDrvStatus CRS232Device::Close() {
    const HartDrvStatus r = BeginClose();
    if (r != HART_OK) return r;
    StopThread();
    return HART_OK;
}

// The thread may sit in a write (its time-out reaches seconds) or in the RTS
// hold: the stop event ends the hold, cancelling its I/O ends a write, and
// the object is never left while the thread runs.
void CRS232Device::StopThread() {
    StopSerialThread(transportThread_, stop_);
}

void CRS232Device::SerialThread() {
    SerialPort port;
    SerialSettings settings;
    settings.setDtr = true;
    win::WaitableTimer timer;
    if (!timer.valid() || !port.Open(PortName(), settings) || !port.StartRead()) {
        port.Close();
        openResult_.store(HART_OPEN_FAILED);
        openDone_.set();
        return;
    }
    openResult_.store(HART_OK);
    openDone_.set();

    QpcClock clock;
    const auto deliver = [this](const HartRxEntry& e) { DispatchRxEntry(e); };
    // The thread sleeps until a burst of bytes has come, the master's next
    // due time passes, a frame is queued or the modem closes. A port that
    // fails to read (the modem went away) ends the thread.
    const HANDLE waits[] = {stop_.get(), port.readEvent(), timer.get(), transmitRequest_.get()};
    for (;;) {
        const uint32_t now = clock.NowMs();
        const uint32_t due = master_.MsUntilDue(now);
        if (due == hart::SerialMaster::kNothingDue)
            timer.cancel();
        else if (due != 0)
            timer.setIn100ns(clock.Until(now + due));
        // When the master is due, bytes that have come are still taken first
        // (looked at without a wait: each wait costs a trip to the system).
        DWORD w = WAIT_TIMEOUT;
        if (due != 0)
            w = WaitForMultipleObjects(4, waits, FALSE, kSerialWaitLimitMs);
        else if (port.readEnded())
            w = WAIT_OBJECT_0 + 1;
        if (w == WAIT_OBJECT_0 || w == WAIT_FAILED) break;
        if (w == WAIT_OBJECT_0 + 1) {
            // Each burst is stamped with the time its last byte came, so that
            // the waits count from the real end of a frame: a read that did
            // not fill its buffer ended one read interval after that byte.
            const int n = port.TakeRead();
            const bool endedByInterval = n > 0 && n < static_cast<int>(SerialPort::kReadBytes);
            const uint32_t at = clock.NowMs() - (endedByInterval ? SerialPort::kReadIntervalMs : 0);
            if (n < 0) break;
            for (int k = 0; k < n; ++k) master_.OnByte(port.readBytes()[k], at, deliver);
            if (!port.StartRead()) break;
            continue;
        }
        if (w != WAIT_TIMEOUT || due != 0) continue;  // the due time is looked at again
        hart::SerialMaster::Transmission t;
        if (!master_.Act(clock.NowMs(), deliver, t)) continue;
        // RTS is held from its rise for the hold time and at least until the
        // write has ended; bytes that come meanwhile are taken afterwards.
        port.SetRts(true);
        const uint32_t start = clock.NowMs();
        bool stopped = false;
        if (port.Write(t.bytes, t.length, stop_.get())) {
            const HANDLE holdWaits[] = {stop_.get(), timer.get()};
            for (uint32_t passed = clock.NowMs() - start; passed < t.rtsHoldMs; passed = clock.NowMs() - start) {
                timer.setIn100ns(clock.Until(start + t.rtsHoldMs));
                if (WaitForMultipleObjects(2, holdWaits, FALSE, kSerialWaitLimitMs) == WAIT_OBJECT_0) {
                    stopped = true;
                    break;
                }
            }
        }
        port.SetRts(false);
        master_.EndTransmission(clock.NowMs());
        if (stopped || stop_.wait(0)) break;
    }
    timer.cancel();
    TransportEnded();
    port.Close();
    openResult_.store(HART_DRIVER_ERROR);
    openDone_.set();
}
