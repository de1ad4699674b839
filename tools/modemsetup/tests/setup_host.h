// A test copy of modemsetup.exe in a folder of its own, and the registry
// places it reads and writes.
#pragma once

#include <windows.h>

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

namespace setuptest {

constexpr char kDirectRoot[] = "SYSTEM\\CurrentControlSet\\Services\\viDUDUdevices";
constexpr char kServiceRoot[] = "Software\\Quellin system\\qxVKT devices\\Config";

std::string OwnFolder();
// Copies modemsetup.exe (and, when asked, modemlink.dll) with the stand-in
// COM port database into bin\<name>; the folder.
std::string PrepareHost(const std::string& name, bool withLibrary);
// Windows version the program sees ("" for none).
void SetVersionOverride(const char* program, const char* version);

// Programs started while it lives see a screen of that DPI; the setting is
// put back when it ends. (Their language is the test run's own: Wine takes a
// program's locale from the Unix environment of the run.)
class ScopedDpi {
public:
    explicit ScopedDpi(DWORD dpi);
    ~ScopedDpi();
    ScopedDpi(const ScopedDpi&) = delete;
    ScopedDpi& operator=(const ScopedDpi&) = delete;

private:
    std::optional<DWORD> dpi_;
};

// True when the test run's user interface language is German.
bool GermanRun();

void ClearRoot(const char* root);
void WriteDword(const char* root, int number, const char* name, uint32_t value);
void WriteText(const char* root, int number, const char* name, const std::string& text);
void CreateEmptyKey(const char* root, int number);
bool KeyExists(const char* root, int number);

std::optional<uint32_t> ReadDword(const char* root, int number, const char* name);
std::optional<std::string> ReadText(const char* root, int number, const char* name);
// Names of the values of a configuration key.
std::vector<std::string> ValueNames(const char* root, int number);
// Subkey names of an HKLM key.
std::vector<std::string> SubkeyNames(const char* path);
void DeleteTree(const char* path);

}  // namespace setuptest
