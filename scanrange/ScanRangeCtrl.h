// qxVktFdtScanRangeActiveX: the page on which the user chooses the first and
// the last polling address of a channel scan. OK writes the choice into the
// DTM's parameters 980 and 981 (VT_I4) and asks to be closed; Cancel and Esc
// ask to be closed without writing.
#pragma once

#include <windows.h>

#include <span>
#include <string>
#include <vector>

#include "CActXParInfo.h"
#include "DtmPage.h"
#include "com/ObjectRoot.h"
#include "qxFdtParameterHandler.h"
#include "ScanPanelTraits.h"
#include "scanpanel.h"

namespace com {
struct RegKey;
}

namespace scanrange {

inline constexpr long kScanStartParameter = 980;
inline constexpr long kScanEndParameter = 981;

class CScanRangeCtrl : public com::ObjectRoot,
                       public page::CDtmPage,
                       public com::DispatchImpl<IqxVktFdtScanRangeActiveX> {
public:
    static std::span<const com::InterfaceEntry> Interfaces();
    static HRESULT Create(IUnknown* outer, REFIID iid, void** ppv);
    static void Registration(std::vector<com::RegKey>& keys, const std::wstring& modulePath);
    // The parameters the control shows in its header: 990 and 991, then the end entry.
    static const CActXParInfo* GetParamMap();

    // IqxFdtActiveX4: the base's connection, then both lists filled with 0 and 15.
    STDMETHODIMP AttachDtm(IUnknown* dtm, VARIANT_BOOL* ok) override;
    STDMETHODIMP DetachDtm(VARIANT_BOOL* ok) override;

protected:
    CScanRangeCtrl();
    ~CScanRangeCtrl() override = default;

    LRESULT DialogMessage(UINT msg, WPARAM wParam, LPARAM lParam, bool& handled) override;
    void ShowDtmData() override;

private:
    void FillScanRangeLists(long start, long end);
    bool ReadScanRange(long* start, long* end);
    void OnScanRangeSelChange();
    void OnOK();
    void OnCancel();

    com::ComPtr<IqxFdtParameterHandler4> parameters_;
};

}  // namespace scanrange
