// The device and DTM address page (dialog 171, function 10): a field
// device's polling address and, in the same step, the address and tag of its
// child device DTM (system tag in parameter 1007, the device's current
// address in 1006). Changed and invalid fields are marked; Sync keeps the
// DTM's address equal to the device's.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "AddressPageRules.h"
#include "CActXParInfo.h"
#include "CTranslationHelper.h"
#include "PageClass.h"
#include "viDUDU_DEZAZOR.h"

namespace page {

inline constexpr UINT kDeviceAndDtmAddressDialog = 171;

class CSetDevAndDtmAddrCtrl : public PageClass<CSetDevAndDtmAddrCtrl, ISetDevDtmAddrCtrl>,
                              public CTranslationHelper<CSetDevAndDtmAddrCtrl> {
public:
    static constexpr PageClassKeys kKeys{&CLSID_SetDevAndDtmAddrCtrl, L"SetDevAndDtmAddrCtrl Class",
                                         L"qxFDT.viDuduDiviDEDu2_SetDevAndDtmAddr", true};
    // 990 and 991 for the header, then the end entry.
    static const CActXParInfo* GetParamMap();

    // IDtmActiveXControl
    STDMETHODIMP PrepareToRelease(VARIANT_BOOL* result) override;
    // IqxFdtActiveX4
    STDMETHODIMP AttachDtm(IUnknown* dtm, VARIANT_BOOL* ok) override;
    STDMETHODIMP SetProperty(VARIANT id, VARIANT value) override;

    // The typed addresses and tag to the device and the child DTM.
    HRESULT ApplyAddresses();

protected:
    CSetDevAndDtmAddrCtrl();
    ~CSetDevAndDtmAddrCtrl() override = default;

    LRESULT DialogMessage(UINT msg, WPARAM wParam, LPARAM lParam, bool& handled) override;
    // The notice in the new language.
    void OnLanguageApplied() override { UpdateAddressControls(); }

private:
    void LoadChildDtmInfo();
    void FindDeviceState();
    addresspages::Marks MarkChangedFields();
    void UpdateAddressControls();
    void OnSync();
    void OnSlaveAddressChange();
    HRESULT ShowError(long stringId, const wchar_t* key);
    com::Bstr Message(long stringId, const wchar_t* key);
    long DtmStateNow();

    addresspages::Changeable changeable_;
    uint8_t currentSlave_ = 255;
    uint8_t currentDtm_ = 255;
    com::Bstr systemTag_;
    com::Bstr currentTag_;
    com::ComPtr<IHART_Channel> channel_;
    com::ComPtr<IUnknown> dtm_;
    bool busy_ = false;      // an address change is waiting
    bool updating_ = false;  // the page itself is writing its fields
};

}  // namespace page
