/*
 * Carries out the setup's dealings with Windows: it reads and writes numbered configuration keys,
 * gathers COM port claims, looks after two NT 4.0 drivers and Win9x port entries, and finds,
 * reserves and notifies modems. Configuration takes one of two routes: RegistryBackend edits the
 * keys itself, while ServiceBackend reads them from the registry but sends changes through the
 * device service's pipe, with Finish to be called after the writes. The registry readers share
 * ReadAllValues, and the port scans add bits to a PortMasks that the caller owns. ModemHolds keeps
 * state between calls: opened kernel devices stay in their slots, and reading ids or notifying
 * first opens those still missing.
 */
#include "../../platform/win/socket.h"
#include "system.h"

#include <algorithm>
#include <cstdio>
#include <memory>
#include <vector>

#include "model/device_search.h"
#include "model/system_rules.h"
#include "resource.h"
#include "protocol/usb_modem.h"
#include "service_clients.h"
#include "usb_kernel_io.h"

namespace setup {

namespace {

// Selects the 32-bit registry view, so that 32-bit and 64-bit builds reach the same keys. Readers,
// writers and deleters of one key must agree on it, or on 64-bit Windows they could work on two
// different copies.
constexpr REGSAM kView32 = KEY_WOW64_32KEY;
constexpr DWORD kIoctlConfigCommit = usb::IOCTL_VKTUSB_CONFIG_COMMIT;
constexpr DWORD kIoctlConfigPrepare = usb::IOCTL_VKTUSB_CONFIG_PREPARE;
constexpr char kNt4UsbKey[] = "SYSTEM\\CurrentControlSet\\Services\\viDUDUusbNT4";
constexpr char kPciServiceName[] = "qxCANpciNT4";
constexpr char kMakerName[] = "Quellin system";
// The service installs and removes virtual COM ports before it answers.
constexpr uint32_t kRenumerateTimeoutMs = 30000;

using win::ServiceHandle;

std::string KeyPath(const std::string& root, int number) { return root + "\\" + std::to_string(number); }

// A REG_SZ value of at most `limit` bytes.
bool ReadText(HKEY key, const char* name, DWORD limit, std::string& text) {
    // The extra byte keeps a zero behind the longest value accepted. A longer value makes the
    // query fail with ERROR_MORE_DATA, so the caller gets false and not a truncated text.
    std::vector<char> buffer(limit + 1, '\0');
    DWORD type = 0, size = limit;
    if (RegQueryValueExA(key, name, nullptr, &type, reinterpret_cast<BYTE*>(buffer.data()), &size) != ERROR_SUCCESS ||
        type != REG_SZ)
        return false;
    text.assign(buffer.data(), size);
    // The stored size usually counts the terminating zero, but the registry does not enforce one.
    // Cutting at the first zero handles both: "COM3" stored as 5 bytes and as 4 bytes each give a
    // text of length 4.
    text.resize(text.find('\0') == std::string::npos ? text.size() : text.find('\0'));
    return true;
}

bool SetText(HKEY key, const char* name, const std::string& text) {
    // The size of a REG_SZ must include the terminating zero, hence the + 1; c_str() guarantees
    // that the byte is there.
    return RegSetValueExA(key, name, 0, REG_SZ, reinterpret_cast<const BYTE*>(text.c_str()),
                          static_cast<DWORD>(text.size() + 1)) == ERROR_SUCCESS;
}

bool SetBinary(HKEY key, const char* name, const std::vector<BYTE>& data) {
    return RegSetValueExA(key, name, 0, REG_BINARY, data.data(), static_cast<DWORD>(data.size())) == ERROR_SUCCESS;
}

// Creates the first new key "<path>\%04d"; its number, or -1.
int CreateNewNumberedKey(const char* path, win::RegKey& key) {
    char name[300];
    for (int i = 0; i <= 9999; ++i) {
        std::snprintf(name, sizeof name, "%s\\%04d", path, i);
        win::RegKey candidate;
        // Creating a key that exists merely opens it and still succeeds, so only the disposition
        // tells a fresh key from one that belongs to another device.
        DWORD disposition = 0;
        if (candidate.create(HKEY_LOCAL_MACHINE, name, KEY_SET_VALUE, &disposition) != ERROR_SUCCESS) continue;
        if (disposition == REG_CREATED_NEW_KEY) {
            // The candidate closes at the end of this pass, so the key is opened again through the
            // caller's object, with the right to set values only.
            key.create(HKEY_LOCAL_MACHINE, name, KEY_SET_VALUE);
            return i;
        }
    }
    return -1;
}

}  // namespace

// A failed query yields 0, which differs from SERVICE_RUNNING, so a service that is absent or
// cannot be queried counts as not running.
bool IsDeviceServiceRunning() { return QueryDeviceServiceState() == SERVICE_RUNNING; }

DWORD QueryDeviceServiceState() {
    // Asks only for the rights to connect and to query the status, so the question needs no
    // administrator rights, unlike CServiceManager with its full access.
    ServiceHandle manager(OpenSCManagerA(nullptr, nullptr, SC_MANAGER_CONNECT));
    if (manager.get() == nullptr) return 0;
    ServiceHandle service(OpenServiceA(manager.get(), kServiceName, SERVICE_QUERY_STATUS));
    if (service.get() == nullptr) return 0;
    SERVICE_STATUS status{};
    if (!QueryServiceStatus(service.get(), &status)) return 0;
    return status.dwCurrentState;
}

bool IsWow64(bool& wow64) {
    using Fn = BOOL(WINAPI*)(HANDLE, BOOL*);
    HMODULE kernel = GetModuleHandleA("kernel32");
    // IsWow64Process is looked up at run time because early Windows versions do not export it; a
    // static import would keep the program from loading there. Without it the function returns
    // false and leaves `wow64` as it was.
    auto fn = kernel == nullptr ? nullptr : reinterpret_cast<Fn>(GetProcAddress(kernel, "IsWow64Process"));
    BOOL answer = FALSE;
    if (fn == nullptr || !fn(GetCurrentProcess(), &answer)) return false;
    wow64 = answer != FALSE;
    return true;
}

bool ReadDeviceServiceImagePath(std::string& path) {
    bool wow64 = false;
    if (!IsWow64(wow64)) return false;
    win::RegKey key;
    // A 32-bit process on 64-bit Windows must ask for the 64-bit view explicitly, since registry
    // access is otherwise subject to redirection. On 32-bit Windows the view flag has no effect.
    if (key.open(HKEY_LOCAL_MACHINE, kServiceKey, KEY_QUERY_VALUE | (wow64 ? KEY_WOW64_64KEY : KEY_WOW64_32KEY)) !=
        ERROR_SUCCESS)
        return false;
    char buffer[MAX_PATH + 1] = {};
    // The limit stays below the buffer's size, so the terminator written at buffer[size] after the
    // query falls inside the array even when the stored value had no zero of its own.
    DWORD type = 0, size = MAX_PATH - 1;
    if (RegQueryValueExA(key.get(), "ImagePath", nullptr, &type, reinterpret_cast<BYTE*>(buffer), &size) !=
            ERROR_SUCCESS ||
        (type != REG_SZ && type != REG_EXPAND_SZ))
        return false;
    buffer[size < MAX_PATH ? size : MAX_PATH] = '\0';
    const std::string program = ProgramPathFromImagePath(std::string(buffer, size));
    char expanded[MAX_PATH] = {};
    const DWORD n = ExpandEnvironmentStringsA(program.c_str(), expanded, sizeof expanded);
    // The returned count includes the terminating zero. A count above the buffer's size is the
    // length needed, which means that the text did not fit and must not be used.
    if (n == 0 || n > sizeof expanded) return false;
    path = expanded;
    return !path.empty();
}

// The two results differ on purpose: `hasResource` turns true as soon as a version block was
// loaded, while the return value also needs the fixed information in it. A file with string
// entries alone gives false with `hasResource` true.
bool FileVersionText(const std::string& path, std::string& text, bool& hasResource) {
    hasResource = false;
    DWORD ignored = 0;
    const DWORD size = GetFileVersionInfoSizeA(path.c_str(), &ignored);
    if (size == 0) return false;
    std::vector<BYTE> data(size);
    if (!GetFileVersionInfoA(path.c_str(), 0, size, data.data())) return false;
    hasResource = true;
    // VerQueryValueA sets this to a place inside `data`, so it is valid only as long as that
    // vector lives and is not resized.
    VS_FIXEDFILEINFO* info = nullptr;
    UINT length = 0;
    if (!VerQueryValueA(data.data(), "\\", reinterpret_cast<void**>(&info), &length) || info == nullptr ||
        length < sizeof(VS_FIXEDFILEINFO))
        return false;
    text = FormatFileVersion(info->dwFileVersionMS, info->dwFileVersionLS);
    return true;
}

bool IsUsbHostControllerPresent() {
    // Either key is enough. The HARDWARE hive is rebuilt at each start of Windows, so a hit speaks
    // of the running session and not of an earlier configuration.
    for (const char* path : {"HARDWARE\\RESOURCEMAP\\OtherDrivers\\BUHCI", "HARDWARE\\RESOURCEMAP\\OtherDrivers\\BOHCI"}) {
        win::RegKey key;
        if (key.open(HKEY_LOCAL_MACHINE, path, KEY_QUERY_VALUE) == ERROR_SUCCESS) return true;
    }
    return false;
}

// Returns false in one case only: the driver's start type is not 1 and no host controller was
// found. A missing driver key or a missing Start value leaves nothing to switch, so both return
// true without a notice.
bool EnableNt4UsbDriver(const Notice& notice) {
    win::RegKey key;
    if (key.open(HKEY_LOCAL_MACHINE, kNt4UsbKey, KEY_ALL_ACCESS) != ERROR_SUCCESS) return true;
    DWORD start = 0, type = 0, size = sizeof start;
    if (RegQueryValueExA(key.get(), "Start", nullptr, &type, reinterpret_cast<BYTE*>(&start), &size) ==
            ERROR_SUCCESS &&
        start != 1) {
        if (!IsUsbHostControllerPresent()) {
            notice(IDS_NT4_ATTENTION, IDS_NT4_NO_USB);
            return false;
        }
        // Start type 1 is SERVICE_SYSTEM_START, which loads the driver while Windows starts; the
        // new value therefore takes effect at the next start.
        const DWORD one = 1;
        RegSetValueExA(key.get(), "Start", 0, REG_DWORD, reinterpret_cast<const BYTE*>(&one), sizeof one);
        notice(IDS_NT4_INFORMATION, IDS_NT4_ENABLED);
    }
    return true;
}

// Returns a handle that the caller owns and must hand to either ClosePciService or
// RemovePciService, not to both. Null means that the manager or the service could not be opened or
// created.
SC_HANDLE CServiceManager::CreatePciService() {
    if (!manager_) return nullptr;
    SC_HANDLE s = CreateServiceA(manager_.get(), kPciServiceName, "_qxCAN PCI", SERVICE_ALL_ACCESS, SERVICE_KERNEL_DRIVER,
                                 SERVICE_DEMAND_START, SERVICE_ERROR_NORMAL,
                                 "%SystemRoot%\\system32\\drivers\\qxCANpciNT4.sys", "Extended Base", nullptr,
                                 nullptr, nullptr, nullptr);
    // An earlier run may have left the service registered. Opening the existing one makes a
    // repeated call end with a usable handle as well.
    if (s == nullptr && GetLastError() == ERROR_SERVICE_EXISTS) return OpenPciService();
    return s;
}

SC_HANDLE CServiceManager::OpenPciService() {
    if (!manager_) return nullptr;
    return OpenServiceA(manager_.get(), kPciServiceName, SERVICE_ALL_ACCESS);
}

// The result is dropped: a driver that already runs makes the start fail too, and the caller has
// no different path for that.
void CServiceManager::StartPciService(SC_HANDLE service) {
    if (service != nullptr) StartServiceA(service, 0, nullptr);
}

void CServiceManager::ClosePciService(SC_HANDLE service) {
    if (service != nullptr) CloseServiceHandle(service);
}

// Takes over the handle and closes it. DeleteService only marks the entry; Windows removes it once
// the driver has stopped and the last handle is closed, which is why the stop comes first and the
// close last.
void CServiceManager::RemovePciService(SC_HANDLE service) {
    if (service == nullptr) return;
    SERVICE_STATUS status{};
    ControlService(service, SERVICE_CONTROL_STOP, &status);
    DeleteService(service);
    CloseServiceHandle(service);
}

void CheckPciServiceOnNt4() {
    // Limits the work to one pass per process. The flag is set whatever the outcome, so a failed
    // creation or start is not tried again before the next run.
    static bool done = false;
    if (done) return;
    CServiceManager manager;
    SC_HANDLE s = manager.CreatePciService();
    manager.StartPciService(s);
    manager.ClosePciService(s);
    done = true;
}

void RunRemoveCommand(uint8_t osClass) {
    if (osClass != 2) return;
    CServiceManager manager;
    // OpenPciService gives null when the service does not exist, and RemovePciService returns at
    // once on null, so removing twice does nothing the second time.
    manager.RemovePciService(manager.OpenPciService());
}

KeyValues ReadAllValues(HKEY key) {
    KeyValues values;
    DWORD count = 0, longestName = 0, longestData = 0;
    if (RegQueryInfoKeyA(key, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr, &count, &longestName,
                         &longestData, nullptr, nullptr) != ERROR_SUCCESS)
        return values;
    // The reported longest name does not count its terminating zero, so the buffer needs at least
    // one character more. The extra data byte keeps that buffer from being empty when each value
    // has no data.
    std::vector<char> name(longestName + 2);
    std::vector<BYTE> data(longestData + 1);
    for (DWORD i = 0;; ++i) {
        // RegEnumValueA overwrites both lengths with the sizes it found. They are set again on
        // each pass, or a short value would shrink the room offered to the next one.
        DWORD nameLength = static_cast<DWORD>(name.size()), dataLength = static_cast<DWORD>(data.size()), type = 0;
        if (RegEnumValueA(key, i, name.data(), &nameLength, nullptr, &type, data.data(), &dataLength) !=
            ERROR_SUCCESS)
            break;
        values.push_back({std::string(name.data(), nameLength), type,
                          std::vector<uint8_t>(data.begin(), data.begin() + dataLength)});
    }
    return values;
}

// An existing key without values gives true and an empty list, so a caller can tell an empty slot
// from a missing one, which gives false and leaves `values` alone.
bool RegistryBackend::ReadKey(int number, KeyValues& values) {
    win::RegKey key;
    if (key.open(HKEY_LOCAL_MACHINE, KeyPath(root_, number).c_str(), KEY_QUERY_VALUE | kView32) != ERROR_SUCCESS)
        return false;
    values = ReadAllValues(key.get());
    return true;
}

bool RegistryBackend::DeleteKey(int number) {
    const LONG r = RegDeleteKeyExA(HKEY_LOCAL_MACHINE, KeyPath(root_, number).c_str(), kView32, 0);
    // A key that was not there counts as deleted, because WriteKey deletes first and must also
    // work on a number that was never used.
    return r == ERROR_SUCCESS || r == ERROR_FILE_NOT_FOUND;
}

bool RegistryBackend::WriteKey(int number, const KeyValues& values) {
    // Starting from a deleted key keeps values of the former configuration from surviving beside
    // the new ones. With an empty list the key is still created below, as an empty slot.
    if (!DeleteKey(number)) return false;
    const std::string path = KeyPath(root_, number);
    win::RegKey key;
    if (key.create(HKEY_LOCAL_MACHINE, path.c_str(), KEY_ALL_ACCESS | kView32) != ERROR_SUCCESS) return false;
    for (const auto& v : values) {
        if (RegSetValueExA(key.get(), v.name.c_str(), 0, v.type, v.data.data(), static_cast<DWORD>(v.data.size())) !=
            ERROR_SUCCESS) {
            // Leave an empty slot so that the devices behind it still load.
            for (const auto& w : values) RegDeleteValueA(key.get(), w.name.c_str());
            return false;
        }
    }
    return true;
}

PipeClients LibraryPipeClients() {
    // The entries are matched to the members of PipeClients by position alone. The lambda binds
    // the timeout, since the table's renumerate takes no argument.
    return {&ServicePipeDeleteKey, &ServicePipeCreateKey, &ServicePipeSetValue,
            [] { return ServicePipeRenumerate(kRenumerateTimeoutMs); }};
}

bool ServiceBackend::ReadKey(int number, KeyValues& values) {
    win::RegKey key;
    if (key.open(HKEY_LOCAL_MACHINE, KeyPath(kServiceConfigRoot, number).c_str(), KEY_QUERY_VALUE | kView32) !=
        ERROR_SUCCESS)
        return false;
    values = ReadAllValues(key.get());
    return true;
}

// The pipe functions report failure as 0, hence the comparison here and in the calls below.
bool ServiceBackend::DeleteKey(int number) { return pipe_.deleteKey(std::to_string(number).c_str()) != 0; }

bool ServiceBackend::WriteKey(int number, const KeyValues& values) {
    const std::string key = std::to_string(number);
    if (pipe_.deleteKey(key.c_str()) == 0) return false;
    // With no values the loop below would send nothing and the slot would stay deleted, so an
    // empty key has to be asked for explicitly.
    if (values.empty()) return pipe_.createKey(key.c_str()) != 0;
    for (const auto& v : values)
        if (pipe_.setValue(key.c_str(), v.name.c_str(), v.type, static_cast<uint32_t>(v.data.size()),
                           v.data.data()) == 0)
            return false;
    return true;
}

// Separate from WriteKey and DeleteKey so that several keys can be changed before the service
// renumerates once, an operation that may take many seconds.
bool ServiceBackend::Finish() { return pipe_.renumerate() != 0; }

void ScanSerialComm(PortMasks& masks) {
    win::RegKey key;
    if (key.open(HKEY_LOCAL_MACHINE, "HARDWARE\\DEVICEMAP\\SERIALCOMM", KEY_READ) != ERROR_SUCCESS) return;
    // Port n takes bit n - 1, so COM3 sets 1u << 2, which is 4. The shift is defined for ports 1
    // to 32 only.
    for (const auto& v : ReadAllValues(key.get()))
        if (auto n = SerialCommPort(v.name, v.type, v.data)) masks.others |= 1u << (*n - 1);
}

// Walks the tree below `subkey` depth first: the subkeys are scanned before the key's own values
// are classified. The masks are only added to, so results of earlier scans remain.
void ScanWin9xPorts(HKEY parent, const char* subkey, PortMasks& masks) {
    win::RegKey key;
    if (key.open(parent, subkey, KEY_READ) != ERROR_SUCCESS) return;
    char name[260];
    for (DWORD i = 0;; ++i) {
        DWORD length = sizeof name;
        if (RegEnumKeyExA(key.get(), i, name, &length, nullptr, nullptr, nullptr, nullptr) != ERROR_SUCCESS) break;
        // The subkey's name is relative to the key open here, which therefore stays open for as
        // long as the recursion below it runs.
        ScanWin9xPorts(key.get(), name, masks);
    }
    // Hands an absent, overlong or non-text value on as nullopt, so that the classification can
    // tell it from an empty text.
    auto text = [&](const char* value) -> std::optional<std::string> {
        std::string s;
        if (!ReadText(key.get(), value, 50, s)) return std::nullopt;
        return s;
    };
    if (auto port = ClassifyWin9xPort(text("Class"), text("PORTNAME"), text("DeviceDesc"))) {
        const uint32_t bit = 1u << (port->number - 1);
        if (port->own)
            masks.win9xOwn = static_cast<uint8_t>(masks.win9xOwn | bit);
        else
            masks.others |= bit;
    }
}

// Asks the msports library first and reads the arbiter's registry value only when the database
// could not be opened that way. If neither source answers, the result is 0, as if no port were
// claimed.
uint32_t GetComDbPortUsage() {
    uint8_t bits[4] = {};
    // A system library: from the system folder only.
    HMODULE msports = LoadLibraryExA("msports.dll", nullptr, LOAD_LIBRARY_SEARCH_SYSTEM32);
    bool read = false;
    if (msports != nullptr) {
        using OpenFn = LONG(WINAPI*)(HANDLE*);
        using CloseFn = LONG(WINAPI*)(HANDLE);
        using UsageFn = LONG(WINAPI*)(HANDLE, BYTE*, DWORD, ULONG, DWORD*);
        auto open = reinterpret_cast<OpenFn>(GetProcAddress(msports, "ComDBOpen"));
        auto close = reinterpret_cast<CloseFn>(GetProcAddress(msports, "ComDBClose"));
        auto usage = reinterpret_cast<UsageFn>(GetProcAddress(msports, "ComDBGetCurrentPortUsage"));
        HANDLE db = INVALID_HANDLE_VALUE;
        // The three functions are tested before the first call, so the database is not opened
        // unless it can also be read and closed again.
        if (open && close && usage && open(&db) == ERROR_SUCCESS && db != nullptr && db != INVALID_HANDLE_VALUE) {
            DWORD max = 0;
            usage(db, bits, sizeof bits, 0 /* bits */, &max);
            close(db);
            read = true;
        }
        FreeLibrary(msports);
    }
    bool wow64 = false;
    if (!read && IsWow64(wow64)) {
        win::RegKey key;
        if (key.open(HKEY_LOCAL_MACHINE, "System\\CurrentControlSet\\Control\\COM Name Arbiter",
                     KEY_QUERY_VALUE | (wow64 ? KEY_WOW64_64KEY : KEY_WOW64_32KEY)) == ERROR_SUCCESS) {
            DWORD type = 0, size = 0;
            // The first query asks for the size alone. The stored map may cover far more than 32
            // ports; only its first four bytes are taken, and a shorter one leaves the remaining
            // bits 0.
            if (RegQueryValueExA(key.get(), "ComDB", nullptr, &type, nullptr, &size) == ERROR_SUCCESS && size > 0) {
                std::vector<BYTE> data(size);
                if (RegQueryValueExA(key.get(), "ComDB", nullptr, &type, data.data(), &size) == ERROR_SUCCESS)
                    for (DWORD i = 0; i < size && i < sizeof bits; ++i) bits[i] = data[i];
            }
        }
    }
    // Byte 0 holds COM1 to COM8, lowest bit first: bytes 05 01 00 00 give 0x105, which claims
    // COM1, COM3 and COM9. The last byte is widened to unsigned before the shift, because bit 31
    // would not fit a signed int.
    return static_cast<uint32_t>(bits[0] | (bits[1] << 8) | (bits[2] << 16) | (static_cast<uint32_t>(bits[3]) << 24));
}

// Writes two linked entries: a driver key below Class and a device key below Enum. They are joined
// by the device's Driver value, which DeleteWin9xPort later follows to remove both.
bool CreateWin9xPort(int n) {
    win::RegKey classKey;
    const int i = CreateNewNumberedKey("System\\CurrentControlSet\\Services\\Class\\Ports", classKey);
    if (i < 0) return false;
    const std::string maker = kMakerName;
    bool ok = SetText(classKey.get(), "DevLoader", "*vcomm") && SetText(classKey.get(), "DriverDate", "11-12-2002") &&
              SetText(classKey.get(), "DriverDesc", "qxVKTusb.vxd (" + maker + ")") &&
              SetText(classKey.get(), "InfPath", "QXVKTVXD.INF") &&
              SetText(classKey.get(), "InfSection", "qxVKTvxd.install") &&
              SetText(classKey.get(), "MatchingDeviceId", "*PNP0500") &&
              SetText(classKey.get(), "PortDriver", "qxVKTusb.vxd") && SetText(classKey.get(), "ProviderName", maker);
    win::RegKey enumKey;
    if (CreateNewNumberedKey("Enum\\Root\\Ports", enumKey) < 0) return false;
    char driver[32], desc[48], portName[16];
    // Must name the class key created above, in the same four-digit form: with i = 7 the text is
    // "Ports\0007". The port number n is independent of i.
    std::snprintf(driver, sizeof driver, "Ports\\%04d", i);
    std::snprintf(desc, sizeof desc, "_viDUDU USB (COM%d)", n);
    std::snprintf(portName, sizeof portName, "COM%d", n);
    // The earlier result stands last in the chain, so the device's values are still written after
    // a failed class value, while the return value reports either failure.
    ok = SetBinary(enumKey.get(), "Capabilities", {0x14, 0, 0, 0}) && SetText(enumKey.get(), "Class", "Ports") &&
         SetText(enumKey.get(), "ClassGUID", "{4d36e978-e325-11ce-bfc1-08002be10318}") &&
         SetBinary(enumKey.get(), "ConfigFlags", {0, 0, 0, 0}) && SetText(enumKey.get(), "DeviceDesc", desc) &&
         SetText(enumKey.get(), "Driver", driver) && SetText(enumKey.get(), "HardwareID", "*PNP0500") &&
         SetText(enumKey.get(), "Mfg", maker) && SetText(enumKey.get(), "PORTNAME", portName) && ok;
    return ok;
}

bool DeleteWin9xPort(const std::string& portName) {
    win::RegKey ports;
    if (ports.open(HKEY_LOCAL_MACHINE, "Enum\\Root\\Ports", KEY_ALL_ACCESS) != ERROR_SUCCESS) return false;
    char name[260];
    for (DWORD i = 0;; ++i) {
        DWORD length = sizeof name;
        if (RegEnumKeyExA(ports.get(), i, name, &length, nullptr, nullptr, nullptr, nullptr) != ERROR_SUCCESS) break;
        std::string driver;
        {
            // The inner block closes this key before the deletion below and carries only the
            // driver's name out of it.
            win::RegKey sub;
            if (sub.open(ports.get(), name, KEY_READ) != ERROR_SUCCESS) continue;
            std::string port;
            if (!ReadText(sub.get(), "PORTNAME", 50, port) || port != portName) continue;
            ReadText(sub.get(), "Driver", 50, driver);
        }
        // Only a driver key below Class, never a path that leaves it.
        if (!driver.empty() && driver.find("..") == std::string::npos && driver[0] != '\\')
            RegDeleteKeyA(HKEY_LOCAL_MACHINE, ("System\\CurrentControlSet\\Services\\Class\\" + driver).c_str());
        // Returning right after the first match matters, since deleting a key shifts the indexes
        // that the enumeration relies on. The result depends on the device key alone; the driver
        // key's removal is not checked.
        return RegDeleteKeyA(ports.get(), name) == ERROR_SUCCESS;
    }
    return false;
}

// Closes the device held so far, then takes over the other's handle and empties the source, so
// that each handle is closed once. Without the self test, reset() would close the very handle
// being kept.
KernelDevice& KernelDevice::operator=(KernelDevice&& o) noexcept {
    if (this != &o) {
        reset();
        io_ = o.io_;
        h_ = o.h_;
        o.h_ = INVALID_HANDLE_VALUE;
    }
    return *this;
}

// May be called repeatedly: the handle becomes invalid after the first call, and later ones close
// nothing.
void KernelDevice::reset() {
    if (*this && io_ != nullptr) io_->Close(h_);
    h_ = INVALID_HANDLE_VALUE;
}

// The event handles close only after this body, when the members are destroyed. Setting the events
// first is needed because a named event lives on while another program has it open; left unset, it
// would make that program's wait time out.
ModemHolds::~ModemHolds() {
    for (auto& e : events_)
        if (e) SetEvent(e.get());
}

bool ModemHolds::HoldModemEvent(int number, uint32_t id) {
    if (number < 0 || number >= kMaxDevices) return false;
    const std::string name = usb::ModemIdEventName(id);
    // Auto-reset and initially set: if the event is new, the wait below succeeds at once and
    // clears it, which marks the modem as taken. If the name exists, both flags are ignored and
    // the event keeps its holder's state.
    win::UniqueHandle event(CreateEventA(nullptr, FALSE, TRUE, name.c_str()));
    if (!event) return false;
    // An event cleared by this object counts as held too, so a second call for the same id returns
    // false and the existing hold stays in its slot. HoldsEvent answers whether a number is
    // already held.
    if (WaitForSingleObject(event.get(), 100) != WAIT_OBJECT_0) return false;
    auto& slot = events_[static_cast<size_t>(number)];
    // The slot may hold the event of another id. It is set before being replaced, so that the
    // former modem becomes free for other programs.
    if (slot) SetEvent(slot.get());
    slot = std::move(event);
    return true;
}

bool ModemHolds::HoldsEvent(int number) const {
    return number >= 0 && number < kMaxDevices && static_cast<bool>(events_[static_cast<size_t>(number)]);
}

void ModemHolds::HoldAttachedModems(const std::vector<std::pair<int, uint32_t>>& configured) {
    // With nothing configured there is nothing to match, so the kernel devices are not opened.
    if (configured.empty()) return;
    std::array<uint32_t, 32> attached{};
    ReadKernelModemIds(attached);
    // Id 0 is left out because unanswered entries of `attached` are 0 as well; it would match a
    // place without a modem.
    for (const auto& [number, id] : configured)
        if (id != 0 && std::find(attached.begin(), attached.end(), id) != attached.end()) HoldModemEvent(number, id);
}

bool ModemHolds::OpenKernelDevices() {
    bool held = false;
    for (size_t i = 0; i < 32; ++i) {
        // Indexes 0 to 15 are first-chip devices and 16 to 31 second-chip ones, so index 18 is
        // second_[2]. The names table and ReadKernelModemIds use the same order.
        auto& slot = i < 16 ? first_[i] : second_[i - 16];
        // Devices already open are kept, so a repeated call tries only the missing ones, and its
        // result speaks of those alone.
        if (slot) continue;
        HANDLE h = io_.Open(usb::kKernelDeviceNames[i]);
        if (h == INVALID_HANDLE_VALUE || h == nullptr) {
            if (IsHeldError(GetLastError())) held = true;
            continue;
        }
        slot = KernelDevice(io_, h);
    }
    return held;
}

void ModemHolds::ReadKernelModemIds(std::array<uint32_t, 32>& ids) {
    OpenKernelDevices();
    usb::VendorRequestBlock block;
    block.request = usb::VR_READ_ID;
    // The pointer size tells the encoder whether this is a 32-bit or a 64-bit build. The block is
    // the same for each device, so it is encoded once.
    const std::vector<uint8_t> in = usb::EncodeVendorRequestBlock(block, sizeof(void*));
    for (size_t i = 0; i < 32; ++i) {
        const auto& h = i < 16 ? first_[i] : second_[i - 16];
        if (!h) continue;
        uint8_t answer[4] = {};
        // First chips must answer 2 bytes and second chips 4; another length is ignored and leaves
        // the entry unchanged.
        const uint32_t size = i < 16 ? 2 : 4;
        uint32_t got = 0;
        if (!io_.Control(h.get(), usb::IOCTL_VKTUSB_VENDOR_REQUEST, in.data(), static_cast<uint32_t>(in.size()), answer,
                         size, &got) ||
            got != size)
            continue;
        // Lowest byte first. A first chip that answers 34 12 gives 0x1234, as the two bytes it
        // does not send stay 0 from the initialization.
        ids[i] = static_cast<uint32_t>(answer[0] | (answer[1] << 8) | (answer[2] << 16) |
                                       (static_cast<uint32_t>(answer[3]) << 24));
    }
}

// The handle is only lent: ModemHolds still closes it, so a caller must not, and must not use it
// after CloseFirstChip.
HANDLE ModemHolds::FirstChip(int n) const {
    if (n < 0 || n >= 16 || !first_[static_cast<size_t>(n)]) return nullptr;
    return first_[static_cast<size_t>(n)].get();
}

void ModemHolds::CloseFirstChip(int n) {
    if (n >= 0 && n < 16) first_[static_cast<size_t>(n)].reset();
}

// Works in two passes, so that each open device has been sent the prepare request before the first
// commit goes out. The commits then go number by number, first chip before second. Failures are
// ignored, so one device does not stop the others.
void ModemHolds::NotifyKernelDevices() {
    OpenKernelDevices();
    uint32_t returned = 0;
    for (auto* set : {&first_, &second_})
        for (auto& h : *set)
            if (h) io_.Control(h.get(), kIoctlConfigPrepare, nullptr, 0, nullptr, 0, &returned);
    for (size_t i = 0; i < 16; ++i)
        for (auto* set : {&first_, &second_})
            if ((*set)[i]) io_.Control((*set)[i].get(), kIoctlConfigCommit, nullptr, 0, nullptr, 0, &returned);
}

std::vector<uint32_t> EnumeratedModemIds() {
    std::vector<uint32_t> ids;
    win::RegKey key;
    if (key.open(HKEY_LOCAL_MACHINE, kEnumKeyPath, KEY_QUERY_VALUE | kView32) != ERROR_SUCCESS) return ids;
    for (const auto& v : ReadAllValues(key.get())) {
        if (ids.size() >= 32) break;
        // Only four-byte numbers pass, which the assembly below relies on when it reads v.data[0]
        // to v.data[3].
        if (v.type != REG_DWORD || v.data.size() != 4 || v.name.size() > 1000) continue;
        ids.push_back(static_cast<uint32_t>(v.data[0] | (v.data[1] << 8) | (v.data[2] << 16) |
                                            (static_cast<uint32_t>(v.data[3]) << 24)));
    }
    return ids;
}

std::vector<std::string> InstanceIdTexts(const char* keyPath, const char* prefix, bool* opened) {
    std::vector<std::string> texts;
    if (opened != nullptr) *opened = false;
    win::RegKey key;
    if (key.open(HKEY_LOCAL_MACHINE, keyPath, KEY_READ) != ERROR_SUCCESS) return texts;
    DWORD count = 0, type = 0, size = sizeof count;
    if (RegQueryValueExA(key.get(), "Count", nullptr, &type, reinterpret_cast<BYTE*>(&count), &size) != ERROR_SUCCESS ||
        type != REG_DWORD || size != sizeof count)
        return texts;
    // Set only after Count was read in the right form, so an empty list with `opened` true means a
    // driver without matching devices, and with false a missing enumeration.
    if (opened != nullptr) *opened = true;
    // The fixed bound keeps a damaged Count from causing billions of registry queries. A missing
    // number is skipped, so gaps do not end the walk.
    for (DWORD i = 0; i < count && i < 10000; ++i) {
        std::string text;
        if (!ReadText(key.get(), std::to_string(i).c_str(), 100, text)) continue;
        if (auto id = InstanceIdText(text, prefix)) texts.push_back(*id);
    }
    return texts;
}

bool SearchNetworkGateways(std::array<uint32_t, 32>& ids) {
    // Declared before the socket, and so destroyed after it: the socket must be closed while
    // Winsock is still in use.
    win::WinsockUse winsock(MAKEWORD(1, 1));
    if (!winsock.ok()) return false;
    win::Socket s(socket(AF_INET, SOCK_DGRAM, 0));
    if (!s) return false;
    const BOOL on = TRUE;
    // Without this option Winsock refuses to send to a broadcast address.
    setsockopt(s.get(), SOL_SOCKET, SO_BROADCAST, reinterpret_cast<const char*>(&on), sizeof on);

    // The address of the ident search is a setting shared with the library.
    std::string broadcast = "255.255.255.255";
    {
        win::RegKey key;
        std::string text;
        if (key.open(HKEY_LOCAL_MACHINE, kGatewaySettingsKey, KEY_QUERY_VALUE | kView32) == ERROR_SUCCESS &&
            ReadText(key.get(), "IdentBroadcast", 63, text) && inet_addr(text.c_str()) != INADDR_NONE)
            broadcast = text;
    }
    sockaddr_in to{};
    to.sin_family = AF_INET;
    to.sin_port = htons(5000);
    to.sin_addr.s_addr = inet_addr(broadcast.c_str());
    if (sendto(s.get(), kGatewaySearchRequest, static_cast<int>(kGatewaySearchRequestLength), 0,
               reinterpret_cast<const sockaddr*>(&to), sizeof to) != static_cast<int>(kGatewaySearchRequestLength))
        return false;
    // The search ends after a second without answers, and in any case after
    // kGatewaySearchLimitMs, so that a peer that never falls silent cannot hold it.
    const ULONGLONG deadline = GetTickCount64() + kGatewaySearchLimitMs;
    GatewayIdents found;
    while (!found.full()) {
        const ULONGLONG now = GetTickCount64();
        if (now >= deadline) break;
        // Takes the shorter of one second and the time left: 4400 ms into a limit of 5000 the wait
        // is 600 ms, that is 0 s and 600000 µs below.
        const long waitMs = static_cast<long>(std::min<ULONGLONG>(deadline - now, 1000));
        // select changes the set it is given, so the set is built anew on each pass. Its first
        // argument is ignored by Winsock.
        fd_set set;
        FD_ZERO(&set);
        FD_SET(s.get(), &set);
        timeval wait{waitMs / 1000, (waitMs % 1000) * 1000};
        if (select(0, &set, nullptr, nullptr, &wait) != 1) break;
        uint8_t answer[21];
        const int n = recv(s.get(), reinterpret_cast<char*>(answer), sizeof answer, 0);
        if (n == SOCKET_ERROR || n < 0) break;
        // Datagrams that do not parse are skipped, yet they restart the one-second wait; the
        // deadline is what bounds the loop then.
        if (auto ident = ParseGatewayAnswer(answer, static_cast<size_t>(n))) found.Add(*ident);
    }
    // Idents are packed from index 0 in the order they are kept, unlike modem ids, whose index is
    // the device. Entries beyond the count keep their former values.
    for (size_t i = 0; i < found.count() && i < ids.size(); ++i) ids[i] = found[i];
    return found.count() > 0;
}

namespace {
// A file of at most `limit` bytes.
bool ReadSmallFile(const std::string& path, std::size_t limit, std::vector<uint8_t>& bytes) {
    win::UniqueHandle file(CreateFileA(path.c_str(), GENERIC_READ, FILE_SHARE_READ, nullptr, OPEN_EXISTING, 0, nullptr));
    if (!file) return false;
    LARGE_INTEGER size{};
    // The size is checked before the buffer is allocated, so an oversized file costs no memory,
    // and the later cast to DWORD cannot lose bits at the limit used here.
    if (!GetFileSizeEx(file.get(), &size) || size.QuadPart < 0 || static_cast<uint64_t>(size.QuadPart) > limit)
        return false;
    bytes.resize(static_cast<size_t>(size.QuadPart));
    DWORD got = 0;
    // An empty file counts as read, without a ReadFile call. For others a short read is a failure,
    // so `bytes` is complete whenever the result is true.
    return bytes.empty() ||
           (ReadFile(file.get(), bytes.data(), static_cast<DWORD>(bytes.size()), &got, nullptr) && got == bytes.size());
}
}  // namespace

std::optional<UpgradeImages> LoadUpgradeImages() {
    std::string folder;
    {
        win::RegKey key;
        std::string text;
        if (key.open(HKEY_LOCAL_MACHINE, kSettingsKey, KEY_QUERY_VALUE | kView32) == ERROR_SUCCESS &&
            ReadText(key.get(), "UsbFirmwareFolder", MAX_PATH, text) && !text.empty())
            folder = text;
    }
    if (folder.empty()) {
        char path[MAX_PATH] = {};
        const DWORD n = GetModuleFileNameA(nullptr, path, MAX_PATH);
        // A count equal to the buffer's size means that the path was cut off, and a folder taken
        // from it could be wrong.
        if (n == 0 || n >= MAX_PATH) return std::nullopt;
        folder = path;
        // Drops the file name together with its backslash: "C:\Tools\setup.exe" becomes
        // "C:\Tools". The file names below bring their own backslash.
        folder.resize(folder.find_last_of('\\'));
    }
    std::vector<uint8_t> loader, firmware, descriptor;
    if (!ReadSmallFile(folder + "\\viDUDU_EEloader.fw", 65536, loader) ||
        !ReadSmallFile(folder + "\\viDUDU_EEfirmware.fw", 65536, firmware) ||
        !ReadSmallFile(folder + "\\viDUDU_EEdescriptor.bin", 65536, descriptor))
        return std::nullopt;
    return ReadUpgradeImages(loader, firmware, descriptor);
}

bool EnumeratedModemHeld() {
    win::RegKey key;
    if (key.open(HKEY_LOCAL_MACHINE, kEnumKeyPath, KEY_QUERY_VALUE | kView32) != ERROR_SUCCESS) return false;
    for (const auto& v : ReadAllValues(key.get())) {
        if (v.type != REG_DWORD || v.name.size() > 1000) continue;
        // The value's name serves as the device path. Share mode 0 asks for exclusive use, so the
        // open fails while another program has the device open; a successful open is closed at
        // once and leaves nothing held.
        HANDLE h = CreateFileA(v.name.c_str(), GENERIC_READ | GENERIC_WRITE, 0, nullptr, OPEN_EXISTING,
                               FILE_FLAG_OVERLAPPED, nullptr);
        if (h != INVALID_HANDLE_VALUE) {
            CloseHandle(h);
            continue;
        }
        // Only errors that mean "in use" count. A device that fails to open for another reason,
        // such as having been unplugged, does not make the result true.
        if (IsHeldError(GetLastError())) return true;
    }
    return false;
}

}  // namespace setup
