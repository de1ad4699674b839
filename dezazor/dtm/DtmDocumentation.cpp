/*
 * Builds the printable document of one DTM function and answers the external-document queries.
 * Build looks the function up, collects parameter ids and joins one fragment per parameter from
 * Variable; the ids come from the function's page if that can be created, otherwise from the
 * handler's persistent parameters. Results leave as BSTRs that the caller frees. The three list
 * methods share ExtDocumentList and differ only in the text function they pass.
 */
#include "DtmDocumentation.h"

#include <vector>

#include "CqxFDT_ParameterHandlerImplCore.h"
#include "DocumentationDocuments.h"
#include "VariantConvert.h"
#include "com/ComGuard.h"
#include "com/ComPtr.h"
#include "com/Module.h"
#include "com/Variant.h"
#include "qxFdtInterfaces.h"

namespace dtm {

using com::Bstr;
using com::ComPtr;
using com::Variant;

namespace {

constexpr LONG kParameterListInfo = 16;
constexpr LONG kPersistentAttribute = 0x200;

// Empty text still yields an allocated, zero-length BSTR, so a null result can only mean that the
// allocation failed.
HRESULT PutText(std::wstring_view text, BSTR* out) {
    *out = SysAllocStringLen(text.data(), static_cast<UINT>(text.size()));
    return *out ? S_OK : E_OUTOFMEMORY;
}

std::wstring Text(BSTR b) { return b ? std::wstring(b, SysStringLen(b)) : std::wstring(); }

// The parameter ids a function's page shows, asked of the page created
// without a window; S_FALSE when the page cannot be created.
HRESULT PageParameterIds(const wchar_t* progId, std::vector<ULONG>& ids) {
    CLSID clsid{};
    // S_FALSE passes a FAILED test, so the caller has to compare for it explicitly to choose its
    // fallback.
    if (progId == nullptr || *progId == 0 || FAILED(CLSIDFromProgID(progId, &clsid))) return S_FALSE;
    ComPtr<IqxFdtActiveXInfo> page;
    if (FAILED(CoCreateInstance(clsid, nullptr, CLSCTX_ALL, IID_IqxFdtActiveXInfo,
                                reinterpret_cast<void**>(page.Out()))) ||
        !page)
        return S_FALSE;
    Variant answer;
    page->GetActiveXInfo(Variant(kParameterListInfo), answer.Out());
    page = nullptr;
    // The call's own result is not looked at; this check on the answer's type and dimension
    // decides whether it can be read as ids.
    if (answer.vt != (VT_ARRAY | VT_UI4) || answer.parray == nullptr || SafeArrayGetDim(answer.parray) != 1)
        return E_UNEXPECTED;
    LONG lower = 0, upper = -1;
    HRESULT hr = SafeArrayGetLBound(answer.parray, 1, &lower);
    if (SUCCEEDED(hr)) hr = SafeArrayGetUBound(answer.parray, 1, &upper);
    // SAFEARRAY bounds are inclusive: 0 and 2 give three ids. An empty array has its upper bound
    // one below the lower, so the loop is skipped and the result is S_OK without ids, which does
    // not trigger the fallback in Build.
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
        // A parameter whose id cannot be read is skipped and the rest are still collected.
        if (FAILED(info->GetParameterIdByIndex(Variant(static_cast<long>(i)), id.Out())) || id.vt != VT_UI4) continue;
        if (SUCCEEDED(info->GetParameterAttribute(id, Variant(kPersistentAttribute), persistent.Out())) &&
            persistent.vt == VT_BOOL && persistent.boolVal != VARIANT_FALSE)
            ids.push_back(id.ulVal);
    }
    return S_OK;
}

// This DTM registers no external documents.
std::span<const ExtDocumentEntry> ExtDocuments() { return {}; }

std::optional<std::wstring> ResolveInModuleFolder(std::wstring_view path) {
    std::wstring module = com::Module::Get().Path();
    wchar_t longPath[MAX_PATH];
    // GetLongPathNameW returns 0 on failure and the needed size when the buffer is too short; in
    // both cases the module path stays as it was.
    const DWORD n = module.empty() ? 0 : GetLongPathNameW(module.c_str(), longPath, MAX_PATH);
    if (n > 0 && n < MAX_PATH) module.assign(longPath, n);
    return dtm::ResolveDocumentPath(FolderOf(module), path, [](const std::wstring& candidate) {
        const DWORD attributes = GetFileAttributesW(candidate.c_str());
        return attributes != INVALID_FILE_ATTRIBUTES && (attributes & FILE_ATTRIBUTE_DIRECTORY) == 0;
    });
}

using ListText = std::optional<std::wstring> (*)(std::span<const ExtDocumentEntry>, std::wstring_view,
                                                 const PathResolver&);

HRESULT ExtDocumentList(ListText list, BSTR deviceTypeId, BSTR* out) {
    const auto text = list(ExtDocuments(), Text(deviceTypeId), ResolveInModuleFolder);
    // Having no text is a success too; *out is then not written, so the caller sets it beforehand.
    return text ? PutText(*text, out) : S_OK;
}

}  // namespace

HRESULT DtmDocumentation::Build(LONG functionId, BSTR* document) {
    const FunctionEntry* entry = functions_.Find(functionId);
    if (entry == nullptr) return E_FAIL;
    if (entry->printable == 0) return PutText(L"", document);
    ComPtr<IqxFdtParameterInfo> info;
    if (FAILED(info.QueryFrom(own_())) || !info) return E_NOINTERFACE;
    std::vector<ULONG> ids;
    HRESULT hr = PageParameterIds(entry->progId, ids);
    // Only a page that could not be created leads to the persistent parameters; a page with a
    // malformed answer ends Build with its error.
    if (hr == S_FALSE) hr = PersistentParameterIds(info.get(), ids);
    if (FAILED(hr)) return hr;
    std::wstring body;
    for (ULONG id : ids) {
        Bstr fragment;
        // A parameter that fails is left out of the document instead of failing the whole of it.
        if (SUCCEEDED(com::ComGuard([&] { return Variable(id, fragment.Out()); })) && fragment)
            body += fragment.View();
    }
    return PutText(DocumentationDocument(body), document);
}

// Clears the output first, so each early return leaves a null fragment. The type name and display
// text are made only after the handler has delivered value and type together.
HRESULT DtmDocumentation::Variable(ULONG parameterId, BSTR* fragment) {
    *fragment = nullptr;
    ComPtr<IqxFdtParameterHandler4> handler;
    if (FAILED(handler.QueryFrom(own_())) || !handler) return E_FAIL;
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
    return PutText(DocumentVariableElement(name.View(), typeName.View(), display.View()), fragment);
}

HRESULT DtmDocumentation::DtmDocuments(BSTR deviceTypeId, BSTR* out) {
    return ExtDocumentList(DtmDocumentsText, deviceTypeId, out);
}

HRESULT DtmDocumentation::DeviceBitmaps(BSTR deviceTypeId, BSTR* out) {
    return ExtDocumentList(DeviceBitmapsText, deviceTypeId, out);
}

HRESULT DtmDocumentation::DeviceIcons(BSTR deviceTypeId, BSTR* out) {
    return ExtDocumentList(DeviceIconsText, deviceTypeId, out);
}

}  // namespace dtm
