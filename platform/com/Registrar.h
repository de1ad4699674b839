// Registry writer for server registration: a tree of keys with text values,
// written by Register and taken back by Unregister.
//
//   Normal       created when missing; Unregister deletes the values and
//                subkeys it lists, then the key itself when nothing is left.
//   ForceRemove  an existing key is deleted with its subtree before it is
//                written; Unregister deletes it with its subtree.
//   NoRemove     never deleted; Unregister only visits its listed subkeys.
#pragma once

#include <windows.h>

#include <optional>
#include <string>
#include <utility>
#include <vector>

namespace com {

enum class KeyMode { Normal, ForceRemove, NoRemove };

struct RegValue {
    std::wstring name;  // empty: the key's default value
    std::wstring data;  // REG_SZ
};

struct RegKey {
    std::wstring name;
    KeyMode mode = KeyMode::Normal;
    std::vector<RegValue> values;
    std::vector<RegKey> subkeys;
};

class RegistryWriter {
public:
    // Writes below root (which stays owned by the caller); view adds
    // KEY_WOW64_32KEY or KEY_WOW64_64KEY when not 0.
    explicit RegistryWriter(HKEY root, REGSAM view = 0) : root_(root), view_(view) {}

    // Writes all keys; stops at the first failure and answers its code.
    LSTATUS Register(const std::vector<RegKey>& keys) const;
    // Takes back what Register wrote; keys already gone are no failure.
    LSTATUS Unregister(const std::vector<RegKey>& keys) const;

private:
    LSTATUS Write(HKEY parent, const RegKey& key) const;
    LSTATUS Remove(HKEY parent, const RegKey& key) const;

    HKEY root_;
    REGSAM view_;
};

// An in-process class as it stands below HKEY_CLASSES_ROOT:
//
//   <progIdMode> progId = description                 CLSID = {clsid}
//   <indepProgIdMode> indepProgId = description            CLSID = {clsid}, CurVer = progId
//   NoRemove CLSID
//       ForceRemove {clsid} = description
//           ProgID, VersionIndependentProgID
//           <programmableMode> Programmable
//           InprocServer32 = <module path>, ThreadingModel = "Apartment"
//           controls: <mode> Control, <mode> Insertable, <mode> ToolboxBitmap32,
//                     MiscStatus = "0" with 1 = "131473", Version
//           TypeLib = {libid}
struct ControlKeys {
    KeyMode mode = KeyMode::ForceRemove;  // of Control, Insertable and ToolboxBitmap32
    std::wstring toolboxBitmap;           // resource after the module path; empty: no ToolboxBitmap32
    std::wstring version;
};

struct ClassKeys {
    ClassKeys(const GUID& cls, std::wstring text, std::wstring versioned, std::wstring independent, const GUID& lib)
        : clsid(cls), description(std::move(text)), progId(std::move(versioned)), indepProgId(std::move(independent)),
          libid(lib) {}

    GUID clsid{};
    std::wstring description;
    std::wstring progId;  // with its version
    std::wstring indepProgId;
    GUID libid{};
    KeyMode progIdMode = KeyMode::ForceRemove;
    std::optional<KeyMode> indepProgIdMode;  // progIdMode when not set
    KeyMode programmableMode = KeyMode::Normal;
    std::optional<ControlKeys> control;
};

// Appends the keys of cls served from modulePath.
void AddClassKeys(std::vector<RegKey>& keys, const ClassKeys& cls, const std::wstring& modulePath);

// "{xxxxxxxx-xxxx-...}" in upper case, as the registry holds GUIDs.
std::wstring GuidText(const GUID& guid);

// Registers or unregisters the type library at resource 1 of the module at
// path; S_FALSE when the module holds no type library.
HRESULT RegisterModuleTypeLib(const std::wstring& path);
HRESULT UnregisterModuleTypeLib(const std::wstring& path);

}  // namespace com
