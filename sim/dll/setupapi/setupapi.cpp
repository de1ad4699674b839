// A replacement setupapi.dll for the virtual COM port's tests (Wine answers
// no device object name): the four functions the driver calls, and failing
// stubs of those the shared test fixtures import. A device
// instance id ending in "FAIL" has no device object name.
#define _SETUPAPI_
#include <windows.h>
#include <setupapi.h>

#include <cstring>
#include <cwchar>
#include <new>
#include <string>

namespace {
struct Set {
    std::wstring id;
};
}  // namespace

extern "C" {

HDEVINFO WINAPI SetupDiCreateDeviceInfoList(const GUID*, HWND) {
    auto* s = new (std::nothrow) Set;
    if (s == nullptr) {
        SetLastError(ERROR_NOT_ENOUGH_MEMORY);
        return INVALID_HANDLE_VALUE;
    }
    return static_cast<HDEVINFO>(s);
}

WINBOOL WINAPI SetupDiDestroyDeviceInfoList(HDEVINFO set) {
    delete static_cast<Set*>(set);
    return TRUE;
}

WINBOOL WINAPI SetupDiOpenDeviceInfoW(HDEVINFO set, PCWSTR id, HWND, DWORD, PSP_DEVINFO_DATA data) {
    if (set == nullptr || set == INVALID_HANDLE_VALUE || id == nullptr || data == nullptr) {
        SetLastError(ERROR_INVALID_PARAMETER);
        return FALSE;
    }
    static_cast<Set*>(set)->id = id;
    return TRUE;
}

WINBOOL WINAPI SetupDiGetDeviceRegistryPropertyW(HDEVINFO set, PSP_DEVINFO_DATA, DWORD property, PDWORD type,
                                                 PBYTE buffer, DWORD size, PDWORD required) {
    const auto* s = static_cast<Set*>(set);
    if (s == nullptr || property != SPDRP_PHYSICAL_DEVICE_OBJECT_NAME || s->id.size() < 1 ||
        (s->id.size() >= 4 && s->id.compare(s->id.size() - 4, 4, L"FAIL") == 0)) {
        SetLastError(ERROR_INVALID_DATA);
        return FALSE;
    }
    std::wstring name = L"\\Device\\VcpSim_";
    for (wchar_t c : s->id) name += (c == L'\\') ? L'_' : c;
    const DWORD bytes = static_cast<DWORD>((name.size() + 1) * sizeof(wchar_t));
    if (required) *required = bytes;
    if (type) *type = REG_SZ;
    if (buffer == nullptr || size < bytes) {
        SetLastError(ERROR_INSUFFICIENT_BUFFER);
        return FALSE;
    }
    std::memcpy(buffer, name.c_str(), bytes);
    return TRUE;
}

// Present for other code linked into the same test programs; not served.
WINBOOL WINAPI SetupDiCreateDeviceInfoA(HDEVINFO, PCSTR, const GUID*, PCSTR, HWND, DWORD, PSP_DEVINFO_DATA) {
    SetLastError(ERROR_NOT_SUPPORTED);
    return FALSE;
}
WINBOOL WINAPI SetupDiRegisterDeviceInfo(HDEVINFO, PSP_DEVINFO_DATA, DWORD, PSP_DETSIG_CMPPROC, PVOID,
                                         PSP_DEVINFO_DATA) {
    SetLastError(ERROR_NOT_SUPPORTED);
    return FALSE;
}
WINBOOL WINAPI SetupDiCreateDeviceInterfaceA(HDEVINFO, PSP_DEVINFO_DATA, const GUID*, PCSTR, DWORD,
                                             PSP_DEVICE_INTERFACE_DATA) {
    SetLastError(ERROR_NOT_SUPPORTED);
    return FALSE;
}
WINBOOL WINAPI SetupDiRemoveDevice(HDEVINFO, PSP_DEVINFO_DATA) {
    SetLastError(ERROR_NOT_SUPPORTED);
    return FALSE;
}

}  // extern "C"
