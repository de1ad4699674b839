// The device list page (dialog 107): the devices the channel's last scan
// found and the child DTMs under the channel, merged by polling address.
// Update List starts a scan of the loop, Stop Scan ends it; the list is
// rebuilt when the channel reports through DTM parameters 1004, 1005 and
// 1010. Set Address opens the address page that fits the selected row.
#pragma once

#include <string>
#include <vector>

#include "CActXParInfo.h"
#include "CTranslationHelper.h"
#include "DeviceListRules.h"
#include "PageClass.h"
#include "viDUDU_DEZAZOR.h"

namespace page {

inline constexpr UINT kDeviceListDialog = 107;

class CDeviceListCtrl : public PageClass<CDeviceListCtrl, IDeviceListCtrl>,
                        public CTranslationHelper<CDeviceListCtrl> {
public:
    static constexpr PageClassKeys kKeys{&CLSID_DeviceListCtrl, L"Device List",
                                         L"qxFDT.viDuduDiviDEDu2_DeviceListCtrl"};
    // 1004, 1005, 1010, then 990 and 991 for the header, then the end entry.
    static const CActXParInfo* GetParamMap();

    // IDtmActiveXControl
    STDMETHODIMP PrepareToRelease(VARIANT_BOOL* result) override;
    // IqxFdtActiveX4
    STDMETHODIMP AttachDtm(IUnknown* dtm, VARIANT_BOOL* ok) override;
    STDMETHODIMP OnDtmStateChanged(long state) override;
    STDMETHODIMP SetProperty(VARIANT id, VARIANT value) override;
    STDMETHODIMP WriteParameterDisplayByID(long id, VARIANT value) override;

    // Set Address for the selected row; E_UNEXPECTED without the DTM's
    // container or parameter handler.
    HRESULT OnSetAddress();
    const devicelist::Entries& Entries() const { return entries_; }
    bool ScanActive() const { return scanActive_; }

protected:
    CDeviceListCtrl();
    ~CDeviceListCtrl() override;

    LRESULT DialogMessage(UINT msg, WPARAM wParam, LPARAM lParam, bool& handled) override;
    void ShowDtmData() override;

private:
    void OnInitDialog();
    void SetColumns(bool insert);
    void RefreshList(bool updateChildList);
    void FillRows();
    void OnListClick();
    void OnUpdateList();
    void OnStopScan();
    void OnClose();
    void UpdateButtons();
    long CurrentDtmState();
    com::Bstr Message(LONG id, const wchar_t* key);

    bool scanRequested_ = false;
    bool scanActive_ = false;
    com::ComPtr<IHART_Channel> channel_;
    devicelist::ItemIdPool pool_;
    int columns_ = 0;
    devicelist::Entries entries_;
    com::ComPtr<IUnknown> dtm_;
};

}  // namespace page
