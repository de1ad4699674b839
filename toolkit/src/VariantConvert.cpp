/*
 * Converts VARIANT values and SAFEARRAY contents between Automation types, and turns byte arrays
 * into hex text and back. ChangeVariantType first handles equal types, empty strings and hex text
 * itself, then tries com::ChangeTypeEx, and falls back to its own element conversion when that
 * fails. The fallback runs through ConvertElement, which copies equal types and sends other pairs
 * to a table of VarXxxFromYyy calls. Apart from the direct VariantCopy and com::ChangeTypeEx
 * calls, a result is built in a local and moved into dest at the end, so dest may be src and keeps
 * its value when a step fails.
 */
#include "VariantConvert.h"

#include <cstring>
#include <vector>

#include "../../platform/com/Variant.h"
#include "../../platform/com/VariantChange.h"

namespace {

bool InRange(VARTYPE vt, VARTYPE lo, VARTYPE hi) { return vt >= lo && vt <= hi; }

// Scalar types that the element conversion takes (VT_I2 to VT_DISPATCH,
// VT_BOOL, VT_DECIMAL, VT_I1 to VT_UI4).
bool IsElementScalar(VARTYPE vt) {
    // VT_ERROR, VT_VARIANT, VT_UNKNOWN and the 64-bit integers fall between or above the ranges.
    // So does a type with VT_ARRAY or VT_BYREF set, as those bits make the number far larger.
    return InRange(vt, VT_I2, VT_DISPATCH) || vt == VT_BOOL || vt == VT_DECIMAL || InRange(vt, VT_I1, VT_UI4);
}

// The value of a plain scalar VARIANT as an element pointer.
void* ElementOf(VARIANT* v) {
    // A DECIMAL covers the VARIANT from its first byte, with vt in its reserved word, while the
    // other values start at lVal. The pointer leads into v, so v has to outlive it.
    if (v->vt == VT_DECIMAL) return &v->decVal;
    return &v->lVal;
}

SAFEARRAY* ArrayOf(VARIANT* v) {
    // A by-reference array is held one pointer further away. Null comes back when either pointer
    // is null, so callers must test the result or pass it to something that does.
    if (v->vt & VT_BYREF) return v->pparray ? *v->pparray : nullptr;
    return v->parray;
}

// Puts a new value into dest; when dest is src the old value goes now.
void Store(VARIANT* dest, VARIANT& value) {
    // The clear comes first because the copy overwrites the only pointer to the old value. The
    // value must therefore be complete by now and must not borrow anything from dest.
    VariantClear(dest);
    std::memcpy(dest, &value, sizeof(VARIANT));
    // The bits were moved, not duplicated, so ownership is now with dest. Marking the source empty
    // keeps a com::Variant passed here from releasing the same string or array later.
    value.vt = VT_EMPTY;
}

// The end of building an array for dest: on success dest takes it (as
// Store does), otherwise the array is destroyed and dest stays.
HRESULT StoreArray(HRESULT hr, SAFEARRAY* array, VARTYPE elementType, VARIANT* dest) {
    VARIANT v;
    // HandOverArray only writes to v, so v needs no initialisation, and it is read only after
    // success.
    hr = HandOverArray(hr, array, elementType, &v);
    if (SUCCEEDED(hr)) Store(dest, v);
    return hr;
}

// Gives dest a one-dimensional array with lower bound 0 and no elements. If the allocation fails,
// dest is not touched.
HRESULT NewEmptyArray(VARIANT* dest, VARTYPE elementType) {
    SAFEARRAY* array = SafeArrayCreateVector(elementType, 0, 0);
    if (array == nullptr) return E_OUTOFMEMORY;
    return StoreArray(S_OK, array, elementType, dest);
}

// Byte size of the element types that can be copied bit by bit. Zero means that the type owns
// something or is not known here, and CopyElement turns it into a type mismatch.
size_t ElementSize(VARTYPE vt) {
    switch (vt) {
    case VT_I1:
    case VT_UI1: return 1;
    case VT_I2:
    case VT_UI2:
    case VT_BOOL: return 2;
    case VT_I4:
    case VT_UI4:
    case VT_R4:
    case VT_INT:
    case VT_UINT:
    case VT_ERROR: return 4;
    case VT_R8:
    case VT_CY:
    case VT_DATE:
    case VT_I8:
    case VT_UI8: return 8;
    case VT_DECIMAL: return sizeof(DECIMAL);
    default: return 0;
    }
}

// Duplicates one element into raw storage at d, so that source and copy can be released
// independently. The old content of d is overwritten without being released, so d must not own
// anything yet.
HRESULT CopyElement(void* s, void* d, VARTYPE vt) {
    switch (vt) {
    case VT_BSTR: {
        BSTR text = *static_cast<BSTR*>(s);
        BSTR copy = nullptr;
        if (text != nullptr) {
            // The copy goes by byte length, which keeps embedded null characters and an odd last
            // byte. A null BSTR stays null and is not turned into an allocated empty string.
            copy = SysAllocStringByteLen(reinterpret_cast<const char*>(text), SysStringByteLen(text));
            if (copy == nullptr) return E_OUTOFMEMORY;
        }
        *static_cast<BSTR*>(d) = copy;
        return S_OK;
    }
    case VT_VARIANT:
        // VariantCopy clears its destination first, so d needs a valid vt before the call; raw
        // memory there could be taken for a pointer to free.
        VariantInit(static_cast<VARIANT*>(d));
        return VariantCopy(static_cast<VARIANT*>(d), static_cast<VARIANT*>(s));
    case VT_DISPATCH:
    case VT_UNKNOWN: {
        IUnknown* p = *static_cast<IUnknown**>(s);
        // Both slots will release the interface in time, so the copy needs a reference of its own.
        if (p) p->AddRef();
        *static_cast<IUnknown**>(d) = p;
        return S_OK;
    }
    default: {
        size_t size = ElementSize(vt);
        if (size == 0) return DISP_E_TYPEMISMATCH;
        std::memcpy(d, s, size);
        return S_OK;
    }
    }
}

// Cases of one target: every source of the table but the target itself.
#define FROM_I2(N, T) case VT_I2: return Var##N##FromI2(*static_cast<SHORT*>(s), static_cast<T*>(d));
// These macros use the names s, d, lcid and textFlags directly, so they work only inside
// ConvertPair. N picks the function and T the target type: FROM_I4(I2, SHORT) gives a case for
// VT_I4 that returns VarI2FromI4.
#define FROM_I4(N, T) case VT_I4: return Var##N##FromI4(*static_cast<LONG*>(s), static_cast<T*>(d));
#define FROM_R4(N, T) case VT_R4: return Var##N##FromR4(*static_cast<FLOAT*>(s), static_cast<T*>(d));
#define FROM_R8(N, T) case VT_R8: return Var##N##FromR8(*static_cast<DOUBLE*>(s), static_cast<T*>(d));
#define FROM_CY(N, T) case VT_CY: return Var##N##FromCy(*static_cast<CY*>(s), static_cast<T*>(d));
#define FROM_DATE(N, T) case VT_DATE: return Var##N##FromDate(*static_cast<DATE*>(s), static_cast<T*>(d));
#define FROM_STR(N, T) \
    case VT_BSTR: return Var##N##FromStr(*static_cast<BSTR*>(s), lcid, textFlags, static_cast<T*>(d));
#define FROM_DISP(N, T) \
    case VT_DISPATCH: return Var##N##FromDisp(*static_cast<IDispatch**>(s), lcid, static_cast<T*>(d));
#define FROM_BOOL(N, T) case VT_BOOL: return Var##N##FromBool(*static_cast<VARIANT_BOOL*>(s), static_cast<T*>(d));
// The VarXxxFromDec functions take the DECIMAL by address, so s is passed on without being
// dereferenced.
#define FROM_DEC(N, T) case VT_DECIMAL: return Var##N##FromDec(static_cast<DECIMAL*>(s), static_cast<T*>(d));
#define FROM_I1(N, T) case VT_I1: return Var##N##FromI1(*static_cast<CHAR*>(s), static_cast<T*>(d));
#define FROM_UI1(N, T) case VT_UI1: return Var##N##FromUI1(*static_cast<BYTE*>(s), static_cast<T*>(d));
#define FROM_UI2(N, T) case VT_UI2: return Var##N##FromUI2(*static_cast<USHORT*>(s), static_cast<T*>(d));
#define FROM_UI4(N, T) case VT_UI4: return Var##N##FromUI4(*static_cast<ULONG*>(s), static_cast<T*>(d));

// With a string target it is the source type that varies, so CT names the C type read from s. Each
// of these calls also takes the locale and text flags.
#define BSTR_FROM(VT, N, CT) \
    case VT: return VarBstrFrom##N(*static_cast<CT*>(s), lcid, textFlags, static_cast<BSTR*>(d));

// Picks the conversion by target type first and source type second. A pair without a case leaves
// both switches and ends at the type mismatch at the bottom. Equal types have no case here, since
// ConvertElement copies them beforehand.
HRESULT ConvertPair(void* s, void* d, VARTYPE sv, VARTYPE tv, LCID lcid, ULONG flags, ULONG textFlags) {
    switch (tv) {
    case VT_I2:
        switch (sv) {
            FROM_I4(I2, SHORT) FROM_R4(I2, SHORT) FROM_R8(I2, SHORT) FROM_CY(I2, SHORT) FROM_DATE(I2, SHORT)
            FROM_STR(I2, SHORT) FROM_DISP(I2, SHORT) FROM_BOOL(I2, SHORT) FROM_DEC(I2, SHORT) FROM_I1(I2, SHORT)
            FROM_UI1(I2, SHORT) FROM_UI2(I2, SHORT) FROM_UI4(I2, SHORT)
        }
        break;
    // This is the one target that accepts VT_INT as a source, by plain assignment; for the others
    // VT_INT ends as a type mismatch.
    case VT_I4:
        switch (sv) {
            FROM_I2(I4, LONG) FROM_R4(I4, LONG) FROM_R8(I4, LONG) FROM_CY(I4, LONG) FROM_DATE(I4, LONG)
            FROM_STR(I4, LONG) FROM_DISP(I4, LONG) FROM_BOOL(I4, LONG) FROM_DEC(I4, LONG) FROM_I1(I4, LONG)
            FROM_UI1(I4, LONG) FROM_UI2(I4, LONG) FROM_UI4(I4, LONG)
        case VT_INT: *static_cast<LONG*>(d) = *static_cast<LONG*>(s); return S_OK;
        }
        break;
    case VT_R4:
        switch (sv) {
            FROM_I2(R4, FLOAT) FROM_I4(R4, FLOAT) FROM_R8(R4, FLOAT) FROM_CY(R4, FLOAT) FROM_DATE(R4, FLOAT)
            FROM_STR(R4, FLOAT) FROM_DISP(R4, FLOAT) FROM_BOOL(R4, FLOAT) FROM_DEC(R4, FLOAT) FROM_I1(R4, FLOAT)
            FROM_UI1(R4, FLOAT) FROM_UI2(R4, FLOAT) FROM_UI4(R4, FLOAT)
        }
        break;
    case VT_R8:
        switch (sv) {
            FROM_I2(R8, DOUBLE) FROM_I4(R8, DOUBLE) FROM_R4(R8, DOUBLE) FROM_CY(R8, DOUBLE) FROM_DATE(R8, DOUBLE)
            FROM_STR(R8, DOUBLE) FROM_DISP(R8, DOUBLE) FROM_BOOL(R8, DOUBLE) FROM_DEC(R8, DOUBLE)
            FROM_I1(R8, DOUBLE) FROM_UI1(R8, DOUBLE) FROM_UI2(R8, DOUBLE) FROM_UI4(R8, DOUBLE)
        }
        break;
    case VT_CY:
        switch (sv) {
            FROM_I2(Cy, CY) FROM_I4(Cy, CY) FROM_R4(Cy, CY) FROM_R8(Cy, CY) FROM_DATE(Cy, CY) FROM_STR(Cy, CY)
            FROM_DISP(Cy, CY) FROM_BOOL(Cy, CY) FROM_DEC(Cy, CY) FROM_I1(Cy, CY) FROM_UI1(Cy, CY)
            FROM_UI2(Cy, CY) FROM_UI4(Cy, CY)
        }
        break;
    case VT_DATE:
        switch (sv) {
            FROM_I2(Date, DATE) FROM_I4(Date, DATE) FROM_R4(Date, DATE) FROM_R8(Date, DATE) FROM_CY(Date, DATE)
            FROM_STR(Date, DATE) FROM_DISP(Date, DATE) FROM_BOOL(Date, DATE) FROM_DEC(Date, DATE)
            FROM_I1(Date, DATE) FROM_UI1(Date, DATE) FROM_UI2(Date, DATE) FROM_UI4(Date, DATE)
        }
        break;
    case VT_BSTR:
        switch (sv) {
            BSTR_FROM(VT_I2, I2, SHORT) BSTR_FROM(VT_I4, I4, LONG) BSTR_FROM(VT_R4, R4, FLOAT)
            BSTR_FROM(VT_R8, R8, DOUBLE) BSTR_FROM(VT_CY, Cy, CY) BSTR_FROM(VT_DATE, Date, DATE)
            BSTR_FROM(VT_DISPATCH, Disp, IDispatch*) BSTR_FROM(VT_I1, I1, CHAR) BSTR_FROM(VT_UI1, UI1, BYTE)
            BSTR_FROM(VT_UI2, UI2, USHORT) BSTR_FROM(VT_UI4, UI4, ULONG)
        case VT_DECIMAL: return VarBstrFromDec(static_cast<DECIMAL*>(s), lcid, textFlags, static_cast<BSTR*>(d));
        case VT_BOOL: {
            VARIANT_BOOL b = *static_cast<VARIANT_BOOL*>(s);
            // The choice is read from flags, because ConvertElement has already stripped this bit
            // from textFlags. Without it a true value gives "-1" and a false one "0", the numeric
            // form of VARIANT_BOOL.
            if (flags & VARIANT_ALPHABOOL) return VarBstrFromBool(b, lcid, textFlags, static_cast<BSTR*>(d));
            BSTR text = SysAllocString(b ? L"-1" : L"0");
            if (text == nullptr) return E_OUTOFMEMORY;
            *static_cast<BSTR*>(d) = text;
            return S_OK;
        }
        }
        break;
    case VT_BOOL:
        switch (sv) {
            FROM_I2(Bool, VARIANT_BOOL) FROM_I4(Bool, VARIANT_BOOL) FROM_R4(Bool, VARIANT_BOOL)
            FROM_R8(Bool, VARIANT_BOOL) FROM_CY(Bool, VARIANT_BOOL) FROM_DATE(Bool, VARIANT_BOOL)
            FROM_STR(Bool, VARIANT_BOOL) FROM_DISP(Bool, VARIANT_BOOL) FROM_DEC(Bool, VARIANT_BOOL)
            FROM_I1(Bool, VARIANT_BOOL) FROM_UI1(Bool, VARIANT_BOOL) FROM_UI2(Bool, VARIANT_BOOL)
            FROM_UI4(Bool, VARIANT_BOOL)
        }
        break;
    case VT_DECIMAL:
        switch (sv) {
            FROM_I2(Dec, DECIMAL) FROM_I4(Dec, DECIMAL) FROM_R4(Dec, DECIMAL) FROM_R8(Dec, DECIMAL)
            FROM_CY(Dec, DECIMAL) FROM_DATE(Dec, DECIMAL) FROM_STR(Dec, DECIMAL) FROM_DISP(Dec, DECIMAL)
            FROM_BOOL(Dec, DECIMAL) FROM_I1(Dec, DECIMAL) FROM_UI1(Dec, DECIMAL) FROM_UI2(Dec, DECIMAL)
            FROM_UI4(Dec, DECIMAL)
        }
        break;
    case VT_I1:
        switch (sv) {
            FROM_I2(I1, CHAR) FROM_I4(I1, CHAR) FROM_R4(I1, CHAR) FROM_R8(I1, CHAR) FROM_CY(I1, CHAR)
            FROM_DATE(I1, CHAR) FROM_STR(I1, CHAR) FROM_DISP(I1, CHAR) FROM_BOOL(I1, CHAR) FROM_DEC(I1, CHAR)
            FROM_UI1(I1, CHAR) FROM_UI2(I1, CHAR) FROM_UI4(I1, CHAR)
        }
        break;
    case VT_UI1:
        switch (sv) {
            FROM_I2(UI1, BYTE) FROM_I4(UI1, BYTE) FROM_R4(UI1, BYTE) FROM_R8(UI1, BYTE) FROM_CY(UI1, BYTE)
            FROM_DATE(UI1, BYTE) FROM_STR(UI1, BYTE) FROM_DISP(UI1, BYTE) FROM_BOOL(UI1, BYTE)
            FROM_DEC(UI1, BYTE) FROM_I1(UI1, BYTE) FROM_UI2(UI1, BYTE) FROM_UI4(UI1, BYTE)
        }
        break;
    case VT_UI2:
        switch (sv) {
            FROM_I2(UI2, USHORT) FROM_I4(UI2, USHORT) FROM_R4(UI2, USHORT) FROM_R8(UI2, USHORT)
            FROM_CY(UI2, USHORT) FROM_DATE(UI2, USHORT) FROM_STR(UI2, USHORT) FROM_DISP(UI2, USHORT)
            FROM_BOOL(UI2, USHORT) FROM_DEC(UI2, USHORT) FROM_I1(UI2, USHORT) FROM_UI1(UI2, USHORT)
            FROM_UI4(UI2, USHORT)
        }
        break;
    case VT_UI4:
        switch (sv) {
            FROM_I2(UI4, ULONG) FROM_I4(UI4, ULONG) FROM_R4(UI4, ULONG) FROM_R8(UI4, ULONG) FROM_CY(UI4, ULONG)
            FROM_DATE(UI4, ULONG) FROM_STR(UI4, ULONG) FROM_DISP(UI4, ULONG) FROM_BOOL(UI4, ULONG)
            FROM_DEC(UI4, ULONG) FROM_I1(UI4, ULONG) FROM_UI1(UI4, ULONG) FROM_UI2(UI4, ULONG)
        }
        break;
    // Wraps a plain element in a VARIANT instead of converting its value. The target is
    // initialised first, so it is a valid empty VARIANT on every failure below.
    case VT_VARIANT: {
        VARIANT* target = static_cast<VARIANT*>(d);
        VariantInit(target);
        switch (sv) {
        case VT_I4:
        case VT_R8:
        case VT_CY:
        case VT_DATE:
        case VT_BSTR:
        case VT_DISPATCH: {
            // Every value member of the union starts where lVal does.
            HRESULT hr = CopyElement(s, &target->lVal, sv);
            // The type is set only after the copy worked. If a BSTR copy runs out of memory, the
            // target stays VT_EMPTY and clearing it later frees nothing.
            if (SUCCEEDED(hr)) target->vt = sv;
            return hr;
        }
        // These sources are refused with E_INVALIDARG, while unlisted ones such as VT_DECIMAL get
        // DISP_E_TYPEMISMATCH. Callers can see the difference in the HRESULT.
        case VT_I2:
        case VT_R4:
        case VT_BOOL:
        case VT_I1:
        case VT_UI1:
        case VT_UI2:
        case VT_UI4: return E_INVALIDARG;
        }
        break;
    }
    }
    return DISP_E_TYPEMISMATCH;
}

#undef FROM_I2
#undef FROM_I4
#undef FROM_R4
#undef FROM_R8
#undef FROM_CY
#undef FROM_DATE
#undef FROM_STR
#undef FROM_DISP
#undef FROM_BOOL
#undef FROM_DEC
#undef FROM_I1
#undef FROM_UI1
#undef FROM_UI2
#undef FROM_UI4
#undef BSTR_FROM

}  // namespace

// Converts one value between two raw element slots, whose types are given apart from the data. The
// target slot is written without being released, so it must be fresh, such as a zeroed VARIANT or
// an element of a new array.
HRESULT ConvertElement(void* source, void* target, VARTYPE sourceType, VARTYPE targetType, LCID locale,
                       ULONG flags) {
    if (source == nullptr || target == nullptr) return E_INVALIDARG;
    if (sourceType == targetType) return CopyElement(source, target, sourceType);
    // The three low bits are VARIANT_ flags meant for VariantChangeType, so they are removed
    // before the VarXxx functions see the value. VARIANT_NOUSEROVERRIDE is carried over under its
    // locale name: flags 0x6 give textFlags 0x80000000, and the VARIANT_ALPHABOOL bit is still
    // read from flags.
    ULONG textFlags = flags & ~0x7ul;
    if (flags & VARIANT_NOUSEROVERRIDE) textFlags |= LOCALE_NOUSEROVERRIDE;
    return ConvertPair(source, target, sourceType, targetType, locale, flags, textFlags);
}

// Builds a new array with the same dimensions and bounds as the source and converts it element by
// element. On success the caller owns the array in out; on failure out is null if both pointers
// were given.
HRESULT ConvertArray(SAFEARRAY* source, SAFEARRAY** out, VARTYPE sourceType, VARTYPE targetType) {
    if (source == nullptr || out == nullptr) return E_INVALIDARG;
    *out = nullptr;
    UINT dims = SafeArrayGetDim(source);
    if (dims == 0) return E_INVALIDARG;
    std::vector<SAFEARRAYBOUND> bounds(dims);
    std::vector<LONG> lower(dims), upper(dims), index(dims);
    ULONGLONG total = 1;
    for (UINT i = 0; i < dims; ++i) {
        if (FAILED(SafeArrayGetLBound(source, i + 1, &lower[i])) || FAILED(SafeArrayGetUBound(source, i + 1, &upper[i])))
            return E_INVALIDARG;
        bounds[i].lLbound = lower[i];
        // Both bounds are inclusive, so 2 to 5 makes 4 elements. An empty dimension has its upper
        // bound one below the lower, which gives 0, makes total 0 and skips the conversion loop.
        bounds[i].cElements = static_cast<ULONG>(upper[i] - lower[i] + 1);
        total *= bounds[i].cElements;
        index[i] = lower[i];
    }
    SAFEARRAY* result = SafeArrayCreate(targetType, dims, bounds.data());
    if (result == nullptr) return E_OUTOFMEMORY;
    for (ULONGLONG n = 0; n < total; ++n) {
        void* from = nullptr;
        void* to = nullptr;
        HRESULT hr = SafeArrayPtrOfIndex(source, index.data(), &from);
        if (SUCCEEDED(hr)) hr = SafeArrayPtrOfIndex(result, index.data(), &to);
        // Locale and flags are both 0 here whatever the caller of ChangeVariantType asked for. A
        // VT_BOOL element thus becomes "-1" or "0" in a string array.
        if (SUCCEEDED(hr)) hr = ConvertElement(from, to, sourceType, targetType, 0, 0);
        if (FAILED(hr)) {
            // Destroying the array also releases the strings, interfaces and VARIANTs already
            // converted into it.
            SafeArrayDestroy(result);
            return hr;
        }
        // Steps the index like an odometer with the first dimension fastest. For bounds 0 to 1 and
        // 0 to 2 the order is (0,0), (1,0), (0,1), (1,1), (0,2), (1,2), which are the 6 steps of
        // total. A dimension past its upper bound returns to its lower one and carries into the
        // next.
        for (UINT i = 0; i < dims; ++i) {
            if (++index[i] <= upper[i]) break;
            index[i] = lower[i];
        }
    }
    *out = result;
    return S_OK;
}

// Converts src to type vt and puts the result in dest. The order of the attempts matters: the
// special cases must come before com::ChangeTypeEx to take effect, and the array fallbacks run
// only after it has failed.
HRESULT ChangeVariantType(VARIANT* dest, VARIANT* src, VARTYPE vt, LCID locale, USHORT flags) {
    if (dest == nullptr || src == nullptr) return E_INVALIDARG;
    if (src->vt == vt) return dest == src ? S_OK : VariantCopy(dest, src);

    // An empty or null string counts as zero for the numeric types, dates and VT_BOOL, where
    // parsing it would fail. VT_DECIMAL is in neither range and goes on to the general conversion.
    if (src->vt == VT_BSTR && SysStringLen(src->bstrVal) == 0) {
        if (InRange(vt, VT_I2, VT_DATE) || vt == VT_BOOL || InRange(vt, VT_I1, VT_UINT)) {
            VARIANT zero;
            std::memset(&zero, 0, sizeof zero);
            zero.vt = vt;
            Store(dest, zero);
            return S_OK;
        }
        if (vt == (VT_ARRAY | VT_VARIANT)) return NewEmptyArray(dest, VT_VARIANT);
    }
    if (vt == VT_BSTR && src->vt == (VT_ARRAY | VT_UI1)) {
        VARIANT text;
        text.vt = VT_BSTR;
        // The type was tested just above, so the lenient argument has no effect here. On failure
        // no string was handed out, and there is nothing to free.
        HRESULT hr = ByteArrayToHexString(src, &text.bstrVal, false);
        if (FAILED(hr)) return hr;
        Store(dest, text);
        return S_OK;
    }
    if (vt == (VT_ARRAY | VT_UI1) && src->vt == VT_BSTR) {
        com::Variant bytes;
        // The bytes go to a local first, because src, and with it the text being read, may be
        // dest. Bad hex text ends the conversion here with an error, and an empty string gives an
        // empty array.
        HRESULT hr = HexStringToByteArray(&bytes, src->bstrVal, true);
        if (FAILED(hr)) return hr;
        Store(dest, bytes);
        return S_OK;
    }

    // The fallbacks below read src again, so they rely on a failed call leaving it intact, also
    // when dest is src. The error is kept, as some paths below return it unchanged.
    HRESULT changed = com::ChangeTypeEx(dest, src, locale, flags & 0x1F, vt);
    if (SUCCEEDED(changed)) return changed;

    bool srcIsArray = (src->vt & VT_ARRAY) != 0;
    // The mask drops VT_ARRAY and VT_BYREF, so VT_ARRAY | VT_I4 (0x2003) leaves VT_I4 (3).
    VARTYPE srcElement = src->vt & VT_TYPEMASK;
    if (vt & VT_ARRAY) {
        VARTYPE element = vt & VT_TYPEMASK;
        if (src->vt == VT_EMPTY || src->vt == VT_NULL) return NewEmptyArray(dest, element);
        if (srcIsArray) {
            SAFEARRAY* converted = nullptr;
            // A missing source array comes out of ArrayOf as null, which ConvertArray answers with
            // E_INVALIDARG.
            HRESULT hr = ConvertArray(ArrayOf(src), &converted, srcElement, element);
            if (FAILED(hr)) return hr;
            return StoreArray(S_OK, converted, element, dest);
        }
        if (!IsElementScalar(src->vt)) return DISP_E_TYPEMISMATCH;
        // A single value becomes an array of one element with index 0. StoreArray below takes the
        // array in either case, so a failed conversion does not leak it.
        SAFEARRAY* array = SafeArrayCreateVector(element, 0, 1);
        if (array == nullptr) return E_OUTOFMEMORY;
        LONG first = 0;
        void* slot = nullptr;
        HRESULT hr = SafeArrayPtrOfIndex(array, &first, &slot);
        if (SUCCEEDED(hr)) hr = ConvertElement(ElementOf(src), slot, src->vt, element, locale, flags);
        return StoreArray(hr, array, element, dest);
    }

    if (!srcIsArray) {
        // Only dates get a second try, by way of a double, for sources that convert to a number
        // but not straight to a date. If either step fails, the caller sees the error of the first
        // attempt, not that of the detour.
        if (vt != VT_DATE) return changed;
        com::Variant real;
        if (FAILED(com::ChangeTypeEx(&real, src, locale, flags, VT_R8))) return changed;
        com::Variant date;
        if (FAILED(com::ChangeTypeEx(&date, &real, locale, flags, VT_DATE))) return changed;
        Store(dest, date);
        return S_OK;
    }

    // From here an array is turned into a scalar by converting its first element, the one at the
    // lower bound of every dimension. Further elements are ignored, and an empty array fails in
    // SafeArrayPtrOfIndex because that index is out of range.
    SAFEARRAY* array = ArrayOf(src);
    if (array == nullptr) return E_POINTER;
    UINT dims = SafeArrayGetDim(array);
    if (dims == 0) return E_INVALIDARG;
    if (!IsElementScalar(vt)) return DISP_E_TYPEMISMATCH;
    std::vector<LONG> index(dims);
    for (UINT i = 0; i < dims; ++i) SafeArrayGetLBound(array, i + 1, &index[i]);
    void* first = nullptr;
    HRESULT hr = SafeArrayPtrOfIndex(array, index.data(), &first);
    if (FAILED(hr)) return hr;
    VARIANT result;
    std::memset(&result, 0, sizeof result);
    // The value is written where its type expects it: at the start of the VARIANT for a DECIMAL,
    // otherwise at lVal.
    hr = ConvertElement(first, vt == VT_DECIMAL ? static_cast<void*>(&result.decVal) : &result.lVal, srcElement, vt,
                        locale, flags);
    if (FAILED(hr)) return hr;
    result.vt = vt;  // after the value: a DECIMAL's reserved word overlays it
    Store(dest, result);
    return S_OK;
}

// Writes two uppercase digits per byte, high half first, so the bytes 0x3F 0x0A give "3F0A". The
// caller owns the string. With lenient set, a VARIANT of another type gives an empty string
// instead of E_INVALIDARG.
HRESULT ByteArrayToHexString(VARIANT* bytes, BSTR* out, bool lenient) {
    if (bytes == nullptr || out == nullptr) return E_POINTER;
    auto give = [&](const wchar_t* text, UINT length) {
        BSTR b = SysAllocStringLen(text, length);
        if (b == nullptr) return E_OUTOFMEMORY;
        *out = b;
        return S_OK;
    };
    if (bytes->vt != (VT_ARRAY | VT_UI1)) return lenient ? give(L"", 0) : E_INVALIDARG;
    SAFEARRAY* array = bytes->parray;
    if (array == nullptr) return E_UNEXPECTED;
    if (SafeArrayGetDim(array) != 1) return E_INVALIDARG;
    // With exactly one dimension, rgsabound[0] holds the element count, whatever the lower bound
    // is.
    ULONG count = array->rgsabound[0].cElements;
    if (count == 0 || array->pvData == nullptr) return give(L"", 0);
    BYTE* data = nullptr;
    HRESULT hr = SafeArrayAccessData(array, reinterpret_cast<void**>(&data));
    if (FAILED(hr)) return hr;
    static const wchar_t digits[] = L"0123456789ABCDEF";
    // With a null source SysAllocStringLen leaves the characters unset but adds the terminator, so
    // the loop has to fill all count * 2 places.
    BSTR text = SysAllocStringLen(nullptr, count * 2);
    if (text != nullptr) {
        for (ULONG i = 0; i < count; ++i) {
            text[2 * i] = digits[data[i] >> 4];
            text[2 * i + 1] = digits[data[i] & 0xF];
        }
    }
    // The array is unlocked before the allocation is checked, so that the out-of-memory path does
    // not leave it locked.
    SafeArrayUnaccessData(array);
    if (text == nullptr) return E_OUTOFMEMORY;
    *out = text;
    return S_OK;
}

namespace {

// Gives 0 to 15 for a hex digit of either case, or -1, which HexStringToByteArray uses to reject a
// character.
int HexDigit(wchar_t c) {
    if (c >= L'0' && c <= L'9') return c - L'0';
    if (c >= L'A' && c <= L'F') return c - L'A' + 10;
    if (c >= L'a' && c <= L'f') return c - L'a' + 10;
    return -1;
}

}  // namespace

// Reads two digits per byte, so "3f0A" gives 0x3F and 0x0A. An odd length or another character
// gives E_INVALIDARG and leaves out alone. Empty or null text gives an empty array or an empty
// VARIANT, depending on emptyAsArray.
HRESULT HexStringToByteArray(VARIANT* out, BSTR text, bool emptyAsArray) {
    if (out == nullptr) return E_POINTER;
    UINT length = SysStringLen(text);
    if (length == 0) {
        if (emptyAsArray) return NewEmptyArray(out, VT_UI1);
        VariantClear(out);
        return S_OK;
    }
    if (length % 2 != 0) return E_INVALIDARG;
    // All characters are checked before the array is created, so the loop below can combine digits
    // without testing for -1.
    for (UINT i = 0; i < length; ++i)
        if (HexDigit(text[i]) < 0) return E_INVALIDARG;
    SAFEARRAYBOUND bound{length / 2, 0};
    SAFEARRAY* array = SafeArrayCreate(VT_UI1, 1, &bound);
    if (array == nullptr) return E_FAIL;
    HRESULT hr = S_OK;
    for (LONG i = 0; SUCCEEDED(hr) && i < static_cast<LONG>(length / 2); ++i) {
        BYTE b = static_cast<BYTE>(HexDigit(text[2 * i]) << 4 | HexDigit(text[2 * i + 1]));
        hr = SafeArrayPutElement(array, &i, &b);
    }
    return StoreArray(hr, array, VT_UI1, out);
}

// Compares two values passed as shallow copies, so the strings and arrays still belong to the
// caller and are not released here.
bool VariantEquals(VARIANT a, VARIANT b) {
    switch (a.vt) {
    case VT_EMPTY: return b.vt == VT_EMPTY;
    case VT_NULL: return b.vt == VT_NULL;
    // Dates are compared by their text, so a difference that the text does not show counts as
    // equal. The other value may have any type that converts to a string.
    case VT_DATE: {
        com::Variant ta, tb;
        if (FAILED(VariantChangeType(&ta, &a, 0, VT_BSTR)) || FAILED(VariantChangeType(&tb, &b, 0, VT_BSTR)))
            return false;
        return VarBstrCmp(ta.bstrVal, tb.bstrVal, LOCALE_USER_DEFAULT, 0) == VARCMP_EQ;
    }
    case VT_I1: return a.cVal == b.cVal;
    case VT_UI2: return a.uiVal == b.uiVal;
    case VT_UI4: return a.ulVal == b.ulVal;
    case VT_ARRAY | VT_UI1: {
        if (b.vt != (VT_ARRAY | VT_UI1)) return false;
        SAFEARRAY* x = a.parray;
        SAFEARRAY* y = b.parray;
        // A null array equals only another null array, not an allocated one without elements.
        if (x == nullptr || y == nullptr) return x == y;
        if (SafeArrayGetDim(x) != 1 || SafeArrayGetDim(y) != 1) return false;
        ULONG n = x->rgsabound[0].cElements;
        // Only the counts are compared, not the lower bounds. Elements are single bytes, so n also
        // serves as the length for memcmp.
        if (n != y->rgsabound[0].cElements) return false;
        if (n == 0) return true;
        void* px = nullptr;
        void* py = nullptr;
        if (FAILED(SafeArrayAccessData(x, &px))) return false;
        if (FAILED(SafeArrayAccessData(y, &py))) {
            SafeArrayUnaccessData(x);
            return false;
        }
        bool same = std::memcmp(px, py, n) == 0;
        SafeArrayUnaccessData(y);
        SafeArrayUnaccessData(x);
        return same;
    }
    default:
        return a.vt == b.vt && VarCmp(&a, &b, LOCALE_USER_DEFAULT, 0) == VARCMP_EQ;
    }
}

// Takes ownership of the array in both cases: it is destroyed when hr is a failure and handed to
// out otherwise. The old content of out is not released, so out must not own anything.
HRESULT HandOverArray(HRESULT hr, SAFEARRAY* array, VARTYPE elementType, VARIANT* out) {
    if (FAILED(hr)) {
        SafeArrayDestroy(array);
        return hr;
    }
    out->vt = VT_ARRAY | elementType;
    out->parray = array;
    return S_OK;
}
