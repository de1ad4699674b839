/*
 * Provides a substitute channel class for tests. While a ChannelClass is registered, COM creates
 * Channel objects through theFactory; they note many of their calls in one shared list, and
 * TheChannelScript decides when they refuse. InitChannel starts a worker thread and hands it the
 * parent DTM as a marshalled interface, and events posted later reach the worker through the same
 * queue. SetParentDtm therefore comes before InitChannel, and InitChannel before PostChannelEvent.
 * The list is guarded by a mutex because test and worker threads both write to it.
 */
#include "TestChannel.h"

#include <atomic>
#include <memory>
#include <mutex>

#include "ChannelDocuments.h"
#include "../../dezazor/contract/DtmChannelContract.h"
#include "DtmThread.h"
#include "MessagePump.h"
#include "com/ComPtr.h"
#include "com/Variant.h"
#include "qxFdtInterfaces.h"

namespace fdtframe {

using com::ComPtr;
using com::Variant;

namespace {

std::mutex callsLock;
std::vector<std::wstring> calls;
FILE* echo = nullptr;
// Raised by the Channel constructor and lowered at the end of its destructor, after the worker was
// told to stop; waiting for zero therefore waits for that too.
std::atomic<LONG> liveChannels{0};

void Record(const std::wstring& what) {
    std::lock_guard<std::mutex> guard(callsLock);
    calls.push_back(what);
    // Echoing under the lock keeps the printed order equal to the list's; the flush gets each line
    // out even if the process dies soon after.
    if (echo != nullptr) {
        std::fprintf(echo, "channel: %ls\n", what.c_str());
        std::fflush(echo);
    }
}

// A null BSTR has length 0 and becomes an empty string; using the length keeps embedded null
// characters.
std::wstring Text(BSTR b) { return std::wstring(b ? b : L"", SysStringLen(b)); }

std::wstring Describe(const VARIANT& v) {
    Variant text;
    if (v.vt == VT_EMPTY) return L"empty";
    // Numbers become their decimal text, so an event id of 9986 is recorded as "9986"; a value
    // with no text form becomes "?".
    if (FAILED(VariantChangeType(&text, const_cast<VARIANT*>(&v), 0, VT_BSTR))) return L"?";
    return Text(text.bstrVal);
}

// Common IDispatch of the stand-ins: calls come through the vtable.
template <class Base>
class NoDispatch : public Base {
public:
    STDMETHODIMP GetTypeInfoCount(UINT* n) override {
        if (n) *n = 0;
        return S_OK;
    }
    STDMETHODIMP GetTypeInfo(UINT, LCID, ITypeInfo**) override { return E_NOTIMPL; }
    STDMETHODIMP GetIDsOfNames(REFIID, LPOLESTR*, UINT, LCID, DISPID*) override { return E_NOTIMPL; }
    STDMETHODIMP Invoke(DISPID, REFIID, LCID, WORD, DISPPARAMS*, VARIANT*, EXCEPINFO*, UINT*) override {
        return E_NOTIMPL;
    }
};

// The channel's worker: takes the owning DTM and the posted events in order.
class ChannelWorker : public dtm::ThreadMessageSink {
public:
    // Runs on the worker thread. Message 1 is the one InitChannel queues first and replaces the
    // DTM held; 9986 has no effect while there is none.
    void DispatchThreadMessage(dtm::ThreadMessage& m) override {
        if (m.id == 1) {
            dtm_ = nullptr;
            // Unmarshalling here gives the worker a pointer that is valid on its own thread.
            if (!m.object.empty()) m.object.Take(IID_IqxFdtBaseDTM, dtm_.OutVoid());
            return;
        }
        if (m.id == 9986 && dtm_) {
            Record(L"worker SetDtmState 12");
            dtm_->SetDtmState(12);
        } else if (m.id == contract::channel_event::kAbortAll && contract::AbortAllEvent::IsValue(m.value)) {
            Record(L"worker ends its connections");
            // The value's handle serves just as a search key, and release() keeps the temporary
            // from closing it. The one owner is the entry TakeAbort removes from the list.
            contract::AbortAllEvent::Signal(TakeAbort(contract::AbortAllEvent::Take(m.value).release()));
        }
    }
    // Lets go of the DTM on the thread that unmarshalled it, then signals the aborts still waiting
    // so that nobody waits on them in vain. The list is swapped out first, so signalling happens
    // outside the lock.
    void ThreadEnding() override {
        dtm_ = nullptr;
        // Aborts dropped unhandled are over; their handles are the channel's.
        std::vector<win::UniqueHandle> left;
        {
            std::lock_guard<std::mutex> guard(abortsLock_);
            left.swap(aborts_);
        }
        for (auto& h : left) contract::AbortAllEvent::Signal(std::move(h));
    }

    // The handle of a posted abort, owned by the channel from the post on.
    void HoldAbort(win::UniqueHandle h) {
        std::lock_guard<std::mutex> guard(abortsLock_);
        aborts_.push_back(std::move(h));
    }

    // A post that failed: the caller keeps the handle.
    void GiveBack(HANDLE raw) { (void)TakeAbort(raw).release(); }

private:
    // Finds the entry by handle value and moves ownership out before erasing it; an unknown handle
    // yields an empty one.
    win::UniqueHandle TakeAbort(HANDLE raw) {
        std::lock_guard<std::mutex> guard(abortsLock_);
        for (auto it = aborts_.begin(); it != aborts_.end(); ++it) {
            if (it->get() != raw) continue;
            win::UniqueHandle h = std::move(*it);
            aborts_.erase(it);
            return h;
        }
        return {};
    }

    ComPtr<IqxFdtBaseDTM> dtm_;
    std::mutex abortsLock_;
    std::vector<win::UniqueHandle> aborts_;
};

class Channel final : public NoDispatch<IFdtChannel>,
                      public NoDispatch<IqxFdtBaseChannel>,
                      public NoDispatch<IqxFdtParametersImportExport>,
                      public NoDispatch<IqxFdtModuleChannel>,
                      public IPersistStreamInit {
public:
    Channel() { ++liveChannels; }
    ~Channel() {
        worker_.Stop(10000);
        --liveChannels;
    }

    STDMETHODIMP QueryInterface(REFIID iid, void** ppv) override {
        if (ppv == nullptr) return E_POINTER;
        *ppv = nullptr;
        // IUnknown is answered through the same base each time, because COM compares these
        // pointers to tell whether two interfaces belong to one object.
        if (IsEqualIID(iid, IID_IUnknown) || IsEqualIID(iid, IID_IDispatch) || IsEqualIID(iid, IID_IFdtChannel))
            *ppv = static_cast<IFdtChannel*>(this);
        else if (IsEqualIID(iid, IID_IqxFdtBaseChannel))
            *ppv = static_cast<IqxFdtBaseChannel*>(this);
        else if (IsEqualIID(iid, IID_IqxFdtParametersImportExport))
            *ppv = static_cast<IqxFdtParametersImportExport*>(this);
        else if (IsEqualIID(iid, IID_IPersistStreamInit) || IsEqualIID(iid, IID_IPersist))
            *ppv = static_cast<IPersistStreamInit*>(this);
        else if (IsEqualIID(iid, IID_IqxFdtModuleChannel))
            *ppv = static_cast<IqxFdtModuleChannel*>(this);
        else
            return E_NOINTERFACE;
        AddRef();
        return S_OK;
    }
    STDMETHODIMP_(ULONG) AddRef() override { return static_cast<ULONG>(InterlockedIncrement(&refs_)); }
    STDMETHODIMP_(ULONG) Release() override {
        LONG n = InterlockedDecrement(&refs_);
        if (n == 0) delete this;
        return static_cast<ULONG>(n);
    }

    // IqxFdtModuleChannel: belongs to no module.
    STDMETHODIMP SetModuleData(BSTR data, VARIANT number) override {
        // The suffix lets a test check the variant's type as well as its value: a VT_UI4 of 5 ends
        // in "5 ui4", a VT_I4 of 5 in "5".
        return Note(L"SetModuleData " + Text(data) + L" " + Describe(number) + (number.vt == VT_UI4 ? L" ui4" : L""));
    }
    STDMETHODIMP GetModuleIndex(LONG* index) override {
        if (index == nullptr) return E_POINTER;
        *index = -1;
        return S_OK;
    }
    // IFdtChannel
    STDMETHODIMP GetChannelPath(BSTR*) override { return E_NOTIMPL; }
    STDMETHODIMP GetChannelParameters(BSTR, BSTR, BSTR*) override { return E_NOTIMPL; }
    STDMETHODIMP SetChannelParameters(BSTR, BSTR, BSTR, VARIANT_BOOL*) override { return E_NOTIMPL; }
    // IqxFdtBaseChannel
    STDMETHODIMP GetConnectionCount(VARIANT* count) override {
        VariantClear(count);
        count->vt = VT_UI4;
        count->ulVal = static_cast<ULONG>(TheChannelScript().connections);
        return S_OK;
    }
    STDMETHODIMP SetParentDtm(IUnknown* dtm) override {
        Note(dtm == nullptr ? L"SetParentDtm none" : L"SetParentDtm");
        // As the channel: the DTM is kept without a reference until it clears it.
        parent_ = nullptr;
        // The object is kept only if it answers IDtm. Otherwise parent_ stays null and a later
        // InitChannel fails.
        ComPtr<IDtm> idtm;
        if (dtm == nullptr || FAILED(idtm.QueryFrom(dtm))) return E_NOINTERFACE;
        parent_ = dtm;
        return S_OK;
    }
    STDMETHODIMP SetFrame(IUnknown*) override { return Note(L"SetFrame"); }
    STDMETHODIMP SetChannelId(BSTR id) override {
        id_ = Text(id);
        return Note(L"SetChannelId " + id_);
    }
    STDMETHODIMP PrepareToRelease(VARIANT_BOOL* ok) override {
        if (ok == nullptr) return E_POINTER;
        Note(L"PrepareToRelease");
        // A refusal leaves the worker running, so the caller can end the connections and ask
        // again.
        if (TheChannelScript().refuseRelease || TheChannelScript().connections != 0) {
            *ok = VARIANT_FALSE;
            return S_FALSE;
        }
        worker_.Stop(10000);
        *ok = VARIANT_TRUE;
        return S_OK;
    }
    STDMETHODIMP InitChannel() override {
        Note(L"InitChannel");
        // The worker needs a DTM to report to, so it is not started without a parent.
        if (!parent_) return E_FAIL;
        if (!worker_.Start(10000)) return E_FAIL;
        dtm::ThreadMessage m(1, Variant());
        // parent_ belongs to the caller's thread and must not be used directly on the worker's, so
        // it travels marshalled. Queued here, it precedes events posted after this call returns.
        HRESULT hr = dtm::MarshalledInterface::Make(IID_IqxFdtBaseDTM, parent_, m.object);
        if (FAILED(hr)) return hr;
        return worker_.Queue(std::move(m));
    }
    STDMETHODIMP OnChannelEvent(VARIANT id, VARIANT value) override {
        return Note(L"OnChannelEvent " + Describe(id) + L" " + Describe(value));
    }
    STDMETHODIMP PostChannelEvent(VARIANT id, VARIANT value) override {
        Note(L"PostChannelEvent " + Describe(id));
        Variant number;
        // The id may come in any variant type that converts to an unsigned number.
        if (FAILED(VariantChangeType(&number, &id, 0, VT_UI4))) return E_FAIL;
        // As the channel: nothing is taken without a worker, and what the
        // value hands over then stays with the caller.
        if (TheChannelScript().workerEnded) worker_.Stop(10000);
        if (!worker_.Running()) return E_UNEXPECTED;
        const bool abort = number.ulVal == contract::channel_event::kAbortAll && contract::AbortAllEvent::IsValue(value);
        // The handle is stored before the event is queued, because the worker may handle the event
        // before Queue returns and would then find nothing to signal.
        if (abort) sink_->HoldAbort(contract::AbortAllEvent::Take(value));
        HRESULT hr = worker_.Queue(dtm::ThreadMessage(number.ulVal, Variant(value)));
        // The post failed, so ownership goes back to the caller and the channel must not close the
        // handle.
        if (FAILED(hr) && abort) sink_->GiveBack(contract::AbortAllEvent::Take(value).release());
        return hr;
    }
    STDMETHODIMP LoadUserString(VARIANT, BSTR*) override { return E_NOTIMPL; }
    STDMETHODIMP GetLanguageId(LONG*) override { return E_NOTIMPL; }
    STDMETHODIMP GetSystemTag(BSTR*) override { return E_NOTIMPL; }
    // IqxFdtParametersImportExport
    STDMETHODIMP ExportParameters(BSTR* document) override {
        *document = SysAllocString(L"<PARAMETERS><Parameter id=\"1009\"/></PARAMETERS>");
        return S_OK;
    }
    STDMETHODIMP ImportParameters(BSTR document) override {
        // Records the length, not the text: a document of 120 characters gives "ImportParameters
        // 120".
        return Note(L"ImportParameters " + std::to_wstring(SysStringLen(document)));
    }
    // IPersistStreamInit
    STDMETHODIMP GetClassID(CLSID* clsid) override {
        *clsid = dtm::kChannelClsid;
        return S_OK;
    }
    STDMETHODIMP IsDirty() override { return S_FALSE; }
    STDMETHODIMP Load(IStream*) override { return Note(L"Load"); }
    STDMETHODIMP Save(IStream*, BOOL) override { return Note(L"Save"); }
    STDMETHODIMP GetSizeMax(ULARGE_INTEGER*) override { return E_NOTIMPL; }
    STDMETHODIMP InitNew() override { return Note(L"InitNew"); }

private:
    HRESULT Note(const std::wstring& what) {
        Record(what);
        return S_OK;
    }

    // Starts at 1 for the creator, which CreateInstance gives up again.
    LONG refs_ = 1;
    std::wstring id_;
    IUnknown* parent_ = nullptr;
    // Must stay declared before worker_, whose initialiser uses it; members are built in
    // declaration order.
    std::shared_ptr<ChannelWorker> sink_ = std::make_shared<ChannelWorker>();
    dtm::DtmThread worker_{sink_};
};

class ChannelFactory final : public IClassFactory {
public:
    STDMETHODIMP QueryInterface(REFIID iid, void** ppv) override {
        if (ppv == nullptr) return E_POINTER;
        if (IsEqualIID(iid, IID_IUnknown) || IsEqualIID(iid, IID_IClassFactory)) {
            *ppv = static_cast<IClassFactory*>(this);
            return S_OK;
        }
        *ppv = nullptr;
        return E_NOINTERFACE;
    }
    // The factory is a static object that is never deleted, so the counts are fixed and
    // QueryInterface need not add a reference.
    STDMETHODIMP_(ULONG) AddRef() override { return 2; }
    STDMETHODIMP_(ULONG) Release() override { return 1; }
    STDMETHODIMP CreateInstance(IUnknown* outer, REFIID iid, void** ppv) override {
        if (ppv == nullptr) return E_POINTER;
        *ppv = nullptr;
        if (outer != nullptr) return CLASS_E_NOAGGREGATION;
        auto* channel = new Channel();
        HRESULT hr = channel->QueryInterface(iid, ppv);
        // After a successful query this leaves the caller's reference alone; after a failed one it
        // deletes the channel.
        channel->Release();
        return hr;
    }
    STDMETHODIMP LockServer(BOOL) override { return S_OK; }
};

ChannelFactory theFactory;

}  // namespace

// Channels read the script at the time of each call, so a change also affects those that already
// exist.
ChannelScript& TheChannelScript() {
    static ChannelScript script;
    return script;
}

// Returns a copy made under the lock, so the caller can walk it while other threads go on
// recording.
std::vector<std::wstring> ChannelCalls() {
    std::lock_guard<std::mutex> guard(callsLock);
    return calls;
}

// Matches parts of entries: "SetParentDtm" also counts "SetParentDtm none".
size_t ChannelCallCount(const std::wstring& part) {
    size_t n = 0;
    for (const auto& c : ChannelCalls())
        if (c.find(part) != std::wstring::npos) ++n;
    return n;
}

bool ChannelCalled(const std::wstring& part) { return ChannelCallCount(part) > 0; }

void ClearChannelCalls() {
    std::lock_guard<std::mutex> guard(callsLock);
    calls.clear();
}

void EchoChannelCallsTo(FILE* out) {
    std::lock_guard<std::mutex> guard(callsLock);
    echo = out;
}

LONG LiveChannels() { return liveChannels.load(); }

// The condition is tested before the time, so one that already holds succeeds even with a limit of
// 0. A condition that is always false makes this a plain delay that keeps messages moving, as the
// soak cycle uses it.
bool PumpUntil(const std::function<bool()>& condition, DWORD limitMs) {
    const ULONGLONG end = GetTickCount64() + limitMs;
    // Nothing sets this event; it just gives the pumping wait something to time out on, every 5
    // ms.
    win::Event never(true, false);
    while (!condition()) {
        if (GetTickCount64() >= end) return false;
        WaitPumpingMessagesTimeout(never.get(), 5);
    }
    return true;
}

ChannelClass::ChannelClass() {
    // COM must already be initialised on this thread. The result is kept so that the destructor
    // revokes only a registration that succeeded.
    hr_ = CoRegisterClassObject(dtm::kChannelClsid, &theFactory, CLSCTX_INPROC_SERVER, REGCLS_MULTIPLEUSE, &cookie_);
}

ChannelClass::~ChannelClass() {
    if (SUCCEEDED(hr_)) CoRevokeClassObject(cookie_);
}

}  // namespace fdtframe
