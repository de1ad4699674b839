// Base of every record that travels through one VARIANT: the record walks
// its fields in declaration order and the walk counts them, packs them into a
// VT_ARRAY|VT_VARIANT or unpacks them from one.
#pragma once

#include <windows.h>
#include <oleauto.h>

#include <cstdint>
#include <utility>
#include <vector>

#include "../../platform/com/Bstr.h"

enum PackerMode : LONG { PackerCount = 0, PackerPack = 1, PackerUnpack = 2 };

class CqxVAPacker {
public:
    CqxVAPacker() = default;
    CqxVAPacker(const CqxVAPacker&) = default;
    CqxVAPacker& operator=(const CqxVAPacker&) = default;
    virtual ~CqxVAPacker() = default;

    // Codes every field in declaration order; false at the first failure.
    virtual bool Exchange() = 0;

    // Packs the record; `out` is written only when the whole walk succeeded.
    bool ToVariant(VARIANT* out);
    // Unpacks the record from a VT_ARRAY|VT_VARIANT (which stays owned by v).
    bool FromVariant(VARIANT v);

    LONG m_mode = PackerCount;
    LONG m_index = 0;
    SAFEARRAY* m_array = nullptr;  // not owned

protected:
    bool ExchangeI4(LONG& field);
    bool ExchangeI4(int& field);
    bool ExchangeUI4(ULONG& field);
    bool ExchangeUI4(unsigned int& field);
    bool ExchangeBSTR(BSTR& field);
    bool ExchangeBSTR(com::Bstr& field);
    bool ExchangeBool(bool& field);
    bool ExchangeRecord(CqxVAPacker& record);

    // A 32-bit unsigned count followed by that many elements. Unpacking
    // checks the count against the elements the array still holds and sets
    // the vector only when every element was read.
    template <class T>
    bool ExchangeI4Array(std::vector<T>& items);
    template <class R>
    bool ExchangeRecordArray(std::vector<R>& items);

    // Unpacks from an array; records that are not built on CqxVARecord
    // unpack in place.
    virtual bool UnpackArray(SAFEARRAY* array);
    bool WalkUnpack(SAFEARRAY* array);

private:
    bool CountFits(ULONG count) const;
    bool PutElement(VARIANT& element);
    bool GetElement(VARTYPE type, VARIANT& element);
    template <class T, class Code>
    bool ExchangeArray(std::vector<T>& items, Code code);
};

// Base for records whose unpack is all or nothing: the fields are read into
// a copy and taken over only when every element was read.
template <class D>
class CqxVARecord : public CqxVAPacker {
protected:
    bool UnpackArray(SAFEARRAY* array) override {
        try {
            D scratch(static_cast<const D&>(*this));
            if (!scratch.WalkUnpack(array)) return false;
            static_cast<D&>(*this) = std::move(scratch);
            return true;
        } catch (...) {
            return false;
        }
    }
};

template <class T, class Code>
bool CqxVAPacker::ExchangeArray(std::vector<T>& items, Code code) {
    ULONG count = static_cast<ULONG>(items.size());
    if (!ExchangeUI4(count)) return false;
    if (m_mode == PackerUnpack) {
        if (!CountFits(count)) return false;
        std::vector<T> read;
        try {
            read.resize(count);
        } catch (...) {
            return false;
        }
        for (auto& item : read)
            if (!code(item)) return false;
        items.swap(read);
        return true;
    }
    for (auto& item : items)
        if (!code(item)) return false;
    return true;
}

template <class T>
bool CqxVAPacker::ExchangeI4Array(std::vector<T>& items) {
    static_assert(sizeof(T) == 4);
    return ExchangeArray(items, [this](T& item) { return ExchangeI4(item); });
}

template <class R>
bool CqxVAPacker::ExchangeRecordArray(std::vector<R>& items) {
    return ExchangeArray(items, [this](R& item) { return ExchangeRecord(item); });
}
