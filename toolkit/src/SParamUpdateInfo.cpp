/*
 * Converts a list of SParamUpdateInfo into a variant holding a one-dimensional array of variants,
 * and back again.
 */
#include "SParamUpdateInfo.h"

#include "../../platform/com/Variant.h"
#include "VariantConvert.h"

HRESULT PackParamUpdateInfoList(SParamUpdateInfoList list, VARIANT* out) {
    if (out == nullptr) return E_POINTER;
    SAFEARRAY* array = SafeArrayCreateVector(VT_VARIANT, 0, static_cast<ULONG>(list.size()));
    if (array == nullptr) return E_OUTOFMEMORY;
    for (size_t i = 0; i < list.size(); ++i) {
        com::Variant packed;
        LONG index = static_cast<LONG>(i);
        // SafeArrayPutElement stores a copy, so packed can release its own content. Destroying the
        // array on failure also frees the elements stored so far.
        if (!list[i].ToVariant(&packed) || FAILED(SafeArrayPutElement(array, &index, &packed))) {
            SafeArrayDestroy(array);
            return E_FAIL;
        }
    }
    return HandOverArray(VariantClear(out), array, VT_VARIANT, out);
}

// An empty variant gives an empty list and succeeds. On a later failure the list keeps the
// elements unpacked before it.
HRESULT UnpackParamUpdateInfoList(SParamUpdateInfoList& list, VARIANT v) {
    list.clear();
    if (v.vt == VT_EMPTY) return S_OK;
    if (v.vt != (VT_ARRAY | VT_VARIANT)) return E_INVALIDARG;
    if (v.parray == nullptr || SafeArrayGetDim(v.parray) != 1) return E_INVALIDARG;
    LONG lower = 0, upper = -1;
    SafeArrayGetLBound(v.parray, 1, &lower);
    SafeArrayGetUBound(v.parray, 1, &upper);
    // Computed in 64 bits, as the bounds of a LONG range can overflow 32. Bounds 0 and -1 give 0,
    // an empty array.
    LONGLONG count = static_cast<LONGLONG>(upper) - lower + 1;
    for (LONG index = 0; index < count; ++index) {
        com::Variant element;
        HRESULT hr = SafeArrayGetElement(v.parray, &index, &element);
        if (FAILED(hr)) return hr;
        SParamUpdateInfo info;
        if (element.vt != (VT_ARRAY | VT_VARIANT) || !info.FromVariant(element)) return E_FAIL;
        try {
            list.push_back(info);
        } catch (...) {
            return E_OUTOFMEMORY;
        }
    }
    return S_OK;
}
