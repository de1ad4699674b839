// Registry set-up for tests, under HKLM (32-bit view when asked). Each scoped
// class undoes what it set when destroyed.
#pragma once

#include <windows.h>

#include <string>
#include <vector>

namespace regtest {

// Writes a value, creating its key; true when written.
bool SetValue(const std::string& key, const std::string& name, DWORD type, const void* data, DWORD size, bool view32);
bool KeyExists(const std::string& key, bool view32);
// Deletes a key tree; true when it is gone.
bool DeleteKeyTree(const std::string& key, bool view32);

// A REG_DWORD or REG_SZ value; the value (and any key this created) is
// removed on destruction.
class ScopedRegValue {
public:
    ScopedRegValue(const std::string& key, const std::string& name, DWORD value, bool view32);
    ScopedRegValue(const std::string& key, const std::string& name, const std::string& text, bool view32);
    ~ScopedRegValue();
    ScopedRegValue(const ScopedRegValue&) = delete;
    ScopedRegValue& operator=(const ScopedRegValue&) = delete;
    bool ok() const { return ok_; }

private:
    void Set(DWORD type, const void* data, DWORD size);
    std::string key_, name_;
    REGSAM view_;
    bool ok_ = false;
    bool createdKey_ = false;
};

struct KeyTree {
    std::string key;
    bool view32 = false;
};

// Key trees that a test owns: deleted when this is made, on Clear() and when
// it is destroyed.
class ScopedKeyTrees {
public:
    explicit ScopedKeyTrees(std::vector<KeyTree> trees);
    ~ScopedKeyTrees();
    ScopedKeyTrees(const ScopedKeyTrees&) = delete;
    ScopedKeyTrees& operator=(const ScopedKeyTrees&) = delete;
    void Clear();

private:
    std::vector<KeyTree> trees_;
};

}  // namespace regtest
