// The DTM's open pages, user messages and audit trail through COM, with the
// test frame and test pages that journal what they are told.
#include <windows.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <string>
#include <vector>

#include "FdtFrame.h"
#include "TestChannel.h"
#include "TestPage.h"
#include "XmlHelpers.h"
#include "com/Bstr.h"
#include "com/ComPtr.h"
#include "com/Variant.h"
#include "dtm_support.h"

using com::Bstr;
using com::ComPtr;
using com::Variant;
using fdtframe::Call;
using fdtframe::Frame;
using fdtframe::TestPage;

namespace {

// The limit handed to every PumpUntil here, so a state or notice that does not come ends in a
// failed assertion after a bounded wait.
constexpr DWORD kLimit = 10000;

// The id goes into the document as decimal text, so FunctionCall(3) carries func:functionId="3".
// NewDeviceDtmOpensTheAddressPage looks for an attribute of that same form in what the DTM hands
// the frame.
std::wstring FunctionCall(int id) {
    return L"<?xml version=\"1.0\"?><FDT xmlns=\"x-schema:DTMFunctionCallSchema.xml\" "
           L"xmlns:func=\"x-schema:DTMFunctionsSchema.xml\"><FDTFunctionCall func:functionId=\"" +
           std::to_wstring(id) + L"\"/></FDT>";
}

// SetUp passes this to InitNew, and ANewPageIsToldInOrder expects its DtmDeviceType element and
// its name attribute back as property 9996. The name must therefore change in both places
// together.
const wchar_t kDeviceType[] =
    L"<?xml version=\"1.0\"?><FDT xmlns:fdt=\"x-schema:FDTDataTypesSchema.xml\">"
    L"<fdt:DtmDeviceType readAccess=\"1\" writeAccess=\"0\"><fdt:VersionInformation name=\"qxVKT RUZ(oV)\" "
    L"vendor=\"Morvane Technologies\"/></fdt:DtmDeviceType></FDT>";

// The journal entries up to "=" (the property id without its value).
std::vector<std::wstring> Steps(const std::vector<std::wstring>& journal) {
    std::vector<std::wstring> steps;
    // An entry without "=" makes find return npos, and substr(0, npos) keeps the whole line. So
    // "SetProperty 9984=1024" becomes "SetProperty 9984", while "SetFrame" stays as it is.
    for (const std::wstring& line : journal) steps.push_back(line.substr(0, line.find(L'=')));
    return steps;
}

// Returns the value of the first matching entry. The "=" is part of the prefix, so a step that is
// only the beginning of a longer property id does not match. "<missing>" keeps an absent step
// apart from one journalled with an empty value.
std::wstring ValueOf(const std::vector<std::wstring>& journal, const std::wstring& step) {
    for (const std::wstring& line : journal)
        if (line.rfind(step + L"=", 0) == 0) return line.substr(step.size() + 1);
    return L"<missing>";
}

// Gives each test its own frame and its own DTM, taken through environment, initialisation and, by
// default, configuration, which leaves the DTM in state 8. Tests act on the DTM through the
// interface pointers held here and then read the journals of the frame and the pages. The fixture
// owns the pages and checks at the end that the DTM has let go of them.
class Pages : public ::testing::Test {
protected:
    // The steps follow the DTM's start order: storage initialised, frame and system tag "DTM_1"
    // handed over, device type given, then configured. The tag matters later, because tests look
    // for "DTM_1" in the arguments of frame calls.
    void SetUp() override {
        ASSERT_EQ(sta_.hr(), S_OK);
        ASSERT_EQ(channels_.hr(), S_OK);
        frame_ = Frame::Create();
        // The frame's scripted answer names a child list whose DtmSystemTagList has no entries, so
        // this DTM starts without child devices.
        frame_->script().otherChildNodes = L"<FDT><DtmChildList><DtmSystemTagList/></DtmChildList></FDT>";
        ASSERT_EQ(dtmtest::CreateDtm(dtm_), S_OK);
        ComPtr<IPersistStreamInit> persist;
        ASSERT_EQ(persist.QueryFrom(dtm_.get()), S_OK);
        ASSERT_EQ(persist->InitNew(), S_OK);
        ASSERT_EQ(idtm_.QueryFrom(dtm_.get()), S_OK);
        VARIANT_BOOL ok = VARIANT_FALSE;
        ASSERT_EQ(idtm_->Environment(Bstr(L"DTM_1"), static_cast<IFdtContainer*>(frame_), &ok), S_OK);
        ASSERT_EQ(idtm_->InitNew(Bstr(kDeviceType), &ok), S_OK);
        ASSERT_EQ(ok, VARIANT_TRUE);
        if (ConfigureAtSetUp()) Configure();
        ASSERT_EQ(container_.QueryFrom(dtm_.get()), S_OK);
        ASSERT_EQ(management_.QueryFrom(dtm_.get()), S_OK);
        ASSERT_EQ(audit_.QueryFrom(dtm_.get()), S_OK);
        // Start-up itself makes frame calls. Clearing them last lets a test expect absolute
        // counts, such as exactly one LockDataSet after adding a page.
        frame_->ClearJournal();
    }
    // The order matters. Pages are removed while the DTM is still alive, the fixture's interface
    // pointers are dropped before ReleaseDtm, and the frame goes last because the DTM may call it
    // until then. Removing a page that a test has already removed is harmless, since a second
    // RemoveActiveX answers S_OK and does nothing.
    void TearDown() override {
        if (management_) {
            for (TestPage* page : pages_) management_->RemoveActiveX(Bstr(page->name().c_str()));
        }
        container_ = nullptr;
        management_ = nullptr;
        audit_ = nullptr;
        idtm_ = nullptr;
        // A test that has already released its DTM sets dtm_ to null, which skips the release
        // here. Its pages and frame are still checked and released below.
        if (dtm_) {
            EXPECT_EQ(dtmtest::ReleaseDtm(dtm_), S_OK);
        }
        dtm_ = nullptr;
        for (TestPage* page : pages_) {
            // The one reference left is the one from TestPage::Create, which pages_ owns. A higher
            // count means that a reference taken when the page was added was not given back.
            EXPECT_EQ(page->refs(), 1) << "the DTM still holds the page";
            page->Release();
        }
        if (frame_) frame_->Release();
    }

    // Asked in SetUp and not in a constructor, because a virtual call made while the base class is
    // being constructed would not reach the override in PagesBeforeConfig.
    virtual bool ConfigureAtSetUp() const { return true; }
    // Takes the DTM from state 7 to state 8. The user level sent here is what a new page later
    // receives as property 9988, so another level would change the value ANewPageIsToldInOrder
    // expects.
    void Configure() {
        VARIANT_BOOL ok = VARIANT_FALSE;
        ASSERT_EQ(idtm_->Config(Bstr(L"<?xml version=\"1.0\"?><FDT><FDTUserInformation "
                                     L"userLevel=\"planningEngineer\"/></FDT>"),
                                &ok),
                  S_OK);
    }
    // Answers 0 when the interface or the call fails. No test expects 0, so such a failure shows
    // up as a wrong state or as a wait that runs to its limit.
    LONG State() {
        ComPtr<IqxFdtBaseDTM> base;
        LONG state = 0;
        if (SUCCEEDED(base.QueryFrom(dtm_.get())) && base) base->GetDtmState(&state);
        return state;
    }
    // The return of SetCommunication is not taken as being online. The test pumps messages until
    // the DTM itself reports state 12, which also lets calls from other threads into this
    // apartment while it waits.
    void GoOnline() {
        VARIANT_BOOL ok = VARIANT_FALSE;
        ASSERT_EQ(idtm_->SetCommunication(nullptr, &ok), S_OK);
        ASSERT_TRUE(fdtframe::PumpUntil([&] { return State() == 12; }, kLimit));
    }
    // Going offline takes two calls in this order. The first already leaves state 12 for state 9,
    // as the download test checks, and the second completes the release.
    void GoOffline() {
        VARIANT_BOOL ok = VARIANT_FALSE;
        ASSERT_EQ(idtm_->PrepareToReleaseCommunication(&ok), S_OK);
        ASSERT_EQ(idtm_->ReleaseCommunication(&ok), S_OK);
    }
    // The data-set state that GetParameters names.
    std::wstring DataSetState() {
        ComPtr<IDtmParameter> parameters;
        Bstr document;
        if (FAILED(parameters.QueryFrom(dtm_.get())) || parameters->GetParameters(Bstr(L""), document.Out()) != S_OK)
            return L"<none>";
        const std::wstring text(document.View());
        const size_t at = text.find(L"fdt:dataSetState");
        if (at == std::wstring::npos) return L"<missing>";
        // Takes the text between the next two quotes after the attribute name, so
        // fdt:dataSetState="default" gives default. The "+ 1" steps past the opening quote, which
        // the second search would otherwise find again.
        const size_t open = text.find(L'"', at), close = text.find(L'"', open + 1);
        return text.substr(open + 1, close - open - 1);
    }
    // The bit selects which attribute of the parameter is read. A failed query leaves the Variant
    // empty, so a test that depends on the type has to check vt as well as bVal.
    Variant Attribute(ULONG id, ULONG bit) {
        ComPtr<IqxFdtParameterInfo> info;
        Variant value;
        if (SUCCEEDED(info.QueryFrom(dtm_.get()))) info->GetParameterAttribute(Variant(id), Variant(bit), value.Out());
        return value;
    }
    // A failed interface query is returned as its own HRESULT, so the caller's assertion prints
    // the real cause.
    HRESULT SetAttribute(ULONG id, ULONG bit, const Variant& value) {
        ComPtr<IqxFdtParameterInfo> info;
        HRESULT hr = info.QueryFrom(dtm_.get());
        return FAILED(hr) ? hr : info->SetParameterAttribute(Variant(id), Variant(bit), value);
    }

    // The fixture takes over the reference from Create, so a test must not release the page
    // itself. With function 0 the script's functionCall is left alone, which gives a page without
    // a function call.
    TestPage* NewPage(const wchar_t* name, int function) {
        TestPage* page = TestPage::Create(name);
        if (function > 0) page->script().functionCall = FunctionCall(function);
        pages_.push_back(page);
        return page;
    }
    // The page's name doubles as its id in the DTM's list, so two pages in one test need different
    // names. Flags 0 adds a counted function page. Flags 1 adds one that is told things but
    // neither counted nor closed.
    HRESULT Add(TestPage* page, LONG flags = 0) {
        return management_->AddActiveX(Bstr(page->name().c_str()), static_cast<IqxFdtActiveX4*>(page), flags);
    }
    // The method must match exactly, the arguments only in part. The default empty string is found
    // at position 0 of any text, so leaving args out counts every call of the method. A short
    // fragment also matches longer ones: "page_1" would count a call for "page_10".
    size_t FrameCalls(const wchar_t* method, const std::wstring& args = L"") {
        size_t n = 0;
        for (const Call& c : frame_->Journal())
            if (c.method == method && c.args.find(args) != std::wstring::npos) ++n;
        return n;
    }
    std::vector<std::wstring> FrameMethods() { return frame_->Methods(); }

    // Declared first, so it is constructed first and destroyed last. The COM pointers below it are
    // therefore gone before the apartment is left.
    dtmtest::Apartment sta_;
    fdtframe::ChannelClass channels_;
    // A plain pointer that owns the reference from Create. TearDown releases it after the DTM is
    // gone.
    Frame* frame_ = nullptr;
    ComPtr<IUnknown> dtm_;
    ComPtr<IDtm> idtm_;
    ComPtr<IqxFdtActiveXContainer> container_;
    ComPtr<IqxFdtActiveXManagement> management_;
    ComPtr<IqxFdtAuditTrail> audit_;
    std::vector<TestPage*> pages_;
};

// Pins the whole conversation with a new page: its frame, information 1, the current state 8, six
// properties and then information 32. The order is part of the contract, so moving a step inside
// the DTM breaks this test even when every value is still right.
TEST_F(Pages, ANewPageIsToldInOrder) {
    TestPage* page = NewPage(L"page_1", 3);
    ASSERT_EQ(Add(page), S_OK);
    const auto journal = page->Journal();
    EXPECT_EQ(Steps(journal),
              (std::vector<std::wstring>{L"SetFrame", L"GetActiveXInfo 1", L"OnDtmStateChanged 8", L"SetProperty 9996",
                                         L"SetProperty 9988", L"SetProperty 9995", L"SetProperty 9984",
                                         L"SetProperty 9998", L"SetProperty 9999", L"GetActiveXInfo 32"}));
    // The device-type element the frame passed at initialisation.
    const std::wstring deviceType = ValueOf(journal, L"SetProperty 9996");
    // rfind with position 0 tests for a prefix. The page must get the DtmDeviceType element alone,
    // without the XML declaration and the FDT root that surround it in kDeviceType.
    EXPECT_EQ(deviceType.rfind(L"<fdt:DtmDeviceType", 0), 0u) << deviceType;
    EXPECT_NE(deviceType.find(L"name=\"qxVKT RUZ(oV)\""), std::wstring::npos) << deviceType;
    EXPECT_EQ(ValueOf(journal, L"SetProperty 9984"), L"1024");
    EXPECT_EQ(ValueOf(journal, L"SetProperty 9988"), L"8");  // planning engineer
    // A counted function page takes one counted lock in the frame.
    EXPECT_EQ(FrameCalls(L"IFdtContainer.LockDataSet"), 1u);

    // The same id again: one entry, told again.
    page->ClearJournal();
    ASSERT_EQ(Add(page), S_OK);
    EXPECT_EQ(page->Journal().size(), journal.size());
    frame_->ClearJournal();
    ASSERT_EQ(management_->RemoveActiveX(Bstr(L"page_1")), S_OK);
    // One notice after two additions shows that the repeated id did not create a second entry.
    // With two entries, one removal would leave the page listed.
    EXPECT_EQ(FrameCalls(L"IFdtFrameEvents.OnActiveXNotification", L"page_1"), 1u);
    // Removed once: a second removal is no error and tells nobody.
    frame_->ClearJournal();
    ASSERT_EQ(management_->RemoveActiveX(Bstr(L"page_1")), S_OK);
    EXPECT_TRUE(frame_->Journal().empty());
    EXPECT_EQ(page->refs(), 1);
}

TEST_F(Pages, PageWithoutFunctionCallOrWithAnUnreadableOne) {
    TestPage* plain = NewPage(L"plain", 0);  // no call: listed, function 0, no lock
    ASSERT_EQ(Add(plain), S_OK);
    EXPECT_EQ(FrameCalls(L"IFdtContainer.LockDataSet"), 0u);
    TestPage* bad = NewPage(L"bad", 0);
    bad->script().functionCall = L"<not a document";
    // The unreadable call is found right after information 1 is asked for, so the journal ends
    // there and no state or property follows. The refusal is S_FALSE, not an error code, and the
    // page's count must be back at 1.
    EXPECT_EQ(Add(bad), S_FALSE);
    EXPECT_EQ(Steps(bad->Journal()), (std::vector<std::wstring>{L"SetFrame", L"GetActiveXInfo 1"}));
    // Only the listed page hears a broadcast.
    plain->ClearJournal();
    bad->ClearJournal();
    EXPECT_EQ(container_->BroadcastActiveXProperty(Variant(10003ul), Variant(65ul)), S_OK);
    EXPECT_EQ(plain->Journal(), (std::vector<std::wstring>{L"SetProperty 10003=65"}));
    EXPECT_TRUE(bad->Journal().empty());
    EXPECT_EQ(bad->refs(), 1);
}

// The page carries a valid call for function 3, yet flag 1 keeps the DTM from asking for it. Hence
// no information 1, no data set lock and no close request to the frame.
TEST_F(Pages, NotAFunctionPageIsToldButNotCountedNorClosed) {
    TestPage* page = NewPage(L"helper", 3);
    ASSERT_EQ(Add(page, 1), S_OK);
    EXPECT_EQ(Steps(page->Journal()).front(), L"SetFrame");
    EXPECT_EQ(Steps(page->Journal())[1], L"OnDtmStateChanged 8");  // no information 1
    EXPECT_EQ(FrameCalls(L"IFdtContainer.LockDataSet"), 0u);
    VARIANT_BOOL closed = VARIANT_FALSE;
    // S_FALSE sets a listed page that is not closed this way apart from an unknown id, for which
    // the next test expects E_FAIL.
    EXPECT_EQ(container_->CloseActiveX(Bstr(L"helper"), &closed), S_FALSE);
    EXPECT_EQ(closed, VARIANT_FALSE);
    EXPECT_EQ(FrameCalls(L"IFdtUiService.CloseFunction"), 0u);
}

// Here the scripted frame only answers the close request and does not remove the page. The page
// stays listed, which is why the same id can be closed again under each condition below.
TEST_F(Pages, CloseThroughTheFramesUiService) {
    TestPage* page = NewPage(L"page_1", 3);
    ASSERT_EQ(Add(page), S_OK);
    VARIANT_BOOL closed = VARIANT_FALSE;
    EXPECT_EQ(container_->CloseActiveX(Bstr(L"unknown"), &closed), E_FAIL);
    EXPECT_EQ(container_->CloseActiveX(Bstr(L"page_1"), nullptr), E_POINTER);
    EXPECT_EQ(container_->CloseActiveX(Bstr(L"page_1"), &closed), S_OK);
    EXPECT_EQ(closed, VARIANT_TRUE);
    EXPECT_EQ(FrameCalls(L"IFdtUiService.CloseFunction", L"page_1"), 1u);
    // The frame refuses: the answer stays as the caller set it.
    frame_->script().closeOk = false;
    // Reset because the earlier close left TRUE in it. A refusal is S_OK with the flag untouched,
    // so a stale TRUE would look like a page that had closed.
    closed = VARIANT_FALSE;
    EXPECT_EQ(container_->CloseActiveX(Bstr(L"page_1"), &closed), S_OK);
    EXPECT_EQ(closed, VARIANT_FALSE);
    // Without the UI service the page closes itself.
    frame_->Offer(IID_IFdtUiService, false);
    EXPECT_EQ(container_->CloseActiveX(Bstr(L"page_1"), &closed), S_OK);
    EXPECT_EQ(closed, VARIANT_TRUE);
    frame_->Offer(IID_IFdtUiService, true);
}

TEST_F(Pages, StateMessagesAndPropertiesReachEveryPage) {
    TestPage* a = NewPage(L"a", 3);
    TestPage* b = NewPage(L"b", 0);
    ASSERT_EQ(Add(a), S_OK);
    ASSERT_EQ(Add(b), S_OK);
    a->ClearJournal();
    b->ClearJournal();
    EXPECT_EQ(container_->SetActiveXDtmState(9), S_OK);
    // The page must receive the text exactly as given. These characters are markup in XML, so
    // escaping them on the way to a page would show up in the journal.
    EXPECT_EQ(container_->NotifyAllActiveX(Variant(1L), Bstr(L"<&\""), Variant(2L)), S_OK);
    // Here b fails and a is still told. Further down a fails and b is still told. Between them the
    // two checks cover a failure ahead of another page, whichever way the list is walked.
    b->script().failProperty = 4711;
    EXPECT_EQ(container_->BroadcastActiveXProperty(Variant(4711ul), Variant(true)), E_FAIL);
    const std::vector<std::wstring> expected{L"OnDtmStateChanged 9", L"ShowDtmMessage 1|<&\"|2"};
    const auto first = a->Journal(), second = b->Journal();
    ASSERT_GE(first.size(), 2u);
    ASSERT_GE(second.size(), 2u);
    EXPECT_EQ(std::vector<std::wstring>(first.begin(), first.begin() + 2), expected);
    EXPECT_EQ(std::vector<std::wstring>(second.begin(), second.begin() + 2), expected);
    EXPECT_EQ(Steps(a->Journal()).back(), L"SetProperty 4711");
    EXPECT_EQ(Steps(b->Journal()).back(), L"SetProperty 4711");
    // A failing page does not stop the walk; the answer is the last failure.
    a->script().failState = true;
    EXPECT_EQ(container_->SetActiveXDtmState(8), E_FAIL);
    EXPECT_EQ(b->Journal().back(), L"OnDtmStateChanged 8");
}

// The DTM thread tells the frame (message 12): never within the page's call,
// so the frame is not entered again while its page calls the DTM; the call
// reaches the frame's apartment once it serves calls again.
TEST_F(Pages, FunctionStatusChangesTellTheFrameFromTheDtmThread) {
    EXPECT_EQ(container_->NotifyActiveXStatus(3, 0), S_OK);
    // Must come before any pumping. This thread is a single-threaded apartment, so a call from the
    // DTM thread can only get in once messages are served, and a count above 0 here would mean the
    // frame was called directly.
    EXPECT_EQ(FrameCalls(L"IFdtFrameEvents.OnFunctionChanged"), 0u);
    EXPECT_TRUE(fdtframe::PumpUntil([&] { return FrameCalls(L"IFdtFrameEvents.OnFunctionChanged", L"DTM_1") == 1; },
                                    kLimit));
    // An unknown function id is refused. The total of 2 awaited below is made up of the two
    // accepted changes of function 3, the first to 0 and the second back to 1.
    EXPECT_EQ(container_->NotifyActiveXStatus(4711, 1), E_FAIL);
    EXPECT_EQ(container_->NotifyActiveXStatus(3, 1), S_OK);
    EXPECT_TRUE(fdtframe::PumpUntil([&] { return FrameCalls(L"IFdtFrameEvents.OnFunctionChanged") == 2; }, kLimit));
}

// The timer that plays the page closing itself some time after the frame
// was asked to close it.
IqxFdtActiveXManagement* closingDtm = nullptr;
// A timer callback has no parameter for user data, so the page id and the DTM pointer reach it
// through these variables. The pointer owns nothing: a test sets it before its wait and clears it
// right after, so a late timer finds null.
std::wstring closingId;
void CALLBACK ClosePageLater(HWND, UINT, UINT_PTR id, DWORD) {
    // A timer keeps firing until it is killed. Killing it first makes this a single shot, even if
    // RemoveActiveX serves messages while it runs.
    KillTimer(nullptr, id);
    if (closingDtm) closingDtm->RemoveActiveX(Bstr(closingId.c_str()));
}

TEST_F(Pages, ReleaseWaitsForAnOpenPage) {
    TestPage* page = NewPage(L"page_1", 3);
    ASSERT_EQ(Add(page), S_OK);
    closingDtm = management_.get();
    // The page is not removed inside the close call but 50 ms later by a timer on this same
    // thread. PrepareToRelease therefore has to serve messages while it waits, otherwise the
    // callback could not run and the page would stay listed.
    frame_->script().onCloseFunction = [](const std::wstring& id) {
        closingId = id;
        SetTimer(nullptr, 0, 50, &ClosePageLater);
    };
    frame_->ClearJournal();
    VARIANT_BOOL ok = VARIANT_FALSE;
    ASSERT_EQ(idtm_->PrepareToRelease(&ok), S_OK);
    EXPECT_EQ(ok, VARIANT_TRUE);
    closingDtm = nullptr;
    // Asked to close, closed, and only then released.
    const auto methods = FrameMethods();
    // Gives the index of the first call of a method, or methods.size() when there is none. The
    // journal close, notification, prepared would give 0 < 1 < 2. The assertion on CloseFunction
    // rules out its absence, and a missing notification fails the second comparison.
    auto at = [&](const wchar_t* m) { return std::find(methods.begin(), methods.end(), m) - methods.begin(); };
    ASSERT_LT(at(L"IFdtUiService.CloseFunction"), static_cast<long>(methods.size()));
    EXPECT_LT(at(L"IFdtUiService.CloseFunction"), at(L"IFdtFrameEvents.OnActiveXNotification"));
    EXPECT_LT(at(L"IFdtFrameEvents.OnActiveXNotification"), at(L"IFdtFrameEvents.OnPreparedToRelease"));
    EXPECT_EQ(page->refs(), 1);
    frame_->script().onCloseFunction = nullptr;
    dtm_ = nullptr;  // released above
}

// Differs from the test above in that nothing ties the removal to the close request: the frame
// simply agrees, and the page goes on its own schedule.
TEST_F(Pages, ReleaseWaitsForAPageThatLeavesAfterTheFrameAgreed) {
    TestPage* page = NewPage(L"stuck", 3);
    ASSERT_EQ(Add(page), S_OK);
    VARIANT_BOOL ok = VARIANT_FALSE;
    // The page leaves later on its own: the wait ends as soon as the list is empty.
    closingDtm = management_.get();
    closingId = L"stuck";
    // Started before PrepareToRelease, because that call does not return until the page has left
    // and so there is no later moment to start it.
    SetTimer(nullptr, 0, 100, &ClosePageLater);
    ASSERT_EQ(idtm_->PrepareToRelease(&ok), S_OK);
    EXPECT_EQ(ok, VARIANT_TRUE);
    closingDtm = nullptr;
    dtm_ = nullptr;
}

// ------------------------------------------------------------ user messages

struct MessageCase {
    // Laid out like the flags of the Windows MessageBox: buttons in the low digit, icon in the
    // next, default button in the third. 0x124 is 0x100 + 0x20 + 0x4, which is second default,
    // question icon and Yes/No.
    ULONG style;
    const wchar_t* answer;  // the frame's answer document, null: no user dialog
    HRESULT hr;
    // Numbered like the MessageBox results: 1 OK, 2 Cancel, 6 Yes, 7 No. The HRESULT tells where
    // it came from: S_OK when the frame's document was used, S_FALSE when the default button of
    // the style was taken instead.
    LONG result;
};

TEST_F(Pages, UserMessagesAnswerTheDefaultButtonOnEveryFailure) {
    const auto answer = [](const wchar_t* name) {
        return std::wstring(L"<?xml version=\"1.0\"?><FDT><FDTUserMessage resultMessage=\"") + name +
               L"\"/></FDT>";
    };
    // Named strings and not temporaries, because the table below keeps only their c_str() pointers
    // and these must stay valid through the loop.
    const std::wstring yes = answer(L"buttonYes"), plainYes = answer(L"Yes"), cancel = answer(L"buttonCancel");
    // A readable answer with an unknown button name is not a failure: "Yes" gives S_OK and 0. Only
    // a missing dialog, a broken document or a missing resultMessage falls back to the default, so
    // 0x124 gives 7 for its second button and 0x203 gives 2 for its third.
    const MessageCase cases[] = {
        {0x124, yes.c_str(), S_OK, 6},                 // Yes/No, second default
        {0x124, plainYes.c_str(), S_OK, 0},            // no button name
        {0x124, nullptr, S_FALSE, 7},                  // no user dialog: default "No"
        {0x124, L"<broken", S_FALSE, 7},               // an answer that is no document
        {0x124, L"<FDT/>", S_FALSE, 7},                // no resultMessage
        {0x203, cancel.c_str(), S_OK, 2},              // Yes/No/Cancel
        {0x203, nullptr, S_FALSE, 2},                  // third default: Cancel
        {0x36, nullptr, S_FALSE, 1},                   // buttons 6 count as OK
    };
    for (const MessageCase& c : cases) {
        frame_->Offer(IID_IFdtUserDialog, c.answer != nullptr);
        if (c.answer) frame_->script().userDialogAnswer = c.answer;
        // No case expects -1, so a result that the call never wrote shows up as a mismatch.
        LONG result = -1;
        EXPECT_EQ(container_->ShowUserMessage(Bstr(L"text"), Bstr(L"caption"), Variant(c.style), &result), c.hr)
            << std::hex << c.style;
        EXPECT_EQ(result, c.result) << std::hex << c.style << " " << (c.answer ? c.answer : L"-");
    }
    frame_->Offer(IID_IFdtUserDialog, true);
    LONG result = 0;
    EXPECT_EQ(container_->ShowUserMessage(Bstr(L"t"), Bstr(L"c"), Variant(L"no number"), &result),
              DISP_E_TYPEMISMATCH);
    EXPECT_EQ(container_->ShowUserMessage(Bstr(L"t"), Bstr(L"c"), Variant(0ul), nullptr), E_POINTER);
}

TEST_F(Pages, UserMessageTextsStayWellFormed) {
    frame_->script().userDialogAnswer = L"<FDT><FDTUserMessage resultMessage=\"buttonOk\"/></FDT>";
    const wchar_t caption[] = L"a <b> & \"c\" 'd'";
    const wchar_t text[] = L"x < y && z > \"q\"";
    LONG result = 0;
    // 0x34 is 0x30 + 0x4, exclamation icon and Yes/No, which the document has to name as
    // messageExclamation and buttonsYesNo.
    ASSERT_EQ(container_->ShowUserMessage(Bstr(text), Bstr(caption), Variant(0x34ul), &result), S_OK);
    EXPECT_EQ(result, 1);
    const auto calls = frame_->Journal();
    ASSERT_FALSE(calls.empty());
    const Call& call = calls.back();
    ASSERT_EQ(call.method, L"IFdtUserDialog.UserDialog");
    // The journal separates the arguments with "|". Everything after the first one is the
    // document, even if the document holds further bars.
    const std::wstring document = call.args.substr(call.args.find(L'|') + 1);
    ComPtr<IXMLDOMDocument2> doc;
    VARIANT_BOOL ok = VARIANT_FALSE;
    ASSERT_EQ(LoadPlainXMLDocument(document.c_str(), doc.Out(), &ok), S_OK);
    ASSERT_EQ(ok, VARIANT_TRUE) << document;
    ComPtr<IXMLDOMNode> message;
    ASSERT_EQ(doc->selectSingleNode(Bstr(L"//FDTUserMessage"), message.Out()), S_OK);
    Bstr title, type, buttons;
    GetXMLNodeString(title.Out(), message.get(), L"@title");
    GetXMLNodeString(type.Out(), message.get(), L"@messageType");
    GetXMLNodeString(buttons.Out(), message.get(), L"@messageButtons");
    // The parser undoes one level of escaping. Equality with the original shows that the caption
    // was escaped exactly once, since a second pass would leave "&lt;" in the text read here.
    EXPECT_EQ(std::wstring(title.View()), caption);
    EXPECT_EQ(std::wstring(type.View()), L"messageExclamation");
    EXPECT_EQ(std::wstring(buttons.View()), L"buttonsYesNo");
    EXPECT_NE(document.find(L"&lt;"), std::wstring::npos);
    EXPECT_NE(document.find(L"&amp;"), std::wstring::npos);
}

// ------------------------------------------------------------ audit trail

TEST_F(Pages, AuditTrailRecordsOnlyWhileTheFrameAgreed) {
    VARIANT_BOOL ok = VARIANT_FALSE;
    // Events written while nothing is recorded are dropped with S_OK, so callers need not ask
    // first whether the audit trail is on.
    EXPECT_EQ(audit_->WriteFunctionEvent(Bstr(L""), Bstr(L"dropped")), S_OK);
    EXPECT_EQ(FrameCalls(L"IFdtAuditTrail.WriteEvent"), 0u);
    EXPECT_EQ(audit_->EnableAuditTrail(VARIANT_TRUE, &ok), S_OK);
    EXPECT_EQ(ok, VARIANT_TRUE);
    // Enabling again is accepted but does not begin a second recording, hence the single
    // BeginRecording below and the single EndRecording at the end.
    EXPECT_EQ(audit_->EnableAuditTrail(VARIANT_TRUE, &ok), S_OK);
    EXPECT_EQ(FrameCalls(L"IFdtAuditTrail.BeginRecording", L"DTM_1"), 1u);

    EXPECT_EQ(audit_->WriteVariableEvent(Bstr(L"D<"), Bstr(L"n&m"), Bstr(L"1"), Bstr(L"a < b & c")), S_OK);
    // Status 4 is out of range and refused, while status 1 is written as "warning". With the
    // missing name refused below, four calls leave two documents: the variable event first, the
    // status event second.
    EXPECT_EQ(audit_->WriteDeviceStatusEvent(Bstr(L""), Variant(4ul), Variant(0ul), Bstr(L""), Bstr(L"")), E_FAIL);
    EXPECT_EQ(audit_->WriteDeviceStatusEvent(Bstr(L""), Variant(1ul), Variant(0ul), Bstr(L""), Bstr(L"")), S_OK);
    EXPECT_EQ(audit_->WriteVariableEvent(Bstr(L""), nullptr, Bstr(L""), Bstr(L"")), E_INVALIDARG);
    std::vector<std::wstring> documents;
    for (const Call& c : frame_->Journal())
        if (c.method == L"IFdtAuditTrail.WriteEvent") documents.push_back(c.args.substr(c.args.find(L'|') + 1));
    ASSERT_EQ(documents.size(), 2u);
    for (const std::wstring& d : documents) {
        ComPtr<IXMLDOMDocument2> doc;
        VARIANT_BOOL parsed = VARIANT_FALSE;
        ASSERT_EQ(LoadPlainXMLDocument(d.c_str(), doc.Out(), &parsed), S_OK);
        EXPECT_EQ(parsed, VARIANT_TRUE) << d;
    }
    EXPECT_NE(documents[0].find(L"a &lt; b &amp; c"), std::wstring::npos);
    EXPECT_NE(documents[1].find(L"fdt:statusFlag=\"warning\""), std::wstring::npos);

    // A page opened while recording: "Function started" with the function's label.
    TestPage* page = NewPage(L"page_1", 3);
    ASSERT_EQ(Add(page), S_OK);
    EXPECT_EQ(FrameCalls(L"IFdtAuditTrail.WriteEvent", L"fdt:descriptor=\"Function started\""), 1u);
    // Removing the page is what ends the function for the audit trail, so this must happen while
    // recording is still on.
    ASSERT_EQ(management_->RemoveActiveX(Bstr(L"page_1")), S_OK);
    EXPECT_EQ(FrameCalls(L"IFdtAuditTrail.WriteEvent", L"fdt:descriptor=\"Function finished\""), 1u);

    EXPECT_EQ(audit_->EnableAuditTrail(VARIANT_FALSE, &ok), S_OK);
    EXPECT_EQ(FrameCalls(L"IFdtAuditTrail.EndRecording"), 1u);
    frame_->ClearJournal();
    // Once recording has ended, a ready-made document is dropped in the same way as a single
    // event.
    EXPECT_EQ(audit_->WriteAuditTrail(Bstr(L"<FDT/>")), S_OK);
    EXPECT_EQ(FrameCalls(L"IFdtAuditTrail.WriteEvent"), 0u);
}

// A changed parameter value is one variable event of the frame's audit trail.
TEST_F(Pages, ParameterChangesReachTheAuditTrail) {
    VARIANT_BOOL ok = VARIANT_FALSE;
    ASSERT_EQ(audit_->EnableAuditTrail(VARIANT_TRUE, &ok), S_OK);
    ASSERT_EQ(ok, VARIANT_TRUE);
    ComPtr<IqxFdtParameterHandler4> handler;
    ASSERT_EQ(handler.QueryFrom(dtm_.get()), S_OK);
    frame_->ClearJournal();
    // The value goes in as a LONG although the parameter's label names VT_UI1. The event must show
    // it as plain "7".
    ASSERT_EQ(handler->SetParameterValue(Variant(1002ul), Variant(7L)), S_OK);
    ASSERT_EQ(FrameCalls(L"IFdtAuditTrail.WriteEvent"), 1u);
    EXPECT_EQ(FrameCalls(L"IFdtAuditTrail.WriteEvent", L"AuditTrailVariableEvent fdt:name=\"Preamble Count (VT_UI1)\""),
              1u);
    EXPECT_EQ(FrameCalls(L"IFdtAuditTrail.WriteEvent", L"fdt:display=\"7\""), 1u);
    // The same value again changes nothing and writes nothing.
    ASSERT_EQ(handler->SetParameterValue(Variant(1002ul), Variant(7L)), S_OK);
    EXPECT_EQ(FrameCalls(L"IFdtAuditTrail.WriteEvent"), 1u);
    EXPECT_EQ(audit_->EnableAuditTrail(VARIANT_FALSE, &ok), S_OK);
}

// ------------------------------------------------------------ items

const wchar_t kItemsHead[] =
    L"<?xml version=\"1.0\"?><FDT xmlns=\"x-schema:DTMItemListSchema.xml\" "
    L"xmlns:fdt=\"x-schema:FDTDataTypesSchema.xml\">";

// kItemsHead leaves its FDT element open, and this function and WriteList close it. The head also
// declares the fdt prefix that the inserted items use, so those fragments are not documents on
// their own.
std::wstring Selection(const std::wstring& ids) {
    return std::wstring(kItemsHead) + L"<DtmItemSelectionList>" + ids + L"</DtmItemSelectionList></FDT>";
}

std::wstring WriteList(const std::wstring& items) {
    return std::wstring(kItemsHead) + L"<DtmItemList>" + items + L"</DtmItemList></FDT>";
}

// The text is pasted in as markup, so the caller has to escape it. The fixed time stamp lies far
// in the past, which lets a test tell an echoed request time from one the DTM has set itself.
std::wstring TagItem(const wchar_t* id, const std::wstring& text) {
    return std::wstring(L"<DtmItem fdt:id=\"") + id +
           L"\"><TimeStamp fdt:time=\"2001-02-03T04:05:06\"/><fdt:Variant dataType=\"ascii\">"
           L"<fdt:StringData string=\"" + text + L"\"/></fdt:Variant></DtmItem>";
}

// The items of an answer: id, quality, the error or the value's string.
struct ItemAnswer {
    // A field stays empty when the answer lacks its node, so a good item normally shows an empty
    // error.
    std::wstring id, quality, time, error, value;
};

// An answer that is null or does not parse gives an empty vector. Tests therefore assert the size
// before they index into it.
std::vector<ItemAnswer> Items(BSTR answer) {
    std::vector<ItemAnswer> items;
    ComPtr<IXMLDOMDocument2> doc;
    VARIANT_BOOL ok = VARIANT_FALSE;
    if (answer == nullptr || LoadPlainXMLDocument(answer, doc.Out(), &ok) != S_OK || ok != VARIANT_TRUE) return items;
    // The answer's elements are in a default namespace, and an XPath name without a prefix means
    // no namespace at all. Without the prefix i bound here, "//DtmItem" would find nothing.
    doc->setProperty(Bstr(L"SelectionNamespaces"),
                     Variant(L"xmlns:fdt='x-schema:FDTDataTypesSchema.xml' xmlns:i='x-schema:DTMItemListSchema.xml'"));
    ComPtr<IXMLDOMNodeList> nodes;
    doc->selectNodes(Bstr(L"//i:DtmItem"), nodes.Out());
    LONG n = 0;
    if (nodes) nodes->get_length(&n);
    for (LONG i = 0; i < n; ++i) {
        ComPtr<IXMLDOMNode> node;
        nodes->get_item(i, node.Out());
        ItemAnswer a;
        Bstr text;
        auto read = [&](const wchar_t* xpath, std::wstring& out) {
            Bstr t;
            if (GetXMLNodeString(t.Out(), node.get(), xpath) == S_OK && t) out = t.View();
        };
        read(L"@fdt:id", a.id);
        read(L"i:Quality/@qualityBits", a.quality);
        read(L"i:TimeStamp/@fdt:time", a.time);
        read(L"i:ItemError/i:ItemErrorDescription/@itemErrorDescription", a.error);
        read(L"fdt:Variant/fdt:StringData/@string", a.value);
        items.push_back(a);
    }
    return items;
}

// Checks the form and the day, not the second: "2001-02-03T04:05:06" has the 19 characters but the
// wrong day. The clock is read at the time of the check, so the answer has to come from the same
// UTC day.
bool IsUtcNow(const std::wstring& stamp) {
    SYSTEMTIME t{};
    GetSystemTime(&t);
    wchar_t day[16];
    swprintf(day, 16, L"%04u-%02u-%02uT", t.wYear, t.wMonth, t.wDay);
    return stamp.size() == 19 && stamp.rfind(day, 0) == 0;
}

TEST_F(Pages, ItemListHoldsTheTagOnly) {
    ComPtr<IDtmSingleInstanceDataAccess> items;
    ASSERT_EQ(items.QueryFrom(dtm_.get()), S_OK);
    Bstr list;
    ASSERT_EQ(items->GetItemList(list.Out()), S_OK);
    ComPtr<IXMLDOMDocument2> doc;
    VARIANT_BOOL ok = VARIANT_FALSE;
    ASSERT_EQ(LoadPlainXMLDocument(list, doc.Out(), &ok), S_OK);
    ASSERT_EQ(ok, VARIANT_TRUE) << std::wstring(list.View());
    const std::wstring text(list.View());
    // Compared as text, so the order of the attributes counts as well as their values.
    EXPECT_NE(text.find(L"<DtmItemInfo fdt:id=\"1\" fdt:name=\"DTM Tag\" fdt:dataType=\"hexString\""),
              std::wstring::npos)
        << text;
    EXPECT_NE(text.find(L"fdt:writeAccess=\"1\""), std::wstring::npos);
    EXPECT_NE(text.find(L"itemKind=\"others\""), std::wstring::npos);
    EXPECT_EQ(text.find(L"fdt:id=\"2\""), std::wstring::npos);
}

TEST_F(Pages, ItemReadAndWriteTable) {
    ComPtr<IDtmSingleInstanceDataAccess> items;
    ASSERT_EQ(items.QueryFrom(dtm_.get()), S_OK);
    Bstr answer;
    ASSERT_EQ(items->Read(Bstr(Selection(L"<DtmItemSelection fdt:id=\"1\"/><DtmItemSelection fdt:id=\"4711\"/>"
                                         L"<DtmItemSelection fdt:id=\"x\"/><DtmItemSelection/>")
                                   .c_str()),
                          answer.Out()),
              S_OK);
    auto read = Items(answer);
    // Four selections give three answers. The unknown 4711 keeps its id, the unreadable "x" comes
    // back as -1, and the selection without an id is left out.
    ASSERT_EQ(read.size(), 3u) << std::wstring(answer.View());
    EXPECT_EQ(read[0].id, L"1");
    EXPECT_EQ(read[0].quality, L"good");
    EXPECT_EQ(read[0].value, L"qx VKT DezaZOR");
    EXPECT_TRUE(IsUtcNow(read[0].time)) << read[0].time;
    EXPECT_EQ(read[1].id, L"4711");
    EXPECT_EQ(read[1].error, L"invalidValue");
    EXPECT_EQ(read[2].id, L"-1");
    EXPECT_EQ(read[2].error, L"invalidValue");

    // The frame refuses the lock: every item "noLock" with its own time stamp
    // (first: a granted lock stays while the changes are unsaved).
    frame_->script().lockGranted = false;
    Bstr refused;
    ASSERT_EQ(items->Write(Bstr(WriteList(TagItem(L"1", L"y")).c_str()), refused.Out()), S_OK);
    auto noLock = Items(refused);
    ASSERT_EQ(noLock.size(), 1u) << std::wstring(refused.View());
    EXPECT_EQ(noLock[0].quality, L"bad");
    EXPECT_EQ(noLock[0].error, L"noLock");
    EXPECT_EQ(noLock[0].time, L"2001-02-03T04:05:06");
    frame_->script().lockGranted = true;

    // Write: stored and read back; unknown id; an fdt:Variant of no known type
    // is answered, never dropped; texts with markup stay well-formed.
    const std::wstring list = WriteList(TagItem(L"1", L"new &lt;tag&gt; &amp; &quot;more&quot;") +
                                        TagItem(L"4711", L"x") +
                                        L"<DtmItem fdt:id=\"1\"><TimeStamp fdt:time=\"2001-02-03T04:05:06\"/>"
                                        L"<fdt:Variant dataType=\"noSuchType\"/></DtmItem>");
    Bstr written;
    ASSERT_EQ(items->Write(Bstr(list.c_str()), written.Out()), S_OK);
    auto write = Items(written);
    ASSERT_EQ(write.size(), 3u) << std::wstring(written.View());
    EXPECT_EQ(write[0].quality, L"good");
    EXPECT_EQ(write[0].value, L"new <tag> & \"more\"");
    EXPECT_TRUE(IsUtcNow(write[0].time));
    EXPECT_EQ(write[1].quality, L"bad");
    EXPECT_EQ(write[1].error, L"invalidValue");
    // A refused item gives back the request's own time, while an accepted one carries the time of
    // the write. This is how a caller can match a failure to what it sent.
    EXPECT_EQ(write[1].time, L"2001-02-03T04:05:06");
    EXPECT_EQ(write[2].quality, L"bad");
    EXPECT_EQ(write[2].error, L"invalidValue");
    Bstr again;
    ASSERT_EQ(items->Read(Bstr(Selection(L"<DtmItemSelection fdt:id=\"1\"/>").c_str()), again.Out()), S_OK);
    // at(0) throws on an empty vector, so an unreadable answer fails the test and is not read out
    // of bounds.
    EXPECT_EQ(Items(again).at(0).value, L"new <tag> & \"more\"");


    // Refusals: nothing to read, a list that does not load.
    Bstr none;
    EXPECT_EQ(items->Read(Bstr(L""), none.Out()), S_FALSE);
    EXPECT_EQ(items->Write(Bstr(L"<broken"), none.Out()), S_FALSE);
    EXPECT_EQ(items->Write(Bstr(list.c_str()), nullptr), S_FALSE);
}

// ------------------------------------------------------------ diagnosis

TEST_F(Pages, VerifyAndCompareWithAnotherInstance) {
    ComPtr<IDtmDiagnosis> diagnosis;
    ASSERT_EQ(diagnosis.QueryFrom(dtm_.get()), S_OK);
    VARIANT_BOOL result = VARIANT_FALSE;
    EXPECT_EQ(diagnosis->Verify(&result), S_OK);
    EXPECT_EQ(result, VARIANT_TRUE);
    EXPECT_EQ(diagnosis->Verify(nullptr), E_INVALIDARG);
    // Before InitCompare: FALSE.
    result = VARIANT_TRUE;
    EXPECT_EQ(diagnosis->Compare(&result), S_OK);
    EXPECT_EQ(result, VARIANT_FALSE);

    // A partner without the parameter interface is refused and released again.
    frame_->script().dtms[L"FRAME"] = static_cast<IFdtContainer*>(frame_);
    // The frame stands in as a partner that is no DTM. InitCompare fetches it by tag, finds no
    // parameter interface, and has to give it back to the topology at once. The refusal is FALSE
    // with S_OK.
    EXPECT_EQ(diagnosis->InitCompare(Bstr(L"FRAME"), &result), S_OK);
    EXPECT_EQ(result, VARIANT_FALSE);
    EXPECT_EQ(FrameCalls(L"IFdtTopology.ReleaseDtmForSystemTag", L"FRAME"), 1u);

    // A second instance with the same parameters compares equal until one value differs.
    ComPtr<IUnknown> other;
    ASSERT_EQ(dtmtest::CreateDtm(other), S_OK);
    frame_->script().dtms[L"OTHER"] = other.get();
    ASSERT_EQ(diagnosis->InitCompare(Bstr(L"OTHER"), &result), S_OK);
    EXPECT_EQ(result, VARIANT_TRUE);
    // A second InitCompare is turned down with FALSE but leaves the running comparison alone, as
    // the Compare after it still answers TRUE.
    EXPECT_EQ(diagnosis->InitCompare(Bstr(L"OTHER"), &result), S_OK);  // already comparing
    EXPECT_EQ(result, VARIANT_FALSE);
    EXPECT_EQ(diagnosis->Compare(&result), S_OK);
    EXPECT_EQ(result, VARIANT_TRUE);
    ComPtr<IqxFdtParameterHandler4> handler;
    ASSERT_EQ(handler.QueryFrom(other.get()), S_OK);
    // The change is made in the partner. Compare has to read its current value at each call,
    // because one kept from InitCompare would still be equal.
    ASSERT_EQ(handler->SetParameterValue(Variant(1ul), Variant(L"other tag")), S_OK);
    EXPECT_EQ(diagnosis->Compare(&result), S_OK);
    EXPECT_EQ(result, VARIANT_FALSE);
    EXPECT_EQ(diagnosis->ReleaseCompare(&result), S_OK);
    EXPECT_EQ(result, VARIANT_TRUE);
    EXPECT_EQ(FrameCalls(L"IFdtTopology.ReleaseDtmForSystemTag", L"OTHER"), 1u);
    // The script's entry for the second DTM goes before the last pointers to it do, so the frame
    // cannot hand out an instance that is gone.
    frame_->script().dtms.clear();
    handler = nullptr;
    other = nullptr;
}

TEST_F(Pages, OnlineCompareAndDeviceStatusGoOnlineFirst) {
    ComPtr<IDtmOnlineDiagnosis> online;
    ASSERT_EQ(online.QueryFrom(dtm_.get()), S_OK);
    Bstr document;
    // Despite the test's name, neither call connects by itself. Offline both answer S_FALSE, and
    // the test goes online before it asks again.
    EXPECT_EQ(online->Compare(document.Out()), S_FALSE);  // state 8
    EXPECT_EQ(online->GetDeviceStatus(document.Out()), S_FALSE);
    VARIANT_BOOL ok = VARIANT_FALSE;
    ASSERT_EQ(idtm_->SetCommunication(nullptr, &ok), S_OK);
    ASSERT_TRUE(fdtframe::PumpUntil(
        [&] {
            LONG state = 0;
            ComPtr<IqxFdtBaseDTM> base;
            base.QueryFrom(dtm_.get());
            return base && SUCCEEDED(base->GetDtmState(&state)) && state == 12;
        },
        kLimit));
    // No device parameter is compared: the result is "notEqual"; the status "ok".
    ASSERT_EQ(online->Compare(document.Out()), S_OK);
    EXPECT_NE(std::wstring(document.View()).find(L"<CompareResult statusFlag=\"notEqual\"/>"), std::wstring::npos)
        << std::wstring(document.View());
    ASSERT_EQ(online->GetDeviceStatus(document.Out()), S_OK);
    EXPECT_NE(std::wstring(document.View()).find(L"fdt:statusFlag=\"ok\""), std::wstring::npos)
        << std::wstring(document.View());
    ASSERT_EQ(idtm_->PrepareToReleaseCommunication(&ok), S_OK);
    ASSERT_EQ(idtm_->ReleaseCommunication(&ok), S_OK);
}

// ------------------------------------------------------------ transfers

TEST_F(Pages, DownloadThroughEvent50FromState9GoesOnlineAndLoadsAllData) {
    ComPtr<IqxFdtBaseDTM> base;
    ASSERT_EQ(base.QueryFrom(dtm_.get()), S_OK);
    auto state = [&] {
        LONG s = 0;
        base->GetDtmState(&s);
        return s;
    };
    VARIANT_BOOL ok = VARIANT_FALSE;
    ASSERT_EQ(idtm_->SetCommunication(nullptr, &ok), S_OK);
    ASSERT_TRUE(fdtframe::PumpUntil([&] { return state() == 12; }, kLimit));
    // Only the first of the two release steps is made, which stops the DTM in state 9, the
    // starting point this test is about.
    ASSERT_EQ(idtm_->PrepareToReleaseCommunication(&ok), S_OK);
    ASSERT_EQ(state(), 9);
    ComPtr<IDtmParameter> parameters;
    ASSERT_EQ(parameters.QueryFrom(dtm_.get()), S_OK);
    Bstr before;
    ASSERT_EQ(parameters->GetParameters(Bstr(L""), before.Out()), S_OK);
    EXPECT_EQ(std::wstring(before.View()).find(L"allDataLoaded"), std::wstring::npos);

    frame_->ClearJournal();
    ComPtr<IqxFdtDtmEvents> events;
    ASSERT_EQ(events.QueryFrom(dtm_.get()), S_OK);
    // State 12 is checked straight after this call with no pumping in between, so event 50 must
    // bring the DTM back online before it returns. The download itself is finished later and
    // reported through OnDownloadFinished, with the requesting page's id and the outcome.
    ASSERT_EQ(events->OnDtmEvent(Variant(50ul), Variant(L"page_7")), S_OK);
    EXPECT_EQ(state(), 12);
    ASSERT_TRUE(fdtframe::PumpUntil([&] { return FrameCalls(L"IFdtFrameEvents.OnDownloadFinished") != 0; }, kLimit));
    EXPECT_EQ(FrameCalls(L"IFdtFrameEvents.OnDownloadFinished", L"page_7|true"), 1u);
    Bstr after;
    ASSERT_EQ(parameters->GetParameters(Bstr(L""), after.Out()), S_OK);
    EXPECT_NE(std::wstring(after.View()).find(L"\"allDataLoaded\""), std::wstring::npos) << std::wstring(after.View());

    // The upload of all parameters (event 51) and its abort switch, cleared by the next accepted transfer.
    EXPECT_EQ(events->OnDtmEvent(Variant(51ul), Variant()), S_OK);
    // Event 48 with true makes the next event 51 answer E_ABORT, and event 48 with false takes
    // that back. Each step is followed by an upload to show which way the switch stands.
    EXPECT_EQ(events->OnDtmEvent(Variant(48ul), Variant(true)), S_OK);
    EXPECT_EQ(events->OnDtmEvent(Variant(51ul), Variant()), E_ABORT);
    EXPECT_EQ(events->OnDtmEvent(Variant(48ul), Variant(false)), S_OK);
    EXPECT_EQ(events->OnDtmEvent(Variant(51ul), Variant()), S_OK);
    // An upload request (event 49) when online is reported too.
    ASSERT_EQ(events->OnDtmEvent(Variant(49ul), Variant(L"page_8")), S_OK);
    ASSERT_TRUE(fdtframe::PumpUntil([&] { return FrameCalls(L"IFdtFrameEvents.OnUploadFinished") != 0; }, kLimit));
    EXPECT_EQ(FrameCalls(L"IFdtFrameEvents.OnUploadFinished", L"page_8|true"), 1u);

    ASSERT_EQ(idtm_->PrepareToReleaseCommunication(&ok), S_OK);
    ASSERT_EQ(idtm_->ReleaseCommunication(&ok), S_OK);
}

// An upload request is answered by the relation pass, not a walk: the
// clause of 1003 gives 1002 its default, and all data counts as loaded.
TEST_F(Pages, UploadRequestEvaluatesEveryRelationAndLoadsAllData) {
    ASSERT_EQ(SetAttribute(1003, 0x80000, Variant(L"relation(6,1002)")), S_OK);
    ComPtr<IqxFdtParameterHandler4> handler;
    ASSERT_EQ(handler.QueryFrom(dtm_.get()), S_OK);
    Variant nine(static_cast<unsigned char>(9));
    // StoreParameterValue puts the 9 in place without running the clause: the default of 1002 is
    // still 5 on the next line. That makes the later change to 9 the work of the upload request
    // alone.
    ASSERT_EQ(handler->StoreParameterValue(Variant(1003ul), &nine, nullptr), S_OK);
    ASSERT_EQ(Attribute(1002, 0x100).bVal, 5);
    GoOnline();
    EXPECT_EQ(DataSetState(), L"default");

    ComPtr<IqxFdtDtmEvents> events;
    ASSERT_EQ(events.QueryFrom(dtm_.get()), S_OK);
    ASSERT_EQ(events->OnDtmEvent(Variant(49ul), Variant(L"page_8")), S_OK);
    ASSERT_TRUE(fdtframe::PumpUntil([&] { return FrameCalls(L"IFdtFrameEvents.OnUploadFinished") != 0; }, kLimit));
    EXPECT_EQ(FrameCalls(L"IFdtFrameEvents.OnUploadFinished", L"page_8|true"), 1u);
    EXPECT_EQ(DataSetState(), L"allDataLoaded");
    EXPECT_EQ(Attribute(1002, 0x100).bVal, 9);
    GoOffline();
}

// Outside state 12 a transfer is refused with E_FAIL.
TEST_F(Pages, TransfersOfflineFail) {
    ComPtr<IqxFdtParameterHandler4> handler;
    ASSERT_EQ(handler.QueryFrom(dtm_.get()), S_OK);
    // Preset to TRUE so that the FALSE after the refused download is known to come from the call.
    // The data set must also stay "default", since a refused transfer has loaded nothing.
    VARIANT_BOOL ok = VARIANT_TRUE;
    EXPECT_EQ(handler->DownloadParameters(Bstr(L""), &ok), E_FAIL);
    EXPECT_EQ(ok, VARIANT_FALSE);
    EXPECT_EQ(handler->UploadParameters(Bstr(L""), &ok), E_FAIL);
    EXPECT_EQ(ok, VARIANT_FALSE);
    EXPECT_EQ(DataSetState(), L"default");
}

// Two device parameters whose writes fail (no device side answers): the
// first write is asked about with the handler's own texts; the page's
// event 48 during the question stops the walk before the second.
TEST_F(Pages, DownloadSetsTheDeviceValueAsksInEnglishAndStopsOnEvent48) {
    ComPtr<IqxFdtParameterHandler4> handler;
    ASSERT_EQ(handler.QueryFrom(dtm_.get()), S_OK);
    for (ULONG id : {1002ul, 1003ul}) ASSERT_EQ(SetAttribute(id, 0x1, Variant(1ul)), S_OK);
    Variant seven(static_cast<unsigned char>(7)), nine(static_cast<unsigned char>(9));
    ASSERT_EQ(handler->StoreParameterValue(Variant(1002ul), &seven, nullptr), S_OK);
    ASSERT_EQ(handler->StoreParameterValue(Variant(1003ul), &nine, nullptr), S_OK);
    ComPtr<IqxFdtDtmEvents> events;
    ASSERT_EQ(events.QueryFrom(dtm_.get()), S_OK);
    std::vector<std::wstring> questions;
    frame_->script().userDialogAnswer = L"<FDT><FDTUserMessage resultMessage=\"buttonNo\"/></FDT>";
    // The hook holds references to local variables of this test, so it has to be taken off again
    // before they go out of scope.
    frame_->script().onUserDialog = [&](const std::wstring& message) {
        questions.push_back(message);
        // Sent while the DTM is still waiting for the answer to its question, so the abort has to
        // be accepted during a running download.
        events->OnDtmEvent(Variant(48ul), Variant(true));
    };
    GoOnline();
    const Variant before = Attribute(1003, 0x200000);
    // 1003 is to be written with 9. If its device value were 9 beforehand, the check that it
    // stayed untouched would prove nothing.
    ASSERT_NE(before.bVal, 9);

    ASSERT_EQ(events->OnDtmEvent(Variant(50ul), Variant(L"page_9")), S_OK);
    ASSERT_TRUE(fdtframe::PumpUntil([&] { return FrameCalls(L"IFdtFrameEvents.OnDownloadFinished") != 0; }, kLimit));
    frame_->script().onUserDialog = nullptr;
    EXPECT_EQ(FrameCalls(L"IFdtFrameEvents.OnDownloadFinished", L"page_9|false"), 1u);
    ASSERT_EQ(questions.size(), 1u);
    EXPECT_NE(questions[0].find(L"There was an error during download parameters."), std::wstring::npos)
        << questions[0];
    EXPECT_NE(questions[0].find(L"title=\"Download Parameters\""), std::wstring::npos) << questions[0];
    // The device value of the first is the value it was to be written with.
    const Variant written = Attribute(1002, 0x200000);
    EXPECT_EQ(written.vt, VT_UI1);
    // The write fails, yet the device value is 7: it is set from the parameter's value for the
    // attempt and not only after success.
    EXPECT_EQ(written.bVal, 7);
    const Variant untouched = Attribute(1003, 0x200000);
    EXPECT_EQ(untouched.vt, before.vt);
    EXPECT_EQ(untouched.bVal, before.bVal);
    EXPECT_NE(DataSetState(), L"allDataLoaded");
    GoOffline();
}

// A change and the two changes its relation clause makes: the change's own
// notice, then one for both of the clause's (held while the update is open).
TEST_F(Pages, ChangesInsideAnUpdateReachTheFrameAsOneNotice) {
    // The clause holds two pairs, (5,1002) and (5,1015), and each hands the value of 1003 to the
    // parameter it names. Setting 1003 to 9 therefore changes three parameters but gives only two
    // notices.
    ASSERT_EQ(SetAttribute(1003, 0x80000, Variant(L"relation(5,1002,5,1015)")), S_OK);
    ComPtr<IqxFdtParameterHandler4> handler;
    ASSERT_EQ(handler.QueryFrom(dtm_.get()), S_OK);
    frame_->ClearJournal();
    ASSERT_EQ(handler->SetParameterValue(Variant(1003ul), Variant(9L)), S_OK);
    EXPECT_EQ(Attribute(1002, 0x80).bVal, 9);
    EXPECT_EQ(Attribute(1015, 0x80).bVal, 9);
    EXPECT_EQ(FrameCalls(L"IFdtFrameEvents.OnParameterChanged"), 2u);
}

class PagesBeforeConfig : public Pages {
protected:
    // Leaves the DTM in state 7, so a test can prepare parameters first and then call Configure
    // itself.
    bool ConfigureAtSetUp() const override { return false; }
};

// The configuration step evaluates every relation clause once.
TEST_F(PagesBeforeConfig, ConfigEvaluatesEveryRelation) {
    ASSERT_EQ(State(), 7);
    ASSERT_EQ(SetAttribute(1003, 0x80000, Variant(L"relation(6,1002)")), S_OK);
    // Setting the clause alone changes nothing. The default of 1002 is still 5 until Configure
    // runs, after which it equals the value of 1003.
    EXPECT_EQ(Attribute(1002, 0x100).bVal, 5);
    Configure();
    ASSERT_EQ(State(), 8);
    EXPECT_EQ(Attribute(1002, 0x100).bVal, Attribute(1003, 0x80).bVal);
    EXPECT_NE(Attribute(1002, 0x100).bVal, 5);
}

// ------------------------------------------------------------ new device DTMs

IHART_DezaZOR* closingAddress = nullptr;
// Set by the callback so that the test can tell a call that waited for the timer from one that
// returned at once.
bool addressPageClosed = false;
void CALLBACK CloseAddressPage(HWND, UINT, UINT_PTR id, DWORD) {
    KillTimer(nullptr, id);
    addressPageClosed = true;
    if (closingAddress) closingAddress->ClosingSetDtmAddrActXNotification();
}

TEST_F(Pages, NewDeviceDtmOpensTheAddressPage) {
    ComPtr<IHART_DezaZOR> hart;
    ASSERT_EQ(hart.QueryFrom(dtm_.get()), S_OK);
    ComPtr<IqxFdtParameterHandler4> handler;
    ASSERT_EQ(handler.QueryFrom(dtm_.get()), S_OK);
    // Builds a VT_UI1 value by hand and stores it in parameter 1014, which DeviceDtmAdded goes by
    // when it decides whether to open the page and whether to wait for it.
    auto setMode = [&](unsigned char mode) {
        Variant v;
        v.vt = VT_UI1;
        v.bVal = mode;
        ASSERT_EQ(handler->SetParameterValue(Variant(1014ul), v), S_OK);
    };
    const std::wstring addressCall = L"func:functionId=\"11\"";
    // Mode 2: the page is shown, nobody waits.
    setMode(2);
    EXPECT_EQ(hart->DeviceDtmAdded(Bstr(L"DEVICE_1")), S_OK);
    EXPECT_EQ(FrameCalls(L"IFdtUiService.OpenFunction", addressCall), 1u);
    Variant tag;
    // The page learns which device it is for through parameter 1007, which has to hold the tag of
    // the DTM just added.
    ASSERT_EQ(handler->GetParameterValue(Variant(1007ul), tag.Out()), S_OK);
    ASSERT_EQ(tag.vt, VT_BSTR);
    EXPECT_STREQ(tag.bstrVal, L"DEVICE_1");
    // Mode 1: the call waits until the page says it closes.
    setMode(1);
    closingAddress = hart.get();
    addressPageClosed = false;
    // Started before the call because DeviceDtmAdded blocks in mode 1. It must serve messages
    // during that wait, since the timer that ends it belongs to this thread.
    SetTimer(nullptr, 0, 50, &CloseAddressPage);
    EXPECT_EQ(hart->DeviceDtmAdded(Bstr(L"DEVICE_2")), S_OK);
    EXPECT_TRUE(addressPageClosed);
    closingAddress = nullptr;
    // The journal is not cleared between the modes, so the count adds up: 1 after mode 2, 2 after
    // mode 1, and still 2 after mode 0.
    EXPECT_EQ(FrameCalls(L"IFdtUiService.OpenFunction", addressCall), 2u);
    // Mode 0: no page.
    setMode(0);
    EXPECT_EQ(hart->DeviceDtmAdded(Bstr(L"DEVICE_3")), S_OK);
    EXPECT_EQ(FrameCalls(L"IFdtUiService.OpenFunction", addressCall), 2u);

    // Opening a function in the frame: unknown, disabled, no UI service.
    VARIANT_BOOL ok = VARIANT_FALSE;
    EXPECT_EQ(container_->OpenDtmFunction(4711, &ok), E_FAIL);
    EXPECT_EQ(container_->OpenDtmFunction(3, nullptr), E_POINTER);
    ASSERT_EQ(container_->NotifyActiveXStatus(3, 0), S_OK);
    // A disabled function is no error: S_FALSE with TRUE in the flag, and the frame is not asked
    // to open anything. An unknown id is E_FAIL, and a frame without the UI service gives S_FALSE
    // as well.
    EXPECT_EQ(container_->OpenDtmFunction(3, &ok), S_FALSE);
    EXPECT_EQ(ok, VARIANT_TRUE);
    EXPECT_EQ(FrameCalls(L"IFdtUiService.OpenFunction", L"func:functionId=\"3\""), 0u);
    ASSERT_EQ(container_->NotifyActiveXStatus(3, 1), S_OK);
    EXPECT_EQ(container_->OpenDtmFunction(3, &ok), S_OK);
    EXPECT_EQ(FrameCalls(L"IFdtUiService.OpenFunction", L"func:functionId=\"3\""), 1u);
    frame_->Offer(IID_IFdtUiService, false);
    EXPECT_EQ(container_->OpenDtmFunction(3, &ok), S_FALSE);
    frame_->Offer(IID_IFdtUiService, true);
}

}  // namespace
