// The process's I/O engine: one thread on one I/O completion port that runs
// the timers and the overlapped-I/O completions of every open modem, and
// owners for a timer and an I/O binding on it. Each owner stops its object
// and waits for every callback of it before it lets go.
//
// The thread runs while a timer or a binding exists and ends when the last
// one is closed; while it runs it holds a reference on the module whose code
// it runs, so that a library freed meanwhile stays mapped until it returns.
// Periodic timers fall on a grid of their period, so that timers of one
// period come due together and cost the engine one wake-up.
#pragma once

#include <windows.h>

#include <cstdint>
#include <cstdlib>
#include <functional>
#include <map>
#include <memory>
#include <new>
#include <utility>

#include "handles.h"
#include "thread.h"

namespace win {

class PoolTimer;
class PoolIo;

class IoEngine {
public:
    static constexpr SIZE_T kStackBytes = 64 * 1024;
    // Waits for a callback are made of rounds of this length; each round
    // blocks, so that a callback that never ends costs its waiter nothing.
    static constexpr DWORD kWaitRoundMs = 100;

    // The engine of the module, made on first use and destroyed when the
    // module is unloaded. Made through the system's one-time initialisation
    // rather than a guarded static, whose guard would leave state of the
    // C++ runtime's thread library with the calling thread.
    static IoEngine& Instance() {
        static INIT_ONCE once = INIT_ONCE_STATIC_INIT;
        alignas(IoEngine) static unsigned char storage[sizeof(IoEngine)];
        InitOnceExecuteOnce(&once, &Make, storage, nullptr);
        return *std::launder(reinterpret_cast<IoEngine*>(storage));
    }

    bool ok() const { return static_cast<bool>(port_); }
    bool isEngineThread() const { return thread_.isCurrent(); }

    IoEngine(const IoEngine&) = delete;
    IoEngine& operator=(const IoEngine&) = delete;

    // Owners have closed everything before this; a thread still in its last
    // pass is given a moment, and one that is leaving the library through
    // this very destructor is let go.
    ~IoEngine() {
        {
            Hold<CriticalSection> hold(lock_);
            quit_ = true;
        }
        if (thread_.isCurrent()) {
            thread_.release();
            return;
        }
        if (port_) PostQueuedCompletionStatus(port_.get(), 0, kWakeKey, nullptr);
        if (!thread_.join(2000)) thread_.release();
    }

private:
    friend class PoolTimer;
    friend class PoolIo;
    static constexpr ULONG_PTR kWakeKey = 0;
    static constexpr ULONG kBatch = 64;

    struct TimerState {
        std::function<void()> body;
        uint64_t period = 0;  // ms; 0 for a single shot
        bool armed = false;
        std::multimap<uint64_t, TimerState*>::iterator at;
    };

    IoEngine() : port_(CreateIoCompletionPort(INVALID_HANDLE_VALUE, nullptr, 0, 1)) {}
    static BOOL CALLBACK Make(PINIT_ONCE, PVOID storage, PVOID*) {
        new (storage) IoEngine;
        std::atexit([] { Instance().~IoEngine(); });
        return TRUE;
    }

    static uint64_t Now() { return GetTickCount64(); }

    // A user is a timer or a binding; the first starts the thread.
    bool AddUser() {
        Hold<CriticalSection> hold(lock_);
        if (!port_) return false;
        if (ThreadGone()) {  // what it was running is over
            running_ = false;
            firing_ = nullptr;
            dispatching_ = nullptr;
        }
        if (!running_) {
            if (!thread_.join(5000)) return false;  // the last thread is still leaving
            quit_ = false;
            if (!thread_.start([this] { Run(); }, THREAD_PRIORITY_NORMAL, kStackBytes)) return false;
            running_ = true;
        }
        ++users_;
        return true;
    }
    void RemoveUser() {
        Hold<CriticalSection> hold(lock_);
        if (users_ > 0 && --users_ == 0) PostQueuedCompletionStatus(port_.get(), 0, kWakeKey, nullptr);
    }

    void Arm(TimerState* t, DWORD dueMs, DWORD periodMs) {
        Hold<CriticalSection> hold(lock_);
        Disarm(t);
        t->period = periodMs;
        uint64_t due = Now() + dueMs;
        if (periodMs != 0) due = (due + periodMs - 1) / periodMs * periodMs;
        t->at = timers_.emplace(due, t);
        t->armed = true;
        if (t->at == timers_.begin() && !thread_.isCurrent())
            PostQueuedCompletionStatus(port_.get(), 0, kWakeKey, nullptr);
    }
    // Under lock_.
    void Disarm(TimerState* t) {
        if (t->armed) timers_.erase(t->at);
        t->armed = false;
    }
    // Under lock_: true when the engine's thread has ended on its own
    // (ended from outside, as at process exit): nothing of it runs any more.
    bool ThreadGone() const {
        return running_ && thread_.handle() != nullptr && WaitForSingleObject(thread_.handle(), 0) == WAIT_OBJECT_0;
    }
    // Under lock_: one round of a wait for a callback; false when the
    // engine's thread has gone and no callback can end or come any more.
    bool WaitRound() {
        if (ThreadGone()) return false;
        changed_.wait(lock_, kWaitRoundMs);
        return true;
    }

    // Disarms t and waits while its body runs (not from the body itself).
    void Stop(TimerState* t) {
        Hold<CriticalSection> hold(lock_);
        Disarm(t);
        while (firing_ == t && !thread_.isCurrent())
            if (!WaitRound()) break;
    }

    // Milliseconds to the first due timer (INFINITE when none); under lock_.
    DWORD NextWait() const {
        if (timers_.empty()) return INFINITE;
        const uint64_t now = Now(), due = timers_.begin()->first;
        return due <= now ? 0 : static_cast<DWORD>(due - now);
    }

    void RunTimers() {
        Hold<CriticalSection> hold(lock_);
        const uint64_t now = Now();
        while (!timers_.empty() && timers_.begin()->first <= now) {
            TimerState* t = timers_.begin()->second;
            const uint64_t due = timers_.begin()->first;
            timers_.erase(timers_.begin());
            t->armed = false;
            if (t->period != 0) {
                uint64_t next = due + t->period;
                if (next <= now) next = (now / t->period + 1) * t->period;  // skip what was missed
                t->at = timers_.emplace(next, t);
                t->armed = true;
            }
            firing_ = t;
            lock_.unlock();
            try {
                t->body();
            } catch (...) {
            }
            lock_.lock();
            firing_ = nullptr;
            changed_.notifyAll();
        }
    }

    void Run();

    UniqueHandle port_;
    CriticalSection lock_;
    ConditionVariable changed_;  // a timer body or a completion has ended
    std::multimap<uint64_t, TimerState*> timers_;
    TimerState* firing_ = nullptr;
    const void* dispatching_ = nullptr;  // the binding whose completion runs
    unsigned users_ = 0;
    bool running_ = false;
    bool quit_ = false;
    Thread thread_;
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
        if (!IoEngine::Instance().AddUser()) return false;
        state_.body = std::move(body);
        created_ = true;
        return true;
    }
    void start(DWORD dueMs, DWORD periodMs) {
        if (created_) IoEngine::Instance().Arm(&state_, dueMs, periodMs);
    }
    // Stops the timer and waits for a callback under way (from the timer's
    // own callback it only stops it).
    void stop() {
        if (created_) IoEngine::Instance().Stop(&state_);
    }
    void close() {
        if (!created_) return;
        stop();
        created_ = false;
        IoEngine::Instance().RemoveUser();
    }
    explicit operator bool() const { return created_; }

private:
    IoEngine::TimerState state_;
    bool created_ = false;
};

// The completions of one handle opened for overlapped I/O. start() goes
// before every overlapped call, abandon() after one that failed at once (or,
// with completions skipped on success, one that succeeded at once). Under
// Wine an overlapped call stays bound to the thread that made it and ends
// badly when that thread ends: calls that outlive their caller are made on
// the engine's thread (a timer due at once).
class PoolIo {
public:
    using Completion = std::function<void(OVERLAPPED*, ULONG result, ULONG_PTR bytes)>;

    PoolIo() = default;
    PoolIo(const PoolIo&) = delete;
    PoolIo& operator=(const PoolIo&) = delete;
    ~PoolIo() { close(); }

    // skipOnSuccess asks that a call that succeeds at once queue no
    // completion; skipping() tells whether the handle took it.
    bool create(HANDLE h, Completion body, bool skipOnSuccess = false) {
        close();
        IoEngine& e = IoEngine::Instance();
        if (!e.AddUser()) return false;
        auto b = std::make_unique<Binding>();
        b->body = std::move(body);
        if (CreateIoCompletionPort(h, e.port_.get(), reinterpret_cast<ULONG_PTR>(b.get()), 0) == nullptr) {
            e.RemoveUser();
            return false;
        }
        skipping_ = skipOnSuccess && SetFileCompletionNotificationModes(h, FILE_SKIP_COMPLETION_PORT_ON_SUCCESS);
        binding_ = b.release();
        return true;
    }
    void start() {
        Hold<CriticalSection> hold(IoEngine::Instance().lock_);
        ++binding_->outstanding;
    }
    void abandon() {
        IoEngine& e = IoEngine::Instance();
        Hold<CriticalSection> hold(e.lock_);
        if (binding_->outstanding > 0) --binding_->outstanding;
        e.changed_.notifyAll();
    }
    bool skipping() const { return skipping_; }
    // Waits for the completion of everything started (close the handle or
    // cancel its I/O first); never call it from a completion. Should the
    // engine's thread have ended from outside (the process is ending), no
    // completion comes any more: the binding is left to the engine, which
    // never calls it again, and close returns.
    void close() {
        if (binding_ == nullptr) return;
        IoEngine& e = IoEngine::Instance();
        {
            Hold<CriticalSection> hold(e.lock_);
            while (binding_->outstanding > 0 || e.dispatching_ == binding_) {
                if (!e.WaitRound()) {
                    binding_->detached = true;
                    binding_ = nullptr;
                    return;
                }
            }
        }
        delete binding_;
        binding_ = nullptr;
        e.RemoveUser();
    }
    // Like close, but waits only for a completion that runs now: the ones
    // still to come (of I/O ended by closing the handle) are taken by the
    // engine without a call, and keep holds what that I/O uses until the
    // last of them.
    void detach(std::shared_ptr<void> keep) {
        if (binding_ == nullptr) return;
        IoEngine& e = IoEngine::Instance();
        Binding* b = std::exchange(binding_, nullptr);
        {
            Hold<CriticalSection> hold(e.lock_);
            bool gone = false;
            while (e.dispatching_ == b && !e.thread_.isCurrent())
                if (!e.WaitRound()) {
                    gone = true;
                    break;
                }
            if (b->outstanding > 0 || gone) {
                b->detached = true;
                b->keep = std::move(keep);
                return;  // the engine frees it and drops the user with the last completion
            }
        }
        delete b;
        e.RemoveUser();
    }
    explicit operator bool() const { return binding_ != nullptr; }

private:
    friend class IoEngine;

    // The completion key; it outlives a detached owner.
    struct Binding {
        Completion body;
        unsigned outstanding = 0;  // under the engine's lock
        bool detached = false;
        std::shared_ptr<void> keep;

        void Complete(OVERLAPPED* ov, ULONG result, ULONG_PTR bytes) {
            try {
                body(ov, result, bytes);
            } catch (...) {
            }
        }
    };

    Binding* binding_ = nullptr;
    bool skipping_ = false;
};

inline void IoEngine::Run() {
    OVERLAPPED_ENTRY entries[kBatch];
    for (;;) {
        DWORD wait;
        {
            Hold<CriticalSection> hold(lock_);
            if (quit_ || users_ == 0) {
                running_ = false;
                return;
            }
            wait = NextWait();
        }
        ULONG n = 0;
        if (!GetQueuedCompletionStatusEx(port_.get(), entries, kBatch, &n, wait, FALSE)) n = 0;
        for (ULONG i = 0; i < n; ++i) {
            if (entries[i].lpCompletionKey == kWakeKey || entries[i].lpOverlapped == nullptr) continue;
            auto* io = reinterpret_cast<PoolIo::Binding*>(entries[i].lpCompletionKey);
            OVERLAPPED* ov = entries[i].lpOverlapped;
            bool detached;
            {
                Hold<CriticalSection> hold(lock_);
                dispatching_ = io;
                if (io->outstanding > 0) --io->outstanding;
                detached = io->detached;
            }
            // The I/O status (0 on success) is read only for an owner that
            // still holds what the I/O uses.
            if (!detached) io->Complete(ov, static_cast<ULONG>(ov->Internal), entries[i].dwNumberOfBytesTransferred);
            bool last = false;
            {
                Hold<CriticalSection> hold(lock_);
                dispatching_ = nullptr;
                last = detached && io->outstanding == 0;
                if (last && users_ > 0) --users_;
                changed_.notifyAll();
            }
            if (last) delete io;
        }
        RunTimers();
    }
}

}  // namespace win
