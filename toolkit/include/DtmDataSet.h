// The DTM's data set: the stream of six items (device-type document, format
// id, format text, parameter block, channels, data-set state), the closing
// property-map word of IPersistStreamInit, and "DTM_DATA" of a property bag
// (items 1 to 6 as hexadecimal text). The DTM supplies its parts.
#pragma once

#include <windows.h>
#include <objidl.h>
#include <ocidl.h>

namespace dtmdataset {

inline constexpr wchar_t kFormatId[] = L"76A0BA20-8A43-41b6-8B85-40C1BDEA20BA";
inline constexpr wchar_t kOlderFormatId[] = L"CAEBC900-2CA3-419d-BFF8-53327B2E6260";
inline constexpr wchar_t kPropertyName[] = L"DTM_DATA";
inline constexpr DWORD kPropertyMapVersion = 0x00000C00;

// What the DTM gives the data set.
class Parts {
public:
    virtual ~Parts() = default;
    virtual BSTR DeviceTypeDocument() = 0;              // not owned by the caller
    virtual void SetDeviceTypeDocument(BSTR text) = 0;  // copies
    virtual void SetFormatFlags(bool extendedFields, bool privateProperties) = 0;
    virtual HRESULT SaveParameters(IStream* stream, VARIANT_BOOL* ok) = 0;
    virtual HRESULT LoadParameters(IStream* stream, VARIANT_BOOL* ok) = 0;
    // ok TRUE without a channel container.
    virtual HRESULT SaveChannels(IStream* stream, VARIANT_BOOL* ok) = 0;
    virtual HRESULT LoadChannels(IStream* stream, VARIANT_BOOL* ok) = 0;
    virtual ULONG DataSetState() = 0;
    virtual void SetDataSetState(ULONG state) = 0;
    // A load that fails after it began puts back what BeginLoad kept.
    virtual void BeginLoad() = 0;
    virtual void AbortLoad() = 0;
};

// Items 1 to 6. loaded is TRUE only after a complete load; a load that does
// not complete leaves the parts as they were.
HRESULT LoadFromStream(IStream* stream, Parts& parts, VARIANT_BOOL* loaded);
HRESULT SaveToStream(IStream* stream, Parts& parts, VARIANT_BOOL* saved);

// Item 7 of IPersistStreamInit.
HRESULT WritePropertyMapBlock(IStream* stream);
HRESULT ReadPropertyMapBlock(IStream* stream);

// "DTM_DATA": S_OK after a complete load or save; E_FAIL when nothing was
// loaded or saved; other failures as they come.
HRESULT LoadFromPropertyBag(IPropertyBag* bag, IErrorLog* log, Parts& parts);
HRESULT SaveToPropertyBag(IPropertyBag* bag, Parts& parts);

}  // namespace dtmdataset
