// What a process holds, for leak checks: the handle high-water mark, its
// threads, the busy bytes of its heaps and its modules.
#pragma once

#include <windows.h>

#include <algorithm>
#include <cstdint>
#include <set>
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

// Bytes in use in one heap.
inline uint64_t HeapBusyBytes(HANDLE heap) {
    uint64_t busy = 0;
    if (heap == nullptr || !HeapLock(heap)) return 0;
    PROCESS_HEAP_ENTRY e{};
    while (HeapWalk(heap, &e))
        if (e.wFlags & PROCESS_HEAP_ENTRY_BUSY) busy += e.cbData;
    HeapUnlock(heap);
    return busy;
}

// Bytes in use in every heap of the process.
inline uint64_t HeapBusyBytes() {
    std::vector<HANDLE> heaps(GetProcessHeaps(0, nullptr) + 16);
    heaps.resize(GetProcessHeaps(static_cast<DWORD>(heaps.size()), heaps.data()));
    uint64_t busy = 0;
    for (HANDLE heap : heaps) busy += HeapBusyBytes(heap);
    return busy;
}

// The heap of a C runtime library loaded in the process (its
// _get_heap_handle); null when the library is not loaded.
inline HANDLE RuntimeHeap(const wchar_t* library) {
    HMODULE module = GetModuleHandleW(library);
    if (module == nullptr) return nullptr;
    auto get = reinterpret_cast<intptr_t(__cdecl*)()>(
        reinterpret_cast<void*>(GetProcAddress(module, "_get_heap_handle")));
    return get ? reinterpret_cast<HANDLE>(get()) : nullptr;
}

// What Wine 8's marshalling keeps for good of cross-apartment traffic, found
// by its shape (bench/channel/com_heap_bench.cpp shows each kind with COM
// alone): every VARIANT passed by value into another apartment leaves the
// stub's 48-byte copy (24 bytes, then rpcrt4's memory-list mark "MEML" and
// the size 24) in the process heap, and every callback exported from its
// apartment a 2056-byte delegation table of rpcrt4 (its first entries
// pointing into rpcrt4.dll) in the heap of Wine's own runtime.
struct WineLeftovers {
    uint64_t bytes = 0;
    size_t variantCopies = 0;
    size_t stubTables = 0;
};

inline WineLeftovers CountWineLeftovers() {
    WineLeftovers found;
    const auto* rpc = reinterpret_cast<const BYTE*>(GetModuleHandleW(L"rpcrt4.dll"));
    size_t rpcSize = 0;
    if (rpc != nullptr) {
        const auto* dos = reinterpret_cast<const IMAGE_DOS_HEADER*>(rpc);
        rpcSize = reinterpret_cast<const IMAGE_NT_HEADERS*>(rpc + dos->e_lfanew)->OptionalHeader.SizeOfImage;
    }
    const auto inRpc = [&](const BYTE* at) {
        const auto* p = *reinterpret_cast<const BYTE* const*>(at);
        return rpc != nullptr && p >= rpc && p < rpc + rpcSize;
    };
    HANDLE heaps[64];
    const DWORD count = GetProcessHeaps(64, heaps);
    for (DWORD i = 0; i < count && i < 64; ++i) {
        if (!HeapLock(heaps[i])) continue;
        PROCESS_HEAP_ENTRY e{};
        while (HeapWalk(heaps[i], &e)) {
            if (!(e.wFlags & PROCESS_HEAP_ENTRY_BUSY)) continue;
            const auto* data = static_cast<const BYTE*>(e.lpData);
            if (e.cbData == 48 && *reinterpret_cast<const DWORD*>(data + 24) == 0x4D454D4Cu &&
                *reinterpret_cast<const DWORD*>(data + 28) == 24) {
                ++found.variantCopies;
                found.bytes += e.cbData;
            } else if (e.cbData == 2056 && inRpc(data + 8) && inRpc(data + 16) && inRpc(data + 24)) {
                ++found.stubTables;
                found.bytes += e.cbData;
            }
        }
        HeapUnlock(heaps[i]);
    }
    return found;
}

// The modules loaded in the process.
inline size_t ModulesOfProcess() {
    return CountSnapshot(TH32CS_SNAPMODULE, &Module32First, &Module32Next, [](const MODULEENTRY32&) { return true; });
}

inline std::set<DWORD> ThreadIdsOfProcess() {
    std::set<DWORD> ids;
    CountSnapshot(TH32CS_SNAPTHREAD, &Thread32First, &Thread32Next, [&](const THREADENTRY32& e) {
        if (e.th32OwnerProcessID == GetCurrentProcessId()) ids.insert(e.th32ThreadID);
        return false;
    });
    return ids;
}

// Waits up to ms for every thread of the process that is not in known to
// end (a library's own threads that are still leaving it).
inline bool WaitForThreadsNotIn(const std::set<DWORD>& known, DWORD ms) {
    const uint64_t deadline = GetTickCount64() + ms;
    for (;;) {
        bool others = false;
        for (DWORD id : ThreadIdsOfProcess()) {
            if (known.count(id)) continue;
            others = true;
            HANDLE t = OpenThread(SYNCHRONIZE, FALSE, id);
            if (t == nullptr) continue;
            const uint64_t now = GetTickCount64();
            WaitForSingleObject(t, now >= deadline ? 0 : static_cast<DWORD>(deadline - now));
            CloseHandle(t);
        }
        if (!others) return true;
        if (GetTickCount64() >= deadline) return false;
    }
}

struct Snapshot {
    uintptr_t handleHighWater = 0;
    size_t threads = 0;
    uint64_t heapBusy = 0;
    size_t modules = 0;
    static Snapshot Take() { return {HandleHighWater(), ThreadsOfProcess(), HeapBusyBytes(), ModulesOfProcess()}; }
};

}  // namespace census
