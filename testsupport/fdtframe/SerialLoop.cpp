/*
 * Builds two simulated devices, plays them on a serial port at 1200 baud with odd parity, and
 * holds the registry values that describe the stick. Start has to succeed before Burst or line()
 * is used, because it creates the line.
 */
#include "SerialLoop.h"

namespace fdtframe {

namespace {
const char kModemSerial[] = "12-345678";
}

SerialLoop::SerialLoop() {
    sim::FieldDeviceConfig first;
    first.tag = "WALK0";
    first.deviceId = {0x00, 0x00, 0x01};
    loop_.Add(first);
    sim::FieldDeviceConfig second;
    second.pollAddress = 1;
    second.tag = "BURST1";
    second.deviceId = {0x00, 0x00, 0x02};
    second.primaryValue = 7.25f;
    // Burst picks its device by index 1, so this one must be added second.
    loop_.Add(second).burstMode = true;
}

SerialLoop::~SerialLoop() {
    // line_ is still null when the port never opened.
    if (line_) line_->Stop();
}

bool SerialLoop::Start(const char* port, DWORD stickPort) {
    if (!wire_.Open(port, 1200, ODDPARITY)) return false;
    line_ = std::make_unique<sim::SerialLineSim>(wire_, loop_);
    line_->Start();
    values_.push_back(std::make_unique<regtest::ScopedRegValue>(
        "SYSTEM\\CurrentControlSet\\Services\\viDUDUdevices\\9", "HART-Stick", kModemSerial, false));
    values_.push_back(std::make_unique<regtest::ScopedRegValue>(
        "SYSTEM\\CurrentControlSet\\Services\\VKTstick\\DeviceMap", kModemSerial, stickPort, false));
    for (auto& v : values_)
        if (!v->ok()) return false;
    return true;
}

void SerialLoop::Burst() {
    line_->Transmit({sim::SerialLineSim::Framed(loop_.devices()[1].BurstFrame(true), 5, 30)});
}

}  // namespace fdtframe
