// VariantChangeTypeEx with the Windows result on every host: a conversion
// between integer types whose value does not fit the target answers
// DISP_E_OVERFLOW (Wine reinterprets same-width signed and unsigned values).
#pragma once

#include <windows.h>
#include <oleauto.h>

#include <cstdint>

#include "Bstr.h"

namespace com {

namespace detail {

struct IntValue {
    bool negative;
    uint64_t magnitude;
};

inline bool ReadInteger(const VARIANT* v, IntValue& out) noexcept {
    bool byref = (v->vt & VT_BYREF) != 0;
    auto signedValue = [&](int64_t x) {
        out.negative = x < 0;
        out.magnitude = x < 0 ? 0 - static_cast<uint64_t>(x) : static_cast<uint64_t>(x);
        return true;
    };
    auto unsignedValue = [&](uint64_t x) {
        out.negative = false;
        out.magnitude = x;
        return true;
    };
    switch (v->vt & ~VT_BYREF) {
    case VT_I1: return signedValue(byref ? *v->pcVal : v->cVal);
    case VT_I2: return signedValue(byref ? *v->piVal : v->iVal);
    case VT_I4: return signedValue(byref ? *v->plVal : v->lVal);
    case VT_INT: return signedValue(byref ? *v->pintVal : v->intVal);
    case VT_I8: return signedValue(byref ? *v->pllVal : v->llVal);
    case VT_UI1: return unsignedValue(byref ? *v->pbVal : v->bVal);
    case VT_UI2: return unsignedValue(byref ? *v->puiVal : v->uiVal);
    case VT_UI4: return unsignedValue(byref ? *v->pulVal : v->ulVal);
    case VT_UINT: return unsignedValue(byref ? *v->puintVal : v->uintVal);
    case VT_UI8: return unsignedValue(byref ? *v->pullVal : v->ullVal);
    default: return false;
    }
}

// Range of an integer target type: the most negative magnitude and the
// largest positive value.
inline bool IntegerRange(VARTYPE vt, uint64_t& negLimit, uint64_t& posLimit) noexcept {
    switch (vt) {
    case VT_I1: negLimit = 0x80; posLimit = 0x7F; return true;
    case VT_I2: negLimit = 0x8000; posLimit = 0x7FFF; return true;
    case VT_I4:
    case VT_INT: negLimit = 0x80000000u; posLimit = 0x7FFFFFFF; return true;
    case VT_I8: negLimit = 0x8000000000000000ull; posLimit = 0x7FFFFFFFFFFFFFFFull; return true;
    case VT_UI1: negLimit = 0; posLimit = 0xFF; return true;
    case VT_UI2: negLimit = 0; posLimit = 0xFFFF; return true;
    case VT_UI4:
    case VT_UINT: negLimit = 0; posLimit = 0xFFFFFFFFu; return true;
    case VT_UI8: negLimit = 0; posLimit = ~0ull; return true;
    default: return false;
    }
}

}  // namespace detail

inline HRESULT ChangeTypeEx(VARIANT* dest, const VARIANT* src, LCID lcid, USHORT flags, VARTYPE vt) noexcept {
    if (src != nullptr) {
        detail::IntValue value;
        uint64_t negLimit, posLimit;
        if (detail::IntegerRange(vt, negLimit, posLimit) && detail::ReadInteger(src, value)) {
            if (value.negative ? value.magnitude > negLimit : value.magnitude > posLimit) return DISP_E_OVERFLOW;
        }
    }
    return VariantChangeTypeEx(dest, const_cast<VARIANT*>(src), lcid, flags, vt);
}

inline HRESULT ChangeType(VARIANT* dest, const VARIANT* src, USHORT flags, VARTYPE vt) noexcept {
    return ChangeTypeEx(dest, src, LOCALE_USER_DEFAULT, flags, vt);
}

// The value as text (ChangeType to VT_BSTR); out is left as it was on failure.
inline HRESULT ToText(const VARIANT& v, Bstr& out) {
    VARIANT converted;
    VariantInit(&converted);
    HRESULT hr = ChangeType(&converted, &v, 0, VT_BSTR);
    if (FAILED(hr)) return hr;
    out.Attach(converted.bstrVal);
    return S_OK;
}

}  // namespace com
