/*
 * Brings the virtual COM ports present on the machine into line with a port list kept in the
 * registry. UpdateVirtualComPorts loads the list into config_, checks the present devices against
 * it, and then installs a device for each entry with a port that no device matched. Those steps
 * depend on their order: the device check looks ports up in config_ and marks entries as
 * installed, and the install loop relies on those marks. A new device first gets whatever port
 * name the driver installation gives it; SetPortInfo and ChangeComName then move it to the
 * configured number. Removal, restart and renaming all work on a device element inside an open
 * SetupAPI device set, so that set must outlive the calls.
 */
#include "vcp_installer.h"

#include <cfgmgr32.h>
#include <newdev.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "device_records.h"
#include "service_log.h"

namespace devsvc {
namespace {

// Setup class, not an interface class: IsPortHeldByOtherDevice enumerates with it without
// DIGCF_DEVICEINTERFACE, so it also sees ports that belong to other drivers.
const GUID kPortsClass = {0x4D36E978, 0xE325, 0x11CE, {0xBF, 0xC1, 0x08, 0x00, 0x2B, 0xE1, 0x03, 0x18}};
constexpr const char* kSerialMapPath = "Hardware\\DeviceMap\\SerialComm";
// Limit for the stored bytes including the terminator. "COM256" takes 7, so ordinary names fit
// easily.
constexpr DWORD kPortNameBytes = 20;

const char* TrueFalse(bool b) { return b ? "true" : "false"; }

// PortName of a device key (at most 20 bytes); false when missing.
bool ReadPortName(HKEY key, char (&name)[kPortNameBytes + 1], DWORD* bytes) {
    // The buffer is one byte longer than the size offered to the registry and is zeroed first. The
    // registry may hold a string without its terminator, and this keeps even a full 20-byte value
    // terminated. A longer value makes the query fail and is reported like a missing one.
    std::memset(name, 0, sizeof name);
    DWORD type = 0;
    *bytes = kPortNameBytes;
    if (RegQueryValueExA(key, "PortName", nullptr, &type, reinterpret_cast<BYTE*>(name), bytes) != ERROR_SUCCESS)
        return false;
    return true;
}

// Skips three characters without looking at them, so callers must first make sure that more than
// three bytes were read. "COM12" gives 12; a name with no digits after the prefix gives 0.
uint32_t PortNumberOf(const char* portName) { return static_cast<uint32_t>(std::strtoul(portName + 3, nullptr, 10)); }

}  // namespace

// ConfigItem / ConfigData

void ConfigItem::SetComPort(uint32_t port) {
    // Port 0 means "no port". The number and the kHasPort flag change together, so GetComPort
    // never hands out a 0 as a real port.
    comPort_ = port;
    if (port != 0)
        flags_ |= kHasPort;
    else
        flags_ &= ~kHasPort;
}

// CheckComPort sets this mark once a present device matches the entry; UpdateVirtualComPorts skips
// marked entries when it installs.
void ConfigItem::SetInstalled(bool installed) {
    if (installed)
        flags_ |= kInstalled;
    else
        flags_ &= ~kInstalled;
}

// Callers test HasComPort() first. Without a port the result is -1, which would turn into
// 4294967295 in the unsigned comparisons and arguments used elsewhere.
int ConfigItem::GetComPort() const {
    if (!HasComPort()) {
        SVC_LOG(kLogFailure, "invalid call to GetComPort()");
        return -1;
    }
    return static_cast<int>(comPort_);
}

void ConfigData::BuildList(const char* configKeyPath) {
    // Clearing comes before the open, so a key that cannot be opened leaves an empty list rather
    // than the previous one. With an empty list, CheckComPort finds no match and removes each
    // device whose port number it can read.
    items_.clear();
    win::RegKey config;
    // Names the 32-bit registry view explicitly, so 32-bit and 64-bit builds read the same key.
    if (config.open(HKEY_LOCAL_MACHINE, configKeyPath, KEY_READ | KEY_WOW64_32KEY) != ERROR_SUCCESS) return;
    // Entries are subkeys named "0" to "255". Gaps are allowed: a missing number is skipped and
    // the search goes on.
    for (int i = 0; i <= 255; ++i) {
        char name[8];
        std::snprintf(name, sizeof name, "%d", i);
        win::RegKey sub;
        if (sub.open(config.get(), name, KEY_READ) != ERROR_SUCCESS) continue;
        DWORD type = 0, id = 0, size = sizeof id;
        // An entry counts only if its id is a DWORD of exactly four bytes; otherwise the whole
        // subkey is ignored.
        if (RegQueryValueExA(sub.get(), "USB-Id", nullptr, &type, reinterpret_cast<BYTE*>(&id), &size) == ERROR_SUCCESS &&
            type == REG_DWORD && size == sizeof id) {
            ConfigItem item(id);
            DWORD port = 0;
            // The previous query overwrote size with the length it returned, so it is set again
            // before the next one.
            size = sizeof port;
            // A missing, malformed or zero port does not drop the entry. It stays in the list
            // without a port, and is then neither matched by FindComPort nor installed.
            if (RegQueryValueExA(sub.get(), "SerialPort", nullptr, &type, reinterpret_cast<BYTE*>(&port), &size) ==
                    ERROR_SUCCESS &&
                type == REG_DWORD && size == sizeof port && port != 0)
                item.SetComPort(port);
            SVC_LOG(kLogInfo, "ConfigData found (deviceId=%04lx, comPort=%d)", id,
                    item.HasComPort() ? static_cast<int>(port) : 0);
            items_.push_back(item);
        }
    }
}

// Returns the index of the first entry with this port, or -1. Testing HasComPort() first keeps
// GetComPort from logging a failure for each entry without a port.
int ConfigData::FindComPort(uint32_t port) const {
    for (size_t i = 0; i < items_.size(); ++i)
        if (items_[i].HasComPort() && static_cast<uint32_t>(items_[i].GetComPort()) == port) return static_cast<int>(i);
    return -1;
}

// DeviceKey

void DeviceKey::Close() { key_.reset(); }

// One object holds at most one open key: a second open is refused until Close() is called.
// DIREG_DEV selects the device's hardware key, where PortName and DeviceId are stored, and write
// access is needed for SetDeviceId.
bool DeviceKey::OpenHardwareKey() {
    if (key_) {
        SVC_LOG(kLogFailure, "OpenHardwareKey() called with open hardwarekey");
        return false;
    }
    key_.reset(SetupDiOpenDevRegKey(set_, device_, DICS_FLAG_GLOBAL, 0, DIREG_DEV, KEY_READ | KEY_WRITE));
    if (!key_) {
        SVC_LOG(kLogFailure, "SetupDiOpenDevRegKey() failed (code=%lu)", GetLastError());
        return false;
    }
    return true;
}

// Writes *port only on success; on failure the caller's value stays as it was.
bool DeviceKey::GetPortNumber(uint32_t* port) {
    if (!key_) {
        SVC_LOG(kLogFailure, "GetPortNumber() called with invalid key");
        return false;
    }
    char name[kPortNameBytes + 1];
    DWORD bytes = 0;
    if (!ReadPortName(key_.get(), name, &bytes)) {
        SVC_LOG(kLogFailure, "RegKey: PortName not found");
        return false;
    }
    if (bytes <= 3) {
        SVC_LOG(kLogFailure, "invalid portname '%s'", name);
        return false;
    }
    *port = PortNumberOf(name);
    return true;
}

// 0 stands for a closed key as well as for a missing or malformed value. CheckComPort compares the
// result with the configured id, so a device that has no id yet is given one when the configured
// id is not 0.
uint32_t DeviceKey::GetDeviceId() {
    if (!key_) {
        SVC_LOG(kLogFailure, "GetDeviceId() called with invalid key");
        return 0;
    }
    DWORD type = 0, id = 0, size = sizeof id;
    if (RegQueryValueExA(key_.get(), "DeviceId", nullptr, &type, reinterpret_cast<BYTE*>(&id), &size) != ERROR_SUCCESS ||
        type != REG_DWORD || size != sizeof id)
        return 0;
    return id;
}

bool DeviceKey::SetDeviceId(uint32_t id) {
    if (!key_) {
        SVC_LOG(kLogFailure, "SetDeviceId() called with invalid key");
        return false;
    }
    DWORD data = id;
    if (RegSetValueExA(key_.get(), "DeviceId", 0, REG_DWORD, reinterpret_cast<const BYTE*>(&data), sizeof data) !=
        ERROR_SUCCESS) {
        SVC_LOG(kLogFailure, "could not set value for 'DeviceId'");
        return false;
    }
    return true;
}

// CVcpInstaller

void CVcpInstaller::UpdateVirtualComPorts(bool portTest) {
    // Builds fresh entries, so no installed mark from an earlier run survives.
    config_.BuildList(kConfigKeyPath);
    // DIGCF_PRESENT limits the set to devices that are there now. Devices known to the system but
    // not present are neither checked nor removed.
    if (const win::DeviceInfoSet set{SetupDiGetClassDevsA(&GUID_DEVINTERFACE_VKT_VCP, nullptr, nullptr,
                                                           DIGCF_DEVICEINTERFACE | DIGCF_PRESENT)}) {
        SP_DEVINFO_DATA device{};
        // SetupAPI checks cbSize, and the enumeration fails at the first index if it is not set.
        device.cbSize = sizeof device;
        for (DWORD i = 0; SetupDiEnumDeviceInfo(set.get(), i, &device); ++i) CheckComPort(set.get(), &device);
    }
    for (size_t i = 0; i < config_.Count(); ++i) {
        ConfigItem& item = config_.Item(i);
        if (!item.HasComPort() || item.Installed()) continue;
        bool reboot = false;
        InstallVCP(portTest, kVcpInfName, kVcpHardwareId, static_cast<uint32_t>(item.GetComPort()), item.DeviceId(),
                   &reboot);
    }
}

// Does not consult the configuration: each present device with this interface is removed,
// configured or not.
void CVcpInstaller::RemoveAllVirtualComPorts() {
    const win::DeviceInfoSet set(
        SetupDiGetClassDevsA(&GUID_DEVINTERFACE_VKT_VCP, nullptr, nullptr, DIGCF_DEVICEINTERFACE | DIGCF_PRESENT));
    if (!set) return;
    SP_DEVINFO_DATA device{};
    device.cbSize = sizeof device;
    for (DWORD i = 0; SetupDiEnumDeviceInfo(set.get(), i, &device); ++i) RemoveVcpDevice(set.get(), &device);
}

// Matches by port number, not by id. A device whose key or port name cannot be read is left alone,
// and no entry is marked for it.
void CVcpInstaller::CheckComPort(HDEVINFO set, SP_DEVINFO_DATA* device) {
    DeviceKey key(set, device);
    if (!key.OpenHardwareKey()) {
        SVC_LOG(kLogFailure, "could not open hardware key");
        return;
    }
    uint32_t port = 0;
    if (!key.GetPortNumber(&port)) {
        SVC_LOG(kLogFailure, "Could not get portNumber");
        return;
    }
    uint32_t id = key.GetDeviceId();
    SVC_LOG(kLogInfo, "vportdrv 'COM%u' found (deviceId=%04x)", port, id);
    int index = config_.FindComPort(port);
    if (index < 0) {
        // The key is closed first so that this code holds no handle to a registry key that belongs
        // to the device being removed.
        key.Close();
        RemoveVcpDevice(set, device);
        SVC_LOG(kLogInfo, "- removed");
        return;
    }
    ConfigItem& item = config_.Item(static_cast<size_t>(index));
    // Example: the entry for COM7 has id 0102 and the device on COM7 has 0101. The device keeps
    // its port, gets 0102 in its key and in its friendly name, and is restarted so that it starts
    // again with the changed key.
    if (item.DeviceId() == id) {
        SVC_LOG(kLogInfo, "- already correct configured (port: %u, deviceId: %04x)", port, id);
    } else if (key.SetDeviceId(item.DeviceId())) {
        SVC_LOG(kLogInfo, "- deviceId changed to %04x", item.DeviceId());
        char name[20];
        std::snprintf(name, sizeof name, "COM%u", port);
        SetFriendlyName(set, device, name, item.DeviceId());
        RestartDevice(set, device);
    } else {
        SVC_LOG(kLogFailure, "could not set value for 'DeviceId'");
    }
    // Marked even when writing the id failed. The port exists, and without the mark the install
    // loop would create a second device for the same number.
    item.SetInstalled(true);
}

bool CVcpInstaller::InstallVCP(bool portTest, const char* infName, const char* hardwareId, uint32_t port,
                               uint32_t deviceId, bool* needReboot) {
    SVC_LOG(kLogInfo, "> %s( %s, %s, %u, %u, %p)", "InstallVCP", infName ? infName : "(null)",
            hardwareId ? hardwareId : "(null)", port, deviceId, static_cast<void*>(needReboot));
    if (infName == nullptr || infName[0] == '\0' || hardwareId == nullptr || hardwareId[0] == '\0') {
        SVC_LOG(kLogFailure, "invalid args to InstallDevice");
        return false;
    }
    char infPath[MAX_PATH];
    // Resolves the name against the current directory, because SetupAPI looks for a bare INF name
    // in the system's INF search path. If the buffer is too small, the call returns the size it
    // needs, hence the check for n >= sizeof infPath.
    DWORD n = GetFullPathNameA(infName, sizeof infPath, infPath, nullptr);
    if (n == 0 || n >= sizeof infPath) {
        SVC_LOG(kLogFailure, "Could not get full path name of INF '%s'", infName);
        return false;
    }
    win::DeviceInfoSet set;
    ComDatabase database(api_);
    if (database.Open() != ERROR_SUCCESS) {
        SVC_LOG(kLogFailure, "could not open ComDB");
        return false;
    }
    bool result = false;
    bool reboot = false;
    SP_DEVINFO_DATA device{};
    device.cbSize = sizeof device;
    // Each step of this chain runs only if the one before it succeeded. With portTest false, a
    // number already marked in the port database does not stop the installation, and ChangeComName
    // later claims it by force.
    if (portTest && !IsComPortFree(database.get(), port)) {
        SVC_LOG(kLogFailure, "Port %u already in ComDB", port);
    } else if (!CreateDeviceInfo(infPath, set, &device)) {
        SVC_LOG(kLogFailure, "Could not create device info");
    } else if (!InstallDevice(set.get(), &device, hardwareId)) {
        SVC_LOG(kLogFailure, "Could not register the device");
    } else if (!UpdateDevice(set.get(), &device, &reboot)) {
        // No half-registered device stays behind.
        SVC_LOG(kLogFailure, "Could not install the device's driver (code=%lu)", GetLastError());
        // Only this branch needs a removal: a device that failed earlier existed in the set but
        // had not been registered. The error code is logged first, since this call may overwrite
        // it.
        if (!SetupDiCallClassInstaller(DIF_REMOVE, set.get(), &device))
            SVC_LOG(kLogFailure, "Could not remove the device");
    } else {
        bool changed = false;
        std::string target;
        // The two outputs tell what is left to do: changed means that the port was renamed, and
        // target holds the device path behind the old DOS name, or is empty if there was none.
        SetPortInfo(set.get(), &device, database.get(), port, deviceId, &changed, &target);
        if (changed && !target.empty()) {
            char dosName[128];
            std::snprintf(dosName, sizeof dosName, "\\Global\\COM%u", port);
            // ChangeComName removed the old link, so the new name is pointed at the same device
            // path, for example COM12 at what COM5 named. That makes the port reachable without a
            // restart, which is the fallback. The path is already a native one, so
            // DDD_RAW_TARGET_PATH keeps it from being converted.
            if (api_.DefineDosDevice(DDD_RAW_TARGET_PATH, dosName, target.c_str())) {
                SVC_LOG(kLogInfo, "DefineDosDevice(\"%s\",\"%s\") succeeded", dosName, target.c_str());
            } else {
                SVC_LOG(kLogFailure, "DefineDosDevice(\"%s\",\"%s\") failed (code=%lu)", dosName, target.c_str(),
                        GetLastError());
                SVC_LOG(kLogInfo, "RestartDevice");
                RestartDevice(set.get(), &device);
            }
        } else if (changed) {
            SVC_LOG(kLogInfo, "RestartDevice");
            RestartDevice(set.get(), &device);
        }
        result = true;
    }
    // *needReboot is written only on success, and the pointer may be null.
    if (result && needReboot != nullptr) *needReboot = reboot;
    SVC_LOG(kLogInfo, "< %s: %s", "InstallVCP", TrueFalse(result));
    return result;
}

// The INF supplies the class for both the set and the new element, and DICD_GENERATE_ID makes a
// unique instance id. The element exists only in the set until InstallDevice registers it. The set
// is passed by reference because it is created here; the caller owns it.
bool CVcpInstaller::CreateDeviceInfo(const char* infPath, win::DeviceInfoSet& set, SP_DEVINFO_DATA* device) {
    GUID classGuid{};
    char className[MAX_CLASS_NAME_LEN] = {};
    if (!SetupDiGetINFClassA(infPath, &classGuid, className, MAX_CLASS_NAME_LEN, nullptr)) {
        SVC_LOG(kLogFailure, "SetupDiGetINFClassA( %s ) failed", infPath);
        return false;
    }
    set.reset(SetupDiCreateDeviceInfoList(&classGuid, nullptr));
    if (!set) {
        SVC_LOG(kLogFailure, "SetupDiCreateDeviceInfoList() failed");
        return false;
    }
    if (!SetupDiCreateDeviceInfoA(set.get(), className, &classGuid, nullptr, nullptr, DICD_GENERATE_ID, device)) {
        SVC_LOG(kLogFailure, "SetupDiCreateDeviceInfo(%s) failed (code=%lu)", className, GetLastError());
        set.reset();
        return false;
    }
    return true;
}

bool CVcpInstaller::InstallDevice(HDEVINFO set, SP_DEVINFO_DATA* device, const char* hardwareId) {
    if (hardwareId == nullptr || hardwareId[0] == '\0') {
        SVC_LOG(kLogFailure, "empty hwid");
        return false;
    }
    // The hardware id property is a list of strings closed by an extra zero, so two zero bytes
    // follow the text. An id of 10 characters is written as 12 bytes, and the longest allowed,
    // 256, fills the buffer exactly.
    char ids[256 + 2] = {};
    size_t len = std::strlen(hardwareId);
    if (len > 256) {
        SVC_LOG(kLogFailure, "Could not copy hwid");
        return false;
    }
    std::memcpy(ids, hardwareId, len);
    if (!SetupDiSetDeviceRegistryPropertyA(set, device, SPDRP_HARDWAREID, reinterpret_cast<const BYTE*>(ids),
                                           static_cast<DWORD>(len + 2))) {
        SVC_LOG(kLogFailure, "SetupDiSetDeviceRegistryPropertyA() failed");
        return false;
    }
    // The hardware id must be in place before this, because the driver installation that follows
    // finds its driver by that id.
    if (!SetupDiCallClassInstaller(DIF_REGISTERDEVICE, set, device)) {
        SVC_LOG(kLogFailure, "SetupDiCallClassInstaller( DIF_REGISTERDEVICE ) failed");
        return false;
    }
    return true;
}

bool CVcpInstaller::UpdateDevice(HDEVINFO set, SP_DEVINFO_DATA* device, bool* needReboot) {
    BOOL reboot = FALSE;
    bool ok = api_.DiInstallDevice(set, device, DIIDFLAG_NOFINISHINSTALLUI, &reboot);
    *needReboot = ok && reboot != FALSE;
    return ok;
}

bool CVcpInstaller::SetPortInfo(HDEVINFO set, SP_DEVINFO_DATA* device, HANDLE database, uint32_t port,
                                uint32_t deviceId, bool* changed, std::string* dosTarget) {
    SVC_LOG(kLogInfo, "> %s( devInfoSet=%p, devInfoData=%p, portNum=%u, deviceId=%04x)", "SetPortInfo",
            static_cast<void*>(set), static_cast<void*>(device), port, deviceId);
    *changed = false;
    // Both outputs are reset before the first return, so InstallVCP can test them after a failure
    // too.
    dosTarget->clear();
    const win::RegKey key(SetupDiOpenDevRegKey(set, device, DICS_FLAG_GLOBAL, 0, DIREG_DEV, KEY_READ | KEY_WRITE));
    if (!key) {
        SVC_LOG(kLogFailure, "no write privileges in registry, error %lu", GetLastError());
        return false;
    }
    bool result = false;
    char name[kPortNameBytes + 1];
    DWORD bytes = 0;
    if (!ReadPortName(key.get(), name, &bytes)) {
        SVC_LOG(kLogFailure, "Value 'PortName' under device key not found");
    } else if (bytes <= 3) {
        SVC_LOG(kLogFailure, "Invalid PortName: %s", name);
    } else {
        SVC_LOG(kLogInfo, "Installed Port '%s' found", name);
        uint32_t current = PortNumberOf(name);
        bool renamed = true;
        // The device may already have the wanted number. Then only its friendly name and id are
        // written, and *changed stays false, so no link or restart is needed.
        if (current == port) {
            SetFriendlyName(set, device, name, deviceId);
        } else {
            renamed = ChangeComName(set, device, database, key.get(), current, port, deviceId, dosTarget);
            *changed = renamed;
        }
        // The result is true only if the id was stored. *changed may be true while the result is
        // false, when the rename worked but this write failed.
        DWORD data = deviceId;
        if (!renamed) {
            // The port keeps its number; no id is written for a port that stands for no modem.
        } else if (RegSetValueExA(key.get(), "DeviceId", 0, REG_DWORD, reinterpret_cast<const BYTE*>(&data),
                                  sizeof data) != ERROR_SUCCESS) {
            SVC_LOG(kLogFailure, "could not set value for 'DeviceId'");
        } else {
            result = true;
        }
    }
    SVC_LOG(kLogInfo, "< %s: %s", "SetPortInfo", TrueFalse(result));
    return result;
}

// Moves a port to a new number in each place that records it: DOS link, serial map, port database,
// friendly name, port settings and PortName. The check for another holder comes before any of
// these, so a refusal leaves the old name intact. The new DOS link is not made here; InstallVCP
// does that from *dosTarget.
bool CVcpInstaller::ChangeComName(HDEVINFO set, SP_DEVINFO_DATA* device, HANDLE database, HKEY deviceKey,
                                  uint32_t curPort, uint32_t newPort, uint32_t deviceId, std::string* dosTarget) {
    SVC_LOG(kLogInfo, "> %s( devInfoSet=%p, devInfoData=%p, deviceKey=%p, curPort=%u, newPort=%u, deviceId=%04x)",
            "ChangeComName", static_cast<void*>(set), static_cast<void*>(device), static_cast<void*>(deviceKey),
            curPort, newPort, deviceId);
    if (curPort == newPort) return true;
    char oldName[20], newName[20];
    std::snprintf(oldName, sizeof oldName, "COM%u", curPort);
    std::snprintf(newName, sizeof newName, "COM%u", newPort);

    // Never take a number that another device holds.
    if (IsPortHeldByOtherDevice(device, newName)) {
        SVC_LOG(kLogFailure, "%s is held by another device, %s keeps its name", newName, oldName);
        SVC_LOG(kLogInfo, "< %s: %s", "ChangeComName", "false");
        return false;
    }

    char target[81] = {};
    if (api_.QueryDosDevice(oldName, target, 80) != 0) {
        SVC_LOG(kLogInfo, "symbolic name for %s is %s", oldName, target);
        if (api_.QueryDosDevice(oldName, target, 80) == 0) {
            SVC_LOG(kLogFailure, "second call to QueryDosDevice() failed");
            return false;
        }
        *dosTarget = target;
        // The target must be saved before this call, since the link is the only place it is read
        // from. A failed removal is logged and the rename goes on.
        BOOL removed = api_.DefineDosDevice(DDD_REMOVE_DEFINITION, oldName, nullptr);
        SVC_LOG(kLogInfo, "DefineDosDevice(REMOVE, \"%s\") -> %s", oldName, removed ? "TRUE" : "FALSE");
    } else {
        // *dosTarget stays empty here, which makes InstallVCP restart the device instead of
        // defining a link.
        SVC_LOG(kLogInfo, "symbolic name does not exitst!");
    }
    SaveSerialMap(oldName, newName);
    // Without a database handle the rename still goes ahead. The claim is forced because the
    // number may still be marked as used although no present device holds it.
    if (database != INVALID_HANDLE_VALUE && database != nullptr) {
        api_.ComDBReleasePort(database, curPort);
        BOOL forced = FALSE;
        api_.ComDBClaimPort(database, newPort, TRUE, &forced);
    }
    SetFriendlyName(set, device, newName, deviceId);
    CopyPortsProfile(oldName, newName);
    // The length includes the terminator, so "COM12" is stored as 6 bytes; ReadPortName's callers
    // judge the name by this byte count.
    RegSetValueExA(deviceKey, "PortName", 0, REG_SZ, reinterpret_cast<const BYTE*>(newName),
                   static_cast<DWORD>(std::strlen(newName) + 1));
    BroadcastDeviceChanges(set, device);
    SVC_LOG(kLogInfo, "< %s: %s", "ChangeComName", "true");
    return true;
}

// In this map the value name is the driver's device name and the data is the COM name. The entry
// is therefore found by its data, and only the data is replaced. Returns false if no entry holds
// oldName.
bool CVcpInstaller::SaveSerialMap(const char* oldName, const char* newName) {
    win::RegKey key;
    if (key.open(HKEY_LOCAL_MACHINE, kSerialMapPath, KEY_READ | KEY_WRITE) != ERROR_SUCCESS) {
        SVC_LOG(kLogFailure, "could not open key 'Hardware\\DeviceMap\\SerialComm'");
        return false;
    }
    bool saved = false;
    for (DWORD i = 0;; ++i) {
        char name[82] = {};
        BYTE data[82] = {};
        // Each call overwrites the sizes, so they are set again on each pass. The zeroed buffers
        // are one byte longer than the sizes given, so strcmp finds an end even if the data has no
        // terminator.
        DWORD nameChars = 81, dataBytes = 81, type = 0;
        LONG r = RegEnumValueA(key.get(), i, name, &nameChars, nullptr, &type, data, &dataBytes);
        // An entry too long for the buffers is skipped; the index still advances, so the loop
        // cannot stick on it.
        if (r == ERROR_MORE_DATA) continue;
        if (r != ERROR_SUCCESS) break;
        if (type == REG_SZ && std::strcmp(reinterpret_cast<char*>(data), oldName) == 0) {
            RegSetValueExA(key.get(), name, 0, REG_SZ, reinterpret_cast<const BYTE*>(newName),
                           static_cast<DWORD>(std::strlen(newName) + 1));
            saved = true;
            break;
        }
    }
    return saved;
}

bool CVcpInstaller::SetFriendlyName(HDEVINFO set, SP_DEVINFO_DATA* device, const char* portName, uint32_t deviceId) {
    char friendly[256];
    // The id is printed with at least four hex digits: id 0x1a on COM12 ends in "001a (COM12)".
    std::snprintf(friendly, sizeof friendly, "Morvane VCP for qxVKT USB %04x (%s)", deviceId, portName);
    if (!SetupDiSetDeviceRegistryPropertyA(set, device, SPDRP_FRIENDLYNAME, reinterpret_cast<const BYTE*>(friendly),
                                           static_cast<DWORD>(std::strlen(friendly) + 1))) {
        SVC_LOG(kLogFailure, "SetupDiSetDeviceRegistryProperty(SPDRP_FRIENDLYNAME, \"%s\") failed (code = %lu)",
                friendly, GetLastError());
        return false;
    }
    return true;
}

// Moves the line settings from "COM5:" to "COM12:", for instance. They are read before the old
// entry goes, and a port without settings gets 9600,n,8,1. Writing a null string deletes the old
// entry.
void CVcpInstaller::CopyPortsProfile(const char* oldName, const char* newName) {
    char oldEntry[24], newEntry[24], settings[81] = {};
    std::snprintf(oldEntry, sizeof oldEntry, "%s:", oldName);
    std::snprintf(newEntry, sizeof newEntry, "%s:", newName);
    GetProfileStringA("Ports", oldEntry, "", settings, 80);
    WriteProfileStringA("Ports", newEntry, settings[0] != '\0' ? settings : "9600,n,8,1");
    WriteProfileStringA("Ports", oldEntry, nullptr);
}

bool CVcpInstaller::BroadcastDeviceChanges(HDEVINFO set, SP_DEVINFO_DATA* device) {
    SVC_LOG(kLogInfo, ">>BroadcastDeviceChanges");
    SP_DEVINSTALL_PARAMS_A params{};
    params.cbSize = sizeof params;
    bool ok = false;
    // The current parameters are fetched first so that adding one flag keeps the others.
    if (!SetupDiGetDeviceInstallParamsA(set, device, &params)) {
        SVC_LOG(kLogFailure, "SetupDiGetDeviceInstallParams() failed (code=%lu)", GetLastError());
    } else {
        params.Flags |= DI_PROPERTIES_CHANGE;
        ok = SetupDiSetDeviceInstallParamsA(set, device, &params) != FALSE;
        if (!ok)
            SVC_LOG(kLogFailure, "SetupDiSetDeviceInstallParams(DI_PROPERTIES_CHANGE) failed (code=%lu)",
                    GetLastError());
    }
    SVC_LOG(kLogInfo, "<< BroadcastDeviceChanges");
    return ok;
}

// DICS_PROPCHANGE has the device stopped and started again. The parameters must be attached to the
// element first, because the class installer reads them from there. HwProfile 0 with the
// config-specific scope means the current hardware profile.
bool CVcpInstaller::RestartDevice(HDEVINFO set, SP_DEVINFO_DATA* device) {
    SP_PROPCHANGE_PARAMS params{};
    // This is the size of the header alone; the size of the whole structure goes to
    // SetClassInstallParams separately.
    params.ClassInstallHeader.cbSize = sizeof(SP_CLASSINSTALL_HEADER);
    params.ClassInstallHeader.InstallFunction = DIF_PROPERTYCHANGE;
    params.StateChange = DICS_PROPCHANGE;
    params.Scope = DICS_FLAG_CONFIGSPECIFIC;
    params.HwProfile = 0;
    if (!api_.SetClassInstallParams(set, device, &params.ClassInstallHeader, sizeof params)) {
        SVC_LOG(kLogFailure, "SetupDiSetClassInstallParams() failed (code=%lu)", GetLastError());
        return false;
    }
    if (!SetupDiCallClassInstaller(DIF_PROPERTYCHANGE, set, device)) {
        SVC_LOG(kLogFailure, "SetupDiCallClassInstaller() failed (code=%lu)", GetLastError());
        return false;
    }
    return true;
}

bool CVcpInstaller::RemoveVcpDevice(HDEVINFO set, SP_DEVINFO_DATA* device) {
    SP_DEVINFO_LIST_DETAIL_DATA_A list{};
    list.cbSize = sizeof list;
    HMACHINE machine = nullptr;
    // A null machine handle means the local computer, so a failed query falls back to that.
    if (SetupDiGetDeviceInfoListDetailA(set, &list)) machine = list.RemoteMachineHandle;
    char instanceId[200] = {};
    // The id text is not used further; the lookup serves as a test that the device node can still
    // be reached before removal starts.
    if (CM_Get_Device_ID_ExA(device->DevInst, instanceId, sizeof instanceId, 0, machine) != CR_SUCCESS) return false;
    SP_REMOVEDEVICE_PARAMS params{};
    params.ClassInstallHeader.cbSize = sizeof(SP_CLASSINSTALL_HEADER);
    params.ClassInstallHeader.InstallFunction = DIF_REMOVE;
    // Removes the device from all hardware profiles, not just the current one.
    params.Scope = DI_REMOVEDEVICE_GLOBAL;
    params.HwProfile = 0;
    api_.SetClassInstallParams(set, device, &params.ClassInstallHeader, sizeof params);
    return SetupDiCallClassInstaller(DIF_REMOVE, set, device) != FALSE;
}

// Answers "free" when there is no database or its usage cannot be read, so only a readable
// database can block an installation.
bool CVcpInstaller::IsComPortFree(HANDLE database, uint32_t port) {
    if (database == INVALID_HANDLE_VALUE || database == nullptr) return true;
    // Ports outside the 32-byte map (1 to 256) count as taken.
    if (port == 0 || port > 256) return false;
    BYTE bits[32] = {};
    DWORD reported = 0;
    if (api_.ComDBGetCurrentPortUsage(database, bits, sizeof bits, kComDbReportBits, &reported) != ERROR_SUCCESS)
        return true;
    // Port 1 is bit 0 of byte 0. Port 12 gives byte 11 / 8 = 1 and bit 11 % 8 = 3, and port 256 is
    // the top bit of byte 31.
    return (bits[(port - 1) / 8] & (1u << ((port - 1) % 8))) == 0;
}

// Looks at the names the present devices carry in their own keys, so it does not depend on the
// port database. Devices whose key or name cannot be read count as not holding the port.
bool CVcpInstaller::IsPortHeldByOtherDevice(SP_DEVINFO_DATA* device, const char* portName) {
    bool held = false;
    if (const win::DeviceInfoSet ports{SetupDiGetClassDevsA(&kPortsClass, nullptr, nullptr, DIGCF_PRESENT)}) {
        SP_DEVINFO_DATA other{};
        other.cbSize = sizeof other;
        for (DWORD i = 0; !held && SetupDiEnumDeviceInfo(ports.get(), i, &other); ++i) {
            // The device being renamed can appear in this separate set as well; comparing DevInst
            // recognises it there, so it does not block itself.
            if (other.DevInst == device->DevInst) continue;
            const win::RegKey key(SetupDiOpenDevRegKey(ports.get(), &other, DICS_FLAG_GLOBAL, 0, DIREG_DEV, KEY_READ));
            if (!key) continue;
            char name[kPortNameBytes + 1];
            DWORD bytes = 0;
            held = ReadPortName(key.get(), name, &bytes) && _stricmp(name, portName) == 0;
        }
    }
    return held;
}

}  // namespace devsvc
