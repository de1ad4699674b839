// The process's I/O engine: one private thread pool that runs the timers and
// the overlapped-I/O completions of every open modem, and owners for a timer
// and an I/O binding on it. Each owner stops its object and waits for every
// callback of it before it lets go; a callback pins the module whose code it
// runs, so that a library freed meanwhile stays mapped until it returns.
#pragma once

#include <windows.h>

#include <functional>
#include <utility>

namespace win {

class IoEngine {
public:
    static constexpr DWORD kMaxThreads = 2;

    // The engine of the process, made on first use.
    static IoEngine& Instance() {
        static IoEngine engine;
        return engine;
    }

    bool ok() const { return pool_ != nullptr; }
    TP_CALLBACK_ENVIRON* environment() { return &env_; }

    IoEngine(const IoEngine&) = delete;
    IoEngine& operator=(const IoEngine&) = delete;

    // The pool ends once its last timer and binding are closed; their owners
    // have waited for their callbacks before that.
    ~IoEngine() {
        if (pool_ != nullptr) CloseThreadpool(pool_);
    }

private:
    IoEngine() {
        InitializeThreadpoolEnvironment(&env_);
        pool_ = CreateThreadpool(nullptr);
        if (pool_ == nullptr) return;
        SetThreadpoolThreadMaximum(pool_, kMaxThreads);
        if (!SetThreadpoolThreadMinimum(pool_, 1)) {
            CloseThreadpool(pool_);
            pool_ = nullptr;
            return;
        }
        TP_POOL_STACK_INFORMATION stack{64 * 1024, 4096};
        SetThreadpoolStackInformation(pool_, &stack);
        SetThreadpoolCallbackPool(&env_, pool_);
        HMODULE self = nullptr;
        if (GetModuleHandleExW(GET_MODULE_HANDLE_EX_FLAG_FROM_ADDRESS | GET_MODULE_HANDLE_EX_FLAG_UNCHANGED_REFCOUNT,
                               reinterpret_cast<LPCWSTR>(&IoEngine::Instance), &self))
            SetThreadpoolCallbackLibrary(&env_, self);
    }

    PTP_POOL pool_ = nullptr;
    TP_CALLBACK_ENVIRON env_{};
};

// A timer on the engine: a due time and an optional period, in milliseconds.
class PoolTimer {
public:
    PoolTimer() = default;
    PoolTimer(const PoolTimer&) = delete;
    PoolTimer& operator=(const PoolTimer&) = delete;
    ~PoolTimer() { close(); }

    bool create(std::function<void()> body) {
        close();
        IoEngine& e = IoEngine::Instance();
        if (!e.ok()) return false;
        body_ = std::move(body);
        t_ = CreateThreadpoolTimer(&PoolTimer::Fire, this, e.environment());
        return t_ != nullptr;
    }
    void start(DWORD dueMs, DWORD periodMs) {
        if (t_ == nullptr) return;
        LARGE_INTEGER due;
        due.QuadPart = -static_cast<LONGLONG>(dueMs) * 10000;
        FILETIME ft{due.LowPart, static_cast<DWORD>(due.HighPart)};
        SetThreadpoolTimer(t_, &ft, periodMs, 0);
    }
    // Stops the timer and waits for a callback under way (never call it from
    // the timer's own callback).
    void stop() {
        if (t_ == nullptr) return;
        SetThreadpoolTimer(t_, nullptr, 0, 0);
        WaitForThreadpoolTimerCallbacks(t_, TRUE);
    }
    void close() {
        if (t_ == nullptr) return;
        stop();
        CloseThreadpoolTimer(t_);
        t_ = nullptr;
    }
    explicit operator bool() const { return t_ != nullptr; }

private:
    static void CALLBACK Fire(PTP_CALLBACK_INSTANCE, PVOID self, PTP_TIMER) {
        try {
            static_cast<PoolTimer*>(self)->body_();
        } catch (...) {
        }
    }

    PTP_TIMER t_ = nullptr;
    std::function<void()> body_;
};

// The completions of one handle opened for overlapped I/O. start() goes
// before every overlapped call, abandon() after one that failed at once.
class PoolIo {
public:
    using Completion = std::function<void(OVERLAPPED*, ULONG result, ULONG_PTR bytes)>;

    PoolIo() = default;
    PoolIo(const PoolIo&) = delete;
    PoolIo& operator=(const PoolIo&) = delete;
    ~PoolIo() { close(); }

    bool create(HANDLE h, Completion body) {
        close();
        IoEngine& e = IoEngine::Instance();
        if (!e.ok()) return false;
        body_ = std::move(body);
        io_ = CreateThreadpoolIo(h, &PoolIo::Complete, this, e.environment());
        return io_ != nullptr;
    }
    void start() { StartThreadpoolIo(io_); }
    void abandon() { CancelThreadpoolIo(io_); }
    // Waits for the completion of everything started (close the handle or
    // cancel its I/O first); never call it from a completion.
    void close() {
        if (io_ == nullptr) return;
        WaitForThreadpoolIoCallbacks(io_, FALSE);
        CloseThreadpoolIo(io_);
        io_ = nullptr;
    }
    explicit operator bool() const { return io_ != nullptr; }

private:
    static void CALLBACK Complete(PTP_CALLBACK_INSTANCE, PVOID self, PVOID overlapped, ULONG result, ULONG_PTR bytes,
                                  PTP_IO) {
        try {
            static_cast<PoolIo*>(self)->body_(static_cast<OVERLAPPED*>(overlapped), result, bytes);
        } catch (...) {
        }
    }

    PTP_IO io_ = nullptr;
    Completion body_;
};

}  // namespace win
