/*
 * Seeds, clears and reads back registry keys under HKEY_LOCAL_MACHINE, so that a test can set up a
 * configuration and check what the service made of it. The configuration functions work in the
 * 32-bit view, while the single-value readers take the view from the caller and share one open,
 * query and close helper. The snapshot walks the tree recursively into text, so two states can be
 * compared as strings. The writers return silently on failure; the readers turn it into an empty
 * optional, false, -1 or a marker text.
 */
#include "registry_helpers.h"

#include <cstdio>
#include <vector>

#include "../device_records.h"

namespace devtest {
namespace {

// Writes the values of a key before its subkeys and descends depth first. With an empty prefix at
// Config, a DWORD 0x1234 named USB-Id in subkey 0 gives the line \0|USB-Id|4|34120000: path, name,
// type number, then the bytes in memory order.
void Dump(HKEY key, const std::string& prefix, std::string& out) {
    for (DWORD i = 0;; ++i) {
        char name[256];
        BYTE data[512];
        // Both sizes are set again in each pass, because the call replaces the capacities with the
        // lengths it returned.
        DWORD nameChars = sizeof name, bytes = sizeof data, type = 0;
        if (RegEnumValueA(key, i, name, &nameChars, nullptr, &type, data, &bytes) != ERROR_SUCCESS) break;
        out += prefix + "|" + name + "|" + std::to_string(type) + "|";
        for (DWORD b = 0; b < bytes; ++b) {
            char hex[4];
            std::snprintf(hex, sizeof hex, "%02x", data[b]);
            out += hex;
        }
        out += "\n";
    }
    for (DWORD i = 0;; ++i) {
        char name[256];
        DWORD nameChars = sizeof name;
        if (RegEnumKeyExA(key, i, name, &nameChars, nullptr, nullptr, nullptr, nullptr) != ERROR_SUCCESS) break;
        HKEY sub = nullptr;
        out += prefix + "\\" + name + "\n";
        if (RegOpenKeyExA(key, name, 0, KEY_READ, &sub) == ERROR_SUCCESS) {
            Dump(sub, prefix + "\\" + name, out);
            RegCloseKey(sub);
        }
    }
}

}  // namespace

void ClearConfig() {
    HKEY parent = nullptr;
    if (RegOpenKeyExA(HKEY_LOCAL_MACHINE, devsvc::kDevicesKeyPath, 0, KEY_ALL_ACCESS | KEY_WOW64_32KEY, &parent) !=
        ERROR_SUCCESS)
        return;
    // Deletes Config with its whole subtree but keeps the parent key; when there is no Config the
    // call just fails.
    RegDeleteTreeA(parent, "Config");
    RegCloseKey(parent);
}

void SetUsbConfig(int number, uint32_t id, std::optional<uint32_t> port) {
    std::string path = std::string(devsvc::kConfigKeyPath) + "\\" + std::to_string(number);
    HKEY key = nullptr;
    // Opens the key when it exists already, so a second call overwrites USB-Id, and without a port
    // leaves an earlier SerialPort in place.
    if (RegCreateKeyExA(HKEY_LOCAL_MACHINE, path.c_str(), 0, nullptr, 0, KEY_ALL_ACCESS | KEY_WOW64_32KEY, nullptr,
                        &key, nullptr) != ERROR_SUCCESS)
        return;
    DWORD v = id;
    RegSetValueExA(key, "USB-Id", 0, REG_DWORD, reinterpret_cast<BYTE*>(&v), 4);
    if (port) {
        v = *port;
        RegSetValueExA(key, "SerialPort", 0, REG_DWORD, reinterpret_cast<BYTE*>(&v), 4);
    }
    RegCloseKey(key);
}

std::string ConfigSnapshot() {
    HKEY key = nullptr;
    if (RegOpenKeyExA(HKEY_LOCAL_MACHINE, devsvc::kConfigKeyPath, 0, KEY_READ | KEY_WOW64_32KEY, &key) !=
        ERROR_SUCCESS)
        return "(none)";
    std::string out;
    Dump(key, "", out);
    RegCloseKey(key);
    return out;
}

namespace {

// On entry *size is the capacity of data, on return the number of bytes stored.
bool Query(const char* path, const char* value, REGSAM view, DWORD* type, void* data, DWORD* size) {
    HKEY key = nullptr;
    if (RegOpenKeyExA(HKEY_LOCAL_MACHINE, path, 0, KEY_READ | view, &key) != ERROR_SUCCESS) return false;
    bool ok = RegQueryValueExA(key, value, nullptr, type, static_cast<BYTE*>(data), size) == ERROR_SUCCESS;
    RegCloseKey(key);
    return ok;
}

}  // namespace

std::optional<uint32_t> ReadDword(const char* path, const char* value, REGSAM view) {
    DWORD data = 0, size = sizeof data, type = 0;
    // A value of another type counts as absent, and one longer than four bytes fails in the query.
    if (!Query(path, value, view, &type, &data, &size) || type != REG_DWORD) return std::nullopt;
    return data;
}

std::optional<std::string> ReadString(const char* path, const char* value, REGSAM view) {
    char data[256] = {};
    // The byte held back stays zero, so the text ends even when the stored string has no
    // terminator.
    DWORD size = sizeof data - 1, type = 0;
    if (!Query(path, value, view, &type, data, &size) || type != REG_SZ) return std::nullopt;
    return std::string(data);
}

bool KeyExists(const char* path, REGSAM view) {
    HKEY key = nullptr;
    if (RegOpenKeyExA(HKEY_LOCAL_MACHINE, path, 0, KEY_READ | view, &key) != ERROR_SUCCESS) return false;
    RegCloseKey(key);
    return true;
}

int ValueCount(const char* path) {
    HKEY key = nullptr;
    if (RegOpenKeyExA(HKEY_LOCAL_MACHINE, path, 0, KEY_READ | KEY_WOW64_32KEY, &key) != ERROR_SUCCESS) return -1;
    DWORD values = 0;
    RegQueryInfoKeyA(key, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr, &values, nullptr, nullptr, nullptr,
                     nullptr);
    RegCloseKey(key);
    return static_cast<int>(values);
}

}  // namespace devtest
