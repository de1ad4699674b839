// The vendor requests of the USB modems' chip, shared by the modem firmware
// (the driver library) and the serial-bridge firmware (the virtual COM
// port), and the request types they are sent with. Plain C++.
#pragma once

#include <cstdint>

namespace usb {

// Vendor requests (vendor type, recipient device).
enum VendorRequest : uint8_t {
    // The chip's loader and both firmwares.
    VR_FIRMWARE_LOAD = 0xA0,
    VR_STOP = 0xD0,
    VR_READ_ID = 0xD2,
    // The modem firmware.
    VR_SET_MASTER_MODE = 0xB0,
    VR_SEND_FRAME = 0xB1,
    VR_READ_FRAME = 0xB2,
    VR_SET_PARAM = 0xB3,
    VR_GET_PARAM = 0xB4,
    VR_POLL = 0xB5,
    VR_SEND_STATUS = 0xB6,
    VR_PREPARE = 0xD1,
    // The serial-bridge firmware.
    VR_SERIAL_SET_BAUD = 0xBB,
    VR_SERIAL_POLL = 0xBE,
    VR_SERIAL_WRITE = 0xBF,
};

constexpr uint8_t kRequestTypeVendorOut = 0x40;
constexpr uint8_t kRequestTypeVendorIn = 0xC0;
constexpr uint8_t kRequestTypeStandardIn = 0x80;

}  // namespace usb
