/*
 * Turns mode changes, DTM state changes and property writes into updates of the shared parameters_
 * state and into numeric codes passed to Footer. SetPageMode stores the mode and works out footer
 * values from it and from the editable flag, so the other two methods can call it again with the
 * stored mode to refresh them. OnDtmStateChanged and SetProperty run their bodies inside
 * com::ComGuard.
 */
#include "PageProperties.h"

#include "../../platform/com/ComGuard.h"
#include "../../platform/com/VariantChange.h"

namespace qxpage {

// Both Footer calls are made even if the first one fails; the first failure is then the one
// returned.
HRESULT PageProperties::SetPageMode(LONG mode) {
    parameters_.pageMode = mode;
    HRESULT hr = Footer(6, (mode & kModeStoreOnFocusLoss) ? 1 : 2);
    bool editable = parameters_.editable;
    LONG shown = 11;
    // The bits are tested in a fixed order: online wins over offline, and offline over mixed. With
    // offline and mixed both set and editable false, shown is 2. With none of the three set it
    // stays 11.
    if (mode & kModeOnline) {
        shown = editable ? 4 : 8;
    } else if (mode & kModeOffline) {
        shown = editable ? 1 : 2;
    } else if (mode & kModeMixed) {
        shown = editable ? 5 : 10;
    }
    HRESULT second = Footer(3, shown);
    return FAILED(hr) ? hr : second;
}

HRESULT PageProperties::OnDtmStateChanged(LONG state) {
    return com::ComGuard([&]() -> HRESULT {
        // The old state must be read before it is overwritten, because the edit mode test below
        // compares the two.
        LONG previous = dtmState;
        dtmState = state;
        parameters_.dtmState = state;
        if (state == 12) {
            parameters_.status = kStatusOnline;
        } else if (parameters_.status > 7) {
            parameters_.status = kStatusLeftOnline;
        }
        // This holds only when state 12 is entered or left while the page mode has the online bit.
        // A change from 10 to 11 leaves the edit mode alone.
        if ((parameters_.pageMode & kModeOnline) && ((previous == 12) != (state == 12))) {
            parameters_.UpdateEditMode(state == 12 ? TRUE : FALSE);
        }
        // Comes after UpdateEditMode so that the footer value uses the editable flag as it now
        // stands.
        if (resendPageModeOnStateChange) SetPageMode(parameters_.pageMode);
        LONG item = state == 10 ? 1 : state == 11 ? 3 : state == 12 ? 2 : 4;
        HRESULT hr = Footer(1, item);
        if (SUCCEEDED(hr)) {
            bool anyUpdates = false;
            // Item 2 gets 1 only in state 12 with at least one nonzero updateCode in the map,
            // otherwise 2.
            for (const CActXParInfo& e : parameters_.Map()) anyUpdates = anyUpdates || e.updateCode != 0;
            hr = Footer(2, state == 12 && anyUpdates ? 1 : 2);
        }
        return S_OK;
    });
}

HRESULT PageProperties::SetProperty(const VARIANT& id, const VARIANT& value) {
    return com::ComGuard([&]() -> HRESULT {
        com::Variant which;
        HRESULT hr = com::ChangeType(&which, &id, 0, VT_UI4);
        if (FAILED(hr)) return hr;
        if (which.vt != VT_UI4) return E_FAIL;
        // Once the status is releasing, a valid id is ignored with S_FALSE, while an id that
        // cannot be converted has already returned an error.
        if (parameters_.status == kStatusReleasing) return S_FALSE;
        switch (which.ulVal) {
        case kPropLanguage: {
            com::Variant v;
            if (FAILED(hr = com::ChangeType(&v, &value, 0, VT_I4))) return hr;
            language = v.lVal;
            return hooks_.languageChanged ? hooks_.languageChanged(language) : S_OK;
        }
        case kPropValueChanged:
        case kPropStateChanged:
        case kPropDeviceValueChanged:
        case kPropEnumerationChanged:
            return parameters_.OnParameterNotification(which.ulVal, value);
        case kPropUserLevel: {
            com::Variant v;
            if (FAILED(hr = com::ChangeType(&v, &value, 0, VT_I4))) return hr;
            parameters_.locked = v.lVal == 1;
            if (footerOptions & 0x200) return Footer(0x200, v.lVal);
            return S_OK;
        }
        case kPropSchemaFolder:
            if (value.vt != VT_BSTR) return E_INVALIDARG;
            return hooks_.schemaFolder ? hooks_.schemaFolder(value.bstrVal) : S_OK;
        case kPropEditAllowed:
            if (value.vt != VT_BOOL) return E_INVALIDARG;
            // The order matters: readOnly is set first, then the edit mode, and SetPageMode last,
            // to derive the footer value from the result.
            parameters_.readOnly = value.boolVal == VARIANT_FALSE;
            parameters_.UpdateEditMode(value.boolVal != VARIANT_FALSE);
            return SetPageMode(parameters_.pageMode);
        case kPropTranslationFolder:
            if (value.vt != VT_BSTR) return S_FALSE;
            // The length comes from SysStringLen, and a null BSTR is stored as empty text.
            translationFolder = com::Bstr(value.bstrVal ? std::wstring_view(value.bstrVal, SysStringLen(value.bstrVal))
                                                        : std::wstring_view());
            return S_OK;
        case kPropHelpButton:
            if (value.vt != VT_BOOL) return E_INVALIDARG;
            helpEnabled = value.boolVal != VARIANT_FALSE;
            if (hooks_.enableHelp) hooks_.enableHelp(helpEnabled ? TRUE : FALSE);
            return S_OK;
        case kPropChangeMode:
            if (value.vt != VT_UI2) return E_INVALIDARG;
            // A value above 3 is dropped but still reported as success.
            return value.uiVal <= 3 ? Footer(4, value.uiVal) : S_OK;
        case kPropPrivateDialogs:
            if (value.vt != VT_BOOL) return E_INVALIDARG;
            return Footer(5, value.boolVal == VARIANT_TRUE ? 1 : 2);
        case kPropFooterValue:
            if (value.vt != VT_UI2) return E_INVALIDARG;
            return (footerOptions & 0x100) ? Footer(0x100, value.uiVal) : S_OK;
        case kPropStateCode: {
            com::Variant v;
            // A value that cannot be converted is no error here; the case then returns S_OK
            // without an update.
            if (SUCCEEDED(com::ChangeType(&v, &value, 0, VT_I4)) && v.lVal == 67 &&
                (parameters_.pageMode & kModeOnline))
                return parameters_.UpdateAllParameters();
            return S_OK;
        }
        default:
            return S_FALSE;
        }
    });
}

}  // namespace qxpage
