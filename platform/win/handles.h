// Owners for Win32 kernel handles and locks.
#pragma once

#include <windows.h>

#include <utility>

namespace win {

// Owns one value of a Win32 handle type T, given back by Close (a function
// object); both null and INVALID_HANDLE_VALUE count as empty.
template <class T, class Close>
class Owner {
public:
    Owner() = default;
    explicit Owner(T h) : h_(h) {}
    Owner(const Owner&) = delete;
    Owner& operator=(const Owner&) = delete;
    Owner(Owner&& o) noexcept : h_(std::exchange(o.h_, nullptr)) {}
    Owner& operator=(Owner&& o) noexcept {
        if (this != &o) reset(std::exchange(o.h_, nullptr));
        return *this;
    }
    ~Owner() { reset(); }

    T get() const { return h_; }
    explicit operator bool() const { return !Empty(h_); }
    T release() { return std::exchange(h_, nullptr); }
    void reset(T h = nullptr) {
        T old = std::exchange(h_, h);
        if (!Empty(old)) Close{}(old);
    }

private:
    static bool Empty(T h) { return h == nullptr || h == reinterpret_cast<T>(INVALID_HANDLE_VALUE); }

    T h_ = nullptr;
};

namespace closer {
struct KernelHandle {
    void operator()(HANDLE h) const { CloseHandle(h); }
};
struct RegistryKey {
    void operator()(HKEY h) const { RegCloseKey(h); }
};
struct ServiceHandle {
    void operator()(SC_HANDLE h) const { CloseServiceHandle(h); }
};
struct Library {
    void operator()(HMODULE h) const { FreeLibrary(h); }
};
struct LocalMemory {
    void operator()(HLOCAL h) const { LocalFree(h); }
};
struct FileView {
    void operator()(void* view) const { UnmapViewOfFile(view); }
};
struct DeviceNotification {
    void operator()(HDEVNOTIFY h) const { UnregisterDeviceNotification(h); }
};
struct EventSource {
    void operator()(HANDLE h) const { DeregisterEventSource(h); }
};
}  // namespace closer

// A kernel object handle (CloseHandle).
using UniqueHandle = Owner<HANDLE, closer::KernelHandle>;
// A handle of the service control manager or of a service.
using ServiceHandle = Owner<SC_HANDLE, closer::ServiceHandle>;
// A loaded library.
using Library = Owner<HMODULE, closer::Library>;
// Memory the system allocated for the caller with LocalAlloc.
using LocalMemory = Owner<HLOCAL, closer::LocalMemory>;
// A mapped view of a file mapping.
using FileView = Owner<void*, closer::FileView>;
// A registration for device notifications.
using DeviceNotification = Owner<HDEVNOTIFY, closer::DeviceNotification>;
// A registered event log source.
using EventSource = Owner<HANDLE, closer::EventSource>;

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

// Owns an open registry key; open and create replace it only on success.
class RegKey : public Owner<HKEY, closer::RegistryKey> {
public:
    using Owner::Owner;
    LONG open(HKEY parent, const char* path, REGSAM access) {
        HKEY h = nullptr;
        const LONG r = RegOpenKeyExA(parent, path, 0, access, &h);
        if (r == ERROR_SUCCESS) reset(h);
        return r;
    }
    LONG create(HKEY parent, const char* path, REGSAM access, DWORD* disposition = nullptr,
                DWORD options = REG_OPTION_NON_VOLATILE) {
        HKEY h = nullptr;
        const LONG r = RegCreateKeyExA(parent, path, 0, nullptr, options, access, nullptr, &h, disposition);
        if (r == ERROR_SUCCESS) reset(h);
        return r;
    }
};

}  // namespace win
