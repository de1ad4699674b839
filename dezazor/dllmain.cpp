// modemdtm.dll: the module's class table and registration entry points.
#include <windows.h>
#include <olectl.h>

#include "ModuleRegistration.h"
#include "com/Module.h"
#include "dtm/HART_DezaZOR.h"
#if __has_include("channel/ChannelClasses.h")
#include "channel/ChannelClasses.h"
#endif
#if __has_include("controls/PageClasses.h")
#include "controls/PageClasses.h"
#endif

// The channel and the pages add their rows through the headers above.
std::span<const com::ClassEntry> com::ServerClasses() {
    static const ClassEntry classes[] = {
        {&CLSID_HART_DezaZOR, &CHART_DezaZOR::Create, &CHART_DezaZOR::Registration},
#ifdef MODEMDTM_CHANNEL_CLASSES
        MODEMDTM_CHANNEL_CLASSES
#endif
#ifdef MODEMDTM_PAGE_CLASSES
        MODEMDTM_PAGE_CLASSES
#endif
    };
    return classes;
}

STDAPI DllRegisterServer() { return modemdtm::RegisterModule(); }

STDAPI DllUnregisterServer() { return modemdtm::UnregisterModule(); }
