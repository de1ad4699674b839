/*
 * Runs a dialog page on which the user enters a new address for a DTM, and hands the answer to
 * that DTM through its parameter handler. AttachDtm takes the handler from the DTM and has the tag
 * shown. Button clicks pass through DialogMessage to FinishNewAddress, which writes the address
 * and the cancel flag, then asks for the page to close. PrepareToRelease writes the cancel flag
 * itself if nothing was confirmed, and drops the handler once the base class agrees to the
 * release.
 */
#include "GetNewAddressCtrl.h"

#include "AddressPageRules.h"
#include "PageItems.h"
#include "com/ComGuard.h"
#include "com/Variant.h"
#include "qxFdtParameterHandler.h"

namespace page {

namespace {

constexpr long kNewAddress = 1012, kCancelled = 1011, kDtmTag = 1013;
constexpr int kTagItem = 6021, kAddressItem = 6017, kOkItem = 6010, kCancelItem = 6028;

constexpr qxpage::TranslatedControl kNamedControls[] = {
    {5027, "IDC_QXFDTPARAMIDENTCTRL"}, {6080, "IDC_STATIC_DeviceDtmInformation"}, {6077, "IDC_STATIC_DeviceDtmTag"},
    {6078, "IDC_STATIC_SlaveAddress"}, {6010, "IDC_BtnApply"},                    {6028, "IDC_BtnCancel"},
    {6063, "IDC_Help"},
};

// The tag grows with the page's width; the new address and the buttons
// follow its right edge.
constexpr ax::Anchor kAnchors[] = {
    {5027, ax::kSizeX},
    {6080, ax::kSizeX},
    {kTagItem, ax::kSizeX},
    {6078, ax::kMoveX},
    {kAddressItem, ax::kMoveX},
    {kOkItem, ax::kMoveX | ax::kMoveY},
    {kCancelItem, ax::kMoveX | ax::kMoveY},
    {kHelpItem, ax::kMoveX | ax::kMoveY},
    {kFooterItem, ax::kSizeX | ax::kMoveY},
};

PageSetup Setup() {
    PageSetup setup;
    // The count of 3 takes in the address and the two header entries but not the end entry, so it
    // must grow with kParamMap.
    setup.map = std::span<const CActXParInfo>(CGetNewAddressForDtmCtrl::GetParamMap(), 3);
    setup.translatedControls = kNamedControls;
    setup.anchors = kAnchors;
    return setup;
}

}  // namespace

// The size is in dialog units, which the base class turns into pixels: with dialog base units of 8
// by 16, 299 by 110 becomes 598 by 220.
CGetNewAddressForDtmCtrl::CGetNewAddressForDtmCtrl()
    : PageClass(kNewAddressDialog, 299, 110, Setup()) {}

namespace {

// Made when the module is loaded, not on a page's first use (see HeaderOnlyMap).
constexpr LONG kNoColours = static_cast<LONG>(0x80000000);
const CActXParInfo kParamMap[] = {
    CActXParInfo(kNewAddress, "New Address for DTM", 0, kAddressItem, "%d", 0x71, kNoColours, nullptr, nullptr, 0,
                 -1, 0, 0),
    DeviceHeaderEntry(),
    DeviceTypeHeaderEntry(),
    CActXParInfo(),
};

}  // namespace

const CActXParInfo* CGetNewAddressForDtmCtrl::GetParamMap() { return kParamMap; }

STDMETHODIMP CGetNewAddressForDtmCtrl::AttachDtm(IUnknown* dtm, VARIANT_BOOL* ok) {
    HRESULT hr = CDtmPage::AttachDtm(dtm, ok);
    if (FAILED(hr)) return hr;
    if (*ok != VARIANT_TRUE) return S_FALSE;
    return com::ComGuard([&]() -> HRESULT {
        handler_ = com::ComPtr<IqxFdtParameterHandler4>();
        if (FAILED(hr = handler_.QueryFrom(dtm))) return hr;
        com::Variant tag;
        // Tests that the DTM can supply its tag: a failure fails the attach, and the value is
        // dropped because ShowDtmData reads it again.
        if (FAILED(hr = handler_->GetParameterValue(com::Variant(static_cast<unsigned long>(kDtmTag)), &tag)))
            return hr;
        ShowDtmData();
        return S_OK;
    });
}

void CGetNewAddressForDtmCtrl::ShowDtmData() {
    com::Variant tag;
    if (!handler_ || !Window() ||
        FAILED(handler_->GetParameterValue(com::Variant(static_cast<unsigned long>(kDtmTag)), &tag)))
        return;
    if (tag.vt == VT_BSTR) SetAnsiText(Window(), kTagItem, tag.bstrVal);
}

STDMETHODIMP CGetNewAddressForDtmCtrl::PrepareToRelease(VARIANT_BOOL* result) {
    com::ComGuard([&] {
        // Must come before handler_ is dropped, as SetParameter does nothing without it. A page
        // released with no button pressed thus reports a cancel.
        if (!confirmed_) SetParameter(kCancelled, 1);
    });
    const HRESULT hr = CDtmPage::PrepareToRelease(result);
    if (hr == S_OK && result && *result == VARIANT_TRUE) handler_ = com::ComPtr<IqxFdtParameterHandler4>();
    return hr;
}

void CGetNewAddressForDtmCtrl::SetParameter(long id, long value) {
    if (handler_) handler_->SetParameterValue(com::Variant(static_cast<unsigned long>(id)), com::Variant(value));
}

void CGetNewAddressForDtmCtrl::FinishNewAddress(bool ok) {
    long address = -1;
    // Cancel skips the read, and a failed read leaves address at -1; typed tells the rules whether
    // the number counts.
    const bool typed = ok && Window() && ReadNumber(Window(), kAddressItem, address);
    const addresspages::NewAddressOutcome outcome = addresspages::FinishNewAddress(ok, typed, address);
    // A refused entry leaves the page open, with no parameter written and confirmed_ unchanged.
    if (!outcome.accepted) return;
    confirmed_ = outcome.confirmed;
    if (outcome.writeAddress) SetParameter(kNewAddress, outcome.address);
    SetParameter(kCancelled, outcome.cancelled);
    RequestClose();
}

LRESULT CGetNewAddressForDtmCtrl::DialogMessage(UINT msg, WPARAM wParam, LPARAM lParam, bool& handled) {
    if (msg == WM_COMMAND && HIWORD(wParam) == BN_CLICKED) {
        switch (LOWORD(wParam)) {
        case kHelpItem: handled = true; OnHelp(); return 0;
        case kOkItem: handled = true; com::ComGuard([&] { FinishNewAddress(true); }); return 0;
        case kCancelItem: handled = true; com::ComGuard([&] { FinishNewAddress(false); }); return 0;
        default: break;
        }
    }
    return CDtmPage::DialogMessage(msg, wParam, lParam, handled);
}

}  // namespace page
