// Every dialog of modemsetup.exe in German and at 144 DPI: the texts of the
// language, the tree's icons and the about box as the DPI asks, and a
// screenshot of each window (bin\modemsetup_ui_shots\<variant>_<dialog>.png).
// The German looks run in a test run of their own under a German locale.
#include <gtest/gtest.h>
#include <objbase.h>

#include <string>

#include "resource.h"
#include "program_test.h"
#include "setup_host.h"
#include "ui_driver.h"

using namespace setuptest;
using namespace uitest;

namespace {

// Registry key in which Windows lists the devices of a driver service: a "Count" value and, under
// "0", "1" and so on, their instance ids. SetStickEnum fills it so that the stick search has
// something to find.
constexpr char kStickEnum[] = "SYSTEM\\CurrentControlSet\\Services\\VKTstick\\Enum";
constexpr char kClassPorts[] = "System\\CurrentControlSet\\Services\\Class\\Ports";
constexpr char kEnumPorts[] = "Enum\\Root\\Ports";

// One test run of the dialogs: the texts are compared whole, leading blanks included, and the name
// goes into both the gtest name and the screenshot files, so it must be unique and hold only
// letters, digits and underscores.
struct Look {
    const char* name;
    bool german;  // runs in the German test run
    DWORD dpi;
    // What the program shows in that language.
    const wchar_t* title;
    // The tree's line for device 0, which the test stores with SerialPort 3, hence the COM3.
    const wchar_t* usbEntry;
    const wchar_t* emptyEntry;
    const wchar_t* addTitle;
    const wchar_t* selectLabel;
    // The refusal names device 3 because that is the stick whose serial number the test empties
    // before Apply.
    const wchar_t* noSerial;
    const wchar_t* rebootTitle;
    const wchar_t* shutDown;
};

const Look kGermanLooks[] = {
    {"de_96", true, 96, L"qxVKT Treiberkonfiguration", L" Ger\u00e4t 0  (USB-Ger\u00e4t) - COM3",
     L" Ger\u00e4t 4  (leer)", L"Ger\u00e4t hinzuf\u00fcgen", L"Gefundene Ger\u00e4te mit ID:",
     L"Ger\u00e4t 3 hat keine Seriennummer.", L"Neustart", L"Herunterfahren"},
    {"de_144", true, 144, L"qxVKT Treiberkonfiguration", L" Ger\u00e4t 0  (USB-Ger\u00e4t) - COM3",
     L" Ger\u00e4t 4  (leer)", L"Ger\u00e4t hinzuf\u00fcgen", L"Gefundene Ger\u00e4te mit ID:",
     L"Ger\u00e4t 3 hat keine Seriennummer.", L"Neustart", L"Herunterfahren"},
};
const Look kEnglishLooks[] = {
    {"en_144", false, 144, L"qxVKT Driver Configuration", L" Device 0  (USB-Device) - COM3", L" Device 4  (empty)",
     L"Add Device", L"found Devices with ID:", L"Device 3 has no serial number.", L"Reboot", L"Shut down"},
};

class ModemSetupLook : public ProgramTest<::testing::TestWithParam<Look>> {
protected:
    // Deleting a key that is absent only returns an error, which is ignored, so this also works
    // after an ASSERT ended the test early.
    void TearDown() override {
        ProgramTest::TearDown();
        RegDeleteTreeA(HKEY_LOCAL_MACHINE, kStickEnum);
        RegDeleteTreeA(HKEY_LOCAL_MACHINE, kClassPorts);
        RegDeleteTreeA(HKEY_LOCAL_MACHINE, kEnumPorts);
    }
    // Uses EXPECT, so a screenshot that fails is reported but the dialogs after it are still
    // driven. The about box of look de_144 gets the name "de_144_about_box".
    void Shot(HWND window, const char* dialog) {
        const std::string name = std::string(GetParam().name) + "_" + dialog;
        EXPECT_TRUE(ShotBeside(window, "modemsetup_ui_shots", name.c_str())) << name;
    }
};

void SetStickEnum(const std::string& entry) {
    HKEY key = nullptr;
    if (RegCreateKeyExA(HKEY_LOCAL_MACHINE, kStickEnum, 0, nullptr, 0, KEY_ALL_ACCESS, nullptr, &key, nullptr) !=
        ERROR_SUCCESS)
        return;
    // The count has to agree with the numbered values below: one device, so only "0" exists.
    const DWORD count = 1;
    RegSetValueExA(key, "Count", 0, REG_DWORD, reinterpret_cast<const BYTE*>(&count), 4);
    // The size of a REG_SZ value includes its NUL, hence the + 1.
    RegSetValueExA(key, "0", 0, REG_SZ, reinterpret_cast<const BYTE*>(entry.c_str()),
                   static_cast<DWORD>(entry.size() + 1));
    RegCloseKey(key);
}

// Closes a dialog with a button and waits until it is gone.
bool CloseWith(const Program& p, HWND dialog, int button) {
    Click(dialog, button);
    // A closed dialog may be destroyed or merely hidden, so either state counts as gone.
    return p.WaitUntil([&] { return !IsWindow(dialog) || !IsWindowVisible(dialog); }, 10000);
}

}  // namespace

// Drives two program runs over the same registry keys. The first opens the dialogs and ends with a
// refused apply; the second runs as Windows 98 and applies a changed COM port. Most steps need the
// window of the step before, so they use ASSERT.
TEST_P(ModemSetupLook, EveryDialogInTheLanguageAndAtTheDpi) {
    const Look& look = GetParam();
    ASSERT_EQ(GermanRun(), look.german) << "the German looks run under a German locale, the others not";
    // Set before the first program starts and in scope until the test ends, so it spans both runs.
    ScopedDpi dpi(look.dpi);
    // Keys 0 to 4 hold one device of each kind, without a gap, because loading stops at the first
    // missing number. Key 4 exists but has no values, which makes it an empty slot and not the end
    // of the list.
    WriteDword(kDirectRoot, 0, "USB-Id", 0x1234);
    WriteDword(kDirectRoot, 0, "SerialPort", 3);
    WriteText(kDirectRoot, 1, "qxPlivark", "ABC 2 3");
    WriteText(kDirectRoot, 2, "HART-Drimvale", "12-345678");
    WriteText(kDirectRoot, 3, "HART-Stick", "ST-1");
    CreateEmptyKey(kDirectRoot, 4);
    SetStickEnum("USB\\Vid_08cc&Pid_0032\\AB-000001");

    Program p;
    ASSERT_TRUE(p.Start(folder_ + "\\modemsetup.exe", "", folder_));
    HWND main = p.WaitDialog(look.title);
    ASSERT_NE(main, nullptr) << look.name << ": the window's title is "
                             << testing::PrintToString(Text(p.WaitOtherDialog(nullptr, 100)));
    HWND treeWindow = GetDlgItem(main, IDC_TREE);
    RemoteTree tree(treeWindow);
    const auto lines = tree.Lines();
    // The root and five devices give six lines, so device n stands at lines[n + 1].
    ASSERT_EQ(lines.size(), 6u);
    EXPECT_EQ(lines[1], look.usbEntry);
    EXPECT_EQ(lines[5], look.emptyEntry);
    // The tree's icons are 16 pixels at 96 DPI: its rows are at least as high.
    const auto rowHeight = static_cast<int>(SendMessageW(treeWindow, TVM_GETITEMHEIGHT, 0, 0));
    // At 144 DPI the least row height is 16 * 144 / 96 = 24 pixels, at 96 DPI it is 16.
    EXPECT_GE(rowHeight, MulDiv(16, static_cast<int>(look.dpi), 96)) << look.name;
    std::printf("%s: tree rows %d px\n", look.name, rowHeight);

    const auto items = tree.Children(tree.Root());
    Shot(main, "main_root");
    // In the order of keys 0 to 4, so that panels[i] names the panel of device i.
    const char* const panels[] = {"main_usb_modem", "main_gateway", "main_bluetooth_usb", "main_stick", "main_empty_slot"};
    for (size_t i = 0; i < items.size(); ++i) {
        tree.Select(items[i]);
        Shot(main, panels[i]);
    }

    Click(main, IDC_ADD);
    HWND add = p.WaitDialog(look.addTitle);
    ASSERT_NE(add, nullptr) << look.name;
    Shot(add, "add_device");
    ASSERT_TRUE(CloseWith(p, add, IDCANCEL));

    // The stick's search: the select dialog's body in the language.
    tree.Select(items[3]);
    // Works on the selected device 3, whose kind decides that sticks are searched.
    Click(main, IDC_SEARCH);
    // Found as any dialog other than the main window, as Look holds no title for it; its body text
    // is checked instead.
    HWND select = p.WaitOtherDialog(main);
    ASSERT_NE(select, nullptr) << look.name;
    EXPECT_NE(StaticTexts(select).find(look.selectLabel), std::wstring::npos) << StaticTexts(select);
    Shot(select, "select_sticks");
    ASSERT_TRUE(CloseWith(p, select, IDCANCEL));

    Click(main, IDC_INFO);
    HWND about = p.WaitOtherDialog(main);
    ASSERT_NE(about, nullptr) << look.name;
    // EM_GETSEL returns the start in the low word and the end in the high word; equal words mean
    // that nothing is selected.
    const auto selection = static_cast<DWORD>(SendMessageW(GetDlgItem(about, IDC_VERSIONS), EM_GETSEL, 0, 0));
    EXPECT_EQ(LOWORD(selection), HIWORD(selection)) << "the version text opens unselected";
    Shot(about, "about_box");
    ASSERT_TRUE(CloseWith(p, about, IDOK));

    // A refused apply's message.
    Type(main, IDC_ID_EDIT, L"");
    // Device 3 is still selected from the search, so the emptied serial number is the stick's.
    Click(main, IDC_APPLY);
    HWND box = WaitMessage(p, main, look.noSerial);
    ASSERT_NE(box, nullptr) << look.name;
    Shot(box, "message_no_serial");
    ASSERT_TRUE(CloseWith(p, box, IDOK));
    Click(main, IDCANCEL);
    EXPECT_EQ(p.Wait(10000), 0);

    // The restart notice after the COM ports of Windows 98 changed.
    SetVersionOverride("modemsetup.exe", "win98");
    Program p98;
    ASSERT_TRUE(p98.Start(folder_ + "\\modemsetup.exe", "", folder_));
    main = p98.WaitDialog(look.title);
    ASSERT_NE(main, nullptr);
    RemoteTree tree98(GetDlgItem(main, IDC_TREE));
    tree98.Select(tree98.Children(tree98.Root()).at(0));
    // Device 0 was stored with COM3. Entry 1 is COM2 when COM1 and COM2 are both free, so the
    // apply has a port change to carry out.
    ComboSelect(main, IDC_COM_LIST, 1);
    Click(main, IDC_APPLY);
    HWND waiting = p98.WaitOtherDialog(main, 3000);
    // This window may come and go too quickly to be seen, so neither its absence nor a failed
    // screenshot fails the test; that is why Shot is not used.
    if (waiting != nullptr) ShotBeside(waiting, "modemsetup_ui_shots", (std::string(look.name) + "_waiting").c_str());
    HWND reboot = p98.WaitDialog(look.rebootTitle);
    ASSERT_NE(reboot, nullptr) << look.name;
    EXPECT_EQ(ItemText(reboot, IDC_SHUTDOWN), look.shutDown);
    Shot(reboot, "reboot_notice");
    ASSERT_TRUE(CloseWith(p98, reboot, IDOK));
    Click(main, IDCANCEL);
    EXPECT_EQ(p98.Wait(10000), 0);
}

std::string LookName(const ::testing::TestParamInfo<Look>& info) { return info.param.name; }
// Two instantiations give the tests the prefixes English/ and German/, by which a filter can pick
// those that fit the locale of the run.
INSTANTIATE_TEST_SUITE_P(English, ModemSetupLook, ::testing::ValuesIn(kEnglishLooks), LookName);
INSTANTIATE_TEST_SUITE_P(German, ModemSetupLook, ::testing::ValuesIn(kGermanLooks), LookName);
