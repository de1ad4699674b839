// modemsetup.exe in service mode: the real device service runs, the program
// reads its configuration key and writes only through the service's pipe.
#include <gtest/gtest.h>

#include "resource.h"
#include "service_host.h"
#include "setup_host.h"
#include "ui_driver.h"

using namespace setuptest;
using namespace uitest;

// Follows a configuration through the program in service mode, from loading over editing to OK,
// and compares both roots afterwards. They hold different data from the start, so a read or write
// that went to the wrong root would show.
TEST(ServiceModeUi, LoadsAndAppliesThroughTheService) {
    devtest::ServiceHost host;
    ASSERT_TRUE(host.Prepare());
    ASSERT_EQ(host.Run("-install"), "qxVKT Service installed.\n");
    ASSERT_TRUE(host.Start());
    ClearRoot(kServiceRoot);
    ClearRoot(kDirectRoot);
    WriteDword(kServiceRoot, 0, "USB-Id", 0x4711);
    WriteDword(kServiceRoot, 0, "SerialPort", 0);
    WriteText(kServiceRoot, 1, "HART-Stick", "S1");
    // A decoy: had the program read this root, device 0 would be a stick in the tree, and had it
    // written here, the text would be changed at the end.
    WriteText(kDirectRoot, 0, "HART-Stick", "direct mode only");

    const std::string folder = PrepareHost("modemsetup_testhost", true);
    Program p;
    ASSERT_TRUE(p.Start(folder + "\\modemsetup.exe", "", folder));
    HWND main = p.WaitDialog(L"qxVKT Driver Configuration");
    ASSERT_NE(main, nullptr);
    EXPECT_FALSE(Enabled(main, IDC_APPLY)) << "Apply is disabled at start in service mode too";
    RemoteTree tree(GetDlgItem(main, IDC_TREE));
    const std::vector<std::wstring> loaded = {L"qxVKT Driver Configuration", L" Device 0  (USB-Device)",
                                              L" Device 1  (HART Stick)"};
    EXPECT_EQ(tree.Lines(), loaded) << "the service's configuration key, not the direct one";

    // Add an empty slot and apply: the service writes the keys.
    Click(main, IDC_ADD);
    HWND add = p.WaitDialog(L"Add Device");
    ASSERT_NE(add, nullptr);
    SetCheck(add, IDC_KIND_USB, false);
    SetCheck(add, IDC_KIND_EMPTY, true);
    Click(add, IDOK);
    ASSERT_EQ(p.WaitDialog(L"qxVKT Driver Configuration", 10000, add), main);
    // Child 1 is the stick of key 1. It is selected anew because the edit field belongs to the
    // selected device, and the slot just added is another one.
    tree.Select(tree.Children(tree.Root()).at(1));
    Type(main, IDC_ID_EDIT, L"S1-NEW");
    Click(main, IDOK);
    EXPECT_EQ(p.Wait(20000), 0);
    EXPECT_EQ(ReadDword(kServiceRoot, 0, "USB-Id"), 0x4711u);
    EXPECT_EQ(ReadDword(kServiceRoot, 0, "SerialPort"), 0u);
    EXPECT_EQ(ReadText(kServiceRoot, 1, "HART-Stick"), "S1-NEW");
    // An empty slot is stored as a key without values, so both the key and its emptiness are
    // checked.
    EXPECT_TRUE(KeyExists(kServiceRoot, 2));
    EXPECT_TRUE(ValueNames(kServiceRoot, 2).empty());
    EXPECT_EQ(ReadText(kDirectRoot, 0, "HART-Stick"), "direct mode only");

    host.Cleanup();
    ClearRoot(kServiceRoot);
    ClearRoot(kDirectRoot);
}
