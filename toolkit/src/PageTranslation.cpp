/*
 * Translates the controls of a property page and opens its help file. Text is looked up by XPath
 * under a node chosen by the page's registered user type, then applied as a caption, a bitmap or a
 * tooltip. OnLanguageChanged drives this: parameter descriptions become tooltips first, then the
 * listed controls are handled one by one. The tooltips_ map links a control window to its tip
 * window and is shared by the methods that set, find and remove tips. Help takes a separate path
 * from GetHelpFile through HelpFilePath to an opener function.
 */
#include "PageTranslation.h"

#include <commctrl.h>

#include <cwctype>

#include "../../platform/com/Bstr.h"
#include "../../platform/com/ComGuard.h"
#include "../../platform/com/ComPtr.h"
#include "../../platform/com/Variant.h"
#include "TranslationCore.h"

namespace qxpage {

namespace {

constexpr LONG kGateAttribute = static_cast<LONG>(0x80000000);
// Left open inside the quoted literal; NodeXPath adds the class name and the closing quote and
// bracket.
constexpr const wchar_t* kNodeXPath = L"localization/ActiveXList/ActiveX[@classname=\"";

// Converts in two passes, the first to measure and the second to fill. The explicit length keeps
// the terminator out of the count; std::string supplies its own. Null, empty or failed input gives
// an empty string.
std::string Ansi(BSTR text) {
    if (text == nullptr) return {};
    int length = static_cast<int>(SysStringLen(text));
    int n = WideCharToMultiByte(CP_ACP, 0, text, length, nullptr, 0, nullptr, nullptr);
    std::string out(static_cast<size_t>(n > 0 ? n : 0), '\0');
    if (n > 0) WideCharToMultiByte(CP_ACP, 0, text, length, out.data(), n, nullptr, nullptr);
    return out;
}

// A text for an XPath string literal in double quotes; false when it holds one.
bool Quotable(std::wstring_view text) { return text.find(L'"') == std::wstring_view::npos; }

// The text found at the XPath, when it is not the XPath itself.
bool TranslatedText(IqxFdtTranslation* translation, const std::wstring& xpath, com::Bstr& text) {
    // Only S_OK with a non-null text counts as found. The text argument may be filled even when
    // the result is false, so test the result before using it.
    com::Bstr path(xpath);
    if (qxtr::FindLocaleText(translation, path.get(), text.Out()) != S_OK || !text) return false;
    return VarBstrCmp(text.get(), path.get(), LOCALE_USER_DEFAULT, 0) != static_cast<HRESULT>(VARCMP_EQ);
}

}  // namespace

PageTranslator::PageTranslator(PageTranslationSite& site, bool gateAttribute, HINSTANCE module)
    : site_(site), gateAttribute_(gateAttribute), module_(module) {}

// DestroyWindow works only on the thread that created the window, so the translator must be
// destroyed on the thread that made its tips.
PageTranslator::~PageTranslator() {
    for (auto& [control, tip] : tooltips_) DestroyWindow(tip);
}

// On S_OK the caller owns the BSTR and must free it. The registry call returns task memory, which
// is why the text is copied and then released with CoTaskMemFree. S_FALSE means there was no type
// name and leaves the output null.
HRESULT PageTranslator::GetControlUserType(BSTR* name) {
    if (name == nullptr) return E_POINTER;
    *name = nullptr;
    LPOLESTR type = nullptr;
    HRESULT hr = OleRegGetUserType(site_.PageClassId(), USERCLASSTYPE_FULL, &type);
    if (FAILED(hr)) return hr;
    if (type == nullptr) return S_FALSE;
    *name = SysAllocString(type);
    CoTaskMemFree(type);
    return *name ? S_OK : E_OUTOFMEMORY;
}

// For the type name Page the result is localization/ActiveXList/ActiveX[@classname="Page"]. A
// double quote in the name would end the literal early, so such a name is refused. S_FALSE from
// the lookup becomes E_FAIL, since no path can be built without a name.
HRESULT PageTranslator::NodeXPath(std::wstring& xpath) {
    com::Bstr type;
    HRESULT hr = GetControlUserType(type.Out());
    if (hr != S_OK) return FAILED(hr) ? hr : E_FAIL;
    std::wstring_view name = type.View();
    if (!Quotable(name)) return E_INVALIDARG;
    xpath = kNodeXPath;
    xpath.append(name);
    xpath.append(L"\"]");
    return S_OK;
}

HRESULT PageTranslator::OnLanguageChanged(LONG language) {
    return com::ComGuard([&]() -> HRESULT {
        // Language 0 removes the tips and applies no new text.
        if (language == 0) return RemoveAllTooltips();
        com::ComPtr<IqxFdtTranslation> translation;
        if (FAILED(site_.PageTranslation(translation.Out())) || !translation) return S_OK;
        // Runs before the control loop so that a translated tooltip replaces the parameter
        // description when a control has both.
        UpdateParameterTooltips();
        std::wstring node;
        HRESULT hr = NodeXPath(node);
        if (FAILED(hr)) return hr;
        hr = S_OK;
        for (const TranslatedControl& c : site_.PageTranslatedControls()) {
            // An id of 0 ends the list, even if the range goes on.
            if (c.id == 0) break;
            com::ComPtr<IUnknown> hosted;
            hosted.Attach(site_.PageHostedControl(c.id));
            com::ComPtr<IqxFdtTranslationEvent> event;
            // A hosted control that offers the event interface is told of the language and does
            // its own work, so the XPath lookups are skipped for it.
            if (hosted && SUCCEEDED(event.QueryFrom(hosted.get())) && event) {
                hr = event->OnLanguageChanged(language);
                continue;
            }
            // The resource id is tried before the name. Id 1001 gives a path ending in
            // /Control[@resId = "1001"].
            std::wstring byId = node + L"/Control[@resId = \"" + std::to_wstring(c.id) + L"\"]";
            com::Bstr idPath(byId);
            VARIANT_BOOL found = VARIANT_FALSE;
            if (SUCCEEDED(translation->HasTranslationNode(idPath.get(), &found)) && found == VARIANT_TRUE) {
                hr = ApplyControlText(c.id, idPath.get());
                continue;
            }
            std::wstring name;
            // The cast to unsigned char stops sign extension: byte 0xE4 becomes U+00E4, not
            // 0xFFE4.
            for (const char* p = c.name; p && *p; ++p) name.push_back(static_cast<unsigned char>(*p));
            if (!Quotable(name)) continue;
            com::Bstr namePath(node + L"/Control[@name = \"" + name + L"\"]");
            found = VARIANT_FALSE;
            if (SUCCEEDED(translation->HasTranslationNode(namePath.get(), &found)) && found == VARIANT_TRUE) {
                hr = ApplyControlText(c.id, namePath.get());
            }
        }
        return hr;
    });
}

// Reads the Text and Tooltip nodes below the given path. Neither has to exist, and a missing one
// leaves that part of the control unchanged. A failure to load a picture returns before the
// tooltip is looked up.
HRESULT PageTranslator::ApplyControlText(LONG controlId, BSTR xpath) {
    return com::ComGuard([&]() -> HRESULT {
        com::ComPtr<IqxFdtTranslation> translation;
        if (FAILED(site_.PageTranslation(translation.Out())) || !translation) return S_OK;
        std::wstring base(xpath ? xpath : L"");
        HWND page = site_.PageWindow();
        com::Bstr text;
        if (TranslatedText(translation.get(), base + L"/Text", text)) {
            HWND control = page ? GetDlgItem(page, controlId) : nullptr;
            wchar_t cls[10] = {};
            // The low five style bits hold the kind of static control, so they are compared as one
            // number, not tested as flags. Ten characters suffice for the class name: a longer one
            // is cut to nine and cannot equal Static.
            bool picture = control && GetClassNameW(control, cls, 10) > 0 && lstrcmpiW(cls, L"Static") == 0 &&
                           (GetWindowLongW(control, GWL_STYLE) & 0x1F) == SS_BITMAP;
            if (picture) {
                // The text names a picture file in the translation folder.
                std::wstring_view file = text.View();
                BSTR folder = site_.PageTranslationFolder();
                // The name is checked before it is joined to the folder. No separator is added, so
                // the folder must already end in one: "C:\lang\" and "a.bmp" give "C:\lang\a.bmp".
                if (!qxtr::IsPlainFileName(file)) return E_FAIL;
                std::wstring path = folder ? std::wstring(folder) : std::wstring();
                path.append(file);
                HANDLE image = LoadImageW(nullptr, path.c_str(), IMAGE_BITMAP, 0, 0, LR_LOADFROMFILE);
                if (image == nullptr) return E_FAIL;
                HANDLE old = reinterpret_cast<HANDLE>(
                    SendMessageW(control, STM_SETIMAGE, IMAGE_BITMAP, reinterpret_cast<LPARAM>(image)));
                // STM_SETIMAGE hands back the previous image, which the caller must delete, or a
                // bitmap leaks with each language change.
                if (old && old != image) DeleteObject(old);
            } else if (page) {
                SetDlgItemTextA(page, controlId, Ansi(text.get()).c_str());
            }
        }
        com::Bstr tip;
        if (TranslatedText(translation.get(), base + L"/Tooltip", tip)) {
            return SetControlTooltip(controlId, Ansi(tip.get()).c_str());
        }
        return S_OK;
    });
}

// Keeps one tip window per control: the first call creates it and adds the tool, later calls only
// replace the text. A null text is shown as empty, and a control that cannot be found gives
// E_INVALIDARG.
HRESULT PageTranslator::SetControlTooltip(LONG controlId, const char* text) {
    HWND page = site_.PageWindow();
    HWND control = page ? GetDlgItem(page, controlId) : nullptr;
    if (control == nullptr) return E_INVALIDARG;
    HWND tip = FindControlTooltip(control);
    bool added = false;
    if (tip == nullptr) {
        tip = CreateWindowExA(WS_EX_TOPMOST, TOOLTIPS_CLASSA, nullptr, WS_POPUP | TTS_NOPREFIX | TTS_ALWAYSTIP,
                              CW_USEDEFAULT, CW_USEDEFAULT, CW_USEDEFAULT, CW_USEDEFAULT, control, nullptr, module_,
                              nullptr);
        if (tip == nullptr) return HRESULT_FROM_WIN32(GetLastError());
        SetWindowPos(tip, HWND_TOPMOST, 0, 0, 0, 0, SWP_NOMOVE | SWP_NOSIZE | SWP_NOACTIVATE);
        // Recorded at once, so the destructor can destroy the window and the next call finds it.
        tooltips_[control] = tip;
        // Setting a maximum width, here 300 pixels, also lets the tip break long text over several
        // lines.
        SendMessageA(tip, TTM_SETMAXTIPWIDTH, 0, 300);
        added = true;
    }
    TOOLINFOA tool{};
    tool.cbSize = sizeof(tool);
    // With TTF_SUBCLASS the tip window watches the control's mouse messages itself, so no code has
    // to relay them. The tool is identified by hwnd and uId together; RemoveControlTooltip must
    // use the same pair.
    tool.uFlags = TTF_SUBCLASS;
    tool.hwnd = control;
    tool.uId = 0;
    GetClientRect(control, &tool.rect);
    tool.hinst = module_;
    tool.lpszText = const_cast<char*>(text ? text : "");
    SendMessageA(tip, added ? TTM_ADDTOOLA : TTM_UPDATETIPTEXTA, 0, reinterpret_cast<LPARAM>(&tool));
    return S_OK;
}

// A missing control or tip counts as success, so removing the same one twice does no harm. The map
// entry is erased last because its window handle is needed until then.
HRESULT PageTranslator::RemoveControlTooltip(LONG controlId) {
    HWND page = site_.PageWindow();
    HWND control = page ? GetDlgItem(page, controlId) : nullptr;
    auto it = control ? tooltips_.find(control) : tooltips_.end();
    if (it == tooltips_.end()) return S_OK;
    TOOLINFOA tool{};
    tool.cbSize = sizeof(tool);
    tool.hwnd = control;
    tool.uId = 0;
    SendMessageA(it->second, TTM_DELTOOLA, 0, reinterpret_cast<LPARAM>(&tool));
    DestroyWindow(it->second);
    tooltips_.erase(it);
    return S_OK;
}

// Walks both lists, since tips come from parameters as well as from translated controls. A null
// name ends the first list and an id of 0 the second.
HRESULT PageTranslator::RemoveAllTooltips() {
    for (const CActXParInfo& e : site_.PageParameterMap()) {
        if (e.name == nullptr) break;
        if (e.controlId != 0) RemoveControlTooltip(e.controlId);
    }
    for (const TranslatedControl& c : site_.PageTranslatedControls()) {
        if (c.id == 0) break;
        RemoveControlTooltip(c.id);
    }
    return S_OK;
}

HWND PageTranslator::FindControlTooltip(HWND control) const {
    auto it = tooltips_.find(control);
    return it == tooltips_.end() ? nullptr : it->second;
}

HRESULT PageTranslator::UpdateParameterTooltips() {
    IqxFdtParameterInfo* info = site_.PageParameterInfo();
    if (info == nullptr) return E_POINTER;
    return com::ComGuard([&]() -> HRESULT {
        std::span<CActXParInfo> map = site_.PageParameterMap();
        for (size_t i = 0; i < map.size(); ++i) {
            const CActXParInfo& e = map[i];
            if (e.name == nullptr) break;
            com::Variant id(static_cast<unsigned long>(e.id));
            if (gateAttribute_) {
                com::Variant gate;
                // The call's result is not tested; the value decides. An empty or zero gate skips
                // the entry, leaving both its tip and its control as they are.
                info->GetParameterAttribute(id, com::Variant(kGateAttribute), &gate);
                if (gate.vt == VT_EMPTY || gate.ulVal == 0) continue;
            }
            com::Variant description;
            HRESULT hr = info->GetParameterAttribute(id, com::Variant(qxtr::kAttrDescription), &description);
            if (SUCCEEDED(hr) && description.vt == VT_BSTR && e.controlId != 0) {
                SetControlTooltip(e.controlId, Ansi(description.bstrVal).c_str());
            }
            // Passes the position in the map, not the parameter id.
            site_.UpdateParameterControl(static_cast<LONG>(i));
        }
        return S_OK;
    });
}

// The argument is both input and output: it must hold null or a valid BSTR on entry. It is freed
// and replaced only when a translated name is found, so a default set by the caller survives S_OK.
HRESULT PageTranslator::GetHelpFile(BSTR* helpFile) {
    if (helpFile == nullptr) return E_POINTER;
    return com::ComGuard([&]() -> HRESULT {
        com::ComPtr<IqxFdtTranslation> translation;
        if (FAILED(site_.PageTranslation(translation.Out())) || !translation) return S_OK;
        std::wstring node;
        HRESULT hr = NodeXPath(node);
        if (FAILED(hr)) return hr;
        com::Bstr path(node + L"/HelpFile");
        com::Bstr text;
        if (qxtr::FindLocaleText(translation.get(), path.get(), text.Out()) == S_OK) {
            SysFreeString(*helpFile);
            *helpFile = text.Detach();
        }
        return S_OK;
    });
}

// Returns the joined path, or an empty string when either part is refused. Five characters is the
// least that leaves a name before the extension. Folder "C:\Help" and file "Page.CHM" give
// "C:\Help\Page.CHM"; lower case is used just for the comparison.
std::wstring HelpFilePath(std::wstring_view folder, std::wstring_view file) {
    if (!qxtr::IsPlainFileName(file) || file.size() < 5) return {};
    std::wstring ext(file.substr(file.size() - 4));
    for (wchar_t& c : ext) c = static_cast<wchar_t>(std::towlower(c));
    if (ext != L".chm") return {};
    // An absolute folder on a drive ("C:\..."): no network share, URL or
    // HTML Help "::" part.
    if (folder.size() < 3 || !std::iswalpha(folder[0]) || folder[1] != L':' ||
        (folder[2] != L'\\' && folder[2] != L'/'))
        return {};
    // Two dots are refused anywhere in the folder, even inside a name such as "a..b".
    if (folder.find(L"::") != std::wstring_view::npos || folder.find(L"..") != std::wstring_view::npos) return {};
    for (wchar_t c : folder)
        if (c < 0x20 || std::wstring_view(L"*?\"<>|").find(c) != std::wstring_view::npos) return {};
    std::wstring path(folder);
    if (path.back() != L'\\' && path.back() != L'/') path.push_back(L'\\');
    path.append(file);
    return path;
}

HRESULT OpenHtmlHelp(const std::wstring& path) {
    DWORD attributes = GetFileAttributesW(path.c_str());
    if (attributes == INVALID_FILE_ATTRIBUTES || (attributes & FILE_ATTRIBUTE_DIRECTORY)) return E_INVALIDARG;
    // The flag limits the search for the library to the system directory.
    HMODULE hh = LoadLibraryExW(L"hhctrl.ocx", nullptr, LOAD_LIBRARY_SEARCH_SYSTEM32);
    if (hh == nullptr) return HRESULT_FROM_WIN32(GetLastError());
    using HtmlHelpFn = HWND(WINAPI*)(HWND, LPCWSTR, UINT, DWORD_PTR);
    auto help = reinterpret_cast<HtmlHelpFn>(GetProcAddress(hh, "HtmlHelpW"));
    // The library stays loaded: its help window lives on after the call.
    if (help == nullptr) return E_NOTIMPL;
    help(nullptr, path.c_str(), 0 /* HH_DISPLAY_TOPIC */, 0);
    return S_OK;
}

HRESULT OpenPageHelp(PageTranslator& translator, BSTR folder, const wchar_t* defaultFile, HelpOpener opener) {
    return com::ComGuard([&]() -> HRESULT {
        com::Bstr file(defaultFile ? defaultFile : L"");
        // GetHelpFile may free the string it is given, so ownership has to leave the Bstr first.
        // The result is copied back and the raw string freed before hr is tested, which covers the
        // failure path too.
        BSTR name = file.Detach();
        HRESULT hr = translator.GetHelpFile(&name);
        file = com::Bstr(name ? std::wstring_view(name, SysStringLen(name)) : std::wstring_view());
        SysFreeString(name);
        if (FAILED(hr)) return S_FALSE;
        std::wstring path = HelpFilePath(folder ? std::wstring_view(folder, SysStringLen(folder)) : std::wstring_view(),
                                         file.View());
        // No usable path or no opener is reported as S_FALSE, not as an error.
        if (path.empty() || opener == nullptr) return S_FALSE;
        return opener(path);
    });
}

}  // namespace qxpage
