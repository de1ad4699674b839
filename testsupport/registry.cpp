/*
 * Writes, checks and deletes keys under HKLM, and ties such changes to the lifetime of an object.
 * ScopedRegValue writes through Set in its constructor and cleans up in its destructor, while
 * ScopedKeyTrees applies DeleteKeyTree to its whole list. Every access passes the view flag, so a
 * key is removed from the same view it was written to.
 */
#include "registry.h"

#include "../platform/win/handles.h"

namespace regtest {

namespace {
// With 0 the process gets its own default view.
REGSAM View(bool view32) { return view32 ? KEY_WOW64_32KEY : 0; }
}  // namespace

bool SetValue(const std::string& key, const std::string& name, DWORD type, const void* data, DWORD size, bool view32) {
    win::RegKey k;
    if (k.create(HKEY_LOCAL_MACHINE, key.c_str(), KEY_SET_VALUE | View(view32)) != ERROR_SUCCESS) return false;
    return RegSetValueExA(k.get(), name.c_str(), 0, type, static_cast<const BYTE*>(data), size) == ERROR_SUCCESS;
}

bool KeyExists(const std::string& key, bool view32) {
    win::RegKey k;
    return k.open(HKEY_LOCAL_MACHINE, key.c_str(), KEY_READ | View(view32)) == ERROR_SUCCESS;
}

// A key that does not exist counts as success, so clearing twice is harmless.
bool DeleteKeyTree(const std::string& key, bool view32) {
    {
        // The inner scope closes the handle before the key itself is deleted.
        win::RegKey k;
        const LONG r = k.open(HKEY_LOCAL_MACHINE, key.c_str(), KEY_ALL_ACCESS | View(view32));
        if (r == ERROR_FILE_NOT_FOUND) return true;
        if (r != ERROR_SUCCESS) return false;
        // With a null subkey this empties the key but leaves it standing. Its result can be
        // ignored, since the delete below fails if subkeys remain.
        RegDeleteTreeA(k.get(), nullptr);
    }
    return RegDeleteKeyExA(HKEY_LOCAL_MACHINE, key.c_str(), View(view32), 0) == ERROR_SUCCESS;
}

ScopedRegValue::ScopedRegValue(const std::string& key, const std::string& name, DWORD value, bool view32)
    : key_(key), name_(name), view_(View(view32)) {
    Set(REG_DWORD, &value, sizeof value);
}

ScopedRegValue::ScopedRegValue(const std::string& key, const std::string& name, const std::string& text, bool view32)
    : key_(key), name_(name), view_(View(view32)) {
    Set(REG_SZ, text.c_str(), static_cast<DWORD>(text.size() + 1));
}

void ScopedRegValue::Set(DWORD type, const void* data, DWORD size) {
    win::RegKey k;
    DWORD disposition = 0;
    if (k.create(HKEY_LOCAL_MACHINE, key_.c_str(), KEY_SET_VALUE | view_, &disposition) != ERROR_SUCCESS) return;
    // Remembered so that the destructor leaves a key that was there before.
    createdKey_ = disposition == REG_CREATED_NEW_KEY;
    ok_ = RegSetValueExA(k.get(), name_.c_str(), 0, type, static_cast<const BYTE*>(data), size) == ERROR_SUCCESS;
}

ScopedRegValue::~ScopedRegValue() {
    {
        win::RegKey k;
        if (k.open(HKEY_LOCAL_MACHINE, key_.c_str(), KEY_SET_VALUE | view_) == ERROR_SUCCESS)
            RegDeleteValueA(k.get(), name_.c_str());
    }
    if (createdKey_) RegDeleteKeyExA(HKEY_LOCAL_MACHINE, key_.c_str(), view_, 0);  // only when empty
}

// Clearing first removes what an interrupted earlier run left behind.
ScopedKeyTrees::ScopedKeyTrees(std::vector<KeyTree> trees) : trees_(std::move(trees)) { Clear(); }

ScopedKeyTrees::~ScopedKeyTrees() { Clear(); }

void ScopedKeyTrees::Clear() {
    for (const KeyTree& t : trees_) DeleteKeyTree(t.key, t.view32);
}

}  // namespace regtest
