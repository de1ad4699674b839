/*
 * Reads, searches and builds lists of numbered texts held as a VARIANT with a one-dimensional
 * array of strings, one "number;text" string for each entry. The count and entry getters check the
 * array afresh on each call, and both searches walk the list through them, so an entry is parsed
 * again each time it is visited. Building a list copies the given strings unparsed; the formatter
 * makes a single entry in the decimal form that the parser reads back.
 */
#include "Enumeration.h"

#include <cstdint>

#include "../../platform/com/Bstr.h"
#include "TextUtil.h"

namespace {

// The type must match exactly, so a by-reference variant or an array of variants is refused. The
// array handed back still belongs to the variant and must not be destroyed by the caller.
HRESULT CheckList(const VARIANT& list, SAFEARRAY*& array) {
    if (list.vt != (VT_ARRAY | VT_BSTR)) return E_INVALIDARG;
    array = list.parray;
    if (array == nullptr) return E_UNEXPECTED;
    if (SafeArrayGetDim(array) != 1) return E_INVALIDARG;
    return S_OK;
}

// "12;Twelve", "x1F;Hex", "-5;Minus": the number before the semicolon
// (hexadecimal after an x), the text after it.
void ParseEntry(BSTR entry, LONG& value, com::Bstr& text) {
    UINT length = SysStringLen(entry);
    UINT start = 0, semicolon = length;
    unsigned base = 10;
    bool found = false;
    for (UINT i = 0; i < length; ++i) {
        if (entry[i] == L';') {
            semicolon = i;
            found = true;
            break;
        }
        // Whichever comes first, the x or the semicolon, decides the base: "12;x" stays decimal
        // because the scan stops at the semicolon. Digits start after the x, so anything before
        // it, even a minus, is ignored.
        if (entry[i] == L'x' || entry[i] == L'X') {
            start = i + 1;
            base = 16;
            for (UINT j = start; j < length; ++j)
                if (entry[j] == L';') {
                    semicolon = j;
                    break;
                }
            found = true;
            break;
        }
    }
    value = 0;
    // An entry with neither a semicolon nor an x, such as "Twelve", yields 0 and an empty text
    // instead of an error.
    if (!found) {
        text = com::Bstr(L"");
        return;
    }
    uint32_t magnitude = 0;  // wraps instead of overflowing
    bool negative = false;
    for (UINT i = start; i < semicolon; ++i) {
        wchar_t c = entry[i];
        unsigned digit;
        if (c == L'-') {
            negative = !negative;
            continue;
        }
        if (c >= L'0' && c <= L'9') digit = c - L'0';
        else if (base == 16 && c >= L'A' && c <= L'F') digit = c - L'A' + 10;
        else if (base == 16 && c >= L'a' && c <= L'f') digit = c - L'a' + 10;
        else digit = static_cast<uint32_t>(c) - L'0';  // any other character counts as a digit too
        magnitude = magnitude * base + digit;
    }
    if (negative) magnitude = 0u - magnitude;
    value = static_cast<LONG>(magnitude);
    // Later semicolons stay in the text: "1;a;b" gives 1 and "a;b".
    if (semicolon < length) text = com::Bstr(entry + semicolon + 1, length - semicolon - 1);
    else text = com::Bstr(L"");
}

}  // namespace

HRESULT GetEnumerationCount(VARIANT list, ULONG* count) {
    if (count == nullptr) return E_POINTER;
    *count = 0;
    SAFEARRAY* array = nullptr;
    HRESULT hr = CheckList(list, array);
    if (FAILED(hr)) return hr;
    *count = array->rgsabound[0].cElements;
    return S_OK;
}

HRESULT GetEnumerationEntry(VARIANT list, ULONG index, LONG* value, BSTR* text) {
    if (value == nullptr || text == nullptr) return E_POINTER;
    SAFEARRAY* array = nullptr;
    HRESULT hr = CheckList(list, array);
    if (FAILED(hr)) return hr;
    // The index counts from zero within the raw data, whatever lower bound the array declares.
    if (index >= array->rgsabound[0].cElements) return E_UNEXPECTED;
    BSTR* entries = nullptr;
    hr = SafeArrayAccessData(array, reinterpret_cast<void**>(&entries));
    if (FAILED(hr)) return hr;
    // The array is locked here, so an exception must be caught to reach the unlock before
    // returning.
    try {
        com::Bstr parsed;
        ParseEntry(entries[index], *value, parsed);
        *text = parsed.Detach();
    } catch (...) {
        SafeArrayUnaccessData(array);
        return E_OUTOFMEMORY;
    }
    return SafeArrayUnaccessData(array);
}

namespace {

// The first entry for which found(index, value, text) is true; false when
// none is or an entry cannot be read.
template <class Found>
bool FindEnumerationEntry(VARIANT list, Found&& found) {
    ULONG count = 0;
    if (FAILED(GetEnumerationCount(list, &count))) return false;
    for (ULONG i = 0; i < count; ++i) {
        LONG v = 0;
        // Constructed anew for each entry, which lets the callback detach the text without
        // affecting the next round.
        com::Bstr t;
        if (FAILED(GetEnumerationEntry(list, i, &v, t.Out()))) return false;
        if (found(i, v, t)) return true;
    }
    return false;
}

}  // namespace

// Compares under the user's locale without ignoring case. Either output may be null, and both keep
// their old contents when nothing matches.
bool FindEnumerationEntryByText(VARIANT list, BSTR text, ULONG* index, LONG* value) {
    return FindEnumerationEntry(list, [&](ULONG i, LONG v, com::Bstr& t) {
        if (VarBstrCmp(t, text, LOCALE_USER_DEFAULT, 0) != VARCMP_EQ) return false;
        if (index) *index = i;
        if (value) *value = v;
        return true;
    });
}

// With duplicate values the lowest index wins. A text handed out belongs to the caller, who frees
// it.
bool FindEnumerationEntryByValue(VARIANT list, LONG value, ULONG* index, BSTR* text) {
    return FindEnumerationEntry(list, [&](ULONG i, LONG v, com::Bstr& t) {
        if (v != value) return false;
        if (index) *index = i;
        if (text) *text = t.Detach();
        return true;
    });
}

// The input ends at a null pointer or at an empty string. No entries, or a failure on the way,
// gives VT_EMPTY.
VARIANT MakeEnumerationList(const char* const* texts) {
    VARIANT result;
    VariantInit(&result);
    if (texts == nullptr) return result;
    ULONG count = 0;
    while (texts[count] != nullptr && texts[count][0] != '\0') ++count;
    if (count == 0) return result;
    SAFEARRAY* array = SafeArrayCreateVector(VT_BSTR, 0, count);
    if (array == nullptr) return result;
    try {
        for (LONG i = 0; i < static_cast<LONG>(count); ++i) {
            com::Bstr wide = com::Bstr::FromAnsi(texts[i]);
            // SafeArrayPutElement stores its own copy of the string, so the temporary may be
            // released after each round.
            if (FAILED(SafeArrayPutElement(array, &i, wide.get()))) {
                SafeArrayDestroy(array);
                return result;
            }
        }
    } catch (...) {
        SafeArrayDestroy(array);
        return result;
    }
    // The type is set last, so the early returns hand back an empty variant and not a pointer to a
    // destroyed array.
    result.vt = VT_ARRAY | VT_BSTR;
    result.parray = array;
    return result;
}

// 12 and "Twelve" give "12;Twelve"; a null text gives "12;".
HRESULT FormatEnumerationEntry(LONG value, BSTR text, BSTR* out) {
    if (out == nullptr) return E_POINTER;
    return FormatBSTR(out, L"%ld;%ls", value, text ? text : L"");
}
