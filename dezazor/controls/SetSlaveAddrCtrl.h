// The slave address page (dialog 161, function 12): changes a field device's
// polling address through the channel. The current address comes from
// parameter 1006. The change waits with the page's messages flowing; the
// busy flag keeps a second change (and the page's release) out meanwhile.
#pragma once

#include <string>
#include <vector>

#include "AddressPageRules.h"
#include "CActXParInfo.h"
#include "CTranslationHelper.h"
#include "PageClass.h"
#include "viDUDU_DEZAZOR.h"

namespace page {

inline constexpr UINT kSlaveAddressDialog = 161;

class CSetSlaveAddrCtrl : public PageClass<CSetSlaveAddrCtrl, ISetSlaveAddrCtrl>,
                          public CTranslationHelper<CSetSlaveAddrCtrl> {
public:
    static constexpr PageClassKeys kKeys{&CLSID_SetSlaveAddrCtrl, L"SetSlaveAddrCtrl Class",
                                         L"qxFDT.viDuduDiviDEDu2_SetSlaveAddrCtrl", true};
    // 990 and 991 for the header, then the end entry.
    static const CActXParInfo* GetParamMap();

    // IDtmActiveXControl
    STDMETHODIMP Init(BSTR invokeId, BSTR functionCall, IDtm* dtm, VARIANT_BOOL* result) override;
    STDMETHODIMP PrepareToRelease(VARIANT_BOOL* result) override;
    // IqxFdtActiveX4
    STDMETHODIMP OnDtmStateChanged(long state) override;

    void OnChangeAddress();
    bool Busy() const { return busy_; }

protected:
    CSetSlaveAddrCtrl();
    ~CSetSlaveAddrCtrl() override = default;

    LRESULT DialogMessage(UINT msg, WPARAM wParam, LPARAM lParam, bool& handled) override;
    void ShowDtmData() override;
    // The status text in the new language.
    void OnLanguageApplied() override { UpdateSlaveButtons(); }

private:
    void ShowStatus(const addresspages::ResultText& text);
    void ShowChangeAddressResult(HRESULT result);
    void UpdateSlaveButtons();

    bool busy_ = false;
    bool onlineOnlyShown_ = false;
    com::ComPtr<IHART_Channel> channel_;
    com::ComPtr<IUnknown> dtm_;
};

}  // namespace page
