/*
 * Runs a HART channel around one worker thread that owns the modem link, the connections and the
 * burst deliveries. Calls from other threads are turned into requests or events on the worker's
 * queue, and the worker calls back into this object to carry them out. OnChannelEvent is both ends
 * of that path: off the worker it posts an event, on the worker it performs it. InitChannel starts
 * the worker, which attaches the host's interfaces before it opens the modem. PrepareToRelease
 * stops it, and only once no connection is left.
 */
#include "HartChannelCore.h"

#include <comcat.h>

#include "../../platform/com/Bstr.h"
#include "../../platform/com/ComGuard.h"
#include "../../platform/com/ComPtr.h"
#include "../../platform/com/Variant.h"
#include "../../platform/com/VariantChange.h"
#include "scan_protocol.h"

namespace {

com::Bstr ToBstr(std::wstring_view text) { return com::Bstr(text); }

}  // namespace

// Needs COM initialised on the calling thread. A success code that comes with no object or no text
// is turned into E_FAIL, so S_OK means that the caller owns a description to free with
// SysFreeString.
HRESULT ChannelHost::GetCategoryDescription(const GUID& category, BSTR* description) {
    if (description == nullptr) return E_POINTER;
    *description = nullptr;
    com::ComPtr<ICatInformation> categories;
    HRESULT hr = CoCreateInstance(CLSID_StdComponentCategoriesMgr, nullptr, CLSCTX_INPROC_SERVER,
                                  IID_ICatInformation, reinterpret_cast<void**>(categories.Out()));
    if (FAILED(hr) || !categories) return FAILED(hr) ? hr : E_FAIL;
    LPWSTR text = nullptr;
    hr = categories->GetCategoryDesc(category, 0, &text);
    if (FAILED(hr) || text == nullptr) return FAILED(hr) ? hr : E_FAIL;
    *description = SysAllocString(text);
    // The category manager allocates the text with the COM task allocator. The BSTR is a copy, so
    // the original is freed whether or not that copy succeeded.
    CoTaskMemFree(text);
    return *description ? S_OK : E_OUTOFMEMORY;
}

namespace {

// The worker looks for overdue callers a few times within the limit.
DWORD TickFor(DWORD deliveryLimitMs) {
    // A quarter of the limit, held between 20 and 1000 ms: a limit of 2000 gives 500, 40 gives 20
    // rather than 10, and 10000 gives 1000 rather than 2500.
    const DWORD tick = deliveryLimitMs / 4;
    return tick < 20 ? 20 : tick > 1000 ? 1000 : tick;
}

}  // namespace

HartChannelCore::HartChannelCore(ChannelHost& host, DWORD deliveryLimitMs)
    : host_(host), modem_(host, *this), deliveries_(DeliveryPaths::Create(deliveryLimitMs)) {
    worker_.tickMs = TickFor(deliveryLimitMs);
}

HartChannelCore::HartChannelCore(ChannelHost& host, const char* libraryName)
    : host_(host), modem_(host, *this, libraryName), deliveries_(DeliveryPaths::Create(kDeliveryLimitMs)) {
    worker_.tickMs = TickFor(kDeliveryLimitMs);
}

HartChannelCore::~HartChannelCore() {
    workerStarted_ = false;
    // The worker is shut down before the burst list is cleared, because events run on the worker
    // use that list. The delivery threads are joined last, with a time limit.
    worker_.Shutdown();
    bursts_.Clear();
    deliveries_->JoinAll(kDeliveryJoinMs);
}

// ---------------------------------------------------------------- worker

HRESULT HartChannelCore::Start() { return worker_.Start(); }

HRESULT HartChannelCore::Stop() {
    const HRESULT hr = worker_.Stop();
    // The worker let every callback go: their delivery threads end, or are abandoned.
    if (!worker_.Running()) deliveries_->JoinAll(kDeliveryJoinMs);
    return hr;
}

HRESULT HartChannelCore::PrepareWorker() { return host_.MarshalForWorker(); }

bool HartChannelCore::InitialiseOnWorker() {
    // Takes over on this thread what PrepareWorker had the host marshal. When that fails, the
    // modem has not been touched and the channel state is unchanged.
    if (FAILED(host_.AttachWorker())) return false;
    channelState_ = kChannelInitialising;
    const HRESULT hr = modem_.Open(openSettleMs);
    if (FAILED(hr)) {
        channelState_ = kChannelIdle;
        // Undoes AttachWorker on the same thread, so that a failed open leaves the worker holding
        // no interfaces of the DTM or the frame.
        host_.DetachWorker();
        return false;
    }
    if (hr != S_OK) return false;
    channelState_ = kChannelReady;
    return true;
}

void HartChannelCore::ReleaseOnWorker() {
    modem_.Close();
    channelState_ = kChannelIdle;
    host_.DetachWorker();
}

void HartChannelCore::RunRequest(RequestKind kind, std::unique_ptr<RequestInfo> record) {
    transactions_.RunOnWorker(kind, std::move(record));
}

void HartChannelCore::DropRequest(std::unique_ptr<RequestInfo> record) { transactions_.DropOnWorker(std::move(record)); }

void HartChannelCore::RunEvent(ULONG id, const VARIANT& value) {
    // Already on the worker, so OnChannelEvent goes past its posting branches to the switch. The
    // result is dropped, because whoever posted the event has long since returned.
    com::Variant event(static_cast<unsigned long>(id));
    OnChannelEvent(event, value);
}

void HartChannelCore::Tick() { connections_.DropOverdueCallers(); }

void HartChannelCore::QuitOnWorker() {
    // The link closes with the worker even when no release message came.
    modem_.CloseIfOpen();
}

void HartChannelCore::DropEvent(ULONG id, const VARIANT& value) {
    // A dropped abort is over: its handle was handed to the channel.
    if (id == kEventAbortAll) contract::AbortAllEvent::Signal(contract::AbortAllEvent::Take(value));
}

void HartChannelCore::EndOnWorker() {
    // The connections end while the host's interfaces for this thread are still attached; only
    // then are those let go.
    connections_.EndOnWorker();
    host_.DetachWorker();
}

void HartChannelCore::CancelWaits() { modem_.link().Cancel(); }

ModemLink& HartChannelCore::BurstLink() { return modem_.link(); }

std::wstring HartChannelCore::BurstErrorDocument(int kind, uint32_t code, const wchar_t* descriptor) {
    return transactions_.ErrorDocument(kind, code, descriptor);
}

bool HartChannelCore::BurstFdt121Frame() { return fdt121Frame_; }

// ---------------------------------------------------------------- owner of the connections and transactions

void HartChannelCore::PostConnectionRemoval(const std::wstring& reference) {
    // The removal is queued by reference text instead of being done here. It comes back through
    // RunEvent and OnChannelEvent to RemoveOnWorker, so the connection list is changed on the
    // worker.
    com::Variant id(static_cast<unsigned long>(kEventRemoveConnection));
    com::Variant text(reference.c_str());
    PostChannelEvent(id, text);
}

// Burst entries are found by the connection's address, so they must go before the connection does,
// or a later frame would be matched against a stale pointer.
void HartChannelCore::ConnectionLeaving(const HartConnection& connection) { bursts_.Remove(&connection); }

// The state holds until InitialiseOnWorker or ReleaseOnWorker sets another one; ChannelAborted
// reports it until then.
void HartChannelCore::ConnectionsAborted() { channelState_ = kChannelAborted; }

// Tells whether InitChannel succeeded and no release has begun. WorkerRunning asks the thread
// itself, so the two can differ.
bool HartChannelCore::WorkerStarted() { return workerStarted_; }

// Goes to Start and not to InitChannel, so a worker started this way does not set the flag that
// WorkerStarted returns.
HRESULT HartChannelCore::StartWorker() { return Start(); }

bool HartChannelCore::WorkerRunning() { return worker_.Running(); }

bool HartChannelCore::PostToWorker(RequestKind kind, RequestInfo* record) { return worker_.PostRequest(kind, record); }

HRESULT HartChannelCore::LoadXml(BSTR text, IXMLDOMDocument2** document, VARIANT_BOOL* loaded) {
    return LoadXMLDocument(text, document, loaded);
}

bool HartChannelCore::ChannelAborted() { return channelState_ == kChannelAborted; }

bool HartChannelCore::Fdt121Frame() { return fdt121Frame_; }

const std::wstring& HartChannelCore::ChannelName() { return name; }

ModemLink& HartChannelCore::TransactionLink() { return modem_.link(); }

const LinkSettings& HartChannelCore::TransactionSettings() { return modem_.settings(); }

void HartChannelCore::WorkerEnded(bool stopped) {
    // CancelWaits leaves the link cancelled. The cancel is lifted only when the worker has really
    // stopped, as a worker still running could otherwise enter a new wait.
    if (stopped) modem_.link().ResetCancel();
    modem_.FreeReleasedModule();
}

// ---------------------------------------------------------------- link

void HartChannelCore::PostLinkEvent(ULONG id, VARIANT* value) {
    // Noted before the post, while the value still holds the frame and before the worker can
    // dispatch it.
    if (id == kEventBurstFrame) bursts_.NoteLinkBurst(*value);
    worker_.PostEvent(id, value);
}

// ---------------------------------------------------------------- toolkit channel

HRESULT HartChannelCore::InitChannel() {
    const HRESULT hr = Start();
    // Only S_OK counts as started. Another success code still reaches the caller, but leaves the
    // flag false.
    workerStarted_ = hr == S_OK;
    return hr;
}

HRESULT HartChannelCore::PrepareToRelease(VARIANT_BOOL* ok) {
    if (ok == nullptr) return E_POINTER;
    *ok = VARIANT_FALSE;
    // An open connection refuses the release: S_FALSE with ok false, and the worker keeps running.
    if (connections_.Count() != 0) return S_FALSE;
    // Lowered before Stop, so that WorkerStarted already answers false while the worker is ending.
    workerStarted_ = false;
    const HRESULT hr = Stop();
    if (FAILED(hr)) return hr;
    *ok = VARIANT_TRUE;
    return S_OK;
}

HRESULT HartChannelCore::GetConnectionCount(VARIANT* count) {
    if (count == nullptr) return E_POINTER;
    VariantInit(count);  // out: written, never read
    count->vt = VT_UI4;
    count->ulVal = static_cast<ULONG>(connections_.Count());
    return S_OK;
}

HRESULT HartChannelCore::PostChannelEvent(const VARIANT& id, const VARIANT& value) {
    bool posted = false;
    return PostChannelEventChecked(id, value, &posted);
}

HRESULT HartChannelCore::PostChannelEventChecked(const VARIANT& id, const VARIANT& value, bool* posted) {
    *posted = false;
    com::Variant converted;
    HRESULT hr = com::ChangeType(&converted, &id, 0, VT_UI4);
    if (FAILED(hr)) return hr;
    com::Variant copy;
    // The event outlives this call, so the queue needs its own value: VariantCopy duplicates a
    // string and adds a reference to an interface.
    hr = VariantCopy(&copy, const_cast<VARIANT*>(&value));
    if (FAILED(hr)) return hr;
    // The requests queued before an abort of all are passed over at once.
    if (converted.ulVal == kEventAbortAll && contract::AbortAllEvent::IsValue(value) && worker_.Running())
        connections_.MarkAllAborted();
    // Not posted, the copy is cleared: what the value hands over stays with the caller.
    hr = worker_.PostEvent(converted.ulVal, &copy);
    *posted = SUCCEEDED(hr);
    return hr;
}

HRESULT HartChannelCore::OnChannelEvent(const VARIANT& id, const VARIANT& value) {
    return com::ComGuard([&]() -> HRESULT {
        com::Variant converted;
        HRESULT hr = com::ChangeType(&converted, &id, 0, VT_UI4);
        if (FAILED(hr)) return hr;
        if (converted.vt != VT_UI4) return E_FAIL;
        const ULONG event = converted.ulVal;
        const EventThread thread = ChannelEventThread(event);
        // Success here means that the event was queued, not that it was carried out; its later
        // result does not come back to this caller.
        if (thread == EventThread::kWorkerOnly && !OnWorkerThread()) {
            // The services' events are unknown without the services.
            if (!extension_) return S_FALSE;
            bool posted = false;
            hr = PostChannelEventChecked(id, value, &posted);
            return FAILED(hr) ? hr : (posted ? S_OK : E_UNEXPECTED);
        }
        if (thread == EventThread::kWorkerIfRunning && !OnWorkerThread()) {
            // The value types are checked before posting, since the caller could not be told of a
            // wrong one afterwards.
            if (event == kEventAbortAll && value.vt != VT_UI4) return E_INVALIDARG;
            if (event == kEventRemoveConnection && value.vt != VT_BSTR) return E_INVALIDARG;
            if (worker_.Running()) return PostChannelEvent(id, value);
            // No worker, no connection: the abort is done at once.
            if (event == kEventAbortAll) contract::AbortAllEvent::Signal(contract::AbortAllEvent::Take(value));
            return S_OK;
        }
        switch (event) {
            case kEventModemLost:
                AbortAllAfterDeviceLoss();
                return S_OK;
            case kEventBurstFrame:
                hr = bursts_.Dispatch(value);
                // Every success becomes S_OK, so a burst event is not mistaken for an unknown one,
                // which answers S_FALSE.
                return FAILED(hr) ? hr : S_OK;
            case kEventLanguage: {
                com::Variant language;
                hr = com::ChangeType(&language, &value, 0, VT_I4);
                if (FAILED(hr)) return hr;
                languageId_ = language.lVal;
                host_.OnLanguageChanged(language.lVal);
                return S_OK;
            }
            case kEventStarted:
                return FAILED(host_.SetDtmOnline()) ? E_FAIL : S_OK;
            case kEventUserLevel:
                return S_OK;
            case kEventAbortAll: {
                return connections_.AbortAll(value);
            }
            case kEventRemoveConnection:
                if (value.vt != VT_BSTR) return E_INVALIDARG;
                // A null BSTR is a valid empty string, for which SysStringLen gives 0. The length
                // comes from the BSTR, not from a search for a terminator.
                connections_.RemoveOnWorker(std::wstring_view(value.bstrVal ? value.bstrVal : L"",
                                                           SysStringLen(value.bstrVal)));
                return S_OK;
            case kEventFdt121Frame: {
                com::Variant flag;
                hr = com::ChangeType(&flag, &value, 0, VT_I4);
                if (FAILED(hr)) return hr;
                fdt121Frame_ = flag.lVal != 0;
                return S_OK;
            }
            default:
                return extension_ ? extension_->OnExtensionEvent(event, value) : S_FALSE;
        }
    });
}

// ---------------------------------------------------------------- FDT communication

HRESULT HartChannelCore::GetSupportedProtocols(BSTR* document) {
    return com::ComGuard([&]() -> HRESULT {
        LONG state = 0;
        if (FAILED(host_.GetDtmState(&state))) return S_FALSE;
        // The state is tested before the out pointer: in state 7 a null document gives S_FALSE, in
        // state 8 it gives E_POINTER.
        if (state < 8 || state > 12) return S_FALSE;
        if (document == nullptr) return E_POINTER;
        std::vector<hartch::BusCategory> categories;
        hartch::BusCategory hart;
        // Drops the braces and the terminator: a braced GUID takes 39 characters with its
        // terminator, and 39 - 3 leaves the 36 between the braces.
        hart.id.assign(kHartProtocolId + 1, std::size(kHartProtocolId) - 3);
        GUID id;
        if (FAILED(CLSIDFromString(kHartProtocolId, &id))) return E_FAIL;
        com::Bstr description;
        // The name is optional. Without a registered description the protocol is still listed, by
        // its id alone.
        if (SUCCEEDED(GetCategoryDescriptionOf(id, description.Out())) && description) {
            hart.hasName = true;
            hart.name = hartch::BusCategoryName(description.View());
        }
        categories.push_back(std::move(hart));
        *document = ToBstr(hartch::SupportedProtocolsDocument(categories)).Detach();
        return S_OK;
    });
}

HRESULT HartChannelCore::GetCategoryDescriptionOf(const GUID& id, BSTR* description) {
    return host_.GetCategoryDescription(id, description);
}

HRESULT HartChannelCore::SequenceMethod(bool first, BSTR input, VARIANT_BOOL* result) {
    if (input == nullptr) return S_FALSE;
    if (result == nullptr) return E_POINTER;
    // With first set, the result is written even when the state check then fails. In state 8 such
    // a call returns S_FALSE with false stored, while one without first leaves the caller's value
    // untouched.
    if (first) *result = VARIANT_FALSE;
    LONG state = 0;
    if (FAILED(host_.GetDtmState(&state)) || state < 9 || state > 12) return S_FALSE;
    *result = VARIANT_FALSE;
    return S_OK;
}

// ---------------------------------------------------------------- worker: requests

void HartChannelCore::Trace(LONG messageId, const wchar_t* key) {
    com::Bstr text;
    if (SUCCEEDED(host_.GetUserMessage(messageId, key, text.Out())) && text) host_.TraceMessage(text);
}

// A device new to the list is added with its tag, read from it now.
HRESULT HartChannelCore::RememberDevice(const hartch::DeviceIdentity& identity, uint8_t pollAddress) {
    if (scanned_.MarkInUse(identity)) return S_OK;
    ScannedDevice d;
    d.identity = identity;
    d.pollAddress = pollAddress;
    d.inUse = true;
    if (FAILED(modem_.ReadDeviceTag(identity, hartch::ClampPreambles(identity.preambles), d.tag))) return E_POINTER;
    // Looked up again because the list may have gained the device during the tag read; appending
    // without this could list it twice.
    if (scanned_.MarkInUse(identity)) return S_OK;
    scanned_.Append(std::move(d), false);
    return S_OK;
}


void HartChannelCore::AbortAllAfterDeviceLoss() {
    // The burst entries go first, so none still refers to a connection that AbortEach takes down.
    bursts_.Clear();
    connections_.AbortEach();
    Trace(IDS_AllConnectionsAborted, L"(160)");
}

// ---------------------------------------------------------------- hooks of the scan and page services

bool HartChannelCore::PostWork(std::unique_ptr<WorkItem> item) { return worker_.PostWork(std::move(item)); }

