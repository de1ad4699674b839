// The real modemsetup.exe driven through its controls on a virtual desktop
// under Xvfb (direct mode: the device service does not run). Screenshots of
// each dialog go to bin\modemsetup_ui_shots.
#include <gtest/gtest.h>
#include <objbase.h>

#include <algorithm>
#include <cstdio>
#include <functional>

#include "resource.h"
#include "program_test.h"
#include "setup_host.h"
#include "ui_driver.h"

using namespace setuptest;
using namespace uitest;

namespace {

// Title of the main dialog and text of the tree's root. Message boxes of the program carry it too,
// so after closing one the tests wait for this title with the box excluded.
const std::wstring kTitle = L"qxVKT Driver Configuration";
// Both paths are below HKEY_LOCAL_MACHINE. The Windows 98 test counts their subkeys and deletes
// them before and after.
constexpr char kClassPorts[] = "System\\CurrentControlSet\\Services\\Class\\Ports";
constexpr char kEnumPorts[] = "Enum\\Root\\Ports";

// With required false a failed picture is no test failure; that is for a window that may vanish
// before it is caught.
void Shot(HWND window, const char* name, bool required = true) {
    const bool ok = ShotBeside(window, "modemsetup_ui_shots", name);
    if (required) {
        EXPECT_TRUE(ok) << name;
    }
}

// Every panel control and whether it is shown.
const int kPanel[] = {IDC_HELP_TEXT, IDC_ID_LABEL, IDC_ID_EDIT, IDC_SEARCH,    IDC_BT_EDIT,     IDC_BT_LABEL, IDC_BT_USB,
                      IDC_BT_COM,    IDC_COM_LABEL, IDC_COM_CHECK, IDC_COM_LIST, IDC_MODULE_LIST, IDC_BT_SEARCH};

std::vector<int> ShownPanel(HWND dialog) {
    std::vector<int> shown;
    for (int id : kPanel)
        if (Visible(dialog, id)) shown.push_back(id);
    // Sorted by id, so the comparison does not depend on the order in kPanel. The expected lists
    // have to be sorted as well.
    std::sort(shown.begin(), shown.end());
    return shown;
}

// Waits until a control's enabled state is `enabled` (the apply runs in the program).
bool WaitEnabled(HWND dialog, int id, bool enabled, DWORD timeoutMs = 10000) {
    const ULONGLONG deadline = GetTickCount64() + timeoutMs;
    // The state is compared before the time, so a control that is already right returns true
    // without waiting.
    while (Enabled(dialog, id) != enabled) {
        if (GetTickCount64() >= deadline) return false;
        // Serves as a pause of at most 20 ms between two looks at the control.
        MsgWaitForMultipleObjects(0, nullptr, FALSE, 20, QS_ALLINPUT);
    }
    return true;
}

// Adds the usual start to the shared fixture: run the program and wait for its main dialog.
class ModemSetupUi : public ProgramTest<> {
protected:
    // p belongs to the test, so its destructor ends the program even if an ASSERT leaves the test
    // early. Null means that the program did not start or showed no dialog with the title in time.
    HWND Start(Program& p, const std::string& folder = folder_) {
        if (!p.Start(folder + "\\modemsetup.exe", "", folder)) return nullptr;
        return p.WaitDialog(kTitle);
    }
};

}  // namespace

// Fills seven slots, one for each form a stored device can take, then walks through the tree and
// compares the panel of each. Nothing is applied, so the registry must be unchanged after Cancel.
TEST_F(ModemSetupUi, PanelsPerKindAndApplyDisabledAtStart) {
    WriteDword(kDirectRoot, 0, "USB-Id", 0x1234);
    WriteDword(kDirectRoot, 0, "SerialPort", 3);
    WriteDword(kDirectRoot, 1, "PCI-Board", 0x55);
    // Ident, module and channel, separated by blanks. 9 and 12 lie beyond what the lists offer, so
    // the last entry of each is expected: index 4 for the module and index 7 for the channel.
    WriteText(kDirectRoot, 2, "qxPlivark", "ABC 9 12");
    WriteText(kDirectRoot, 3, "HART-Stick", "ST-1");
    // The two Drimvale slots have the same value name; the content decides. "COM7" selects the COM
    // port panel, "12-345678" the one with the serial number.
    WriteText(kDirectRoot, 4, "HART-Drimvale", "COM7");
    WriteText(kDirectRoot, 5, "HART-Drimvale", "12-345678");
    // A key without values still takes a place in the tree, as "(empty)".
    CreateEmptyKey(kDirectRoot, 6);

    Program p;
    HWND main = Start(p);
    ASSERT_NE(main, nullptr);
    EXPECT_FALSE(Enabled(main, IDC_APPLY)) << "Apply is disabled at start";
    RemoteTree tree(GetDlgItem(main, IDC_TREE));
    // The number in each line is the slot. Just slot 0 has a SerialPort value, 3, and so ends in
    // COM3.
    const std::vector<std::wstring> expected = {kTitle,
                                                L" Device 0  (USB-Device) - COM3",
                                                L" Device 1  (PCI-Board)",
                                                L" Device 2  (qxPlivark)",
                                                L" Device 3  (HART Stick)",
                                                L" Device 4  (HART Drimvale)",
                                                L" Device 5  (HART Drimvale)",
                                                L" Device 6  (empty)"};
    EXPECT_EQ(tree.Lines(), expected);
    EXPECT_EQ(ShownPanel(main), std::vector<int>{IDC_HELP_TEXT}) << "the root shows the help text";
    // rfind with position 0 tests for a prefix, so the rest of the help text may change.
    EXPECT_EQ(ItemText(main, IDC_HELP_TEXT).rfind(L"Use the 'Add'-Button", 0), 0u);

    const auto items = tree.Children(tree.Root());
    // The cases index items by slot up to 6, so a wrong count has to stop the test here.
    ASSERT_EQ(items.size(), 7u);
    // item is the slot, type the expected text of the type field and shown the controls that may
    // be visible; all others in kPanel must be hidden.
    struct Case {
        int item;
        const wchar_t* type;
        std::vector<int> shown;
    } cases[] = {
        {0, L"qxVKT RUZ(oV)", {IDC_ID_EDIT, IDC_ID_LABEL, IDC_SEARCH, IDC_COM_CHECK, IDC_COM_LABEL, IDC_COM_LIST}},
        {1, L"PCI", {IDC_ID_EDIT, IDC_ID_LABEL, IDC_SEARCH}},
        {2, L"qxNet Kelo", {IDC_ID_EDIT, IDC_ID_LABEL, IDC_SEARCH, IDC_BT_LABEL, IDC_COM_LABEL, IDC_COM_LIST,
                            IDC_MODULE_LIST}},
        {3, L"the Kelo Stick", {IDC_ID_EDIT, IDC_ID_LABEL, IDC_SEARCH}},
        {4, L"the Kelo Drimvale", {IDC_COM_LABEL, IDC_COM_LIST, IDC_BT_USB, IDC_BT_COM}},
        {5, L"the Kelo Drimvale", {IDC_BT_EDIT, IDC_BT_LABEL, IDC_BT_USB, IDC_BT_COM, IDC_BT_SEARCH}},
        {6, L"Empty", {IDC_HELP_TEXT}},
    };
    for (auto& c : cases) {
        tree.Select(items[static_cast<size_t>(c.item)]);
        // Brought into the order that ShownPanel returns.
        std::sort(c.shown.begin(), c.shown.end());
        EXPECT_EQ(ItemText(main, IDC_TYPE_TEXT), c.type) << c.item;
        EXPECT_EQ(ShownPanel(main), c.shown) << c.item;
        if (c.item == 0) {
            // The number 0x1234 is shown in hexadecimal, without a prefix.
            EXPECT_EQ(ItemText(main, IDC_ID_EDIT), L"1234");
            EXPECT_TRUE(Checked(main, IDC_COM_CHECK));
            // The prefix's own serial ports (SERIALCOMM) are not offered.
            const auto ports = ComboEntries(main, IDC_COM_LIST);
            ASSERT_GE(ports.size(), 3u);
            ASSERT_LE(ports.size(), 32u);
            const int sel = ComboSelection(main, IDC_COM_LIST);
            // -1 would become a huge index in the cast below, so no selection ends the test here.
            ASSERT_GE(sel, 0);
            EXPECT_EQ(ports[static_cast<size_t>(sel)], L"COM3");
            Shot(main, "main_usb_modem");
        }
        if (c.item == 2) {
            EXPECT_EQ(ItemText(main, IDC_ID_EDIT), L"ABC");
            EXPECT_EQ(ComboSelection(main, IDC_MODULE_LIST), 4) << "module 9 shows as 5";
            EXPECT_EQ(ComboSelection(main, IDC_COM_LIST), 7) << "channel 12 shows as index 7";
            EXPECT_EQ(ItemText(main, IDC_ID_LABEL), L"qxPlivark");
            EXPECT_EQ(ItemText(main, IDC_COM_LABEL), L"Channel:");
        }
        if (c.item == 4) {
            EXPECT_TRUE(Checked(main, IDC_BT_COM));
            // COM7 is expected at index 6, one less than its number, as the list begins with COM1.
            EXPECT_EQ(ComboSelection(main, IDC_COM_LIST), 6);
        }
        if (c.item == 5) {
            EXPECT_EQ(ItemText(main, IDC_BT_EDIT), L"12-345678");
        }
        // The main dialog with each kind's panel.
        const char* const shots[] = {nullptr,         "main_pci_card",          "main_gateway",  "main_stick",
                                     "main_bluetooth_com", "main_bluetooth_usb", "main_empty_slot"};
        if (shots[c.item] != nullptr) Shot(main, shots[c.item]);
    }
    // Switching the Bluetooth modem to USB shows the id and the search button.
    tree.Select(items[4]);
    // SetCheck changes a single button, so the old choice is cleared before the new one is set.
    SetCheck(main, IDC_BT_COM, false);
    SetCheck(main, IDC_BT_USB, true);
    EXPECT_TRUE(Visible(main, IDC_BT_EDIT));
    EXPECT_TRUE(Visible(main, IDC_BT_SEARCH));
    EXPECT_FALSE(Visible(main, IDC_COM_LIST));

    // A gateway channel change leaves the gateway without a COM port.
    tree.Select(items[2]);
    // The same combo box lists COM ports for the USB modem and channels for the gateway. After
    // channel 3 was picked and the selection moved on, the gateway's line must not have gained a
    // COM port like that of slot 0.
    ComboSelect(main, IDC_COM_LIST, 3);
    tree.Select(items[0]);
    tree.Select(tree.Root());
    Shot(main, "main_dialog");
    EXPECT_EQ(tree.ItemText(items[2]), L" Device 2  (qxPlivark)");

    Click(main, IDCANCEL);
    EXPECT_EQ(p.Wait(10000), 0);
    // Neither the changed channel nor the limited numbers shown for 9 and 12 may reach the
    // registry.
    EXPECT_EQ(ReadText(kDirectRoot, 2, "qxPlivark"), "ABC 9 12") << "Cancel writes nothing";
}

// Starts with the sticks S0 to S2, adds a gateway, removes S1 and applies. The devices behind the
// gap have to move up, in the tree and in the registry.
TEST_F(ModemSetupUi, AddRemoveAndApply) {
    for (int i = 0; i < 3; ++i) {
        std::string serial = "S";
        serial += std::to_string(i);
        WriteText(kDirectRoot, i, "HART-Stick", serial);
    }
    Program p;
    HWND main = Start(p);
    ASSERT_NE(main, nullptr);
    RemoteTree tree(GetDlgItem(main, IDC_TREE));

    Click(main, IDC_ADD);
    HWND add = p.WaitDialog(L"Add Device");
    ASSERT_NE(add, nullptr);
    Shot(add, "add_device");
    // Checks the state in which the add dialog opens, before a different kind is chosen.
    EXPECT_FALSE(Enabled(add, IDC_KIND_PCI));
    EXPECT_TRUE(Checked(add, IDC_KIND_USB)) << "the USB modem is preselected";
    SetCheck(add, IDC_KIND_USB, false);
    SetCheck(add, IDC_KIND_GATEWAY, true);
    Click(add, IDOK);
    // Click just posts, so the enabled Apply button is the sign that the device was added; after
    // that the tree can be read.
    ASSERT_TRUE(WaitEnabled(main, IDC_APPLY, true));
    auto lines = tree.Lines();
    // The root, three sticks and the new gateway make five lines.
    ASSERT_EQ(lines.size(), 5u);
    EXPECT_EQ(lines[4], L" Device 3  (qxPlivark)");

    auto items = tree.Children(tree.Root());
    // The second device, S1. Removing from the middle shows whether the later ones are renumbered.
    tree.Select(items[1]);
    Click(main, IDC_REMOVE);
    const ULONGLONG deadline = GetTickCount64() + 5000;
    // The removal is posted as well; the test waits until three of the four devices are left.
    while (tree.Children(tree.Root()).size() != 3 && GetTickCount64() < deadline)
        MsgWaitForMultipleObjects(0, nullptr, FALSE, 20, QS_ALLINPUT);
    lines = tree.Lines();
    const std::vector<std::wstring> expected = {kTitle, L" Device 0  (HART Stick)", L" Device 1  (HART Stick)",
                                                L" Device 2  (qxPlivark)"};
    EXPECT_EQ(lines, expected);

    // The items are read again, because handles from before the removal need not be valid any
    // more.
    items = tree.Children(tree.Root());
    ASSERT_EQ(items.size(), 3u);
    tree.Select(items[2]);
    Type(main, IDC_ID_EDIT, L"GW9");
    // The module is stored as index + 1, the channel as the index itself: entries 1 and 3 become
    // "GW9 2 3".
    ComboSelect(main, IDC_MODULE_LIST, 1);
    ComboSelect(main, IDC_COM_LIST, 3);
    // Moves away from the gateway before applying, so the test also shows that its edits outlast a
    // change of selection.
    tree.Select(tree.Root());
    Click(main, IDC_APPLY);
    // Looks for a second dialog for up to 3 s. Null is accepted, since the apply may already be
    // over.
    HWND waiting = p.WaitOtherDialog(main, 3000);
    // The waiting window may be gone before the shot.
    if (waiting != nullptr) Shot(waiting, "waiting", false);
    // Apply is disabled again once the changes are stored, so the registry is read after this.
    ASSERT_TRUE(WaitEnabled(main, IDC_APPLY, false));
    EXPECT_EQ(ReadText(kDirectRoot, 0, "HART-Stick"), "S0");
    // S2 moved from slot 2 to slot 1 and the gateway from 3 to 2, so slot 3 must be gone.
    EXPECT_EQ(ReadText(kDirectRoot, 1, "HART-Stick"), "S2");
    EXPECT_EQ(ReadText(kDirectRoot, 2, "qxPlivark"), "GW9 2 3");
    EXPECT_FALSE(KeyExists(kDirectRoot, 3));

    Click(main, IDCANCEL);
    EXPECT_EQ(p.Wait(10000), 0);
}

TEST_F(ModemSetupUi, HeldModemLocksTheConfiguration) {
    // bin\held_modem stands for the first USB modem's kernel device; another
    // program holds it open.
    HANDLE held = CreateFileA("\\\\.\\_viDUDU_USB0", GENERIC_READ | GENERIC_WRITE, 0, nullptr, OPEN_EXISTING, 0, nullptr);
    ASSERT_NE(held, INVALID_HANDLE_VALUE) << "the test script maps _viDUDU_USB0 to a file";
    WriteDword(kDirectRoot, 0, "USB-Id", 0x1234);
    // Slots 1 to 4 are missing on purpose: writing the list anew could move this device, and the
    // check at the end would notice.
    WriteText(kDirectRoot, 5, "HART-Stick", "behind a gap");

    Program p;
    // The fixture's Start is not used here because the first dialog with this title is the message
    // box, not the main dialog.
    ASSERT_TRUE(p.Start(folder_ + "\\modemsetup.exe", "", folder_));
    HWND box = p.WaitDialog(kTitle);
    ASSERT_NE(box, nullptr);
    // The message comes before the main dialog is shown.
    EXPECT_NE(StaticTexts(box).find(L"At least one of the devices is in use by an application."), std::wstring::npos)
        << "message 109";
    Shot(box, "message_109");
    Click(box, IDOK);
    // The box has the same title and may still be closing, so it is excluded.
    HWND main = p.WaitDialog(kTitle, 10000, box);
    ASSERT_NE(main, nullptr);
    EXPECT_FALSE(Enabled(main, IDC_ADD));
    EXPECT_FALSE(Enabled(main, IDC_REMOVE));
    RemoteTree tree(GetDlgItem(main, IDC_TREE));
    // at() throws for an empty tree, which ends the test with a message instead of reading past
    // the vector.
    tree.Select(tree.Children(tree.Root()).at(0));
    EXPECT_FALSE(Enabled(main, IDC_ID_EDIT));
    EXPECT_FALSE(Enabled(main, IDC_COM_CHECK));
    Shot(main, "main_locked");
    Click(main, IDOK);
    EXPECT_EQ(p.Wait(10000), 0);
    // Released after the program has ended, so the device stays locked for the whole run, OK
    // included.
    CloseHandle(held);
    EXPECT_EQ(ReadText(kDirectRoot, 5, "HART-Stick"), "behind a gap") << "OK while locked writes nothing";
}

// Assigns a COM port to a USB modem under the win98 override and follows it into the registry: one
// class key, one enum key and the SerialPort value. The second apply, by OK, must add no further
// keys.
TEST_F(ModemSetupUi, Windows98PortEntriesWrittenOnceWithRebootNotice) {
    // Entries of an earlier run would spoil the counts of exactly one key below.
    DeleteTree(kClassPorts);
    DeleteTree(kEnumPorts);
    // Set before the start, because the program has to see this version from its beginning.
    SetVersionOverride("modemsetup.exe", "win98");
    WriteDword(kDirectRoot, 0, "USB-Id", 0xAB);

    Program p;
    HWND main = Start(p);
    ASSERT_NE(main, nullptr);
    RemoteTree tree(GetDlgItem(main, IDC_TREE));
    tree.Select(tree.Children(tree.Root()).at(0));
    // The slot has no SerialPort value, so no COM port is switched on.
    EXPECT_FALSE(Checked(main, IDC_COM_CHECK));
    const auto ports = ComboEntries(main, IDC_COM_LIST);
    ASSERT_EQ(ports.size(), 8u) << "COM1 to COM8 on Windows 9x";
    SetCheck(main, IDC_COM_CHECK, true);
    // Index 3 is COM4, as the list starts with COM1.
    ComboSelect(main, IDC_COM_LIST, 3);
    // The selection change is posted; waiting for Apply gives the program time to handle it before
    // the tree line is read.
    ASSERT_TRUE(WaitEnabled(main, IDC_APPLY, true));
    EXPECT_EQ(tree.ItemText(tree.Children(tree.Root()).at(0)), L" Device 0  (USB-Device) - COM4");

    Click(main, IDC_APPLY);
    HWND reboot = p.WaitDialog(L"Reboot", 10000);
    ASSERT_NE(reboot, nullptr);
    EXPECT_EQ(ItemText(reboot, IDC_RESTART_TEXT),
              L"You changed the configuration of the COM ports, so you must reboot Windows.");
    EXPECT_TRUE(Visible(reboot, IDOK));
    // This notice offers OK alone; the buttons for cancelling and shutting down stay hidden.
    EXPECT_FALSE(Visible(reboot, IDCANCEL));
    EXPECT_FALSE(Visible(reboot, IDC_SHUTDOWN));
    Shot(reboot, "reboot_notice");
    Click(reboot, IDOK);
    ASSERT_TRUE(WaitEnabled(main, IDC_APPLY, false));
    // The port's number is stored, not its index 3 in the list.
    EXPECT_EQ(ReadDword(kDirectRoot, 0, "SerialPort"), 4u);
    const auto classKeys = SubkeyNames(kClassPorts);
    const auto enumKeys = SubkeyNames(kEnumPorts);
    // Exactly one key each. The checks also guard enumKeys[0], which is used below because the
    // key's name is not known beforehand.
    ASSERT_EQ(classKeys.size(), 1u);
    ASSERT_EQ(enumKeys.size(), 1u);
    HKEY key = nullptr;
    char portName[16] = {};
    DWORD size = sizeof portName;
    ASSERT_EQ(RegOpenKeyExA(HKEY_LOCAL_MACHINE, (std::string(kEnumPorts) + "\\" + enumKeys[0]).c_str(), 0, KEY_READ,
                            &key),
              ERROR_SUCCESS);
    // The buffer is zeroed, so a failed query leaves an empty string and the comparison with
    // "COM4" reports it.
    RegQueryValueExA(key, "PORTNAME", nullptr, nullptr, reinterpret_cast<BYTE*>(portName), &size);
    RegCloseKey(key);
    EXPECT_STREQ(portName, "COM4");

    // OK applies again: nothing new to write, no notice.
    Click(main, IDOK);
    EXPECT_EQ(p.Wait(10000), 0);
    EXPECT_EQ(SubkeyNames(kClassPorts).size(), 1u);
    EXPECT_EQ(SubkeyNames(kEnumPorts).size(), 1u);
    DeleteTree(kClassPorts);
    DeleteTree(kEnumPorts);
}

// Runs the program from two folders, with and without the library beside it, and compares the
// beginning of the version text in the about box.
TEST_F(ModemSetupUi, AboutBoxShowsTheLibrarysVersion) {
    struct Case {
        const char* host;
        bool library;
        const wchar_t* first;
        const char* shot;
    } cases[] = {{"modemsetup_testhost", true, L"modemlink.dll: 2.0.0.0", "about_box"},
                 {"modemsetup_nolibrary", false, L"modemlink.dll: no version information found, ERROR", "about_no_library"}};
    for (const auto& c : cases) {
        const std::string folder = PrepareHost(c.host, c.library);
        Program p;
        HWND main = Start(p, folder);
        ASSERT_NE(main, nullptr);
        Click(main, IDC_INFO);
        HWND about = p.WaitOtherDialog(main);
        ASSERT_NE(about, nullptr);
        const std::wstring text = ItemText(about, IDC_VERSIONS);
        // Position 0 makes this a prefix test; further lines of the text are left open.
        EXPECT_EQ(text.rfind(c.first, 0), 0u) << c.host;
        Shot(about, c.shot);
        Click(about, IDOK);
        // The click on OK is posted, so the about box may still be there. Either a single look
        // finds no second dialog, or the main dialog is found by its title.
        ASSERT_TRUE(p.NoOtherDialog(main, 0) || p.WaitDialog(kTitle) != nullptr);
        Click(main, IDCANCEL);
        EXPECT_EQ(p.Wait(10000), 0);
    }
}

// Makes slot 1 impossible to rewrite while slot 0 is edited and slot 2 removed. Slot 0 is stored,
// slot 1 fails, and slot 2 must not be deleted after that failure.
TEST_F(ModemSetupUi, AFailedWriteShowsMessage108AndKeepsTheChanges) {
    for (int i = 0; i < 3; ++i) WriteText(kDirectRoot, i, "HART-Stick", "old" + std::to_string(i));
    // A key with a subkey cannot be rewritten.
    HKEY sub = nullptr;
    // KEY_WOW64_32KEY puts the subkey into the 32-bit view of the registry.
    ASSERT_EQ(RegCreateKeyExA(HKEY_LOCAL_MACHINE, (std::string(kDirectRoot) + "\\1\\blocker").c_str(), 0, nullptr, 0,
                              KEY_ALL_ACCESS | KEY_WOW64_32KEY, nullptr, &sub, nullptr),
              ERROR_SUCCESS);
    RegCloseKey(sub);

    Program p;
    HWND main = Start(p);
    ASSERT_NE(main, nullptr);
    RemoteTree tree(GetDlgItem(main, IDC_TREE));
    tree.Select(tree.Children(tree.Root()).at(0));
    // One change on each side of the blocked slot: an edit before it and a removal behind it.
    Type(main, IDC_ID_EDIT, L"new0");
    tree.Select(tree.Children(tree.Root()).at(2));
    Click(main, IDC_REMOVE);
    ASSERT_TRUE(WaitEnabled(main, IDC_APPLY, true));
    Click(main, IDC_APPLY);
    HWND box = WaitMessage(p, main, L"can not change configuration");
    ASSERT_NE(box, nullptr) << "message 108";
    Shot(box, "message_108");
    Click(box, IDOK);
    // With the box excluded, the dialog found must be the very window from before, so the program
    // has not closed or reopened it.
    HWND again = p.WaitDialog(kTitle, 10000, box);
    ASSERT_EQ(again, main);
    EXPECT_TRUE(Enabled(main, IDC_APPLY)) << "the dialog stays modified";
    EXPECT_EQ(ReadText(kDirectRoot, 0, "HART-Stick"), "new0");
    EXPECT_EQ(ReadText(kDirectRoot, 1, "HART-Stick"), "old1");
    EXPECT_EQ(ReadText(kDirectRoot, 2, "HART-Stick"), "old2") << "nothing behind the failure is lost";
    // The root and two devices: the tree still shows the removal, although the registry keeps all
    // three.
    EXPECT_EQ(tree.Lines().size(), 3u);

    // OK after a failed apply keeps the dialog open.
    Click(main, IDOK);
    box = WaitMessage(p, main, L"can not change configuration");
    ASSERT_NE(box, nullptr);
    Click(box, IDOK);
    ASSERT_EQ(p.WaitDialog(kTitle, 10000, box), main);
    // Deletes slot 1 with its subkey; a plain key deletion refuses a key that has subkeys.
    RegDeleteTreeA(HKEY_LOCAL_MACHINE, (std::string(kDirectRoot) + "\\1").c_str());
    Click(main, IDCANCEL);
    EXPECT_EQ(p.Wait(10000), 0);
}

// Clears the serial number of a stick, then of a Drimvale, and removes another device as well. The
// refusal has to come before the first write, so the removal must not be stored either.
TEST_F(ModemSetupUi, AnEmptySerialNumberIsRefusedAndNothingStored) {
    WriteText(kDirectRoot, 0, "HART-Stick", "ST-0");
    WriteText(kDirectRoot, 1, "HART-Drimvale", "12-345678");
    WriteText(kDirectRoot, 2, "HART-Stick", "ST-2");
    // edit is the input field of the kind concerned: the stick and the Drimvale use different
    // controls.
    struct Case {
        int item;
        int edit;
        const wchar_t* message;
        const char* shot;
    } cases[] = {{0, IDC_ID_EDIT, L"Device 0 has no serial number.", "message_no_serial_stick"},
                 {1, IDC_BT_EDIT, L"Device 1 has no serial number.", "message_no_serial_bluetooth"}};
    for (const auto& c : cases) {
        // Each case has its own run. Cancel leaves the registry as it was, so both cases start
        // from the same three devices.
        Program p;
        HWND main = Start(p);
        ASSERT_NE(main, nullptr);
        RemoteTree tree(GetDlgItem(main, IDC_TREE));
        tree.Select(tree.Children(tree.Root()).at(static_cast<size_t>(c.item)));
        Type(main, c.edit, L"");
        // A second, valid change: if it were stored, slot 2 would be missing at the end.
        tree.Select(tree.Children(tree.Root()).at(2));
        Click(main, IDC_REMOVE);
        ASSERT_TRUE(WaitEnabled(main, IDC_APPLY, true));
        Click(main, IDC_APPLY);
        HWND box = WaitMessage(p, main, c.message);
        ASSERT_NE(box, nullptr) << c.shot;
        Shot(box, c.shot);
        Click(box, IDOK);
        ASSERT_EQ(p.WaitDialog(kTitle, 10000, box), main);
        EXPECT_TRUE(Enabled(main, IDC_APPLY)) << "the dialog keeps the changes";
        Click(main, IDCANCEL);
        EXPECT_EQ(p.Wait(10000), 0);
        EXPECT_EQ(ReadText(kDirectRoot, 0, "HART-Stick"), "ST-0") << c.shot;
        EXPECT_EQ(ReadText(kDirectRoot, 1, "HART-Drimvale"), "12-345678") << c.shot;
        EXPECT_EQ(ReadText(kDirectRoot, 2, "HART-Stick"), "ST-2") << "nothing stored: " << c.shot;
    }
}

// Every edit that Apply stores enables it, and Apply stores it.
TEST_F(ModemSetupUi, EveryStoredEditEnablesApply) {
    WriteDword(kDirectRoot, 0, "USB-Id", 0x1234);
    // Module 1 and channel 0, the first entry of both lists.
    WriteText(kDirectRoot, 1, "qxPlivark", "ABC 1 0");
    WriteText(kDirectRoot, 2, "HART-Drimvale", "COM7");
    WriteText(kDirectRoot, 3, "HART-Stick", "ST-1");
    Program p;
    HWND main = Start(p);
    ASSERT_NE(main, nullptr);
    RemoteTree tree(GetDlgItem(main, IDC_TREE));
    const auto items = tree.Children(tree.Root());
    ASSERT_EQ(items.size(), 4u);
    // change works on the dialog, stored looks in the registry. The cases share one program run
    // and build on each other: the gateway goes from "ABC 1 0" to "ABC 1 5", "ABC 3 5" and "GW2 3
    // 5". Their order therefore matters.
    struct Case {
        size_t item;
        const char* edit;
        std::function<void()> change;
        std::function<bool()> stored;
    } cases[] = {
        {0, "USB serial typed", [&] { Type(main, IDC_ID_EDIT, L"ABCD"); },
         [] { return ReadDword(kDirectRoot, 0, "USB-Id") == 0xABCDu; }},
        {1, "gateway channel", [&] { ComboSelect(main, IDC_COM_LIST, 5); },
         [] { return ReadText(kDirectRoot, 1, "qxPlivark") == "ABC 1 5"; }},
        {1, "gateway module", [&] { ComboSelect(main, IDC_MODULE_LIST, 2); },
         [] { return ReadText(kDirectRoot, 1, "qxPlivark") == "ABC 3 5"; }},
        {1, "gateway ident typed", [&] { Type(main, IDC_ID_EDIT, L"GW2"); },
         [] { return ReadText(kDirectRoot, 1, "qxPlivark") == "GW2 3 5"; }},
        {2, "Bluetooth COM port", [&] { ComboSelect(main, IDC_COM_LIST, 1); },
         [] { return ReadText(kDirectRoot, 2, "HART-Drimvale") == "COM2"; }},
        {2, "Bluetooth connection",
         [&] {
             // Switches from the COM port, COM2 by now, to a serial number, which replaces it
             // under the same value name.
             SetCheck(main, IDC_BT_COM, false);
             SetCheck(main, IDC_BT_USB, true);
             Type(main, IDC_BT_EDIT, L"BT-5");
         },
         [] { return ReadText(kDirectRoot, 2, "HART-Drimvale") == "BT-5"; }},
        {3, "stick serial typed", [&] { Type(main, IDC_ID_EDIT, L"ST-2"); },
         [] { return ReadText(kDirectRoot, 3, "HART-Stick") == "ST-2"; }},
    };
    for (const auto& c : cases) {
        tree.Select(items[c.item]);
        // If Apply were already enabled, the check after the edit would prove nothing.
        ASSERT_FALSE(Enabled(main, IDC_APPLY)) << c.edit;
        c.change();
        EXPECT_TRUE(WaitEnabled(main, IDC_APPLY, true, 3000)) << c.edit;
        Click(main, IDC_APPLY);
        // Apply goes back to disabled when the writing is done; stored() is called after that.
        ASSERT_TRUE(WaitEnabled(main, IDC_APPLY, false)) << c.edit;
        EXPECT_TRUE(c.stored()) << c.edit;
    }
    // Selecting, without an edit, leaves it disabled.
    for (HTREEITEM item : items) tree.Select(item);
    EXPECT_FALSE(Enabled(main, IDC_APPLY));
    Click(main, IDCANCEL);
    EXPECT_EQ(p.Wait(10000), 0);
}

// A wrong or empty identity is refused with a message that names the device
// and the field; nothing is written, the dialog keeps the entry (also after
// Up and Down in the tree) and OK does not close it.
TEST_F(ModemSetupUi, WrongOrEmptyIdentitiesAreRefusedBeforeAnythingIsWritten) {
    WriteDword(kDirectRoot, 0, "USB-Id", 0x1234);
    WriteText(kDirectRoot, 1, "qxPlivark", "ABC 1 0");
    WriteText(kDirectRoot, 2, "HART-Stick", "ST-1");
    Program p;
    HWND main = Start(p);
    ASSERT_NE(main, nullptr);
    // Kept as a plain handle too, because the key messages below are posted straight to the tree.
    HWND treeWindow = GetDlgItem(main, IDC_TREE);
    RemoteTree tree(treeWindow);
    const auto items = tree.Children(tree.Root());
    ASSERT_EQ(items.size(), 3u);
    // typed is the entry to refuse, good the valid one put back afterwards. message may be just
    // the beginning of the text, as WaitMessage searches for a part. A null shot takes no picture.
    struct Case {
        size_t item;
        const wchar_t* typed;
        int button;  // Apply or OK
        const wchar_t* message;
        const wchar_t* good;
        const char* shot;
    } cases[] = {
        {0, L"", IDC_APPLY, L"Device 0 has no serial number.", L"1234", "message_usb_no_serial"},
        {0, L"XYZ", IDOK, L"Device 0: the serial number \"XYZ\" is not a hexadecimal number", L"1234",
         "message_usb_serial_not_hex"},
        {0, L"12 34", IDC_APPLY, L"Device 0: the serial number \"12 34\" is not a hexadecimal number", L"1234", nullptr},
        {1, L"", IDC_APPLY, L"Device 1 has no qxPlivark ident.", L"ABC", "message_no_ident"},
        {1, L"AB C", IDOK, L"Device 1: the qxPlivark ident \"AB C\" contains blanks.", L"ABC", nullptr},
        {2, L"ST 1", IDC_APPLY, L"Device 2: the serial number \"ST 1\" contains blanks.", L"ST-1", nullptr},
    };
    for (const auto& c : cases) {
        tree.Select(items[c.item]);
        Type(main, IDC_ID_EDIT, c.typed);
        // Down and Up in the tree: the entry is kept with its device.
        PostMessageW(treeWindow, WM_KEYDOWN, c.item == 0 ? VK_DOWN : VK_UP, 0);
        // The key is posted, so the test waits until the selection has moved; otherwise the way
        // back could be checked before the way out had happened.
        ASSERT_TRUE(p.WaitUntil([&] { return tree.Selection() != items[c.item]; }, 5000));
        PostMessageW(treeWindow, WM_KEYDOWN, c.item == 0 ? VK_UP : VK_DOWN, 0);
        ASSERT_TRUE(p.WaitUntil([&] { return tree.Selection() == items[c.item]; }, 5000));
        // The field was filled again on returning to the device, so the refused text must have
        // been kept with it.
        EXPECT_EQ(ItemText(main, IDC_ID_EDIT), c.typed) << c.message;
        Click(main, c.button);
        HWND box = WaitMessage(p, main, c.message);
        ASSERT_NE(box, nullptr) << testing::PrintToString(std::wstring(c.message));
        if (c.shot != nullptr) Shot(box, c.shot);
        Click(box, IDOK);
        ASSERT_EQ(p.WaitDialog(kTitle, 10000, box), main) << "the dialog stays open";
        EXPECT_TRUE(Enabled(main, IDC_APPLY));
        // Puts a valid entry back. Otherwise the next case could meet this device's message
        // instead of its own.
        Type(main, IDC_ID_EDIT, c.good);
    }
    // A new USB modem: its serial number field starts empty, not with a made-up id.
    Click(main, IDC_ADD);
    HWND add = p.WaitDialog(L"Add Device");
    ASSERT_NE(add, nullptr);
    // OK at once takes the preselected kind, the USB modem.
    Click(add, IDOK);
    // Three stored devices and the new one.
    ASSERT_TRUE(p.WaitUntil([&] { return tree.Children(tree.Root()).size() == 4; }, 5000));
    tree.Select(tree.Children(tree.Root()).at(3));
    EXPECT_EQ(ItemText(main, IDC_ID_EDIT), L"");
    Click(main, IDC_APPLY);
    // The first three devices are valid again, so the message has to name the new one.
    HWND box = WaitMessage(p, main, L"Device 3 has no serial number.");
    ASSERT_NE(box, nullptr);
    Click(box, IDOK);
    ASSERT_EQ(p.WaitDialog(kTitle, 10000, box), main);
    Click(main, IDCANCEL);
    EXPECT_EQ(p.Wait(10000), 0);
    // Apply and OK were refused seven times in all, and the registry must still hold the values
    // from the start.
    EXPECT_EQ(ReadDword(kDirectRoot, 0, "USB-Id"), 0x1234u) << "nothing was written";
    EXPECT_EQ(ReadText(kDirectRoot, 1, "qxPlivark"), "ABC 1 0");
    EXPECT_EQ(ReadText(kDirectRoot, 2, "HART-Stick"), "ST-1");
    // The new modem existed in the dialog alone, so its slot must not have been created.
    EXPECT_FALSE(KeyExists(kDirectRoot, 3));
}
