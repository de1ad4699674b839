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
#include "hosted_page.h"
#include "qxFdtParameterHandler.h"
#include "scanpanel_support.h"
#include "ui_driver.h"

namespace {

class SlaveAddressEndToEnd : public pagehost::OlePageTest {
protected:
    void TearDown() override {
        ClosePage();
        online_.Stop();
    }

    addresstest::OnlineLoop online_;
};

}  // namespace

TEST_F(SlaveAddressEndToEnd, ChangesThreeToFourAndTheScanFindsFour) {
    std::wstring error;
    ASSERT_TRUE(online_.Start("\\\\.\\com50", error)) << std::string(error.begin(), error.end());
    std::vector<int> before = online_.Scan(60000);
    EXPECT_NE(std::find(before.begin(), before.end(), 3), before.end());

    // The device list page sets 1006 before it opens the page.
    com::ComPtr<IqxFdtParameterHandler4> parameters;
    ASSERT_EQ(parameters.QueryFrom(online_.dtm()), S_OK);
    com::Variant three;
    three.vt = VT_UI1;
    three.bVal = 3;
    ASSERT_EQ(parameters->SetParameterValue(com::Variant(1006ul), three), S_OK);

    ASSERT_TRUE(HostPage(L"qxFDT.viDuduDiviDEDu2_SetSlaveAddrCtrl", 600, 260, L"Change Slave Address"));
    VARIANT_BOOL ok = VARIANT_FALSE;
    ASSERT_EQ(InitPage(L"slave-1", 12, reinterpret_cast<IDtm*>(online_.dtm()), &ok), S_OK);
    ASSERT_EQ(ok, VARIANT_TRUE);
    EXPECT_EQ(ItemText(6016), L"3");
    EXPECT_TRUE(Enabled(6010)) << "online the change is offered";
    SetDlgItemTextW(host_->page(), 6017, L"4");
    scantest::PumpUntil([] { return false; }, std::chrono::milliseconds(200));
    const std::wstring folder = pagehost::ShotFolder(L"modemdtm_address_shots");
    EXPECT_TRUE(uitest::Screenshot(host_->frame(), folder + L"\\slave_address_before.png"));

    host_->Click(6010);
    EXPECT_EQ(ItemText(6030), L"address change successful");
    EXPECT_EQ(ItemText(6016), L"4");
    scantest::PumpUntil([] { return false; }, std::chrono::milliseconds(200));
    EXPECT_TRUE(uitest::Screenshot(host_->frame(), folder + L"\\slave_address_after.png"));

    VARIANT_BOOL released = VARIANT_FALSE;
    EXPECT_EQ(page_->PrepareToRelease(&released), S_OK);
    EXPECT_EQ(released, VARIANT_TRUE);
    ClosePage();

    const std::vector<int> after = online_.Scan(60000);
    EXPECT_NE(std::find(after.begin(), after.end(), 4), after.end());
    EXPECT_EQ(std::find(after.begin(), after.end(), 3), after.end());
}
