#include <windows.h>

#include "../device/device_table.h"

BOOL WINAPI DllMain(HINSTANCE instance, DWORD reason, LPVOID) {
    if (reason == DLL_PROCESS_ATTACH) {
        DisableThreadLibraryCalls(instance);
        DeviceTable::Instance();  // the table and its locks exist from load on
    }
    return TRUE;
}
