// The channel's translation: its parameters re-texted from the DTM's
// localization document, and translated enumeration lists.
//
// The channel's QueryInterface answers IqxFdtTranslation with its DTM's, and
// the channel answers ParamInfo (IqxFdtParameterInfo: slot 7
// GetParameterCount(VARIANT*), 8 GetParameterIdByIndex(VARIANT, VARIANT*),
// 9 GetParameterAttribute, 10 SetParameterAttribute).
#pragma once

#include <vector>

#include "../../platform/com/Bstr.h"
#include "../../platform/com/ComGuard.h"
#include "../../platform/com/ComPtr.h"
#include "../../platform/com/DispatchImpl.h"
#include "../../platform/com/Variant.h"
#include "Enumeration.h"
#include "TextUtil.h"
#include "TranslationCore.h"

// Writes translated texts into the owner's parameters, reaching both the translation and the
// parameter information by querying the owner itself. A language change walks the parameters by
// index, reads each id and replaces the name and description where the document has a text.
// Enumeration lists are not part of that walk: TranslateEnumerationList reads one parameter's
// list, looks up each entry and writes a rebuilt list back. The class keeps no data of its own, so
// texts without a translation stay as the parameter information last held them.
template <class T, const CLSID* pclsid, class ParamInfo>
class CqxFDT_ChannelTranslationImpl : public com::DispatchImpl<IqxFdtTranslationEvent> {
public:
    // A missing translation or missing parameter information gives S_OK, so an owner with nothing
    // to translate does not report an error to the event's sender.
    STDMETHODIMP OnLanguageChanged(LONG) override {
        return com::ComGuard([&]() -> HRESULT {
            com::ComPtr<IqxFdtTranslation> translation;
            com::ComPtr<ParamInfo> info;
            if (FAILED(translation.QueryFrom(Self())) || !translation) return S_OK;
            if (FAILED(info.QueryFrom(Self(), __uuidof(ParamInfo))) || !info) return S_OK;
            com::Variant countValue;
            if (FAILED(info->GetParameterCount(&countValue))) return S_OK;
            com::Variant count;
            // Converted first because ulVal is only meaningful for VT_UI4, whatever integer type
            // the count arrives in.
            if (FAILED(VariantChangeType(&count, &countValue, 0, VT_UI4))) return S_OK;
            for (ULONG i = 0; i < count.ulVal; ++i) {
                com::Variant idValue;
                // One unreadable index or id skips that parameter only; the rest are still
                // re-texted.
                if (FAILED(info->GetParameterIdByIndex(com::Variant(static_cast<unsigned long>(i)), &idValue))) continue;
                com::Variant id;
                if (FAILED(VariantChangeType(&id, &idValue, 0, VT_UI4))) continue;
                wchar_t node[96];
                // Id 12 selects Parameter[@parId="12"]. With a ten-digit id the path takes 77
                // characters, so 96 leaves room for the terminator.
                std::swprintf(node, 96, L"localization/ChannelList/Channel/ParameterList/Parameter[@parId=\"%lu\"]",
                              static_cast<unsigned long>(id.ulVal));
                Retext(translation.get(), info.get(), id, node, L"/Name", qxtr::kAttrName);
                Retext(translation.get(), info.get(), id, node, L"/Description", qxtr::kAttrDescription);
            }
            return S_OK;
        });
    }

    // The entry's text in the current language, or E_FAIL.
    HRESULT GetEnumerationEntryText(ULONG parameterId, LONG value, BSTR* text) {
        if (text == nullptr) return E_POINTER;
        *text = nullptr;
        return com::ComGuard([&]() -> HRESULT {
            com::ComPtr<IqxFdtTranslation> translation;
            if (FAILED(translation.QueryFrom(Self())) || !translation) return E_FAIL;
            com::Bstr xpath;
            // The entry id is printed signed, so value -1 looks for EnumerationEntry[@id="-1"],
            // while the parameter id is printed unsigned.
            HRESULT hr = FormatBSTR(xpath.Out(),
                                    L"localization/DTM/EnumerationList/Enumeration[@id=\"%u\"]/EnumerationEntry[@id=\"%d\"]",
                                    static_cast<unsigned>(parameterId), static_cast<int>(value));
            if (FAILED(hr)) return hr;
            // Every result but S_OK becomes E_FAIL, S_FALSE included, so a caller cannot mistake a
            // missing text for a found one.
            return qxtr::FindLocaleText(translation.get(), xpath, text) == S_OK ? S_OK : E_FAIL;
        });
    }

    // The parameter's enumeration list with the translated entry texts;
    // S_FALSE when the parameter is no enumeration or there is no translation.
    HRESULT TranslateEnumerationList(ULONG parameterId) {
        return com::ComGuard([&]() -> HRESULT {
            com::ComPtr<IqxFdtTranslation> translation;
            com::ComPtr<ParamInfo> info;
            if (FAILED(translation.QueryFrom(Self())) || !translation) return S_FALSE;
            if (FAILED(info.QueryFrom(Self(), __uuidof(ParamInfo))) || !info) return S_FALSE;
            com::Variant id(static_cast<unsigned long>(parameterId));
            com::Variant kindValue;
            HRESULT hr = info->GetParameterAttribute(id, com::Variant(qxtr::kAttrCheckKind), &kindValue);
            if (FAILED(hr)) return hr;
            com::Variant kind;
            if (FAILED(VariantChangeType(&kind, &kindValue, 0, VT_I4))) return S_FALSE;
            // Only kinds 1 and 2 carry an enumeration list; any other kind ends here with the
            // parameter unchanged.
            if (kind.lVal != 1 && kind.lVal != 2) return S_FALSE;
            com::Variant entries;
            hr = info->GetParameterAttribute(id, com::Variant(qxtr::kAttrEnumerationList), &entries);
            if (FAILED(hr)) return hr;
            ULONG n = 0;
            if (FAILED(GetEnumerationCount(entries, &n))) return S_FALSE;
            std::vector<com::Bstr> translated;
            for (ULONG e = 0; e < n; ++e) {
                LONG value = 0;
                com::Bstr text;
                // Entries that cannot be read or formatted are left out, so the list written back
                // can be shorter than the one read.
                if (FAILED(GetEnumerationEntry(entries, e, &value, text.Out()))) continue;
                com::Bstr other;
                // Without a translation the entry keeps the text just read, which after an earlier
                // call may be that of the previous language.
                if (GetEnumerationEntryText(parameterId, value, other.Out()) == S_OK) text = std::move(other);
                com::Bstr formatted;
                if (FAILED(FormatEnumerationEntry(value, text, formatted.Out()))) continue;
                translated.push_back(std::move(formatted));
            }
            // raw only borrows the strings; translated owns them and must stay alive and unchanged
            // until the array is made.
            std::vector<BSTR> raw;
            for (auto& b : translated) raw.push_back(b.get());
            com::Variant list;
            hr = qxtr::MakeBstrArray(raw.data(), static_cast<ULONG>(raw.size()), &list);
            if (FAILED(hr)) return hr;
            return info->SetParameterAttribute(id, com::Variant(qxtr::kAttrEnumerationList), list);
        });
    }

    // Toolkit messages of the channel.
    HRESULT GetToolkitMessage(LONG id, BSTR* text) {
        return qxtr::GetToolkitMessageOf(Self(), qxtr::ChannelToolkitMessages(), id, text);
    }

private:
    // QueryInterface is virtual, so a query through this base pointer reaches the derived object's
    // own implementation.
    IUnknown* Self() { return static_cast<IqxFdtTranslationEvent*>(this); }

    static void Retext(IqxFdtTranslation* translation, ParamInfo* info, const VARIANT& id, const wchar_t* node,
                       const wchar_t* child, LONG attribute) {
        std::wstring path = std::wstring(node) + child;
        com::Bstr text;
        // Without a text the attribute is not touched, so the parameter is never blanked by a gap
        // in the document.
        if (qxtr::FindLocaleText(translation, com::Bstr(std::wstring_view(path)), text.Out()) != S_OK) return;
        com::Variant value;
        value.vt = VT_BSTR;
        // Detach moves the string into the variant, leaving it with a single owner.
        value.bstrVal = text.Detach();
        info->SetParameterAttribute(id, com::Variant(attribute), value);
    }
};
