// The four WinUSB entry points, taken from winusb.dll at run time.
#pragma once

#include <windows.h>
#include <winusb.h>

namespace win {

struct WinUsbFunctions {
    BOOL(WINAPI* Initialize)(HANDLE, PWINUSB_INTERFACE_HANDLE) = nullptr;
    BOOL(WINAPI* Free)(WINUSB_INTERFACE_HANDLE) = nullptr;
    BOOL(WINAPI* GetDescriptor)(WINUSB_INTERFACE_HANDLE, UCHAR, UCHAR, USHORT, PUCHAR, ULONG, PULONG) = nullptr;
    BOOL(WINAPI* ControlTransfer)(WINUSB_INTERFACE_HANDLE, WINUSB_SETUP_PACKET, PUCHAR, ULONG, PULONG,
                                  LPOVERLAPPED) = nullptr;
};

namespace detail {
template <class T>
bool Resolve(HMODULE m, const char* name, T& fn) {
    fn = reinterpret_cast<T>(reinterpret_cast<void*>(GetProcAddress(m, name)));
    return fn != nullptr;
}
}  // namespace detail

// Loads winusb.dll from the system folder (never from the application's or
// the current folder) and fills `out`; the module for the caller to free, or
// null (nothing kept, `out` empty) when the library or one of the four is
// missing.
inline HMODULE LoadWinUsb(WinUsbFunctions& out) {
    out = {};
    HMODULE m = LoadLibraryExA("winusb.dll", nullptr, LOAD_LIBRARY_SEARCH_SYSTEM32);
    if (m == nullptr) return nullptr;
    WinUsbFunctions f;
    if (!detail::Resolve(m, "WinUsb_Initialize", f.Initialize) || !detail::Resolve(m, "WinUsb_Free", f.Free) ||
        !detail::Resolve(m, "WinUsb_GetDescriptor", f.GetDescriptor) ||
        !detail::Resolve(m, "WinUsb_ControlTransfer", f.ControlTransfer)) {
        FreeLibrary(m);
        return nullptr;
    }
    out = f;
    return m;
}

}  // namespace win
