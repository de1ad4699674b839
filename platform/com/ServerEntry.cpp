// The COM entry points an in-process server shares: DllMain starts the module
// with the server's class table; the class objects and the unload check come
// from the module.
#include <windows.h>
#include <olectl.h>

#include "ComGuard.h"
#include "Module.h"
#include "../win/runtime_unload.h"

extern "C" BOOL WINAPI DllMain(HINSTANCE instance, DWORD reason, LPVOID reserved) {
    if (reason == DLL_PROCESS_ATTACH) {
        DisableThreadLibraryCalls(instance);
        com::Module::Get().Init(instance, com::ServerClasses());
    }
    win::ReleaseRuntimeAtUnload(reason, reserved);
    return TRUE;
}

STDAPI DllCanUnloadNow() { return com::Module::Get().CanUnloadNow(); }

STDAPI DllGetClassObject(REFCLSID clsid, REFIID iid, LPVOID* ppv) {
    return com::ComGuard([&] { return com::Module::Get().GetClassObject(clsid, iid, ppv); });
}
