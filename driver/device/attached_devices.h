// The attached-device scan and the plug-and-play watcher.
#pragma once

#include <cstdint>

#include "../api/modemlink.h"

// viDUDU_AttachedDevices: a scan code starts a scan and gives its first
// entry, 0x80 the next one. The scan state is the calling thread's own.
HartDrvStatus AttachedDevices(uint8_t code, HartDeviceEntry* entry);

// viDUDU_NotifyPnP: mode 1 (set) or 2 (pulse) starts the process's watcher
// for event, mode 3 stops it.
HartDrvStatus NotifyPnP(void* event, uint8_t mode);

// Bit i (0 to 15) for "_viDUDU_USB<i>", bit 16 + i for "_viDUDU2USB<i>".
uint32_t GetUsbDosDeviceMask();
