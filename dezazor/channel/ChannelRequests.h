// Request records of the channel's FDT requests, the connection record and
// the list of open connections. A request is owned by the FDT method until it
// is posted, then by the worker. Connections are shared: a request or an
// answer under way keeps its connection alive after it was removed.
#pragma once

#include <windows.h>
#include <msxml2.h>

#include <atomic>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "../../platform/win/handles.h"

// Request kinds (wParam of the worker's request message).
enum RequestKind : int { kConnect = 1, kDisconnect = 2, kTransaction = 3, kScan = 4, kAbort = 5 };
// Connection state of an aborted connection.
inline constexpr LONG kConnectionAborted = 5;

// One connection's answer route: the caller's callback, handed over on the
// first request. The worker hands every answer and OnAbort to it and never
// waits on the caller: the route has a delivery path of its own.
class ResponseTarget {
public:
    virtual ~ResponseTarget() = default;
    // The caller also answers the FDT 1.2.1 connect-response interface.
    virtual bool IsFdt121Caller() = 0;
    // Caller's thread: hand the callback over for the worker (once).
    virtual HRESULT MarshalForWorker() = 0;
    // Worker: failure when no callback was handed over.
    virtual HRESULT AttachOnWorker() = 0;
    virtual HRESULT OnConnectResponse(BSTR invokeId, BSTR response) = 0;
    // The FDT 1.2.1 connect response with the parent's version document.
    virtual HRESULT OnConnectResponse121(BSTR invokeId, BSTR parentVersion, BSTR response) = 0;
    virtual HRESULT OnDisconnectResponse(BSTR invokeId, BSTR response) = 0;
    virtual HRESULT OnTransactionResponse(BSTR invokeId, BSTR response) = 0;
    virtual HRESULT OnAbort(BSTR reference) = 0;
    // Worker: drop the callback (the connection is gone) once what was
    // handed to it has been delivered.
    virtual void ReleaseOnWorker() = 0;
    // Any thread: the caller has not taken a delivery within its limit, or
    // its apartment was found gone.
    virtual bool CallerOverdue() = 0;
    // Worker: the caller is dropped: what it has not taken is dropped too,
    // and the callback goes.
    virtual void DropOnWorker() = 0;
};

// CHART_ChanConn: one FDT connection.
struct HartConnection {
    std::wstring reference;  // UUID text without braces, 36 characters
    std::atomic<LONG> state{0};
    std::shared_ptr<ResponseTarget> target;
    bool fdt121Caller = false;
    uint8_t manufacturerId = 0;
    uint8_t deviceType = 0;
    uint8_t deviceId[3] = {0, 0, 0};
    uint8_t preambleCount = 0;
    uint8_t universalRevision = 0;
    // Requests posted to the worker and not yet run: the callback stays until the last is answered.
    std::atomic<int> queued{0};

    // A new UUID text as the reference; E_FAIL when none could be made.
    HRESULT NewCommunicationReference();
};
using ConnectionPtr = std::shared_ptr<HartConnection>;

struct RequestInfo {
    virtual ~RequestInfo() = default;
    std::wstring invokeId;
    ConnectionPtr connection;
};

struct HARTConnectRequestInfo : RequestInfo {
    std::wstring systemTag;
    std::wstring tag;
    bool longAddress = false;
    uint8_t manufacturerId = 0, deviceTypeId = 0, address1 = 0, address2 = 0, address3 = 0;
    uint8_t shortAddress = 0;
    std::wstring longAddressXml, shortAddressXml;
    // Reads the connect request; failure when a required item is missing or of the wrong type.
    HRESULT Parse(IXMLDOMDocument2* document);
};

struct HARTDisconnectRequestInfo : RequestInfo {
    // The communication reference the request names.
    HRESULT Parse(IXMLDOMDocument2* document, std::wstring& reference);
};

struct HARTTransactRequestInfo : RequestInfo {
    enum Kind : LONG { kDataExchange = 1, kSubscribe = 2, kUnsubscribe = 3 };
    LONG kind = 0;
    uint8_t commandNumber = 0;
    bool byteArrayGiven = false;
    std::wstring byteArray;
    HRESULT Parse(IXMLDOMDocument2* document, std::wstring& reference);
};

// The local time as an OLE date.
double CurrentOleDate();

// The reference of an Abort document; empty when none.
HRESULT ParseAbortReference(IXMLDOMDocument2* document, std::wstring& reference);

// The open connections, in the order added; guarded, as the frame's thread
// reads them while the worker changes them.
class ConnectionList {
public:
    // The connection with that reference (36 characters, any letter case).
    ConnectionPtr Find(std::wstring_view reference) const;
    // The same, counted as queued for a request (under the list's lock, so a
    // removal sees the count).
    ConnectionPtr FindQueued(std::wstring_view reference) const;
    // false for a null connection or a reference present already.
    bool Add(const ConnectionPtr& connection);
    // The removed connection, or null.
    ConnectionPtr Remove(std::wstring_view reference);
    std::vector<ConnectionPtr> Snapshot() const;
    std::size_t Count() const;
    // A connection to that device, if any.
    ConnectionPtr FindDevice(uint8_t manufacturerId, uint8_t deviceType, const uint8_t deviceId[3]) const;

private:
    mutable std::mutex lock_;
    std::vector<ConnectionPtr> connections_;
};
