// The modem configuration: operating mode, reading and writing a device
// number's entry, and building modem objects from the configuration and from
// descriptor texts.
#pragma once

#include <cstdint>
#include <memory>
#include <string>

#include "CDevice.h"

// Configuration roots under HKLM.
constexpr char kConfigRoot[] = "Software\\Quellin system\\qxVKT devices\\Config";  // 32-bit view
constexpr char kEnumKey[] = "Software\\Quellin system\\qxVKT devices\\Enum";       // 32-bit view
constexpr char kLegacyRoot[] = "SYSTEM\\CurrentControlSet\\Services\\viDUDUdevices";
constexpr char kDeviceServiceName[] = "qxVKT DeviceService";

// Limits of the configuration's text values, with their terminating NUL.
constexpr std::size_t kMaxSerialValueBytes = 50;
constexpr std::size_t kMaxGatewayValueBytes = 99;

// WinUSB mode: the WinUSB library is loaded here or the device service runs.
bool IsWinUsbMode();

// The entry of a device number in the given mode (step by step as the
// readers of that mode see it); 0, or 3 on a registry error.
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
