// Owner of a VARIANT (layout-compatible with VARIANT). Copies are deep;
// a failed copy leaves VT_ERROR with the HRESULT and raises it.
#pragma once

#include <windows.h>
#include <oleauto.h>

#include <cstring>
#include <utility>

#include "Bstr.h"
#include "ComError.h"

namespace com {

class Variant : public tagVARIANT {
public:
    Variant() noexcept { VariantInit(this); }
    Variant(const VARIANT& v) {  // NOLINT: implicit like the VARIANT it copies
        VariantInit(this);
        CopyOrThrow(&v);
    }
    Variant(const Variant& v) : Variant(static_cast<const VARIANT&>(v)) {}
    Variant(Variant&& v) noexcept {
        std::memcpy(static_cast<VARIANT*>(this), static_cast<VARIANT*>(&v), sizeof(VARIANT));
        VariantInit(&v);
    }
    Variant(int value) noexcept { Init(VT_I4).lVal = value; }
    Variant(long value) noexcept { Init(VT_I4).lVal = value; }
    Variant(unsigned int value) noexcept { Init(VT_UI4).ulVal = value; }
    Variant(unsigned long value) noexcept { Init(VT_UI4).ulVal = value; }
    Variant(short value) noexcept { Init(VT_I2).iVal = value; }
    Variant(unsigned short value) noexcept { Init(VT_UI2).uiVal = value; }
    Variant(unsigned char value) noexcept { Init(VT_UI1).bVal = value; }
    Variant(bool value) noexcept { Init(VT_BOOL).boolVal = value ? VARIANT_TRUE : VARIANT_FALSE; }
    Variant(double value) noexcept { Init(VT_R8).dblVal = value; }
    Variant(float value) noexcept { Init(VT_R4).fltVal = value; }
    // A copy of the text as VT_BSTR (null gives a null BSTR).
    Variant(const wchar_t* text) {
        VariantInit(this);
        bstrVal = Bstr(text).Detach();
        vt = VT_BSTR;
    }
    // A BSTR is copied whole (not as a NUL-terminated text).
    Variant(BSTR) = delete;
    ~Variant() { VariantClear(this); }

    Variant& operator=(const Variant& v) { return *this = static_cast<const VARIANT&>(v); }
    Variant& operator=(const VARIANT& v) {
        if (&v != static_cast<VARIANT*>(this)) {
            Variant copy(v);
            Swap(copy);
        }
        return *this;
    }
    Variant& operator=(Variant&& v) noexcept {
        if (&v != this) {
            Variant tmp(std::move(v));
            Swap(tmp);
        }
        return *this;
    }

    HRESULT Clear() noexcept { return VariantClear(this); }
    HRESULT Copy(const VARIANT* src) noexcept { return VariantCopy(this, const_cast<VARIANT*>(src)); }
    // Takes over src (which becomes VT_EMPTY).
    HRESULT Attach(VARIANT* src) noexcept {
        if (src == nullptr) return E_POINTER;
        HRESULT hr = VariantClear(this);
        if (FAILED(hr)) return hr;
        std::memcpy(static_cast<VARIANT*>(this), src, sizeof(VARIANT));
        src->vt = VT_EMPTY;
        return S_OK;
    }
    // Hands the value over to dest (whose old value is cleared).
    HRESULT Detach(VARIANT* dest) noexcept {
        if (dest == nullptr) return E_POINTER;
        HRESULT hr = VariantClear(dest);
        if (FAILED(hr)) return hr;
        std::memcpy(dest, static_cast<VARIANT*>(this), sizeof(VARIANT));
        vt = VT_EMPTY;
        return S_OK;
    }
    // Clears the value and hands out the VARIANT for an out-parameter.
    VARIANT* Out() noexcept {
        VariantClear(this);
        return this;
    }
    void Swap(Variant& o) noexcept {
        VARIANT t;
        std::memcpy(&t, static_cast<VARIANT*>(this), sizeof(VARIANT));
        std::memcpy(static_cast<VARIANT*>(this), static_cast<VARIANT*>(&o), sizeof(VARIANT));
        std::memcpy(static_cast<VARIANT*>(&o), &t, sizeof(VARIANT));
    }

private:
    // An empty value of the given type, for the constructor to fill in.
    VARIANT& Init(VARTYPE type) noexcept {
        VariantInit(this);
        vt = type;
        return *this;
    }
    void CopyOrThrow(const VARIANT* src) {
        HRESULT hr = VariantCopy(this, const_cast<VARIANT*>(src));
        if (FAILED(hr)) {
            vt = VT_ERROR;
            scode = hr;
            Throw(hr);
        }
    }
};

static_assert(sizeof(Variant) == sizeof(VARIANT));

}  // namespace com
