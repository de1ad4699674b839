// Names of the machine that the library, the device service's clients and
// the configuration program share. Keys are under HKLM; "32-bit view" keys
// are opened with KEY_WOW64_32KEY.
#pragma once

#include <cstddef>
#include <cstdint>

#include "protocol/usb_modem.h"

constexpr char kSettingsKey[] = "Software\\Quellin system\\qxVKT devices";           // 32-bit view
constexpr char kConfigRoot[] = "Software\\Quellin system\\qxVKT devices\\Config";    // 32-bit view
constexpr char kEnumKey[] = "Software\\Quellin system\\qxVKT devices\\Enum";         // 32-bit view
constexpr char kGatewaySettingsKey[] = "Software\\Quellin system\\qxVKT devices\\Gateway";  // 32-bit view
constexpr char kLegacyRoot[] = "SYSTEM\\CurrentControlSet\\Services\\viDUDUdevices";
constexpr char kDeviceServiceName[] = "qxVKT DeviceService";

// Limits of the configuration's text values, with their terminating NUL.
constexpr std::size_t kMaxSerialValueBytes = 50;
constexpr std::size_t kMaxGatewayValueBytes = 99;

// The modem family's USB vendor id and the product ids of the stick and the
// Bluetooth modem on USB.
constexpr uint16_t kModemVendorId = usb::kVendorId;
constexpr uint16_t kStickProductId = 0x0032;
constexpr uint16_t kDrimvaleProductId = 0x0033;

// "USB\Vid_vvvv&Pid_pppp\" in lower-case hexadecimal: 22 characters.
struct InstanceIdPrefix {
    char text[23];
};
constexpr InstanceIdPrefix MakeInstanceIdPrefix(uint16_t vendor, uint16_t product) {
    InstanceIdPrefix p{"USB\\Vid_0000&Pid_0000\\"};
    constexpr char digits[] = "0123456789abcdef";
    for (int i = 0; i < 4; ++i) {
        p.text[8 + i] = digits[(vendor >> (12 - 4 * i)) & 0xF];
        p.text[17 + i] = digits[(product >> (12 - 4 * i)) & 0xF];
    }
    return p;
}
inline constexpr InstanceIdPrefix kStickPrefix = MakeInstanceIdPrefix(kModemVendorId, kStickProductId);
inline constexpr InstanceIdPrefix kDrimvalePrefix = MakeInstanceIdPrefix(kModemVendorId, kDrimvaleProductId);
