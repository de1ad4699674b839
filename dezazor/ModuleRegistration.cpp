/*
 * Adds and removes the module's COM registration as one unit. RegisterModule writes the class
 * keys, the shared type library, the DTM's own type library and the categories in that order, and
 * undoes them in reverse when one fails. UnregisterModule goes through the same removals but
 * carries on past a failure and reports the first. Both need the module's path before anything
 * else, since the type library steps work from it, and both ignore the result of TouchCatalogue.
 */
#include "ModuleRegistration.h"

#include <comcat.h>
#include <oleauto.h>
#include <rpc.h>

#include <cctype>
#include <string>
#include <vector>

#include "com/ComGuard.h"
#include "com/ComPtr.h"
#include "com/Module.h"
#include "com/Registrar.h"
#include "com/SharedTypeLib.h"
#include "viDUDU_DEZAZOR.h"

namespace modemdtm {

namespace {

// The FDT categories the DTM implements: DTM, communication DTM, HART.
const CATID kCategories[] = {
    {0x036D1490, 0x387B, 0x11D4, {0x86, 0xE1, 0x00, 0xE0, 0x98, 0x72, 0x70, 0xB9}},
    {0x036D1494, 0x387B, 0x11D4, {0x86, 0xE1, 0x00, 0xE0, 0x98, 0x72, 0x70, 0xB9}},
    {0x036D1498, 0x387B, 0x11D4, {0x86, 0xE1, 0x00, 0xE0, 0x98, 0x72, 0x70, 0xB9}},
};

// LoadTypeLibEx accepts a resource number after the file name, so "C:\\x\\modemdtm.dll\\2" loads
// the type library stored as resource 2 of that DLL.
std::wstring DtmLibraryPath(const std::wstring& module) { return module + L"\\2"; }

HRESULT Categories(bool add) {
    com::ComPtr<ICatRegister> reg;
    HRESULT hr = reg.CoCreate(CLSID_StdComponentCategoriesMgr, nullptr, CLSCTX_INPROC_SERVER);
    if (FAILED(hr)) return hr;
    CLSID clsid = CLSID_HART_DezaZOR;
    // ICatRegister takes a non-const array, hence the copy. The count 3 is repeated in both calls
    // below, so a new category has to be added in all these places.
    CATID ids[3] = {kCategories[0], kCategories[1], kCategories[2]};
    return add ? reg->RegisterClassImplCategories(clsid, 3, ids) : reg->UnRegisterClassImplCategories(clsid, 3, ids);
}

HRESULT RegisterDtmLibrary(const std::wstring& module) {
    com::ComPtr<ITypeLib> lib;
    std::wstring path = DtmLibraryPath(module);
    // REGKIND_NONE loads without registering, which leaves the registry write to the explicit
    // RegisterTypeLib call and its result.
    HRESULT hr = LoadTypeLibEx(path.c_str(), REGKIND_NONE, lib.Out());
    if (FAILED(hr)) return hr;
    return RegisterTypeLib(lib.get(), path.data(), nullptr);
}

HRESULT UnregisterDtmLibrary(const std::wstring& module) {
    com::ComPtr<ITypeLib> lib;
    std::wstring path = DtmLibraryPath(module);
    HRESULT hr = LoadTypeLibEx(path.c_str(), REGKIND_NONE, lib.Out());
    if (FAILED(hr)) return hr;
    TLIBATTR* attr = nullptr;
    hr = lib->GetLibAttr(&attr);
    if (FAILED(hr)) return hr;
    // The identity is read from the library itself, so the entry removed has the same GUID,
    // version and locale as the one registered. attr belongs to lib and has to be released after
    // this use.
    hr = UnRegisterTypeLib(attr->guid, attr->wMajorVerNum, attr->wMinorVerNum, attr->lcid, attr->syskind);
    lib->ReleaseTLibAttr(attr);
    // These two codes count as success, so a library with no registration left does not make the
    // removal fail.
    if (hr == TYPE_E_REGISTRYACCESS || hr == TYPE_E_CANTLOADLIBRARY) hr = S_OK;
    return hr;
}

}  // namespace

bool TouchCatalogue() {
    UUID id{};
    RPC_STATUS rc = UuidCreate(&id);
    // A UUID that is unique on this computer only is good enough, as the value goes into this
    // computer's registry.
    if (rc != RPC_S_OK && rc != RPC_S_UUID_LOCAL_ONLY) return false;
    RPC_CSTR text = nullptr;
    if (UuidToStringA(&id, &text) != RPC_S_OK || text == nullptr) return false;
    std::string flag = "{";
    for (const unsigned char* p = text; *p; ++p) flag += static_cast<char>(std::tolower(*p));
    flag += "}";
    RpcStringFreeA(&text);
    HKEY key = nullptr;
    if (RegOpenKeyExA(HKEY_LOCAL_MACHINE, "SOFTWARE\\FDT\\DTMCatalogUpdates", 0, KEY_WRITE, &key) != ERROR_SUCCESS &&
        RegCreateKeyExA(HKEY_LOCAL_MACHINE, "SOFTWARE\\FDT\\DTMCatalogUpdates", 0, nullptr, REG_OPTION_NON_VOLATILE,
                        KEY_READ | KEY_WRITE, nullptr, &key, nullptr) != ERROR_SUCCESS) {
        return false;
    }
    // The size includes the terminating null that REG_SZ data needs: 36 characters of UUID text,
    // two braces and the null make 39 bytes.
    bool ok = RegSetValueExA(key, "ModificationFlag", 0, REG_SZ, reinterpret_cast<const BYTE*>(flag.c_str()),
                             static_cast<DWORD>(flag.size() + 1)) == ERROR_SUCCESS;
    // The write stands left of && so that it runs even when the first one failed; ok still ends
    // false if either did.
    ok = RegSetValueExA(key, "ModificationComment", 0, REG_SZ, reinterpret_cast<const BYTE*>(""), 1) ==
             ERROR_SUCCESS && ok;
    RegCloseKey(key);
    return ok;
}

HRESULT RegisterModule() {
    return com::ComGuard([]() -> HRESULT {
        com::Module& module = com::Module::Get();
        const std::wstring path = module.Path();
        if (path.empty()) return HRESULT_FROM_WIN32(GetLastError());
        TouchCatalogue();  // best effort: frames only rebuild their catalogue sooner
        const std::vector<com::RegKey> keys = module.RegistrationKeys();
        com::RegistryWriter writer(HKEY_CLASSES_ROOT);
        HRESULT hr = HRESULT_FROM_WIN32(writer.Register(keys));
        if (SUCCEEDED(hr)) hr = com::RegisterSharedTypeLib(path);
        if (SUCCEEDED(hr)) hr = RegisterDtmLibrary(path);
        if (SUCCEEDED(hr)) hr = Categories(true);
        // All four removals run however far the registration got, and their results are dropped so
        // that hr still holds the error that stopped it.
        if (FAILED(hr)) {
            Categories(false);
            UnregisterDtmLibrary(path);
            com::UnregisterSharedTypeLib(path);
            writer.Unregister(keys);
            return hr;
        }
        return S_OK;
    });
}

HRESULT UnregisterModule() {
    return com::ComGuard([]() -> HRESULT {
        com::Module& module = com::Module::Get();
        const std::wstring path = module.Path();
        if (path.empty()) return HRESULT_FROM_WIN32(GetLastError());
        TouchCatalogue();
        // first keeps the earliest failure while the later steps still run: if the categories and
        // the shared library both fail, the categories' error is returned. Success codes other
        // than S_OK become S_OK at the end.
        HRESULT first = Categories(false);
        HRESULT hr = UnregisterDtmLibrary(path);
        if (SUCCEEDED(first)) first = hr;
        hr = com::UnregisterSharedTypeLib(path);
        if (SUCCEEDED(first)) first = hr;
        hr = HRESULT_FROM_WIN32(com::RegistryWriter(HKEY_CLASSES_ROOT).Unregister(module.RegistrationKeys()));
        if (SUCCEEDED(first)) first = hr;
        return FAILED(first) ? first : S_OK;
    });
}

}  // namespace modemdtm
