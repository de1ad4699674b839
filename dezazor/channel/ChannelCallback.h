// A connection's answer route through the caller's callback object. The
// callback is kept as given; on the first request it is marshalled for the
// connection's own delivery thread (DeliveryPath), where it is called through
// IFdtCommunicationEvents (the FDT id, so a device DTM's callback is reached
// through its proxy), and through IDispatch by method name only when the
// object answers nothing but IDispatch. The worker only queues: it never
// waits on the caller's apartment.
#pragma once

#include <windows.h>
#include <oaidl.h>

#include <atomic>
#include <memory>
#include <mutex>
#include <string>

#include "ChannelDelivery.h"
#include "ChannelRequests.h"
#include "DtmThread.h"
#include "com/ComPtr.h"
#include "qxFdtInterfaces.h"

class CallbackTarget final : public ResponseTarget {
public:
    // Caller's thread; takes a reference to the callback.
    CallbackTarget(IUnknown* callback, std::shared_ptr<DeliveryPath> path);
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
    bool CallerOverdue() override;
    void DropOnWorker() override;

private:
    // The callback as its delivery thread uses it.
    struct Callback;
    enum Method { kOnAbort, kOnConnectResponse, kOnConnectResponse121, kOnDisconnectResponse,
                  kOnTransactionResponse };
    // Queues one call with copies of its texts.
    HRESULT Queue(Method method, BSTR first, BSTR second, BSTR third);

    std::shared_ptr<Callback> callback_;
    std::shared_ptr<DeliveryPath> path_;
    bool fdt121_ = false;
};
