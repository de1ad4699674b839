// The channel's FDT communication requests: connect, disconnect, transaction
// and abort taken on the caller's thread and posted to the worker, run there
// over the modem link, and each accepted request answered once through its
// connection's callback (the answer matched to its request and device).
#pragma once

#include <windows.h>
#include <msxml2.h>

#include <cstdint>
#include <memory>
#include <string>

#include "ChannelBursts.h"
#include "ChannelConnections.h"
#include "ChannelHost.h"
#include "ChannelRequests.h"
#include "ModemLink.h"

// What the transactions need of their channel.
class TransactionsOwner {
public:
    virtual ~TransactionsOwner() = default;
    // Caller's thread.
    virtual bool WorkerStarted() = 0;
    virtual HRESULT StartWorker() = 0;
    virtual bool WorkerRunning() = 0;
    // The record is the worker's once posted.
    virtual bool PostToWorker(RequestKind kind, RequestInfo* record) = 0;
    virtual HRESULT LoadXml(BSTR text, IXMLDOMDocument2** document, VARIANT_BOOL* loaded) = 0;
    // Any thread: after the modem was lost nothing is taken or answered.
    virtual bool ChannelAborted() = 0;
    virtual bool Fdt121Frame() = 0;
    virtual const std::wstring& ChannelName() = 0;
    // Worker.
    virtual ModemLink& TransactionLink() = 0;
    virtual const LinkSettings& TransactionSettings() = 0;
    // A device a connect found: listed (with its tag) or marked in use.
    virtual HRESULT RememberDevice(const hartch::DeviceIdentity& identity, uint8_t pollAddress) = 0;
};

class ChannelTransactions {
public:
    ChannelTransactions(TransactionsOwner& owner, ChannelHost& host, ChannelConnections& connections,
                        ChannelBursts& bursts)
        : owner_(owner), host_(host), connections_(connections), bursts_(bursts) {}
    ChannelTransactions(const ChannelTransactions&) = delete;
    ChannelTransactions& operator=(const ChannelTransactions&) = delete;

    // Caller's thread: S_FALSE (result false) for a request not taken.
    HRESULT ConnectRequest(const std::shared_ptr<ResponseTarget>& callback, BSTR invokeId, BSTR protocolId,
                           BSTR document, VARIANT_BOOL* result);
    HRESULT DisconnectRequest(BSTR invokeId, BSTR document, VARIANT_BOOL* result);
    HRESULT TransactionRequest(BSTR invokeId, BSTR document, VARIANT_BOOL* result);
    HRESULT Abort(BSTR document);

    // Worker: a posted request, run or dropped unrun at the worker's end.
    void RunOnWorker(RequestKind kind, std::unique_ptr<RequestInfo> record);
    void DropOnWorker(std::unique_ptr<RequestInfo> record);

    // The communication error document; with a user message as its descriptor.
    std::wstring ErrorDocument(int kind, uint32_t code, const wchar_t* descriptor);
    std::wstring ErrorDocument(int kind, uint32_t code, LONG messageId, const wchar_t* key);

private:
    ModemLink& link() { return owner_.TransactionLink(); }
    const LinkSettings& settings() { return owner_.TransactionSettings(); }
    HRESULT PostRequest(RequestKind kind, RequestInfo* record);
    HRESULT LoadRequestDocument(BSTR document, IXMLDOMDocument2** loaded);
    bool CommonChecks(BSTR invokeId, BSTR document, VARIANT_BOOL* result, HRESULT* answer);

    void ExecuteRequest(RequestKind kind, RequestInfo* record);
    HRESULT DeliverResponse(RequestKind kind, ResponseTarget& target, BSTR invokeId, BSTR response, bool fdt121);
    HRESULT ExecuteConnect(HARTConnectRequestInfo& request, std::wstring& response, bool& connected);
    HRESULT IdentifyConnectedDevice(HartConnection& connection, HARTConnectRequestInfo& request);
    HRESULT ExecuteDisconnect(RequestInfo& request, std::wstring& response);
    HRESULT ExecuteTransaction(HARTTransactRequestInfo& request, std::wstring& response);
    HRESULT DataExchange(HARTTransactRequestInfo& request, HartConnection& connection, std::wstring& response);
    HRESULT ExecuteAbort(RequestInfo& request);

    TransactionsOwner& owner_;
    ChannelHost& host_;
    ChannelConnections& connections_;
    ChannelBursts& bursts_;
};
