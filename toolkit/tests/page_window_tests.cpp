// Page translation, tooltips, help file and state colours on a real (hidden)
// dialog: re-texting in two languages from a localization document, tooltips
// from the document and from parameter descriptions, and colours set into a
// memory device context by the colour handler.
#include <windows.h>
#include <commctrl.h>

#include <gtest/gtest.h>

#include <map>
#include <string>
#include <vector>

#include "../../platform/com/Bstr.h"
#include "../../platform/com/Variant.h"
#include "PageTranslation.h"
#include "ValueDisplay.h"
#include "translation_fixture.h"

namespace {

// Must stay the same GUID as the text in kPageKey. The page reports this constant through
// PageClassId, while the suite registers the class name under that text key, so changing only one
// of them breaks the type lookup that GetControlUserType is tested for.
const CLSID kPageClsid = {0x6A0B1C2D, 0x4E5F, 0x4A6B, {0x8C, 0x7D, 0x9E, 0x0F, 0x1A, 0x2B, 0x3C, 0x4D}};
constexpr const wchar_t* kPageKey = L"CLSID\\{6A0B1C2D-4E5F-4A6B-8C7D-9E0F1A2B3C4D}";
// Written as the default value of the registry key and repeated as the classname attribute in
// PageXml. The help file, text and tooltip tests need both spellings to be equal.
constexpr const wchar_t* kPageType = L"Test Page Control";

// Each Control node sets up one case: resId 1 is IDOK, IDC_Label can be found only by name, 1005
// has a node by id and another by its name IDC_Edit, 1006 holds the XPath of its own Text node,
// and 1007 names a picture that is not on disk. The spaces around the equals sign in the 1006 text
// count, because the test depends on an exact match with the path. The raw literal ends at the
// first closing parenthesis followed by a quote, so that pair must not appear in the XML.
std::string PageXml() {
    return R"(<?xml version="1.0" encoding="utf-8"?>
<localization>
  <general><languages><language lcid="1033" code="en"/><language lcid="1031" code="de"/></languages></general>
  <ActiveXList>
    <ActiveX classname="Test Page Control">
      <HelpFile><locale code="en">page_en.chm</locale><locale code="de">page_de.chm</locale></HelpFile>
      <Control resId="1" name="IDOK">
        <Text><locale code="en">Apply</locale><locale code="de">Anwenden</locale></Text>
        <Tooltip><locale code="en">Stores the values</locale><locale code="de">Speichert die Werte</locale></Tooltip>
      </Control>
      <Control name="IDC_Label"><Text><locale code="en">By name</locale><locale code="de">Nach Name</locale></Text></Control>
      <Control resId="1005"><Text><locale code="en">by id</locale><locale code="de">nach Id</locale></Text></Control>
      <Control name="IDC_Edit"><Text><locale code="en">by name, not used</locale></Text></Control>
      <Control resId="1006"><Text><locale code="en">localization/ActiveXList/ActiveX[@classname="Test Page Control"]/Control[@resId = "1006"]/Text</locale></Text></Control>
      <Control resId="1007">
        <Text><locale code="en">missing.bmp</locale></Text>
        <Tooltip><locale code="en">picture tip</locale></Tooltip>
      </Control>
    </ActiveX>
  </ActiveXList>
</localization>
)";
}

// Parameter descriptions as the DTM answers them; the DTM refuses the
// negative attribute 0x80000000 (it converts attributes to unsigned).
class Descriptions : public IqxFdtParameterInfo {
public:
    // Keyed by parameter id. An id without an entry is answered with E_INVALIDARG, which is how a
    // test gets a parameter that has no description.
    std::map<ULONG, std::wstring> texts;
    HRESULT STDMETHODCALLTYPE QueryInterface(REFIID iid, void** ppv) override {
        *ppv = nullptr;
        // Hands out this without counting a reference, which works because AddRef and Release do
        // not manage the lifetime here.
        if (IsEqualIID(iid, IID_IUnknown) || IsEqualIID(iid, __uuidof(IqxFdtParameterInfo))) *ppv = this;
        return *ppv ? S_OK : E_NOINTERFACE;
    }
    // Fixed counts: the object is a plain member of the fixture, so a caller's Release must not
    // delete it.
    ULONG STDMETHODCALLTYPE AddRef() override { return 2; }
    ULONG STDMETHODCALLTYPE Release() override { return 1; }
    HRESULT STDMETHODCALLTYPE GetTypeInfoCount(UINT*) override { return E_NOTIMPL; }
    HRESULT STDMETHODCALLTYPE GetTypeInfo(UINT, LCID, ITypeInfo**) override { return E_NOTIMPL; }
    HRESULT STDMETHODCALLTYPE GetIDsOfNames(REFIID, LPOLESTR*, UINT, LCID, DISPID*) override { return E_NOTIMPL; }
    HRESULT STDMETHODCALLTYPE Invoke(DISPID, REFIID, LCID, WORD, DISPPARAMS*, VARIANT*, EXCEPINFO*, UINT*) override {
        return E_NOTIMPL;
    }
    HRESULT STDMETHODCALLTYPE GetParameterCount(VARIANT*) override { return E_NOTIMPL; }
    HRESULT STDMETHODCALLTYPE GetParameterIdByIndex(VARIANT, VARIANT*) override { return E_NOTIMPL; }
    // Reads lVal and ulVal without looking at vt, so id and attribute have to arrive as 32-bit
    // integers. The result is initialised first, which leaves it VT_EMPTY on each failure path.
    HRESULT STDMETHODCALLTYPE GetParameterAttribute(VARIANT id, VARIANT attribute, VARIANT* value) override {
        VariantInit(value);
        com::Variant a;
        // A signed attribute with the top bit set is negative and fails here with an overflow,
        // before the id is looked up. 0x8000 is positive as a LONG and passes.
        HRESULT hr = VarUI4FromI4(attribute.lVal, &a.ulVal);
        if (FAILED(hr)) return hr;
        auto it = texts.find(id.ulVal);
        if (it == texts.end() || a.ulVal != 0x8000) return E_INVALIDARG;
        value->vt = VT_BSTR;
        // The string belongs to the caller, who frees it with the VARIANT.
        value->bstrVal = SysAllocString(it->second.c_str());
        return S_OK;
    }
    HRESULT STDMETHODCALLTYPE SetParameterAttribute(VARIANT, VARIANT, VARIANT) override { return E_NOTIMPL; }
};

// The translator's view of the page. The fields are public so that a test can take the DTM or the
// parameter info away, or set a folder, between two calls; the pointers are borrowed from the
// fixture.
class Page : public qxpage::PageTranslationSite {
public:
    HWND window = nullptr;
    trtest::TestDtm* dtm = nullptr;
    Descriptions* info = nullptr;
    std::vector<CActXParInfo> map;
    // Indices into map, in the order in which the translator asked for a control update. Tests
    // compare the whole list, so extra or repeated calls show up as well.
    std::vector<LONG> updated;
    com::Bstr folder;

    HWND PageWindow() override { return window; }
    // A null dtm stands for a page without translation and gives E_NOINTERFACE with *out already
    // null. Otherwise the DTM's own QueryInterface decides the result.
    HRESULT PageTranslation(IqxFdtTranslation** out) override {
        *out = nullptr;
        if (dtm == nullptr) return E_NOINTERFACE;
        return dtm->QueryInterface(__uuidof(IqxFdtTranslation), reinterpret_cast<void**>(out));
    }
    IqxFdtParameterInfo* PageParameterInfo() override { return info; }
    // The span looks straight into the vector, so entries must not be added while the translator
    // still holds a span from here.
    std::span<CActXParInfo> PageParameterMap() override { return map; }
    std::span<const qxpage::TranslatedControl> PageTranslatedControls() override {
        // Static because the returned span outlives the call. The closing {0, nullptr} entry is
        // inside the span, so its length is six for five controls, and the reader has to stop at
        // the null entry or skip it.
        static const qxpage::TranslatedControl list[] = {
            {IDOK, "IDOK"}, {1004, "IDC_Label"}, {1007, "IDC_Picture"}, {1005, "IDC_Edit"}, {1006, "IDC_Keep"}, {0, nullptr}};
        return list;
    }
    const CLSID& PageClassId() override { return kPageClsid; }
    IUnknown* PageHostedControl(LONG) override { return nullptr; }
    // The BSTR stays owned by folder; assigning a new folder, as the picture test does, ends the
    // life of a pointer taken earlier.
    BSTR PageTranslationFolder() override { return folder.get(); }
    void UpdateParameterControl(LONG index) override { updated.push_back(index); }
};

// The colour handler of a page on the value display's colours.
struct ColourState {
    // Keyed by control id. A control without an entry is left to the default colours, which is
    // different from an entry with state 0.
    std::map<int, LONG> states;
    LONG flags = 0;
    LONG mode = 2;
    int markerOf = 0;  // the control whose marker is item 1011
    qxvd::StateBrush brush;
};

// Turns colour messages into calls of the value display. The state is attached in WM_INITDIALOG,
// and a dialog already gets messages such as WM_SETFONT before that, so the pointer can still be
// null and is tested before use.
INT_PTR CALLBACK PageProc(HWND window, UINT msg, WPARAM wParam, LPARAM lParam) {
    if (msg == WM_INITDIALOG) {
        SetWindowLongPtrW(window, DWLP_USER, lParam);
        return TRUE;
    }
    auto* colours = reinterpret_cast<ColourState*>(GetWindowLongPtrW(window, DWLP_USER));
    if (colours && (msg == WM_CTLCOLOREDIT || msg == WM_CTLCOLORSTATIC)) {
        int id = GetDlgCtrlID(reinterpret_cast<HWND>(lParam));
        HDC dc = reinterpret_cast<HDC>(wParam);
        // Has to come before the map lookup: the marker has no state of its own and borrows that
        // of the control named by markerOf. With markerOf at 0, item 1011 is handled like any
        // other control.
        if (id == 1011 && colours->markerOf != 0) {
            qxvd::EntryColours c = qxvd::ColoursFor(colours->states[colours->markerOf], colours->flags, colours->mode, true);
            // The text is set while the colour message is being handled, so the marker is up to
            // date as soon as SendMessageW returns.
            SetDlgItemTextW(window, 1011, c.markerText.c_str());
            return reinterpret_cast<INT_PTR>(qxvd::ApplyMarkerColours(dc, c, colours->brush));
        }
        auto it = colours->states.find(id);
        // FALSE lets the dialog manager apply its default colours to the device context.
        if (it == colours->states.end()) return FALSE;
        qxvd::EntryColours c = qxvd::ColoursFor(it->second, colours->flags, colours->mode, true);
        // Colour messages are among the few whose result a dialog procedure returns directly,
        // without DWLP_MSGRESULT. That is why the brush handle can be the return value.
        return reinterpret_cast<INT_PTR>(qxvd::ApplyColours(dc, c, colours->brush));
    }
    return FALSE;
}

// Reads at most 255 characters in the ANSI code page, enough for the ASCII texts of the document.
std::string WindowTextOf(HWND w) {
    char text[256] = {};
    GetWindowTextA(w, text, 256);
    return text;
}

// Asks for the tool registered with the control as hwnd and id 0, so it depends on the translator
// registering its tools in the same way. If no tool matches, the zeroed buffer comes back as an
// empty string.
std::string TooltipText(HWND tip, HWND control) {
    char text[512] = {};
    TOOLINFOA tool{};
    tool.cbSize = sizeof(tool);
    tool.hwnd = control;
    tool.uId = 0;
    tool.lpszText = text;
    SendMessageA(tip, TTM_GETTEXTA, sizeof(text), reinterpret_cast<LPARAM>(&tool));
    return text;
}

// Joins a DTM with the loaded document, a page on a real dialog and a translator that is created
// on first use. Each test gets fresh objects; only the registry key is shared by the suite.
class PageWindow : public ::testing::Test {
protected:
    static void SetUpTestSuite() {
        INITCOMMONCONTROLSEX init{sizeof(init), ICC_WIN95_CLASSES};
        InitCommonControlsEx(&init);
        HKEY key = nullptr;
        // Creating a key under HKEY_CLASSES_ROOT can need elevated rights. Without them the suite
        // setup fails here and shows the error code.
        ASSERT_EQ(RegCreateKeyExW(HKEY_CLASSES_ROOT, kPageKey, 0, nullptr, 0, KEY_WRITE, nullptr, &key, nullptr),
                  ERROR_SUCCESS);
        // The size is in bytes and includes the terminating null, as REG_SZ data requires.
        RegSetValueExW(key, nullptr, 0, REG_SZ, reinterpret_cast<const BYTE*>(kPageType),
                       static_cast<DWORD>((wcslen(kPageType) + 1) * sizeof(wchar_t)));
        RegCloseKey(key);
    }
    static void TearDownTestSuite() { RegDeleteTreeW(HKEY_CLASSES_ROOT, kPageKey); }

    // The document has to be loaded before a language is chosen, and the dialog has to exist
    // before the page can point to it. Each test therefore starts in English (1033) with the
    // template's own texts still in place.
    void SetUp() override {
        ASSERT_TRUE(SUCCEEDED(CoInitializeEx(nullptr, COINIT_APARTMENTTHREADED)));
        com::Bstr xml = com::Bstr::FromCodePage(CP_UTF8, PageXml());
        VARIANT_BOOL ok = VARIANT_FALSE;
        ASSERT_EQ(dtm_.LoadTranslationFile(xml.get(), &ok), S_OK);
        ASSERT_EQ(ok, VARIANT_TRUE);
        Language(1033);
        // The template with id 300 comes from the test executable itself. The last argument
        // reaches PageProc as lParam of WM_INITDIALOG and connects colours_ with the window.
        dialog_ = CreateDialogParamW(GetModuleHandleW(nullptr), MAKEINTRESOURCEW(300), nullptr, &PageProc,
                                     reinterpret_cast<LPARAM>(&colours_));
        ASSERT_NE(dialog_, nullptr);
        page_.window = dialog_;
        page_.dtm = &dtm_;
        page_.info = &info_;
        info_.texts[42] = L"Polling address of the device";
        // Parameter 42 belongs to control 1010 and parameter 43 to control 1012. Only 42 has a
        // description, so the two entries cover both outcomes of the tooltip pass.
        page_.map.emplace_back(42, "Address", 0, 1010, "%d", 1, 0, nullptr, nullptr, 1, -1, 0, 0);
        page_.map.emplace_back(43, "Retries", 0, 1012, "%d", 1, 0, nullptr, nullptr, 1, -1, 0, 0);
        // A default entry closes the map. It is not a parameter, as the expected update list {0,
        // 1} shows.
        page_.map.emplace_back();
    }
    void TearDown() override {
        // The translator goes first, while the window and the page it refers to still exist. COM
        // is closed only after the window is gone. The null test matters because TearDown also
        // runs after a failed SetUp.
        translator_.reset();
        if (dialog_) DestroyWindow(dialog_);
        CoUninitialize();
    }
    // Switches only the DTM; the dialog keeps its texts until OnLanguageChanged is called. A
    // failed assertion in here leaves this helper but not the calling test.
    void Language(LONG id) {
        VARIANT_BOOL done = VARIANT_FALSE;
        ASSERT_EQ(dtm_.SetLanguageById(id, &done), S_OK);
    }
    // The gate argument counts only on the first call of a test. Later calls return the existing
    // translator whatever they pass, so a gated test has to start with Translator(true) and can
    // then use the plain form.
    qxpage::PageTranslator& Translator(bool gate = false) {
        if (!translator_) translator_ = std::make_unique<qxpage::PageTranslator>(page_, gate, GetModuleHandleW(nullptr));
        return *translator_;
    }
    HWND Item(int id) { return GetDlgItem(dialog_, id); }

    trtest::TestDtm dtm_;
    Descriptions info_;
    Page page_;
    ColourState colours_;
    HWND dialog_ = nullptr;
    std::unique_ptr<qxpage::PageTranslator> translator_;
};

TEST_F(PageWindow, RetextsTheDialogInTwoLanguages) {
    EXPECT_EQ(Translator().OnLanguageChanged(1033), S_OK);
    EXPECT_EQ(WindowTextOf(Item(IDOK)), "Apply");
    EXPECT_EQ(WindowTextOf(Item(1004)), "By name");
    HWND tip = Translator().FindControlTooltip(Item(IDOK));
    ASSERT_NE(tip, nullptr);
    EXPECT_EQ(TooltipText(tip, Item(IDOK)), "Stores the values");

    Language(1031);
    EXPECT_EQ(Translator().OnLanguageChanged(1031), S_OK);
    EXPECT_EQ(WindowTextOf(Item(IDOK)), "Anwenden");
    EXPECT_EQ(WindowTextOf(Item(1004)), "Nach Name");
    EXPECT_EQ(WindowTextOf(Item(1005)), "nach Id");
    // The same tooltip window carries the new text.
    EXPECT_EQ(Translator().FindControlTooltip(Item(IDOK)), tip);
    EXPECT_EQ(TooltipText(tip, Item(IDOK)), "Speichert die Werte");
}

// Control 1005 could take "by id" from its resId node or "by name, not used" from the IDC_Edit
// node; the id must win.
TEST_F(PageWindow, ControlNodeByIdComesBeforeTheNodeByName) {
    Translator().OnLanguageChanged(1033);
    EXPECT_EQ(WindowTextOf(Item(1005)), "by id");
}

TEST_F(PageWindow, ATextEqualToItsXPathIsNotApplied) {
    Translator().OnLanguageChanged(1033);
    // "keep" is the text from the dialog template, so the XPath text was recognised and skipped.
    EXPECT_EQ(WindowTextOf(Item(1006)), "keep");
}

TEST_F(PageWindow, AMissingPictureEndsTheControlWithoutTooltip) {
    // Within the list it does not stop the language change.
    EXPECT_EQ(Translator().OnLanguageChanged(1033), S_OK);
    com::Bstr xpath(L"localization/ActiveXList/ActiveX[@classname=\"Test Page Control\"]/Control[@resId = \"1007\"]");
    // The folder is set to a place that does not exist, so missing.bmp cannot be loaded whatever
    // the working directory is.
    page_.folder = com::Bstr(L"C:\\nowhere\\");
    // Called directly, the control reports the failure that OnLanguageChanged did not pass on
    // above. The document does have a tooltip for 1007, so its absence below shows that the
    // control is given up at the text step.
    EXPECT_EQ(Translator().ApplyControlText(1007, xpath.get()), E_FAIL);
    EXPECT_EQ(Translator().FindControlTooltip(Item(1007)), nullptr);
    EXPECT_EQ(SendMessageW(Item(1007), STM_GETIMAGE, IMAGE_BITMAP, 0), 0);
}

TEST_F(PageWindow, ParameterDescriptionsBecomeTooltips) {
    EXPECT_EQ(Translator().UpdateParameterTooltips(), S_OK);
    HWND tip = Translator().FindControlTooltip(Item(1010));
    ASSERT_NE(tip, nullptr);
    EXPECT_EQ(TooltipText(tip, Item(1010)), "Polling address of the device");
    EXPECT_EQ(Translator().FindControlTooltip(Item(1012)), nullptr);  // no description
    // Both entries are updated, also the one without a description: a missing text skips the
    // tooltip but not the control update.
    EXPECT_EQ(page_.updated, (std::vector<LONG>{0, 1}));
    page_.info = nullptr;
    EXPECT_EQ(Translator().UpdateParameterTooltips(), E_POINTER);
}

TEST_F(PageWindow, TheGatedChoiceShowsNoDescriptionsWithThisDtm) {
    // The gate has to be requested here, on the call that creates the translator. The empty update
    // list below shows that the parameter pass did not reach a single control, while the
    // document's tooltips do not depend on it.
    EXPECT_EQ(Translator(true).OnLanguageChanged(1033), S_OK);
    EXPECT_EQ(Translator().FindControlTooltip(Item(1010)), nullptr);
    EXPECT_TRUE(page_.updated.empty());
    // Tooltips of the document still appear.
    EXPECT_NE(Translator().FindControlTooltip(Item(IDOK)), nullptr);
}

TEST_F(PageWindow, LanguageZeroRemovesEveryTooltipAndAWorkingOneComesBack) {
    Translator().OnLanguageChanged(1033);
    // Both sources are present before the removal, the document for IDOK and the parameter
    // description for 1010, so the null results below really test the removal.
    ASSERT_NE(Translator().FindControlTooltip(Item(IDOK)), nullptr);
    ASSERT_NE(Translator().FindControlTooltip(Item(1010)), nullptr);
    EXPECT_EQ(Translator().OnLanguageChanged(0), S_OK);
    EXPECT_EQ(Translator().FindControlTooltip(Item(IDOK)), nullptr);
    EXPECT_EQ(Translator().FindControlTooltip(Item(1010)), nullptr);
    EXPECT_EQ(Translator().OnLanguageChanged(1033), S_OK);
    HWND tip = Translator().FindControlTooltip(Item(IDOK));
    ASSERT_NE(tip, nullptr);
    EXPECT_TRUE(IsWindow(tip));
    // One tool, not two: coming back after a removal must not register the control a second time.
    EXPECT_EQ(SendMessageA(tip, TTM_GETTOOLCOUNT, 0, 0), 1);
    EXPECT_EQ(TooltipText(tip, Item(IDOK)), "Stores the values");
}

TEST_F(PageWindow, WithoutTranslationNothingChanges) {
    // Must be cleared before the first Translator() call to cover the whole run without a DTM. The
    // parameter info is still set, yet 1010 gets no tooltip either.
    page_.dtm = nullptr;
    EXPECT_EQ(Translator().OnLanguageChanged(1033), S_OK);
    EXPECT_EQ(WindowTextOf(Item(IDOK)), "OK");
    EXPECT_EQ(Translator().FindControlTooltip(Item(1010)), nullptr);
    com::Bstr help(L"default.chm");
    // GetHelpFile takes the string in and out and may replace it, so ownership moves to the raw
    // pointer, which the test frees itself.
    BSTR h = help.Detach();
    EXPECT_EQ(Translator().GetHelpFile(&h), S_OK);
    EXPECT_STREQ(h, L"default.chm");
    SysFreeString(h);
}

TEST_F(PageWindow, HelpFileFromTheDocumentReplacesTheDefault) {
    BSTR h = SysAllocString(L"default.chm");
    EXPECT_EQ(Translator().GetHelpFile(&h), S_OK);
    EXPECT_STREQ(h, L"page_en.chm");
    Language(1031);
    // The English name from the first call goes in as the default and is replaced in turn, so the
    // result depends on the current language and not on what h held.
    EXPECT_EQ(Translator().GetHelpFile(&h), S_OK);
    EXPECT_STREQ(h, L"page_de.chm");
    SysFreeString(h);
    com::Bstr type;
    // The name comes from the registry key written in SetUpTestSuite, found by the page's class
    // id.
    EXPECT_EQ(Translator().GetControlUserType(type.Out()), S_OK);
    EXPECT_EQ(type.View(), kPageType);
}

// RecordHelp has no context argument, so the opened paths are collected in a global. A test that
// uses it has to clear the list first.
std::vector<std::wstring> g_opened;
HRESULT RecordHelp(const std::wstring& path) {
    g_opened.push_back(path);
    return S_OK;
}

TEST_F(PageWindow, TheHelpButtonOpensOnlyAPlainChmFileInTheFolder) {
    g_opened.clear();
    com::Bstr folder(L"C:\\qx\\translation");
    // The folder has no trailing backslash; the expected paths below show that one is added.
    EXPECT_EQ(qxpage::OpenPageHelp(Translator(), folder.get(), L"default.chm", &RecordHelp), S_OK);
    Language(1031);
    EXPECT_EQ(qxpage::OpenPageHelp(Translator(), folder.get(), L"default.chm", &RecordHelp), S_OK);
    EXPECT_EQ(g_opened, (std::vector<std::wstring>{L"C:\\qx\\translation\\page_en.chm",
                                                   L"C:\\qx\\translation\\page_de.chm"}));
    // Without a document the default is used; a refused folder opens nothing.
    page_.dtm = nullptr;
    EXPECT_EQ(qxpage::OpenPageHelp(Translator(), folder.get(), L"default.chm", &RecordHelp), S_OK);
    EXPECT_EQ(g_opened.back(), L"C:\\qx\\translation\\default.chm");
    com::Bstr share(L"\\\\host\\share");
    EXPECT_EQ(qxpage::OpenPageHelp(Translator(), share.get(), L"default.chm", &RecordHelp), S_FALSE);
    // With no DTM the default name is used as it stands, so it has to pass the same check as a
    // name from the document. The count of three proves that neither refused call reached the
    // opener.
    EXPECT_EQ(qxpage::OpenPageHelp(Translator(), folder.get(), L"..\\x.chm", &RecordHelp), S_FALSE);
    EXPECT_EQ(g_opened.size(), 3u);
}

TEST(HelpPath, PlainChmNameInALocalFolder) {
    struct Case {
        const wchar_t* folder;
        const wchar_t* file;
        const wchar_t* path;
    };
    // An empty path means refused. The accepted rows show that a separator is added only when the
    // folder lacks one, that forward slashes count as separators and that the extension is
    // compared without regard to case.
    const Case cases[] = {
        {L"C:\\help", L"page.chm", L"C:\\help\\page.chm"},
        {L"C:\\help\\", L"page.chm", L"C:\\help\\page.chm"},
        {L"d:/qx/", L"PAGE.CHM", L"d:/qx/PAGE.CHM"},
        {L"C:\\help", L"..\\page.chm", L""},
        {L"C:\\help", L"sub\\page.chm", L""},
        {L"C:\\help", L"page.chm::/topic.htm", L""},
        {L"C:\\help", L"page.exe", L""},
        {L"C:\\help", L".chm", L""},
        {L"C:\\help", L"", L""},
        {L"C:\\help", L"http://x/page.chm", L""},
        {L"\\\\server\\share", L"page.chm", L""},
        {L"http://host/", L"page.chm", L""},
        {L"C:\\a\\..\\b", L"page.chm", L""},
        {L"help", L"page.chm", L""},
        {L"", L"page.chm", L""},
    };
    for (const Case& c : cases) EXPECT_EQ(qxpage::HelpFilePath(c.folder, c.file), c.path) << c.folder << " " << c.file;
    // The path is well formed but the file does not exist, so the form of a name alone is not
    // enough to open it.
    EXPECT_EQ(qxpage::OpenHtmlHelp(L"C:\\no such folder\\page.chm"), E_INVALIDARG);
}

TEST_F(PageWindow, ColoursOfTheStateGoIntoTheDeviceContext) {
    HDC screen = GetDC(nullptr);
    // Colours are set into a memory device context, so the test needs no painting and no visible
    // window. The screen context serves only to create it.
    HDC dc = CreateCompatibleDC(screen);
    ReleaseDC(nullptr, screen);
    struct Case {
        LONG state;
        LONG flags;
        COLORREF text;
        COLORREF background;
    };
    // State 0x5 differs from the plain 0x1 by bit 0x4 and turns the text red, 0x3 differs by bit
    // 0x2 and turns it blue. State 0, or flag 0x1 with state 0x1, keeps the normal text colour but
    // takes the button face as background.
    const Case cases[] = {
        {0x5, 0, qxvd::kRed, GetSysColor(COLOR_WINDOW)},
        {0x3, 0, qxvd::kBlue, GetSysColor(COLOR_WINDOW)},
        {0x1, 0, GetSysColor(COLOR_WINDOWTEXT), GetSysColor(COLOR_WINDOW)},
        {0x0, 0, GetSysColor(COLOR_WINDOWTEXT), GetSysColor(COLOR_BTNFACE)},
        {0x1, 0x1, GetSysColor(COLOR_WINDOWTEXT), GetSysColor(COLOR_BTNFACE)},
    };
    for (const Case& c : cases) {
        colours_.states[1010] = c.state;
        colours_.flags = c.flags;
        auto brush = reinterpret_cast<HBRUSH>(
            SendMessageW(dialog_, WM_CTLCOLOREDIT, reinterpret_cast<WPARAM>(dc), reinterpret_cast<LPARAM>(Item(1010))));
        ASSERT_NE(brush, nullptr) << c.state;
        EXPECT_EQ(GetTextColor(dc), c.text) << c.state;
        EXPECT_EQ(GetBkColor(dc), c.background) << c.state;
        LOGBRUSH info{};
        ASSERT_EQ(GetObjectW(brush, sizeof(info), &info), static_cast<int>(sizeof(info)));
        // The brush fills the control and the background colour fills behind the letters; if they
        // differed, the text would stand in a box of another colour.
        EXPECT_EQ(info.lbColor, c.background) << c.state;
    }
    // A control without an entry gets the default colours.
    SetTextColor(dc, qxvd::kRed);
    SendMessageW(dialog_, WM_CTLCOLOREDIT, reinterpret_cast<WPARAM>(dc), reinterpret_cast<LPARAM>(Item(1005)));
    EXPECT_EQ(GetTextColor(dc), GetSysColor(COLOR_WINDOWTEXT));
    // The marker: its text and colour by state, "?" in orange for a device
    // value not read yet while online.
    colours_.markerOf = 1010;
    colours_.flags = 0;
    struct Marker {
        LONG state;
        LONG mode;
        const char* text;
        COLORREF colour;
    };
    const Marker markers[] = {{0x5, 2, "!", qxvd::kRed}, {0x3, 2, "*", qxvd::kBlue}, {0x401, 4, "?", qxvd::kUnknownColour}};
    for (const Marker& m : markers) {
        // The state is stored for 1010 although the message below names 1011, because the marker
        // takes the state of the control it belongs to.
        colours_.states[1010] = m.state;
        colours_.mode = m.mode;
        SendMessageW(dialog_, WM_CTLCOLORSTATIC, reinterpret_cast<WPARAM>(dc), reinterpret_cast<LPARAM>(Item(1011)));
        EXPECT_EQ(WindowTextOf(Item(1011)), m.text);
        EXPECT_EQ(GetTextColor(dc), m.colour);
        EXPECT_EQ(GetBkColor(dc), GetSysColor(COLOR_BTNFACE));
    }
    DeleteDC(dc);
}

}  // namespace
