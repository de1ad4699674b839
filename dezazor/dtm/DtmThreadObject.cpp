/*
 * Passes numbered messages from a DTM's callers to its own thread and runs them there against the
 * DTM and its frame. ExecuteThreadMessageCore sorts them by id: some are handled at once on the
 * caller's thread, others are queued, a few of them after a check. DtmThreadSide works on the DTM
 * thread; it keeps the frame between messages but gets the DTM afresh with each one. Both sides
 * share the transfer texts under transferLock_. StartDtmThread also records the DTM pointer that
 * queued messages carry. Progress reports and page messages go to workers, and a timer starts the
 * cyclic reads.
 */
#include "DtmThreadObject.h"

#include "../../platform/com/ComGuard.h"
#include "../../platform/com/VariantChange.h"
#include "../contract/DtmChannelContract.h"
#include "DtmStates.h"
#include "FdtRecords.h"
#include "SParamUpdateInfo.h"
#include "TranslationCore.h"

namespace dtm {

using com::Bstr;
using com::ComPtr;
using com::ToText;
using com::Variant;
namespace msg = contract::thread_message;

namespace {

HRESULT ToUI4(const VARIANT& v, ULONG* out) {
    Variant converted;
    HRESULT hr = com::ChangeType(&converted, &v, 0, VT_UI4);
    if (FAILED(hr)) return hr;
    *out = converted.ulVal;
    return S_OK;
}

}  // namespace

// What the DTM thread holds and does; shared with the caller's side only
// through the transfer request under its lock.
class DtmThreadSide : public ThreadMessageSink {
public:
    void DispatchThreadMessage(ThreadMessage& m) override {
        // Each message brings the DTM with it; the thread holds it no longer
        // than the message runs, so a DTM that its frame drops can go.
        TakeDtm(m);
        // A destructor, so that the DTM is released also when a handler throws and Loop swallows
        // the exception.
        struct Drop {
            ComPtr<IqxFdtBaseDTM>& dtm;
            ~Drop() { dtm = nullptr; }
        } drop{dtm_};
        switch (m.id) {
        case msg::kTakeFrame:
            TakeFrame(m);
            break;
        case msg::kUpload:
        case msg::kDownload:
            RunTransfer(m.id == msg::kUpload);
            break;
        case msg::kGoOnline:
            GoOnline();
            // Set whether or not the start went well, so a waiter has to read the DTM's state to
            // learn the outcome.
            if (m.done) m.done->set();
            break;
        case msg::kGoOffline:
            GoOffline();
            break;
        case msg::kFunctionsChanged:
            // States 7 to 12; in an earlier state the notice is dropped without an error.
            if (StateWithin(kStateInitialized, kStateOnline)) CallWithTag([&](BSTR tag) { return events_->OnFunctionChanged(tag); });
            break;
        case msg::kPreparedToRelease:
            CallWithTag([&](BSTR tag) { return events_->OnPreparedToRelease(tag); });
            break;
        case msg::kPreparedToReleaseCommunication:
            CallWithTag([&](BSTR tag) { return events_->OnPreparedToReleaseCommunication(tag); });
            break;
        case msg::kParameterChanged:
            if (StateWithin(kStateInitialized, kStateOnline))
                CallWithText(m, [&](BSTR tag, BSTR text) { return events_->OnParameterChanged(tag, text); });
            break;
        case msg::kErrorMessage:
            CallWithText(m, [&](BSTR tag, BSTR text) { return events_->OnErrorMessage(tag, text); });
            break;
        case msg::kDtmMessage:
            CallWithText(m, [&](BSTR tag, BSTR text) { return events_->OnDtmMessage(tag, text); });
            break;
        case msg::kOnlineStateChanged: {
            ULONG online = 0;
            if (FAILED(ToUI4(m.value, &online))) break;
            CallWithTag([&](BSTR tag) {
                return events_->OnOnlineStateChanged(tag, online != 0 ? VARIANT_TRUE : VARIANT_FALSE);
            });
            break;
        }
        case msg::kActiveXNotification: {
            Bstr text;
            if (events_ && SUCCEEDED(ToText(m.value, text))) events_->OnActiveXNotification(text);
            break;
        }
        case msg::kSdaItemList:
        case msg::kSdaRead:
        case msg::kSdaWrite:
            RunSda(m);
            break;
        case msg::kEnteredInitialized:
        case msg::kEnteredConfigured:
        case msg::kEnteredCommunicationSet:
        case msg::kEnteredOnline:
        case msg::kEnteredPreparedToDelete: {
            ComPtr<IqxFdtDtmEvents> own;
            if (dtm_ && SUCCEEDED(own.QueryFrom(dtm_.get())) && own)
                own->OnDtmEvent(Variant(contract::PageStateEvent(m.id)), m.value);
            break;
        }
        case msg::kStateTransition: {
            ComPtr<IFdtStateTransitionEvents> sink;
            Bstr text;
            if (!frame_ || FAILED(sink.QueryFrom(frame_.get())) || !sink || FAILED(ToText(m.value, text))) break;
            Bstr tag;
            if (dtm_ && SUCCEEDED(dtm_->GetSystemTag(tag.Out()))) sink->OnStateTransition(tag, text);
            break;
        }
        default:
            break;
        }
    }

    void ThreadEnding() override {
        events_ = nullptr;
        frame_ = nullptr;
        dtm_ = nullptr;
    }

    // The running transfer, shared with the caller's side.
    bool TransferRunning() {
        win::Hold<win::CriticalSection> hold(transferLock_);
        // A non-empty requester is the mark of a running transfer. request_ plays no part in it
        // and may keep the text of an earlier one.
        return !requester_.IsEmpty();
    }
    void BeginTransfer(Bstr requester, Bstr request) {
        win::Hold<win::CriticalSection> hold(transferLock_);
        requester_ = std::move(requester);
        request_ = std::move(request);
    }
    void ClearRequester() {
        win::Hold<win::CriticalSection> hold(transferLock_);
        requester_.Reset();
    }
    // Cancels the running transfer when the text names its requester.
    HRESULT Cancel(BSTR requester, IqxFdtParameterHandler4* handler) {
        // The lock is held across AbortTransfer, so that RunTransfer cannot take the requester
        // between the comparison and the reset. After the reset RunTransfer finds no requester and
        // reports no result to the frame.
        win::Hold<win::CriticalSection> hold(transferLock_);
        if (requester_.IsEmpty() || VarBstrCmp(requester_, requester, LOCALE_USER_DEFAULT, 0) != VARCMP_EQ)
            return S_OK;
        VARIANT_BOOL aborted = VARIANT_FALSE;
        if (SUCCEEDED(handler->AbortTransfer(&aborted)) && aborted == VARIANT_TRUE) requester_.Reset();
        return S_OK;
    }

private:
    void TakeDtm(ThreadMessage& m) {
        // When there is nothing to unmarshal or it fails, dtm_ stays null, and the handlers test
        // for that.
        dtm_ = nullptr;
        if (m.dtm.empty()) return;
        ComPtr<IUnknown> unknown;
        if (FAILED(m.dtm.Take(IID_IUnknown, unknown.OutVoid())) || !unknown) return;
        dtm_.QueryFrom(unknown.get());
    }

    void TakeFrame(ThreadMessage& m) {
        // The old frame goes first, so a message without an object is the way to detach it.
        events_ = nullptr;
        frame_ = nullptr;
        if (m.object.empty()) return;
        ComPtr<IUnknown> unknown;
        if (FAILED(m.object.Take(IID_IUnknown, unknown.OutVoid())) || !unknown) return;
        frame_.QueryFrom(unknown.get());
        events_.QueryFrom(unknown.get());
    }

    bool StateWithin(long low, long high) {
        LONG state = 0;
        return dtm_ && SUCCEEDED(dtm_->GetDtmState(&state)) && state >= low && state <= high;
    }

    template <class F>
    HRESULT CallWithTag(F call) {
        // Both the frame and the DTM are needed, as the tag that tells the frame which DTM is
        // calling is read from the DTM for each call.
        if (!events_ || !dtm_) return E_FAIL;
        Bstr tag;
        HRESULT hr = dtm_->GetSystemTag(tag.Out());
        if (FAILED(hr)) return hr;
        return call(tag.get());
    }

    template <class F>
    HRESULT CallWithText(ThreadMessage& m, F call) {
        Bstr text;
        HRESULT hr = ToText(m.value, text);
        if (FAILED(hr)) return hr;
        return CallWithTag([&](BSTR tag) { return call(tag, text.get()); });
    }

    void GoOnline() {
        LONG state = 0;
        // ExecuteThreadMessageCore set state 10 before queueing; if it has changed since, the
        // request is out of date and is dropped.
        if (!dtm_ || FAILED(dtm_->GetDtmState(&state)) || state != kStateGoingOnline) return;
        ComPtr<OnlineStateControl> control;
        // The control is optional. A DTM without it goes ahead, while a refusal or a failed call
        // leads back to state 9.
        if (SUCCEEDED(control.QueryFrom(dtm_.get())) && control) {
            VARIANT_BOOL allowed = VARIANT_FALSE;
            if (FAILED(control->CanGoOnline(&allowed)) || allowed != VARIANT_TRUE) {
                dtm_->SetDtmState(kStateCommunicationSet);
                return;
            }
        }
        ComPtr<IqxFdtChannelContainer4> channels;
        HRESULT hr = channels.QueryFrom(dtm_.get());
        if (SUCCEEDED(hr) && channels) hr = channels->StartChannels();
        // After a good start this method leaves the state alone; the move from 10 to 12 belongs to
        // the channel's own report that it runs.
        if (FAILED(hr) || !channels) dtm_->SetDtmState(kStateCommunicationSet);
    }

    void GoOffline() {
        LONG state = 0;
        if (!dtm_ || FAILED(dtm_->GetDtmState(&state)) || state != kStateGoingOffline) return;
        ComPtr<OnlineStateControl> control;
        VARIANT_BOOL done = VARIANT_FALSE;
        // A failing BeforeGoOffline keeps the DTM online: 11 goes back to 12 and the channels are
        // not asked.
        if (SUCCEEDED(control.QueryFrom(dtm_.get())) && control && FAILED(control->BeforeGoOffline(&done))) {
            dtm_->SetDtmState(kStateOnline);
            return;
        }
        ComPtr<IqxFdtChannelContainer4> channels;
        VARIANT_BOOL ok = VARIANT_FALSE;
        HRESULT hr = channels.QueryFrom(dtm_.get());
        if (SUCCEEDED(hr) && channels) hr = channels->PrepareChannelsToRelease(&ok);
        // State 9 needs the channels' consent as well as a success code; otherwise the DTM returns
        // to 12.
        dtm_->SetDtmState(SUCCEEDED(hr) && channels && ok == VARIANT_TRUE ? kStateCommunicationSet : kStateOnline);
    }

    void RunTransfer(bool upload) {
        if (!events_) return;
        Bstr request;
        {
            win::Hold<win::CriticalSection> hold(transferLock_);
            // Copied, so the lock is free during the transfer and a cancel can get in.
            request = request_;
        }
        VARIANT_BOOL ok = VARIANT_FALSE;
        HRESULT hr = E_FAIL;
        ComPtr<IqxFdtParameterHandler4> handler;
        if (dtm_ && SUCCEEDED(handler.QueryFrom(dtm_.get())) && handler)
            hr = upload ? handler->UploadParameters(request, &ok) : handler->DownloadParameters(request, &ok);
        const bool success = SUCCEEDED(hr) && ok == VARIANT_TRUE;
        // The requester is taken under the lock and the frame called outside it,
        // so that a cancel arriving meanwhile cannot block on the lock.
        Bstr requester;
        {
            win::Hold<win::CriticalSection> hold(transferLock_);
            requester = std::move(requester_);
            requester_.Reset();
        }
        // Empty when Cancel has reset it meanwhile: the frame then gets neither an error text nor
        // a finish notice.
        if (requester.IsEmpty()) return;
        if (!success) {
            Bstr text;
            ComPtr<IqxFdtTranslation> translation;
            if (dtm_) translation.QueryFrom(dtm_.get());
            qxtr::TransferFailedText(translation.get(), upload, text.Out());
            CallWithTag([&](BSTR tag) { return events_->OnErrorMessage(tag, text); });
        }
        const VARIANT_BOOL result = success ? VARIANT_TRUE : VARIANT_FALSE;
        if (upload) events_->OnUploadFinished(requester, result);
        else events_->OnDownloadFinished(requester, result);
    }

    void RunSda(ThreadMessage& m) {
        ComPtr<IqxSdaHandler> sda;
        if (!dtm_ || FAILED(sda.QueryFrom(dtm_.get())) || !sda) return;
        if (m.id == msg::kSdaItemList) {
            Bstr text;
            if (SUCCEEDED(ToText(m.value, text))) sda->SdaItemListRequest(text);
        } else if (m.id == msg::kSdaRead) {
            sda->SdaReadRequest(m.value);
        } else {
            sda->SdaWriteRequest(m.value);
        }
    }

    ComPtr<IqxFdtBaseDTM> dtm_;
    ComPtr<IFdtContainer> frame_;
    ComPtr<IFdtFrameEvents> events_;
    win::CriticalSection transferLock_;
    Bstr requester_;
    Bstr request_;
};

namespace {

// A progress report to the frame; the gate opens again whatever the outcome.
class ProgressWorker : public Worker {
public:
    // Takes its own copy of the text, because the worker may run after the caller's string is
    // freed.
    ProgressWorker(BSTR text, short percent, short flags, std::shared_ptr<ProgressGate> gate)
        : text_(Bstr::CopyOf(text)), percent_(percent), flags_(flags), gate_(std::move(gate)) {}
    HRESULT Execute(IUnknown* frame, IUnknown* dtm) override {
        // Opens the gate on each way out of Execute, exceptions included. gate_ is shared, so it
        // is still there if the object that started the worker has gone.
        struct Open {
            ProgressGate& gate;
            ~Open() { gate.Leave(); }
        } open{*gate_};
        ComPtr<IqxFdtBaseDTM> base;
        ComPtr<IFdtFrameEvents> events;
        if (FAILED(base.QueryFrom(dtm)) || !base || FAILED(events.QueryFrom(frame)) || !events) return E_FAIL;
        Bstr tag;
        HRESULT hr = base->GetSystemTag(tag.Out());
        if (FAILED(hr)) return hr;
        return events->OnProgress(tag, text_, percent_, flags_);
    }

private:
    Bstr text_;
    short percent_;
    short flags_;
    std::shared_ptr<ProgressGate> gate_;
};

// Page property 10003 with a state code to every open page.
class ActiveXMessageWorker : public Worker {
public:
    explicit ActiveXMessageWorker(ULONG code) : code_(code) {}
    HRESULT Execute(IUnknown* frame, IUnknown* dtm) override {
        ComPtr<IqxFdtActiveXContainer> pages;
        if (frame == nullptr || FAILED(pages.QueryFrom(dtm)) || !pages) return E_FAIL;
        pages->BroadcastActiveXProperty(Variant(10003ul), Variant(code_));
        return S_OK;
    }

private:
    ULONG code_;
};

}  // namespace

// thread_ and this object share side_. Members are initialised in order of declaration, so side_
// has to be declared before thread_.
DtmThreadObject::DtmThreadObject()
    : side_(std::make_shared<DtmThreadSide>()), thread_(side_), timer_(*this),
      progress_(std::make_shared<ProgressGate>()) {}

DtmThreadObject::~DtmThreadObject() {
    StopDtmThread();
    workers_.JoinAll(kThreadStopWaitMs);
}

bool DtmThreadObject::StartDtmThread(IUnknown* ownUnknown) {
    if (thread_.Running()) return true;
    if (!thread_.Start(kThreadStopWaitMs)) return false;
    // This is not queued: it records the pointer on the spot. A message sent earlier would travel
    // without a DTM.
    PostThreadRequest(msg::kTakeDtm, ownUnknown);
    return true;
}

bool DtmThreadObject::StopDtmThread() {
    if (!thread_.Running()) return true;
    // The timer is set to 0 and the pointer cleared before the wait, as OnTimer works with that
    // pointer. Messages already queued carry their own marshalled reference and still run with it.
    timer_.SetInterval(0);
    PostThreadRequest(msg::kTakeDtm, nullptr);
    return thread_.Stop(kThreadStopWaitMs);
}

void DtmThreadObject::Abandon() {
    timer_.SetInterval(0);
    callerDtm_ = nullptr;
    // A limit of 0 does not wait: a thread that is still busy keeps its own hold on queue and sink
    // and ends when it reaches the end message.
    thread_.Stop(0);
    workers_.Forget();
}

HRESULT DtmThreadObject::PostThreadRequest(ULONG id, IUnknown* object) {
    return com::ComGuard([&]() -> HRESULT {
        if (id == msg::kTakeDtm) {
            // The DTM owns this object: its pointer is kept without a
            // reference, and each queued message carries it marshalled.
            callerDtm_ = nullptr;
            ComPtr<IqxFdtBaseDTM> dtm;
            // The reference taken by QueryFrom ends with this block, so the pointer is good only
            // while the DTM lives and has to be cleared before it goes.
            if (object != nullptr && SUCCEEDED(dtm.QueryFrom(object))) callerDtm_ = dtm.get();
            return S_OK;
        }
        ThreadMessage m(id, Variant());
        if (object != nullptr) {
            HRESULT hr = MarshalledInterface::Make(IID_IUnknown, object, m.object);
            // An object that cannot be marshalled fails the request here; queued without it, the
            // message would make TakeFrame detach the frame.
            if (FAILED(hr) || m.object.empty()) return E_POINTER;
        }
        return ExecuteThreadMessageCore(std::move(m));
    });
}

HRESULT DtmThreadObject::ExecuteThreadMessage(ULONG id, const VARIANT& value, std::shared_ptr<win::Event> done) {
    return com::ComGuard([&]() -> HRESULT {
        ThreadMessage m(id, Variant(value));
        m.done = std::move(done);
        return ExecuteThreadMessageCore(std::move(m));
    });
}

HRESULT DtmThreadObject::QueueWithDtm(ThreadMessage&& m) {
    if (callerDtm_ != nullptr) {
        // Marshalled anew for each message, because the data can be unmarshalled once. Without
        // callerDtm_ the message is still queued, and handlers that need the DTM do nothing.
        HRESULT hr = MarshalledInterface::Make(IID_IUnknown, callerDtm_, m.dtm);
        if (FAILED(hr)) return hr;
    }
    return thread_.Queue(std::move(m));
}

HRESULT DtmThreadObject::ExecuteThreadMessageCore(ThreadMessage&& m) {
    switch (ClassifyThreadMessage(m.id)) {
    case MessageHandling::OutOfRange:
    case MessageHandling::Ignored:
        return S_FALSE;
    case MessageHandling::Immediate:
        // A cancel cannot be queued: the DTM thread is busy inside the transfer and would reach
        // the message only after its end.
        if (m.id == msg::kCancelTransfer) {
            Bstr text;
            HRESULT hr = ToText(m.value, text);
            if (FAILED(hr)) return hr;
            ComPtr<IqxFdtParameterHandler4> handler;
            if (!callerDtm_ || FAILED(handler.QueryFrom(callerDtm_)) || !handler) return E_FAIL;
            return side_->Cancel(text, handler.get());
        }
        if (m.id == msg::kSdaImmediate) {
            ComPtr<IqxSdaHandler> sda;
            if (!callerDtm_ || FAILED(sda.QueryFrom(callerDtm_)) || !sda) return S_OK;
            Bstr text;
            HRESULT hr = ToText(m.value, text);
            if (FAILED(hr)) return hr;
            return sda->SdaTextRequest(text);
        }
        return RunCyclicMessage(m.id, m.value);
    case MessageHandling::CheckAndQueue:
        break;
    case MessageHandling::Queue:
        return QueueWithDtm(std::move(m));
    }

    if (m.id == msg::kUpload || m.id == msg::kDownload) {
        if (side_->TransferRunning()) return E_FAIL;
        SOnlineParamData request;
        if (!request.FromVariant(m.value)) return E_FAIL;
        // Both texts go to side_ rather than into the message, and RunTransfer reads them there. A
        // non-empty requester makes TransferRunning true from here on.
        side_->BeginTransfer(std::move(request.firstText), std::move(request.secondText));
        ComPtr<IqxFdtDtmEvents> own;
        // Sent before the transfer is queued, so that the DTM gets this event ahead of the
        // transfer's start.
        if (callerDtm_ && SUCCEEDED(own.QueryFrom(callerDtm_)) && own) own->OnDtmEvent(Variant(static_cast<ULONG>(contract::dtm_event::kTransferAbort)), Variant(false));
        m.value.Clear();
        if (FAILED(QueueWithDtm(std::move(m)))) {
            // Without this the transfer would count as running for good and block later transfers
            // and going offline.
            side_->ClearRequester();
            return E_FAIL;
        }
        return S_OK;
    }
    // 10 going online, 11 going offline.
    if (!callerDtm_) return E_FAIL;
    if (m.id == msg::kGoOffline && side_->TransferRunning()) return E_FAIL;
    LONG state = 0;
    HRESULT hr = callerDtm_->GetDtmState(&state);
    if (FAILED(hr)) return hr;
    // Going online starts from 9 and passes to 10, going offline starts from 12 and passes to 11;
    // from any other state the answer is E_FAIL.
    const long required = m.id == msg::kGoOnline ? kStateCommunicationSet : kStateOnline;
    if (state != required) return E_FAIL;
    // The state changes before the message is queued, since GoOnline and GoOffline drop the
    // request unless they find 10 or 11, and the thread may run at once.
    callerDtm_->SetDtmState(m.id == msg::kGoOnline ? kStateGoingOnline : kStateGoingOffline);
    hr = QueueWithDtm(std::move(m));
    // Nothing will run, so the DTM is sent back to 9 or 12 rather than left in a passing state.
    if (FAILED(hr)) callerDtm_->SetDtmState(state);
    return hr;
}

HRESULT DtmThreadObject::RunCyclicMessage(ULONG id, const VARIANT& value) {
    // This value is a bare parameter id, while the other cyclic messages carry a packed
    // SParamUpdateInfo.
    if (id == msg::kCyclicReadDone) {
        ULONG parameter = 0;
        HRESULT hr = ToUI4(value, &parameter);
        if (FAILED(hr)) return hr;
        schedule_.EndRead(parameter);
        return S_OK;
    }
    SParamUpdateInfo entry;
    if (!entry.FromVariant(value)) return E_FAIL;
    switch (id) {
    case msg::kAddCyclic:
        schedule_.Add(entry.paramId, entry.refreshPeriod);
        return S_OK;
    case msg::kRemoveCyclic:
        return schedule_.Remove(entry.paramId);
    case msg::kChangeCyclic:
        return schedule_.Change(entry.paramId, entry.refreshPeriod);
    default:
        return S_FALSE;
    }
}

HRESULT DtmThreadObject::SetTimerInterval(const VARIANT& ms) {
    ULONG interval = 0;
    HRESULT hr = ToUI4(ms, &interval);
    if (FAILED(hr)) return hr;
    timer_.SetInterval(interval);
    return S_OK;
}

HRESULT DtmThreadObject::ShowProgress(IUnknown* frameEvents, IUnknown* ownUnknown, BSTR text, short percent,
                                      short flags) {
    return com::ComGuard([&]() -> HRESULT {
        if (frameEvents == nullptr) return E_FAIL;
        // Dropped and Busy end the call here. Entered has to be matched by one Leave, made by the
        // worker once it runs or by the failure paths below.
        switch (progress_->Enter(flags != 0, kProgressWaitMs)) {
        case ProgressGate::Entry::Dropped:
            return S_OK;
        case ProgressGate::Entry::Busy:
            return S_FALSE;
        case ProgressGate::Entry::Entered:
            break;
        }
        std::unique_ptr<Worker> worker;
        try {
            worker = std::make_unique<ProgressWorker>(text, percent, flags, progress_);
        } catch (...) {
            progress_->Leave();
            throw;
        }
        HRESULT hr = workers_.Start(worker, __uuidof(IFdtContainer), frameEvents, __uuidof(IqxFdtBaseDTM), ownUnknown);
        if (FAILED(hr)) progress_->Leave();
        return hr;
    });
}

HRESULT DtmThreadObject::StartActiveXMessage(IUnknown* frameEvents, IUnknown* ownUnknown, ULONG code) {
    // Codes 64 to 68 pass; 63 or 69 is turned down before a worker is made.
    if (code < 64 || code > 68) return E_INVALIDARG;
    return com::ComGuard([&]() -> HRESULT {
        std::unique_ptr<Worker> worker = std::make_unique<ActiveXMessageWorker>(code);
        // The start's result is not passed on: S_OK says that the code was valid, not that the
        // pages have been told.
        workers_.Start(worker, __uuidof(IFdtContainer), frameEvents, __uuidof(IqxFdtBaseDTM), ownUnknown);
        return S_OK;
    });
}

HRESULT DtmThreadObject::SetCyclicParameters(const std::wstring& key, const std::vector<PeriodRequest>& list) {
    return com::ComGuard([&]() -> HRESULT {
        // Set answers with a list of changes, and each goes through ExecuteThreadMessage with its
        // kind as the message id. The cyclic ids are handled at once on this thread, so schedule_
        // is changed before the call returns.
        for (const CyclicChange& change : clients_.Set(key, list)) {
            SParamUpdateInfo entry(change.entry.id, change.entry.period);
            Variant packed;
            if (!entry.ToVariant(packed.Out())) return E_FAIL;
            ExecuteThreadMessage(change.kind, packed);
        }
        return S_OK;
    });
}

void DtmThreadObject::OnTimer(ULONG elapsedMs) {
    if (!callerDtm_) return;
    // An id that Tick returns is closed again by EndRead. For a read that was accepted this comes
    // with the message kCyclicReadDone; one that could not be started is closed here.
    const std::vector<ULONG> due = schedule_.Tick(elapsedMs);
    if (due.empty()) return;
    ComPtr<IqxFdtParameterHandler4> handler;
    if (FAILED(handler.QueryFrom(callerDtm_)) || !handler) {
        for (ULONG id : due) schedule_.EndRead(id);
        return;
    }
    for (ULONG id : due) {
        VARIANT_BOOL ok = VARIANT_FALSE;
        if (FAILED(handler->ReadDeviceParameter(Variant(id), &ok)) || ok != VARIANT_TRUE) schedule_.EndRead(id);
    }
}

}  // namespace dtm
