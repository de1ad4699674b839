// The bound USB modem: its WinUSB interface opened without sharing, the
// serial-bridge firmware loaded into it, synchronous vendor requests and one
// asynchronous control transfer at a time through a thread-pool I/O object.
#pragma once

#include <windows.h>
#include <winusb.h>

#include <cstdint>
#include <memory>
#include <string>

#include "../platform/win/handles.h"

namespace vcp {

// The completion of an asynchronous request: Win32 error (0 success) and the
// bytes transferred.
using TransferCompletion = void (*)(void* context, DWORD error, ULONG transferred);

class CVcpModem {
public:
    ~CVcpModem();
    CVcpModem(const CVcpModem&) = delete;
    CVcpModem& operator=(const CVcpModem&) = delete;

    // Opens the interface path, initialises WinUSB and loads the firmware.
    static HRESULT Create(const std::wstring& path, std::unique_ptr<CVcpModem>& out);

    HRESULT SetBaudRate(uint32_t baud);
    // VR_SERIAL_POLL into a 16-byte buffer, VR_SERIAL_WRITE of bytes; both
    // asynchronous, completing through the callback on a pool thread. The
    // buffer stays the caller's until the completion.
    HRESULT Poll(uint8_t* buffer, TransferCompletion done, void* context);
    HRESULT Write(uint8_t* bytes, uint16_t length, TransferCompletion done, void* context);

    // Cancels a transfer in flight, waits for its completion, sends VR_STOP
    // and closes. False when the transfer did not end in time: the object
    // then must be kept (its OVERLAPPED may still be written).
    bool Shutdown();

    HRESULT Transfer(uint8_t type, uint8_t request, uint16_t value, void* data, uint16_t length, ULONG* done);

private:
    CVcpModem() = default;
    HRESULT Download();
    HRESULT StartAsync(uint8_t type, uint8_t request, void* data, uint16_t length, TransferCompletion done,
                       void* context);
    static VOID CALLBACK OnIo(PTP_CALLBACK_INSTANCE, PVOID context, PVOID overlapped, ULONG result,
                              ULONG_PTR transferred, PTP_IO io);

    win::UniqueHandle file_;
    WINUSB_INTERFACE_HANDLE usb_ = nullptr;
    PTP_IO io_ = nullptr;
    OVERLAPPED ov_{};
    win::Event idle_{true, true};
    volatile LONG inFlight_ = 0;
    TransferCompletion done_ = nullptr;
    void* context_ = nullptr;
};

// VR_READ_ID on a handle of its own.
HRESULT ReadModemIdFromPath(const std::wstring& path, uint32_t& id);
// An open that failed because another party holds the modem.
bool IsHeldElsewhere(HRESULT hr);

// The folder of this module, with a trailing backslash.
std::wstring ModuleFolder();

}  // namespace vcp
