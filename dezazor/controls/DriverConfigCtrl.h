// The driver configuration page (dialog 116): the attached and configured
// modems through the page's own binding of modemlink.dll, a trial open of
// the selected one, and Use Selected, which writes its id into parameter
// 1016 between the DTM's update bracket (event 52).
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "CActXParInfo.h"
#include "CTranslationHelper.h"
#include "PageClass.h"
#include "DriverConfigRules.h"
#include "driverlib/DriverLibraryBinding.h"
#include "viDUDU_DEZAZOR.h"

namespace page {

inline constexpr UINT kDriverConfigDialog = 116;

class CDriverConfigCtrl : public PageClass<CDriverConfigCtrl, IDriverConfigCtrl>,
                          public CTranslationHelper<CDriverConfigCtrl> {
public:
    static constexpr PageClassKeys kKeys{&CLSID_DriverConfigCtrl, L"Driver Configuration",
                                         L"qxFDT.viDuduDiviDEDu2_DriverConfigCtrl"};
    static const CActXParInfo* GetParamMap();

    // Binds the driver library; without it the page is not created.
    HRESULT FinalConstruct();

    // IDtmActiveXControl
    STDMETHODIMP Init(BSTR invokeId, BSTR functionCall, IDtm* dtm, VARIANT_BOOL* result) override;
    STDMETHODIMP PrepareToRelease(VARIANT_BOOL* result) override;
    // IqxFdtActiveX4
    STDMETHODIMP OnDtmStateChanged(long state) override;
    STDMETHODIMP SetProperty(VARIANT id, VARIANT value) override;

protected:
    CDriverConfigCtrl();
    ~CDriverConfigCtrl() override;

    LRESULT DialogMessage(UINT msg, WPARAM wParam, LPARAM lParam, bool& handled) override;
    void ShowDtmData() override;

private:
    class Tables;

    void InsertColumns(bool byKey);
    void FillDeviceList();
    void AddRow(const driverconfig::Modem& modem);
    void OnListClick();
    void OnInitDevice();
    void OnRefreshList();
    void OnUseSelected();
    void UpdateDriverButtons(long state);
    void CloseOpened();
    com::Bstr Message(LONG id, const wchar_t* key);

    uint8_t deviceNumber_ = 255;
    bool opened_ = false;
    bool usable_ = false;
    DriverLibraryBinding binding_;
    uint32_t selectedId_ = 0xFFFFFFFFu;
};

}  // namespace page
