// The process's I/O engine: a few threads on one I/O completion port that run
// the timers and the overlapped-I/O completions of every open modem, and
// owners for a timer and an I/O binding on it. Each owner stops its object
// and waits for every callback of it before it lets go.
//
// One thread at a time runs the due timers, so a timer's body never runs
// twice at once; completions of one binding may run on two threads at once.
// The threads run while a timer or a binding exists and end when the last
// one is closed; while they run they hold a reference on the module whose
// code they run, so that a library freed meanwhile stays mapped until they
// return.
// Periodic timers fall on a grid of their period, so that timers of one
// period come due together and cost the engine one wake-up.
#pragma once

#include <windows.h>

#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <utility>

#include "handles.h"
#include "thread.h"

namespace win {

class PoolTimer;
class PoolIo;

class IoEngine {
public:
    static constexpr SIZE_T kStackBytes = 64 * 1024;
    // Threads on the port at most (fewer on a machine with fewer CPUs).
    static constexpr unsigned kThreads = 4;
    // Waits for a callback are made of rounds of this length; each round
    // blocks, so that a callback that never ends costs its waiter nothing.
    static constexpr DWORD kWaitRoundMs = 100;

    // The engine of the process, made on first use.
    static IoEngine& Instance() {
        static IoEngine engine;
        return engine;
    }

    bool ok() const { return static_cast<bool>(port_); }
    unsigned threads() const { return threads_; }
    static bool isEngineThread() { return Self() != nullptr; }

    IoEngine(const IoEngine&) = delete;
    IoEngine& operator=(const IoEngine&) = delete;

    // Owners have closed everything before this; threads still in their last
    // pass are given a moment, and one that is leaving the library through
    // this very destructor is let go.
    ~IoEngine() {
        {
            Hold<CriticalSection> hold(lock_);
            quit_ = true;
        }
        if (port_)
            for (unsigned i = 0; i < threads_; ++i) PostQueuedCompletionStatus(port_.get(), 0, kWakeKey, nullptr);
        for (unsigned i = 0; i < threads_; ++i) {
            Thread& t = workers_[i].thread;
            if (t.isCurrent() || !t.join(2000)) t.release();
        }
    }

private:
    friend class PoolTimer;
    friend class PoolIo;
    static constexpr ULONG_PTR kWakeKey = 0;
    static constexpr ULONG kBatch = 16;

    struct TimerState {
        std::function<void()> body;
        uint64_t period = 0;  // ms; 0 for a single shot
        bool armed = false;
        std::multimap<uint64_t, TimerState*>::iterator at;
    };

    // One thread on the port and what it runs now (under lock_).
    struct Worker {
        Thread thread;
        bool running = false;
        const TimerState* firing = nullptr;
        const void* dispatching = nullptr;  // the binding whose completion runs
    };

    IoEngine() : threads_(ThreadCount()), port_(CreateIoCompletionPort(INVALID_HANDLE_VALUE, nullptr, 0, threads_)) {}

    static unsigned ThreadCount() {
        SYSTEM_INFO si{};
        GetSystemInfo(&si);
        const unsigned cpus = si.dwNumberOfProcessors == 0 ? 1 : si.dwNumberOfProcessors;
        return cpus < kThreads ? cpus : kThreads;
    }

    // The engine thread the caller runs on, or null.
    static Worker*& Self() {
        static thread_local Worker* self = nullptr;
        return self;
    }

    static uint64_t Now() { return GetTickCount64(); }

    // Under lock_: true when w's thread has ended on its own (ended from
    // outside, as at process exit): nothing of it runs any more.
    static bool Gone(const Worker& w) {
        return w.running && w.thread.handle() != nullptr && WaitForSingleObject(w.thread.handle(), 0) == WAIT_OBJECT_0;
    }
    // Under lock_: true while a thread other than the caller's, still alive,
    // runs what p tells.
    template <typename P>
    bool RunningElsewhere(P p) const {
        for (unsigned i = 0; i < threads_; ++i) {
            const Worker& w = workers_[i];
            if (&w != Self() && p(w) && !Gone(w)) return true;
        }
        return false;
    }
    // Under lock_: true while some thread serves the port.
    bool AnyAlive() const {
        for (unsigned i = 0; i < threads_; ++i)
            if (workers_[i].running && !Gone(workers_[i])) return true;
        return false;
    }

    // A user is a timer or a binding; the first starts the threads, and a
    // thread ended from outside is started again.
    bool AddUser() {
        Hold<CriticalSection> hold(lock_);
        if (!port_) return false;
        for (unsigned i = 0; i < threads_; ++i) {
            Worker& w = workers_[i];
            if (Gone(w)) {  // what it was running is over
                w.running = false;
                w.firing = nullptr;
                w.dispatching = nullptr;
                if (timerRunner_ == &w) timerRunner_ = nullptr;
            }
            if (!w.running) {
                if (!w.thread.join(5000)) return false;  // the last one is still leaving
                quit_ = false;
                if (!w.thread.start([this, &w] { Run(w); }, THREAD_PRIORITY_NORMAL, kStackBytes)) {
                    if (i == 0) return false;
                    continue;  // fewer threads serve the port
                }
                w.running = true;
            }
        }
        ++users_;
        return true;
    }
    void RemoveUser() {
        Hold<CriticalSection> hold(lock_);
        if (users_ > 0 && --users_ == 0)
            for (unsigned i = 0; i < threads_; ++i) PostQueuedCompletionStatus(port_.get(), 0, kWakeKey, nullptr);
    }

    void Arm(TimerState* t, DWORD dueMs, DWORD periodMs) {
        Hold<CriticalSection> hold(lock_);
        Disarm(t);
        t->period = periodMs;
        uint64_t due = Now() + dueMs;
        if (periodMs != 0) due = (due + periodMs - 1) / periodMs * periodMs;
        t->at = timers_.emplace(due, t);
        t->armed = true;
        // An engine thread computes its wait again before it waits.
        if (t->at == timers_.begin() && Self() == nullptr)
            PostQueuedCompletionStatus(port_.get(), 0, kWakeKey, nullptr);
    }
    // Under lock_.
    void Disarm(TimerState* t) {
        if (t->armed) timers_.erase(t->at);
        t->armed = false;
    }
    // Under lock_: one round of a wait for a callback.
    void WaitRound() { changed_.wait(lock_, kWaitRoundMs); }

    // Disarms t and waits while its body runs (not from the body itself).
    void Stop(TimerState* t) {
        Hold<CriticalSection> hold(lock_);
        Disarm(t);
        while (RunningElsewhere([t](const Worker& w) { return w.firing == t; })) WaitRound();
    }

    // Milliseconds to the first due timer (INFINITE when none, or while
    // another thread runs the timers: it computes its wait afterwards);
    // under lock_.
    DWORD NextWait() const {
        if (timers_.empty() || timerRunner_ != nullptr) return INFINITE;
        const uint64_t now = Now(), due = timers_.begin()->first;
        return due <= now ? 0 : static_cast<DWORD>(due - now);
    }

    // Runs the due timers, unless another thread does.
    void RunTimers(Worker& w) {
        Hold<CriticalSection> hold(lock_);
        if (timerRunner_ != nullptr) return;
        timerRunner_ = &w;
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
            w.firing = t;
            lock_.unlock();
            try {
                t->body();
            } catch (...) {
            }
            lock_.lock();
            w.firing = nullptr;
            changed_.notifyAll();
        }
        timerRunner_ = nullptr;
    }

    void Run(Worker& w);

    const unsigned threads_;
    UniqueHandle port_;
    CriticalSection lock_;
    ConditionVariable changed_;  // a timer body or a completion has ended
    std::multimap<uint64_t, TimerState*> timers_;
    Worker workers_[kThreads];
    const Worker* timerRunner_ = nullptr;  // the thread that runs the timers
    unsigned users_ = 0;
    bool quit_ = false;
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
// with completions skipped on success, one that succeeded at once).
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
    // engine's threads have ended from outside (the process is ending), no
    // completion comes any more: the binding is left to the engine, which
    // never calls it again, and close returns.
    void close() {
        if (binding_ == nullptr) return;
        IoEngine& e = IoEngine::Instance();
        {
            Hold<CriticalSection> hold(e.lock_);
            Binding* const b = binding_;
            for (;;) {
                const bool running = e.RunningElsewhere([b](const IoEngine::Worker& w) { return w.dispatching == b; });
                if (!running && (b->outstanding == 0 || !e.AnyAlive())) break;
                e.WaitRound();
            }
            if (b->outstanding > 0 || b->running > 0) {
                b->detached = true;
                binding_ = nullptr;
                return;
            }
        }
        delete binding_;
        binding_ = nullptr;
        e.RemoveUser();
    }
    // Like close, but waits only for completions that run now on other
    // threads (from a completion of its own it does not wait for that one):
    // the ones still to come (of I/O ended by closing the handle) are taken
    // by the engine without a call, and keep holds what that I/O uses until
    // the last of them.
    void detach(std::shared_ptr<void> keep) {
        if (binding_ == nullptr) return;
        IoEngine& e = IoEngine::Instance();
        Binding* b = std::exchange(binding_, nullptr);
        {
            Hold<CriticalSection> hold(e.lock_);
            while (e.RunningElsewhere([b](const IoEngine::Worker& w) { return w.dispatching == b; })) e.WaitRound();
            if (b->outstanding > 0 || b->running > 0) {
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
        unsigned running = 0;      // completions being called, likewise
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

inline void IoEngine::Run(Worker& w) {
    Self() = &w;
    OVERLAPPED_ENTRY entries[kBatch];
    for (;;) {
        DWORD wait;
        {
            Hold<CriticalSection> hold(lock_);
            if (quit_ || users_ == 0) {
                w.running = false;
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
                if (io->outstanding > 0) --io->outstanding;
                detached = io->detached;
                if (!detached) {
                    w.dispatching = io;
                    ++io->running;
                }
            }
            // The I/O status (0 on success) is read only for an owner that
            // still holds what the I/O uses.
            if (!detached) io->Complete(ov, static_cast<ULONG>(ov->Internal), entries[i].dwNumberOfBytesTransferred);
            bool last = false;
            {
                Hold<CriticalSection> hold(lock_);
                if (!detached) {
                    w.dispatching = nullptr;
                    --io->running;
                }
                last = io->detached && io->outstanding == 0 && io->running == 0;
                if (last && users_ > 0) --users_;
                changed_.notifyAll();
            }
            if (last) delete io;
        }
        RunTimers(w);
    }
}

}  // namespace win
