// Constructors of the modem transports, for the configuration and the
// descriptor texts. Each returns an unopened modem object.
#pragma once

#include <cstdint>
#include <memory>
#include <string>

#include "CDevice.h"

// CRS232Device: a stick or Bluetooth modem on USB seen as a serial port.
// portOrId 0xFFFF opens path as a device path; else path is a name base that
// the transport completes with the low 8 bits of portOrId.
std::unique_ptr<CDevice> MakeSerialModem(uint8_t deviceIndex, uint32_t portOrId, const std::string& path);

// CRS232ActiveDevice: the Bluetooth modem on COM port comPort.
std::unique_ptr<CDevice> MakeBluetoothComModem(uint8_t deviceIndex, uint32_t comPort);

// CWinUsbDevice in WinUSB mode, else CUsbDevice, for the USB modem with that id.
std::unique_ptr<CDevice> MakeUsbModem(uint8_t deviceIndex, uint32_t id, bool winUsbMode);

// CTcpipDevice for a gateway configuration text "ident module channel".
std::unique_ptr<CDevice> MakeGatewayChannel(uint8_t deviceIndex, const std::string& configText);

// Whether this process has loaded the WinUSB library (asked under the device
// table's global lock).
bool IsWinUsbLibraryLoaded();
