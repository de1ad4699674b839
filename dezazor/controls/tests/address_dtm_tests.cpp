// The DTM's own use of the address pages, through the registered DTM in the
// test frame: GetDeviceDtmAddressViaGUI answered through the new-address page
// (the frame's dialog service hosts it), and a new device DTM's address page
// ending the DTM's wait when it closes (the frame's UI service hosts it).
#include <windows.h>
#include <ole2.h>

#include <gtest/gtest.h>

#include <chrono>
#include <functional>
#include <string>

#include "FdtFrame.h"
#include "OnlineDtm.h"
#include "address_e2e_support.h"
#include "com/Bstr.h"
#include "com/ComPtr.h"
#include "com/Variant.h"
#include "dtm_support.h"
#include "qxFdtParameterHandler.h"
#include "scanpanel_support.h"

using scantest::HostedControl;
using scantest::PumpUntil;

namespace {

class AddressPagesThroughTheDtm : public ::testing::Test {
protected:
    void SetUp() override {
        ASSERT_TRUE(SUCCEEDED(ole_));
        frame_ = fdtframe::Frame::Create();
        ASSERT_EQ(dtmtest::CreateDtm(dtm_), S_OK);
        std::wstring error;
        ASSERT_TRUE(fdtframe::ConfigureDtm(dtm_.get(), frame_, error)) << std::string(error.begin(), error.end());
        ASSERT_EQ(hart_.QueryFrom(dtm_.get()), S_OK);
        ASSERT_EQ(parameters_.QueryFrom(dtm_.get()), S_OK);
        auto host = [this](const std::wstring& call) { ShowFunction(call); };
        frame_->script().onDialog = host;
        frame_->script().onOpen = host;
    }
    void TearDown() override {
        hart_ = com::ComPtr<IHART_DezaZOR>();
        parameters_ = com::ComPtr<IqxFdtParameterHandler4>();
        if (dtm_) {
            EXPECT_EQ(dtmtest::ReleaseDtm(dtm_), S_OK);
        }
        dtm_ = com::ComPtr<IUnknown>();
        if (frame_) frame_->Release();
        if (SUCCEEDED(ole_)) OleUninitialize();
    }

    bool CloseRequested() const {
        for (const fdtframe::Call& c : frame_->Journal())
            if (c.method == L"IFdtUiService.CloseFunction") return true;
        return false;
    }

    // What a frame does for a function: the DTM names the control, the frame
    // hosts it and calls Init, the user acts, and the page is released once
    // the DTM asked to close it (or at once when closedByFrame is set).
    void ShowFunction(const std::wstring& call) {
        shownCall_ = call;
        com::ComPtr<IDtmActiveXInformation> info;
        ASSERT_EQ(info.QueryFrom(dtm_.get()), S_OK);
        com::Bstr clsid;
        ASSERT_EQ(info->GetActiveXGuid(com::Bstr(std::wstring_view(call)), clsid.Out()), S_OK);
        HostedControl host(L"{" + std::wstring(clsid.View()) + L"}", 600, 260);
        ASSERT_TRUE(host.ok());
        com::ComPtr<IDtmActiveXControl> page;
        ASSERT_EQ(page.QueryFrom(host.control()), S_OK);
        VARIANT_BOOL ok = VARIANT_FALSE;
        ASSERT_EQ(page->Init(com::Bstr(L"address-1"), com::Bstr(std::wstring_view(call)),
                             reinterpret_cast<IDtm*>(dtm_.get()), &ok),
                  S_OK);
        ASSERT_EQ(ok, VARIANT_TRUE);
        if (user_) user_(host);
        closed_ = !closedByFrame_ && PumpUntil([&] { return CloseRequested(); });
        VARIANT_BOOL released = VARIANT_FALSE;
        EXPECT_EQ(page->PrepareToRelease(&released), S_OK);
        EXPECT_EQ(released, VARIANT_TRUE);
    }

    HRESULT ole_ = OleInitialize(nullptr);
    fdtframe::Frame* frame_ = nullptr;
    com::ComPtr<IUnknown> dtm_;
    com::ComPtr<IHART_DezaZOR> hart_;
    com::ComPtr<IqxFdtParameterHandler4> parameters_;
    std::function<void(const HostedControl&)> user_;
    std::wstring shownCall_;
    bool closed_ = false;
    bool closedByFrame_ = false;
};

TEST_F(AddressPagesThroughTheDtm, NewAddressFlows) {
    struct Case {
        const wchar_t* typed;
        int button;
        bool byFrame;  // the frame closes the page after the click
        HRESULT result;
        long address;
    };
    const Case cases[] = {
        {L"17", 6010, false, S_OK, 17},
        {L"64", 6010, true, E_ABORT, 9},  // ignored: the close from outside cancels
        {L"17", 6028, false, E_ABORT, 9},
    };
    for (const Case& c : cases) {
        user_ = [&](const HostedControl& host) {
            wchar_t preset[16] = {};
            GetDlgItemTextW(host.page(), 6017, preset, 16);
            EXPECT_STREQ(preset, L"9") << "the DTM's preset";
            SetDlgItemTextW(host.page(), 6017, c.typed);
            host.Click(c.button);
        };
        closedByFrame_ = c.byFrame;
        long address = 9;
        EXPECT_EQ(hart_->GetDeviceDtmAddressViaGUI(&address), c.result) << c.typed << " " << c.button;
        EXPECT_EQ(address, c.address) << c.typed << " " << c.button;
        EXPECT_NE(shownCall_.find(L"functionId=\"9\""), std::wstring::npos);
        if (!c.byFrame) {
            EXPECT_TRUE(closed_) << c.typed;
        }
    }
}

TEST_F(AddressPagesThroughTheDtm, AddressPageOfANewDeviceDtmEndsTheDtmsWait) {
    com::Variant wait;
    wait.vt = VT_UI1;
    wait.bVal = 1;
    ASSERT_EQ(parameters_->SetParameterValue(com::Variant(1014ul), wait), S_OK);
    bool shown = false;
    user_ = [&](const HostedControl& host) {
        wchar_t tag[64] = {};
        GetDlgItemTextW(host.page(), 6025, tag, 64);
        shown = std::wstring(tag) == L"child-7";
        host.Click(6028);
    };
    const auto start = std::chrono::steady_clock::now();
    EXPECT_EQ(hart_->DeviceDtmAdded(com::Bstr(L"child-7")), S_OK);
    const auto waited = std::chrono::steady_clock::now() - start;
    EXPECT_TRUE(shown) << "the page shows the new DTM's system tag";
    EXPECT_NE(shownCall_.find(L"functionId=\"11\""), std::wstring::npos);
    EXPECT_TRUE(closed_);
    EXPECT_LT(waited, std::chrono::seconds(20)) << "the page's close ends the wait";
}

}  // namespace
