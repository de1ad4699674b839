/*
 * Flattens registry subtrees into sorted maps of text that can be compared, and runs regsvr32.
 * AddToSnapshot opens a root and Walk descends from it, adding to the map it is given, so several
 * roots share one snapshot under different labels. Changed then compares two maps, such as those
 * taken before and after a Regsvr32 call.
 */
#include "registry_snapshot.h"

#include "../platform/win/handles.h"

namespace regtest {

namespace {

void Walk(HKEY key, const std::wstring& path, Snapshot& out) {
    // The key gets an entry of its own, so a new key without values still shows up as a change.
    out[Upper(path)] = L"";
    std::vector<wchar_t> name(16384);
    std::vector<BYTE> data(65536);
    for (DWORD i = 0;; ++i) {
        // Both lengths are overwritten by each call with the actual sizes, so they must be set
        // back to the full capacity every round.
        DWORD nameLen = static_cast<DWORD>(name.size()), size = static_cast<DWORD>(data.size()), type = 0;
        if (RegEnumValueW(key, i, name.data(), &nameLen, nullptr, &type, data.data(), &size) != ERROR_SUCCESS) break;
        // Each byte becomes two letters, the remainder by 26 first: 65 gives "nc". A REG_DWORD
        // (type 4) of 1 reads "4:baaaaaaa".
        std::wstring text = std::to_wstring(type) + L":";
        for (DWORD b = 0; b < size; ++b) {
            text += static_cast<wchar_t>(L'a' + data[b] % 26);
            text += static_cast<wchar_t>(L'a' + data[b] / 26);
        }
        // The default value has an empty name and appears as "PATH|".
        out[Upper(path + L"|" + std::wstring(name.data(), nameLen))] = text;
    }
    for (DWORD i = 0;; ++i) {
        DWORD nameLen = static_cast<DWORD>(name.size());
        if (RegEnumKeyExW(key, i, name.data(), &nameLen, nullptr, nullptr, nullptr, nullptr) != ERROR_SUCCESS) break;
        std::wstring sub(name.data(), nameLen);
        HKEY child = nullptr;
        // A subkey that cannot be opened for reading is left out.
        if (RegOpenKeyExW(key, sub.c_str(), 0, KEY_READ, &child) == ERROR_SUCCESS) {
            Walk(child, path + L"\\" + sub, out);
            RegCloseKey(child);
        }
    }
}

}  // namespace

std::wstring Upper(std::wstring text) {
    CharUpperBuffW(text.data(), static_cast<DWORD>(text.size()));
    return text;
}

void AddToSnapshot(HKEY root, const std::wstring& key, const std::wstring& label, Snapshot& out) {
    HKEY h = nullptr;
    if (RegOpenKeyExW(root, key.c_str(), 0, KEY_READ, &h) != ERROR_SUCCESS) return;
    Walk(h, label, out);
    RegCloseKey(h);
}

Snapshot ClassesSnapshot() {
    Snapshot s;
    AddToSnapshot(HKEY_LOCAL_MACHINE, L"Software\\Classes", L"HKLM", s);
    AddToSnapshot(HKEY_CURRENT_USER, L"Software\\Classes", L"HKCU", s);
    return s;
}

// Walks after only, so entries that have disappeared are not reported. The result holds names, in
// the map's order.
std::vector<std::wstring> Changed(const Snapshot& before, const Snapshot& after) {
    std::vector<std::wstring> changed;
    for (const auto& [k, v] : after) {
        auto it = before.find(k);
        if (it == before.end() || it->second != v) changed.push_back(k);
    }
    return changed;
}

DWORD Regsvr32(const std::wstring& dll, const std::wstring& args) {
    std::wstring command = L"regsvr32.exe /s " + args + L" \"" + dll + L"\"";
    // Wine can fail to start a process while the machine is loaded
    // (ERROR_INTERNAL_ERROR); that says nothing of the module, so the start
    // is tried again a few times.
    PROCESS_INFORMATION pi{};
    DWORD startError = ERROR_SUCCESS;
    for (int attempt = 0; attempt < 3; ++attempt) {
        STARTUPINFOW si{};
        si.cb = sizeof si;
        // CreateProcessW may modify the command line, so it needs the string's writable buffer.
        if (CreateProcessW(nullptr, command.data(), nullptr, nullptr, FALSE, 0, nullptr, nullptr, &si, &pi)) {
            startError = ERROR_SUCCESS;
            break;
        }
        startError = GetLastError();
        if (startError != ERROR_INTERNAL_ERROR) break;
    }
    // For example, error 2 is returned as 0x80000002, apart from small exit codes.
    if (startError != ERROR_SUCCESS) return startError | 0x80000000u;
    win::UniqueHandle process(pi.hProcess);
    win::UniqueHandle thread(pi.hThread);
    // This value remains if regsvr32 has not ended within 60 seconds; the process is not
    // terminated.
    DWORD code = 0xFFFFFFFFu;
    if (WaitForSingleObject(process.get(), 60000) == WAIT_OBJECT_0) GetExitCodeProcess(process.get(), &code);
    return code;
}

}  // namespace regtest
