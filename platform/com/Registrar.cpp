/*
 * Turns trees of RegKey descriptions into registry keys and takes them back, and builds the tree
 * that makes a COM class known. AddClassKeys only appends descriptions; nothing reaches the
 * registry until a RegistryWriter walks them, with Write and Remove handing each opened key down
 * as the parent of the next level. Writing goes from a key to its subkeys and stops at an error,
 * while removal empties a Normal key from below and carries on with its siblings after an error.
 * The type library functions use no key trees and leave the registry work to OLE Automation.
 */
#include "Registrar.h"

#include <oleauto.h>

#include "ComPtr.h"

namespace com {

namespace {

// Closes the key when the scope ends, on early returns too. Copying is deleted because two owners
// would close one handle twice.
class KeyHandle {
public:
    KeyHandle() = default;
    ~KeyHandle() {
        if (h_ != nullptr) RegCloseKey(h_);
    }
    KeyHandle(const KeyHandle&) = delete;
    KeyHandle& operator=(const KeyHandle&) = delete;
    HKEY* out() { return &h_; }
    HKEY get() const { return h_; }

private:
    HKEY h_ = nullptr;
};

// A failed query answers false, so Remove keeps a key whose content it can't count.
bool IsEmpty(HKEY key) {
    DWORD subkeys = 0, values = 0;
    if (RegQueryInfoKeyW(key, nullptr, nullptr, nullptr, &subkeys, nullptr, nullptr, &values, nullptr,
                         nullptr, nullptr, nullptr) != ERROR_SUCCESS) {
        return false;
    }
    return subkeys == 0 && values == 0;
}

}  // namespace

LSTATUS RegistryWriter::Register(const std::vector<RegKey>& keys) const {
    for (const RegKey& k : keys) {
        LSTATUS rc = Write(root_, k);
        if (rc != ERROR_SUCCESS) return rc;
    }
    return ERROR_SUCCESS;
}

LSTATUS RegistryWriter::Unregister(const std::vector<RegKey>& keys) const {
    LSTATUS first = ERROR_SUCCESS;
    for (const RegKey& k : keys) {
        LSTATUS rc = Remove(root_, k);
        // Only the first error is kept; the remaining keys are still visited.
        if (first == ERROR_SUCCESS) first = rc;
    }
    return first;
}

LSTATUS RegistryWriter::Write(HKEY parent, const RegKey& key) const {
    if (key.mode == KeyMode::ForceRemove) {
        LSTATUS rc = RegDeleteTreeW(parent, key.name.c_str());
        if (rc != ERROR_SUCCESS && rc != ERROR_FILE_NOT_FOUND) return rc;
        // The result is ignored: the key may already have gone with its tree, and RegCreateKeyExW
        // below opens one that is still there.
        RegDeleteKeyExW(parent, key.name.c_str(), view_, 0);
    }
    KeyHandle h;
    LSTATUS rc = RegCreateKeyExW(parent, key.name.c_str(), 0, nullptr, REG_OPTION_NON_VOLATILE,
                                 KEY_READ | KEY_WRITE | view_, nullptr, h.out(), nullptr);
    if (rc != ERROR_SUCCESS) return rc;
    for (const RegValue& v : key.values) {
        // The size is in bytes and includes the terminating NUL: "Apartment" has 9 characters, so
        // (9 + 1) * 2 = 20.
        auto bytes = static_cast<DWORD>((v.data.size() + 1) * sizeof(wchar_t));
        rc = RegSetValueExW(h.get(), v.name.empty() ? nullptr : v.name.c_str(), 0, REG_SZ,
                            reinterpret_cast<const BYTE*>(v.data.c_str()), bytes);
        if (rc != ERROR_SUCCESS) return rc;
    }
    for (const RegKey& sub : key.subkeys) {
        rc = Write(h.get(), sub);
        if (rc != ERROR_SUCCESS) return rc;
    }
    return ERROR_SUCCESS;
}

LSTATUS RegistryWriter::Remove(HKEY parent, const RegKey& key) const {
    if (key.mode == KeyMode::ForceRemove) {
        LSTATUS rc = RegDeleteTreeW(parent, key.name.c_str());
        if (rc == ERROR_FILE_NOT_FOUND) return ERROR_SUCCESS;
        if (rc != ERROR_SUCCESS) return rc;
        rc = RegDeleteKeyExW(parent, key.name.c_str(), view_, 0);
        return rc == ERROR_FILE_NOT_FOUND ? ERROR_SUCCESS : rc;
    }
    // The inner block closes the handle before the key is deleted, since a deleted registry key
    // lives on until its last handle is closed.
    LSTATUS first = ERROR_SUCCESS;
    {
        KeyHandle h;
        LSTATUS rc = RegOpenKeyExW(parent, key.name.c_str(), 0, KEY_READ | KEY_WRITE | view_, h.out());
        if (rc == ERROR_FILE_NOT_FOUND) return ERROR_SUCCESS;
        if (rc != ERROR_SUCCESS) return rc;
        // Subkeys go first, because the key itself may only be deleted once IsEmpty finds nothing
        // below it.
        for (const RegKey& sub : key.subkeys) {
            rc = Remove(h.get(), sub);
            if (first == ERROR_SUCCESS) first = rc;
        }
        if (key.mode == KeyMode::NoRemove) return first;
        for (const RegValue& v : key.values) {
            rc = RegDeleteValueW(h.get(), v.name.empty() ? nullptr : v.name.c_str());
            if (rc != ERROR_SUCCESS && rc != ERROR_FILE_NOT_FOUND && first == ERROR_SUCCESS) first = rc;
        }
        // Values or subkeys that the tree doesn't list keep the key alive; that is no error.
        if (!IsEmpty(h.get())) return first;
    }
    LSTATUS rc = RegDeleteKeyExW(parent, key.name.c_str(), view_, 0);
    if (rc != ERROR_SUCCESS && rc != ERROR_FILE_NOT_FOUND && first == ERROR_SUCCESS) first = rc;
    return first;
}

std::wstring GuidText(const GUID& guid) {
    // A GUID in braces takes 38 characters and a NUL, so 39 of the 40 are used.
    wchar_t text[40] = {};
    StringFromGUID2(guid, text, 40);
    return text;
}

namespace {

RegKey TextKey(std::wstring name, std::wstring value) {
    return RegKey{std::move(name), KeyMode::Normal, {{L"", std::move(value)}}, {}};
}

}  // namespace

void AddClassKeys(std::vector<RegKey>& keys, const ClassKeys& cls, const std::wstring& modulePath) {
    const std::wstring clsid = GuidText(cls.clsid);
    keys.push_back(RegKey{cls.progId, cls.progIdMode, {{L"", cls.description}}, {TextKey(L"CLSID", clsid)}});
    keys.push_back(RegKey{cls.indepProgId, cls.indepProgIdMode.value_or(cls.progIdMode), {{L"", cls.description}},
                          {TextKey(L"CLSID", clsid), TextKey(L"CurVer", cls.progId)}});

    // These keys end up below the ForceRemove key {clsid}, so Unregister deletes them with that
    // subtree and never looks at their own modes.
    std::vector<RegKey> sub{TextKey(L"ProgID", cls.progId), TextKey(L"VersionIndependentProgID", cls.indepProgId),
                            RegKey{L"Programmable", cls.programmableMode, {}, {}},
                            RegKey{L"InprocServer32", KeyMode::Normal,
                                   {{L"", modulePath}, {L"ThreadingModel", L"Apartment"}}, {}}};
    if (cls.control) {
        const ControlKeys& c = *cls.control;
        sub.push_back(RegKey{L"Control", c.mode, {}, {}});
        sub.push_back(RegKey{L"Insertable", c.mode, {}, {}});
        if (!c.toolboxBitmap.empty()) {
            // Path C:\a.ocx and bitmap 101 give "C:\a.ocx, 101".
            sub.push_back(RegKey{L"ToolboxBitmap32", c.mode, {{L"", modulePath + L", " + c.toolboxBitmap}}, {}});
        }
        sub.push_back(RegKey{L"MiscStatus", KeyMode::Normal, {{L"", L"0"}}, {TextKey(L"1", L"131473")}});
    }
    sub.push_back(TextKey(L"TypeLib", GuidText(cls.libid)));
    if (cls.control) sub.push_back(TextKey(L"Version", cls.control->version));

    // CLSID is shared by all registered classes, hence NoRemove; only the {clsid} key below it is
    // replaced or deleted.
    keys.push_back(RegKey{L"CLSID", KeyMode::NoRemove, {},
                          {RegKey{clsid, KeyMode::ForceRemove, {{L"", cls.description}}, std::move(sub)}}});
}

namespace {

// The resource check works only if the module is already loaded in this process; otherwise
// LoadTypeLibEx alone decides. S_FALSE leaves lib empty, which is why callers compare with S_OK
// instead of using FAILED. REGKIND_NONE keeps loading from registering anything.
HRESULT LoadModuleTypeLib(const std::wstring& path, ComPtr<ITypeLib>& lib) {
    lib = nullptr;
    HMODULE m = GetModuleHandleW(path.c_str());
    if (m != nullptr && FindResourceW(m, MAKEINTRESOURCEW(1), L"TYPELIB") == nullptr) return S_FALSE;
    return LoadTypeLibEx(path.c_str(), REGKIND_NONE, lib.Out());
}

}  // namespace

HRESULT RegisterModuleTypeLib(const std::wstring& path) {
    ComPtr<ITypeLib> lib;
    HRESULT hr = LoadModuleTypeLib(path, lib);
    if (hr != S_OK) return hr;
    // RegisterTypeLib takes a non-const path, so it gets a writable copy.
    std::wstring file = path;
    return RegisterTypeLib(lib.get(), file.data(), nullptr);
}

HRESULT UnregisterModuleTypeLib(const std::wstring& path) {
    ComPtr<ITypeLib> lib;
    HRESULT hr = LoadModuleTypeLib(path, lib);
    if (hr != S_OK) return hr;
    TLIBATTR* attr = nullptr;
    hr = lib->GetLibAttr(&attr);
    if (SUCCEEDED(hr)) {
        // The arguments are read from attr, so it is released only after this call.
        hr = UnRegisterTypeLib(attr->guid, attr->wMajorVerNum, attr->wMinorVerNum, attr->lcid, attr->syskind);
        // A library that is not registered is already where unregistration leads.
        if (hr == TYPE_E_REGISTRYACCESS || hr == TYPE_E_CANTLOADLIBRARY) hr = S_OK;
        lib->ReleaseTLibAttr(attr);
    }
    return hr;
}

}  // namespace com
