// Shared pieces of the toolkit's translation: the localization document's
// paths, the translation folder, safe loading of translation documents, the
// toolkit message tables with their built-in English texts and the FDT user
// message vocabulary.
#pragma once

#include <windows.h>
#include <oleauto.h>

#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "../../platform/com/Registrar.h"

#include "MsxmlClasses.h"
#include "qxFdtTranslation.h"

namespace qxtr {

inline constexpr const wchar_t* kTranslationFileName = L"viDuduDiviDedU2Translation.xml";
inline constexpr const wchar_t* kDefaultAboutFile = L"qx Hart DezaZOR v2 About_en.htm";
inline constexpr const wchar_t* kTranslationKey = L"Software\\Morvane Technologies\\viDUDU DezaZOR V2\\";
inline constexpr const wchar_t* kTranslationValue = L"TranslationPath";
inline constexpr LONG kDefaultLanguageId = 1033;

inline constexpr const wchar_t* kLanguageIdAttribute = L"@lcid";
inline constexpr const wchar_t* kLanguageCodeAttribute = L"@code";
inline constexpr const wchar_t* kLanguageList = L"localization/general/languages/language";
inline constexpr const wchar_t* kAboutFileXPath = L"localization/StringList/AboutFile";
inline constexpr const wchar_t* kDtmParameterList = L"localization/DTM/ParameterList/Parameter";
inline constexpr const wchar_t* kDtmEnumerationList = L"localization/DTM/EnumerationList/Enumeration";

// Parameter attributes used by the translation.
inline constexpr LONG kAttrName = 0x4;
inline constexpr LONG kAttrDescription = 0x8000;
inline constexpr LONG kAttrEnumerationList = 0x10000;
inline constexpr LONG kAttrCheckKind = 0x20000;

struct ToolkitMessage {
    LONG id;
    const wchar_t* text;
};

// Built-in English texts of the toolkit messages, by the object that asks.
std::span<const ToolkitMessage> PageToolkitMessages();
// The parameter handler's transfer-error question (1001 to 1004).
std::span<const ToolkitMessage> HandlerToolkitMessages();
std::span<const ToolkitMessage> ChannelToolkitMessages();
std::span<const ToolkitMessage> DtmToolkitMessages();
// The table's text for the id, or null.
const wchar_t* BuiltInToolkitMessage(std::span<const ToolkitMessage> table, LONG id);

// FDT user message vocabulary, by table position.
extern const wchar_t* const UserMessageIcons[4];
extern const wchar_t* const UserMessageButtonSets[6];
extern const wchar_t* const UserMessageButtons[7];

// "TranslationPath" of the key below root (at most 260 characters), with a
// trailing backslash when not empty; empty when key, value or text is missing.
std::wstring ReadTranslationPath(HKEY root, const wchar_t* key);

// A file name that names a file directly inside a folder: not empty, no
// separator, drive, "." or "..", URL or character Windows file names refuse.
bool IsPlainFileName(std::wstring_view name);

// "<xpath>/locale[<codeAttribute> = <code as an XPath literal>]"; a code that
// cannot be quoted gives E_INVALIDARG.
HRESULT LocaleXPath(std::wstring_view xpath, BSTR codeAttribute, BSTR code, BSTR* out);
// The XPath of a toolkit message, and of a user message by id and by key
// (E_INVALIDARG for a key that cannot be quoted).
HRESULT ToolkitMessageXPath(LONG id, BSTR* out);
HRESULT UserMessageXPathById(LONG id, BSTR* out);
HRESULT UserMessageXPathByKey(BSTR key, BSTR* out);

// Translation documents: a new DOMDocument without schemas, external
// resources or a document type declaration. S_OK with the document when it
// loads; S_FALSE with the parse error text otherwise.
HRESULT ParseTranslationText(BSTR xml, IXMLDOMDocument2** document, BSTR* error);
HRESULT LoadTranslationDocumentFile(const wchar_t* path, IXMLDOMDocument2** document, BSTR* error);

// GetLocaleText on the translation; S_OK only when a text was found.
HRESULT FindLocaleText(IqxFdtTranslation* translation, BSTR xpath, BSTR* text);

// The toolkit message's text from the object's translation (reached by its
// own QueryInterface), else the table's built-in text or null.
HRESULT GetToolkitMessageOf(IUnknown* self, std::span<const ToolkitMessage> table, LONG id, BSTR* text);
// The toolkit message from the translation alone; the text is set only when
// the document has it.
HRESULT LookupToolkitMessage(IqxFdtTranslation* translation, LONG id, BSTR* text);
// The text of a failed transfer: the translation's message 1008 (upload) or
// 1007 (download), else the English text. Always gives a text.
HRESULT TransferFailedText(IqxFdtTranslation* translation, bool upload, BSTR* text);

// The module's string with that id at its full length; E_FAIL when missing.
HRESULT LoadModuleStringW(HMODULE module, LONG id, BSTR* text);

}  // namespace qxtr

namespace qxtr {

// The first node's text below node as a 32-bit unsigned number (decimal, no
// sign); E_FAIL when missing or out of range.
HRESULT ReadNodeUI4(IXMLDOMNode* node, const wchar_t* xpath, ULONG* value);
// The text of the locale child (of the current code) of the node that xpath
// selects below node; S_FALSE when there is none.
HRESULT SelectLocaleText(IXMLDOMNode* node, std::wstring_view xpath, BSTR codeAttribute, BSTR code, BSTR* text);
// A VT_ARRAY|VT_BSTR of the texts.
HRESULT MakeBstrArray(const BSTR* texts, ULONG count, VARIANT* out);

}  // namespace qxtr

namespace qxtr {

// The interface keys (below HKEY_CLASSES_ROOT) of the four translation
// interfaces that the registry does not hold yet: name, the automation
// marshaler and the type library (libid, version such as "1.0"). Keys that
// exist, such as a frame's, are left out and so never overwritten.
std::vector<com::RegKey> MissingTranslationInterfaceKeys(const GUID& libid, const wchar_t* version);

}  // namespace qxtr
