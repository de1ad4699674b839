// A page's parameter map against the toolkit's real parameter handler:
// loading into the dialog's controls, two entries of one id, enumerations
// keyed on their own item data, validation and store paths, edit modes, the
// loading guard, the DTM's notification pairs and the state colours.
#include <windows.h>
#include <commctrl.h>

#include <gtest/gtest.h>

#include <cstdlib>
#include <string>
#include <vector>

#include "PageParameters.h"
#include "PageProperties.h"
#include "parameter_handler_owner.h"

namespace {

using namespace qxpage;

// The tests tell these ids apart by role: kMode is the enumeration the fixture defines itself,
// kDeviceCount is treated as a device parameter where online and offline differ, kAddress stays
// editable there, and kUnknown is an id the DTM has no parameter for.
constexpr LONG kAddress = 1002, kTimeout = 1004, kTag = 990, kDeviceCount = 2000, kMode = 3000, kUnknown = 9999;

std::string TextOf(HWND w) {
    char text[256] = {};
    GetWindowTextA(w, text, 256);
    return text;
}

// Builds the notification's array: index 0 holds the id and index 1 the value. SafeArrayPutElement
// copies each VARIANT into the array, so the const_cast never leads to a write and the caller
// keeps its own variants. With elements = 1 the value is left out, which gives a deliberately
// short pair.
com::Variant Pair(const VARIANT& id, const VARIANT& value, ULONG elements = 2) {
    com::Variant v;
    SAFEARRAY* a = SafeArrayCreateVector(VT_VARIANT, 0, elements);
    LONG i = 0;
    SafeArrayPutElement(a, &i, const_cast<VARIANT*>(&id));
    if (elements > 1) {
        i = 1;
        SafeArrayPutElement(a, &i, const_cast<VARIANT*>(&value));
    }
    v.vt = VT_ARRAY | VT_VARIANT;
    v.parray = a;
    return v;
}

// The system locale's decimal sign: a point in the default run, a comma in
// the second run of this program (QX_EXPECT_DECIMAL tells which).
std::string DecimalSign() {
    char sign[8] = {};
    GetLocaleInfoA(LOCALE_SYSTEM_DEFAULT, LOCALE_SDECIMAL, sign, sizeof sign);
    return sign;
}

// Returning TRUE for WM_INITDIALOG lets the dialog manager set the default focus; FALSE for every
// other message leaves it to default handling. Nothing is forwarded to the page, so the tests call
// its handlers directly.
INT_PTR CALLBACK Proc(HWND, UINT msg, WPARAM, LPARAM) { return msg == WM_INITDIALOG; }

// Each test gets a fresh COM apartment, handler, dialog and page. SetUp stops short of attaching
// the page to the handler, so a test can set pageMode or locked first, or check the page without a
// handler, and then call Attach(). Tests compare three places: the text in the controls, the state
// bits in the page's map and the value held by the DTM.
class PageMap : public ::testing::Test {
protected:
    void SetUp() override {
        ASSERT_TRUE(SUCCEEDED(CoInitializeEx(nullptr, COINIT_APARTMENTTHREADED)));
        ASSERT_HRESULT_SUCCEEDED(CreateRecordingOwner(handler_, owner_));
        DefineTestParameters(*owner_);
        // Each text carries its value before the semicolon, and nullptr ends the table. Value 2
        // stands before value 1 on purpose, so table position, sorted list position and value do
        // not coincide. The array is static so that the pointer put into the definition stays
        // valid after SetUp returns.
        static const char* const modes[] = {"0;Zero", "2;Beta", "1;Alpha", nullptr};
        paramhandler::ParameterDefinition d;
        d.target = &owner_->Parameters();
        d.flags = 0x71;
        d.id = kMode;
        d.name = "Mode";
        d.valueType = VT_UI1;
        d.checkKind = 1;
        d.enumTexts = modes;
        owner_->DefineNumericParameter(d, paramhandler::NumericLimits{0, 2, 0, 0});

        dialog_ = CreateDialogParamW(GetModuleHandleW(nullptr), MAKEINTRESOURCEW(400), nullptr, &Proc, 0);
        ASSERT_NE(dialog_, nullptr) << GetLastError();
        std::vector<CActXParInfo> map;
        // The order of these entries fixes the indexes the tests use: 0 is the address, 1 the
        // timeout, 2 the tag, 3 the device count, 4 the mode in combo box 1105 and 5 the same mode
        // in edit control 1106. Inserting an entry shifts State(0), Map()[1] and
        // ReadParameterDisplay(4).
        map.emplace_back(kAddress, "Address", 0, 1101, "%d", 0x1, 0, nullptr, nullptr, 1, -1, 0, 0);
        map.emplace_back(kTimeout, "Timeout", 0, 1102, "%.2f", 0x1, 0, nullptr, nullptr, 1, -1, 0, 0);
        map.emplace_back(kTag, "Tag", 0, 1103, "%s", 0x1, 0, nullptr, nullptr, 0, -1, 0, 0);
        map.emplace_back(kDeviceCount, "Devices", 0, 1104, "%u", 0x1, 0, nullptr, nullptr, 0, -1, 0, 0);
        map.emplace_back(kMode, "Mode", 0, 1105, "", 0x1, 0, nullptr, nullptr, 0, -1, 0, 0);
        map.emplace_back(kMode, "Mode", 0, 1106, "", 0x1, 0, nullptr, nullptr, 0, -1, 0, 0);
        // A default-constructed entry closes the list, as in each map built by these tests.
        map.emplace_back();
        page_ = std::make_unique<PageParameters>(map);
        page_->SetWindow(dialog_);
        page_->enableApply = [this](BOOL on) { applyCalls_.push_back(on); };
    }
    // The page goes first because it was given both the handler and the window. The handler
    // reference must be dropped before CoUninitialize, since no interface may be released after
    // COM is shut down on the thread.
    void TearDown() override {
        page_.reset();
        handler_ = com::ComPtr<IqxFdtParameterHandler4>();
        if (dialog_) DestroyWindow(dialog_);
        CoUninitialize();
    }
    // Attaches the page and does the first load. The ASSERT macros need a void function, and a
    // failure in here ends only this helper, not the calling test.
    void Attach() {
        ASSERT_EQ(page_->Attach(handler_.get()), S_OK);
        ASSERT_EQ(page_->UpdateAllParameters(), S_OK);
    }
    HWND Item(int id) { return GetDlgItem(dialog_, id); }
    // Takes a position in the map, not a parameter id; IndexById converts one to the other.
    LONG State(LONG index) { return page_->Map()[static_cast<size_t>(index)].state; }
    // Reads the value on the DTM's side, so a test can tell what was really stored from what a
    // control merely shows.
    com::Variant DtmValue(LONG id) {
        com::Variant v;
        EXPECT_EQ(page_->GetDtmParameterValue(id, &v), S_OK);
        return v;
    }
    // Changes only the control's text. A test that wants the page to act on it calls
    // ValidateParameter, OnParameterCommand or StoreParameterToDtm afterwards.
    void Type(int control, const char* text) {
        page_->writing = true;  // as the user's typing, without notifications
        SetWindowTextA(Item(control), text);
        page_->writing = false;
    }
    std::string ComboText() {
        LRESULT sel = SendMessageA(Item(1105), CB_GETCURSEL, 0, 0);
        if (sel < 0) return "<none>";
        // CB_GETLBTEXT takes no buffer size, so the enumeration texts have to stay shorter than
        // this array.
        char text[64] = {};
        SendMessageA(Item(1105), CB_GETLBTEXT, sel, reinterpret_cast<LPARAM>(text));
        return text;
    }

    com::ComPtr<IqxFdtParameterHandler4> handler_;
    CRecordingOwner* owner_ = nullptr;
    HWND dialog_ = nullptr;
    std::unique_ptr<PageParameters> page_;
    std::vector<BOOL> applyCalls_;
};

TEST_F(PageMap, LoadsEveryEntryIntoItsControl) {
    Attach();
    EXPECT_FALSE(page_->loading);
    EXPECT_EQ(TextOf(Item(1101)), "5");
    // The timeout of 1.5 goes through the format "%.2f" and then shows the system's decimal sign:
    // "1.50" in one run, "1,50" in the other.
    std::string timeout = "1";
    timeout.append(DecimalSign()).append("50");
    EXPECT_EQ(TextOf(Item(1102)), timeout);
    EXPECT_EQ(TextOf(Item(1103)), "TAG");
    EXPECT_EQ(TextOf(Item(1104)), "1");
    EXPECT_EQ(ComboText(), "Zero");
    EXPECT_EQ(TextOf(Item(1106)), "Zero");
    EXPECT_EQ(SendMessageA(Item(1105), CB_GETCOUNT, 0, 0), 3);
    // Filling the controls must not count as a user's change, so no entry may carry kModified
    // after a load.
    for (LONG i = 0; i < page_->Count(); ++i) EXPECT_EQ(State(i) & kModified, 0) << i;
}

TEST_F(PageMap, EnumerationSelectionIsKeyedOnTheItemsOwnData) {
    Attach();
    // The sorted list holds Alpha, Beta, Zero: positions differ from the table's.
    struct Case {
        LONG value;
        const char* combo;
        const char* edit;
    };
    // Value 1 is Alpha, at position 0 of the sorted list but position 2 of the table; taking the
    // value for a list position would select Beta instead. Value 7 has no text, so the combo box
    // loses its selection and the edit control says so in words.
    const Case cases[] = {{1, "Alpha", "Alpha"}, {2, "Beta", "Beta"}, {0, "Zero", "Zero"}, {7, "<none>", "<Out of Range>"}};
    for (const Case& c : cases) {
        ASSERT_EQ(page_->WriteParameterDisplayByID(kMode, com::Variant(c.value)), S_OK);
        EXPECT_EQ(ComboText(), c.combo) << c.value;
        EXPECT_EQ(TextOf(Item(1106)), c.edit) << c.value;
        // Only values with a text can be read back; after 7 the combo box has no selected item to
        // take one from.
        if (c.value <= 2) {
            com::Variant back;
            ASSERT_EQ(page_->ReadParameterDisplay(4, &back), S_OK);
            // The value was written as a LONG but comes back as VT_UI1, the type kMode was defined
            // with.
            EXPECT_EQ(back.vt, VT_UI1);
            EXPECT_EQ(back.bVal, c.value);
            ASSERT_EQ(page_->ReadParameterDisplay(5, &back), S_OK);
            EXPECT_EQ(back.bVal, c.value);
        }
    }
}

TEST_F(PageMap, TwoEntriesOfOneIdFollowEveryChange) {
    Attach();
    ASSERT_EQ(page_->SetDtmParameterValue(kMode, com::Variant(static_cast<unsigned char>(2))), S_OK);
    // The pair carries an empty value, so "Beta" can only appear if the page fetches the new value
    // from the DTM by id. One notification has to refresh both entries, the combo box and the edit
    // control.
    ASSERT_EQ(page_->OnParameterNotification(kPropValueChanged, Pair(com::Variant(kMode), com::Variant())), S_OK);
    EXPECT_EQ(ComboText(), "Beta");
    EXPECT_EQ(TextOf(Item(1106)), "Beta");
}

TEST_F(PageMap, ValidationAndStorePaths) {
    const char* expected = std::getenv("QX_EXPECT_DECIMAL");
    // Without the environment variable a point is expected. The test stops here when the system's
    // locale does not match the run, as the rows below are meant to be tried under both signs.
    ASSERT_EQ(DecimalSign(), expected ? expected : ".");
    Attach();
    struct Case {
        int control;
        LONG id;
        const char* typed;
        bool valid;
        HRESULT store;
        com::Variant stored;
    };
    // The rows run in order against one page and build on each other: 12 is stored first, so the
    // refused "25" and "abc" must leave 12 in the DTM. "2,5" and "3.25" have to be accepted
    // whichever decimal sign the system uses.
    const Case cases[] = {
        {1101, kAddress, "12", true, S_OK, com::Variant(static_cast<unsigned char>(12))},
        {1101, kAddress, "25", false, S_FALSE, com::Variant(static_cast<unsigned char>(12))},
        {1101, kAddress, "abc", false, S_FALSE, com::Variant(static_cast<unsigned char>(12))},
        {1102, kTimeout, "2,5", true, S_OK, com::Variant(2.5)},
        {1102, kTimeout, "3.25", true, S_OK, com::Variant(3.25)},
        {1103, kTag, "PUMP7", true, S_OK, com::Variant(L"PUMP7")},
    };
    for (const Case& c : cases) {
        Type(c.control, c.typed);
        VARIANT_BOOL valid = VARIANT_FALSE;
        // A refused text is still a successful call: the verdict is in valid and in the entry's
        // kInvalid bit, while S_OK only says that the check was made.
        ASSERT_EQ(page_->ValidateParameter(c.id, &valid), S_OK) << c.typed;
        EXPECT_EQ(valid == VARIANT_TRUE, c.valid) << c.typed;
        LONG index = page_->IndexById(c.id);
        EXPECT_EQ((State(index) & kInvalid) != 0, !c.valid) << c.typed;
        EXPECT_EQ(page_->StoreParameterToDtm(c.id), c.store) << c.typed;
        EXPECT_TRUE(VariantEquals(DtmValue(c.id), c.stored)) << c.typed;
        // The change mark is checked only after a successful store, which has to clear it.
        if (c.store == S_OK) {
            EXPECT_EQ(State(index) & kModified, 0) << c.typed;
        }
    }
    // An id outside the map is an error, unlike a refused value, which gives S_FALSE.
    EXPECT_EQ(page_->StoreParameterToDtm(kUnknown), E_INVALIDARG);
}

TEST_F(PageMap, NothingIsStoredWhileEditingIsRefused) {
    Attach();
    // Must be cleared before editing is switched off and on, because a locked page does not get
    // its editing back, as the end of this test shows.
    page_->locked = false;
    ASSERT_EQ(page_->UpdateEditMode(FALSE), S_OK);
    EXPECT_FALSE(page_->editable);
    LONG index = page_->IndexById(kAddress);
    // Parking swaps the bits: kEditable goes and kParked remembers that the entry was editable, so
    // that it can be restored later.
    EXPECT_EQ(State(index) & (kEditable | kParked), kParked);
    EXPECT_NE(GetWindowLongW(Item(1101), GWL_STYLE) & ES_READONLY, 0);
    // ES_READONLY stops the keyboard but not SetWindowText, so the text does change to "9". The
    // store then has to be refused by the entry's state, and the DTM keeps 5.
    Type(1101, "9");
    EXPECT_EQ(page_->StoreParameterToDtm(kAddress), S_FALSE);
    EXPECT_EQ(DtmValue(kAddress).bVal, 5);
    // Editing allowed again: the parked entries come back.
    ASSERT_EQ(page_->UpdateEditMode(TRUE), S_OK);
    EXPECT_TRUE(page_->editable);
    EXPECT_EQ(State(index) & (kEditable | kParked), kEditable);
    EXPECT_EQ(GetWindowLongW(Item(1101), GWL_STYLE) & ES_READONLY, 0);
    // The "9" typed while editing was refused is still in the control, so the same call now stores
    // it.
    EXPECT_EQ(page_->StoreParameterToDtm(kAddress), S_OK);
    EXPECT_EQ(DtmValue(kAddress).bVal, 9);
    // Locked by the DTM, editing is never restored wholesale.
    page_->locked = true;
    page_->UpdateEditMode(FALSE);
    page_->UpdateEditMode(TRUE);
    EXPECT_FALSE(page_->editable);
}

TEST_F(PageMap, OnlineModeLocksOnlyDeviceParametersWhileTheDtmIsOffline) {
    // Set before attaching. The same UpdateEditMode(FALSE) that parks the address in the previous
    // test parks only the device count in this mode.
    page_->pageMode = kModeOnline;
    Attach();
    ASSERT_EQ(page_->UpdateEditMode(FALSE), S_OK);
    EXPECT_EQ(State(page_->IndexById(kDeviceCount)) & (kEditable | kParked), kParked);
    EXPECT_EQ(State(page_->IndexById(kAddress)) & (kEditable | kParked), kEditable);
}

TEST_F(PageMap, ADeviceValueThatCannotBeReadShowsTheDataSetValue) {
    page_->pageMode = kModeOnline;
    Attach();
    EXPECT_EQ(TextOf(Item(1104)), "1");
}

TEST_F(PageMap, TheLoadingGuardIsClearedOnEveryPath) {
    // Without a handler.
    EXPECT_EQ(page_->UpdateAllParameters(), E_INVALIDARG);
    EXPECT_FALSE(page_->loading);
    // An entry the DTM does not know is marked and the walk goes on.
    std::vector<CActXParInfo> map;
    map.emplace_back(kUnknown, "Unknown", 0, 1107, "%d", 0x1, 0, nullptr, nullptr, 0, -1, 0, 0);
    map.emplace_back(kAddress, "Address", 0, 1101, "%d", 0x1, 0, nullptr, nullptr, 0, -1, 0, 0);
    map.emplace_back();
    // A second page on the same dialog; page_ stays unattached and only lends its Type helper.
    PageParameters other(map);
    other.SetWindow(dialog_);
    ASSERT_EQ(other.Attach(handler_.get()), S_OK);
    EXPECT_EQ(other.UpdateAllParameters(), S_OK);
    EXPECT_FALSE(other.loading);
    EXPECT_EQ(other.Map()[0].state & (kInvalid | kEditable | kHidden | kModified), kInvalid | kEditable | kHidden);
    EXPECT_FALSE(IsWindowVisible(Item(1107)));
    EXPECT_EQ(TextOf(Item(1101)), "5");
    // Notifications while loading or writing are ignored.
    bool handled = false;
    // The guard is raised by hand. Like 25 and 99 in the other tests, 77 is not an acceptable
    // address, so a clear kInvalid bit shows that the command was dropped before any validation.
    other.loading = true;
    Type(1101, "77");
    EXPECT_EQ(other.OnParameterCommand(EN_CHANGE, 1101, handled), S_OK);
    EXPECT_EQ(other.Map()[1].state & kInvalid, 0);
    other.loading = false;
}

TEST_F(PageMap, UserInputMarksTheEntryAndEnablesApply) {
    Attach();
    Type(1101, "7");
    bool handled = false;
    ASSERT_EQ(page_->OnParameterCommand(EN_CHANGE, 1101, handled), S_OK);
    EXPECT_TRUE(handled);
    EXPECT_TRUE(page_->modified);
    EXPECT_EQ(applyCalls_, (std::vector<BOOL>{TRUE}));
    // Control 4711 belongs to no entry. The call succeeds but must reset handled, which is still
    // true from the call before, so that the message can be passed on.
    ASSERT_EQ(page_->OnParameterCommand(EN_CHANGE, 4711, handled), S_OK);
    EXPECT_FALSE(handled);
    // An invalid entry gets the focus.
    Type(1101, "99");
    page_->OnParameterCommand(EN_CHANGE, 1101, handled);
    EXPECT_EQ(page_->FocusFirstInvalidParameter(), E_FAIL);
}

TEST_F(PageMap, NotificationPairsAreCheckedForTheirShape) {
    Attach();
    com::Variant id(kAddress), value(static_cast<unsigned char>(6));
    com::Variant twoDims;
    // Two elements from index 0 in each dimension. The element type is the right one, so only the
    // number of dimensions can cause the refusal.
    SAFEARRAYBOUND bounds[2] = {{2, 0}, {2, 0}};
    twoDims.vt = VT_ARRAY | VT_VARIANT;
    twoDims.parray = SafeArrayCreate(VT_VARIANT, 2, bounds);
    com::Variant textId(L"1002");
    com::Variant badId(L"x");
    struct Case {
        com::Variant pair;
        HRESULT expected;
    };
    // The shape is judged first: a plain number, a single element, two dimensions or an id that is
    // no number give E_UNEXPECTED. A well-formed pair gives S_OK even when its id, such as 4711,
    // is not in the map, and an id may come as text, as "1002" does.
    const Case cases[] = {
        {com::Variant(kAddress), E_UNEXPECTED},
        {Pair(id, value, 1), E_UNEXPECTED},
        {twoDims, E_UNEXPECTED},
        {Pair(badId, value), E_UNEXPECTED},
        {Pair(com::Variant(4711), value), S_OK},
        {Pair(textId, value), S_OK},
        {Pair(id, value), S_OK},
    };
    for (size_t i = 0; i < std::size(cases); ++i)
        EXPECT_EQ(page_->OnParameterNotification(kPropStateChanged, cases[i].pair), cases[i].expected) << i;
}

TEST_F(PageMap, ColoursAndMarkersFollowTheState) {
    Attach();
    // The marker window is needed below, so the page is shown before the entry's markerWindow is
    // checked.
    page_->OnShowPage();
    CActXParInfo& entry = page_->Map()[0];
    entry.displayFlags = 0;
    ASSERT_NE(entry.markerWindow, nullptr);
    HDC screen = GetDC(nullptr);
    // A memory DC stands in for the one Windows passes with WM_CTLCOLOR messages. The page sets
    // its colours on it and the test reads them back; the screen DC is needed only to create it.
    HDC dc = CreateCompatibleDC(screen);
    ReleaseDC(nullptr, screen);
    Type(1101, "99");
    VARIANT_BOOL valid = VARIANT_TRUE;
    page_->ValidateParameter(kAddress, &valid);
    ASSERT_EQ(valid, VARIANT_FALSE);
    bool handled = false;
    HBRUSH brush = page_->OnCtlColor(WM_CTLCOLOREDIT, dc, Item(1101), handled);
    EXPECT_TRUE(handled);
    ASSERT_NE(brush, nullptr);
    EXPECT_EQ(GetTextColor(dc), qxvd::kRed);
    EXPECT_EQ(GetBkColor(dc), GetSysColor(COLOR_WINDOW));
    // Colouring the marker also sets its text, hence "!" for an invalid entry right after this
    // call.
    page_->OnCtlColor(WM_CTLCOLORSTATIC, dc, entry.markerWindow, handled);
    EXPECT_TRUE(handled);
    EXPECT_EQ(TextOf(entry.markerWindow), "!");
    EXPECT_EQ(GetTextColor(dc), qxvd::kRed);
    // Entries with a negative display flag keep the default colours.
    page_->Map()[1].displayFlags = static_cast<LONG>(0x80000000);
    page_->OnCtlColor(WM_CTLCOLOREDIT, dc, Item(1102), handled);
    EXPECT_FALSE(handled);
    DeleteDC(dc);
}

// The scan-range control's reading: in the online mode a device value is
// read only while the DTM is online, the first reading takes only the DTM's
// own parameters, and a typed text that differs from the device's only by
// white space around it is no change.
TEST_F(PageMap, TheScanRangeReadingOfDeviceValues) {
    paramhandler::ParameterDefinition d;
    d.target = &owner_->Parameters();
    d.persistent = 1;
    d.flags = 0x71;
    d.accessLevel = 2;
    d.id = 2100;
    d.parClass = 1;
    d.name = "Device tag";
    d.valueType = VT_BSTR;
    d.lower = "0";
    d.upper = "100";
    d.defaultValue = d.value = "STORED";
    owner_->DefineStringParameter(d);
    com::ComPtr<IqxFdtParameterInfo> info;
    ASSERT_EQ(info.QueryFrom(handler_.get()), S_OK);
    // The device value differs from the stored "STORED" and has white space on both sides, so the
    // text shown tells which source was read and whether it was trimmed.
    ASSERT_EQ(info->SetParameterAttribute(com::Variant(2100UL), com::Variant(static_cast<long>(kAttrDeviceValue)),
                                          com::Variant(L"  DEVICE ")),
              S_OK);
    std::vector<CActXParInfo> map;
    map.emplace_back(2100, "Device tag", 0, 1103, "%s", 0x1, 0, nullptr, nullptr, 0, -1, 0, 0);
    map.emplace_back(kAddress, "Address", 0, 1101, "%d", 0x1, 0, nullptr, nullptr, 0, -1, 0, 0);
    map.emplace_back();
    struct Case {
        const char* what;
        bool scanRange;
        LONG dtmState;
        const char* shown;
        bool typedIsChange;
    };
    // The typed text is "DEVICE" in each row. Ordinary pages compare it exactly with "  DEVICE "
    // and see a change. With the scan-range reading the white space is disregarded, and in the
    // offline row "DEVICE" is no change although the control showed "STORED": the comparison is
    // with the device's value, not with the text on display.
    const Case cases[] = {
        {"the DTM's pages", false, 8, "  DEVICE ", true},
        {"scan range, DTM offline", true, 8, "STORED", false},
        {"scan range, DTM online", true, 12, "  DEVICE ", false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        // A new page for each row keeps state bits from carrying over. The dialog is shared, so
        // its two controls are emptied below before anything is read.
        PageParameters p(map);
        p.SetWindow(dialog_);
        p.pageMode = kModeOnline;
        p.scanRangeReads = c.scanRange;
        p.dtmState = c.dtmState;
        ASSERT_EQ(p.Attach(handler_.get()), S_OK);
        SetWindowTextA(Item(1103), "");
        SetWindowTextA(Item(1101), "");
        if (c.scanRange) {
            // Only the DTM's own parameter is read first.
            ASSERT_EQ(p.UpdateDtmClassParameters(), S_OK);
            // The device tag is still empty after this first reading while the address is filled;
            // UpdateAllParameters then loads the tag.
            EXPECT_EQ(TextOf(Item(1103)), "");
            EXPECT_EQ(TextOf(Item(1101)), "5");
        }
        ASSERT_EQ(p.UpdateAllParameters(), S_OK);
        EXPECT_EQ(TextOf(Item(1103)), c.shown);
        // Written directly because Type raises the writing flag of page_, not of p.
        SetWindowTextA(Item(1103), "DEVICE");
        VARIANT_BOOL valid = VARIANT_FALSE;
        ASSERT_EQ(p.ValidateParameter(2100, &valid), S_OK);
        EXPECT_EQ((p.Map()[0].state & kModified) != 0, c.typedIsChange);
    }
}

// An entry shown in a progress bar (display flag 0x8) gives the bar its row's
// colours when its marker is drawn, but only while the marker is enabled.
TEST_F(PageMap, AProgressBarTakesTheRowsColoursWithItsMarker) {
    Attach();
    page_->OnShowPage();
    CActXParInfo& entry = page_->Map()[0];
    ASSERT_NE(entry.markerWindow, nullptr);
    // For a child window the menu argument is the control's id, here 1108.
    HWND bar = CreateWindowExW(0, PROGRESS_CLASSW, L"", WS_CHILD | WS_VISIBLE, 100, 100, 60, 10, dialog_,
                               reinterpret_cast<HMENU>(1108), GetModuleHandleW(nullptr), nullptr);
    ASSERT_NE(bar, nullptr);
    // The bar takes the place of the address's edit control in the entry, so the marker's
    // colouring reaches the bar.
    entry.controlWindow = bar;
    entry.displayFlags = 0x8;
    HDC screen = GetDC(nullptr);
    HDC dc = CreateCompatibleDC(screen);
    ReleaseDC(nullptr, screen);
    struct Case {
        LONG state;
        BOOL markerEnabled;
        COLORREF bar, background;
    };
    const COLORREF untouched = CLR_DEFAULT;
    // The disabled marker has to come first: the bar keeps the colours it was given and is not
    // reset between rows, so it is untouched only before the first enabled one. An invalid entry
    // turns the bar red; an entry without kEditable gets the button-face background instead of the
    // window's.
    const Case cases[] = {
        {kEditable, FALSE, untouched, untouched},
        {kEditable, TRUE, GetSysColor(COLOR_HIGHLIGHT), GetSysColor(COLOR_WINDOW)},
        {kEditable | kInvalid, TRUE, qxvd::kRed, GetSysColor(COLOR_WINDOW)},
        {kModified, TRUE, GetSysColor(COLOR_HIGHLIGHT), GetSysColor(COLOR_BTNFACE)},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.state);
        entry.state = c.state;
        EnableWindow(entry.markerWindow, c.markerEnabled);
        bool handled = false;
        page_->OnCtlColor(WM_CTLCOLORSTATIC, dc, entry.markerWindow, handled);
        EXPECT_TRUE(handled);
        EXPECT_EQ(static_cast<COLORREF>(SendMessageW(bar, PBM_GETBARCOLOR, 0, 0)), c.bar);
        EXPECT_EQ(static_cast<COLORREF>(SendMessageW(bar, PBM_GETBKCOLOR, 0, 0)), c.background);
    }
    DeleteDC(dc);
    DestroyWindow(bar);
}

// These two fix the variant's type, which the property table depends on: 9999 takes Ui2(2) but
// refuses a plain 1, and 10000 takes Bool(true) but refuses the same 1.
com::Variant Bool(bool b) { return com::Variant(b); }
com::Variant Ui2(unsigned short v) { return com::Variant(v); }

TEST_F(PageMap, PropertyTable) {
    Attach();
    std::vector<std::pair<LONG, LONG>> footer;
    std::vector<LONG> languages;
    std::vector<BOOL> help;
    // The hooks record into the local vectors by reference, so those must outlive properties;
    // being declared earlier, they do.
    PageHooks hooks;
    hooks.languageChanged = [&](LONG l) { return languages.push_back(l), S_OK; };
    hooks.enableHelp = [&](BOOL b) { help.push_back(b); };
    hooks.footer = [&](LONG item, LONG value) { return footer.emplace_back(item, value), S_OK; };
    PageProperties properties(*page_, hooks);
    properties.footerOptions = 0x100;
    struct Case {
        com::Variant id;
        com::Variant value;
        HRESULT expected;
        std::vector<std::pair<LONG, LONG>> footer;
    };
    // Results fall into groups: S_OK for a value taken, S_FALSE for an id or value passed over,
    // and errors for a wrong type. An id given as text is converted, so L"9984" sets the language
    // while L"x" fails to convert. A value can be taken without a footer call, as 4 is for 9999,
    // whereas 2 reports {4, 2}.
    const std::vector<Case> cases = {
        {com::Variant(9999), Ui2(4), S_OK, {}},
        {com::Variant(9999), com::Variant(1), E_INVALIDARG, {}},
        {com::Variant(9999), Ui2(2), S_OK, {{4, 2}}},
        {com::Variant(10000), Bool(true), S_OK, {{5, 1}}},
        {com::Variant(10000), Bool(false), S_OK, {{5, 2}}},
        {com::Variant(10000), com::Variant(1), E_INVALIDARG, {}},
        {com::Variant(10001), Ui2(7), S_OK, {{0x100, 7}}},
        {com::Variant(9998), com::Variant(1), E_INVALIDARG, {}},
        {com::Variant(9995), com::Variant(3), S_FALSE, {}},
        {com::Variant(L"9984"), com::Variant(1031), S_OK, {}},
        {com::Variant(4711), com::Variant(1), S_FALSE, {}},
        {com::Variant(L"x"), com::Variant(1), DISP_E_TYPEMISMATCH, {}},
        {com::Variant(9985), com::Variant(1), E_UNEXPECTED, {}},
        {com::Variant(9993), com::Variant(1), E_INVALIDARG, {}},
    };
    for (size_t i = 0; i < cases.size(); ++i) {
        // Emptied for each row so that the comparison sees only that row's footer calls.
        footer.clear();
        EXPECT_EQ(properties.SetProperty(cases[i].id, cases[i].value), cases[i].expected) << i;
        EXPECT_EQ(footer, cases[i].footer) << i;
    }
    EXPECT_EQ(languages, (std::vector<LONG>{1031}));
    EXPECT_EQ(properties.language, 1031);

    // Editing refused by the DTM: read only, parked entries, the footer shows it.
    footer.clear();
    // As in the edit mode test, a locked page would not get its entries back when the property
    // returns to true.
    page_->locked = false;
    EXPECT_EQ(properties.SetProperty(com::Variant(9993), Bool(false)), S_OK);
    EXPECT_TRUE(page_->readOnly);
    EXPECT_EQ(State(0) & (kEditable | kParked), kParked);
    EXPECT_EQ(footer, (std::vector<std::pair<LONG, LONG>>{{6, 2}, {3, 2}}));
    footer.clear();
    EXPECT_EQ(properties.SetProperty(com::Variant(9993), Bool(true)), S_OK);
    EXPECT_EQ(State(0) & (kEditable | kParked), kEditable);
    // Only item 3 follows the property, from 2 when refused to 1 when allowed; item 6 reports 2
    // both times.
    EXPECT_EQ(footer, (std::vector<std::pair<LONG, LONG>>{{6, 2}, {3, 1}}));

    // The table above showed 9998 refusing a number and 9995 passing one over; with a boolean and
    // a text they take effect.
    EXPECT_EQ(properties.SetProperty(com::Variant(9998), Bool(true)), S_OK);
    EXPECT_EQ(help, (std::vector<BOOL>{TRUE}));
    EXPECT_EQ(properties.SetProperty(com::Variant(9995), com::Variant(L"C:\\qx\\")), S_OK);
    EXPECT_EQ(properties.translationFolder.View(), L"C:\\qx\\");

    // After release began every property is refused.
    page_->status = kStatusReleasing;
    EXPECT_EQ(properties.SetProperty(com::Variant(9984), com::Variant(1033)), S_FALSE);
    EXPECT_EQ(properties.SetProperty(com::Variant(9999), Ui2(1)), S_FALSE);
}

TEST_F(PageMap, FollowingTheDtmState) {
    page_->pageMode = kModeOnline;
    page_->locked = false;
    Attach();
    page_->UpdateEditMode(FALSE);  // as attaching in the online mode does while the DTM is offline
    std::vector<std::pair<LONG, LONG>> footer;
    PageHooks hooks;
    hooks.footer = [&](LONG item, LONG value) { return footer.emplace_back(item, value), S_OK; };
    PageProperties properties(*page_, hooks);
    struct Case {
        LONG state;
        LONG status;
        LONG footerState;
        bool deviceEditable;
    };
    // The states are applied in sequence to one page, so the history counts: the status is 0 after
    // 10, online after 12, and the last two rows report having left the online state. The device
    // count, parked beforehand, becomes editable at 12 and is parked again at 11.
    const Case cases[] = {{10, 0, 1, false}, {12, kStatusOnline, 2, true}, {11, kStatusLeftOnline, 3, false},
                          {8, kStatusLeftOnline, 4, false}};
    for (const Case& c : cases) {
        footer.clear();
        ASSERT_EQ(properties.OnDtmStateChanged(c.state), S_OK);
        EXPECT_EQ(page_->status, c.status) << c.state;
        ASSERT_FALSE(footer.empty());
        // Only the first footer call is compared, as item 1 with the state's value; further calls
        // may follow it.
        EXPECT_EQ(footer[0], (std::pair<LONG, LONG>{1, c.footerState})) << c.state;
        LONG device = State(page_->IndexById(kDeviceCount));
        EXPECT_EQ((device & kEditable) != 0, c.deviceEditable) << c.state;
    }
}

}  // namespace
