// The registered DTM's GetScanRangeViaGUI answered through the real control:
// the test frame's dialog service does what a frame does for function 8
// (asks the DTM which control shows the call, hosts it with atl.dll, calls
// Init and waits until the DTM asks it to close the function), and the user
// chooses in the control's lists.
#include <windows.h>
#include <ole2.h>

#include <gtest/gtest.h>

#include <functional>
#include <memory>

#include "FdtFrame.h"
#include "com/Bstr.h"
#include "com/ComPtr.h"
#include "com/Variant.h"
#include "dtm_support.h"
#include "qxFdtParameterHandler.h"
#include "scanpanel_support.h"

using namespace scantest;

namespace {

// Given to the control in Init and looked for again in the frame's journal, which ties a close
// request to this dialog.
constexpr wchar_t kInvokeId[] = L"scan-range-1";

// Each test stores the user's actions in user_ and then calls GetScanRangeViaGUI; while that call
// runs, the frame's dialog callback enters ShowFunction, which hosts the control and plays those
// actions.
class ScanRangeThroughTheDtm : public ::testing::Test {
protected:
    static void SetUpTestSuite() { ASSERT_EQ(Register(true), 0u); }
    static void TearDownTestSuite() { Register(false); }

    // The DTM is initialised before it is given its frame, and the HART interface is fetched once
    // the environment is set.
    void SetUp() override {
        ASSERT_TRUE(SUCCEEDED(ole_));
        frame_ = fdtframe::Frame::Create();
        ASSERT_EQ(dtmtest::CreateDtm(dtm_), S_OK);
        com::ComPtr<IPersistStreamInit> persist;
        ASSERT_EQ(persist.QueryFrom(dtm_.get()), S_OK);
        ASSERT_EQ(persist->InitNew(), S_OK);
        com::ComPtr<IDtm> idtm;
        ASSERT_EQ(idtm.QueryFrom(dtm_.get()), S_OK);
        VARIANT_BOOL ok = VARIANT_FALSE;
        ASSERT_EQ(idtm->Environment(com::Bstr(L"DTM_1"), static_cast<IFdtContainer*>(frame_), &ok), S_OK);
        ASSERT_EQ(hart_.QueryFrom(dtm_.get()), S_OK);
        frame_->script().onDialog = [this](const std::wstring& call) { ShowFunction(call); };
    }
    // The HART interface is given up before ReleaseDtm. The remaining pointers are emptied here
    // and not left to the destructors, which would run after OleUninitialize.
    void TearDown() override {
        hart_ = com::ComPtr<IHART_DezaZOR>();
        if (dtm_) {
            EXPECT_EQ(dtmtest::ReleaseDtm(dtm_), S_OK);
        }
        dtm_ = com::ComPtr<IUnknown>();
        if (frame_) frame_->Release();
        if (SUCCEEDED(ole_)) OleUninitialize();
    }

    // The DTM's page container must take pages for the control to register
    // (an unknown id unregisters nothing).
    bool DtmTakesPages() {
        // Only E_NOTIMPL counts as a refusal; any other answer, even an error about the unknown
        // id, means that the container is implemented. The container interface is asked only when
        // the management interface is not there.
        com::ComPtr<IqxFdtActiveXManagement> management;
        if (SUCCEEDED(management.QueryFrom(dtm_.get())))
            return management->RemoveActiveX(com::Bstr(L"probe")) != E_NOTIMPL;
        com::ComPtr<IqxFdtActiveXContainer> container;
        if (SUCCEEDED(container.QueryFrom(dtm_.get())))
            return container->RegisterActiveX(com::Bstr(L"probe"), nullptr) != E_NOTIMPL;
        return false;
    }

    bool CloseRequested() const {
        for (const fdtframe::Call& c : frame_->Journal())
            if (c.method == L"IFdtUiService.CloseFunction" && c.args.find(kInvokeId) != std::wstring::npos) return true;
        return false;
    }

    // The frame's part of ShowFunctionModal.
    void ShowFunction(const std::wstring& call) {
        shownCall_ = call;
        com::ComPtr<IDtmActiveXInformation> info;
        ASSERT_EQ(info.QueryFrom(dtm_.get()), S_OK);
        com::Bstr clsid;
        ASSERT_EQ(info->GetActiveXGuid(com::Bstr(std::wstring_view(call)), clsid.Out()), S_OK);
        controlClsid_ = std::wstring(clsid.View());
        // The DTM names the class without braces, while the host is given the form with them.
        HostedControl host(L"{" + controlClsid_ + L"}");
        ASSERT_TRUE(host.ok());
        com::ComPtr<IDtmActiveXControl> page;
        ASSERT_EQ(page.QueryFrom(host.control()), S_OK);
        VARIANT_BOOL ok = VARIANT_FALSE;
        ASSERT_EQ(page->Init(com::Bstr(kInvokeId), com::Bstr(std::wstring_view(call)),
                             reinterpret_cast<IDtm*>(dtm_.get()), &ok),
                  S_OK);
        ASSERT_EQ(ok, VARIANT_TRUE);
        // The user acts only after Init, which fills the lists.
        if (user_) user_(host);
        // Messages must be pumped while waiting; closed_ tells the test whether the request came.
        // The page is then told to prepare for release while its host still exists.
        closed_ = PumpUntil([&] { return CloseRequested(); });
        VARIANT_BOOL released = VARIANT_FALSE;
        EXPECT_EQ(page->PrepareToRelease(&released), S_OK);
    }

    // Kept so that SetUp can check it and TearDown undoes only an initialisation that succeeded.
    HRESULT ole_ = OleInitialize(nullptr);
    fdtframe::Frame* frame_ = nullptr;
    com::ComPtr<IUnknown> dtm_;
    com::ComPtr<IHART_DezaZOR> hart_;
    std::function<void(const HostedControl&)> user_;
    std::wstring shownCall_, controlClsid_;
    bool closed_ = false;
};

TEST_F(ScanRangeThroughTheDtm, TheUsersChoiceIsTheAnswer) {
    if (!DtmTakesPages()) {
        GTEST_SKIP() << "the DTM's page container answers E_NOTIMPL";
    }
    user_ = [](const HostedControl& host) {
        // Start 3 leaves 3 to 15 in the end list, so 9 can still be chosen.
        ASSERT_TRUE(host.Choose(kStartList, L"3"));
        ASSERT_TRUE(host.Choose(kEndList, L"9"));
        host.Click(kOk);
    };
    // No address is -1, so an output that was never written shows up.
    LONG start = -1, end = -1;
    EXPECT_EQ(hart_->GetScanRangeViaGUI(&start, &end), S_OK);
    EXPECT_EQ(controlClsid_, L"874C920F-6700-4AB5-8285-06F8F09804E9");
    EXPECT_NE(shownCall_.find(L"func:functionId=\"8\""), std::wstring::npos);
    EXPECT_TRUE(closed_);
    EXPECT_EQ(start, 3);
    EXPECT_EQ(end, 9);

    // OK without a change answers the lists' opening values.
    user_ = [](const HostedControl& host) { host.Click(kOk); };
    EXPECT_EQ(hart_->GetScanRangeViaGUI(&start, &end), S_OK);
    EXPECT_TRUE(closed_);
    EXPECT_EQ(start, 0);
    EXPECT_EQ(end, 15);
}

TEST_F(ScanRangeThroughTheDtm, CancelAndEscapeLeaveTheDtmsPreset) {
    if (!DtmTakesPages()) {
        GTEST_SKIP() << "the DTM's page container answers E_NOTIMPL";
    }
    for (bool escape : {false, true}) {
        SCOPED_TRACE(escape ? "Esc" : "Cancel");
        user_ = [escape](const HostedControl& host) {
            // A start other than 0 makes a choice that was wrongly written visible in the answer.
            ASSERT_TRUE(host.Choose(kStartList, L"5"));
            if (escape)
                EXPECT_EQ(host.Key(VK_ESCAPE), S_OK);
            else
                host.Click(kCancel);
        };
        LONG start = -1, end = -1;
        // Reset so that the first pass's close request is not taken for the second's.
        closed_ = false;
        EXPECT_EQ(hart_->GetScanRangeViaGUI(&start, &end), S_OK);
        EXPECT_TRUE(closed_);
        EXPECT_EQ(start, 0);
        // The control's lists stop at 15, so 63 can only come from the DTM itself.
        EXPECT_EQ(end, 63);
    }
}

}  // namespace
