// The DTM address page (dialog 169, function 11): system tag, tag and
// address of one child device DTM (named by parameter 1007); OK hands the
// change to the channel. Closing tells the DTM, which waits for the page.
#pragma once

#include <string>
#include <vector>

#include "CActXParInfo.h"
#include "PageClass.h"
#include "viDUDU_DEZAZOR.h"

namespace page {

inline constexpr UINT kDtmAddressDialog = 169;

class CSetDevDtmAddrCtrl : public PageClass<CSetDevDtmAddrCtrl, ISetDevDtmAddrCtrl> {
public:
    static constexpr PageClassKeys kKeys{&CLSID_SetDevDtmAddrCtrl, L"SetDevDtmAddrCtrl Class",
                                         L"qxFDT.viDuduDiviDEDu2_SetDevDtmAddrCtrl", true};
    // 1007 (no control), then 990 and 991 for the header, then the end entry.
    static const CActXParInfo* GetParamMap();

    // IDtmActiveXControl
    STDMETHODIMP PrepareToRelease(VARIANT_BOOL* result) override;
    // IqxFdtActiveX4
    STDMETHODIMP AttachDtm(IUnknown* dtm, VARIANT_BOOL* ok) override;
    STDMETHODIMP SetProperty(VARIANT id, VARIANT value) override;
    STDMETHODIMP WriteParameterDisplay(long index, VARIANT value) override;
    STDMETHODIMP ReadParameterDisplay(long index, VARIANT* value) override;

    // OK: the new tag and address to the channel, then 1010 moves on.
    HRESULT OnOK();

protected:
    CSetDevDtmAddrCtrl();
    ~CSetDevDtmAddrCtrl() override = default;

    LRESULT DialogMessage(UINT msg, WPARAM wParam, LPARAM lParam, bool& handled) override;

private:
    void ReadSystemTag();
    void ShowDeviceDtmInfo();
    void EnableInputs();

    com::Bstr systemTag_;
    com::ComPtr<IUnknown> dtm_;
    com::ComPtr<IqxFdtParameterHandler4> handler_;
};

}  // namespace page
