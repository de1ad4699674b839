/*
 * Creates, lists and removes Ports-class devices through SetupAPI, so that tests work on real
 * device entries without hardware. A device is registered first, then gets its interface, which is
 * marked as enabled, and last the values in its device key. The instance id returned by the
 * creation ties the calls together: lookups go through the devices that expose an interface and
 * compare that id. Device information sets are destroyed before a function returns, so the calls
 * share nothing but the system's device database.
 */
#include "test_devices.h"

#include <cstdio>
#include <cstring>

namespace devtest {
namespace {

const GUID kPortsClass = {0x4D36E978, 0xE325, 0x11CE, {0xBF, 0xC1, 0x08, 0x00, 0x2B, 0xE1, 0x03, 0x18}};

// The zeroed buffer makes a failed call give an empty id.
std::string InstanceId(HDEVINFO set, SP_DEVINFO_DATA* d) {
    char id[256] = {};
    SetupDiGetDeviceInstanceIdA(set, d, id, sizeof id, nullptr);
    return id;
}

// Values that are missing stay empty optionals, so a test can tell an absent DeviceId from one
// that is 0.
TestPort ReadPort(HDEVINFO set, SP_DEVINFO_DATA* d) {
    TestPort p;
    p.instanceId = InstanceId(set, d);
    HKEY key = SetupDiOpenDevRegKey(set, d, DICS_FLAG_GLOBAL, 0, DIREG_DEV, KEY_READ);
    // SetupAPI reports a failed open with INVALID_HANDLE_VALUE here, not with null.
    if (key != static_cast<HKEY>(INVALID_HANDLE_VALUE)) {
        char name[64] = {};
        DWORD size = sizeof name - 1, type = 0;
        if (RegQueryValueExA(key, "PortName", nullptr, &type, reinterpret_cast<BYTE*>(name), &size) == ERROR_SUCCESS)
            p.portName = name;
        DWORD id = 0;
        // The query for PortName has changed size to the length it found, so it is set again for
        // the DWORD.
        size = sizeof id;
        if (RegQueryValueExA(key, "DeviceId", nullptr, &type, reinterpret_cast<BYTE*>(&id), &size) == ERROR_SUCCESS &&
            type == REG_DWORD)
            p.deviceId = id;
        RegCloseKey(key);
    }
    char friendly[256] = {};
    if (SetupDiGetDeviceRegistryPropertyA(set, d, SPDRP_FRIENDLYNAME, nullptr, reinterpret_cast<BYTE*>(friendly),
                                          sizeof friendly - 1, nullptr))
        p.friendlyName = friendly;
    return p;
}

// Marks an interface enabled, as its driver would when the device starts.
void EnableInterface(HDEVINFO set, SP_DEVICE_INTERFACE_DATA* ifd, const GUID& iface) {
    char buffer[1024] = {};
    auto* detail = reinterpret_cast<SP_DEVICE_INTERFACE_DETAIL_DATA_A*>(buffer);
    // cbSize is the size of the fixed structure, not of the buffer; the room for the path is given
    // by the length argument of the call.
    detail->cbSize = sizeof(SP_DEVICE_INTERFACE_DETAIL_DATA_A);
    if (!SetupDiGetDeviceInterfaceDetailA(set, ifd, detail, sizeof buffer, nullptr, nullptr)) return;
    std::string link = detail->DevicePath;
    // The next step cuts off exactly these four characters, so a path with another beginning is
    // left alone.
    if (link.rfind("\\\\?\\", 0) != 0) return;
    char guid[64];
    std::snprintf(guid, sizeof guid, "{%08lX-%04X-%04X-%02X%02X-%02X%02X%02X%02X%02X%02X}", iface.Data1, iface.Data2,
                  iface.Data3, iface.Data4[0], iface.Data4[1], iface.Data4[2], iface.Data4[3], iface.Data4[4],
                  iface.Data4[5], iface.Data4[6], iface.Data4[7]);
    // A link \\?\root#ports#0000#{guid} becomes the key ##?#root#ports#0000#{guid}\#\Control below
    // the interface class, because a key name cannot contain backslashes.
    std::string path = std::string("System\\CurrentControlSet\\Control\\DeviceClasses\\") + guid + "\\##?#" +
                       link.substr(4) + "\\#\\Control";
    HKEY key = nullptr;
    // Volatile, so the enabled state does not outlast the loaded registry, unlike the device
    // itself.
    if (RegCreateKeyExA(HKEY_LOCAL_MACHINE, path.c_str(), 0, nullptr, REG_OPTION_VOLATILE, KEY_ALL_ACCESS, nullptr,
                        &key, nullptr) != ERROR_SUCCESS)
        return;
    DWORD linked = 1;
    // The mark of an active interface, which the searches with DIGCF_PRESENT below depend on.
    RegSetValueExA(key, "Linked", 0, REG_DWORD, reinterpret_cast<const BYTE*>(&linked), sizeof linked);
    RegCloseKey(key);
}

}  // namespace

// Gives an empty id when the device cannot be created or registered. A failure to add the
// interface or the values does not change the result, so callers check those by reading back.
std::string CreatePortDevice(const GUID* iface, const char* portName, std::optional<uint32_t> deviceId) {
    HDEVINFO set = SetupDiCreateDeviceInfoList(&kPortsClass, nullptr);
    if (set == INVALID_HANDLE_VALUE) return {};
    SP_DEVINFO_DATA d{};
    d.cbSize = sizeof d;
    std::string id;
    // A hardware id is a list of strings closed by an additional zero. The written \0 and the one
    // the compiler appends supply both, and sizeof counts them.
    const char hwid[] = "vportdrv\\VirtualSerial\0";
    // DICD_GENERATE_ID makes a new instance id from the name "Ports" each time, so several equal
    // devices can exist. The hardware id is set before the registration, the interface and the
    // device key follow it.
    if (SetupDiCreateDeviceInfoA(set, "Ports", &kPortsClass, nullptr, nullptr, DICD_GENERATE_ID, &d) &&
        SetupDiSetDeviceRegistryPropertyA(set, &d, SPDRP_HARDWAREID, reinterpret_cast<const BYTE*>(hwid),
                                          sizeof hwid) &&
        SetupDiCallClassInstaller(DIF_REGISTERDEVICE, set, &d)) {
        if (iface != nullptr) {
            SP_DEVICE_INTERFACE_DATA ifd{};
            ifd.cbSize = sizeof ifd;
            if (SetupDiCreateDeviceInterfaceA(set, &d, iface, nullptr, 0, &ifd)) EnableInterface(set, &ifd, *iface);
        }
        HKEY key = SetupDiCreateDevRegKeyA(set, &d, DICS_FLAG_GLOBAL, 0, DIREG_DEV, nullptr, nullptr);
        if (key != static_cast<HKEY>(INVALID_HANDLE_VALUE)) {
            if (portName != nullptr)
                RegSetValueExA(key, "PortName", 0, REG_SZ, reinterpret_cast<const BYTE*>(portName),
                               static_cast<DWORD>(std::strlen(portName) + 1));
            if (deviceId) {
                DWORD v = *deviceId;
                RegSetValueExA(key, "DeviceId", 0, REG_DWORD, reinterpret_cast<const BYTE*>(&v), sizeof v);
            }
            RegCloseKey(key);
        }
        id = InstanceId(set, &d);
    }
    SetupDiDestroyDeviceInfoList(set);
    return id;
}

std::vector<TestPort> ListPorts(const GUID& iface) {
    std::vector<TestPort> ports;
    // With DIGCF_DEVICEINTERFACE the GUID is read as an interface class, so Ports devices without
    // that interface are not listed.
    HDEVINFO set = SetupDiGetClassDevsA(&iface, nullptr, nullptr, DIGCF_DEVICEINTERFACE | DIGCF_PRESENT);
    if (set == INVALID_HANDLE_VALUE) return ports;
    SP_DEVINFO_DATA d{};
    d.cbSize = sizeof d;
    for (DWORD i = 0; SetupDiEnumDeviceInfo(set, i, &d); ++i) ports.push_back(ReadPort(set, &d));
    SetupDiDestroyDeviceInfoList(set);
    return ports;
}

std::optional<TestPort> FindPort(const GUID& iface, const std::string& instanceId) {
    // Device instance ids do not depend on case, and SetupAPI may return them in another one than
    // before.
    for (auto& p : ListPorts(iface))
        if (_stricmp(p.instanceId.c_str(), instanceId.c_str()) == 0) return p;
    return std::nullopt;
}

void RemoveAllPortDevices() {
    // Without flags the GUID is a setup class, and devices that are not present or have no
    // interface are found too.
    HDEVINFO set = SetupDiGetClassDevsA(&kPortsClass, nullptr, nullptr, 0);
    if (set == INVALID_HANDLE_VALUE) return;
    SP_DEVINFO_DATA d{};
    d.cbSize = sizeof d;
    // The set was filled beforehand and keeps its entries when a device is removed, so the index
    // can go on counting.
    for (DWORD i = 0; SetupDiEnumDeviceInfo(set, i, &d); ++i) SetupDiCallClassInstaller(DIF_REMOVE, set, &d);
    SetupDiDestroyDeviceInfoList(set);
}

std::string InterfacePath(const GUID& iface, const std::string& instanceId) {
    std::string path;
    HDEVINFO set = SetupDiGetClassDevsA(&iface, nullptr, nullptr, DIGCF_DEVICEINTERFACE | DIGCF_PRESENT);
    if (set == INVALID_HANDLE_VALUE) return path;
    SP_DEVICE_INTERFACE_DATA ifd{};
    ifd.cbSize = sizeof ifd;
    // Ends at the first match; a device that does not expose the interface leaves the path empty.
    for (DWORD i = 0; path.empty() && SetupDiEnumDeviceInterfaces(set, nullptr, &iface, i, &ifd); ++i) {
        SP_DEVINFO_DATA d{};
        d.cbSize = sizeof d;
        char buffer[1024] = {};
        auto* detail = reinterpret_cast<SP_DEVICE_INTERFACE_DETAIL_DATA_A*>(buffer);
        detail->cbSize = sizeof(SP_DEVICE_INTERFACE_DETAIL_DATA_A);
        // The last argument returns the device that owns the interface, whose id is then compared.
        if (SetupDiGetDeviceInterfaceDetailA(set, &ifd, detail, sizeof buffer, nullptr, &d) &&
            _stricmp(InstanceId(set, &d).c_str(), instanceId.c_str()) == 0)
            path = detail->DevicePath;
    }
    SetupDiDestroyDeviceInfoList(set);
    return path;
}

}  // namespace devtest
