// IHART_DezaZOR's dialog flows through the test frame's scripted dialog
// service, and the configured modem's id from the DTM's parameter.
#include <windows.h>

#include <gtest/gtest.h>

#include "FdtFrame.h"
#include "com/Bstr.h"
#include "com/ComPtr.h"
#include "com/Variant.h"
#include "dtm_support.h"
#include "qxFdtParameterHandler.h"

using namespace dtmtest;

namespace {

// Each test gets a DTM that has accepted the frame as its environment but has had no IDtm::InitNew
// or Config. The apartment is the first member, so it is destroyed last, after the interface
// pointers.
class HartServices : public ::testing::Test {
protected:
    void SetUp() override {
        ASSERT_EQ(sta_.hr(), S_OK);
        frame_ = fdtframe::Frame::Create();
        ASSERT_EQ(CreateDtm(dtm_), S_OK);
        com::ComPtr<IPersistStreamInit> persist;
        ASSERT_EQ(persist.QueryFrom(dtm_.get()), S_OK);
        ASSERT_EQ(persist->InitNew(), S_OK);
        com::ComPtr<IDtm> idtm;
        ASSERT_EQ(idtm.QueryFrom(dtm_.get()), S_OK);
        VARIANT_BOOL ok = VARIANT_FALSE;
        ASSERT_EQ(idtm->Environment(com::Bstr(L"DTM_1"), static_cast<IFdtContainer*>(frame_), &ok), S_OK);
        ASSERT_EQ(hart_.QueryFrom(dtm_.get()), S_OK);
        ASSERT_EQ(handler_.QueryFrom(dtm_.get()), S_OK);
    }
    // Runs even when an assertion in SetUp stopped early, hence the null check on the frame. The
    // DTM's interfaces are dropped before the frame they were given.
    void TearDown() override {
        hart_ = nullptr;
        handler_ = nullptr;
        dtm_ = nullptr;
        if (frame_) frame_->Release();
    }

    // Plays the part of a dialog page: it stores the value through the DTM's COM parameter
    // handler, where the service reads it back.
    void SetI4(ULONG id, LONG value) {
        com::Variant v;
        v.vt = VT_I4;
        v.lVal = value;
        EXPECT_EQ(handler_->SetParameterValue(Id(id), v), S_OK) << id;
    }
    // A VT_UI4 variant owns no memory, so it can be returned by value and needs no clearing.
    static VARIANT Id(ULONG id) {
        VARIANT v;
        VariantInit(&v);
        v.vt = VT_UI4;
        v.ulVal = id;
        return v;
    }

    Apartment sta_;
    fdtframe::Frame* frame_ = nullptr;
    com::ComPtr<IUnknown> dtm_;
    com::ComPtr<IHART_DezaZOR> hart_;
    com::ComPtr<IqxFdtParameterHandler4> handler_;
};

TEST_F(HartServices, ScanRangeDefaultsAndThePagesChoice) {
    // Neither -1 is a valid answer here, so 0 and 63 must have been written by the call.
    LONG start = -1, end = -1;
    std::wstring shown;
    frame_->script().onDialog = [&](const std::wstring& call) { shown = call; };
    EXPECT_EQ(hart_->GetScanRangeViaGUI(&start, &end), S_OK);
    EXPECT_EQ(start, 0);
    EXPECT_EQ(end, 63);
    EXPECT_NE(shown.find(L"func:functionId=\"8\""), std::wstring::npos);

    // The hook runs while the dialog is shown. Parameter 980 carries the start and 981 the end, so
    // 3 and 17 come back in place of 0 and 63.
    frame_->script().onDialog = [&](const std::wstring&) {
        SetI4(980, 3);
        SetI4(981, 17);
    };
    EXPECT_EQ(hart_->GetScanRangeViaGUI(&start, &end), S_OK);
    EXPECT_EQ(start, 3);
    EXPECT_EQ(end, 17);

    // A dialog that answers "not ok" becomes E_FAIL. With the service switched off as well, the
    // missing interface decides and the result is E_NOINTERFACE.
    frame_->script().dialogOk = false;
    EXPECT_EQ(hart_->GetScanRangeViaGUI(&start, &end), E_FAIL);
    frame_->Offer(IID_IFdtDialogService, false);
    EXPECT_EQ(hart_->GetScanRangeViaGUI(&start, &end), E_NOINTERFACE);
}

TEST_F(HartServices, NewAddressAndCancel) {
    LONG address = 5;
    frame_->script().onDialog = [&](const std::wstring& call) {
        EXPECT_NE(call.find(L"func:functionId=\"9\""), std::wstring::npos);
        SetI4(1012, 21);
    };
    EXPECT_EQ(hart_->GetDeviceDtmAddressViaGUI(&address), S_OK);
    EXPECT_EQ(address, 21);

    // Parameter 1011 set to 1 means cancelled. The page has already stored 44 in 1012, yet the
    // caller's variable keeps 21 from the call before.
    frame_->script().onDialog = [&](const std::wstring&) {
        SetI4(1012, 44);
        SetI4(1011, 1);
    };
    EXPECT_EQ(hart_->GetDeviceDtmAddressViaGUI(&address), E_ABORT);
    EXPECT_EQ(address, 21);
    EXPECT_EQ(hart_->GetDeviceDtmAddressViaGUI(nullptr), E_INVALIDARG);
}

TEST_F(HartServices, ConfiguredModemIdWithoutTheLibrary) {
    com::Variant id;
    id.vt = VT_UI4;
    // The id is written as an unsigned value to parameter 1016 and must come back unchanged,
    // without a modem being asked.
    id.ulVal = 0x00C0FFEE;
    ASSERT_EQ(handler_->SetParameterValue(Id(1016), id), S_OK);
    ULONG answer = 0;
    EXPECT_EQ(hart_->GetViDuduDeviceID(&answer), S_OK);
    EXPECT_EQ(answer, 0x00C0FFEEu);
    EXPECT_EQ(hart_->GetViDuduDeviceID(nullptr), E_INVALIDARG);
}

}  // namespace
