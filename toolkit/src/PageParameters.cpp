/*
 * Carries parameter values and states between a DTM, reached through three COM interfaces, and the
 * controls of a dialog page. Values arrive through the Update methods or a notification and pass
 * ShowById on their way into a control; input goes back through ReadParameterDisplay, is checked
 * by ValidateParameter and is handed over by Store. Both directions share map_, whose rows tie a
 * parameter id to a control id, state bits and an enumeration table, and several rows may carry
 * the same id. Attach has to succeed first, because the transfers return errors while the
 * interfaces they need are empty. While the code itself changes controls, the flags loading and
 * writing keep OnParameterCommand from taking that for user input.
 */
#include "PageParameters.h"

#include <commctrl.h>

#include <cwctype>
#include <string_view>

#include "../../platform/com/Bstr.h"
#include "../../platform/com/ComGuard.h"
#include "../../platform/com/VariantChange.h"
#include "Enumeration.h"
#include "SParamUpdateInfo.h"
#include "VariantConvert.h"

namespace qxpage {

namespace {

// The id travels as an unsigned number and the attribute as a signed one. A negative id wraps on
// the way: -1 is sent as 4294967295.
com::Variant IdOf(LONG id) { return com::Variant(static_cast<unsigned long>(id)); }
com::Variant Attr(LONG attribute) { return com::Variant(static_cast<long>(attribute)); }

// Sets a flag for the guard's lifetime and clears it on every way out.
class Guard {
public:
    explicit Guard(bool& flag) : flag_(flag) { flag_ = true; }
    // The flag is cleared, not put back to its earlier value. When two guards on one flag nest, as
    // in WriteParameterDisplay calling WriteEnumerationDisplay, the flag is already down once the
    // inner one ends, so nothing that relies on it may follow the inner call.
    ~Guard() { flag_ = false; }
    Guard(const Guard&) = delete;
    Guard& operator=(const Guard&) = delete;

private:
    bool& flag_;
};

// Text is cut after 255 characters. The buffer starts zeroed, so a failed call gives an empty
// string.
std::string ControlText(HWND control) {
    char text[256] = {};
    GetWindowTextA(control, text, 256);
    return text;
}

// A text without its leading and trailing white space.
std::wstring_view TrimmedText(BSTR text) {
    // A null BSTR counts as empty text. The view points into the BSTR and must not outlive it;
    // taking the length from SysStringLen keeps embedded null characters in the comparison.
    std::wstring_view view = text ? std::wstring_view(text, SysStringLen(text)) : std::wstring_view();
    while (!view.empty() && iswspace(view.front())) view.remove_prefix(1);
    while (!view.empty() && iswspace(view.back())) view.remove_suffix(1);
    return view;
}

// Swaps the editable bit for the parked bit while the page is locked, so that UpdateEditMode can
// later tell which entries to unlock. An entry that was not editable gets no parked bit and
// therefore stays locked then. Applying this twice gives the same result as once.
LONG Park(LONG state, bool editable) {
    if (!editable && (state & kEditable)) state = (state & ~kEditable) | kParked;
    return state;
}

}  // namespace

// Takes a one-dimensional array of variants whose first element is the id and whose second is the
// value. The id is converted to VT_UI4, so a sender may use another numeric type. Pass null for
// value when only the id matters; on a malformed pair neither output is written.
HRESULT ReadParameterPair(const VARIANT& pair, ULONG* id, VARIANT* value) {
    if (pair.vt != (VT_ARRAY | VT_VARIANT) || pair.parray == nullptr || SafeArrayGetDim(pair.parray) != 1)
        return E_UNEXPECTED;
    LONG lo = 0, hi = -1;
    // The lower bound need not be 0, so the length is judged by the difference: bounds 1 and 2
    // give 1 and pass, bounds 0 and 0 give 0 and are refused. Elements after the second are
    // ignored.
    if (FAILED(SafeArrayGetLBound(pair.parray, 1, &lo)) || FAILED(SafeArrayGetUBound(pair.parray, 1, &hi)) ||
        hi - lo < 1)
        return E_UNEXPECTED;
    com::Variant first, second;
    LONG i = lo;
    if (FAILED(SafeArrayGetElement(pair.parray, &i, &first))) return E_UNEXPECTED;
    i = lo + 1;
    if (FAILED(SafeArrayGetElement(pair.parray, &i, &second))) return E_UNEXPECTED;
    com::Variant converted;
    if (FAILED(com::ChangeType(&converted, &first, 0, VT_UI4))) return E_UNEXPECTED;
    *id = converted.ulVal;
    if (value) {
        // VariantInit overwrites without freeing, so the caller must hand in a variant that owns
        // nothing.
        VariantInit(value);
        return VariantCopy(value, &second);
    }
    return S_OK;
}

// Answers one of three questions chosen by the number in id: 1 gives the function call text, 16
// the array of parameter ids, 32 the list of ids with their update codes. Another number returns
// S_FALSE and leaves value empty.
HRESULT PageInformation(std::span<const CActXParInfo> map, BSTR functionCall, const VARIANT& id, VARIANT* value) {
    if (value == nullptr) return E_POINTER;
    VariantInit(value);
    return com::ComGuard([&]() -> HRESULT {
        com::Variant which;
        HRESULT hr = com::ChangeType(&which, &id, 0, VT_UI4);
        if (FAILED(hr)) return hr;
        if (which.vt != VT_UI4) return E_FAIL;
        // The table ends at the first row without a name or at the end of the span, whichever
        // comes first. The constructor applies the same rule.
        size_t count = 0;
        while (count < map.size() && map[count].name != nullptr) ++count;
        switch (which.ulVal) {
        case 1:
            value->vt = VT_BSTR;
            // A missing text becomes an empty string, so a null result here can only be reported
            // as lack of memory.
            value->bstrVal = functionCall ? com::Bstr::Copy(functionCall) : SysAllocString(L"");
            return value->bstrVal ? S_OK : E_OUTOFMEMORY;
        case 16: {
            SAFEARRAY* ids = SafeArrayCreateVector(VT_UI4, 0, static_cast<ULONG>(count));
            if (ids == nullptr) return E_OUTOFMEMORY;
            for (LONG i = 0; i < static_cast<LONG>(count); ++i) {
                ULONG v = static_cast<ULONG>(map[static_cast<size_t>(i)].id);
                hr = SafeArrayPutElement(ids, &i, &v);
                // The loop ends with the failure still in hr, and HandOverArray receives both that
                // result and the partly filled array.
                if (FAILED(hr)) break;
            }
            return HandOverArray(hr, ids, VT_UI4, value);
        }
        case 32: {
            SParamUpdateInfoList list;
            for (size_t i = 0; i < count; ++i)
                if (map[i].updateCode != 0)
                    list.emplace_back(static_cast<ULONG>(map[i].id), static_cast<ULONG>(map[i].updateCode));
            return PackParamUpdateInfoList(list, value);
        }
        default:
            return S_FALSE;
        }
    });
}

// The rows are copied because state, enumeration table and window handles are later written into
// them, and the caller's table must stay as it is.
PageParameters::PageParameters(std::span<const CActXParInfo> map) {
    for (const CActXParInfo& e : map) {
        if (e.name == nullptr) break;
        map_.push_back(e);
    }
}

// Only the parameter handler is required. The earlier DTM is let go before the new one is queried,
// so a failed Attach does not leave the page working with the old one.
HRESULT PageParameters::Attach(IUnknown* dtm) {
    if (dtm == nullptr) return E_POINTER;
    Detach();
    HRESULT hr = handler_.QueryFrom(dtm);
    if (FAILED(hr)) return hr;
    // These two results are ignored on purpose of the design: a DTM may lack either interface, and
    // the methods that use info_ or validation_ test for it themselves.
    info_.QueryFrom(dtm);
    validation_.QueryFrom(dtm);
    return S_OK;
}

void PageParameters::Detach() {
    handler_ = com::ComPtr<IqxFdtParameterHandler4>();
    info_ = com::ComPtr<IqxFdtParameterInfo>();
    validation_ = com::ComPtr<IqxFdtParameterValidation>();
}

// Finds the first row with this id; later rows with the same id are reached only by the loops that
// compare ids themselves. As -1 also means "not found", a row with id -1 cannot be looked up here.
LONG PageParameters::IndexById(LONG id) const {
    if (id == -1) return -1;
    for (size_t i = 0; i < map_.size(); ++i)
        if (map_[i].id == id) return static_cast<LONG>(i);
    return -1;
}

// Null covers a row without a control, a page that is not there and a control missing from the
// dialog. The writing methods take it as nothing to show and return S_OK.
HWND PageParameters::Control(const CActXParInfo& e) const {
    if (e.controlId == 0 || page_ == nullptr) return nullptr;
    return GetDlgItem(page_, e.controlId);
}

// In online mode this holds for each row, in mixed mode only for rows flagged 0x200. The
// counterpart flag 0x100 marks the mixed-mode rows that take the DTM's own value.
bool PageParameters::DeviceValuesWanted(const CActXParInfo& e) const {
    return (pageMode & kModeOnline) != 0 || ((pageMode & kModeMixed) != 0 && (e.displayFlags & 0x200) != 0);
}

// A class that cannot be converted to a number is reported as 0 with S_OK. The output is set to 0
// before anything can fail, which callers that ignore the result depend on. parClass must not be
// null.
HRESULT PageParameters::ParameterClass(LONG id, LONG* parClass) {
    *parClass = 0;
    if (!info_) return E_POINTER;
    com::Variant v;
    HRESULT hr = info_->GetParameterAttribute(IdOf(id), Attr(kAttrClass), &v);
    if (FAILED(hr)) return hr;
    com::Variant c;
    if (SUCCEEDED(com::ChangeType(&c, &v, 0, VT_I4))) *parClass = c.lVal;
    return S_OK;
}

// One row that cannot be read does not stop the others: it is set to invalid and hidden, loses its
// modified bit, and the loop goes on. Only a failure to set that state ends the pass early.
HRESULT PageParameters::UpdateAllParameters() {
    if (!handler_) return E_INVALIDARG;
    Guard guard(loading);
    // FillEnumerationList skips a display control whose id equals this one. Without the reset, a
    // control handled last in the previous pass could miss its language update in this one.
    lastDisplayControl = 0;
    for (size_t i = 0; i < map_.size(); ++i) {
        if (FAILED(UpdateParameterDisplay(static_cast<LONG>(i)))) {
            LONG state = (map_[i].state | kInvalid | kEditable | kHidden) & ~kModified;
            HRESULT hr = SetParameterStateByID(map_[i].id, state);
            if (FAILED(hr)) return hr;
        }
    }
    return S_OK;
}

// Does the same as UpdateAllParameters, but only for rows whose class converts to 0; rows with
// another class, or with one that does not convert, keep what they show.
HRESULT PageParameters::UpdateDtmClassParameters() {
    if (!info_) return E_POINTER;
    Guard guard(loading);
    lastDisplayControl = 0;
    for (size_t i = 0; i < map_.size(); ++i) {
        com::Variant attribute, parClass;
        info_->GetParameterAttribute(IdOf(map_[i].id), Attr(kAttrClass), &attribute);
        if (FAILED(com::ChangeType(&parClass, &attribute, 0, VT_UI4)) || parClass.ulVal != 0) continue;
        if (SUCCEEDED(UpdateParameterDisplay(static_cast<LONG>(i)))) continue;
        LONG state = (map_[i].state | kEditable | kInvalid | kHidden) & ~kModified;
        HRESULT hr = SetParameterStateByID(map_[i].id, state);
        if (FAILED(hr)) return hr;
    }
    return S_OK;
}

// Refreshes one row in a fixed order: fetch the value, load the enumeration, fetch the state, fill
// the list, show the value, apply the state. The list has to be filled before the value is shown,
// because an enumeration value is selected by searching the items already in the control.
HRESULT PageParameters::UpdateParameterDisplay(LONG index) {
    if (!info_) return E_POINTER;
    if (index < 0 || index >= Count()) return E_INVALIDARG;
    CActXParInfo& e = map_[static_cast<size_t>(index)];
    HRESULT hr = S_OK;
    if (scanRangeReads && refreshAsksIdentity) {
        com::Variant identity;
        info_->GetParameterAttribute(IdOf(e.id), Attr(static_cast<LONG>(0x80000000)), &identity);
        // The result of the call is not checked; an empty answer is what counts. The failure
        // returned here makes the two Update loops hide the row.
        if (identity.vt == VT_EMPTY) return E_FAIL;
    }
    LONG parClass = 0;
    hr = ParameterClass(e.id, &parClass);
    if (FAILED(hr)) return hr;
    com::Variant value;
    // The device value is used only for class 1 rows that want it, and with scanRangeReads set
    // only while dtmState is 12. In the other cases the DTM's own value is shown.
    if (parClass == 1 && DeviceValuesWanted(e) && (!scanRangeReads || dtmState == 12)) {
        hr = info_->GetParameterAttribute(IdOf(e.id), Attr(kAttrDeviceValue), &value);
        if (FAILED(hr)) return hr;
        // An empty device value means one more attempt: have the DTM read the parameter from the
        // device, then ask for the attribute again. If that read fails, the DTM's own value is
        // shown instead.
        if (value.vt == VT_EMPTY) {
            if (SUCCEEDED(UploadParameter(e.id))) {
                hr = info_->GetParameterAttribute(IdOf(e.id), Attr(kAttrDeviceValue), &value);
            } else {
                hr = GetDtmParameterValue(e.id, &value);
            }
            if (FAILED(hr)) return hr;
        }
    } else {
        hr = GetDtmParameterValue(e.id, &value);
        if (FAILED(hr)) return hr;
    }
    LONG state = 0;
    if (FAILED(hr = LoadEnumerationInfo(index))) return hr;
    if (FAILED(hr = GetDtmParameterState(e.id, &state))) return hr;
    if (FAILED(hr = FillEnumerationList(index))) return hr;
    if (FAILED(hr = ShowById(e.id, value))) return hr;
    if (scanRangeReads && value.vt == VT_EMPTY) state |= kInvalid | kNoDeviceValue;
    // Where the DTM's own value is on display, in offline mode or in a mixed-mode row flagged
    // 0x100, the modified bit reported by the DTM is not shown.
    if ((pageMode & kModeOffline) || ((pageMode & kModeMixed) && (e.displayFlags & 0x100))) state &= ~kModified;
    return SetParameterStateByID(e.id, state);
}

// Fetches kind and table afresh, since both can change while the page is open. A kind that does
// not convert counts as 0, which makes the row a plain value in the read and write methods.
HRESULT PageParameters::LoadEnumerationInfo(LONG index) {
    if (!handler_ || !info_) return E_POINTER;
    if (index < 0 || index >= Count()) return E_INVALIDARG;
    CActXParInfo& e = map_[static_cast<size_t>(index)];
    com::Variant kind;
    HRESULT hr = info_->GetParameterAttribute(IdOf(e.id), Attr(kAttrEnumKind), &kind);
    if (FAILED(hr)) return hr;
    com::Variant k;
    e.enumKind = SUCCEEDED(com::ChangeType(&k, &kind, 0, VT_UI2)) ? static_cast<SHORT>(k.uiVal) : 0;
    if (e.enumKind != 0) {
        com::Variant table;
        hr = info_->GetParameterAttribute(IdOf(e.id), Attr(kAttrEnumTable), &table);
        if (FAILED(hr)) return hr;
        // A table of another type is ignored and the previous one is kept. The previous table also
        // stays when the kind turns 0, so enumKind has to be tested along with it.
        if (table.vt == (VT_ARRAY | VT_BSTR)) e.enumTable = table;
    }
    return S_OK;
}

// Shows the DTM's value unless the page is in mixed mode and no row with this id is flagged 0x100
// or the class is other than 0. In that case it returns S_OK without touching a control.
HRESULT PageParameters::LoadParameterFromDtm(LONG id) {
    com::Variant value;
    HRESULT hr = GetDtmParameterValue(id, &value);
    if (FAILED(hr)) return hr;
    LONG parClass = 0, state = 0;
    if (FAILED(hr = ParameterClass(id, &parClass))) return hr;
    if (FAILED(hr = GetDtmParameterState(id, &state))) return hr;
    if (scanRangeReads && value.vt == VT_EMPTY) state |= kInvalid | kNoDeviceValue;
    for (const CActXParInfo& e : map_) {
        if (e.id != id) continue;
        // The first suitable row decides for all: ShowById and SetParameterStateByID address the
        // id, not the row, so returning from inside the loop misses nothing.
        if ((pageMode & kModeMixed) == 0 || (e.displayFlags & 0x100) || parClass == 0) {
            if (FAILED(hr = ShowById(id, value))) return hr;
            return SetParameterStateByID(id, Park(state & ~kModified, editable));
        }
    }
    return S_OK;
}

// Counterpart of LoadParameterFromDtm for the device value; in mixed mode at least one row with
// this id has to carry flag 0x200.
HRESULT PageParameters::LoadDeviceValueFromDtm(LONG id) {
    com::Variant value;
    HRESULT hr = GetDtmDeviceValue(id, &value);
    if (FAILED(hr)) return hr;
    LONG state = 0;
    if (FAILED(hr = GetDtmParameterState(id, &state))) return hr;
    if (scanRangeReads && value.vt == VT_EMPTY) state |= kInvalid | kNoDeviceValue;
    for (const CActXParInfo& e : map_) {
        if (e.id != id) continue;
        if ((pageMode & kModeMixed) == 0 || (e.displayFlags & 0x200)) {
            if (FAILED(hr = ShowById(id, value))) return hr;
            // Unlike in LoadParameterFromDtm, the invalid bit is dropped too, as the text just
            // written replaces whatever the user had typed.
            return SetParameterStateByID(id, Park(state & ~(kModified | kInvalid), editable));
        }
    }
    return S_OK;
}

// Common path of the three store methods: where is 0 for the DTM's value, 1 for the device value
// held by the DTM and 2 for a write to the device. S_FALSE means that nothing was stored though no
// call failed, for instance because the row is hidden, locked or invalid, or the DTM refused the
// value.
HRESULT PageParameters::Store(LONG id, int where) {
    LONG index = IndexById(id);
    if (index < 0) return E_INVALIDARG;
    const CActXParInfo& e = map_[static_cast<size_t>(index)];
    if (e.state & kHidden) return S_FALSE;
    if (!handler_) return E_POINTER;
    LONG state = 0;
    HRESULT hr = GetDtmParameterState(id, &state);
    if (FAILED(hr)) return hr;
    // The row and the DTM must both allow editing. The DTM's state is fetched just before, so a
    // lock set there since the last refresh still counts.
    if (!(e.state & kEditable) || !(state & kEditable)) return S_FALSE;
    // Input that cannot be read is marked invalid by the validation and never stored.
    com::Variant value;
    HRESULT read = ReadParameterDisplayByID(id, &value);
    VARIANT_BOOL valid = VARIANT_FALSE;
    if (FAILED(hr = ValidateParameter(id, &valid))) return hr;
    if (valid != VARIANT_TRUE || read != S_OK) return S_FALSE;
    // In offline mode a device write becomes a store to the DTM, which then needs validation_.
    if (where == 2 && (pageMode & kModeOffline)) where = 0;
    switch (where) {
    case 0: {
        if (!validation_) return E_NOINTERFACE;
        VARIANT_BOOL ok = VARIANT_FALSE;
        hr = validation_->SetValidatedParameterValue(IdOf(id), value, &ok);
        if (FAILED(hr)) return hr;
        if (ok != VARIANT_TRUE) return S_FALSE;
        // The state used here was fetched from the DTM before the store. Less its modified bit, it
        // replaces the state that the validation gave the row.
        return SetParameterStateByID(id, state & ~kModified);
    }
    case 1:
        if (!info_) return E_NOINTERFACE;
        return info_->SetParameterAttribute(IdOf(id), Attr(kAttrDeviceValue), value);
    default: {
        VARIANT_BOOL ok = VARIANT_FALSE;
        hr = handler_->WriteParameterToDevice(IdOf(id), value, &ok);
        if (FAILED(hr)) return hr;
        return ok == VARIANT_TRUE ? S_OK : S_FALSE;
    }
    }
}

HRESULT PageParameters::StoreParameterToDtm(LONG id) { return Store(id, 0); }
HRESULT PageParameters::StoreDeviceValueToDtm(LONG id) { return Store(id, 1); }
HRESULT PageParameters::StoreParameterToDevice(LONG id) { return Store(id, 2); }

// Only asks the DTM to read from the device and returns no value; the caller fetches that
// afterwards. A failed call and a refusal both become E_FAIL.
HRESULT PageParameters::UploadParameter(LONG id) {
    if (!handler_) return E_POINTER;
    VARIANT_BOOL ok = VARIANT_FALSE;
    HRESULT hr = handler_->ReadParameterFromDevice(IdOf(id), &ok);
    return SUCCEEDED(hr) && ok == VARIANT_TRUE ? S_OK : E_FAIL;
}

// Checks the current input, sets the resulting state on the rows of this id and reports whether it
// is valid. S_OK alone does not mean valid input: a hidden row and an unreadable control both
// return S_OK with valid left at VARIANT_FALSE.
HRESULT PageParameters::ValidateParameter(LONG id, VARIANT_BOOL* valid) {
    if (valid == nullptr) return E_POINTER;
    *valid = VARIANT_FALSE;
    if (!handler_) return E_FAIL;
    LONG index = IndexById(id);
    if (index < 0) return E_INVALIDARG;
    CActXParInfo& e = map_[static_cast<size_t>(index)];
    if (e.state & kHidden) return S_OK;
    com::Variant value;
    LONG state = e.state;
    // A row without a control has no input to read, so the DTM's own value is checked in its
    // place.
    if (e.controlId != 0) {
        if (ReadParameterDisplayByID(id, &value) != S_OK) {
            SetParameterStateByID(id, state | kInvalid);
            return S_OK;
        }
    } else {
        HRESULT hr = GetDtmParameterValue(id, &value);
        if (FAILED(hr)) return hr;
    }
    // Only the kModified and kInvalid bits of the result are used. Without validation_, the start
    // value itself serves as the answer.
    LONG result = 4;
    if (validation_) {
        HRESULT hr = validation_->ValidateParameter(IdOf(id), value, &result);
        if (FAILED(hr)) return hr;
    }
    // For an editable row both bits are replaced by the new result; a locked row keeps the bits it
    // had.
    if (state & kEditable) state = (state & ~(kModified | kInvalid)) | (result & (kModified | kInvalid));
    LONG parClass = 0;
    // For a class 1 row that shows device values, modified means different from the device. The
    // comparison therefore overrides the modified bit set above; if the device value cannot be
    // fetched, that bit stands.
    if (SUCCEEDED(ParameterClass(id, &parClass)) && parClass == 1 && DeviceValuesWanted(e)) {
        com::Variant device;
        if (SUCCEEDED(GetDtmDeviceValue(id, &device))) {
            // With scanRangeReads, two texts are compared without outer white space, so "AB  "
            // from the device equals "AB" in the control. Other types go through VariantEquals.
            const bool same = scanRangeReads && value.vt == VT_BSTR && device.vt == VT_BSTR
                                  ? TrimmedText(value.bstrVal) == TrimmedText(device.bstrVal)
                                  : VariantEquals(value, device);
            state = same ? (state & ~kModified) : (state | kModified);
        }
    }
    // The verdict below is taken from state and not from the row, because the row's mask may hold
    // some of these bits back.
    HRESULT hr = SetParameterStateByID(id, state);
    if (FAILED(hr)) return hr;
    *valid = (state & kInvalid) ? VARIANT_FALSE : VARIANT_TRUE;
    return S_OK;
}

// Unlocks or locks the page by moving the editable bit to the parked bit and back. There are three
// outcomes: everything unlocked, everything locked, or only the class 0 rows left open. The last
// applies in mixed or online mode while status is not kStatusOnline and the page is not read-only.
HRESULT PageParameters::UpdateEditMode(BOOL online) {
    // Offline mode needs no connection status; mixed and online mode also demand kStatusOnline.
    bool allEditable = ((pageMode & kModeOffline) && online && !readOnly) ||
                       ((pageMode & (kModeMixed | kModeOnline)) && online && status == kStatusOnline && !readOnly);
    bool lockByDtm = (pageMode & (kModeMixed | kModeOnline)) && status != kStatusOnline && !readOnly;
    if (allEditable && !locked) {
        editable = true;
        // Walks a copy, because SetParameterStateByID writes to each row with the same id. The
        // copy still shows which rows were parked before the loop began.
        for (const CActXParInfo& e : std::vector<CActXParInfo>(map_)) {
            if (e.state & kParked) SetParameterStateByID(e.id, (e.state & ~kParked) | kEditable);
        }
        return S_OK;
    }
    // Without info_ the class of a row cannot be asked, so the present lock state is left as it
    // is.
    if (!info_) return S_OK;
    editable = false;
    for (size_t i = 0; i < map_.size(); ++i) {
        LONG id = map_[i].id;
        LONG parClass = 0;
        HRESULT hr = ParameterClass(id, &parClass);
        if (FAILED(hr)) return hr;
        LONG state = map_[i].state;
        // With lockByDtm set, an editable class 1 row is parked while a parked class 0 row becomes
        // editable again. With lockByDtm clear, as on a read-only page, the first branch takes
        // class 0 rows as well.
        if (!lockByDtm || parClass != 0) {
            if (state & kEditable) SetParameterStateByID(id, (state & ~kEditable) | kParked);
        } else if (state & kParked) {
            SetParameterStateByID(id, (state & ~kParked) | kEditable);
        }
    }
    return S_OK;
}

// The output is initialised without being freed, so it must not own anything on entry. The same
// holds for GetDtmDeviceValue and GetDtmParameterLimits.
HRESULT PageParameters::GetDtmParameterValue(LONG id, VARIANT* value) {
    if (value == nullptr) return E_POINTER;
    if (!handler_) return E_FAIL;
    VariantInit(value);
    return handler_->GetParameterValue(IdOf(id), value);
}

// Sets the value directly, without the checks and the validated call that Store uses. An empty
// variant is refused before it reaches the DTM.
HRESULT PageParameters::SetDtmParameterValue(LONG id, const VARIANT& value) {
    if (value.vt == VT_EMPTY) return E_INVALIDARG;
    if (!handler_) return E_FAIL;
    return handler_->SetParameterValue(IdOf(id), value);
}

// The device value is an attribute the DTM holds. This class requests a new read from the device
// only in UploadParameter.
HRESULT PageParameters::GetDtmDeviceValue(LONG id, VARIANT* value) {
    if (value == nullptr) return E_POINTER;
    if (!info_) return E_FAIL;
    VariantInit(value);
    return info_->GetParameterAttribute(IdOf(id), Attr(kAttrDeviceValue), value);
}

// GetParameter delivers everything in one call, so the unused outputs need variables too; the
// wrappers release them on return. The state is parked according to editable, which stops a
// refresh from unlocking rows on a locked page.
HRESULT PageParameters::GetDtmParameterState(LONG id, LONG* state) {
    if (state == nullptr) return E_POINTER;
    if (!handler_) return E_FAIL;
    com::Variant value, lower, upper, def, flags;
    com::Bstr name;
    USHORT type = 0;
    HRESULT hr = handler_->GetParameter(IdOf(id), &value, name.Out(), &type, &lower, &upper, &def, &flags);
    if (FAILED(hr)) return hr;
    com::Variant s;
    if (FAILED(hr = com::ChangeType(&s, &flags, 0, VT_UI4))) return hr;
    *state = Park(static_cast<LONG>(s.ulVal), editable);
    return S_OK;
}

HRESULT PageParameters::GetDtmParameterLimits(LONG id, VARIANT* lower, VARIANT* upper) {
    if (lower == nullptr || upper == nullptr) return E_POINTER;
    if (!handler_) return E_FAIL;
    com::Variant value, def, flags;
    com::Bstr name;
    USHORT type = 0;
    VariantInit(lower);
    VariantInit(upper);
    return handler_->GetParameter(IdOf(id), &value, name.Out(), &type, lower, upper, &def, &flags);
}

// The output is written only on success, so callers give it a start value first.
HRESULT PageParameters::GetDtmParameterType(LONG id, VARTYPE* type) {
    if (type == nullptr) return E_POINTER;
    if (!handler_) return E_FAIL;
    com::Variant value, lower, upper, def, flags;
    com::Bstr name;
    USHORT t = 0;
    HRESULT hr = handler_->GetParameter(IdOf(id), &value, name.Out(), &t, &lower, &upper, &def, &flags);
    if (SUCCEEDED(hr)) *type = t;
    return hr;
}

// Stores the new state and brings the windows of the row into line with it: visibility, input lock
// and repaint. A row served by a display control passes the state on and leaves its window alone.
HRESULT PageParameters::SetParameterState(LONG index, LONG state) {
    if (index < 0 || index >= Count()) return E_INVALIDARG;
    CActXParInfo& e = map_[static_cast<size_t>(index)];
    // Only bits within stateMask change, the rest keep their old value. With mask 3, old state 8
    // and new state 5 the result is (5 & 3) | (8 & ~3) = 1 | 8 = 9.
    e.state = (state & e.stateMask) | (e.state & ~e.stateMask);
    if (e.controlId == 0) return S_OK;
    if (auto display = Display(e)) {
        display->SetValueState(e.id, e.state);
        if (e.markerWindow) InvalidateRect(e.markerWindow, nullptr, TRUE);
        return S_OK;
    }
    HWND control = Control(e);
    if (control == nullptr) return S_OK;
    int show = (e.state & kHidden) ? SW_HIDE : SW_SHOW;
    ShowWindow(control, show);
    if (e.unitControlId && page_) ShowWindow(GetDlgItem(page_, e.unitControlId), show);
    int cls = qxvd::ControlClassOf(control);
    bool edit = cls == qxvd::kClassEdit || cls == qxvd::kClassRichEdit;
    if (e.state & kEditable) {
        EnableWindow(control, TRUE);
        if (edit) SendMessageW(control, EM_SETREADONLY, FALSE, 0);
    } else if (edit) {
        // A locked edit field stays enabled and becomes read-only, so its text can still be
        // selected and copied. Other control classes have no such mode and are disabled.
        EnableWindow(control, TRUE);
        SendMessageW(control, EM_SETREADONLY, TRUE, 0);
    } else {
        EnableWindow(control, FALSE);
    }
    if (cls == qxvd::kClassComboBox) {
        // The child window inside a combo box stays enabled in either case; only its read-only
        // mode follows the state of the box.
        if (HWND child = GetWindow(control, GW_CHILD)) {
            bool disabled = !IsWindowEnabled(control);
            EnableWindow(child, TRUE);
            SendMessageW(child, EM_SETREADONLY, disabled, 0);
        }
    }
    // The repaint makes the control ask for its colours again, and OnCtlColor then answers from
    // the new state.
    InvalidateRect(control, nullptr, TRUE);
    if (e.markerWindow) InvalidateRect(e.markerWindow, nullptr, TRUE);
    return S_OK;
}

// Applies the state to each row with this id and returns the result of the last one. An id without
// a row gives S_OK.
HRESULT PageParameters::SetParameterStateByID(LONG id, LONG state) {
    HRESULT hr = S_OK;
    for (size_t i = 0; i < map_.size(); ++i)
        if (map_[i].id == id) hr = SetParameterState(static_cast<LONG>(i), state);
    return hr;
}

// Stops at the first row that is invalid, editable and visible. E_FAIL tells the caller that such
// a row was found and S_OK that input may proceed; with a display control, that control's own
// answer decides.
HRESULT PageParameters::FocusFirstInvalidParameter() {
    for (const CActXParInfo& e : map_) {
        if ((e.state & (kInvalid | kEditable | kHidden)) != (kInvalid | kEditable)) continue;
        if (e.controlId == 0) return E_FAIL;
        if (auto display = Display(e)) {
            VARIANT_BOOL invalid = VARIANT_FALSE;
            display->HasInvalidValue(1, IdOf(e.id), &invalid);
            return invalid != VARIANT_FALSE ? E_FAIL : S_OK;
        }
        HWND control = Control(e);
        if (control == nullptr) return E_FAIL;
        SetFocus(control);
        // Selects the whole text, so that typing replaces the wrong input at once.
        SendMessageW(control, EM_SETSEL, 0, -1);
        return E_FAIL;
    }
    return S_OK;
}

// Writes a value in the form that suits the row, trying enumeration, display control, check box
// and plain text in that order. The unit goes first, because several of the branches below return
// directly.
HRESULT PageParameters::WriteParameterDisplay(LONG index, const VARIANT& value) {
    if (index < 0 || index >= Count()) return E_INVALIDARG;
    const CActXParInfo& e = map_[static_cast<size_t>(index)];
    if (e.controlId == 0) return S_OK;
    Guard guard(writing);
    WriteUnitDisplay(e.id);
    bool noFormat = e.format == nullptr || e.format[0] == '\0';
    // An enumeration with a format string is not shown by its text but falls through to the
    // formatted number. ReadEnumeration scans it with the same format.
    if (e.enumKind == 1 && noFormat) return WriteEnumerationDisplay(index, value);
    if (e.enumKind == 2 && noFormat) return WriteBitEnumerationDisplay(index, value);
    if (auto display = Display(e)) return display->ShowValue(e.id, value);
    HWND control = Control(e);
    if (control == nullptr) return S_OK;
    if (qxvd::IsCheckBox(control)) {
        com::Variant b;
        HRESULT hr = com::ChangeType(&b, &value, 0, VT_BOOL);
        if (FAILED(hr)) return hr;
        SendMessageW(control, BM_SETCHECK, b.boolVal != VARIANT_FALSE ? BST_CHECKED : BST_UNCHECKED, 0);
        return S_OK;
    }
    wchar_t decimal[4] = {};
    GetLocaleInfoW(numberLocale, LOCALE_SDECIMAL, decimal, 4);
    std::string text;
    // The locale's decimal separator is passed on only if it is a single character; otherwise 0 is
    // passed.
    HRESULT hr = qxvd::ValueToText(value, e.format, decimal[1] == 0 ? decimal[0] : 0, text);
    // A success code other than S_OK leaves the old text in the control and is still reported as
    // S_OK.
    if (hr != S_OK) return SUCCEEDED(hr) ? S_OK : hr;
    SetWindowTextA(control, text.c_str());
    return S_OK;
}

// A callback in showById replaces the normal writing. The load methods go through here so that it
// sees each value they show.
HRESULT PageParameters::ShowById(LONG id, const VARIANT& value) {
    return showById ? showById(id, value) : WriteParameterDisplayByID(id, value);
}

// Several controls may show one parameter, so all rows with the id are written. The first failure
// ends the loop and leaves later rows as they were.
HRESULT PageParameters::WriteParameterDisplayByID(LONG id, const VARIANT& value) {
    for (size_t i = 0; i < map_.size(); ++i) {
        if (map_[i].id != id) continue;
        HRESULT hr = WriteParameterDisplay(static_cast<LONG>(i), value);
        if (FAILED(hr)) return hr;
    }
    return S_OK;
}

// Shows the table's text for a number in a static or edit control and selects the matching item in
// a list or combo box.
HRESULT PageParameters::WriteEnumerationDisplay(LONG index, const VARIANT& value) {
    if (index < 0 || index >= Count()) return E_INVALIDARG;
    const CActXParInfo& e = map_[static_cast<size_t>(index)];
    if (e.enumTable.vt != (VT_ARRAY | VT_BSTR)) return E_INVALIDARG;
    if (auto display = Display(e)) return display->ShowValue(e.id, value);
    HWND control = Control(e);
    if (control == nullptr) return S_OK;
    Guard guard(writing);
    com::Variant v;
    HRESULT hr = com::ChangeType(&v, &value, 0, VT_I4);
    if (FAILED(hr)) return hr;
    int cls = qxvd::ControlClassOf(control);
    if (cls == qxvd::kClassStatic || cls == qxvd::kClassEdit) {
        SetWindowTextA(control, qxvd::EnumerationText(e.enumTable, v.lVal).c_str());
    } else if (cls == qxvd::kClassComboBox || cls == qxvd::kClassListBox) {
        // The item whose own data is the value (a sorted list's positions
        // differ from the table's).
        bool combo = cls == qxvd::kClassComboBox;
        LRESULT count = SendMessageW(control, combo ? CB_GETCOUNT : LB_GETCOUNT, 0, 0);
        if (count < 0) return S_OK;
        LRESULT found = -1;
        for (LRESULT i = 0; i < count && found < 0; ++i) {
            LRESULT data = SendMessageW(control, combo ? CB_GETITEMDATA : LB_GETITEMDATA, i, 0);
            if (static_cast<LONG>(data) == v.lVal) found = i;
        }
        // If no item matches, found is still -1, and this message with -1 clears the selection. An
        // unknown value thus appears as no choice, not as the previous one.
        SendMessageW(control, combo ? CB_SETCURSEL : LB_SETCURSEL, static_cast<WPARAM>(found), 0);
    }
    return S_OK;
}

// Shows a number as a set of flags, either as text or as several selected items in a list box.
HRESULT PageParameters::WriteBitEnumerationDisplay(LONG index, const VARIANT& value) {
    if (index < 0 || index >= Count()) return E_INVALIDARG;
    const CActXParInfo& e = map_[static_cast<size_t>(index)];
    HWND control = Control(e);
    if (control == nullptr) return S_OK;
    Guard guard(writing);
    com::Variant v;
    HRESULT hr = com::ChangeType(&v, &value, 0, VT_UI4);
    if (FAILED(hr)) return hr;
    int cls = qxvd::ControlClassOf(control);
    if (cls == qxvd::kClassStatic || cls == qxvd::kClassEdit) {
        SetWindowTextA(control, qxvd::BitEnumerationText(e.enumTable, v.ulVal).c_str());
    } else if (cls == qxvd::kClassListBox) {
        // Index -1 addresses all items. The old selection has to go first, since the loop below
        // only adds to it.
        SendMessageW(control, LB_SETSEL, FALSE, -1);
        LRESULT count = SendMessageW(control, LB_GETCOUNT, 0, 0);
        for (LRESULT i = 0; i < count; ++i) {
            ULONG bits = static_cast<ULONG>(SendMessageW(control, LB_GETITEMDATA, i, 0));
            // An item is selected when all of its bits are set. Value 5 selects the items 1 and 4,
            // but not 2, and not 6 because 5 & 6 is only 4. An item with 0 would match any value
            // and is skipped.
            if (bits != 0 && (v.ulVal & bits) == bits) SendMessageW(control, LB_SETSEL, TRUE, i);
        }
    }
    return S_OK;
}

// Reads the control and converts its content to the type the DTM gives for the parameter. S_FALSE
// means there is nothing usable to read; a row without a control gives S_OK and an empty value.
HRESULT PageParameters::ReadParameterDisplay(LONG index, VARIANT* value) {
    if (index < 0 || index >= Count()) return S_FALSE;
    if (value == nullptr) return E_POINTER;
    VariantInit(value);
    const CActXParInfo& e = map_[static_cast<size_t>(index)];
    if (e.controlId == 0) return S_OK;
    if (auto display = Display(e)) {
        HRESULT hr = display->GetValue(e.id, value);
        // Callers in this class compare with S_OK, so either code counts as unreadable to them;
        // the switch only decides what an outside caller sees.
        if (FAILED(hr)) return displayReadFailureIsFalse ? S_FALSE : hr;
        return S_OK;
    }
    if (e.enumKind == 1) return ReadEnumerationDisplay(index, value);
    if (e.enumKind == 2) return ReadBitEnumerationDisplay(index, value);
    HWND control = Control(e);
    if (control == nullptr) return S_FALSE;
    VARTYPE type = VT_EMPTY;
    HRESULT hr = GetDtmParameterType(e.id, &type);
    if (FAILED(hr)) return hr;
    if (qxvd::IsCheckBox(control)) {
        // A check box in its third, undetermined state reads as not checked.
        com::Variant b(SendMessageW(control, BM_GETCHECK, 0, 0) == BST_CHECKED);
        return com::ChangeType(value, &b, 0, type);
    }
    std::string text = ControlText(control);
    switch (type) {
    case VT_R4: {
        float f = 0;
        hr = qxvd::ReadFloatText(text, e.format, &f);
        if (FAILED(hr)) return hr;
        value->vt = VT_R4;
        value->fltVal = f;
        return S_OK;
    }
    case VT_R8:
        // Doubles are read with the locale that also supplies the decimal separator when writing,
        // while the VT_R4 case goes by the row's format string.
        return qxvd::ReadDoubleText(text, numberLocale, value);
    case VT_ARRAY | VT_UI1:
        return qxvd::ReadHexBytesText(text, value);
    default:
        return qxvd::ReadTextAs(text, type, value);
    }
}

std::shared_ptr<DisplayControl> PageParameters::Display(const CActXParInfo& e) const {
    if (e.controlId == 0 || !displayControl) return nullptr;
    return displayControl(e.controlId);
}

// Gives each display control its parameter handler, owner and parameter, in that order. Attach
// must come first, as handler_ is handed over here. The first failure or refusal ends the loop,
// and controls bound up to then stay bound until ReleaseDisplayControls.
HRESULT PageParameters::BindDisplayControls(IUnknown* page) {
    if (!displayControl) return S_OK;
    for (const CActXParInfo& e : map_) {
        if (e.controlId == 0) continue;
        auto display = displayControl(e.controlId);
        if (!display) continue;
        // The flag is reset before each call, so that a method which returns success without
        // setting it counts as a refusal and gives S_FALSE.
        VARIANT_BOOL ok = VARIANT_FALSE;
        HRESULT hr = display->SetParameterHandler(handler_.get(), &ok);
        if (FAILED(hr) || ok == VARIANT_FALSE) return FAILED(hr) ? hr : S_FALSE;
        ok = VARIANT_FALSE;
        hr = display->SetOwner(e.controlId, page, &ok);
        if (FAILED(hr) || ok == VARIANT_FALSE) return FAILED(hr) ? hr : S_FALSE;
        com::Bstr name = com::Bstr::FromAnsi(e.name);
        com::Bstr format = com::Bstr::FromAnsi(e.format ? e.format : "");
        ok = VARIANT_FALSE;
        hr = display->BindParameter(e.id, name.get(), format.get(), &ok);
        if (FAILED(hr) || ok == VARIANT_FALSE) return FAILED(hr) ? hr : S_FALSE;
    }
    return S_OK;
}

// Carries on after a failure so that the remaining controls are still released. The last failure
// is the one returned.
HRESULT PageParameters::ReleaseDisplayControls() {
    if (!displayControl) return S_OK;
    HRESULT result = S_OK;
    for (const CActXParInfo& e : map_) {
        if (e.controlId == 0) continue;
        if (auto display = displayControl(e.controlId)) {
            HRESULT hr = display->Unbind(0);
            if (FAILED(hr)) result = hr;
        }
    }
    return result;
}

HRESULT PageParameters::ReadParameterDisplayByID(LONG id, VARIANT* value) {
    LONG index = IndexById(id);
    if (index < 0) return E_INVALIDARG;
    return ReadParameterDisplay(index, value);
}

// Reads either kind of enumeration: bits selects the flag kind, otherwise one value is expected.
// Each branch turns the control's content into a number, which is converted to the DTM's type at
// the end. An unsuitable control, a wrong kind or no selection gives S_FALSE.
HRESULT PageParameters::ReadEnumeration(LONG index, VARIANT* value, bool bits) {
    if (value == nullptr) return E_POINTER;
    VariantInit(value);
    if (index < 0 || index >= Count()) return S_FALSE;
    const CActXParInfo& e = map_[static_cast<size_t>(index)];
    if (e.enumKind != (bits ? 2 : 1) || e.enumTable.vt != (VT_ARRAY | VT_BSTR)) return S_FALSE;
    HWND control = Control(e);
    if (control == nullptr) return S_FALSE;
    int cls = qxvd::ControlClassOf(control);
    std::string text = ControlText(control);
    com::Variant number;
    // This has to come before the branches by control class: with a format the control holds a
    // number, which would not be found among the table's texts.
    if (!bits && e.format && e.format[0] && qxvd::FormatFits(e.format, VT_I4)) {
        long n = 0;
        if (FAILED(qxvd::ScanInteger(text, e.format, &n))) return E_FAIL;
        number = com::Variant(n);
    } else if (bits && cls == qxvd::kClassEdit) {
        number = com::Variant(static_cast<unsigned long>(qxvd::BitEnumerationFromText(e.enumTable, text)));
    } else if (bits && cls == qxvd::kClassListBox) {
        ULONG all = 0;
        LRESULT count = SendMessageW(control, LB_GETCOUNT, 0, 0);
        // LB_GETSEL gives a positive number for a selected item and a negative one on error, so
        // errors add nothing. Selected items with 1 and 4 yield 5.
        for (LRESULT i = 0; i < count; ++i)
            if (SendMessageW(control, LB_GETSEL, i, 0) > 0)
                all |= static_cast<ULONG>(SendMessageW(control, LB_GETITEMDATA, i, 0));
        number = com::Variant(static_cast<unsigned long>(all));
    } else if (!bits && cls == qxvd::kClassEdit) {
        std::wstring wide(text.begin(), text.end());
        com::Bstr b(wide);
        ULONG at = 0;
        LONG v = 0;
        // Text that matches no entry is not an error but counts as unreadable, and
        // ValidateParameter then marks the row invalid.
        if (!FindEnumerationEntryByText(e.enumTable, b.get(), &at, &v)) return S_FALSE;
        number = com::Variant(v);
    } else if (!bits && (cls == qxvd::kClassComboBox || cls == qxvd::kClassListBox)) {
        bool combo = cls == qxvd::kClassComboBox;
        LRESULT sel = SendMessageW(control, combo ? CB_GETCURSEL : LB_GETCURSEL, 0, 0);
        if (sel < 0) return S_FALSE;
        // The value is the item's own data, not its position, which can differ in a sorted list.
        number = com::Variant(static_cast<long>(SendMessageW(control, combo ? CB_GETITEMDATA : LB_GETITEMDATA, sel, 0)));
    } else {
        return S_FALSE;
    }
    VARTYPE type = VT_I4;
    HRESULT hr = GetDtmParameterType(e.id, &type);
    if (FAILED(hr)) return hr;
    return com::ChangeType(value, &number, 0, type);
}

HRESULT PageParameters::ReadEnumerationDisplay(LONG index, VARIANT* value) { return ReadEnumeration(index, value, false); }
HRESULT PageParameters::ReadBitEnumerationDisplay(LONG index, VARIANT* value) { return ReadEnumeration(index, value, true); }

// Refills a list or combo box from the row's table, or tells a display control the current
// language. The selection is lost in the process, so the value has to be written again afterwards.
HRESULT PageParameters::FillEnumerationList(LONG index) {
    if (index < 0 || index >= Count()) return E_INVALIDARG;
    const CActXParInfo& e = map_[static_cast<size_t>(index)];
    if (auto display = Display(e)) {
        // Only the last control is remembered, so the repeat is avoided for rows of the same
        // display control that follow one another.
        if (e.controlId == lastDisplayControl) return S_OK;
        lastDisplayControl = e.controlId;
        return display->LanguageChanged(language);
    }
    ULONG count = 0;
    if (e.enumTable.vt != (VT_ARRAY | VT_BSTR) || FAILED(GetEnumerationCount(e.enumTable, &count)) || count == 0)
        return S_OK;
    HWND control = Control(e);
    int cls = qxvd::ControlClassOf(control);
    if (cls != qxvd::kClassComboBox && cls != qxvd::kClassListBox) return S_OK;
    bool combo = cls == qxvd::kClassComboBox;
    Guard guard(writing);
    SendMessageW(control, combo ? CB_RESETCONTENT : LB_RESETCONTENT, 0, 0);
    for (ULONG i = 0; i < count; ++i) {
        LONG v = 0;
        com::Bstr text;
        if (FAILED(GetEnumerationEntry(e.enumTable, i, &v, text.Out()))) continue;
        // A flag entry with value 0 has no bit to set or test, so it is not offered as an item.
        if (e.enumKind == 2 && v == 0) continue;
        std::string ansi;
        // The first call only measures and the second converts. As the length is passed
        // explicitly, n does not include a terminator; the string object supplies it.
        int n = WideCharToMultiByte(CP_ACP, 0, text.get(), static_cast<int>(text.View().size()), nullptr, 0, nullptr,
                                    nullptr);
        ansi.resize(static_cast<size_t>(n > 0 ? n : 0));
        if (n > 0)
            WideCharToMultiByte(CP_ACP, 0, text.get(), static_cast<int>(text.View().size()), ansi.data(), n, nullptr,
                                nullptr);
        LRESULT at = SendMessageA(control, combo ? CB_ADDSTRING : LB_ADDSTRING, 0,
                                  reinterpret_cast<LPARAM>(ansi.c_str()));
        // The returned position already takes sorting into account. The value is stored with the
        // item, which is what the read and write methods search by; a negative position means the
        // item was not added.
        if (at >= 0) SendMessageW(control, combo ? CB_SETITEMDATA : LB_SETITEMDATA, at, v);
    }
    return S_OK;
}

// Reads the choice before the list is rebuilt, because the refill clears it, and while the old
// table still matches the control. If nothing could be read, the new list is left without a
// selection.
HRESULT PageParameters::RefreshEnumerationDisplay(LONG index) {
    if (index < 0 || index >= Count()) return E_INVALIDARG;
    SHORT kind = map_[static_cast<size_t>(index)].enumKind;
    if (kind != 1 && kind != 2) return S_OK;
    com::Variant value;
    HRESULT read = ReadParameterDisplay(index, &value);
    HRESULT hr = LoadEnumerationInfo(index);
    if (FAILED(hr)) return hr;
    if (FAILED(hr = FillEnumerationList(index))) return hr;
    if (read == S_OK) return WriteParameterDisplay(index, value);
    return S_OK;
}

// Finds the unit as text. The attribute is either the text itself or the id of another parameter
// that holds the unit. If it is 77, for example, and parameter 77 is an enumeration with value 2,
// the text of entry 2 is returned. On S_OK the caller owns the string; S_FALSE means there is no
// unit.
HRESULT PageParameters::GetParameterUnit(LONG id, BSTR* unit) {
    if (unit == nullptr) return E_INVALIDARG;
    *unit = nullptr;
    if (!info_) return E_NOINTERFACE;
    com::Variant attribute;
    HRESULT hr = info_->GetParameterAttribute(IdOf(id), Attr(kAttrUnit), &attribute);
    if (FAILED(hr)) return hr;
    if (attribute.vt == VT_EMPTY || (attribute.vt == VT_BSTR && SysStringLen(attribute.bstrVal) == 0)) return S_FALSE;
    if (attribute.vt == VT_BSTR) {
        *unit = SysAllocString(attribute.bstrVal);
        return S_OK;
    }
    if (attribute.vt != VT_UI4) return S_FALSE;
    LONG unitId = static_cast<LONG>(attribute.ulVal);
    LONG index = IndexById(unitId);
    // The unit parameter needs a row of its own, because that row's flags decide between its
    // device value and its DTM value.
    if (index < 0) return E_INVALIDARG;
    const CActXParInfo& e = map_[static_cast<size_t>(index)];
    com::Variant value;
    hr = DeviceValuesWanted(e) ? GetDtmDeviceValue(unitId, &value) : GetDtmParameterValue(unitId, &value);
    if (FAILED(hr)) return hr;
    com::Variant kind;
    // A failure here is tolerated: unless the kind converts to 1, the value itself is turned into
    // text further down.
    info_->GetParameterAttribute(IdOf(unitId), Attr(kAttrEnumKind), &kind);
    com::Variant k;
    if (SUCCEEDED(com::ChangeType(&k, &kind, 0, VT_UI2)) && k.uiVal == 1) {
        com::Variant table, number;
        if (SUCCEEDED(info_->GetParameterAttribute(IdOf(unitId), Attr(kAttrEnumTable), &table)) &&
            SUCCEEDED(com::ChangeType(&number, &value, 0, VT_I4))) {
            ULONG count = 0;
            GetEnumerationCount(table, &count);
            for (ULONG i = 0; i < count; ++i) {
                LONG v = 0;
                com::Bstr text;
                if (SUCCEEDED(GetEnumerationEntry(table, i, &v, text.Out())) && v == number.lVal) {
                    // The loop runs to the end of the table, so of several entries with the same
                    // value the last one wins and the earlier text has to be freed.
                    SysFreeString(*unit);
                    *unit = text.Detach();
                }
            }
            return *unit ? S_OK : S_FALSE;
        }
    }
    com::Variant text;
    if (FAILED(hr = com::ChangeType(&text, &value, 0, VT_BSTR))) return hr;
    *unit = SysAllocString(text.bstrVal);
    return S_OK;
}

// Returns S_OK in each case, so a missing unit never keeps WriteParameterDisplay from showing the
// value. The unit control is that of the first row with the id.
HRESULT PageParameters::WriteUnitDisplay(LONG id) {
    com::Bstr unit;
    if (GetParameterUnit(id, unit.Out()) != S_OK || !unit) return S_OK;
    LONG index = IndexById(id);
    if (index < 0 || map_[static_cast<size_t>(index)].unitControlId == 0 || page_ == nullptr) return S_OK;
    SetDlgItemTextW(page_, map_[static_cast<size_t>(index)].unitControlId, unit.get());
    return S_OK;
}

// Takes only the id from the notification and fetches the current data from the DTM. An id without
// a row is none of this page's business and gives S_OK; an unknown property gives S_FALSE.
HRESULT PageParameters::OnParameterNotification(ULONG property, const VARIANT& pair) {
    ULONG id = 0;
    HRESULT hr = ReadParameterPair(pair, &id, nullptr);
    if (FAILED(hr)) return hr;
    LONG index = IndexById(static_cast<LONG>(id));
    if (index < 0) return S_OK;
    switch (property) {
    case kPropValueChanged: {
        LONG parClass = 0;
        // Outside mixed and offline mode a class 1 row is meant to show the device value, so a
        // change of the DTM's own value must not overwrite it.
        if (!(pageMode & (kModeMixed | kModeOffline)) && SUCCEEDED(ParameterClass(static_cast<LONG>(id), &parClass)) &&
            parClass == 1)
            return S_OK;
        return LoadParameterFromDtm(static_cast<LONG>(id));
    }
    case kPropStateChanged: {
        LONG state = 0;
        if (FAILED(hr = GetDtmParameterState(static_cast<LONG>(id), &state))) return hr;
        return SetParameterStateByID(static_cast<LONG>(id), state);
    }
    case kPropDeviceValueChanged:
        // Without mixed or online mode no row shows device values, so the change is ignored.
        if (!(pageMode & (kModeMixed | kModeOnline))) return S_OK;
        return LoadDeviceValueFromDtm(static_cast<LONG>(id));
    case kPropEnumerationChanged:
        if (FAILED(hr = LoadEnumerationInfo(index))) return hr;
        return FillEnumerationList(index);
    default:
        return S_FALSE;
    }
}

// Reacts to input in a control by validating it, which also updates the row's state and colours.
// The member modified is only ever raised here, even if the input returns to its old value.
HRESULT PageParameters::OnParameterCommand(WORD, LONG controlId, bool& handled) {
    handled = true;
    // Writing to a control sends the same notifications as typing does. Without this test each
    // refresh would validate the rows again and could mark the page as modified.
    if (loading || writing) return S_OK;
    const CActXParInfo* entry = nullptr;
    for (const CActXParInfo& e : map_)
        if (e.controlId == controlId) entry = &e;
    if (entry == nullptr) {
        // A control without a row is left to the next handler, though the apply callback below
        // still runs for it.
        handled = false;
    } else {
        LONG id = entry->id;
        VARIANT_BOOL valid = VARIANT_FALSE;
        ValidateParameter(id, &valid);
        LONG index = IndexById(id);
        if (index >= 0 && (map_[static_cast<size_t>(index)].state & kModified)) modified = true;
    }
    if (enableApply) enableApply(TRUE);
    return S_OK;
}

// Stores the changed input of one control, choosing the target by class and mode. Only a row that
// is editable, modified and valid qualifies, and the first such row ends the loop.
HRESULT PageParameters::OnParameterDropDown(WORD, LONG controlId, bool& handled) {
    // Outside the mode that stores on focus loss the notification is left to the next handler.
    handled = (pageMode & kModeStoreOnFocusLoss) != 0;
    if (!handled) return S_OK;
    for (const CActXParInfo& e : std::vector<CActXParInfo>(map_)) {
        if (e.controlId != controlId) continue;
        if ((e.state & (kEditable | kModified | kInvalid)) != (kEditable | kModified)) continue;
        LONG parClass = 0;
        // The result can be ignored because ParameterClass leaves 0 on failure, and class 0 goes
        // to the DTM, not to the device.
        ParameterClass(e.id, &parClass);
        if (parClass == 0 || (pageMode & kModeOffline)) return StoreParameterToDtm(e.id);
        if (!(pageMode & kModeMixed)) return StoreParameterToDevice(e.id);
        // In mixed mode the row's flag decides: with 0x100 the control shows the DTM's value and
        // is stored there, otherwise the input goes to the device.
        return (e.displayFlags & 0x100) ? StoreParameterToDtm(e.id) : StoreParameterToDevice(e.id);
    }
    return S_OK;
}

// Remembers content and state as they are before editing: the text of an edit field, or the
// selected position of a combo box. Other classes leave an empty value. The message is always
// passed on as not handled.
HRESULT PageParameters::OnParameterSetFocus(LONG controlId, bool& handled) {
    handled = false;
    valueBeforeEdit = com::Variant();
    stateBeforeEdit = 0;
    HWND control = page_ ? GetDlgItem(page_, controlId) : nullptr;
    int cls = qxvd::ControlClassOf(control);
    if (cls == qxvd::kClassEdit) {
        std::string text = ControlText(control);
        valueBeforeEdit = com::Variant(std::wstring(text.begin(), text.end()).c_str());
    } else if (cls == qxvd::kClassComboBox) {
        valueBeforeEdit = com::Variant(static_cast<long>(SendMessageW(control, CB_GETCURSEL, 0, 0)));
    }
    for (const CActXParInfo& e : map_)
        if (e.controlId == controlId) {
            stateBeforeEdit = e.state;
            break;
        }
    return S_OK;
}

// Runs once, on the first showing with a page window. It records the control windows that
// OnCtlColor compares against and puts a small static marker beside each control that wants one.
void PageParameters::OnShowPage() {
    if (!markersPending_ || page_ == nullptr) return;
    markersPending_ = false;
    HFONT font = reinterpret_cast<HFONT>(SendMessageW(page_, WM_GETFONT, 0, 0));
    for (CActXParInfo& e : map_) {
        e.controlWindow = Control(e);
        if (e.controlWindow == nullptr || e.markerWanted == 0) continue;
        HDC dc = GetDC(e.controlWindow);
        // The metrics describe the font selected in the device context, so the control's own font
        // is selected first. The old one has to be put back before the context is released.
        HGDIOBJ old = SelectObject(dc, reinterpret_cast<HFONT>(SendMessageW(e.controlWindow, WM_GETFONT, 0, 0)));
        TEXTMETRICA metrics{};
        GetTextMetricsA(dc, &metrics);
        SelectObject(dc, old);
        ReleaseDC(e.controlWindow, dc);
        // If the metrics could not be read, a height of 13 is used.
        int h = metrics.tmHeight > 0 ? static_cast<int>(metrics.tmHeight) : 13;
        RECT r{};
        GetWindowRect(e.controlWindow, &r);
        MapWindowPoints(nullptr, page_, reinterpret_cast<POINT*>(&r), 2);
        // The marker sits a quarter of the text height to the right of the control and is centred
        // on it. With right edge 200, top 50, bottom 70 and h = 16, x is 204, y is (120 - 16) / 2
        // = 52 and the width 9.
        int x = r.right + h / 4;
        int y = (r.top + r.bottom - h) / 2;
        e.markerWindow = CreateWindowExW(0, L"STATIC", L"", WS_CHILD | SS_LEFT, x, y, h / 2 + 1, h, page_, nullptr,
                                         reinterpret_cast<HINSTANCE>(GetWindowLongPtrW(page_, GWLP_HINSTANCE)), nullptr);
        if (e.markerWindow) {
            SendMessageW(e.markerWindow, WM_SETFONT, reinterpret_cast<WPARAM>(font), FALSE);
            ShowWindow(e.markerWindow, SW_SHOWNORMAL);
        }
    }
}

// Picks the colours for a control or its marker from the row's current state. A null result with
// handled false leaves the drawing to the default.
HBRUSH PageParameters::OnCtlColor(UINT message, HDC dc, HWND control, bool& handled) {
    handled = false;
    for (CActXParInfo& e : map_) {
        if (e.displayFlags < 0) continue;
        // With flag 0x4 the edit field inside the control counts as well, since it asks for its
        // colours with its own window handle.
        bool isControl = e.controlWindow == control ||
                         (message == WM_CTLCOLOREDIT && (e.displayFlags & 0x4) && e.controlWindow &&
                          IsChild(e.controlWindow, control));
        bool isMarker = message == WM_CTLCOLORSTATIC && e.markerWindow == control;
        if (!isControl && !isMarker) continue;
        qxvd::EntryColours colours = qxvd::ColoursFor(e.state, e.displayFlags, pageMode, e.markerWanted != 0);
        if (isMarker) {
            wchar_t current[8] = {};
            GetWindowTextW(control, current, 8);
            // The text is set only if it differs, because setting it causes a repaint, which would
            // lead straight back here. The buffer holds 7 characters, so a longer marker text
            // would differ each time.
            if (colours.markerText != current) SetWindowTextW(control, colours.markerText.c_str());
            // A progress bar takes the row's colours for its bar and background.
            if ((e.displayFlags & 0x8) && e.controlWindow && IsWindowEnabled(control)) {
                SendMessageW(e.controlWindow, PBM_SETBARCOLOR, 0, static_cast<LPARAM>(colours.text));
                SendMessageW(e.controlWindow, PBM_SETBKCOLOR, 0, static_cast<LPARAM>(colours.background));
            }
            handled = true;
            return qxvd::ApplyMarkerColours(dc, colours, brush_);
        }
        bool unknown = qxvd::UnknownDeviceValue(e.state, pageMode, e.displayFlags);
        bool enabled = IsWindowEnabled(control) != FALSE;
        // The marker is enabled and disabled with its control, except that an unknown device value
        // keeps it enabled beside a disabled control.
        if (e.markerWindow) EnableWindow(e.markerWindow, enabled || unknown);
        // A disabled control keeps the system's own colours.
        if (!enabled) return nullptr;
        handled = true;
        return qxvd::ApplyColours(dc, colours, brush_);
    }
    return nullptr;
}

}  // namespace qxpage
