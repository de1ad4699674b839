// What a DLL linked with the static C++ runtime gives back when it is freed.
#pragma once

#include <windows.h>

namespace __gnu_cxx {
void __freeres();  // the C++ runtime's own: frees its exception memory pool
}

namespace win {

// From DllMain on DLL_PROCESS_DETACH: on FreeLibrary (reserved null) the
// runtime's exception memory pool, allocated when the library was loaded,
// is freed; at process exit nothing needs doing.
inline void ReleaseRuntimeAtUnload(DWORD reason, LPVOID reserved) {
    if (reason == DLL_PROCESS_DETACH && reserved == nullptr) __gnu_cxx::__freeres();
}

}  // namespace win
