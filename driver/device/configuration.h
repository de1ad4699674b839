// The modem configuration: operating mode, reading and writing a device
// number's entry, and building modem objects from the configuration and from
// descriptor texts.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <string>

#include "CDevice.h"
#include "machine_names.h"

// More names of the machine that the configuration, the transports and the
// attached-device scan share (the common ones are in machine_names.h).
// The kernel drivers' lists of attached modems.
constexpr char kUsbDeviceMap[] = "SYSTEM\\CurrentControlSet\\Services\\qxVKTusb\\DeviceMap";
constexpr char kUsb20DeviceMap[] = "SYSTEM\\CurrentControlSet\\Services\\qxVKTu20\\DeviceMap";
constexpr char kStickDeviceMap[] = "SYSTEM\\CurrentControlSet\\Services\\VKTstick\\DeviceMap";
constexpr char kDrimvaleDeviceMap[] = "SYSTEM\\CurrentControlSet\\Services\\VKTdrimV\\DeviceMap";
// Device instance id prefixes of the stick and the Bluetooth modem on USB.
inline constexpr const char (&kStickInstancePrefix)[23] = kStickPrefix.text;
inline constexpr const char (&kDrimvaleInstancePrefix)[23] = kDrimvalePrefix.text;
// The device interface class their drivers register.
inline constexpr GUID kModemInterface = {0x2C7089AA, 0x2E0E, 0x11D1, {0xB1, 0x14, 0x00, 0xC0, 0x4F, 0xC2, 0xAA, 0xE4}};
// The device service's plug-and-play event.
constexpr char kServicePnpEventName[] = "Quellin_system/qxVKTusb/qxVKTdevSrvPnP";
// Where the service creates it; opened first.
constexpr char kGlobalServicePnpEventName[] = "Global\\Quellin_system/qxVKTusb/qxVKTdevSrvPnP";
// The service's shared count of changes, raised before each signal.
constexpr char kGlobalServicePnpCountName[] = "Global\\Quellin_system/qxVKTusb/qxVKTdevSrvPnPCount";


bool DeviceServiceRunning();
// WinUSB mode: the WinUSB library is loaded here or the device service runs.
bool IsWinUsbMode();

// The mode as a walk over the device numbers sees it: a call for the number
// right after the previous call's, within kHoldMs of the last look-up, takes
// that look-up's answer; any other call looks the mode up again.
class WalkMode {
public:
    static constexpr uint64_t kHoldMs = 1000;
    explicit WalkMode(std::function<bool()> lookUp) : lookUp_(std::move(lookUp)) {}
    bool Get(uint8_t deviceNumber, uint64_t nowMs);

private:
    std::function<bool()> lookUp_;
    std::mutex lock_;
    bool known_ = false;
    bool mode_ = false;
    int last_ = -1;
    uint64_t lookedAt_ = 0;
};
// IsWinUsbMode for viDUDU_GetDriverConfiguration: once per walk.
bool IsWinUsbModeForWalk(uint8_t deviceNumber);

// The kind and id configured under a device number in the given mode, without
// the presence tests (present is 2 for the kinds that have none); 0, or 3 on
// a registry error.
HartDrvStatus ReadConfiguredKindAndId(uint8_t deviceNumber, HartDeviceEntry& entry, bool winUsbMode);
// ReadConfiguredKindAndId plus the presence of sticks and Bluetooth modems on
// USB (step by step as the readers of that mode see it).
HartDrvStatus ReadDriverConfiguration(uint8_t deviceNumber, HartDeviceEntry& entry, bool winUsbMode);
// ReadDriverConfiguration plus the presence of USB modems.
HartDrvStatus GetDriverConfiguration(uint8_t deviceNumber, HartDeviceEntry* entry, bool winUsbMode);
// Writes one device number's entry; nothing is changed when the answer is an
// error found before writing.
HartDrvStatus SetDriverConfiguration(uint8_t deviceNumber, const HartDeviceEntry* entry, const char* text,
                                     bool winUsbMode);

// The modem configured under deviceNumber, unopened; null when nothing
// usable is configured there.
std::unique_ptr<CDevice> CreateConfiguredDevice(uint8_t deviceNumber);
std::unique_ptr<CDevice> CreateConfiguredDevice(uint8_t deviceNumber, bool winUsbMode);

// viDUDU_DynamicInit: opens the modem a descriptor text names at the highest
// free index.
HartDrvStatus DynamicInitDevice(const char* name, uint8_t* deviceIndex, uint8_t primaryMaster);

// Lookups of attached modems.
bool FindEnumDevicePath(uint32_t id, std::string& path);
bool FindModemInterfacePath(const char* prefix, const std::string& serial, std::string& path);
