// The number of threads of this process, as a tool-help snapshot lists them.
#pragma once

#include <windows.h>

#include <tlhelp32.h>

#include <cstddef>

// The entries of a tool-help snapshot of this process that keep accepts.
template <class Entry, class Keep>
size_t CountSnapshot(DWORD flags, BOOL(WINAPI* first)(HANDLE, Entry*), BOOL(WINAPI* next)(HANDLE, Entry*), Keep keep) {
    HANDLE snap = CreateToolhelp32Snapshot(flags, 0);
    if (snap == INVALID_HANDLE_VALUE) return 0;
    Entry entry{};
    entry.dwSize = sizeof entry;
    size_t n = 0;
    for (BOOL more = first(snap, &entry); more; more = next(snap, &entry))
        if (keep(entry)) ++n;
    CloseHandle(snap);
    return n;
}

inline size_t ThreadsOfProcess() {
    return CountSnapshot(TH32CS_SNAPTHREAD, &Thread32First, &Thread32Next,
                         [](const THREADENTRY32& e) { return e.th32OwnerProcessID == GetCurrentProcessId(); });
}
