// A page's parameter map at work: values loaded from the DTM's parameter
// handler into the dialog's controls, states kept per entry, input read back,
// validated and stored, editability following the DTM, and the state colours
// of the controls and their markers.
#pragma once

#include <windows.h>
#include <oleauto.h>

#include <functional>
#include <memory>
#include <span>
#include <string>
#include <vector>

#include "../../platform/com/ComPtr.h"
#include "../../platform/com/Variant.h"
#include "CActXParInfo.h"
#include "ValueDisplay.h"
#include "qxFdtParameterHandler.h"

namespace qxpage {

// Parameter state bits.
inline constexpr LONG kEditable = 0x001, kModified = 0x002, kInvalid = 0x004, kHidden = 0x008, kParked = 0x080,
                      kNoDeviceValue = 0x400;
// Page mode bits.
inline constexpr LONG kModeMixed = 1, kModeOffline = 2, kModeOnline = 4, kModeStoreOnFocusLoss = 8;
// Page status.
inline constexpr LONG kStatusOnline = 9, kStatusLeftOnline = 8, kStatusReleasing = 4;
// Parameter attributes.
inline constexpr LONG kAttrClass = 0x1, kAttrEnumTable = 0x10000, kAttrEnumKind = 0x20000, kAttrUnit = 0x40000,
                      kAttrDeviceValue = 0x200000;
// Parameter notifications of the DTM.
inline constexpr ULONG kPropValueChanged = 9985, kPropStateChanged = 9994, kPropDeviceValueChanged = 9997,
                       kPropEnumerationChanged = 10002;

// A (parameter id, value) pair as the DTM sends it: a one-dimensional
// VT_ARRAY|VT_VARIANT of at least two elements whose first converts to
// VT_UI4. E_UNEXPECTED for any other shape.
HRESULT ReadParameterPair(const VARIANT& pair, ULONG* id, VARIANT* value);

// A page's answer to an information request (no window needed): 1 the
// function call document it was opened with (an empty text without one), 16
// the ids of the map in map order (VT_ARRAY|VT_UI4), 32 the packed update
// list of the entries with an update code; S_FALSE for other ids. The id is
// converted to VT_UI4: a failing conversion is answered, another type gives
// E_FAIL.
HRESULT PageInformation(std::span<const CActXParInfo> map, BSTR functionCall, const VARIANT& id, VARIANT* value);

// A parameter display control hosted in the page, as the map reaches it
// (through an adapter that checked the control's type information).
class DisplayControl {
public:
    virtual ~DisplayControl() = default;
    virtual HRESULT SetParameterHandler(IUnknown* handler, VARIANT_BOOL* ok) = 0;
    virtual HRESULT BindParameter(LONG id, BSTR name, BSTR format, VARIANT_BOOL* ok) = 0;
    virtual HRESULT ShowValue(LONG id, const VARIANT& value) = 0;
    virtual HRESULT SetValueState(LONG id, LONG state) = 0;
    virtual HRESULT GetValue(LONG id, VARIANT* value) = 0;
    virtual HRESULT SetOwner(LONG controlId, IUnknown* page, VARIANT_BOOL* ok) = 0;
    virtual HRESULT HasInvalidValue(LONG what, const VARIANT& id, VARIANT_BOOL* invalid) = 0;
    virtual HRESULT Unbind(LONG what) = 0;
    // The page's language, through the control's own translation event.
    virtual HRESULT LanguageChanged(LONG language) = 0;
};

class PageParameters {
public:
    // The entries up to the map's end entry (an entry without name).
    explicit PageParameters(std::span<const CActXParInfo> map);

    // The DTM (its parameter handler, information and validation).
    HRESULT Attach(IUnknown* dtm);
    void Detach();
    bool Attached() const { return static_cast<bool>(handler_); }
    void SetWindow(HWND page) { page_ = page; }
    std::span<CActXParInfo> Map() { return map_; }
    LONG Count() const { return static_cast<LONG>(map_.size()); }
    LONG IndexById(LONG id) const;

    // Loading.
    HRESULT UpdateAllParameters();
    // The scan-range control's first reading in the online mode: only the
    // entries whose parameter the DTM keeps itself (class 0) are refreshed; a
    // refresh that fails marks its entry invalid and hidden.
    HRESULT UpdateDtmClassParameters();
    HRESULT UpdateParameterDisplay(LONG index);
    HRESULT LoadEnumerationInfo(LONG index);
    HRESULT LoadParameterFromDtm(LONG id);
    HRESULT LoadDeviceValueFromDtm(LONG id);
    // Storing.
    HRESULT StoreParameterToDtm(LONG id);
    HRESULT StoreDeviceValueToDtm(LONG id);
    HRESULT StoreParameterToDevice(LONG id);
    HRESULT UploadParameter(LONG id);
    HRESULT ValidateParameter(LONG id, VARIANT_BOOL* valid);
    HRESULT UpdateEditMode(BOOL online);
    // The DTM's view of a parameter.
    HRESULT GetDtmParameterValue(LONG id, VARIANT* value);
    HRESULT SetDtmParameterValue(LONG id, const VARIANT& value);
    HRESULT GetDtmDeviceValue(LONG id, VARIANT* value);
    HRESULT GetDtmParameterState(LONG id, LONG* state);
    HRESULT GetDtmParameterLimits(LONG id, VARIANT* lower, VARIANT* upper);
    HRESULT GetDtmParameterType(LONG id, VARTYPE* type);
    // Entry states.
    HRESULT SetParameterState(LONG index, LONG state);
    HRESULT SetParameterStateByID(LONG id, LONG state);
    HRESULT FocusFirstInvalidParameter();

    // Values in the controls.
    HRESULT WriteParameterDisplay(LONG index, const VARIANT& value);
    HRESULT WriteParameterDisplayByID(LONG id, const VARIANT& value);
    // Shows a loaded value through showById (or WriteParameterDisplayByID).
    HRESULT ShowById(LONG id, const VARIANT& value);
    HRESULT WriteEnumerationDisplay(LONG index, const VARIANT& value);
    HRESULT WriteBitEnumerationDisplay(LONG index, const VARIANT& value);
    HRESULT ReadParameterDisplay(LONG index, VARIANT* value);
    HRESULT ReadParameterDisplayByID(LONG id, VARIANT* value);
    HRESULT ReadEnumerationDisplay(LONG index, VARIANT* value);
    HRESULT ReadBitEnumerationDisplay(LONG index, VARIANT* value);
    HRESULT FillEnumerationList(LONG index);
    HRESULT RefreshEnumerationDisplay(LONG index);
    HRESULT WriteUnitDisplay(LONG id);
    HRESULT GetParameterUnit(LONG id, BSTR* unit);

    // Hosted display controls: bound at attach (handler, owner, parameter),
    // released at detach; a walk stops at the first failure.
    HRESULT BindDisplayControls(IUnknown* page);
    HRESULT ReleaseDisplayControls();

    // The DTM's parameter notifications (9985, 9994, 9997, 10002).
    HRESULT OnParameterNotification(ULONG property, const VARIANT& value);
    // Control notifications, as the page's message map routes them; handled
    // is cleared for a control outside the map, and by the drop-down hook
    // outside the mode that stores on focus loss.
    HRESULT OnParameterCommand(WORD code, LONG controlId, bool& handled);
    HRESULT OnParameterDropDown(WORD code, LONG controlId, bool& handled);
    HRESULT OnParameterSetFocus(LONG controlId, bool& handled);
    // Markers at the first showing and the colour handlers.
    void OnShowPage();
    HBRUSH OnCtlColor(UINT message, HDC dc, HWND control, bool& handled);

    LONG pageMode = kModeOffline;
    LONG status = 0;
    LONG language = 1033;
    // The locale whose decimal separator reals are shown and read with.
    LCID numberLocale = LOCALE_SYSTEM_DEFAULT;
    bool editable = true;
    bool readOnly = false;
    bool locked = true;
    bool loading = false;
    bool writing = false;
    bool modified = false;
    com::Variant valueBeforeEdit;
    LONG stateBeforeEdit = 0;
    // The page's apply item is enabled after a control changed.
    std::function<void(BOOL)> enableApply;
    // Where loaded values are shown (the page's own display method when set).
    std::function<HRESULT(LONG id, const VARIANT& value)> showById;
    // The display control hosted in a dialog item, null for a plain control.
    std::function<std::shared_ptr<DisplayControl>(LONG controlId)> displayControl;
    // A display control that fails to give its value reads as S_FALSE
    // (else its own failure is answered).
    bool displayReadFailureIsFalse = true;
    // The display control that last got the language (0 after a full load).
    LONG lastDisplayControl = 0;
    // The DTM's state as last reported.
    LONG dtmState = 0;
    // The scan-range control's reading: a device value is read only while the
    // DTM is online (12), an empty value marks its entry invalid and unread
    // (0x004 | 0x400), and a text is compared with the device's trimmed.
    bool scanRangeReads = false;
    // With scanRangeReads: a refresh first asks attribute 0x80000000 and
    // fails when that gives nothing.
    bool refreshAsksIdentity = false;

private:
    bool DeviceValuesWanted(const CActXParInfo& e) const;
    HRESULT ParameterClass(LONG id, LONG* parClass);
    HRESULT Store(LONG id, int where);
    HWND Control(const CActXParInfo& e) const;
    HRESULT ReadEnumeration(LONG index, VARIANT* value, bool bits);
    std::shared_ptr<DisplayControl> Display(const CActXParInfo& e) const;

    std::vector<CActXParInfo> map_;
    HWND page_ = nullptr;
    bool markersPending_ = true;
    com::ComPtr<IqxFdtParameterHandler4> handler_;
    com::ComPtr<IqxFdtParameterInfo> info_;
    com::ComPtr<IqxFdtParameterValidation> validation_;
    qxvd::StateBrush brush_;
};

}  // namespace qxpage
