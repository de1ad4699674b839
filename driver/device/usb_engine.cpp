#include "usb_engine.h"

#include <algorithm>
#include <iterator>

using win::CriticalSection;
using win::Hold;

namespace {
// Made by the runtime's start-up, like the device table.
UsbEngine g_engine;

// The engine's threads wait only on its own condition variable, which its
// own calls (new work, a modem's end, the last close) signal: nothing is due
// means no limit.
DWORD WaitFor(uint64_t until, uint64_t now) {
    if (until == UINT64_MAX) return INFINITE;
    return until <= now ? 0 : static_cast<DWORD>(std::min<uint64_t>(until - now, INFINITE - 1));
}
}  // namespace

UsbEngine& UsbEngine::Instance() { return g_engine; }

uint64_t UsbEngine::NowMs() {
    LARGE_INTEGER c, f;
    QueryPerformanceCounter(&c);
    QueryPerformanceFrequency(&f);
    const uint64_t q = static_cast<uint64_t>(c.QuadPart), hz = static_cast<uint64_t>(f.QuadPart);
    return q / hz * 1000 + q % hz * 1000 / hz;
}

// Clients have ended before; a thread still in a call that never returned
// is let go (it holds the module while it runs).
UsbEngine::~UsbEngine() {
    for (Worker& w : workers_)
        if (!w.thread.join(0)) w.thread.release();
}

bool UsbEngine::Add(UsbEngineClient* c, uint64_t firstPoll) {
    Hold<CriticalSection> owner(ownerLock_);
    JoinLeft(0);
    Hold<CriticalSection> hold(lock_);
    Slot s;
    s.client = c;
    s.due = firstPoll;
    slots_.push_back(s);
    ++live_;
    // A thread takes it: an idle one, one whose work is quick, else a new
    // one (at the most, the threads there in turn).
    const bool working = Threads() > 0;
    if (idle_ > 0) WakeOne();
    if (idle_ > 0 || (working && !AllStalled(NowMs())) || StartWorker() || working) return true;
    slots_.pop_back();
    --live_;
    return false;
}

void UsbEngine::Signal(UsbEngineClient* c) {
    Hold<CriticalSection> hold(lock_);
    Slot* s = Find(c);
    if (s == nullptr) return;
    if (!s->request) s->signalled = NowMs();
    s->request = true;
    if (idle_ > 0)
        WakeOne();
    else if (AllStalled(NowMs()))
        StartWorker();
}

void UsbEngine::Stop(UsbEngineClient* c) {
    Hold<CriticalSection> hold(lock_);
    Slot* s = Find(c);
    if (s == nullptr) return;
    if (!s->stop) s->signalled = NowMs();
    s->stop = true;
    if (idle_ > 0)
        WakeOne();
    else if (AllStalled(NowMs()))
        StartWorker();
}

bool UsbEngine::WaitEnded(UsbEngineClient* c, DWORD timeoutMs) {
    const uint64_t end = NowMs() + timeoutMs;
    Hold<CriticalSection> hold(lock_);
    for (;;) {
        if (Find(c) == nullptr) return true;
        const uint64_t now = NowMs();
        if (now >= end) return false;
        SleepConditionVariableCS(&ended_, lock_.native(), WaitFor(end, now));
    }
}

void UsbEngine::CancelRunning(UsbEngineClient* c) {
    Hold<CriticalSection> hold(lock_);
    Slot* s = Find(c);
    if (s == nullptr || !s->running) return;
    for (Worker& w : workers_)
        if (w.slot == s) CancelSynchronousIo(w.thread.handle());
}

bool UsbEngine::Drop(UsbEngineClient* c, DWORD waitMs) {
    Hold<CriticalSection> hold(lock_);
    Slot* s = Find(c);
    if (s == nullptr) return true;
    if (!s->dropped) {
        s->dropped = true;
        --live_;
    }
    if (!s->running) {
        Erase(s);
        return true;
    }
    const uint64_t end = NowMs() + waitMs;
    for (;;) {
        uint64_t now = NowMs();
        if (now >= end) break;
        SleepConditionVariableCS(&ended_, lock_.native(), WaitFor(end, now));
        s = nullptr;
        for (Slot& x : slots_)
            if (x.client == c && x.dropped) s = &x;
        if (s == nullptr) return true;
    }
    return false;
}

void UsbEngine::Reap() {
    if (isEngineThread()) return;
    Hold<CriticalSection> owner(ownerLock_);
    bool none;
    {
        Hold<CriticalSection> hold(lock_);
        none = live_ == 0;
        if (none) WakeAllConditionVariable(&changed_);
    }
    JoinLeft(none ? kLeaveTimeoutMs : 0);
}

bool UsbEngine::isEngineThread() const {
    const DWORD me = GetCurrentThreadId();
    Hold<CriticalSection> hold(const_cast<CriticalSection&>(lock_));
    return std::any_of(workers_.begin(), workers_.end(), [me](const Worker& w) { return w.id == me; });
}

int UsbEngine::threadCount() {
    Hold<CriticalSection> hold(lock_);
    return static_cast<int>(workers_.size());
}

void UsbEngine::JoinLeft(DWORD timeoutMs) {
    for (;;) {
        Worker* w = nullptr;
        {
            Hold<CriticalSection> hold(lock_);
            for (Worker& x : workers_)
                if (x.left || (live_ == 0 && !x.busy)) {
                    w = &x;
                    break;
                }
            if (w == nullptr) return;
        }
        if (!w->thread.join(timeoutMs)) return;  // still on its way: a later call joins it
        Hold<CriticalSection> hold(lock_);
        workers_.remove_if([w](const Worker& x) { return &x == w; });
    }
}

UsbEngine::Slot* UsbEngine::Find(UsbEngineClient* c) {
    for (Slot& s : slots_)
        if (s.client == c && !s.dropped) return &s;
    return nullptr;
}

// The next piece of work that may start now, the clients taken in turn: an
// end before a request before a poll.
UsbEngine::Slot* UsbEngine::Ready(uint64_t now, bool overdueOnly, UsbJob& job) {
    const std::size_t n = slots_.size();
    if (n == 0) return nullptr;
    auto it = slots_.begin();
    std::advance(it, next_ % n);
    for (std::size_t i = 0; i < n; ++i, ++it) {
        if (it == slots_.end()) it = slots_.begin();
        Slot& s = *it;
        if (s.running || s.dropped) continue;
        const uint64_t since = s.stop || s.request ? s.signalled : s.due;
        if (overdueOnly && since + kStallMs > now) continue;
        if (s.stop)
            job = UsbJob::End;
        else if (s.request)
            job = UsbJob::Request;
        else if (s.due <= now)
            job = UsbJob::Poll;
        else
            continue;
        next_ = (next_ % n) + i + 1;
        return &s;
    }
    return nullptr;
}

// Whether another thread runs a piece of work that has not stalled: it
// takes what is waiting once it is done.
bool UsbEngine::OthersQuick(const Worker* w, uint64_t now) const {
    return std::any_of(workers_.begin(), workers_.end(),
                       [&](const Worker& x) { return &x != w && x.busy && x.since + kStallMs > now; });
}

bool UsbEngine::AllStalled(uint64_t now) const { return !OthersQuick(nullptr, now); }

// When the clock keeper w looks again: when the first work waiting may be
// taken by it. While other threads run work, that is once they count as
// stalled, or once the work has waited kStallMs and w has stood by as long.
uint64_t UsbEngine::KeeperUntil(const Worker* w, uint64_t now) const {
    uint64_t at = UINT64_MAX;
    for (const Slot& s : slots_) {
        if (s.running || s.dropped) continue;
        at = std::min(at, s.stop || s.request ? s.signalled : s.due);
    }
    if (at == UINT64_MAX) return at;
    uint64_t stalled = 0;
    bool busy = false;
    for (const Worker& x : workers_)
        if (&x != w && x.busy) {
            busy = true;
            stalled = std::max(stalled, x.since + kStallMs);
        }
    if (!busy) return at;
    const uint64_t overdue = std::max(at, w->idleSince) + kStallMs;
    return std::max(now, std::min(std::max(at, stalled), overdue));
}

void UsbEngine::Erase(Slot* s) {
    slots_.remove_if([s](const Slot& x) { return &x == s; });
    WakeAllConditionVariable(&ended_);
    if (live_ == 0) WakeAllConditionVariable(&changed_);  // the threads leave
}

int UsbEngine::Threads() const {
    return static_cast<int>(std::count_if(workers_.begin(), workers_.end(), [](const Worker& x) { return !x.left; }));
}

int UsbEngine::StalledThreads(uint64_t now) const {
    return static_cast<int>(std::count_if(workers_.begin(), workers_.end(), [now](const Worker& x) {
        return !x.left && x.busy && x.since + kStallMs <= now;
    }));
}

bool UsbEngine::StartWorker() {
    if (Threads() - StalledThreads(NowMs()) >= kMaxThreads) return false;
    workers_.emplace_back();
    Worker* w = &workers_.back();
    w->idleSince = NowMs();
    if (!w->thread.start([this, w] { Run(w); }, THREAD_PRIORITY_TIME_CRITICAL, kStackBytes)) {
        workers_.pop_back();
        return false;
    }
    w->id = GetThreadId(w->thread.handle());
    return true;
}

void UsbEngine::WakeOne() { WakeConditionVariable(&changed_); }

void UsbEngine::Run(Worker* w) {
    Hold<CriticalSection> hold(lock_);
    for (;;) {
        if (live_ == 0) break;
        const uint64_t now = NowMs();
        UsbJob job = UsbJob::Poll;
        Slot* s = nullptr;
        if (!OthersQuick(w, now))
            s = Ready(now, false, job);
        else if (w->idleSince + kStallMs <= now)
            s = Ready(now, true, job);
        if (s != nullptr) {
            if (keeper_ == w) keeper_ = nullptr;
            s->running = true;
            if (job == UsbJob::Request) s->request = false;
            w->busy = true;
            w->since = now;
            w->slot = s;
            // Someone keeps the clock while this work runs.
            if (keeper_ == nullptr && live_ > 1) {
                if (idle_ > 0)
                    WakeOne();
                else
                    StartWorker();
            }
            UsbEngineClient* c = s->client;
            lock_.unlock();
            uint64_t due = 0;
            try {
                due = c->RunUsbJob(job);
            } catch (...) {
                due = NowMs() + kRetryMs;
            }
            lock_.lock();
            w->busy = false;
            w->slot = nullptr;
            w->idleSince = NowMs();
            s->running = false;
            if (job == UsbJob::End || s->dropped) {
                if (!s->dropped) --live_;
                Erase(s);
            } else {
                s->due = due;
            }
            continue;
        }
        // Enough threads stand idle and this one has had no work for a
        // while: it leaves.
        const bool spare = idle_ >= kIdleThreadsKept && keeper_ != nullptr && keeper_ != w;
        if (spare && now >= w->idleSince + kSpareLeavesMs) break;
        const uint64_t until = KeeperUntil(w, now);
        if (keeper_ == nullptr || keeper_ == w || until < keeperUntil_) {
            keeper_ = w;
            keeperUntil_ = until;
        }
        // A standing thread is woken by the engine's own signal (work, stop).
        const DWORD wait = keeper_ == w ? std::max<DWORD>(WaitFor(until, now), 1)
                           : spare      ? static_cast<DWORD>(w->idleSince + kSpareLeavesMs - now)
                                        : INFINITE;
        ++idle_;
        SleepConditionVariableCS(&changed_, lock_.native(), wait);
        --idle_;
        if (keeper_ == w) keeper_ = nullptr;
    }
    if (keeper_ == w) keeper_ = nullptr;
    w->left = true;
}
