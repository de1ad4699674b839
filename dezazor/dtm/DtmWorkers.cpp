/*
 * Runs each job on a thread of its own and hands it the frame and the DTM across apartments. Start
 * marshals both interfaces on the caller's thread, and WorkerEntry unmarshals them on the new one,
 * runs the job and cleans up. WorkerSet keeps only the thread handles, which Reap drops once their
 * threads have ended. ProgressGate is separate: an event that is set while no report is under way.
 */
#include "DtmWorkers.h"

#include <algorithm>

#include "DtmThread.h"
#include "MessagePump.h"
#include "com/Module.h"

namespace dtm {

namespace {

// Owned by Start until CreateThread succeeds, then by WorkerEntry, which deletes it.
struct WorkerStart {
    MarshalledInterface frame;
    MarshalledInterface dtm;
    std::unique_ptr<Worker> worker;
};

DWORD WINAPI WorkerEntry(LPVOID p) {
    std::unique_ptr<WorkerStart> start(static_cast<WorkerStart*>(p));
    HRESULT init = CoInitialize(nullptr);
    {
        IUnknown* frame = nullptr;
        IUnknown* dtm = nullptr;
        start->frame.Take(IID_IUnknown, reinterpret_cast<void**>(&frame));
        start->dtm.Take(IID_IUnknown, reinterpret_cast<void**>(&dtm));
        if (frame != nullptr && dtm != nullptr) {
            // An exception that left the thread function would end the whole process.
            try {
                start->worker->Execute(frame, dtm);
            } catch (...) {
            }
        }
        // The worker and both interface pointers belong to this apartment, so they go before
        // CoUninitialize closes it.
        start->worker.reset();
        if (frame) frame->Release();
        if (dtm) dtm->Release();
    }
    start.reset();
    if (SUCCEEDED(init)) CoUninitialize();
    com::Module::Get().Unlock();  // taken by Start
    return 0;
}

}  // namespace

WorkerSet::~WorkerSet() { JoinAll(60000); }

HRESULT WorkerSet::Start(std::unique_ptr<Worker>& worker, REFIID frameIid, IUnknown* frame, REFIID dtmIid,
                         IUnknown* dtm) {
    if (!worker || frame == nullptr || dtm == nullptr) return E_FAIL;
    Reap();
    auto start = std::make_unique<WorkerStart>();
    // Each side is marshalled as the interface the worker is to use, then
    // unmarshalled as IUnknown on the worker's thread.
    IUnknown* typed = nullptr;
    if (FAILED(frame->QueryInterface(frameIid, reinterpret_cast<void**>(&typed))) || typed == nullptr) return E_FAIL;
    HRESULT hr = MarshalledInterface::Make(IID_IUnknown, typed, start->frame);
    typed->Release();
    if (FAILED(hr)) return hr;
    typed = nullptr;
    if (FAILED(dtm->QueryInterface(dtmIid, reinterpret_cast<void**>(&typed))) || typed == nullptr) return E_FAIL;
    hr = MarshalledInterface::Make(IID_IUnknown, typed, start->dtm);
    typed->Release();
    if (FAILED(hr)) return hr;
    try {
        // Room for the handle is made before the thread exists, so emplace_back cannot fail
        // afterwards and lose it. The worker has not been moved yet, so it stays with the caller
        // on this failure.
        threads_.reserve(threads_.size() + 1);
    } catch (const std::bad_alloc&) {
        return E_OUTOFMEMORY;
    }
    start->worker = std::move(worker);
    // The module stays loaded while the worker runs.
    com::Module::Get().Lock();
    HANDLE h = CreateThread(nullptr, 0, &WorkerEntry, start.get(), 0, nullptr);
    if (h == nullptr) {
        com::Module::Get().Unlock();
        worker = std::move(start->worker);
        return E_FAIL;  // the marshalled data goes with start
    }
    // The thread may already have deleted the block here; release only gives up the pointer and
    // does not touch it.
    start.release();
    threads_.emplace_back(h);
    return S_OK;
}

void WorkerSet::Reap() {
    threads_.erase(std::remove_if(threads_.begin(), threads_.end(),
                                  [](const win::UniqueHandle& h) {
                                      return WaitForSingleObject(h.get(), 0) == WAIT_OBJECT_0;
                                  }),
                   threads_.end());
}

bool WorkerSet::JoinAll(DWORD limitMs) {
    // The wait pumps, so a call that arrives meanwhile may start or reap
    // workers: each round takes a copy of one handle and looks again.
    const ULONGLONG start = GetTickCount64();
    for (;;) {
        Reap();
        if (threads_.empty()) return true;
        ULONGLONG spent = GetTickCount64() - start;
        if (spent >= limitMs) return false;
        HANDLE copy = nullptr;
        if (!DuplicateHandle(GetCurrentProcess(), threads_.front().get(), GetCurrentProcess(), &copy, SYNCHRONIZE,
                             FALSE, 0))
            return false;
        win::UniqueHandle waiting(copy);
        // Only the rest of the limit is waited: with 60000 and 45000 spent, at most 15000 ms. The
        // result is not needed, since the next round checks the handles and the time again.
        WaitPumpingMessagesTimeout(waiting.get(), static_cast<DWORD>(limitMs - spent));
    }
}

// Dropping the handles does not stop the threads, but a later JoinAll no longer waits for them.
void WorkerSet::Forget() { threads_.clear(); }

size_t WorkerSet::Running() {
    Reap();
    return threads_.size();
}

ProgressGate::Entry ProgressGate::Enter(bool skippable, DWORD limitMs) {
    if (skippable && !IsOpen()) return Entry::Dropped;
    if (!IsOpen() && !WaitPumpingMessagesTimeout(done_.get(), limitMs)) return Entry::Busy;
    // The caller that gets Entered must call Leave, or later skippable reports are dropped and the
    // others end as Busy.
    done_.reset();
    return Entry::Entered;
}

}  // namespace dtm
