// modemdtm.dll: the module's class table and COM entry points.
#include <windows.h>
#include <olectl.h>

#include "ModuleRegistration.h"
#include "com/ComGuard.h"
#include "com/Module.h"
#include "dtm/HART_DezaZOR.h"
#if __has_include("channel/ChannelClasses.h")
#include "channel/ChannelClasses.h"
#endif
#if __has_include("controls/PageClasses.h")
#include "controls/PageClasses.h"
#endif

namespace {

// The channel and the pages add their rows through the headers above.
const com::ClassEntry kClasses[] = {
    {&CLSID_HART_DezaZOR, &CHART_DezaZOR::Create, &CHART_DezaZOR::Registration},
#ifdef MODEMDTM_CHANNEL_CLASSES
    MODEMDTM_CHANNEL_CLASSES
#endif
#ifdef MODEMDTM_PAGE_CLASSES
    MODEMDTM_PAGE_CLASSES
#endif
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

STDAPI DllRegisterServer() { return modemdtm::RegisterModule(); }

STDAPI DllUnregisterServer() { return modemdtm::UnregisterModule(); }
