// The in-process server's module: its instance handle, the lock count behind
// DllCanUnloadNow, its class table behind DllGetClassObject, and registration.
#pragma once

#include <windows.h>
#include <objbase.h>
#include <oaidl.h>

#include <span>
#include <string>
#include <vector>

namespace com {

struct RegKey;

// One creatable class of the module.
struct ClassEntry {
    const CLSID* clsid;
    // Makes an instance (aggregated in outer when not null) and answers iid.
    HRESULT (*create)(IUnknown* outer, REFIID iid, void** ppv);
    // Adds the class's registry keys (below HKEY_CLASSES_ROOT) for the module
    // at modulePath.
    void (*registration)(std::vector<RegKey>& keys, const std::wstring& modulePath);
};

// The class table of the server the shared entry points (ServerEntry.cpp) are
// built into; each server defines it.
std::span<const ClassEntry> ServerClasses();

class Module {
public:
    static Module& Get();

    // Called from DllMain (or by a program hosting classes itself).
    void Init(HINSTANCE instance, std::span<const ClassEntry> classes);

    HINSTANCE Instance() const { return instance_; }
    // Full path of the module file; empty when it cannot be read.
    std::wstring Path() const;

    void Lock() { InterlockedIncrement(&locks_); }
    void Unlock() { InterlockedDecrement(&locks_); }
    LONG LockCount() const { return locks_; }

    // The bodies of the four COM entry points.
    HRESULT CanUnloadNow() const { return locks_ == 0 ? S_OK : S_FALSE; }
    HRESULT GetClassObject(REFCLSID clsid, REFIID iid, void** ppv);
    // The type library (TYPELIB resource 1) loaded from the first class
    // object on; null when the module has none.
    ITypeLib* KeptTypeLib() const { return typeLib_; }
    // Writes the classes' keys to HKEY_CLASSES_ROOT and registers the
    // module's type library (TYPELIB resource 1), when it has one.
    HRESULT RegisterServer();
    HRESULT UnregisterServer();

    // The registry keys of all classes, as RegisterServer writes them.
    std::vector<RegKey> RegistrationKeys() const;

private:
    void KeepTypeLib();

    HINSTANCE instance_ = nullptr;
    std::span<const ClassEntry> classes_;
    volatile LONG locks_ = 0;
    volatile LONG typeLibKept_ = 0;
    ITypeLib* volatile typeLib_ = nullptr;
};

}  // namespace com
