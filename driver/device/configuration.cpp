/*
 * Keeps the numbered modem entries in the registry and turns a number, or a name text, into a
 * device object. Each mode has its own root, and the winUsb flag handed down from the callers
 * picks root and registry view together. Reading goes through ReadConfiguredValues, after which
 * KindAndId and CreateConfiguredDevice pick the deciding value in the same order.
 * SetDriverConfiguration checks the entry, may try the service pipe and read the result back, and
 * otherwise writes the registry directly. The lookups of device paths serve both the presence
 * tests and the opening of modems.
 */
#include "configuration.h"


#include <windows.h>
#include <setupapi.h>

#include <algorithm>
#include <cstring>
#include <optional>
#include <vector>

#include "device_table.h"
#include "protocol/descriptor.h"
#include "protocol/service_messages.h"
#include "service_clients.h"
#include "transports.h"

namespace {

// Where a stick or a Bluetooth modem on USB is looked up: its device instance
// prefix (WinUSB mode), its driver's DeviceMap key and its kernel device name
// base (legacy mode).
struct SerialModemNames {
    const char* instancePrefix;
    const char* deviceMap;
    const char* nameBase;
};
constexpr SerialModemNames kStick{kStickInstancePrefix, kStickDeviceMap, "\\\\.\\_theKELOstick"};
constexpr SerialModemNames kDrimvale{kDrimvaleInstancePrefix, kDrimvaleDeviceMap, "\\\\.\\_theKELOdrimV"};

using win::RegKey;

const char* RootPath(bool winUsb) { return winUsb ? kConfigRoot : kLegacyRoot; }
// On 64-bit Windows the 32-bit view is a separate branch of the registry, so opening, creating and
// deleting under a root must all pass the same view, or they would reach different keys.
REGSAM View(bool winUsb) { return winUsb ? KEY_WOW64_32KEY : 0; }

// A REG_SZ value of at most maxBytes bytes, read no further than its data and
// ended at its first NUL; absent when longer or of another type.
std::optional<std::string> ReadText(HKEY key, const char* name, std::size_t maxBytes) {
    // The spare byte takes the NUL at buf[size] when the data fills all maxBytes, since registry
    // text may be stored without one. Longer data makes the query fail, so the value counts as
    // absent.
    std::vector<char> buf(maxBytes + 1, 0);
    DWORD type = 0, size = static_cast<DWORD>(maxBytes);
    if (RegQueryValueExA(key, name, nullptr, &type, reinterpret_cast<BYTE*>(buf.data()), &size) != ERROR_SUCCESS ||
        type != REG_SZ || size > maxBytes)
        return std::nullopt;
    buf[size] = 0;
    return std::string(buf.data());
}

std::optional<uint32_t> ReadDword(HKEY key, const char* name) {
    uint32_t v = 0;
    DWORD type = 0, size = sizeof v;
    // Data of more than four bytes fails the query and shorter data fails the size test, so v is
    // returned only when fully filled.
    if (RegQueryValueExA(key, name, nullptr, &type, reinterpret_cast<BYTE*>(&v), &size) != ERROR_SUCCESS ||
        type != REG_DWORD || size != sizeof v)
        return std::nullopt;
    return v;
}

// The configuration values in the order that decides.
struct ConfigValues {
    // More than one may be present; the first in the order stick, drimvale, usbId, gateway is
    // used.
    std::optional<std::string> stick, drimvale, gateway;
    std::optional<uint32_t> usbId;
};

ConfigValues ReadValues(HKEY key) {
    ConfigValues v;
    v.stick = ReadText(key, "HART-Stick", kMaxSerialValueBytes);
    v.drimvale = ReadText(key, "HART-Drimvale", kMaxSerialValueBytes);
    v.usbId = ReadDword(key, "USB-Id");
    v.gateway = ReadText(key, "qxPlivark", kMaxGatewayValueBytes);
    return v;
}

// The values under a device number in the given mode; nothing for a missing
// root or number, 3 on another registry error.
HartDrvStatus ReadConfiguredValues(uint8_t deviceNumber, bool winUsb, ConfigValues& v) {
    // Cleared first, so a missing root or number leaves an empty set with HART_OK, which KindAndId
    // turns into a zeroed entry: a number that is not configured is no error.
    v = ConfigValues{};
    RegKey root;
    const LONG r =
        root.open(HKEY_LOCAL_MACHINE, RootPath(winUsb), KEY_QUERY_VALUE | KEY_ENUMERATE_SUB_KEYS | View(winUsb));
    if (r == ERROR_FILE_NOT_FOUND || r == ERROR_PATH_NOT_FOUND) return HART_OK;
    if (r != ERROR_SUCCESS) return HART_DRIVER_ERROR;
    RegKey sub;
    if (sub.open(root.get(), std::to_string(deviceNumber).c_str(), KEY_QUERY_VALUE | View(winUsb)) != ERROR_SUCCESS)
        return HART_OK;
    v = ReadValues(sub.get());
    return HART_OK;
}

bool BeginsWithCom(const std::string& s) { return s.compare(0, 3, "COM") == 0; }

// The decimal number after "COM"; nothing when no digit follows.
std::optional<uint32_t> ComNumber(const std::string& s) {
    uint64_t v = 0;
    std::size_t i = 3;
    // The text must begin with COM, as reading starts at index 3. The test of v ends the loop once
    // the number passes 32 bits, long before the 64-bit sum could overflow: COM12 gives 12,
    // COM4294967296 gives nothing.
    for (; i < s.size() && s[i] >= '0' && s[i] <= '9' && v <= 0xFFFFFFFFu; ++i) v = v * 10 + (s[i] - '0');
    if (i == 3 || v > 0xFFFFFFFFu) return std::nullopt;
    return static_cast<uint32_t>(v);
}

// The kind and id the values configure, in the order that decides.
HartDeviceEntry KindAndId(const ConfigValues& v) {
    HartDeviceEntry e{};
    // CreateConfiguredDevice repeats this order. A new kind or a changed order must go into both,
    // or the reported kind and the opened device would differ. HART-Drimvale serves two kinds,
    // told apart by COM at its start.
    if (v.stick) {
        e.kind = HART_DEV_STICK;
        e.id = ParseDigitsAsHex(*v.stick);
    } else if (v.drimvale && BeginsWithCom(*v.drimvale)) {
        e.kind = HART_DEV_BLUETOOTH;
        e.id = ComNumber(*v.drimvale).value_or(0);
        // Set without a lookup, and GetDriverConfiguration does not change it for this kind;
        // HART_DEV_PLIVARK is handled alike.
        e.present = 2;
    } else if (v.drimvale) {
        e.kind = HART_DEV_DRIMV_USB;
        e.id = ParseDigitsAsHex(*v.drimvale);
    } else if (v.usbId) {
        e.kind = HART_DEV_USB;
        e.id = *v.usbId;
    } else if (v.gateway) {
        e.kind = HART_DEV_PLIVARK;
        e.present = 2;
    }
    return e;
}

// Leaves the entry alone when the key or the value is missing, so a caller can go on to a second
// map. A value of 0x0103 gives present 1 and, from bit 8, inUse 1.
void ReadPresence(const char* keyPath, const std::string& valueName, HartDeviceEntry& entry) {
    RegKey key;
    if (key.open(HKEY_LOCAL_MACHINE, keyPath, KEY_QUERY_VALUE) != ERROR_SUCCESS) return;
    if (const auto v = ReadDword(key.get(), valueName.c_str())) {
        entry.present = 1;
        entry.inUse = (*v >> 8) & 1;
    }
}

bool PathInUse(const std::string& path, DWORD flags) {
    // Share mode 0 makes this open fail while the device is open elsewhere. The handle is closed
    // on return, so the test does not keep the device.
    const win::UniqueHandle h(
        CreateFileA(path.c_str(), GENERIC_READ | GENERIC_WRITE, 0, nullptr, OPEN_EXISTING, flags, nullptr));
    return !h;
}

void TestModemInterface(const char* prefix, const std::string& serial, HartDeviceEntry& entry) {
    std::string path;
    if (!FindModemInterfacePath(prefix, serial, path)) return;
    entry.present = 1;
    if (PathInUse(path, 0)) entry.inUse = 1;
}

// The presence of a stick or a Bluetooth modem on USB in the given mode.
void ReadSerialModemPresence(const SerialModemNames& names, bool winUsb, const std::string& serial,
                             HartDeviceEntry& entry) {
    if (winUsb) TestModemInterface(names.instancePrefix, serial, entry);
    else ReadPresence(names.deviceMap, serial, entry);
}

std::unique_ptr<CDevice> CreateSerialModem(uint8_t index, bool winUsb, const SerialModemNames& names,
                                           const std::string& serial) {
    // WinUSB mode passes a complete interface path, with 0xFFFF in place of a number. Legacy mode
    // passes the name base with the low 16 bits of the DeviceMap value. A serial that is not found
    // gives null in both.
    if (winUsb) {
        std::string path;
        if (FindModemInterfacePath(names.instancePrefix, serial, path)) return MakeSerialModem(index, 0xFFFF, path);
        return nullptr;
    }
    RegKey key;
    if (key.open(HKEY_LOCAL_MACHINE, names.deviceMap, KEY_QUERY_VALUE) != ERROR_SUCCESS) return nullptr;
    const auto v = ReadDword(key.get(), serial.c_str());
    if (!v) return nullptr;
    return MakeSerialModem(index, *v & 0xFFFF, names.nameBase);
}

// The value a SetDriverConfiguration writes.
struct ValueToWrite {
    // A null name means no value at all: only the key is written, which leaves the number present
    // but not configured.
    const char* name = nullptr;
    DWORD type = REG_SZ;
    std::vector<uint8_t> data;
};

std::vector<uint8_t> TextBytes(const std::string& s) {
    std::vector<uint8_t> d(s.begin(), s.end());
    // The terminating NUL is part of the stored data: COM7 becomes 5 bytes, and the limits in
    // MakeValue and ReadText are held against that size.
    d.push_back(0);
    return d;
}

// 0 and the value, or 4 when the entry cannot be written as asked.
HartDrvStatus MakeValue(const HartDeviceEntry& e, const char* text, ValueToWrite& v) {
    switch (e.kind) {
        case HART_DEV_NONE:
            return HART_OK;
        case HART_DEV_USB: {
            v.name = "USB-Id";
            v.type = REG_DWORD;
            const uint32_t id = e.id;
            v.data.assign(reinterpret_cast<const uint8_t*>(&id), reinterpret_cast<const uint8_t*>(&id) + 4);
            return HART_OK;
        }
        case HART_DEV_STICK:
        case HART_DEV_DRIMV_USB:
            v.name = e.kind == HART_DEV_STICK ? "HART-Stick" : "HART-Drimvale";
            // A given text wins over the id. The size limit is the one ReadValues uses, since a
            // longer value could be written but would then read as absent.
            v.data = TextBytes(text != nullptr ? std::string(text) : SerialIdText(e.id));
            return v.data.size() <= kMaxSerialValueBytes ? HART_OK : HART_INVALID_PARAMETER;
        case HART_DEV_BLUETOOTH:
            v.name = "HART-Drimvale";
            v.data = TextBytes("COM" + std::to_string(static_cast<int32_t>(e.id)));
            return HART_OK;
        case HART_DEV_PLIVARK:
            if (text == nullptr) return HART_INVALID_PARAMETER;
            v.name = "qxPlivark";
            v.data = TextBytes(text);
            return v.data.size() <= kMaxGatewayValueBytes ? HART_OK : HART_INVALID_PARAMETER;
        default:
            return HART_INVALID_PARAMETER;
    }
}

bool SubkeyPresent(bool winUsb, int number) {
    RegKey sub;
    const std::string path = std::string(RootPath(winUsb)) + "\\" + std::to_string(number);
    return sub.open(HKEY_LOCAL_MACHINE, path.c_str(), KEY_QUERY_VALUE | View(winUsb)) == ERROR_SUCCESS;
}

// The device service takes the whole entry in one connection, lower numbers
// only where they are missing; a service that answers only one message a
// connection gets one call each.
bool PipeWrite(bool winUsb, uint8_t number, const std::string& subkey, const ValueToWrite& v) {
    if (winUsb) {
        // The delete comes first so that no old value survives. For number 3 with 0 and 1 present,
        // the list is delete 3, create 2, create 3, set the value. The number's own key is listed
        // without asking SubkeyPresent, which would still see the key that is about to be deleted.
        std::vector<svcmsg::ServiceMessage> entry{{svcmsg::Command::DeleteKey, subkey, {}, 0, {}}};
        for (int i = 0; i <= number; ++i)
            if (i == number || !SubkeyPresent(winUsb, i))
                entry.push_back({svcmsg::Command::CreateKey, std::to_string(i), {}, 0, {}});
        if (v.name != nullptr) entry.push_back({svcmsg::Command::SetValue, subkey, v.name, v.type, v.data});
        if (ServicePipeMessages(entry)) return true;
        if (!ServicePipeDeleteKey(subkey.c_str())) return false;
        // The results of the create calls are not looked at here; Landed checks the number's own
        // entry afterwards.
        for (int i = 0; i <= number; ++i) ServicePipeCreateKey(std::to_string(i).c_str());
        if (v.name == nullptr) return true;
        return ServicePipeSetValue(subkey.c_str(), v.name, v.type, static_cast<uint32_t>(v.data.size()),
                                   v.data.data()) != 0;
    }
    if (!CommonPipeRegDeleteKey(svcmsg::kHklm, kLegacyRoot, subkey.c_str())) return false;
    for (int i = 0; i <= number; ++i) CommonPipeRegCreateKey(svcmsg::kHklm, kLegacyRoot, std::to_string(i).c_str());
    if (v.name == nullptr) return true;
    const std::string full = std::string(kLegacyRoot) + "\\" + subkey;
    return CommonPipeRegSetValue(svcmsg::kHklm, full.c_str(), v.name, v.type, static_cast<uint32_t>(v.data.size()),
                                 v.data.data());
}

// Whether the entry as written reads back from the mode's root (a service
// answers the same bytes whether its write happened or not).
bool Landed(bool winUsb, const std::string& subkey, const ValueToWrite& v) {
    RegKey sub;
    const std::string path = std::string(RootPath(winUsb)) + "\\" + subkey;
    if (sub.open(HKEY_LOCAL_MACHINE, path.c_str(), KEY_QUERY_VALUE | View(winUsb)) != ERROR_SUCCESS) return false;
    if (v.name == nullptr) return true;
    // The extra byte lets a stored value that is one byte longer be read, so that the size test
    // refuses it; still longer ones fail the query.
    std::vector<uint8_t> back(v.data.size() + 1);
    DWORD type = 0, size = static_cast<DWORD>(back.size());
    if (RegQueryValueExA(sub.get(), v.name, nullptr, &type, back.data(), &size) != ERROR_SUCCESS) return false;
    return type == v.type && size == v.data.size() && std::equal(v.data.begin(), v.data.end(), back.begin());
}

// Writes the mode's own root, which that mode's readers read.
HartDrvStatus DirectWrite(bool winUsb, uint8_t number, const std::string& subkey, const ValueToWrite& v) {
    const REGSAM view = View(winUsb);
    RegKey root;
    if (root.create(HKEY_LOCAL_MACHINE, RootPath(winUsb), KEY_ALL_ACCESS | view) != ERROR_SUCCESS)
        return HART_DRIVER_ERROR;
    // Removing the whole key clears the old value whatever its name. Left behind, an old
    // HART-Stick would win over a new USB-Id in KindAndId. A key that was not there is no error.
    const LONG del = RegDeleteKeyExA(root.get(), subkey.c_str(), view, 0);
    if (del != ERROR_SUCCESS && del != ERROR_FILE_NOT_FOUND) return HART_DRIVER_ERROR;
    RegKey sub;
    if (sub.create(root.get(), subkey.c_str(), KEY_ALL_ACCESS | view) != ERROR_SUCCESS) return HART_DRIVER_ERROR;
    // Makes the lower numbers exist as well, as PipeWrite does. A failure here is not reported,
    // because the entry asked for does not depend on it.
    for (int i = 0; i < number; ++i) {
        RegKey lower;
        lower.create(root.get(), std::to_string(i).c_str(), KEY_QUERY_VALUE | view);
    }
    if (v.name == nullptr) return HART_OK;
    if (RegSetValueExA(sub.get(), v.name, 0, v.type, v.data.data(), static_cast<DWORD>(v.data.size())) !=
        ERROR_SUCCESS)
        return HART_DRIVER_ERROR;
    return HART_OK;
}

}  // namespace

// A failure to reach or query the service counts as not running, and so does a service that is
// still starting or stopping.
bool DeviceServiceRunning() {
    SC_HANDLE scm = OpenSCManagerA(nullptr, nullptr, SC_MANAGER_CONNECT);
    if (scm == nullptr) return false;
    bool running = false;
    if (SC_HANDLE svc = OpenServiceA(scm, kDeviceServiceName, SERVICE_QUERY_STATUS)) {
        SERVICE_STATUS st{};
        running = QueryServiceStatus(svc, &st) && st.dwCurrentState == SERVICE_RUNNING;
        CloseServiceHandle(svc);
    }
    CloseServiceHandle(scm);
    return running;
}

// A loaded library settles the question without asking the service manager, so the mode stays
// WinUSB while a CWinUsbDevice has its use counted, even if the service stops.
bool IsWinUsbMode() { return IsWinUsbLibraryLoaded() || DeviceServiceRunning(); }

// In this key a value's name is the device path and its data the modem id, so the search goes by
// data and returns the name of the first match.
bool FindEnumDevicePath(uint32_t id, std::string& path) {
    RegKey key;
    if (key.open(HKEY_LOCAL_MACHINE, kEnumKey, KEY_QUERY_VALUE | KEY_WOW64_32KEY) != ERROR_SUCCESS) return false;
    std::vector<char> name(5000);
    for (DWORD i = 0;; ++i) {
        DWORD nameLen = static_cast<DWORD>(name.size() - 1);
        DWORD type = 0, value = 0, size = sizeof value;
        const LONG r = RegEnumValueA(key.get(), i, name.data(), &nameLen, nullptr, &type,
                                     reinterpret_cast<BYTE*>(&value), &size);
        if (r == ERROR_NO_MORE_ITEMS) return false;
        if (r != ERROR_SUCCESS || type != REG_DWORD || size != sizeof value) continue;
        if (value == id) {
            path.assign(name.data(), nameLen);
            return true;
        }
    }
}

bool FindModemInterfacePath(const char* prefix, const std::string& serial, std::string& path) {
    HDEVINFO set = SetupDiGetClassDevsA(&kModemInterface, nullptr, nullptr, DIGCF_PRESENT | DIGCF_DEVICEINTERFACE);
    if (set == INVALID_HANDLE_VALUE) return false;
    const std::size_t prefixLen = std::strlen(prefix);
    bool found = false;
    SP_DEVICE_INTERFACE_DATA iface{};
    iface.cbSize = sizeof iface;
    for (DWORD i = 0; !found && SetupDiEnumDeviceInterfaces(set, nullptr, &kModemInterface, i, &iface); ++i) {
        SP_DEVINFO_DATA dev{};
        dev.cbSize = sizeof dev;
        DWORD need = 0;
        // This call is expected to fail for want of a buffer; it gives the size needed and fills
        // dev. A size outside the bounds skips the interface.
        SetupDiGetDeviceInterfaceDetailA(set, &iface, nullptr, 0, &need, &dev);
        if (need < sizeof(SP_DEVICE_INTERFACE_DETAIL_DATA_A) || need > 65536) continue;
        std::vector<uint8_t> buf(need);
        auto* detail = reinterpret_cast<SP_DEVICE_INTERFACE_DETAIL_DATA_A*>(buf.data());
        // The size of the fixed structure, not of the buffer; SetupAPI refuses other values.
        detail->cbSize = sizeof(SP_DEVICE_INTERFACE_DETAIL_DATA_A);
        if (!SetupDiGetDeviceInterfaceDetailA(set, &iface, detail, need, nullptr, &dev)) continue;
        char instance[512] = {};
        if (!SetupDiGetDeviceInstanceIdA(set, &dev, instance, sizeof instance - 1, nullptr)) continue;
        const std::size_t len = std::strlen(instance);
        // The prefix matches in any case, but the rest of the instance id must equal the serial
        // exactly, so one that only begins alike is not taken.
        if (len < prefixLen || _strnicmp(instance, prefix, prefixLen) != 0) continue;
        if (serial != instance + prefixLen) continue;
        const std::size_t pathLen = std::strlen(detail->DevicePath);
        if (pathLen > 99) continue;
        path.assign(detail->DevicePath, pathLen);
        found = true;
    }
    SetupDiDestroyDeviceInfoList(set);
    return found;
}

// Reads the values only and looks for no device; the attached-device scan calls this for each of
// the 256 numbers.
HartDrvStatus ReadConfiguredKindAndId(uint8_t deviceNumber, HartDeviceEntry& entry, bool winUsbMode) {
    ConfigValues v;
    const HartDrvStatus r = ReadConfiguredValues(deviceNumber, winUsbMode, v);
    entry = KindAndId(v);
    return r;
}

HartDrvStatus ReadDriverConfiguration(uint8_t deviceNumber, HartDeviceEntry& entry, bool winUsbMode) {
    ConfigValues v;
    const HartDrvStatus r = ReadConfiguredValues(deviceNumber, winUsbMode, v);
    entry = KindAndId(v);
    // KindAndId gives HART_DEV_STICK only when v.stick is set and HART_DEV_DRIMV_USB only when
    // v.drimvale is, so both may be dereferenced here.
    if (entry.kind == HART_DEV_STICK) ReadSerialModemPresence(kStick, winUsbMode, *v.stick, entry);
    if (entry.kind == HART_DEV_DRIMV_USB) ReadSerialModemPresence(kDrimvale, winUsbMode, *v.drimvale, entry);
    return r;
}

HartDrvStatus GetDriverConfiguration(uint8_t deviceNumber, HartDeviceEntry* entry, bool winUsbMode) {
    if (entry == nullptr) return HART_INVALID_PARAMETER;
    HartDeviceEntry e{};
    const HartDrvStatus r = ReadDriverConfiguration(deviceNumber, e, winUsbMode);
    if (r != HART_OK) return r;
    // ReadDriverConfiguration looks up presence only for the two serial kinds. The USB modem's is
    // found here: by its device path in WinUSB mode, otherwise in kUsbDeviceMap and, if it is not
    // there, in kUsb20DeviceMap.
    if (e.kind == HART_DEV_USB) {
        e.present = 0;
        e.inUse = 0;
        if (winUsbMode) {
            std::string path;
            if (FindEnumDevicePath(e.id, path)) {
                e.present = 1;
                if (PathInUse(path, FILE_FLAG_OVERLAPPED)) e.inUse = 1;
            }
        } else {
            char name[32];
            std::snprintf(name, sizeof name, "_viDUDU_USB%x", static_cast<unsigned>(e.id));
            ReadPresence(kUsbDeviceMap, name, e);
            if (e.present == 0) {
                std::snprintf(name, sizeof name, "_viDUDU2USB%x", static_cast<unsigned>(e.id));
                ReadPresence(kUsb20DeviceMap, name, e);
            }
        }
    }
    *entry = e;
    return HART_OK;
}

HartDrvStatus SetDriverConfiguration(uint8_t deviceNumber, const HartDeviceEntry* entry, const char* text,
                                     bool winUsbMode) {
    if (entry == nullptr) return HART_INVALID_PARAMETER;
    const HartDeviceEntry wanted = *entry;
    switch (wanted.kind) {
        case HART_DEV_NONE:
        case HART_DEV_USB:
        case HART_DEV_STICK:
        case HART_DEV_BLUETOOTH:
        case HART_DEV_PLIVARK:
        case HART_DEV_DRIMV_USB:
            break;
        default:
            return HART_INVALID_PARAMETER;
    }
    HartDeviceEntry current{};
    // The current entry is read first, because a number whose modem is in use must not be changed;
    // a read error also ends the call before any write.
    const HartDrvStatus r = GetDriverConfiguration(deviceNumber, &current, winUsbMode);
    if (r != HART_OK) return r;
    if (current.inUse) return HART_IN_USE;

    // Everything is checked before anything is deleted.
    ValueToWrite v;
    if (MakeValue(wanted, text, v) != HART_OK) return HART_INVALID_PARAMETER;
    const std::string subkey = std::to_string(deviceNumber);
    if (v.name != nullptr) {
        svcmsg::ServiceMessage m{svcmsg::Command::SetValue, subkey, v.name, v.type, v.data};
        // Built only to see whether the entry fits a service message; the result is thrown away.
        // The test holds for direct writes too, so what is accepted does not depend on the way it
        // is written.
        if (!svcmsg::BuildServiceMessage(m)) return HART_INVALID_PARAMETER;
    }

    // A pipe call whose value does not read back counts as failed.
    if (GetOsVersionClass() == 3 && PipeWrite(winUsbMode, deviceNumber, subkey, v) && Landed(winUsbMode, subkey, v))
        return HART_OK;
    // Also reached after a pipe write that did not land. DirectWrite begins with its own delete,
    // so it does not build on a half-done pipe write.
    return DirectWrite(winUsbMode, deviceNumber, subkey, v);
}

std::unique_ptr<CDevice> CreateConfiguredDevice(uint8_t deviceNumber) {
    return CreateConfiguredDevice(deviceNumber, IsWinUsbMode());
}

std::unique_ptr<CDevice> CreateConfiguredDevice(uint8_t deviceNumber, bool winUsbMode) {
    ConfigValues v;
    if (ReadConfiguredValues(deviceNumber, winUsbMode, v) != HART_OK) return nullptr;
    // The first value present decides alone: if it leads to no device the result is null, and the
    // values after it are not tried.
    if (v.stick)
        return CreateSerialModem(deviceNumber, winUsbMode, kStick, *v.stick);
    if (v.drimvale && BeginsWithCom(*v.drimvale)) {
        const auto port = ComNumber(*v.drimvale);
        return port ? MakeBluetoothComModem(deviceNumber, *port) : nullptr;
    }
    if (v.drimvale)
        return CreateSerialModem(deviceNumber, winUsbMode, kDrimvale, *v.drimvale);
    if (v.usbId) return MakeUsbModem(deviceNumber, *v.usbId, winUsbMode);
    if (v.gateway) return MakeGatewayChannel(deviceNumber, *v.gateway);
    return nullptr;
}

HartDrvStatus DynamicInitDevice(const char* name, uint8_t* deviceIndex, uint8_t primaryMaster) {
    if (name == nullptr || deviceIndex == nullptr) return HART_INVALID_PARAMETER;
    const DescribedModem d = ParseHartDeviceName(name);
    if (d.kind == DescribedKind::Invalid) return HART_INVALID_PARAMETER;
    // The mode is asked before a slot lock is taken.
    const bool winUsb = d.kind != DescribedKind::Gateway && d.kind != DescribedKind::DrimvaleCom && IsWinUsbMode();
    // Remembers whether the factory made a device. If it did, the table's result is returned as it
    // is; if not, the caller gets HART_NOT_FOUND, except that HART_NO_FREE_SLOT goes out unchanged
    // in either case.
    bool made = false;
    const HartDrvStatus r = DeviceTable::Instance().OpenAtFreeIndex(deviceIndex, primaryMaster, [&](uint8_t i) {
        std::unique_ptr<CDevice> dev;
        switch (d.kind) {
            case DescribedKind::Usb:
                dev = MakeUsbModem(i, d.id, winUsb);
                break;
            case DescribedKind::Gateway:
                dev = MakeGatewayChannel(i, d.gatewayConfig);
                break;
            case DescribedKind::Stick:
                dev = CreateSerialModem(i, winUsb, kStick, d.serial);
                break;
            case DescribedKind::DrimvaleCom:
                dev = MakeBluetoothComModem(i, d.id);
                break;
            case DescribedKind::DrimvaleUsb:
                dev = CreateSerialModem(i, winUsb, kDrimvale, d.serial);
                break;
            case DescribedKind::Invalid:
                break;
        }
        made = dev != nullptr;
        return dev;
    });
    if (r == HART_NO_FREE_SLOT) return r;
    return made ? r : static_cast<HartDrvStatus>(HART_NOT_FOUND);
}
