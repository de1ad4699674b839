// User messages: module string resources that the owner's localization
// document may override. The DTM, the channel and the pages inherit it.
#pragma once

#include "../../platform/com/Bstr.h"
#include "../../platform/com/ComGuard.h"
#include "../../platform/com/ComPtr.h"
#include "ModuleStrings.h"
#include "TranslationCore.h"

template <class T>
class CTranslationHelper {
public:
    virtual ~CTranslationHelper() = default;

    // The text of the user message: from the owner's translation by resource
    // id, else by key, else the module string with that resource id.
    virtual HRESULT GetUserMessage(IUnknown* owner, LONG resourceId, BSTR key, BSTR* text) {
        if (text == nullptr || (key == nullptr && resourceId <= 0)) return E_INVALIDARG;
        *text = nullptr;
        return com::ComGuard([&]() -> HRESULT {
            com::ComPtr<IqxFdtTranslation> translation;
            if (owner && SUCCEEDED(translation.QueryFrom(owner)) && translation) {
                com::Bstr xpath;
                VARIANT_BOOL found = VARIANT_FALSE;
                HRESULT hr = qxtr::UserMessageXPathById(resourceId, xpath.Out());
                if (SUCCEEDED(hr)) hr = translation->HasTranslationNode(xpath, &found);
                if (FAILED(hr) || found != VARIANT_TRUE) {
                    xpath.Reset();
                    if (key) qxtr::UserMessageXPathByKey(key, xpath.Out());
                }
                if (xpath && qxtr::FindLocaleText(translation.get(), xpath, text) == S_OK) return S_OK;
            }
            return qxtr::LoadModuleStringW(ToolkitModule(), resourceId, text);
        });
    }
};
