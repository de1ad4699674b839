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
        const int r = port_.ReadByte(b);
        if (r < 0) failed_ = true;
        return r > 0;
    }
    bool Write(const uint8_t* bytes, std::size_t count) override { return port_.Write(bytes, count); }
    void SetRts(bool on) override { port_.SetRts(on); }
    bool Pause(uint32_t ms) override { return !stop_.wait(ms); }
    bool failed() const { return failed_; }

private:
    SerialPort& port_;
    win::Event& stop_;
    bool failed_ = false;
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
    if (!transportThread_.start([this] { SerialThread(); })) return HART_OPEN_FAILED;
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
    const HANDLE waits[] = {stop_.get(), transmitRequest_.get()};
    // A port that fails to read (the modem went away) ends the thread.
    while (WaitForMultipleObjects(2, waits, FALSE, 10) != WAIT_OBJECT_0 && !line.failed()) {
        master_.Cycle(line, clock, deliver);
    }
    TransportEnded();
    port.Close();
    openResult_.store(HART_DRIVER_ERROR);
    openDone_.set();
}
