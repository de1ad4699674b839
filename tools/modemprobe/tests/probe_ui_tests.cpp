// modemprobe.exe driven through its dialog: a scan through the real
// modemlink.dll of a gateway's loop served by the gateway simulator on
// loopback, the device list, the about box, and the library's search path.
#include <gtest/gtest.h>
#include <objbase.h>

#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

#include "../../../driver/api/modemlink.h"
#include "../../../sim/gateway/gateway_sim.h"
#include "resource.h"
#include "setup_host.h"
#include "ui_driver.h"

using namespace setuptest;
using namespace uitest;

namespace {

// Starts the real program as a separate process and works it through its window, comparing list
// entries, rows, button texts and message boxes with what is expected. Each test first writes the
// modem configuration it needs, because the program reads it once when its dialog opens. The
// fixture clears that configuration before and after each test. Most tests end by cancelling the
// dialog or confirming its message, then expect exit code 0.
const std::wstring kTitle = L"qxVKT Testprogram";
constexpr char kGatewayKey[] = "Software\\Quellin system\\qxVKT devices\\Gateway";

// Writes to the 32-bit registry view, whatever the bitness of the test. If the key cannot be
// opened, it returns without failing the test.
void SetIdentBroadcast(const char* address) {
    HKEY key = nullptr;
    if (RegCreateKeyExA(HKEY_LOCAL_MACHINE, kGatewayKey, 0, nullptr, 0, KEY_ALL_ACCESS | KEY_WOW64_32KEY, nullptr, &key,
                        nullptr) != ERROR_SUCCESS)
        return;
    // The size of a REG_SZ value includes the terminating null: a text of 15 characters is stored
    // as 16 bytes.
    RegSetValueExA(key, "IdentBroadcast", 0, REG_SZ, reinterpret_cast<const BYTE*>(address),
                   static_cast<DWORD>(std::strlen(address) + 1));
    RegCloseKey(key);
}

// A failed screenshot marks the test as failed but lets it go on.
void Shot(HWND window, const char* name) { EXPECT_TRUE(ShotBeside(window, "modemprobe_ui_shots", name)) << name; }

// Configures a device number through the library, as the configuration program would.
bool Configure(uint8_t number, uint8_t kind, const char* text) {
    // Uses the same two search folders as the program, so the current folder plays no part here
    // either.
    HMODULE dll = LoadLibraryExA("modemlink.dll", nullptr, LOAD_LIBRARY_SEARCH_APPLICATION_DIR | LOAD_LIBRARY_SEARCH_SYSTEM32);
    if (dll == nullptr) return false;
    auto set = reinterpret_cast<viDUDU_SetDriverConfiguration_fn>(
        reinterpret_cast<void*>(GetProcAddress(dll, "viDUDU_SetDriverConfiguration")));
    const HartDeviceEntry entry{kind, 0, 2, 0};
    // A missing entry point gives false without a call, and the library is still freed below.
    const bool ok = set != nullptr && set(number, &entry, text) == 0;
    FreeLibrary(dll);
    return ok;
}

// Waits until the scan button reads the text.
bool WaitScanButton(const Program& p, HWND dialog, const wchar_t* text, DWORD timeoutMs) {
    // The button text shows the program's state: "cancel" while a scan runs, "scan now" otherwise.
    return p.WaitUntil([&] { return ItemText(dialog, IDC_SCAN) == text; }, timeoutMs);
}

class ProbeUi : public ::testing::Test {
protected:
    static void SetUpTestSuite() { CoInitializeEx(nullptr, COINIT_APARTMENTTHREADED); }
    void SetUp() override {
        // Entries left by an earlier run would show up in the device list and break the exact
        // comparisons.
        ClearRoot(kDirectRoot);
        SetIdentBroadcast("127.255.255.255");
    }
    void TearDown() override { ClearRoot(kDirectRoot); }
};

}  // namespace

// Covers a full scan with devices that answer, one that stays silent and one that is not listed,
// then the about box and a normal exit.
TEST_F(ProbeUi, ScansTheGatewayLoopThroughTheLibrary) {
    sim::GatewaySim gateway;
    gateway.WithLoop(1, 0, [](sim::SimLoop& loop) {
        const struct {
            uint8_t address, manufacturer;
            const char* tag;
            bool silent;
        } devices[] = {
            {0, 0x26, "PT-101", false}, {1, 0x11, "FT201", false}, {4, 0xE0, "LT301", false},
            {5, 0x26, "XX999", true},   // never answers
            {20, 0x26, "HI20", false},  // universal revision 5 above address 15: not listed
        };
        for (const auto& d : devices) {
            sim::FieldDeviceConfig c;
            c.pollAddress = d.address;
            c.manufacturerId = d.manufacturer;
            // The poll address is part of the ID, so each device gets a different one.
            c.deviceId = {0x00, d.address, 0x01};
            c.tag = d.tag;
            // Add returns the device in the loop, so the flag is set on that device and not on a
            // copy.
            loop.Add(c).silent = d.silent;
        }
    });
    ASSERT_TRUE(gateway.Start());
    ASSERT_TRUE(Configure(0, HART_DEV_PLIVARK, "1A2B 1 0"));
    // Number 1 stays unconfigured, so the list has to skip a gap: its second entry is device 2.
    WriteDword(kDirectRoot, 2, "USB-Id", 0x2000);

    Program p;
    ASSERT_TRUE(p.Start(OwnFolder() + "\\modemprobe.exe", "", OwnFolder()));
    HWND dialog = p.WaitDialog(kTitle);
    ASSERT_NE(dialog, nullptr);
    // The USB ID is shown in hexadecimal, so 0x2000 reads "2000".
    EXPECT_EQ(ComboEntries(dialog, IDC_DEVICE), (std::vector<std::wstring>{L"Plivark Dev: 0", L"USB: 2000"}));
    EXPECT_EQ(ComboSelection(dialog, IDC_DEVICE), 0);
    Shot(dialog, "start");

    const ULONGLONG start = GetTickCount64();
    Click(dialog, IDC_SCAN);
    ASSERT_TRUE(WaitScanButton(p, dialog, L"cancel", 10000));
    // The device cannot be changed while the scan is using it.
    EXPECT_FALSE(Enabled(dialog, IDC_DEVICE));
    // The bar runs through addresses 0 to 63, not through one address's wait.
    HWND progress = GetDlgItem(dialog, IDC_PROGRESS);
    EXPECT_EQ(SendMessageW(progress, PBM_GETRANGE, FALSE, 0), 64 * 60);
    // The first address accounts for at most 60 ticks, so a position above 60 proves that the scan
    // has moved on.
    EXPECT_TRUE(p.WaitUntil([&] { return SendMessageW(progress, PBM_GETPOS, 0, 0) > 60; }, 60000))
        << "past the first address";
    // Waits for the first row, so that the screenshot shows a scan with results.
    ASSERT_TRUE(p.WaitUntil([&] { return !ListViewRows(dialog, IDC_FOUND, 3).empty(); }, 60000));
    Shot(dialog, "scanning");
    // Without any answer a scan takes 64 * 60 ticks of 40 ms, about 154 seconds, so 200 seconds
    // leaves a margin.
    ASSERT_TRUE(WaitScanButton(p, dialog, L"scan now", 200000));
    std::printf("scan of addresses 0 to 63: %llu ms\n", static_cast<unsigned long long>(GetTickCount64() - start));
    EXPECT_TRUE(Enabled(dialog, IDC_DEVICE));
    const auto rows = ListViewRows(dialog, IDC_FOUND, 3);
    const std::vector<std::vector<std::wstring>> expected = {
        {L"0", L"Rosemount", L"PT-101  "},
        {L"1", L"Endress+Hauser", L"FT201   "},
        {L"4", L"???", L"LT301   "},
    };
    EXPECT_EQ(rows, expected);
    Shot(dialog, "scan_result");

    // The about box from the system menu.
    PostMessageW(dialog, WM_SYSCOMMAND, IDM_ABOUTBOX, 0);
    HWND about = p.WaitDialog(L"Info about qxVKT Testprogram");
    ASSERT_NE(about, nullptr);
    EXPECT_NE(StaticTexts(about).find(L"qxVKT Testprogram Version 1.0"), std::wstring::npos);
    Shot(about, "about");
    Click(about, IDOK);

    // IDCANCEL closes the dialog, and the exit code shows that wWinMain returned normally.
    PostMessageW(dialog, WM_COMMAND, IDCANCEL, 0);
    EXPECT_EQ(p.Wait(10000), 0);
    gateway.Stop();
}

// Checks two ways in which no scan can start: an empty configuration ends the program, while a
// missing modem leaves the dialog usable.
TEST_F(ProbeUi, NotFoundModemAndEmptyConfiguration) {
    // No configuration: message 104, the program ends.
    {
        Program p;
        ASSERT_TRUE(p.Start(OwnFolder() + "\\modemprobe.exe", "", OwnFolder()));
        // The message box has the same title as the dialog. With no configuration the box is what
        // appears under it.
        HWND box = p.WaitDialog(kTitle);
        ASSERT_NE(box, nullptr);
        EXPECT_NE(StaticTexts(box).find(L"There are no devices in your driver configuration."), std::wstring::npos);
        Shot(box, "message_no_devices");
        Click(box, IDOK);
        EXPECT_EQ(p.Wait(10000), 0);
    }
    // A configured USB modem that is not attached: message 107, no scan; also
    // while the configuration program, which holds the modems it has, is open.
    WriteDword(kDirectRoot, 0, "USB-Id", 0x2000);  // loaded by the configuration program too
    const std::string setupFolder = PrepareHost("modemsetup_testhost", true);
    Program setup;
    // The configuration program is up before the test program starts and stays open until it has
    // ended.
    ASSERT_TRUE(setup.Start(setupFolder + "\\modemsetup.exe", "", setupFolder));
    HWND setupDialog = setup.WaitDialog(L"qxVKT Driver Configuration");
    ASSERT_NE(setupDialog, nullptr);
    Program p;
    ASSERT_TRUE(p.Start(OwnFolder() + "\\modemprobe.exe", "", OwnFolder()));
    HWND dialog = p.WaitDialog(kTitle);
    ASSERT_NE(dialog, nullptr);
    EXPECT_EQ(ComboEntries(dialog, IDC_DEVICE), (std::vector<std::wstring>{L"USB: 2000"}));
    Click(dialog, IDC_SCAN);
    // The dialog and its message share a title, so the box is found as the window that is not the
    // dialog.
    HWND box = p.WaitOtherDialog(dialog);
    ASSERT_NE(box, nullptr);
    EXPECT_NE(StaticTexts(box).find(L"The selected device is not found"), std::wstring::npos) << StaticTexts(box);
    Shot(box, "message_not_found");
    Click(box, IDOK);
    // A failed open must leave the window idle, with the button and the device list as before.
    EXPECT_EQ(ItemText(dialog, IDC_SCAN), L"scan now");
    EXPECT_TRUE(Enabled(dialog, IDC_DEVICE));
    PostMessageW(dialog, WM_COMMAND, IDCANCEL, 0);
    EXPECT_EQ(p.Wait(10000), 0);
    Click(setupDialog, IDCANCEL);
    EXPECT_EQ(setup.Wait(10000), 0);
}

namespace {

// The test program's windows at a DPI, with a screenshot of each (its texts
// are English in every language): the "Poll" column is 40 pixels at 96 DPI.
void ShowEveryWindow(const char* name, DWORD dpi) {
    // The DPI is set before the program starts, so its dialog is created at that scale.
    ScopedDpi scoped(dpi);
    Program p;
    ASSERT_TRUE(p.Start(OwnFolder() + "\\modemprobe.exe", "", OwnFolder()));
    HWND dialog = p.WaitDialog(kTitle);
    ASSERT_NE(dialog, nullptr) << name;
    const auto poll = static_cast<int>(SendMessageW(GetDlgItem(dialog, IDC_FOUND), LVM_GETCOLUMNWIDTH, 0, 0));
    // At 144 DPI the expected width is 40 * 144 / 96 = 60 pixels.
    EXPECT_EQ(poll, MulDiv(40, static_cast<int>(dpi), 96)) << name;
    const std::string prefix = std::string(name) + "_";
    Shot(dialog, (prefix + "start").c_str());
    // The callers configure a modem that is not attached, so this click brings up a message
    // instead of a scan.
    Click(dialog, IDC_SCAN);
    HWND box = p.WaitOtherDialog(dialog);
    ASSERT_NE(box, nullptr) << name;
    Shot(box, (prefix + "message_not_found").c_str());
    Click(box, IDOK);
    // The message box must be gone first, because the dialog is disabled while a modal box is
    // open.
    ASSERT_TRUE(p.WaitUntil([&] { return p.NoOtherDialog(dialog, 0); }, 5000));
    // Posted rather than sent: the about box is modal, so a sent message would not return until
    // the box was closed.
    PostMessageW(dialog, WM_SYSCOMMAND, IDM_ABOUTBOX, 0);
    HWND about = p.WaitDialog(L"Info about qxVKT Testprogram");
    ASSERT_NE(about, nullptr) << name;
    Shot(about, (prefix + "about").c_str());
    Click(about, IDOK);
    ASSERT_TRUE(p.WaitUntil([&] { return p.NoOtherDialog(dialog, 0); }, 5000));
    PostMessageW(dialog, WM_COMMAND, IDCANCEL, 0);
    EXPECT_EQ(p.Wait(10000), 0);
}

}  // namespace

// One configured modem is enough to get past the "no devices" message and show the dialog.
TEST_F(ProbeUi, WindowsAt144Dpi) {
    WriteDword(kDirectRoot, 0, "USB-Id", 0x2000);
    ShowEveryWindow("en_144", 144);
}

// In a test run of its own under a German locale.
TEST_F(ProbeUi, WindowsInGerman) {
    // Under another locale the test fails here instead of taking screenshots with misleading
    // names.
    ASSERT_TRUE(GermanRun()) << "runs under a German locale";
    WriteDword(kDirectRoot, 0, "USB-Id", 0x2000);
    ShowEveryWindow("de_96", 96);
    // A failed ASSERT in the helper leaves only the helper, so this second DPI is still tried.
    ShowEveryWindow("de_144", 144);
}

// Starts a copy of the program with its working folder set to the one that holds the library. The
// load must fail, with a message and a normal exit.
TEST_F(ProbeUi, TheLibraryIsNeverTakenFromTheCurrentFolder) {
    // The program alone in its folder; a modemlink.dll only in the current folder.
    const std::string bin = OwnFolder();
    const std::string alone = bin + "\\modemprobe_alone";
    const std::string current = bin + "\\modemprobe_current";
    CreateDirectoryA(alone.c_str(), nullptr);
    CreateDirectoryA(current.c_str(), nullptr);
    ASSERT_TRUE(CopyFileA((bin + "\\modemprobe.exe").c_str(), (alone + "\\modemprobe.exe").c_str(), FALSE));
    // Removes a copy left in the program's folder, since a library there would be found and defeat
    // the test.
    DeleteFileA((alone + "\\modemlink.dll").c_str());
    ASSERT_TRUE(CopyFileA((bin + "\\modemlink.dll").c_str(), (current + "\\modemlink.dll").c_str(), FALSE));
    WriteDword(kDirectRoot, 0, "USB-Id", 0x2000);
    Program p;
    // The last argument is the working folder, the only one of the two folders that holds the
    // library.
    ASSERT_TRUE(p.Start(alone + "\\modemprobe.exe", "", current));
    HWND box = p.WaitDialog(kTitle);
    ASSERT_NE(box, nullptr);
    EXPECT_NE(StaticTexts(box).find(L"Could not load modemlink.dll"), std::wstring::npos) << StaticTexts(box);
    Click(box, IDOK);
    EXPECT_EQ(p.Wait(10000), 0);
}

// Covers the list that is built when GetDriverConfiguration is missing, and the message for a
// device that is in use.
TEST_F(ProbeUi, WithoutTheConfigurationReadTheListOffersDevices0To15) {
    // A library with the five required entry points only, whose modems are all in use.
    const std::string folder = OwnFolder() + "\\modemprobe_stub";
    // CopyFileA creates no folders, so the stub's folder must already exist.
    ASSERT_TRUE(CopyFileA((OwnFolder() + "\\modemprobe.exe").c_str(), (folder + "\\modemprobe.exe").c_str(), FALSE));
    Program p;
    ASSERT_TRUE(p.Start(folder + "\\modemprobe.exe", "", folder));
    HWND dialog = p.WaitDialog(kTitle);
    ASSERT_NE(dialog, nullptr);
    std::vector<std::wstring> expected;
    for (int i = 0; i < 16; ++i) expected.push_back(L"Device " + std::to_wstring(i));
    EXPECT_EQ(ComboEntries(dialog, IDC_DEVICE), expected);
    // Picks an entry other than the first, so the click follows a changed selection.
    ComboSelect(dialog, IDC_DEVICE, 9);
    Click(dialog, IDC_SCAN);
    HWND box = p.WaitOtherDialog(dialog);
    ASSERT_NE(box, nullptr);
    EXPECT_NE(StaticTexts(box).find(L"The device is already in use by another application."), std::wstring::npos)
        << StaticTexts(box);
    Click(box, IDOK);
    // The refused device starts no scan, so the button must still offer one.
    EXPECT_EQ(ItemText(dialog, IDC_SCAN), L"scan now");
    PostMessageW(dialog, WM_COMMAND, IDCANCEL, 0);
    EXPECT_EQ(p.Wait(10000), 0);
}
