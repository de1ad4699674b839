/*
 * Plays the part of the UMDF framework inside a test process: it loads a driver DLL, hands it COM
 * objects that implement the IWDF interfaces, and calls the driver's callbacks directly. AddDevice
 * makes the driver build a Device with its queues. Open, Read, Write and Ioctl then wrap each
 * operation in a Request and pass it to the default queue's callback. The driver completes the
 * request or forwards it to another Queue, and the first completion is copied into a shared record
 * that the test can wait on. One recursive host lock guards queues, request state and device
 * lists, and driver callbacks are called without it. A device must be added before I/O reaches the
 * driver and removed before the next one is added.
 */
#include "umdf_host.h"

#include <algorithm>
#include <cstring>
#include <deque>
#include <sstream>

namespace umdfhost {

namespace {

// Framework methods the driver has no reason to call: each call is recorded
// and reported by Host::Audit.
std::mutex g_unexpectedLock;
std::vector<std::string> g_unexpected;

// Has its own lock because driver threads may call framework methods at any time, with or without
// the host lock. It never takes the host lock, so Audit may take this one while holding the other.
void Unexpected(const char* method) {
    std::lock_guard<std::mutex> hold(g_unexpectedLock);
    g_unexpected.emplace_back(method);
}

// The count serves as a start index. The list is shared by all hosts in the process, so a host
// created when 3 calls are already recorded reports from index 3 on.
std::size_t UnexpectedCount() {
    std::lock_guard<std::mutex> hold(g_unexpectedLock);
    return g_unexpected.size();
}

// Passed to the DLL's DllGetClassObject. A driver that does not serve this class fails there, and
// the code ends up in loadStatus_.
const CLSID kDriverClsid = {0x4EAE7813, 0xC0DC, 0x4C06, {0xB2, 0xFB, 0x1B, 0x67, 0x0F, 0x37, 0x6C, 0x43}};

// IUnknown and IWDFObject for a host object answering the interfaces Is.
template <class Main, class... Extra>
class Obj : public Main, public Extra... {
public:
    STDMETHODIMP QueryInterface(REFIID iid, void** ppv) override {
        // Only the pointer itself is checked here. An unknown interface stores null and returns
        // E_NOINTERFACE, so the caller's variable is set in both cases.
        if (ppv == nullptr) return E_POINTER;
        *ppv = Find(iid);
        if (*ppv == nullptr) return E_NOINTERFACE;
        // The caller gets a reference of its own and must release it.
        this->AddRef();
        return S_OK;
    }
    STDMETHODIMP_(ULONG) AddRef() override { return static_cast<ULONG>(++refs_); }
    STDMETHODIMP_(ULONG) Release() override {
        // The result of the decrement is kept in a local, because after the delete no member may
        // be read. With several threads releasing, only the one that sees 0 deletes.
        const long n = --refs_;
        if (n == 0) delete this;
        return static_cast<ULONG>(n);
    }
    // Virtual so that the delete in Release destroys the most derived object.
    virtual ~Obj() = default;

protected:
    // Returns a borrowed pointer, and QueryInterface adds the reference. Only the exact IIDs of
    // IUnknown, Main and Extra match, so a class whose Main derives from another published
    // interface has to override this for the base's IID.
    virtual void* Find(REFIID iid) {
        if (IsEqualIID(iid, IID_IUnknown) || IsEqualIID(iid, __uuidof(Main))) return static_cast<Main*>(this);
        // The fold below walks Extra in order and stops testing once p is set. With an empty Extra
        // it does nothing and null is returned.
        void* p = nullptr;
        ((p == nullptr && IsEqualIID(iid, __uuidof(Extra)) ? (p = static_cast<Extra*>(this)) : nullptr), ...);
        return p;
    }
    // Starts at 1, so the code that calls new owns a reference and must pass it on or release it.
    std::atomic<long> refs_{1};
};

// The object part shared by the framework objects.
template <class I, class... Extra>
class FxObj : public Obj<I, Extra...> {
public:
    // Reports success and frees nothing. Lifetime depends on the reference count alone.
    HRESULT STDMETHODCALLTYPE DeleteWdfObject() override { return S_OK; }
    HRESULT STDMETHODCALLTYPE AssignContext(IObjectCleanup* cleanup, void* context) override {
        std::lock_guard<std::mutex> hold(ctxLock_);
        // The new callback is referenced before the old one is released, so assigning the same
        // object twice cannot destroy it in between. A null cleanup clears the callback while the
        // context is still stored.
        if (cleanup) cleanup->AddRef();
        if (cleanup_) cleanup_->Release();
        cleanup_ = cleanup;
        context_ = context;
        return S_OK;
    }
    HRESULT STDMETHODCALLTYPE RetrieveContext(void** context) override {
        std::lock_guard<std::mutex> hold(ctxLock_);
        *context = context_;
        return S_OK;
    }
    void STDMETHODCALLTYPE AcquireLock() override {}
    void STDMETHODCALLTYPE ReleaseLock() override {}
    // The framework's clean-up of this object: its context's callback.
    void RunCleanup() {
        // The callback is referenced under the lock but called after it is dropped. ctxLock_ is
        // not recursive, so an OnCleanup that calls RetrieveContext on this object would otherwise
        // deadlock. The callback stays assigned, so a second RunCleanup would call it again; the
        // host takes an object off its lists first and runs this once.
        IObjectCleanup* c;
        {
            std::lock_guard<std::mutex> hold(ctxLock_);
            c = cleanup_;
            if (c) c->AddRef();
        }
        if (c) {
            c->OnCleanup(static_cast<IWDFObject*>(static_cast<I*>(this)));
            c->Release();
        }
    }
    ~FxObj() override {
        if (cleanup_) cleanup_->Release();
    }

protected:
    void* Find(REFIID iid) override {
        if (IsEqualIID(iid, __uuidof(IWDFObject))) return static_cast<IWDFObject*>(static_cast<I*>(this));
        return Obj<I, Extra...>::Find(iid);
    }
    std::mutex ctxLock_;
    IObjectCleanup* cleanup_ = nullptr;
    void* context_ = nullptr;
};

// Asks a driver object for a callback interface. Null means that the object is null or does not
// implement T. Otherwise the caller owns a reference and must release it.
template <class T>
T* QI(IUnknown* u) {
    T* p = nullptr;
    if (u == nullptr || FAILED(u->QueryInterface(__uuidof(T), reinterpret_cast<void**>(&p)))) return nullptr;
    return p;
}

}  // namespace

// A view of a request's input or output bytes, not a copy. It holds a reference on the owner,
// which keeps the request and the vector behind data_ alive; that vector must not be resized while
// a view exists.
class Memory final : public FxObj<IWDFMemory> {
public:
    Memory(IUnknown* owner, uint8_t* data, SIZE_T size) : owner_(owner), data_(data), size_(size) { owner_->AddRef(); }
    ~Memory() override { owner_->Release(); }
    SIZE_T STDMETHODCALLTYPE GetSize() override { return size_; }
    void* STDMETHODCALLTYPE GetDataBuffer(SIZE_T* size) override {
        if (size) *size = size_;
        return data_;
    }
    HRESULT STDMETHODCALLTYPE CopyFromBuffer(ULONG_PTR offset, void* source, SIZE_T length) override {
        // The range test subtracts instead of adding, so a huge offset or length cannot wrap
        // round. With size 8, offset 6 and length 3, 3 exceeds 8 - 6 = 2 and the copy is refused.
        // Offset 8 with length 0 passes and copies nothing.
        if (offset > size_ || length > size_ - offset) return HRESULT_FROM_WIN32(ERROR_INSUFFICIENT_BUFFER);
        // An empty vector may give a null data pointer, which memcpy must not be handed even for
        // zero bytes.
        if (length) std::memcpy(data_ + offset, source, length);
        return S_OK;
    }
    HRESULT STDMETHODCALLTYPE CopyFromMemory(IWDFMemory*, WDFMEMORY_OFFSET*) override {
        Unexpected("IWDFMemory::CopyFromMemory");
        return E_NOTIMPL;
    }
    void STDMETHODCALLTYPE SetBuffer(void*, SIZE_T) override { Unexpected("IWDFMemory::SetBuffer"); }
    HRESULT STDMETHODCALLTYPE CopyToBuffer(ULONG_PTR offset, void* dest, SIZE_T length) override {
        // Same range rule as CopyFromBuffer, applied to reading out of the buffer. Nothing is
        // copied when the range does not fit, so there is no partial result.
        if (offset > size_ || length > size_ - offset) return HRESULT_FROM_WIN32(ERROR_INSUFFICIENT_BUFFER);
        if (length) std::memcpy(dest, data_ + offset, length);
        return S_OK;
    }

private:
    IUnknown* owner_;
    uint8_t* data_;
    SIZE_T size_;
};

// An open handle as the driver sees it, without a name or a link to its device. Its use lies in
// its identity and in the context the driver assigns to it.
class File final : public FxObj<IWDFFile> {
public:
    HRESULT STDMETHODCALLTYPE RetrieveFileName(PWSTR, DWORD* length) override {
        if (length) *length = 0;
        return S_OK;
    }
    void STDMETHODCALLTYPE GetDevice(IWDFDevice** device) override { *device = nullptr; }
};

// Holds the driver's queue callback and the requests forwarded to the queue, oldest first. The
// host calls the callback of the default queue directly, and forwarded requests wait here until
// they are retrieved, cancelled or aborted by RemoveDevice. Each entry in items_ carries one
// reference on its request.
class Queue final : public FxObj<IWDFIoQueue> {
public:
    Queue(Host& host, IUnknown* callback, WDF_IO_QUEUE_DISPATCH_TYPE dispatch, BOOL allowZeroLength)
        : host_(host), callback_(callback), dispatch_(dispatch), allowZeroLength_(allowZeroLength) {
        if (callback_) callback_->AddRef();
    }
    ~Queue() override {
        if (callback_) callback_->Release();
    }
    // Counts only waiting requests. The state is fixed at accepting and dispatching, and the
    // in-driver count is fixed at 0, whatever the driver is still working on.
    WDF_IO_QUEUE_STATE STDMETHODCALLTYPE GetState(ULONG* inQueue, ULONG* inDriver) override {
        std::lock_guard<std::recursive_mutex> hold(host_.lock());
        if (inQueue) *inQueue = static_cast<ULONG>(items_.size());
        if (inDriver) *inDriver = 0;
        return static_cast<WDF_IO_QUEUE_STATE>(WdfIoQueueAcceptRequests | WdfIoQueueDispatchRequests);
    }
    HRESULT STDMETHODCALLTYPE RetrieveNextRequest(IWDFIoRequest** request) override;
    void STDMETHODCALLTYPE GetDevice(IWDFDevice** device) override {
        Unexpected("IWDFIoQueue::GetDevice");
        *device = nullptr;
    }
    HRESULT STDMETHODCALLTYPE ConfigureRequestDispatching(WDF_REQUEST_TYPE, BOOL) override {
        Unexpected("IWDFIoQueue::ConfigureRequestDispatching");
        return E_NOTIMPL;
    }
    HRESULT STDMETHODCALLTYPE RetrieveNextRequestByFileObject(IWDFFile*, IWDFIoRequest** request) override {
        Unexpected("IWDFIoQueue::RetrieveNextRequestByFileObject");
        *request = nullptr;
        return E_NOTIMPL;
    }
    void STDMETHODCALLTYPE Start() override { Unexpected("IWDFIoQueue::Start"); }
    void STDMETHODCALLTYPE Stop(IQueueCallbackStateChange*) override { Unexpected("IWDFIoQueue::Stop"); }
    void STDMETHODCALLTYPE StopSynchronously() override { Unexpected("IWDFIoQueue::StopSynchronously"); }
    void STDMETHODCALLTYPE Drain(IQueueCallbackStateChange*) override { Unexpected("IWDFIoQueue::Drain"); }
    void STDMETHODCALLTYPE DrainSynchronously() override { Unexpected("IWDFIoQueue::DrainSynchronously"); }
    void STDMETHODCALLTYPE Purge(IQueueCallbackStateChange*) override { Unexpected("IWDFIoQueue::Purge"); }
    void STDMETHODCALLTYPE PurgeSynchronously() override { Unexpected("IWDFIoQueue::PurgeSynchronously"); }
    void Push(Request* r);
    bool Remove(Request* r);
    IUnknown* callback() const { return callback_; }
    BOOL allowZeroLength() const { return allowZeroLength_; }
    bool manual() const { return dispatch_ == WdfIoQueueDispatchManual; }
    void Drain(HRESULT status);

private:
    Host& host_;
    IUnknown* callback_;
    WDF_IO_QUEUE_DISPATCH_TYPE dispatch_;
    BOOL allowZeroLength_;
    // Guarded by the host lock. A request in this list has queue_ pointing back here, and each way
    // out of the list clears that pointer through LeftQueue.
    std::deque<Request*> items_;
};

// One I/O operation in the driver's hands. Results go to the shared record, so a test can read
// them after the request is gone. The host keeps a reference until it is destroyed, so the driver
// may complete and release the request without freeing it.
class Request final : public FxObj<IWDFIoRequest> {
public:
    Request(Host& host, Ref record, File* file) : host_(host), record_(std::move(record)), file_(file) {}
    ~Request() override {
        if (cancel_) cancel_->Release();
    }
    // Absent and empty differ: without a value the driver gets a null memory object, with an empty
    // vector it gets one of size 0. These fields are filled before the request reaches a driver
    // callback.
    std::optional<std::vector<uint8_t>> input, output;
    uint32_t code = 0;
    SIZE_T size = 0;

    void STDMETHODCALLTYPE CompleteWithInformation(HRESULT status, SIZE_T information) override {
        std::lock_guard<std::recursive_mutex> hold(host_.lock());
        // Each completion is counted, but only the first changes the record. A second call raises
        // the count to 2, which Audit reports, and leaves the status and output that the test has
        // already seen.
        if (record_->completions.fetch_add(1) == 0) {
            record_->status = status;
            record_->information = information;
            if (output) record_->output = *output;
            // A request completed while still waiting leaves its queue here, so the driver cannot
            // retrieve it afterwards. The host's own reference keeps it alive through the release
            // in Remove.
            if (queue_) queue_->Remove(this);
            // Set last, so that a waiting test that wakes up finds status, information and output
            // already in place.
            record_->done.set();
        }
    }
    void STDMETHODCALLTYPE Complete(HRESULT status) override { CompleteWithInformation(status, 0); }
    void STDMETHODCALLTYPE SetInformation(ULONG_PTR) override { Unexpected("IWDFIoRequest::SetInformation"); }
    void STDMETHODCALLTYPE SetCompletionCallback(IRequestCallbackRequestCompletion*, void*) override {
        Unexpected("IWDFIoRequest::SetCompletionCallback");
    }
    void STDMETHODCALLTYPE GetCreateParameters(ULONG*, USHORT*, USHORT*) override {
        Unexpected("IWDFIoRequest::GetCreateParameters");
    }
    BOOL STDMETHODCALLTYPE CancelSentRequest() override {
        Unexpected("IWDFIoRequest::CancelSentRequest");
        return FALSE;
    }
    HRESULT STDMETHODCALLTYPE Send(IWDFIoTarget*, ULONG, LONGLONG) override {
        Unexpected("IWDFIoRequest::Send");
        return E_NOTIMPL;
    }
    void STDMETHODCALLTYPE FormatUsingCurrentType() override { Unexpected("IWDFIoRequest::FormatUsingCurrentType"); }
    ULONG STDMETHODCALLTYPE GetRequestorProcessId() override {
        Unexpected("IWDFIoRequest::GetRequestorProcessId");
        return 0;
    }
    void STDMETHODCALLTYPE GetIoQueue(IWDFIoQueue** queue) override {
        Unexpected("IWDFIoRequest::GetIoQueue");
        *queue = nullptr;
    }
    HRESULT STDMETHODCALLTYPE Impersonate(SECURITY_IMPERSONATION_LEVEL, IImpersonateCallback*, void*) override {
        Unexpected("IWDFIoRequest::Impersonate");
        return E_NOTIMPL;
    }
    BOOL STDMETHODCALLTYPE IsFrom32BitProcess() override {
        Unexpected("IWDFIoRequest::IsFrom32BitProcess");
        return FALSE;
    }
    void STDMETHODCALLTYPE GetCompletionParams(IWDFRequestCompletionParams** params) override {
        Unexpected("IWDFIoRequest::GetCompletionParams");
        *params = nullptr;
    }
    HRESULT STDMETHODCALLTYPE ForwardToIoQueue(IWDFIoQueue* queue) override {
        // An unchecked cast: the driver may pass only queues that it got from this host's
        // CreateIoQueue.
        auto* q = static_cast<Queue*>(queue);
        if (q == nullptr) return E_INVALIDARG;
        std::lock_guard<std::recursive_mutex> hold(host_.lock());
        // A queue created without zero-length support refuses empty transfers. Device controls are
        // exempt because their size field stays 0 and their lengths are those of the input and
        // output vectors.
        if (!q->allowZeroLength() && size == 0 && record_->type != WdfRequestDeviceIoControl) return E_INVALIDARG;
        q->Push(this);
        queue_ = q;
        // The cancel came while the driver still held the request outside a queue. Push and queue_
        // are set up first so that Remove can undo both, then the request completes as aborted.
        // The driver still gets S_OK because the forward itself worked.
        if (cancelRequested_) {
            q->Remove(this);
            CompleteWithInformation(HRESULT_FROM_WIN32(ERROR_OPERATION_ABORTED), 0);
        }
        return S_OK;
    }
    void STDMETHODCALLTYPE GetDeviceIoControlParameters(ULONG* c, SIZE_T* in, SIZE_T* out) override {
        if (c) *c = code;
        if (in) *in = input ? input->size() : 0;
        if (out) *out = output ? output->size() : 0;
    }
    // The file is returned with a reference for the caller, or as null when the request has none.
    void STDMETHODCALLTYPE GetFileObject(IWDFFile** file) override {
        *file = file_;
        if (file_) file_->AddRef();
    }
    // Every call creates a new view over the same bytes, and its first reference belongs to the
    // caller. The view in turn references this request, so a driver that fails to release it keeps
    // the request alive.
    void STDMETHODCALLTYPE GetInputMemory(IWDFMemory** memory) override {
        *memory = input ? new Memory(static_cast<IWDFIoRequest*>(this), input->data(), input->size()) : nullptr;
    }
    void STDMETHODCALLTYPE GetOutputMemory(IWDFMemory** memory) override {
        *memory = output ? new Memory(static_cast<IWDFIoRequest*>(this), output->data(), output->size()) : nullptr;
    }
    // Offset and key are fixed at 0, as the host models a stream without positions.
    // GetWriteParameters shares this because size holds the length for reads and writes alike.
    void STDMETHODCALLTYPE GetReadParameters(SIZE_T* s, LONGLONG* offset, ULONG* key) override {
        if (s) *s = size;
        if (offset) *offset = 0;
        if (key) *key = 0;
    }
    WDF_REQUEST_TYPE STDMETHODCALLTYPE GetType() override { return record_->type; }
    void STDMETHODCALLTYPE GetWriteParameters(SIZE_T* s, LONGLONG* offset, ULONG* key) override {
        GetReadParameters(s, offset, key);
    }
    void STDMETHODCALLTYPE MarkCancelable(IRequestCallbackCancel* cancel) override {
        std::lock_guard<std::recursive_mutex> hold(host_.lock());
        // Referenced before the old callback is released, so marking again with the same object
        // cannot free it.
        cancel->AddRef();
        if (cancel_) cancel_->Release();
        cancel_ = cancel;
        // A cancel that arrived before the request was cancelable has only left its flag. It is
        // honoured now, and the state goes straight to Cancelling so that UnmarkCancelable already
        // fails when this returns.
        if (cancelRequested_) {
            state_ = State::Cancelling;
            RunCancelLater();
        } else {
            state_ = State::Cancellable;
        }
    }
    HRESULT STDMETHODCALLTYPE UnmarkCancelable() override {
        std::lock_guard<std::recursive_mutex> hold(host_.lock());
        // The cancel callback is due or has run and owns the completion. The driver must not
        // complete the request on this path, or it would be completed twice.
        if (state_ == State::Cancelling) return HRESULT_FROM_WIN32(ERROR_OPERATION_ABORTED);
        state_ = State::None;
        return S_OK;
    }

    // Has three outcomes for a request that is not yet completed. If it waits in a queue, it is
    // aborted without the driver's help. If it is marked cancelable, the driver's OnCancel runs on
    // this thread. Otherwise only cancelRequested_ is set, and the next MarkCancelable or
    // ForwardToIoQueue acts on it.
    void Cancel() {
        IRequestCallbackCancel* cb = nullptr;
        {
            std::lock_guard<std::recursive_mutex> hold(host_.lock());
            if (record_->completed()) return;
            cancelRequested_ = true;
            if (queue_ != nullptr && queue_->Remove(this)) {
                CompleteWithInformation(HRESULT_FROM_WIN32(ERROR_OPERATION_ABORTED), 0);
                return;
            }
            // Also covers a second cancel: the state is then Cancelling, so OnCancel is not called
            // again.
            if (state_ != State::Cancellable) return;
            state_ = State::Cancelling;
            cb = cancel_;
            // A reference of its own, because the lock is dropped before the call. OnCancel runs
            // without the host lock so that it may wait for driver locks whose holders are calling
            // into the host.
            cb->AddRef();
        }
        cb->OnCancel(this);
        cb->Release();
    }
    // Called by Queue under the host lock. Afterwards Cancel no longer looks in the queue and
    // depends on the cancelable state instead.
    void LeftQueue() { queue_ = nullptr; }
    Ref record() const { return record_; }

private:
    // MarkCancelable moves to Cancellable, or to Cancelling if a cancel is already pending, and
    // UnmarkCancelable moves back to None. Cancelling is final, because cancelRequested_ is never
    // cleared.
    enum class State { None, Cancellable, Cancelling };
    // Runs on a thread-pool thread and gives back the reference that RunCancelLater took.
    static VOID CALLBACK CancelLater(PTP_CALLBACK_INSTANCE, PVOID context) {
        auto* r = static_cast<Request*>(context);
        r->cancel_->OnCancel(r);
        r->Release();
    }
    // MarkCancelable is called from driver code that may hold its own locks, so OnCancel is not
    // called from inside it but on another thread. The extra reference keeps the request alive
    // until then and is dropped at once if the submission fails.
    void RunCancelLater() {
        AddRef();
        if (!TrySubmitThreadpoolCallback(&Request::CancelLater, this, nullptr)) Release();
    }
    Host& host_;
    Ref record_;
    // Borrowed: the host's file list keeps the file until after the requests are released.
    File* file_;
    // Borrowed and set only while the request waits in that queue. Null means that it is with the
    // driver or completed.
    Queue* queue_ = nullptr;
    IRequestCallbackCancel* cancel_ = nullptr;
    State state_ = State::None;
    bool cancelRequested_ = false;
};

// Never waits: an empty queue gives ERROR_NO_MORE_ITEMS and a null request. RemoveDevice uses that
// failure as the end of its loop.
HRESULT Queue::RetrieveNextRequest(IWDFIoRequest** request) {
    std::lock_guard<std::recursive_mutex> hold(host_.lock());
    *request = nullptr;
    if (items_.empty()) return HRESULT_FROM_WIN32(ERROR_NO_MORE_ITEMS);
    Request* r = items_.front();
    items_.pop_front();
    r->LeftQueue();
    *request = r;  // the queue's reference goes to the caller
    return S_OK;
}

// Takes the queue's reference. The caller must hold the host lock and set the request's queue_ in
// the same locked section, as ForwardToIoQueue does.
void Queue::Push(Request* r) {
    r->AddRef();
    items_.push_back(r);
}

// Needs the host lock. False means that the request was no longer waiting, which tells Cancel that
// the driver has it.
bool Queue::Remove(Request* r) {
    auto it = std::find(items_.begin(), items_.end(), r);
    if (it == items_.end()) return false;
    items_.erase(it);
    // The back pointer is cleared before the release, because the release may destroy the request.
    r->LeftQueue();
    r->Release();
    return true;
}

// A short-lived handle on one of the Device's value maps. Several stores may refer to the same
// map, so a value set through one is seen through the next. It holds no reference on the device
// and must not be used after the device is gone.
class Store final : public Obj<IWDFNamedPropertyStore2> {
public:
    using Values = std::map<std::wstring, std::pair<std::optional<uint32_t>, std::wstring>>;
    Store(Host& host, Values& values) : host_(host), values_(values) {}
    HRESULT STDMETHODCALLTYPE GetNamedValue(PCWSTR name, PROPVARIANT* value) override {
        std::lock_guard<std::recursive_mutex> hold(host_.lock());
        // Done before the lookup, so a missing name leaves an empty variant that the caller can
        // clear as usual.
        PropVariantInit(value);
        auto it = values_.find(name);
        if (it == values_.end()) return HRESULT_FROM_WIN32(ERROR_FILE_NOT_FOUND);
        if (it->second.first) {
            value->vt = VT_UI4;
            value->ulVal = *it->second.first;
            return S_OK;
        }
        const std::wstring& s = it->second.second;
        // The variant's owner frees the string with the COM task allocator, so it has to be
        // allocated there. The size includes the terminator: a four-character value takes 5 wide
        // characters.
        auto* p = static_cast<wchar_t*>(CoTaskMemAlloc((s.size() + 1) * sizeof(wchar_t)));
        if (p == nullptr) return E_OUTOFMEMORY;
        std::memcpy(p, s.c_str(), (s.size() + 1) * sizeof(wchar_t));
        value->vt = VT_LPWSTR;
        value->pwszVal = p;
        return S_OK;
    }
    HRESULT STDMETHODCALLTYPE SetNamedValue(PCWSTR name, const PROPVARIANT* value) override {
        std::lock_guard<std::recursive_mutex> hold(host_.lock());
        // Creates the entry or replaces it, even when its type changes. Types other than string
        // and 32-bit number are refused and leave the map untouched. A string variant must have a
        // non-null pointer, since it is copied into a wstring.
        if (value->vt == VT_LPWSTR) values_[name] = {std::nullopt, value->pwszVal};
        else if (value->vt == VT_UI4) values_[name] = {value->ulVal, L""};
        else return E_INVALIDARG;
        return S_OK;
    }
    HRESULT STDMETHODCALLTYPE DeleteNamedValue(PCWSTR name) override {
        std::lock_guard<std::recursive_mutex> hold(host_.lock());
        return values_.erase(name) ? S_OK : HRESULT_FROM_WIN32(ERROR_FILE_NOT_FOUND);
    }
    HRESULT STDMETHODCALLTYPE GetNameCount(DWORD* count) override {
        Unexpected("IWDFNamedPropertyStore::GetNameCount");
        *count = 0;
        return E_NOTIMPL;
    }
    HRESULT STDMETHODCALLTYPE GetNameAt(DWORD, PWSTR* name) override {
        Unexpected("IWDFNamedPropertyStore::GetNameAt");
        *name = nullptr;
        return E_NOTIMPL;
    }

protected:
    void* Find(REFIID iid) override {
        // The older base interface has its own IID, which Obj does not match.
        if (IsEqualIID(iid, __uuidof(IWDFNamedPropertyStore))) return static_cast<IWDFNamedPropertyStore*>(this);
        return Obj<IWDFNamedPropertyStore2>::Find(iid);
    }

private:
    Host& host_;
    Values& values_;
};

// Carries the symbolic link of an arriving interface to the driver. The driver passes this object
// back to CreateRemoteInterface, which reads the link from it directly.
class RemoteInit final : public Obj<IWDFRemoteInterfaceInitialize> {
public:
    explicit RemoteInit(std::wstring link) : link_(std::move(link)) {}
    void STDMETHODCALLTYPE GetInterfaceGuid(GUID* g) override { *g = {}; }
    HRESULT STDMETHODCALLTYPE RetrieveSymbolicLink(PWSTR link, DWORD* length) override {
        // Lengths count characters including the terminator. A link of 5 characters needs 6: a
        // null buffer or a length of 5 gets the failure with the length set to 6, and the driver
        // calls again with enough room. On success the length is left as it was.
        const DWORD need = static_cast<DWORD>(link_.size() + 1);
        if (link == nullptr || *length < need) {
            *length = need;
            return HRESULT_FROM_WIN32(ERROR_INSUFFICIENT_BUFFER);
        }
        std::memcpy(link, link_.c_str(), need * sizeof(wchar_t));
        return S_OK;
    }
    const std::wstring& link() const { return link_; }

private:
    std::wstring link_;
};

// Pairs a link with the driver's callback for it. The link is the key by which ModemRemoval finds
// the object again.
class RemoteInterface final : public FxObj<IWDFRemoteInterface> {
public:
    RemoteInterface(std::wstring link, IUnknown* callback) : link_(std::move(link)), callback_(callback) {
        callback_->AddRef();
    }
    ~RemoteInterface() override { callback_->Release(); }
    const std::wstring& link() const { return link_; }
    IUnknown* callback() const { return callback_; }

private:
    std::wstring link_;
    IUnknown* callback_;
};

// Records what the driver sets up, so that the tests can inspect it through Host's getters, and
// owns the values behind the property stores. The lists hold references that RemoveDevice gives
// back, as the destructor releases only the callback.
class Device final : public FxObj<IWDFDevice2, IWDFPropertyStoreFactory> {
public:
    Device(Host& host, IUnknown* callback, std::wstring instanceId)
        : host_(host), callback_(callback), instanceId_(std::move(instanceId)) {
        callback_->AddRef();
    }
    ~Device() override { callback_->Release(); }

    HRESULT STDMETHODCALLTYPE AssignDeviceInterfaceState(const GUID* g, PCWSTR, BOOL enable) override {
        std::lock_guard<std::recursive_mutex> hold(host_.lock());
        // Records enabling calls in order, duplicates included. A disabling call succeeds and
        // leaves the list unchanged.
        if (enable) enabled.push_back(*g);
        return S_OK;
    }
    HRESULT STDMETHODCALLTYPE CreateDeviceInterface(const GUID* g, PCWSTR) override {
        std::lock_guard<std::recursive_mutex> hold(host_.lock());
        interfaces.push_back(*g);
        return S_OK;
    }
    HRESULT STDMETHODCALLTYPE CreateIoQueue(IUnknown* callback, BOOL defaultQueue, WDF_IO_QUEUE_DISPATCH_TYPE dispatch,
                                            BOOL, BOOL allowZeroLength, IWDFIoQueue** queue) override {
        std::lock_guard<std::recursive_mutex> hold(host_.lock());
        // The first reference stays in queues and the second goes to the driver, so the queue
        // survives until both are released.
        auto* q = new Queue(host_, callback, dispatch, allowZeroLength);
        queues.push_back(q);
        // Borrowed from the list. If several queues are created as default, the last one receives
        // the I/O.
        if (defaultQueue) defaultQueue_ = q;
        q->AddRef();
        *queue = q;
        return S_OK;
    }
    HRESULT STDMETHODCALLTYPE CreateSymbolicLink(PCWSTR name) override {
        std::lock_guard<std::recursive_mutex> hold(host_.lock());
        link = name;
        return S_OK;
    }
    HRESULT STDMETHODCALLTYPE RetrieveDeviceInstanceId(PWSTR id, DWORD* length) override {
        // Same length rule as RetrieveSymbolicLink: characters with the terminator, and the needed
        // length is stored on failure.
        const DWORD need = static_cast<DWORD>(instanceId_.size() + 1);
        if (id == nullptr || *length < need) {
            *length = need;
            return HRESULT_FROM_WIN32(ERROR_INSUFFICIENT_BUFFER);
        }
        std::memcpy(id, instanceId_.c_str(), need * sizeof(wchar_t));
        return S_OK;
    }
    HRESULT STDMETHODCALLTYPE CreateRemoteInterface(IWDFRemoteInterfaceInitialize* init, IUnknown* callback,
                                                    IWDFRemoteInterface** remote) override {
        std::lock_guard<std::recursive_mutex> hold(host_.lock());
        // The cast is unchecked, so the driver must pass the initialiser it received in
        // OnRemoteInterfaceArrival. As with queues, one reference stays in the list and one goes
        // to the driver.
        auto* r = new RemoteInterface(static_cast<RemoteInit*>(init)->link(), callback);
        remotes.push_back(r);
        r->AddRef();
        *remote = r;
        return S_OK;
    }
    HRESULT STDMETHODCALLTYPE RegisterRemoteInterfaceNotification(const GUID* g, BOOL includeExisting) override {
        std::lock_guard<std::recursive_mutex> hold(host_.lock());
        notification = *g;
        this->includeExisting = includeExisting;
        return S_OK;
    }
    // Only two roots exist here: the hardware key and the SERIALCOMM map. Each call returns a new
    // Store over the Device's own map, with its reference for the caller, so values last between
    // calls. Any other root gives E_INVALIDARG and a null store.
    HRESULT STDMETHODCALLTYPE RetrieveDevicePropertyStore(WDF_PROPERTY_STORE_ROOT* root,
                                                          WDF_PROPERTY_STORE_RETRIEVE_FLAGS, REGSAM, PCWSTR,
                                                          IWDFNamedPropertyStore2** store,
                                                          WDF_PROPERTY_STORE_DISPOSITION* disposition) override {
        if (disposition) *disposition = OpenedExistingStore;
        if (root->RootClass == WdfPropertyStoreRootClassHardwareKey) {
            *store = new Store(host_, hardware);
            return S_OK;
        }
        // The qualifier is a union, so the map name may be read only after the root class has been
        // checked.
        if (root->RootClass == WdfPropertyStoreRootClassLegacyHardwareKey &&
            std::wstring(root->Qualifier.LegacyHardwareKey.LegacyMapName) == L"SERIALCOMM") {
            *store = new Store(host_, serialComm);
            return S_OK;
        }
        *store = nullptr;
        return E_INVALIDARG;
    }

    // The methods the driver does not use.
    HRESULT STDMETHODCALLTYPE RetrieveDevicePropertyStore(PCWSTR, WDF_PROPERTY_STORE_RETRIEVE_FLAGS,
                                                          IWDFNamedPropertyStore** store,
                                                          WDF_PROPERTY_STORE_DISPOSITION*) override {
        Unexpected("IWDFDevice::RetrieveDevicePropertyStore");
        *store = nullptr;
        return E_NOTIMPL;
    }
    void STDMETHODCALLTYPE GetDriver(IWDFDriver** driver) override {
        Unexpected("IWDFDevice::GetDriver");
        *driver = nullptr;
    }
    void STDMETHODCALLTYPE GetDefaultIoTarget(IWDFIoTarget** target) override {
        Unexpected("IWDFDevice::GetDefaultIoTarget");
        *target = nullptr;
    }
    HRESULT STDMETHODCALLTYPE CreateWdfFile(PCWSTR, IWDFDriverCreatedFile** file) override {
        Unexpected("IWDFDevice::CreateWdfFile");
        *file = nullptr;
        return E_NOTIMPL;
    }
    void STDMETHODCALLTYPE GetDefaultIoQueue(IWDFIoQueue** queue) override {
        Unexpected("IWDFDevice::GetDefaultIoQueue");
        *queue = nullptr;
    }
    HRESULT STDMETHODCALLTYPE RetrieveDeviceName(PWSTR, DWORD*) override {
        Unexpected("IWDFDevice::RetrieveDeviceName");
        return E_NOTIMPL;
    }
    HRESULT STDMETHODCALLTYPE PostEvent(REFGUID, WDF_EVENT_TYPE, BYTE*, DWORD) override {
        Unexpected("IWDFDevice::PostEvent");
        return E_NOTIMPL;
    }
    HRESULT STDMETHODCALLTYPE ConfigureRequestDispatching(IWDFIoQueue*, WDF_REQUEST_TYPE, BOOL) override {
        Unexpected("IWDFDevice::ConfigureRequestDispatching");
        return E_NOTIMPL;
    }
    void STDMETHODCALLTYPE SetPnpState(WDF_PNP_STATE, WDF_TRI_STATE) override { Unexpected("IWDFDevice::SetPnpState"); }
    WDF_TRI_STATE STDMETHODCALLTYPE GetPnpState(WDF_PNP_STATE) override {
        Unexpected("IWDFDevice::GetPnpState");
        return WdfUseDefault;
    }
    void STDMETHODCALLTYPE CommitPnpState() override { Unexpected("IWDFDevice::CommitPnpState"); }
    HRESULT STDMETHODCALLTYPE CreateRequest(IUnknown*, IWDFObject*, IWDFIoRequest** request) override {
        Unexpected("IWDFDevice::CreateRequest");
        *request = nullptr;
        return E_NOTIMPL;
    }
    HRESULT STDMETHODCALLTYPE AssignS0IdleSettings(WDF_POWER_POLICY_S0_IDLE_CAPABILITIES, DEVICE_POWER_STATE, ULONG,
                                                   WDF_POWER_POLICY_S0_IDLE_USER_CONTROL, WDF_TRI_STATE) override {
        Unexpected("IWDFDevice2::AssignS0IdleSettings");
        return E_NOTIMPL;
    }
    HRESULT STDMETHODCALLTYPE StopIdle(BOOL) override {
        Unexpected("IWDFDevice2::StopIdle");
        return E_NOTIMPL;
    }
    void STDMETHODCALLTYPE ResumeIdle() override { Unexpected("IWDFDevice2::ResumeIdle"); }
    HRESULT STDMETHODCALLTYPE CreateSymbolicLinkWithReferenceString(PCWSTR, PCWSTR) override {
        Unexpected("IWDFDevice2::CreateSymbolicLinkWithReferenceString");
        return E_NOTIMPL;
    }
    HRESULT STDMETHODCALLTYPE CreateRemoteTarget(IUnknown*, IWDFObject*, IWDFRemoteTarget** target) override {
        Unexpected("IWDFDevice2::CreateRemoteTarget");
        *target = nullptr;
        return E_NOTIMPL;
    }
    void STDMETHODCALLTYPE GetDeviceStackIoTypePreference(WDF_DEVICE_IO_TYPE*, WDF_DEVICE_IO_TYPE*) override {
        Unexpected("IWDFDevice2::GetDeviceStackIoTypePreference");
    }
    HRESULT STDMETHODCALLTYPE AssignSxWakeSettings(DEVICE_POWER_STATE, WDF_POWER_POLICY_SX_WAKE_USER_CONTROL,
                                                   WDF_TRI_STATE) override {
        Unexpected("IWDFDevice2::AssignSxWakeSettings");
        return E_NOTIMPL;
    }
    POWER_ACTION STDMETHODCALLTYPE GetSystemPowerAction() override {
        Unexpected("IWDFDevice2::GetSystemPowerAction");
        return PowerActionNone;
    }

    Host& host_;
    IUnknown* callback_;
    std::wstring instanceId_;
    Queue* defaultQueue_ = nullptr;
    std::vector<Queue*> queues;
    std::vector<RemoteInterface*> remotes;
    std::vector<GUID> interfaces, enabled;
    std::wstring link;
    GUID notification{};
    BOOL includeExisting = FALSE;
    // hardware is filled by FillHardware and kept current by SetDeviceId. serialComm starts empty
    // and holds only what the driver writes.
    Store::Values hardware, serialComm;

protected:
    void* Find(REFIID iid) override {
        if (IsEqualIID(iid, __uuidof(IWDFObject))) return static_cast<IWDFObject*>(static_cast<IWDFDevice2*>(this));
        // Obj matches IWDFDevice2 alone, so the base interface needs its own test.
        if (IsEqualIID(iid, __uuidof(IWDFDevice))) return static_cast<IWDFDevice*>(this);
        return FxObj<IWDFDevice2, IWDFPropertyStoreFactory>::Find(iid);
    }
};

// Serves CreateDevice and remembers the result for AddDevice, because the driver's OnDeviceAdd
// returns only a status.
class Driver final : public FxObj<IWDFDriver> {
public:
    Driver(Host& host, std::wstring& instanceId) : host_(host), instanceId_(instanceId) {}
    HRESULT STDMETHODCALLTYPE CreateDevice(IWDFDeviceInitialize*, IUnknown* callback, IWDFDevice** device) override {
        auto* d = new Device(host_, callback, instanceId_);
        // Done before the device is handed over, so that the driver finds its port name and device
        // id as soon as it opens the hardware key.
        host_.FillHardware(d->hardware);
        // The first reference passes through created to the host's device_, and RemoveDevice
        // releases it. The AddRef below is for the driver.
        created = d;
        d->AddRef();
        *device = static_cast<IWDFDevice2*>(d);
        return S_OK;
    }
    HRESULT STDMETHODCALLTYPE CreateWdfObject(IUnknown*, IWDFObject*, IWDFObject** object) override {
        Unexpected("IWDFDriver::CreateWdfObject");
        *object = nullptr;
        return E_NOTIMPL;
    }
    HRESULT STDMETHODCALLTYPE CreatePreallocatedWdfMemory(BYTE*, SIZE_T, IUnknown*, IWDFObject*,
                                                          IWDFMemory** memory) override {
        Unexpected("IWDFDriver::CreatePreallocatedWdfMemory");
        *memory = nullptr;
        return E_NOTIMPL;
    }
    HRESULT STDMETHODCALLTYPE CreateWdfMemory(SIZE_T, IUnknown*, IWDFObject*, IWDFMemory** memory) override {
        Unexpected("IWDFDriver::CreateWdfMemory");
        *memory = nullptr;
        return E_NOTIMPL;
    }
    BOOL STDMETHODCALLTYPE IsVersionAvailable(UMDF_VERSION_DATA*) override {
        Unexpected("IWDFDriver::IsVersionAvailable");
        return FALSE;
    }
    HRESULT STDMETHODCALLTYPE RetrieveVersionString(PWSTR, DWORD*) override {
        Unexpected("IWDFDriver::RetrieveVersionString");
        return E_NOTIMPL;
    }
    Host& host_;
    // Refers to the shared string that AddDevice sets, so one Driver can create devices with
    // different ids in turn. Each Device copies it on creation.
    std::wstring& instanceId_;
    Device* created = nullptr;
};

// The driver hands the initialiser on to CreateDevice without using it.
class DeviceInit final : public Obj<IWDFDeviceInitialize> {
public:
    void STDMETHODCALLTYPE SetFilter() override { Unexpected("IWDFDeviceInitialize::SetFilter"); }
    void STDMETHODCALLTYPE SetLockingConstraint(WDF_CALLBACK_CONSTRAINT) override {
        Unexpected("IWDFDeviceInitialize::SetLockingConstraint");
    }
    HRESULT STDMETHODCALLTYPE RetrieveDevicePropertyStore(PCWSTR, WDF_PROPERTY_STORE_RETRIEVE_FLAGS,
                                                          IWDFNamedPropertyStore** store,
                                                          WDF_PROPERTY_STORE_DISPOSITION*) override {
        Unexpected("IWDFDeviceInitialize::RetrieveDevicePropertyStore");
        *store = nullptr;
        return E_NOTIMPL;
    }
    void STDMETHODCALLTYPE SetPowerPolicyOwnership(BOOL) override {
        Unexpected("IWDFDeviceInitialize::SetPowerPolicyOwnership");
    }
    void STDMETHODCALLTYPE AutoForwardCreateCleanupClose(WDF_TRI_STATE) override {
        Unexpected("IWDFDeviceInitialize::AutoForwardCreateCleanupClose");
    }
    HRESULT STDMETHODCALLTYPE RetrieveDeviceInstanceId(PWSTR, DWORD*) override {
        Unexpected("IWDFDeviceInitialize::RetrieveDeviceInstanceId");
        return E_NOTIMPL;
    }
    void STDMETHODCALLTYPE SetPnpCapability(WDF_PNP_CAPABILITY, WDF_TRI_STATE) override {
        Unexpected("IWDFDeviceInitialize::SetPnpCapability");
    }
    WDF_TRI_STATE STDMETHODCALLTYPE GetPnpCapability(WDF_PNP_CAPABILITY) override {
        Unexpected("IWDFDeviceInitialize::GetPnpCapability");
        return WdfUseDefault;
    }
};

namespace {
std::wstring g_instanceId;
}

// Load, class factory, entry object and OnInitialize run in that order, and the first failure ends
// the sequence. Later code tests entry_, which stays null if the driver object could not be
// created.
Host::Host(const std::wstring& dllPath) : unexpectedFrom_(UnexpectedCount()) {
    // With this flag the DLL's own directory is searched for its dependencies, which requires an
    // absolute path.
    dll_ = LoadLibraryExW(dllPath.c_str(), nullptr, LOAD_WITH_ALTERED_SEARCH_PATH);
    if (dll_ == nullptr) {
        loadStatus_ = HRESULT_FROM_WIN32(GetLastError());
        return;
    }
    using GetClassObjectFn = HRESULT(STDAPICALLTYPE*)(REFCLSID, REFIID, void**);
    auto get = reinterpret_cast<GetClassObjectFn>(reinterpret_cast<void*>(GetProcAddress(dll_, "DllGetClassObject")));
    if (get == nullptr) return;
    IClassFactory* factory = nullptr;
    loadStatus_ = get(kDriverClsid, IID_IClassFactory, reinterpret_cast<void**>(&factory));
    if (FAILED(loadStatus_)) return;
    loadStatus_ = factory->CreateInstance(nullptr, __uuidof(IDriverEntry), reinterpret_cast<void**>(&entry_));
    // The factory is released before the result is tested, so neither outcome leaks it.
    factory->Release();
    if (FAILED(loadStatus_)) return;
    driver_ = new Driver(*this, g_instanceId);
    loadStatus_ = entry_->OnInitialize(driver_);
}

// Takes things down from the inside out: the device with its pending I/O, then requests, files,
// the driver entry and last the framework's driver object, which OnDeinitialize still needs.
Host::~Host() {
    RemoveDevice();
    for (auto& r : requests_) {
        if (r->request) r->request->Release();
        // A test may hold the record longer than the host, so the pointer is cleared to avoid
        // leaving it dangling.
        r->request = nullptr;
    }
    for (File* f : files_) f->Release();
    if (entry_) {
        entry_->OnDeinitialize(driver_);
        entry_->Release();
    }
    if (driver_) driver_->Release();
    // The DLL stays loaded: its thread-pool objects are closed, but Wine may
    // still be returning from their last callbacks.
}

const void* Host::VersionExport() const {
    return dll_ ? reinterpret_cast<const void*>(GetProcAddress(dll_, "Microsoft_WDF_UMDF_Version")) : nullptr;
}

// Takes effect only for devices added later, because FillHardware copies the name when the device
// is created.
void Host::SetPortName(std::optional<std::wstring> name) { portName_ = std::move(name); }

// Also updates a device that is already present, so the driver sees the change the next time it
// reads the value. An empty optional removes the value.
void Host::SetDeviceId(std::optional<uint32_t> id) {
    std::lock_guard<std::recursive_mutex> hold(lock_);
    deviceId_ = id;
    if (device_) {
        if (id) device_->hardware[L"DeviceId"] = {*id, L""};
        else device_->hardware.erase(L"DeviceId");
    }
}

// Any earlier device must be removed first, since device_ is overwritten without a release.
HRESULT Host::AddDevice(const std::wstring& instanceId) {
    if (entry_ == nullptr) return E_FAIL;
    g_instanceId = instanceId;
    auto* d = static_cast<Driver*>(driver_);
    // Cleared so that an OnDeviceAdd that fails before CreateDevice does not leave the previous
    // device behind here.
    d->created = nullptr;
    DeviceInit* init = new DeviceInit;
    const HRESULT hr = entry_->OnDeviceAdd(driver_, init);
    init->Release();
    // Taken over even when hr is a failure, so that RemoveDevice still cleans up a device that the
    // driver created before failing.
    device_ = d->created;
    return hr;
}

// Cleans up children before the parent: remote interfaces, queues with their waiting requests,
// then the device callback. Does nothing without a device, so the destructor may call it after a
// test already has.
void Host::RemoveDevice() {
    Device* d = device_;
    if (d == nullptr) return;
    std::vector<RemoteInterface*> remotes;
    std::vector<Queue*> queues;
    {
        std::lock_guard<std::recursive_mutex> hold(lock_);
        // The lists are moved to locals under the lock so that the driver callbacks below run
        // without it. Their references move along and are released here.
        remotes = d->remotes;
        queues = d->queues;
        d->remotes.clear();
        d->queues.clear();
    }
    for (RemoteInterface* r : remotes) {
        r->RunCleanup();
        r->Release();
    }
    for (Queue* q : queues) {
        q->RunCleanup();
        // Aborts what still waits, oldest first. Each retrieved request brings the queue's
        // reference with it, hence the release after completing it.
        for (;;) {
            IWDFIoRequest* r = nullptr;
            if (FAILED(q->RetrieveNextRequest(&r))) break;
            r->CompleteWithInformation(HRESULT_FROM_WIN32(ERROR_OPERATION_ABORTED), 0);
            r->Release();
        }
    }
    {
        IObjectCleanup* c = QI<IObjectCleanup>(d->callback_);
        if (c) {
            c->OnCleanup(static_cast<IWDFObject*>(static_cast<IWDFDevice2*>(d)));
            c->Release();
        }
    }
    // Released only after the device's clean-up callback, which may still use the queues.
    for (Queue* q : queues) q->Release();
    // Taken after clean-up and before device_ is cleared, since serialComm returns an empty map
    // without a device. It shows which port entries the driver left behind.
    lastSerialComm_ = serialComm();
    device_ = nullptr;
    d->Release();
}

// Unset values are left out altogether, so the driver gets ERROR_FILE_NOT_FOUND for them.
void Host::FillHardware(HardwareValues& hw) {
    std::lock_guard<std::recursive_mutex> hold(lock_);
    if (portName_) hw[L"PortName"] = {std::nullopt, *portName_};
    if (deviceId_) hw[L"DeviceId"] = {*deviceId_, L""};
}

// Like the getters that follow, returns a copy made under the lock, or an empty value without a
// device. The copy does not follow later changes.
std::vector<GUID> Host::interfaces() const {
    std::lock_guard<std::recursive_mutex> hold(lock_);
    return device_ ? device_->interfaces : std::vector<GUID>{};
}
std::vector<GUID> Host::enabledInterfaces() const {
    std::lock_guard<std::recursive_mutex> hold(lock_);
    return device_ ? device_->enabled : std::vector<GUID>{};
}
std::wstring Host::symbolicLink() const {
    std::lock_guard<std::recursive_mutex> hold(lock_);
    return device_ ? device_->link : std::wstring();
}
// Gives only the text of each entry, so a numeric entry appears as an empty string.
std::map<std::wstring, std::wstring> Host::serialComm() const {
    std::lock_guard<std::recursive_mutex> hold(lock_);
    std::map<std::wstring, std::wstring> out;
    if (device_)
        for (auto& [k, v] : device_->serialComm) out[k] = v.second;
    return out;
}
GUID Host::remoteNotification() const {
    std::lock_guard<std::recursive_mutex> hold(lock_);
    return device_ ? device_->notification : GUID{};
}
bool Host::remoteIncludeExisting() const {
    std::lock_guard<std::recursive_mutex> hold(lock_);
    return device_ && device_->includeExisting;
}
int Host::queueCount() const {
    std::lock_guard<std::recursive_mutex> hold(lock_);
    return device_ ? static_cast<int>(device_->queues.size()) : 0;
}
int Host::remoteInterfaceCount() const {
    std::lock_guard<std::recursive_mutex> hold(lock_);
    return device_ ? static_cast<int>(device_->remotes.size()) : 0;
}

// Announces a link to the device callback. The initialiser is the host's and is released after the
// call, so a driver that wants the interface calls CreateRemoteInterface during the callback or
// takes its own reference.
void Host::ModemArrival(const std::wstring& link) {
    if (device_ == nullptr) return;
    auto* cb = QI<IPnpCallbackRemoteInterfaceNotification>(device_->callback_);
    if (cb == nullptr) return;
    auto* init = new RemoteInit(link);
    cb->OnRemoteInterfaceArrival(init);
    init->Release();
    cb->Release();
}

// An unknown link is ignored, which includes one that the driver never turned into a remote
// interface.
void Host::ModemRemoval(const std::wstring& link) {
    if (device_ == nullptr) return;
    RemoteInterface* r = nullptr;
    {
        std::lock_guard<std::recursive_mutex> hold(lock_);
        auto& v = device_->remotes;
        auto it = std::find_if(v.begin(), v.end(), [&](RemoteInterface* x) { return x->link() == link; });
        if (it == v.end()) return;
        r = *it;
        // Removing the entry passes the list's reference to this function and keeps RemoveDevice
        // from cleaning up the same object again.
        v.erase(it);
    }
    // The removal notice comes before the clean-up, so the driver's context is still in place when
    // it is told. The interface is optional, but the clean-up runs either way.
    if (auto* removal = QI<IRemoteInterfaceCallbackRemoval>(r->callback())) {
        removal->OnRemoteInterfaceRemoval(r);
        removal->Release();
    }
    r->RunCleanup();
    r->Release();
}

// Sends a create request through the default queue and waits for its completion. The file is
// returned even when the open fails, so status tells the outcome. It belongs to the host, and
// callers do not release it.
File* Host::Open(HRESULT* status) {
    auto* f = new File;
    {
        std::lock_guard<std::recursive_mutex> hold(lock_);
        files_.push_back(f);
    }
    Ref r = NewRequest(f, WdfRequestCreate);
    HRESULT hr = E_FAIL;
    if (device_ && device_->defaultQueue_) {
        if (auto* cb = QI<IQueueCallbackCreate>(device_->defaultQueue_->callback())) {
            cb->OnCreateFile(device_->defaultQueue_, r->request, f);
            cb->Release();
        }
    }
    // Without a completion in time the result stays E_FAIL and the request stays open, so Audit
    // reports it as completed 0 times.
    if (r->Wait(10000)) hr = r->status;
    if (status) *status = hr;
    return f;
}

// Cleanup and Close go to the device's callback object rather than the queue's and create no
// request. Neither releases the file, so its pointer stays valid until the host is destroyed.
void Host::Cleanup(File* file) {
    if (device_ == nullptr) return;
    if (auto* cb = QI<IFileCallbackCleanup>(device_->callback_)) {
        cb->OnCleanupFile(file);
        cb->Release();
    }
}

void Host::Close(File* file) {
    if (device_ == nullptr) return;
    if (auto* cb = QI<IFileCallbackClose>(device_->callback_)) {
        cb->OnCloseFile(file);
        cb->Release();
    }
}

// The request's first reference is kept in the record until the host's destructor. The position in
// requests_ is the number that Audit prints.
Ref Host::NewRequest(File* file, WDF_REQUEST_TYPE type) {
    auto rec = std::make_shared<RequestRecord>();
    rec->type = type;
    auto* r = new Request(*this, rec, file);
    rec->request = r;
    std::lock_guard<std::recursive_mutex> hold(lock_);
    requests_.push_back(rec);
    return rec;
}

// Returns as soon as the driver's callback does, so the record may still be pending. Without a
// queue it completes with E_FAIL, and without a device-control callback with
// ERROR_INVALID_FUNCTION.
Ref Host::Ioctl(File* file, uint32_t code, std::optional<std::vector<uint8_t>> input,
                std::optional<std::size_t> outputCapacity) {
    Ref rec = NewRequest(file, WdfRequestDeviceIoControl);
    Request* r = rec->request;
    r->code = code;
    r->input = std::move(input);
    // Prefilled with 0xCC, so bytes that the driver claims but never writes do not pass for zeros.
    if (outputCapacity) r->output = std::vector<uint8_t>(*outputCapacity, 0xCC);
    Queue* q = device_ ? device_->defaultQueue_ : nullptr;
    if (q == nullptr) {
        r->Complete(E_FAIL);
        return rec;
    }
    if (auto* cb = QI<IQueueCallbackDeviceIoControl>(q->callback())) {
        cb->OnDeviceIoControl(q, r, code, r->input ? r->input->size() : 0, r->output ? r->output->size() : 0);
        cb->Release();
    } else {
        r->Complete(HRESULT_FROM_WIN32(ERROR_INVALID_FUNCTION));
    }
    return rec;
}

// The output vector has the full requested length and starts as zeros. The driver's information
// value, not the vector's size, says how much was read.
Ref Host::Read(File* file, std::size_t length) {
    Ref rec = NewRequest(file, WdfRequestRead);
    Request* r = rec->request;
    r->size = length;
    r->output = std::vector<uint8_t>(length, 0);
    Queue* q = device_ ? device_->defaultQueue_ : nullptr;
    // A zero-length read that the queue does not accept succeeds at once with 0 bytes, and the
    // driver never sees it.
    if (q == nullptr || (length == 0 && !q->allowZeroLength())) {
        r->Complete(q == nullptr ? E_FAIL : S_OK);
        return rec;
    }
    if (auto* cb = QI<IQueueCallbackRead>(q->callback())) {
        cb->OnRead(q, r, length);
        cb->Release();
    }
    return rec;
}

// Zero-length writes follow the rule in Read.
Ref Host::Write(File* file, std::vector<uint8_t> bytes) {
    Ref rec = NewRequest(file, WdfRequestWrite);
    Request* r = rec->request;
    // Taken before the move empties bytes. The size field is what the later checks and the OnWrite
    // call use.
    r->size = bytes.size();
    r->input = std::move(bytes);
    Queue* q = device_ ? device_->defaultQueue_ : nullptr;
    if (q == nullptr || (r->size == 0 && !q->allowZeroLength())) {
        r->Complete(q == nullptr ? E_FAIL : S_OK);
        return rec;
    }
    if (auto* cb = QI<IQueueCallbackWrite>(q->callback())) {
        cb->OnWrite(q, r, r->size);
        cb->Release();
    }
    return rec;
}

Ref Host::Flush(File* file) { return Other(file, WdfRequestFlushBuffers); }

// For request types without a callback of their own. If the queue callback lacks the default
// handler, the request stays pending.
Ref Host::Other(File* file, WDF_REQUEST_TYPE type) {
    Ref rec = NewRequest(file, type);
    Queue* q = device_ ? device_->defaultQueue_ : nullptr;
    if (q == nullptr) {
        rec->request->Complete(E_FAIL);
        return rec;
    }
    if (auto* cb = QI<IQueueCallbackDefaultIoHandler>(q->callback())) {
        cb->OnDefaultIoHandler(q, rec->request);
        cb->Release();
    }
    return rec;
}

// Calls the default handler of the device callback instead of the queue's, with a null queue, so
// the driver must not rely on having one here.
Ref Host::DeviceDefault(File* file, WDF_REQUEST_TYPE type) {
    Ref rec = NewRequest(file, type);
    if (auto* cb = device_ ? QI<IQueueCallbackDefaultIoHandler>(device_->callback_) : nullptr) {
        cb->OnDefaultIoHandler(nullptr, rec->request);
        cb->Release();
    }
    return rec;
}

// Valid only while the host exists, because its destructor clears the request pointer in the
// record.
void Host::Cancel(const Ref& r) { r->request->Cancel(); }

// An empty result means that each request was completed exactly once and no unexpected method was
// called since this host was created. Call it once all I/O has ended, because a request that is
// still pending counts as completed 0 times.
std::string Host::Audit() const {
    std::lock_guard<std::recursive_mutex> hold(lock_);
    std::ostringstream out;
    for (std::size_t i = 0; i < requests_.size(); ++i) {
        const int n = requests_[i]->completions.load();
        // Both directions are errors: 0 is a request the driver lost, and 2 or more is one it
        // completed again after the record was already filled.
        if (n != 1) out << "request " << i << " (type " << requests_[i]->type << ") completed " << n << " times\n";
    }
    {
        std::lock_guard<std::mutex> calls(g_unexpectedLock);
        for (std::size_t i = unexpectedFrom_; i < g_unexpected.size(); ++i)
            out << "unexpected call of " << g_unexpected[i] << "\n";
    }
    return out.str();
}

std::size_t Host::requestCount() const {
    std::lock_guard<std::recursive_mutex> hold(lock_);
    return requests_.size();
}

}  // namespace umdfhost
