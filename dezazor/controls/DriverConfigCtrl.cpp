/*
 * Lets the user choose the HART modem that a DTM works with and try it by opening it through the
 * driver library. FinalConstruct loads the library, Init reads the stored modem id, and
 * ShowDtmData fills the list and evaluates the selection. selectedId_, usable_ and opened_ tie the
 * handlers together: a click sets the first two, the init button toggles the third, and
 * UpdateDriverButtons turns them into button states. At most one device is open at a time, and it
 * is closed before the selection, the list or the page goes away.
 */
#include "DriverConfigCtrl.h"

#include <commctrl.h>

#include "PageItems.h"
#include "com/ComGuard.h"
#include "com/Variant.h"
#include "qxFdtParameterHandler.h"

namespace page {

namespace {

namespace rules = driverconfig;

constexpr long kFunctionId = 6;
constexpr long kApplyEvent = 52;
// The parameter that holds the chosen modem's id as VT_UI4. Init reads it and OnUseSelected writes
// it.
constexpr long kConfiguredModem = 1016;
constexpr long kPropertyLanguage = 9984;
constexpr int kList = 6011, kRefresh = 6024, kInitDevice = 6026, kUseSelected = 6010, kCancel = 6028;

// The list and its frame grow with the page, the buttons follow its edges.
constexpr ax::Anchor kAnchors[] = {
    {5027, ax::kSizeX},
    {6030, ax::kSizeX},
    {6057, ax::kSizeX | ax::kSizeY},
    {6058, ax::kSizeX},
    {kList, ax::kSizeX | ax::kSizeY},
    {kRefresh, ax::kMoveX},
    {kInitDevice, ax::kMoveX | ax::kMoveY},
    {kUseSelected, ax::kMoveX | ax::kMoveY},
    {kCancel, ax::kMoveX | ax::kMoveY},
    {6063, ax::kMoveX | ax::kMoveY},
    {5028, ax::kSizeX | ax::kMoveY},
};

struct Column {
    LONG text;
    const wchar_t* key;
    int width;
};
constexpr Column kColumns[] = {{120, L"IDS_ColName_HartDevID", 80},
                               {122, L"IDS_ColName_HartDevType", 120},
                               {123, L"IDS_ColName_HartDevInUse", 60}};

struct TypeName {
    uint8_t kind;
    LONG text;
    const wchar_t* key;
};
// Maps a modem's kind to its text. AddRow shows the text for an unknown type when a kind is not in
// this table.
constexpr TypeName kTypeNames[] = {{1, 129, L"IDS_HartDevType_USB"},       {2, 128, L"IDS_HartDevType_PCI"},
                                   {3, 127, L"IDS_HartDevType_PCMCIA"},    {4, 6081, L"IDS_HartDevType_STICK"},
                                   {5, 6082, L"IDS_HartDevType_BLUETOOTH"}, {6, 6083, L"IDS_HartDevType_PLIVARK"},
                                   {7, 6084, L"IDS_HartDevType_DRIMV_USB"}};

// The controls that the translation re-texts, by name.
constexpr qxpage::TranslatedControl kNamedControls[] = {
    {5027, "IDC_QXFDTPARAMIDENTCTRL"}, {6030, "IDC_StaticInfoText"}, {6057, "IDC_Frame_Configuration"},
    {6058, "IDC_Static_List"},         {6024, "IDC_BtnRefreshList"}, {6026, "IDC_BtnInitDevice"},
    {6010, "IDC_BtnApply"},            {6028, "IDC_BtnCancel"},      {6063, "IDC_Help"},
    {6011, "IDC_LstDeviceList"},
};

PageSetup Setup() {
    PageSetup setup;
    // The length is found from the end entry, so kParamMap can grow without a number to adjust
    // here, but it must keep its end entry.
    setup.map = MapUpToEnd(CDriverConfigCtrl::GetParamMap());
    setup.statusFunctionId = kFunctionId;
    setup.translatedControls = kNamedControls;
    setup.anchors = kAnchors;
    return setup;
}

}  // namespace

// The library's tables through the page's binding.
class CDriverConfigCtrl::Tables : public rules::ModemTables {
public:
    // Keeps only a reference to the page's binding. The methods make such an object on the stack
    // for one lookup, and it must not outlive the page.
    explicit Tables(DriverLibraryBinding& binding) : binding_(binding) {}
    int Attached(uint8_t code, rules::Modem& modem) override {
        // A function the library does not offer gives -1, and modem is left untouched.
        if (!binding_.AttachedDevices) return -1;
        // The entry starts zeroed and is copied whatever the return code is, so modem gets defined
        // values even when the call fills in nothing.
        HartDeviceEntry e{};
        const int rc = binding_.AttachedDevices(code, &e);
        Copy(e, modem);
        return rc;
    }
    int Configured(uint8_t number, rules::Modem& modem) override {
        if (!binding_.GetDriverConfiguration) return -1;
        HartDeviceEntry e{};
        const int rc = binding_.GetDriverConfiguration(number, &e);
        Copy(e, modem);
        return rc;
    }

private:
    static void Copy(const HartDeviceEntry& e, rules::Modem& m) {
        m.kind = e.kind;
        m.id = e.id;
        m.present = e.present;
        m.inUse = e.inUse;
    }
    DriverLibraryBinding& binding_;
};

CDriverConfigCtrl::CDriverConfigCtrl()
    : PageClass(kDriverConfigDialog, 299, 205, Setup()) {
    INITCOMMONCONTROLSEX icc{sizeof icc, ICC_LISTVIEW_CLASSES};
    InitCommonControlsEx(&icc);
}

CDriverConfigCtrl::~CDriverConfigCtrl() {
    // The order matters: closing the device calls into the library, so the library can only be
    // released afterwards. The loaded test covers a page whose FinalConstruct failed.
    CloseOpened();
    if (binding_.loaded()) binding_.ReleaseDriverLibrary();
}

HRESULT CDriverConfigCtrl::FinalConstruct() {
    com::Bstr error;
    // Without the library there are no modems to show, so the failure is reported here, before the
    // page is used.
    return binding_.LoadDriverLibrary(error.Out()) ? S_OK : E_FAIL;
}

namespace {

// Made when the module is loaded, not on a page's first use (see HeaderOnlyMap).
constexpr LONG kNoColours = static_cast<LONG>(0x80000000);
const CActXParInfo kParamMap[] = {
    CActXParInfo(1000, "Configured Device", 0, 0, "", 0x71, kNoColours, nullptr, nullptr, 0, -1, 0, 0),
    DeviceHeaderEntry(),
    DeviceTypeHeaderEntry(),
    CActXParInfo(),
};

}  // namespace

const CActXParInfo* CDriverConfigCtrl::GetParamMap() { return kParamMap; }

// ------------------------------------------------------------ page protocol

STDMETHODIMP CDriverConfigCtrl::Init(BSTR invokeId, BSTR functionCall, IDtm* dtm, VARIANT_BOOL* result) {
    if (result == nullptr) return E_INVALIDARG;
    *result = VARIANT_FALSE;
    // Hides a notice that may still be showing from an earlier use of the same window.
    if (HWND w = Window()) ShowNotice(w, false);
    HRESULT hr = CDtmPage::Init(invokeId, functionCall, dtm, result);
    if (FAILED(hr)) return hr;
    // A success code without agreement from the base class ends as S_FALSE, with nothing read and
    // nothing shown.
    if (*result != VARIANT_TRUE) return S_FALSE;
    return com::ComGuard([&]() -> HRESULT {
        com::ComPtr<IqxFdtParameterHandler4> parameters;
        if (SUCCEEDED(parameters.QueryFrom(Dtm()))) {
            VARIANT id;
            VariantInit(&id);
            id.vt = VT_UI4;
            id.ulVal = kConfiguredModem;
            com::Variant value;
            // Taken only as VT_UI4. With anything else selectedId_ keeps its value. It must be set
            // before ShowDtmData, because AddRow selects the row whose id equals it.
            if (SUCCEEDED(parameters->GetParameterValue(id, &value)) && value.vt == VT_UI4) selectedId_ = value.ulVal;
        }
        ShowDtmData();
        return S_OK;
    });
}

void CDriverConfigCtrl::ShowDtmData() {
    HWND w = Window();
    if (w == nullptr) return;
    ListView_SetExtendedListViewStyle(GetDlgItem(w, kList), LVS_EX_FULLROWSELECT);
    InsertColumns(false);
    FillDeviceList();
    // Evaluates the selection that AddRow has just made for the stored modem, as if it had been
    // clicked. If that modem is not listed, no row is selected and usable_ stays false.
    OnListClick();
    UpdateDriverButtons(DtmState());
}

STDMETHODIMP CDriverConfigCtrl::PrepareToRelease(VARIANT_BOOL* result) {
    if (result == nullptr) return E_INVALIDARG;
    *result = VARIANT_FALSE;
    HRESULT hr = CDtmPage::PrepareToRelease(result);
    if (FAILED(hr)) return hr;
    if (*result != VARIANT_TRUE) return S_FALSE;
    return com::ComGuard([&]() -> HRESULT {
        // Reached only when the base class agrees to the release. After a refusal the page lives
        // on and its device stays open.
        CloseOpened();
        return S_OK;
    });
}

STDMETHODIMP CDriverConfigCtrl::OnDtmStateChanged(long state) {
    const HRESULT hr = CDtmPage::OnDtmStateChanged(state);
    // Uses the state passed in, and does so even if the base class reported a failure.
    com::ComGuard([&] { UpdateDriverButtons(state); });
    return hr;
}

STDMETHODIMP CDriverConfigCtrl::SetProperty(VARIANT id, VARIANT value) {
    com::Variant key;
    if (SUCCEEDED(VariantChangeType(&key, &id, 0, VT_I4))) {
        if (key.lVal == kPropertyLanguage) {
            com::ComGuard([&] {
                // Titles are now looked up with their keys, and the rows are rebuilt because their
                // type and in-use texts depend on the language too. The rebuild selects the row of
                // selectedId_ again and leaves an open device open.
                InsertColumns(true);
                FillDeviceList();
                UpdateDriverButtons(DtmState());
            });
        }
    }
    return CDtmPage::SetProperty(id, value);
}

// ------------------------------------------------------------ the list

com::Bstr CDriverConfigCtrl::Message(LONG id, const wchar_t* key) {
    com::Bstr text;
    // With a null key the lookup goes by the id and an empty key. A failure gives an empty text,
    // which the list can show as it is.
    if (GetUserMessage(Dtm(), id, key ? com::Bstr(key) : com::Bstr(), text.Out()) != S_OK || !text)
        return com::Bstr(L"");
    return text;
}

void CDriverConfigCtrl::InsertColumns(bool byKey) {
    HWND w = Window();
    if (w == nullptr) return;
    HWND list = GetDlgItem(w, kList);
    for (int i = 0; i < 3; ++i) {
        com::Bstr title = Message(kColumns[i].text, byKey ? kColumns[i].key : nullptr);
        LVCOLUMNW column{};
        column.mask = LVCF_TEXT | LVCF_WIDTH | LVCF_FMT;
        column.fmt = LVCFMT_LEFT;
        column.cx = ListColumnWidth(list, kColumns[i].width, title.get());
        column.pszText = title.get();
        // LVM_SETCOLUMNW fails for a column that does not exist yet, and only then is one
        // inserted. The method can therefore run on a new list and again after a language change
        // without doubling columns.
        if (SendMessageW(list, LVM_SETCOLUMNW, static_cast<WPARAM>(i), reinterpret_cast<LPARAM>(&column)) == FALSE)
            SendMessageW(list, LVM_INSERTCOLUMNW, static_cast<WPARAM>(i), reinterpret_cast<LPARAM>(&column));
    }
}

void CDriverConfigCtrl::FillDeviceList() {
    HWND w = Window();
    if (w == nullptr) return;
    ListView_DeleteAllItems(GetDlgItem(w, kList));
    // The tables are asked anew on each fill, so modems plugged in or removed since then show up
    // or disappear.
    Tables tables(binding_);
    for (const rules::Modem& modem : rules::MergedList(tables)) AddRow(modem);
}

// Appends one row and selects it if it belongs to selectedId_. This is how a selection survives a
// rebuild of the list.
void CDriverConfigCtrl::AddRow(const rules::Modem& modem) {
    HWND list = GetDlgItem(Window(), kList);
    std::wstring id = rules::IdText(modem.kind, modem.id);
    LVITEMW item{};
    item.mask = LVIF_TEXT | LVIF_PARAM;
    item.iItem = ListView_GetItemCount(list);
    item.pszText = id.data();
    // The row carries the modem's id, and OnListClick reads it back from here, so the lookup does
    // not depend on the order of the rows.
    item.lParam = static_cast<LPARAM>(modem.id);
    const int row = static_cast<int>(SendMessageW(list, LVM_INSERTITEMW, 0, reinterpret_cast<LPARAM>(&item)));
    if (row < 0) return;
    // Stands unless a kind in the table matches. A modem of kind 3 ends up with text 127, one of
    // kind 9 keeps 126.
    com::Bstr type = Message(126, L"IDS_HartDevType_Unknown");
    for (const TypeName& t : kTypeNames)
        if (t.kind == modem.kind) type = Message(t.text, t.key);
    com::Bstr inUse = modem.inUse ? Message(124, L"IDS_HartDevEntry_InUse") : Message(125, L"IDS_HartDevEntry_NotInUse");
    LVITEMW cell{};
    cell.iSubItem = 1;
    cell.pszText = type.get();
    SendMessageW(list, LVM_SETITEMTEXTW, static_cast<WPARAM>(row), reinterpret_cast<LPARAM>(&cell));
    cell.iSubItem = 2;
    cell.pszText = inUse.get();
    SendMessageW(list, LVM_SETITEMTEXTW, static_cast<WPARAM>(row), reinterpret_cast<LPARAM>(&cell));
    if (modem.id == selectedId_) ListView_SetItemState(list, row, LVIS_SELECTED | LVIS_FOCUSED, LVIS_SELECTED | LVIS_FOCUSED);
}

void CDriverConfigCtrl::CloseOpened() {
    // Makes the call harmless when nothing is open, so handlers can use it without a check.
    // deviceNumber_ has a meaning only while opened_ is true.
    if (!opened_) return;
    if (binding_.CloseDevice) binding_.CloseDevice(deviceNumber_);
    opened_ = false;
}

void CDriverConfigCtrl::OnListClick() {
    // The open device belongs to the old selection, so it is closed before selectedId_ can change.
    // Otherwise the init button would show the new modem as the opened one.
    CloseOpened();
    usable_ = false;
    HWND w = Window();
    if (w != nullptr) {
        HWND list = GetDlgItem(w, kList);
        const int row = ListView_GetNextItem(list, -1, LVNI_SELECTED);
        // A click beside the rows leaves selectedId_ as it was but usable_ false, which turns off
        // both the init and the use button.
        if (row >= 0) {
            LVITEMW item{};
            item.mask = LVIF_PARAM;
            item.iItem = row;
            ListView_GetItem(list, &item);
            selectedId_ = static_cast<uint32_t>(item.lParam);
            Tables tables(binding_);
            // Looks the modem up again by id, so its presence and use are judged at the time of
            // the click and not at the time the list was filled.
            if (const auto modem = rules::FindModem(tables, selectedId_)) usable_ = rules::Usable(*modem);
        }
    }
    UpdateDriverButtons(DtmState());
}

// Works as a toggle: an open device is closed, otherwise the selected modem is opened under the
// name built from its kind and id.
void CDriverConfigCtrl::OnInitDevice() {
    if (opened_) {
        CloseOpened();
    } else {
        Tables tables(binding_);
        const auto modem = rules::FindModem(tables, selectedId_);
        if (modem && binding_.DynamicInit) {
            const std::string name = rules::OpenName(modem->kind, modem->id);
            // A return of 0 means success, with the number for CloseDevice in deviceNumber_. After
            // any other result opened_ stays false, and the update below clears the button's check
            // mark again.
            if (binding_.DynamicInit(name.c_str(), &deviceNumber_, 0) == 0) opened_ = true;
        }
    }
    UpdateDriverButtons(DtmState());
}

void CDriverConfigCtrl::OnRefreshList() {
    CloseOpened();
    // Stays false even if the rebuilt list selects the old row again. Initialising or using a
    // modem needs a new click, which looks it up afresh.
    usable_ = false;
    FillDeviceList();
    UpdateDriverButtons(DtmState());
}

void CDriverConfigCtrl::OnUseSelected() {
    com::ComPtr<IqxFdtParameterHandler4> parameters;
    // Without a DTM that takes parameters there is nowhere to store the choice, so nothing happens
    // and the page stays open.
    if (!Dtm() || FAILED(parameters.QueryFrom(Dtm()))) return;
    Tables tables(binding_);
    const auto modem = rules::FindModem(tables, selectedId_);
    // A modem can be listed and usable and still not serve this DTM, so this is tested separately
    // and the user is told.
    if (modem && !rules::ServesDtm(*modem)) {
        // Nothing is stored; the page stays open with its list.
        com::ComPtr<IqxFdtActiveXContainer> container;
        long answer = 0;
        if (SUCCEEDED(container.QueryFrom(Dtm())) && container)
            container->ShowUserMessage(Message(6085, L"IDS_HartDevType_NotForDtm"),
                                       Message(6086, L"IDS_HartDevType_NotForDtmCaption"),
                                       com::Variant(static_cast<long>(MB_OK | MB_ICONEXCLAMATION)), &answer);
        return;
    }
    // The event is sent with -1 before the parameter is written and with 0 after it, so the two
    // enclose the change. An early return added between them would leave the DTM without the
    // second one.
    SendDtmEvent(kApplyEvent, com::Variant(static_cast<short>(-1)));
    VARIANT id, value;
    VariantInit(&id);
    id.vt = VT_UI4;
    id.ulVal = kConfiguredModem;
    VariantInit(&value);
    value.vt = VT_UI4;
    value.ulVal = selectedId_;
    parameters->SetParameterValue(id, value);
    // The trial connection is closed before the second event goes out and the page asks to close.
    CloseOpened();
    SendDtmEvent(kApplyEvent, com::Variant(static_cast<short>(0)));
    RequestClose();
}

void CDriverConfigCtrl::UpdateDriverButtons(long state) {
    HWND w = Window();
    if (w == nullptr) return;
    // While locked, the notice explains why the three buttons are off, and the method returns
    // before usable_ or opened_ count.
    if (rules::Locked(state, Parameters().locked, Parameters().editable)) {
        ShowNotice(w, true, Message(5025, L"IDS_SettingsAvailableOfflineOnly").get());
        for (int id : {kRefresh, kInitDevice, kUseSelected}) EnableWindow(GetDlgItem(w, id), FALSE);
        return;
    }
    ShowNotice(w, false);
    EnableWindow(GetDlgItem(w, kInitDevice), usable_ ? TRUE : FALSE);
    // Sets the mark from the page's own state and not from the click, so it always tells whether a
    // device is really open.
    CheckDlgButton(w, kInitDevice, opened_ && usable_ ? BST_CHECKED : BST_UNCHECKED);
    EnableWindow(GetDlgItem(w, kRefresh), TRUE);
    EnableWindow(GetDlgItem(w, kUseSelected), usable_ ? TRUE : FALSE);
}

LRESULT CDriverConfigCtrl::DialogMessage(UINT msg, WPARAM wParam, LPARAM lParam, bool& handled) {
    // Only the icon is set here. The message still reaches the base class at the end, which does
    // the rest of the initialisation.
    if (msg == WM_INITDIALOG) SetItemIcons(Window(), {{kNoticeIconItem, 211}});
    if (msg == WM_COMMAND && HIWORD(wParam) == BN_CLICKED) {
        switch (LOWORD(wParam)) {
            case kUseSelected: OnUseSelected(); return 0;
            case kRefresh: OnRefreshList(); return 0;
            case kInitDevice: OnInitDevice(); return 0;
            // Only asks for closing. A device still open is closed later, in PrepareToRelease or
            // at the latest in the destructor.
            case kCancel: RequestClose(); return 0;
            default: break;
        }
    }
    if (msg == WM_NOTIFY) {
        const auto* header = reinterpret_cast<const NMHDR*>(lParam);
        if (header != nullptr && header->idFrom == static_cast<UINT_PTR>(kList) && header->code == NM_CLICK) {
            OnListClick();
            return 0;
        }
    }
    return CDtmPage::DialogMessage(msg, wParam, lParam, handled);
}

}  // namespace page
