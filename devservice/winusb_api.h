// The WinUSB calls the service makes to read a modem's id, behind an
// interface chosen at construction; production takes them from winusb.dll
// at run time.
#pragma once

#include <windows.h>

#include <cstdint>

#include "../platform/win/handles.h"
#include "../platform/win/winusb_api.h"

namespace devsvc {

struct UsbSetupPacket {
    uint8_t requestType;
    uint8_t request;
    uint16_t value;
    uint16_t index;
    uint16_t length;
};

class IWinUsb {
public:
    virtual ~IWinUsb() = default;
    virtual bool Initialize(HANDLE device, void** usbHandle) = 0;
    virtual void Free(void* usbHandle) = 0;
    virtual bool GetDescriptor(void* usbHandle, uint8_t type, uint8_t index, uint16_t language, uint8_t* buffer,
                               ULONG length, ULONG* transferred) = 0;
    virtual bool ControlTransfer(void* usbHandle, const UsbSetupPacket& setup, uint8_t* buffer, ULONG length,
                                 ULONG* transferred) = 0;
};

// The four entry points of the system's winusb.dll.
class WinUsbLibrary final : public IWinUsb {
public:
    WinUsbLibrary() = default;
    ~WinUsbLibrary() override { Unload(); }
    WinUsbLibrary(const WinUsbLibrary&) = delete;
    WinUsbLibrary& operator=(const WinUsbLibrary&) = delete;

    // False (and nothing kept) when the library or one of the four is missing.
    bool Load();
    void Unload();

    bool Initialize(HANDLE device, void** usbHandle) override;
    void Free(void* usbHandle) override;
    bool GetDescriptor(void* usbHandle, uint8_t type, uint8_t index, uint16_t language, uint8_t* buffer, ULONG length,
                       ULONG* transferred) override;
    bool ControlTransfer(void* usbHandle, const UsbSetupPacket& setup, uint8_t* buffer, ULONG length,
                         ULONG* transferred) override;

private:
    win::Library module_;
    win::WinUsbFunctions fn_;
};

}  // namespace devsvc
