/*
 * Formats and filters BSTR text, translates two fixed sets of names into numbers, and sets up or
 * clears VARIANTs in groups of four. The variadic formatter only wraps the va_list one, which owns
 * the retry loop. Both name lookups share one template over a static table. A BSTR stored through
 * an out parameter belongs to the caller.
 */
#include "TextUtil.h"

#include <cstdarg>
#include <cstdio>
#include <cwchar>
#include <memory>
#include <new>
#include <string>

#include "../../platform/com/ComError.h"


namespace {

constexpr size_t kMaxChars = 0x80000;

}  // namespace

HRESULT FormatBSTRV(BSTR* out, const wchar_t* format, va_list args) {
    if (out == nullptr) return E_POINTER;
    if (format == nullptr) return E_INVALIDARG;
    size_t formatLength = wcslen(format);
    // The extra room doubles on each try: a format of 10 characters gets a buffer of 522, then
    // 1034, then 2058. A result that fills the buffer exactly is tried again too, since n must
    // stay below size.
    for (size_t added = 512;; added *= 2) {
        size_t wanted = formatLength + added;
        size_t size = wanted < kMaxChars ? wanted : kMaxChars;
        std::unique_ptr<wchar_t[]> buffer(new (std::nothrow) wchar_t[size]);
        if (!buffer) return E_OUTOFMEMORY;
        va_list copy;
        // Formatting consumes a va_list, so each try works on a copy and args stays usable for the
        // next one.
        va_copy(copy, args);
        int n = _vsnwprintf(buffer.get(), size, format, copy);
        va_end(copy);
        if (n >= 0 && static_cast<size_t>(n) < size) {
            BSTR text = SysAllocStringLen(buffer.get(), static_cast<UINT>(n));
            if (text == nullptr) com::Throw(E_OUTOFMEMORY);
            *out = text;
            return S_OK;
        }
        // This try already had the largest buffer allowed, so another could not succeed.
        if (wanted >= kMaxChars) return E_FAIL;
    }
}

HRESULT FormatBSTR(BSTR* out, const wchar_t* format, ...) {
    va_list args;
    va_start(args, format);
    HRESULT hr = FormatBSTRV(out, format, args);
    va_end(args);
    return hr;
}

namespace {

struct Name {
    const wchar_t* text;
    LONG value;
};

// Names must match exactly, including case. On a miss *value keeps its old content.
template <size_t N>
HRESULT Lookup(const Name (&table)[N], const wchar_t* text, LONG* value) {
    if (value == nullptr) return E_POINTER;
    if (text == nullptr) return E_FAIL;
    for (const Name& name : table)
        if (wcscmp(name.text, text) == 0) {
            *value = name.value;
            return S_OK;
        }
    return E_FAIL;
}

const Name kOperationPhases[] = {
    {L"notSupported", 0}, {L"engineering", 1}, {L"commissioning", 2}, {L"runtime", 4}, {L"service", 8},
};

const Name kApplicationIds[] = {
    {L"fdtAdjustSetValue", 1},       {L"fdtAssetManagement", 2},     {L"fdtAuditTrail", 3},
    {L"fdtConfiguration", 4},        {L"fdtDiagnosis", 5},           {L"fdtForce", 6},
    {L"fdtManagement", 7},           {L"fdtObserve", 8},             {L"fdtOfflineCompare", 9},
    {L"fdtOfflineParameterize", 10}, {L"fdtOnlineCompare", 11},      {L"fdtOnlineParameterize", 12},
};

}  // namespace

HRESULT OperationPhaseFromString(const wchar_t* text, LONG* value) { return Lookup(kOperationPhases, text, value); }

HRESULT ApplicationIdFromString(const wchar_t* text, LONG* value) { return Lookup(kApplicationIds, text, value); }

// The old string is freed only once its replacement exists, so a failed allocation leaves *text as
// it was.
HRESULT RemoveCharacters(BSTR* text, const wchar_t* set) {
    if (text == nullptr) return E_POINTER;
    if (set == nullptr || *text == nullptr) return S_OK;
    UINT length = SysStringLen(*text);
    if (length == 0) return S_OK;
    std::wstring kept;
    try {
        kept.reserve(length);
        // wcschr also finds the terminator of set, so embedded nulls are tested separately and
        // kept.
        for (UINT i = 0; i < length; ++i)
            if (wcschr(set, (*text)[i]) == nullptr || (*text)[i] == L'\0') kept.push_back((*text)[i]);
    } catch (const std::bad_alloc&) {
        return E_OUTOFMEMORY;
    }
    BSTR result = SysAllocStringLen(kept.data(), static_cast<UINT>(kept.size()));
    if (result == nullptr) return E_OUTOFMEMORY;
    SysFreeString(*text);
    *text = result;
    return S_OK;
}

void InitVariantQuad(VARIANT quad[4]) {
    for (int i = 0; i < 4; ++i) VariantInit(&quad[i]);
}

void ClearVariantQuad(VARIANT quad[4]) {
    for (int i = 0; i < 4; ++i) VariantClear(&quad[i]);
}
