/*
 * Shows two combo boxes whose contents limit each other and writes the chosen pair to the DTM on
 * OK. Messages come in through DialogMessage: a selection change reads both lists and refills them
 * within the new limits, while OK reads them once more, writes and then asks to be closed. The
 * chosen range is kept nowhere but in the combo boxes. The other shared state is the parameter
 * handler, which AttachDtm fetches and DetachDtm drops, so OK can write only between those two
 * calls.
 */
#include "ScanRangeCtrl.h"

#include <string>

#include "ScanRangeIds.h"
#include "ScanRangeLists.h"
#include "com/Module.h"
#include "com/Registrar.h"
#include "com/Variant.h"

namespace scanrange {

namespace {

// The dialog's size in pixels, from dialog units at the system's base units.
SIZE DialogPixels() {
    // One horizontal base unit covers 4 dialog units and one vertical base unit 8: with base units
    // of 8 by 16 the dialog is 600 by 200 pixels.
    const LONG units = GetDialogBaseUnits();
    return SIZE{MulDiv(300, LOWORD(units), 4), MulDiv(100, HIWORD(units), 8)};
}

// A VT_I4 owns no memory, so the result needs no VariantClear and can be passed as a temporary.
VARIANT I4(long value) {
    VARIANT v;
    VariantInit(&v);
    v.vt = VT_I4;
    v.lVal = value;
    return v;
}

void FillList(HWND list, const std::vector<std::wstring>& texts) {
    for (const std::wstring& text : texts)
        SendMessageW(list, CB_ADDSTRING, 0, reinterpret_cast<LPARAM>(text.c_str()));
}

// The selected item's text, when there is one and it is not too long to read.
std::optional<long> SelectedNumber(HWND list) {
    const LRESULT index = SendMessageW(list, CB_GETCURSEL, 0, 0);
    if (index == CB_ERR) return std::nullopt;
    const LRESULT length = SendMessageW(list, CB_GETLBTEXTLEN, static_cast<WPARAM>(index), 0);
    if (length == CB_ERR || length < 0 || static_cast<size_t>(length) > kMaxItemText) return std::nullopt;
    // The extra character is room for the terminator that CB_GETLBTEXT writes; the returned count
    // leaves it out, and the resize below cuts it off again.
    std::wstring text(static_cast<size_t>(length) + 1, L'\0');
    const LRESULT copied =
        SendMessageW(list, CB_GETLBTEXT, static_cast<WPARAM>(index), reinterpret_cast<LPARAM>(text.data()));
    if (copied == CB_ERR || copied > length) return std::nullopt;
    text.resize(static_cast<size_t>(copied));
    return ReadItem(text);
}

// The page base with the scan-range control's choices and XML handler.
page::PageSetup Setup() {
    page::PageSetup setup;
    setup.map = page::MapUpToEnd(CScanRangeCtrl::GetParamMap());
    setup.options = page::OptionsFor<ScanPanelTraits>();
    setup.makeXml = &page::MakePageXml<ScanPanelTraits>;
    return setup;
}

}  // namespace

// DialogPixels and Setup run before the base is constructed, so they must not use any member of
// the object.
CScanRangeCtrl::CScanRangeCtrl()
    : CDtmPage(CLSID_qxVktFdtScanRangeActiveX, com::Module::Get().Instance(), IDD_SCANRANGE, DialogPixels(),
               Setup()) {}

std::span<const com::InterfaceEntry> CScanRangeCtrl::Interfaces() {
    // Static, because the returned span only refers to the table. The control's own interfaces
    // stand first, and IDispatch is reached through the dual interface.
    static const auto map = ax::JoinInterfaces(
        ax::JoinInterfaces(std::array<com::InterfaceEntry, 2>{
                               com::Entry<CScanRangeCtrl, IqxVktFdtScanRangeActiveX>(),
                               com::Entry<CScanRangeCtrl, IDispatch, IqxVktFdtScanRangeActiveX>(),
                           },
                           ax::ControlInterfaces<CScanRangeCtrl>()),
        page::PageInterfaces<CScanRangeCtrl>());
    return map;
}

HRESULT CScanRangeCtrl::Create(IUnknown* outer, REFIID iid, void** ppv) {
    return com::Object<CScanRangeCtrl>::Create(outer, iid, ppv);
}

void CScanRangeCtrl::Registration(std::vector<com::RegKey>& keys, const std::wstring& modulePath) {
    com::ClassKeys cls{CLSID_qxVktFdtScanRangeActiveX, L"qx VKT FDT Scan Range ActiveX",
                       L"qxFDT.qxVktFdtScanRangeActiveX.1", L"qxFDT.qxVktFdtScanRangeActiveX", LIBID_SCANPANELLib};
    cls.progIdMode = com::KeyMode::Normal;
    cls.control = com::ControlKeys{com::KeyMode::Normal, L"", L"4.0"};
    com::AddClassKeys(keys, cls, modulePath);
}

const CActXParInfo* CScanRangeCtrl::GetParamMap() {
    constexpr LONG kNoColours = static_cast<LONG>(0x80000000);
    // New rows go before the default-constructed one, which ends the table.
    static const CActXParInfo map[] = {
        CActXParInfo(990, "Device", 0, IDC_QXFDTPARAMIDENTCTRL, "%s", 0x71, kNoColours, nullptr, nullptr, 0, -1, 0, 0),
        CActXParInfo(991, "DeviceType", 0, IDC_QXFDTPARAMIDENTCTRL, "%s", 0x71, kNoColours, nullptr, nullptr, 0, -1, 0,
                     0),
        CActXParInfo(),
    };
    return map;
}

// ------------------------------------------------------------ DTM connection

STDMETHODIMP CScanRangeCtrl::AttachDtm(IUnknown* dtm, VARIANT_BOOL* ok) {
    // The base connects first; unless it reports S_OK and VARIANT_TRUE, its answer is passed on
    // and no parameter handler is fetched.
    const HRESULT hr = CDtmPage::AttachDtm(dtm, ok);
    if (hr != S_OK || ok == nullptr || *ok != VARIANT_TRUE) return hr;
    return com::ComGuard([&]() -> HRESULT {
        // Emptied before the query, so that the handler of an earlier connection is not kept.
        parameters_ = com::ComPtr<IqxFdtParameterHandler4>();
        parameters_.QueryFrom(dtm);
        ShowDtmData();
        return S_OK;
    });
}

// The lists restart at the full range; the values the DTM holds in 980 and 981 are not read.
void CScanRangeCtrl::ShowDtmData() { FillScanRangeLists(kFirstAddress, kLastAddress); }

STDMETHODIMP CScanRangeCtrl::DetachDtm(VARIANT_BOOL* ok) {
    parameters_ = com::ComPtr<IqxFdtParameterHandler4>();
    return CDtmPage::DetachDtm(ok);
}

// ------------------------------------------------------------ the lists

void CScanRangeCtrl::FillScanRangeLists(long start, long end) {
    // Without a window there is nothing to fill, and attaching still succeeds.
    HWND window = Window();
    if (window == nullptr) return;
    HWND startList = GetDlgItem(window, IDC_ComboScanStart);
    HWND endList = GetDlgItem(window, IDC_ComboScanEnd);
    // Emptying a list also loses its selection, so a caller must have read both numbers before it
    // comes here.
    SendMessageW(endList, CB_RESETCONTENT, 0, 0);
    SendMessageW(startList, CB_RESETCONTENT, 0, 0);
    // For 7 and 9 the start list gets 0 to 9 and the end list 7 to 15. Each chosen number is in
    // its own list as long as start is not above end.
    const ListContents lists = FillLists(start, end);
    FillList(startList, lists.start);
    FillList(endList, lists.end);
    // The texts rise, so the first item that begins with the number is the number.
    const std::wstring endText = std::to_wstring(end), startText = std::to_wstring(start);
    // The search matches beginnings: "1" would also fit "10", but 1 stands before it. Selecting by
    // message sends no CBN_SELCHANGE, so the refill does not call itself again.
    SendMessageW(endList, CB_SELECTSTRING, static_cast<WPARAM>(-1), reinterpret_cast<LPARAM>(endText.c_str()));
    SendMessageW(startList, CB_SELECTSTRING, static_cast<WPARAM>(-1), reinterpret_cast<LPARAM>(startText.c_str()));
}

// Writes the two results only when it returns true; a missing window or one unreadable selection
// leaves them as they were.
bool CScanRangeCtrl::ReadScanRange(long* start, long* end) {
    HWND window = Window();
    if (window == nullptr) return false;
    const auto first = SelectedNumber(GetDlgItem(window, IDC_ComboScanStart));
    const auto last = SelectedNumber(GetDlgItem(window, IDC_ComboScanEnd));
    if (!first || !last) return false;
    const Range range = Ordered(*first, *last);
    *start = range.start;
    *end = range.end;
    return true;
}

// When either selection cannot be read, both lists stay as they are.
void CScanRangeCtrl::OnScanRangeSelChange() {
    long start = 0, end = 0;
    if (ReadScanRange(&start, &end)) FillScanRangeLists(start, end);
}

void CScanRangeCtrl::OnOK() {
    long start = 0, end = 0;
    // Without the DTM's parameter handler there is nowhere to write: OK does nothing.
    if (!parameters_ || !ReadScanRange(&start, &end)) return;
    // Both values are written before the close request, which tells the other side that the choice
    // is finished.
    parameters_->SetParameterValue(I4(kScanStartParameter), I4(start));
    parameters_->SetParameterValue(I4(kScanEndParameter), I4(end));
    RequestClose();
}

void CScanRangeCtrl::OnCancel() { RequestClose(); }

LRESULT CScanRangeCtrl::DialogMessage(UINT msg, WPARAM wParam, LPARAM lParam, bool& handled) {
    if (msg == WM_COMMAND) {
        const UINT id = LOWORD(wParam), code = HIWORD(wParam);
        if (id == IDC_BtnCancel && code == BN_CLICKED) {
            OnCancel();
            return 0;
        }
        // Both lists share one handler, because a change in either moves the limit of the other.
        // Their other notifications go on to the base.
        if ((id == IDC_ComboScanStart || id == IDC_ComboScanEnd) && code == CBN_SELCHANGE) {
            OnScanRangeSelChange();
            return 0;
        }
        if (id == IDOK && code == BN_CLICKED) {
            OnOK();
            return 0;
        }
    }
    return CDtmPage::DialogMessage(msg, wParam, lParam, handled);
}

}  // namespace scanrange
