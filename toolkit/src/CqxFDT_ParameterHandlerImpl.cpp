// Owner-independent parts of the parameter handler.
#include "CqxFDT_ParameterHandlerImplCore.h"

#include <cstdio>
#include <cwchar>
#include <string>
#include <vector>

#include "../../platform/com/Bstr.h"
#include "../../platform/com/ComGuard.h"
#include "../../platform/com/ComPtr.h"
#include "../../platform/com/Variant.h"
#include "../../platform/com/VariantChange.h"
#include "Enumeration.h"
#include "ParameterHandlerInternal.h"
#include "TextUtil.h"
#include "VariantConvert.h"
#include "XmlHelpers.h"

namespace paramhandler {

namespace {

// Pairs a type code with its spelling. VarTypeFromName takes the first table name that occurs in a
// text, so a name that contains another must stand before it: VT_BLOB_OBJECT before VT_BLOB,
// VT_STREAMED_OBJECT before VT_STREAM.
struct TypeName {
    VARTYPE vt;
    const wchar_t* name;
};

// In the order in which names are sought in a text.
constexpr TypeName kTypeNames[] = {
    {VT_EMPTY, L"VT_EMPTY"}, {VT_NULL, L"VT_NULL"}, {VT_I2, L"VT_I2"}, {VT_I4, L"VT_I4"},
    {VT_I8, L"VT_I8"}, {VT_UI2, L"VT_UI2"}, {VT_UI4, L"VT_UI4"}, {VT_UI8, L"VT_UI8"},
    {VT_R4, L"VT_R4"}, {VT_R8, L"VT_R8"}, {VT_CY, L"VT_CY"}, {VT_DATE, L"VT_DATE"},
    {VT_BSTR, L"VT_BSTR"}, {VT_ERROR, L"VT_ERROR"}, {VT_BOOL, L"VT_BOOL"}, {VT_VARIANT, L"VT_VARIANT"},
    {VT_DECIMAL, L"VT_DECIMAL"}, {VT_I1, L"VT_I1"}, {VT_UI1, L"VT_UI1"}, {VT_INT, L"VT_INT"},
    {VT_UINT, L"VT_UINT"}, {VT_VOID, L"VT_VOID"}, {VT_SAFEARRAY, L"VT_SAFEARRAY"},
    {VT_USERDEFINED, L"VT_USERDEFINED"}, {VT_LPSTR, L"VT_LPSTR"}, {VT_LPWSTR, L"VT_LPWSTR"},
    {VT_RECORD, L"VT_RECORD"}, {VT_FILETIME, L"VT_FILETIME"}, {VT_STREAMED_OBJECT, L"VT_STREAMED_OBJECT"},
    {VT_BLOB_OBJECT, L"VT_BLOB_OBJECT"}, {VT_BLOB, L"VT_BLOB"}, {VT_STREAM, L"VT_STREAM"},
    {VT_STORAGE, L"VT_STORAGE"}, {VT_CF, L"VT_CF"}, {VT_CLSID, L"VT_CLSID"},
};

// Allocates by length, so an empty text still gives a BSTR of length zero and a null result can
// only mean that memory ran out. The caller frees the result.
HRESULT NewBstr(const std::wstring& text, BSTR* out) {
    *out = SysAllocStringLen(text.data(), static_cast<UINT>(text.size()));
    return *out == nullptr ? E_OUTOFMEMORY : S_OK;
}

// Formats into a fixed buffer of 511 characters plus the terminator. A longer result is not cut
// off but comes back empty, because _vsnwprintf then returns a negative count. The longest number,
// a double near 1.8e308 under %lf, needs about 316 characters and fits.
std::wstring Format(const wchar_t* format, ...) {
    wchar_t buffer[512];
    va_list args;
    va_start(args, format);
    int n = _vsnwprintf(buffer, 511, format, args);
    va_end(args);
    if (n < 0) n = 0;
    buffer[n > 511 ? 511 : n] = L'\0';
    return buffer;
}

com::Variant TextVariant(const char* text) {
    com::Variant v;
    v.vt = VT_BSTR;
    v.bstrVal = com::Bstr::FromAnsi(text).Detach();
    return v;
}

// A definition text as a value of the type; false when it does not convert.
bool TextToVariant(BSTR text, VARTYPE vt, com::Variant& out) {
    out.Clear();
    // Byte arrays are written as hex digits in a definition and take their own parser; the other
    // types go through the general variant conversion.
    if (vt == (VT_ARRAY | VT_UI1)) return SUCCEEDED(HexStringToByteArray(&out, text, true));
    com::Variant source;
    source.vt = VT_BSTR;
    source.bstrVal = com::Bstr::Copy(text);
    HRESULT hr = ChangeVariantType(&out, &source, vt, LOCALE_USER_DEFAULT, 0);
    // The resulting type is tested as well as the HRESULT, and a failed conversion leaves out
    // empty, so callers never see a value of some other type.
    if (FAILED(hr) || out.vt != vt) {
        out.Clear();
        return false;
    }
    return true;
}

// Converts a limit or value given as a double to the parameter's type. If that fails, out keeps
// the plain double instead of going empty, so the record still shows the number while the caller
// flags it.
bool NumberToVariant(double number, VARTYPE vt, com::Variant& out) {
    com::Variant source(number);
    HRESULT hr = ChangeVariantType(&out, &source, vt, LOCALE_USER_DEFAULT, 0);
    if (FAILED(hr) || out.vt != vt) {
        out = source;
        return false;
    }
    return true;
}

// Without texts this returns VT_EMPTY, which EnumCheck and BitSetCheck later reject as not being a
// VT_ARRAY | VT_BSTR list.
VARIANT TakeEnumList(const char* const* texts) {
    if (texts == nullptr) {
        VARIANT v;
        VariantInit(&v);
        return v;
    }
    return MakeEnumerationList(texts);
}

// The common last step of both Define functions: turns the remaining texts of the definition into
// variants and strings, assembles the record and adds it to the target collection. Limits, values
// and flags arrive finished and are not examined again here.
void Build(const ParameterDefinition& d, const VARIANT& address, const com::Bstr& name, const VARIANT& lower,
           const VARIANT& upper, const VARIANT& def, const VARIANT& value, ULONG flags) {
    com::Variant enumList;
    VARIANT list = TakeEnumList(d.enumTexts);
    enumList.Attach(&list);
    com::Variant number;
    // A number of 0 counts as not given and leaves the variant empty.
    if (d.numberWord != 0) number = com::Variant(static_cast<unsigned long>(d.numberWord));
    com::Variant expression = TextVariant(d.expression);
    com::Variant extra = TextVariant(d.extraValue);
    com::Variant privateProps = TextVariant(d.privateProperties);
    com::Bstr unit = com::Bstr::FromAnsi(d.unit);
    com::Bstr description = com::Bstr::FromAnsi(d.description);
    com::Bstr label = com::Bstr::FromAnsi(d.label);
    // The arguments are matched by position. The hooks go in as 5, 1, 3, 6, 2, 4, not in numeric
    // order, so check the constructor before moving any of them.
    ParInfo info(d.parClass, d.id, address, name, d.nameResId, d.valueType, lower, upper, def, value, d.persistent,
                 flags, d.accessLevel, d.secondLevel, unit, d.optionWord, description, d.checkKind, enumList, number,
                 expression, d.hook5, d.hook1, d.hook3, d.hook6, d.hook2, d.hook4, label, d.spare, extra,
                 privateProps);
    // Without a target the record is built and then dropped, with no error.
    if (d.target != nullptr) AddParameterInfo(*d.target, info);
}

com::Variant MakeAddress(const ParameterDefinition& d, const com::Bstr& name, const TraceSink& trace) {
    // -1 is how a definition says it has no address: left empty, nothing to report.
    if (d.address == -1) return com::Variant();
    com::Variant address(static_cast<long>(d.address));
    HRESULT hr = com::ChangeType(&address, &address, 0, VT_UI4);
    // A failed conversion does not stop the definition: the parameter is still added with an empty
    // address, and the trace is the only sign of it.
    if (FAILED(hr)) {
        address.Clear();
        if (trace) {
            std::wstring text = Format(L"Init parameter %ls: address change type returns %d",
                                       name ? static_cast<const wchar_t*>(name) : L"", static_cast<int>(hr));
            trace(text.c_str());
        }
    }
    return address;
}

}  // namespace

// On failure out is left untouched, so the caller must test the result before using it.
HRESULT ToUI4(const VARIANT& v, ULONG* out) {
    com::Variant converted;
    HRESULT hr = com::ChangeType(&converted, &v, 0, VT_UI4);
    if (FAILED(hr)) return hr;
    if (converted.vt != VT_UI4) return E_FAIL;
    *out = converted.ulVal;
    return S_OK;
}

// Spells a type code as its base name followed by the modifiers. For example 0x2011 splits into
// base 0x11 and the array bit and gives "VT_UI1 | VT_ARRAY". A base outside the table, such as 9,
// gives "Unknown (9)". VT_BYREF is masked off and leaves no trace in the text.
HRESULT VarTypeToName(VARTYPE vt, BSTR* name) {
    if (name == nullptr) return E_POINTER;
    std::wstring text;
    const VARTYPE base = vt & 0x0FFF;
    for (const TypeName& t : kTypeNames)
        if (t.vt == base) text = t.name;
    if (text.empty()) text = Format(L"Unknown (%d)", static_cast<int>(base));
    if (vt & VT_VECTOR) text += L" | VT_VECTOR";
    if (vt & VT_ARRAY) text += L" | VT_ARRAY";
    if (vt & VT_RESERVED) text += L" | VT_RESERVED";
    return NewBstr(text, name);
}

// Reads a type back by searching for names anywhere in the text, so the order of the parts and the
// spaces between them do not matter. A null text or one without a known name gives type 0 with
// S_OK; callers cannot tell this from VT_EMPTY by the result code.
HRESULT VarTypeFromName(const wchar_t* text, VARTYPE* vt) {
    if (vt == nullptr) return E_POINTER;
    *vt = 0;
    if (text == nullptr) return S_OK;
    for (const TypeName& t : kTypeNames) {
        if (std::wcsstr(text, t.name) != nullptr) {
            *vt = t.vt;
            break;
        }
    }
    // Modifiers are looked for separately from the base name and added to it: "VT_UI1 | VT_ARRAY"
    // first yields 0x11, then 0x2011.
    if (std::wcsstr(text, L"VT_VECTOR")) *vt |= VT_VECTOR;
    if (std::wcsstr(text, L"VT_ARRAY")) *vt |= VT_ARRAY;
    if (std::wcsstr(text, L"VT_RESERVED")) *vt |= VT_RESERVED;
    return S_OK;
}

// Gives the plain form of a value, which WritePrivateProperty stores as the value attribute.
// Empty, null and void values become an empty string, and types without a case become "...". The
// caller frees the text.
HRESULT VariantToText(const VARIANT& v, BSTR* text) {
    if (text == nullptr) return E_POINTER;
    *text = nullptr;
    std::wstring s;
    switch (v.vt) {
    case VT_EMPTY:
    case VT_NULL:
    case VT_VOID: break;
    case VT_I2: s = Format(L"%i", static_cast<int>(v.iVal)); break;
    case VT_I1: s = Format(L"%i", static_cast<int>(v.cVal)); break;
    case VT_I4: s = Format(L"%li", static_cast<long>(v.lVal)); break;
    case VT_INT: s = Format(L"%li", static_cast<long>(v.intVal)); break;
    case VT_UI1: s = Format(L"%u", static_cast<unsigned>(v.bVal)); break;
    case VT_UI2: s = Format(L"%u", static_cast<unsigned>(v.uiVal)); break;
    case VT_UI4: s = Format(L"%lu", static_cast<unsigned long>(v.ulVal)); break;
    case VT_UINT: s = Format(L"%lu", static_cast<unsigned long>(v.uintVal)); break;
    // Both floating types print in fixed notation with six decimals, so 0.5 becomes "0.500000".
    case VT_R4: s = Format(L"%f", static_cast<double>(v.fltVal)); break;
    case VT_R8: s = Format(L"%lf", v.dblVal); break;
    case VT_BSTR:
        if (v.bstrVal != nullptr) s.assign(v.bstrVal, SysStringLen(v.bstrVal));
        break;
    case VT_ERROR: s = Format(L"0x%08X", static_cast<unsigned>(v.scode)); break;
    // Only VARIANT_TRUE, which is -1, reads as "True"; a boolVal of 1 gives "False".
    case VT_BOOL: s = v.boolVal == VARIANT_TRUE ? L"True" : L"False"; break;
    case VT_ARRAY | VT_UI1: {
        BSTR hex = nullptr;
        // The hex text is handed to the caller as it is. If the conversion fails, the result is an
        // empty string with S_OK.
        if (SUCCEEDED(ByteArrayToHexString(const_cast<VARIANT*>(&v), &hex, true)) && hex != nullptr) {
            *text = hex;
            return S_OK;
        }
        SysFreeString(hex);
        break;
    }
    default: s = L"..."; break;
    }
    return NewBstr(s, text);
}

// Narrow-character form of VariantToText in the thread's code page. A text that does not fit is
// not shortened: the buffer stays an empty string and the result is still S_OK.
HRESULT VariantToNarrowText(const VARIANT& v, char* buffer, size_t size) {
    if (buffer == nullptr) return E_POINTER;
    // A size of 0 is read as 260, so a caller that passes 0 must own at least that many bytes.
    if (size == 0) size = 260;
    buffer[0] = '\0';
    com::Bstr text;
    HRESULT hr = VariantToText(v, text.Out());
    if (FAILED(hr)) return hr;
    int length = static_cast<int>(text.Length());
    if (length == 0) return S_OK;
    int n = WideCharToMultiByte(CP_THREAD_ACP, 0, text, length, nullptr, 0, nullptr, nullptr);
    if (n <= 0) return S_OK;
    // Strictly less, to leave room for the terminator: a text of 10 bytes needs a size of 11. The
    // first conversion call only measures, and since the length is passed explicitly, no
    // terminator is counted or written by the API.
    if (static_cast<size_t>(n) < size) {
        WideCharToMultiByte(CP_THREAD_ACP, 0, text, length, buffer, n, nullptr, nullptr);
        buffer[n] = '\0';
    }
    return S_OK;
}

// Form of a value meant for people, unlike VariantToText: an empty variant reads "Not
// Initialized", and arrays are listed element by element. A value that cannot become a string,
// such as VT_NULL, gives an empty text with S_OK. With escape set, the text is prepared for use in
// an XML attribute.
HRESULT VariantToDisplayText(const VARIANT& v, BSTR* text, bool escape) {
    if (text == nullptr) return E_POINTER;
    *text = nullptr;
    if (v.vt == VT_EMPTY) return NewBstr(L"Not Initialized", text);
    if (v.vt & VT_ARRAY) return ArrayToDisplayText(v, text, escape);
    com::Variant converted;
    if (FAILED(VariantChangeType(&converted, const_cast<VARIANT*>(&v), 0, VT_BSTR)) || converted.vt != VT_BSTR)
        return NewBstr(L"", text);
    if (!escape) {
        *text = converted.bstrVal;
        // The string now belongs to the caller; marking the variant empty keeps its destructor
        // from freeing it.
        converted.vt = VT_EMPTY;
        return S_OK;
    }
    return EscapeXMLAttributeValue(converted.bstrVal ? converted.bstrVal : L"", text);
}

// Lists the elements between brackets, each after a space: the bytes 1, 2 and 3 give "[ 1 2 3 ]",
// and an array without elements gives "[ ]". Elements that are variants go back through
// VariantToDisplayText, so nested arrays appear as nested brackets.
HRESULT ArrayToDisplayText(const VARIANT& array, BSTR* text, bool escape) {
    if (text == nullptr) return E_POINTER;
    *text = nullptr;
    return com::ComGuard([&]() -> HRESULT {
        std::wstring out = L"[";
        // A by-reference variant holds a pointer to the array pointer, so one more step is needed,
        // and either level may be null. A null array is shown as an empty list.
        SAFEARRAY* sa = (array.vt & VT_BYREF) ? (array.pparray ? *array.pparray : nullptr) : array.parray;
        const VARTYPE element = array.vt & ~(VT_ARRAY | VT_BYREF);
        const UINT dims = sa != nullptr ? SafeArrayGetDim(sa) : 0;
        if (dims >= 1) {
            // Indices run from the last dimension (index 0) to the first;
            // the other dimensions stay at their lower bounds.
            std::vector<LONG> index(dims);
            for (UINT d = 1; d <= dims; ++d) SafeArrayGetLBound(sa, d, &index[dims - d]);
            // These starting bounds describe an empty range, so the loop does nothing if the
            // bounds cannot be read.
            LONG lower = 0, upper = -1;
            SafeArrayGetLBound(sa, 1, &lower);
            SafeArrayGetUBound(sa, 1, &upper);
            for (LONG i = lower; i <= upper; ++i) {
                index[dims - 1] = i;
                std::wstring item;
                switch (element) {
                case VT_NULL: item = L"NULL"; break;
                case VT_UI1: {
                    BYTE b = 0;
                    if (FAILED(SafeArrayGetElement(sa, index.data(), &b))) return E_FAIL;
                    item = Format(L"%u", static_cast<unsigned>(b));
                    break;
                }
                case VT_BSTR: {
                    com::Bstr b;
                    if (FAILED(SafeArrayGetElement(sa, index.data(), b.Out()))) return E_FAIL;
                    if (escape) {
                        com::Bstr e;
                        HRESULT hr = EscapeXMLAttributeValue(b ? static_cast<const wchar_t*>(b) : L"", e.Out());
                        if (FAILED(hr)) return hr;
                        item.assign(e.View());
                    } else {
                        item.assign(b.View());
                    }
                    break;
                }
                case VT_VARIANT: {
                    com::Variant v;
                    if (FAILED(SafeArrayGetElement(sa, index.data(), &v))) return E_FAIL;
                    com::Bstr t;
                    HRESULT hr = VariantToDisplayText(v, t.Out(), escape);
                    if (FAILED(hr)) return hr;
                    item.assign(t.View());
                    break;
                }
                // The placeholder is written once for each element, so the number of entries still
                // shows the array's length.
                default: item = L"unsupported type"; break;
                }
                out += L" " + item;
            }
        }
        out += L" ]";
        return NewBstr(out, text);
    });
}

// Compares a stored type text with one made by VarTypeToName, ignoring spaces. A single name must
// be equal. For two parts the order is free: stored "VT_ARRAY|VT_UI1" matches "VT_UI1 | VT_ARRAY",
// since each side's parts are found in the other. Only the first two parts of a longer text are
// looked at.
bool TypeTextsMatch(BSTR stored, BSTR name) {
    auto strip = [](BSTR b) {
        std::wstring s;
        if (b != nullptr)
            for (UINT i = 0; i < SysStringLen(b); ++i)
                if (b[i] != L' ') s += b[i];
        return s;
    };
    // Must only be called on a text that contains a bar. Without one, npos + 1 wraps to 0 and the
    // whole text would come back as both parts.
    auto parts = [](const std::wstring& s, std::wstring& a, std::wstring& b) {
        size_t bar = s.find(L'|');
        a = s.substr(0, bar);
        size_t next = s.find(L'|', bar + 1);
        b = s.substr(bar + 1, next == std::wstring::npos ? std::wstring::npos : next - bar - 1);
        return !b.empty();
    };
    std::wstring s, n;
    try {
        s = strip(stored);
        n = strip(name);
    } catch (...) {
        return false;
    }
    if (s.find(L'|') == std::wstring::npos) return s == n;
    std::wstring s1, s2, n1, n2;
    // A stored text that ends in its bar has an empty second part and never matches.
    if (!parts(s, s1, s2)) return false;
    if (n.find(s1) == std::wstring::npos || n.find(s2) == std::wstring::npos) return false;
    if (n.find(L'|') == std::wstring::npos) return false;
    if (!parts(n, n1, n2)) return false;
    return s.find(n1) != std::wstring::npos && s.find(n2) != std::wstring::npos;
}

// Packs a pair as a VT_VARIANT array of two elements, the id as VT_UI4 at index 0 and a copy of
// the value at index 1.
HRESULT PackIdAndValue(ULONG id, const VARIANT& value, VARIANT* out) {
    if (out == nullptr) return E_POINTER;
    VariantInit(out);
    SAFEARRAY* array = SafeArrayCreateVector(VT_VARIANT, 0, 2);
    if (array == nullptr) return E_OUTOFMEMORY;
    VARIANT* items = nullptr;
    HRESULT hr = SafeArrayAccessData(array, reinterpret_cast<void**>(&items));
    if (SUCCEEDED(hr)) {
        items[0].vt = VT_UI4;
        items[0].ulVal = id;
        // The new array's elements start out zeroed, that is VT_EMPTY, which VariantCopy needs
        // because it clears its destination first.
        hr = VariantCopy(&items[1], const_cast<VARIANT*>(&value));
        // Released even when the copy failed, because a locked SAFEARRAY can be neither resized
        // nor destroyed.
        SafeArrayUnaccessData(array);
    }
    return HandOverArray(hr, array, VT_VARIANT, out);
}

// Field copies ---------------------------------------------------------------

namespace {

// With clearFirst the old value is gone before the copy starts, so source and target must not be
// the same variant, and a failed copy leaves the target empty.
HRESULT CopyVar(VARIANT& target, const VARIANT& source, bool clearFirst) {
    if (clearFirst) {
        HRESULT hr = VariantClear(&target);
        if (FAILED(hr)) return hr;
    }
    return VariantCopy(&target, const_cast<VARIANT*>(&source));
}

// Copies one field between records; get: into a caller's record.
HRESULT CopyField(ULONG bit, ParInfo& to, const ParInfo& from, bool set) {
    // Each field has one mask bit, and the same bits select fields in AttributeField,
    // TakeAttribute and PutAttribute. The id and the hooks have no bit, so they cannot be changed
    // this way. An unknown bit is ignored with S_OK.
    switch (bit) {
    case 0x1: to.parClass = from.parClass; return S_OK;
    case 0x2: return CopyVar(to.address, from.address, set);
    case 0x4: to.name = from.name; return S_OK;
    case 0x8: to.nameResId = from.nameResId; return S_OK;
    case 0x10: to.valueType = from.valueType; return S_OK;
    case 0x20: return CopyVar(to.lowerLimit, from.lowerLimit, set);
    case 0x40: return CopyVar(to.upperLimit, from.upperLimit, set);
    case 0x80: return CopyVar(to.value, from.value, set);
    case 0x100: return CopyVar(to.defaultValue, from.defaultValue, set);
    case 0x200: to.persistent = from.persistent; return S_OK;
    case 0x400: to.accessLevel = from.accessLevel; return S_OK;
    case 0x800: to.secondLevel = from.secondLevel; return S_OK;
    case 0x1000: to.unit = from.unit; return S_OK;
    case 0x2000: to.optionWord = from.optionWord; return S_OK;
    case 0x4000: to.flags = from.flags; return S_OK;
    case 0x8000: to.description = from.description; return S_OK;
    case 0x10000: return CopyVar(to.enumList, from.enumList, set);
    case 0x20000: to.checkKind = from.checkKind; return S_OK;
    case 0x40000: return CopyVar(to.numberWord, from.numberWord, set);
    case 0x80000: return CopyVar(to.expression, from.expression, set);
    case 0x100000: to.label = from.label; return S_OK;
    case 0x200000: return CopyVar(to.deviceValue, from.deviceValue, set);
    case 0x400000: return CopyVar(to.extraValue, from.extraValue, set);
    case 0x800000: return CopyVar(to.privateProperties, from.privateProperties, set);
    default: return S_OK;
    }
}

constexpr ULONG kGetOrder[] = {0x1,    0x2,    0x4,    0x100000, 0x8,     0x10,    0x20000, 0x20,
                               0x40,   0x80,   0x200000, 0x100,  0x200,   0x400,   0x800,   0x1000,
                               0x2000, 0x4000, 0x8000, 0x10000,  0x40000, 0x80000, 0x400000, 0x800000};
// The order shows when a copy fails partway, as the fields before it stay changed. checkKind and
// valueType come last here, so a failed variant copy leaves both as they were. A new field needs
// its bit in both lists as well as in CopyField, or the mask has no effect for it.
constexpr ULONG kSetOrder[] = {0x2,    0x4,    0x100000, 0x8,    0x20,    0x40,    0x80,    0x200000,
                               0x100,  0x4000, 0x1,      0x200,  0x400,   0x800,   0x1000,  0x2000,
                               0x8000, 0x10000, 0x40000, 0x80000, 0x400000, 0x800000, 0x20000, 0x10};

}  // namespace

// Copies the masked fields of one record to the caller's record and leaves its other fields alone.
// An id that is not in the map gives E_INVALIDARG. On a failed copy the target holds a mix of old
// and new fields.
HRESULT GetFields(CParamCollection& map, ULONG id, ULONG mask, ParInfo* target) {
    if (target == nullptr) return E_INVALIDARG;
    auto it = map.m_map.find(id);
    if (it == map.m_map.end()) return E_INVALIDARG;
    return com::ComGuard([&] {
        for (ULONG bit : kGetOrder) {
            if ((mask & bit) == 0) continue;
            HRESULT hr = CopyField(bit, *target, it->second, false);
            if (FAILED(hr)) return hr;
        }
        return S_OK;
    });
}

// Overwrites the masked fields of an existing record; it never adds one. Nothing is validated and
// no flag is adjusted, so a caller that changes the value has to see to the flags itself. The
// source must not be the stored record, because its variants are cleared before copying.
HRESULT SetFields(CParamCollection& map, ULONG id, ULONG mask, const ParInfo& source) {
    auto it = map.m_map.find(id);
    if (it == map.m_map.end()) return E_INVALIDARG;
    return com::ComGuard([&] {
        for (ULONG bit : kSetOrder) {
            if ((mask & bit) == 0) continue;
            HRESULT hr = CopyField(bit, it->second, source, true);
            if (FAILED(hr)) return hr;
        }
        return S_OK;
    });
}

void AddParameterInfo(CParamCollection& map, const ParInfo& info) {
    // try_emplace keeps the record that is already there, so of two definitions with the same id
    // the first wins and the second is dropped silently.
    auto [it, inserted] = map.m_map.try_emplace(info.id, info);
    if (inserted && info.parClass == 1) it->second.flags |= kFlagDevice;
}

// Definitions ----------------------------------------------------------------

void DefineStringParameter(const ParameterDefinition& d, const TraceSink& trace) {
    // Builds a parameter whose limits and values are given as text. A text that does not convert
    // does not stop the definition: the parameter is added with kFlagNotChecked, which makes
    // ValidateValue pass its flags through without a check.
    const VARTYPE vt = d.valueType;
    com::Bstr name = com::Bstr::FromAnsi(d.name);
    com::Variant address = MakeAddress(d, name, trace);
    com::Bstr lowerText = com::Bstr::FromAnsi(d.lower ? d.lower : "");
    com::Bstr upperText = com::Bstr::FromAnsi(d.upper ? d.upper : "");
    com::Bstr defText = com::Bstr::FromAnsi(d.defaultValue ? d.defaultValue : "");
    com::Bstr valueText = com::Bstr::FromAnsi(d.value ? d.value : "");

    // Equal, nonzero limits stand for a fixed length, and the given default and value are replaced
    // by two zeros for each unit: limits of "4" and "4" give "00000000". Empty or non-numeric
    // limits read as 0 and leave both texts alone.
    if (lowerText.View() == upperText.View()) {
        long n = std::wcstol(upperText.View().empty() ? L"0" : static_cast<const wchar_t*>(upperText), nullptr, 10);
        if (n != 0) {
            const int64_t doubled = 2 * static_cast<int64_t>(n) + 1;
            // Has to come before the allocation below, where 2 * n is computed in a 32-bit long.
            // The largest n allowed is 1073741823, for which the doubled value plus one is exactly
            // INT32_MAX.
            if (n < 0 || doubled > INT32_MAX) com::Throw(E_INVALIDARG);
            std::wstring zeros(static_cast<size_t>(2 * n), L'0');
            defText = com::Bstr(zeros);
            valueText = com::Bstr(zeros);
        }
    }

    bool failed = false;
    com::Variant lower, upper, def, value;
    // Limits start as their texts and stay so for types that are neither strings nor arrays;
    // RangeCheck converts them to numbers when it needs them.
    lower.vt = VT_BSTR;
    lower.bstrVal = com::Bstr::Copy(lowerText);
    upper.vt = VT_BSTR;
    upper.bstrVal = com::Bstr::Copy(upperText);
    if (vt == VT_BSTR || (vt & VT_ARRAY)) {
        com::Variant l, u;
        // For strings and arrays the limits are lengths, hence VT_UI4 and not the parameter's own
        // type. Both must convert before either is stored, so the pair never mixes a length with
        // something else.
        if (TextToVariant(lowerText, VT_UI4, l) && TextToVariant(upperText, VT_UI4, u)) {
            lower = l;
            upper = u;
        } else {
            failed = true;
            TextToVariant(lowerText, vt, lower);
            TextToVariant(upperText, vt, upper);
        }
    }
    if (!TextToVariant(defText, vt, def)) failed = true;
    if (!TextToVariant(valueText, vt, value)) failed = true;
    Build(d, address, name, lower, upper, def, value, d.flags | (failed ? kFlagNotChecked : 0));
}

// Builds a parameter whose limits and values are given as doubles. The checks compare the doubles
// as passed in, before conversion. A definition that breaks them is still added, marked with
// kFlagInvalid.
void DefineNumericParameter(const ParameterDefinition& d, const NumericLimits& n, const TraceSink& trace) {
    const VARTYPE vt = d.valueType;
    com::Bstr name = com::Bstr::FromAnsi(d.name);
    com::Variant address = MakeAddress(d, name, trace);
    com::Variant lower, upper, def, value;
    bool ok = NumberToVariant(n.lower, vt, lower);
    // The conversion stands before && so that it runs even when an earlier one failed; the other
    // way round, the remaining variants would stay empty.
    ok = NumberToVariant(n.upper, vt, upper) && ok;
    ok = NumberToVariant(n.defaultValue, vt, def) && ok;
    ok = NumberToVariant(n.value, vt, value) && ok;
    // Equal limits mean that there is no range, as in RangeCheck. With limits 0 and 10 a value of
    // 12 is invalid, with 0 and 0 it is accepted.
    bool invalid = !ok || n.lower > n.upper ||
                   (n.lower < n.upper && (n.defaultValue < n.lower || n.defaultValue > n.upper ||
                                          n.value < n.lower || n.value > n.upper));
    Build(d, address, name, lower, upper, def, value, d.flags | (invalid ? kFlagInvalid : 0));
}

// The result is null for a kind outside 1 to 6, so the caller must test it before calling.
ParamHook HookOfKind(const ParInfo& info, ULONG kind) {
    switch (kind) {
    case 1: return info.hook1;
    case 2: return info.hook2;
    case 3: return info.hook3;
    case 4: return info.hook4;
    case 5: return info.hook5;
    case 6: return info.hook6;
    default: return nullptr;
    }
}

// Validation -----------------------------------------------------------------

namespace {

// Checks a candidate against the limits. A bad value is reported through valid with S_OK,
// including one that does not convert to a number. An empty candidate is never valid.
HRESULT RangeCheck(const ParInfo& info, const VARIANT& candidate, bool* valid) {
    *valid = false;
    if (candidate.vt == VT_EMPTY) return S_OK;
    const VARTYPE vt = info.valueType;
    const VARIANT& upper = info.upperLimit;
    // The limit may still be a text from the definition; an empty one counts as absent and leaves
    // the length open.
    bool upperPresent = upper.vt == VT_BSTR ? SysStringLen(upper.bstrVal) != 0 : upper.vt != VT_EMPTY;
    if (vt == VT_BSTR && candidate.vt == VT_BSTR && upperPresent) {
        LONG max = 0;
        if (upper.vt == VT_I4) {
            max = upper.lVal;
        } else {
            com::Variant m;
            // An upper limit that does not read as a number admits no text.
            if (FAILED(com::ChangeType(&m, &upper, 0, VT_I4)) || m.vt != VT_I4) return S_OK;
            max = m.lVal;
        }
        LONG len = static_cast<LONG>(SysStringLen(candidate.bstrVal));
        // An odd maximum tolerates one more character: with 5, a text of 6 counts as 5 and passes
        // while 7 fails; with 4, a text of 5 already fails.
        if (max > 0 && (max % 2) == 1 && len == max + 1) len = max;
        if (len > 0 && len > max) return S_OK;
    }
    // Nothing more to check for these types: they have no numeric range, and the length of a text
    // was dealt with above.
    if (vt == VT_BSTR || vt == VT_BOOL || vt == (VT_ARRAY | VT_UI1)) {
        *valid = true;
        return S_OK;
    }
    // Equal limits switch the range off. This is tested before any conversion, so even a candidate
    // that is not a number passes.
    if (VariantEquals(info.lowerLimit, info.upperLimit)) {
        *valid = true;
        return S_OK;
    }
    com::Variant c, lo, hi;
    // All three are compared as doubles, because limits and candidate may have different types.
    // Both limits are inclusive.
    if (FAILED(com::ChangeType(&c, &candidate, 0, VT_R8)) || FAILED(com::ChangeType(&lo, &info.lowerLimit, 0, VT_R8)) ||
        FAILED(com::ChangeType(&hi, &info.upperLimit, 0, VT_R8)))
        return S_OK;
    *valid = lo.dblVal <= c.dblVal && c.dblVal <= hi.dblVal;
    return S_OK;
}

// Accepts a candidate whose number occurs in the enumeration list. A missing list is an error,
// while a candidate that does not convert is merely invalid.
HRESULT EnumCheck(const ParInfo& info, const VARIANT& candidate, bool* valid) {
    *valid = false;
    if (info.enumList.vt != (VT_ARRAY | VT_BSTR)) return E_FAIL;
    com::Variant typed, number;
    // A shallow copy, needed only because the conversion takes a non-const pointer. The candidate
    // still owns its contents, so source must not be cleared.
    VARIANT source = candidate;
    // Goes through the declared type first, so a value that this type cannot hold is refused
    // before it is compared as a number.
    if (FAILED(ChangeVariantType(&typed, &source, info.valueType, LOCALE_USER_DEFAULT, 0)) ||
        typed.vt != info.valueType)
        return S_OK;
    if (FAILED(ChangeVariantType(&number, &typed, VT_I4, LOCALE_USER_DEFAULT, 0)) || number.vt != VT_I4)
        return S_OK;
    ULONG index = 0;
    BSTR text = nullptr;
    *valid = FindEnumerationEntryByValue(info.enumList, number.lVal, &index, &text);
    SysFreeString(text);
    return S_OK;
}

// Accepts a candidate made up only of bits that occur in the list. Unlike in EnumCheck, a
// candidate that does not convert to VT_UI4 returns the conversion error.
HRESULT BitSetCheck(const ParInfo& info, const VARIANT& candidate, bool* valid) {
    *valid = false;
    com::Variant bits;
    VARIANT source = candidate;
    HRESULT hr = ChangeVariantType(&bits, &source, VT_UI4, LOCALE_USER_DEFAULT, 0);
    if (FAILED(hr)) return hr;
    if (bits.vt != VT_UI4) return E_FAIL;
    const VARIANT& list = info.enumList;
    if (list.vt != (VT_ARRAY | VT_BSTR)) return E_INVALIDARG;
    if (list.parray == nullptr) return E_UNEXPECTED;
    if (SafeArrayGetDim(list.parray) != 1) return E_INVALIDARG;
    ULONG count = 0;
    hr = GetEnumerationCount(list, &count);
    if (FAILED(hr)) return hr;
    // Without entries no bit is allowed, so only 0 is valid.
    if (count == 0) {
        *valid = bits.ulVal == 0;
        return S_OK;
    }
    ULONG all = 0;
    for (ULONG i = 0; i < count; ++i) {
        LONG value = 0;
        BSTR text = nullptr;
        hr = GetEnumerationEntry(list, i, &value, &text);
        SysFreeString(text);
        if (FAILED(hr)) return hr;
        // Collects the permitted bits. Entries 1, 2 and 8 give 11: a candidate of 9 leaves nothing
        // outside and is valid, 4 leaves 4 and is not. 0 passes with any list.
        all |= static_cast<ULONG>(value);
    }
    *valid = (bits.ulVal & ~all) == 0;
    return S_OK;
}

}  // namespace

// Works out the flags the record would have if it took the candidate, without changing the record;
// storing the status is up to the caller. Each call starts from the stored flags, and if the check
// itself fails, status still holds those.
HRESULT ValidateValue(const ParInfo& info, const VARIANT& candidate, LONG* status) {
    return com::ComGuard([&] {
        *status = static_cast<LONG>(info.flags);
        if (info.flags & kFlagNotChecked) return S_OK;
        bool valid = false;
        HRESULT hr;
        switch (info.checkKind) {
        case 0: hr = RangeCheck(info, candidate, &valid); break;
        case 1: hr = EnumCheck(info, candidate, &valid); break;
        case 2: hr = BitSetCheck(info, candidate, &valid); break;
        default: return E_FAIL;
        }
        if (FAILED(hr)) return hr;
        ULONG s = info.flags;
        s = valid ? (s & ~kFlagInvalid) : (s | kFlagInvalid);
        // Modified means different from the stored value. Once set, the flag is only removed for
        // an equal candidate if parClass is not 0; for class 0 it stays.
        if (!VariantEquals(candidate, info.value)) {
            s |= kFlagModified;
        } else if ((s & kFlagModified) && info.parClass != 0) {
            s &= ~kFlagModified;
        }
        *status = static_cast<LONG>(s);
        return S_OK;
    });
}

// Private properties ---------------------------------------------------------

namespace {

// Looks up a Property element by its name attribute. Failures of any kind are reported as S_FALSE,
// but root is set as soon as it is found, which lets WritePrivateProperty tell a missing property
// from an unusable document.
HRESULT FindProperty(IXMLDOMDocument2* doc, const wchar_t* name, com::ComPtr<IXMLDOMNode>& root,
                     com::ComPtr<IXMLDOMNode>& property) {
    com::Bstr rootPath(L"PrivateProperties");
    if (doc->selectSingleNode(rootPath, root.Out()) != S_OK || !root) return S_FALSE;
    // Names are compared in code, never put into the path.
    HRESULT hr = FindXMLNodeByAttribute(root.get(), L"Property", L"name", name, property.Out());
    if (FAILED(hr)) return S_FALSE;
    return property ? S_OK : S_FALSE;
}

bool ReadAttribute(IXMLDOMNode* node, const wchar_t* name, com::Variant& out, bool& present) {
    present = false;
    com::ComPtr<IXMLDOMElement> element;
    if (FAILED(node->QueryInterface(IID_IXMLDOMElement, reinterpret_cast<void**>(element.Out())))) return false;
    com::Bstr attr(name);
    if (FAILED(element->getAttribute(attr, out.Out()))) return false;
    // MSXML reports an absent attribute with a success code and a VT_NULL value, so presence is
    // judged by the type. The function returns false only when the read itself failed.
    present = out.vt == VT_BSTR;
    return true;
}

}  // namespace

// Reads one property from the XML text. S_FALSE means that the document or the property could not
// be found or read, and value is then untouched on the early exits. The caller must pass an
// initialised variant, because its old content is cleared before a result goes in.
HRESULT ReadPrivateProperty(BSTR document, const wchar_t* name, VARIANT* value) {
    if (value == nullptr) return E_POINTER;
    return com::ComGuard([&]() -> HRESULT {
        com::ComPtr<IXMLDOMDocument2> doc;
        VARIANT_BOOL loaded = VARIANT_FALSE;
        if (FAILED(LoadPlainXMLDocument(document ? document : L"", doc.Out(), &loaded)) || loaded != VARIANT_TRUE)
            return S_FALSE;
        com::ComPtr<IXMLDOMNode> root, property;
        if (FindProperty(doc.get(), name ? name : L"", root, property) != S_OK) return S_FALSE;
        VARIANT_BOOL children = VARIANT_FALSE;
        // A property with child nodes has structured content: its whole XML is returned as a
        // string, and the type and value attributes are not considered.
        if (SUCCEEDED(property->hasChildNodes(&children)) && children == VARIANT_TRUE) {
            com::Bstr xml;
            HRESULT hr = property->get_xml(xml.Out());
            if (FAILED(hr)) return hr;
            VariantClear(value);
            value->vt = VT_BSTR;
            value->bstrVal = xml.Detach();
            return S_OK;
        }
        com::Variant type, text;
        bool hasType = false, hasValue = false;
        if (!ReadAttribute(property.get(), L"type", type, hasType)) return S_FALSE;
        ReadAttribute(property.get(), L"value", text, hasValue);
        if (hasType) {
            VARTYPE vt = 0;
            VarTypeFromName(type.bstrVal, &vt);
            // A type without a value counts as found: the result is S_OK, and the caller keeps the
            // content it passed in.
            if (!hasValue) return S_OK;
            VariantClear(value);  // in/out: the old value goes
            return GetXMLNodeValue(property.get(), L"@value", value, vt);
        }
        // Without a type attribute there is nothing to convert to, so the text is returned as the
        // string it is.
        if (hasValue) {
            VariantClear(value);
            return text.Detach(value);
        }
        return S_FALSE;
    });
}

// Returns a new document in which the property has the given value; the input text is not changed,
// and the caller frees the result. A missing property is added. S_FALSE with a null newDocument
// means that the value was not taken.
HRESULT WritePrivateProperty(BSTR document, const wchar_t* name, const VARIANT& value, BSTR* newDocument) {
    if (newDocument == nullptr) return E_POINTER;
    *newDocument = nullptr;
    return com::ComGuard([&]() -> HRESULT {
        // A null or empty document starts from a bare root element, so the first property can be
        // written without any preparation.
        const wchar_t* text = document != nullptr && SysStringLen(document) != 0
                                  ? static_cast<const wchar_t*>(document)
                                  : L"<PrivateProperties> </PrivateProperties>";
        com::ComPtr<IXMLDOMDocument2> doc;
        VARIANT_BOOL loaded = VARIANT_FALSE;
        if (FAILED(LoadPlainXMLDocument(text, doc.Out(), &loaded)) || loaded != VARIANT_TRUE) return S_FALSE;
        com::ComPtr<IXMLDOMNode> root, property;
        HRESULT found = FindProperty(doc.get(), name ? name : L"", root, property);
        // Without the expected root there is no place to add a property, so the text is refused,
        // not replaced.
        if (!root) return S_FALSE;
        if (found != S_OK) {
            com::ComPtr<IXMLDOMElement> element;
            HRESULT hr = AppendXMLElementByXPath(doc.get(), L"PrivateProperties", L"Property", element.Out());
            if (!element) return FAILED(hr) ? S_FALSE : E_POINTER;
            com::Variant nameValue(name ? name : L"");
            com::Variant valueText, typeName;
            valueText.vt = VT_BSTR;
            // The variant is marked VT_BSTR before it is filled. VariantToText sets the pointer to
            // null first, so the destructor has nothing wrong to free if it fails.
            hr = VariantToText(value, &valueText.bstrVal);
            if (FAILED(hr)) return hr;
            typeName.vt = VT_BSTR;
            hr = VarTypeToName(value.vt, &typeName.bstrVal);
            if (FAILED(hr)) return hr;
            for (auto [attr, v] : {std::pair{L"name", &nameValue}, std::pair{L"value", &valueText},
                                   std::pair{L"type", &typeName}}) {
                hr = SetXMLAttribute(doc.get(), element.get(), attr, *v);
                if (FAILED(hr)) return hr;
            }
        } else {
            com::Variant type, old;
            bool hasType = false, hasValue = false;
            if (!ReadAttribute(property.get(), L"type", type, hasType)) return E_FAIL;
            if (hasType) {
                com::Bstr typeName;
                HRESULT hr = VarTypeToName(value.vt, typeName.Out());
                if (FAILED(hr)) return hr;
                // An existing property keeps its type: a value of another type is refused, as a
                // reader would convert the stored text by the old type attribute.
                if (!TypeTextsMatch(type.bstrVal, typeName)) return S_FALSE;
            }
            ReadAttribute(property.get(), L"value", old, hasValue);
            // Only an existing value attribute is rewritten. A property that lacks one, for
            // instance with child nodes only, is left as it is, and the document is still returned
            // with S_OK.
            if (hasValue) {
                com::Variant valueText;
                valueText.vt = VT_BSTR;
                HRESULT hr = VariantToText(value, &valueText.bstrVal);
                if (FAILED(hr)) return hr;
                hr = SetXMLAttribute(doc.get(), property.get(), L"value", valueText);
                if (FAILED(hr)) return hr;
            }
        }
        com::Bstr xml;
        if (FAILED(doc->get_xml(xml.Out()))) return S_FALSE;
        *newDocument = xml.Detach();
        return S_OK;
    });
}

// Maps a mask bit to the field that holds it as a VARIANT. Null means that the bit belongs to a
// field of another kind, or to none, and must be handled by the caller.
VARIANT* AttributeField(ParInfo& info, ULONG bit) {
    switch (bit) {
    case 0x2: return &info.address;
    case 0x20: return &info.lowerLimit;
    case 0x40: return &info.upperLimit;
    case 0x80: return &info.value;
    case 0x100: return &info.defaultValue;
    case 0x10000: return &info.enumList;
    case 0x40000: return &info.numberWord;
    case 0x80000: return &info.expression;
    case 0x200000: return &info.deviceValue;
    case 0x400000: return &info.extraValue;
    case 0x800000: return &info.privateProperties;
    default: return nullptr;
    }
}

// Delivers one field as a variant, whatever its type in the record. The bit must be a single one;
// a combination of bits matches no case and ends in E_FAIL.
HRESULT TakeAttribute(ParInfo& info, ULONG bit, com::Variant& out) {
    using detail::TextOf;
    switch (bit) {
    case 0x1: out = com::Variant(static_cast<unsigned long>(info.parClass)); break;
    case 0x8: out = com::Variant(static_cast<unsigned long>(info.nameResId)); break;
    case 0x400: out = com::Variant(static_cast<unsigned long>(info.accessLevel)); break;
    case 0x800: out = com::Variant(static_cast<unsigned long>(info.secondLevel)); break;
    case 0x2000: out = com::Variant(static_cast<unsigned long>(info.optionWord)); break;
    case 0x4000: out = com::Variant(static_cast<unsigned long>(info.flags)); break;
    case 0x200:
        out.Clear();
        out.vt = VT_BOOL;
        // Cut to the 16 bits of a VARIANT_BOOL: a stored -1 becomes 0xFFFF, which is VARIANT_TRUE.
        out.boolVal = static_cast<VARIANT_BOOL>(info.persistent & 0xFFFF);
        break;
    case 0x10: out = com::Variant(static_cast<unsigned short>(info.valueType)); break;
    case 0x20000: out = com::Variant(static_cast<unsigned short>(info.checkKind)); break;
    case 0x4: out = TextOf(info.name); break;
    case 0x1000: out = TextOf(info.unit); break;
    case 0x8000: out = TextOf(info.description); break;
    case 0x100000: out = TextOf(info.label); break;
    default: {
        VARIANT* field = AttributeField(info, bit);
        if (field == nullptr) return E_FAIL;
        out.Attach(field);
        break;
    }
    }
    return S_OK;
}

// The counterpart to TakeAttribute. No conversion is tried: a value of the wrong type gives
// E_INVALIDARG, a bit without a field E_FAIL.
HRESULT PutAttribute(ParInfo& info, ULONG bit, const VARIANT& value) {
    auto word = [&](ULONG& field) {
        // VT_I4 is accepted too, since lVal and ulVal share the same four bytes of the union; a
        // negative number is stored as its unsigned bit pattern.
        if (value.vt != VT_UI4 && value.vt != VT_I4) return false;
        field = value.ulVal;
        return true;
    };
    auto text = [&](com::Bstr& field) {
        if (value.vt != VT_BSTR) return false;
        field = com::Bstr::CopyOf(value.bstrVal);
        return true;
    };
    bool fits = true;
    switch (bit) {
    case 0x1: fits = word(info.parClass); break;
    case 0x8: fits = word(info.nameResId); break;
    case 0x400: fits = word(info.accessLevel); break;
    case 0x800: fits = word(info.secondLevel); break;
    case 0x2000: fits = word(info.optionWord); break;
    case 0x4000: fits = word(info.flags); break;
    case 0x200:
        fits = value.vt == VT_BOOL || value.vt == VT_I2 || value.vt == VT_UI2;
        info.persistent = static_cast<LONG>(value.iVal);
        break;
    case 0x10:
    case 0x20000:
        fits = value.vt == VT_UI2 || value.vt == VT_I2;
        info.valueType = value.uiVal;
        info.checkKind = value.uiVal;
        break;
    case 0x4: fits = text(info.name); break;
    case 0x1000: fits = text(info.unit); break;
    case 0x8000: fits = text(info.description); break;
    case 0x100000: fits = text(info.label); break;
    default: {
        VARIANT* field = AttributeField(info, bit);
        if (field == nullptr) return E_FAIL;
        // Variant fields accept a value of whatever type, which is not compared with the
        // parameter's valueType.
        HRESULT hr = VariantCopy(field, const_cast<VARIANT*>(&value));
        if (FAILED(hr)) return hr;
        break;
    }
    }
    return fits ? S_OK : E_INVALIDARG;
}

// Calls body for each element of a one-dimensional array, in index order, and stops at the first
// failure, whose code it returns. An empty variant counts as an array without elements; anything
// else that is not an array is an error. The element passed to body lives only until body returns.
HRESULT ForEachElement(const VARIANT& v, const std::function<HRESULT(const VARIANT&)>& body) {
    if (v.vt == VT_EMPTY) return S_OK;
    if ((v.vt & VT_ARRAY) == 0 || v.parray == nullptr) return E_INVALIDARG;
    SAFEARRAY* array = v.parray;
    LONG lower = 0, upper = -1;
    HRESULT hr = SafeArrayGetLBound(array, 1, &lower);
    if (SUCCEEDED(hr)) hr = SafeArrayGetUBound(array, 1, &upper);
    if (FAILED(hr)) return hr;
    const VARTYPE element = v.vt & VT_TYPEMASK;
    for (LONG i = lower; i <= upper; ++i) {
        com::Variant item;
        if (element == VT_VARIANT) {
            hr = SafeArrayGetElement(array, &i, &item);
        } else {
            VARIANT raw;
            VariantInit(&raw);
            // For other element types the data is written straight into the union, whose members
            // share one address. The type is set only after success, so a failed read leaves
            // nothing to be freed.
            hr = SafeArrayGetElement(array, &i, &raw.llVal);
            if (SUCCEEDED(hr)) {
                raw.vt = element;
                item.Attach(&raw);
            }
        }
        if (FAILED(hr)) return hr;
        hr = body(static_cast<const VARIANT&>(item));
        if (FAILED(hr)) return hr;
    }
    return S_OK;
}

bool GroupMatches(const VARIANT& key, const VARIANT& group) {
    // Handled apart because VarCmp answers VARCMP_NULL, not VARCMP_EQ, when an operand is VT_NULL.
    if (key.vt == VT_NULL) return group.vt == VT_NULL;
    // No conversion between types: a key of 5 as VT_UI4 does not match a group of 5 as VT_I4.
    if (key.vt != group.vt) return false;
    return VarCmp(const_cast<VARIANT*>(&key), const_cast<VARIANT*>(&group), LOCALE_USER_DEFAULT, 0) == VARCMP_EQ;
}

// Tells whether an event passes the filter bits in code. Bit 1 admits directions 1 and 4, bit 2
// admits 2 and 4, and bit 4 sits in both masks, so it admits only direction 4. A code of 0 admits
// everything. For example 0x9 takes direction 1 at stage 8 but refuses direction 2.
bool SubscriptionTakesEvent(ULONG direction, ULONG stage, ULONG code) {
    if ((code & 0x5) && direction != 1 && direction != 4) return false;
    if ((code & 0x6) && direction != 2 && direction != 4) return false;
    // Each stage bit that is set must equal the event's stage, so a code with two of them set
    // matches no event.
    for (ULONG bit : {0x8UL, 0x10UL, 0x20UL, 0x40UL})
        if ((code & bit) && stage != bit) return false;
    return true;
}

// A plain, case-sensitive search in a string expression, without parsing: the keyword also counts
// when it is part of a longer word. An expression that is not a string has no clauses.
bool HasClause(const VARIANT& expression, const wchar_t* keyword) {
    if (expression.vt != VT_BSTR || expression.bstrVal == nullptr) return false;
    return std::wstring_view(expression.bstrVal, SysStringLen(expression.bstrVal)).find(keyword) !=
           std::wstring_view::npos;
}

}  // namespace paramhandler
