#include "HartChannelCore.h"

#include <comcat.h>
#include <rpc.h>

#include <cstdlib>
#include <cstring>

#include "../../platform/com/ComGuard.h"
#include "../../platform/com/ComPtr.h"
#include "../../platform/com/Variant.h"
#include "../../platform/com/VariantChange.h"
#include "ChannelWorker.h"
#include "MessagePump.h"
#include "XmlHelpers.h"
#include "scan_protocol.h"

namespace {

constexpr DWORD kStartLimitMs = 10000;
constexpr DWORD kInitLimitMs = 120000;
constexpr DWORD kStopLimitMs = 60000;
constexpr DWORD kStopAfterCancelMs = 10000;
constexpr double kBurstWindowDays = 5.0 / 86400.0;
constexpr DWORD kBurstWaitMs = 5000;

// The worker still runs in the channel and its core after every limit:
// nothing it may touch can be freed, so the process ends with a report.
[[noreturn]] void WorkerOutlivedItsOwner() {
    OutputDebugStringW(L"HART channel: the worker did not end; the process is ended.\n");
    std::abort();
}

bool IsGuidText(BSTR text) {
    if (text == nullptr || SysStringLen(text) == 0) return false;
    UUID uuid;
    return UuidFromStringW(reinterpret_cast<RPC_WSTR>(text), &uuid) == RPC_S_OK;
}

bool IsHartProtocol(BSTR text) {
    UUID given, hart;
    if (UuidFromStringW(reinterpret_cast<RPC_WSTR>(text), &given) != RPC_S_OK) return false;
    // The HART id without its braces.
    std::wstring id(kHartProtocolId + 1, std::size(kHartProtocolId) - 3);
    if (UuidFromStringW(reinterpret_cast<RPC_WSTR>(id.data()), &hart) != RPC_S_OK) return false;
    RPC_STATUS status = RPC_S_OK;
    return UuidCompare(&given, &hart, &status) == 0;
}

double CurrentOleDate() {
    SYSTEMTIME now;
    GetLocalTime(&now);
    double date = 0;
    SystemTimeToVariantTime(&now, &date);
    return date;
}

com::Bstr ToBstr(std::wstring_view text) { return com::Bstr(text); }

}  // namespace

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
    CoTaskMemFree(text);
    return *description ? S_OK : E_OUTOFMEMORY;
}

HartChannelCore::HartChannelCore(ChannelHost& host) : host_(host), link_(binding_, *this) {}

HartChannelCore::HartChannelCore(ChannelHost& host, const char* libraryName)
    : host_(host), binding_(libraryName, nullptr), link_(binding_, *this) {}

HartChannelCore::~HartChannelCore() {
    workerStarted_ = false;
    Stop();
    // A worker that did not stop in time gets one more limit: it uses this object.
    if (thread_.running()) {
        link_.Cancel();
        if (!thread_.join(kStopAfterCancelMs)) WorkerOutlivedItsOwner();
    }
    if (!thread_.running()) FreeReleasedModule();
    std::lock_guard<std::mutex> hold(listLock_);
    subscriptions_.clear();
}

// ---------------------------------------------------------------- worker

HRESULT HartChannelCore::Start() {
    if (thread_.running()) {
        if (WaitForSingleObject(thread_.handle(), 0) != WAIT_OBJECT_0) return S_OK;
        thread_.join(0);  // it ended on its own
        FreeReleasedModule();
    }
    win::Event started(true, false);
    if (!started.valid()) return E_FAIL;
    apartmentOk_ = false;
    quitRequested_ = false;
    const HANDLE startedHandle = started.get();
    if (!thread_.start([this, startedHandle] { WorkerBody(startedHandle); })) return E_FAIL;
    threadId_ = GetThreadId(thread_.handle());
    if (!WaitPumpingMessagesTimeout(started.get(), kStartLimitMs) || !apartmentOk_) {
        StopThread();
        return E_FAIL;
    }
    if (FAILED(host_.MarshalForWorker())) {
        StopThread();
        return E_FAIL;
    }
    initDone_.reset();
    initOk_ = false;
    if (!PostToWorker(kMsgInitialise, 0, 0) || !WaitPumpingMessagesTimeout(initDone_.get(), kInitLimitMs) ||
        !initOk_) {
        StopThread();
        return E_FAIL;
    }
    return S_OK;
}

bool HartChannelCore::StopThread() {
    if (!thread_.running()) return true;
    if (thread_.isCurrent()) return false;
    quitRequested_ = true;
    PostThreadMessageA(threadId_, WM_QUIT, 0, 0);
    if (!WaitPumpingMessagesTimeout(thread_.handle(), kStopLimitMs)) {
        // A request waiting for the modem ends now.
        link_.Cancel();
        PostThreadMessageA(threadId_, WM_QUIT, 0, 0);
        if (!WaitPumpingMessagesTimeout(thread_.handle(), kStopAfterCancelMs)) return false;
    }
    thread_.join(0);
    threadId_ = 0;
    link_.ResetCancel();
    FreeReleasedModule();
    return true;
}

void HartChannelCore::FreeReleasedModule() {
    // The library keeps per-thread data of the threads that called it; it is
    // freed only after the worker has ended.
    if (moduleToFree_ != nullptr) FreeLibrary(moduleToFree_);
    moduleToFree_ = nullptr;
}

HRESULT HartChannelCore::Stop() {
    if (!thread_.running()) return S_OK;
    if (thread_.isCurrent()) return E_FAIL;
    win::Hold<win::CriticalSection> hold(stopLock_);
    PostToWorker(kMsgRelease, 0, 0);
    return StopThread() ? S_OK : E_FAIL;
}

bool HartChannelCore::PostToWorker(UINT message, WPARAM wParam, LPARAM lParam) {
    if (!thread_.running() || threadId_ == 0) return false;
    return PostThreadMessageA(threadId_, message, wParam, lParam) != FALSE;
}

void HartChannelCore::WorkerBody(HANDLE started) {
    const HRESULT co = CoInitialize(nullptr);
    MSG msg;
    PeekMessageA(&msg, nullptr, WM_USER, WM_USER, PM_NOREMOVE);
    apartmentOk_ = SUCCEEDED(co);
    SetEvent(started);
    if (FAILED(co)) return;
    while (!quitRequested_ || PeekMessageA(&msg, nullptr, 0, 0, PM_NOREMOVE)) {
        const BOOL got = GetMessageA(&msg, nullptr, 0, 0);
        if (got <= 0) break;
        try {
            HandleWorkerMessage(msg);
        } catch (...) {
        }
    }
    try {
        // The link closes with the worker even when no release message came.
        if (link_.isOpen() || binding_.loaded()) ReleaseLink();
        DiscardQueued();
        for (const ConnectionPtr& c : connections_.Snapshot())
            if (c->target) c->target->ReleaseOnWorker();
        contract::AbortAllEvent::Signal(std::move(abortDone_));
        host_.DetachWorker();
    } catch (...) {
    }
    CoUninitialize();
}

void HartChannelCore::DiscardQueued() {
    MSG msg;
    while (PeekMessageA(&msg, nullptr, kMsgRequest, kMsgChannelEvent, PM_REMOVE)) {
        if (msg.message == kMsgRequest) {
            std::unique_ptr<RequestInfo> record(reinterpret_cast<RequestInfo*>(msg.lParam));
            if (record && record->connection && --record->connection->queued == 0 && record->connection->target &&
                !connections_.Find(record->connection->reference))
                record->connection->target->ReleaseOnWorker();
        } else if (msg.message == kMsgChannelEvent) {
            std::unique_ptr<PostedEvent> event(reinterpret_cast<PostedEvent*>(msg.lParam));
            if (!event) continue;
            // A dropped abort is over: its handle was handed to the channel.
            if (event->id == kEventAbortAll) contract::AbortAllEvent::Signal(contract::AbortAllEvent::Take(event->value));
            VariantClear(&event->value);
        }
    }
    while (PeekMessageA(&msg, nullptr, kMsgWork, kMsgWork, PM_REMOVE)) {
        std::unique_ptr<WorkItem> item(reinterpret_cast<WorkItem*>(msg.lParam));
    }
}

void HartChannelCore::HandleWorkerMessage(const MSG& msg) {
    switch (msg.message) {
        case kMsgRequest: {
            std::unique_ptr<RequestInfo> record(reinterpret_cast<RequestInfo*>(msg.lParam));
            if (!record) return;
            const ConnectionPtr connection = record->connection;
            if (connection) --connection->queued;
            if (connection && (!connection->target || FAILED(connection->target->AttachOnWorker()))) return;
            ExecuteRequest(static_cast<RequestKind>(msg.wParam), record.get());
            // A connection that is no longer listed drops its callback on this
            // thread once no request of it waits for an answer.
            if (connection && connection->target && !connections_.Find(connection->reference) &&
                connection->queued == 0)
                connection->target->ReleaseOnWorker();
            return;
        }
        case kMsgInitialise: {
            initOk_ = false;
            if (SUCCEEDED(host_.AttachWorker())) {
                channelState_ = kChannelInitialising;
                const HRESULT hr = InitLink();
                if (FAILED(hr)) {
                    channelState_ = kChannelIdle;
                    host_.DetachWorker();
                } else if (hr == S_OK) {
                    channelState_ = kChannelReady;
                    initOk_ = true;
                }
            }
            initDone_.set();
            return;
        }
        case kMsgWork: {
            std::unique_ptr<WorkItem> item(reinterpret_cast<WorkItem*>(msg.lParam));
            if (item) item->Run();
            return;
        }
        case kMsgIgnored:
            return;
        case kMsgRelease:
            ReleaseLink();
            channelState_ = kChannelIdle;
            host_.DetachWorker();
            return;
        case kMsgChannelEvent: {
            std::unique_ptr<PostedEvent> event(reinterpret_cast<PostedEvent*>(msg.lParam));
            if (!event) return;
            com::Variant id(static_cast<unsigned long>(event->id));
            OnChannelEvent(id, event->value);
            VariantClear(&event->value);
            return;
        }
        default:
            DispatchMessageA(&msg);
    }
}

HRESULT HartChannelCore::PostRequest(RequestKind kind, RequestInfo* record) {
    // The caller counted a connection's request as queued; a record not posted
    // stays the caller's and is no longer counted.
    HRESULT hr = E_UNEXPECTED;
    if (thread_.running()) {
        hr = !record->connection                 ? S_OK
             : !record->connection->target       ? E_FAIL
                                                 : record->connection->target->MarshalForWorker();
        if (SUCCEEDED(hr))
            hr = PostToWorker(kMsgRequest, static_cast<WPARAM>(kind), reinterpret_cast<LPARAM>(record)) ? S_OK
                                                                                                          : E_FAIL;
    }
    if (FAILED(hr) && record->connection) --record->connection->queued;
    return hr;
}

// ---------------------------------------------------------------- link

HRESULT HartChannelCore::InitLink() {
    com::Bstr error;
    if (!binding_.LoadDriverLibrary(error.Out())) {
        host_.TraceMessage(error);
        return E_UNEXPECTED;
    }
    const HRESULT hr = OpenModem();
    if (FAILED(hr)) {
        ReleaseLibraryOnWorker();
        return E_FAIL;
    }
    return hr;
}

void HartChannelCore::ReleaseLibraryOnWorker() {
    if (HMODULE module = binding_.ReleaseKeepingModule()) {
        if (moduleToFree_ != nullptr) FreeLibrary(module);  // one load stays for the worker's end
        else moduleToFree_ = module;
    }
}

HRESULT HartChannelCore::ReleaseLink() {
    if (binding_.StopMessageHandler == nullptr || binding_.CloseDevice == nullptr) return E_POINTER;
    // A handler thread that did not end keeps running library code: the library stays.
    if (link_.Close()) ReleaseLibraryOnWorker();
    else binding_.AbandonDriverLibrary();
    return S_OK;
}

HRESULT HartChannelCore::OpenModem() {
    if (binding_.DeviceInit == nullptr) return E_POINTER;
    LinkSettings s = settings_;
    const HRESULT settingsResult = host_.ReadChannelSettings(s);
    settings_ = s;
    ModemLink::OpenFailure failure;
    HRESULT hr = link_.Open(settings_, &failure);
    if (SUCCEEDED(hr) && SUCCEEDED(settingsResult)) {
        if (openSettleMs) Sleep(openSettleMs);
        return settingsResult;
    }
    if (SUCCEEDED(hr)) {
        link_.Close();
        hr = FAILED(settingsResult) ? settingsResult : E_FAIL;
    }
    if (failure.messageId != 0) {
        com::Bstr text;
        if (SUCCEEDED(host_.GetUserMessage(failure.messageId, failure.key, text.Out())) && text)
            host_.ShowUserMessage(text);
    }
    if (openSettleMs) Sleep(openSettleMs);
    return FAILED(hr) ? hr : E_FAIL;
}

void HartChannelCore::PostLinkEvent(ULONG id, VARIANT* value) {
    if (id == kEventBurstFrame && value->vt == (VT_ARRAY | VT_UI1) && value->parray) {
        // The sender and time of the newest burst, for a subscribe waiting for one.
        const ULONG n = value->parray->rgsabound[0].cElements;
        hartch::BurstFrame burst;
        if (hartch::ParseBurstFrame(static_cast<const uint8_t*>(value->parray->pvData), n, burst)) {
            std::lock_guard<std::mutex> hold(listLock_);
            std::memcpy(lastBurstSource_, burst.source, 5);
            lastBurstTime_ = CurrentOleDate();
            burstSeen_.set();
        }
    }
    auto* event = new (std::nothrow) PostedEvent;
    if (event == nullptr) {
        VariantClear(value);
        return;
    }
    event->id = id;
    event->value = *value;  // taken over
    VariantInit(value);
    if (!PostToWorker(kMsgChannelEvent, 0, reinterpret_cast<LPARAM>(event))) {
        VariantClear(&event->value);
        delete event;
    }
}

// ---------------------------------------------------------------- toolkit channel

HRESULT HartChannelCore::InitChannel() {
    const HRESULT hr = Start();
    workerStarted_ = hr == S_OK;
    return hr;
}

HRESULT HartChannelCore::PrepareToRelease(VARIANT_BOOL* ok) {
    if (ok == nullptr) return E_POINTER;
    *ok = VARIANT_FALSE;
    if (connections_.Count() != 0) return S_FALSE;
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
    std::unique_ptr<PostedEvent> event(new (std::nothrow) PostedEvent);
    if (!event) return E_OUTOFMEMORY;
    VariantInit(&event->value);
    com::Variant converted;
    HRESULT hr = com::ChangeType(&converted, &id, 0, VT_UI4);
    if (FAILED(hr)) return hr;
    event->id = converted.ulVal;
    hr = VariantCopy(&event->value, const_cast<VARIANT*>(&value));
    if (FAILED(hr)) return hr;
    if (PostToWorker(kMsgChannelEvent, 0, reinterpret_cast<LPARAM>(event.get()))) {
        event.release();
        *posted = true;
        return S_OK;
    }
    // No worker takes it: what the value hands over stays with the caller.
    VariantClear(&event->value);
    return E_UNEXPECTED;
}

HRESULT HartChannelCore::OnChannelEvent(const VARIANT& id, const VARIANT& value) {
    return com::ComGuard([&]() -> HRESULT {
        com::Variant converted;
        HRESULT hr = com::ChangeType(&converted, &id, 0, VT_UI4);
        if (FAILED(hr)) return hr;
        if (converted.vt != VT_UI4) return E_FAIL;
        const ULONG event = converted.ulVal;
        const EventThread thread = ChannelEventThread(event);
        if (thread == EventThread::kWorkerOnly && !OnWorkerThread()) {
            // The services' events are unknown without the services.
            if (!extension_) return S_FALSE;
            bool posted = false;
            hr = PostChannelEventChecked(id, value, &posted);
            return FAILED(hr) ? hr : (posted ? S_OK : E_UNEXPECTED);
        }
        if (thread == EventThread::kWorkerIfRunning && !OnWorkerThread()) {
            if (event == kEventAbortAll && value.vt != VT_UI4) return E_INVALIDARG;
            if (event == kEventRemoveConnection && value.vt != VT_BSTR) return E_INVALIDARG;
            if (thread_.running()) return PostChannelEvent(id, value);
            // No worker, no connection: the abort is done at once.
            if (event == kEventAbortAll) contract::AbortAllEvent::Signal(contract::AbortAllEvent::Take(value));
            return S_OK;
        }
        switch (event) {
            case kEventModemLost:
                AbortAllAfterDeviceLoss();
                return S_OK;
            case kEventBurstFrame:
                hr = DispatchBurstFrame(value);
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
                if (!contract::AbortAllEvent::IsValue(value)) return E_INVALIDARG;
                // The handle is the channel's from here on; an earlier abort still waiting is over too.
                contract::AbortAllEvent::Signal(std::move(abortDone_));
                abortDone_ = contract::AbortAllEvent::Take(value);
                const bool none = connections_.Count() == 0;
                AbortAllConnections();
                if (none && abortDone_) {
                    SetEvent(abortDone_.get());
                    abortDone_.reset();
                }
                return S_OK;
            }
            case kEventRemoveConnection:
                if (value.vt != VT_BSTR) return E_INVALIDARG;
                RemoveConnectionOnWorker(std::wstring_view(value.bstrVal ? value.bstrVal : L"",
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

HRESULT HartChannelCore::LoadRequestDocument(BSTR document, IXMLDOMDocument2** loaded) {
    VARIANT_BOOL ok = VARIANT_FALSE;
    com::ComPtr<IXMLDOMDocument2> doc;
    HRESULT hr = LoadXMLDocument(document, doc.Out(), &ok);
    if (hr != S_OK || ok != VARIANT_TRUE || !doc) return S_FALSE;
    // Documents with a document type declaration are refused.
    com::ComPtr<IXMLDOMDocumentType> type;
    doc->get_doctype(type.Out());
    if (type) return S_FALSE;
    *loaded = doc.Detach();
    return S_OK;
}

bool HartChannelCore::CommonChecks(BSTR invokeId, BSTR document, VARIANT_BOOL* result, HRESULT* answer) {
    if (result == nullptr) {
        *answer = E_INVALIDARG;
        return false;
    }
    *result = VARIANT_FALSE;
    *answer = S_FALSE;
    if (invokeId == nullptr || document == nullptr || !workerStarted_) return false;
    if (!IsGuidText(invokeId)) return false;
    // After the modem was lost nothing is taken until the link is opened again.
    if (channelState_ == kChannelAborted) return false;
    return true;
}

HRESULT HartChannelCore::ConnectRequest(const std::shared_ptr<ResponseTarget>& callback, BSTR invokeId,
                                        BSTR protocolId, BSTR document, VARIANT_BOOL* result) {
    return com::ComGuard([&]() -> HRESULT {
        HRESULT answer = S_FALSE;
        if (!CommonChecks(invokeId, document, result, &answer)) return answer;
        if (!callback || protocolId == nullptr || !IsGuidText(protocolId) || !IsHartProtocol(protocolId))
            return S_FALSE;
        com::ComPtr<IXMLDOMDocument2> doc;
        if (LoadRequestDocument(document, doc.Out()) != S_OK) return S_FALSE;
        if (Start() != S_OK) return E_FAIL;
        auto connection = std::make_shared<HartConnection>();
        if (FAILED(connection->NewCommunicationReference())) return S_FALSE;
        auto record = std::make_unique<HARTConnectRequestInfo>();
        record->invokeId.assign(invokeId, SysStringLen(invokeId));
        record->connection = connection;
        if (FAILED(record->Parse(doc.get()))) return S_FALSE;
        connection->target = callback;
        connection->fdt121Caller = callback->IsFdt121Caller();
        ++connection->queued;
        if (FAILED(PostRequest(kConnect, record.get()))) return S_FALSE;
        record.release();
        *result = VARIANT_TRUE;
        return S_OK;
    });
}

HRESULT HartChannelCore::DisconnectRequest(BSTR invokeId, BSTR document, VARIANT_BOOL* result) {
    return com::ComGuard([&]() -> HRESULT {
        HRESULT answer = S_FALSE;
        if (!CommonChecks(invokeId, document, result, &answer)) return answer;
        com::ComPtr<IXMLDOMDocument2> doc;
        if (LoadRequestDocument(document, doc.Out()) != S_OK) return S_FALSE;
        auto record = std::make_unique<HARTDisconnectRequestInfo>();
        record->invokeId.assign(invokeId, SysStringLen(invokeId));
        std::wstring reference;
        if (FAILED(record->Parse(doc.get(), reference))) return S_FALSE;
        record->connection = connections_.FindQueued(reference);
        if (!record->connection) return S_FALSE;
        if (FAILED(PostRequest(kDisconnect, record.get()))) return S_FALSE;
        record.release();
        *result = VARIANT_TRUE;
        return S_OK;
    });
}

HRESULT HartChannelCore::TransactionRequest(BSTR invokeId, BSTR document, VARIANT_BOOL* result) {
    return com::ComGuard([&]() -> HRESULT {
        HRESULT answer = S_FALSE;
        if (!CommonChecks(invokeId, document, result, &answer)) return answer;
        com::ComPtr<IXMLDOMDocument2> doc;
        if (LoadRequestDocument(document, doc.Out()) != S_OK) return S_FALSE;
        auto record = std::make_unique<HARTTransactRequestInfo>();
        record->invokeId.assign(invokeId, SysStringLen(invokeId));
        std::wstring reference;
        if (FAILED(record->Parse(doc.get(), reference))) return S_FALSE;
        record->connection = connections_.FindQueued(reference);
        if (!record->connection) return S_FALSE;
        if (FAILED(PostRequest(kTransaction, record.get()))) return S_FALSE;
        record.release();
        *result = VARIANT_TRUE;
        return S_OK;
    });
}

HRESULT HartChannelCore::Abort(BSTR document) {
    return com::ComGuard([&]() -> HRESULT {
        if (document == nullptr || !workerStarted_) return S_FALSE;
        com::ComPtr<IXMLDOMDocument2> doc;
        if (LoadRequestDocument(document, doc.Out()) != S_OK) return S_FALSE;
        std::wstring reference;
        if (FAILED(ParseAbortReference(doc.get(), reference)) || reference.empty()) return S_FALSE;
        ConnectionPtr connection = connections_.FindQueued(reference);
        if (!connection) return S_FALSE;
        auto record = std::make_unique<RequestInfo>();
        record->connection = connection;
        connection->state = kConnectionAborted;
        if (FAILED(PostRequest(kAbort, record.get()))) return S_FALSE;
        record.release();
        return S_OK;
    });
}

HRESULT HartChannelCore::GetSupportedProtocols(BSTR* document) {
    return com::ComGuard([&]() -> HRESULT {
        LONG state = 0;
        if (FAILED(host_.GetDtmState(&state))) return S_FALSE;
        if (state < 8 || state > 12) return S_FALSE;
        if (document == nullptr) return E_POINTER;
        std::vector<hartch::BusCategory> categories;
        hartch::BusCategory hart;
        hart.id.assign(kHartProtocolId + 1, std::size(kHartProtocolId) - 3);
        GUID id;
        if (FAILED(CLSIDFromString(kHartProtocolId, &id))) return E_FAIL;
        com::Bstr description;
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
    if (first) *result = VARIANT_FALSE;
    LONG state = 0;
    if (FAILED(host_.GetDtmState(&state)) || state < 9 || state > 12) return S_FALSE;
    *result = VARIANT_FALSE;
    return S_OK;
}

// ---------------------------------------------------------------- worker: requests

void HartChannelCore::ExecuteRequest(RequestKind kind, RequestInfo* record) {
    const ConnectionPtr connection = record->connection;
    const LONG state = connection ? connection->state.load() : kConnectionAborted;
    if (state == kConnectionAborted && kind != kAbort) return;
    com::Bstr invokeId{std::wstring_view(record->invokeId)};
    if (channelState_ == kChannelAborted) {
        // A connect taken before the modem was lost is still answered.
        if (kind == kConnect && connection) {
            com::Bstr error{std::wstring_view(ErrorDocument(3, static_cast<uint32_t>(E_ABORT), nullptr))};
            DeliverResponse(kind, *connection->target, invokeId, error, connection->fdt121Caller);
        }
        return;
    }
    std::wstring response;
    HRESULT hr = E_FAIL;
    if ((kind == kDisconnect || kind == kTransaction) && connection && !connections_.Find(connection->reference)) {
        // Closed by a request before it: answered, nothing sent.
        response = ErrorDocument(static_cast<int>(hartch::CommError::InvalidCommunicationReference), 0xFFFFFFFFu,
                                 nullptr);
        com::Bstr text{std::wstring_view(response)};
        DeliverResponse(kind, *connection->target, invokeId, text, connection->fdt121Caller);
        return;
    }
    switch (kind) {
        case kConnect: {
            bool connected = false;
            hr = ExecuteConnect(static_cast<HARTConnectRequestInfo&>(*record), response, connected);
            break;
        }
        case kDisconnect:
            hr = ExecuteDisconnect(*record, response);
            break;
        case kTransaction:
            hr = ExecuteTransaction(static_cast<HARTTransactRequestInfo&>(*record), response);
            break;
        case kAbort:
            hr = ExecuteAbort(*record);
            break;
        default:
            return;
    }
    if (hr != S_OK || !connection || connection->state == kConnectionAborted) return;
    if (channelState_ == kChannelAborted) return;
    com::Bstr text{std::wstring_view(response)};
    DeliverResponse(kind, *connection->target, invokeId, text, connection->fdt121Caller);
}

HRESULT HartChannelCore::DeliverResponse(RequestKind kind, ResponseTarget& target, BSTR invokeId, BSTR response,
                                         bool fdt121) {
    if (response == nullptr) return E_POINTER;
    switch (kind) {
        case kConnect:
            if (fdt121Frame_ && fdt121) {
                com::Bstr parent{std::wstring_view(hartch::ParentVersionDocument())};
                return target.OnConnectResponse121(invokeId, parent, response);
            }
            return target.OnConnectResponse(invokeId, response);
        case kDisconnect:
            return target.OnDisconnectResponse(invokeId, response);
        case kTransaction:
            return target.OnTransactionResponse(invokeId, response);
        case kAbort:
            return S_OK;
        default:
            return E_FAIL;
    }
}

std::wstring HartChannelCore::ErrorDocument(int kind, uint32_t code, const wchar_t* descriptor) {
    if (descriptor == nullptr) return hartch::CommunicationErrorDocument(kind, name, code, nullptr);
    const std::wstring_view text(descriptor);
    return hartch::CommunicationErrorDocument(kind, name, code, &text);
}

std::wstring HartChannelCore::ErrorDocument(int kind, uint32_t code, LONG messageId, const wchar_t* key) {
    com::Bstr text;
    host_.GetUserMessage(messageId, key, text.Out());
    const std::wstring descriptor(text.View());
    return ErrorDocument(kind, code, descriptor.c_str());
}

void HartChannelCore::Trace(LONG messageId, const wchar_t* key) {
    com::Bstr text;
    if (SUCCEEDED(host_.GetUserMessage(messageId, key, text.Out())) && text) host_.TraceMessage(text);
}

HRESULT HartChannelCore::ExecuteConnect(HARTConnectRequestInfo& request, std::wstring& response, bool& connected) {
    connected = false;
    if (!request.connection) return E_POINTER;
    HartConnection& connection = *request.connection;
    HRESULT hr;
    if (request.longAddress) {
        const uint8_t id[3] = {request.address1, request.address2, request.address3};
        hr = link_.SendLongFrame(0, request.manufacturerId, request.deviceTypeId, id, settings_.preambleCount, 0,
                                 nullptr);
    } else {
        hr = link_.SendShortCommand0(request.shortAddress, settings_.preambleCount);
    }
    if (FAILED(hr)) {
        response = ErrorDocument(3, static_cast<uint32_t>(hr), nullptr);
    } else if (FAILED(hr = IdentifyConnectedDevice(connection, request))) {
        response = ErrorDocument(3, static_cast<uint32_t>(hr), nullptr);
    } else {
        const uint8_t id[3] = {request.address1, request.address2, request.address3};
        response = hartch::ConnectResponse(request.tag, settings_.preambleCount, settings_.primaryMaster != 0,
                                           connection.reference, request.manufacturerId, request.deviceTypeId, id,
                                           request.shortAddress);
        connected = connections_.Add(request.connection);
    }
    // The counter's failure does not keep the document from its caller.
    host_.RaiseChangeCounter();
    return S_OK;
}

HRESULT HartChannelCore::IdentifyConnectedDevice(HartConnection& connection, HARTConnectRequestInfo& request) {
    uint8_t answer[hartch::kAnswerBuffer];
    std::size_t length = sizeof answer;
    HRESULT hr = link_.WaitForReply(&length, answer);
    hartch::DeviceIdentity identity;
    if (!request.longAddress) {
        if (hr != S_OK || !hartch::ShortCommand0AnswerBelongs(answer, length, request.shortAddress) ||
            !hartch::ParseCommand0Answer(answer, length, false, identity))
            return E_FAIL;
        request.manufacturerId = identity.manufacturerId;
        request.deviceTypeId = identity.deviceType;
        request.address1 = identity.deviceId[0];
        request.address2 = identity.deviceId[1];
        request.address3 = identity.deviceId[2];
    } else {
        const uint8_t id[3] = {request.address1, request.address2, request.address3};
        const auto belongs = [&] {
            return hartch::LongAnswerBelongs(answer, length, 0, request.manufacturerId, request.deviceTypeId, id);
        };
        if (FAILED(hr) || !belongs() || !hartch::ParseCommand0Answer(answer, length, true, identity)) {
            if (FAILED(link_.SendLongFrame(0, request.manufacturerId, request.deviceTypeId, id,
                                           settings_.preambleCount, 0, nullptr)))
                return E_FAIL;
            length = sizeof answer;
            hr = link_.WaitForReply(&length, answer);
            if (FAILED(hr) || !belongs() || !hartch::ParseCommand0Answer(answer, length, true, identity))
                return E_FAIL;
        }
    }
    connection.manufacturerId = identity.manufacturerId;
    connection.deviceType = identity.deviceType;
    std::memcpy(connection.deviceId, identity.deviceId, 3);
    connection.preambleCount = hartch::ClampPreambles(identity.preambles);
    connection.universalRevision = identity.universalRevision;
    hr = RememberDevice(identity, request.shortAddress);
    if (FAILED(hr)) return hr;
    com::Variant now(CurrentOleDate());
    host_.WriteDtmParameter(1004, now);
    return S_OK;
}

// A device new to the list is added with its tag, read from it now.
HRESULT HartChannelCore::RememberDevice(const hartch::DeviceIdentity& identity, uint8_t pollAddress) {
    auto mark = [&]() {
        std::lock_guard<std::mutex> hold(listLock_);
        for (ScannedDevice& d : scannedDevices_) {
            if (d.identity.manufacturerId == identity.manufacturerId && d.identity.deviceType == identity.deviceType &&
                std::memcmp(d.identity.deviceId, identity.deviceId, 3) == 0) {
                d.inUse = true;
                return true;
            }
        }
        return false;
    };
    if (mark()) return S_OK;
    ScannedDevice d;
    d.identity = identity;
    d.pollAddress = pollAddress;
    d.inUse = true;
    if (FAILED(ReadDeviceTag(identity, hartch::ClampPreambles(identity.preambles), d.tag))) return E_POINTER;
    if (mark()) return S_OK;
    std::lock_guard<std::mutex> hold(listLock_);
    scannedDevices_.push_back(std::move(d));
    return S_OK;
}

HRESULT HartChannelCore::ReadDeviceTag(const hartch::DeviceIdentity& identity, uint8_t preambles, std::wstring& tag) {
    const bool longTag = identity.universalRevision >= 6;
    if (link_.SendLongFrame(longTag ? 20 : 13, identity.manufacturerId, identity.deviceType, identity.deviceId,
                            preambles, 0, nullptr) != S_OK)
        return E_FAIL;
    uint8_t answer[hartch::kAnswerBuffer];
    std::size_t length = sizeof answer;
    if (link_.WaitForReply(&length, answer) != S_OK) return E_FAIL;
    if (longTag) {
        const auto text = hartch::LongTagOfAnswer(answer, length);
        if (!text) return E_FAIL;
        tag.assign(com::Bstr::FromCodePage(CP_ACP, *text).View());
    } else {
        const auto text = hartch::PackedTagOfAnswer(answer, length);
        if (!text) return E_FAIL;
        tag = *text;
    }
    return S_OK;
}

std::vector<ScannedDevice> HartChannelCore::ScannedDevices() const {
    std::lock_guard<std::mutex> hold(listLock_);
    return scannedDevices_;
}

HRESULT HartChannelCore::ExecuteDisconnect(RequestInfo& request, std::wstring& response) {
    if (!request.connection) return E_POINTER;
    if (IsSubscribed(request.connection.get())) {
        response = ErrorDocument(1, 0xFFFFFFFFu, L"you are still subscribed!");
        return S_OK;
    }
    response = hartch::DisconnectResponse(request.connection->reference);
    connections_.Remove(request.connection->reference);
    host_.RaiseChangeCounter();
    return S_OK;
}

HRESULT HartChannelCore::ExecuteTransaction(HARTTransactRequestInfo& request, std::wstring& response) {
    if (!request.connection) return E_POINTER;
    switch (request.kind) {
        case HARTTransactRequestInfo::kDataExchange:
            return DataExchange(request, *request.connection, response);
        case HARTTransactRequestInfo::kSubscribe:
            return Subscribe(request, request.connection, response);
        case HARTTransactRequestInfo::kUnsubscribe:
            return Unsubscribe(request.connection, response);
        default:
            return E_UNEXPECTED;
    }
}

HRESULT HartChannelCore::DataExchange(HARTTransactRequestInfo& request, HartConnection& connection,
                                      std::wstring& response) {
    hartch::Bytes data;
    if (!request.byteArray.empty() && !hartch::ParseHexText(request.byteArray, data)) {
        response = ErrorDocument(8, static_cast<uint32_t>(E_FAIL), IDS_DataArrayInvalid, L"IDS_DATA_ARRAY_INVALID");
        return S_OK;
    }
    if (data.size() > hartch::kMaxExchangeData) {
        response = ErrorDocument(8, static_cast<uint32_t>(E_FAIL), IDS_DataArrayTooLong, L"IDS_DATA_ARRAY_TOO_LONG");
        return S_OK;
    }
    HRESULT hr = link_.SendLongFrame(request.commandNumber, connection.manufacturerId, connection.deviceType,
                                     connection.deviceId, connection.preambleCount, data.size(), data.data());
    if (hr == kFrameRefused && !data.empty()) {
        // The library's own frame limit: the user sees the channel's text for it.
        response = ErrorDocument(8, static_cast<uint32_t>(hr), IDS_DataArrayTooLong, L"IDS_DATA_ARRAY_TOO_LONG");
        return S_OK;
    }
    if (FAILED(hr)) {
        response = ErrorDocument(8, static_cast<uint32_t>(hr), IDS_ErrorSendingHartCommand,
                                 L"IDS_ERROR_SENDING_HART_COMMAND");
        return S_OK;
    }
    uint8_t answer[hartch::kAnswerBuffer];
    std::size_t length = sizeof answer;
    if (FAILED(link_.WaitForReply(&length, answer))) {
        response = ErrorDocument(7, 0, IDS_ErrorReceivingHartResponse, L"IDS_ERROR_RECEIVING_HART_RESPONSE");
        return S_OK;
    }
    if (length <= 10) {
        response = ErrorDocument(8, static_cast<uint32_t>(E_UNEXPECTED), IDS_HartResponseTooShort,
                                 L"IDS_HART_RESPONSE_TOO_SHORT");
        return S_OK;
    }
    if (!hartch::LongAnswerBelongs(answer, length, request.commandNumber, connection.manufacturerId,
                                   connection.deviceType, connection.deviceId)) {
        // Another device's or another command's answer is not this request's.
        response = ErrorDocument(7, 0, IDS_ErrorReceivingHartResponse, L"IDS_ERROR_RECEIVING_HART_RESPONSE");
        return S_OK;
    }
    response = hartch::DataExchangeResponse(request.commandNumber, connection.reference, answer, length);
    return S_OK;
}

bool HartChannelCore::IsSubscribed(const HartConnection* connection) const {
    std::lock_guard<std::mutex> hold(listLock_);
    for (const Subscription& s : subscriptions_)
        if (s.connection.get() == connection) return true;
    return false;
}

bool HartChannelCore::RemoveSubscription(const HartConnection* connection) {
    std::lock_guard<std::mutex> hold(listLock_);
    for (auto it = subscriptions_.begin(); it != subscriptions_.end(); ++it) {
        if (it->connection.get() == connection) {
            subscriptions_.erase(it);
            return true;
        }
    }
    return false;
}

std::size_t HartChannelCore::SubscriptionCount() const {
    std::lock_guard<std::mutex> hold(listLock_);
    return subscriptions_.size();
}

HRESULT HartChannelCore::Subscribe(HARTTransactRequestInfo& request, const ConnectionPtr& connection,
                                   std::wstring& response) {
    if (!connection->fdt121Caller || !fdt121Frame_) {
        response = ErrorDocument(9, 0xFFFFFFFFu, L"not detected as FDT 1.2.1!");
        return S_OK;
    }
    if (IsSubscribed(connection.get())) {
        response = ErrorDocument(4, 0xFFFFFFFFu, L"you are already subscribed!");
        return S_OK;
    }
    const bool detected = DetectBurstMode(*connection);
    {
        std::lock_guard<std::mutex> hold(listLock_);
        Subscription s;
        s.connection = connection;
        s.invokeId = request.invokeId;
        s.manufacturerId = connection->manufacturerId & 0x3F;
        s.deviceWord = uint32_t(connection->deviceType) << 24 | uint32_t(connection->deviceId[0]) << 16 |
                       uint32_t(connection->deviceId[1]) << 8 | connection->deviceId[2];
        subscriptions_.push_back(std::move(s));
    }
    response = hartch::SubscribeResponse(connection->reference, detected);
    return S_OK;
}

HRESULT HartChannelCore::Unsubscribe(const ConnectionPtr& connection, std::wstring& response) {
    if (!connection->fdt121Caller || !fdt121Frame_) {
        response = ErrorDocument(9, 0xFFFFFFFFu, L"not detected as FDT 1.2.1!");
        return S_OK;
    }
    if (!IsSubscribed(connection.get())) {
        response = ErrorDocument(5, 0xFFFFFFFFu, L"you are not subscribed!");
        return S_OK;
    }
    if (!RemoveSubscription(connection.get())) {
        response = ErrorDocument(6, 0xFFFFFFFFu, L"this should not happen!");
        return S_OK;
    }
    response = hartch::UnsubscribeResponse(connection->reference);
    return S_OK;
}

bool HartChannelCore::IsLastBurstFrom(const HartConnection& connection) {
    std::lock_guard<std::mutex> hold(listLock_);
    return lastBurstSource_[0] == (connection.manufacturerId & 0x3F) && lastBurstSource_[1] == connection.deviceType &&
           std::memcmp(lastBurstSource_ + 2, connection.deviceId, 3) == 0;
}

bool HartChannelCore::DetectBurstMode(HartConnection& connection) {
    if (connection.universalRevision >= 6) {
        if (FAILED(link_.SendLongFrame(105, connection.manufacturerId, connection.deviceType, connection.deviceId,
                                       connection.preambleCount, 0, nullptr)))
            return false;
        uint8_t answer[hartch::kAnswerBuffer];
        std::size_t length = sizeof answer;
        if (FAILED(link_.WaitForReply(&length, answer)) || length <= 14) return false;
        return answer[10] == 1;
    }
    double last;
    {
        std::lock_guard<std::mutex> hold(listLock_);
        last = lastBurstTime_;
    }
    if (last != 0 && CurrentOleDate() - last < kBurstWindowDays) return IsLastBurstFrom(connection);
    // Wait for a burst of this device; the library's handler thread records each
    // one, so no queued request or event is touched meanwhile.
    const ULONGLONG start = GetTickCount64();
    for (;;) {
        const ULONGLONG elapsed = GetTickCount64() - start;
        if (elapsed >= kBurstWaitMs) return false;
        burstSeen_.reset();
        double newest;
        {
            std::lock_guard<std::mutex> hold(listLock_);
            newest = lastBurstTime_;
        }
        if (newest != last && IsLastBurstFrom(connection)) return true;
        HANDLE handles[] = {burstSeen_.get(), link_.cancelEvent()};
        const DWORD r = WaitForMultipleObjects(2, handles, FALSE, static_cast<DWORD>(kBurstWaitMs - elapsed));
        if (r != WAIT_OBJECT_0) return false;
        if (IsLastBurstFrom(connection)) return true;
    }
}

HRESULT HartChannelCore::DispatchBurstFrame(const VARIANT& frame) {
    if (frame.vt != (VT_ARRAY | VT_UI1) || frame.parray == nullptr || SafeArrayGetDim(frame.parray) != 1)
        return E_INVALIDARG;
    LONG lower = 0, upper = -1;
    SafeArrayGetLBound(frame.parray, 1, &lower);
    SafeArrayGetUBound(frame.parray, 1, &upper);
    const LONG count = upper - lower + 1;
    if (lower != 0 || count <= 10) return E_INVALIDARG;
    hartch::BurstFrame burst;
    if (!hartch::ParseBurstFrame(static_cast<const uint8_t*>(frame.parray->pvData), static_cast<std::size_t>(count),
                                 burst))
        return E_UNEXPECTED;
    std::vector<std::pair<ConnectionPtr, std::wstring>> subscribers;
    {
        std::lock_guard<std::mutex> hold(listLock_);
        std::memcpy(lastBurstSource_, burst.source, 5);
        lastBurstTime_ = CurrentOleDate();
        for (const Subscription& s : subscriptions_)
            if (s.connection && s.manufacturerId == burst.source[0] && s.deviceWord == burst.deviceWord)
                subscribers.emplace_back(s.connection, s.invokeId);
    }
    if (burst.statusAndData.size() <= 1) return S_FALSE;
    for (auto& [connection, invokeId] : subscribers) {
        if (!connection->target) continue;
        const std::wstring document = hartch::BurstResponse(burst.command, connection->reference,
                                                            burst.statusAndData.data(), burst.statusAndData.size());
        connection->target->OnTransactionResponse(com::Bstr(std::wstring_view(invokeId)),
                                                  com::Bstr(std::wstring_view(document)));
    }
    return S_OK;
}

HRESULT HartChannelCore::ExecuteAbort(RequestInfo& request) {
    if (!request.connection) return E_POINTER;
    RemoveSubscription(request.connection.get());
    return connections_.Remove(request.connection->reference) ? S_OK : E_FAIL;
}

void HartChannelCore::RemoveConnectionOnWorker(std::wstring_view reference) {
    ConnectionPtr removed = connections_.Remove(reference);
    if (removed) {
        RemoveSubscription(removed.get());
        if (removed->target) removed->target->ReleaseOnWorker();
    }
    if (connections_.Count() == 0 && abortDone_) {
        SetEvent(abortDone_.get());
        abortDone_.reset();
    }
}

void HartChannelCore::AbortAllConnections() {
    for (const ConnectionPtr& c : connections_.Snapshot()) {
        c->state = kConnectionAborted;
        if (c->target) c->target->OnAbort(com::Bstr(std::wstring_view(c->reference)));
        com::Variant id(static_cast<unsigned long>(kEventRemoveConnection));
        com::Variant reference(c->reference.c_str());
        PostChannelEvent(id, reference);
    }
    channelState_ = kChannelAborted;
}

void HartChannelCore::AbortAllAfterDeviceLoss() {
    {
        std::lock_guard<std::mutex> hold(listLock_);
        subscriptions_.clear();
    }
    AbortAllConnections();
    Trace(IDS_AllConnectionsAborted, L"(160)");
}

// ---------------------------------------------------------------- hooks of the scan and page services

bool HartChannelCore::PostWork(std::unique_ptr<WorkItem> item) {
    if (!item) return false;
    if (!PostToWorker(kMsgWork, 0, reinterpret_cast<LPARAM>(item.get()))) return false;
    item.release();
    return true;
}

bool HartChannelCore::IsDeviceConnected(uint8_t manufacturerId, uint8_t deviceType, const uint8_t deviceId[3]) const {
    for (const ConnectionPtr& c : connections_.Snapshot()) {
        if (c && c->manufacturerId == manufacturerId && c->deviceType == deviceType &&
            std::memcmp(c->deviceId, deviceId, 3) == 0)
            return true;
    }
    return false;
}

void HartChannelCore::ClearScannedDevices() {
    std::lock_guard<std::mutex> hold(listLock_);
    scannedDevices_.clear();
}

void HartChannelCore::AppendScannedDevice(ScannedDevice device, bool dropSameDevice) {
    std::lock_guard<std::mutex> hold(listLock_);
    if (dropSameDevice) {
        for (ScannedDevice& d : scannedDevices_) {
            if (d.identity.manufacturerId == device.identity.manufacturerId &&
                d.identity.deviceType == device.identity.deviceType &&
                std::memcmp(d.identity.deviceId, device.identity.deviceId, 3) == 0) {
                d = std::move(device);
                return;
            }
        }
    }
    scannedDevices_.push_back(std::move(device));
}

std::size_t HartChannelCore::ScannedDeviceCount() const {
    std::lock_guard<std::mutex> hold(listLock_);
    return scannedDevices_.size();
}

bool HartChannelCore::ScannedDeviceAt(std::size_t index, ScannedDevice& device) {
    ScannedDevice copy;
    {
        std::lock_guard<std::mutex> hold(listLock_);
        if (index >= scannedDevices_.size()) return false;
        copy = scannedDevices_[index];
    }
    const bool inUse = IsDeviceConnected(copy.identity.manufacturerId, copy.identity.deviceType, copy.identity.deviceId);
    {
        std::lock_guard<std::mutex> hold(listLock_);
        if (index < scannedDevices_.size()) scannedDevices_[index].inUse = inUse;
    }
    copy.inUse = inUse;
    device = std::move(copy);
    return true;
}

bool HartChannelCore::ChangeScannedAddress(uint8_t from, uint8_t to) {
    std::lock_guard<std::mutex> hold(listLock_);
    for (ScannedDevice& d : scannedDevices_) {
        if (d.pollAddress == from) {
            d.pollAddress = to;
            return true;
        }
    }
    return false;
}
