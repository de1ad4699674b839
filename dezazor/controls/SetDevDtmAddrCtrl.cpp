/*
 * Edits the tag and address kept for one child DTM, which is found by the system tag in parameter
 * 1007. Attaching, or a write to display entry 0, reads that tag again and has the channel look up
 * the child's data for the fields. OK checks the address, hands both values to the channel, moves
 * parameter 1010 on and then asks to close. Releasing drops the page's references and notifies the
 * DTM through an interface taken beforehand.
 */
#include "SetDevDtmAddrCtrl.h"

#include <string>

#include "AddressPageRules.h"
#include "PageItems.h"
#include "com/ComGuard.h"
#include "com/Variant.h"
#include "qxFdtParameterHandler.h"

namespace page {

namespace {

constexpr long kSystemTag = 1007, kChildDataChanged = 1010;
constexpr int kSystemTagItem = 6025, kTagItem = 6021, kAddressItem = 6017, kOkItem = 6010, kCancelItem = 6028;

com::Variant Id(long id) { return com::Variant(static_cast<unsigned long>(id)); }

// The controls that the translation re-texts, by name.
constexpr qxpage::TranslatedControl kNamedControls[] = {
    {5027, "IDC_QXFDTPARAMIDENTCTRL"}, {6030, "IDC_StaticInfoText"},      {6080, "IDC_STATIC_DeviceDtmInformation"},
    {6060, "IDC_STATIC_DtmId"},        {6077, "IDC_STATIC_DeviceDtmTag"}, {6078, "IDC_STATIC_SlaveAddress"},
    {6010, "IDC_BtnApply"},            {6028, "IDC_BtnCancel"},           {6063, "IDC_Help"},
};

// The notice, the group, the DTM id and the tag grow with the page's width;
// the buttons follow its corner.
constexpr ax::Anchor kAnchors[] = {
    {5027, ax::kSizeX},
    {kNoticeItem, ax::kSizeX},
    {6080, ax::kSizeX},
    {kSystemTagItem, ax::kSizeX},
    {kTagItem, ax::kSizeX},
    {kOkItem, ax::kMoveX | ax::kMoveY},
    {kCancelItem, ax::kMoveX | ax::kMoveY},
    {kHelpItem, ax::kMoveX | ax::kMoveY},
    {kFooterItem, ax::kSizeX | ax::kMoveY},
};

PageSetup Setup() {
    PageSetup setup;
    // Three entries, not counting the end entry that closes the map.
    setup.map = std::span<const CActXParInfo>(CSetDevDtmAddrCtrl::GetParamMap(), 3);
    setup.translatedControls = kNamedControls;
    setup.anchors = kAnchors;
    return setup;
}

}  // namespace

CSetDevDtmAddrCtrl::CSetDevDtmAddrCtrl()
    : PageClass(kDtmAddressDialog, 299, 160, Setup()) {}

// The system tag has to stay the first entry, because WriteParameterDisplay and
// ReadParameterDisplay recognise it by index 0. The array is static, so the pointer and the span
// in Setup stay valid after the call.
const CActXParInfo* CSetDevDtmAddrCtrl::GetParamMap() {
    constexpr LONG kNoColours = static_cast<LONG>(0x80000000);
    static const CActXParInfo map[] = {
        CActXParInfo(kSystemTag, "SystemTag of new deviceDTM", 0, 0, "%s", 0x71, kNoColours, nullptr, nullptr, 0, -1,
                     0, 0),
        DeviceHeaderEntry(),
        DeviceTypeHeaderEntry(),
        CActXParInfo(),
    };
    return map;
}

STDMETHODIMP CSetDevDtmAddrCtrl::AttachDtm(IUnknown* dtm, VARIANT_BOOL* ok) {
    HRESULT hr = CDtmPage::AttachDtm(dtm, ok);
    if (FAILED(hr) || *ok != VARIANT_TRUE) return hr;
    return com::ComGuard([&]() -> HRESULT {
        // Cleared before the query, so that a second attach does not go on with the earlier DTM if
        // the new one fails to answer.
        dtm_ = com::ComPtr<IUnknown>();
        dtm_.QueryFrom(dtm, IID_IUnknown);
        handler_ = com::ComPtr<IqxFdtParameterHandler4>();
        handler_.QueryFrom(dtm);
        // The map's entry 0 has no control: its display is the page's own.
        ReadSystemTag();
        ShowDeviceDtmInfo();
        return S_OK;
    });
}

STDMETHODIMP CSetDevDtmAddrCtrl::SetProperty(VARIANT id, VARIANT value) {
    const HRESULT hr = CDtmPage::SetProperty(id, value);
    com::Variant key;
    if (FAILED(VariantChangeType(&key, &id, 0, VT_UI4))) return hr;
    // The base has handled the property by now, so EnableInputs reads the flag as it left it.
    if (key.ulVal == static_cast<ULONG>(kPropertyEditable)) com::ComGuard([&] { EnableInputs(); });
    return S_OK;
}

// For entry 0 the passed value is not used: the tag is read again from the parameter handler, and
// the child's data is looked up for it.
STDMETHODIMP CSetDevDtmAddrCtrl::WriteParameterDisplay(long index, VARIANT value) {
    if (index != 0) return CDtmPage::WriteParameterDisplay(index, value);
    return com::ComGuard([&]() -> HRESULT {
        ReadSystemTag();
        ShowDeviceDtmInfo();
        return S_OK;
    });
}

STDMETHODIMP CSetDevDtmAddrCtrl::ReadParameterDisplay(long index, VARIANT* value) {
    if (value == nullptr) return E_INVALIDARG;
    if (index != 0) return CDtmPage::ReadParameterDisplay(index, value);
    // Entry 0 has no control to read back, so *value is left as the caller passed it.
    return S_OK;
}

STDMETHODIMP CSetDevDtmAddrCtrl::PrepareToRelease(VARIANT_BOOL* result) {
    // The DTM's interface is taken while the page still holds its DTM: the
    // DTM waits for this notification however the page closes.
    com::ComPtr<IHART_DezaZOR> owner;
    if (dtm_) owner.QueryFrom(dtm_.get());
    const HRESULT hr = CDtmPage::PrepareToRelease(result);
    if (FAILED(hr)) return hr;
    return com::ComGuard([&]() -> HRESULT {
        if (*result == VARIANT_TRUE) {
            // Clearing these does not end the notification below, because owner holds a reference
            // of its own.
            dtm_ = com::ComPtr<IUnknown>();
            handler_ = com::ComPtr<IqxFdtParameterHandler4>();
        }
        if (owner) owner->ClosingSetDtmAddrActXNotification();
        return S_OK;
    });
}

// Keeps the previous tag if the handler is missing, the read fails or the value is no string. The
// string is copied because the local variant owns it.
void CSetDevDtmAddrCtrl::ReadSystemTag() {
    com::Variant tag;
    if (handler_ && SUCCEEDED(handler_->GetParameterValue(Id(kSystemTag), &tag)) && tag.vt == VT_BSTR)
        systemTag_ = com::Bstr::CopyOf(tag.bstrVal);
}

// Shows the system tag even without a channel. Tag and address are written only after a successful
// lookup; otherwise these fields keep their content. The inputs are set in either case.
void CSetDevDtmAddrCtrl::ShowDeviceDtmInfo() {
    HWND w = Window();
    if (w == nullptr) return;
    SetAnsiText(w, kSystemTagItem, systemTag_.get());
    com::ComPtr<IHART_Channel> channel;
    if (SUCCEEDED(TakeHartChannel(dtm_.get(), channel)) && channel) {
        com::Bstr tag;
        BYTE address = 255;
        if (SUCCEEDED(channel->GetChildDtmInfoBySysTag(systemTag_.get(), tag.Out(), &address))) {
            SetAnsiText(w, kTagItem, tag.get());
            SetDlgItemInt(w, kAddressItem, address, TRUE);
        }
    }
    EnableInputs();
}

// Follows the editable flag alone. Cancel and Help are left out, so a read-only page can still be
// closed.
void CSetDevDtmAddrCtrl::EnableInputs() {
    HWND w = Window();
    if (w == nullptr) return;
    for (int item : {kTagItem, kAddressItem, kOkItem}) EnableItem(w, item, Parameters().editable);
}

// Writes the typed tag and address for the child. Without a channel it returns E_POINTER; with an
// unusable address or a refused write it returns S_OK but leaves the page open, so the user can
// correct the input.
HRESULT CSetDevDtmAddrCtrl::OnOK() {
    com::ComPtr<IHART_Channel> channel;
    if (FAILED(TakeHartChannel(dtm_.get(), channel)) || !channel) return E_POINTER;
    HWND w = Window();
    long address = -1;
    // The check has to come before the cast to BYTE below, which keeps only the low eight bits:
    // 300 would become 44.
    if (w == nullptr || !ReadNumber(w, kAddressItem, address) || !addresspages::ValidAddress(address)) return S_OK;
    const std::wstring tag = ItemText(w, kTagItem);
    // A refused write ends here, before the counter moves, so 1010 does not report a change that
    // did not happen.
    if (FAILED(channel->SetDeviceDtmInfo(systemTag_.get(), static_cast<BYTE>(address),
                                         com::Bstr(std::wstring_view(tag)).get())))
        return S_OK;
    // 1010 counts changes of the child DTMs' data: every change moves it on.
    com::Variant counter, number;
    // Reads the counter and writes it back one higher, 41 becoming 42; after 4294967295 the
    // unsigned sum starts again at 0. If it cannot be read as a number this step is skipped, and
    // the page still closes because the data is already stored.
    if (handler_ && SUCCEEDED(handler_->GetParameterValue(Id(kChildDataChanged), &counter)) &&
        SUCCEEDED(VariantChangeType(&number, &counter, 0, VT_UI4)))
        handler_->SetParameterValue(Id(kChildDataChanged), com::Variant(static_cast<unsigned long>(number.ulVal + 1)));
    RequestClose();
    return S_OK;
}

// Help is answered before the base sees the click. OK and Cancel go through the base first; its
// answer is then replaced by 0 and handled is set whatever the base left in it.
LRESULT CSetDevDtmAddrCtrl::DialogMessage(UINT msg, WPARAM wParam, LPARAM lParam, bool& handled) {
    if (msg == WM_INITDIALOG) SetItemIcons(Window(), {{6029, 211}});
    if (msg == WM_COMMAND && HIWORD(wParam) == BN_CLICKED && LOWORD(wParam) == kHelpItem) {
        handled = true;
        OnHelp();
        return 0;
    }
    const LRESULT answer = CDtmPage::DialogMessage(msg, wParam, lParam, handled);
    if (msg == WM_COMMAND && HIWORD(wParam) == BN_CLICKED) {
        switch (LOWORD(wParam)) {
        case kOkItem: handled = true; com::ComGuard([&] { return OnOK(); }); return 0;
        case kCancelItem: handled = true; RequestClose(); return 0;
        default: break;
        }
    }
    return answer;
}

}  // namespace page
