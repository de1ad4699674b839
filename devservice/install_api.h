// The device-installation calls of the service that a test must be able to
// replace: the COM port database (msports), DiInstallDevice (newdev), class
// install parameters and DOS device names. Production calls the system's
// functions; everything else of SetupAPI is called directly.
#pragma once

#include <windows.h>
#include <setupapi.h>

#include "../platform/win/handles.h"

namespace devsvc {

// COM port database report types.
constexpr ULONG kComDbReportBits = 0;
constexpr ULONG kComDbReportBytes = 1;

class IInstallApi {
public:
    virtual ~IInstallApi() = default;
    virtual LONG ComDBOpen(HANDLE* database) = 0;
    virtual LONG ComDBClose(HANDLE database) = 0;
    virtual LONG ComDBGetCurrentPortUsage(HANDLE database, BYTE* buffer, DWORD bufferSize, ULONG reportType,
                                          DWORD* maxPortsReported) = 0;
    virtual LONG ComDBClaimPort(HANDLE database, DWORD port, BOOL force, BOOL* forced) = 0;
    virtual LONG ComDBReleasePort(HANDLE database, DWORD port) = 0;
    // Loads "newdev.dll" and calls DiInstallDevice; logs its own failures.
    virtual bool DiInstallDevice(HDEVINFO set, SP_DEVINFO_DATA* device, DWORD flags, BOOL* needReboot) = 0;
    virtual BOOL SetClassInstallParams(HDEVINFO set, SP_DEVINFO_DATA* device, SP_CLASSINSTALL_HEADER* params,
                                       DWORD size) = 0;
    virtual DWORD QueryDosDevice(const char* name, char* target, DWORD maxChars) = 0;
    virtual BOOL DefineDosDevice(DWORD flags, const char* name, const char* target) = 0;
};

// The COM port database, opened and closed through an install api.
class ComDatabase {
public:
    explicit ComDatabase(IInstallApi& api) : api_(api) {}
    ~ComDatabase() {
        if (open_) api_.ComDBClose(h_);
    }
    ComDatabase(const ComDatabase&) = delete;
    ComDatabase& operator=(const ComDatabase&) = delete;

    LONG Open() {
        const LONG r = api_.ComDBOpen(&h_);
        open_ = r == ERROR_SUCCESS;
        return r;
    }
    HANDLE get() const { return h_; }

private:
    IInstallApi& api_;
    HANDLE h_ = INVALID_HANDLE_VALUE;
    bool open_ = false;
};

// The system's functions; msports.dll is loaded on first use.
class SystemInstallApi final : public IInstallApi {
public:
    SystemInstallApi() = default;
    ~SystemInstallApi() override = default;
    SystemInstallApi(const SystemInstallApi&) = delete;
    SystemInstallApi& operator=(const SystemInstallApi&) = delete;

    LONG ComDBOpen(HANDLE* database) override;
    LONG ComDBClose(HANDLE database) override;
    LONG ComDBGetCurrentPortUsage(HANDLE database, BYTE* buffer, DWORD bufferSize, ULONG reportType,
                                  DWORD* maxPortsReported) override;
    LONG ComDBClaimPort(HANDLE database, DWORD port, BOOL force, BOOL* forced) override;
    LONG ComDBReleasePort(HANDLE database, DWORD port) override;
    bool DiInstallDevice(HDEVINFO set, SP_DEVINFO_DATA* device, DWORD flags, BOOL* needReboot) override;
    BOOL SetClassInstallParams(HDEVINFO set, SP_DEVINFO_DATA* device, SP_CLASSINSTALL_HEADER* params,
                               DWORD size) override;
    DWORD QueryDosDevice(const char* name, char* target, DWORD maxChars) override;
    BOOL DefineDosDevice(DWORD flags, const char* name, const char* target) override;

private:
    FARPROC Msports(const char* name);
    win::Library msports_;
};

}  // namespace devsvc
