#include "transports.h"

// The serial transports are not built yet: such modems cannot be opened.
std::unique_ptr<CDevice> MakeSerialModem(uint8_t, uint32_t, const std::string&) { return nullptr; }
std::unique_ptr<CDevice> MakeBluetoothComModem(uint8_t, uint32_t) { return nullptr; }
