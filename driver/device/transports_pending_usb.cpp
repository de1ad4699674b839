#include "transports.h"

// The USB transports are not built yet: such modems cannot be opened.
std::unique_ptr<CDevice> MakeUsbModem(uint8_t, uint32_t, bool) { return nullptr; }
bool IsWinUsbLibraryLoaded() { return false; }
