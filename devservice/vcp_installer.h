// Brings the installed virtual COM ports in line with the configured USB
// modems, and removes them all on request.
#pragma once

#include <windows.h>
#include <setupapi.h>

#include <cstdint>
#include <string>
#include <vector>

#include "../platform/win/device_info_set.h"
#include "../platform/win/handles.h"
#include "install_api.h"

namespace devsvc {

constexpr const char* kVcpInfName = "vportdrv.inf";
// Setup matches a device to an INF by hardware ID, so this text has to agree with the ID listed in
// the INF. The ID itself has a single backslash; the literal escapes it.
constexpr const char* kVcpHardwareId = "vportdrv\\VirtualSerial";

// One configured USB modem.
class ConfigItem {
public:
    // Each flag is its own bit of flags_, so the two states are independent: with flags_ at 1
    // HasComPort() is true and Installed() false, with 3 both are true.
    static constexpr uint32_t kHasPort = 1;
    static constexpr uint32_t kInstalled = 2;

    explicit ConfigItem(uint32_t deviceId) : deviceId_(deviceId) {}
    uint32_t DeviceId() const { return deviceId_; }
    void SetComPort(uint32_t port);
    void SetInstalled(bool installed);
    // The port, or -1 (logged) when none is set.
    int GetComPort() const;
    bool HasComPort() const { return (flags_ & kHasPort) != 0; }
    bool Installed() const { return (flags_ & kInstalled) != 0; }

private:
    uint32_t deviceId_;
    // Zero here does not by itself mean "no port": HasComPort() looks only at the kHasPort bit, so
    // test that before relying on the number.
    uint32_t comPort_ = 0;
    uint32_t flags_ = 0;
};

// The configured USB modems, keys "0" to "255" in order.
class ConfigData {
public:
    void BuildList(const char* configKeyPath);
    int FindComPort(uint32_t port) const;
    size_t Count() const { return items_.size(); }
    // No bounds check: i must be below Count(). The reference points into items_, so it dies when
    // the vector is refilled or grows.
    ConfigItem& Item(size_t i) { return items_[i]; }

private:
    std::vector<ConfigItem> items_;
};

// The device (hardware) key of one virtual COM port.
class DeviceKey {
public:
    // Both arguments are borrowed: the set must stay open and the device element must stay in
    // place for as long as this object is used.
    DeviceKey(HDEVINFO set, SP_DEVINFO_DATA* device) : set_(set), device_(device) {}
    DeviceKey(const DeviceKey&) = delete;
    DeviceKey& operator=(const DeviceKey&) = delete;

    bool OpenHardwareKey();
    bool GetPortNumber(uint32_t* port);
    // Zero doubles as the failure result, so a stored id of 0 cannot be told from a missing one.
    uint32_t GetDeviceId();  // 0 when missing or not a REG_DWORD
    bool SetDeviceId(uint32_t id);
    void Close();

private:
    HDEVINFO set_;
    SP_DEVINFO_DATA* device_;
    win::RegKey key_;
};

// The private steps take the set and the device element together, because an SP_DEVINFO_DATA has a
// meaning only within the set it came from.
class CVcpInstaller {
public:
    // Keeps a reference to api and does not own it, so api must outlive the installer.
    explicit CVcpInstaller(IInstallApi& api) : api_(api) {}

    // "qxVKT_Renumerate" (port test off) and "qxVKT_Reinstall" (on).
    void UpdateVirtualComPorts(bool portTest);
    void RemoveAllVirtualComPorts();

    bool InstallVCP(bool portTest, const char* infName, const char* hardwareId, uint32_t port, uint32_t deviceId,
                    bool* needReboot);

private:
    void CheckComPort(HDEVINFO set, SP_DEVINFO_DATA* device);
    // Takes the set wrapper by reference, so it can change the caller's set; the other steps get a
    // plain HDEVINFO and cannot.
    bool CreateDeviceInfo(const char* infPath, win::DeviceInfoSet& set, SP_DEVINFO_DATA* device);
    bool InstallDevice(HDEVINFO set, SP_DEVINFO_DATA* device, const char* hardwareId);
    bool UpdateDevice(HDEVINFO set, SP_DEVINFO_DATA* device, bool* needReboot);
    bool SetPortInfo(HDEVINFO set, SP_DEVINFO_DATA* device, HANDLE database, uint32_t port, uint32_t deviceId,
                     bool* changed, std::string* dosTarget);
    bool ChangeComName(HDEVINFO set, SP_DEVINFO_DATA* device, HANDLE database, HKEY deviceKey, uint32_t curPort,
                       uint32_t newPort, uint32_t deviceId, std::string* dosTarget);
    bool SaveSerialMap(const char* oldName, const char* newName);
    bool SetFriendlyName(HDEVINFO set, SP_DEVINFO_DATA* device, const char* portName, uint32_t deviceId);
    void CopyPortsProfile(const char* oldName, const char* newName);
    bool BroadcastDeviceChanges(HDEVINFO set, SP_DEVINFO_DATA* device);
    bool RestartDevice(HDEVINFO set, SP_DEVINFO_DATA* device);
    bool RemoveVcpDevice(HDEVINFO set, SP_DEVINFO_DATA* device);
    bool IsComPortFree(HANDLE database, uint32_t port);
    bool IsPortHeldByOtherDevice(SP_DEVINFO_DATA* device, const char* portName);

    IInstallApi& api_;
    ConfigData config_;
};

}  // namespace devsvc
