// scanpanel.dll: module entry points.
#include <windows.h>
#include <olectl.h>

#include "ScanRangeCtrl.h"
#include "com/ComGuard.h"
#include "com/Module.h"

namespace {

const com::ClassEntry kClasses[] = {
    {&CLSID_qxVktFdtScanRangeActiveX, &scanrange::CScanRangeCtrl::Create, &scanrange::CScanRangeCtrl::Registration},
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
