// Texts of the PARAMETERS document: the entry and document templates and the
// escaping of attribute values. Plain C++.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

namespace paramdoc {

// The text as MSXML writes it inside a double-quoted attribute ("&", "<",
// ">" and the double quote as entities, characters beyond ASCII as
// hexadecimal character references), with tab, line feed and carriage return
// as character references. The text is plain ASCII.
void AppendCharacterReference(std::wstring& out, uint32_t codePoint);
void AppendEscapedAttribute(std::wstring& out, std::wstring_view text);
std::wstring EscapeAttribute(std::wstring_view text);

// One entry; name and value are escaped here.
void AppendEntry(std::wstring& out, uint32_t id, std::wstring_view name, std::wstring_view type,
                 std::wstring_view value);
// The document around the entries.
std::wstring Document(std::wstring_view entries);

inline constexpr wchar_t kDeclarationLine[] = L"<?xml version=\"1.0\"?> \r\n";

}  // namespace paramdoc
