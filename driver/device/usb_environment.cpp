/*
 * Answers questions about the machine from the registry, the service manager, the module's folder
 * and the Windows version. Nothing is cached: a call opens what it needs, reads it and closes it,
 * so a later call sees a changed setup. WinUsbModeNow can supply the mode that
 * ReadConfiguredKindAndId takes, which picks both the key and the registry view.
 * FindEnumDevicePath searches the other way round from a normal lookup, from a value's data to its
 * name.
 */
#include "usb_environment.h"

#include <windows.h>

#include <cstdio>
#include <cstring>

#include "../../platform/win/handles.h"
#include "transports.h"

namespace usbenv {

namespace {

// Owns one open key for a scope. Open stores the new handle without closing an earlier one, so use
// one object per key; a copy would close the same key twice and is ruled out.
class RegKey {
public:
    RegKey() = default;
    ~RegKey() {
        if (h_) RegCloseKey(h_);
    }
    RegKey(const RegKey&) = delete;
    RegKey& operator=(const RegKey&) = delete;
    LONG Open(HKEY root, const char* path, REGSAM access) {
        return RegOpenKeyExA(root, path, 0, access, &h_);
    }
    HKEY get() const { return h_; }

private:
    HKEY h_ = nullptr;
};

// Without this flag a 64-bit process would look in the 64-bit view and miss keys kept in the
// 32-bit one.
constexpr REGSAM kView32 = KEY_WOW64_32KEY;

// A REG_SZ value of at most maxBytes (with its NUL); false when absent,
// of another type or longer.
bool ReadText(HKEY key, const char* name, std::size_t maxBytes, std::string& out) {
    char buf[128] = {};
    DWORD type = 0, size = static_cast<DWORD>(maxBytes);
    // Keeps a byte of buf free for the NUL set below, as maxBytes is also the size the registry
    // may fill.
    if (maxBytes > sizeof buf - 1) return false;
    if (RegQueryValueExA(key, name, nullptr, &type, reinterpret_cast<BYTE*>(buf), &size) != ERROR_SUCCESS)
        return false;
    if (type != REG_SZ) return false;
    // The registry does not guarantee that a stored string ends in NUL, so one is put after the
    // bytes read.
    buf[size < sizeof buf ? size : sizeof buf - 1] = '\0';
    out = buf;
    return true;
}

bool ReadDword(HKEY key, const char* name, uint32_t& out) {
    DWORD type = 0, size = sizeof(DWORD), v = 0;
    if (RegQueryValueExA(key, name, nullptr, &type, reinterpret_cast<BYTE*>(&v), &size) != ERROR_SUCCESS)
        return false;
    if (type != REG_DWORD || size != sizeof(DWORD)) return false;
    out = v;
    return true;
}

}  // namespace

bool DeviceServiceRunning() {
    // Asks for the right to connect only, and below for the status only, so that a caller without
    // administrator rights can get an answer.
    SC_HANDLE scm = OpenSCManagerA(nullptr, nullptr, SC_MANAGER_CONNECT);
    if (scm == nullptr) return false;
    bool running = false;
    SC_HANDLE svc = OpenServiceA(scm, kServiceName, SERVICE_QUERY_STATUS);
    if (svc != nullptr) {
        SERVICE_STATUS st{};
        // A service that is still starting, stopping or paused counts as not running.
        running = QueryServiceStatus(svc, &st) && st.dwCurrentState == SERVICE_RUNNING;
        CloseServiceHandle(svc);
    }
    CloseServiceHandle(scm);
    return running;
}

// The service manager is asked only when the library is not loaded in this process.
bool WinUsbModeNow() { return IsWinUsbLibraryLoaded() || DeviceServiceRunning(); }

bool FindEnumDevicePath(uint32_t id, std::string& path) {
    RegKey key;
    if (key.Open(HKEY_LOCAL_MACHINE, kEnumKey, KEY_QUERY_VALUE | kView32) != ERROR_SUCCESS) return false;
    std::vector<char> name(5000);
    for (DWORD i = 0;; ++i) {
        // The call overwrites both lengths, so they are set anew for every value; a size left over
        // from a shorter value would make the next read fail.
        DWORD nameLen = static_cast<DWORD>(name.size()), type = 0, data = 0, size = sizeof data;
        const LONG r = RegEnumValueA(key.get(), i, name.data(), &nameLen, nullptr, &type,
                                     reinterpret_cast<BYTE*>(&data), &size);
        if (r == ERROR_NO_MORE_ITEMS) return false;
        // A value with more than four bytes of data ends here with ERROR_MORE_DATA and is passed
        // over.
        if (r != ERROR_SUCCESS) continue;
        if (type == REG_DWORD && size == sizeof data && data == id) {
            path.assign(name.data(), nameLen);
            return true;
        }
    }
}

// "1234" gives 0x1234, which is 4660. Characters other than digits are skipped, so "12-34" gives
// the same; of more than eight digits the last eight remain.
uint32_t ParseDigitsAsHex(const char* text) {
    uint32_t v = 0;
    for (const char* p = text; *p; ++p)
        if (*p >= '0' && *p <= '9') v = v * 16 + static_cast<uint32_t>(*p - '0');
    return v;
}

bool ReadConfiguredKindAndId(uint8_t deviceNumber, bool winUsbMode, HartDeviceEntry& entry) {
    entry = HartDeviceEntry{};
    RegKey root;
    const LONG r = winUsbMode ? root.Open(HKEY_LOCAL_MACHINE, kConfigKey, KEY_QUERY_VALUE | KEY_ENUMERATE_SUB_KEYS | kView32)
                              : root.Open(HKEY_LOCAL_MACHINE, kLegacyConfigKey, KEY_QUERY_VALUE | KEY_ENUMERATE_SUB_KEYS);
    // A missing key means that nothing is configured: the call succeeds with the entry as reset
    // above. The subkey below is treated the same way when it does not open.
    if (r == ERROR_FILE_NOT_FOUND || r == ERROR_PATH_NOT_FOUND) return true;
    if (r != ERROR_SUCCESS) return false;
    // Room for "255", the largest device number, and its NUL.
    char number[4];
    std::snprintf(number, sizeof number, "%u", static_cast<unsigned>(deviceNumber));
    RegKey sub;
    if (sub.Open(root.get(), number, KEY_QUERY_VALUE | (winUsbMode ? kView32 : 0)) != ERROR_SUCCESS) return true;
    std::string text;
    uint32_t id = 0;
    // The first value found decides, so the order of these tests is the precedence when a device
    // number has several.
    if (ReadText(sub.get(), "HART-Stick", 50, text)) {
        entry.kind = HART_DEV_STICK;
        entry.id = ParseDigitsAsHex(text.c_str());
    } else if (ReadText(sub.get(), "HART-Drimvale", 50, text)) {
        // One value name serves two kinds: "COM12" is a Bluetooth modem with id 12, read as
        // decimal, while any other text is a USB serial number read as hexadecimal digits.
        if (text.compare(0, 3, "COM") == 0) {
            entry.kind = HART_DEV_BLUETOOTH;
            entry.id = static_cast<uint32_t>(strtoul(text.c_str() + 3, nullptr, 10));
            entry.present = 2;
        } else {
            entry.kind = HART_DEV_DRIMV_USB;
            entry.id = ParseDigitsAsHex(text.c_str());
        }
    } else if (ReadDword(sub.get(), "USB-Id", id)) {
        entry.kind = HART_DEV_USB;
        entry.id = id;
    } else if (ReadText(sub.get(), "qxPlivark", 99, text)) {
        entry.kind = HART_DEV_PLIVARK;
        entry.present = 2;
    }
    return true;
}

bool LoadUsbFirmwareImage(bool secondChip, std::vector<uint8_t>& image) {
    constexpr DWORD kMaxImage = 0x10000;
    std::string folder;
    RegKey key;
    if (key.Open(HKEY_LOCAL_MACHINE, kSettingsKey, KEY_QUERY_VALUE | kView32) == ERROR_SUCCESS) {
        char buf[MAX_PATH] = {};
        // One byte is held back for the NUL. A longer folder text fails with ERROR_MORE_DATA and
        // the module's folder is used.
        DWORD type = 0, size = sizeof buf - 1;
        if (RegQueryValueExA(key.get(), kFirmwareFolderValue, nullptr, &type, reinterpret_cast<BYTE*>(buf), &size) ==
                ERROR_SUCCESS &&
            type == REG_SZ) {
            buf[size] = '\0';
            folder = buf;
        }
    }
    if (folder.empty()) {
        HMODULE self = nullptr;
        char buf[MAX_PATH] = {};
        if (!GetModuleHandleExA(GET_MODULE_HANDLE_EX_FLAG_FROM_ADDRESS | GET_MODULE_HANDLE_EX_FLAG_UNCHANGED_REFCOUNT,
                                reinterpret_cast<LPCSTR>(&LoadUsbFirmwareImage), &self))
            return false;
        const DWORD n = GetModuleFileNameA(self, buf, sizeof buf);
        if (n == 0 || n >= sizeof buf) return false;
        folder.assign(buf, n);
        // Keeps the separator: "C:\a\b.dll" becomes "C:\a\". Without a separator, npos + 1 is 0
        // and the folder becomes empty.
        folder.resize(folder.find_last_of("\\/") + 1);
    }
    if (!folder.empty() && folder.back() != '\\' && folder.back() != '/') folder += '\\';
    const std::string path = folder + (secondChip ? kSecondChipImage : kFirstChipImage);
    win::UniqueHandle file(CreateFileA(path.c_str(), GENERIC_READ, FILE_SHARE_READ, nullptr, OPEN_EXISTING, 0, nullptr));
    if (!file) return false;
    LARGE_INTEGER size{};
    // Checked before the size is narrowed and memory is taken; exactly 65536 bytes still pass.
    if (!GetFileSizeEx(file.get(), &size) || size.QuadPart > kMaxImage) return false;
    image.resize(static_cast<std::size_t>(size.QuadPart));
    DWORD read = 0;
    if (!image.empty() && (!ReadFile(file.get(), image.data(), static_cast<DWORD>(image.size()), &read, nullptr) ||
                           read != image.size()))
        return false;
    return true;
}

bool IsWindows95() {
    OSVERSIONINFOA v{};
    // GetVersionExA fails unless the structure's size is set first.
    v.dwOSVersionInfoSize = sizeof v;
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wdeprecated-declarations"
    if (!GetVersionExA(&v)) return false;
#pragma GCC diagnostic pop
    // The minor version matters: Windows 98 is also major version 4, but 4.10.
    return v.dwPlatformId == VER_PLATFORM_WIN32_WINDOWS && v.dwMajorVersion == 4 && v.dwMinorVersion == 0;
}

}  // namespace usbenv
