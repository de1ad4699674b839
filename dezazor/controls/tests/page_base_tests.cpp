// The page base at work on a test page hosted by atl.dll, against the real
// DTM's parameter table and translation behind a recording container: Init's
// readings of the function call and the DTM's function list, the property
// table, edit modes, validation and store paths, reals under a point and a
// comma locale, colours and markers, re-texting in two languages, tooltips,
// help, the close path and the release question.
#include <windows.h>
#include <commctrl.h>
#include <ole2.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <memory>
#include <string>
#include <vector>

#include "ValueDisplay.h"
#include "dtm_support.h"
#include "axhost.h"
#include "com/Bstr.h"
#include "com/ComPtr.h"
#include "com/Variant.h"
#include "FdtFrame.h"
#include "PageContainer.h"
#include "fake_controls.h"
#include "ui_driver.h"
#include "page_support.h"
#include "qxFdtInterfaces.h"
#include "viDUDU_DEZAZOR.h"
#include "../../../toolkit/tests/xml_test_support.h"

namespace {

using axtest::PumpUntil;
using pagetest::DtmDouble;
using pagetest::TestPage;

// The unsigned long argument gives the unsigned variant type that parameter ids need. A literal
// such as 1002L would make a signed id, which the group events refuse with E_UNEXPECTED.
com::Variant U4(unsigned long v) { return com::Variant(v); }

// Reads at most 255 characters; a longer text comes back cut.
std::wstring ItemText(HWND dialog, int id) {
    wchar_t text[256] = {};
    GetDlgItemTextW(dialog, id, text, 256);
    return text;
}

// Hosts a TestPage in a frame window shared by the suite, with a real DTM per test behind a
// DtmDouble that journals the page's calls. A test sets the static TestPage options and the
// double's switches first, then calls Open, since Init already runs inside Open. The journals are
// compared literally, so a change in the order of the page's calls shows up here.
class PageBase : public ::testing::Test {
protected:
    // OLE comes first, because the class registration and the hosting depend on it.
    static void SetUpTestSuite() {
        ASSERT_TRUE(SUCCEEDED(OleInitialize(nullptr)));
        served_ = new axtest::ServedClass(pagetest::kTestPageClsid, &TestPage::Create);
        ASSERT_TRUE(served_->ok());
        frame_ = new axtest::Frame(640, 420, L"page frame");
        typeKey_ = new pagetest::PageTypeKey();
    }
    // Reverse order of the setup; OLE is shut down only when the served class and the frame are
    // gone.
    static void TearDownTestSuite() {
        delete typeKey_;
        delete frame_;
        delete served_;
        OleUninitialize();
    }

    // A fresh DTM per test keeps stored values from leaking into the next one. The help and trace
    // records are static members of TestPage and outlive a test, so they are emptied here.
    void SetUp() override {
        ASSERT_EQ(real_.CoCreate(CLSID_HART_DezaZOR, nullptr, CLSCTX_INPROC_SERVER), S_OK);
        dtm_ = std::make_unique<DtmDouble>(real_.get());
        TestPage::helpOpened.clear();
        TestPage::traces.clear();
    }
    // The page is closed first, while the DTM it refers to still exists. The static options go
    // back to their defaults for the next test. The last line waits for the count of living pages
    // to reach 0, so a reference leaked by the page or by a test fails the test that caused it.
    void TearDown() override {
        Close();
        TestPage::nextOptions = page::PageOptions{};
        TestPage::nextMakeXml = nullptr;
        dtm_.reset();
        real_ = com::ComPtr<IUnknown>();
        EXPECT_TRUE(PumpUntil([] { return TestPage::alive == 0; }));
    }

    // Hosts a new test page and initialises it with the call.
    ::testing::AssertionResult Open(const std::wstring& call, const wchar_t* invokeId = L"page") {
        // Creates the control, collects its interfaces, calls Init and then sends the user level.
        // On failure it stops at that step but leaves the members filled, so a test of a refused
        // Init can still look at initResult_, the journal and the page object.
        hosted_ = std::make_unique<axtest::Hosted>(frame_->get(), pagetest::kTestPageName, RECT{0, 0, 600, 380});
        if (!hosted_->control()) return ::testing::AssertionFailure() << "no hosted page";
        control_ = hosted_->Query<IDtmActiveXControl>();
        ax4_ = hosted_->Query<IqxFdtActiveX4>();
        page_ = pagetest::PageOf(hosted_->control());
        dialog_ = hosted_->window();
        if (!control_ || !ax4_ || !page_ || !dialog_) return ::testing::AssertionFailure() << "page interfaces";
        com::Bstr id(invokeId);
        com::Bstr document(call);
        VARIANT_BOOL ok = VARIANT_FALSE;
        // Init has two answers: a refusal comes back as S_FALSE, which SUCCEEDED would let pass,
        // so both the exact S_OK and the result flag are compared.
        initResult_ = control_->Init(id.get(), document.get(), reinterpret_cast<IDtm*>(dtm_->unknown()), &ok);
        if (initResult_ != S_OK || ok != VARIANT_TRUE)
            return ::testing::AssertionFailure() << "Init answered " << std::hex << initResult_;
        // The user level the DTM's container sends a new page (not the locked level 1).
        if (ax4_->SetProperty(U4(9988), com::Variant(2L)) != S_OK) return ::testing::AssertionFailure() << "9988";
        return ::testing::AssertionSuccess();
    }
    // Safe to call repeatedly: without control_ the release step is skipped. Its answer is ignored
    // here, so a test that checks PrepareToRelease does so itself and may drop control_ beforehand
    // to avoid a second call. The interface pointers go before the host, and page_ is cleared
    // because it is a bare pointer that holds no reference.
    void Close() {
        if (control_) {
            VARIANT_BOOL ok = VARIANT_FALSE;
            control_->PrepareToRelease(&ok);
        }
        control_ = com::ComPtr<IDtmActiveXControl>();
        ax4_ = com::ComPtr<IqxFdtActiveX4>();
        page_ = nullptr;
        hosted_.reset();
    }

    // Takes the id as a raw variant, so a test can pass ids of other types, such as a text; the
    // overload below builds the usual unsigned id.
    HRESULT Property(const VARIANT& id, const VARIANT& value) { return ax4_->SetProperty(id, value); }
    HRESULT Property(unsigned long id, const VARIANT& value) { return ax4_->SetProperty(U4(id), value); }
    // The DTM's own value of a parameter.
    com::Variant DtmValue(unsigned long id) {
        // Asks the real DTM directly, past the page and the double, so the result shows what was
        // really stored. If the query or the call fails, the variant stays as constructed.
        com::ComPtr<IqxFdtParameterHandler4> handler;
        com::Variant v;
        if (SUCCEEDED(handler.QueryFrom(real_.get()))) handler->GetParameterValue(U4(id), &v);
        return v;
    }
    // Setting the text of an edit control makes it send EN_CHANGE to its parent, so the page sees
    // this as if the user had typed.
    void Type(int item, const wchar_t* text) { SetDlgItemTextW(dialog_, item, text); }
    // Returns the entry's state flags. Pass only ids that are in the page's map: the -1 for an
    // unknown id has every bit set, so a flag test on it would read as true.
    LONG StateOf(long id) {
        for (const CActXParInfo& e : page_->Parameters().Map())
            if (e.id == id) return e.state;
        return -1;
    }

    // The derived fixtures use these same statics. That works because the test suites run one
    // after another and each calls this class's suite setup, which fills them anew.
    static inline axtest::ServedClass* served_ = nullptr;
    static inline axtest::Frame* frame_ = nullptr;
    static inline pagetest::PageTypeKey* typeKey_ = nullptr;
    com::ComPtr<IUnknown> real_;
    std::unique_ptr<DtmDouble> dtm_;
    std::unique_ptr<axtest::Hosted> hosted_;
    com::ComPtr<IDtmActiveXControl> control_;
    com::ComPtr<IqxFdtActiveX4> ax4_;
    TestPage* page_ = nullptr;
    HWND dialog_ = nullptr;
    // Answer of the latest Init. Tests of a refused page read it, because Open itself reports only
    // success or failure.
    HRESULT initResult_ = E_FAIL;
};

// ------------------------------------------------------------ Init

constexpr wchar_t kFunctions[] =
    L"<?xml version=\"1.0\"?><FDT xmlns=\"x-schema:DTMFunctionsSchema.xml\" "
    L"xmlns:fdt=\"x-schema:FDTDataTypesSchema.xml\" xmlns:appId=\"x-schema:FDTApplicationIdSchema.xml\">"
    L"<DtmFunctions><StandardFunctions>"
    L"<StandardFunction fdt:name=\"Online\" functionId=\"5\"><appId:ApplicationId applicationId=\"fdtDiagnosis\"/>"
    L"</StandardFunction></StandardFunctions>"
    L"<Functions><FunctionGroup><appId:ApplicationId applicationId=\"fdtConfiguration\"/>"
    L"<Function fdt:name=\"Config\" functionId=\"3\"/></FunctionGroup>"
    L"<Function fdt:name=\"MainOperation\" functionId=\"7\"/>"
    L"<Function fdt:name=\"Observe\" functionId=\"6\"><appId:ApplicationId applicationId=\"fdtObserve\"/></Function>"
    L"<Function fdt:name=\"Plain\" functionId=\"8\"/>"
    L"<Function functionId=\"9\"/></Functions></DtmFunctions></FDT>";

// Runs Init against a fixed function list and checks what the page derives from it: application
// code, phase code, page mode and function name. A function's application id may stand on the
// function itself or on an enclosing group.
TEST_F(PageBase, InitReadsTheCallAndTheDtmsFunctionList) {
    struct Case {
        const char* what;
        long functionId;
        const wchar_t* phase;
        bool accepted;
        long code, phaseCode, mode;
        const wchar_t* name;
    };
    // Function 3 carries no application id, so the fdtConfiguration of its group applies and gives
    // code 4. MainOperation gets 13 although it has no application id, while Plain gets 0. The
    // phase codes are single bits: engineering 1, commissioning 2, runtime 4, service 8. The
    // diagnosis and observation functions give page mode 4, the other accepted rows 2.
    const Case cases[] = {
        {"standard function, own application id", 5, nullptr, true, 5, 0, 4, L"Online"},
        {"application id of an ancestor", 3, L"commissioning", true, 4, 2, 2, L"Config"},
        {"MainOperation without application id", 7, L"service", true, 13, 8, 2, L"MainOperation"},
        {"observation is online", 6, L"runtime", true, 8, 4, 4, L"Observe"},
        {"no application id", 8, L"engineering", true, 0, 1, 2, L"Plain"},
        {"unknown phase leaves 0", 8, L"sometime", true, 0, 0, 2, L"Plain"},
        {"function not in the list", 42, nullptr, true, 0, 0, 2, L""},
        {"listed function without a name", 9, nullptr, false, 0, 0, 0, L""},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        dtm_->functions = kFunctions;
        // One double serves all rows, so the journal has to start empty for the exact comparison
        // below.
        dtm_->calls.clear();
        ::testing::AssertionResult opened = Open(pagetest::CallFor(c.functionId, c.phase));
        if (!c.accepted) {
            EXPECT_FALSE(opened);
            // Function 9 is in the list but has no name, which makes Init refuse. The page had
            // registered by then, so the journal must show the registration being taken back with
            // a null page.
            EXPECT_EQ(initResult_, S_FALSE);
            const std::vector<std::wstring> calls = {L"register page page", L"register page null"};
            EXPECT_EQ(dtm_->calls, calls);
            // A refused page is still hosted and has to be closed before the next row opens a new
            // one.
            Close();
            continue;
        }
        ASSERT_TRUE(opened);
        EXPECT_EQ(page_->FunctionId(), c.functionId);
        EXPECT_EQ(page_->ApplicationCode(), c.code);
        EXPECT_EQ(page_->OperationPhase(), c.phaseCode);
        EXPECT_EQ(page_->PageMode(), c.mode);
        EXPECT_EQ(page_->FunctionName().View(), std::wstring_view(c.name));
        Close();
    }
}

TEST_F(PageBase, InitWithTheRealDtmsFunctionListAndManagement) {
    // The real DTM in its environment answers its function list; registration
    // goes through the management interface.
    com::ComPtr<IUnknown> env;
    ASSERT_EQ(dtmtest::DtmInEnvironment(env, false), S_OK);
    // Replaces the double from SetUp, so the page now talks to the DTM in its environment. With
    // management offered, the journal shows "add page" and "remove page" in place of the "register
    // page" lines.
    dtm_ = std::make_unique<DtmDouble>(env.get());
    dtm_->offerManagement = true;
    ASSERT_TRUE(Open(pagetest::CallFor(3)));
    EXPECT_EQ(page_->FunctionId(), 3);
    // Before InitNew the DTM lists no functions: no name, no application code.
    EXPECT_TRUE(page_->FunctionName().View().empty());
    EXPECT_EQ(page_->ApplicationCode(), 0);
    EXPECT_EQ(page_->PageMode(), 2);
    VARIANT_BOOL ok = VARIANT_FALSE;
    EXPECT_EQ(control_->PrepareToRelease(&ok), S_OK);
    EXPECT_EQ(ok, VARIANT_TRUE);
    // The first two calls belong to Init, the last to PrepareToRelease.
    const std::vector<std::wstring> calls = {L"add page 0", L"broadcast 9993 true", L"remove page"};
    EXPECT_EQ(dtm_->calls, calls);
    // Already released above; dropping the pointer keeps Close from running the release step
    // again.
    control_ = com::ComPtr<IDtmActiveXControl>();
    Close();
    // The double refers to the DTM, so it has to go before ReleaseDtm takes the DTM down.
    dtm_.reset();
    EXPECT_EQ(dtmtest::ReleaseDtm(env), S_OK);
}

// The page registers before it looks for the parameter handler. When the handler is missing, Init
// must undo both earlier steps: the registration is withdrawn with null and the invoke id is
// cleared again.
TEST_F(PageBase, InitRefusesADtmWithoutParameterHandlerAndTakesTheRegistrationBack) {
    dtm_->offerHandler = false;
    EXPECT_FALSE(Open(pagetest::CallFor(3)));
    EXPECT_EQ(initResult_, S_FALSE);
    const std::vector<std::wstring> calls = {L"register page page", L"register page null"};
    EXPECT_EQ(dtm_->calls, calls);
    EXPECT_EQ(page_->InvokeId().get(), nullptr);
}

// Switches on three departures from the default Init at once. The first call document shows two of
// them, the foreign root element and the event. The second document has no function id and shows
// the third, where the registration survives a refused Init.
TEST_F(PageBase, TheScanRangeSwitchesOfInit) {
    page::PageOptions options;
    options.keepRegistrationWithoutFunctionId = true;
    options.functionIdUnderAnyRoot = true;
    options.dtmEventInsteadOfBroadcast = true;
    // Has to be set before Open, which creates the page and runs its Init.
    TestPage::nextOptions = options;
    // Any root element; event 4 instead of the broadcast.
    dtm_->offerManagement = true;
    ASSERT_TRUE(Open(L"<Call xmlns:func=\"x\"><FDTFunctionCall func:functionId=\"8\"/></Call>"));
    EXPECT_EQ(page_->FunctionId(), 8);
    // The default Init would have written "broadcast 9993 true" as the second line.
    const std::vector<std::wstring> calls = {L"add page 0", L"event 4"};
    EXPECT_EQ(dtm_->calls, calls);
    Close();
    // Without a function id the registration and invoke id stay.
    dtm_->calls.clear();
    EXPECT_FALSE(Open(L"<FDT><FDTFunctionCall/></FDT>", L"kept"));
    EXPECT_EQ(page_->InvokeId().View(), L"kept");
    // Init is refused, yet there is neither a "remove" line nor an event: only the registration
    // was made, and it stays.
    const std::vector<std::wstring> kept = {L"add kept 0"};
    EXPECT_EQ(dtm_->calls, kept);
}

// ------------------------------------------------------------ properties

TEST_F(PageBase, PropertyTable) {
    // One page goes through the whole table, so the rows build on each other: the checks after the
    // loop read the translation folder and the help button state that the rows left behind.
    ASSERT_TRUE(Open(pagetest::CallFor(3)));
    com::Variant ui2;
    // Set by hand, because the property wants exactly VT_UI2; the row with a long value shows that
    // a signed number is refused instead of converted.
    ui2.vt = VT_UI2;
    ui2.uiVal = 4;
    com::Variant ui2Small;
    ui2Small.vt = VT_UI2;
    ui2Small.uiVal = 2;
    com::Variant folder(L"C:\\translations");
    // An id may come as text: "9995" is converted to the number and reaches the translation
    // folder. "abc" cannot be converted, and the conversion's own DISP_E_TYPEMISMATCH comes back.
    com::Variant bstrId(L"9995");
    com::Variant boolFalse(false);
    struct Case {
        const char* what;
        com::Variant id;
        com::Variant value;
        HRESULT expected;
    };
    // A wrong value type mostly gives E_INVALIDARG, but the translation folder answers S_FALSE,
    // the same as an unknown id. A change mode of 4 is dropped and still answers S_OK, so the
    // caller cannot tell it from an accepted one.
    const Case cases[] = {
        {"change mode above 3 is ignored", U4(9999), ui2, S_OK},
        {"change mode 2", U4(9999), ui2Small, S_OK},
        {"change mode of another type", U4(9999), com::Variant(1L), E_INVALIDARG},
        {"translation folder", U4(9995), folder, S_OK},
        {"translation folder of another type", U4(9995), com::Variant(5L), S_FALSE},
        {"id given as a text", bstrId, folder, S_OK},
        {"help button of another type", U4(9998), com::Variant(1L), E_INVALIDARG},
        {"help button", U4(9998), boolFalse, S_OK},
        {"private dialogs of another type", U4(10000), com::Variant(1L), E_INVALIDARG},
        {"footer value", U4(10001), ui2, S_OK},
        {"user level", U4(9988), com::Variant(2L), S_OK},
        {"state code", U4(10003), com::Variant(64L), S_OK},
        {"unknown id", U4(12345), com::Variant(1L), S_FALSE},
        {"id that is no number", com::Variant(L"abc"), com::Variant(1L), DISP_E_TYPEMISMATCH},
        {"editing allowed of another type", U4(9993), com::Variant(1L), E_INVALIDARG},
    };
    // The answers must match exactly, since S_OK and S_FALSE both count as success for SUCCEEDED.
    for (const Case& c : cases) EXPECT_EQ(Property(c.id, c.value), c.expected) << c.what;
    EXPECT_EQ(page_->TranslationFolder().View(), L"C:\\translations");
    EXPECT_FALSE(IsWindowEnabled(GetDlgItem(dialog_, page::kHelpItem)));
    EXPECT_EQ(Property(9998, com::Variant(true)), S_OK);
    EXPECT_TRUE(IsWindowEnabled(GetDlgItem(dialog_, page::kHelpItem)));
    // Editing refused: edits turn read-only, the check box is disabled.
    EXPECT_EQ(Property(9993, com::Variant(false)), S_OK);
    EXPECT_TRUE(GetWindowLongW(GetDlgItem(dialog_, pagetest::kPreambles), GWL_STYLE) & ES_READONLY);
    EXPECT_FALSE(IsWindowEnabled(GetDlgItem(dialog_, pagetest::kPrimary)));
    // The two flags are exchanged, never both set: refusing the edit turns kEditable into kParked,
    // and allowing it again turns it back. The parked flag thus remembers which entries were
    // editable.
    EXPECT_EQ(StateOf(1002) & (qxpage::kEditable | qxpage::kParked), qxpage::kParked);
    EXPECT_EQ(Property(9993, com::Variant(true)), S_OK);
    EXPECT_FALSE(GetWindowLongW(GetDlgItem(dialog_, pagetest::kPreambles), GWL_STYLE) & ES_READONLY);
    EXPECT_EQ(StateOf(1002) & (qxpage::kEditable | qxpage::kParked), qxpage::kEditable);
    // After the release step every property is refused.
    VARIANT_BOOL ok = VARIANT_FALSE;
    EXPECT_EQ(control_->PrepareToRelease(&ok), S_OK);
    // Both ids are known and the values have the right types, so S_FALSE here can only come from
    // the release step.
    EXPECT_EQ(Property(9995, folder), S_FALSE);
    EXPECT_EQ(Property(9984, com::Variant(1031L)), S_FALSE);
}

TEST_F(PageBase, ParameterNotificationsFromTheDtm) {
    ASSERT_TRUE(Open(pagetest::CallFor(3)));
    // Builds the notification's value, an array of two variants holding the id and the new value.
    // SafeArrayPutElement copies each element, so the locals may go out of scope, and the returned
    // variant owns the array.
    auto pair = [](unsigned long id, const VARIANT& value) {
        com::Variant v;
        SAFEARRAY* a = SafeArrayCreateVector(VT_VARIANT, 0, 2);
        LONG i = 0;
        com::Variant first(id);
        SafeArrayPutElement(a, &i, &first);
        i = 1;
        SafeArrayPutElement(a, &i, const_cast<VARIANT*>(&value));
        v.vt = VT_ARRAY | VT_VARIANT;
        v.parray = a;
        return v;
    };
    // A value the DTM changed is shown again from the DTM.
    com::ComPtr<IqxFdtParameterHandler4> handler;
    ASSERT_EQ(handler.QueryFrom(real_.get()), S_OK);
    com::Variant seven;
    seven.vt = VT_UI1;
    seven.bVal = 7;
    // Changes the value in the DTM behind the page's back; the edit field follows only with the
    // notification on the next line.
    ASSERT_TRUE(SUCCEEDED(handler->SetParameterValue(U4(1002), seven)));
    EXPECT_EQ(Property(9985, pair(1002, seven)), S_OK);
    EXPECT_EQ(ItemText(dialog_, pagetest::kPreambles), L"7");
    // Ids outside the map are ignored; a value of another shape is refused.
    EXPECT_EQ(Property(9985, pair(4711, seven)), S_OK);
    // A bare id instead of the pair is refused, while an unmapped id in a well-formed pair is
    // quietly accepted above.
    EXPECT_EQ(Property(9985, com::Variant(1002L)), E_UNEXPECTED);
}

// ------------------------------------------------------------ edit modes

TEST_F(PageBase, EditModes) {
    // Each row sets the page mode, the DTM status and the read-only flag, lets UpdateEditMode work
    // out the result, and compares the state flags with what the controls really show.
    ASSERT_TRUE(Open(pagetest::CallFor(3)));
    struct Case {
        const char* what;
        long mode;
        long status;
        bool readOnly;
        // Passed to UpdateEditMode. With the other settings equal, FALSE alone makes the offline
        // page of the second row uneditable.
        BOOL online;
        bool editable;
    };
    // DTM parameters (class 0): an online page locked by the DTM keeps them editable.
    const Case cases[] = {
        {"offline page, editing allowed", 2, 0, false, TRUE, true},
        {"offline page, editing refused", 2, 0, false, FALSE, false},
        {"offline page read only", 2, 0, true, TRUE, false},
        {"online page while the DTM is online", 4, 9, false, TRUE, true},
        {"online page, DTM parameters stay while not online", 4, 8, false, TRUE, true},
        {"mixed page while online", 1, 9, false, TRUE, true},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        // The mode, the status and the read-only flag are set before UpdateEditMode, because that
        // call applies them to the entries and their controls.
        page_->SetPageMode(c.mode);
        ax4_->SetActiveXStatus(c.status);
        page_->Parameters().readOnly = c.readOnly;
        EXPECT_EQ(ax4_->UpdateEditMode(c.online), S_OK);
        const LONG state = StateOf(1002);
        // An entry is either editable or parked, so exactly one of the two flags is expected in
        // each row.
        EXPECT_EQ((state & qxpage::kEditable) != 0, c.editable);
        EXPECT_EQ((state & qxpage::kParked) != 0, !c.editable);
        const bool readOnlyEdit = GetWindowLongW(GetDlgItem(dialog_, pagetest::kPreambles), GWL_STYLE) & ES_READONLY;
        // The same decision shows differently by control type: an edit field becomes read-only, so
        // its text can still be selected, and a check box is disabled.
        EXPECT_EQ(readOnlyEdit, !c.editable);
        EXPECT_EQ(IsWindowEnabled(GetDlgItem(dialog_, pagetest::kPrimary)) != FALSE, c.editable);
        // Back to editable for the next row.
        page_->SetPageMode(2);
        page_->Parameters().readOnly = false;
        ax4_->UpdateEditMode(TRUE);
    }
}

// ------------------------------------------------------------ validation and storing

TEST_F(PageBase, ValidationAndStorePaths) {
    // Follows one parameter from the typed text through validation into the DTM, then covers the
    // focus on an invalid entry, hidden entries, unmapped ids and the check box.
    ASSERT_TRUE(Open(pagetest::CallFor(3)));
    EXPECT_EQ(ItemText(dialog_, pagetest::kPreambles), L"5");
    EXPECT_EQ(ItemText(dialog_, pagetest::kRetries), L"3");
    EXPECT_EQ(ItemText(dialog_, pagetest::kDevice), L"qx VKT DezaZOR V2");
    EXPECT_EQ(IsDlgButtonChecked(dialog_, pagetest::kPrimary), BST_CHECKED);
    struct Case {
        const char* what;
        const wchar_t* typed;
        bool valid;
        HRESULT store;
        // The rows depend on their order. The second stores 20, and the later rows must leave that
        // 20 untouched, which shows that a refused text never reaches the DTM.
        long stored;  // the DTM's value afterwards
    };
    const Case cases[] = {
        {"inside the limits", L"7", true, S_OK, 7},
        {"upper limit", L"20", true, S_OK, 20},
        {"above the limit", L"25", false, S_FALSE, 20},
        {"below the limit", L"4", false, S_FALSE, 20},
        {"not a number", L"abc", false, S_FALSE, 20},
        {"empty", L"", false, S_FALSE, 20},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        Type(pagetest::kPreambles, c.typed);
        VARIANT_BOOL valid = VARIANT_TRUE;
        // The call answers S_OK for a wrong text as well; the verdict is in the out parameter and
        // in the entry's kInvalid flag.
        EXPECT_EQ(ax4_->ValidateParameterByID(1002, &valid), S_OK);
        EXPECT_EQ(valid != VARIANT_FALSE, c.valid);
        EXPECT_EQ((StateOf(1002) & qxpage::kInvalid) != 0, !c.valid);
        // A store with an invalid text answers S_FALSE and not an error, so callers have to
        // compare with S_OK.
        EXPECT_EQ(ax4_->StoreParameterToDtm(1002), c.store);
        com::Variant v = DtmValue(1002);
        com::Variant n;
        // Brought to VT_I4 so that the comparison does not depend on the DTM's own integer type.
        ASSERT_TRUE(SUCCEEDED(VariantChangeType(&n, &v, 0, VT_I4)));
        EXPECT_EQ(n.lVal, c.stored);
    }
    // The first invalid entry gets the focus and its text selected.
    Type(pagetest::kPreambles, L"99");
    VARIANT_BOOL valid = VARIANT_TRUE;
    ax4_->ValidateParameterByID(1002, &valid);
    // E_FAIL does not mean that the call went wrong: it reports that an invalid entry was found,
    // and the focus has moved to it.
    EXPECT_EQ(ax4_->FocusFirstInvalidParameter(), E_FAIL);
    EXPECT_EQ(GetFocus(), GetDlgItem(dialog_, pagetest::kPreambles));
    // Hidden entries are neither validated nor stored.
    ASSERT_EQ(ax4_->SetParameterStateByID(1003, qxpage::kEditable | qxpage::kHidden), S_OK);
    EXPECT_FALSE(IsWindowVisible(GetDlgItem(dialog_, pagetest::kRetries)));
    Type(pagetest::kRetries, L"9");
    EXPECT_EQ(ax4_->StoreParameterToDtm(1003), S_FALSE);
    // Ids outside the map.
    EXPECT_EQ(ax4_->StoreParameterToDtm(4711), E_INVALIDARG);
    EXPECT_EQ(ax4_->ValidateParameterByID(4711, &valid), E_INVALIDARG);
    // The check box goes through VT_BOOL.
    CheckDlgButton(dialog_, pagetest::kPrimary, BST_UNCHECKED);
    EXPECT_EQ(ax4_->StoreParameterToDtm(1001), S_OK);
    com::Variant primary = DtmValue(1001);
    // The type is checked too, since a number would also convert to a truth value but would not be
    // what the DTM holds.
    EXPECT_EQ(primary.vt, VT_BOOL);
    EXPECT_EQ(primary.boolVal, VARIANT_FALSE);
}

// The first change does three things that belong together: it sets the page's modified state,
// enables Apply and flags the entry that was edited.
TEST_F(PageBase, TypingMarksThePageModifiedAndEnablesApply) {
    ASSERT_TRUE(Open(pagetest::CallFor(3)));
    HWND apply = GetDlgItem(dialog_, pagetest::kApply);
    EXPECT_FALSE(IsWindowEnabled(apply));  // disabled when the DTM attached
    EXPECT_FALSE(page_->Modified());
    // The user's typing arrives as EN_CHANGE from the control.
    Type(pagetest::kPreambles, L"9");
    EXPECT_TRUE(page_->Modified());
    EXPECT_TRUE(IsWindowEnabled(apply));
    EXPECT_TRUE(StateOf(1002) & qxpage::kModified);
}

// ------------------------------------------------------------ conversions

TEST_F(PageBase, RealsUnderAPointAndACommaLocale) {
    // Writing uses two decimals and the separator of the number locale; reading takes a point or a
    // comma whatever the locale.
    ASSERT_TRUE(Open(pagetest::CallFor(3)));
    struct Case {
        LCID locale;
        double shown;
        const wchar_t* text;
        const wchar_t* typed;
        double read;
    };
    // 0.126 is rounded to 0.13. The second row types "2,5" under English and the fourth "7.75"
    // under German, and both must be read as decimal fractions, not as grouped thousands.
    const Case cases[] = {
        {MAKELCID(MAKELANGID(LANG_ENGLISH, SUBLANG_ENGLISH_US), SORT_DEFAULT), 1.5, L"1.50", L"2.25", 2.25},
        {MAKELCID(MAKELANGID(LANG_ENGLISH, SUBLANG_ENGLISH_US), SORT_DEFAULT), 0.126, L"0.13", L"2,5", 2.5},
        {MAKELCID(MAKELANGID(LANG_GERMAN, SUBLANG_GERMAN), SORT_DEFAULT), 1.5, L"1,50", L"2,25", 2.25},
        {MAKELCID(MAKELANGID(LANG_GERMAN, SUBLANG_GERMAN), SORT_DEFAULT), -3.0, L"-3,00", L"7.75", 7.75},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(::testing::Message() << c.locale << " " << c.shown);
        // Set on the page directly, so the result does not hang on the regional settings of the
        // machine running the test.
        page_->Parameters().numberLocale = c.locale;
        EXPECT_EQ(ax4_->WriteParameterDisplayByID(1004, com::Variant(c.shown)), S_OK);
        EXPECT_EQ(ItemText(dialog_, pagetest::kScanTime), c.text);
        Type(pagetest::kScanTime, c.typed);
        com::Variant value;
        EXPECT_EQ(ax4_->ReadParameterDisplayByID(1004, &value), S_OK);
        // The text comes back as a real number, ready for the DTM, not as a string.
        EXPECT_EQ(value.vt, VT_R8);
        EXPECT_DOUBLE_EQ(value.dblVal, c.read);
    }
    // Integers and texts through the entry's format; an id outside the map.
    EXPECT_EQ(ax4_->WriteParameterDisplayByID(1003, com::Variant(42L)), S_OK);
    EXPECT_EQ(ItemText(dialog_, pagetest::kRetries), L"42");
    com::Variant value;
    EXPECT_EQ(ax4_->ReadParameterDisplayByID(4711, &value), E_INVALIDARG);
}

// ------------------------------------------------------------ colours and markers

TEST_F(PageBase, ColoursAndMarkersFollowTheState) {
    // Asks the dialog for its colours as Windows does before it paints a control, and reads the
    // answer from the device context. No painting is needed.
    ASSERT_TRUE(Open(pagetest::CallFor(3)));
    // Markers are made at the first showing.
    ShowWindow(dialog_, SW_HIDE);
    // Sent by hand to trigger the making of the markers, so the test does not depend on the host
    // showing the window.
    SendMessageW(dialog_, WM_SHOWWINDOW, TRUE, 0);
    HWND marker = nullptr;
    // The marker is a window the page makes itself and has no known dialog id, so it is found
    // through the entry in the map.
    for (const CActXParInfo& e : page_->Parameters().Map())
        if (e.id == 1002) marker = e.markerWindow;
    ASSERT_NE(marker, nullptr);
    HWND edit = GetDlgItem(dialog_, pagetest::kPreambles);
    RECT editRect = axtest::ChildRect(dialog_, edit), markerRect = axtest::ChildRect(dialog_, marker);
    // The marker must start to the right of its field, or it would cover the text.
    EXPECT_GT(markerRect.left, editRect.right);

    HDC screen = GetDC(nullptr);
    // A memory context is enough: the colour messages only set attributes on it, and these are
    // read back with GetTextColor and GetBkColor.
    HDC dc = CreateCompatibleDC(screen);
    ReleaseDC(nullptr, screen);
    struct Case {
        const char* what;
        LONG state;
        COLORREF text;
        const wchar_t* mark;
    };
    // Invalid wins over modified: with both flags set, the text is red and the mark is "!", not
    // blue with "*".
    const Case cases[] = {
        {"editable", qxpage::kEditable, GetSysColor(COLOR_WINDOWTEXT), L""},
        {"editable and modified", qxpage::kEditable | qxpage::kModified, qxvd::kBlue, L"*"},
        {"editable and invalid", qxpage::kEditable | qxpage::kInvalid, qxvd::kRed, L"!"},
        {"editable, modified and invalid", qxpage::kEditable | qxpage::kModified | qxpage::kInvalid, qxvd::kRed, L"!"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        ASSERT_EQ(ax4_->SetParameterStateByID(1002, c.state), S_OK);
        // Answering WM_CTLCOLOREDIT takes two things, the colours set on the context and a
        // background brush as the result, so both are checked.
        LRESULT brush = SendMessageW(dialog_, WM_CTLCOLOREDIT, reinterpret_cast<WPARAM>(dc), reinterpret_cast<LPARAM>(edit));
        EXPECT_NE(brush, 0);
        EXPECT_EQ(GetTextColor(dc), c.text);
        EXPECT_EQ(GetBkColor(dc), GetSysColor(COLOR_WINDOW));
        SendMessageW(dialog_, WM_CTLCOLORSTATIC, reinterpret_cast<WPARAM>(dc), reinterpret_cast<LPARAM>(marker));
        wchar_t markText[8] = {};
        GetWindowTextW(marker, markText, 8);
        EXPECT_STREQ(markText, c.mark);
    }
    // An entry with bit 31 of its display flags keeps the default colours.
    ASSERT_EQ(ax4_->SetParameterStateByID(990, qxpage::kEditable | qxpage::kInvalid), S_OK);
    HWND device = GetDlgItem(dialog_, pagetest::kDevice);
    // Puts a known colour in first, since the context may still hold the red of the last row and
    // would make the next check fail without the page having done anything.
    SetTextColor(dc, RGB(1, 2, 3));
    SendMessageW(dialog_, WM_CTLCOLORSTATIC, reinterpret_cast<WPARAM>(dc), reinterpret_cast<LPARAM>(device));
    EXPECT_NE(GetTextColor(dc), qxvd::kRed);
    DeleteDC(dc);
}

// ------------------------------------------------------------ translation, tooltips and help

TEST_F(PageBase, RetextsTheDialogInTwoLanguagesAndShowsTooltips) {
    com::ComPtr<IqxFdtTranslation> translation;
    ASSERT_EQ(translation.QueryFrom(real_.get()), S_OK);
    VARIANT_BOOL loaded = VARIANT_FALSE;
    com::Bstr xml(pagetest::PageTranslationXml());
    // Loaded into the DTM before the page opens; the page holds no texts of its own and asks the
    // DTM for them.
    ASSERT_EQ(translation->LoadTranslationFile(xml.get(), &loaded), S_OK);
    ASSERT_EQ(loaded, VARIANT_TRUE);
    ASSERT_TRUE(Open(pagetest::CallFor(3)));
    // The page answers the DTM's translation.
    com::ComPtr<IqxFdtTranslation> through;
    ASSERT_EQ(through.QueryFrom(hosted_->control()), S_OK);
    // The page hands out the DTM's own object, not a wrapper, so the two pointers must be the
    // same.
    EXPECT_EQ(through.get(), translation.get());

    struct Case {
        long language;
        const wchar_t* ok;
        const wchar_t* label;
        const wchar_t* apply;
        const wchar_t* tip;
    };
    // 1031 is the Windows language id of German, 1033 that of US English. German comes first, so
    // the English row also shows that texts already replaced can be replaced again.
    const Case cases[] = {
        {1031, L"\u00dcbernehmen", L"Pr\u00e4ambeln:", L"Anwenden", L"Speichert und schlie\u00dft"},
        {1033, L"OK", L"Preambles:", L"Apply", L"Stores and closes"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.language);
        VARIANT_BOOL done = VARIANT_FALSE;
        // The order matters: the DTM has to speak the new language before property 9984 makes the
        // page fetch its texts again.
        ASSERT_EQ(translation->SetLanguageById(c.language, &done), S_OK);
        EXPECT_EQ(Property(9984, com::Variant(c.language)), S_OK);
        EXPECT_EQ(ItemText(dialog_, IDOK), c.ok);
        EXPECT_EQ(ItemText(dialog_, pagetest::kPreamblesLabel), c.label);
        EXPECT_EQ(ItemText(dialog_, pagetest::kApply), c.apply);
        HWND tip = page_->Translator().FindControlTooltip(GetDlgItem(dialog_, IDOK));
        ASSERT_NE(tip, nullptr);
        wchar_t text[128] = {};
        // The tool is identified by the control's window with an id of 0, and both must match how
        // it was added. The tooltip copies its text into the buffer that lpszText points to.
        TTTOOLINFOW tool{};
        tool.cbSize = sizeof tool;
        tool.hwnd = GetDlgItem(dialog_, IDOK);
        tool.lpszText = text;
        SendMessageW(tip, TTM_GETTEXTW, 128, reinterpret_cast<LPARAM>(&tool));
        EXPECT_STREQ(text, c.tip);
    }
    // Parameter descriptions of the DTM become the tooltips of their controls.
    com::ComPtr<IqxFdtParameterInfo> info;
    ASSERT_EQ(info.QueryFrom(real_.get()), S_OK);
    com::Variant description;
    // Attribute 0x8000 gives the description text. The expected tooltip is taken from the DTM and
    // not written out here, so the test holds whatever the description says.
    ASSERT_EQ(info->GetParameterAttribute(U4(1002), com::Variant(0x8000L), &description), S_OK);
    ASSERT_EQ(description.vt, VT_BSTR);
    HWND edit = GetDlgItem(dialog_, pagetest::kPreambles);
    HWND tip = page_->Translator().FindControlTooltip(edit);
    ASSERT_NE(tip, nullptr);
    // Read through the ANSI message, so the text is converted back to wide characters before it is
    // compared.
    char text[256] = {};
    TTTOOLINFOA tool{};
    tool.cbSize = sizeof tool;
    tool.hwnd = edit;
    tool.lpszText = text;
    SendMessageA(tip, TTM_GETTEXTA, 256, reinterpret_cast<LPARAM>(&tool));
    EXPECT_EQ(com::Bstr::FromAnsi(text).View(), com::Bstr::CopyOf(description.bstrVal).View());
    // Language 0 (the release step) drops every tooltip.
    EXPECT_EQ(page_->OnLanguageChanged(0), S_OK);
    EXPECT_EQ(page_->Translator().FindControlTooltip(edit), nullptr);
    EXPECT_EQ(page_->Translator().FindControlTooltip(GetDlgItem(dialog_, IDOK)), nullptr);
}

// The file name comes from the translation and the folder from property 9995. TestPage only
// records the path that would be opened, so no help window appears.
TEST_F(PageBase, TheHelpButtonOpensOnlyAPlainChmInTheTranslationFolder) {
    com::ComPtr<IqxFdtTranslation> translation;
    ASSERT_EQ(translation.QueryFrom(real_.get()), S_OK);
    VARIANT_BOOL loaded = VARIANT_FALSE;
    com::Bstr xml(pagetest::PageTranslationXml());
    ASSERT_EQ(translation->LoadTranslationFile(xml.get(), &loaded), S_OK);
    VARIANT_BOOL done = VARIANT_FALSE;
    // German is chosen before the page opens, which is why the expected file is page_de.chm.
    translation->SetLanguageById(1031, &done);
    ASSERT_TRUE(Open(pagetest::CallFor(3)));
    struct Case {
        const wchar_t* folder;
        std::vector<std::wstring> opened;
    };
    // A trailing backslash on the folder must not be doubled. A network share and a relative path
    // open nothing, so help comes only from a full local path.
    const Case cases[] = {
        {L"C:\\help", {L"C:\\help\\page_de.chm"}},
        {L"C:\\help\\", {L"C:\\help\\page_de.chm"}},
        {L"\\\\server\\share", {}},
        {L"relative", {}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(::testing::Message() << std::string(c.folder, c.folder + wcslen(c.folder)));
        TestPage::helpOpened.clear();
        ASSERT_EQ(Property(9995, com::Variant(c.folder)), S_OK);
        ASSERT_EQ(Property(9998, com::Variant(true)), S_OK);
        // Sent as the button would send it. SendMessageW returns after the page has handled the
        // click, so the record can be read at once.
        SendMessageW(dialog_, WM_COMMAND, MAKEWPARAM(page::kHelpItem, BN_CLICKED),
                     reinterpret_cast<LPARAM>(GetDlgItem(dialog_, page::kHelpItem)));
        EXPECT_EQ(TestPage::helpOpened, c.opened);
    }
}

// ------------------------------------------------------------ close path and release

TEST_F(PageBase, EscapeAndTheCloseMessageReachTheContainer) {
    ASSERT_TRUE(Open(pagetest::CallFor(3), L"closing"));
    HWND edit = GetDlgItem(dialog_, pagetest::kRetries);
    // Escape is handled for the field that has the focus, so one of the page's fields gets it
    // first.
    SetFocus(edit);
    auto active = hosted_->Query<IOleInPlaceActiveObject>();
    ASSERT_TRUE(active);
    // The key is handed to the in-place object the way a container's message loop does. S_OK means
    // the page has consumed it.
    MSG msg{edit, WM_KEYDOWN, VK_ESCAPE, 0, 0, {0, 0}};
    EXPECT_EQ(active->TranslateAccelerator(&msg), S_OK);
    // The close request travels through the message queue, so messages have to be pumped. It is
    // the third journal entry, after the two from opening the page.
    EXPECT_TRUE(PumpUntil([&] { return dtm_->calls.size() == 3; }));
    EXPECT_EQ(dtm_->calls.back(), L"close closing");
    // Forged objects in lParam are ignored; the page's own request is served.
    SendMessageW(dialog_, 0x1600, 0, 0x12345678);
    SendMessageW(dialog_, 0x1600, 0, 0);
    // Neither message may add an entry, whether lParam holds an arbitrary number or 0.
    EXPECT_EQ(dtm_->calls.size(), 3u);
    // The page's own request takes the same way through the queue and adds the fourth entry.
    EXPECT_TRUE(page_->RequestClose());
    EXPECT_TRUE(PumpUntil([&] { return dtm_->calls.size() == 4; }));
    EXPECT_EQ(dtm_->calls.back(), L"close closing");
}

// While the DTM is online and a transfer is pending, PrepareToRelease asks the user first. Yes
// sends the transfer event, No releases without it, and Cancel keeps the page open.
TEST_F(PageBase, ReleaseAsksAboutPendingTransfersOnlyWhileOnline) {
    struct Case {
        const char* what;
        long state;
        bool upload;
        long answer;
        HRESULT result;
        std::vector<long> events;
        bool asked;
    };
    // The answers are the Windows button codes: 2 Cancel, 6 Yes, 7 No. Event 49 goes with an
    // upload and 50 with a download. States 12 and 9 count as online, state 8 does not, so the
    // last row is released without a question although its answer is prepared.
    const Case cases[] = {
        {"online, upload pending, cancel", 12, true, 2, S_FALSE, {}, true},
        {"online, upload pending, yes", 12, true, 6, S_OK, {49}, true},
        {"online, download pending, yes", 9, false, 6, S_OK, {50}, true},
        {"online, download pending, no", 12, false, 7, S_OK, {}, true},
        {"offline, upload pending", 8, true, 6, S_OK, {}, false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        dtm_->calls.clear();
        dtm_->events.clear();
        dtm_->messageAnswer = c.answer;
        ASSERT_TRUE(Open(pagetest::CallFor(3)));
        ax4_->OnDtmStateChanged(c.state);
        // The download flag comes first, the upload flag second, so exactly one transfer is
        // pending in each row.
        page_->SetPending(!c.upload, c.upload);
        VARIANT_BOOL ok = VARIANT_FALSE;
        EXPECT_EQ(control_->PrepareToRelease(&ok), c.result);
        EXPECT_EQ(ok != VARIANT_FALSE, c.result == S_OK);
        EXPECT_EQ(dtm_->events, c.events);
        bool asked = false;
        for (const std::wstring& call : dtm_->calls) {
            if (call.rfind(L"ask ", 0) != 0) continue;
            asked = true;
            EXPECT_NE(call.find(c.upload ? L"Upload Parameters" : L"Download Parameters"), std::wstring::npos);
            // 35 is 0x23: Yes, No and Cancel buttons (3) with the question icon (0x20).
            EXPECT_NE(call.find(L"| 35"), std::wstring::npos);
        }
        EXPECT_EQ(asked, c.asked);
        if (c.result != S_OK) {
            // After Cancel the page is still open. With nothing pending the second release needs
            // no question, so the page can be closed before the next row.
            page_->SetPending(false, false);
            EXPECT_EQ(control_->PrepareToRelease(&ok), S_OK);
        }
        control_ = com::ComPtr<IDtmActiveXControl>();
        Close();
    }
}

// The scan-range control's question about a pending transfer has "No" as
// its default button.
TEST_F(PageBase, TheScanRangeQuestionDefaultsToNo) {
    TestPage::nextOptions = page::OptionsFor<ScanRangeToolkitTraits>();
    // 7 is the No button, so the release goes on without starting the upload.
    dtm_->messageAnswer = 7;
    ASSERT_TRUE(Open(pagetest::CallFor(3)));
    ax4_->OnDtmStateChanged(12);
    page_->SetPending(false, true);
    VARIANT_BOOL ok = VARIANT_FALSE;
    EXPECT_EQ(control_->PrepareToRelease(&ok), S_OK);
    const auto asked = std::find_if(dtm_->calls.begin(), dtm_->calls.end(),
                                    [](const std::wstring& c) { return c.rfind(L"ask ", 0) == 0; });
    ASSERT_NE(asked, dtm_->calls.end());
    // 0x123 is the 0x23 of the ordinary question plus 0x100, which makes the second button the
    // default. With Yes, No and Cancel that button is No.
    EXPECT_NE(asked->find(L"| 291"), std::wstring::npos) << *asked;  // 0x123
    control_ = com::ComPtr<IDtmActiveXControl>();
}

// The page's XML handler reads its own build's schema key: a schema folder
// stored only under the DTM's key serves the DTM's pages, not a page built
// with the scan-range control's choices.
TEST_F(PageBase, TheXmlHandlerReadsOnlyItsOwnBuildsSchemaKey) {
    constexpr wchar_t kToolkitKey[] = L"Software\\Morvane Technologies\\_qx FDT Toolkit";
    HKEY existing = nullptr;
    // The test writes below this key and deletes the whole tree at the end, so it must not run
    // where the key already exists.
    ASSERT_NE(RegOpenKeyExW(HKEY_LOCAL_MACHINE, kToolkitKey, 0, KEY_READ, &existing), ERROR_SUCCESS)
        << "a real installation's key is present";
    xmltest::TempFolder folder;
    // Only one of the five schemas is written. A page that finds the folder therefore misses 4,
    // and one that does not find it misses all 5, so the count tells which key was read.
    folder.WriteFile(L"FDTDataTypesSchema.xml", xmltest::FixtureSchema("FDTDataTypesSchema.xml"));
    HKEY key = nullptr;
    ASSERT_EQ(RegCreateKeyExW(HKEY_LOCAL_MACHINE, DtmToolkitTraits::schemaPathsKey, 0, nullptr, 0, KEY_WRITE, nullptr,
                              &key, nullptr),
              ERROR_SUCCESS);
    // The size is in bytes and includes the terminating null, as REG_SZ requires. For a path of 20
    // characters that is 42.
    RegSetValueExW(key, L"value0", 0, REG_SZ, reinterpret_cast<const BYTE*>(folder.path().c_str()),
                   static_cast<DWORD>((folder.path().size() + 1) * sizeof(wchar_t)));
    RegCloseKey(key);
    struct Case {
        const char* what;
        std::unique_ptr<page::PageXml> (*makeXml)(page::CDtmPage&);
        size_t missing;  // of the five schemas
    };
    const Case cases[] = {
        {"the DTM's pages", &page::MakePageXml<DtmToolkitTraits>, 4},
        {"the scan-range control's choices", &page::MakePageXml<ScanRangeToolkitTraits>, 5},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        // Set before Open, so the page about to be created gets this row's XML handler.
        TestPage::nextMakeXml = c.makeXml;
        ASSERT_TRUE(Open(pagetest::CallFor(3)));
        // Drops what opening the page traced, so that only the schema messages caused by property
        // 9992 are counted.
        TestPage::traces.clear();
        EXPECT_EQ(Property(9992, com::Variant(L"")), S_OK);
        // A schema that cannot be loaded leaves one such trace, so the number of traces is the
        // number of missing schemas.
        const size_t missing = static_cast<size_t>(
            std::count_if(TestPage::traces.begin(), TestPage::traces.end(), [](const std::wstring& t) {
                return t.find(L"Problems while loading schema") != std::wstring::npos;
            }));
        EXPECT_EQ(missing, c.missing);
        Close();
    }
    RegDeleteTreeW(HKEY_LOCAL_MACHINE, kToolkitKey);
}

// ------------------------------------------------------------ information and group events

TEST_F(PageBase, InformationWithoutAWindowCreatesNone) {
    // Counts the thread's windows before and after, so a window made just to answer a question
    // about the page would be noticed.
    const int before = axtest::ThreadWindowCount();
    com::ComPtr<IqxFdtActiveXInfo> info;
    // Created directly, without a host and without Init: the information has to be available from
    // the bare object.
    ASSERT_EQ(info.CoCreate(pagetest::kTestPageClsid, nullptr, CLSCTX_INPROC_SERVER), S_OK);
    com::Variant ids;
    ASSERT_EQ(info->GetActiveXInfo(com::Variant(16L), &ids), S_OK);
    ASSERT_EQ(ids.vt, VT_ARRAY | VT_UI4);
    std::vector<ULONG> got;
    // Starting at 0 and -1 leaves the loop empty if the bounds cannot be read. The upper bound is
    // inclusive.
    LONG lo = 0, hi = -1;
    SafeArrayGetLBound(ids.parray, 1, &lo);
    SafeArrayGetUBound(ids.parray, 1, &hi);
    for (LONG i = lo; i <= hi; ++i) {
        ULONG v = 0;
        SafeArrayGetElement(ids.parray, &i, &v);
        got.push_back(v);
    }
    // The ids come in the order of the page's map, not sorted, so the comparison also fixes that
    // order.
    EXPECT_EQ(got, (std::vector<ULONG>{1002, 1003, 1001, 1004, 990}));
    com::Variant call;
    EXPECT_EQ(info->GetActiveXInfo(com::Variant(1L), &call), S_OK);
    EXPECT_EQ(call.vt, VT_BSTR);
    com::Variant other;
    EXPECT_EQ(info->GetActiveXInfo(com::Variant(7L), &other), S_FALSE);
    EXPECT_EQ(info->CheckActiveXValue(com::Variant(16L), com::Variant()), S_FALSE);
    EXPECT_EQ(axtest::ThreadWindowCount(), before);
    info = com::ComPtr<IqxFdtActiveXInfo>();
}

TEST_F(PageBase, GroupEventsOfDisplayControls) {
    ASSERT_TRUE(Open(pagetest::CallFor(3)));
    com::ComPtr<IqxFDTParamGroupDisplayEvent> events;
    ASSERT_EQ(events.QueryFrom(hosted_->control()), S_OK);
    // The parameters are flat copies of the caller's variants. That is enough, because
    // SafeArrayPutElement makes its own copies while the caller's are still alive.
    auto pair = [](VARIANT first, VARIANT second) {
        com::Variant v;
        SAFEARRAY* a = SafeArrayCreateVector(VT_VARIANT, 0, 2);
        LONG i = 0;
        SafeArrayPutElement(a, &i, &first);
        i = 1;
        SafeArrayPutElement(a, &i, &second);
        v.vt = VT_ARRAY | VT_VARIANT;
        v.parray = a;
        return v;
    };
    com::Variant shortArray;
    // Has the right type but one element where the pair needs two, so the page must check the
    // bounds before it reads the value.
    shortArray.vt = VT_ARRAY | VT_VARIANT;
    shortArray.parray = SafeArrayCreateVector(VT_VARIANT, 0, 1);
    com::Variant nullArray;
    nullArray.vt = VT_ARRAY | VT_VARIANT;
    // Typed as an array but without one, which is told apart from a wrong shape by E_POINTER.
    nullArray.parray = nullptr;
    struct Case {
        const char* what;
        long control;
        long kind;
        com::Variant data;
        HRESULT expected;
    };
    // Kind 3 checks that the control belongs to the entry: 1002 sent from the retries control
    // gives E_FAIL. Kind 4 insists on an unsigned id, so the same number as a signed long is
    // refused. Unknown kinds are accepted and ignored.
    const Case cases[] = {
        {"kind 2", pagetest::kPreambles, 2, U4(1002), S_OK},
        {"kind 2 of another type", pagetest::kPreambles, 2, com::Variant(1L), E_UNEXPECTED},
        {"kind 3 validates the entry", pagetest::kPreambles, 3, U4(1002), S_OK},
        {"kind 3 of another control", pagetest::kRetries, 3, U4(1002), E_FAIL},
        {"kind 4 writes the value", pagetest::kPreambles, 4, pair(U4(1002), com::Variant(12L)), S_OK},
        {"kind 4 with a signed id", pagetest::kPreambles, 4, pair(com::Variant(1002L), com::Variant(12L)), E_UNEXPECTED},
        {"kind 4 with one element", pagetest::kPreambles, 4, shortArray, E_UNEXPECTED},
        {"kind 4 without array", pagetest::kPreambles, 4, nullArray, E_POINTER},
        {"other kinds", pagetest::kPreambles, 9, U4(1), S_OK},
    };
    for (const Case& c : cases) EXPECT_EQ(events->OnParamGroupEvent(c.control, c.kind, c.data), c.expected) << c.what;
    // The field showed the DTM's value before; the 12 comes from the one kind 4 row that was
    // accepted.
    EXPECT_EQ(ItemText(dialog_, pagetest::kPreambles), L"12");
}

}  // namespace

// ------------------------------------------------------------ outside controls through their adapters

namespace {

// The same fixture with the recording controls in the dialog. Registering their classes for the
// whole suite lets the hosting create them as it would the real ones.
class OutsideControls : public PageBase {
protected:
    // The base goes first because it starts OLE, which the registrations need; for the same reason
    // it goes last in the teardown.
    static void SetUpTestSuite() {
        PageBase::SetUpTestSuite();
        display_ = new axtest::ServedClass(CLSID_TestParameterDisplay, &pagetest::FakeDisplay::Create);
        footer_ = new axtest::ServedClass(CLSID_TestFooter, &pagetest::FakeFooter::Create);
        other_ = new axtest::ServedClass(CLSID_TestOtherShape, &pagetest::FakeOtherShape::Create);
    }
    static void TearDownTestSuite() {
        delete display_;
        delete footer_;
        delete other_;
        PageBase::TearDownTestSuite();
    }
    void SetUp() override {
        PageBase::SetUp();
        // A static switch read when a page is made, so it has to be set before Open. TearDown sets
        // it back, or the pages of other suites would get these controls too.
        TestPage::withOutsideControls = true;
        pagetest::OutsideCalls().clear();
    }
    void TearDown() override {
        PageBase::TearDown();
        TestPage::withOutsideControls = false;
    }
    // Compares whole lines, arguments included, so a call with another value does not count.
    static bool Has(const std::wstring& call) {
        for (const std::wstring& c : pagetest::OutsideCalls())
            if (c == call) return true;
        return false;
    }
    static inline axtest::ServedClass* display_ = nullptr;
    static inline axtest::ServedClass* footer_ = nullptr;
    static inline axtest::ServedClass* other_ = nullptr;
};

TEST_F(OutsideControls, TheHeaderIsBoundAndShownThroughItsAdapter) {
    ASSERT_TRUE(Open(pagetest::CallFor(3)));
    // Bound in map order when the DTM attached, then loaded.
    const std::vector<std::wstring> binding = {
        L"display SetParameterHandler handler", L"display SetOwner 5027 page", L"display BindParameter 990 Device %s",
        L"display SetParameterHandler handler", L"display SetOwner 5027 page",
        L"display BindParameter 991 DeviceType %s"};
    // A reference to the live list, not a copy: it also shows the calls made further down.
    const auto& calls = pagetest::OutsideCalls();
    auto first = std::find(calls.begin(), calls.end(), binding.front());
    ASSERT_NE(first, calls.end());
    // Makes sure that enough calls follow the first one; otherwise the range built on the next
    // line would run past the end of the list.
    ASSERT_LE(binding.size(), static_cast<size_t>(calls.end() - first));
    EXPECT_EQ(std::vector<std::wstring>(first, first + static_cast<long>(binding.size())), binding);
    EXPECT_TRUE(Has(L"display ShowValue 990 qx VKT DezaZOR V2"));
    EXPECT_TRUE(Has(L"display ShowValue 991 HART"));
    // The control gets the page's complete state flags as a number, the same value StateOf reads
    // from the map.
    EXPECT_TRUE(Has(L"display SetValueState 990 " + std::to_wstring(StateOf(990))));
    // Reading goes through the control; the first invalid entry is asked there.
    com::Variant value;
    EXPECT_EQ(ax4_->ReadParameterDisplayByID(991, &value), S_OK);
    EXPECT_EQ(value.vt, VT_BSTR);
    EXPECT_TRUE(Has(L"display GetValue 991"));
    ASSERT_EQ(ax4_->SetParameterStateByID(990, qxpage::kEditable | qxpage::kInvalid), S_OK);
    EXPECT_EQ(ax4_->FocusFirstInvalidParameter(), E_FAIL);
    // The page cannot judge the content of an outside control, so it asks the control about the
    // entry.
    EXPECT_TRUE(Has(L"display HasInvalidValue 1 990"));
    // A control that does not answer the display interface is a plain window.
    EXPECT_EQ(ax4_->WriteParameterDisplayByID(1003, com::Variant(4L)), S_OK);
    // Entry 1003 has been written just above. Had the page treated the unfamiliar control as a
    // display, its ShowValue would have left a line starting with "other".
    for (const std::wstring& c : calls) EXPECT_EQ(c.find(L"other "), std::wstring::npos) << std::string(c.begin(), c.end());
    // The release step unbinds every display entry.
    pagetest::OutsideCalls().clear();
    VARIANT_BOOL ok = VARIANT_FALSE;
    EXPECT_EQ(control_->PrepareToRelease(&ok), S_OK);
    // Two identical lines, one for each of the display entries 990 and 991.
    const std::vector<std::wstring> unbound = {L"display Unbind 0", L"display Unbind 0"};
    EXPECT_EQ(pagetest::OutsideCalls(), unbound);
}

TEST_F(OutsideControls, TheFooterGetsItsSwitchesStatesAndTranslation) {
    ASSERT_TRUE(Open(pagetest::CallFor(3)));
    // The page mode went to the footer when the DTM attached.
    EXPECT_TRUE(Has(L"footer SetState 6 2"));
    EXPECT_TRUE(Has(L"footer SetState 3 1"));
    EXPECT_TRUE(Has(L"footer Option1 0"));
    EXPECT_TRUE(Has(L"footer Translate translation"));
    pagetest::OutsideCalls().clear();
    struct Case {
        const char* what;
        unsigned long id;
        com::Variant value;
        std::vector<std::wstring> calls;
    };
    com::Variant three;
    three.vt = VT_UI2;
    three.uiVal = 3;
    // Each property goes to its own footer item: the change mode to 4, the private dialogs to 5.
    // The footer value and the user level answer S_OK but reach the footer only when its options
    // ask for them, so these rows expect no call.
    const Case cases[] = {
        {"change mode", 9999, three, {L"footer SetState 4 3"}},
        {"private dialogs", 10000, com::Variant(true), {L"footer SetState 5 1"}},
        {"footer value without its option", 10001, three, {}},
        {"user level without its option", 9988, com::Variant(2L), {}},
        {"language", 9984, com::Variant(1031L), {L"footer Translate translation"}},
    };
    for (const Case& c : cases) {
        pagetest::OutsideCalls().clear();
        EXPECT_EQ(Property(c.id, c.value), S_OK) << c.what;
        EXPECT_EQ(pagetest::OutsideCalls(), c.calls) << c.what;
    }
    pagetest::OutsideCalls().clear();
    EXPECT_EQ(ax4_->OnDtmStateChanged(12), S_OK);
    // One state change updates two footer items, in this order.
    const std::vector<std::wstring> online = {L"footer SetState 1 2", L"footer SetState 2 2"};
    EXPECT_EQ(pagetest::OutsideCalls(), online);
    // 0x300 is 256 plus 512. Bit 256 lets the footer value through and bit 512 the user level, and
    // the same number then serves as the item in SetState, hence "256 3" and "512 2".
    page_->SetFooter(0x300);
    pagetest::OutsideCalls().clear();
    EXPECT_EQ(Property(10001, three), S_OK);
    EXPECT_EQ(Property(9988, com::Variant(2L)), S_OK);
    const std::vector<std::wstring> options = {L"footer SetState 256 3", L"footer SetState 512 2"};
    EXPECT_EQ(pagetest::OutsideCalls(), options);
}

}  // namespace

namespace {

// A method is called only if the type information confirms its name and its argument kinds. This
// keeps the page from calling a control of another build with the wrong arguments.
TEST_F(OutsideControls, MethodsAreCheckedAgainstTheControlsTypeInformation) {
    com::ComPtr<IUnknown> other;
    ASSERT_EQ(other.CoCreate(CLSID_TestOtherShape, nullptr, CLSCTX_INPROC_SERVER), S_OK);
    qxpage::CheckedInterface itf;
    // The display interface is in the control's library, but the control does not answer it.
    EXPECT_FALSE(itf.Bind(other.get(), qxpage::kDisplayControlIid));
    EXPECT_EQ(qxpage::MakeDisplayControlAdapter(other.get()), nullptr);
    EXPECT_EQ(qxpage::FooterAdapter::Make(other.get()), nullptr);
    ASSERT_TRUE(itf.Bind(other.get(), IID_ITestOtherShape));
    MEMBERID id = 0;
    constexpr qxpage::ArgKind displayShape[] = {qxpage::ArgKind::Long, qxpage::ArgKind::Variant};
    constexpr qxpage::ArgKind ownShape[] = {qxpage::ArgKind::Text};
    // The name exists, but the control takes one text and not a number with a value, so the search
    // must fail. The same name with the right shape is found below.
    EXPECT_FALSE(itf.FindByName(L"ShowValue", displayShape, &id));
    EXPECT_FALSE(itf.FindByName(L"Missing", ownShape, &id));
    EXPECT_FALSE(itf.FindAt(1, ownShape, &id));
    ASSERT_TRUE(itf.FindByName(L"ShowValue", ownShape, &id));
    pagetest::OutsideCalls().clear();
    com::Bstr text(L"through the type information");
    // A bare VARIANT that only borrows the string. It must not be cleared, since the com::Bstr
    // above frees the text.
    VARIANT arg;
    VariantInit(&arg);
    arg.vt = VT_BSTR;
    arg.bstrVal = text.get();
    EXPECT_EQ(itf.Call(id, std::span<VARIANT>(&arg, 1)), S_OK);
    // The line proves that the call reached the real method with its argument intact, although it
    // went only through the member id.
    const std::vector<std::wstring> calls = {L"other ShowValue through the type information"};
    EXPECT_EQ(pagetest::OutsideCalls(), calls);
    // A plain object without type information gets no adapter.
    DtmDouble plain;
    EXPECT_EQ(qxpage::MakeDisplayControlAdapter(plain.unknown()), nullptr);
}

}  // namespace

// ------------------------------------------------------------ in the test frame, driven by the DTM's page container

namespace {

// Puts the DTM's real page container between the page and a test frame, where the other fixtures
// only journal the calls in the double.
class FramedPage : public PageBase {
protected:
    void SetUp() override {
        PageBase::SetUp();
        frame_ = fdtframe::Frame::Create();
        // Built from the outside in: the host needs the frame and the container needs the host.
        // The double then gets the container and the frame, all before a page is opened.
        host_ = std::make_unique<pagetest::FrameHost>(frame_);
        container_ = std::make_unique<dtm::PageContainer>(*host_);
        dtm_->container = container_.get();
        dtm_->offerManagement = true;
        dtm_->frame = static_cast<IFdtContainer*>(frame_);
    }
    // The page is closed while the container it is registered with still exists. The container
    // goes before the host it refers to, and the frame is released last, after the base has
    // dropped the double.
    void TearDown() override {
        Close();
        container_.reset();
        host_.reset();
        PageBase::TearDown();
        if (frame_) frame_->Release();
        frame_ = nullptr;
    }
    bool FrameClosed(const std::wstring& invokeId) {
        // Looks for the close request with this invoke id in the frame's journal, so closing
        // another page would not count.
        for (const fdtframe::Call& c : frame_->Journal())
            if (c.method == L"IFdtUiService.CloseFunction" && c.args == invokeId) return true;
        return false;
    }

    // Hides the static frame_ of the base class. Open still uses the base's window frame to host
    // the page, while the code in this class means the FDT frame.
    fdtframe::Frame* frame_ = nullptr;
    std::unique_ptr<pagetest::FrameHost> host_;
    std::unique_ptr<dtm::PageContainer> container_;
};

TEST_F(FramedPage, TheContainerTakesThePageAndTheFrameClosesIt) {
    ASSERT_TRUE(Open(pagetest::CallFor(3), L"framed"));
    EXPECT_EQ(container_->Count(), 1u);
    // The 3 is the function id from the call document, so the container has read the page's
    // function.
    EXPECT_EQ(host_->calls.front(), L"started 3");
    // The container told the page the translation folder and the DTM's state.
    EXPECT_EQ(page_->TranslationFolder().View(), L"C:\\");
    // The page is told of state 12 by the container and not by the test, which shows that the
    // container passes states on.
    EXPECT_EQ(container_->SetDtmState(12), S_OK);
    EXPECT_EQ(page_->Status(), page::kStatusOnline);
    // Escape in a field: the close request reaches the frame through the container.
    HWND edit = GetDlgItem(dialog_, pagetest::kPreambles);
    SetFocus(edit);
    auto active = hosted_->Query<IOleInPlaceActiveObject>();
    ASSERT_TRUE(active);
    MSG msg{edit, WM_KEYDOWN, VK_ESCAPE, 0, 0, {0, 0}};
    EXPECT_EQ(active->TranslateAccelerator(&msg), S_OK);
    // The request is queued by the page and then goes through the container to the frame, so it is
    // waited for and not expected at once.
    EXPECT_TRUE(PumpUntil([&] { return FrameClosed(L"framed"); }));
    EXPECT_TRUE(frame_->AllOnFrameThread());
    // The frame then releases the page: the container lets it go.
    VARIANT_BOOL ok = VARIANT_FALSE;
    // The close request alone does not remove the page. Only this release step takes it out of the
    // container, and the host hears of it last.
    EXPECT_EQ(control_->PrepareToRelease(&ok), S_OK);
    EXPECT_EQ(container_->Count(), 0u);
    EXPECT_EQ(host_->calls.back(), L"closed framed");
}

// The screenshot of a page in the test frame (under Xvfb; skipped headless).
TEST_F(FramedPage, Screenshot) {
    wchar_t display[64] = {};
    // An empty DISPLAY variable cannot be told from a missing one here; both give 0 and skip the
    // test.
    if (GetEnvironmentVariableW(L"DISPLAY", display, 64) == 0) GTEST_SKIP() << "no X display";
    ASSERT_TRUE(Open(pagetest::CallFor(3), L"shown"));
    container_->SetDtmState(7);
    // A value the user typed wrong, marked by its state colour and marker.
    Type(pagetest::kRetries, L"250");
    VARIANT_BOOL valid = VARIANT_TRUE;
    // 250 lies outside the limits of the parameter, so the validation marks the entry and the
    // picture shows the red text with its marker.
    ax4_->ValidateParameterByID(1003, &valid);
    EXPECT_EQ(valid, VARIANT_FALSE);
    HWND top = GetAncestor(dialog_, GA_ROOT);
    SetWindowTextW(top, L"Test page in the test frame");
    RedrawWindow(top, nullptr, nullptr, RDW_INVALIDATE | RDW_UPDATENOW | RDW_ALLCHILDREN);
    // The condition is never true, so this simply pumps messages for 300 ms and lets the windows
    // finish painting before the picture is taken.
    PumpUntil([] { return false; }, std::chrono::milliseconds(300));
    wchar_t exe[MAX_PATH] = {};
    GetModuleFileNameW(nullptr, exe, MAX_PATH);
    std::wstring folder(exe);
    folder = folder.substr(0, folder.find_last_of(L"\\/")) + L"\\modemdtm_page_shots";
    CreateDirectoryW(folder.c_str(), nullptr);
    const std::wstring path = folder + L"\\test_page_in_frame.png";
    // Removes the picture of an earlier run, so the file found below must come from this one.
    DeleteFileW(path.c_str());
    ASSERT_TRUE(uitest::Screenshot(top, path));
    WIN32_FILE_ATTRIBUTE_DATA data{};
    ASSERT_TRUE(GetFileAttributesExW(path.c_str(), GetFileExInfoStandard, &data));
    // A low bound that only rules out an empty or broken file; the content of the picture is not
    // compared.
    EXPECT_GT(data.nFileSizeLow, 1000u);
}

}  // namespace
