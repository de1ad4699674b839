// The toolkit's conversions between VARIANT types, the byte-array text
// form and value comparison. Free functions without state.
#pragma once

#include <windows.h>
#include <oleauto.h>

// dest and src may be the same VARIANT.
HRESULT ChangeVariantType(VARIANT* dest, VARIANT* src, VARTYPE vt, LCID locale, USHORT flags);
// Converts one element (the target is written as fresh storage). Pairs
// without a conversion answer DISP_E_TYPEMISMATCH; the VARIANT target refuses
// the narrow scalar sources with E_INVALIDARG.
HRESULT ConvertElement(void* source, void* target, VARTYPE sourceType, VARTYPE targetType, LCID locale,
                       ULONG flags);
// A new array with the source's dimensions and bounds; *out is null on failure.
HRESULT ConvertArray(SAFEARRAY* source, SAFEARRAY** out, VARTYPE sourceType, VARTYPE targetType);

// Two upper-case hexadecimal digits per byte.
HRESULT ByteArrayToHexString(VARIANT* bytes, BSTR* out, bool lenient);
HRESULT HexStringToByteArray(VARIANT* out, BSTR text, bool emptyAsArray);

bool VariantEquals(VARIANT a, VARIANT b);

// The end of building an array: on success out takes it as
// VT_ARRAY | elementType, otherwise the array is destroyed and hr returned.
HRESULT HandOverArray(HRESULT hr, SAFEARRAY* array, VARTYPE elementType, VARIANT* out);
