// One-shot worker threads (single-threaded apartments) that carry progress
// reports and page notifications to the frame, and the gate that serialises
// progress reports.
#pragma once

#include <windows.h>
#include <objbase.h>

#include <memory>
#include <vector>

#include "../../platform/win/handles.h"

namespace dtm {

class Worker {
public:
    virtual ~Worker() = default;
    // Runs once on the worker's own thread with the interfaces unmarshalled there.
    virtual HRESULT Execute(IUnknown* frameContainer, IUnknown* dtm) = 0;
};

// The worker threads of one DTM; each runs one job and ends.
class WorkerSet {
public:
    WorkerSet() = default;
    WorkerSet(const WorkerSet&) = delete;
    WorkerSet& operator=(const WorkerSet&) = delete;
    ~WorkerSet();

    // Marshals both interfaces for a new thread that runs the worker once.
    // E_FAIL (or the marshalling error) when an interface is missing or the
    // thread cannot start: the worker then stays with the caller and the
    // marshalled data is released.
    HRESULT Start(std::unique_ptr<Worker>& worker, REFIID frameIid, IUnknown* frame, REFIID dtmIid, IUnknown* dtm);
    // Waits, pumping, for every worker started so far; false when one still
    // runs at the limit (it keeps what it holds until it ends).
    bool JoinAll(DWORD limitMs);
    // Lets the running workers end on their own (each holds what it uses).
    void Forget();
    size_t Running();

private:
    void Reap();

    std::vector<win::UniqueHandle> threads_;
};

// The progress gate: open while no report is under way.
class ProgressGate {
public:
    enum class Entry { Entered, Dropped, Busy };

    ProgressGate() : done_(true, true) {}
    bool valid() const { return done_.valid(); }
    // A skippable report finds the gate closed: Dropped. Otherwise waits,
    // pumping, up to the limit: Busy when it stays closed. Entered closes it.
    Entry Enter(bool skippable, DWORD limitMs);
    // Opens the gate again; every report ends with it, whatever its outcome.
    void Leave() { done_.set(); }
    bool IsOpen() const { return WaitForSingleObject(done_.get(), 0) == WAIT_OBJECT_0; }

private:
    win::Event done_;
};

inline constexpr DWORD kProgressWaitMs = 200;

}  // namespace dtm
