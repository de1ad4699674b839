// The control-hosting entry points of the system's atl.dll, which mingw's
// headers do not declare (and whose import library the i686 toolchain lacks:
// the build makes one from atl.def).
#pragma once

#include <windows.h>
#include <ole2.h>

extern "C" {
BOOL WINAPI AtlAxWinInit();
HRESULT WINAPI AtlAxGetControl(HWND window, IUnknown** control);
HRESULT WINAPI AtlAxGetHost(HWND window, IUnknown** host);
HRESULT WINAPI AtlAxAttachControl(IUnknown* control, HWND window, IUnknown** container);
HRESULT WINAPI AtlAxCreateControl(LPCOLESTR name, HWND window, IStream* stream, IUnknown** container);
HWND WINAPI AtlAxCreateDialogW(HINSTANCE instance, LPCWSTR name, HWND owner, DLGPROC proc, LPARAM param);
}

namespace ax {

// The window class of atl.dll's host windows.
inline constexpr const wchar_t* kHostWindowClass = L"AtlAxWin";

// Registers the host window class once per process; true when it exists.
bool EnsureAtlHosting();

// The control hosted in a host window, or null for any other window.
IUnknown* HostedControl(HWND window);

}  // namespace ax
