// Documentation of a DTM function through IDtmDocumentation, and the
// external-document lists of IqxFdtExtDocument (empty in this DTM).
#include <vector>

#include "DocumentationDocuments.h"
#include "HART_DezaZOR.h"
#include "com/ComGuard.h"
#include "com/Module.h"
#include "com/Variant.h"

using com::Bstr;
using com::ComPtr;
using com::Variant;

namespace {

constexpr LONG kParameterListInfo = 16;
constexpr LONG kPersistentAttribute = 0x200;

HRESULT PutText(std::wstring_view text, BSTR* out) {
    *out = SysAllocStringLen(text.data(), static_cast<UINT>(text.size()));
    return *out ? S_OK : E_OUTOFMEMORY;
}

std::wstring Text(BSTR b) { return b ? std::wstring(b, SysStringLen(b)) : std::wstring(); }

// The parameter ids a function's page shows, asked of the page created
// without a window; S_FALSE when the page cannot be created.
HRESULT PageParameterIds(const wchar_t* progId, std::vector<ULONG>& ids) {
    CLSID clsid{};
    if (progId == nullptr || *progId == 0 || FAILED(CLSIDFromProgID(progId, &clsid))) return S_FALSE;
    ComPtr<IqxFdtActiveXInfo> page;
    if (FAILED(CoCreateInstance(clsid, nullptr, CLSCTX_ALL, IID_IqxFdtActiveXInfo,
                                reinterpret_cast<void**>(page.Out()))) ||
        !page)
        return S_FALSE;
    Variant answer;
    page->GetActiveXInfo(Variant(kParameterListInfo), answer.Out());
    page = nullptr;
    if (answer.vt != (VT_ARRAY | VT_UI4) || answer.parray == nullptr || SafeArrayGetDim(answer.parray) != 1)
        return E_UNEXPECTED;
    LONG lower = 0, upper = -1;
    HRESULT hr = SafeArrayGetLBound(answer.parray, 1, &lower);
    if (SUCCEEDED(hr)) hr = SafeArrayGetUBound(answer.parray, 1, &upper);
    for (LONG i = lower; SUCCEEDED(hr) && i <= upper; ++i) {
        ULONG id = 0;
        hr = SafeArrayGetElement(answer.parray, &i, &id);
        if (SUCCEEDED(hr)) ids.push_back(id);
    }
    return FAILED(hr) ? hr : S_OK;
}

// Every persistent parameter in the handler's index order.
HRESULT PersistentParameterIds(IqxFdtParameterInfo* info, std::vector<ULONG>& ids) {
    Variant count;
    HRESULT hr = info->GetParameterCount(count.Out());
    if (FAILED(hr)) return hr;
    if (count.vt != VT_UI4) return E_UNEXPECTED;
    for (ULONG i = 0; i < count.ulVal; ++i) {
        Variant id, persistent;
        if (FAILED(info->GetParameterIdByIndex(Variant(static_cast<long>(i)), id.Out())) || id.vt != VT_UI4) continue;
        if (SUCCEEDED(info->GetParameterAttribute(id, Variant(kPersistentAttribute), persistent.Out())) &&
            persistent.vt == VT_BOOL && persistent.boolVal != VARIANT_FALSE)
            ids.push_back(id.ulVal);
    }
    return S_OK;
}

// This DTM registers no external documents.
std::span<const dtm::ExtDocumentEntry> ExtDocuments() { return {}; }

std::optional<std::wstring> ResolveDocumentPath(std::wstring_view path) {
    std::wstring module = com::Module::Get().Path();
    wchar_t longPath[MAX_PATH];
    const DWORD n = module.empty() ? 0 : GetLongPathNameW(module.c_str(), longPath, MAX_PATH);
    if (n > 0 && n < MAX_PATH) module.assign(longPath, n);
    return dtm::ResolveDocumentPath(dtm::FolderOf(module), path, [](const std::wstring& candidate) {
        const DWORD attributes = GetFileAttributesW(candidate.c_str());
        return attributes != INVALID_FILE_ATTRIBUTES && (attributes & FILE_ATTRIBUTE_DIRECTORY) == 0;
    });
}

using ListText = std::optional<std::wstring> (*)(std::span<const dtm::ExtDocumentEntry>, std::wstring_view,
                                                 const dtm::PathResolver&);

HRESULT ExtDocumentList(ListText list, BSTR deviceTypeId, BSTR* out) {
    if (out == nullptr) return E_POINTER;
    *out = nullptr;
    return com::ComGuard([&]() -> HRESULT {
        const auto text = list(ExtDocuments(), Text(deviceTypeId), ResolveDocumentPath);
        return text ? PutText(*text, out) : S_OK;
    });
}

}  // namespace

STDMETHODIMP CHART_DezaZOR::GetDocumentation(BSTR functionCall, BSTR* document) {
    if (document == nullptr) return E_POINTER;
    *document = nullptr;
    return com::ComGuard([&]() -> HRESULT {
        const uint32_t state = pages_.State();
        if (state < 8 || state > 12) return S_FALSE;
        LONG id = 0;
        if (life_.UserLevel() <= 1 || FunctionIdFromCall(functionCall, &id) != S_OK) {
            const HRESULT hr = PutText(L"", document);
            return FAILED(hr) ? hr : S_FALSE;
        }
        Bstr text;
        if (FAILED(BuildDocumentation(id, text.Out()))) return S_FALSE;
        *document = text.Detach();
        return S_OK;
    });
}

HRESULT CHART_DezaZOR::BuildDocumentation(LONG functionId, BSTR* document) {
    if (document == nullptr) return E_POINTER;
    *document = nullptr;
    return com::ComGuard([&]() -> HRESULT {
        const dtm::FunctionEntry* entry = functions_.Find(functionId);
        if (entry == nullptr) return E_FAIL;
        if (entry->printable == 0) return PutText(L"", document);
        ComPtr<IqxFdtParameterInfo> info;
        if (FAILED(info.QueryFrom(ControllingUnknown())) || !info) return E_NOINTERFACE;
        std::vector<ULONG> ids;
        HRESULT hr = PageParameterIds(entry->progId, ids);
        if (hr == S_FALSE) hr = PersistentParameterIds(info.get(), ids);
        if (FAILED(hr)) return hr;
        std::wstring body;
        for (ULONG id : ids) {
            Bstr fragment;
            if (SUCCEEDED(WriteDocumentVariable(id, fragment.Out())) && fragment) body += fragment.View();
        }
        return PutText(dtm::DocumentationDocument(body), document);
    });
}

HRESULT CHART_DezaZOR::WriteDocumentVariable(ULONG parameterId, BSTR* fragment) {
    if (fragment == nullptr) return E_INVALIDARG;
    *fragment = nullptr;
    return com::ComGuard([&]() -> HRESULT {
        ComPtr<IqxFdtParameterHandler4> handler;
        if (FAILED(handler.QueryFrom(ControllingUnknown())) || !handler) return E_FAIL;
        Variant value, lower, upper, defaultValue, flags;
        Bstr name;
        unsigned short type = VT_EMPTY;
        HRESULT hr = handler->GetParameter(Variant(static_cast<unsigned long>(parameterId)), value.Out(), name.Out(),
                                           &type, lower.Out(), upper.Out(), defaultValue.Out(), flags.Out());
        if (FAILED(hr)) return hr;
        Bstr typeName, display;
        hr = paramhandler::VarTypeToName(type, typeName.Out());
        if (SUCCEEDED(hr)) hr = paramhandler::VariantToText(value, display.Out());
        if (FAILED(hr)) return hr;
        return PutText(dtm::DocumentVariableElement(name.View(), typeName.View(), display.View()), fragment);
    });
}

STDMETHODIMP CHART_DezaZOR::GetDtmDocuments(BSTR* documents, BSTR deviceTypeId) {
    return ExtDocumentList(dtm::DtmDocumentsText, deviceTypeId, documents);
}

STDMETHODIMP CHART_DezaZOR::GetDeviceBitmaps(BSTR* bitmaps, BSTR deviceTypeId) {
    return ExtDocumentList(dtm::DeviceBitmapsText, deviceTypeId, bitmaps);
}

STDMETHODIMP CHART_DezaZOR::GetDeviceIcons(BSTR* icons, BSTR deviceTypeId) {
    return ExtDocumentList(dtm::DeviceIconsText, deviceTypeId, icons);
}
