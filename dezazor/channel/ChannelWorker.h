// The channel's worker: a thread in its own apartment with a message queue
// that runs the channel's requests, events and work items, its start and
// stop within limits, and the one decision of which thread runs a channel
// event. What the worker runs belongs to its owner (ChannelWorkerOwner).
#pragma once

#include <windows.h>
#include <oaidl.h>

#include <atomic>
#include <memory>

#include "../../platform/win/handles.h"
#include "../../platform/win/thread.h"
#include "ChannelRequests.h"

// Where a channel event runs.
enum class EventThread {
    // On the thread that hands it in.
    kCaller,
    // On the worker (it touches the connections' callbacks); without a
    // worker there is no connection and the event is over at once.
    kWorkerIfRunning,
    // On the worker (it uses the modem link); refused without a worker.
    kWorkerOnly,
};

// The one decision of which thread runs a channel event.
EventThread ChannelEventThread(ULONG id);

// What the worker runs, and what it asks of its owner around its life.
class ChannelWorkerOwner {
public:
    virtual ~ChannelWorkerOwner() = default;
    // Caller's thread, once the worker's apartment is up: hand over what the
    // worker will use.
    virtual HRESULT PrepareWorker() = 0;
    // Worker: take it and open the channel; true when the channel is ready.
    virtual bool InitialiseOnWorker() = 0;
    // Worker: close the channel (the release before a stop).
    virtual void ReleaseOnWorker() = 0;
    virtual void RunRequest(RequestKind kind, std::unique_ptr<RequestInfo> record) = 0;
    virtual void RunEvent(ULONG id, const VARIANT& value) = 0;
    // Worker, every tickMs while it runs.
    virtual void Tick() = 0;
    // Worker, at its end: before the queue is dropped, each dropped request
    // and event (the value is cleared after), and last.
    virtual void QuitOnWorker() = 0;
    virtual void DropRequest(std::unique_ptr<RequestInfo> record) = 0;
    virtual void DropEvent(ULONG id, const VARIANT& value) = 0;
    virtual void EndOnWorker() = 0;
    // Any thread: a worker past its stop limit is ended sooner.
    virtual void CancelWaits() = 0;
    // Caller's thread, once the worker has ended; stopped says whether it was
    // stopped by its owner (else it had ended on its own or after a cancel).
    virtual void WorkerEnded(bool stopped) = 0;
};

class ChannelWorker {
public:
    explicit ChannelWorker(ChannelWorkerOwner& owner) : owner_(owner) {}
    // The owner ends the worker (Shutdown) before it goes.
    ~ChannelWorker() = default;
    ChannelWorker(const ChannelWorker&) = delete;
    ChannelWorker& operator=(const ChannelWorker&) = delete;

    // Starts the worker and initialises the channel on it; S_OK at once when
    // it runs already. E_FAIL when either does not happen in time.
    HRESULT Start();
    // Posts the release and stops the worker; E_FAIL on the worker itself or
    // when it did not end in time.
    HRESULT Stop();
    // Stop, then one more limit after a cancel; a worker that still runs ends
    // the process, as it would use its freed owner.
    void Shutdown();

    bool Running() const { return thread_.running(); }
    // The period of the owner's Tick; set before Start.
    DWORD tickMs = 250;
    bool OnWorkerThread() const { return thread_.isCurrent(); }

    // Work for the worker thread; an item the worker does not run is destroyed.
    struct WorkItem {
        virtual ~WorkItem() = default;
        virtual void Run() = 0;
    };
    bool PostWork(std::unique_ptr<WorkItem> item);
    // The record is the worker's once posted.
    bool PostRequest(RequestKind kind, RequestInfo* record);
    // Takes the value over (left empty); a value not posted is cleared.
    // E_OUTOFMEMORY or E_UNEXPECTED (no worker) when not posted.
    HRESULT PostEvent(ULONG id, VARIANT* value);

private:
    struct PostedEvent {
        ULONG id = 0;
        VARIANT value;
    };

    void Body(HANDLE started);
    bool StopThread();
    void HandleMessage(const MSG& msg);
    void DiscardQueued();
    bool Post(UINT message, WPARAM wParam, LPARAM lParam);

    ChannelWorkerOwner& owner_;
    win::Thread thread_;
    DWORD threadId_ = 0;
    win::CriticalSection stopLock_;
    win::Event initDone_{true, false};
    std::atomic<bool> initOk_{false};
    std::atomic<bool> apartmentOk_{false};
    std::atomic<bool> quitRequested_{false};
};
