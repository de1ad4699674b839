// vportdrv.dll: the driver's COM entry and the framework version it asks for.
#include <windows.h>

#include <new>

#include "../platform/com/ComGuard.h"
#include "../platform/com/Module.h"
#include "../platform/win/runtime_unload.h"
#include "vcp_device.h"

namespace {

HRESULT CreateDriver(IUnknown* outer, REFIID iid, void** ppv) {
    // An aggregated object would need to delegate its IUnknown to the outer one, so a non-null
    // outer is refused before anything is allocated.
    if (outer != nullptr) return CLASS_E_NOAGGREGATION;
    auto* d = new (std::nothrow) vcp::CVcpDriver();
    if (d == nullptr) return E_OUTOFMEMORY;
    com::Module::Get().Lock();
    const HRESULT hr = d->QueryInterface(iid, ppv);
    // Drops the reference held since creation. After a successful QueryInterface the caller's
    // reference keeps the driver alive; after a failed one this call lets it go, so no path leaks
    // it.
    d->Release();
    return hr;
}

const com::ClassEntry kClasses[] = {{&vcp::CLSID_VcpDriver, &CreateDriver, nullptr}};

}  // namespace

struct UmdfVersionData {
    UINT MajorNumber;
    UINT MinorNumber;
};

extern "C" {

extern const UmdfVersionData Microsoft_WDF_UMDF_Version;
const UmdfVersionData Microsoft_WDF_UMDF_Version = {1, 9};

BOOL WINAPI DllMain(HINSTANCE instance, DWORD reason, LPVOID reserved) {
    if (reason == DLL_PROCESS_ATTACH) {
        // Stops the thread attach and detach calls, which nothing below uses.
        DisableThreadLibraryCalls(instance);
        com::Module::Get().Init(instance, kClasses);
    }
    // At process detach, reserved is null for FreeLibrary and non-null when the process is ending.
    win::ReleaseRuntimeAtUnload(reason, reserved);
    return TRUE;
}

STDAPI DllGetClassObject(REFCLSID clsid, REFIID iid, void** ppv) {
    return com::ComGuard([&] { return com::Module::Get().GetClassObject(clsid, iid, ppv); });
}

STDAPI DllCanUnloadNow() { return com::Module::Get().CanUnloadNow(); }

}  // extern "C"
