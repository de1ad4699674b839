// A handler owner for the tests: a settable schema list, traces collected,
// and the parse seam fed from the test.
#pragma once

#include <functional>
#include <string>
#include <vector>

#include "CqxFDTXMLHandlerImpl.h"
#include "xml_test_support.h"

namespace xmltest {

// One variable shared by every translation unit that includes this header. It stays null until a
// fixture sets it, and GetSchemaFileList hands it out as it is, so set it before
// InitializeSchemaCache. The lists given here end with an empty string.
inline const wchar_t* const* g_schemaList = nullptr;

template <class Traits>
class TestOwner : public CqxFDTXMLHandlerImpl<TestOwner<Traits>, Traits> {
    using Base = CqxFDTXMLHandlerImpl<TestOwner<Traits>, Traits>;

public:
    static const wchar_t* const* GetSchemaFileList() { return g_schemaList; }
    // A null text is stored as an empty string, since a std::wstring must not be built from a null
    // pointer.
    void OnTraceMessage(BSTR text) { traces.emplace_back(text ? text : L""); }

    // Sorted, so that tests can compare the whole list whatever order the cache keeps. Without a
    // cache the result is empty.
    std::vector<std::wstring> CacheNamespaces() {
        std::vector<std::wstring> out;
        if (!this->m_schemaCache) return out;
        LONG n = 0;
        this->m_schemaCache->get_length(&n);
        for (LONG i = 0; i < n; ++i) {
            com::Bstr ns;
            this->m_schemaCache->get_namespaceURI(i, ns.Out());
            out.emplace_back(ns.View());
        }
        std::sort(out.begin(), out.end());
        return out;
    }
    std::wstring SchemaFolder() const { return std::wstring(this->m_schemaFolder.View()); }
    void ReportParseErrors(bool on) { this->m_reportParseErrors = on; }

    // Seam: when set, parses go through parse and errors come from error.
    std::function<HRESULT(IXMLDOMDocument2*, BSTR, VARIANT_BOOL*)> parse;
    std::function<HRESULT(qxxml::ParseErrorInfo&)> error;
    int parses = 0;
    // No text parses.
    void FailEveryParse() {
        parse = [](IXMLDOMDocument2*, BSTR, VARIANT_BOOL* loaded) {
            *loaded = VARIANT_FALSE;
            return S_FALSE;
        };
    }
    // The parse error every document reports.
    void ReportParseError(LONG code, const wchar_t* reason, LONG line = 0, LONG column = 0) {
        // The text is copied and captured by value, because error runs later, when the caller's
        // pointer may be gone.
        std::wstring text(reason);
        error = [=](qxxml::ParseErrorInfo& info) {
            info.code = code;
            info.line = line;
            info.column = column;
            info.reason = com::Bstr(std::wstring_view(text));
            return S_OK;
        };
    }

    std::vector<std::wstring> traces;

protected:
    HRESULT ParseXMLText(IXMLDOMDocument2* document, BSTR xml, VARIANT_BOOL* loaded) override {
        // Counted before the choice, so that parses covers faked and real parses alike; tests read
        // the number of retries from it.
        ++parses;
        return parse ? parse(document, xml, loaded) : Base::ParseXMLText(document, xml, loaded);
    }
    HRESULT ReadParseError(IXMLDOMDocument* document, qxxml::ParseErrorInfo& info) override {
        return error ? error(info) : Base::ReadParseError(document, info);
    }
};

}  // namespace xmltest
