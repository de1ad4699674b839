/*
 * Changes a field device's polling address from a small dialog. Init takes the DTM and its channel
 * and shows the current address; the change button sends the old and new address through the
 * channel and shows the outcome in the status line. UpdateSlaveButtons sets inputs and status from
 * the DTM's state, and runs after state changes as well as before and after a change. busy_ keeps
 * a second change and a release away while one runs, and onlineOnlyShown_ records whether the
 * status line holds the online-only text, which may be cleared, or a result, which should stay.
 */
#include "SetSlaveAddrCtrl.h"

#include "AddressPageRules.h"
#include "PageItems.h"
#include "com/ComGuard.h"
#include "com/Variant.h"
#include "qxFdtParameterHandler.h"

namespace page {

namespace {

constexpr long kSelectedAddress = 1006;
constexpr int kCurrentItem = 6016, kNewItem = 6017, kStatusItem = 6030, kChangeItem = 6010, kCloseItem = 6028;

// The controls that the translation re-texts, by name.
constexpr qxpage::TranslatedControl kNamedControls[] = {
    {5027, "IDC_QXFDTPARAMIDENTCTRL"},   {165, "IDC_Frame_SlaveAddress"}, {166, "IDC_STATIC_CurrentAddress"},
    {167, "IDC_STATIC_NewAddress"},      {168, "IDC_STATIC_Status"},      {6010, "IDC_BtnChangeAddress"},
    {6028, "IDC_BtnClose"},              {6063, "IDC_Help"},
};

// The group and the status grow with the page's width; the new address and
// the buttons follow its right edge.
constexpr ax::Anchor kAnchors[] = {
    {5027, ax::kSizeX},
    {165, ax::kSizeX},
    {167, ax::kMoveX},
    {kNewItem, ax::kMoveX},
    {kStatusItem, ax::kSizeX},
    {kChangeItem, ax::kMoveX | ax::kMoveY},
    {kCloseItem, ax::kMoveX | ax::kMoveY},
    {kHelpItem, ax::kMoveX | ax::kMoveY},
    {kFooterItem, ax::kSizeX | ax::kMoveY},
};

PageSetup Setup() {
    PageSetup setup;
    // The two header entries, without the end entry.
    setup.map = std::span<const CActXParInfo>(CSetSlaveAddrCtrl::GetParamMap(), 2);
    setup.translatedControls = kNamedControls;
    setup.anchors = kAnchors;
    return setup;
}

// The item's number as the low byte of an unsigned value (255 for none).
BYTE ReadAddress(HWND dialog, int item) {
    long value = 0;
    if (!ReadNumber(dialog, item, value) || value < 0) return 255;
    // Higher bits are dropped, so 300 would give 44. The new address cannot be typed that long,
    // because ShowDtmData limits its field to two characters.
    return static_cast<BYTE>(value & 0xFF);
}

}  // namespace

CSetSlaveAddrCtrl::CSetSlaveAddrCtrl()
    : PageClass(kSlaveAddressDialog, 299, 125, Setup()) {}

const CActXParInfo* CSetSlaveAddrCtrl::GetParamMap() {
    return HeaderOnlyMap();
}

STDMETHODIMP CSetSlaveAddrCtrl::Init(BSTR invokeId, BSTR functionCall, IDtm* dtm, VARIANT_BOOL* result) {
    HRESULT hr = CDtmPage::Init(invokeId, functionCall, dtm, result);
    if (FAILED(hr)) return hr;
    // The base can succeed and still refuse the page; that becomes S_FALSE and nothing is taken
    // from the DTM.
    if (*result != VARIANT_TRUE) return S_FALSE;
    return com::ComGuard([&]() -> HRESULT {
        dtm_ = com::ComPtr<IUnknown>();
        dtm_.QueryFrom(dtm, IID_IUnknown);
        if (FAILED(hr = TakeHartChannel(dtm, channel_))) return hr;
        com::ComPtr<IqxFdtParameterHandler4> handler;
        if (FAILED(handler.QueryFrom(dtm))) return E_NOINTERFACE;
        com::Variant current;
        // The value itself is not used here. The read makes Init fail if the address is
        // unavailable; ShowDtmData then reads it again for display.
        if (FAILED(hr = handler->GetParameterValue(com::Variant(static_cast<unsigned long>(kSelectedAddress)),
                                                   &current)))
            return hr;
        ShowDtmData();
        UpdateSlaveButtons();
        return S_OK;
    });
}

void CSetSlaveAddrCtrl::ShowDtmData() {
    HWND w = Window();
    com::ComPtr<IqxFdtParameterHandler4> handler;
    if (w == nullptr || !dtm_ || FAILED(handler.QueryFrom(dtm_.get()))) return;
    com::Variant current, number;
    // Converted to VT_I4, so the address may come in any type that converts to a number. If either
    // step fails the field is left alone.
    if (SUCCEEDED(handler->GetParameterValue(com::Variant(static_cast<unsigned long>(kSelectedAddress)), &current)) &&
        SUCCEEDED(VariantChangeType(&number, &current, 0, VT_I4)))
        SetDlgItemInt(w, kCurrentItem, static_cast<UINT>(number.lVal), TRUE);
    // Two characters are enough up to 99; a third is not accepted while typing.
    SendDlgItemMessageW(w, kNewItem, EM_LIMITTEXT, 2, 0);
    UpdateSlaveButtons();
}

STDMETHODIMP CSetSlaveAddrCtrl::PrepareToRelease(VARIANT_BOOL* result) {
    if (result == nullptr) return E_POINTER;
    // An address change in progress is not cut off: the page stays until it ends.
    if (busy_) {
        *result = VARIANT_FALSE;
        return S_FALSE;
    }
    const HRESULT hr = CDtmPage::PrepareToRelease(result);
    // Dropped only after an agreed release. UpdateSlaveButtons returns early without dtm_, so a
    // late state change no longer touches the controls.
    if (hr == S_OK && *result == VARIANT_TRUE) dtm_ = com::ComPtr<IUnknown>();
    return hr;
}

STDMETHODIMP CSetSlaveAddrCtrl::OnDtmStateChanged(long state) {
    // The base handles the new state first, and its result is returned whatever becomes of the
    // refresh.
    const HRESULT hr = CDtmPage::OnDtmStateChanged(state);
    com::ComGuard([&] { UpdateSlaveButtons(); });
    return hr;
}

void CSetSlaveAddrCtrl::ShowStatus(const addresspages::ResultText& t) {
    com::Bstr text;
    GetUserMessage(dtm_.get(), t.stringId, com::Bstr(t.key), text.Out());
    // A blank takes the place of an empty text, so that the previous status does not stay in view.
    if (Window()) SetAnsiText(Window(), kStatusItem, text.Length() ? text.get() : L" ");
}

void CSetSlaveAddrCtrl::ShowChangeAddressResult(HRESULT result) {
    ShowStatus(addresspages::ChangeAddressText(result));
    // The line now holds a result. With the flag cleared, the next refresh while online leaves it
    // there.
    onlineOnlyShown_ = false;
}

// Asks the DTM for its state and sets status and inputs from it. Going offline shows the
// online-only text and sets the flag; coming back clears both, while a later result survives
// further online refreshes. Without a window, DTM or readable state nothing is changed.
void CSetSlaveAddrCtrl::UpdateSlaveButtons() {
    HWND w = Window();
    com::ComPtr<IqxFdtBaseDTM> base;
    if (w == nullptr || !dtm_ || FAILED(base.QueryFrom(dtm_.get()))) return;
    long state = 0;
    if (FAILED(base->GetDtmState(&state))) return;
    // Not online the status says why the inputs are disabled; online only
    // that text is cleared, a change's result stays.
    if (!addresspages::SlaveDtmOnline(state)) {
        ShowStatus(addresspages::kSlaveOnlineOnlyText);
        onlineOnlyShown_ = true;
    } else if (onlineOnlyShown_) {
        SetDlgItemTextW(w, kStatusItem, L" ");
        onlineOnlyShown_ = false;
    }
    if (addresspages::SlaveInputsEnabled(state, busy_, Parameters().locked)) {
        EnableItem(w, kChangeItem, true);
        EnableItem(w, kNewItem, true);
    } else {
        for (int item : {kChangeItem, kCurrentItem, kNewItem}) EnableItem(w, item, false);
    }
}

void CSetSlaveAddrCtrl::OnChangeAddress() {
    if (busy_) return;
    HWND w = Window();
    if (w == nullptr) return;
    if (!channel_) {
        ShowChangeAddressResult(addresspages::kNoChannel);
        return;
    }
    // The change pumps this thread's messages while it waits: the page and
    // its channel stay alive through it whatever the frame does meanwhile.
    com::ComPtr<IUnknown> self(Identity());
    com::ComPtr<IHART_Channel> channel(channel_);
    // Set before the refresh, which then disables the inputs for the time of the call.
    busy_ = true;
    UpdateSlaveButtons();
    // Cleared after the refresh, which may itself have written to the status line.
    SetDlgItemTextW(w, kStatusItem, L" ");
    // Both addresses are read before the call, so edits during the wait do not alter what is sent
    // or shown. With 0 current and 5 typed, the channel gets 0 and 5, and on S_OK the current
    // field turns to 5.
    const BYTE from = ReadAddress(w, kCurrentItem), to = ReadAddress(w, kNewItem);
    // A failure code to start with, so a call that ends without giving a result is not shown as a
    // success.
    HRESULT result = static_cast<HRESULT>(0xD0120003);
    com::ComGuard([&] { result = channel->ChangeAddress(from, to); });
    ShowChangeAddressResult(result);
    // The window is asked for again because it may have gone during the wait. Only S_OK moves the
    // current address on.
    if (result == S_OK && Window()) SetDlgItemInt(Window(), kCurrentItem, to, TRUE);
    // Cleared before the last refresh, or the inputs would stay disabled. If the DTM has left the
    // online state meanwhile, that refresh replaces the result with the online-only text.
    busy_ = false;
    UpdateSlaveButtons();
}

LRESULT CSetSlaveAddrCtrl::DialogMessage(UINT msg, WPARAM wParam, LPARAM lParam, bool& handled) {
    if (msg == WM_COMMAND && HIWORD(wParam) == BN_CLICKED) {
        switch (LOWORD(wParam)) {
        case kCloseItem: handled = true; RequestClose(); return 0;
        case kHelpItem: handled = true; OnHelp(); return 0;
        default: break;
        }
    }
    // Close and Help are answered above without the base; the change button goes through the base
    // first and starts the change afterwards.
    const LRESULT answer = CDtmPage::DialogMessage(msg, wParam, lParam, handled);
    if (msg == WM_COMMAND && HIWORD(wParam) == BN_CLICKED && LOWORD(wParam) == kChangeItem) {
        handled = true;
        com::ComGuard([&] { OnChangeAddress(); });
        return 0;
    }
    return answer;
}

}  // namespace page
