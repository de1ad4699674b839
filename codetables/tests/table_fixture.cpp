/*
 * Sets up what the tests need around the server: a temporary folder with one ini file per
 * language, and the registry value under HKEY_LOCAL_MACHINE that names this folder. TableFolder
 * writes the files as ANSI bytes and deletes them in its destructor. FolderValue remembers the
 * earlier value, writes the new one and puts the old state back at the end, so a folder has to
 * outlive the value that points to it. ServerPath finds the DLL beside the test program.
 */
#include "table_fixture.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <sstream>

namespace codetables_test {

namespace {

const wchar_t kKey[] = L"Software\\Quellin system\\viDuduTables";
const wchar_t kParent[] = L"Software\\Quellin system";
const wchar_t kValue[] = L"HartTablesFilePath";

struct ManufacturerName {
    int code;
    const char* name;
};
// The product's manufacturer list (38 Rosemount among them).
const ManufacturerName kManufacturers[] = {
#include "manufacturer_names.inc"
};

std::string ManufacturerSection() {
    std::string s = "[Manufacturers Code]\r\n";
    for (const ManufacturerName& m : kManufacturers) s += std::to_string(m.code) + "=" + m.name + "\r\n";
    return s;
}

// The manufacturer section is missing here because TableFolder appends it. The "Devices" keys
// include two spellings of one number, as 0x2607 is 9735, and likewise 4294967295 is 0xFFFFFFFF,
// or -1 as a signed 32-bit value.
const wchar_t kEnglish[] =
    L"[Units Code]\r\n"
    L"32=\u00B0C\r\n"
    L"33=\u00B0F\r\n"
    L"[Devicetypes Code KayRay]\r\n"
    L"1=KayRay type 1\r\n"
    L"[Devicetypes Code Micro Motion]\r\n"
    L"1=Micro Motion type 1\r\n"
    L"[Devicetypes Code Rosemount]\r\n"
    L"7=Rosemount type 7\r\n"
    L"[Devicetypes Code Rosemount Analytical]\r\n"
    L"1=Rosemount Analytical type 1\r\n"
    L"[Devicetypes Code unique]\r\n"
    L"6=Unique type 6\r\n"
    L"1=Unique type 1\r\n"
    L"[Transfer Function Code]\r\n"
    L"0=Linear\r\n"
    L"1=Square root\r\n"
    L"[Devices]\r\n"
    L"2607=Device 0x2607\r\n"
    L"9735=Device 9735\r\n"
    L"abcd=Device 0xABCD\r\n"
    L"4294967295=Device minus one\r\n"
    L"ffffffff=Device 0xFFFFFFFF\r\n";

// German texts; this file has no "Transfer Function Code" section.
const wchar_t kGerman[] =
    L"[Units Code]\r\n"
    L"32=Grad Celsius \u00B0C\r\n"
    L"[Manufacturers Code]\r\n"
    L"38=Rosemount M\u00FCnchen\r\n"
    L"[Devicetypes Code Rosemount]\r\n"
    L"7=Druckmessumformer Gr\u00F6\u00DFe 7\r\n"
    L"[Devicetypes Code unique]\r\n"
    L"6=Ger\u00E4t 6\r\n"
    L"[Devices]\r\n"
    L"2607=Ger\u00E4t 0x2607\r\n";

// Binary mode keeps the texts' own \r\n as they are. A failed ASSERT_TRUE leaves just this
// function, and the calling constructor carries on.
void WriteFile(const std::wstring& path, const std::string& bytes) {
    std::ofstream out(std::filesystem::path(path), std::ios::binary);
    out.write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
    ASSERT_TRUE(out.good());
}

LSTATUS OpenKey(REGSAM access, HKEY* key) { return RegOpenKeyExW(HKEY_LOCAL_MACHINE, kKey, 0, access, key); }

}  // namespace

// Repeats A to Z up to 2500 characters: 96 full alphabets make 2496, so the text ends in "ABCD".
std::string LongValue() {
    std::string value;
    for (int i = 0; value.size() < 2500; ++i) value += static_cast<char>('A' + i % 26);
    value.resize(2500);
    return value;
}

// Converts in two passes, first for the length and then for the bytes. Best-fit replacement is
// switched off, so a character that the code page lacks is reported and not quietly turned into a
// similar one.
std::string Ansi(const std::wstring& text) {
    BOOL usedDefault = FALSE;
    int n = WideCharToMultiByte(CP_ACP, WC_NO_BEST_FIT_CHARS, text.data(), static_cast<int>(text.size()), nullptr,
                                0, nullptr, &usedDefault);
    std::string out(static_cast<std::size_t>(n), '\0');
    WideCharToMultiByte(CP_ACP, WC_NO_BEST_FIT_CHARS, text.data(), static_cast<int>(text.size()), out.data(), n,
                        nullptr, &usedDefault);
    EXPECT_FALSE(usedDefault) << "the ANSI code page " << GetACP() << " cannot hold the fixture texts";
    return out;
}

TableFolder::TableFolder() {
    wchar_t temp[MAX_PATH];
    GetTempPathW(MAX_PATH, temp);
    // The process id keeps test programs that run at the same time out of each other's folders.
    path_ = std::wstring(temp) + L"codetables_test_" + std::to_wstring(GetCurrentProcessId());
    CreateDirectoryW(path_.c_str(), nullptr);
    WriteFile(File(1033), Ansi(kEnglish) + ManufacturerSection() + "[Long]\r\n1=" + LongValue() + "\r\n");
    WriteFile(File(1031), Ansi(kGerman));
}

// RemoveDirectoryW removes only an empty folder, so the files go first.
TableFolder::~TableFolder() {
    DeleteFileW(File(1033).c_str());
    DeleteFileW(File(1031).c_str());
    RemoveDirectoryW(path_.c_str());
}

std::wstring TableFolder::File(int language) const {
    return path_ + L"\\HartTables_" + std::to_wstring(language) + L".ini";
}

std::string TableFolder::Bytes(int language) const {
    std::ifstream in(std::filesystem::path(File(language)), std::ios::binary);
    std::stringstream s;
    s << in.rdbuf();
    return s.str();
}

FolderValue::FolderValue(const wchar_t* folder) {
    HKEY key = nullptr;
    if (OpenKey(KEY_READ, &key) == ERROR_SUCCESS) {
        hadKey_ = true;
        wchar_t buffer[2048] = {};
        // Leaves one character unused, so the zeroed buffer ends in a terminator even if the
        // stored data has none.
        DWORD size = sizeof buffer - sizeof(wchar_t);
        if (RegQueryValueExW(key, kValue, nullptr, nullptr, reinterpret_cast<BYTE*>(buffer), &size) ==
            ERROR_SUCCESS) {
            hadValue_ = true;
            previous_ = buffer;
        }
        RegCloseKey(key);
    }
    if (RegCreateKeyExW(HKEY_LOCAL_MACHINE, kKey, 0, nullptr, 0, KEY_WRITE, nullptr, &key, nullptr) !=
        ERROR_SUCCESS) {
        ADD_FAILURE() << "cannot write the folder value";
        return;
    }
    // A null folder sets up the case where the key exists but the value doesn't.
    if (folder == nullptr) {
        RegDeleteValueW(key, kValue);
        RegCloseKey(key);
        return;
    }
    // The size is in bytes and includes the terminator: a path of 10 characters gives 22.
    RegSetValueExW(key, kValue, 0, REG_SZ, reinterpret_cast<const BYTE*>(folder),
                   static_cast<DWORD>((wcslen(folder) + 1) * sizeof(wchar_t)));
    RegCloseKey(key);
}

// Restores one of three states: no key at all, a key without the value, or the key with its
// previous text.
FolderValue::~FolderValue() {
    if (!hadKey_) {
        RemoveKey();
        return;
    }
    HKEY key = nullptr;
    if (RegCreateKeyExW(HKEY_LOCAL_MACHINE, kKey, 0, nullptr, 0, KEY_WRITE, nullptr, &key, nullptr) != ERROR_SUCCESS)
        return;
    if (hadValue_) {
        RegSetValueExW(key, kValue, 0, REG_SZ, reinterpret_cast<const BYTE*>(previous_.c_str()),
                       static_cast<DWORD>((previous_.size() + 1) * sizeof(wchar_t)));
    } else {
        RegDeleteValueW(key, kValue);
    }
    RegCloseKey(key);
}

// RegDeleteKeyW refuses a key that still has subkeys, so the parent comes last.
void FolderValue::RemoveKey() {
    RegDeleteTreeW(HKEY_LOCAL_MACHINE, kKey);
    RegDeleteKeyW(HKEY_LOCAL_MACHINE, kKey);
    RegDeleteKeyW(HKEY_LOCAL_MACHINE, kParent);  // only goes when empty
}

std::wstring ServerPath() {
    wchar_t exe[MAX_PATH];
    DWORD n = GetModuleFileNameW(nullptr, exe, MAX_PATH);
    std::wstring path(exe, n);
    // Keeps the text up to and including the last separator, so "C:\out\tests.exe" gives
    // "C:\out\codetables.dll".
    return path.substr(0, path.find_last_of(L"\\/") + 1) + L"codetables.dll";
}

}  // namespace codetables_test
