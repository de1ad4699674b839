/*
 * Converts between lists of channels and the XML that stores or describes them, keeping no state
 * between calls. Reading is split into stages: ReadChannelCollection only extracts names, class
 * texts and parameters, CheckChannelCollection then judges whether those nodes are acceptable, and
 * ChannelsMissingFrom compares them with channels that are already present. On the writing side
 * the collection, the reference list and the module topology are assembled as plain strings, with
 * ids escaped and ready-made markup inserted as it is. Class ids travel as 36-character text
 * without braces, and the formatter and parser here agree on that form.
 */
#include "ChannelDocuments.h"

#include <cwchar>

#include "../../platform/com/Bstr.h"
#include "../../platform/com/ComGuard.h"
#include "../../platform/com/ComPtr.h"
#include "../../platform/com/Variant.h"
#include "XmlHelpers.h"

namespace dtm {

using com::Bstr;
using com::ComPtr;

// The fragment uses the fdt prefix without declaring it, so it parses only inside an element that
// binds that prefix.
const wchar_t kDefaultChannelInformation[] =
    L"<fdt:ChannelInformation>\n  <fdt:BusCategories>\n    <fdt:BusCategory busCategory "
    L"=\"036D1498-387B-11D4-86E1-00E0987270B9\"\n\t\t\t\t\t\tbusCategoryName=\"HART\">\n\t\t"
    L"<fdt:CommunicationTypeEntry communicationType = \"supported\"/>\n\t</fdt:BusCategory>\n  "
    L"</fdt:BusCategories>\n  <fdt:ChannelModes>\n    <fdt:ChannelMode channelMode=\"communication\" />\n  "
    L"</fdt:ChannelModes>\n</fdt:ChannelInformation>\n";

std::wstring FormatChannelClsid(const GUID& g) {
    wchar_t text[40];
    // The result is 36 characters, 32 digits and 4 dashes, so with the terminator it fits the 40.
    // Digits come out in upper case and without braces, which is the form ParseChannelClsid takes.
    swprintf(text, 40, L"%08lX-%04X-%04X-%02X%02X-%02X%02X%02X%02X%02X%02X", static_cast<unsigned long>(g.Data1),
             g.Data2, g.Data3, g.Data4[0], g.Data4[1], g.Data4[2], g.Data4[3], g.Data4[4], g.Data4[5], g.Data4[6],
             g.Data4[7]);
    return text;
}

namespace {

// Returns -1 for anything that is not a hexadecimal digit, because 0 is a valid digit value.
int HexDigit(wchar_t c) {
    if (c >= L'0' && c <= L'9') return c - L'0';
    if (c >= L'a' && c <= L'f') return c - L'a' + 10;
    if (c >= L'A' && c <= L'F') return c - L'A' + 10;
    return -1;
}

// Reads count hexadecimal digits at text[pos].
bool ReadHex(const wchar_t* text, size_t pos, size_t count, unsigned long long& value) {
    // Each digit shifts the earlier ones up by four bits: "1F" gives 1, then 1 * 16 + 15 = 31. The
    // longest group read here has 12 digits, 48 bits, so the value cannot overflow.
    value = 0;
    for (size_t i = 0; i < count; ++i) {
        int d = HexDigit(text[pos + i]);
        if (d < 0) return false;
        value = value * 16 + static_cast<unsigned>(d);
    }
    return true;
}

}  // namespace

// Accepts upper and lower case digits but no braces or surrounding blanks. The target is written
// only after the whole text has been read, so a refused text leaves it unchanged.
HRESULT ParseChannelClsid(const wchar_t* text, GUID* clsid) {
    const HRESULT invalid = HRESULT_FROM_WIN32(RPC_S_INVALID_STRING_UUID);
    if (clsid == nullptr) return E_POINTER;
    // The exact length has to be established first: the dash test and the digit reads below use
    // fixed positions up to 35 without further bounds checks.
    if (text == nullptr || wcslen(text) != 36) return invalid;
    for (size_t dash : {8u, 13u, 18u, 23u})
        if (text[dash] != L'-') return invalid;
    unsigned long long d1, d2, d3, d4, d5;
    if (!ReadHex(text, 0, 8, d1) || !ReadHex(text, 9, 4, d2) || !ReadHex(text, 14, 4, d3) ||
        !ReadHex(text, 19, 4, d4) || !ReadHex(text, 24, 12, d5))
        return invalid;
    GUID g{};
    g.Data1 = static_cast<unsigned long>(d1);
    g.Data2 = static_cast<unsigned short>(d2);
    g.Data3 = static_cast<unsigned short>(d3);
    // The last two groups are stored byte by byte, highest byte first. For "86E1-00E0987270B9", d4
    // gives 86 and E1; d5 is shifted by 40 for the first byte, 00, and by 0 for the last, B9.
    g.Data4[0] = static_cast<unsigned char>(d4 >> 8);
    g.Data4[1] = static_cast<unsigned char>(d4);
    for (int i = 0; i < 6; ++i) g.Data4[2 + i] = static_cast<unsigned char>(d5 >> (8 * (5 - i)));
    *clsid = g;
    return S_OK;
}

// Exactly one channel class is supported; any other well-formed class id is refused.
HRESULT CheckChannelClass(const GUID& clsid) {
    return IsEqualGUID(clsid, kChannelClsid) ? S_OK : CLASS_E_CLASSNOTAVAILABLE;
}

namespace {

HRESULT Escaped(const std::wstring& text, std::wstring& out) {
    Bstr escaped;
    HRESULT hr = EscapeXMLAttributeValue(text.c_str(), escaped.Out());
    if (FAILED(hr)) return hr;
    out.assign(escaped.View());
    return S_OK;
}

}  // namespace

HRESULT WriteChannelCollection(const std::vector<ChannelCollectionItem>& items, std::wstring& document) {
    return com::ComGuard([&]() -> HRESULT {
        std::wstring text = L"<ChannelCollection> ";
        for (const ChannelCollectionItem& item : items) {
            std::wstring id, clsid;
            // An entry whose texts cannot be produced is left out.
            if (FAILED(Escaped(item.id, id)) || FAILED(Escaped(item.clsid, clsid))) continue;
            // The parameters go in unescaped because they are markup. ReadChannelCollection finds
            // them again only as a PARAMETERS element directly below Channel.
            text += L"<Channel name =\"" + id + L"\" clsid =\"" + clsid + L"\"> \r\n\t" + item.parameters +
                    L" </Channel> ";
        }
        text += L"</ChannelCollection> ";
        document = std::move(text);
        return S_OK;
    });
}

namespace {

bool Attribute(IXMLDOMElement* element, const wchar_t* name, std::wstring& value) {
    com::Variant v;
    // A missing attribute makes getAttribute return S_FALSE, which is a success code, so the test
    // is for S_OK and not for FAILED. An attribute that is present but empty still counts as
    // found.
    if (element->getAttribute(Bstr(name), v.Out()) != S_OK || v.vt != VT_BSTR) return false;
    value.assign(v.bstrVal ? v.bstrVal : L"", SysStringLen(v.bstrVal));
    return true;
}

}  // namespace

// Nodes come back in document order with their class text unverified and duplicates kept;
// CheckChannelCollection deals with both. A document without channels succeeds with an empty list.
HRESULT ReadChannelCollection(const wchar_t* document, std::vector<ChannelCollectionNode>& nodes) {
    return com::ComGuard([&]() -> HRESULT {
        nodes.clear();
        ComPtr<IXMLDOMDocument2> doc;
        VARIANT_BOOL parsed = VARIANT_FALSE;
        HRESULT hr = LoadPlainXMLDocument(document, doc.Out(), &parsed);
        if (FAILED(hr)) return hr;
        // The call can succeed although the text was not well-formed XML; that outcome arrives
        // separately in parsed.
        if (parsed != VARIANT_TRUE) return E_FAIL;
        ComPtr<IXMLDOMDocumentType> type;
        doc->get_doctype(type.Out());
        // Documents that carry a DOCTYPE are refused altogether.
        if (type) return E_FAIL;
        ComPtr<IXMLDOMNodeList> list;
        hr = doc->selectNodes(Bstr(L"ChannelCollection/Channel"), list.Out());
        if (FAILED(hr)) return hr;
        if (!list) return S_OK;
        ComPtr<IXMLDOMNode> node;
        while (list->nextNode(node.Out()) == S_OK && node) {
            ComPtr<IXMLDOMElement> element;
            if (FAILED(element.QueryFrom(node.get())) || !element) continue;
            ChannelCollectionNode entry;
            // A Channel element lacking either attribute is skipped without failing the document.
            if (!Attribute(element.get(), L"name", entry.name) || !Attribute(element.get(), L"clsid", entry.clsid))
                continue;
            ComPtr<IXMLDOMNode> parameters;
            if (node->selectSingleNode(Bstr(L"PARAMETERS"), parameters.Out()) == S_OK && parameters) {
                Bstr xml;
                if (SUCCEEDED(parameters->get_xml(xml.Out()))) {
                    // The flag separates a channel without a PARAMETERS element from one whose
                    // element was read.
                    entry.hasParameters = true;
                    entry.parameters.assign(xml.View());
                }
            }
            nodes.push_back(std::move(entry));
        }
        return S_OK;
    });
}

namespace {

// Compares class ids by value, so the case of the digits does not matter. A text that does not
// parse equals nothing, not even an identical text.
bool SameClass(const std::wstring& a, const std::wstring& b) {
    GUID ga{}, gb{};
    return SUCCEEDED(ParseChannelClsid(a.c_str(), &ga)) && SUCCEEDED(ParseChannelClsid(b.c_str(), &gb)) &&
           IsEqualGUID(ga, gb);
}

}  // namespace

// One unusable class id refuses the whole collection. Repeated names count once towards the limit,
// so nodes A, B, A make two channels.
HRESULT CheckChannelCollection(const std::vector<ChannelCollectionNode>& nodes) {
    std::vector<std::wstring> names;
    for (const ChannelCollectionNode& node : nodes) {
        GUID clsid{};
        if (FAILED(ParseChannelClsid(node.clsid.c_str(), &clsid)) || FAILED(CheckChannelClass(clsid)))
            return E_INVALIDARG;
        bool known = false;
        for (const std::wstring& name : names) known = known || name == node.name;
        if (!known) names.push_back(node.name);
    }
    return names.empty() || names.size() > kMaxChannels ? E_INVALIDARG : S_OK;
}

// A present channel counts as named only if one node matches both its id, case-sensitively, and
// its class. The same id under another class is therefore reported missing.
std::vector<std::wstring> ChannelsMissingFrom(const std::vector<ChannelKey>& present,
                                              const std::vector<ChannelCollectionNode>& nodes) {
    std::vector<std::wstring> missing;
    for (const ChannelKey& key : present) {
        bool named = false;
        for (const ChannelCollectionNode& node : nodes)
            if (node.name == key.id && SameClass(node.clsid, key.clsid)) named = true;
        if (!named) missing.push_back(key.id);
    }
    return missing;
}

namespace {

// One "<fdt:ChannelReference ...>" of the channel.
HRESULT ChannelReference(const ChannelReferenceItem& item, bool fdt121Frame, std::wstring& reference) {
    std::wstring id;
    HRESULT hr = Escaped(item.id, id);
    if (FAILED(hr)) return hr;
    // The channel information is inserted as markup, and only for an FDT 1.2.1 frame; otherwise
    // the reference is an empty element with the id alone.
    if (fdt121Frame && !item.information.empty())
        reference = L"<fdt:ChannelReference idref = \"" + id + L"\" >" + item.information + L"</fdt:ChannelReference>";
    else
        reference = L"<fdt:ChannelReference idref = \"" + id + L"\" />";
    return S_OK;
}

}  // namespace

HRESULT WriteChannelReferences(const std::vector<ChannelReferenceItem>& items, bool fdt121Frame,
                               std::wstring& references) {
    return com::ComGuard([&]() -> HRESULT {
        references.clear();
        // No channels yield an empty string, not an empty ChannelReferences element.
        if (items.empty()) return S_OK;
        std::wstring all;
        for (const ChannelReferenceItem& item : items) {
            std::wstring reference;
            HRESULT hr = ChannelReference(item, fdt121Frame, reference);
            if (FAILED(hr)) return hr;
            all += reference;
        }
        references = L"<fdt:ChannelReferences> " + all + L" </fdt:ChannelReferences>";
        return S_OK;
    });
}

// Items with a negative module go to the plain references, the others into one topology block per
// module. Both outputs are cleared first and filled late, so a failing reference leaves them
// empty.
HRESULT WriteChannelTopology(const std::vector<ModuleChannelItem>& items, bool fdt121Frame, std::wstring& references,
                             std::wstring& topology) {
    return com::ComGuard([&]() -> HRESULT {
        references.clear();
        topology.clear();
        std::vector<ChannelReferenceItem> plain;
        std::vector<std::wstring> blocks;
        for (const ModuleChannelItem& item : items) {
            if (item.module < 0) {
                plain.push_back(item.reference);
                continue;
            }
            std::wstring reference;
            HRESULT hr = ChannelReference(item.reference, fdt121Frame, reference);
            if (FAILED(hr)) return hr;
            const auto m = static_cast<size_t>(item.module);
            // The module number is the index into blocks, so output is ordered by module, and by
            // list order within one. Modules 2, -1, 0, 2 give three blocks: 0 with one reference,
            // 1 empty, 2 with two; the -1 item goes to plain.
            if (blocks.size() <= m) blocks.resize(m + 1);
            // The first channel of a module writes the opening tags. They stay open while further
            // references are appended and are closed in the final loop, which passes over unused
            // module numbers.
            if (blocks[m].empty()) {
                const std::wstring number = std::to_wstring(item.module);
                blocks[m] = L"\t<InternalChannel fdt:readAccess=\"1\" fdt:writeAccess=\"0\">\n\t\t<Module moduleId=\"" +
                            number + L"\" moduleTypeId=\"0\" slot=\"" + number +
                            L"\" configurationData=\"\">\n\t\t\t<fdt:VersionInformation\n\t\t\t  name=\"\"\n\t\t\t/>\n"
                            L"\t\t\t\t<fdt:ChannelReferences>\n";
            }
            blocks[m] += reference + L"\n";
        }
        HRESULT hr = WriteChannelReferences(plain, fdt121Frame, references);
        if (FAILED(hr)) return hr;
        std::wstring all;
        for (const std::wstring& block : blocks)
            if (!block.empty())
                all += block + L"\t\t\t\t</fdt:ChannelReferences>\n\t\t</Module>\n\t</InternalChannel>\n";
        // Without any module channel the topology stays an empty string.
        if (!all.empty())
            topology = L"\t<InternalTopology fdt:readAccess=\"1\" fdt:writeAccess=\"0\">\n" + all +
                       L"\n\t</InternalTopology>\n";
        return S_OK;
    });
}

}  // namespace dtm
