#include "Module.h"

#include "ClassFactory.h"
#include "Registrar.h"

namespace com {

Module& Module::Get() {
    static Module module;
    return module;
}

void Module::Init(HINSTANCE instance, std::span<const ClassEntry> classes) {
    instance_ = instance;
    classes_ = classes;
}

std::wstring Module::Path() const {
    std::wstring path(MAX_PATH, L'\0');
    for (;;) {
        DWORD n = GetModuleFileNameW(instance_, path.data(), static_cast<DWORD>(path.size()));
        if (n == 0) return {};
        if (n < path.size()) {
            path.resize(n);
            return path;
        }
        if (path.size() >= 32768) return {};
        path.resize(path.size() * 2);
    }
}

// Proxies of the module's interfaces take the type library on many threads
// and let it go with their last type info. Wine's counting of a library and
// its type infos races across threads: a library can be freed while one of
// its type infos still calls into it. The module holds one reference for as
// long as the process runs, so that the count never reaches zero. It is never
// released: at unload the automation library may already be gone.
void Module::KeepTypeLib() {
    if (InterlockedCompareExchange(&typeLibKept_, 1, 0) != 0) return;
    const std::wstring path = Path();
    ITypeLib* lib = nullptr;
    if (!path.empty() && SUCCEEDED(LoadTypeLibEx(path.c_str(), REGKIND_NONE, &lib))) typeLib_ = lib;
}

HRESULT Module::GetClassObject(REFCLSID clsid, REFIID iid, void** ppv) {
    if (ppv == nullptr) return E_POINTER;
    *ppv = nullptr;
    KeepTypeLib();
    for (const ClassEntry& c : classes_) {
        if (IsEqualCLSID(clsid, *c.clsid)) return ClassFactory::Create(c.create, iid, ppv);
    }
    return CLASS_E_CLASSNOTAVAILABLE;
}

std::vector<RegKey> Module::RegistrationKeys() const {
    std::vector<RegKey> keys;
    const std::wstring path = Path();
    for (const ClassEntry& c : classes_) {
        if (c.registration != nullptr) c.registration(keys, path);
    }
    return keys;
}

HRESULT Module::RegisterServer() {
    const std::wstring path = Path();
    if (path.empty()) return HRESULT_FROM_WIN32(GetLastError());
    const std::vector<RegKey> keys = RegistrationKeys();
    RegistryWriter writer(HKEY_CLASSES_ROOT);
    HRESULT hr = HRESULT_FROM_WIN32(writer.Register(keys));
    if (SUCCEEDED(hr)) hr = RegisterModuleTypeLib(path);
    if (FAILED(hr)) {
        UnregisterModuleTypeLib(path);
        writer.Unregister(keys);
        return hr;
    }
    return S_OK;
}

HRESULT Module::UnregisterServer() {
    const std::wstring path = Path();
    if (path.empty()) return HRESULT_FROM_WIN32(GetLastError());
    HRESULT tl = UnregisterModuleTypeLib(path);
    HRESULT keys = HRESULT_FROM_WIN32(RegistryWriter(HKEY_CLASSES_ROOT).Unregister(RegistrationKeys()));
    if (FAILED(tl)) return tl;
    return FAILED(keys) ? keys : S_OK;
}

}  // namespace com
