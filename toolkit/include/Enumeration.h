// Enumeration lists: a one-dimensional VT_ARRAY|VT_BSTR of entries made of
// a number, a semicolon and a text ("3;Retry", "0x1F;Hex", "-5;Minus").
#pragma once

#include <windows.h>
#include <oleauto.h>

HRESULT GetEnumerationCount(VARIANT list, ULONG* count);
HRESULT GetEnumerationEntry(VARIANT list, ULONG index, LONG* value, BSTR* text);
bool FindEnumerationEntryByText(VARIANT list, BSTR text, ULONG* index, LONG* value);
// The caller frees the text.
bool FindEnumerationEntryByValue(VARIANT list, LONG value, ULONG* index, BSTR* text);
// The texts before the first empty one, from the thread's ANSI code page;
// VT_EMPTY for none.
VARIANT MakeEnumerationList(const char* const* texts);
// One entry, formatted wide: "%ld;%ls".
HRESULT FormatEnumerationEntry(LONG value, BSTR text, BSTR* out);
