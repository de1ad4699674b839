// Page translation: re-texting a page's dialog from the localization
// document, tooltips from the document and from parameter descriptions, and
// the page's help file.
#pragma once

#include <windows.h>
#include <oleauto.h>

#include <map>
#include <span>
#include <string>
#include <string_view>

#include "CActXParInfo.h"
#include "qxFdtParameterHandler.h"
#include "qxFdtTranslation.h"

namespace qxpage {

// One control of a page's translated control list: its dialog id and its
// resource symbol, which a translation's Control[@name] refers to.
struct TranslatedControl {
    LONG id;
    const char* name;
};

// What the translation needs of its page.
class PageTranslationSite {
public:
    virtual HWND PageWindow() = 0;
    // The DTM's translation as the page answers it (E_NOINTERFACE without).
    virtual HRESULT PageTranslation(IqxFdtTranslation** translation) = 0;
    // The DTM's parameter information, null without a DTM (no reference).
    virtual IqxFdtParameterInfo* PageParameterInfo() = 0;
    // The parameter map up to its end entry.
    virtual std::span<CActXParInfo> PageParameterMap() = 0;
    virtual std::span<const TranslatedControl> PageTranslatedControls() = 0;
    virtual const CLSID& PageClassId() = 0;
    // The control hosted in the dialog item (a new reference), or null.
    virtual IUnknown* PageHostedControl(LONG controlId) = 0;
    // The translation folder the DTM gave the page (not owned), or null.
    virtual BSTR PageTranslationFolder() = 0;
    // The entry's control is refreshed after its tooltip was set.
    virtual void UpdateParameterControl(LONG index) = 0;

protected:
    ~PageTranslationSite() = default;
};

class PageTranslator {
public:
    // gateAttribute: ask attribute 0x80000000 first and set a description
    // tooltip only when it is not zero.
    PageTranslator(PageTranslationSite& site, bool gateAttribute, HINSTANCE module);
    PageTranslator(const PageTranslator&) = delete;
    PageTranslator& operator=(const PageTranslator&) = delete;
    ~PageTranslator();

    HRESULT OnLanguageChanged(LONG language);
    HRESULT ApplyControlText(LONG controlId, BSTR xpath);
    HRESULT SetControlTooltip(LONG controlId, const char* text);
    HRESULT RemoveControlTooltip(LONG controlId);
    HRESULT RemoveAllTooltips();
    HWND FindControlTooltip(HWND control) const;
    HRESULT UpdateParameterTooltips();
    HRESULT GetControlUserType(BSTR* name);
    // The page's help file: the document's HelpFile text of the page replaces
    // the one passed in (the page's default).
    HRESULT GetHelpFile(BSTR* helpFile);

private:
    HRESULT NodeXPath(std::wstring& xpath);

    PageTranslationSite& site_;
    bool gateAttribute_;
    HINSTANCE module_;
    std::map<HWND, HWND> tooltips_;
};

// The help file's full path: a plain ".chm" file name joined to an absolute
// local folder with one separator; empty when either is not acceptable.
std::wstring HelpFilePath(std::wstring_view folder, std::wstring_view file);
// Opens the help file with HTML Help when it is an existing local file.
using HelpOpener = HRESULT (*)(const std::wstring& path);
HRESULT OpenHtmlHelp(const std::wstring& path);
// The help button: the page's help file (the document's, else the default)
// joined to the translation folder and opened through opener; S_FALSE with
// nothing opened when the lookup fails or the name or folder is refused.
HRESULT OpenPageHelp(PageTranslator& translator, BSTR folder, const wchar_t* defaultFile,
                     HelpOpener opener = &OpenHtmlHelp);

}  // namespace qxpage
