/*
 * Loads translation XML into DOM documents, builds the XPath queries for messages and locale
 * entries, and reads the texts they select. Both loaders share one document setup and one closing
 * check; they answer S_FALSE, not an error code, when the content does not parse or is refused. A
 * toolkit message goes from its id to an XPath and then to the translation object, and some
 * callers fall back to a built-in text when nothing is found. The rest are helpers for file names,
 * registry data, module strings, node values and BSTR arrays.
 */
#include "TranslationCore.h"

#include "../../platform/com/Bstr.h"
#include "../../platform/com/ComGuard.h"
#include "../../platform/com/ComPtr.h"
#include "../../platform/com/Variant.h"
#include "TextUtil.h"
#include "VariantConvert.h"
#include "XmlHelpers.h"
#include "CqxFDTXMLHandlerImpl.h"

namespace qxtr {

namespace {

// The pages' table begins with the parameter handler's four texts.
constexpr ToolkitMessage kPageMessages[] = {
    {1001, L"There was an error during upload parameters.\r\nDo you want to stop upload?"},
    {1002, L"Upload Parameters"},
    {1003, L"There was an error during download parameters.\r\nDo you want to stop download?"},
    {1004, L"Download Parameters"},
    {1005, L"Parameter changed in the device, do you want to load the changes to the DTM?"},
    {1006, L"Parameter changed in the DTM, do you want to store the changes to the device?"},
    {4001, L"Warning"},
    {4002, L"Apply changes?"},
};
constexpr ToolkitMessage kChannelMessages[] = {
    {5001, L"An error occurred during IFdtChannel::SetChannelParameters"},
};
constexpr ToolkitMessage kDtmMessages[] = {
    {1009, L"UploadRequest failed, because DTM is not online!"},
    {1010, L"DownloadRequest failed, because DTM is not online!"},
    {1011, L"UnlockDataSet failed. Please clean up the database!"},
    {2001, L"An error occurred during IDtmParameter::SetParameters"},
    {2002, L"There are invalid parameters in the data set"},
    {2003, L"Error occured during lock of DTM data set"},
    {2004, L"Unable to unlock DTM data set"},
    {3001, L"There are active connections to the DTM.\nShall they be terminated now?"},
    {3002, L"DTM Warning"},
    {6001, L"DTM is forced to shutdown. There are ActiveX open. Discard all changes?"},
    {6002, L"Release DTM"},
};

// A document that declares a document type is refused, whatever the parser
// does with the declaration.
HRESULT CheckNoDoctype(IXMLDOMDocument2* doc, BSTR* error) {
    if (!HasDoctype(doc)) return S_OK;
    if (error) *error = SysAllocString(L"Document type declarations are not accepted");
    return S_FALSE;
}

// Both loaders set *error to null beforehand, so when the parser offers no error object the caller
// simply gets no text. That still counts as success here.
HRESULT ReadParseErrorText(IXMLDOMDocument2* doc, BSTR* error) {
    if (error == nullptr) return S_OK;
    com::ComPtr<IXMLDOMParseError> pe;
    if (FAILED(doc->get_parseError(pe.Out())) || !pe) return S_OK;
    // The getters' results are not checked; a getter that fails leaves the zero set here, and the
    // message is still built from the rest.
    LONG code = 0, line = 0, column = 0;
    com::Bstr reason;
    pe->get_errorCode(&code);
    pe->get_line(&line);
    pe->get_linepos(&column);
    pe->get_reason(reason.Out());
    return qxxml::FormatParseError(code, line, column, reason, error);
}

HRESULT NewTranslationDocument(com::ComPtr<IXMLDOMDocument2>& doc) {
    HRESULT hr = CreateOutsideXMLDocument(doc.Out());
    if (FAILED(hr)) return hr;
    // This must be set before loading. The parser then checks only that the XML is well formed and
    // does not validate it against a grammar.
    doc->put_validateOnParse(VARIANT_FALSE);
    return S_OK;
}

// Common end of both loaders. The parse result is checked first, because the document type test
// and the namespace setup need a parsed document. *document is written only on the S_OK path, when
// Detach passes the reference to the caller.
HRESULT Finish(com::ComPtr<IXMLDOMDocument2>& doc, VARIANT_BOOL loaded, IXMLDOMDocument2** document, BSTR* error) {
    if (loaded != VARIANT_TRUE) {
        ReadParseErrorText(doc.get(), error);
        return S_FALSE;
    }
    if (CheckNoDoctype(doc.get(), error) != S_OK) return S_FALSE;
    SetSelectionNamespacesFromDocument(doc.get());
    *document = doc.Detach();
    return S_OK;
}

}  // namespace

const wchar_t* const UserMessageIcons[4] = {L"messageExclamation", L"messageInformation", L"messageQuestion",
                                            L"messageStop"};
const wchar_t* const UserMessageButtonSets[6] = {L"buttonsAbortRetryIgnore", L"buttonsOk",
                                                 L"buttonsOkCancel",        L"buttonsRetryCancel",
                                                 L"buttonsYesNo",           L"buttonsYesNoCancel"};
const wchar_t* const UserMessageButtons[7] = {L"buttonAbort",  L"buttonRetry", L"buttonIgnore", L"buttonOk",
                                              L"buttonCancel", L"buttonYes",   L"buttonNo"};

std::span<const ToolkitMessage> PageToolkitMessages() { return kPageMessages; }
// Takes ids 1001 to 1004 by position, so a row inserted among the first four of the page table
// would change what the handler sees.
std::span<const ToolkitMessage> HandlerToolkitMessages() { return std::span(kPageMessages).first(4); }
std::span<const ToolkitMessage> ChannelToolkitMessages() { return kChannelMessages; }
std::span<const ToolkitMessage> DtmToolkitMessages() { return kDtmMessages; }

// Returns null for an unknown id. The result points into the static table, so the caller must not
// free it.
const wchar_t* BuiltInToolkitMessage(std::span<const ToolkitMessage> table, LONG id) {
    for (const auto& m : table)
        if (m.id == id) return m.text;
    return nullptr;
}

// Gives an empty string for every failure: missing key, missing value, wrong type or a value too
// long for the buffer. A folder that is found ends in a backslash, so a file name can be appended
// directly.
std::wstring ReadTranslationPath(HKEY root, const wchar_t* key) {
    HKEY h = nullptr;
    if (RegOpenKeyExW(root, key, 0, KEY_READ, &h) != ERROR_SUCCESS) return {};
    wchar_t buffer[MAX_PATH + 1] = {};
    // The size is in bytes and leaves the last element out. With MAX_PATH at 260, a value may fill
    // 520 bytes, and the terminator below then lands at index 260, the last of the 261 elements.
    DWORD size = MAX_PATH * sizeof(wchar_t);
    DWORD type = 0;
    LONG rc = RegQueryValueExW(h, kTranslationValue, nullptr, &type, reinterpret_cast<BYTE*>(buffer), &size);
    RegCloseKey(h);
    if (rc != ERROR_SUCCESS || (type != REG_SZ && type != REG_EXPAND_SZ)) return {};
    // Registry strings may be stored without a terminator, so one is written after the bytes
    // actually read.
    buffer[size / sizeof(wchar_t)] = 0;
    std::wstring folder(buffer);
    if (!folder.empty() && folder.back() != L'\\') folder.push_back(L'\\');
    return folder;
}

// Tells whether name can stand as a single file name inside a folder. Separators, a drive colon,
// wildcards, control characters and the two dot names are refused, so the name cannot lead to
// another folder.
bool IsPlainFileName(std::wstring_view name) {
    if (name.empty() || name.size() >= MAX_PATH) return false;
    if (name == L"." || name == L"..") return false;
    for (wchar_t c : name) {
        if (c < 0x20) return false;
        if (std::wstring_view(L"\\/:*?\"<>|").find(c) != std::wstring_view::npos) return false;
    }
    // "a.." and " name" style names are normalised by Windows into others.
    if (name.back() == L'.' || name.back() == L' ' || name.front() == L' ') return false;
    // Device names, with or without an extension.
    std::wstring stem(name.substr(0, name.find(L'.')));
    // Device names ignore case and trailing spaces, so "nul .txt" is cut to "nul ", becomes "NUL"
    // and is refused like the bare name.
    for (wchar_t& c : stem) c = static_cast<wchar_t>(towupper(c));
    while (!stem.empty() && stem.back() == L' ') stem.pop_back();
    static const wchar_t* const devices[] = {L"CON", L"PRN", L"AUX", L"NUL", L"CONIN$", L"CONOUT$"};
    for (const wchar_t* d : devices)
        if (stem == d) return false;
    // "com1.log" gives the stem COM1 and is refused, while COM10 has five characters and passes.
    if (stem.size() == 4 && (stem.starts_with(L"COM") || stem.starts_with(L"LPT")) && stem[3] >= L'0' &&
        stem[3] <= L'9')
        return false;
    return true;
}

// Appends a locale step with a predicate to xpath; an attribute argument of "@code" gives a path
// ending in /locale[@code = literal]. The attribute goes in unchanged, so it must already be valid
// XPath. Only the code is quoted.
HRESULT LocaleXPath(std::wstring_view xpath, BSTR codeAttribute, BSTR code, BSTR* out) {
    if (out == nullptr) return E_POINTER;
    *out = nullptr;
    return com::ComGuard([&]() -> HRESULT {
        com::Bstr literal;
        // The code is free text and may itself contain quote characters, which would end the
        // literal early if it were pasted in directly.
        HRESULT hr = QuoteXPathLiteral(code ? code : L"", literal.Out());
        if (FAILED(hr)) return hr;
        std::wstring path(xpath);
        path += L"/locale[";
        if (codeAttribute) path.append(codeAttribute, SysStringLen(codeAttribute));
        path += L" = ";
        path.append(literal.View());
        path += L"]";
        *out = com::Bstr(std::wstring_view(path)).Detach();
        return S_OK;
    });
}

// Id 1001 gives localization/ToolkitMessages/Message[@id="1001"]. A number cannot contain a quote,
// so plain formatting is enough here. The cast gives %d the int it expects.
HRESULT ToolkitMessageXPath(LONG id, BSTR* out) {
    if (out == nullptr) return E_POINTER;
    return FormatBSTR(out, L"localization/ToolkitMessages/Message[@id=\"%d\"]", static_cast<int>(id));
}

HRESULT UserMessageXPathById(LONG id, BSTR* out) {
    if (out == nullptr) return E_POINTER;
    return FormatBSTR(out, L"localization/UserMessages/Message[@resId=\"%d\"]", static_cast<int>(id));
}

// Tests the same resId attribute as the lookup by number, but the key is arbitrary text and
// therefore goes through QuoteXPathLiteral.
HRESULT UserMessageXPathByKey(BSTR key, BSTR* out) {
    if (out == nullptr) return E_POINTER;
    *out = nullptr;
    return com::ComGuard([&]() -> HRESULT {
        com::Bstr literal;
        HRESULT hr = QuoteXPathLiteral(key ? key : L"", literal.Out());
        if (FAILED(hr)) return hr;
        std::wstring path = L"localization/UserMessages/Message[@resId=";
        path.append(literal.View());
        path += L"]";
        *out = com::Bstr(std::wstring_view(path)).Detach();
        return S_OK;
    });
}

HRESULT ParseTranslationText(BSTR xml, IXMLDOMDocument2** document, BSTR* error) {
    if (document == nullptr) return E_POINTER;
    *document = nullptr;
    if (error) *error = nullptr;
    return com::ComGuard([&]() -> HRESULT {
        com::ComPtr<IXMLDOMDocument2> doc;
        HRESULT hr = NewTranslationDocument(doc);
        if (FAILED(hr)) return hr;
        VARIANT_BOOL loaded = VARIANT_FALSE;
        // loadXML gets a real string even when xml is null. The temporary lives until the end of
        // the full expression, so it outlasts the call.
        hr = doc->loadXML(xml ? xml : com::Bstr(L"").get(), &loaded);
        // A failed call is handled like a parse failure: the caller gets S_FALSE and the parser's
        // message instead of this hr.
        if (FAILED(hr)) loaded = VARIANT_FALSE;
        return Finish(doc, loaded, document, error);
    });
}

HRESULT LoadTranslationDocumentFile(const wchar_t* path, IXMLDOMDocument2** document, BSTR* error) {
    if (document == nullptr || path == nullptr) return E_POINTER;
    *document = nullptr;
    if (error) *error = nullptr;
    return com::ComGuard([&]() -> HRESULT {
        com::ComPtr<IXMLDOMDocument2> doc;
        HRESULT hr = NewTranslationDocument(doc);
        if (FAILED(hr)) return hr;
        com::Variant source(path);
        VARIANT_BOOL loaded = VARIANT_FALSE;
        hr = doc->load(source, &loaded);
        // As with text input, a file that cannot be opened or read ends as S_FALSE with the
        // parser's message.
        if (FAILED(hr)) loaded = VARIANT_FALSE;
        return Finish(doc, loaded, document, error);
    });
}

// S_OK means that *text was set and now belongs to the caller. In the other cases *text is not
// touched, so callers that need null on a miss must clear it first.
HRESULT FindLocaleText(IqxFdtTranslation* translation, BSTR xpath, BSTR* text) {
    if (translation == nullptr || text == nullptr) return E_POINTER;
    BSTR found = nullptr;
    VARIANT_BOOL ok = VARIANT_FALSE;
    HRESULT hr = translation->GetLocaleText(xpath, &found, &ok);
    if (hr == S_OK && ok == VARIANT_TRUE) {
        *text = found;
        return S_OK;
    }
    // A string may come back even though the call reported no match, so it is released here. A
    // successful call without a match becomes S_FALSE.
    SysFreeString(found);
    return FAILED(hr) ? hr : S_FALSE;
}

// Asks self for its translation interface first and uses the table when that gives no text. An id
// found in neither place still returns S_OK with a null *text, so callers must test the text and
// not only the result.
HRESULT GetToolkitMessageOf(IUnknown* self, std::span<const ToolkitMessage> table, LONG id, BSTR* text) {
    if (text == nullptr) return E_POINTER;
    *text = nullptr;
    return com::ComGuard([&]() -> HRESULT {
        com::ComPtr<IqxFdtTranslation> translation;
        if (self && SUCCEEDED(translation.QueryFrom(self)) && translation) {
            com::Bstr xpath;
            if (SUCCEEDED(ToolkitMessageXPath(id, xpath.Out())) &&
                FindLocaleText(translation.get(), xpath, text) == S_OK)
                return S_OK;
        }
        const wchar_t* builtIn = BuiltInToolkitMessage(table, id);
        if (builtIn) *text = com::Bstr(builtIn).Detach();
        return S_OK;
    });
}

// Has no built-in fallback and differs from FindLocaleText in its result: the ok flag alone
// decides whether *text is set, and the HRESULT of GetLocaleText is passed on unchanged. S_OK can
// therefore come back with *text untouched.
HRESULT LookupToolkitMessage(IqxFdtTranslation* translation, LONG id, BSTR* text) {
    if (text == nullptr) return E_UNEXPECTED;
    if (translation == nullptr) return E_POINTER;
    return com::ComGuard([&]() -> HRESULT {
        com::Bstr xpath;
        HRESULT hr = ToolkitMessageXPath(id, xpath.Out());
        if (FAILED(hr)) return hr;
        BSTR found = nullptr;
        VARIANT_BOOL ok = VARIANT_FALSE;
        hr = translation->GetLocaleText(xpath, &found, &ok);
        if (ok == VARIANT_TRUE) {
            *text = found;
        } else {
            SysFreeString(found);
        }
        return hr;
    });
}

HRESULT TransferFailedText(IqxFdtTranslation* translation, bool upload, BSTR* text) {
    if (text == nullptr) return E_POINTER;
    *text = nullptr;
    // The result is ignored on purpose: a *text that is still null is the sign to use the fixed
    // sentence below. Ids 1007 and 1008 have no row in the built-in tables.
    if (translation != nullptr) LookupToolkitMessage(translation, upload ? 1008 : 1007, text);
    if (*text == nullptr)
        *text = SysAllocString(upload ? L"Upload parameters failed" : L"Download parameters failed");
    return *text ? S_OK : E_OUTOFMEMORY;
}

HRESULT LoadModuleStringW(HMODULE module, LONG id, BSTR* text) {
    if (text == nullptr) return E_POINTER;
    *text = nullptr;
    // String resource ids are 16 bits wide, so larger values are rejected before the cast.
    if (id < 0 || id > 0xFFFF) return E_FAIL;
    const wchar_t* resource = nullptr;
    // With a buffer size of 0, LoadStringW stores a pointer to the resource itself and returns its
    // length. That text need not be terminated, so the copy below goes by n and not by a null.
    int n = LoadStringW(module, static_cast<UINT>(id), reinterpret_cast<LPWSTR>(&resource), 0);
    if (n <= 0 || resource == nullptr) return E_FAIL;
    *text = SysAllocStringLen(resource, static_cast<UINT>(n));
    return *text ? S_OK : E_FAIL;
}

}  // namespace qxtr

namespace qxtr {

// Each failure after the argument check, from a missing node to text that is no number, comes back
// as E_FAIL, and *value is then unchanged.
HRESULT ReadNodeUI4(IXMLDOMNode* node, const wchar_t* xpath, ULONG* value) {
    if (node == nullptr || value == nullptr) return E_POINTER;
    return com::ComGuard([&]() -> HRESULT {
        com::Variant text;
        HRESULT hr = GetXMLNodeValue(node, xpath, &text, VT_BSTR);
        if (hr != S_OK || text.vt != VT_BSTR) return E_FAIL;
        com::Variant wide;
        // Going through 64 bits makes range errors visible: "4294967295" is accepted, while
        // "4294967296" and "-1" convert and are then refused by the check below.
        if (FAILED(VariantChangeType(&wide, &text, 0, VT_I8))) return E_FAIL;
        if (wide.llVal < 0 || wide.llVal > 0xFFFFFFFFLL) return E_FAIL;
        *value = static_cast<ULONG>(wide.llVal);
        return S_OK;
    });
}

// Past the null checks, a path that cannot be built, a node that is not found and a text that
// cannot be read all give S_FALSE with *text null.
HRESULT SelectLocaleText(IXMLDOMNode* node, std::wstring_view xpath, BSTR codeAttribute, BSTR code, BSTR* text) {
    if (node == nullptr || text == nullptr) return E_POINTER;
    *text = nullptr;
    return com::ComGuard([&]() -> HRESULT {
        com::Bstr path;
        if (FAILED(LocaleXPath(xpath, codeAttribute, code, path.Out()))) return S_FALSE;
        com::ComPtr<IXMLDOMNode> found;
        HRESULT hr = node->selectSingleNode(path, found.Out());
        if (hr != S_OK || !found) return S_FALSE;
        com::Bstr value;
        if (FAILED(found->get_text(value.Out()))) return S_FALSE;
        *text = value ? value.Detach() : SysAllocString(L"");
        return S_OK;
    });
}

HRESULT MakeBstrArray(const BSTR* texts, ULONG count, VARIANT* out) {
    if (out == nullptr) return E_POINTER;
    VariantInit(out);
    SAFEARRAY* array = SafeArrayCreateVector(VT_BSTR, 0, count);
    if (array == nullptr) return E_OUTOFMEMORY;
    HRESULT hr = S_OK;
    for (ULONG i = 0; i < count && SUCCEEDED(hr); ++i) {
        LONG index = static_cast<LONG>(i);
        // SafeArrayPutElement copies the string, so the caller keeps ownership of texts. The first
        // failure ends the loop, and hr goes to HandOverArray together with the array.
        hr = SafeArrayPutElement(array, &index, texts[i]);
    }
    return HandOverArray(hr, array, VT_BSTR, out);
}

}  // namespace qxtr

namespace qxtr {

namespace {

std::wstring GuidString(const GUID& guid) {
    // A GUID in braces takes 38 characters plus the terminator, so 40 is enough.
    wchar_t text[40] = {};
    StringFromGUID2(guid, text, 40);
    return text;
}

// A key that exists but cannot be opened for reading also counts as missing.
bool ClassesKeyExists(const std::wstring& path) {
    HKEY h = nullptr;
    if (RegOpenKeyExW(HKEY_CLASSES_ROOT, path.c_str(), 0, KEY_READ, &h) != ERROR_SUCCESS) return false;
    RegCloseKey(h);
    return true;
}

}  // namespace

// Builds the registration tree for those of the four interfaces that have no key yet. The caller
// gets one Interface key with a subkey per missing interface, or an empty vector when all are
// present.
std::vector<com::RegKey> MissingTranslationInterfaceKeys(const GUID& libid, const wchar_t* version) {
    struct Row {
        const IID* iid;
        const wchar_t* name;
    };
    const Row rows[] = {
        {&__uuidof(IqxFdtTranslation), L"IqxFdtTranslation"},
        {&__uuidof(IqxFdtDtmTranslation), L"IqxFdtDtmTranslation"},
        {&__uuidof(IqxFdtTranslationEvent), L"IqxFdtTranslationEvent"},
        {&__uuidof(IqxFDT_AboutInformations), L"IqxFDT_AboutInformations"},
    };
    // PSOAInterface: the type-library marshaler of oleaut32.
    const std::wstring marshaler = L"{00020424-0000-0000-C000-000000000046}";
    // The Interface key is shared by all COM components on the machine, so it is marked NoRemove,
    // unlike the keys added below it.
    com::RegKey interfaces{L"Interface", com::KeyMode::NoRemove, {}, {}};
    for (const Row& row : rows) {
        std::wstring iid = GuidString(*row.iid);
        // An existing registration is left out of the tree, so its marshaler and type library
        // entries are not replaced.
        if (ClassesKeyExists(L"Interface\\" + iid)) continue;
        com::RegKey key{iid, com::KeyMode::Normal, {{L"", row.name}}, {}};
        key.subkeys.push_back({L"ProxyStubClsid", com::KeyMode::Normal, {{L"", marshaler}}, {}});
        key.subkeys.push_back({L"ProxyStubClsid32", com::KeyMode::Normal, {{L"", marshaler}}, {}});
        // The type-library marshaler finds the interface's description through this id and
        // version. A null version is registered as 1.0.
        key.subkeys.push_back({L"TypeLib", com::KeyMode::Normal,
                               {{L"", GuidString(libid)}, {L"Version", version ? version : L"1.0"}}, {}});
        interfaces.subkeys.push_back(std::move(key));
    }
    std::vector<com::RegKey> keys;
    if (!interfaces.subkeys.empty()) keys.push_back(std::move(interfaces));
    return keys;
}

}  // namespace qxtr
