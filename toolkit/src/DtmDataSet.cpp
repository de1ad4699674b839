/*
 * Saves and restores a data set as a fixed sequence in a stream: device type document, format id,
 * format text, parameters, channels and state. The items carry no tags that would let them be
 * reordered, so loading must read them just as saving wrote them. The property bag functions wrap
 * the same stream, stored as hexadecimal text under one property. Parts supplies and receives the
 * contents.
 */
#include "DtmDataSet.h"

#include <cstring>
#include <vector>

#include "../../platform/com/Bstr.h"
#include "../../platform/com/ComGuard.h"
#include "../../platform/com/ComPtr.h"
#include "../../platform/com/Variant.h"
#include "../../platform/com/VariantChange.h"
#include "CFdtVariant.h"
#include "FdtStream.h"
#include "VariantConvert.h"

namespace dtmdataset {

namespace {

HRESULT LoadItems(IStream* stream, Parts& parts, VARIANT_BOOL* loaded) {
    com::Bstr deviceType;
    HRESULT hr = fdtstream::ReadCountedText(stream, deviceType.Out());
    if (FAILED(hr)) return hr;
    parts.SetDeviceTypeDocument(deviceType);

    com::Bstr formatId;
    hr = fdtstream::ReadCountedText(stream, formatId.Out());
    if (FAILED(hr)) return E_FAIL;
    // Data under the older id is still accepted, while SaveToStream writes kFormatId.
    if (formatId.View() != kFormatId && formatId.View() != kOlderFormatId) return E_FAIL;

    fdtstream::ComStreamSource source(stream);
    fdtstream::Value format;
    int32_t r = fdtstream::ReadValue(source, &format);
    if (r < 0) return r;
    if (format.type != VT_BSTR) return E_FAIL;
    uint32_t f1 = 0, f2 = 0, f3 = 0;
    r = fdtstream::ParseDataSetText(format.text, &f1, &f2, &f3);
    if (r < 0) return r;
    // Bits 0 and 1 of the first number become the two flags: 3 sets both, 1 sets just the first.
    // The other two numbers are parsed but not used.
    parts.SetFormatFlags((f1 & 0x1) != 0, (f1 & 0x2) != 0);

    VARIANT_BOOL ok = VARIANT_FALSE;
    hr = parts.LoadParameters(stream, &ok);
    if (FAILED(hr)) return hr;
    // A part that declines without an error ends the load with S_FALSE. That is a success code, so
    // callers must look at loaded as well as the HRESULT.
    if (ok != VARIANT_TRUE) return S_FALSE;
    ok = VARIANT_FALSE;
    hr = parts.LoadChannels(stream, &ok);
    if (FAILED(hr)) return hr;
    if (ok != VARIANT_TRUE) return S_FALSE;

    CFdtVariant state;
    hr = state.ReadFromStream(stream);
    // The state is converted in place so that ulVal is the valid member, whatever numeric type was
    // stored.
    if (SUCCEEDED(hr)) hr = com::ChangeType(&state, &state, 0, VT_UI4);
    if (FAILED(hr)) return hr;
    parts.SetDataSetState(state.ulVal);
    *loaded = VARIANT_TRUE;
    return S_OK;
}

}  // namespace

HRESULT LoadFromStream(IStream* stream, Parts& parts, VARIANT_BOOL* loaded) {
    if (stream == nullptr || loaded == nullptr) return E_POINTER;
    *loaded = VARIANT_FALSE;
    parts.BeginLoad();
    HRESULT hr = com::ComGuard([&] { return LoadItems(stream, parts, loaded); });
    // Tests the flag and not hr, so an S_FALSE load is rolled back too. Parts changed by the
    // earlier items depend on this call after BeginLoad.
    if (*loaded != VARIANT_TRUE) parts.AbortLoad();
    return hr;
}

HRESULT SaveToStream(IStream* stream, Parts& parts, VARIANT_BOOL* saved) {
    if (stream == nullptr || saved == nullptr) return E_POINTER;
    *saved = VARIANT_FALSE;
    return com::ComGuard([&]() -> HRESULT {
        HRESULT hr = fdtstream::WriteCountedText(stream, parts.DeviceTypeDocument());
        if (SUCCEEDED(hr)) hr = fdtstream::WriteCountedText(stream, com::Bstr(kFormatId));
        if (FAILED(hr)) return hr;
        // Set before the parameters and channels are written, and equal to what a load derives
        // from the 3 in the text below.
        parts.SetFormatFlags(true, true);
        std::u16string text = fdtstream::FormatDataSetText(3, 0, 0);
        CFdtVariant format(com::Variant(reinterpret_cast<const wchar_t*>(text.c_str())));
        hr = format.WriteToStream(stream);
        if (FAILED(hr)) return hr;
        VARIANT_BOOL ok = VARIANT_FALSE;
        hr = parts.SaveParameters(stream, &ok);
        if (FAILED(hr)) return hr;
        if (ok != VARIANT_TRUE) return S_FALSE;
        ok = VARIANT_FALSE;
        hr = parts.SaveChannels(stream, &ok);
        if (FAILED(hr)) return hr;
        if (ok != VARIANT_TRUE) return S_FALSE;
        CFdtVariant(static_cast<unsigned long>(parts.DataSetState())).WriteToStream(stream);
        *saved = VARIANT_TRUE;
        return S_OK;
    });
}

HRESULT WritePropertyMapBlock(IStream* stream) { return fdtstream::WriteWord(stream, kPropertyMapVersion); }

HRESULT ReadPropertyMapBlock(IStream* stream) {
    if (stream == nullptr) return E_POINTER;
    fdtstream::ComStreamSource source(stream);
    // Any negative result from the version check is reduced to E_FAIL.
    return fdtstream::ReadVersionWord(source, kPropertyMapVersion) < 0 ? E_FAIL : S_OK;
}

HRESULT LoadFromPropertyBag(IPropertyBag* bag, IErrorLog* log, Parts& parts) {
    if (bag == nullptr) return E_POINTER;
    return com::ComGuard([&]() -> HRESULT {
        com::Variant text;
        HRESULT hr = bag->Read(kPropertyName, &text, log);
        if (FAILED(hr)) return hr;
        if (text.vt != VT_BSTR) return E_UNEXPECTED;
        // Two hex digits encode one byte, so the text may be twice the byte limit. Checking first
        // avoids decoding an oversized string.
        if (SysStringLen(text.bstrVal) > 2 * fdtstream::kMaxDataSetBytes) return E_OUTOFMEMORY;
        com::Variant bytes;
        hr = HexStringToByteArray(&bytes, text.bstrVal, false);
        if (FAILED(hr)) return hr;
        if (bytes.vt != (VT_ARRAY | VT_UI1) || bytes.parray == nullptr) return E_FAIL;
        const ULONG size = bytes.parray->rgsabound[0].cElements;
        // A movable block of zero bytes could not be locked, so empty data gets one byte; SetSize
        // below corrects the length.
        HGLOBAL block = GlobalAlloc(GMEM_MOVEABLE, size == 0 ? 1 : size);
        if (block == nullptr) return E_OUTOFMEMORY;
        void* p = GlobalLock(block);
        if (p == nullptr) {
            GlobalFree(block);
            return E_OUTOFMEMORY;
        }
        if (size != 0) std::memcpy(p, bytes.parray->pvData, size);
        GlobalUnlock(block);
        com::ComPtr<IStream> stream;
        // TRUE makes the stream free the block on its last release, so it is freed by hand just
        // when creation fails.
        hr = CreateStreamOnHGlobal(block, TRUE, stream.Out());
        if (FAILED(hr)) {
            GlobalFree(block);
            return hr;
        }
        // The allocation may be rounded up, and the new stream takes the block's size as its own.
        // Five bytes in an eight-byte block would otherwise read as eight.
        ULARGE_INTEGER exact;
        exact.QuadPart = size;
        stream->SetSize(exact);
        VARIANT_BOOL loaded = VARIANT_FALSE;
        hr = LoadFromStream(stream.get(), parts, &loaded);
        if (FAILED(hr)) return hr;
        // A property bag caller has no loaded flag, so an incomplete load becomes a real failure.
        return loaded == VARIANT_TRUE ? S_OK : E_FAIL;
    });
}

HRESULT SaveToPropertyBag(IPropertyBag* bag, Parts& parts) {
    if (bag == nullptr) return E_POINTER;
    return com::ComGuard([&]() -> HRESULT {
        com::ComPtr<IStream> stream;
        HRESULT hr = CreateStreamOnHGlobal(nullptr, TRUE, stream.Out());
        if (FAILED(hr)) return hr;
        VARIANT_BOOL saved = VARIANT_FALSE;
        hr = SaveToStream(stream.get(), parts, &saved);
        if (FAILED(hr)) return hr;
        if (saved != VARIANT_TRUE) return E_FAIL;
        STATSTG stat{};
        hr = stream->Stat(&stat, STATFLAG_NONAME);
        if (FAILED(hr)) return hr;
        if (stat.cbSize.QuadPart == 0) return E_NOTIMPL;
        if (stat.cbSize.QuadPart > fdtstream::kMaxDataSetBytes) return E_OUTOFMEMORY;
        // The length comes from Stat because the memory block behind the stream can be larger than
        // what was written.
        const ULONG size = static_cast<ULONG>(stat.cbSize.QuadPart);
        HGLOBAL block = nullptr;
        // The handle still belongs to the stream, so it is locked and unlocked here but not freed.
        hr = GetHGlobalFromStream(stream.get(), &block);
        if (FAILED(hr)) return hr;
        SAFEARRAY* array = SafeArrayCreateVector(VT_UI1, 0, size);
        if (array == nullptr) return E_OUTOFMEMORY;
        com::Variant bytes;
        bytes.vt = VT_ARRAY | VT_UI1;
        bytes.parray = array;
        const void* p = GlobalLock(block);
        if (p == nullptr) return E_OUTOFMEMORY;
        std::memcpy(array->pvData, p, size);
        GlobalUnlock(block);
        com::Variant text;
        text.vt = VT_BSTR;
        text.bstrVal = nullptr;
        hr = ByteArrayToHexString(&bytes, &text.bstrVal, false);
        if (FAILED(hr)) return hr;
        return bag->Write(kPropertyName, &text);
    });
}

}  // namespace dtmdataset
