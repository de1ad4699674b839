// Fixtures for the USB modem tests: synthetic firmware images and the parts
// of the machine that the device service and the kernel drivers keep (the
// enumeration key, the configuration, the DeviceMap keys, the modems'
// exclusive-use events). Each undoes what it set when destroyed.
#pragma once

#include <windows.h>

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "../driver/device/protocol/hart_frame.h"
#include "../driver/device/protocol/usb_modem.h"
#include "../platform/win/handles.h"
#include "hart_io.h"
#include "registry.h"

namespace usbtest {

// An image of dataRecords data records and an end record; the records fill
// runs of contiguous RAM with a gap after every gapEvery records and a
// short record now and then.
std::vector<uint8_t> SyntheticFirmware(int dataRecords, uint8_t seed, int gapEvery = 37);
// The bytes of one firmware record: count data bytes fill, fill + 1, ...
std::vector<uint8_t> Record(uint8_t count, uint16_t address, uint8_t type, uint8_t fill);
// Images of the real images' sizes: 7020 bytes (first chip), 7420 (second).
std::vector<uint8_t> FirstChipImage();
std::vector<uint8_t> SecondChipImage();

// The modem's firmware images in a folder of their own, named by the
// library's setting while this lives.
class ScopedFirmwareFolder {
public:
    ScopedFirmwareFolder(const std::vector<uint8_t>& first, const std::vector<uint8_t>& second);
    ~ScopedFirmwareFolder();
    const std::string& folder() const { return folder_; }

private:
    std::string folder_;
    std::unique_ptr<regtest::ScopedRegValue> setting_;
};

// Holds a modem's exclusive-use event as another user of the modem would.
class HeldModem {
public:
    explicit HeldModem(uint32_t id);
    ~HeldModem();
    bool held() const { return held_; }

private:
    win::UniqueHandle event_;
    bool held_ = false;
};

// A unique name for this process's simulated device paths.
std::string UniquePipePath(const char* tag);

// Polls cond every 5 ms up to timeoutMs.
template <class F>
bool WaitFor(F&& cond, DWORD timeoutMs = 3000) {
    const ULONGLONG end = GetTickCount64() + timeoutMs;
    while (!cond()) {
        if (GetTickCount64() > end) return false;
        Sleep(5);
    }
    return true;
}

// Sends the frame and waits until rx takes a reply: that reply parsed (a
// view into rx), empty when sending fails or none comes.
std::optional<hart::FrameView> SendAndTakeReply(uint8_t index, const std::vector<uint8_t>& frame, hartio::Rx& rx);

}  // namespace usbtest

namespace usbtest {

// Plays the device service: installs and starts the stand-in service
// kDeviceServiceName (devservice_stub.exe beside the test program);
// stops and removes it when destroyed.
class ScopedDeviceService {
public:
    ScopedDeviceService();
    ~ScopedDeviceService();
    bool running() const { return running_; }

private:
    bool running_ = false;
};

// The device service's plug-and-play event.
class ServicePnpEvent {
public:
    ServicePnpEvent();
    bool ok() const { return static_cast<bool>(event_); }
    void Pulse() { PulseEvent(event_.get()); }
    HANDLE handle() const { return event_.get(); }

private:
    win::UniqueHandle event_;
};

// The folder of the running test program, with a trailing backslash.
std::string ProgramFolder();

}  // namespace usbtest

namespace usbtest {

// A device of the modem interface class, as the stick's and the Bluetooth
// modem's drivers register them; removed when destroyed.
class ScopedModemInterfaceDevice {
public:
    explicit ScopedModemInterfaceDevice(const char* instanceId);
    ~ScopedModemInterfaceDevice();
    bool ok() const { return ok_; }

private:
    void* set_ = nullptr;
    unsigned char info_[64] = {};
    bool ok_ = false;
};

}  // namespace usbtest
