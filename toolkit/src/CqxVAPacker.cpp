/*
 * Moves a record's fields into and out of a one-dimensional SAFEARRAY of VARIANTs. One Exchange
 * routine lists the fields, and m_mode decides whether that list is counted, packed or unpacked,
 * which keeps the element order the same in both directions. ToVariant runs it twice, first to
 * size the array and then to fill it, while FromVariant runs it once. The passes share m_index,
 * the position of the next element, and m_array, which is borrowed for the length of a pass.
 */
#include "CqxVAPacker.h"

#include "../../platform/com/Variant.h"

bool CqxVAPacker::ToVariant(VARIANT* out) {
    if (out == nullptr) return false;
    m_mode = PackerCount;
    m_index = 0;
    m_array = nullptr;
    if (!Exchange()) return false;
    // The counting pass leaves m_index at the number of elements. The packing pass must visit no
    // more than that: three fields give bounds 0 to 2, so a fourth put would fail.
    SAFEARRAY* array = SafeArrayCreateVector(VT_VARIANT, 0, static_cast<ULONG>(m_index));
    if (array == nullptr) return false;
    com::Variant packed;
    packed.vt = VT_ARRAY | VT_VARIANT;
    packed.parray = array;
    m_array = array;
    m_mode = PackerPack;
    m_index = 0;
    bool ok = Exchange();
    m_array = nullptr;
    if (!ok) return false;
    // VariantCopy clears out before copying, so the caller must pass an initialised VARIANT. The
    // failures above leave out untouched.
    return SUCCEEDED(VariantCopy(out, &packed));
}

bool CqxVAPacker::FromVariant(VARIANT v) {
    if (v.vt != (VT_ARRAY | VT_VARIANT) || v.parray == nullptr) return false;
    // Elements are addressed with one index: a second dimension would be read
    // from beyond it.
    if (SafeArrayGetDim(v.parray) != 1) return false;
    // Fields read before a mismatch keep their new values, so false can mean a partly updated
    // record.
    bool ok = UnpackArray(v.parray);
    m_array = nullptr;
    return ok;
}

bool CqxVAPacker::UnpackArray(SAFEARRAY* array) { return WalkUnpack(array); }

bool CqxVAPacker::WalkUnpack(SAFEARRAY* array) {
    m_array = array;
    m_mode = PackerUnpack;
    m_index = 0;
    return Exchange();
}

bool CqxVAPacker::CountFits(ULONG count) const {
    if (m_array == nullptr || SafeArrayGetDim(m_array) != 1) return false;
    LONG upper = 0;
    if (FAILED(SafeArrayGetUBound(m_array, 1, &upper))) return false;
    // Elements from m_index to the end, inclusive: upper 4 and index 2 leave 3, and an empty
    // vector (upper -1) leaves 0. The 64-bit type keeps the sum from overflowing.
    LONGLONG left = static_cast<LONGLONG>(upper) - m_index + 1;
    return static_cast<LONGLONG>(count) <= left;
}

bool CqxVAPacker::PutElement(VARIANT& element) {
    LONG index = m_index;
    HRESULT hr = SafeArrayPutElement(m_array, &index, &element);
    // The array has made its own copy, so the element is released whether or not the put
    // succeeded. Callers must therefore pass a value they own.
    VariantClear(&element);
    if (FAILED(hr)) return false;
    ++m_index;
    return true;
}

bool CqxVAPacker::GetElement(VARTYPE type, VARIANT& element) {
    VariantInit(&element);
    if (m_array == nullptr) return false;
    LONG index = m_index;
    if (FAILED(SafeArrayGetElement(m_array, &index, &element))) return false;
    // No conversion is tried: a VT_INT where VT_I4 is expected fails. On success the caller owns
    // the copy and must advance m_index itself.
    if (element.vt != type) {
        VariantClear(&element);
        return false;
    }
    return true;
}

bool CqxVAPacker::ExchangeI4(LONG& field) {
    if (m_mode == PackerPack) {
        VARIANT v;
        v.vt = VT_I4;
        v.lVal = field;
        return PutElement(v);
    }
    if (m_mode == PackerUnpack) {
        VARIANT v;
        if (!GetElement(VT_I4, v)) return false;
        field = v.lVal;
    }
    ++m_index;
    return true;
}

bool CqxVAPacker::ExchangeI4(int& field) {
    LONG value = field;
    if (!ExchangeI4(value)) return false;
    field = value;
    return true;
}

bool CqxVAPacker::ExchangeUI4(ULONG& field) {
    if (m_mode == PackerPack) {
        VARIANT v;
        v.vt = VT_UI4;
        v.ulVal = field;
        return PutElement(v);
    }
    if (m_mode == PackerUnpack) {
        VARIANT v;
        if (!GetElement(VT_UI4, v)) return false;
        field = v.ulVal;
    }
    ++m_index;
    return true;
}

bool CqxVAPacker::ExchangeUI4(unsigned int& field) {
    ULONG value = field;
    if (!ExchangeUI4(value)) return false;
    field = value;
    return true;
}

bool CqxVAPacker::ExchangeBool(bool& field) {
    if (m_mode == PackerPack) {
        VARIANT v;
        v.vt = VT_BOOL;
        v.boolVal = field ? VARIANT_TRUE : VARIANT_FALSE;
        return PutElement(v);
    }
    if (m_mode == PackerUnpack) {
        VARIANT v;
        if (!GetElement(VT_BOOL, v)) return false;
        field = v.boolVal != 0;
    }
    ++m_index;
    return true;
}

bool CqxVAPacker::ExchangeBSTR(BSTR& field) {
    if (m_mode == PackerPack) {
        VARIANT v;
        v.vt = VT_BSTR;
        v.bstrVal = nullptr;
        if (field != nullptr) {
            // PutElement clears what it is given, so the field's text is duplicated first. Copying
            // by byte length keeps embedded nulls and an odd trailing byte.
            v.bstrVal = SysAllocStringByteLen(reinterpret_cast<const char*>(field), SysStringByteLen(field));
            if (v.bstrVal == nullptr) return false;
        }
        return PutElement(v);
    }
    if (m_mode == PackerUnpack) {
        VARIANT v;
        if (!GetElement(VT_BSTR, v)) return false;
        SysFreeString(field);
        field = v.bstrVal;  // the element copy becomes the field's own text
    }
    ++m_index;
    return true;
}

bool CqxVAPacker::ExchangeBSTR(com::Bstr& field) {
    BSTR raw = field.get();
    if (m_mode != PackerUnpack) return ExchangeBSTR(raw);
    VARIANT v;
    if (!GetElement(VT_BSTR, v)) return false;
    field.Attach(v.bstrVal);
    ++m_index;
    return true;
}

// A nested record takes one element of the outer array however many fields it has, because it is
// packed by its own ToVariant with its own index.
bool CqxVAPacker::ExchangeRecord(CqxVAPacker& record) {
    if (m_mode == PackerPack) {
        VARIANT v;
        VariantInit(&v);
        if (!record.ToVariant(&v)) return false;
        return PutElement(v);
    }
    if (m_mode == PackerUnpack) {
        com::Variant element;
        if (!GetElement(VT_ARRAY | VT_VARIANT, element)) return false;
        if (element.parray == nullptr || SafeArrayGetDim(element.parray) != 1) return false;
        bool ok = record.WalkUnpack(element.parray);
        // The nested array belongs to the local element, so the record must not keep a pointer to
        // it.
        record.m_array = nullptr;
        if (!ok) return false;
    }
    ++m_index;
    return true;
}
