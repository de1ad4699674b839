/*
 * Runs a thread with its own COM apartment and message queue, and hands what arrives there to the
 * owner. Start goes in two steps: the thread reports its apartment, then the owner prepares on the
 * caller's thread and initialises on the worker through a posted message. Requests, events and
 * work items travel as raw pointers in messages, so ownership passes with a successful post, and
 * HandleMessage or DiscardQueued takes it back. Stopping posts a quit, waits, cancels the owner's
 * waits and tries once more; the leftover queue is dropped on the worker before its apartment
 * closes.
 */
#include "ChannelWorker.h"

#include <cstdlib>
#include <new>

#include "../contract/DtmChannelContract.h"
#include "MessagePump.h"

namespace {

// Thread messages of the worker.
constexpr UINT kMsgRequest = 1124;
constexpr UINT kMsgInitialise = 1125;
constexpr UINT kMsgIgnored = 1127;
constexpr UINT kMsgRelease = 1128;
constexpr UINT kMsgChannelEvent = 1129;
// DiscardQueued drains 1124 to 1129 as one range and 1130 on its own; a new message that carries a
// pointer needs a place there too.
constexpr UINT kMsgWork = 1130;

constexpr DWORD kStartLimitMs = 10000;
constexpr DWORD kInitLimitMs = 120000;
// With the limit after a cancel, StopThread can take 60 + 10 = 70 seconds before it gives up.
constexpr DWORD kStopLimitMs = 60000;
constexpr DWORD kStopAfterCancelMs = 10000;

// The worker still runs in the channel after every limit: nothing it may
// touch can be freed, so the process ends with a report.
[[noreturn]] void WorkerOutlivedItsOwner() {
    OutputDebugStringW(L"HART channel: the worker did not end; the process is ended.\n");
    std::abort();
}

}  // namespace

EventThread ChannelEventThread(ULONG id) {
    namespace e = contract::channel_event;
    switch (id) {
        case e::kModemLost:
        case e::kBurstFrame:
        case e::kAbortAll:
        case e::kRemoveConnection:
            return EventThread::kWorkerIfRunning;
        case e::kStartScan:
        case e::kChannelScan:
        case e::kChildren:
            return EventThread::kWorkerOnly;
        default:
            return EventThread::kCaller;
    }
}

HRESULT ChannelWorker::Start() {
    if (thread_.running()) {
        // A worker that ended on its own still counts as running until it is joined; the zero wait
        // tells the two apart.
        if (WaitForSingleObject(thread_.handle(), 0) != WAIT_OBJECT_0) return S_OK;
        thread_.join(0);  // it ended on its own
        owner_.WorkerEnded(false);
    }
    win::Event started(true, false);
    if (!started.valid()) return E_FAIL;
    apartmentOk_ = false;
    quitRequested_ = false;
    const HANDLE startedHandle = started.get();
    if (!thread_.start([this, startedHandle] { Body(startedHandle); })) return E_FAIL;
    threadId_ = GetThreadId(thread_.handle());
    if (!WaitPumpingMessagesTimeout(started.get(), kStartLimitMs) || !apartmentOk_) {
        StopThread();
        return E_FAIL;
    }
    if (FAILED(owner_.PrepareWorker())) {
        StopThread();
        return E_FAIL;
    }
    // Cleared before the post, so that the wait cannot see the result of an earlier start.
    initDone_.reset();
    initOk_ = false;
    if (!Post(kMsgInitialise, 0, 0) || !WaitPumpingMessagesTimeout(initDone_.get(), kInitLimitMs) || !initOk_) {
        StopThread();
        return E_FAIL;
    }
    return S_OK;
}

bool ChannelWorker::StopThread() {
    if (!thread_.running()) return true;
    // The worker cannot wait for its own end.
    if (thread_.isCurrent()) return false;
    // The flag backs up WM_QUIT: if a nested message loop takes the quit, Body still leaves once
    // its queue is empty.
    quitRequested_ = true;
    PostThreadMessageA(threadId_, WM_QUIT, 0, 0);
    if (!WaitPumpingMessagesTimeout(thread_.handle(), kStopLimitMs)) {
        // A request waiting for the modem ends now.
        owner_.CancelWaits();
        PostThreadMessageA(threadId_, WM_QUIT, 0, 0);
        if (!WaitPumpingMessagesTimeout(thread_.handle(), kStopAfterCancelMs)) return false;
    }
    thread_.join(0);
    threadId_ = 0;
    owner_.WorkerEnded(true);
    return true;
}

HRESULT ChannelWorker::Stop() {
    if (!thread_.running()) return S_OK;
    if (thread_.isCurrent()) return E_FAIL;
    // Two stopping threads go one after the other; the second finds no thread in StopThread and
    // succeeds.
    win::Hold<win::CriticalSection> hold(stopLock_);
    Post(kMsgRelease, 0, 0);
    return StopThread() ? S_OK : E_FAIL;
}

void ChannelWorker::Shutdown() {
    Stop();
    // A worker that did not stop in time gets one more limit: it uses its owner.
    if (thread_.running()) {
        owner_.CancelWaits();
        if (!thread_.join(kStopAfterCancelMs)) WorkerOutlivedItsOwner();
    }
    // After an orderly stop the owner hears WorkerEnded twice, first with true from StopThread and
    // then with false here, so it must bear the repeat.
    if (!thread_.running()) owner_.WorkerEnded(false);
}

bool ChannelWorker::Post(UINT message, WPARAM wParam, LPARAM lParam) {
    if (!thread_.running() || threadId_ == 0) return false;
    return PostThreadMessageA(threadId_, message, wParam, lParam) != FALSE;
}

bool ChannelWorker::PostWork(std::unique_ptr<WorkItem> item) {
    if (!item) return false;
    if (!Post(kMsgWork, 0, reinterpret_cast<LPARAM>(item.get()))) return false;
    // Given up after the post succeeded; until then a failure destroys the item here.
    item.release();
    return true;
}

bool ChannelWorker::PostRequest(RequestKind kind, RequestInfo* record) {
    return Post(kMsgRequest, static_cast<WPARAM>(kind), reinterpret_cast<LPARAM>(record));
}

HRESULT ChannelWorker::PostEvent(ULONG id, VARIANT* value) {
    auto* event = new (std::nothrow) PostedEvent;
    if (event == nullptr) {
        VariantClear(value);
        return E_OUTOFMEMORY;
    }
    event->id = id;
    event->value = *value;  // taken over
    // The copy above was bitwise, so the caller's variant is emptied to leave one owner of its
    // contents.
    VariantInit(value);
    if (!Post(kMsgChannelEvent, 0, reinterpret_cast<LPARAM>(event))) {
        VariantClear(&event->value);
        delete event;
        return E_UNEXPECTED;
    }
    return S_OK;
}

void ChannelWorker::Body(HANDLE started) {
    const HRESULT co = CoInitialize(nullptr);
    MSG msg;
    // This peek creates the thread's message queue; without it a message posted right after the
    // started event could be lost.
    PeekMessageA(&msg, nullptr, WM_USER, WM_USER, PM_NOREMOVE);
    apartmentOk_ = SUCCEEDED(co);
    SetEvent(started);
    if (FAILED(co)) return;
    const UINT_PTR timer = SetTimer(nullptr, 0, tickMs, nullptr);
    // Once a quit is requested, the peek keeps GetMessageA from blocking on an empty queue.
    while (!quitRequested_ || PeekMessageA(&msg, nullptr, 0, 0, PM_NOREMOVE)) {
        const BOOL got = GetMessageA(&msg, nullptr, 0, 0);
        if (got <= 0) break;
        try {
            HandleMessage(msg);
        } catch (...) {
        }
    }
    try {
        owner_.QuitOnWorker();
        DiscardQueued();
        owner_.EndOnWorker();
    } catch (...) {
    }
    if (timer != 0) KillTimer(nullptr, timer);
    CoUninitialize();
}

void ChannelWorker::DiscardQueued() {
    MSG msg;
    while (PeekMessageA(&msg, nullptr, kMsgRequest, kMsgChannelEvent, PM_REMOVE)) {
        if (msg.message == kMsgRequest) {
            std::unique_ptr<RequestInfo> record(reinterpret_cast<RequestInfo*>(msg.lParam));
            if (record) owner_.DropRequest(std::move(record));
        } else if (msg.message == kMsgChannelEvent) {
            std::unique_ptr<PostedEvent> event(reinterpret_cast<PostedEvent*>(msg.lParam));
            if (!event) continue;
            owner_.DropEvent(event->id, event->value);
            VariantClear(&event->value);
        }
    }
    while (PeekMessageA(&msg, nullptr, kMsgWork, kMsgWork, PM_REMOVE)) {
        // The item is destroyed unrun as it leaves scope.
        std::unique_ptr<WorkItem> item(reinterpret_cast<WorkItem*>(msg.lParam));
    }
}

void ChannelWorker::HandleMessage(const MSG& msg) {
    switch (msg.message) {
        case kMsgRequest: {
            std::unique_ptr<RequestInfo> record(reinterpret_cast<RequestInfo*>(msg.lParam));
            if (record) owner_.RunRequest(static_cast<RequestKind>(msg.wParam), std::move(record));
            return;
        }
        case kMsgInitialise:
            initOk_ = false;
            initOk_ = owner_.InitialiseOnWorker();
            // Set after initOk_ is written, since Start reads the flag as soon as this wait ends.
            initDone_.set();
            return;
        case kMsgWork: {
            std::unique_ptr<WorkItem> item(reinterpret_cast<WorkItem*>(msg.lParam));
            if (item) item->Run();
            return;
        }
        case kMsgIgnored:
            return;
        case WM_TIMER:
            if (msg.hwnd == nullptr) owner_.Tick();
            return;
        case kMsgRelease:
            owner_.ReleaseOnWorker();
            return;
        case kMsgChannelEvent: {
            std::unique_ptr<PostedEvent> event(reinterpret_cast<PostedEvent*>(msg.lParam));
            if (!event) return;
            owner_.RunEvent(event->id, event->value);
            VariantClear(&event->value);
            return;
        }
        default:
            // Window messages, among them those COM uses to deliver calls into this apartment,
            // must be dispatched.
            DispatchMessageA(&msg);
    }
}
