// codetables.dll: module entry points.
#include <windows.h>
#include <olectl.h>

#include "com/ComGuard.h"
#include "com/Module.h"
#include "viDuduTables.h"

namespace {

const com::ClassEntry kClasses[] = {
    {&CLSID_viDuduTables, &CviDuduTables::Create, &CviDuduTables::Registration},
};

}  // namespace

extern "C" BOOL WINAPI DllMain(HINSTANCE instance, DWORD reason, LPVOID) {
    if (reason == DLL_PROCESS_ATTACH) {
        DisableThreadLibraryCalls(instance);
        com::Module::Get().Init(instance, kClasses);
    }
    return TRUE;
}

STDAPI DllCanUnloadNow() { return com::Module::Get().CanUnloadNow(); }

STDAPI DllGetClassObject(REFCLSID clsid, REFIID iid, LPVOID* ppv) {
    return com::ComGuard([&] { return com::Module::Get().GetClassObject(clsid, iid, ppv); });
}

STDAPI DllRegisterServer() {
    return com::ComGuard([] { return com::Module::Get().RegisterServer(); });
}

STDAPI DllUnregisterServer() {
    return com::ComGuard([] { return com::Module::Get().UnregisterServer(); });
}
