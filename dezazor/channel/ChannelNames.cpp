// Manufacturer and device-type names from the code-table component, created
// by its class id for every call and set to the channel's language; the
// channel's own texts stand in when it is missing or cannot answer.
#include <windows.h>
#include <oleauto.h>

#include "../../platform/com/Bstr.h"
#include "../../platform/com/ComGuard.h"
#include "../../platform/com/ComPtr.h"
#include "ChannelServices.h"
#include "codetables.h"
#include "scan_protocol.h"

HRESULT GetManufacturerOrDeviceTypeName(BYTE manufacturerId, BYTE deviceType, BSTR* manufacturer,
                                        BSTR* deviceTypeName, LONG languageId) {
    if (manufacturer == nullptr || deviceTypeName == nullptr) return E_INVALIDARG;
    return com::ComGuard([&]() -> HRESULT {
        com::ComPtr<IviDuduTables> tables;
        if (FAILED(CoCreateInstance(CLSID_viDuduTables, nullptr, CLSCTX_ALL, IID_IviDuduTables, tables.OutVoid())))
            tables = nullptr;
        // A language without tables falls back to English inside the component.
        if (tables) tables->SetLanguage(static_cast<ULONG>(languageId));
        com::Bstr name;
        if (!tables || FAILED(tables->GetManufacturerByCode(manufacturerId, name.Out())) || !name)
            name = com::Bstr(std::wstring_view(hartch::ManufacturerFallback(manufacturerId)));
        com::ComPtr<IqxGenericHartTables> generic;
        com::Bstr typeName;
        VARIANT_BOOL found = VARIANT_FALSE;
        if (tables && SUCCEEDED(tables->QueryInterface(IID_IqxGenericHartTables, generic.OutVoid())) && generic) {
            com::Bstr table(L"Devices");
            generic->GetTableEntryByCode(table, hartch::DeviceTypeCode(manufacturerId, deviceType), 1, typeName.Out(),
                                         &found);
        }
        if (found != VARIANT_TRUE)
            typeName = com::Bstr(std::wstring_view(hartch::DeviceTypeFallback(manufacturerId, deviceType)));
        *manufacturer = name.Detach();
        *deviceTypeName = typeName.Detach();
        return S_OK;
    });
}
