#include <windows.h>

#include "../../platform/win/runtime_unload.h"

// The library's state is made by the runtime's start-up code and needs
// nothing here, so that loading it on a thread leaves that thread as it was.
BOOL WINAPI DllMain(HINSTANCE, DWORD reason, LPVOID reserved) {
    win::ReleaseRuntimeAtUnload(reason, reserved);
    return TRUE;
}
