// Records of the attached WinUSB modems in the volatile enumeration key, the
// PnP event pulsed after each change, and the reading of a modem's id.
#pragma once

#include <windows.h>

#include <cstdint>

#include "../platform/win/handles.h"
#include "install_api.h"
#include "winusb_api.h"

namespace devsvc {

extern const GUID GUID_DEVINTERFACE_VKT_USB_MODEM;
extern const GUID GUID_DEVINTERFACE_VKT_VCP;

constexpr const char* kDevicesKeyPath = "Software\\Quellin system\\qxVKT devices";
constexpr const char* kEnumKeyPath = "Software\\Quellin system\\qxVKT devices\\Enum";
constexpr const char* kConfigKeyPath = "Software\\Quellin system\\qxVKT devices\\Config";
constexpr const wchar_t* kPnpEventName = L"Quellin_system/qxVKTusb/qxVKTdevSrvPnP";
// The name the service creates it under: in the global namespace, so that
// programs in every user session open it.
constexpr const wchar_t* kGlobalPnpEventName = L"Global\\Quellin_system/qxVKTusb/qxVKTdevSrvPnP";
// A shared 32-bit count of the changes, raised before each signal of the
// event: a waiter that was not in its wait at that instant still sees it.
constexpr const wchar_t* kGlobalPnpCountName = L"Global\\Quellin_system/qxVKTusb/qxVKTdevSrvPnPCount";

// The modem's vendor request that answers its id.
constexpr uint8_t VR_READ_ID = 0xD2;

class CDeviceRecords {
public:
    explicit CDeviceRecords(IWinUsb& usb) : usb_(usb) {}

    // The event pulsed after each arrival and removal; null pulses nothing.
    // Safe against a pulse on the other service thread.
    void SetPnpEvent(HANDLE pnpEvent);
    // The shared change count (null: none).
    void SetPnpCount(volatile LONG* count);

    // Creates the ordinary parent key and deletes "Enum" below it.
    static void DeleteEnumKey();

    // Start-up listing of the present modems (no pulse); logs the COM port
    // database usage first.
    void EnumerateDevices(IInstallApi& install);

    // The modem's id; 0 when it cannot be read.
    uint32_t GetDeviceSerialNumber(const char* devicePath);

    void DeviceArrival(const char* devicePath);
    void DeviceRemoval(const char* devicePath);

    // A SERVICE_CONTROL_DEVICEEVENT; acts on interface arrival and removal
    // only and tells whether it did.
    bool OnDeviceEvent(DWORD eventType, const void* eventData);

private:
    void PulsePnpEvent();

    IWinUsb& usb_;
    win::CriticalSection pnpLock_;
    HANDLE pnpEvent_ = nullptr;
    volatile LONG* pnpCount_ = nullptr;
};

// Logs the ports the COM port database marks as used.
void TraceCurrentPortUsage(IInstallApi& install);

}  // namespace devsvc
