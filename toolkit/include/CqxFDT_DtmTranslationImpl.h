// The DTM's translation: IqxFdtTranslation (IqxFdtTranslationImpl),
// IqxFdtDtmTranslation (the installed translation file and the language
// choice), IqxFdtTranslationEvent (re-texting the DTM's parameters) and
// IqxFDT_AboutInformations (the about page).
//
// The owner T supplies, besides what IqxFdtTranslationImpl needs,
//   LONG GetCurrentLanguageId();        // the DTM's current language id
//   bool ParameterExists(ULONG id);     // its parameter handler has the id
// and answers QueryInterface for ParamInfo (IqxFdtParameterInfo: slot 9
// GetParameterAttribute(VARIANT id, VARIANT attribute, VARIANT* value),
// slot 10 SetParameterAttribute(VARIANT id, VARIANT attribute, VARIANT value)).
#pragma once

#include <type_traits>

#include <string>
#include <vector>

#include "Enumeration.h"
#include "IqxFdtTranslationImpl.h"

// Serves the installed translation file, the choice of language, the re-texting of the DTM's
// parameters and the path of the about page. LoadDefaultTranslation starts it all: it reads the
// file, passes its XML to the object's own LoadTranslationFile, sets the default language and then
// runs OnLanguageChanged. The re-texting reads the document and the language code held by the base
// class, so both must be in place before it runs. It reaches the parameters by a cast to the
// owner, whereas GetAboutFile goes through a query. GetTranslationPath and LoadTranslationDocument
// are virtual, so an owner can replace where the file comes from and how it is read.
template <class T, const CLSID* pclsid, class ParamInfo>
class CqxFDT_DtmTranslationImpl : public IqxFdtTranslationImpl<T, pclsid>,
                                  public com::DispatchImpl<IqxFdtDtmTranslation>,
                                  public com::DispatchImpl<IqxFdtTranslationEvent>,
                                  public com::DispatchImpl<IqxFDT_AboutInformations> {
public:
    STDMETHODIMP LoadDefaultTranslation(VARIANT_BOOL* ok) override {
        if (ok == nullptr) return E_POINTER;
        *ok = VARIANT_FALSE;
        return com::ComGuard([&]() -> HRESULT {
            com::Bstr folder;
            HRESULT hr = GetTranslationPath(folder.Out());
            if (FAILED(hr)) return hr;
            std::wstring path(folder.View());
            path += qxtr::kTranslationFileName;
            com::ComPtr<IXMLDOMDocument2> doc;
            com::Bstr error;
            hr = LoadTranslationDocument(path.c_str(), doc, error);
            // Only S_OK counts as loaded. S_FALSE is treated like a failure: the error text is
            // traced and the caller gets E_FAIL.
            if (hr != S_OK) {
                this->TraceInvalidFile(error);
                return E_FAIL;
            }
            com::ComPtr<IXMLDOMElement> root;
            com::Bstr xml;
            doc->get_documentElement(root.Out());
            // Only the root element is serialized, so an XML declaration or comments outside it
            // are not passed on. Without a root, xml stays null and LoadTranslationFile decides
            // the outcome.
            if (root) root->get_xml(xml.Out());
            // The object's own interfaces, called directly: this runs while the
            // DTM is made, when an aggregating outer object cannot answer yet.
            IqxFdtTranslation* own = static_cast<IqxFdtTranslation*>(this);
            VARIANT_BOOL accepted = VARIANT_FALSE;
            hr = own->LoadTranslationFile(xml, &accepted);
            // A failure code is passed on as it is, while a success code without acceptance, such
            // as S_FALSE, becomes E_FAIL.
            if (hr != S_OK || accepted != VARIANT_TRUE) return FAILED(hr) ? hr : E_FAIL;
            VARIANT_BOOL done = VARIANT_FALSE;
            // The language must be set before the texts are applied, because LocaleText selects by
            // the current language code. Neither result is checked: ok tells only that the file
            // was accepted.
            own->SetLanguageById(qxtr::kDefaultLanguageId, &done);
            static_cast<IqxFdtTranslationEvent*>(this)->OnLanguageChanged(qxtr::kDefaultLanguageId);
            *ok = VARIANT_TRUE;
            return S_OK;
        });
    }

    STDMETHODIMP IsTranslationSupported(VARIANT_BOOL* supported) override {
        // The answer does not depend on a document being loaded.
        if (supported == nullptr) return E_POINTER;
        *supported = VARIANT_TRUE;
        return S_OK;
    }

    STDMETHODIMP SelectLanguage(LONG languageId, VARIANT_BOOL* ok) override {
        if (ok == nullptr) return E_POINTER;
        *ok = VARIANT_FALSE;
        return com::ComGuard([&]() -> HRESULT {
            LONG count = 0;
            // Without any language the choice is refused with S_FALSE, and ok stays VARIANT_FALSE.
            if (this->GetLanguageCount(&count) != S_OK || count <= 0) return S_FALSE;
            bool listed = false;
            for (LONG i = 0; i < count && !listed; ++i) {
                ULONG id = 0;
                // The ids are compared as unsigned, so a negative languageId matches the listed id
                // with the same bits. An index that cannot be read is passed over.
                if (this->GetLanguageIdByIndex(i, &id) == S_OK && id == static_cast<ULONG>(languageId)) listed = true;
            }
            if (!listed) return S_FALSE;
            // Choosing the language that is already current succeeds without setting it again.
            if (languageId != static_cast<T*>(this)->GetCurrentLanguageId()) {
                VARIANT_BOOL done = VARIANT_FALSE;
                HRESULT hr = this->SetLanguageById(languageId, &done);
                if (FAILED(hr)) return hr;
            }
            *ok = VARIANT_TRUE;
            return S_OK;
        });
    }

    // The language id is not used: the document's current language applies.
    STDMETHODIMP OnLanguageChanged(LONG) override {
        return com::ComGuard([&]() -> HRESULT {
            // Parameters come before enumerations because both write the Description attribute.
            // For an id in both lists, TranslateEnumeration replaces the plain description with
            // its XML document; in the reverse order the plain text would overwrite that document.
            if (HasNodes(qxtr::kDtmParameterList)) ApplyParameterTexts();
            if (HasNodes(qxtr::kDtmEnumerationList)) ApplyEnumerationTexts();
            return S_OK;
        });
    }

    STDMETHODIMP GetAboutFile(BSTR* path) override {
        if (path == nullptr) return E_POINTER;
        *path = nullptr;
        return com::ComGuard([&]() -> HRESULT {
            com::Bstr name;
            com::ComPtr<IqxFdtTranslation> own;
            // A failed query leaves name empty, and the default file name is used below.
            if (SUCCEEDED(own.QueryFrom(Self())) && own)
                qxtr::FindLocaleText(own.get(), com::Bstr(qxtr::kAboutFileXPath), name.Out());
            // Only a plain name inside the translation folder is taken.
            if (!name || !qxtr::IsPlainFileName(name.View())) name = com::Bstr(qxtr::kDefaultAboutFile);
            com::Bstr folder;
            HRESULT hr = GetTranslationPath(folder.Out());
            if (FAILED(hr)) return hr;
            std::wstring full(folder.View());
            // The parts are joined without a separator, so GetTranslationPath, or an override of
            // it, has to return a folder that ends with one.
            full.append(name.View());
            *path = com::Bstr(std::wstring_view(full)).Detach();
            return S_OK;
        });
    }

    // The translation folder, from the registry.
    virtual HRESULT GetTranslationPath(BSTR* folder) {
        if (folder == nullptr) return E_POINTER;
        *folder = nullptr;
        return com::ComGuard([&]() -> HRESULT {
            std::wstring path = qxtr::ReadTranslationPath(HKEY_LOCAL_MACHINE, qxtr::kTranslationKey);
            *folder = com::Bstr(std::wstring_view(path)).Detach();
            return S_OK;
        });
    }

    // Toolkit messages of the DTM.
    HRESULT GetToolkitMessage(LONG id, BSTR* text) {
        return qxtr::GetToolkitMessageOf(Self(), qxtr::DtmToolkitMessages(), id, text);
    }

protected:
    // Seam: loading the translation file.
    virtual HRESULT LoadTranslationDocument(const wchar_t* path, com::ComPtr<IXMLDOMDocument2>& doc,
                                            com::Bstr& error) {
        return qxtr::LoadTranslationDocumentFile(path, doc.Out(), error.Out());
    }

private:
    // Several bases each bring their own IUnknown, so a direct conversion would be ambiguous; the
    // cast names the one to use.
    IUnknown* Self() { return static_cast<IqxFdtTranslation*>(this); }

    bool HasNodes(const wchar_t* xpath) {
        // This test also protects ForEachNodeWithId, which uses m_pDocument without checking it.
        // Call that method only after HasNodes has returned true.
        if (!this->m_pDocument) return false;
        com::ComPtr<IXMLDOMNode> node;
        return this->m_pDocument->selectSingleNode(com::Bstr(xpath), node.Out()) == S_OK && node;
    }

    // Calls each(info, node, id) for the nodes of xpath that carry an id in
    // idPath; S_FALSE when the owner offers no parameter information.
    template <class F>
    HRESULT ForEachNodeWithId(const wchar_t* xpath, const wchar_t* idPath, F&& each) {
        // The owner's own parameter information, not a query: this also runs
        // while the DTM is made (an aggregating object cannot answer yet).
        ParamInfo* info = nullptr;
        // Decided at compile time: an owner not derived from ParamInfo leaves info null, and no
        // node is visited. The pointer is borrowed, without a reference of its own.
        if constexpr (std::is_base_of_v<ParamInfo, T>) info = static_cast<T*>(this);
        if (info == nullptr) return S_FALSE;
        com::ComPtr<IXMLDOMNodeList> list;
        HRESULT hr = this->m_pDocument->selectNodes(com::Bstr(xpath), list.Out());
        if (FAILED(hr)) return hr;
        if (!list) return E_FAIL;
        LONG count = 0;
        // If the length cannot be read, count stays 0 and the loop does nothing.
        list->get_length(&count);
        for (LONG i = 0; i < count; ++i) {
            com::ComPtr<IXMLDOMNode> node;
            if (list->get_item(i, node.Out()) != S_OK || !node) continue;
            ULONG id = 0;
            // A node without a readable id is skipped. Two nodes with the same id are both applied
            // in document order, so the later text wins.
            if (qxtr::ReadNodeUI4(node.get(), idPath, &id) != S_OK) continue;
            each(info, node.get(), id);
        }
        return S_OK;
    }

    HRESULT ApplyParameterTexts() {
        auto apply = [this](ParamInfo* info, IXMLDOMNode* node, ULONG id) {
            // The file may describe parameters this DTM does not have; their ids are ignored.
            if (!static_cast<T*>(this)->ParameterExists(id)) return;
            SetTextAttribute(info, node, L"Name", id, qxtr::kAttrName);
            SetTextAttribute(info, node, L"Description", id, qxtr::kAttrDescription);
        };
        return ForEachNodeWithId(qxtr::kDtmParameterList, L"@parId", apply);
    }

    void SetTextAttribute(ParamInfo* info, IXMLDOMNode* node, const wchar_t* child, ULONG id, LONG attribute) {
        com::Bstr text;
        // No text for the current language leaves the attribute as it was.
        if (LocaleText(node, child, text) != S_OK) return;
        com::Variant value;
        value.vt = VT_BSTR;
        value.bstrVal = text.Detach();
        info->SetParameterAttribute(com::Variant(static_cast<unsigned long>(id)), com::Variant(attribute), value);
    }

    HRESULT LocaleText(IXMLDOMNode* node, std::wstring_view xpath, com::Bstr& text) {
        // The path is evaluated relative to node, which may be one list node or, as in
        // TranslateEnumeration, the whole document.
        return qxtr::SelectLocaleText(node, xpath, this->m_bsLanguageCodeAttribute, this->m_bsLanguageCode,
                                      text.Out());
    }

    HRESULT ApplyEnumerationTexts() {
        // There is no ParameterExists test here; TranslateEnumeration gives up by itself when the
        // parameter's kind cannot be read.
        auto apply = [this](ParamInfo* info, IXMLDOMNode* node, ULONG id) { TranslateEnumeration(info, node, id); };
        return ForEachNodeWithId(qxtr::kDtmEnumerationList, L"@id", apply);
    }

    static std::wstring Escaped(BSTR text) {
        com::Bstr escaped;
        // A null text or a failed escape gives an empty string, so the XML built around it stays
        // well formed.
        if (text == nullptr || FAILED(EscapeXMLAttributeValue(text, escaped.Out())) || !escaped) return {};
        return std::wstring(escaped.View());
    }

    // Produces two results from one pass over the entries: the list with translated labels, and an
    // XML document with the descriptions, which is stored as the parameter's Description.
    void TranslateEnumeration(ParamInfo* info, IXMLDOMNode* node, ULONG id) {
        com::Variant parId(static_cast<unsigned long>(id));
        com::Variant kind;
        if (FAILED(info->GetParameterAttribute(parId, com::Variant(qxtr::kAttrCheckKind), &kind))) return;
        com::Variant kindValue;
        if (FAILED(VariantChangeType(&kindValue, &kind, 0, VT_I4))) return;
        // Only kinds 1 and 2 hold an enumeration list; for others neither attribute is written.
        if (kindValue.lVal != 1 && kindValue.lVal != 2) return;
        com::Variant entries;
        if (FAILED(info->GetParameterAttribute(parId, com::Variant(qxtr::kAttrEnumerationList), &entries))) return;

        wchar_t head[96];
        std::swprintf(head, 96, L"localization/DTM/ParameterList/Parameter[@parId=\"%lu\"]/Description",
                      static_cast<unsigned long>(id));
        com::Bstr description;
        // The result is not checked: a missing description just leaves the Description element
        // empty.
        LocaleText(this->m_pDocument.get(), head, description);
        // The buffer is free again once the path has been used. Id 7 gives <Enumeration
        // id="7"><Description id="7">.
        std::swprintf(head, 96, L"<Enumeration id=\"%lu\"><Description id=\"%lu\">", static_cast<unsigned long>(id),
                      static_cast<unsigned long>(id));
        std::wstring document = head;
        document += Escaped(description);
        document += L"</Description><EnumerationEntries>";

        ULONG n = 0;
        // An unreadable count is handled as zero entries instead of ending the method, so the
        // document is still closed properly.
        if (FAILED(GetEnumerationCount(entries, &n))) n = 0;
        std::vector<com::Bstr> translated;
        for (ULONG e = 0; e < n; ++e) {
            LONG value = 0;
            com::Bstr text;
            if (FAILED(GetEnumerationEntry(entries, e, &value, text.Out()))) continue;
            // The longest path, the Description one with value -2147483648, takes 47 characters
            // and the terminator.
            wchar_t entryPath[64];
            std::swprintf(entryPath, 64, L"EnumerationEntry[@id=\"%ld\"]/Label", static_cast<long>(value));
            com::Bstr label;
            // The label replaces the entry's text only when found. Otherwise the text read from
            // the parameter stays, which may come from the language applied before.
            if (LocaleText(node, entryPath, label) == S_OK) text = std::move(label);
            std::swprintf(entryPath, 64, L"EnumerationEntry[@id=\"%ld\"]/Description", static_cast<long>(value));
            com::Bstr entryDescription;
            // Entries without a description add no element, so a reader has to match descriptions
            // to entries by id, not by position.
            if (LocaleText(node, entryPath, entryDescription) == S_OK) {
                std::swprintf(head, 96, L"<Description id=\"%ld\">", static_cast<long>(value));
                document += head;
                document += Escaped(entryDescription);
                document += L"</Description>";
            }
            com::Bstr formatted;
            // An entry that cannot be formatted is missing from the new list, although its
            // description may already be in the document.
            if (FAILED(FormatEnumerationEntry(value, text, formatted.Out()))) continue;
            translated.push_back(std::move(formatted));
        }
        document += L"</EnumerationEntries></Enumeration>";

        std::vector<BSTR> raw;
        // These pointers are borrowed from translated, which must not change or go away before the
        // array is made.
        for (auto& b : translated) raw.push_back(b.get());
        com::Variant newList;
        // If the array cannot be made, the method stops before either attribute is written, so
        // list and description stay as they were.
        if (FAILED(qxtr::MakeBstrArray(raw.data(), static_cast<ULONG>(raw.size()), &newList))) return;
        info->SetParameterAttribute(parId, com::Variant(qxtr::kAttrEnumerationList), newList);
        com::Variant documentValue;
        documentValue.vt = VT_BSTR;
        documentValue.bstrVal = com::Bstr(std::wstring_view(document)).Detach();
        // This overwrites the plain description that ApplyParameterTexts may have set just before
        // for the same id.
        info->SetParameterAttribute(parId, com::Variant(qxtr::kAttrDescription), documentValue);
    }
};
