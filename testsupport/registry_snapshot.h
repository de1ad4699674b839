// Registry snapshots for registration tests, and regsvr32 runs.
#pragma once

#include <windows.h>

#include <map>
#include <string>
#include <vector>

namespace regtest {

// Every key and value below a root, as "PATH" and "PATH|NAME" (upper case,
// as the registry compares names) mapped to type and data.
using Snapshot = std::map<std::wstring, std::wstring>;

// The subtree key (of root) as label\...; missing keys give nothing.
void AddToSnapshot(HKEY root, const std::wstring& key, const std::wstring& label, Snapshot& out);
// HKLM and HKCU Software\Classes.
Snapshot ClassesSnapshot();
// Entries of after that are new or changed against before.
std::vector<std::wstring> Changed(const Snapshot& before, const Snapshot& after);
std::wstring Upper(std::wstring text);

// regsvr32 /s [args] "dll": its exit code, or a value with the top bit set
// when it could not run.
DWORD Regsvr32(const std::wstring& dll, const std::wstring& args);

}  // namespace regtest
