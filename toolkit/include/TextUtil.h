// Text utilities and FDT name tables.
#pragma once

#include <windows.h>
#include <oleauto.h>

#include <cstddef>

// printf into a new BSTR (the previous content of *out is not freed); the
// buffer grows up to 0x80000 characters. %s takes a wide text.
HRESULT FormatBSTR(BSTR* out, const wchar_t* format, ...);
HRESULT FormatBSTRV(BSTR* out, const wchar_t* format, va_list args);

// FDT operation phase and application id names.
HRESULT OperationPhaseFromString(const wchar_t* text, LONG* value);
HRESULT ApplicationIdFromString(const wchar_t* text, LONG* value);

// Removes every character of the set from the text.
HRESULT RemoveCharacters(BSTR* text, const wchar_t* set);

// An owned buffer of `count` uninitialised elements.
template <class T>
class CAutoVector {
public:
    explicit CAutoVector(size_t count) : data_(new T[count]), count_(count) {}
    CAutoVector(const CAutoVector&) = delete;
    CAutoVector& operator=(const CAutoVector&) = delete;
    virtual ~CAutoVector() { delete[] data_; }

    T* get() const { return data_; }
    operator T*() const { return data_; }
    size_t size() const { return count_; }

private:
    T* data_;
    size_t count_;
};

// Four VARIANTs initialised and cleared together.
void InitVariantQuad(VARIANT quad[4]);
void ClearVariantQuad(VARIANT quad[4]);
