// A caller's own delivery path: what goes to one connection's caller (its
// answers, aborts and the release of its callback) is queued and run in order
// on a thread of the path's own, in the multi-threaded apartment, so that the
// channel's worker never waits on a caller's apartment. A job that runs longer
// than the limit makes the path overdue (the caller is dropped); a path whose
// thread does not end is abandoned, counted, and joined with a limit at the
// channel's release.
#pragma once

#include <windows.h>

#include <atomic>
#include <cstddef>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <vector>

#include "../../platform/win/thread.h"

// Real limit for a caller to take one delivery.
inline constexpr DWORD kDeliveryLimitMs = 10000;
// Real limit for every delivery thread together at the channel's release.
inline constexpr DWORD kDeliveryJoinMs = 2000;

class DeliveryPaths;

class DeliveryPath {
public:
    using Job = std::function<void()>;

    ~DeliveryPath();
    DeliveryPath(const DeliveryPath&) = delete;
    DeliveryPath& operator=(const DeliveryPath&) = delete;

    // Any thread: queued behind the earlier jobs (the thread starts with the
    // first); false once the path was closed or no thread could be started.
    bool Post(Job job);
    // The last job; the thread ends after it. dropPending drops the jobs not
    // begun yet (the caller was dropped). Later closes are ignored.
    void Close(Job last, bool dropPending);
    // A job has run longer than the limit, or the thread could not start.
    bool Overdue() const;

private:
    friend class DeliveryPaths;
    // Win32 lock and condition: no handle of their own, nothing left in the
    // process when the module is unloaded.
    struct Queue {
        SRWLOCK lock = SRWLOCK_INIT;
        CONDITION_VARIABLE wake = CONDITION_VARIABLE_INIT;
        std::deque<Job> jobs;
        bool closed = false;
        bool drop = false;
        // GetTickCount64 when the running job began; 0 while idle.
        std::atomic<ULONGLONG> busySince{0};
        std::atomic<bool> failed{false};
    };
    DeliveryPath(std::shared_ptr<DeliveryPaths> owner, DWORD limitMs);
    static void Drain(const std::shared_ptr<Queue>& queue);

    std::shared_ptr<DeliveryPaths> owner_;
    const DWORD limitMs_;
    std::shared_ptr<Queue> queue_ = std::make_shared<Queue>();
    // Under queue_->lock: the thread was asked for (or can be no more).
    bool started_ = false;
};

// The channel's delivery threads: each path's thread is kept here from its
// start, so that one that does not end is joined at release, never by the
// worker.
class DeliveryPaths : public std::enable_shared_from_this<DeliveryPaths> {
public:
    static std::shared_ptr<DeliveryPaths> Create(DWORD limitMs) {
        return std::shared_ptr<DeliveryPaths>(new DeliveryPaths(limitMs));
    }
    ~DeliveryPaths();

    std::shared_ptr<DeliveryPath> NewPath();
    DWORD limitMs() const { return limitMs_; }
    // The threads still running, abandoned ones included.
    std::size_t Running();
    // Waits, within limitMs for all together, for the threads to end (each
    // path was closed before, and no thread is started meanwhile); the number
    // left running, counted as abandoned.
    std::size_t JoinAll(DWORD limitMs);
    // Threads left running at a release so far.
    std::size_t Abandoned() const { return abandoned_; }

private:
    friend class DeliveryPath;
    explicit DeliveryPaths(DWORD limitMs) : limitMs_(limitMs) {}
    bool StartThread(std::function<void()> body);
    // Joins the threads that have ended; under lock_.
    void ReapEnded();

    const DWORD limitMs_;
    std::mutex lock_;
    std::vector<std::unique_ptr<win::Thread>> threads_;
    // Left running at a release: not waited for again.
    std::vector<std::unique_ptr<win::Thread>> abandonedThreads_;
    std::atomic<std::size_t> abandoned_{0};
};
