/*
 * Puts a runnable copy of the program into a folder of its own and reads and writes the registry
 * settings that steer it. The numbered configuration keys share one path builder and one registry
 * view, so what a test writes is found again by the readers. Wine's settings for a program go by
 * the name of its executable and the screen DPI belongs to the user, so both outlive the test
 * unless they are put back. The writers give no sign of failure; the readers answer with an empty
 * result when a key or value cannot be read.
 */
#include "setup_host.h"

namespace setuptest {

namespace {
// Used wherever a numbered key is opened, created or deleted. Without it a 64-bit build would look
// for the service root, which lies under Software, in the other registry view.
constexpr REGSAM kView = KEY_WOW64_32KEY;

std::string KeyPath(const char* root, int number) { return std::string(root) + "\\" + std::to_string(number); }

// Sets one value and leaves the others of the key alone, creating the key when it is missing. For
// text the size has to count the closing NUL.
void SetValue(const char* root, int number, const char* name, DWORD type, const void* data, DWORD size) {
    HKEY key = nullptr;
    if (RegCreateKeyExA(HKEY_LOCAL_MACHINE, KeyPath(root, number).c_str(), 0, nullptr, 0, KEY_ALL_ACCESS | kView,
                        nullptr, &key, nullptr) != ERROR_SUCCESS)
        return;
    RegSetValueExA(key, name, 0, type, static_cast<const BYTE*>(data), size);
    RegCloseKey(key);
}
}  // namespace

// The folder of the running test executable, without a backslash at its end, so callers add their
// own.
std::string OwnFolder() {
    char path[MAX_PATH] = {};
    GetModuleFileNameA(nullptr, path, sizeof path);
    std::string s = path;
    return s.substr(0, s.find_last_of('\\'));
}

// May be called again for the same name: the folder is reused and the files in it are overwritten.
// Without the library an earlier copy is deleted, so the folder does not depend on what a previous
// test asked for.
std::string PrepareHost(const std::string& name, bool withLibrary) {
    const std::string bin = OwnFolder();
    const std::string folder = bin + "\\" + name;
    CreateDirectoryA(folder.c_str(), nullptr);
    CopyFileA((bin + "\\modemsetup.exe").c_str(), (folder + "\\modemsetup.exe").c_str(), FALSE);
    DeleteFileA((folder + "\\msports.dll").c_str());  // the stand-in comes from the system folder
    if (withLibrary)
        CopyFileA((bin + "\\modemlink.dll").c_str(), (folder + "\\modemlink.dll").c_str(), FALSE);
    else
        DeleteFileA((folder + "\\modemlink.dll").c_str());
    HKEY key = nullptr;
    if (RegCreateKeyExA(HKEY_CURRENT_USER, "Software\\Wine\\AppDefaults\\modemsetup.exe\\DllOverrides", 0, nullptr,
                        0, KEY_ALL_ACCESS, nullptr, &key, nullptr) == ERROR_SUCCESS) {
        // "native" makes Wine load a msports.dll file instead of its built-in one. The size 7 is
        // the six letters and the NUL.
        RegSetValueExA(key, "msports", 0, REG_SZ, reinterpret_cast<const BYTE*>("native"), 7);
        RegCloseKey(key);
    }
    return folder;
}

// Sets Wine's version for programs of this file name, whatever folder they start from. Null and
// the empty text both delete the value, which returns the program to the general setting.
void SetVersionOverride(const char* program, const char* version) {
    const std::string path = std::string("Software\\Wine\\AppDefaults\\") + program;
    HKEY key = nullptr;
    if (RegCreateKeyExA(HKEY_CURRENT_USER, path.c_str(), 0, nullptr, 0, KEY_ALL_ACCESS, nullptr, &key, nullptr) !=
        ERROR_SUCCESS)
        return;
    if (version == nullptr || *version == '\0')
        RegDeleteValueA(key, "Version");
    else
        RegSetValueExA(key, "Version", 0, REG_SZ, reinterpret_cast<const BYTE*>(version),
                       static_cast<DWORD>(strlen(version) + 1));
    RegCloseKey(key);
}

namespace {
constexpr char kDesktopKey[] = "Control Panel\\Desktop";

// An empty optional deletes the value instead of writing a default, so a setting that was missing
// before is missing again afterwards.
void SetDpi(const std::optional<DWORD>& dpi) {
    HKEY key = nullptr;
    if (RegCreateKeyExA(HKEY_CURRENT_USER, kDesktopKey, 0, nullptr, 0, KEY_ALL_ACCESS, nullptr, &key, nullptr) !=
        ERROR_SUCCESS)
        return;
    if (dpi)
        RegSetValueExA(key, "LogPixels", 0, REG_DWORD, reinterpret_cast<const BYTE*>(&*dpi), sizeof(DWORD));
    else
        RegDeleteValueA(key, "LogPixels");
    RegCloseKey(key);
}
}  // namespace

// The old value is read before the new one is written. If there was none, or it was no DWORD, dpi_
// stays empty and the destructor deletes the setting. Nested objects have to end in reverse order,
// as each puts back what it found.
ScopedDpi::ScopedDpi(DWORD dpi) {
    HKEY key = nullptr;
    if (RegOpenKeyExA(HKEY_CURRENT_USER, kDesktopKey, 0, KEY_QUERY_VALUE, &key) == ERROR_SUCCESS) {
        DWORD value = 0, type = 0, size = sizeof value;
        if (RegQueryValueExA(key, "LogPixels", nullptr, &type, reinterpret_cast<BYTE*>(&value), &size) ==
                ERROR_SUCCESS &&
            type == REG_DWORD)
            dpi_ = value;
        RegCloseKey(key);
    }
    SetDpi(dpi);
}

ScopedDpi::~ScopedDpi() { SetDpi(dpi_); }

// Compares the primary language only, so Austrian or Swiss German counts as well.
bool GermanRun() { return PRIMARYLANGID(GetUserDefaultUILanguage()) == LANG_GERMAN; }

// Deletes the keys 0 to 255 and ignores those that are missing. The root itself stays, and so does
// a numbered key that has subkeys, since RegDeleteKeyExA refuses it.
void ClearRoot(const char* root) {
    for (int i = 0; i < 256; ++i) RegDeleteKeyExA(HKEY_LOCAL_MACHINE, KeyPath(root, i).c_str(), kView, 0);
}

void WriteDword(const char* root, int number, const char* name, uint32_t value) {
    SetValue(root, number, name, REG_DWORD, &value, 4);
}

void WriteText(const char* root, int number, const char* name, const std::string& text) {
    SetValue(root, number, name, REG_SZ, text.c_str(), static_cast<DWORD>(text.size() + 1));
}

// A key that exists already is merely opened and keeps its values, so the root should be cleared
// first.
void CreateEmptyKey(const char* root, int number) {
    HKEY key = nullptr;
    if (RegCreateKeyExA(HKEY_LOCAL_MACHINE, KeyPath(root, number).c_str(), 0, nullptr, 0, KEY_ALL_ACCESS | kView,
                        nullptr, &key, nullptr) == ERROR_SUCCESS)
        RegCloseKey(key);
}

bool KeyExists(const char* root, int number) {
    HKEY key = nullptr;
    if (RegOpenKeyExA(HKEY_LOCAL_MACHINE, KeyPath(root, number).c_str(), 0, KEY_READ | kView, &key) != ERROR_SUCCESS)
        return false;
    RegCloseKey(key);
    return true;
}

namespace {
// On entry size is the room in data, on return the size of the stored value. A value that does not
// fit makes the query fail, so the readers treat it like a missing one.
bool Query(const char* root, int number, const char* name, DWORD& type, void* data, DWORD& size) {
    HKEY key = nullptr;
    if (RegOpenKeyExA(HKEY_LOCAL_MACHINE, KeyPath(root, number).c_str(), 0, KEY_READ | kView, &key) != ERROR_SUCCESS)
        return false;
    const LONG r = RegQueryValueExA(key, name, nullptr, &type, static_cast<BYTE*>(data), &size);
    RegCloseKey(key);
    return r == ERROR_SUCCESS;
}
}  // namespace

std::optional<uint32_t> ReadDword(const char* root, int number, const char* name) {
    DWORD v = 0, size = 4, type = 0;
    if (!Query(root, number, name, type, &v, size) || type != REG_DWORD) return std::nullopt;
    return v;
}

std::optional<std::string> ReadText(const char* root, int number, const char* name) {
    char buffer[512] = {};
    // One byte is held back from the zeroed buffer, so the text ends in a NUL even if it was
    // stored without one. Longer values than 511 bytes give no result.
    DWORD size = sizeof buffer - 1, type = 0;
    if (!Query(root, number, name, type, buffer, size) || type != REG_SZ) return std::nullopt;
    return std::string(buffer);
}

std::vector<std::string> ValueNames(const char* root, int number) {
    std::vector<std::string> out;
    HKEY key = nullptr;
    if (RegOpenKeyExA(HKEY_LOCAL_MACHINE, KeyPath(root, number).c_str(), 0, KEY_READ | kView, &key) != ERROR_SUCCESS)
        return out;
    char name[256];
    for (DWORD i = 0;; ++i) {
        // The call overwrites length with the length of the name found, so the full room has to be
        // set again for each round.
        DWORD length = sizeof name;
        if (RegEnumValueA(key, i, name, &length, nullptr, nullptr, nullptr, nullptr) != ERROR_SUCCESS) break;
        out.emplace_back(name, length);
    }
    RegCloseKey(key);
    return out;
}

// Opens the path in the build's own registry view, unlike the functions for numbered keys.
std::vector<std::string> SubkeyNames(const char* path) {
    std::vector<std::string> out;
    HKEY key = nullptr;
    if (RegOpenKeyExA(HKEY_LOCAL_MACHINE, path, 0, KEY_READ, &key) != ERROR_SUCCESS) return out;
    char name[256];
    for (DWORD i = 0;; ++i) {
        DWORD length = sizeof name;
        if (RegEnumKeyExA(key, i, name, &length, nullptr, nullptr, nullptr, nullptr) != ERROR_SUCCESS) break;
        out.emplace_back(name, length);
    }
    RegCloseKey(key);
    return out;
}

// Takes subkeys along, which ClearRoot cannot do.
void DeleteTree(const char* path) { RegDeleteTreeA(HKEY_LOCAL_MACHINE, path); }

}  // namespace setuptest
