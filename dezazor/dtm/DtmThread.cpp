/*
 * Runs a worker thread that takes messages from a locked queue and hands them to a sink one by
 * one. The queue, sink and events live in Shared, held jointly by DtmThread and the running
 * thread, so either may go first. Start waits until the loop runs, Queue appends and wakes it, and
 * Stop queues an end message and waits. MarshalledInterface holds an interface in a stream that is
 * either read once by Take or released by Discard.
 */
#include "DtmThread.h"

#include "MessagePump.h"
#include "com/Module.h"

namespace dtm {

MessageHandling ClassifyThreadMessage(ULONG id) {
    namespace msg = contract::thread_message;
    if (id < kFirstThreadMessage || id > kLastThreadMessage) return MessageHandling::OutOfRange;
    switch (id) {
    case msg::kIgnored:
        return MessageHandling::Ignored;
    case msg::kCancelTransfer:
    case msg::kAddCyclic:
    case msg::kRemoveCyclic:
    case msg::kChangeCyclic:
    case msg::kCyclicReadDone:
    case msg::kSdaImmediate:
        return MessageHandling::Immediate;
    case msg::kUpload:
    case msg::kDownload:
    case msg::kGoOnline:
    case msg::kGoOffline:
        return MessageHandling::CheckAndQueue;
    default:
        return MessageHandling::Queue;
    }
}

MarshalledInterface& MarshalledInterface::operator=(MarshalledInterface&& o) noexcept {
    // Without this test, assigning to itself would discard the stream that is to be kept.
    if (this != &o) {
        Discard();
        stream_ = o.stream_;
        o.stream_ = nullptr;
    }
    return *this;
}

HRESULT MarshalledInterface::Make(REFIID iid, IUnknown* object, MarshalledInterface& out) {
    out.Discard();
    if (object == nullptr) return S_OK;
    return CoMarshalInterThreadInterfaceInStream(iid, object, &out.stream_);
}

HRESULT MarshalledInterface::Take(REFIID iid, void** out) {
    if (out == nullptr) return E_POINTER;
    *out = nullptr;
    if (stream_ == nullptr) return E_POINTER;
    IStream* stream = stream_;
    // Cleared first, because CoGetInterfaceAndReleaseStream releases the stream even when
    // unmarshalling fails; Discard would otherwise release it again.
    stream_ = nullptr;
    return CoGetInterfaceAndReleaseStream(stream, iid, out);
}

void MarshalledInterface::Discard() noexcept {
    if (stream_ == nullptr) return;
    LARGE_INTEGER zero{};
    // CoReleaseMarshalData reads from the stream's current position, so the stream has to stand at
    // its start.
    stream_->Seek(zero, STREAM_SEEK_SET, nullptr);
    CoReleaseMarshalData(stream_);
    stream_->Release();
    stream_ = nullptr;
}

struct DtmThread::Shared {
    explicit Shared(std::shared_ptr<ThreadMessageSink> s) : sink(std::move(s)) {}

    std::shared_ptr<ThreadMessageSink> sink;
    mutable win::CriticalSection lock;
    std::deque<ThreadMessage> queue;
    win::Event wake{false, false};
    win::Event started{true, false};

    void Loop() {
        HRESULT init = CoInitializeEx(nullptr, COINIT_MULTITHREADED);
        started.set();
        for (;;) {
            ThreadMessage message;
            bool got = false;
            {
                win::Hold<win::CriticalSection> hold(lock);
                if (!queue.empty()) {
                    message = std::move(queue.front());
                    queue.pop_front();
                    got = true;
                }
            }
            // A message queued between the check and the wait has set wake, so the wait ends at
            // once.
            if (!got) {
                // The owner always queues the end message; the limit only bounds the wait.
                WaitForSingleObject(wake.get(), 1000);
                continue;
            }
            if (message.id == kEndThreadMessage) break;
            try {
                sink->DispatchThreadMessage(message);
            } catch (...) {
            }
        }
        // Done before CoUninitialize, since dropped messages may release marshalled interfaces,
        // which needs COM.
        DropQueued();
        try {
            sink->ThreadEnding();
        } catch (...) {
        }
        if (SUCCEEDED(init)) CoUninitialize();
    }

    // Takes the queue out under the lock and releases what it carries outside it.
    void DropQueued() {
        std::deque<ThreadMessage> dropped;
        {
            win::Hold<win::CriticalSection> hold(lock);
            dropped.swap(queue);
        }
        dropped.clear();
    }
};

namespace {

DWORD WINAPI ThreadEntry(LPVOID p) {
    {
        // The inner block gives up this thread's hold on the shared state before the module is
        // unlocked, so destructors that run here still find their code loaded.
        std::unique_ptr<std::shared_ptr<DtmThread::Shared>> shared(
            static_cast<std::shared_ptr<DtmThread::Shared>*>(p));
        (*shared)->Loop();
    }
    // Taken by Start: the module stays loaded while the thread runs, also
    // when its owner stopped waiting for it.
    com::Module::Get().Unlock();
    return 0;
}

}  // namespace

DtmThread::DtmThread(std::shared_ptr<ThreadMessageSink> sink) : shared_(std::make_shared<Shared>(std::move(sink))) {}

DtmThread::~DtmThread() { Stop(kThreadStopWaitMs); }

bool DtmThread::Start(DWORD limitMs) {
    if (thread_) return true;
    if (!shared_->wake.valid() || !shared_->started.valid()) return false;
    // A stop in time leaves the same Shared in use, with started still set from the last run.
    shared_->started.reset();
    auto* param = new std::shared_ptr<Shared>(shared_);
    DWORD id = 0;
    // Locked before the thread exists, because the thread unlocks at its end and may finish before
    // CreateThread returns.
    com::Module::Get().Lock();
    HANDLE h = CreateThread(nullptr, 0, &ThreadEntry, param, 0, &id);
    if (h == nullptr) {
        com::Module::Get().Unlock();
        delete param;
        return false;
    }
    thread_.reset(h);
    threadId_ = id;
    if (!WaitPumpingMessagesTimeout(shared_->started.get(), limitMs)) {
        Stop(limitMs);
        return false;
    }
    return true;
}

HRESULT DtmThread::Queue(ThreadMessage&& message) {
    try {
        win::Hold<win::CriticalSection> hold(shared_->lock);
        shared_->queue.push_back(std::move(message));
    } catch (const std::bad_alloc&) {
        return E_OUTOFMEMORY;
    }
    shared_->wake.set();
    return S_OK;
}

bool DtmThread::Stop(DWORD limitMs) {
    if (!thread_) return true;
    // The end message goes behind those already queued, which still run; DropQueued takes care of
    // what arrives after it. If it cannot be queued, thread_ is kept and Running stays true.
    if (FAILED(Queue(ThreadMessage(kEndThreadMessage, com::Variant())))) return false;
    bool ended = WaitPumpingMessagesTimeout(thread_.get(), limitMs);
    if (!ended) {
        // The thread keeps its shared state (queue and sink) until it ends;
        // a fresh state serves a later start.
        shared_ = std::make_shared<Shared>(shared_->sink);
    }
    // The handle is closed in both cases, so Running is false even while a thread that overran the
    // limit is still working.
    thread_.reset();
    threadId_ = 0;
    return ended;
}

size_t DtmThread::Pending() const {
    win::Hold<win::CriticalSection> hold(shared_->lock);
    return shared_->queue.size();
}

}  // namespace dtm
