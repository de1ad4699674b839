/*
 * Connects COM streams and VARIANTs to a portable byte format. A value being saved goes from
 * VARIANT to an intermediate Value, then to a byte vector, and only then to the IStream; loading
 * runs the other way through ComStreamSource. Fixed-size types travel as raw bits and others as
 * text together with their original type, so that loading can convert them back. Outputs are
 * replaced after the conversion has succeeded, and ComGuard wraps the steps that may throw.
 */
#include "FdtStream.h"

#include <cstring>

#include "../../platform/com/ComGuard.h"
#include "../../platform/com/Variant.h"
#include "CFdtVariant.h"
#include "VariantConvert.h"

namespace fdtstream {

// Reaching the end of the stream is not an error here: the result is kOk and the count in done is
// smaller than the size asked for, so callers must compare the two.
int32_t ComStreamSource::Read(void* buffer, size_t size, size_t* done) {
    *done = 0;
    auto* p = static_cast<uint8_t*>(buffer);
    while (size != 0) {
        // IStream counts bytes in a 32-bit ULONG while size_t may be wider, so large requests are
        // split into pieces of at most 0x10000000 bytes.
        const ULONG chunk = size > 0x10000000 ? 0x10000000 : static_cast<ULONG>(size);
        ULONG got = 0;
        HRESULT hr = stream_->Read(p, chunk, &got);
        if (FAILED(hr)) return hr;
        // A count larger than the request would make the unsigned remainder wrap and move the
        // pointer past the buffer.
        if (got > chunk) return kFail;
        *done += got;
        p += got;
        size -= got;
        if (got < chunk) break;
    }
    return kOk;
}

// A seek by zero from the current place moves nothing but reports the position.
int32_t ComStreamSource::Tell(uint64_t* position) {
    LARGE_INTEGER zero{};
    ULARGE_INTEGER now{};
    HRESULT hr = stream_->Seek(zero, STREAM_SEEK_CUR, &now);
    if (FAILED(hr)) return hr;
    *position = now.QuadPart;
    return kOk;
}

int32_t ComStreamSource::SeekTo(uint64_t position) {
    LARGE_INTEGER to;
    to.QuadPart = static_cast<LONGLONG>(position);
    HRESULT hr = stream_->Seek(to, STREAM_SEEK_SET, nullptr);
    return FAILED(hr) ? hr : kOk;
}

HRESULT WriteBytes(IStream* stream, const std::vector<uint8_t>& bytes) {
    if (stream == nullptr) return E_POINTER;
    size_t at = 0;
    while (at < bytes.size()) {
        const size_t left = bytes.size() - at;
        const ULONG chunk = left > 0x10000000 ? 0x10000000 : static_cast<ULONG>(left);
        ULONG written = 0;
        HRESULT hr = stream->Write(bytes.data() + at, chunk, &written);
        if (FAILED(hr)) return hr;
        // Zero bytes written with a success code would repeat this loop forever, so it counts as a
        // full medium.
        if (written == 0 || written > chunk) return STG_E_MEDIUMFULL;
        at += written;
    }
    return S_OK;
}

// Null and empty strings both have length 0; the last argument of AppendCountedText keeps them
// apart. Nothing reaches the stream if encoding fails.
HRESULT WriteCountedText(IStream* stream, BSTR text) {
    return com::ComGuard([&]() -> HRESULT {
        std::vector<uint8_t> bytes;
        int32_t r = AppendCountedText(bytes, reinterpret_cast<const char16_t*>(text), SysStringLen(text),
                                      text == nullptr);
        if (r < 0) return r;
        return WriteBytes(stream, bytes);
    });
}

// A stored null text succeeds and gives a null BSTR, while a stored empty text gives an allocated
// one. The output is untouched on failure.
HRESULT ReadCountedText(IStream* stream, BSTR* text) {
    if (stream == nullptr || text == nullptr) return E_POINTER;
    return com::ComGuard([&]() -> HRESULT {
        ComStreamSource source(stream);
        std::u16string t;
        bool isNull = true;
        int32_t r = fdtstream::ReadCountedText(source, &t, &isNull);
        if (r < 0) return r;
        BSTR b = nullptr;
        if (!isNull) {
            b = SysAllocStringLen(reinterpret_cast<const OLECHAR*>(t.data()), static_cast<UINT>(t.size()));
            if (b == nullptr) return E_OUTOFMEMORY;
        }
        *text = b;
        return S_OK;
    });
}

HRESULT WriteWord(IStream* stream, uint32_t value) {
    // Lowest byte first, whatever the host's order: 0x12345678 is written as 78 56 34 12.
    std::vector<uint8_t> bytes{static_cast<uint8_t>(value), static_cast<uint8_t>(value >> 8),
                               static_cast<uint8_t>(value >> 16), static_cast<uint8_t>(value >> 24)};
    return WriteBytes(stream, bytes);
}

HRESULT VariantToStreamValue(const VARIANT& v, Value* out) {
    return com::ComGuard([&]() -> HRESULT {
        Value value;
        value.type = v.vt;
        if (IsObjectType(v.vt)) return DISP_E_BADVARTYPE;
        if (size_t n = FixedSize(v.vt); n != 0) {
            // Starting from zero keeps the upper bytes defined when the type is shorter than eight
            // bytes.
            uint64_t bits = 0;
            std::memcpy(&bits, &v.llVal, n);  // little-endian host
            value.bits = bits;
            value.nullText = false;
        } else if (IsNothing(v.vt)) {
            value.nullText = true;
        } else if (v.vt == VT_BSTR) {
            value.nullText = v.bstrVal == nullptr;
            // The length comes from the BSTR itself, so embedded null characters survive.
            if (v.bstrVal) value.text.assign(reinterpret_cast<const char16_t*>(v.bstrVal), SysStringLen(v.bstrVal));
            if (value.text.size() > kMaxTextChars) return kTooLong;
        } else {
            com::Variant text;
            HRESULT hr;
            if (v.vt == (VT_ARRAY | VT_UI1)) {
                // A shallow copy, needed because the converter takes a non-const pointer. It
                // shares the array with v and must not be cleared.
                VARIANT copy = v;
                text.vt = VT_BSTR;
                text.bstrVal = nullptr;
                hr = ByteArrayToHexString(&copy, &text.bstrVal, false);
            } else {
                // VARIANT_NOVALUEPROP keeps the conversion from fetching the default property of
                // an object. The type stored above remains the original one, not VT_BSTR.
                hr = VariantChangeType(&text, const_cast<VARIANT*>(&v), VARIANT_NOVALUEPROP, VT_BSTR);
            }
            if (FAILED(hr)) return hr;
            if (text.vt != VT_BSTR) return E_FAIL;
            value.nullText = text.bstrVal == nullptr;
            value.text.assign(reinterpret_cast<const char16_t*>(text.bstrVal ? text.bstrVal : L""),
                              SysStringLen(text.bstrVal));
            if (value.text.size() > kMaxTextChars) return kTooLong;
        }
        *out = std::move(value);
        return S_OK;
    });
}

// The target must be an initialised VARIANT, since its old contents are cleared before the new
// value moves in.
HRESULT VariantFromStreamValue(const Value& value, VARIANT* out) {
    return com::ComGuard([&]() -> HRESULT {
        com::Variant v;
        if (IsObjectType(value.type)) return DISP_E_BADVARTYPE;
        if (size_t n = FixedSize(value.type); n != 0) {
            uint64_t bits = value.bits;
            std::memcpy(&v.llVal, &bits, n);
            v.vt = value.type;
        } else if (IsNothing(value.type)) {
            v.vt = value.type;
        } else {
            BSTR b = nullptr;
            if (!value.nullText) {
                b = SysAllocStringLen(reinterpret_cast<const OLECHAR*>(value.text.data()),
                                      static_cast<UINT>(value.text.size()));
                if (b == nullptr) return E_OUTOFMEMORY;
            }
            // From here v owns the string, so the error returns below release it.
            v.vt = VT_BSTR;
            v.bstrVal = b;
            if (value.type == kByteArray) {
                com::Variant bytes;
                HRESULT hr = HexStringToByteArray(&bytes, v.bstrVal, true);
                if (FAILED(hr)) return hr;
                v = std::move(bytes);
            } else if (value.type != VT_BSTR) {
                // VariantChangeType accepts the same variant as source and target and converts it
                // in place.
                HRESULT hr = VariantChangeType(&v, &v, 0, value.type);
                if (FAILED(hr)) return hr;
            }
        }
        VariantClear(out);
        return v.Detach(out);
    });
}

}  // namespace fdtstream

HRESULT CFdtVariant::WriteToStream(IStream* stream) const {
    if (stream == nullptr) return E_POINTER;
    return com::ComGuard([&]() -> HRESULT {
        fdtstream::Value value;
        HRESULT hr = fdtstream::VariantToStreamValue(*this, &value);
        if (FAILED(hr)) return hr;
        std::vector<uint8_t> bytes;
        int32_t r = fdtstream::AppendValue(bytes, value);
        if (r < 0) return r;
        return fdtstream::WriteBytes(stream, bytes);
    });
}

HRESULT CFdtVariant::ReadFromStream(IStream* stream) {
    if (stream == nullptr) return E_POINTER;
    return com::ComGuard([&]() -> HRESULT {
        fdtstream::ComStreamSource source(stream);
        fdtstream::Value value;
        int32_t r = fdtstream::ReadValue(source, &value);
        if (r < 0) return r;
        com::Variant v;
        HRESULT hr = fdtstream::VariantFromStreamValue(value, &v);
        if (FAILED(hr)) return hr;
        // The old value is dropped only now, so a short or malformed stream leaves this object as
        // it was.
        Clear();
        return v.Detach(this);
    });
}

// A null source means converting this object itself. Byte arrays take their own path, as
// hexadecimal text, because VariantChangeType does not convert arrays to strings; targets other
// than a string or the same array type fail.
HRESULT CFdtVariant::ChangeType(VARTYPE type, const VARIANT* source) {
    const VARIANT* from = source ? source : this;
    if (from->vt == (VT_ARRAY | VT_UI1) && type != from->vt) {
        if (type != VT_BSTR) return E_FAIL;
        return com::ComGuard([&]() -> HRESULT {
            VARIANT copy = *from;
            BSTR text = nullptr;
            HRESULT hr = ByteArrayToHexString(&copy, &text, false);
            if (FAILED(hr)) return hr;
            // The source may be this very object, so the text has to be complete before its array
            // is released.
            Clear();
            vt = VT_BSTR;
            bstrVal = text;
            return S_OK;
        });
    }
    return VariantChangeType(this, const_cast<VARIANT*>(from), 0, type);
}
