// Small helpers shared by the parameter handler's source files.
#pragma once

#include <windows.h>
#include <oleauto.h>

#include "../../platform/com/Bstr.h"
#include "../../platform/com/ComGuard.h"
#include "../../platform/com/ComPtr.h"
#include "../../platform/com/Variant.h"
#include "ParameterHandlerBase.h"

namespace paramhandler::detail {

inline com::Variant UI4(ULONG v) { return com::Variant(static_cast<unsigned long>(v)); }

// The body with the id (or index) as VT_UI4, under the COM guard.
template <class F>
HRESULT WithId(const VARIANT& id, F&& body) {
    return com::ComGuard([&]() -> HRESULT {
        ULONG n = 0;
        HRESULT hr = ToUI4(id, &n);
        if (FAILED(hr)) return hr;
        return body(n);
    });
}

// The id and the attribute bit as VT_UI4.
inline HRESULT ToIdAndBit(const VARIANT& id, const VARIANT& attribute, ULONG* n, ULONG* bit) {
    HRESULT hr = ToUI4(id, n);
    return FAILED(hr) ? hr : ToUI4(attribute, bit);
}

// An out-parameter: written, never read.
inline void PutUI4(VARIANT* out, ULONG value) {
    VariantInit(out);
    out->vt = VT_UI4;
    out->ulVal = value;
}

inline bool IsDeviceParameter(const ParInfo& info, ULONG access) {
    return info.parClass == 1 && (info.flags & access) != 0;
}

inline com::Variant TextOf(const com::Bstr& text) {
    com::Variant v;
    v.vt = VT_BSTR;
    v.bstrVal = com::Bstr::Copy(text);
    return v;
}

}  // namespace paramhandler::detail

namespace paramhandler {

template <class I>
HRESULT ParameterHandlerBase::OwnerInterface(com::ComPtr<I>& out) {
    IUnknown* unknown = owner_->GetParameterOwnerUnknown();
    if (unknown == nullptr) return E_NOINTERFACE;
    HRESULT hr = unknown->QueryInterface(__uuidof(I), out.OutVoid());
    return FAILED(hr) || !out ? E_NOINTERFACE : S_OK;
}

}  // namespace paramhandler
