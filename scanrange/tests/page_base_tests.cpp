// scanpanel.dll's own page base, hosted by atl.dll against a recording DTM:
// the function call read under any root element and the registration kept
// without a function id, DTM event 4 in place of the editing broadcast,
// group event kind 2 with an array, F1 ending in the control, a click
// bringing the frame to the top, commands routed by their notification
// codes, and empty values marking their entries.
#include <windows.h>
#include <ole2.h>

#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

#include "com/Bstr.h"
#include "com/ComPtr.h"
#include "com/Variant.h"
#include "recording_dtm.h"
#include "hosted_fixture.h"
#include "scanpanel_support.h"

using namespace scantest;

namespace {

constexpr int kHeader = 202;

com::Variant Text(const wchar_t* text) { return com::Variant(text); }

class ScanPageBase : public HostedScanPanel {
protected:
    void SetUp() override {
        HostedScanPanel::SetUp();
        if (HasFatalFailure()) return;
        ASSERT_EQ(activex_.QueryFrom(host_->control()), S_OK);
    }
    void TearDown() override {
        if (initialised_) {
            VARIANT_BOOL released = VARIANT_FALSE;
            EXPECT_EQ(page_->PrepareToRelease(&released), S_OK);
        }
        activex_ = com::ComPtr<IqxFdtActiveX4>();
        page_ = com::ComPtr<IDtmActiveXControl>();
        host_.reset();
        EXPECT_EQ(dtm_.refs, 1u) << "the control keeps a reference to the DTM";
    }

    // The control released and a new one hosted.
    void Rehost() {
        TearDown();
        dtm_.calls.clear();
        initialised_ = false;
        SetUp();
    }
    // Init with the call document; its result.
    VARIANT_BOOL Init(const std::wstring& call, HRESULT expected = S_OK) {
        VARIANT_BOOL ok = VARIANT_FALSE;
        EXPECT_EQ(page_->Init(com::Bstr(L"scan-1"), com::Bstr(std::wstring_view(call)), dtm_.AsDtm(), &ok), expected);
        initialised_ = ok == VARIANT_TRUE;
        return ok;
    }
    // The header's two parameters as texts the DTM keeps, editable.
    void HeaderValues(com::Variant device) {
        dtm_.values[990] = std::move(device);
        dtm_.values[991] = Text(L"Type");
        dtm_.states[990] = 1;
        dtm_.states[991] = 1;
    }

    com::ComPtr<IqxFdtActiveX4> activex_;
};

TEST_F(ScanPageBase, TheFunctionIdIsReadUnderAnyRootElement) {
    EXPECT_EQ(Init(L"<Call xmlns:func=\"x-schema:DTMFunctionsSchema.xml\"><FDTFunctionCall func:functionId=\"8\"/>"
                   L"</Call>"),
              VARIANT_TRUE);
    EXPECT_EQ(host_->Items(kEndList).size(), 16u);
}

// A call without a function id is refused, and the control stays
// registered under its invoke id: a second Init is refused as well.
TEST_F(ScanPageBase, ACallWithoutAFunctionIdKeepsTheRegistration) {
    EXPECT_EQ(Init(L"<FDT><FDTFunctionCall/></FDT>", S_FALSE), VARIANT_FALSE);
    EXPECT_EQ(dtm_.calls, (std::vector<std::wstring>{L"register scan-1 control"}));
    EXPECT_EQ(Init(FunctionCall(8), S_FALSE), VARIANT_FALSE);
    EXPECT_EQ(dtm_.calls, (std::vector<std::wstring>{L"register scan-1 control"}));
    EXPECT_TRUE(host_->Items(kStartList).empty());
    initialised_ = false;
}

// A DTM with the management interface gets event 4 once the control is
// attached; editing is never broadcast.
TEST_F(ScanPageBase, AttachingSendsEvent4InsteadOfBroadcastingEditing) {
    for (const bool management : {false, true}) {
        SCOPED_TRACE(management);
        if (management) Rehost();
        dtm_.offerManagement = management;
        ASSERT_EQ(Init(FunctionCall(8)), VARIANT_TRUE);
        EXPECT_EQ(dtm_.Count(management ? L"add scan-1 control 0" : L"register scan-1 control"), 1);
        EXPECT_EQ(dtm_.Count(L"event 4 vt0"), management ? 1 : 0);
        EXPECT_TRUE(dtm_.broadcasts.empty());
    }
}

TEST_F(ScanPageBase, GroupEventKind2TakesAnArrayAsWell) {
    com::ComPtr<IqxFDTParamGroupDisplayEvent> events;
    ASSERT_EQ(events.QueryFrom(host_->control()), S_OK);
    com::Variant array;
    array.vt = VT_ARRAY | VT_VARIANT;
    array.parray = SafeArrayCreateVector(VT_VARIANT, 0, 2);
    EXPECT_EQ(events->OnParamGroupEvent(kHeader, 2, array), S_OK);
    EXPECT_EQ(events->OnParamGroupEvent(kHeader, 2, com::Variant(static_cast<unsigned long>(990))), S_OK);
    EXPECT_EQ(events->OnParamGroupEvent(kHeader, 2, Text(L"990")), E_UNEXPECTED);
}

// The container's window procedure, counting the F1 requests it gets.
int helpSeen = 0;
WNDPROC containerProc = nullptr;
LRESULT CALLBACK CountHelp(HWND window, UINT msg, WPARAM wParam, LPARAM lParam) {
    if (msg == WM_HELP) ++helpSeen;
    return CallWindowProcW(containerProc, window, msg, wParam, lParam);
}

// F1 over the control is taken by it: nothing reaches its container.
TEST_F(ScanPageBase, HelpEndsInTheControl) {
    helpSeen = 0;
    HWND container = GetParent(host_->page());
    containerProc = reinterpret_cast<WNDPROC>(
        SetWindowLongPtrW(container, GWLP_WNDPROC, reinterpret_cast<LONG_PTR>(&CountHelp)));
    ASSERT_EQ(Init(FunctionCall(8)), VARIANT_TRUE);
    HELPINFO help{};
    help.cbSize = sizeof help;
    help.iContextType = HELPINFO_WINDOW;
    help.iCtrlId = kStartList;
    help.hItemHandle = GetDlgItem(host_->page(), kStartList);
    SendMessageW(host_->page(), WM_HELP, 0, reinterpret_cast<LPARAM>(&help));
    EXPECT_EQ(helpSeen, 0);
    // The container itself still takes F1 from elsewhere.
    SendMessageW(container, WM_HELP, 0, reinterpret_cast<LPARAM>(&help));
    EXPECT_EQ(helpSeen, 1);
    SetWindowLongPtrW(container, GWLP_WNDPROC, reinterpret_cast<LONG_PTR>(containerProc));
}

// A click into the control brings the window two levels above it (the
// frame) to the top of the z-order.
TEST_F(ScanPageBase, AClickBringsTheFrameToTheTop) {
    ASSERT_EQ(Init(FunctionCall(8)), VARIANT_TRUE);
    HWND other = CreateWindowExW(0, L"STATIC", L"another window", WS_OVERLAPPEDWINDOW | WS_VISIBLE, 30, 30, 200,
                                 100, nullptr, nullptr, GetModuleHandleW(nullptr), nullptr);
    ASSERT_NE(other, nullptr);
    auto frameOnTop = [&] {
        for (HWND w = GetTopWindow(nullptr); w != nullptr; w = GetWindow(w, GW_HWNDNEXT)) {
            if (w == host_->frame()) return true;
            if (w == other) return false;
        }
        return false;
    };
    SetWindowPos(other, HWND_TOP, 0, 0, 0, 0, SWP_NOMOVE | SWP_NOSIZE);
    ASSERT_FALSE(frameOnTop());
    SendMessageW(host_->page(), WM_MOUSEACTIVATE, reinterpret_cast<WPARAM>(host_->frame()),
                 MAKELPARAM(HTCLIENT, WM_LBUTTONDOWN));
    EXPECT_TRUE(frameOnTop());
    DestroyWindow(other);
}

// Commands reach the parameter map by their notification codes: 0x300, 0,
// 5 and 1 validate the entry of the control (the recording DTM validates
// nothing, so the entry turns invalid); focus and drop-down codes do not.
TEST_F(ScanPageBase, CommandsReachTheMapByTheirNotificationCodes) {
    HeaderValues(Text(L"Device"));
    ASSERT_EQ(Init(FunctionCall(8)), VARIANT_TRUE);
    struct Case {
        WORD code;
        bool validated;
    };
    const Case cases[] = {{0x300, true}, {0, true}, {5, true}, {1, true},
                          {7, false},    {0x100, false}, {4, false}, {2, false}};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.code);
        for (long id : {990, 991}) ASSERT_EQ(activex_->SetParameterStateByID(id, 1), S_OK);
        ASSERT_EQ(activex_->FocusFirstInvalidParameter(), S_OK);
        SendMessageW(host_->page(), WM_COMMAND, MAKEWPARAM(kHeader, c.code),
                     reinterpret_cast<LPARAM>(GetDlgItem(host_->page(), kHeader)));
        EXPECT_EQ(activex_->FocusFirstInvalidParameter(), c.validated ? E_FAIL : S_OK);
    }
}

// An empty value read from the DTM marks its entry invalid (and unread), at
// the first reading and when the DTM reports a change.
TEST_F(ScanPageBase, AnEmptyValueMarksItsEntryInvalid) {
    HeaderValues(com::Variant());
    ASSERT_EQ(Init(FunctionCall(8)), VARIANT_TRUE);
    EXPECT_EQ(activex_->FocusFirstInvalidParameter(), E_FAIL);

    dtm_.values[990] = Text(L"Device");
    ASSERT_EQ(activex_->SetParameterStateByID(990, 1), S_OK);
    ASSERT_EQ(activex_->LoadParameterFromDtm(990), S_OK);
    EXPECT_EQ(activex_->FocusFirstInvalidParameter(), S_OK);
    dtm_.values[990] = com::Variant();
    ASSERT_EQ(activex_->LoadParameterFromDtm(990), S_OK);
    EXPECT_EQ(activex_->FocusFirstInvalidParameter(), E_FAIL);
}

}  // namespace
