// A connection's answer route through the caller's callback object. The
// callback is kept as given; on the first request it is marshalled for the
// worker, where it is called through IFdtCommunicationEvents (the FDT id, so a
// device DTM's callback is reached through its proxy), and through IDispatch by
// method name only when the object answers nothing but IDispatch.
#pragma once

#include <windows.h>
#include <oaidl.h>

#include <mutex>

#include "ChannelRequests.h"
#include "DtmThread.h"
#include "com/ComPtr.h"
#include "qxFdtInterfaces.h"

class CallbackTarget final : public ResponseTarget {
public:
    // Caller's thread; takes a reference to the callback.
    explicit CallbackTarget(IUnknown* callback);
    ~CallbackTarget() override;
    CallbackTarget(const CallbackTarget&) = delete;
    CallbackTarget& operator=(const CallbackTarget&) = delete;

    bool IsFdt121Caller() override { return fdt121_; }
    HRESULT MarshalForWorker() override;
    HRESULT AttachOnWorker() override;
    HRESULT OnConnectResponse(BSTR invokeId, BSTR response) override;
    HRESULT OnConnectResponse121(BSTR invokeId, BSTR parentVersion, BSTR response) override;
    HRESULT OnDisconnectResponse(BSTR invokeId, BSTR response) override;
    HRESULT OnTransactionResponse(BSTR invokeId, BSTR response) override;
    HRESULT OnAbort(BSTR reference) override;
    void ReleaseOnWorker() override;

private:
    enum Method { kOnAbort, kOnConnectResponse, kOnDisconnectResponse, kOnTransactionResponse, kMethods };
    // Late-bound call of a callback method with its BSTR arguments, in order.
    HRESULT CallByName(Method method, BSTR first, BSTR second);

    std::mutex lock_;
    com::ComPtr<IUnknown> given_;         // caller's apartment, until marshalled
    dtm::MarshalledInterface stream_;     // on its way to the worker
    com::ComPtr<IFdtCommunicationEvents> events_;   // worker
    com::ComPtr<IFdtCommunicationEvents2> events2_; // worker
    com::ComPtr<IDispatch> dispatch_;               // worker, when events_ is not answered
    DISPID ids_[kMethods] = {DISPID_UNKNOWN, DISPID_UNKNOWN, DISPID_UNKNOWN, DISPID_UNKNOWN};
    bool idsLooked_ = false;
    bool fdt121_ = false;
    DWORD givenThread_ = 0;
};
