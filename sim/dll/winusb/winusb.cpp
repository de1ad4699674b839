// A replacement winusb.dll for tests: the four entry points the library
// uses, carrying control transfers over the device file of a simulated
// modem (a named pipe served by sim::UsbPipeServer). Loaded with
// WINEDLLOVERRIDES=winusb=n. Its own I/O on the device file never reaches a
// completion port the caller bound to the file; an overlapped transfer
// finishes with the data stage read into the caller's buffer through the
// caller's OVERLAPPED (so it completes like a real one), which needs a
// non-empty data stage.
#include <mutex>
#include <windows.h>
#include <winusb.h>

#include <algorithm>
#include <cstring>
#include <new>
#include <vector>

#include "../../../driver/device/protocol/usb_modem.h"

namespace {

constexpr DWORD kTransferTimeoutMs = 5000;

struct Interface {
    HANDLE file;
    HANDLE event;
    std::mutex lock;  // one transfer on the wire at a time
};

// The event with its low bit set: no completion packet for this I/O.
HANDLE NoPort(HANDLE event) { return reinterpret_cast<HANDLE>(reinterpret_cast<ULONG_PTR>(event) | 1); }

bool Wait(Interface& i, OVERLAPPED& ov, DWORD* done) {
    const HANDLE file = i.file;
    if (WaitForSingleObject(i.event, kTransferTimeoutMs) != WAIT_OBJECT_0) {
        CancelIo(file);
        GetOverlappedResult(file, &ov, done, TRUE);
        return false;
    }
    return GetOverlappedResult(file, &ov, done, FALSE) != FALSE;
}

// The system resets the OVERLAPPED's event when an I/O starts; an I/O that
// ends at once needs no wait.
bool WriteAll(Interface& i, const uint8_t* p, DWORD n) {
    OVERLAPPED ov{};
    ov.hEvent = NoPort(i.event);
    DWORD done = 0;
    if (WriteFile(i.file, p, n, &done, &ov)) return done == n;
    if (GetLastError() != ERROR_IO_PENDING) return false;
    return Wait(i, ov, &done) && done == n;
}

// What the pipe holds now, up to n bytes (at least one, waiting for it).
bool ReadSome(Interface& i, uint8_t* p, DWORD n, DWORD* got) {
    OVERLAPPED ov{};
    ov.hEvent = NoPort(i.event);
    *got = 0;
    if (ReadFile(i.file, p, n, got, &ov)) return *got > 0;
    if (GetLastError() != ERROR_IO_PENDING) return false;
    return Wait(i, ov, got) && *got > 0;
}

bool ReadExact(Interface& i, uint8_t* p, DWORD n) {
    while (n > 0) {
        DWORD got = 0;
        if (!ReadSome(i, p, n, &got)) return false;
        p += got;
        n -= got;
    }
    return true;
}

// An overlapped transfer's answer: the length and the handshake are read
// here, the data stage through the caller's OVERLAPPED.
bool StartOverlappedStage(Interface& i, ULONG length, uint8_t* buffer, LPOVERLAPPED overlapped) {
    uint8_t head[3];
    if (!ReadExact(i, head, 3)) {
        SetLastError(ERROR_GEN_FAILURE);
        return false;
    }
    const DWORD n = static_cast<DWORD>(head[0] | (head[1] << 8));
    const uint8_t handshake = head[2];
    std::vector<uint8_t> rest(n > 1 ? n - 1 : 0);
    if (handshake != 0 || n - 1 > length || n <= 1) {
        if (n > 1) ReadExact(i, rest.data(), n - 1);
        SetLastError(ERROR_GEN_FAILURE);
        return false;
    }
    DWORD got = 0;
    if (!ReadFile(i.file, buffer, n - 1, &got, overlapped) && GetLastError() != ERROR_IO_PENDING) return false;
    SetLastError(ERROR_IO_PENDING);
    return false;
}

// One control transfer: setup and data out, handshake and data in.
// With overlapped, the server echoes a host-to-device data stage, and that
// stage is read through the caller's OVERLAPPED.
bool Transfer(Interface& i, const usb::SetupPacket& setup, uint8_t* buffer, ULONG length, ULONG* transferred,
              LPOVERLAPPED overlapped = nullptr) {
    std::lock_guard<std::mutex> hold(i.lock);
    const auto s = usb::EncodeSetup(setup);
    const std::size_t body = s.size() + (setup.isIn() ? 0 : length);
    std::vector<uint8_t> msg(2 + body);
    msg[0] = static_cast<uint8_t>(body);
    msg[1] = static_cast<uint8_t>((body >> 8) | (overlapped ? 0x80 : 0));
    std::memcpy(msg.data() + 2, s.data(), s.size());
    if (!setup.isIn() && length) std::memcpy(msg.data() + 2 + s.size(), buffer, length);
    if (!WriteAll(i, msg.data(), static_cast<DWORD>(msg.size()))) {
        SetLastError(ERROR_GEN_FAILURE);
        return false;
    }
    if (overlapped != nullptr) return StartOverlappedStage(i, length, buffer, overlapped);
    // The answer comes in one piece: its length, the handshake and the data
    // asked for are read at once, anything longer after that.
    std::vector<uint8_t> head(3 + (setup.isIn() ? length : 0));
    DWORD have = 0;
    while (have < 2) {
        DWORD got = 0;
        if (!ReadSome(i, head.data() + have, static_cast<DWORD>(head.size()) - have, &got)) {
            SetLastError(ERROR_GEN_FAILURE);
            return false;
        }
        have += got;
    }
    const DWORD n = static_cast<DWORD>(head[0] | (head[1] << 8));
    if (n < 1 || have - 2 > n) {
        SetLastError(ERROR_GEN_FAILURE);
        return false;
    }
    std::vector<uint8_t> reply(n);
    std::memcpy(reply.data(), head.data() + 2, have - 2);
    if (have - 2 < n && !ReadExact(i, reply.data() + (have - 2), n - (have - 2))) {
        SetLastError(ERROR_GEN_FAILURE);
        return false;
    }
    if (reply[0] != 0) {
        SetLastError(ERROR_GEN_FAILURE);  // stall
        return false;
    }
    ULONG got = 0;
    if (setup.isIn()) {
        got = static_cast<ULONG>(n - 1);
        if (got > length) got = length;
        if (got) std::memcpy(buffer, reply.data() + 1, got);
    } else {
        got = length;
    }
    if (transferred) *transferred = got;
    return true;
}

}  // namespace

extern "C" {

WINBOOL WINAPI WinUsb_Initialize(HANDLE DeviceHandle, PWINUSB_INTERFACE_HANDLE InterfaceHandle) {
    if (DeviceHandle == nullptr || DeviceHandle == INVALID_HANDLE_VALUE || InterfaceHandle == nullptr) {
        SetLastError(ERROR_INVALID_HANDLE);
        return FALSE;
    }
    HANDLE ev = CreateEventW(nullptr, TRUE, FALSE, nullptr);
    if (ev == nullptr) return FALSE;
    auto* i = new (std::nothrow) Interface;
    if (i != nullptr) {
        i->file = DeviceHandle;
        i->event = ev;
    }
    if (i == nullptr) {
        CloseHandle(ev);
        SetLastError(ERROR_NOT_ENOUGH_MEMORY);
        return FALSE;
    }
    *InterfaceHandle = i;
    return TRUE;
}

WINBOOL WINAPI WinUsb_Free(WINUSB_INTERFACE_HANDLE InterfaceHandle) {
    auto* i = static_cast<Interface*>(InterfaceHandle);
    if (i == nullptr) return FALSE;
    CloseHandle(i->event);
    delete i;
    return TRUE;
}

WINBOOL WINAPI WinUsb_ControlTransfer(WINUSB_INTERFACE_HANDLE InterfaceHandle, WINUSB_SETUP_PACKET SetupPacket,
                                      PUCHAR Buffer, ULONG BufferLength, PULONG LengthTransferred,
                                      LPOVERLAPPED Overlapped) {
    auto* i = static_cast<Interface*>(InterfaceHandle);
    if (i == nullptr || (BufferLength != 0 && Buffer == nullptr) || BufferLength < SetupPacket.Length) {
        SetLastError(ERROR_INVALID_PARAMETER);
        return FALSE;
    }
    usb::SetupPacket s{SetupPacket.RequestType, SetupPacket.Request, SetupPacket.Value, SetupPacket.Index,
                       SetupPacket.Length};
    return Transfer(*i, s, Buffer, SetupPacket.Length, LengthTransferred, Overlapped) ? TRUE : FALSE;
}

WINBOOL WINAPI WinUsb_GetDescriptor(WINUSB_INTERFACE_HANDLE InterfaceHandle, UCHAR DescriptorType, UCHAR Index,
                                    USHORT LanguageID, PUCHAR Buffer, ULONG BufferLength, PULONG LengthTransferred) {
    auto* i = static_cast<Interface*>(InterfaceHandle);
    if (i == nullptr || Buffer == nullptr || BufferLength > 0xFFFF) {
        SetLastError(ERROR_INVALID_PARAMETER);
        return FALSE;
    }
    usb::SetupPacket s{usb::kRequestTypeStandardIn, usb::kRequestGetDescriptor,
                       static_cast<uint16_t>(DescriptorType << 8 | Index), LanguageID,
                       static_cast<uint16_t>(BufferLength)};
    return Transfer(*i, s, Buffer, BufferLength, LengthTransferred) ? TRUE : FALSE;
}

}  // extern "C"
