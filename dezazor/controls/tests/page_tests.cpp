// The pages of modemdtm.dll through COM: creation without a window, Init and
// PrepareToRelease against a recording page container and against the DTM
// itself, and the channel configuration page hosted by atl.dll with its close
// request reaching the container.
#include <windows.h>
#include <ole2.h>

#include <gtest/gtest.h>

#include <chrono>
#include <functional>
#include <string>
#include <vector>

#include "activex/AtlHost.h"
#include "axhost.h"
#include "../../../testsupport/handle_census.h"
#include "fake_controls.h"
#include "page_support.h"
#include "com/Bstr.h"
#include "com/ComPtr.h"
#include "com/Variant.h"
#include "qxFdtInterfaces.h"
#include "viDUDU_DEZAZOR.h"

namespace {

// Checks the page protocol from the caller's side: HRESULTs, output values and the calls that
// reach the container. A page is created, given an invoke id, a function call document and a DTM
// through Init, and must be taken back with PrepareToRelease before the DTM goes away. DtmDouble
// stands between page and real DTM and keeps the calls in order, so several tests end by comparing
// that list with an expected one. Other tests cover state changes, hosting in a real window and
// handle use, where the page's window and its lifetime matter more than registration.
constexpr wchar_t kProgId[] = L"qxFDT.viDuduDiviDEDu2_ChannelConfig";
constexpr wchar_t kCall[] =
    L"<?xml version=\"1.0\"?><FDT xmlns=\"x-schema:FDTFunctionCallSchema.xml\" "
    L"xmlns:func=\"x-schema:FDTFunctionSchema.xml\"><FDTFunctionCall func:functionId=\"1\"/></FDT>";
// The same document without the functionId attribute. It is still well-formed XML, so it exercises
// a different refusal from a document that does not parse.
constexpr wchar_t kCallWithoutId[] =
    L"<?xml version=\"1.0\"?><FDT xmlns=\"x-schema:FDTFunctionCallSchema.xml\"><FDTFunctionCall/></FDT>";

using axtest::PumpUntil;
using axtest::ThreadWindowCount;
using pagetest::DtmDouble;

// Creates a new DTM for each test in real_ and offers helpers for making and initialising pages.
// OLE is initialised once for the whole suite, and TearDown drops the DTM so that no in-process
// object is left when OleUninitialize runs.
class Page : public ::testing::Test {
protected:
    static void SetUpTestSuite() { ASSERT_TRUE(SUCCEEDED(OleInitialize(nullptr))); }
    static void TearDownTestSuite() { OleUninitialize(); }
    void SetUp() override { ASSERT_EQ(real_.CoCreate(CLSID_HART_DezaZOR, nullptr, CLSCTX_INPROC_SERVER), S_OK); }
    void TearDown() override { real_ = com::ComPtr<IUnknown>(); }
    IUnknown* Real() { return real_.get(); }
    com::ComPtr<IUnknown> real_;

    // Returns an empty pointer when the ProgID is not registered or the object cannot be created,
    // so callers assert on the result before using it.
    static com::ComPtr<IDtmActiveXControl> NewPage() {
        CLSID clsid{};
        com::ComPtr<IDtmActiveXControl> page;
        if (SUCCEEDED(CLSIDFromProgID(kProgId, &clsid)))
            page.CoCreate(clsid, nullptr, CLSCTX_INPROC_SERVER);
        return page;
    }
    // A null id or call is passed on as a default Bstr, which lets a test leave out one argument
    // at a time. The cast changes the pointer's type only: no QueryInterface is made, and the page
    // gets the very pointer the test supplied.
    static HRESULT Init(IDtmActiveXControl* page, const wchar_t* id, const wchar_t* call, IUnknown* dtm,
                        VARIANT_BOOL* result) {
        com::Bstr invoke = id ? com::Bstr(std::wstring_view(id)) : com::Bstr();
        com::Bstr document = call ? com::Bstr(std::wstring_view(call)) : com::Bstr();
        return page->Init(invoke, document, reinterpret_cast<IDtm*>(dtm), result);
    }
    // Takes the double instead of an interface. A null double becomes a null DTM pointer, which is
    // how the "no DTM" case is made.
    static HRESULT Init(IDtmActiveXControl* page, const wchar_t* id, const wchar_t* call, DtmDouble* dtm,
                        VARIANT_BOOL* result) {
        return Init(page, id, call, dtm ? dtm->unknown() : static_cast<IUnknown*>(nullptr), result);
    }
};

TEST_F(Page, TheProgIdOfTheFunctionListCreatesThePageWithItsInterfaces) {
    CLSID clsid{};
    ASSERT_EQ(CLSIDFromProgID(kProgId, &clsid), S_OK);
    // Ties the registry entry to the class id in the generated header; the two could otherwise
    // drift apart unnoticed.
    EXPECT_TRUE(IsEqualCLSID(clsid, CLSID_ChannelConfigCtrl));
    com::ComPtr<IDtmActiveXControl> page = NewPage();
    ASSERT_TRUE(page);
    const IID* iids[] = {&__uuidof(IqxFdtActiveX4), &__uuidof(IqxFdtActiveXInfo),
                         &__uuidof(IqxFDTParamGroupDisplayEvent), &IID_IOleObject, &IID_IOleInPlaceObject,
                         &IID_IOleInPlaceActiveObject, &IID_IViewObject2, &IID_IPersistStreamInit,
                         &IID_IQuickActivate, &__uuidof(IChannelConfigCtrl)};
    for (const IID* iid : iids) {
        com::ComPtr<IUnknown> p;
        EXPECT_EQ(page->QueryInterface(*iid, p.OutVoid()), S_OK);
    }
    // The page protocol through IDispatch with the registered type library.
    DISPID id = 0;
    LPOLESTR name = const_cast<LPOLESTR>(L"PrepareToRelease");
    EXPECT_EQ(page->GetIDsOfNames(IID_NULL, &name, 1, 0, &id), S_OK);
}

TEST_F(Page, CreationAndAnInformationRequestMakeNoWindow) {
    // Counted before the page exists, so a window made by the constructor would show up as well as
    // one made by the information request.
    const int before = ThreadWindowCount();
    com::ComPtr<IDtmActiveXControl> page = NewPage();
    ASSERT_TRUE(page);
    com::ComPtr<IqxFdtActiveXInfo> info;
    ASSERT_EQ(info.QueryFrom(page.get()), S_OK);
    com::Variant value;
    // The result is not checked, as only the side effect of creating a window is of interest here.
    info->GetActiveXInfo(com::Variant(16), &value);
    com::ComPtr<IOleWindow> window;
    ASSERT_EQ(window.QueryFrom(page.get()), S_OK);
    // Starts as a non-null dummy, so the null check below proves that the failing GetWindow
    // cleared the output itself.
    HWND w = reinterpret_cast<HWND>(1);
    EXPECT_NE(window->GetWindow(&w), S_OK);
    EXPECT_EQ(w, nullptr);
    EXPECT_EQ(ThreadWindowCount(), before);
}

TEST_F(Page, InitRegistersWithTheContainerAndPrepareToReleaseTakesItBack) {
    // Declared outside the block so that it outlives the page; its reference count can then be
    // read once the page is gone.
    DtmDouble dtm(Real());
    {
        com::ComPtr<IDtmActiveXControl> page = NewPage();
        ASSERT_TRUE(page);
        VARIANT_BOOL ok = VARIANT_FALSE;
        ASSERT_EQ(Init(page.get(), L"page-1", kCall, &dtm, &ok), S_OK);
        EXPECT_EQ(ok, VARIANT_TRUE);
        // COM guarantees a stable pointer only for IUnknown, so the page is asked for that
        // interface before it is compared with what was registered.
        com::ComPtr<IUnknown> identity;
        ASSERT_EQ(identity.QueryFrom(page.get(), IID_IUnknown), S_OK);
        EXPECT_EQ(dtm.registered, identity.get());
        // A second Init changes nothing.
        EXPECT_EQ(Init(page.get(), L"page-2", kCall, &dtm, &ok), S_FALSE);
        // The first Init left this at VARIANT_TRUE, so the refusal must have written the new
        // value.
        EXPECT_EQ(ok, VARIANT_FALSE);
        EXPECT_EQ(page->PrepareToRelease(&ok), S_OK);
        EXPECT_EQ(ok, VARIANT_TRUE);
        // After PrepareToRelease the page takes no properties.
        com::ComPtr<IqxFdtActiveX4> ax4;
        ASSERT_EQ(ax4.QueryFrom(page.get()), S_OK);
        EXPECT_EQ(ax4->SetProperty(com::Variant(9993), com::Variant(1)), S_FALSE);
        // The channel configuration page refuses a null result as an invalid argument.
        EXPECT_EQ(page->PrepareToRelease(nullptr), E_INVALIDARG);
    }
    // No entry names page-2: the second Init never got to the container, and the page is taken
    // back under its first id.
    const std::vector<std::wstring> expected = {L"register page-1 page", L"broadcast 9993 true",
                                                L"register page-1 null"};
    EXPECT_EQ(dtm.calls, expected);
    // The double starts with a count of 1, its own. Any higher number here would be a reference
    // the page failed to give back.
    EXPECT_EQ(dtm.refs(), 1u);
}

TEST_F(Page, InitRefusals) {
    struct Case {
        const char* what;
        const wchar_t* id;
        const wchar_t* call;
        bool withDtm;
        HRESULT registerAnswer;
        std::vector<std::wstring> calls;
    };
    // The expected calls show how far Init got. Missing arguments are refused before the container
    // is asked, so nothing is recorded. A container that refuses leaves nothing to undo, hence one
    // entry. A call document without a usable function id is noticed only after registration, so
    // the null registration must follow.
    const Case cases[] = {
        {"no DTM", L"p", kCall, false, S_OK, {}},
        {"no call", L"p", nullptr, true, S_OK, {}},
        {"no invoke id", nullptr, kCall, true, S_OK, {}},
        {"empty invoke id", L"", kCall, true, S_OK, {}},
        {"container refuses", L"p", kCall, true, E_NOTIMPL, {L"register p page"}},
        {"no function id", L"p", kCallWithoutId, true, S_OK, {L"register p page", L"register p null"}},
        {"call not XML", L"p", L"<FDT", true, S_OK, {L"register p page", L"register p null"}},
    };
    for (const Case& c : cases) {
        // A new double for each case, so its list holds the calls of that case alone.
        DtmDouble dtm(Real());
        dtm.registerAnswer = c.registerAnswer;
        com::ComPtr<IDtmActiveXControl> page = NewPage();
        ASSERT_TRUE(page);
        // Starts true, so that a refusal has to write VARIANT_FALSE to pass.
        VARIANT_BOOL ok = VARIANT_TRUE;
        EXPECT_EQ(Init(page.get(), c.id, c.call, c.withDtm ? &dtm : nullptr, &ok), S_FALSE) << c.what;
        EXPECT_EQ(ok, VARIANT_FALSE) << c.what;
        EXPECT_EQ(dtm.calls, c.calls) << c.what;
        // A null result pointer is refused even with good arguments. This comes after the list
        // comparison, so it cannot disturb it.
        EXPECT_EQ(Init(page.get(), L"p", kCall, &dtm, nullptr), E_INVALIDARG) << c.what;
        // A refused Init leaves the page free for a good one.
        DtmDouble second(Real());
        EXPECT_EQ(Init(page.get(), L"q", kCall, &second, &ok), S_OK) << c.what;
        // The second double is destroyed before the page, being declared later, so the page has to
        // leave it here.
        page->PrepareToRelease(&ok);
    }
}

// The steps share one page and their order matters, since the status depends on history: state 3
// before any online state leaves 0, while state 5 after state 12 gives 8.
TEST_F(Page, TheStatusFollowsTheDtmsState) {
    com::ComPtr<IDtmActiveXControl> page = NewPage();
    ASSERT_TRUE(page);
    com::ComPtr<IqxFdtActiveX4> ax4;
    ASSERT_EQ(ax4.QueryFrom(page.get()), S_OK);
    struct Step {
        long state;
        long status;
    };
    // Online gives 9; leaving it gives 8; states before online leave 0.
    const Step steps[] = {{3, 0}, {10, 0}, {12, 9}, {11, 8}, {12, 9}, {5, 8}, {12, 9}};
    for (const Step& step : steps) {
        EXPECT_EQ(ax4->OnDtmStateChanged(step.state), S_OK);
        // Set to -1 because 0 is a valid answer; an output left unwritten would otherwise pass the
        // first steps.
        long status = -1;
        EXPECT_EQ(ax4->GetActiveXStatus(&status), S_OK);
        EXPECT_EQ(status, step.status) << step.state;
    }
    VARIANT_BOOL ok = VARIANT_FALSE;
    EXPECT_EQ(page->PrepareToRelease(&ok), E_FAIL);  // never initialised: no DTM to leave
    long status = 0;
    ax4->GetActiveXStatus(&status);
    // The status was 9 after the last step. It becomes 4 although PrepareToRelease reported
    // failure, so the page counts as released either way.
    EXPECT_EQ(status, 4);
}

// Accepts both answers of the real container but demands consistency: a direct registration shows
// what the container does, and Init must have had the matching result.
TEST_F(Page, TheDtmsOwnContainerAnswersForRegistration) {
    com::ComPtr<IUnknown> dtm;
    ASSERT_EQ(dtm.CoCreate(CLSID_HART_DezaZOR, nullptr, CLSCTX_INPROC_SERVER), S_OK);
    com::ComPtr<IDtmActiveXControl> page = NewPage();
    ASSERT_TRUE(page);
    VARIANT_BOOL ok = VARIANT_FALSE;
    const HRESULT hr = Init(page.get(), L"page-dtm", kCall, dtm.get(), &ok);
    // Init succeeds exactly when the DTM's container takes the page.
    com::ComPtr<IqxFdtActiveXContainer> container;
    ASSERT_EQ(container.QueryFrom(dtm.get()), S_OK);
    com::ComPtr<IUnknown> probe;
    ASSERT_EQ(probe.QueryFrom(page.get(), IID_IUnknown), S_OK);
    const HRESULT direct = container->RegisterActiveX(com::Bstr(std::wstring_view(L"probe")), probe.get());
    if (SUCCEEDED(direct)) {
        // Takes the probe registration back, leaving only the page's own for PrepareToRelease to
        // undo.
        container->RegisterActiveX(com::Bstr(std::wstring_view(L"probe")), nullptr);
        EXPECT_EQ(hr, S_OK);
        EXPECT_EQ(ok, VARIANT_TRUE);
        EXPECT_EQ(page->PrepareToRelease(&ok), S_OK);
    } else {
        EXPECT_EQ(hr, S_FALSE);
        EXPECT_EQ(ok, VARIANT_FALSE);
    }
}

TEST_F(Page, HostedByAtlTheEscapeKeyReachesTheContainersCloseActiveX) {
    axtest::Frame frame(700, 450);
    ASSERT_NE(frame.get(), nullptr);
    // Outlives the hosted control, which calls into it until PrepareToRelease.
    DtmDouble dtm(Real());
    {
        axtest::Hosted hosted(frame.get(), kProgId, RECT{0, 0, 650, 400});
        HWND host = hosted.host();
        ASSERT_NE(host, nullptr);
        com::ComPtr<IUnknown> control(hosted.control());
        ASSERT_TRUE(control);
        com::ComPtr<IDtmActiveXControl> page;
        ASSERT_EQ(page.QueryFrom(control.get()), S_OK);
        VARIANT_BOOL ok = VARIANT_FALSE;
        ASSERT_EQ(Init(page.get(), L"hosted", kCall, &dtm, &ok), S_OK);

        com::ComPtr<IOleWindow> window;
        ASSERT_EQ(window.QueryFrom(control.get()), S_OK);
        HWND dialog = nullptr;
        ASSERT_EQ(window->GetWindow(&dialog), S_OK);
        EXPECT_TRUE(IsChild(host, dialog));
        struct Item {
            int id;
            const wchar_t* text;
        };
        const Item items[] = {{6043, L"Channel Properties"}, {6007, L"Primary Master"}, {6044, L"Preambles:"},
                              {6045, L"Max. Retries:"},      {6046, L"Max. Scan Address:"}, {1, L"OK"},
                              {6010, L"Apply"},              {6028, L"Cancel"},             {6063, L"Help"},
                              {6030, L"Communication settings can only be changed when the DTM is offline."}};
        for (const Item& item : items) {
            wchar_t text[128] = {};
            GetDlgItemTextW(dialog, item.id, text, 128);
            EXPECT_STREQ(text, item.text) << item.id;
        }
        EXPECT_TRUE(GetWindowLongW(GetDlgItem(dialog, 6008), GWL_STYLE) & ES_NUMBER);

        // Escape in the preambles field posts the close request to the page's window.
        HWND edit = GetDlgItem(dialog, 6008);
        SetFocus(edit);
        com::ComPtr<IOleInPlaceActiveObject> active;
        ASSERT_EQ(active.QueryFrom(control.get()), S_OK);
        // Built by hand and given straight to the page, as a container's message loop would do.
        // S_OK means the page consumed the key.
        MSG msg{edit, WM_KEYDOWN, VK_ESCAPE, 0, 0, {0, 0}};
        EXPECT_EQ(active->TranslateAccelerator(&msg), S_OK);
        // Registration and broadcast are already two entries, so the third is the close. Messages
        // must be pumped because the request is posted, not sent.
        EXPECT_TRUE(PumpUntil([&] { return dtm.calls.size() == 3; }));
        // A close request with a forged object is ignored.
        SendMessageW(dialog, 0x1600, 0, 0x12345678);

        // Order matters: the page leaves the DTM first, then the test drops its own interface
        // pointers, and only then is the host destroyed, so no reference here keeps the control
        // alive past its window.
        EXPECT_EQ(page->PrepareToRelease(&ok), S_OK);
        page = com::ComPtr<IDtmActiveXControl>();
        window = com::ComPtr<IOleWindow>();
        active = com::ComPtr<IOleInPlaceActiveObject>();
        control = com::ComPtr<IUnknown>();
        hosted.Destroy();
    }
    // Exactly one close entry is expected, the one from Escape; the message sent directly to the
    // dialog adds none.
    const std::vector<std::wstring> expected = {L"register hosted page", L"broadcast 9993 true", L"close hosted",
                                                L"register hosted null"};
    EXPECT_EQ(dtm.calls, expected);
}

}  // namespace

// Every page kind hosted and destroyed again and again leaves no handles. The
// outside header and footer classes the pages' dialogs name are served here:
// the system's host looks an absent class up among local servers too, and
// under Wine every such look-up keeps two registry keys of its own.
TEST_F(Page, HostingAndDestroyingEveryPageKindLeavesNoHandles) {
    const CLSID header = {0x793DE791, 0xE17D, 0x47C1, {0x8D, 0x08, 0x88, 0xCA, 0x6F, 0x8E, 0x16, 0x8D}};
    const CLSID footer = {0x0B53A1FA, 0xA4F0, 0x41E2, {0x87, 0xCA, 0xD3, 0x10, 0xC4, 0x39, 0xF2, 0x36}};
    // Both classes stay served until the test ends, covering every cycle below.
    axtest::ServedClass servedHeader(header, &pagetest::FakeOtherShape::Create);
    axtest::ServedClass servedFooter(footer, &pagetest::FakeOtherShape::Create);
    ASSERT_TRUE(servedHeader.ok() && servedFooter.ok());
    axtest::Frame frame(700, 450);
    // The driver's page needs the driver beside it (its own test program).
    const CLSID* const kinds[] = {&CLSID_ChannelConfigCtrl,  &CLSID_DeviceListCtrl,   &CLSID_GetNewAddressForDtmCtrl,
                                  &CLSID_SetDevDtmAddrCtrl, &CLSID_SetSlaveAddrCtrl, &CLSID_SetDevAndDtmAddrCtrl};
    for (const CLSID* kind : kinds) {
        // A GUID in text form takes 38 characters and a terminator, so 40 is enough. The host
        // accepts this form in place of a ProgID.
        wchar_t name[40] = {};
        StringFromGUID2(*kind, name, 40);
        SCOPED_TRACE(::testing::Message() << "page " << std::string(name, name + lstrlenW(name)));
        // The page is destroyed with hosted at the end of the scope. A failed ASSERT leaves only
        // the lambda, so the remaining cycles still run.
        auto cycle = [&] {
            axtest::Hosted hosted(frame.get(), name, RECT{0, 0, 650, 400});
            ASSERT_NE(hosted.window(), nullptr);
        };
        // Warm-up: whatever is allocated once on first use belongs in the baseline, not in the
        // difference.
        for (int i = 0; i < 3; ++i) cycle();
        const census::Handles before = census::Take();
        // Repetition makes a small leak plain: one handle lost per cycle would add 30.
        for (int i = 0; i < 30; ++i) cycle();
        const census::Handles after = census::Take();
        EXPECT_LE(after.mark, before.mark);
        // The comparison by kind runs only when the census could tell kinds apart; otherwise the
        // mark above is the sole check.
        if (after.kindsKnown) {
            EXPECT_EQ(census::Difference(before, after), L"");
        }
    }
}
