/*
 * Carries answers to the caller's callback as closures posted to the delivery path, all sharing
 * one Callback object. The callback is held in given until MarshalForWorker, then in stream until
 * the first delivered call, and after that in events or dispatch. MarshalForWorker therefore has
 * to succeed before a delivery, or Attach fails. Once a call finds the caller unreachable, gone
 * stays set: calls still queued return at once and CallerOverdue reports true. The closures own a
 * share of Callback, so it can outlive the CallbackTarget.
 */
#include "ChannelCallback.h"

#include "com/Bstr.h"
#include "com/ComGuard.h"

namespace {

// The values index kMethodNames and ids, so the order must match the names; kNamedMethods is their
// count.
enum NamedMethod { kNamedOnAbort, kNamedOnConnectResponse, kNamedOnDisconnectResponse, kNamedOnTransactionResponse,
                   kNamedMethods };
const wchar_t* const kMethodNames[] = {L"OnAbort", L"OnConnectResponse", L"OnDisconnectResponse",
                                       L"OnTransactionResponse"};

// The call did not reach the caller's apartment: it is gone. A caller that
// only asks to be called again later is not.
bool CallerUnreachable(HRESULT hr) {
    // Tested first because both codes carry FACILITY_RPC and would otherwise count as unreachable
    // in the next line.
    if (hr == RPC_E_CALL_REJECTED || hr == RPC_E_SERVERCALL_RETRYLATER) return false;
    if (hr == CO_E_OBJNOTCONNECTED || HRESULT_FACILITY(hr) == FACILITY_RPC) return true;
    // RPC_S_SERVER_UNAVAILABLE, RPC_S_CALL_FAILED and their kin.
    return HRESULT_FACILITY(hr) == FACILITY_WIN32 && HRESULT_CODE(hr) >= 1700 && HRESULT_CODE(hr) < 1800;
}

}  // namespace

// State passed from the caller's thread to the delivery thread. lock guards the handover, while
// gone is atomic because it is read and written without the lock.
struct CallbackTarget::Callback {
    std::mutex lock;
    com::ComPtr<IUnknown> given;  // caller's apartment, until marshalled
    DWORD givenThread = 0;
    dtm::MarshalledInterface stream;  // on its way to the delivery thread
    bool handedOver = false;
    // Delivery thread.
    com::ComPtr<IFdtCommunicationEvents> events;
    com::ComPtr<IFdtCommunicationEvents2> events2;
    com::ComPtr<IDispatch> dispatch;  // when events is not answered
    DISPID ids[kNamedMethods] = {DISPID_UNKNOWN, DISPID_UNKNOWN, DISPID_UNKNOWN, DISPID_UNKNOWN};
    bool idsLooked = false;
    bool fdt121 = false;
    // A call found the caller's apartment gone.
    std::atomic<bool> gone{false};

    ~Callback() {
        // The caller's pointer is released on its own thread only; elsewhere
        // it was handed over before, so nothing is left here.
        if (given && GetCurrentThreadId() != givenThread) given.Detach();
    }

    // Delivery thread: the callback handed over, taken once.
    HRESULT Attach() {
        std::lock_guard<std::mutex> hold(lock);
        if (events || dispatch) return S_OK;
        // Empty means the callback was not marshalled yet or Release has discarded it, so a call
        // that runs after Release fails here.
        if (stream.empty()) return E_FAIL;
        com::ComPtr<IUnknown> object;
        HRESULT hr = stream.Take(IID_IUnknown, object.OutVoid());
        if (FAILED(hr)) return hr;
        if (!object) return E_NOINTERFACE;
        if (FAILED(events.QueryFrom(object.get())) || !events) {
            events = nullptr;
            if (FAILED(dispatch.QueryFrom(object.get())) || !dispatch) {
                dispatch = nullptr;
                return E_NOINTERFACE;
            }
        }
        // Each interface proxy costs memory under Wine: the second only for a caller that has it.
        if (fdt121 && FAILED(events2.QueryFrom(object.get()))) events2 = nullptr;
        return S_OK;
    }

    // Delivery thread: the callback goes.
    void Release() {
        std::lock_guard<std::mutex> hold(lock);
        events = nullptr;
        events2 = nullptr;
        dispatch = nullptr;
        stream.Discard();
    }

    // Late-bound call of a callback method with its BSTR arguments, in order.
    HRESULT CallByName(NamedMethod method, BSTR first, BSTR second) {
        if (!dispatch) return E_POINTER;
        // All four names are looked up once and the outcome is kept, so a method the object lacks
        // stays DISPID_UNKNOWN and later calls to it fail without asking again.
        if (!idsLooked) {
            for (int i = 0; i < kNamedMethods; ++i) {
                LPOLESTR name = const_cast<LPOLESTR>(kMethodNames[i]);
                if (FAILED(dispatch->GetIDsOfNames(IID_NULL, &name, 1, LOCALE_USER_DEFAULT, &ids[i])))
                    ids[i] = DISPID_UNKNOWN;
            }
            idsLooked = true;
        }
        if (ids[method] == DISPID_UNKNOWN) return DISP_E_MEMBERNOTFOUND;
        // Arguments go in reverse order.
        VARIANTARG args[2];
        UINT count = 0;
        // For an invoke id A and a response B, args[0] is B and args[1] is A. OnAbort has a single
        // text, so only first is passed and count is 1.
        if (method != kNamedOnAbort) {
            args[count].vt = VT_BSTR;
            args[count++].bstrVal = second;
        }
        args[count].vt = VT_BSTR;
        args[count++].bstrVal = first;
        DISPPARAMS params{args, nullptr, count, 0};
        EXCEPINFO error{};
        UINT badArgument = 0;
        VARIANT result;
        VariantInit(&result);
        HRESULT hr = dispatch->Invoke(ids[method], IID_NULL, LOCALE_USER_DEFAULT, DISPATCH_METHOD, &params, &result,
                                      &error, &badArgument);
        VariantClear(&result);
        // The callee allocates these strings and the caller has to free them; error starts zeroed,
        // and SysFreeString accepts null.
        SysFreeString(error.bstrSource);
        SysFreeString(error.bstrDescription);
        SysFreeString(error.bstrHelpFile);
        // Puts the callback's own error in place of the general DISP_E_EXCEPTION, so
        // CallerUnreachable judges the real cause. Without a failing scode the general code stays.
        if (hr == DISP_E_EXCEPTION && FAILED(error.scode)) hr = error.scode;
        return hr;
    }

    // Delivery thread: one call of the callback.
    HRESULT Call(Method method, BSTR first, BSTR second, BSTR third) {
        HRESULT hr = Attach();
        if (FAILED(hr)) return hr;
        switch (method) {
            case kOnConnectResponse121:
                if (events2) return events2->OnConnectResponse2(first, second, third);
                // Without the second interface the version text is dropped: (id, version,
                // response) becomes OnConnectResponse(id, response). Calling Attach again is
                // harmless, as it returns at once when attached.
                return Call(kOnConnectResponse, first, third, nullptr);
            case kOnConnectResponse:
                return events ? events->OnConnectResponse(first, second)
                              : CallByName(kNamedOnConnectResponse, first, second);
            case kOnDisconnectResponse:
                return events ? events->OnDisconnectResponse(first, second)
                              : CallByName(kNamedOnDisconnectResponse, first, second);
            case kOnTransactionResponse:
                return events ? events->OnTransactionResponse(first, second)
                              : CallByName(kNamedOnTransactionResponse, first, second);
            case kOnAbort:
                return events ? events->OnAbort(first) : CallByName(kNamedOnAbort, first, nullptr);
        }
        return E_FAIL;
    }
};

CallbackTarget::CallbackTarget(IUnknown* callback, std::shared_ptr<DeliveryPath> path)
    : callback_(std::make_shared<Callback>()), path_(std::move(path)) {
    callback_->givenThread = GetCurrentThreadId();
    if (callback != nullptr) {
        // The reference added here is the one given takes over, since Attach does not add its own.
        callback->AddRef();
        callback_->given.Attach(callback);
    }
    // Queried on the caller's thread just to learn whether the interface exists; this pointer is
    // released here, and the delivery thread queries its own.
    com::ComPtr<IFdtCommunicationEvents2> second;
    fdt121_ = callback != nullptr && SUCCEEDED(second.QueryFrom(callback)) && second;
    callback_->fdt121 = fdt121_;
}

CallbackTarget::~CallbackTarget() { ReleaseOnWorker(); }

HRESULT CallbackTarget::MarshalForWorker() {
    std::lock_guard<std::mutex> hold(callback_->lock);
    // Makes repeated calls harmless: once handed over the result is S_OK, while a target built
    // with a null callback gets E_FAIL.
    if (!callback_->given) return callback_->handedOver ? S_OK : E_FAIL;
    HRESULT hr = dtm::MarshalledInterface::Make(IID_IUnknown, callback_->given.get(), callback_->stream);
    if (FAILED(hr)) return hr;
    // Drops the caller's pointer, so this has to run on the thread that supplied it. After a
    // failed Make it is kept, and the marshalling can be tried again.
    callback_->given = nullptr;
    callback_->handedOver = true;
    return S_OK;
}

HRESULT CallbackTarget::AttachOnWorker() {
    std::lock_guard<std::mutex> hold(callback_->lock);
    // Only confirms the handover; the stream is unpacked later by Attach, on the delivery thread
    // that will use the pointer.
    return callback_->handedOver ? S_OK : E_FAIL;
}

HRESULT CallbackTarget::Queue(Method method, BSTR first, BSTR second, BSTR third) {
    return com::ComGuard([&]() -> HRESULT {
        auto texts = std::make_shared<com::Bstr[]>(3);
        BSTR given[3] = {first, second, third};
        // The call runs after Queue has returned, when the caller may have freed its strings, so
        // the closure works on copies.
        for (int i = 0; i < 3; ++i) texts[i] = com::Bstr::CopyOf(given[i]);
        std::shared_ptr<Callback> callback = callback_;
        const bool posted = path_->Post([callback, method, texts] {
            // Checked when the call runs, not when it is queued, so calls already waiting are
            // skipped too once the caller is lost.
            if (callback->gone) return;
            const HRESULT hr = callback->Call(method, texts[0].get(), texts[1].get(), texts[2].get());
            if (CallerUnreachable(hr)) callback->gone = true;
        });
        // S_OK means queued, not delivered: a failure in the callback itself does not come back to
        // whoever called Queue.
        return posted ? S_OK : E_FAIL;
    });
}

HRESULT CallbackTarget::OnConnectResponse(BSTR invokeId, BSTR response) {
    return Queue(kOnConnectResponse, invokeId, response, nullptr);
}

HRESULT CallbackTarget::OnConnectResponse121(BSTR invokeId, BSTR parentVersion, BSTR response) {
    return Queue(kOnConnectResponse121, invokeId, parentVersion, response);
}

HRESULT CallbackTarget::OnDisconnectResponse(BSTR invokeId, BSTR response) {
    return Queue(kOnDisconnectResponse, invokeId, response, nullptr);
}

HRESULT CallbackTarget::OnTransactionResponse(BSTR invokeId, BSTR response) {
    return Queue(kOnTransactionResponse, invokeId, response, nullptr);
}

HRESULT CallbackTarget::OnAbort(BSTR reference) { return Queue(kOnAbort, reference, nullptr, nullptr); }

bool CallbackTarget::CallerOverdue() { return callback_->gone || path_->Overdue(); }

void CallbackTarget::ReleaseOnWorker() {
    std::shared_ptr<Callback> callback = callback_;
    // The closure captures the shared Callback and not this object, because the destructor also
    // comes through here and the closure may run after it.
    path_->Close([callback] { callback->Release(); }, false);
}

void CallbackTarget::DropOnWorker() {
    std::shared_ptr<Callback> callback = callback_;
    // Same release as in ReleaseOnWorker; the two differ only in the flag given to Close.
    path_->Close([callback] { callback->Release(); }, true);
}
