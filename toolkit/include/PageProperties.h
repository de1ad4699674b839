// The settings the DTM sends a page (its property ids) and the page's
// following of the DTM state, on the page's parameter map. What lies outside
// the map (re-texting, the schema cache, the help button and the footer
// control) is reached through hooks; a hook that is not set does nothing.
#pragma once

#include <windows.h>
#include <oleauto.h>

#include <functional>

#include "../../platform/com/Bstr.h"
#include "PageParameters.h"

namespace qxpage {

inline constexpr ULONG kPropLanguage = 9984, kPropUserLevel = 9988, kPropSchemaFolder = 9992,
                       kPropEditAllowed = 9993, kPropTranslationFolder = 9995, kPropHelpButton = 9998,
                       kPropChangeMode = 9999, kPropPrivateDialogs = 10000, kPropFooterValue = 10001,
                       kPropStateCode = 10003;

struct PageHooks {
    std::function<HRESULT(LONG language)> languageChanged;
    std::function<HRESULT(BSTR folder)> schemaFolder;
    std::function<void(BOOL enable)> enableHelp;
    std::function<HRESULT(LONG item, LONG value)> footer;
};

class PageProperties {
public:
    PageProperties(PageParameters& parameters, PageHooks hooks) : parameters_(parameters), hooks_(std::move(hooks)) {}

    // One setting of the DTM; S_FALSE for an unknown id and after release began.
    HRESULT SetProperty(const VARIANT& id, const VARIANT& value);
    // Keeps the page mode and shows it in the footer (items 6 and 3).
    HRESULT SetPageMode(LONG mode);
    // The DTM's state: the page's status, editability in the online mode and
    // the footer's state items.
    HRESULT OnDtmStateChanged(LONG state);

    LONG language = 1033;
    LONG dtmState = 0;
    // Every DTM state change sends the page mode to the footer again.
    bool resendPageModeOnStateChange = false;
    bool helpEnabled = false;
    WORD footerOptions = 0;
    com::Bstr translationFolder;

private:
    HRESULT Footer(LONG item, LONG value) { return hooks_.footer ? hooks_.footer(item, value) : S_OK; }

    PageParameters& parameters_;
    PageHooks hooks_;
};

}  // namespace qxpage
