// Registry keys of a type library with shared interfaces.
#include "SharedTypeLib.h"

#include <oleauto.h>

#include <utility>
#include <vector>

#include "ComGuard.h"
#include "ComPtr.h"
#include "Registrar.h"

namespace com {

namespace {

// Written as the proxy of each interface added here. This marshaler works from the type library,
// so the interface key also needs its TypeLib subkey with the version.
constexpr wchar_t kAutomationMarshaler[] = L"{00020424-0000-0000-C000-000000000046}";

// What ReadLibrary gathers. Registration uses all of it, unregistration only libid and the
// interface ids.
struct LibraryInfo {
    GUID libid{};
    std::wstring version;
    std::wstring name;
    std::vector<std::pair<GUID, std::wstring>> interfaces;
};

// Fails only when the library or its attributes can't be read. A type that can't be read is
// skipped, so S_OK may come with a shorter interface list.
HRESULT ReadLibrary(const std::wstring& path, LibraryInfo& out) {
    ComPtr<ITypeLib> lib;
    HRESULT hr = LoadTypeLibEx(path.c_str(), REGKIND_NONE, lib.Out());
    if (FAILED(hr)) return hr;
    TLIBATTR* attr = nullptr;
    hr = lib->GetLibAttr(&attr);
    if (FAILED(hr)) return hr;
    // Copied out before the release, because attr belongs to the library.
    out.libid = attr->guid;
    out.version = std::to_wstring(attr->wMajorVerNum) + L"." + std::to_wstring(attr->wMinorVerNum);
    lib->ReleaseTLibAttr(attr);
    BSTR doc = nullptr;
    // Index -1 asks about the library itself, and the third argument receives its help text, not
    // its identifier; that text becomes the name.
    if (SUCCEEDED(lib->GetDocumentation(-1, nullptr, &doc, nullptr, nullptr)) && doc != nullptr) out.name = doc;
    SysFreeString(doc);
    for (UINT i = 0; i < lib->GetTypeInfoCount(); ++i) {
        TYPEKIND kind;
        // Dual interfaces are reported as TKIND_DISPATCH, so both kinds count; classes, enums and
        // aliases are passed over.
        if (FAILED(lib->GetTypeInfoType(i, &kind)) || (kind != TKIND_INTERFACE && kind != TKIND_DISPATCH)) continue;
        ComPtr<ITypeInfo> info;
        if (FAILED(lib->GetTypeInfo(i, info.Out()))) continue;
        TYPEATTR* ta = nullptr;
        if (FAILED(info->GetTypeAttr(&ta))) continue;
        GUID iid = ta->guid;
        info->ReleaseTypeAttr(ta);
        BSTR name = nullptr;
        lib->GetDocumentation(static_cast<INT>(i), &name, nullptr, nullptr, nullptr);
        out.interfaces.emplace_back(iid, name ? name : L"");
        SysFreeString(name);
    }
    return S_OK;
}

bool KeyExists(const std::wstring& name) {
    HKEY key = nullptr;
    if (RegOpenKeyExW(HKEY_CLASSES_ROOT, name.c_str(), 0, KEY_READ, &key) != ERROR_SUCCESS) return false;
    RegCloseKey(key);
    return true;
}

// The buffer holds 64 characters, enough for a GUID text of 38 and its NUL. A missing or longer
// value gives an empty string, which matches no library id.
std::wstring ReadDefault(const std::wstring& name) {
    wchar_t buffer[64] = {};
    LONG size = sizeof buffer;
    if (RegQueryValueW(HKEY_CLASSES_ROOT, name.c_str(), buffer, &size) != ERROR_SUCCESS) return {};
    return buffer;
}

// The module file of "path" or "path\\n".
std::wstring ModuleOf(const std::wstring& library) {
    // Only an all-digit last part is cut off: "C:\a\b.dll\2" becomes "C:\a\b.dll", while
    // "C:\a\b.dll" stops at the b and comes back whole.
    const size_t slash = library.find_last_of(L"\\/");
    if (slash == std::wstring::npos || slash + 1 >= library.size()) return library;
    for (size_t i = slash + 1; i < library.size(); ++i) {
        if (library[i] < L'0' || library[i] > L'9') return library;
    }
    return library.substr(0, slash);
}

}  // namespace

// The existence test also finds interface keys from an earlier run of this function, so
// registering again rewrites the library key but leaves those as they are.
HRESULT RegisterSharedTypeLib(const std::wstring& library) {
    return ComGuard([&] {
        LibraryInfo lib;
        HRESULT hr = ReadLibrary(library, lib);
        if (FAILED(hr)) return hr;
        const std::wstring libid = GuidText(lib.libid);
        const std::wstring modulePath = ModuleOf(library);
        std::wstring folder = modulePath.substr(0, modulePath.find_last_of(L"\\/"));
#ifdef _WIN64
        // The subkey follows the bitness of this build, so a 32-bit and a 64-bit build can each
        // enter their path under the same version.
        const wchar_t* platform = L"win64";
#else
        const wchar_t* platform = L"win32";
#endif
        std::vector<RegKey> keys;
        // The platform value is the full library string with its resource suffix, whereas HELPDIR
        // gets the folder of the bare module. Normal mode leaves other versions below the same
        // libid alone.
        keys.push_back({L"TypeLib", KeyMode::NoRemove, {},
                        {{libid, KeyMode::Normal, {},
                          {{lib.version, KeyMode::Normal, {{L"", lib.name}},
                            {{L"0", KeyMode::Normal, {}, {{platform, KeyMode::Normal, {{L"", library}}, {}}}},
                             {L"FLAGS", KeyMode::Normal, {{L"", L"0"}}, {}},
                             {L"HELPDIR", KeyMode::Normal, {{L"", folder}}, {}}}}}}}});
        RegKey interfaces{L"Interface", KeyMode::NoRemove, {}, {}};
        for (const auto& [iid, name] : lib.interfaces) {
            const std::wstring text = GuidText(iid);
            if (KeyExists(L"Interface\\" + text)) continue;  // another registration owns it
            interfaces.subkeys.push_back(
                {text, KeyMode::Normal, {{L"", name}},
                 {{L"ProxyStubClsid32", KeyMode::Normal, {{L"", kAutomationMarshaler}}, {}},
                  {L"ProxyStubClsid", KeyMode::Normal, {{L"", kAutomationMarshaler}}, {}},
                  {L"TypeLib", KeyMode::Normal, {{L"", libid}, {L"Version", lib.version}}, {}}}});
        }
        keys.push_back(std::move(interfaces));
        return HRESULT_FROM_WIN32(RegistryWriter(HKEY_CLASSES_ROOT).Register(keys));
    });
}

// The ids come from the library file, so it must still be loadable; if reading fails, nothing is
// removed.
HRESULT UnregisterSharedTypeLib(const std::wstring& library) {
    return ComGuard([&] {
        LibraryInfo lib;
        HRESULT hr = ReadLibrary(library, lib);
        if (FAILED(hr)) return hr;
        const std::wstring libid = GuidText(lib.libid);
        std::vector<RegKey> keys;
        // ForceRemove on the libid takes every version and platform below it, not just the one
        // this file describes.
        keys.push_back({L"TypeLib", KeyMode::NoRemove, {}, {{libid, KeyMode::ForceRemove, {}, {}}}});
        RegKey interfaces{L"Interface", KeyMode::NoRemove, {}, {}};
        for (const auto& [iid, name] : lib.interfaces) {
            const std::wstring text = GuidText(iid);
            // Only keys that name this library are ours.
            if (_wcsicmp(ReadDefault(L"Interface\\" + text + L"\\TypeLib").c_str(), libid.c_str()) != 0) continue;
            // The proxy keys need no listing, since ForceRemove deletes the whole interface key.
            interfaces.subkeys.push_back({text, KeyMode::ForceRemove, {}, {}});
        }
        keys.push_back(std::move(interfaces));
        return HRESULT_FROM_WIN32(RegistryWriter(HKEY_CLASSES_ROOT).Unregister(keys));
    });
}

}  // namespace com
