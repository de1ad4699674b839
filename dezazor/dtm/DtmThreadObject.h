// The DTM's thread object: the messages that callers hand the DTM thread,
// their handling on the caller's thread and on the DTM thread, the worker
// threads, and the state timer with the cyclic parameter refresh. It reaches
// its DTM only through the DTM's own interfaces.
#pragma once

#include <windows.h>
#include <objbase.h>

#include <memory>
#include <string>
#include <vector>

#include "../../platform/com/Bstr.h"
#include "../../platform/com/ComPtr.h"
#include "../../platform/com/Variant.h"
#include "DtmThread.h"
#include "DtmTimers.h"
#include "DtmWorkers.h"
#include "qxFdtInterfaces.h"

namespace dtm {

class DtmThreadSide;

class DtmThreadObject : public TimerTarget {
public:
    DtmThreadObject();
    DtmThreadObject(const DtmThreadObject&) = delete;
    DtmThreadObject& operator=(const DtmThreadObject&) = delete;
    ~DtmThreadObject() override;

    // Starts the thread and hands it the DTM (message 1); true when it runs.
    bool StartDtmThread(IUnknown* ownUnknown);
    // Stops the timer, drops both DTM references and waits for the thread.
    bool StopDtmThread();
    // For a DTM going without the release step: the thread and the workers
    // are told to end and end on their own; nothing waits for them (the last
    // reference may come from one of them).
    void Abandon();
    bool Running() const { return thread_.Running(); }
    DWORD ThreadId() const { return thread_.ThreadId(); }

    // Marshals the interface (or none) for the thread and runs the message.
    HRESULT PostThreadRequest(ULONG id, IUnknown* object);
    // OnThreadMessage: handled here first, then queued as the id asks.
    HRESULT ExecuteThreadMessage(ULONG id, const VARIANT& value, std::shared_ptr<win::Event> done = {});

    // The state timer (ms; 0 stops it).
    HRESULT SetTimerInterval(const VARIANT& ms);
    void SetTimerInterval(ULONG ms) { timer_.SetInterval(ms); }
    ULONG TimerInterval() const { return timer_.Interval(); }

    // Workers, started from the DTM object's apartment.
    HRESULT ShowProgress(IUnknown* frameEvents, IUnknown* ownUnknown, BSTR text, short percent, short flags);
    HRESULT StartActiveXMessage(IUnknown* frameEvents, IUnknown* ownUnknown, ULONG code);
    bool JoinWorkers(DWORD limitMs) { return workers_.JoinAll(limitMs); }
    size_t RunningWorkers() { return workers_.Running(); }

    // The clients of the cyclic refresh (pages by key).
    HRESULT SetCyclicParameters(const std::wstring& key, const std::vector<PeriodRequest>& list);
    const CyclicSchedule& Schedule() const { return schedule_; }

    // TimerTarget
    void OnTimer(ULONG elapsedMs) override;

private:
    HRESULT ExecuteThreadMessageCore(ThreadMessage&& message);
    // Queues the message with the DTM marshalled for the thread.
    HRESULT QueueWithDtm(ThreadMessage&& message);
    HRESULT RunCyclicMessage(ULONG id, const VARIANT& value);

    std::shared_ptr<DtmThreadSide> side_;
    DtmThread thread_;
    // The DTM that owns this object (no reference: the thread must not keep
    // its DTM alive).
    IqxFdtBaseDTM* callerDtm_ = nullptr;
    CyclicSchedule schedule_;
    CyclicClients clients_;
    DtmTimer timer_;
    WorkerSet workers_;
    std::shared_ptr<ProgressGate> progress_;
};

}  // namespace dtm
