/*
 * Builds parameter documents as XML text by plain string appending. Names, types and values are
 * escaped by AppendEntry, whose output is collected and wrapped by Document, while DtmDocument
 * fills a larger frame from prepared parts. The remaining functions check text, name data set
 * states, test access flags and split a unit string. They keep no state between calls.
 */
#include "ParameterDocument.h"

#include <iterator>
#include <utility>

namespace paramdoc {

// Digits come out lowest first, so they are buffered and written in reverse: 0xE4 gives &#xE4;.
// Eight places hold any 32-bit value, and the do loop still writes one digit for zero.
void AppendCharacterReference(std::wstring& out, uint32_t codePoint) {
    static const wchar_t digits[] = L"0123456789ABCDEF";
    wchar_t buffer[8];
    int n = 0;
    do {
        buffer[n++] = digits[codePoint & 0xF];
        codePoint >>= 4;
    } while (codePoint != 0);
    out += L"&#x";
    while (n > 0) out += buffer[--n];
    out += L';';
}

void AppendEscapedAttribute(std::wstring& out, std::wstring_view text) {
    for (size_t i = 0; i < text.size(); ++i) {
        const wchar_t c = text[i];
        if (c >= 0x80) {
            uint32_t codePoint = c;
            if (c >= 0xD800 && c < 0xDC00 && i + 1 < text.size() && text[i + 1] >= 0xDC00 && text[i + 1] < 0xE000) {
                // Joins a surrogate pair into one code point: D83D and DE00 give 0x10000 + 0xF400
                // + 0x200 = 0x1F600. The extra step of i skips the second half.
                codePoint = 0x10000 + ((static_cast<uint32_t>(c) - 0xD800) << 10) + (text[i + 1] - 0xDC00);
                ++i;
            }
            AppendCharacterReference(out, codePoint);
            continue;
        }
        switch (c) {
        case L'&': out += L"&amp;"; break;
        case L'<': out += L"&lt;"; break;
        case L'>': out += L"&gt;"; break;
        case L'"': out += L"&quot;"; break;
        // Tab, line feed and carriage return need references because an XML parser turns the raw
        // characters into spaces inside an attribute.
        case L'\t': out += L"&#9;"; break;
        case L'\n': out += L"&#10;"; break;
        case L'\r': out += L"&#13;"; break;
        default: out += c; break;
        }
    }
}

// Accepts empty text. A high surrogate must be followed directly by a low one, so one at the very
// end is refused, as is a low one by itself.
bool IsXmlText(std::wstring_view text) {
    for (size_t i = 0; i < text.size(); ++i) {
        const wchar_t c = text[i];
        if (c < 0x20) {
            if (c != L'\t' && c != L'\n' && c != L'\r') return false;
        } else if (c >= 0xD800 && c < 0xDC00) {
            if (i + 1 == text.size() || text[i + 1] < 0xDC00 || text[i + 1] >= 0xE000) return false;
            ++i;
        } else if ((c >= 0xDC00 && c < 0xE000) || c == 0xFFFE || c == 0xFFFF) {
            return false;
        }
    }
    return true;
}

std::wstring EscapeAttribute(std::wstring_view text) {
    std::wstring out;
    out.reserve(text.size());
    AppendEscapedAttribute(out, text);
    return out;
}

// Control characters that XML forbids are replaced before escaping, so 0x01 ends up as &#xFFFD;.
std::wstring EscapeOutsideAttribute(std::wstring_view text) {
    std::wstring clean(text);
    for (wchar_t& c : clean)
        if (c < 0x20 && c != L'\t' && c != L'\n' && c != L'\r') c = 0xFFFD;
    return EscapeAttribute(clean);
}

void AppendEntry(std::wstring& out, uint32_t id, std::wstring_view name, std::wstring_view type,
                 std::wstring_view value) {
    out += L"<Parameter \r\n\tid    =\"";
    out += std::to_wstring(id);
    out += L"\" \r\n\tname  =\"";
    AppendEscapedAttribute(out, name);
    out += L"\" \r\n\ttype  =\"";
    AppendEscapedAttribute(out, type);
    out += L"\" \r\n\tvalue =\"";
    AppendEscapedAttribute(out, value);
    out += L"\" \r\n/> \r\n";
}

// The entries are inserted as they are and must already be escaped, as AppendEntry leaves them.
std::wstring Document(std::wstring_view entries) {
    std::wstring out = L"<PARAMETERS> \r\n";
    out += entries;
    out += L"</PARAMETERS> \r\n";
    return out;
}

// The state number is the array index. From 4 upwards the result is null, so test it before using
// it as text.
const wchar_t* DataSetStateName(uint32_t state) {
    static const wchar_t* const names[] = {L"default", L"validModified", L"invalidModified", L"allDataLoaded"};
    return state < std::size(names) ? names[state] : nullptr;
}

// Only the tag is escaped here; the other parts go in unchanged and must already be valid XML. An
// empty tag, reference list or content becomes a single space.
std::wstring DtmDocument(const DtmDocumentParts& parts) {
    auto orBlank = [](std::wstring text) { return text.empty() ? std::wstring(L" ") : text; };
    std::wstring text = L"<?xml version=\"1.0\"?> <FDT xmlns\t\t\t\t=\"x-schema:DTMParameterSchema.xml\" "
                        L"\txmlns:fdt\t\t\t=\"x-schema:FDTDataTypesSchema.xml\" \tfdt:storageState\t=\"";
    text += parts.transient ? L"transient" : L"persistent";
    text += L"\" \tfdt:dataSetState\t=\"";
    text += parts.dataSetState;
    text += L"\"> \t";
    text += parts.deviceType;
    text += L" \t<DtmDevice fdt:tag=\"";
    text += orBlank(EscapeAttribute(parts.tag));
    text += L"\"> \t";
    text += orBlank(std::wstring(parts.references));
    text += L"\t";
    text += orBlank(std::wstring(parts.content));
    text += parts.extra;
    text += L"\t</DtmDevice> </FDT> ";
    return text;
}

// Class 1 needs bit 0x10 to be readable and 0x20 to be writable. Other classes are readable
// regardless of flags and need bit 0x1 for writing.
bool VariableReadable(uint32_t parClass, uint32_t flags) { return parClass != 1 || (flags & 0x10) != 0; }

bool VariableWritable(uint32_t parClass, uint32_t flags) { return (flags & (parClass == 1 ? 0x20 : 0x1)) != 0; }

// Splits at any of the listed separators and drops empty parts: "a.b, c" gives a, b and c.
std::vector<std::wstring> VariableGroups(std::wstring_view unit) {
    std::vector<std::wstring> groups;
    while (!unit.empty()) {
        const size_t cut = unit.find_first_of(L" .,:;/");
        std::wstring part(unit.substr(0, cut));
        unit = cut == std::wstring_view::npos ? std::wstring_view() : unit.substr(cut + 1);
        if (!part.empty()) groups.push_back(std::move(part));
    }
    return groups;
}

}  // namespace paramdoc
