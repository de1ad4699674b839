// The FDT request documents a HART caller sends to a channel, fresh invoke
// ids, and a plain look-up of an answer's attribute: shared by the channel's
// tests and the test frame's callers.
#pragma once

#include <windows.h>
#include <rpc.h>

#include <string>

namespace fdtrequests {

inline constexpr wchar_t kHartProtocolId[] = L"036D1498-387B-11D4-86E1-00E0987270B9";

inline std::wstring Head() {
    return L"<?xml version=\"1.0\"?><FDT xmlns=\"x-schema:FDTHARTCommunicationSchema.xml\" "
           L"xmlns:fdt=\"x-schema:FDTDataTypesSchema.xml\">";
}

inline std::wstring ConnectDocument(int shortAddress, const std::wstring& tag = L"T1") {
    return Head() + L"<ConnectRequest fdt:tag=\"" + tag + L"\"><ShortAddress shortAddress=\"" +
           std::to_wstring(shortAddress) + L"\"/></ConnectRequest></FDT>";
}

inline std::wstring ExchangeDocument(const std::wstring& reference, int command, const std::wstring& bytes = L"") {
    const std::wstring data = bytes.empty() ? L"" : L"<fdt:CommunicationData byteArray=\"" + bytes + L"\"/>";
    return Head() + L"<DataExchangeRequest communicationReference=\"" + reference + L"\" commandNumber=\"" +
           std::to_wstring(command) + L"\">" + data + L"</DataExchangeRequest></FDT>";
}

// A request that names only the connection (disconnect, subscribe, unsubscribe, abort).
inline std::wstring ReferenceDocument(const std::wstring& element, const std::wstring& reference) {
    return Head() + L"<" + element + L" communicationReference=\"" + reference + L"\"/></FDT>";
}

inline std::wstring NewInvokeId() {
    UUID u;
    UuidCreate(&u);
    RPC_WSTR t = nullptr;
    if (UuidToStringW(&u, &t) != RPC_S_OK || t == nullptr) return L"";
    std::wstring s(reinterpret_cast<wchar_t*>(t));
    RpcStringFreeW(&t);
    return s;
}

// An attribute's value in a document ("" when absent), by a plain text search.
inline std::wstring Attribute(const std::wstring& doc, const std::wstring& name) {
    for (size_t at = doc.find(name); at != std::wstring::npos; at = doc.find(name, at + 1)) {
        if (at > 0 && doc[at - 1] != L' ' && doc[at - 1] != L'\t' && doc[at - 1] != L':' && doc[at - 1] != L'\n')
            continue;
        size_t i = at + name.size();
        while (i < doc.size() && doc[i] == L' ') ++i;
        if (i + 1 >= doc.size() || doc[i] != L'=' || doc[i + 1] != L'"') continue;
        const size_t end = doc.find(L'"', i + 2);
        if (end == std::wstring::npos) return L"";
        return doc.substr(i + 2, end - i - 2);
    }
    return L"";
}

}  // namespace fdtrequests
