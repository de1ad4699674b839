// Descriptor texts of viDUDU_DynamicInit and the serial number rules of the
// modem configuration. Plain C++.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

enum class DescribedKind { Invalid, Usb, Gateway, Stick, DrimvaleCom, DrimvaleUsb };

struct DescribedModem {
    DescribedKind kind = DescribedKind::Invalid;
    uint32_t id = 0;           // USB id or COM port number
    std::string serial;        // stick or Bluetooth-on-USB serial number text
    std::string gatewayConfig; // "ident module channel" for the gateway
};

// Parses a descriptor text; kind Invalid when it is not accepted.
DescribedModem ParseHartDeviceName(std::string_view text);

// A USB id written in upper-case hexadecimal: the "%X" form, or the
// zero-padded "%04X" form.
bool ParseUsbIdText(std::string_view text, uint32_t& id);

// A serial number's decimal digits taken as hexadecimal digits.
uint32_t ParseDigitsAsHex(std::string_view text);

// The id text of kinds 4 and 7: "%04X-%04X" when bit 31 is set, else
// "%02X-%06X".
std::string SerialIdText(uint32_t id);

// "COM" and a decimal port number, nothing else; the number in port.
bool ParseComPortText(std::string_view text, uint32_t& port);
