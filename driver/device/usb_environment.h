// What the USB transports and the attached-device scan read of their
// surroundings: the operating mode, the device service's enumeration key,
// the configured modems, and the firmware images of the USB modem.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "../api/modemlink.h"

namespace usbenv {

// HKLM keys, opened in the 32-bit registry view.
constexpr const char* kEnumKey = "Software\\Quellin system\\qxVKT devices\\Enum";
constexpr const char* kConfigKey = "Software\\Quellin system\\qxVKT devices\\Config";
constexpr const char* kSettingsKey = "Software\\Quellin system\\qxVKT devices";
// HKLM, legacy mode.
constexpr const char* kLegacyConfigKey = "SYSTEM\\CurrentControlSet\\Services\\viDUDUdevices";
constexpr const char* kServiceName = "qxVKT DeviceService";
// REG_SZ under kSettingsKey: the folder of the USB modem's firmware images;
// without it the folder of this library's module.
constexpr const char* kFirmwareFolderValue = "UsbFirmwareFolder";
constexpr const char* kFirstChipImage = "viDUDU_USB.fw";
constexpr const char* kSecondChipImage = "viDUDU2USB.fw";

bool DeviceServiceRunning();
// WinUSB mode: the WinUSB library is loaded here or the device service runs.
bool WinUsbModeNow();

// The device path recorded for a modem id in the enumeration key.
bool FindEnumDevicePath(uint32_t id, std::string& path);

// The decimal digits of a serial number text taken as hexadecimal digits.
uint32_t ParseDigitsAsHex(const char* text);

// Kind and id configured under a device number in the given mode, without
// presence; false on a registry error other than a missing key.
bool ReadConfiguredKindAndId(uint8_t deviceNumber, bool winUsbMode, HartDeviceEntry& entry);

// The firmware image of a chip generation from the configured folder.
bool LoadUsbFirmwareImage(bool secondChip, std::vector<uint8_t>& image);

// Windows 95 (the version class 4 of the configuration program's query).
bool IsWindows95();

}  // namespace usbenv
