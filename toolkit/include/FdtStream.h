// COM streams in the toolkit's value layout (StreamCodec.h): an IStream as a
// byte source, counted texts and VARIANTs read and written.
#pragma once

#include <windows.h>
#include <objidl.h>
#include <oleauto.h>

#include <cstdint>
#include <vector>

#include "StreamCodec.h"

namespace fdtstream {

class ComStreamSource : public Source {
public:
    explicit ComStreamSource(IStream* stream) : stream_(stream) {}
    int32_t Read(void* buffer, size_t size, size_t* done) override;
    int32_t Tell(uint64_t* position) override;
    int32_t SeekTo(uint64_t position) override;

private:
    IStream* stream_;
};

// All bytes, or the first failure (a short write is STG_E_MEDIUMFULL).
HRESULT WriteBytes(IStream* stream, const std::vector<uint8_t>& bytes);
HRESULT WriteCountedText(IStream* stream, BSTR text);
HRESULT ReadCountedText(IStream* stream, BSTR* text);
HRESULT WriteWord(IStream* stream, uint32_t value);

// VARIANT to and from the layout. A value that has no stream form fails
// (object types: DISP_E_BADVARTYPE; a failed text conversion: its failure).
HRESULT VariantToStreamValue(const VARIANT& v, Value* out);
HRESULT VariantFromStreamValue(const Value& value, VARIANT* out);

}  // namespace fdtstream
