// The device searches of modemsetup.exe through its dialogs: the stick and
// Bluetooth modem enumerations, the gateway search against the gateway
// simulator on loopback, and the messages when nothing is found.
#include <gtest/gtest.h>
#include <objbase.h>

#include "../../../sim/gateway/gateway_sim.h"
#include "resource.h"
#include "program_test.h"
#include "setup_host.h"
#include "ui_driver.h"

using namespace setuptest;
using namespace uitest;

namespace {

// The main dialog carries this title, so waiting for it serves both to find the dialog after the
// start and to see that a message or selection dialog has given way to it again.
const std::wstring kTitle = L"qxVKT Driver Configuration";
constexpr char kStickEnum[] = "SYSTEM\\CurrentControlSet\\Services\\VKTstick\\Enum";
constexpr char kDrimvaleEnum[] = "SYSTEM\\CurrentControlSet\\Services\\VKTdrimV\\Enum";
constexpr char kGatewayKey[] = "Software\\Quellin system\\qxVKT devices\\Gateway";

// Rebuilds an Enum key from nothing, so entries of an earlier call cannot stay behind a shorter
// list. Entries become values named by their index, "0", "1" and so on, next to Count. The count
// is passed apart from the list and is not checked against it, so the caller keeps the two equal.
// If the key cannot be created the function returns quietly, and the test notices it by what the
// dialogs show.
void SetEnum(const char* path, const std::vector<std::string>& entries, DWORD count) {
    RegDeleteTreeA(HKEY_LOCAL_MACHINE, path);
    HKEY key = nullptr;
    if (RegCreateKeyExA(HKEY_LOCAL_MACHINE, path, 0, nullptr, 0, KEY_ALL_ACCESS, nullptr, &key, nullptr) != ERROR_SUCCESS)
        return;
    RegSetValueExA(key, "Count", 0, REG_DWORD, reinterpret_cast<const BYTE*>(&count), 4);
    for (size_t i = 0; i < entries.size(); ++i)
        RegSetValueExA(key, std::to_string(i).c_str(), 0, REG_SZ, reinterpret_cast<const BYTE*>(entries[i].c_str()),
                       static_cast<DWORD>(entries[i].size() + 1));
    RegCloseKey(key);
}

// Sets the address that the gateway search broadcasts to, or takes the value away again when given
// null; the key itself stays.
void SetIdentBroadcast(const char* address) {
    HKEY key = nullptr;
    // Software keys of HKLM are split between the 32-bit and 64-bit views, so the view is named
    // here. The Enum keys lie under SYSTEM, which is not split, and need no such flag.
    if (RegCreateKeyExA(HKEY_LOCAL_MACHINE, kGatewayKey, 0, nullptr, 0, KEY_ALL_ACCESS | KEY_WOW64_32KEY, nullptr, &key,
                        nullptr) != ERROR_SUCCESS)
        return;
    if (address == nullptr)
        RegDeleteValueA(key, "IdentBroadcast");
    else
        RegSetValueExA(key, "IdentBroadcast", 0, REG_SZ, reinterpret_cast<const BYTE*>(address),
                       static_cast<DWORD>(strlen(address) + 1));
    RegCloseKey(key);
}

void Shot(HWND window, const char* name) { EXPECT_TRUE(ShotBeside(window, "modemsetup_ui_shots", name)) << name; }

// Starts each test with one device of each searchable kind in the direct configuration, their
// identities still blank. The keys 0 to 3 appear in the tree in the same order, so item 2 of the
// tree is the gateway of key 2.
class SearchUi : public ProgramTest<> {
protected:
    void SetUp() override {
        // The base comes first because it clears the direct root; called later, it would delete
        // the devices written below.
        ProgramTest::SetUp();
        // This is the broadcast address of the loopback network, so the search reaches a simulator
        // on this machine and does not go out to a real network.
        SetIdentBroadcast("127.255.255.255");
        WriteDword(kDirectRoot, 0, "USB-Id", 0x2000);
        WriteText(kDirectRoot, 1, "HART-Stick", "");
        WriteText(kDirectRoot, 2, "qxPlivark", "");
        WriteText(kDirectRoot, 3, "HART-Drimvale", "");
    }
    void TearDown() override {
        ProgramTest::TearDown();
        // The broadcast address and the Enum keys lie outside the root that the base clears, so
        // they are removed here.
        SetIdentBroadcast(nullptr);
        RegDeleteTreeA(HKEY_LOCAL_MACHINE, kStickEnum);
        RegDeleteTreeA(HKEY_LOCAL_MACHINE, kDrimvaleEnum);
    }
    HWND Start(Program& p) {
        if (!p.Start(folder_ + "\\modemsetup.exe", "", folder_)) return nullptr;
        return p.WaitDialog(kTitle);
    }
};

}  // namespace

TEST_F(SearchUi, NothingFoundShowsTheKindsMessage) {
    // Nothing attached is shown in two forms: the stick's Enum key is missing altogether, while
    // the Bluetooth modem's key exists with a Count of 0. No simulator runs, so the gateway search
    // gets no answer from one either.
    RegDeleteTreeA(HKEY_LOCAL_MACHINE, kStickEnum);
    SetEnum(kDrimvaleEnum, {}, 0);
    Program p;
    HWND main = Start(p);
    ASSERT_NE(main, nullptr);
    RemoteTree tree(GetDlgItem(main, IDC_TREE));
    const auto items = tree.Children(tree.Root());
    // The cases below index this list up to 3, so a wrong count has to end the test here.
    ASSERT_EQ(items.size(), 4u);
    struct Case {
        size_t item;
        int button;
        const wchar_t* message;
    } cases[] = {{0, IDC_SEARCH, L"No attached USB devices found."},
                 {1, IDC_SEARCH, L"No attached HART Sticks found."},
                 {2, IDC_SEARCH, L"No qxPlivark devices found."},
                 {3, IDC_BT_SEARCH, L"No attached HART Bluetooth modems found."}};
    for (const auto& c : cases) {
        tree.Select(items[c.item]);
        // The Bluetooth item has a search button of its own, and its USB choice is set before that
        // button is pressed.
        if (c.button == IDC_BT_SEARCH) SetCheck(main, IDC_BT_USB, true);
        Click(main, c.button);
        HWND box = WaitMessage(p, main, c.message);
        ASSERT_NE(box, nullptr) << c.item;
        if (c.item == 2) Shot(box, "message_113");
        Click(box, IDOK);
        // The message has to be gone and the same main dialog back before the next item is
        // selected.
        ASSERT_EQ(p.WaitDialog(kTitle, 10000, box), main);
    }
    Click(main, IDCANCEL);
    EXPECT_EQ(p.Wait(10000), 0);
}

TEST_F(SearchUi, FoundDevicesFillThePanel) {
    // Two of the four entries are sticks. The second differs in the product (0033), the third in
    // the vendor (1234); the first and last match although their prefixes are written in different
    // case. What follows the last backslash is the identity shown, so the list reads 12-345678,
    // AB-000001, in registry order.
    SetEnum(kStickEnum,
            {"usb\\vid_08cc&pid_0032\\12-345678", "USB\\Vid_08cc&Pid_0033\\BT-1", "USB\\Vid_1234&Pid_0032\\X",
             "USB\\VID_08CC&PID_0032\\AB-000001"},
            4);
    SetEnum(kDrimvaleEnum, {"USB\\Vid_08CC&Pid_0033\\BT-77"}, 1);
    sim::GatewaySimConfig cfg;
    cfg.ident = 0x1A2B;
    // A leading zero, ten bytes, a lone NUL, no NUL, and the same ident twice.
    using namespace std::string_literals;
    // The s suffix keeps the NUL as part of the string: "0A\0"s has three bytes, whereas a plain
    // literal turned into a string would end after two. The iterators then copy the whole length
    // into the noise answer.
    for (const std::string& noise : {"0A\0"s, "123456789\0"s, "\0"s, "ABC"s, "1A2B\0"s})
        cfg.searchNoise.emplace_back(noise.begin(), noise.end());
    sim::GatewaySim gateway(cfg);
    ASSERT_TRUE(gateway.Start());

    Program p;
    HWND main = Start(p);
    ASSERT_NE(main, nullptr);
    RemoteTree tree(GetDlgItem(main, IDC_TREE));
    const auto items = tree.Children(tree.Root());
    ASSERT_EQ(items.size(), 4u);

    // The stick: found in any case of the prefix, the others left out.
    tree.Select(items[1]);
    Click(main, IDC_SEARCH);
    HWND select = p.WaitDialog(L"attached HART sticks");
    ASSERT_NE(select, nullptr);
    EXPECT_EQ(ListEntries(select, IDC_FOUND_LIST), (std::vector<std::wstring>{L"12-345678", L"AB-000001"}));
    EXPECT_EQ(ListSelection(select, IDC_FOUND_LIST), 0);
    Shot(select, "select_sticks");
    // Moves away from the preselected first entry, so that AB-000001 in the field proves that the
    // choice was taken over and not just the default.
    SendMessageW(GetDlgItem(select, IDC_FOUND_LIST), LB_SETCURSEL, 1, 0);
    Click(select, IDOK);
    ASSERT_EQ(p.WaitDialog(kTitle, 10000, select), main);
    // The program fills the field after its dialog has closed.
    EXPECT_TRUE(p.WaitUntil([&] { return ItemText(main, IDC_ID_EDIT) == L"AB-000001"; }, 5000))
        << "field holds " << testing::PrintToString(ItemText(main, IDC_ID_EDIT));

    // The gateway: one entry from the simulator, every bad answer ignored.
    tree.Select(items[2]);
    Click(main, IDC_SEARCH);
    select = p.WaitDialog(L"found qxPlivark devices");
    ASSERT_NE(select, nullptr);
    // The simulator's ident 0x1A2B is shown as hexadecimal text. The noise repeats that ident
    // once, and still there must be one entry.
    EXPECT_EQ(ListEntries(select, IDC_FOUND_LIST), std::vector<std::wstring>{L"1A2B"});
    EXPECT_GE(gateway.searchRequests.load(), 1);
    Shot(select, "select_gateways");
    Click(select, IDOK);
    ASSERT_EQ(p.WaitDialog(kTitle, 10000, select), main);
    EXPECT_TRUE(p.WaitUntil([&] { return ItemText(main, IDC_ID_EDIT) == L"1A2B"; }, 5000))
        << "field holds " << testing::PrintToString(ItemText(main, IDC_ID_EDIT));

    // The Bluetooth modem on USB.
    tree.Select(items[3]);
    SetCheck(main, IDC_BT_COM, false);
    SetCheck(main, IDC_BT_USB, true);
    Click(main, IDC_BT_SEARCH);
    select = p.WaitDialog(L"attached HART Bluetooth modems");
    ASSERT_NE(select, nullptr);
    EXPECT_EQ(ListEntries(select, IDC_FOUND_LIST), std::vector<std::wstring>{L"BT-77"});
    Click(select, IDOK);
    ASSERT_EQ(p.WaitDialog(kTitle, 10000, select), main);
    EXPECT_TRUE(p.WaitUntil([&] { return ItemText(main, IDC_BT_EDIT) == L"BT-77"; }, 5000))
        << "field holds " << testing::PrintToString(ItemText(main, IDC_BT_EDIT));

    // OK writes what the searches filled in.
    Click(main, IDOK);
    // The registry is read after the program has ended, when its writing is over.
    EXPECT_EQ(p.Wait(10000), 0);
    EXPECT_EQ(ReadText(kDirectRoot, 1, "HART-Stick"), "AB-000001");
    // The search filled in the ident alone; the two numbers behind it are added by the program, as
    // the key held an empty text before.
    EXPECT_EQ(ReadText(kDirectRoot, 2, "qxPlivark"), "1A2B 1 0");
    EXPECT_EQ(ReadText(kDirectRoot, 3, "HART-Drimvale"), "BT-77");
}
