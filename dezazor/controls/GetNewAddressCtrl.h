// The new-address page (dialog 163, function 9): the polling address a
// device DTM is to get. The DTM presets 1012 (address) and 1011 (0) and
// reads them back when the page has closed; 1011 non-zero means cancelled.
#pragma once

#include <string>
#include <vector>

#include "CActXParInfo.h"
#include "PageClass.h"
#include "viDUDU_DEZAZOR.h"

namespace page {

inline constexpr UINT kNewAddressDialog = 163;

class CGetNewAddressForDtmCtrl : public PageClass<CGetNewAddressForDtmCtrl, ISetDevDtmAddrCtrl> {
public:
    static constexpr PageClassKeys kKeys{&CLSID_GetNewAddressForDtmCtrl, L"GetNewAddressForDtmCtrl Class",
                                         L"qxFDT.viDuduDiviDEDu2_GetAddrForDtm", true};
    // 1012 in 6017, then 990 and 991 for the header, then the end entry.
    static const CActXParInfo* GetParamMap();

    // IDtmActiveXControl
    STDMETHODIMP PrepareToRelease(VARIANT_BOOL* result) override;
    // IqxFdtActiveX4
    STDMETHODIMP AttachDtm(IUnknown* dtm, VARIANT_BOOL* ok) override;

    bool Confirmed() const { return confirmed_; }

protected:
    CGetNewAddressForDtmCtrl();
    ~CGetNewAddressForDtmCtrl() override = default;

    LRESULT DialogMessage(UINT msg, WPARAM wParam, LPARAM lParam, bool& handled) override;
    void ShowDtmData() override;

private:
    // OK (true) or Cancel (false).
    void FinishNewAddress(bool ok);
    void SetParameter(long id, long value);

    bool confirmed_ = false;
    com::ComPtr<IqxFdtParameterHandler4> handler_;
};

}  // namespace page
