// The control hosted by atl.dll's AtlAxWin window, initialised by a frame
// against a recording DTM: its interfaces, the lists after Init, choosing a
// range, OK writing 980/981 (VT_I4) before the close request, and Cancel and
// Esc closing without a write.
#include <windows.h>
#include <ole2.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <string>
#include <vector>

#include "FdtFrame.h"
#include "com/Bstr.h"
#include "com/ComPtr.h"
#include "com/Variant.h"
#include "recording_dtm.h"
#include "scanpanel.h"
#include "hosted_fixture.h"
#include "scanpanel_support.h"

using namespace scantest;

namespace {

const std::vector<std::wstring> kAll = {L"0", L"1", L"2",  L"3",  L"4",  L"5",  L"6",  L"7",
                                        L"8", L"9", L"10", L"11", L"12", L"13", L"14", L"15"};

// Both ends are included: Range(7, 15) gives nine texts. The bounds must lie within 0 to 15.
std::vector<std::wstring> Range(int first, int last) {
    return std::vector<std::wstring>(kAll.begin() + first, kAll.begin() + last + 1);
}

// Adds the page's release to the hosted fixture. Some tests call TearDown and SetUp themselves to
// get a fresh control halfway through, so the pair must be repeatable.
class Hosted : public HostedScanPanel {
protected:
    void TearDown() override {
        // PrepareToRelease is called only after an Init that answered VARIANT_TRUE; a test whose
        // Init was refused skips it.
        if (page_ && initialised_) {
            VARIANT_BOOL released = VARIANT_FALSE;
            EXPECT_EQ(page_->PrepareToRelease(&released), S_OK);
            EXPECT_EQ(released, VARIANT_TRUE);
        }
        // The page interface and then the host are let go first, so that the count of 1 below is
        // the DTM's own and anything above it is a reference left behind.
        page_ = com::ComPtr<IDtmActiveXControl>();
        host_.reset();
        EXPECT_EQ(dtm_.refs, 1u) << "the control keeps a reference to the DTM";
    }

    // Tests that connect the page go through here, because TearDown relies on initialised_. The
    // one that expects a refusal calls the page directly.
    VARIANT_BOOL Init() {
        VARIANT_BOOL ok = VARIANT_FALSE;
        EXPECT_EQ(page_->Init(com::Bstr(L"scan-1"), com::Bstr(std::wstring_view(FunctionCall(8))),
                              reinterpret_cast<IDtm*>(static_cast<IqxFdtActiveXContainer*>(&dtm_)), &ok),
                  S_OK);
        initialised_ = ok == VARIANT_TRUE;
        return ok;
    }
    bool WaitForClose() {
        // The entry reads "close scan-1"; matching only its beginning finds a close request for
        // any id.
        return PumpUntil([&] { return dtm_.Count(L"close ") > 0; });
    }

};

TEST_F(Hosted, AnswersItsInterfacesWithItsOwnFirst) {
    const IID* iids[] = {&IID_IqxVktFdtScanRangeActiveX, &IID_IDispatch, &__uuidof(IDtmActiveXControl),
                         &__uuidof(IqxFdtActiveX4), &__uuidof(IqxFdtActiveXInfo),
                         &__uuidof(IqxFDTParamGroupDisplayEvent), &IID_IOleObject, &IID_IOleInPlaceObject,
                         &IID_IOleInPlaceActiveObject, &IID_IViewObject2, &IID_IPersistStreamInit,
                         &IID_IQuickActivate, &IID_IOleControl};
    for (const IID* iid : iids) {
        com::ComPtr<IUnknown> p;
        EXPECT_EQ(host_->control()->QueryInterface(*iid, p.OutVoid()), S_OK);
    }
    // The same pointer for both shows that IDispatch is answered by the control's own dual
    // interface and not by one of its bases.
    com::ComPtr<IUnknown> own, dispatch;
    ASSERT_EQ(host_->control()->QueryInterface(IID_IqxVktFdtScanRangeActiveX, own.OutVoid()), S_OK);
    ASSERT_EQ(host_->control()->QueryInterface(IID_IDispatch, dispatch.OutVoid()), S_OK);
    EXPECT_EQ(own.get(), dispatch.get());
    // Its own dual interface is described by the module's type library.
    com::ComPtr<IDispatch> d;
    ASSERT_EQ(d.QueryFrom(host_->control()), S_OK);
    com::ComPtr<ITypeInfo> info;
    ASSERT_EQ(d->GetTypeInfo(0, 0, info.Out()), S_OK);
    TYPEATTR* attr = nullptr;
    ASSERT_EQ(info->GetTypeAttr(&attr), S_OK);
    EXPECT_TRUE(IsEqualIID(attr->guid, IID_IqxVktFdtScanRangeActiveX));
    // The attributes belong to the type info that handed them out and must go back to it.
    info->ReleaseTypeAttr(attr);
}

TEST_F(Hosted, TheDialogHasItsItemsAndBothListsOpenAtZeroAndFifteen) {
    const int items[] = {204, 205, 206, kStartList, kEndList, kOk, kCancel};
    for (int id : items) EXPECT_NE(GetDlgItem(host_->page(), id), nullptr) << id;
    // The lists are filled by the connection to the DTM, so they are still empty before Init.
    EXPECT_TRUE(host_->Items(kStartList).empty());
    ASSERT_EQ(Init(), VARIANT_TRUE);
    EXPECT_EQ(dtm_.calls.front(), L"register scan-1 control");
    EXPECT_EQ(host_->Items(kStartList), kAll);
    EXPECT_EQ(host_->Items(kEndList), kAll);
    EXPECT_EQ(host_->Selected(kStartList), L"0");
    EXPECT_EQ(host_->Selected(kEndList), L"15");
}

TEST_F(Hosted, EachChoiceLimitsTheOtherListAndKeepsTheChosenValues) {
    ASSERT_EQ(Init(), VARIANT_TRUE);
    // With the end still at 15 the start list stays complete; only the end list loses 0 to 6.
    ASSERT_TRUE(host_->Choose(kStartList, L"7"));
    EXPECT_EQ(host_->Items(kStartList), kAll);
    EXPECT_EQ(host_->Items(kEndList), Range(7, 15));
    EXPECT_EQ(host_->Selected(kStartList), L"7");
    EXPECT_EQ(host_->Selected(kEndList), L"15");

    // Now the start list ends at 9, while the end list still begins at the chosen 7.
    ASSERT_TRUE(host_->Choose(kEndList, L"9"));
    EXPECT_EQ(host_->Items(kStartList), Range(0, 9));
    EXPECT_EQ(host_->Items(kEndList), Range(7, 15));
    EXPECT_EQ(host_->Selected(kStartList), L"7");
    EXPECT_EQ(host_->Selected(kEndList), L"9");

    // Start and end may be the same address.
    ASSERT_TRUE(host_->Choose(kStartList, L"9"));
    EXPECT_EQ(host_->Items(kEndList), Range(9, 15));
    EXPECT_EQ(host_->Selected(kEndList), L"9");
    // The end has to go up first: with the end at 9 the start list stops at 9 and offers no 15.
    ASSERT_TRUE(host_->Choose(kEndList, L"15"));
    ASSERT_TRUE(host_->Choose(kStartList, L"15"));
    EXPECT_EQ(host_->Items(kEndList), std::vector<std::wstring>{L"15"});
}

TEST_F(Hosted, OkWritesTheChoiceAsI4ThenAsksToBeClosed) {
    ASSERT_EQ(Init(), VARIANT_TRUE);
    ASSERT_TRUE(host_->Choose(kStartList, L"3"));
    ASSERT_TRUE(host_->Choose(kEndList, L"12"));
    // Entries made during Init are left out, so the comparison covers exactly what OK caused, in
    // its order. In the texts, vt3 is VT_I4.
    const size_t before = dtm_.calls.size();
    host_->Click(kOk);
    ASSERT_TRUE(WaitForClose());
    const std::vector<std::wstring> expected = {L"set 980 vt3 3", L"set 981 vt3 12", L"close scan-1"};
    EXPECT_EQ(std::vector<std::wstring>(dtm_.calls.begin() + static_cast<long>(before), dtm_.calls.end()), expected);
}

TEST_F(Hosted, OkWithoutAChangeWritesZeroAndFifteen) {
    ASSERT_EQ(Init(), VARIANT_TRUE);
    host_->Click(kOk);
    ASSERT_TRUE(WaitForClose());
    EXPECT_EQ(dtm_.Count(L"set 980 vt3 0"), 1);
    EXPECT_EQ(dtm_.Count(L"set 981 vt3 15"), 1);
}

TEST_F(Hosted, CancelAndEscapeCloseWithoutWriting) {
    struct Case {
        const char* name;
        bool escape;
    };
    for (const Case c : {Case{"Cancel", false}, Case{"Esc", true}}) {
        SCOPED_TRACE(c.name);
        // Each pass needs a control of its own, as the one before has already asked to be closed.
        // The log is cleared after the old control has gone, so that nothing recorded during its
        // release is counted.
        TearDown();
        dtm_.calls.clear();
        SetUp();
        ASSERT_EQ(Init(), VARIANT_TRUE);
        // A choice other than the opening values is made first, so there is something that must
        // not be written.
        ASSERT_TRUE(host_->Choose(kStartList, L"4"));
        ASSERT_TRUE(host_->Choose(kEndList, L"6"));
        if (c.escape)
            EXPECT_EQ(host_->Key(VK_ESCAPE), S_OK);
        else
            host_->Click(kCancel);
        ASSERT_TRUE(WaitForClose());
        EXPECT_EQ(dtm_.Count(L"set "), 0);
        EXPECT_EQ(dtm_.Count(L"close "), 1);
    }
}

// The selected item's length is what counts: a long item elsewhere in the
// list does not stop OK, a long selected item does (nothing written, no
// close: the Cancel that follows is the only close).
TEST_F(Hosted, OkReadsTheSelectedItemAndRefusesALongOne) {
    ASSERT_EQ(Init(), VARIANT_TRUE);
    HWND start = GetDlgItem(host_->page(), kStartList);
    // Eleven characters, one more than kMaxItemText allows.
    const wchar_t* longText = L"12345678901";
    SendMessageW(start, CB_INSERTSTRING, 0, reinterpret_cast<LPARAM>(longText));
    // Inserting at the top moved the other items down, so the place of "2" is searched for and not
    // assumed.
    const LRESULT two = SendMessageW(start, CB_FINDSTRINGEXACT, static_cast<WPARAM>(-1), reinterpret_cast<LPARAM>(L"2"));
    // Selecting by message raises no CBN_SELCHANGE, so the lists are not refilled and the long
    // item stays: 16 addresses and this one make 17.
    SendMessageW(start, CB_SETCURSEL, static_cast<WPARAM>(two), 0);
    ASSERT_EQ(host_->Items(kStartList).size(), 17u);
    host_->Click(kOk);
    ASSERT_TRUE(WaitForClose());
    EXPECT_EQ(dtm_.Count(L"set 980 vt3 2"), 1);

    TearDown();
    dtm_.calls.clear();
    SetUp();
    ASSERT_EQ(Init(), VARIANT_TRUE);
    start = GetDlgItem(host_->page(), kStartList);
    // This time the long item itself is selected. ReadScanRange then fails, and OK returns before
    // both the writes and the close request.
    const LRESULT index = SendMessageW(start, CB_ADDSTRING, 0, reinterpret_cast<LPARAM>(longText));
    SendMessageW(start, CB_SETCURSEL, static_cast<WPARAM>(index), 0);
    host_->Click(kOk);
    host_->Click(kCancel);
    ASSERT_TRUE(WaitForClose());
    EXPECT_EQ(dtm_.Count(L"set "), 0);
    EXPECT_EQ(dtm_.Count(L"close "), 1);
}

// Without the DTM's parameter handler OK has nowhere to write: whether or not
// the page base takes such a DTM, OK writes nothing and asks for no close.
TEST_F(Hosted, OkWithoutAParameterHandlerDoesNothing) {
    dtm_.offerParameters = false;
    // Without a parameter handler the control cannot attach: Init refuses.
    VARIANT_BOOL ok = VARIANT_TRUE;
    EXPECT_EQ(page_->Init(com::Bstr(L"scan-1"), com::Bstr(std::wstring_view(FunctionCall(8))),
                          reinterpret_cast<IDtm*>(static_cast<IqxFdtActiveXContainer*>(&dtm_)), &ok),
              S_FALSE);
    EXPECT_EQ(ok, VARIANT_FALSE);
    // Neither button may lead to a write, since no handler was taken.
    host_->Click(kOk);
    host_->Click(kCancel);
    EXPECT_EQ(dtm_.Count(L"set "), 0);
}

// The frame hands over its schema folder; this build answers S_FALSE.
TEST_F(Hosted, SetFrameTakesTheFramesSchemaFolderAndAnswersFalse) {
    fdtframe::Frame* frame = fdtframe::Frame::Create();
    frame->script().schemaPath = L"C:\\schemas-of-the-frame";
    com::ComPtr<IqxFdtActiveXInfo> info;
    ASSERT_EQ(info.QueryFrom(host_->control()), S_OK);
    EXPECT_EQ(info->SetFrame(static_cast<IFdtContainer*>(frame)), S_FALSE);
    const std::vector<std::wstring> methods = frame->Methods();
    // The journal shows that the control really asked the frame for its folder; the S_FALSE alone
    // would not tell.
    EXPECT_NE(std::find(methods.begin(), methods.end(), L"IFdtContainer.GetXmlSchemaPath"), methods.end());
    // A null frame gets the same answer. The interface is then let go before the frame's own
    // reference.
    EXPECT_EQ(info->SetFrame(nullptr), S_FALSE);
    info = com::ComPtr<IqxFdtActiveXInfo>();
    frame->Release();
}

// A frame calls Init before the control's window exists: the lists fill
// when the window appears, and OK writes and asks to close.
TEST_F(Hosted, InitBeforeTheWindowFillsTheListsWhenItAppears) {
    // With the window gone, filling the lists during Init has no effect, so the contents checked
    // below must come from the later activation.
    ASSERT_TRUE(host_->CloseWindow());
    ASSERT_EQ(Init(), VARIANT_TRUE);
    ASSERT_TRUE(host_->ActivateAgain());
    EXPECT_EQ(host_->Items(kStartList), kAll);
    EXPECT_EQ(host_->Items(kEndList), kAll);
    EXPECT_EQ(host_->Selected(kEndList), L"15");
    // The writes also show that the parameter handler taken during Init is still held once the
    // window is back; the untouched end goes out as 15.
    ASSERT_TRUE(host_->Choose(kStartList, L"2"));
    host_->Click(kOk);
    ASSERT_TRUE(WaitForClose());
    EXPECT_EQ(dtm_.Count(L"set 980 vt3 2"), 1);
    EXPECT_EQ(dtm_.Count(L"set 981 vt3 15"), 1);
}

}  // namespace
