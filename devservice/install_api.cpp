/*
 * Passes the service's device-installation calls on to Windows. The COM port database functions
 * are looked up by name in msports.dll through one shared helper, and DiInstallDevice in
 * newdev.dll, so a missing library or function becomes an error result instead of keeping the
 * program from starting. The remaining calls are linked directly and forwarded unchanged.
 */
#include "install_api.h"

#include "service_log.h"

namespace devsvc {

// The library stays loaded as long as this object lives, which keeps the returned addresses valid.
// After a failed load, the next call tries again. Null means that either the library or the
// function is missing.
FARPROC SystemInstallApi::Msports(const char* name) {
    if (!msports_) msports_.reset(LoadLibraryExA("msports.dll", nullptr, LOAD_LIBRARY_SEARCH_SYSTEM32));  // a system library
    return msports_ ? GetProcAddress(msports_.get(), name) : nullptr;
}

LONG SystemInstallApi::ComDBOpen(HANDLE* database) {
    auto fn = reinterpret_cast<LONG(WINAPI*)(HANDLE*)>(Msports("ComDBOpen"));
    // The caller's handle gets a defined value even though nothing was opened.
    if (fn == nullptr) {
        *database = INVALID_HANDLE_VALUE;
        return ERROR_PROC_NOT_FOUND;
    }
    return fn(database);
}

LONG SystemInstallApi::ComDBClose(HANDLE database) {
    auto fn = reinterpret_cast<LONG(WINAPI*)(HANDLE)>(Msports("ComDBClose"));
    return fn != nullptr ? fn(database) : ERROR_PROC_NOT_FOUND;
}

LONG SystemInstallApi::ComDBGetCurrentPortUsage(HANDLE database, BYTE* buffer, DWORD bufferSize, ULONG reportType,
                                                DWORD* maxPortsReported) {
    auto fn = reinterpret_cast<LONG(WINAPI*)(HANDLE, BYTE*, DWORD, ULONG, DWORD*)>(
        Msports("ComDBGetCurrentPortUsage"));
    // ERROR_PROC_NOT_FOUND also stands for a library that did not load. The buffer size is in
    // bytes, whatever the report type.
    return fn != nullptr ? fn(database, buffer, bufferSize, reportType, maxPortsReported) : ERROR_PROC_NOT_FOUND;
}

LONG SystemInstallApi::ComDBClaimPort(HANDLE database, DWORD port, BOOL force, BOOL* forced) {
    auto fn = reinterpret_cast<LONG(WINAPI*)(HANDLE, DWORD, BOOL, BOOL*)>(Msports("ComDBClaimPort"));
    return fn != nullptr ? fn(database, port, force, forced) : ERROR_PROC_NOT_FOUND;
}

LONG SystemInstallApi::ComDBReleasePort(HANDLE database, DWORD port) {
    auto fn = reinterpret_cast<LONG(WINAPI*)(HANDLE, DWORD)>(Msports("ComDBReleasePort"));
    return fn != nullptr ? fn(database, port) : ERROR_PROC_NOT_FOUND;
}

bool SystemInstallApi::DiInstallDevice(HDEVINFO set, SP_DEVINFO_DATA* device, DWORD flags, BOOL* needReboot) {
    // Loaded for this one call and released on return, so fn must not be kept beyond it.
    const win::Library newdev(LoadLibraryExA("newdev.dll", nullptr, LOAD_LIBRARY_SEARCH_SYSTEM32));
    if (!newdev) {
        SVC_LOG(kLogFailure, "Could not load 'newdev.dll'");
        return false;
    }
    using Fn = BOOL(WINAPI*)(HWND, HDEVINFO, PSP_DEVINFO_DATA, PSP_DRVINFO_DATA_A, DWORD, PBOOL);
    auto fn = reinterpret_cast<Fn>(GetProcAddress(newdev.get(), "DiInstallDevice"));
    bool ok = false;
    if (fn == nullptr) {
        SVC_LOG(kLogFailure, "Could not get address of proc 'DiInstallDevice'");
    } else {
        // No parent window and no driver are given; Windows then looks for the best matching
        // driver among those already installed on the system.
        ok = fn(nullptr, set, device, nullptr, flags, needReboot) != FALSE;
        if (!ok) SVC_LOG(kLogFailure, "DiInstallDevice() failed");
    }
    return ok;
}

BOOL SystemInstallApi::SetClassInstallParams(HDEVINFO set, SP_DEVINFO_DATA* device, SP_CLASSINSTALL_HEADER* params,
                                             DWORD size) {
    // The header is the first member of a larger structure chosen by the install function; size
    // must cover that whole structure.
    return SetupDiSetClassInstallParamsA(set, device, params, size);
}

DWORD SystemInstallApi::QueryDosDevice(const char* name, char* target, DWORD maxChars) {
    // Returns the number of characters stored, or 0 on failure with the reason in GetLastError.
    return QueryDosDeviceA(name, target, maxChars);
}

BOOL SystemInstallApi::DefineDosDevice(DWORD flags, const char* name, const char* target) {
    return DefineDosDeviceA(flags, name, target);
}

}  // namespace devsvc
