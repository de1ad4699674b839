// Registration entry points of a server whose registration is its classes'
// keys and its type library.
#include <windows.h>
#include <olectl.h>

#include "ComGuard.h"
#include "Module.h"

STDAPI DllRegisterServer() {
    return com::ComGuard([] { return com::Module::Get().RegisterServer(); });
}

STDAPI DllUnregisterServer() {
    return com::ComGuard([] { return com::Module::Get().UnregisterServer(); });
}
