// The slave address page end to end under Xvfb: the registered DTM online
// through the real channel and modemlink.dll on the serial line simulator's
// loop; the page changes the device at 3 to 4 and a following scan finds it
// at 4. Screenshots of the page before and after go to
// bin\modemdtm_address_shots.
#include <windows.h>
#include <ole2.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <string>

#include "address_e2e_support.h"
#include "com/Bstr.h"
#include "com/ComPtr.h"
#include "com/Variant.h"
#include "qxFdtParameterHandler.h"
#include "scanpanel_support.h"
#include "ui_driver.h"

namespace {

std::wstring ShotFolder() {
    wchar_t path[MAX_PATH] = {};
    GetModuleFileNameW(nullptr, path, MAX_PATH);
    std::wstring folder(path);
    folder.resize(folder.find_last_of(L'\\'));
    folder += L"\\modemdtm_address_shots";
    CreateDirectoryW(folder.c_str(), nullptr);
    return folder;
}

std::wstring ItemText(HWND page, int id) {
    wchar_t text[200] = {};
    GetDlgItemTextW(page, id, text, 200);
    return text;
}

}  // namespace

TEST(SlaveAddressEndToEnd, ChangesThreeToFourAndTheScanFindsFour) {
    ASSERT_EQ(OleInitialize(nullptr), S_OK);
    {
        addresstest::OnlineLoop online;
        std::wstring error;
        ASSERT_TRUE(online.Start("\\\\.\\com50", error)) << std::string(error.begin(), error.end());
        std::vector<int> before = online.Scan(60000);
        EXPECT_NE(std::find(before.begin(), before.end(), 3), before.end());

        // The device list page sets 1006 before it opens the page.
        com::ComPtr<IqxFdtParameterHandler4> parameters;
        ASSERT_EQ(parameters.QueryFrom(online.dtm()), S_OK);
        com::Variant three;
        three.vt = VT_UI1;
        three.bVal = 3;
        ASSERT_EQ(parameters->SetParameterValue(com::Variant(1006ul), three), S_OK);
        {
            scantest::HostedControl host(L"qxFDT.viDuduDiviDEDu2_SetSlaveAddrCtrl", 600, 260, L"Change Slave Address");
            ASSERT_TRUE(host.ok());
            com::ComPtr<IDtmActiveXControl> page;
            ASSERT_EQ(page.QueryFrom(host.control()), S_OK);
            VARIANT_BOOL ok = VARIANT_FALSE;
            const std::wstring call = scantest::FunctionCall(12);
            ASSERT_EQ(page->Init(com::Bstr(L"slave-1"), com::Bstr(std::wstring_view(call)),
                                 reinterpret_cast<IDtm*>(online.dtm()), &ok),
                      S_OK);
            ASSERT_EQ(ok, VARIANT_TRUE);
            EXPECT_EQ(ItemText(host.page(), 6016), L"3");
            EXPECT_TRUE(IsWindowEnabled(GetDlgItem(host.page(), 6010))) << "online the change is offered";
            SetDlgItemTextW(host.page(), 6017, L"4");
            scantest::PumpUntil([] { return false; }, std::chrono::milliseconds(200));
            const std::wstring folder = ShotFolder();
            EXPECT_TRUE(uitest::Screenshot(host.frame(), folder + L"\\slave_address_before.png"));

            host.Click(6010);
            EXPECT_EQ(ItemText(host.page(), 6030), L"address change successful");
            EXPECT_EQ(ItemText(host.page(), 6016), L"4");
            scantest::PumpUntil([] { return false; }, std::chrono::milliseconds(200));
            EXPECT_TRUE(uitest::Screenshot(host.frame(), folder + L"\\slave_address_after.png"));

            VARIANT_BOOL released = VARIANT_FALSE;
            EXPECT_EQ(page->PrepareToRelease(&released), S_OK);
            EXPECT_EQ(released, VARIANT_TRUE);
        }
        const std::vector<int> after = online.Scan(60000);
        EXPECT_NE(std::find(after.begin(), after.end(), 4), after.end());
        EXPECT_EQ(std::find(after.begin(), after.end(), 3), after.end());
        online.Stop();
    }
    OleUninitialize();
}
