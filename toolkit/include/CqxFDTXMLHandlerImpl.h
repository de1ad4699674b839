// The toolkit's XML handler: one MSXML schema cache per owning object, the
// owner's FDT schemas loaded from the toolkit's schema folder, documents
// parsed against the cache (schemas a document names and the cache lacks
// are added), parse errors as text, and traces handed to the owner.
//
// The owner T derives from CqxFDTXMLHandlerImpl<T, Traits> and supplies
//   static const wchar_t* const* GetSchemaFileList();  // ended by L""
//   void OnTraceMessage(BSTR text);                     // the trace route
// Traits is DtmToolkitTraits or ScanRangeToolkitTraits.
#pragma once

#include <cstdarg>
#include <string>
#include <string_view>
#include <vector>

#include "../../platform/com/Bstr.h"
#include "../../platform/com/ComGuard.h"
#include "../../platform/com/ComPtr.h"
#include "../../platform/com/Variant.h"
#include "MsxmlClasses.h"
#include "ToolkitTraits.h"
#include "XmlHelpers.h"

// Schema lists of the owners, each ended by an empty name.
inline constexpr const wchar_t* kPageSchemaFiles[] = {
    L"FDTDataTypesSchema.xml", L"FDTApplicationIdSchema.xml", L"DTMFunctionsSchema.xml",
    L"DTMFunctionCallSchema.xml", L"FDTOperationPhaseSchema.xml", L""};
inline constexpr const wchar_t* kChannelSchemaFiles[] = {
    L"DTMInformationSchema.xml", L"DTMParameterSchema.xml",   L"FDTDataTypesSchema.xml",
    L"FDTApplicationIdSchema.xml", L"DTMProtocolsSchema.xml", L"DTMSystemTagListSchema.xml",
    L"FDTHARTCommunicationSchema.xml", L""};
inline constexpr const wchar_t* kDtmSchemaFiles[] = {
    L"DTMInformationSchema.xml",   L"DTMParameterSchema.xml",     L"FDTDataTypesSchema.xml",
    L"FDTApplicationIdSchema.xml", L"DTMFunctionsSchema.xml",     L"DTMFunctionCallSchema.xml",
    L"FDTOperationPhaseSchema.xml", L"FDTUserInformationSchema.xml", L"DTMInitSchema.xml",
    L"FDTHARTCommunicationSchema.xml", L""};

namespace qxxml {

// Sub-folders are searched at most this deep below the schema folder.
inline constexpr int kMaxSchemaFolderDepth = 16;

// The file in the folder or, depth first in listing order, in a sub-folder
// (directory bit set, reparse points skipped); S_FALSE when not found.
HRESULT FindSchemaFile(const wchar_t* folder, const wchar_t* fileName, BSTR* path);
// Schema file names that a parse error's reason text names, in order.
std::vector<std::wstring> SchemaNamesInReason(std::wstring_view reason, SchemaNameCut cut);
// "value0" of the key under HKLM, opened for reading in the given registry
// view (0: the module's own); empty when missing.
std::wstring ReadSchemaFolder(const wchar_t* key, REGSAM view = 0);

// The registry view of a build's schema key: Traits::schemaKeyView when the
// traits name one, else the module's own view.
template <class Traits>
constexpr REGSAM SchemaKeyView() {
    if constexpr (requires { Traits::schemaKeyView; })
        return Traits::schemaKeyView;
    else
        return 0;
}
// "Error 0x%08x\nLine %ld, Column %ld\n\n" followed by the reason.
HRESULT FormatParseError(LONG code, LONG line, LONG column, BSTR reason, BSTR* text);
// printf into at most 4095 characters, as a BSTR from the thread's ANSI code page.
com::Bstr FormatTrace(const char* format, va_list args);
// A wide text in the thread's ANSI code page.
std::string ToAnsi(std::wstring_view text);

struct ParseErrorInfo {
    LONG code = 0;
    LONG line = 0;
    LONG column = 0;
    com::Bstr reason;
};

}  // namespace qxxml

template <class T, class Traits = DtmToolkitTraits>
class CqxFDTXMLHandlerImpl {
public:
    CqxFDTXMLHandlerImpl() = default;
    CqxFDTXMLHandlerImpl(const CqxFDTXMLHandlerImpl&) = delete;
    CqxFDTXMLHandlerImpl& operator=(const CqxFDTXMLHandlerImpl&) = delete;
    virtual ~CqxFDTXMLHandlerImpl() = default;

    HRESULT InitializeSchemaCache(BSTR schemaFolder) {
        return com::ComGuard([&]() -> HRESULT {
            m_schemaFolder = com::Bstr::CopyOf(schemaFolder);
            if (!m_schemaCache) {
                HRESULT hr = m_schemaCache.CoCreate(CLSID_qxXMLSchemaCache, nullptr, CLSCTX_ALL);
                if (FAILED(hr) || !m_schemaCache) {
                    if (!FAILED(hr)) hr = E_FAIL;
                    TraceMessage("::InitializeSchemaCache\nXMLSchemaCache creation failed!\nHRESULT = %08X", Hex(hr));
                    return hr;
                }
            }
            for (const wchar_t* const* file = T::GetSchemaFileList(); file && *file && **file; ++file) {
                com::Bstr name(*file);
                bool added = false;
                HRESULT hr = AddSchema(name, &added);
                if (!added) {
                    TraceMessage(
                        "::InitializeSchemaCache\nProblems while loading schema \"%s\".\n"
                        "IXMLDOMSchemaCollection->add() returns %08X.",
                        qxxml::ToAnsi(name.View()).c_str(), Hex(hr));
                }
            }
            return S_OK;
        });
    }

    HRESULT AddSchema(BSTR fileName, bool* added) {
        bool dummy = false;
        bool& result = added ? *added : dummy;
        result = false;
        if (!m_schemaCache) return S_FALSE;
        return com::ComGuard([&]() -> HRESULT {
            if (!m_schemaFolder.IsEmpty()) {
                AddSchemaFromFolder(m_schemaFolder, fileName, &result);
                if (result) return S_OK;
            }
            std::wstring registryFolder = qxxml::ReadSchemaFolder(Traits::schemaPathsKey, qxxml::SchemaKeyView<Traits>());
            if (!registryFolder.empty()) {
                com::Bstr folder{std::wstring_view(registryFolder)};
                AddSchemaFromFolder(folder, fileName, &result);
                if (result) m_schemaFolder = std::move(folder);
            }
            return result ? S_OK : S_FALSE;
        });
    }

    HRESULT AddSchemaFromFolder(BSTR folder, BSTR fileName, bool* added) {
        bool dummy = false;
        bool& result = added ? *added : dummy;
        result = false;
        if (!m_schemaCache) return S_FALSE;
        return com::ComGuard([&]() -> HRESULT {
            com::Bstr path;
            HRESULT hr = FindSchemaFile(folder, fileName, path.Out());
            if (hr != S_OK) return hr;
            if (path.IsEmpty()) return E_UNEXPECTED;
            hr = AddToCache(fileName, path);
            result = hr == S_OK;
            return hr;
        });
    }

    HRESULT FindSchemaFile(BSTR folder, BSTR fileName, BSTR* path) {
        return qxxml::FindSchemaFile(folder, fileName, path);
    }

    HRESULT LoadXMLDocument(BSTR xml, IXMLDOMDocument2** document, VARIANT_BOOL* ok) {
        // Out-parameters: written, never read.
        if (document != nullptr) *document = nullptr;
        if (ok != nullptr) *ok = VARIANT_FALSE;
        if (!m_schemaCache) return E_POINTER;
        if (xml == nullptr) return E_INVALIDARG;
        if (document == nullptr || ok == nullptr) return E_POINTER;
        return com::ComGuard([&]() -> HRESULT { return Load(xml, document, ok); });
    }

    HRESULT LoadMissingSchemas(IXMLDOMDocument2* document, VARIANT_BOOL* retry) {
        if (document == nullptr || retry == nullptr) return E_POINTER;
        *retry = VARIANT_FALSE;
        return com::ComGuard([&]() -> HRESULT { return AddMissingSchemas(document, retry, nullptr); });
    }

    HRESULT GetParseError(IXMLDOMDocument* document, BSTR* text) {
        if (text == nullptr) return E_POINTER;
        *text = nullptr;
        if (document == nullptr) return E_POINTER;
        return com::ComGuard([&]() -> HRESULT {
            qxxml::ParseErrorInfo info;
            HRESULT hr = ReadParseError(document, info);
            if (hr != S_OK) {
                if (!FAILED(hr)) hr = E_FAIL;
                TraceMessage(
                    "CqxFDTXMLHandlerImpl::GetParseError\nget_parseError on IXMLDOMDocument failed!\n(CODE == %08X)",
                    Hex(hr));
                return hr;
            }
            com::Bstr formatted;
            hr = qxxml::FormatParseError(info.code, info.line, info.column, info.reason, formatted.Out());
            if (FAILED(hr)) return hr;
            *text = formatted.Detach();
            return S_OK;
        });
    }

    void TraceMessage(const char* format, ...) {
        va_list args;
        va_start(args, format);
        com::ComGuard([&] {
            com::Bstr text = qxxml::FormatTrace(format, args);
            static_cast<T*>(this)->OnTraceMessage(text);
        });
        va_end(args);
    }

protected:
    // Seams: one parse of the text, and the document's parse error (S_FALSE
    // when it has none).
    virtual HRESULT ParseXMLText(IXMLDOMDocument2* document, BSTR xml, VARIANT_BOOL* loaded) {
        return document->loadXML(xml, loaded);
    }
    virtual HRESULT ReadParseError(IXMLDOMDocument* document, qxxml::ParseErrorInfo& info) {
        com::ComPtr<IXMLDOMParseError> error;
        HRESULT hr = document->get_parseError(error.Out());
        if (FAILED(hr)) return hr;
        if (!error) return S_FALSE;
        error->get_errorCode(&info.code);
        error->get_line(&info.line);
        error->get_linepos(&info.column);
        error->get_reason(info.reason.Out());
        return S_OK;
    }

    com::Bstr m_schemaFolder;
    com::ComPtr<IXMLDOMSchemaCollection> m_schemaCache;
    LONG m_reportParseErrors = TRUE;

private:
    static unsigned Hex(HRESULT hr) { return static_cast<unsigned>(hr); }

    HRESULT AddToCache(BSTR fileName, const com::Bstr& path) {
        std::wstring ns = L"x-schema:";
        if (fileName) ns.append(fileName, SysStringLen(fileName));
        com::Variant location(static_cast<const wchar_t*>(path.get()));  // a file path, NUL-terminated
        return m_schemaCache->add(com::Bstr(std::wstring_view(ns)), location);
    }

    HRESULT Load(BSTR xml, IXMLDOMDocument2** document, VARIANT_BOOL* ok) {
        com::ComPtr<IXMLDOMDocument2> doc;
        HRESULT hr = CreateOutsideXMLDocument(doc.Out());
        if (FAILED(hr) || !doc) {
            if (!FAILED(hr)) hr = E_FAIL;
            TraceMessage("::LoadXMLDocument\nCoCreateInstance on IXMLDOMDocument failed!\n(CODE == %08X)", Hex(hr));
            return hr;
        }
        com::ComPtr<IUnknown> cacheUnknown;
        hr = m_schemaCache.As(cacheUnknown);
        if (FAILED(hr)) {
            TraceMessage("::LoadXMLDocument\nIUnknown not retrieved from IXMLSchemaCache!\nHRESULT = %08X", Hex(hr));
            return hr;
        }
        com::Variant schemas;
        schemas.vt = VT_UNKNOWN;
        schemas.punkVal = cacheUnknown.Detach();
        hr = doc->putref_schemas(schemas);
        if (FAILED(hr)) {
            TraceMessage("::LoadXMLDocument\nIXMLDOMDocument2->putref_schemas() returns %08X\n", Hex(hr));
            return hr;
        }

        VARIANT_BOOL loaded = VARIANT_FALSE;
        if (CheckDocumentCost(std::wstring_view(xml, SysStringLen(xml))) != S_OK) {
            TraceMessage("::LoadXMLDocument\nThe document is too large to be parsed");
            return S_FALSE;
        }
        hr = ParseXMLText(doc.get(), xml, &loaded);
        if (FAILED(hr)) {
            TraceMessage("::LoadXMLDocument\nIXMLDOMDocument2->loadXML() returns %08X\n", Hex(hr));
            return hr;
        }
        // Another parse only while a round adds a schema not added before in
        // this load, so a schema that does not cure the error ends the loop.
        std::vector<std::wstring> addedNames;
        while (loaded != VARIANT_TRUE) {
            VARIANT_BOOL retry = VARIANT_FALSE;
            if (AddMissingSchemas(doc.get(), &retry, &addedNames) != S_OK || retry != VARIANT_TRUE) break;
            hr = ParseXMLText(doc.get(), xml, &loaded);
            if (FAILED(hr)) break;
        }

        if (loaded == VARIANT_TRUE && HasDoctype(doc.get())) {
            TraceMessage("::LoadXMLDocument\nDocument type declarations are not accepted");
            return S_FALSE;
        }
        if (loaded == VARIANT_TRUE) {
            SetSelectionNamespacesFromDocument(doc.get());
            com::ComPtr<IXMLDOMDocument2> result;
            hr = doc.As(result);
            if (FAILED(hr) || !result) {
                if (!FAILED(hr)) hr = E_FAIL;
                TraceMessage("::LoadXMLDocument\nQI on IXMLDOMDocument2 failed! (CODE: %08X)", Hex(hr));
                return hr;
            }
            *document = result.Detach();
            *ok = VARIANT_TRUE;
            return S_OK;
        }
        if (m_reportParseErrors) {
            com::Bstr text;
            GetParseError(doc.get(), text.Out());
            TraceMessage("::LoadXMLDocument (ParseError)\n%s", qxxml::ToAnsi(text.View()).c_str());
        }
        return S_FALSE;
    }

    // seen: names added during one load (null: every successful add asks for a retry).
    HRESULT AddMissingSchemas(IXMLDOMDocument2* document, VARIANT_BOOL* retry, std::vector<std::wstring>* seen) {
        qxxml::ParseErrorInfo info;
        if (ReadParseError(document, info) != S_OK || info.code != kXmlResourceNotFound) return S_FALSE;
        std::vector<std::wstring> names = qxxml::SchemaNamesInReason(info.reason.View(), Traits::schemaNameCut);
        for (const std::wstring& name : names) {
            com::Bstr fileName{std::wstring_view(name)};
            com::Bstr path;
            if (qxxml::FindSchemaFile(m_schemaFolder, fileName, path.Out()) != S_OK || path.IsEmpty()) continue;
            HRESULT hr = AddToCache(fileName, path);
            if (FAILED(hr)) return hr;
            if (seen == nullptr) {
                *retry = VARIANT_TRUE;
            } else {
                bool known = false;
                for (auto& s : *seen) known = known || s == name;
                if (!known) {
                    seen->push_back(name);
                    *retry = VARIANT_TRUE;
                }
            }
        }
        return names.empty() ? S_FALSE : S_OK;
    }
};
