// IqxFdtTranslation of the DTM: the localization document, its languages
// and the current language code.
//
// The owner T derives from IqxFdtTranslationImpl<T, pclsid> (usually through
// CqxFDT_DtmTranslationImpl) and supplies
//   void OnTraceMessage(BSTR text);   // the trace route
#pragma once

#include <string>

#include "../../platform/com/Bstr.h"
#include "../../platform/com/ComGuard.h"
#include "../../platform/com/ComPtr.h"
#include "../../platform/com/DispatchImpl.h"
#include "../../platform/com/Variant.h"
#include "TextUtil.h"
#include "TranslationCore.h"
#include "XmlHelpers.h"

// Answers text and language queries with XPath lookups on one parsed translation document.
// LoadTranslationFile must succeed first, because the other interface methods give up early while
// m_pDocument is null. SetLanguageById then stores a language code, which GetLocaleText combines
// with the caller's path to pick the text in that language. The language queries share
// SelectLanguages, so a count and an index refer to the same node list. T is reached by a static
// cast, and only for tracing a rejected document.
template <class T, const CLSID* pclsid>
class IqxFdtTranslationImpl : public com::DispatchImpl<IqxFdtTranslation> {
public:
    IqxFdtTranslationImpl()
        : m_bsLanguageIdAttribute(qxtr::kLanguageIdAttribute),
          m_bsLanguageCodeAttribute(qxtr::kLanguageCodeAttribute),
          m_bsLanguageList(qxtr::kLanguageList) {}
    IqxFdtTranslationImpl(const IqxFdtTranslationImpl&) = delete;
    IqxFdtTranslationImpl& operator=(const IqxFdtTranslationImpl&) = delete;
    virtual ~IqxFdtTranslationImpl() = default;

    // Writes text only on success, when the caller receives ownership of the string; on S_FALSE it
    // is left untouched, so callers must test found or the result first.
    STDMETHODIMP GetLocaleText(BSTR xpath, BSTR* text, VARIANT_BOOL* found) override {
        if (text == nullptr || found == nullptr) return E_INVALIDARG;
        *found = VARIANT_FALSE;
        if (!m_pDocument) return E_FAIL;
        return com::ComGuard([&]() -> HRESULT {
            com::Bstr path;
            HRESULT hr = qxtr::LocaleXPath(xpath ? std::wstring_view(xpath, SysStringLen(xpath)) : std::wstring_view(),
                                           m_bsLanguageCodeAttribute, m_bsLanguageCode, path.Out());
            if (FAILED(hr)) return S_FALSE;  // a code no XPath can name finds nothing
            com::ComPtr<IXMLDOMNode> node;
            hr = m_pDocument->selectSingleNode(path, node.Out());
            if (hr != S_OK || !node) return S_FALSE;
            com::Bstr value;
            hr = node->get_text(value.Out());
            if (FAILED(hr)) return S_FALSE;
            // A matched node without text still counts as found, so the caller gets an empty
            // string instead of a null one.
            if (!value) value = com::Bstr(L"");
            *text = value.Detach();
            *found = VARIANT_TRUE;
            return S_OK;
        });
    }

    STDMETHODIMP GetLanguageCount(LONG* count) override {
        if (count == nullptr) return E_POINTER;
        *count = 0;
        // No document is reported as S_FALSE with a count of 0, not as a failure.
        if (!m_pDocument) return S_FALSE;
        return com::ComGuard([&]() -> HRESULT {
            com::ComPtr<IXMLDOMNodeList> list;
            HRESULT hr = SelectLanguages(list);
            if (FAILED(hr)) return hr;
            return list->get_length(count);
        });
    }

    STDMETHODIMP GetLanguageIdByIndex(LONG index, ULONG* languageId) override {
        if (languageId == nullptr) return E_POINTER;
        if (!m_pDocument) return S_FALSE;
        return com::ComGuard([&]() -> HRESULT {
            com::ComPtr<IXMLDOMNodeList> list;
            HRESULT hr = SelectLanguages(list);
            if (FAILED(hr)) return hr;
            LONG count = 0;
            // The result is not checked: if the call leaves count at 0, the range test below
            // rejects every index.
            list->get_length(&count);
            if (index < 0 || index >= count) return E_FAIL;
            com::ComPtr<IXMLDOMNode> node;
            hr = list->get_item(index, node.Out());
            if (hr != S_OK || !node) return E_FAIL;
            com::Variant text;
            hr = GetXMLNodeValue(node.get(), m_bsLanguageIdAttribute, &text, VT_BSTR);
            if (hr != S_OK || text.vt != VT_BSTR) return E_FAIL;
            // The 64-bit conversion lets the whole ULONG range be checked before narrowing:
            // "4294967295" passes, while "-1" and "4294967296" give E_FAIL.
            com::Variant wide;
            if (FAILED(VariantChangeType(&wide, &text, 0, VT_I8))) return E_FAIL;
            if (wide.llVal < 0 || wide.llVal > 0xFFFFFFFFLL) return E_FAIL;
            *languageId = static_cast<ULONG>(wide.llVal);
            return S_OK;
        });
    }

    // done is set as the result says: VARIANT_TRUE with S_OK, else false.
    STDMETHODIMP SetLanguageById(LONG languageId, VARIANT_BOOL* done) override {
        if (done == nullptr) return E_POINTER;
        *done = VARIANT_FALSE;
        if (!m_pDocument) return E_FAIL;
        return com::ComGuard([&]() -> HRESULT {
            com::Bstr path;
            // For 1033 the predicate compares the id attribute with "1033". No match returns
            // S_FALSE and keeps the current language.
            HRESULT hr = FormatBSTR(path.Out(), L"%s[%s = \"%d\"]", m_bsLanguageList.get(),
                                    m_bsLanguageIdAttribute.get(), static_cast<int>(languageId));
            if (FAILED(hr)) return hr;
            com::ComPtr<IXMLDOMNode> node;
            hr = m_pDocument->selectSingleNode(path, node.Out());
            if (hr != S_OK || !node) return S_FALSE;
            com::Variant code;
            hr = GetXMLNodeValue(node.get(), m_bsLanguageCodeAttribute, &code, VT_BSTR);
            if (hr != S_OK || code.vt != VT_BSTR) return E_FAIL;
            // Assigned only after the code attribute was read as text, so every earlier exit
            // leaves the previous language in force.
            m_bsLanguageCode = com::Bstr::CopyOf(code.bstrVal);
            *done = VARIANT_TRUE;
            return S_OK;
        });
    }

    // Takes the XML text itself. It is parsed into a local document, so a failed load keeps the
    // one already in use; the chosen language code survives a successful load too.
    STDMETHODIMP LoadTranslationFile(BSTR xml, VARIANT_BOOL* ok) override {
        if (ok == nullptr) return E_POINTER;
        *ok = VARIANT_FALSE;
        return com::ComGuard([&]() -> HRESULT {
            com::ComPtr<IXMLDOMDocument2> doc;
            com::Bstr error;
            HRESULT hr = qxtr::ParseTranslationText(xml, doc.Out(), error.Out());
            if (FAILED(hr)) return hr;
            // A success code other than S_OK means the text was rejected: the parser's message is
            // traced and the caller gets E_FAIL. Real failures were returned above without a
            // trace.
            if (hr != S_OK) {
                TraceInvalidFile(error);
                return E_FAIL;
            }
            m_pDocument = std::move(doc);
            *ok = VARIANT_TRUE;
            return S_OK;
        });
    }

    // Uses the path as given, without the current language, so a node can exist here while
    // GetLocaleText finds nothing for it.
    STDMETHODIMP HasTranslationNode(BSTR xpath, VARIANT_BOOL* found) override {
        if (found == nullptr) return E_POINTER;
        *found = VARIANT_FALSE;
        if (!m_pDocument) return E_FAIL;
        return com::ComGuard([&]() -> HRESULT {
            com::ComPtr<IXMLDOMNode> node;
            // The temporary empty string lives until the end of the full expression, so its
            // pointer stays valid during the call.
            HRESULT hr = m_pDocument->selectSingleNode(xpath ? xpath : com::Bstr(L"").get(), node.Out());
            if (hr != S_OK || !node) return S_FALSE;
            *found = VARIANT_TRUE;
            return S_OK;
        });
    }

protected:
    void TraceInvalidFile(BSTR error) {
        // The guard's result is dropped, so the outcome of tracing doesn't change what the load
        // returns.
        com::ComGuard([&] {
            std::wstring text = L"Invalid translation file:\r\n";
            if (error) text.append(error, SysStringLen(error));
            com::Bstr b{std::wstring_view(text)};
            static_cast<T*>(this)->OnTraceMessage(b);
        });
    }

    // Requires a loaded document; both callers test for it. The predicate skips language elements
    // without an id attribute.
    HRESULT SelectLanguages(com::ComPtr<IXMLDOMNodeList>& list) {
        com::Bstr path;
        HRESULT hr = FormatBSTR(path.Out(), L"%s[%s]", m_bsLanguageList.get(), m_bsLanguageIdAttribute.get());
        if (FAILED(hr)) return hr;
        hr = m_pDocument->selectNodes(path, list.Out());
        if (FAILED(hr)) return hr;
        // A null list becomes E_FAIL, which lets callers use the list unchecked after success.
        return list ? S_OK : E_FAIL;
    }

    // Not set by the constructor; within this class only SetLanguageById assigns it.
    com::Bstr m_bsLanguageCode;
    com::ComPtr<IXMLDOMDocument2> m_pDocument;
    // This name and the two below are pasted into XPath expressions, so they must remain valid
    // XPath fragments.
    com::Bstr m_bsLanguageIdAttribute;
    com::Bstr m_bsLanguageCodeAttribute;
    com::Bstr m_bsLanguageList;
};
