// CRS232Device: a HART modem seen as a plain serial port (the stick modem,
// the Bluetooth modem on USB). The library plays the HART master's data link
// on the port; one transport thread does all reading and writing.
#pragma once

#include <atomic>
#include <string>

#include "CDevice.h"
#include "protocol/serial_datalink.h"

class CRS232Device : public CDevice {
public:
    static constexpr uint32_t kDevicePathId = 0xFFFF;
    static constexpr std::size_t kPathSize = 100;

    // portOrId kDevicePathId: path is the whole device path; else path is a
    // name base completed with the low 8 bits of portOrId.
    CRS232Device(uint8_t deviceIndex, uint32_t portOrId, const std::string& path);
    ~CRS232Device() override;

    HartDrvStatus SetMasterMode(uint8_t primary) override;
    HartDrvStatus Send(uint8_t preambleCount, uint8_t length, const uint8_t* frame) override;
    HartDrvStatus SetParam(uint8_t retryCount) override;
    HartDrvStatus GetParam(uint8_t* retryCount) override;
    HartDrvStatus StartMessageHandler(HartMessageCallback callback, void* user) override;
    HartDrvStatus Open() override;
    HartDrvStatus Close() override;

    std::string PortName() const;

private:
    void SerialThread();
    void StopThread();

    char path_[kPathSize] = {};
    hart::SerialMaster master_;
    win::Event stop_{true, false};
    win::Event transmitRequest_{false, false};  // auto-reset: wakes an idle thread once
    win::Event openDone_{true, false};
    std::atomic<uint8_t> openResult_{0};
};
