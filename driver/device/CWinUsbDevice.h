// CWinUsbDevice: the USB modem through WinUSB, while the device service runs
// or the WinUSB library is loaded. The firmware is loaded through the chip's
// loader request; the vendor requests go as WinUSB control transfers.
#pragma once

#include "../../platform/win/winusb_api.h"

#include <winusb.h>

#include "CUsbDevice.h"

// The four WinUSB entry points, loaded at run time from winusb.dll.
using WinUsbFunctions = win::WinUsbFunctions;

class CWinUsbDevice : public CUsbDevice {
public:
    CWinUsbDevice(uint8_t deviceIndex, uint32_t id);
    ~CWinUsbDevice() override;

    HartDrvStatus Open() override;
    HartDrvStatus SetMasterMode(uint8_t primary) override;

    bool counted() const { return counted_; }
    bool secondChip() const { return secondChip_ != 0; }

    // Number of modem objects that counted a use of the WinUSB library.
    static int WinUsbUseCount();

protected:
    bool DoTransfer(const Transfer& t, uint8_t* answer, uint32_t* answered) override;
    bool PollAllowed() const override { return masterModeSet_.load(); }
    DWORD PollFailurePauseMs() const override { return 200; }
    void ReleaseDevice() override;

private:
    bool DownloadFirmwareWinUsb(const std::vector<uint8_t>& image);
    bool WriteChipRam(uint16_t address, std::span<const uint8_t> bytes);
    bool Control(uint8_t requestType, uint8_t request, uint16_t value, uint16_t index, uint8_t* buffer,
                 uint16_t length, uint32_t* transferred);
    void CleanupOpen();

    bool counted_ = false;
    WinUsbFunctions winusb_;
    WINUSB_INTERFACE_HANDLE winUsbHandle_ = nullptr;
    std::atomic<bool> masterModeSet_{false};
    uint32_t secondChip_ = 0;
};
