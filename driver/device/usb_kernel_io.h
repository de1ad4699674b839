// The seam to the USB modem's kernel-mode driver: opening its device names
// and its I/O controls. Production uses the system calls; tests put a model
// of the driver behind it.
#pragma once

#include <windows.h>

#include <cstdint>

// The longest a kernel driver I/O control may take. The longest healthy one,
// the firmware download (up to 371 records, each one control transfer of the
// driver), takes about a second; a single vendor request, an EEPROM write of
// the upgrade's loader included, a few milliseconds. A USB control transfer
// itself is bounded at 5 s, and a library request is given up after 3 s.
inline constexpr DWORD kKernelControlLimitMs = 5000;

class IUsbKernelIo {
public:
    virtual ~IUsbKernelIo() = default;
    // Opens a device name for reading and writing, not shared; INVALID_HANDLE_VALUE
    // when it does not open.
    virtual HANDLE Open(const char* deviceName) = 0;
    // False when the control fails or does not end within kKernelControlLimitMs.
    virtual bool Control(HANDLE device, uint32_t code, const void* in, uint32_t inLength, void* out,
                         uint32_t outLength, uint32_t* returned) = 0;
    virtual void Close(HANDLE device) = 0;
};

// CreateFileA (for overlapped I/O), DeviceIoControl within
// kKernelControlLimitMs, and CloseHandle.
IUsbKernelIo& SystemUsbKernelIo();
