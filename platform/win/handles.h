// Owners for Win32 kernel handles and locks.
#pragma once

#include <windows.h>

#include <utility>

namespace win {

// Owns a HANDLE; both null and INVALID_HANDLE_VALUE count as empty.
class UniqueHandle {
public:
    UniqueHandle() = default;
    explicit UniqueHandle(HANDLE h) : h_(h) {}
    UniqueHandle(const UniqueHandle&) = delete;
    UniqueHandle& operator=(const UniqueHandle&) = delete;
    UniqueHandle(UniqueHandle&& o) noexcept : h_(std::exchange(o.h_, nullptr)) {}
    UniqueHandle& operator=(UniqueHandle&& o) noexcept {
        if (this != &o) reset(std::exchange(o.h_, nullptr));
        return *this;
    }
    ~UniqueHandle() { reset(); }

    HANDLE get() const { return h_; }
    explicit operator bool() const { return h_ != nullptr && h_ != INVALID_HANDLE_VALUE; }
    HANDLE release() { return std::exchange(h_, nullptr); }
    void reset(HANDLE h = nullptr) {
        HANDLE old = std::exchange(h_, h);
        if (old != nullptr && old != INVALID_HANDLE_VALUE) CloseHandle(old);
    }

private:
    HANDLE h_ = nullptr;
};

class CriticalSection {
public:
    CriticalSection() { InitializeCriticalSection(&cs_); }
    ~CriticalSection() { DeleteCriticalSection(&cs_); }
    CriticalSection(const CriticalSection&) = delete;
    CriticalSection& operator=(const CriticalSection&) = delete;
    void lock() { EnterCriticalSection(&cs_); }
    void unlock() { LeaveCriticalSection(&cs_); }
    bool try_lock() { return TryEnterCriticalSection(&cs_) != FALSE; }
    CRITICAL_SECTION* native() { return &cs_; }

private:
    CRITICAL_SECTION cs_;
};

// A condition variable waited on with a held CriticalSection.
class ConditionVariable {
public:
    ConditionVariable() { InitializeConditionVariable(&cv_); }
    ConditionVariable(const ConditionVariable&) = delete;
    ConditionVariable& operator=(const ConditionVariable&) = delete;
    // Releases cs while it waits; false on time-out.
    bool wait(CriticalSection& cs, DWORD timeoutMs) { return SleepConditionVariableCS(&cv_, cs.native(), timeoutMs) != FALSE; }
    void notifyAll() { WakeAllConditionVariable(&cv_); }

private:
    CONDITION_VARIABLE cv_;
};

// Owns a mutex object; lock() waits without limit.
class Mutex {
public:
    Mutex() : h_(CreateMutexW(nullptr, FALSE, nullptr)) {}
    bool valid() const { return static_cast<bool>(h_); }
    bool lock(DWORD timeoutMs = INFINITE) {
        DWORD r = WaitForSingleObject(h_.get(), timeoutMs);
        return r == WAIT_OBJECT_0 || r == WAIT_ABANDONED;
    }
    void unlock() { ReleaseMutex(h_.get()); }

private:
    UniqueHandle h_;
};

// Scoped hold of any lock with lock()/unlock().
template <class L>
class Hold {
public:
    explicit Hold(L& l) : l_(l) { l_.lock(); }
    ~Hold() { l_.unlock(); }
    Hold(const Hold&) = delete;
    Hold& operator=(const Hold&) = delete;

private:
    L& l_;
};

class Event {
public:
    Event(bool manualReset, bool initialState, const wchar_t* name = nullptr)
        : h_(CreateEventW(nullptr, manualReset, initialState, name)) {}
    bool valid() const { return static_cast<bool>(h_); }
    HANDLE get() const { return h_.get(); }
    void set() { SetEvent(h_.get()); }
    void reset() { ResetEvent(h_.get()); }
    bool wait(DWORD timeoutMs) { return WaitForSingleObject(h_.get(), timeoutMs) == WAIT_OBJECT_0; }

private:
    UniqueHandle h_;
};

// Owns an open registry key.
class RegKey {
public:
    RegKey() = default;
    ~RegKey() {
        if (h_ != nullptr) RegCloseKey(h_);
    }
    RegKey(const RegKey&) = delete;
    RegKey& operator=(const RegKey&) = delete;
    LONG open(HKEY parent, const char* path, REGSAM access) { return RegOpenKeyExA(parent, path, 0, access, &h_); }
    LONG create(HKEY parent, const char* path, REGSAM access, DWORD* disposition = nullptr) {
        return RegCreateKeyExA(parent, path, 0, nullptr, 0, access, nullptr, &h_, disposition);
    }
    HKEY get() const { return h_; }

private:
    HKEY h_ = nullptr;
};

}  // namespace win
