/*
 * Passes the driver seam on to Windows through one shared object without state; handles are opened
 * for overlapped I/O, which lets a wait for a control end at a limit.
 */
#include "usb_kernel_io.h"

#include "../../platform/win/device_control.h"

namespace {

class SystemKernelIo : public IUsbKernelIo {
public:
    HANDLE Open(const char* name) override {
        return CreateFileA(name, GENERIC_READ | GENERIC_WRITE, 0, nullptr, OPEN_EXISTING, FILE_FLAG_OVERLAPPED,
                           nullptr);
    }
    bool Control(HANDLE device, uint32_t code, const void* in, uint32_t inLength, void* out, uint32_t outLength,
                 uint32_t* returned) override {
        // Starts at 0 and is copied out on failure too; returned must not be null.
        DWORD n = 0;
        const bool ok = win::ControlWithin(device, code, in, inLength, out, outLength, &n, kKernelControlLimitMs);
        *returned = n;
        return ok;
    }
    void Close(HANDLE device) override { CloseHandle(device); }
};

}  // namespace

namespace {
SystemKernelIo g_systemIo;
}  // namespace

IUsbKernelIo& SystemUsbKernelIo() { return g_systemIo; }
