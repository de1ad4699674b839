/*
 * Changes a field device's polling address together with the address and tag kept for its device
 * DTM. Attaching reads the current values into currentSlave_, currentDtm_ and currentTag_, and the
 * typed fields are compared with these three. User edits and property changes lead to
 * UpdateAddressControls, which finds what may be changed, marks differing fields and enables the
 * inputs. ApplyAddresses sends the device address first and the DTM data second, moving the
 * current values on after success. busy_ holds off a second apply and a release during the device
 * call; updating_ keeps the page's own field writes from counting as typing.
 */
#include "SetDevAndDtmAddrCtrl.h"

#include "PageItems.h"
#include "ChannelConfigRules.h"
#include "TranslationCore.h"
#include "com/ComGuard.h"
#include "com/Variant.h"
#include "qxFdtParameterHandler.h"

namespace page {

namespace {

constexpr long kSelectedAddress = 1006, kSystemTag = 1007;
// A system tag equal to this text means that the channel is not asked for a child DTM: the
// addresses count as 0 and the text itself stands in the tag field.
constexpr wchar_t kNoDeviceDtm[] = L"Show hidden ActiveX only when asked to do so!";
constexpr int kNoticeIcon = 6029, kErrorIcon = 180, kNotice = 6030, kSlaveItem = 174, kSync = 173, kDtmItem = 176,
              kTagItem = 175, kSlaveInvalid = 183, kSlaveChanged = 185, kDtmInvalid = 184, kDtmChanged = 186,
              kTagChanged = 187, kApplyItem = 6010, kCancelItem = 6028;

com::Variant Id(long id) { return com::Variant(static_cast<unsigned long>(id)); }

// The controls that the translation re-texts, by name.
constexpr qxpage::TranslatedControl kNamedControls[] = {
    {5027, "IDC_QXFDTPARAMIDENTCTRL"},     {6080, "IDC_Frame_Addresses"},  {177, "IDC_STATIC_SlaveAddress"},
    {173, "IDC_ChkSync"},                  {178, "IDC_STATIC_DtmAddress"}, {6077, "IDC_STATIC_DeviceDtmTag"},
    {1, "IDOK"},                           {6010, "IDC_BtnApply"},         {6028, "IDC_BtnCancel"},
    {6063, "IDC_Help"},
};

// The notice, the group and the tag grow with the page's width; the buttons
// follow its corner.
constexpr ax::Anchor kAnchors[] = {
    {5027, ax::kSizeX},
    {kNotice, ax::kSizeX},
    {6080, ax::kSizeX},
    {kTagItem, ax::kSizeX},
    {IDOK, ax::kMoveX | ax::kMoveY},
    {kApplyItem, ax::kMoveX | ax::kMoveY},
    {kCancelItem, ax::kMoveX | ax::kMoveY},
    {kHelpItem, ax::kMoveX | ax::kMoveY},
    {kFooterItem, ax::kSizeX | ax::kMoveY},
};

PageSetup Setup() {
    PageSetup setup;
    // The 2 counts the header entries without the end entry, so it has to follow the map if
    // entries are added.
    setup.map = std::span<const CActXParInfo>(CSetDevAndDtmAddrCtrl::GetParamMap(), 2);
    setup.translatedControls = kNamedControls;
    setup.anchors = kAnchors;
    return setup;
}

}  // namespace

CSetDevAndDtmAddrCtrl::CSetDevAndDtmAddrCtrl()
    : PageClass(kDeviceAndDtmAddressDialog, 299, 160, Setup()) {
    Parameters().pageMode = qxpage::kModeOnline;
}

const CActXParInfo* CSetDevAndDtmAddrCtrl::GetParamMap() {
    return HeaderOnlyMap();
}

// ------------------------------------------------------------ page protocol

STDMETHODIMP CSetDevAndDtmAddrCtrl::AttachDtm(IUnknown* dtm, VARIANT_BOOL* ok) {
    // The base attaches first and its refusal is passed on. After that *ok is set back to false,
    // so that a failure in one of the steps below does not report an attached page.
    HRESULT hr = CDtmPage::AttachDtm(dtm, ok);
    if (FAILED(hr) || *ok != VARIANT_TRUE) return hr;
    *ok = VARIANT_FALSE;
    return com::ComGuard([&]() -> HRESULT {
        com::ComPtr<IqxFdtParameterHandler4> handler;
        if (FAILED(handler.QueryFrom(dtm))) return E_POINTER;
        com::Variant tag, address;
        if (FAILED(hr = handler->GetParameterValue(Id(kSystemTag), &tag))) return hr;
        // A value of another type leaves the tag as it was. The string is copied because it
        // belongs to the local variant.
        if (tag.vt == VT_BSTR) systemTag_ = com::Bstr::CopyOf(tag.bstrVal);
        if (FAILED(hr = handler->GetParameterValue(Id(kSelectedAddress), &address))) return hr;
        // Only a one-byte value is taken. With another type currentSlave_ keeps its earlier value,
        // which is 255 on a new page.
        if (address.vt == VT_UI1) currentSlave_ = address.bVal;
        dtm_ = com::ComPtr<IUnknown>();
        dtm_.QueryFrom(dtm, IID_IUnknown);
        if (FAILED(TakeHartChannel(dtm, channel_)) || !channel_) return E_POINTER;
        if (systemTag_.View() == kNoDeviceDtm) currentSlave_ = currentDtm_ = 0;
        // The order matters: the lookup needs systemTag_ and channel_, and the refresh compares
        // the fields that the lookup has just filled.
        LoadChildDtmInfo();
        UpdateAddressControls();
        *ok = VARIANT_TRUE;
        return S_OK;
    });
}

STDMETHODIMP CSetDevAndDtmAddrCtrl::SetProperty(VARIANT id, VARIANT value) {
    // The base handles the property before the refresh, because FindDeviceState reads the editable
    // flag from Parameters(). The id is converted first, so it may arrive in any variant type that
    // converts to VT_UI4.
    const HRESULT hr = CDtmPage::SetProperty(id, value);
    com::Variant key;
    if (SUCCEEDED(VariantChangeType(&key, &id, 0, VT_UI4)) && key.ulVal == static_cast<ULONG>(kPropertyEditable))
        return com::ComGuard([&] { UpdateAddressControls(); });
    return hr;
}

// Asks about unapplied changes before the base may release the page. *result stays false on each
// early return, so the caller sees a refusal unless the base itself agrees.
STDMETHODIMP CSetDevAndDtmAddrCtrl::PrepareToRelease(VARIANT_BOOL* result) {
    if (result == nullptr) return E_POINTER;
    *result = VARIANT_FALSE;
    if (busy_) return S_FALSE;  // an address change is still waiting
    const HRESULT asked = com::ComGuard([&]() -> HRESULT {
        // MarkChangedFields reads the fields afresh, and also shows the marks, so a user who
        // decides to stay sees what is still open.
        if (!MarkChangedFields().Any()) return S_OK;
        com::ComPtr<IqxFdtActiveXContainer> container;
        // 2 is also the answer when there is no container or the question cannot be shown;
        // AnswerToQuestion decides what it leads to.
        long answer = 2;
        if (dtm_ && SUCCEEDED(container.QueryFrom(dtm_.get()))) {
            com::Bstr text, caption;
            qxtr::GetToolkitMessageOf(dtm_.get(), qxtr::PageToolkitMessages(), 4002, text.Out());
            qxtr::GetToolkitMessageOf(dtm_.get(), qxtr::PageToolkitMessages(), 4001, caption.Out());
            if (FAILED(container->ShowUserMessage(text, caption, com::Variant(35L), &answer))) answer = 2;
        }
        switch (channelconfig::AnswerToQuestion(answer)) {
        case channelconfig::OnClose::Stay: return S_FALSE;
        // A failed apply keeps the page open, so the typed values are not lost with it.
        case channelconfig::OnClose::ApplyThenClose: return FAILED(ApplyAddresses()) ? S_FALSE : S_OK;
        case channelconfig::OnClose::Close: return S_OK;
        }
        return S_OK;
    });
    if (asked != S_OK) return S_FALSE;
    const HRESULT hr = CDtmPage::PrepareToRelease(result);
    // The references go only once the base has agreed to the release. After a refusal the page
    // goes on working and still needs both.
    if (hr == S_OK && *result == VARIANT_TRUE) {
        channel_ = com::ComPtr<IHART_Channel>();
        dtm_ = com::ComPtr<IUnknown>();
    }
    return hr;
}

// ------------------------------------------------------------ fields

long CSetDevAndDtmAddrCtrl::DtmStateNow() {
    com::ComPtr<IqxFdtBaseDTM> base;
    long state = DtmState();
    if (dtm_ && SUCCEEDED(base.QueryFrom(dtm_.get()))) base->GetDtmState(&state);
    return state;
}

// Fetches address and tag of the child DTM by its system tag and fills the fields. If the lookup
// fails, both the current values and the fields stay as they were. The current values are stored
// even without a window.
void CSetDevAndDtmAddrCtrl::LoadChildDtmInfo() {
    HWND w = Window();
    com::Bstr tag;
    BYTE address = 255;
    if (systemTag_.View() == kNoDeviceDtm) {
        address = 0;
        tag = com::Bstr(kNoDeviceDtm);
    } else if (!channel_ || FAILED(channel_->GetChildDtmInfoBySysTag(systemTag_.get(), tag.Out(), &address))) {
        return;
    }
    currentDtm_ = address;
    currentTag_ = com::Bstr::CopyOf(tag.get());
    if (w == nullptr) return;
    // Setting an edit's text sends EN_CHANGE at once. The flag makes DialogMessage pass over
    // these, or the page would refresh with half of its fields filled.
    updating_ = true;
    SetDlgItemInt(w, kSlaveItem, address, TRUE);
    // Both address fields start with the child's address, which agrees with the Sync box ticked
    // below.
    SetDlgItemInt(w, kDtmItem, address, TRUE);
    SetAnsiText(w, kTagItem, tag.get());
    CheckDlgButton(w, kSync, BST_CHECKED);
    updating_ = false;
}

// Looks for a device on the channel that has the current address and is in use, then lets the
// shared rule decide what is changeable. With currentSlave_ 3 and devices at 0 and 3, the second
// being in use, the loop ends after index 1 with inUse true. On a locked or read-only page neither
// the channel nor the DTM is asked, and state 0 goes to the rule.
void CSetDevAndDtmAddrCtrl::FindDeviceState() {
    bool inUse = false;
    const bool blocked = Parameters().locked || !Parameters().editable;
    long count = 0;
    if (!blocked && channel_ && SUCCEEDED(channel_->GetNumberOfDevices(&count))) {
        for (long i = 0; i < count && !inUse; ++i) {
            BYTE poll = 0, type = 0, hw = 0, sw = 0;
            long used = 0, id = 0;
            // Declared inside the loop so that each call gets empty strings to fill.
            com::Bstr tag, manufacturer, typeName;
            if (SUCCEEDED(channel_->GetDeviceInfo(i, &poll, &used, tag.Out(), manufacturer.Out(), typeName.Out(),
                                                  &type, &id, &hw, &sw)))
                inUse = poll == currentSlave_ && used != 0;
        }
    }
    changeable_ = addresspages::FindDeviceState(Parameters().locked, Parameters().editable,
                                                blocked ? 0 : DtmStateNow(), inUse);
}

// Compares the typed values with the current ones and shows the matching marks. It hides none, so
// a caller that wants a fresh picture has to hide them first, as UpdateAddressControls does.
addresspages::Marks CSetDevAndDtmAddrCtrl::MarkChangedFields() {
    HWND w = Window();
    if (w == nullptr) return {};
    long slave = -1, dtm = -1;
    // A field without a readable number goes into the rule as -1, which no BYTE address can equal.
    if (!ReadNumber(w, kSlaveItem, slave)) slave = -1;
    if (!ReadNumber(w, kDtmItem, dtm)) dtm = -1;
    const std::wstring tag = ItemText(w, kTagItem);
    const std::wstring_view current = currentTag_.View();
    // The comparison follows the user's locale and, with flags 0, still tells upper from lower
    // case. A failing call returns 0, which counts as different.
    const bool tagDiffers = CompareStringW(LOCALE_USER_DEFAULT, 0, tag.c_str(), static_cast<int>(tag.size()),
                                           current.data(), static_cast<int>(current.size())) != CSTR_EQUAL;
    const addresspages::Marks marks =
        addresspages::MarkChangedFields(slave, dtm, tagDiffers, currentSlave_, currentDtm_);
    // Marks are shown here and hidden only by UpdateAddressControls.
    if (marks.slaveInvalid) ShowItem(w, kSlaveInvalid, true);
    if (marks.slaveChanged) ShowItem(w, kSlaveChanged, true);
    if (marks.dtmInvalid) ShowItem(w, kDtmInvalid, true);
    if (marks.dtmChanged) ShowItem(w, kDtmChanged, true);
    if (marks.tagChanged) ShowItem(w, kTagChanged, true);
    return marks;
}

// Brings the whole page in line with its fields. FindDeviceState comes first because InputsFor
// works on changeable_, and the marks are hidden before MarkChangedFields shows those that still
// hold. The notice goes back to the instructions, which also removes an earlier error text.
void CSetDevAndDtmAddrCtrl::UpdateAddressControls() {
    HWND w = Window();
    if (w == nullptr) return;
    FindDeviceState();
    SetAnsiText(w, kNotice, Message(182, L"IDS_SetDevAndDtmAddressInstructions").get());
    ShowItem(w, kNoticeIcon, true);
    ShowItem(w, kErrorIcon, false);
    for (int item : {kSlaveInvalid, kDtmInvalid, kSlaveChanged, kDtmChanged, kTagChanged}) ShowItem(w, item, false);
    const addresspages::Marks marks = MarkChangedFields();
    const bool syncChecked = IsDlgButtonChecked(w, kSync) == BST_CHECKED;
    const addresspages::AddressInputs in = addresspages::InputsFor(changeable_, syncChecked, marks);
    // The rule can take the tick away. CheckDlgButton sends no click, so OnSync does not run from
    // here.
    if (in.syncUnchecked) CheckDlgButton(w, kSync, BST_UNCHECKED);
    EnableItem(w, kSlaveItem, in.slaveEdit);
    EnableItem(w, kDtmItem, in.dtmEdit);
    EnableItem(w, kTagItem, in.tagEdit);
    EnableItem(w, kSync, in.syncEnabled);
    EnableItem(w, IDOK, in.ok);
    EnableItem(w, kApplyItem, in.apply);
}

// Ticking Sync copies the device address into the DTM field. updating_ suppresses the refresh that
// this write would set off, and the one at the end covers both cases.
void CSetDevAndDtmAddrCtrl::OnSync() {
    HWND w = Window();
    if (w == nullptr) return;
    if (IsDlgButtonChecked(w, kSync) == BST_CHECKED) {
        updating_ = true;
        SetDlgItemTextW(w, kDtmItem, ItemText(w, kSlaveItem).c_str());
        updating_ = false;
    } else {
        CheckDlgButton(w, kSync, BST_UNCHECKED);
    }
    UpdateAddressControls();
}

// Runs for each change of the text, so with Sync ticked typing 12 puts first 1 and then 12 into
// the DTM field. Nothing is copied unless both addresses may be changed; changeable_ comes from
// the last refresh.
void CSetDevAndDtmAddrCtrl::OnSlaveAddressChange() {
    HWND w = Window();
    if (w == nullptr) return;
    if (changeable_.slave && changeable_.dtm && IsDlgButtonChecked(w, kSync) == BST_CHECKED) {
        updating_ = true;
        SetDlgItemTextW(w, kDtmItem, ItemText(w, kSlaveItem).c_str());
        updating_ = false;
    }
    UpdateAddressControls();
}

// ------------------------------------------------------------ apply

com::Bstr CSetDevAndDtmAddrCtrl::Message(long stringId, const wchar_t* key) {
    com::Bstr text;
    GetUserMessage(dtm_.get(), stringId, com::Bstr(key), text.Out());
    return text;
}

// Puts the text in place of the instructions and swaps the icons; it stays until the next
// UpdateAddressControls. The result is E_FAIL throughout, so a caller can return it directly.
HRESULT CSetDevAndDtmAddrCtrl::ShowError(long stringId, const wchar_t* key) {
    com::Bstr text = Message(stringId, key);
    if (text.Length() == 0) text = com::Bstr(L"error");
    if (HWND w = Window()) {
        SetAnsiText(w, kNotice, text.get());
        ShowItem(w, kNoticeIcon, false);
        ShowItem(w, kErrorIcon, true);
    }
    return E_FAIL;
}

// Works in two stages. With both addresses at 3 and 5 typed in both fields, an online DTM first
// gets ChangeAddress from 3 to 5, then SetDeviceDtmInfo stores 5 and the tag for the child. A
// failure in the first stage leaves the child's data untouched.
HRESULT CSetDevAndDtmAddrCtrl::ApplyAddresses() {
    // E_PENDING is a failure code, so a second click on OK does not close the page.
    if (busy_) return E_PENDING;
    // A reference of its own keeps the channel alive for the whole call, even if channel_ is
    // cleared meanwhile.
    com::ComPtr<IHART_Channel> channel(channel_);
    HWND w = Window();
    if (!channel || w == nullptr) return E_POINTER;
    long dtm = -1, slave = -1;
    if (!ReadNumber(w, kDtmItem, dtm)) dtm = -1;
    if (!ReadNumber(w, kSlaveItem, slave)) slave = -1;
    switch (addresspages::AddressRangeError(slave, dtm)) {
    case 179: return ShowError(179, L"IDS_ErrorDevAddrOutOfRange");
    case 181: return ShowError(181, L"IDS_ErrorDtmAddrOutOfRange");
    default: break;
    }
    // Unless the DTM is online the device is not addressed, and currentSlave_ keeps its value.
    if (slave != currentSlave_ && DtmStateNow() == kDtmOnline) {
        // The change pumps this thread's messages while it waits.
        com::ComPtr<IUnknown> self(Identity());
        // From here until the call returns, a further apply gets E_PENDING and PrepareToRelease
        // refuses.
        busy_ = true;
        for (int item : {IDOK, kApplyItem}) EnableItem(w, item, false);
        // Starts as a failure code, so a guarded call that ends without assigning a result is
        // treated as failed.
        HRESULT result = static_cast<HRESULT>(0xD0120003);
        com::ComGuard([&] { result = channel->ChangeAddress(currentSlave_, static_cast<BYTE>(slave)); });
        busy_ = false;
        if (FAILED(result)) {
            const addresspages::ResultText t = addresspages::ChangeAddressText(result);
            // The refresh has to come before ShowError: it writes the instructions and hides the
            // error icon, and would wipe out the message.
            UpdateAddressControls();
            return ShowError(t.stringId, t.key);
        }
        // Another success code leaves the current address alone but still goes on to the second
        // stage.
        if (result == S_OK) currentSlave_ = static_cast<uint8_t>(slave);
        // The window may have gone while messages were handled, so the handle is fetched again
        // before the tag is read.
        w = Window();
        if (w == nullptr) return S_OK;
    }
    const std::wstring tag = ItemText(w, kTagItem);
    // Nothing is written when address and tag are unchanged. The tag is compared character by
    // character here, not by the locale's rules.
    if (dtm == currentDtm_ && tag == currentTag_.View()) {
        UpdateAddressControls();
        return S_OK;
    }
    com::Bstr newTag{std::wstring_view(tag)};
    if (FAILED(channel->SetDeviceDtmInfo(systemTag_.get(), static_cast<BYTE>(dtm), newTag.get())))
        return ShowError(5029, L"IDS_ErrorSetParametersFailed");
    // Taken over only after the channel has accepted the data, so the refresh below finds the DTM
    // fields equal to the current values.
    currentDtm_ = static_cast<uint8_t>(dtm);
    currentTag_ = std::move(newTag);
    UpdateAddressControls();
    return S_OK;
}

// Handles the page's own buttons and edits and leaves the rest to the base. Edits made under
// updating_ still count as handled but start no refresh.
LRESULT CSetDevAndDtmAddrCtrl::DialogMessage(UINT msg, WPARAM wParam, LPARAM lParam, bool& handled) {
    if (msg == WM_INITDIALOG)
        SetItemIcons(Window(), {{kNoticeIcon, 211}, {kErrorIcon, 188}, {kSlaveInvalid, 189}, {kDtmInvalid, 189},
                                {kSlaveChanged, 190}, {kDtmChanged, 190}, {kTagChanged, 190}});
    if (msg == WM_COMMAND) {
        const WORD code = HIWORD(wParam), item = LOWORD(wParam);
        // Cleared only in the last branch, so a message whose handler breaks off early is not
        // handed to the base as well.
        bool mine = true;
        com::ComGuard([&] {
            if (code == BN_CLICKED && item == IDOK) {
                // A failed apply leaves the page open with its error text in view.
                if (SUCCEEDED(ApplyAddresses())) RequestClose();
            } else if (code == BN_CLICKED && item == kSync) {
                OnSync();
            } else if (code == EN_CHANGE && item == kSlaveItem) {
                if (!updating_) OnSlaveAddressChange();
            } else if (code == EN_CHANGE && (item == kTagItem || item == kDtmItem)) {
                if (!updating_) UpdateAddressControls();
            } else if (code == BN_CLICKED && item == kApplyItem) {
                ApplyAddresses();
            } else if (code == BN_CLICKED && item == kCancelItem) {
                RequestClose();
            } else if (code == BN_CLICKED && item == kHelpItem) {
                OnHelp();
            } else {
                mine = false;
            }
        });
        if (mine) {
            handled = true;
            return 0;
        }
    }
    return CDtmPage::DialogMessage(msg, wParam, lParam, handled);
}

}  // namespace page
