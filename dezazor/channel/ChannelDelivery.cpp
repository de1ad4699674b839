/*
 * Each path queues its jobs in a block shared with its thread, which Drain empties in posting
 * order. The first Post starts that thread through the owning DeliveryPaths, and Close queues a
 * final job and lets the loop end. The start time Drain records around a job is what Overdue
 * reads. The owner keeps the thread objects, so JoinAll can wait for them within one limit and set
 * aside those still running.
 */
#include "ChannelDelivery.h"

#include <objbase.h>

#include <algorithm>

#include "MessagePump.h"

DeliveryPath::DeliveryPath(std::shared_ptr<DeliveryPaths> owner, DWORD limitMs)
    : owner_(std::move(owner)), limitMs_(limitMs) {}

DeliveryPath::~DeliveryPath() { Close(nullptr, false); }

namespace {

// Scoped hold of a queue's lock. SleepConditionVariableSRW gives the lock up while it waits and
// takes it again before returning, so the release at scope end is still matched.
class HoldQueue {
public:
    explicit HoldQueue(SRWLOCK& lock) : lock_(lock) { AcquireSRWLockExclusive(&lock_); }
    ~HoldQueue() { ReleaseSRWLockExclusive(&lock_); }
    HoldQueue(const HoldQueue&) = delete;
    HoldQueue& operator=(const HoldQueue&) = delete;

private:
    SRWLOCK& lock_;
};

}  // namespace

bool DeliveryPath::Post(Job job) {
    bool start = false;
    {
        HoldQueue hold(queue_->lock);
        if (queue_->closed || queue_->failed) return false;
        queue_->jobs.push_back(std::move(job));
        // Decided under the lock, so of two first posts at once just one starts the thread.
        start = !started_;
        started_ = true;
    }
    if (start) {
        // The thread captures the queue and not the path, so the path may be destroyed while a job
        // still runs.
        std::shared_ptr<Queue> queue = queue_;
        if (!owner_->StartThread([queue] { Drain(queue); })) {
            // Nothing runs the job: it is dropped here.
            std::deque<Job> unrun;
            // Taken after unrun is declared, so the lock is released before the swapped-out jobs
            // are destroyed.
            HoldQueue hold(queue_->lock);
            queue_->failed = true;
            unrun.swap(queue_->jobs);
            return false;
        }
    }
    WakeConditionVariable(&queue_->wake);
    return true;
}

void DeliveryPath::Close(Job last, bool dropPending) {
    {
        HoldQueue hold(queue_->lock);
        if (queue_->closed) return;
        queue_->closed = true;
        if (dropPending) queue_->drop = true;
        // A path without a thread never gets one: its last job is dropped here.
        if (last && started_ && !queue_->failed) queue_->jobs.push_back(std::move(last));
        started_ = true;
    }
    WakeConditionVariable(&queue_->wake);
}

bool DeliveryPath::Overdue() const {
    if (queue_->failed) return true;
    // Read once: the thread may reset it to 0 between the test and the subtraction. With a limit
    // of 10000, a job begun at 5000 is not overdue at 15000 but is at 15001.
    const ULONGLONG since = queue_->busySince;
    return since != 0 && GetTickCount64() - since > limitMs_;
}

void DeliveryPath::Drain(const std::shared_ptr<Queue>& queue) {
    const HRESULT co = CoInitializeEx(nullptr, COINIT_MULTITHREADED);
    for (;;) {
        Job job;
        std::deque<Job> dropped;
        {
            HoldQueue hold(queue->lock);
            while (queue->jobs.empty() && !queue->closed) SleepConditionVariableSRW(&queue->wake, &queue->lock, INFINITE, 0);
            if (queue->drop) {
                // Everything but the last job goes unrun, destroyed on this thread.
                queue->drop = false;
                while (queue->jobs.size() > 1) {
                    dropped.push_back(std::move(queue->jobs.front()));
                    queue->jobs.pop_front();
                }
            }
            // The wait ends with a job or a close, so an empty queue here means closed; jobs
            // queued before the close have been taken first.
            if (queue->jobs.empty()) break;
            job = std::move(queue->jobs.front());
            queue->jobs.pop_front();
        }
        // Destroyed outside the lock, which is not recursive: a captured object's destructor that
        // posted here would deadlock under it.
        dropped.clear();
        const ULONGLONG now = GetTickCount64();
        // 0 stands for idle, so a tick count of 0 is stored as 1.
        queue->busySince = now != 0 ? now : 1;
        try {
            job();
        } catch (...) {
        }
        // What the job captured is released while busySince is still set, so a slow release counts
        // towards the limit too.
        job = nullptr;
        queue->busySince = 0;
    }
    if (SUCCEEDED(co)) CoUninitialize();
}

DeliveryPaths::~DeliveryPaths() {
    std::lock_guard<std::mutex> hold(lock_);
    ReapEnded();
    // A thread still running holds its queue and its module: it is let go.
    for (auto& thread : threads_) thread->release();
    for (auto& thread : abandonedThreads_) thread->release();
}

std::shared_ptr<DeliveryPath> DeliveryPaths::NewPath() {
    return std::shared_ptr<DeliveryPath>(new DeliveryPath(shared_from_this(), limitMs_));
}

bool DeliveryPaths::StartThread(std::function<void()> body) {
    auto thread = std::make_unique<win::Thread>();
    if (!thread->start(std::move(body))) return false;
    std::lock_guard<std::mutex> hold(lock_);
    ReapEnded();
    threads_.push_back(std::move(thread));
    return true;
}

void DeliveryPaths::ReapEnded() {
    const auto ended = [](const std::unique_ptr<win::Thread>& t) { return t->join(0); };
    std::erase_if(threads_, ended);
    std::erase_if(abandonedThreads_, ended);
}

std::size_t DeliveryPaths::Running() {
    // Counted without joining: JoinAll may be waiting on these handles.
    std::lock_guard<std::mutex> hold(lock_);
    const auto running = [](const std::unique_ptr<win::Thread>& t) {
        return WaitForSingleObject(t->handle(), 0) != WAIT_OBJECT_0;
    };
    return static_cast<std::size_t>(std::count_if(threads_.begin(), threads_.end(), running) +
                                    std::count_if(abandonedThreads_.begin(), abandonedThreads_.end(), running));
}

std::size_t DeliveryPaths::JoinAll(DWORD limitMs) {
    std::vector<HANDLE> handles;
    {
        // The handles are copied so that the waits run without lock_. Starting a thread meanwhile
        // would reap ended ones and destroy the objects behind these handles.
        std::lock_guard<std::mutex> hold(lock_);
        ReapEnded();
        for (auto& t : threads_) handles.push_back(t->handle());
    }
    // A delivery may go to this thread's own apartment: the waits pump.
    const ULONGLONG end = GetTickCount64() + limitMs;
    for (HANDLE h : handles) {
        const ULONGLONG now = GetTickCount64();
        // All waits share one deadline: with 2000 ms, if the first thread takes 1500, the second
        // gets 500 and later ones are just polled.
        WaitPumpingMessagesTimeout(h, now < end ? static_cast<DWORD>(end - now) : 0);
    }
    std::lock_guard<std::mutex> hold(lock_);
    ReapEnded();
    const std::size_t left = threads_.size();
    abandoned_ += left;
    // Moved away so that a later JoinAll neither waits for these threads nor counts them twice.
    for (auto& thread : threads_) abandonedThreads_.push_back(std::move(thread));
    threads_.clear();
    return left;
}
