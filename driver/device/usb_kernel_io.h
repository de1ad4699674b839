// The seam to the USB modem's kernel-mode driver: opening its device names
// and its I/O controls. Production uses the system calls; tests put a model
// of the driver behind it.
#pragma once

#include <windows.h>

#include <cstdint>

class IUsbKernelIo {
public:
    virtual ~IUsbKernelIo() = default;
    // Opens a device name for reading and writing, not shared; INVALID_HANDLE_VALUE
    // when it does not open.
    virtual HANDLE Open(const char* deviceName) = 0;
    virtual bool Control(HANDLE device, uint32_t code, const void* in, uint32_t inLength, void* out,
                         uint32_t outLength, uint32_t* returned) = 0;
    virtual void Close(HANDLE device) = 0;
};

// CreateFileA, DeviceIoControl and CloseHandle.
IUsbKernelIo& SystemUsbKernelIo();
