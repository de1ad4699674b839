// The handles this process holds, as a leak check counts them: the handle
// table's high-water mark (process_census.h) and, where the system lists
// them, the open handles by kind.
#pragma once

#include <windows.h>
#include <winternl.h>

#include <algorithm>
#include <map>
#include <string>
#include <vector>

#include "process_census.h"

namespace census {

struct Handles {
    ULONG_PTR mark = 0;                  // highest fresh handle value
    bool kindsKnown = false;             // byKind filled
    std::map<std::wstring, long> byKind; // "Event", "Semaphore", "Thread", ...
};

namespace detail {

// The system's handle list (SystemExtendedHandleInformation, class 64).
struct HandleEntry {
    PVOID object;
    ULONG_PTR processId;
    ULONG_PTR handle;
    ULONG access;
    USHORT creatorBackTrace;
    USHORT typeIndex;
    ULONG attributes;
    ULONG reserved;
};
struct HandleList {
    ULONG_PTR count;
    ULONG_PTR reserved;
    HandleEntry entries[1];
};
struct TypeName {
    UNICODE_STRING name;
    BYTE rest[256];
};

using QuerySystem = LONG(NTAPI*)(ULONG, PVOID, ULONG, PULONG);
using QueryObject = LONG(NTAPI*)(HANDLE, ULONG, PVOID, ULONG, PULONG);

}  // namespace detail

// Handles by kind; false when the system does not list them.
inline bool CountByKind(std::map<std::wstring, long>& byKind) {
    byKind.clear();
    HMODULE ntdll = GetModuleHandleW(L"ntdll.dll");
    if (ntdll == nullptr) return false;
    auto querySystem = reinterpret_cast<detail::QuerySystem>(
        reinterpret_cast<void*>(GetProcAddress(ntdll, "NtQuerySystemInformation")));
    auto queryObject =
        reinterpret_cast<detail::QueryObject>(reinterpret_cast<void*>(GetProcAddress(ntdll, "NtQueryObject")));
    if (querySystem == nullptr || queryObject == nullptr) return false;
    std::vector<BYTE> buffer(1 << 20);
    for (int attempt = 0; attempt < 6; ++attempt) {
        ULONG needed = 0;
        const LONG status = querySystem(64, buffer.data(), static_cast<ULONG>(buffer.size()), &needed);
        if (status == 0) break;
        if (static_cast<ULONG>(status) != 0xC0000004u || attempt == 5) return false;  // STATUS_INFO_LENGTH_MISMATCH
        buffer.resize(std::max<size_t>(buffer.size() * 2, needed + 4096));
    }
    const auto* list = reinterpret_cast<const detail::HandleList*>(buffer.data());
    const ULONG_PTR self = GetCurrentProcessId();
    for (ULONG_PTR i = 0; i < list->count; ++i) {
        const detail::HandleEntry& e = list->entries[i];
        if (e.processId != self) continue;
        detail::TypeName type{};
        ULONG length = 0;
        std::wstring kind = L"?";
        if (queryObject(reinterpret_cast<HANDLE>(e.handle), 2, &type, sizeof type, &length) == 0 &&
            type.name.Buffer != nullptr)
            kind.assign(type.name.Buffer, type.name.Length / sizeof(wchar_t));
        ++byKind[kind];
    }
    return !byKind.empty();
}

inline Handles Take() {
    Handles h;
    h.kindsKnown = CountByKind(h.byKind);
    h.mark = HandleHighWater();
    return h;
}

// The largest growth of one kind.
inline long MaxGrowth(const Handles& before, const Handles& after) {
    long most = 0;
    for (const auto& k : after.byKind) {
        const auto b = before.byKind.find(k.first);
        most = std::max(most, k.second - (b == before.byKind.end() ? 0 : b->second));
    }
    return most;
}

// "Event +2, Semaphore +2" for the kinds that changed; empty when none did.
inline std::wstring Difference(const Handles& before, const Handles& after) {
    std::wstring text;
    std::map<std::wstring, long> all = before.byKind;
    for (const auto& k : after.byKind) all.emplace(k.first, 0);
    for (const auto& k : all) {
        const auto b = before.byKind.find(k.first);
        const auto a = after.byKind.find(k.first);
        const long delta = (a == after.byKind.end() ? 0 : a->second) - (b == before.byKind.end() ? 0 : b->second);
        if (delta == 0) continue;
        if (!text.empty()) text += L", ";
        text += k.first + (delta > 0 ? L" +" : L" ") + std::to_wstring(delta);
    }
    return text;
}

}  // namespace census
