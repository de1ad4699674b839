#include "ChannelCallback.h"

#include "com/ComGuard.h"

namespace {

const wchar_t* const kMethodNames[] = {L"OnAbort", L"OnConnectResponse", L"OnDisconnectResponse",
                                       L"OnTransactionResponse"};

}  // namespace

CallbackTarget::CallbackTarget(IUnknown* callback) : givenThread_(GetCurrentThreadId()) {
    if (callback != nullptr) {
        callback->AddRef();
        given_.Attach(callback);
    }
    com::ComPtr<IFdtCommunicationEvents2> second;
    fdt121_ = callback != nullptr && SUCCEEDED(second.QueryFrom(callback)) && second;
}

CallbackTarget::~CallbackTarget() {
    // The caller's pointer is released on its own thread only; elsewhere it
    // was handed over before (MarshalForWorker), so nothing is left here.
    if (given_ && GetCurrentThreadId() != givenThread_) given_.Detach();
}

HRESULT CallbackTarget::MarshalForWorker() {
    std::lock_guard<std::mutex> hold(lock_);
    if (!given_) return (!stream_.empty() || events_ || dispatch_) ? S_OK : E_FAIL;
    stream_.Discard();
    HRESULT hr = dtm::MarshalledInterface::Make(IID_IUnknown, given_.get(), stream_);
    if (FAILED(hr)) return hr;
    given_ = nullptr;
    return S_OK;
}

HRESULT CallbackTarget::AttachOnWorker() {
    std::lock_guard<std::mutex> hold(lock_);
    if (events_ || dispatch_) return S_OK;
    if (stream_.empty()) return E_FAIL;
    com::ComPtr<IUnknown> object;
    HRESULT hr = stream_.Take(IID_IUnknown, object.OutVoid());
    if (FAILED(hr)) return hr;
    if (!object) return E_NOINTERFACE;
    if (FAILED(events_.QueryFrom(object.get())) || !events_) {
        events_ = nullptr;
        if (FAILED(dispatch_.QueryFrom(object.get())) || !dispatch_) {
            dispatch_ = nullptr;
            return E_NOINTERFACE;
        }
        idsLooked_ = false;
    }
    if (FAILED(events2_.QueryFrom(object.get()))) events2_ = nullptr;
    return S_OK;
}

void CallbackTarget::ReleaseOnWorker() {
    std::lock_guard<std::mutex> hold(lock_);
    events_ = nullptr;
    events2_ = nullptr;
    dispatch_ = nullptr;
    stream_.Discard();
}

HRESULT CallbackTarget::CallByName(Method method, BSTR first, BSTR second) {
    if (!dispatch_) return E_POINTER;
    if (!idsLooked_) {
        // Once per connection: the ids of the four methods.
        for (int i = 0; i < kMethods; ++i) {
            LPOLESTR name = const_cast<LPOLESTR>(kMethodNames[i]);
            if (FAILED(dispatch_->GetIDsOfNames(IID_NULL, &name, 1, LOCALE_USER_DEFAULT, &ids_[i])))
                ids_[i] = DISPID_UNKNOWN;
        }
        idsLooked_ = true;
    }
    if (ids_[method] == DISPID_UNKNOWN) return DISP_E_MEMBERNOTFOUND;
    // Arguments go in reverse order.
    VARIANTARG args[2];
    UINT count = 0;
    if (method != kOnAbort) {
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
    HRESULT hr = dispatch_->Invoke(ids_[method], IID_NULL, LOCALE_USER_DEFAULT, DISPATCH_METHOD, &params, &result,
                                   &error, &badArgument);
    VariantClear(&result);
    SysFreeString(error.bstrSource);
    SysFreeString(error.bstrDescription);
    SysFreeString(error.bstrHelpFile);
    if (hr == DISP_E_EXCEPTION && FAILED(error.scode)) hr = error.scode;
    return hr;
}

HRESULT CallbackTarget::OnConnectResponse(BSTR invokeId, BSTR response) {
    return com::ComGuard([&]() -> HRESULT {
        if (events_) return events_->OnConnectResponse(invokeId, response);
        return CallByName(kOnConnectResponse, invokeId, response);
    });
}

HRESULT CallbackTarget::OnConnectResponse121(BSTR invokeId, BSTR parentVersion, BSTR response) {
    return com::ComGuard([&]() -> HRESULT {
        if (events2_) return events2_->OnConnectResponse2(invokeId, parentVersion, response);
        return OnConnectResponse(invokeId, response);
    });
}

HRESULT CallbackTarget::OnDisconnectResponse(BSTR invokeId, BSTR response) {
    return com::ComGuard([&]() -> HRESULT {
        if (events_) return events_->OnDisconnectResponse(invokeId, response);
        return CallByName(kOnDisconnectResponse, invokeId, response);
    });
}

HRESULT CallbackTarget::OnTransactionResponse(BSTR invokeId, BSTR response) {
    return com::ComGuard([&]() -> HRESULT {
        if (events_) return events_->OnTransactionResponse(invokeId, response);
        return CallByName(kOnTransactionResponse, invokeId, response);
    });
}

HRESULT CallbackTarget::OnAbort(BSTR reference) {
    return com::ComGuard([&]() -> HRESULT {
        if (events_) return events_->OnAbort(reference);
        return CallByName(kOnAbort, reference, nullptr);
    });
}
