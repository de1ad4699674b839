/*
 * Lists the scanned devices and child DTMs that a HART channel reports, starts and stops scans,
 * and passes the selected row on to an address page. AttachDtm takes the channel, then ShowDtmData
 * sets up images, columns and rows. The scan buttons only send requests: the channel's answers
 * arrive through WriteParameterDisplayByID, which calls RefreshList and UpdateButtons. RefreshList
 * gathers entries_ and FillRows shows them in id order, so a row index also finds its entry. The
 * devicelist functions decide on merging, texts and buttons, while this code does the window and
 * COM work around them.
 */
#include "DeviceListCtrl.h"

#include <commctrl.h>

#include <cwchar>

#include "PageItems.h"
#include "activex/AtlHost.h"
#include "com/ComGuard.h"
#include "com/Module.h"
#include "com/Variant.h"
#include "qxFdtParameterHandler.h"

namespace page {

namespace {

namespace rules = devicelist;

constexpr long kPropertyLanguage = 9984;
// Reports come in under these ids. A further one needs an entry in kParamMap and a place in the id
// test of WriteParameterDisplayByID, which hands other ids to the base class.
constexpr long kLastScan = 1004, kScanActive = 1005, kChildDtmsChanged = 1010;
constexpr long kAddressParameter = 1006, kSystemTagParameter = 1007;
constexpr long kFooterScanItem = 1024, kFooterScanning = 12345;
constexpr long kStatusFunction = 2;
constexpr int kHeader = 5027, kList = 6011, kUpdateList = 6012, kStopScan = 6015, kSetAddress = 5026, kClose = 6028;
constexpr int kImages = 221;

struct Column {
    LONG text;
    const wchar_t* key;
    int width;
};
// The order is tied to other code: it must match the texts from ColumnTexts, column 0 must stay
// the address because OnSetAddress reads it back from the list, and column 1 must stay the state
// because FillRows puts the image there.
constexpr Column kColumns[] = {
    {102, L"IDS_ColName_PollAddress", 55},     {151, L"IDS_ColName_State", 42},
    {152, L"IDS_ColName_Channel", 60},         {110, L"IDS_ColName_InUse", 47},
    {153, L"IDS_ColName_HartTag", 69},         {154, L"IDS_ColName_DtmTag", 69},
    {108, L"IDS_ColName_Manufacturer", 75},    {107, L"IDS_ColName_DeviceType", 60},
    {106, L"IDS_ColName_DeviceID", 57},        {105, L"IDS_ColName_HardwareRevision", 54},
    {104, L"IDS_ColName_SoftwareRevision", 53},
};
// FillRows indexes the result of ColumnTexts up to this count less one, so the table, this number
// and that function have to change together.
constexpr int kColumnCount = 11;

constexpr ax::Anchor kAnchors[] = {
    {kHeader, ax::kSizeX},
    {kList, ax::kSizeX | ax::kSizeY},
    {kUpdateList, ax::kMoveY},
    {kStopScan, ax::kMoveY},
    {kSetAddress, ax::kMoveY},
    {kClose, ax::kMoveX | ax::kMoveY},
    {kHelpItem, ax::kMoveX | ax::kMoveY},
    {kFooterItem, ax::kSizeX | ax::kMoveY},
};
// Smallest outer window size in pixels, given to Windows in answer to WM_GETMINMAXINFO.
constexpr LONG kMinTrackWidth = 392, kMinTrackHeight = 256;

// The controls that the translation re-texts, by name.
constexpr qxpage::TranslatedControl kNamedControls[] = {
    {5027, "IDC_QXFDTPARAMIDENTCTRL"}, {6012, "IDC_BtnUpdateList"}, {6015, "IDC_BtnStopScan"},
    {5026, "IDC_BtnSetAddress"},       {6028, "IDC_BtnClose"},      {6063, "IDC_Help"},
};

PageSetup Setup() {
    PageSetup setup;
    // The 6 counts the end entry too: three parameters of the page, two header entries and the
    // end. A longer kParamMap needs a larger number here, or its last entries stay outside the
    // span.
    setup.map = std::span<const CActXParInfo>(CDeviceListCtrl::GetParamMap(), 6);
    setup.translatedControls = kNamedControls;
    setup.anchors = kAnchors;
    return setup;
}

// Takes the length from the BSTR itself, so embedded null characters survive, and turns a null
// BSTR into an empty string.
std::wstring Text(BSTR b) { return b ? std::wstring(b, SysStringLen(b)) : std::wstring(); }

// Fills the host's area with the dialog's background brush.
void FillAsDialog(HWND host, HDC dc, const RECT& area) {
    // Asks the dialog with the same message Windows sends for its own background, so the area
    // matches whatever brush the dialog answers with. A null answer falls back to the system's
    // face colour.
    HWND dialog = GetParent(host);
    auto brush = reinterpret_cast<HBRUSH>(
        SendMessageW(dialog, WM_CTLCOLORDLG, reinterpret_cast<WPARAM>(dc), reinterpret_cast<LPARAM>(dialog)));
    FillRect(dc, &area, brush != nullptr ? brush : GetSysColorBrush(COLOR_3DFACE));
}

// The window procedure's stand-in for the host of an absent control.
LRESULT CALLBACK PaintAbsentControl(HWND host, UINT msg, WPARAM wParam, LPARAM lParam, UINT_PTR id, DWORD_PTR) {
    switch (msg) {
    // Both messages carry the device context in wParam. Answering 1 to WM_ERASEBKGND tells Windows
    // that the background is done, so nothing else is painted over it.
    case WM_ERASEBKGND:
    case WM_PRINTCLIENT: {
        RECT area{};
        GetClientRect(host, &area);
        FillAsDialog(host, reinterpret_cast<HDC>(wParam), area);
        return 1;
    }
    case WM_PAINT: {
        PAINTSTRUCT paint{};
        // BeginPaint also validates the update region. Without it Windows would go on sending
        // WM_PAINT for the same area.
        if (HDC dc = BeginPaint(host, &paint)) {
            FillAsDialog(host, dc, paint.rcPaint);
            EndPaint(host, &paint);
        }
        return 0;
    }
    // The subclass has to come off before the window is gone. The message still goes on to
    // DefSubclassProc below, so that the host's own procedure can clean up.
    case WM_NCDESTROY:
        RemoveWindowSubclass(host, &PaintAbsentControl, id);
        break;
    default:
        break;
    }
    return DefSubclassProc(host, msg, wParam, lParam);
}

}  // namespace

CDeviceListCtrl::CDeviceListCtrl()
    : PageClass(kDeviceListDialog, 436, 205, Setup()) {
    // Registers the list view class, which must be known before a dialog holding such a control is
    // created.
    INITCOMMONCONTROLSEX icc{sizeof icc, ICC_LISTVIEW_CLASSES};
    InitCommonControlsEx(&icc);
}

CDeviceListCtrl::~CDeviceListCtrl() {
    entries_.clear();
    pool_.Clear();
}

namespace {

// Made when the module is loaded, not on a page's first use (see HeaderOnlyMap).
constexpr LONG kNoColours = static_cast<LONG>(0x80000000);
const CActXParInfo kParamMap[] = {
    CActXParInfo(kLastScan, "Last Scan Timestamp", 0, 0, "%u", 0x71, kNoColours, nullptr, nullptr, 0, -1, 0, 0),
    CActXParInfo(kScanActive, "Scan Active", 0, 0, "%u", 0x71, kNoColours, nullptr, nullptr, 0, -1, 0, 0),
    CActXParInfo(kChildDtmsChanged, "Child DTM added or removed", 0, 0, "%u", 0x71, kNoColours, nullptr, nullptr,
                 0, -1, 0, 0),
    DeviceHeaderEntry(),
    DeviceTypeHeaderEntry(),
    CActXParInfo(),
};

}  // namespace

const CActXParInfo* CDeviceListCtrl::GetParamMap() { return kParamMap; }

// ------------------------------------------------------------ page protocol

STDMETHODIMP CDeviceListCtrl::AttachDtm(IUnknown* dtm, VARIANT_BOOL* ok) {
    // The base class attaches first. Its failure is returned as it is, and a refusal that comes
    // with a success code becomes E_FAIL, in both cases before dtm_ or channel_ is touched.
    HRESULT hr = CDtmPage::AttachDtm(dtm, ok);
    if (FAILED(hr)) return hr;
    if (*ok != VARIANT_TRUE) return E_FAIL;
    return com::ComGuard([&]() -> HRESULT {
        dtm_ = com::ComPtr<IUnknown>();
        // Asking for IUnknown gives the object's COM identity. The other interfaces (container,
        // parameter handler, base DTM) are queried from this pointer when they are needed.
        dtm_.QueryFrom(dtm, IID_IUnknown);
        // A page without a channel has nothing to list, so the attach is reported as failed and
        // channel_ is left empty. The other methods test channel_ for this before they use it.
        if (FAILED(TakeHartChannel(dtm, channel_)) || !channel_) {
            channel_ = com::ComPtr<IHART_Channel>();
            *ok = VARIANT_FALSE;
            return E_POINTER;
        }
        ShowDtmData();
        return S_OK;
    });
}

// Needs both the window and the channel and does nothing while either is absent. Columns come
// before rows, because the cell texts need columns to go into and FillRows passes columns_ on for
// the final widening.
void CDeviceListCtrl::ShowDtmData() {
    HWND w = Window();
    if (w == nullptr || !channel_) return;
    HWND list = GetDlgItem(w, kList);
    // The bitmap is cut into images 32 pixels wide, and an entry's image value is the index into
    // them. CLR_DEFAULT makes the colour of the top left pixel the transparent one.
    HIMAGELIST images = ImageList_LoadImageW(com::Module::Get().Instance(), MAKEINTRESOURCEW(kImages), 32, 3,
                                             CLR_DEFAULT, IMAGE_BITMAP, LR_CREATEDIBSECTION);
    if (images != nullptr) {
        // The list takes the image list over and destroys the one it replaces.
        HIMAGELIST old = ListView_SetImageList(list, images, LVSIL_SMALL);
        if (old != nullptr && old != images) ImageList_Destroy(old);
    }
    // LVS_EX_SUBITEMIMAGES is what lets the state column show an image, as a list view otherwise
    // draws images in column 0 only.
    ListView_SetExtendedListViewStyle(list, LVS_EX_GRIDLINES | LVS_EX_SUBITEMIMAGES | LVS_EX_HEADERDRAGDROP |
                                                LVS_EX_FULLROWSELECT);
    UpdateButtons();
    SetColumns(true);
    RefreshList(true);
}

STDMETHODIMP CDeviceListCtrl::PrepareToRelease(VARIANT_BOOL* result) {
    if (result == nullptr) return E_POINTER;
    com::ComPtr<IqxFdtActiveXContainer> container;
    // The container is fetched before the base class runs and is told the status afterwards, even
    // when the base class has not agreed to the release. In that case S_FALSE is returned, and the
    // channel and DTM stay held so that the page can go on working.
    if (dtm_) container.QueryFrom(dtm_.get());
    HRESULT hr = CDtmPage::PrepareToRelease(result);
    if (FAILED(hr)) return hr;
    return com::ComGuard([&]() -> HRESULT {
        if (container) container->NotifyActiveXStatus(kStatusFunction, 1);
        if (*result != VARIANT_TRUE) return S_FALSE;
        // Released, the page holds neither its DTM nor the DTM's channel.
        channel_ = com::ComPtr<IHART_Channel>();
        dtm_ = com::ComPtr<IUnknown>();
        return S_OK;
    });
}

STDMETHODIMP CDeviceListCtrl::OnDtmStateChanged(long state) {
    const HRESULT hr = CDtmPage::OnDtmStateChanged(state);
    // The buttons are worked out anew whatever the base class returned, and its result is still
    // what the caller gets.
    com::ComGuard([&] { UpdateButtons(); });
    return hr;
}

STDMETHODIMP CDeviceListCtrl::SetProperty(VARIANT id, VARIANT value) {
    com::Variant key;
    // The id may come in any variant type that converts to a long. One that does not convert is
    // simply passed to the base class, as is every other id, the language id included.
    if (SUCCEEDED(VariantChangeType(&key, &id, 0, VT_I4)) && key.lVal == kPropertyLanguage) {
        com::ComGuard([&] {
            com::Variant language;
            if (SUCCEEDED(VariantChangeType(&language, &value, 0, VT_I4))) {
                // The new language is stored and announced before the titles and rows are fetched
                // again. SetColumns(false) only re-texts columns that exist, so a language set
                // before the DTM is attached inserts none.
                Parameters().language = language.lVal;
                OnLanguageChanged(language.lVal);
            }
            SetColumns(false);
            RefreshList(false);
            // Replays the current state, so that what depends on it is also redone after the
            // language change.
            OnDtmStateChanged(DtmState());
        });
    }
    return CDtmPage::SetProperty(id, value);
}

STDMETHODIMP CDeviceListCtrl::WriteParameterDisplayByID(long id, VARIANT value) {
    if (id != kLastScan && id != kScanActive && id != kChildDtmsChanged)
        return CDtmPage::WriteParameterDisplayByID(id, value);
    return com::ComGuard([&]() -> HRESULT {
        if (id == kScanActive) {
            // Only a VT_BOOL that is not false counts as a running scan. A value of another type
            // is taken as the end of the scan.
            if (value.vt == VT_BOOL && value.boolVal != VARIANT_FALSE) {
                scanActive_ = true;
                EnableItem(Window(), kSetAddress, false);
                EnableItem(Window(), kUpdateList, false);
            } else {
                // The list is rebuilt while scanActive_ is still true. The channel calls inside
                // may let other calls in, and these still find the page scanning until the new
                // rows are there.
                RefreshList(false);
                scanActive_ = false;
            }
            // Runs after scanActive_ has its new value, so the footer shows the scanning state
            // exactly while the flag is set.
            SetFooterState(kFooterScanItem, scanActive_ ? kFooterScanning : 0);
        } else {
            // Any change of the child-DTM counter rebuilds the list, whatever its value.
            RefreshList(false);
        }
        UpdateButtons();
        return S_OK;
    });
}

// ------------------------------------------------------------ the list

com::Bstr CDeviceListCtrl::Message(LONG id, const wchar_t* key) {
    com::Bstr text;
    // Any result but S_OK, or a null text, gives an empty string, so a failed lookup leaves a
    // blank title or cell and callers need no check.
    if (GetUserMessage(dtm_.get(), id, com::Bstr(key), text.Out()) != S_OK || !text) return com::Bstr(L"");
    return text;
}

// Columns below columns_ exist and are updated, the rest are added only when insert is true. This
// makes repeated calls harmless: a second attach re-texts the 11 columns instead of adding 11
// more.
void CDeviceListCtrl::SetColumns(bool insert) {
    HWND w = Window();
    if (w == nullptr) return;
    HWND list = GetDlgItem(w, kList);
    for (int i = 0; i < kColumnCount; ++i) {
        com::Bstr title = Message(kColumns[i].text, kColumns[i].key);
        const int width = ListColumnWidth(list, kColumns[i].width, title.get());
        LVCOLUMNW column{};
        column.mask = LVCF_TEXT | LVCF_FMT | LVCF_WIDTH;
        column.fmt = LVCFMT_LEFT;
        column.pszText = title.get();
        // The present width is the lower bound, so a column the user has widened does not shrink.
        // One now 90 wide whose new title needs 70 stays at 90.
        if (i < columns_) {
            // A new title widens its column when it needs more room.
            const int now = ListView_GetColumnWidth(list, i);
            column.cx = now > width ? now : width;
            SendMessageW(list, LVM_SETCOLUMNW, static_cast<WPARAM>(i), reinterpret_cast<LPARAM>(&column));
        } else if (insert) {
            column.cx = width;
            if (SendMessageW(list, LVM_INSERTCOLUMNW, static_cast<WPARAM>(i), reinterpret_cast<LPARAM>(&column)) >= 0)
                columns_ = i + 1;
        }
    }
}

// Reads the devices first and the child DTMs second, since the merge looks for device rows already
// there. Without a channel entries_ ends up empty and the rows on screen are left as they are.
void CDeviceListCtrl::RefreshList(bool updateChildList) {
    entries_.clear();
    if (!channel_) return;
    // Built aside: a channel call may let other calls in.
    com::ComPtr<IHART_Channel> channel = channel_;
    // A fresh pool numbers the entries 0, 1, 2 without gaps. FillRows appends them in that order,
    // and this is what lets OnListClick and OnSetAddress use a row index as a key. Sorting the
    // list or reusing an old pool would break the match.
    rules::Entries entries;
    rules::ItemIdPool pool;
    long count = 0;
    if (SUCCEEDED(channel->GetNumberOfDevices(&count))) {
        for (long i = 0; i < count; ++i) {
            rules::ScannedDevice d;
            BYTE address = 0, type = 0, hardware = 0, software = 0;
            long inUse = 0, deviceId = 0;
            com::Bstr tag, manufacturer, deviceType;
            // A device that cannot be read is left out and takes no id: if the second of three
            // fails, the other two get ids 0 and 1.
            if (FAILED(channel->GetDeviceInfo(i, &address, &inUse, tag.Out(), manufacturer.Out(), deviceType.Out(),
                                              &type, &deviceId, &hardware, &software)))
                continue;
            d.address = address;
            d.inUse = inUse != 0;
            d.tag = Text(tag.get());
            d.manufacturer = Text(manufacturer.get());
            d.deviceType = Text(deviceType.get());
            d.deviceId = static_cast<uint32_t>(deviceId);
            d.hardwareRevision = hardware;
            d.softwareRevision = software;
            rules::Add(entries, pool, rules::FromDevice(d));
        }
    }
    // Has to come before the children are counted. Only ShowDtmData asks for it; refreshes caused
    // by a report read the child list as it stands.
    if (updateChildList) channel->UpdateChildList();
    com::Bstr channelName;
    ULONG children = 0;
    // If the name or the count cannot be had, the list still shows the scanned devices, just
    // without child DTMs.
    if (SUCCEEDED(channel->GetChannelName(channelName.Out())) && SUCCEEDED(channel->GetChildDtmCount(&children))) {
        const std::wstring name = Text(channelName.get());
        for (ULONG i = 0; i < children; ++i) {
            com::Bstr systemTag, dtmTag;
            BYTE address = 0;
            if (FAILED(channel->GetChildDtmInfoByIndex(i, systemTag.Out(), dtmTag.Out(), &address))) continue;
            rules::MergeChildDtm(entries, pool, rules::FromChildDtm({Text(systemTag.get()), Text(dtmTag.get()), address},
                                                                    name));
        }
    }
    entries_ = std::move(entries);
    FillRows();
}

// Rebuilds the list view from entries_. The selection goes with the old rows, so Set Address is
// turned off until a row is clicked again.
void CDeviceListCtrl::FillRows() {
    pool_.Clear();
    HWND w = Window();
    if (w == nullptr) return;
    HWND list = GetDlgItem(w, kList);
    ListView_DeleteAllItems(list);
    EnableItem(w, kSetAddress, false);
    const com::Bstr yes = Message(111, L"IDS_Entry_InUse");
    const com::Bstr no = Message(112, L"IDS_Entry_NotInUse");
    for (const auto& [id, entry] : entries_) {
        LVFINDINFOW find{};
        // Searches by the stored id from the top of the list. An entry that already has a row is
        // skipped, so no id is shown twice.
        find.flags = LVFI_PARAM;
        find.lParam = id;
        if (SendMessageW(list, LVM_FINDITEMW, static_cast<WPARAM>(-1), reinterpret_cast<LPARAM>(&find)) >= 0) continue;
        std::vector<std::wstring> texts = rules::ColumnTexts(entry, Text(yes.get()), Text(no.get()));
        LVITEMW item{};
        item.mask = LVIF_TEXT | LVIF_PARAM;
        // Inserting at the current count appends the row, which keeps rows in id order.
        item.iItem = ListView_GetItemCount(list);
        item.pszText = texts[0].data();
        item.lParam = id;
        const int row = static_cast<int>(SendMessageW(list, LVM_INSERTITEMW, 0, reinterpret_cast<LPARAM>(&item)));
        if (row < 0) continue;
        for (int c = 1; c < kColumnCount; ++c) {
            LVITEMW cell{};
            cell.iItem = row;
            cell.iSubItem = c;
            cell.mask = LVIF_TEXT;
            cell.pszText = texts[static_cast<size_t>(c)].data();
            // The state cell gets an empty text and the entry's image.
            if (c == 1) {
                cell.mask |= LVIF_IMAGE;
                cell.iImage = entry.image;
            }
            SendMessageW(list, LVM_SETITEMW, 0, reinterpret_cast<LPARAM>(&cell));
        }
    }
    WidenColumnsToContent(list, columns_);
}

void CDeviceListCtrl::OnListClick() {
    HWND w = Window();
    if (w == nullptr) return;
    // Off first, on again only if the click ends on a row with an entry that allows it. A click
    // beside the rows gives row -1, which is never an id.
    EnableItem(w, kSetAddress, false);
    const int row = ListView_GetNextItem(GetDlgItem(w, kList), -1, LVNI_SELECTED);
    const auto at = entries_.find(row);
    if (row < 0 || at == entries_.end()) return;
    EnableItem(w, kSetAddress, rules::CanSetAddress(at->second, Parameters().locked, Parameters().editable));
}

// Writes what the address page needs into the DTM's parameters and then opens that page. Without a
// selected row nothing is written and the result is still S_OK.
HRESULT CDeviceListCtrl::OnSetAddress() {
    com::ComPtr<IqxFdtActiveXContainer> container;
    com::ComPtr<IqxFdtParameterHandler4> parameters;
    if (!dtm_ || FAILED(container.QueryFrom(dtm_.get())) || FAILED(parameters.QueryFrom(dtm_.get())))
        return E_UNEXPECTED;
    return com::ComGuard([&]() -> HRESULT {
        HWND w = Window();
        if (w == nullptr) return S_OK;
        HWND list = GetDlgItem(w, kList);
        const int row = ListView_GetNextItem(list, -1, LVNI_SELECTED);
        const auto at = entries_.find(row);
        if (row < 0 || at == entries_.end()) return S_OK;
        // Copies: the calls below may let other calls in that rebuild the list.
        const rules::Entry entry = at->second;
        // Uses the state asked from the DTM at this moment, as a device with a DTM gets a
        // different plan online than offline.
        const rules::AddressPlan plan = rules::PlanSetAddress(entry.kind, CurrentDtmState());
        if (plan.writeAddress) {
            wchar_t text[16] = {};
            ListView_GetItemText(list, row, 0, text, 16);
            com::Variant address;
            address.vt = VT_UI1;
            // Reads back the address as column 0 shows it, in decimal with a leading zero. The
            // base must stay 10: with base 0 the text "08" would be taken as octal and give 0
            // instead of 8.
            address.bVal = static_cast<BYTE>(std::wcstoul(text, nullptr, 10));
            parameters->SetParameterValue(com::Variant(static_cast<unsigned long>(kAddressParameter)), address);
        }
        if (plan.writeSystemTag) {
            parameters->SetParameterValue(com::Variant(static_cast<unsigned long>(kSystemTagParameter)),
                                          com::Variant(entry.systemTag.c_str()));
        }
        VARIANT_BOOL opened = VARIANT_FALSE;
        // Comes last, so that the parameters are in place when the page opens.
        container->OpenDtmFunction(plan.function, &opened);
        return S_OK;
    });
}

// Empties the list at once, so no old row can be selected during the scan. entries_ keeps its
// content until the next RefreshList.
void CDeviceListCtrl::OnUpdateList() {
    pool_.Clear();
    HWND w = Window();
    if (w != nullptr) {
        ListView_DeleteAllItems(GetDlgItem(w, kList));
        EnableItem(w, kSetAddress, false);
    }
    if (!channel_) return;
    scanActive_ = true;
    // Must run before the focus moves: it disables Update List, which has just been clicked, and a
    // disabled button cannot take the focus that Stop Scan is given next.
    UpdateButtons();
    if (w != nullptr) SetFocus(GetDlgItem(w, kStopScan));
    scanRequested_ = true;
    // The local pointer keeps the channel alive during the call, even if a call let in meanwhile
    // releases the page and empties channel_.
    com::ComPtr<IHART_Channel> channel = channel_;
    channel->StartScan();
}

// Leaves scanActive_ alone. It falls when the channel reports the end through parameter 1005, and
// the buttons change then.
void CDeviceListCtrl::OnStopScan() {
    if (scanActive_ && channel_) {
        com::ComPtr<IHART_Channel> channel = channel_;
        channel->StopScan();
    }
}

void CDeviceListCtrl::OnClose() {
    // Goes by scanRequested_, so closing does not stop a scan that was reported to this page but
    // never started from it.
    if (scanRequested_ && channel_) {
        com::ComPtr<IHART_Channel> channel = channel_;
        channel->StopScan();
    }
    RequestClose();
}

// Asks the DTM itself and falls back on the state last kept by the page when the DTM is absent or
// does not answer.
long CDeviceListCtrl::CurrentDtmState() {
    com::ComPtr<IqxFdtBaseDTM> base;
    long state = DtmState();
    if (dtm_ && SUCCEEDED(base.QueryFrom(dtm_.get()))) {
        long asked = 0;
        if (SUCCEEDED(base->GetDtmState(&asked))) state = asked;
    }
    return state;
}

void CDeviceListCtrl::UpdateButtons() {
    HWND w = Window();
    if (w == nullptr) return;
    const rules::Buttons buttons =
        rules::ButtonsFor(CurrentDtmState(), Parameters().locked, Parameters().editable, scanActive_);
    // Turned off on every update, since whether it may be used depends on the row and only
    // OnListClick decides that.
    EnableItem(w, kSetAddress, false);
    EnableItem(w, kUpdateList, buttons.update);
    EnableItem(w, kStopScan, buttons.stop);
}

void CDeviceListCtrl::OnInitDialog() {
    // The dialog clips its children: the host of an absent header or footer
    // control paints its area as the dialog's background.
    for (int id : {kHeader, kFooterItem}) {
        HWND host = GetDlgItem(Window(), id);
        if (host == nullptr) continue;
        com::ComPtr<IUnknown> hosted;
        hosted.Attach(ax::HostedControl(host));
        // Only a host without a control is subclassed. Doing so to a filled one would paint over
        // the control's host area.
        if (!hosted) SetWindowSubclass(host, &PaintAbsentControl, 0, 0);
    }
}

LRESULT CDeviceListCtrl::DialogMessage(UINT msg, WPARAM wParam, LPARAM lParam, bool& handled) {
    switch (msg) {
    case WM_COMMAND:
        if (HIWORD(wParam) == BN_CLICKED) {
            switch (LOWORD(wParam)) {
            case kSetAddress: OnSetAddress(); return 0;
            case kUpdateList: OnUpdateList(); return 0;
            case kStopScan: OnStopScan(); return 0;
            case kClose: OnClose(); return 0;
            default: break;
            }
        }
        break;
    case WM_NOTIFY: {
        const auto* header = reinterpret_cast<const NMHDR*>(lParam);
        if (header != nullptr && header->idFrom == static_cast<UINT_PTR>(kList) && header->code == NM_CLICK) {
            OnListClick();
            return 0;
        }
        break;
    }
    case WM_INITDIALOG: {
        // The base class goes first, so that OnInitDialog finds the hosts in the state that
        // initialisation leaves them in.
        const LRESULT result = CDtmPage::DialogMessage(msg, wParam, lParam, handled);
        OnInitDialog();
        return result;
    }
    case WM_GETMINMAXINFO:
        if (auto* info = reinterpret_cast<MINMAXINFO*>(lParam)) {
            info->ptMinTrackSize.x = kMinTrackWidth;
            info->ptMinTrackSize.y = kMinTrackHeight;
            handled = true;
            return 0;
        }
        break;
    default:
        break;
    }
    return CDtmPage::DialogMessage(msg, wParam, lParam, handled);
}

}  // namespace page
