// IDtmDocumentation and IqxFdtExtDocument: guards over the documentation part.
#include "HART_DezaZOR.h"
#include "com/ComGuard.h"

namespace {

// Gives the caller an empty string of its own instead of null, so that a refused request can be
// told from a failed allocation.
HRESULT PutEmpty(BSTR* out) {
    *out = SysAllocString(L"");
    return *out ? S_OK : E_OUTOFMEMORY;
}

}  // namespace

STDMETHODIMP CHART_DezaZOR::GetDocumentation(BSTR functionCall, BSTR* document) {
    if (document == nullptr) return E_POINTER;
    *document = nullptr;
    return com::ComGuard([&]() -> HRESULT {
        const uint32_t state = pages_.State();
        if (state < 8 || state > 12) return S_FALSE;
        LONG id = 0;
        // A user level of 0 or 1, or a function call without a known id, gets an empty document
        // with S_FALSE. A state outside 8 to 12 leaves the document null instead.
        if (life_.UserLevel() <= 1 || functionList_.FunctionId(functionCall, &id) != S_OK) {
            const HRESULT hr = PutEmpty(document);
            return FAILED(hr) ? hr : S_FALSE;
        }
        com::Bstr text;
        // The inner guard keeps a failed build apart from the outer one, so the caller sees
        // S_FALSE and a null document rather than the error code.
        if (FAILED(com::ComGuard([&] { return documentation_.Build(id, text.Out()); }))) return S_FALSE;
        *document = text.Detach();
        return S_OK;
    });
}

namespace {

// Shared entry for the three lists: it checks and clears the output before the list function runs,
// and applies no state or user-level check.
template <class F>
HRESULT ExtList(BSTR* out, F&& list) {
    if (out == nullptr) return E_POINTER;
    *out = nullptr;
    return com::ComGuard(list);
}

}  // namespace

STDMETHODIMP CHART_DezaZOR::GetDtmDocuments(BSTR* documents, BSTR deviceTypeId) {
    return ExtList(documents, [&] { return dtm::DtmDocumentation::DtmDocuments(deviceTypeId, documents); });
}

STDMETHODIMP CHART_DezaZOR::GetDeviceBitmaps(BSTR* bitmaps, BSTR deviceTypeId) {
    return ExtList(bitmaps, [&] { return dtm::DtmDocumentation::DeviceBitmaps(deviceTypeId, bitmaps); });
}

STDMETHODIMP CHART_DezaZOR::GetDeviceIcons(BSTR* icons, BSTR deviceTypeId) {
    return ExtList(icons, [&] { return dtm::DtmDocumentation::DeviceIcons(deviceTypeId, icons); });
}
