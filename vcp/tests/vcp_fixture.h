// Shared pieces of the virtual COM port's tests and benchmark: the host with
// a configured device, simulated modems behind the WinUSB stand-in, the
// firmware images beside the driver and small request helpers.
#pragma once

#include <windows.h>

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "../../sim/usb/usb_modem_sim.h"
#include "../../sim/usb/usb_pipe_server.h"
#include "../serial_logic.h"
#include "umdf_host.h"

namespace vcptest {

// The serial-bridge images of the two chips, of the real images' sizes.
std::vector<uint8_t> BridgeImage(uint16_t productId);
// Writes the driver's image file for a product id (the bridge image unless
// given) into the driver's folder.
bool WriteImage(uint16_t productId, const std::vector<uint8_t>& image);
bool WriteImages();
std::wstring DriverPath();

// A USB modem with the serial bridge and one field device, plugged in as a
// device path.
struct SimModem {
    explicit SimModem(uint16_t id, uint16_t productId = 0x0030, const char* tag = "vcp");
    sim::SimUsbModem modem;
    sim::UsbPipeServer server;
    std::wstring link;
    bool started = false;
    std::vector<uint8_t> Written();
    void Receive(const std::vector<uint8_t>& bytes);
};

std::vector<uint8_t> U32(uint32_t v);
std::vector<uint8_t> TimeoutBytes(uint32_t interval, uint32_t multiplier, uint32_t constant);
uint32_t AsU32(const std::vector<uint8_t>& b, std::size_t offset = 0);

}  // namespace vcptest
