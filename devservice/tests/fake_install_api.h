// Test replacement of the installer's seam: an in-memory COM port database,
// DiInstallDevice acting as the Ports class installer and the driver (first
// free port as PortName, the virtual COM port interface), accepted class
// install parameters and a table of DOS device names.
#pragma once

#include <map>
#include <string>
#include <vector>

#include "../device_records.h"
#include "../install_api.h"

namespace devtest {

// Keeps its COM port database in a bitmap that the port calls and the simulated driver
// installation share, so a port claimed through one is seen as taken by the other. Device keys and
// interfaces are not simulated: DiInstallDevice creates them through SetupAPI on the set it is
// given. The public fields let a test prepare a state or a failure beforehand and read the
// recorded calls afterwards.
class FakeInstallApi : public devsvc::IInstallApi {
public:
    BYTE usage[32] = {};
    std::map<std::string, std::string> dosDevices;
    std::vector<DI_FUNCTION> classParams;  // install functions of SetClassInstallParams, in order
    // Ports passed to ComDBClaimPort and ComDBReleasePort, in call order; the port DiInstallDevice
    // takes for itself shows up in the bitmap only.
    std::vector<DWORD> claimed, released;
    int installs = 0;
    // Opens minus closes, so 0 means nothing is left open, not that nothing was opened.
    int openDatabases = 0;
    bool failOpen = false;
    bool failInstall = false;  // the driver installation fails

    // Ports count from 1 and bits from 0: port 9 is byte 1, bit 0. The port must be 1 to 256,
    // since port 0 would wrap around and index far outside the array.
    bool IsClaimed(DWORD port) const { return (usage[(port - 1) / 8] >> ((port - 1) % 8)) & 1; }
    void Claim(DWORD port) { usage[(port - 1) / 8] |= static_cast<BYTE>(1u << ((port - 1) % 8)); }
    void Release(DWORD port) { usage[(port - 1) / 8] &= static_cast<BYTE>(~(1u << ((port - 1) % 8))); }

    LONG ComDBOpen(HANDLE* database) override {
        if (failOpen) {
            *database = INVALID_HANDLE_VALUE;
            SetLastError(ERROR_ACCESS_DENIED);
            return ERROR_ACCESS_DENIED;
        }
        ++openDatabases;
        *database = reinterpret_cast<HANDLE>(static_cast<uintptr_t>(0x1234));
        return ERROR_SUCCESS;
    }
    LONG ComDBClose(HANDLE) override {
        --openDatabases;
        return ERROR_SUCCESS;
    }
    LONG ComDBGetCurrentPortUsage(HANDLE, BYTE* buffer, DWORD size, ULONG, DWORD* maxPorts) override {
        // A null buffer asks for the size of the database, and maxPorts is required then; with a
        // buffer it is optional.
        if (buffer == nullptr) {
            *maxPorts = 256;
            return ERROR_SUCCESS;
        }
        for (DWORD i = 0; i < size && i < sizeof usage; ++i) buffer[i] = usage[i];
        if (maxPorts) *maxPorts = size * 8;
        return ERROR_SUCCESS;
    }
    LONG ComDBClaimPort(HANDLE, DWORD port, BOOL, BOOL* forced) override {
        // Read before the claim sets the bit, otherwise every port would be reported as already
        // taken.
        if (forced) *forced = IsClaimed(port);
        claimed.push_back(port);
        Claim(port);
        return ERROR_SUCCESS;
    }
    LONG ComDBReleasePort(HANDLE, DWORD port) override {
        released.push_back(port);
        Release(port);
        return ERROR_SUCCESS;
    }
    bool DiInstallDevice(HDEVINFO set, SP_DEVINFO_DATA* device, DWORD, BOOL* reboot) override {
        ++installs;
        if (failInstall) {
            SetLastError(ERROR_GEN_FAILURE);
            return false;
        }
        // With COM1 to COM3 claimed the search stops at 4 and the device becomes COM4.
        DWORD port = 1;
        while (port < 256 && IsClaimed(port)) ++port;
        Claim(port);
        char name[16];
        wsprintfA(name, "COM%lu", port);
        HKEY key = SetupDiCreateDevRegKeyA(set, device, DICS_FLAG_GLOBAL, 0, DIREG_DEV, nullptr, nullptr);
        if (key == static_cast<HKEY>(INVALID_HANDLE_VALUE)) return false;
        RegSetValueExA(key, "PortName", 0, REG_SZ, reinterpret_cast<const BYTE*>(name), lstrlenA(name) + 1);
        RegCloseKey(key);
        SP_DEVICE_INTERFACE_DATA ifd{};
        ifd.cbSize = sizeof ifd;
        SetupDiCreateDeviceInterfaceA(set, device, &devsvc::GUID_DEVINTERFACE_VKT_VCP, nullptr, 0, &ifd);
        *reboot = FALSE;
        return true;
    }
    BOOL SetClassInstallParams(HDEVINFO, SP_DEVINFO_DATA*, SP_CLASSINSTALL_HEADER* params, DWORD) override {
        classParams.push_back(params->InstallFunction);
        return TRUE;
    }
    DWORD QueryDosDevice(const char* name, char* target, DWORD maxChars) override {
        auto it = dosDevices.find(name);
        // The two extra characters are the NULs that end a string list: a target of 8 characters
        // needs room for 10, and less gives 0.
        if (it == dosDevices.end() || it->second.size() + 2 > maxChars) return 0;
        lstrcpynA(target, it->second.c_str(), static_cast<int>(maxChars));
        return static_cast<DWORD>(it->second.size() + 2);
    }
    BOOL DefineDosDevice(DWORD flags, const char* name, const char* target) override {
        std::string n = name;
        if (flags & DDD_REMOVE_DEFINITION) return dosDevices.erase(n) > 0;
        // Drops the 8 characters of the prefix, so a name defined as \Global\COM5 is found by
        // QueryDosDevice as COM5.
        if (n.rfind("\\Global\\", 0) == 0) n = n.substr(8);
        dosDevices[n] = target ? target : "";
        return TRUE;
    }
};

}  // namespace devtest
