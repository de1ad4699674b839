/*
 * Makes the DTM's information document and checks device types and stored data sets against it.
 * Build joins the product settings, a template from the module's resources and a fragment for each
 * device type, then AddSupportedLanguages puts in the languages of the translation. Both device
 * type checks end in Offers, which builds the document anew and looks for the type's name in it,
 * so what is accepted follows the current settings. CheckDataSetFormat stands apart and works on
 * the stream alone.
 */
#include "DtmInformation.h"

#include <vector>

#include "DtmDocuments.h"
#include "XmlHelpers.h"
#include "com/ComPtr.h"
#include "com/Module.h"
#include "com/Variant.h"

namespace dtm {

namespace {

constexpr wchar_t kProductKey[] = L"Software\\Morvane Technologies\\viDUDU DezaZOR V2";
constexpr int kInformationFdt12 = 2010;
constexpr int kInformationFdt121 = 2018;

HRESULT PutText(const std::wstring& text, BSTR* out) {
    *out = SysAllocStringLen(text.data(), static_cast<UINT>(text.size()));
    return *out ? S_OK : E_OUTOFMEMORY;
}

// Returns an empty text for a missing, empty or unconvertible resource; Build reports that as
// E_FAIL.
std::wstring LoadHtmlResource(int id) {
    HMODULE module = com::Module::Get().Instance();
    HRSRC found = FindResourceW(module, MAKEINTRESOURCEW(id), MAKEINTRESOURCEW(23));
    if (found == nullptr) return {};
    HGLOBAL data = LoadResource(module, found);
    const char* bytes = data ? static_cast<const char*>(LockResource(data)) : nullptr;
    const DWORD size = SizeofResource(module, found);
    if (bytes == nullptr || size == 0) return {};
    // The ANSI bytes never give more wide characters than there are bytes, so the byte count is
    // room enough; the text is then cut to the length really written.
    std::wstring text(static_cast<size_t>(size), L'\0');
    const int n = MultiByteToWideChar(CP_ACP, 0, bytes, static_cast<int>(size), text.data(), static_cast<int>(size));
    text.resize(n > 0 ? static_cast<size_t>(n) : 0);
    return text;
}

}  // namespace

// Each setting keeps its default on its own when its value is missing or has the wrong type, so
// one bad value does not affect the others. Without the key all defaults are returned.
ProductSettings ReadProductSettings(HKEY root) {
    ProductSettings s;
    HKEY key = nullptr;
    if (RegOpenKeyExW(root, kProductKey, 0, KEY_READ, &key) != ERROR_SUCCESS) return s;
    wchar_t icon[1000] = {};  // 2000 bytes
    // Two bytes are held back, which leaves 1998 bytes or 999 characters. A longer value fails to
    // read and the icon path stays empty.
    DWORD size = sizeof icon - sizeof(wchar_t);
    DWORD type = 0;
    if (RegQueryValueExW(key, L"IconPath", nullptr, &type, reinterpret_cast<BYTE*>(icon), &size) == ERROR_SUCCESS &&
        type == REG_SZ) {
        // Registry data may come with or without its terminator, so the length ends at the first
        // null or at the end of the data.
        s.iconPath.assign(icon, wcsnlen(icon, size / sizeof(wchar_t)));
    }
    // Only 0, 1 and 2 are taken over; a stored 3 fails the range test and leaves the default 2.
    DWORD value = 2;
    size = sizeof value;
    if (RegQueryValueExW(key, L"SetNewDevDtmAddress", nullptr, &type, reinterpret_cast<BYTE*>(&value), &size) ==
            ERROR_SUCCESS &&
        type == REG_DWORD && value < 3) {
        s.newDevDtmAddress = static_cast<BYTE>(value);
    }
    value = 0;
    size = sizeof value;
    if (RegQueryValueExW(key, L"DevTypes", nullptr, &type, reinterpret_cast<BYTE*>(&value), &size) ==
            ERROR_SUCCESS &&
        type == REG_DWORD) {
        s.devTypes = value;
    }
    RegCloseKey(key);
    return s;
}


HRESULT DtmInformation::Build(BSTR* information) {
    const bool fdt121 = frame_.Fdt121();
    std::wstring folder;
    // Only an FDT 1.2.1 frame gets the translation folder, and failing to find it ends the build.
    // For other frames the folder stays empty.
    if (fdt121) {
        com::Bstr path;
        HRESULT hr = host_.TranslationPath(path.Out());
        if (FAILED(hr)) return hr;
        folder = path.View();
    }
    std::wstring fragments;
    for (const DeviceType& type : DeviceTypesFor(settings_.devTypes)) {
        fragments += DeviceTypeFragment(fdt121, type, settings_.iconPath, folder);
    }
    const std::wstring templ = LoadHtmlResource(fdt121 ? kInformationFdt121 : kInformationFdt12);
    if (templ.empty()) return E_FAIL;
    return AddSupportedLanguages(InformationDocument(fdt121, templ, folder, fragments), information);
}

// Replaces the template's language element with one made from the translation's language list.
// Without a translation, or with no languages in it, the text is returned unparsed and unchanged.
HRESULT DtmInformation::AddSupportedLanguages(const std::wstring& text, BSTR* result) {
    if (result == nullptr) return E_POINTER;
    com::ComPtr<IqxFdtTranslation> translation;
    LONG count = 0;
    if (FAILED(translation.QueryFrom(host_.Own())) || !translation ||
        translation->GetLanguageCount(&count) != S_OK || count <= 0) {
        return PutText(text, result);
    }
    com::ComPtr<IXMLDOMDocument2> doc;
    VARIANT_BOOL ok = VARIANT_FALSE;
    com::Bstr xml{std::wstring_view(text)};
    HRESULT hr = host_.ParseDocument(xml, doc.Out(), &ok);
    if (FAILED(hr)) return hr;
    if (ok != VARIANT_TRUE) return E_FAIL;
    com::ComPtr<IXMLDOMNode> type;
    if (doc->selectSingleNode(com::Bstr(L"FDT/DtmInfo/DtmDeviceTypes/fdt:DtmDeviceType"), type.Out()) != S_OK || !type)
        return E_FAIL;
    com::ComPtr<IXMLDOMNode> languages;
    // MSXML fixes a node's namespace when the node is created, so it is passed to createNode for
    // the list and for each language; the prefix in an XPath matches by that namespace.
    com::Variant kind(static_cast<long>(NODE_ELEMENT));
    hr = doc->createNode(kind, com::Bstr(L"fdt:SupportedLanguages"), com::Bstr(L"x-schema:FDTDataTypesSchema.xml"),
                         languages.Out());
    if (FAILED(hr) || !languages) return FAILED(hr) ? hr : E_FAIL;
    for (LONG i = 0; i < count; ++i) {
        ULONG id = 0;
        // A single language that cannot be read fails the whole document, so a shortened list is
        // never returned.
        if (translation->GetLanguageIdByIndex(i, &id) != S_OK) return E_FAIL;
        com::ComPtr<IXMLDOMNode> language;
        hr = doc->createNode(kind, com::Bstr(L"fdt:LanguageId"), com::Bstr(L"x-schema:FDTDataTypesSchema.xml"),
                             language.Out());
        if (FAILED(hr) || !language) return FAILED(hr) ? hr : E_FAIL;
        hr = SetXMLAttribute(doc.get(), language.get(), L"languageId", com::Variant(static_cast<unsigned long>(id)));
        if (FAILED(hr)) return hr;
        com::ComPtr<IXMLDOMNode> added;
        hr = languages->appendChild(language.get(), added.Out());
        if (FAILED(hr)) return hr;
    }
    com::ComPtr<IXMLDOMNode> old;
    // The template must already hold the element. Replacing it keeps its place among its siblings,
    // which appending would not.
    if (type->selectSingleNode(com::Bstr(L"fdt:SupportedLanguages"), old.Out()) != S_OK || !old) return E_FAIL;
    com::ComPtr<IXMLDOMNode> replaced;
    hr = type->replaceChild(languages.get(), old.get(), replaced.Out());
    if (FAILED(hr)) return hr;
    return doc->get_xml(result);
}

// Returns S_OK on every path, and accepted is only ever set to true, so the caller must start it
// at false. The element is stored before its name is checked and therefore stays in the data set
// even when it is not accepted.
HRESULT DtmInformation::CheckDeviceType(IUnknown* document, VARIANT_BOOL* accepted) {
    com::ComPtr<IXMLDOMNode> root;
    if (document == nullptr || FAILED(root.QueryFrom(document)) || !root) return S_OK;
    com::ComPtr<IXMLDOMNode> type;
    if (root->selectSingleNode(com::Bstr(L"FDT/fdt:DtmDeviceType"), type.Out()) != S_OK || !type) return S_OK;
    com::Bstr xml;
    if (FAILED(type->get_xml(xml.Out()))) return S_OK;
    storage_.SetDeviceType(std::move(xml));
    if (SysStringLen(storage_.DeviceType()) == 0) return S_OK;
    if (Offers(type.get())) *accepted = VARIANT_TRUE;
    return S_OK;
}

// Any failure on the way, from a missing name to a document that cannot be built or parsed, means
// not offered.
bool DtmInformation::Offers(IXMLDOMNode* type) {
    com::Bstr name;
    if (GetXMLNodeString(name.Out(), type, L"./fdt:VersionInformation/@name") != S_OK || !name) return false;
    com::Bstr information;
    if (Build(information.Out()) != S_OK) return false;
    // Parsed plainly: a stored data set is checked before the frame gave the
    // DTM its schema folder.
    com::ComPtr<IXMLDOMDocument2> offered;
    VARIANT_BOOL ok = VARIANT_FALSE;
    if (LoadPlainXMLDocument(information, offered.Out(), &ok) != S_OK || ok != VARIANT_TRUE) return false;
    // The name is compared in code, never put into an XPath.
    com::ComPtr<IXMLDOMNode> match;
    return FindXMLNodeByAttribute(offered.get(), L"//fdt:DtmDeviceType/fdt:VersionInformation", L"name", name,
                                  match.Out()) == S_OK &&
           match;
}

bool DtmInformation::OffersStoredDeviceType(BSTR element) {
    com::ComPtr<IXMLDOMDocument2> doc;
    if (ParseDeviceTypeElement(element, doc.Out()) != S_OK) return false;
    com::ComPtr<IXMLDOMNodeList> children;
    long count = 0;
    // node() also counts text and comments, so one device type followed by a comment gives 2 and
    // is refused.
    if (FAILED(doc->selectNodes(com::Bstr(L"FDT/node()"), children.Out())) || !children ||
        FAILED(children->get_length(&count)) || count != 1)
        return false;
    com::ComPtr<IXMLDOMNode> type;
    if (doc->selectSingleNode(com::Bstr(L"FDT/fdt:DtmDeviceType"), type.Out()) != S_OK || !type) return false;
    return Offers(type.get());
}

// Reads a 32-bit byte count and then that many bytes of wide text with its terminator. The text
// "AB" is stored as the count 6 and three characters, of which two are kept. A count of 0 gives an
// empty text, which is judged like any other. The read starts at the stream's current position and
// moves it on.
HRESULT DtmInformation::CheckDataSetFormat(IUnknown* stream) {
    com::ComPtr<IStream> s;
    if (stream == nullptr || FAILED(s.QueryFrom(stream)) || !s) return E_FAIL;
    uint32_t bytes = 0;
    ULONG read = 0;
    if (FAILED(s->Read(&bytes, sizeof bytes, &read)) || read != sizeof bytes) return E_FAIL;
    // Checked before the buffer is allocated, because the count comes from the stream. An odd
    // count cannot be whole wide characters.
    if (bytes > 1048576 || bytes % 2 != 0) return E_FAIL;
    std::wstring text;
    if (bytes > 0) {
        std::vector<wchar_t> chars(bytes / 2);
        if (FAILED(s->Read(chars.data(), bytes, &read)) || read != bytes) return E_FAIL;
        // The last character is dropped below, so it has to be the terminator and not text.
        if (chars.back() != L'\0') return E_FAIL;
        text.assign(chars.data(), chars.size() - 1);
    }
    switch (DataSetFormatOf(text)) {
        case DataSetFormat::Current: return S_OK;
        case DataSetFormat::Older: return S_FALSE;
        default: return E_FAIL;
    }
}

}  // namespace dtm
