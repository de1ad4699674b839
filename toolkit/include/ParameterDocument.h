// Texts of the PARAMETERS document: the entry and document templates and the
// escaping of attribute values; the DTM parameter document's text and the
// rules of its exported variables. Plain C++.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

namespace paramdoc {

// The text as MSXML writes it inside a double-quoted attribute ("&", "<",
// ">" and the double quote as entities, characters beyond ASCII as
// hexadecimal character references), with tab, line feed and carriage return
// as character references. The text is plain ASCII.
void AppendCharacterReference(std::wstring& out, uint32_t codePoint);
void AppendEscapedAttribute(std::wstring& out, std::wstring_view text);
std::wstring EscapeAttribute(std::wstring_view text);
// True when every character is one an XML document can carry: tab, line
// feed, carriage return, U+0020 to U+D7FF, U+E000 to U+FFFD, and surrogate
// pairs (no NUL, no other control character, no U+FFFE or U+FFFF, no lone
// surrogate).
bool IsXmlText(std::wstring_view text);
// As EscapeAttribute for a text from outside: control characters other than
// tab, line feed and carriage return, which cannot stand in XML 1.0, first
// become U+FFFD.
std::wstring EscapeOutsideAttribute(std::wstring_view text);

// One entry; name and value are escaped here.
void AppendEntry(std::wstring& out, uint32_t id, std::wstring_view name, std::wstring_view type,
                 std::wstring_view value);
// The document around the entries.
std::wstring Document(std::wstring_view entries);

inline constexpr wchar_t kDeclarationLine[] = L"<?xml version=\"1.0\"?> \r\n";

// The DTM parameter document ---------------------------------------------------
// The data-set state's name (0 default to 3 allDataLoaded); null beyond.
const wchar_t* DataSetStateName(uint32_t state);

struct DtmDocumentParts {
    bool transient = false;          // storage state: transient, else persistent
    std::wstring_view dataSetState;  // DataSetStateName
    std::wstring_view deviceType;    // the device type element
    std::wstring_view tag;           // plain text, escaped here
    std::wstring_view references;    // channel references
    std::wstring_view content;       // the owner's further content
    std::wstring_view extra;         // after the content
};
// The document before its exported variables; an empty tag, references or
// content stands as one blank.
std::wstring DtmDocument(const DtmDocumentParts& parts);

// A parameter (class, flag word) as an exported variable: a device parameter
// (class 1) is readable with flag 0x10 and writable with 0x20; an own
// parameter is always readable and writable with 0x1.
bool VariableReadable(uint32_t parClass, uint32_t flags);
bool VariableWritable(uint32_t parClass, uint32_t flags);
// The groups above an exported variable: the parts of its unit text between
// the separators " .,:;/"; two separators in a row name no group.
std::vector<std::wstring> VariableGroups(std::wstring_view unit);

}  // namespace paramdoc
