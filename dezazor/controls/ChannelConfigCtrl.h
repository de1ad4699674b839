// The channel configuration page (dialog 110): the channel's master mode,
// preambles, retries and highest scan address. Its inputs are locked while
// the DTM is (going) online; OK and Apply write the changed values between
// the DTM's update bracket (event 52); closing with changes asks first.
#pragma once

#include <array>
#include <string>
#include <vector>

#include "CActXParInfo.h"
#include "CTranslationHelper.h"
#include "PageClass.h"
#include "viDUDU_DEZAZOR.h"

namespace page {

inline constexpr UINT kChannelConfigDialog = 110;

class CChannelConfigCtrl : public PageClass<CChannelConfigCtrl, IChannelConfigCtrl>,
                           public CTranslationHelper<CChannelConfigCtrl> {
public:
    static constexpr PageClassKeys kKeys{&CLSID_ChannelConfigCtrl, L"Channel Configuration",
                                         L"qxFDT.viDuduDiviDEDu2_ChannelConfig"};
    // 1001, 1002, 1003, 1015, then 990 and 991 for the header, then the end entry.
    static const CActXParInfo* GetParamMap();

    // IDtmActiveXControl
    STDMETHODIMP Init(BSTR invokeId, BSTR functionCall, IDtm* dtm, VARIANT_BOOL* result) override;
    STDMETHODIMP PrepareToRelease(VARIANT_BOOL* result) override;
    // IqxFdtActiveX4
    STDMETHODIMP OnDtmStateChanged(long state) override;
    STDMETHODIMP SetParameterStateByID(long id, long state) override;

    // Writes every changed entry: to the device or to the DTM.
    HRESULT ApplyChannelSettings();
    bool HasChangesToApply() const;

protected:
    CChannelConfigCtrl();
    ~CChannelConfigCtrl() override = default;

    LRESULT DialogMessage(UINT msg, WPARAM wParam, LPARAM lParam, bool& handled) override;
    // The notice in the new language.
    void OnLanguageApplied() override { LockForDtmState(DtmState()); }

private:
    void LockForDtmState(long state);
    void ShowMarks(long id, long state);
    // Apply between the DTM's update bracket.
    HRESULT ApplyInUpdateBracket();

    std::array<long, 4> states_{};  // entry states of 1001, 1002, 1003, 1015
};

}  // namespace page
