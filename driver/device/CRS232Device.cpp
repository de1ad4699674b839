#include "CRS232Device.h"

#include <cstring>

#include "serial_port.h"
#include "transports.h"

namespace {

// The master's view of the port: reads and writes of the transport thread,
// pauses that end early when the modem closes.
class PortLine : public hart::SerialLine {
public:
    PortLine(SerialPort& port, win::Event& stop) : port_(port), stop_(stop) {}
    bool ReadByte(uint8_t& b) override {
        // A line that never falls quiet must not keep a closing modem waiting.
        if (stop_.wait(0)) return false;
        if (held_) {
            held_ = false;
            b = heldByte_;
            return true;
        }
        const int r = port_.ReadByte(b);
        if (r < 0) failed_ = true;
        return r > 0;
    }
    bool Write(const uint8_t* bytes, std::size_t count) override { return port_.Write(bytes, count); }
    void SetRts(bool on) override { port_.SetRts(on); }
    bool Pause(uint32_t ms) override { return !stop_.wait(ms); }
    bool failed() const { return failed_; }
    // Waits for the line's next byte, which the next read then returns; false
    // when the wait ended without one (an event, or the port failed).
    bool WaitForByte(HANDLE wake) {
        const int r = port_.WaitByte(heldByte_, stop_.get(), wake);
        if (r < 0) failed_ = true;
        held_ = r > 0;
        return held_;
    }

private:
    SerialPort& port_;
    win::Event& stop_;
    bool failed_ = false;
    bool held_ = false;
    uint8_t heldByte_ = 0;
};

}  // namespace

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
    if (!port.Open(PortName(), settings)) {
        openResult_.store(HART_OPEN_FAILED);
        openDone_.set();
        return;
    }
    openResult_.store(HART_OK);
    openDone_.set();

    PortLine line(port, stop_);
    QpcClock clock;
    const auto deliver = [this](const HartRxEntry& e) { DispatchRxEntry(e); };
    // While a frame is pending the master looks at the line without pause
    // (each look ends with a read time-out); otherwise nothing is due, and
    // the thread sleeps until a byte arrives or a frame is queued. A port
    // that fails to read (the modem went away) ends the thread.
    while (!stop_.wait(0) && !line.failed()) {
        if (!master_.pending()) {
            line.WaitForByte(transmitRequest_.get());
            if (line.failed() || stop_.wait(0)) break;
        }
        master_.Cycle(line, clock, deliver);
    }
    TransportEnded();
    port.Close();
    openResult_.store(HART_DRIVER_ERROR);
    openDone_.set();
}
