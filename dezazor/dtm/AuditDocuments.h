// Audit-trail event documents and the diagnosis documents (online compare,
// device status) with their shared status names. Every inserted text is
// escaped once, here.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace dtm {

// 0 "ok", 1 "warning", 2 "error", 3 "invalid"; nullopt for other values.
std::optional<std::wstring_view> DtmStatusFlag(uint32_t status);

// ------------------------------------------------------------ diagnosis

extern const wchar_t kCommunicationError[];
std::wstring OnlineCompareDocument(std::wstring_view inner);  // inner is a fragment of ours
std::wstring CompareResultElement(bool equal);
// nullopt for a status without a name.
std::optional<std::wstring> DeviceStatusDocument(uint32_t status);

// ---------------------------------------------------------- audit trail

// " " for an empty descriptor, else the descriptor attribute.
std::wstring AuditAttributeText(std::wstring_view descriptor);

std::wstring FunctionEventDocument(std::wstring_view descriptor, std::wstring_view display);
std::wstring VariableEventDocument(std::wstring_view descriptor, std::wstring_view name, std::wstring_view oldDisplay,
                                   std::wstring_view newDisplay);

struct StatusEnumerator {
    uint32_t index;
    std::wstring_view name;        // empty: no status information
    std::wstring_view descriptor;
};
// nullopt for a status without a name.
std::optional<std::wstring> DeviceStatusEventDocument(std::wstring_view descriptor, uint32_t status,
                                                      const StatusEnumerator& enumerator);

}  // namespace dtm
