/*
 * Builds the function XML the frame asks for and leads a function call document back to the page
 * class behind it. User level and operation phase come from the session state in DtmLife;
 * FunctionsDocument stores a recognised phase there before it asks the DTM's own container
 * interface for the fragments, so they are made under the new phase. Guid rests on ProgId, and
 * ProgId on FunctionId, so a call that cannot be read ends all three. Texts come from the
 * translation first and from the function table as fallback.
 */
#include "DtmFunctionList.h"

#include <cwchar>
#include <string>

#include "XmlHelpers.h"
#include "com/ComGuard.h"
#include "com/ComPtr.h"
#include "com/Registrar.h"

namespace dtm {

namespace {

// The length is passed along because a view need not end in a null character.
HRESULT PutText(std::wstring_view text, BSTR* out) {
    *out = SysAllocStringLen(text.data(), static_cast<UINT>(text.size()));
    return *out ? S_OK : E_OUTOFMEMORY;
}

}  // namespace

HRESULT DtmFunctionList::FunctionId(BSTR functionCall, LONG* id) {
    if (functionCall == nullptr) return E_FAIL;
    com::ComPtr<IXMLDOMDocument2> doc;
    VARIANT_BOOL ok = VARIANT_FALSE;
    if (host_.ParseDocument(functionCall, doc.Out(), &ok) != S_OK || ok != VARIANT_TRUE) return E_FAIL;
    return GetXMLNodeLong(id, doc.get(), L"FDT/FDTFunctionCall/@func:functionId");
}

// Asks the translation for the text and copies the fallback only when there is no hit. With
// neither, the result is E_INVALIDARG and the text stays null, which ListText turns into an empty
// string.
HRESULT DtmFunctionList::LocalizedText(const wchar_t* fallback, LONG functionId, const wchar_t* element, BSTR* text) {
    *text = nullptr;
    com::ComPtr<IqxFdtTranslation> translation;
    if (SUCCEEDED(translation.QueryFrom(host_.Own())) && translation) {
        wchar_t xpath[160];
        // The longest path is 63 characters: 44 before the id, 11 for -2147483648, 3 after it and
        // 5 for "Label". A longer element name has to stay within the 160.
        std::swprintf(xpath, 160, L"localization/DTM/FunctionList/Function[@id=\"%ld\"]/%ls",
                      static_cast<long>(functionId), element);
        com::Bstr found;
        VARIANT_BOOL hit = VARIANT_FALSE;
        if (translation->GetLocaleText(com::Bstr(static_cast<const wchar_t*>(xpath)), found.Out(), &hit) == S_OK &&
            hit == VARIANT_TRUE) {
            *text = found.Detach();
            return S_OK;
        }
    }
    if (fallback == nullptr) return E_INVALIDARG;
    *text = SysAllocString(fallback);
    return *text ? S_OK : E_OUTOFMEMORY;
}

HRESULT DtmFunctionList::ListText(BSTR* fragment) {
    std::wstring all;
    for (const FunctionEntry& e : functions_.Entries()) {
        if (!IsFunctionListed(e, life_.UserLevel(), life_.OperationPhase())) continue;
        com::Bstr name, label, help;
        if (LocalizedText(e.name, e.functionId, L"Name", name.Out()) != S_OK) name = com::Bstr(e.name ? e.name : L"");
        if (LocalizedText(e.label, e.functionId, L"Label", label.Out()) != S_OK)
            label = com::Bstr(e.label ? e.label : L"");
        if (LocalizedText(e.help, e.functionId, L"Help", help.Out()) != S_OK) help = com::Bstr(e.help ? e.help : L"");
        std::wstring piece;
        // An entry that cannot be written is left out and the list goes on.
        if (WriteFunctionEntry(e, label.View(), name.View(), help.View(), e.documentFile ? e.documentFile : L"",
                               piece)) {
            all += piece;
        }
    }
    return PutText(all, fragment);
}

HRESULT DtmFunctionList::FunctionsDocument(BSTR operationPhase, BSTR* functions) {
    if (operationPhase == nullptr) return S_FALSE;
    com::ComPtr<IXMLDOMDocument2> doc;
    VARIANT_BOOL ok = VARIANT_FALSE;
    if (host_.ParseDocument(operationPhase, doc.Out(), &ok) != S_OK || ok != VARIANT_TRUE) return S_FALSE;
    com::Bstr phase;
    if (GetXMLNodeString(phase.Out(), doc.get(), L"FDT/@operationPhase") != S_OK || !phase) return S_FALSE;
    uint32_t value = 0;
    // An unknown phase name leaves the session's phase as it was, and the document is still made.
    if (OperationPhaseFromName(phase.View(), value)) life_.SetOperationPhase(value);
    com::Bstr fragments;
    com::ComPtr<IqxFdtActiveXContainer> container;
    if (SUCCEEDED(container.QueryFrom(host_.Own())) && container) {
        if (FAILED(container->GetActiveXList(fragments.Out()))) return S_FALSE;
    }
    return PutText(dtm::FunctionsDocument(fragments ? fragments.View() : L" "), functions);
}

HRESULT DtmFunctionList::ProgId(BSTR functionCall, BSTR* progId) {
    LONG id = 0;
    if (FunctionId(functionCall, &id) != S_OK) return S_FALSE;
    const FunctionEntry* e = functions_.Find(id);
    if (e == nullptr || e->progId == nullptr || *e->progId == 0) return S_FALSE;
    *progId = SysAllocString(e->progId);
    return *progId ? S_OK : E_OUTOFMEMORY;
}

HRESULT DtmFunctionList::Guid(BSTR functionCall, BSTR* clsid) {
    com::Bstr progId;
    // Every result but S_OK, running out of memory included, becomes S_FALSE here.
    if (com::ComGuard([&] { return ProgId(functionCall, progId.Out()); }) != S_OK) return S_FALSE;
    CLSID id{};
    if (FAILED(CLSIDFromProgID(progId, &id))) return S_FALSE;
    std::wstring text = com::GuidText(id);
    // Cuts off the first and last character, so a braced text of 38 characters gives the bare 36.
    return PutText(text.substr(1, text.size() - 2), clsid);
}

}  // namespace dtm
