// What a process holds, for leak checks: the handle high-water mark, its
// threads, the busy bytes of its heaps and its modules.
#pragma once

#include <windows.h>
#include <tlhelp32.h>

#include <algorithm>
#include <cstdint>
#include <vector>

#include "process_threads.h"

namespace census {

// The highest value among many fresh handles: a handle left open below it
// raises it, where one fresh handle's value could fall into a low hole.
inline uintptr_t HandleHighWater(int fresh = 400) {
    std::vector<HANDLE> handles;
    uintptr_t highest = 0;
    for (int i = 0; i < fresh; ++i) {
        HANDLE h = CreateEventW(nullptr, TRUE, FALSE, nullptr);
        if (h == nullptr) break;
        handles.push_back(h);
        highest = std::max(highest, reinterpret_cast<uintptr_t>(h));
    }
    for (HANDLE h : handles) CloseHandle(h);
    return highest;
}

// Bytes in use in every heap of the process.
inline uint64_t HeapBusyBytes() {
    std::vector<HANDLE> heaps(GetProcessHeaps(0, nullptr) + 16);
    heaps.resize(GetProcessHeaps(static_cast<DWORD>(heaps.size()), heaps.data()));
    uint64_t busy = 0;
    for (HANDLE heap : heaps) {
        if (!HeapLock(heap)) continue;
        PROCESS_HEAP_ENTRY e{};
        while (HeapWalk(heap, &e))
            if (e.wFlags & PROCESS_HEAP_ENTRY_BUSY) busy += e.cbData;
        HeapUnlock(heap);
    }
    return busy;
}

// The modules loaded in the process.
inline size_t ModulesOfProcess() {
    HANDLE snap = CreateToolhelp32Snapshot(TH32CS_SNAPMODULE, 0);
    if (snap == INVALID_HANDLE_VALUE) return 0;
    MODULEENTRY32 entry{};
    entry.dwSize = sizeof entry;
    size_t n = 0;
    for (BOOL more = Module32First(snap, &entry); more; more = Module32Next(snap, &entry)) ++n;
    CloseHandle(snap);
    return n;
}

struct Snapshot {
    uintptr_t handleHighWater = 0;
    size_t threads = 0;
    uint64_t heapBusy = 0;
    size_t modules = 0;
    static Snapshot Take() { return {HandleHighWater(), ThreadsOfProcess(), HeapBusyBytes(), ModulesOfProcess()}; }
};

}  // namespace census
