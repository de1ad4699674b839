// The Windows version classes under Wine's per-program version overrides,
// and the "remove" command line.
#include <gtest/gtest.h>

#include "setup_host.h"
#include "ui_driver.h"

using namespace setuptest;

namespace {

// The three helpers below share this key name, so the entry that is looked up, created and deleted
// is the same one.
constexpr char kPciService[] = "qxCANpciNT4";

// Runs a program to its end and returns its exit code, through which a probe can report a number.
// -2 stands for a process that did not start, -1 for one still running after 20 s; in that case
// the destructor of p ends it on return.
long RunProgram(const std::string& exe, const std::string& args, const std::string& folder) {
    uitest::Program p;
    if (!p.Start(exe, args, folder)) return -2;
    return p.Wait(20000);
}

// Asks for no more than the right to query the status. s is compared after its handle was closed,
// which is fine because just the pointer value is tested. False also comes back when the service
// manager cannot be opened.
bool PciServiceExists() {
    SC_HANDLE manager = OpenSCManagerA(nullptr, nullptr, SC_MANAGER_CONNECT);
    if (manager == nullptr) return false;
    SC_HANDLE s = OpenServiceA(manager, kPciService, SERVICE_QUERY_STATUS);
    if (s != nullptr) CloseServiceHandle(s);
    CloseServiceHandle(manager);
    return s != nullptr;
}

// Registers a demand-start driver without starting it, so the .sys file need not exist. The name
// must be free: CreateServiceA fails for an existing service.
bool CreatePciServiceEntry() {
    SC_HANDLE manager = OpenSCManagerA(nullptr, nullptr, SC_MANAGER_ALL_ACCESS);
    if (manager == nullptr) return false;
    SC_HANDLE s = CreateServiceA(manager, kPciService, "_qxCAN PCI", SERVICE_ALL_ACCESS, SERVICE_KERNEL_DRIVER,
                                 SERVICE_DEMAND_START, SERVICE_ERROR_NORMAL,
                                 "%SystemRoot%\\system32\\drivers\\qxCANpciNT4.sys", "Extended Base", nullptr, nullptr,
                                 nullptr, nullptr);
    if (s != nullptr) CloseServiceHandle(s);
    CloseServiceHandle(manager);
    return s != nullptr;
}

void DeletePciServiceEntry() {
    SC_HANDLE manager = OpenSCManagerA(nullptr, nullptr, SC_MANAGER_ALL_ACCESS);
    if (manager == nullptr) return;
    SC_HANDLE s = OpenServiceA(manager, kPciService, SERVICE_ALL_ACCESS);
    if (s != nullptr) {
        // DeleteService marks the entry; it disappears once the last open handle to it is closed.
        DeleteService(s);
        CloseServiceHandle(s);
    }
    CloseServiceHandle(manager);
}

}  // namespace

TEST(OsVersionClass, UnderVersionOverrides) {
    const std::string folder = OwnFolder();
    // osClass is the exit code expected from the probe: win95 gives 4, win98 and winme share 5,
    // and win2k up to win10 share 3.
    struct Case {
        const char* version;
        long osClass;
    } cases[] = {{"win31", 6}, {"nt351", 1}, {"nt40", 2},  {"win95", 4},  {"win98", 5},
                 {"winme", 5}, {"win2k", 3}, {"winxp", 3}, {"win7", 3},   {"win10", 3}};
    for (const auto& c : cases) {
        SetVersionOverride("osclass_probe.exe", c.version);
        EXPECT_EQ(RunProgram(folder + "\\osclass_probe.exe", "", folder), c.osClass) << c.version;
    }
    SetVersionOverride("osclass_probe.exe", nullptr);
}

// The same command runs twice on the same state, and the order matters: the first run has to leave
// the service entry that the second run, as nt40, must remove. The registry value has to survive
// both.
TEST(RemoveCommand, ChangesNothingOnACurrentSystem) {
    const std::string folder = PrepareHost("modemsetup_removehost", false);
    // Without this entry the final EXPECT_FALSE would hold even if the program removed nothing.
    ASSERT_TRUE(CreatePciServiceEntry());
    WriteText(kDirectRoot, 0, "HART-Stick", "kept");

    SetVersionOverride("modemsetup.exe", nullptr);
    EXPECT_EQ(RunProgram(folder + "\\modemsetup.exe", "remove", folder), 0);
    EXPECT_TRUE(PciServiceExists()) << "only Windows NT 4.0 removes the card's service";
    EXPECT_EQ(ReadText(kDirectRoot, 0, "HART-Stick"), "kept");

    SetVersionOverride("modemsetup.exe", "nt40");
    EXPECT_EQ(RunProgram(folder + "\\modemsetup.exe", "remove", folder), 0);
    EXPECT_FALSE(PciServiceExists()) << "Windows NT 4.0: the card's service is removed";
    EXPECT_EQ(ReadText(kDirectRoot, 0, "HART-Stick"), "kept");

    SetVersionOverride("modemsetup.exe", nullptr);
    DeletePciServiceEntry();
    ClearRoot(kDirectRoot);
}

namespace {
// A string of the program's table in one language.
std::wstring ResourceString(HMODULE module, UINT id, LANGID language) {
    // String resources are stored in blocks of 16, numbered from 1. Id 101 lies in block 101 / 16
    // + 1 = 7 at position 101 % 16 = 5.
    HRSRC block = FindResourceExW(module, reinterpret_cast<LPCWSTR>(RT_STRING),
                                  MAKEINTRESOURCEW(id / 16 + 1), language);
    if (block == nullptr) return L"<missing>";
    const auto* p = static_cast<const WCHAR*>(LockResource(LoadResource(module, block)));
    // Each entry is a length followed by that many characters, without a terminator, so a step is
    // 1 + length. An unused position has length 0 and yields an empty string; "<missing>" means
    // the whole block is absent.
    for (UINT i = 0; i < id % 16; ++i) p += 1 + *p;
    return std::wstring(p + 1, *p);
}
}  // namespace

TEST(Resources, EnglishAndGermanStringTables) {
    const std::string path = OwnFolder() + "\\modemsetup.exe";
    // Mapped as data, the program's resources can be read without running any of its code.
    HMODULE exe = LoadLibraryExA(path.c_str(), nullptr, LOAD_LIBRARY_AS_DATAFILE);
    ASSERT_NE(exe, nullptr);
    const LANGID en = MAKELANGID(LANG_ENGLISH, SUBLANG_ENGLISH_US), de = MAKELANGID(LANG_GERMAN, SUBLANG_GERMAN);
    EXPECT_EQ(ResourceString(exe, 101, en), L"qxVKT Driver Configuration");
    EXPECT_EQ(ResourceString(exe, 101, de), L"qxVKT Treiberkonfiguration");
    EXPECT_EQ(ResourceString(exe, 116, en), L" (in use)");
    EXPECT_EQ(ResourceString(exe, 116, de), L" (belegt)");
    EXPECT_EQ(ResourceString(exe, 201, de), L"Angeschlossene Ger\u00e4te suchen") << "umlauts survive the resource compiler";
    // Every English string has its German twin.
    for (UINT id : {101u, 106u, 107u, 108u, 109u, 110u, 111u, 112u, 113u, 114u, 115u, 116u, 117u, 118u, 119u, 125u,
                    200u, 215u, 217u, 225u, 226u, 227u, 240u, 241u, 244u, 245u, 248u, 230u, 236u}) {
        EXPECT_NE(ResourceString(exe, id, en), L"<missing>") << id;
        EXPECT_NE(ResourceString(exe, id, de), L"<missing>") << id;
        // Catches an id that is absent while its block exists, which the "<missing>" check lets
        // through.
        EXPECT_NE(ResourceString(exe, id, de), L"") << id;
    }
    EXPECT_EQ(ResourceString(exe, 226, de), L" Ger\u00e4t ") << "the tree entries";
    EXPECT_EQ(ResourceString(exe, 227, de), L"  (USB-Ger\u00e4t)");
    // Every dialog in both languages.
    for (int dialog : {100, 102, 133, 134, 136, 138, 142})
        EXPECT_NE(FindResourceExW(exe, reinterpret_cast<LPCWSTR>(RT_DIALOG), MAKEINTRESOURCEW(dialog), de), nullptr)
            << dialog;
    for (int dialog : {100, 102, 133, 134, 136, 138, 142})
        EXPECT_NE(FindResourceExW(exe, reinterpret_cast<LPCWSTR>(RT_DIALOG), MAKEINTRESOURCEW(dialog), en), nullptr)
            << dialog;
    FreeLibrary(exe);
}
