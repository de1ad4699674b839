/*
 * Runs the channel configuration page: it tracks the state of four parameters, locks the inputs by
 * DTM state and writes changed values to the device or the DTM. States arrive through
 * SetParameterStateByID, which keeps them in states_ and updates the marks; HasChangesToApply and
 * ApplyChannelSettings read them from there. OK and Apply go through ApplyInUpdateBracket, while
 * PrepareToRelease asks about open changes before the base class may release the page. The
 * decisions themselves come from the functions in channelconfig.
 */
#include "ChannelConfigCtrl.h"

#include "ChannelConfigRules.h"
#include "PageItems.h"
#include "TranslationCore.h"
#include "com/ComGuard.h"
#include "com/Module.h"
#include "com/Variant.h"
#include "qxFdtParameterHandler.h"

namespace page {

namespace {

namespace rules = channelconfig;

constexpr long kFunctionId = 3;
constexpr long kApplyEvent = 52;
constexpr long kNoticeText = 5015;
constexpr int kPrimaryMaster = 6007, kPreambles = 6008, kRetries = 6009, kScanAddress = 6011, kApply = 6010,
              kCancel = 6028;

// The marks beside each field: invalid icon (0: none) and changed icon.
struct MarkIcons {
    long parameter;
    int invalid;
    int changed;
};
// The check box 1001 has no item for an invalid mark, hence the 0. The other item ids must also
// stand in the icon list of DialogMessage, where invalid marks get icon 189 and changed marks 190.
constexpr MarkIcons kMarks[] = {{1001, 0, 195}, {1002, 191, 192}, {1003, 193, 194}, {1015, 196, 197}};

// The value owns no memory, so callers can pass it as a temporary without a VariantClear.
VARIANT I4(long value) {
    VARIANT v;
    VariantInit(&v);
    v.vt = VT_I4;
    v.lVal = value;
    return v;
}

// The controls that the translation re-texts, by name.
constexpr qxpage::TranslatedControl kNamedControls[] = {
    {5027, "IDC_QXFDTPARAMIDENTCTRL"}, {6043, "IDC_Frame_ChannelProperties"}, {6007, "IDC_ChkPrimaryMaster"},
    {6044, "IDC_Static_Preambles"},    {6045, "IDC_Static_Retries"},          {6046, "IDC_Static_ScanAddress"},
    {1, "IDOK"},                       {6010, "IDC_BtnApply"},                {6028, "IDC_BtnCancel"},
    {6063, "IDC_Help"},
};

// The notice and the group follow the page's width, the buttons its corner.
constexpr ax::Anchor kAnchors[] = {
    {5027, ax::kSizeX},
    {kNoticeItem, ax::kSizeX},
    {6043, ax::kSizeX},
    {IDOK, ax::kMoveX | ax::kMoveY},
    {kApply, ax::kMoveX | ax::kMoveY},
    {kCancel, ax::kMoveX | ax::kMoveY},
    {kHelpItem, ax::kMoveX | ax::kMoveY},
    {kFooterItem, ax::kSizeX | ax::kMoveY},
};

PageSetup Setup() {
    PageSetup setup;
    setup.map = MapUpToEnd(CChannelConfigCtrl::GetParamMap());
    setup.translatedControls = kNamedControls;
    setup.anchors = kAnchors;
    setup.statusFunctionId = kFunctionId;
    return setup;
}

}  // namespace

CChannelConfigCtrl::CChannelConfigCtrl()
    : PageClass(kChannelConfigDialog, 299, 160, Setup()) {}

namespace {

// Made when the module is loaded, not on a page's first use (see HeaderOnlyMap).
constexpr LONG kNoColours = static_cast<LONG>(0x80000000);
// ApplyChannelSettings walks this table in order up to the closing empty entry, so that entry must
// stay last. The states are found by id through rules::kParameters, not by position here.
const CActXParInfo kParamMap[] = {
    CActXParInfo(1001, "Primary Master", 0, kPrimaryMaster, "%u", 0x71, kNoColours, nullptr, nullptr, 0, -1, 0, 0),
    CActXParInfo(1002, "Preamble Count", 0, kPreambles, "%u", 0x01, 0, nullptr, nullptr, 0, -1, 0, 0),
    CActXParInfo(1003, "Retry Count", 0, kRetries, "%u", 0x01, 0, nullptr, nullptr, 0, -1, 0, 0),
    CActXParInfo(1015, "Max. Scan Address", 0, kScanAddress, "%u", 0x01, 0, nullptr, nullptr, 0, -1, 0, 0),
    DeviceHeaderEntry(),
    DeviceTypeHeaderEntry(),
    CActXParInfo(),
};

}  // namespace

const CActXParInfo* CChannelConfigCtrl::GetParamMap() { return kParamMap; }

// ------------------------------------------------------------ page protocol

STDMETHODIMP CChannelConfigCtrl::Init(BSTR invokeId, BSTR functionCall, IDtm* dtm, VARIANT_BOOL* result) {
    if (result == nullptr) return E_INVALIDARG;
    *result = VARIANT_FALSE;
    // A notice left on the window is hidden first; LockForDtmState shows it again if the page
    // turns out to be locked.
    if (HWND w = Window()) ShowNotice(w, false);
    HRESULT hr = CDtmPage::Init(invokeId, functionCall, dtm, result);
    if (FAILED(hr)) return hr;
    // The base class can succeed and still refuse the page through result. That becomes S_FALSE,
    // and the inputs are then left as they are.
    if (*result != VARIANT_TRUE) return S_FALSE;
    return com::ComGuard([&]() -> HRESULT {
        LockForDtmState(DtmState());
        return S_OK;
    });
}

STDMETHODIMP CChannelConfigCtrl::PrepareToRelease(VARIANT_BOOL* result) {
    if (result == nullptr) return E_INVALIDARG;
    *result = VARIANT_FALSE;
    return com::ComGuard([&]() -> HRESULT {
        if (HasChangesToApply()) {
            com::ComPtr<IqxFdtActiveXContainer> container;
            // 2 (Cancel) is the starting answer, so a page that cannot ask, for want of a DTM or a
            // container, stays open and keeps its changes.
            long answer = 2;
            if (Dtm() && SUCCEEDED(container.QueryFrom(Dtm()))) {
                com::Bstr text, caption;
                qxtr::GetToolkitMessageOf(Dtm(), qxtr::PageToolkitMessages(), 4002, text.Out());
                qxtr::GetToolkitMessageOf(Dtm(), qxtr::PageToolkitMessages(), 4001, caption.Out());
                // A failed call may have touched answer, so it is set back to 2.
                if (FAILED(container->ShowUserMessage(text, caption, I4(35), &answer))) answer = 2;
            }
            switch (rules::AnswerToQuestion(answer)) {
                case rules::OnClose::Stay: return S_FALSE;
                case rules::OnClose::ApplyThenClose:
                    // Values that could not be applied keep the page open: result is still
                    // VARIANT_FALSE here and the base class has not been called.
                    if (FAILED(ApplyChannelSettings())) return S_FALSE;
                    break;
                case rules::OnClose::Close: break;
            }
        }
        HRESULT hr = CDtmPage::PrepareToRelease(result);
        if (FAILED(hr)) return hr;
        return *result == VARIANT_TRUE ? S_OK : S_FALSE;
    });
}

STDMETHODIMP CChannelConfigCtrl::OnDtmStateChanged(long state) {
    const HRESULT hr = CDtmPage::OnDtmStateChanged(state);
    // Uses the state handed in instead of asking DtmState() again. The base class's result is what
    // the caller gets, whatever happens here.
    com::ComGuard([&] { LockForDtmState(state); });
    return hr;
}

STDMETHODIMP CChannelConfigCtrl::SetParameterStateByID(long id, long state) {
    const HRESULT hr = CDtmPage::SetParameterStateByID(id, state);
    com::ComGuard([&] { ShowMarks(id, state); });
    return hr;
}

// ------------------------------------------------------------ lock and marks

void CChannelConfigCtrl::LockForDtmState(long state) {
    HWND w = Window();
    if (w == nullptr) return;
    // Locked covers both the DTM state and the page's own flag, so a page locked by its flag alone
    // shows the same notice.
    if (!rules::Locked(state, Parameters().locked)) {
        ShowNotice(w, false);
        for (int id : {kPreambles, kScanAddress, kRetries, kApply}) EnableWindow(GetDlgItem(w, id), TRUE);
        // The primary master box needs the editable flag on top of being unlocked; the other
        // inputs do not.
        EnableWindow(GetDlgItem(w, kPrimaryMaster), Parameters().editable ? TRUE : FALSE);
        return;
    }
    com::Bstr text;
    // Only S_OK counts as found; for another result ShowNotice gets a null text.
    const bool found =
        GetUserMessage(Dtm(), kNoticeText, com::Bstr(L"IDS_NoChangeChannSettingsInOnlineMode"), text.Out()) == S_OK;
    ShowNotice(w, true, found ? text.get() : nullptr);
    for (int id : {kPreambles, kScanAddress, kRetries, kPrimaryMaster, kApply}) EnableWindow(GetDlgItem(w, id), FALSE);
}

void CChannelConfigCtrl::ShowMarks(long id, long state) {
    // The state is stored before the window check, so one that arrives while there is no window
    // still counts for HasChangesToApply and ApplyChannelSettings. Ids outside the four
    // parameters, such as the header entries, match nothing and are not kept.
    for (size_t i = 0; i < rules::kParameters.size(); ++i)
        if (rules::kParameters[i] == id) states_[i] = state;
    HWND w = Window();
    if (w == nullptr) return;
    for (const MarkIcons& m : kMarks) {
        if (m.parameter != id) continue;
        const rules::Marks marks = rules::MarksFor(id, state);
        ShowItem(w, m.invalid, marks.invalid);
        ShowItem(w, m.changed, marks.changed);
    }
}

bool CChannelConfigCtrl::HasChangesToApply() const {
    return rules::HasChangesToApply(DtmState(), Parameters().locked, states_);
}

// ------------------------------------------------------------ apply

HRESULT CChannelConfigCtrl::ApplyChannelSettings() {
    // An invalid field stops the apply before anything is written.
    HRESULT hr = FocusFirstInvalidParameter();
    if (FAILED(hr)) return hr;
    com::ComPtr<IqxFdtParameterInfo> info;
    if (!Dtm() || FAILED(info.QueryFrom(Dtm()))) return E_POINTER;
    const CActXParInfo* map = GetParamMap();
    for (long index = 0; map[index].id != -1; ++index) {
        long state = 0;
        // An entry without a slot in states_ keeps state 0 and is skipped below, which is how the
        // header entries 990 and 991 are passed over.
        for (size_t i = 0; i < rules::kParameters.size(); ++i)
            if (rules::kParameters[i] == map[index].id) state = states_[i];
        if ((state & rules::kChanged) == 0) continue;
        VARIANT id;
        VariantInit(&id);
        id.vt = VT_UI4;
        id.ulVal = static_cast<ULONG>(map[index].id);
        com::Variant attribute;
        hr = info->GetParameterAttribute(id, I4(1), &attribute);
        if (FAILED(hr)) return hr;
        com::Variant number;
        // An attribute that does not convert to a number counts as 0, which StoreTarget sends to
        // the DTM. An attribute of 1 goes to the device when PageMode() is 0, but to the DTM when
        // it is 2 (offline).
        const long attribute1 = SUCCEEDED(VariantChangeType(&number, &attribute, 0, VT_I4)) ? number.lVal : 0;
        // A store that fails is reported: the values behind it are not written.
        // A value written to the device leaves the data set behind it (an
        // upload is pending), one written to the data set the device.
        if (rules::StoreTarget(attribute1, PageMode(), map[index].displayFlags) == rules::Store::Device) {
            hr = StoreParameterToDevice(map[index].id);
            // Only S_OK marks the transfer as pending; another success code lets the loop go on
            // without a mark. An error ends the loop, and values stored in earlier rounds remain
            // written.
            if (hr == S_OK) MarkUploadPending();
        } else {
            hr = StoreParameterToDtm(map[index].id);
            if (hr == S_OK) MarkDownloadPending();
        }
        if (FAILED(hr)) return hr;
    }
    return S_OK;
}

HRESULT CChannelConfigCtrl::ApplyInUpdateBracket() {
    // Sends -1 to open the bracket and 0 to close it. The closing event must go out after a failed
    // apply too, so the result is kept and returned only after it.
    SendDtmEvent(kApplyEvent, com::Variant(static_cast<short>(-1)));
    const HRESULT hr = ApplyChannelSettings();
    SendDtmEvent(kApplyEvent, com::Variant(static_cast<short>(0)));
    return hr;
}

LRESULT CChannelConfigCtrl::DialogMessage(UINT msg, WPARAM wParam, LPARAM lParam, bool& handled) {
    // The module's mark and notice icons.
    if (msg == WM_INITDIALOG)
        SetItemIcons(Window(), {{kNoticeIconItem, 211}, {191, 189}, {193, 189}, {196, 189}, {192, 190}, {194, 190},
                                {195, 190}, {197, 190}});
    // OK asks to close only if the apply succeeded, so a refused value leaves the page open for
    // correction. Cancel asks to close without applying. Other clicks, and WM_INITDIALOG once the
    // icons are set, go on to the base class.
    if (msg == WM_COMMAND && HIWORD(wParam) == BN_CLICKED) {
        switch (LOWORD(wParam)) {
            case kApply: ApplyInUpdateBracket(); return 0;
            case IDOK:
                if (SUCCEEDED(ApplyInUpdateBracket())) RequestClose();
                return 0;
            case kCancel: RequestClose(); return 0;
            default: break;
        }
    }
    return CDtmPage::DialogMessage(msg, wParam, lParam, handled);
}

}  // namespace page
