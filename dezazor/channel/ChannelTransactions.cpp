/*
 * Takes connect, disconnect, transaction and abort requests as XML, queues them for the worker and
 * sends answers back through the caller's target. On the calling side a request is checked, parsed
 * into a record and handed over by PostRequest; VARIANT_TRUE means queued, not done. On the
 * worker, RunOnWorker passes the record to ExecuteRequest, which runs it and delivers a response
 * document. Both sides share the connection: its queued count goes up once per request and down
 * once, and its aborted state stops requests still waiting.
 */
#include "ChannelTransactions.h"

#include <rpc.h>

#include <cstring>

#include "../../platform/com/ComGuard.h"
#include "../../platform/com/ComPtr.h"
#include "../../platform/com/Variant.h"
#include "hart_channel_protocol.h"

namespace {

// Null and empty are refused first, because UuidFromStringW accepts a null string and returns the
// nil UUID. It takes the form without braces, so a braced GUID is refused too.
bool IsGuidText(BSTR text) {
    if (text == nullptr || SysStringLen(text) == 0) return false;
    UUID uuid;
    return UuidFromStringW(reinterpret_cast<RPC_WSTR>(text), &uuid) == RPC_S_OK;
}

// Compares parsed UUIDs rather than text, so the case of the hex digits does not matter. The
// braced id is 38 characters plus the terminator, 39 in all; starting at 1 and taking 39 - 3 = 36
// leaves the bare GUID that UuidFromStringW wants.
bool IsHartProtocol(BSTR text) {
    UUID given, hart;
    if (UuidFromStringW(reinterpret_cast<RPC_WSTR>(text), &given) != RPC_S_OK) return false;
    // The HART id without its braces.
    std::wstring id(kHartProtocolId + 1, std::size(kHartProtocolId) - 3);
    if (UuidFromStringW(reinterpret_cast<RPC_WSTR>(id.data()), &hart) != RPC_S_OK) return false;
    RPC_STATUS status = RPC_S_OK;
    return UuidCompare(&given, &hart, &status) == 0;
}

}  // namespace

// Gives S_OK with a document the caller owns, or S_FALSE with nothing stored. Callers must compare
// with S_OK, since S_FALSE would pass a SUCCEEDED test.
HRESULT ChannelTransactions::LoadRequestDocument(BSTR document, IXMLDOMDocument2** loaded) {
    VARIANT_BOOL ok = VARIANT_FALSE;
    com::ComPtr<IXMLDOMDocument2> doc;
    HRESULT hr = owner_.LoadXml(document, doc.Out(), &ok);
    if (hr != S_OK || ok != VARIANT_TRUE || !doc) return S_FALSE;
    // Documents with a document type declaration are refused.
    com::ComPtr<IXMLDOMDocumentType> type;
    // The HRESULT is not needed: a document without a declaration leaves the pointer null, and the
    // pointer decides.
    doc->get_doctype(type.Out());
    if (type) return S_FALSE;
    *loaded = doc.Detach();
    return S_OK;
}

// On false the caller returns *answer as it stands. *result is cleared before the other checks, so
// a request refused at a later step also reads as not taken.
bool ChannelTransactions::CommonChecks(BSTR invokeId, BSTR document, VARIANT_BOOL* result, HRESULT* answer) {
    if (result == nullptr) {
        *answer = E_INVALIDARG;
        return false;
    }
    *result = VARIANT_FALSE;
    *answer = S_FALSE;
    if (invokeId == nullptr || document == nullptr || !owner_.WorkerStarted()) return false;
    if (!IsGuidText(invokeId)) return false;
    // After the modem was lost nothing is taken until the link is opened again.
    if (owner_.ChannelAborted()) return false;
    return true;
}

// Queues a connect; the outcome arrives later through the callback. A refused request gives
// S_FALSE, while a worker that cannot be started gives E_FAIL.
HRESULT ChannelTransactions::ConnectRequest(const std::shared_ptr<ResponseTarget>& callback, BSTR invokeId,
                                        BSTR protocolId, BSTR document, VARIANT_BOOL* result) {
    return com::ComGuard([&]() -> HRESULT {
        HRESULT answer = S_FALSE;
        if (!CommonChecks(invokeId, document, result, &answer)) return answer;
        if (!callback || protocolId == nullptr || !IsGuidText(protocolId) || !IsHartProtocol(protocolId))
            return S_FALSE;
        com::ComPtr<IXMLDOMDocument2> doc;
        if (LoadRequestDocument(document, doc.Out()) != S_OK) return S_FALSE;
        if (owner_.StartWorker() != S_OK) return E_FAIL;
        // The new connection belongs to the record alone at first; ExecuteConnect adds it to the
        // list once the device has been identified.
        auto connection = std::make_shared<HartConnection>();
        if (FAILED(connection->NewCommunicationReference())) return S_FALSE;
        auto record = std::make_unique<HARTConnectRequestInfo>();
        record->invokeId.assign(invokeId, SysStringLen(invokeId));
        record->connection = connection;
        if (FAILED(record->Parse(doc.get()))) return S_FALSE;
        connection->target = callback;
        connection->fdt121Caller = callback->IsFdt121Caller();
        // Counted by hand because the connection is not yet in the list, where the other requests
        // get theirs through FindQueued. PostRequest takes the count back if it fails.
        ++connection->queued;
        if (FAILED(PostRequest(kConnect, record.get()))) return S_FALSE;
        // The worker side owns the record once it is posted. After a failed post the unique_ptr
        // still holds it and frees it.
        record.release();
        *result = VARIANT_TRUE;
        return S_OK;
    });
}

// Names its connection by the communication reference in the document. An unknown reference is
// refused here at once, without an answer through the target.
HRESULT ChannelTransactions::DisconnectRequest(BSTR invokeId, BSTR document, VARIANT_BOOL* result) {
    return com::ComGuard([&]() -> HRESULT {
        HRESULT answer = S_FALSE;
        if (!CommonChecks(invokeId, document, result, &answer)) return answer;
        com::ComPtr<IXMLDOMDocument2> doc;
        if (LoadRequestDocument(document, doc.Out()) != S_OK) return S_FALSE;
        auto record = std::make_unique<HARTDisconnectRequestInfo>();
        record->invokeId.assign(invokeId, SysStringLen(invokeId));
        std::wstring reference;
        if (FAILED(record->Parse(doc.get(), reference))) return S_FALSE;
        // Looked up as the last step before posting, so a document that fails to parse leaves no
        // request counted on the connection.
        record->connection = connections_.list().FindQueued(reference);
        if (!record->connection) return S_FALSE;
        if (FAILED(PostRequest(kDisconnect, record.get()))) return S_FALSE;
        record.release();
        *result = VARIANT_TRUE;
        return S_OK;
    });
}

// Takes the same path as DisconnectRequest. Whether the record is a data exchange, a subscribe or
// an unsubscribe is settled in ExecuteTransaction.
HRESULT ChannelTransactions::TransactionRequest(BSTR invokeId, BSTR document, VARIANT_BOOL* result) {
    return com::ComGuard([&]() -> HRESULT {
        HRESULT answer = S_FALSE;
        if (!CommonChecks(invokeId, document, result, &answer)) return answer;
        com::ComPtr<IXMLDOMDocument2> doc;
        if (LoadRequestDocument(document, doc.Out()) != S_OK) return S_FALSE;
        auto record = std::make_unique<HARTTransactRequestInfo>();
        record->invokeId.assign(invokeId, SysStringLen(invokeId));
        std::wstring reference;
        if (FAILED(record->Parse(doc.get(), reference))) return S_FALSE;
        record->connection = connections_.list().FindQueued(reference);
        if (!record->connection) return S_FALSE;
        if (FAILED(PostRequest(kTransaction, record.get()))) return S_FALSE;
        record.release();
        *result = VARIANT_TRUE;
        return S_OK;
    });
}

// Has neither an invoke id nor a result flag, so it makes its own checks instead of using
// CommonChecks. It works while the channel is aborted, when CommonChecks would refuse.
HRESULT ChannelTransactions::Abort(BSTR document) {
    return com::ComGuard([&]() -> HRESULT {
        if (document == nullptr || !owner_.WorkerStarted()) return S_FALSE;
        com::ComPtr<IXMLDOMDocument2> doc;
        if (LoadRequestDocument(document, doc.Out()) != S_OK) return S_FALSE;
        std::wstring reference;
        if (FAILED(ParseAbortReference(doc.get(), reference)) || reference.empty()) return S_FALSE;
        ConnectionPtr connection = connections_.list().FindQueued(reference);
        if (!connection) return S_FALSE;
        auto record = std::make_unique<RequestInfo>();
        record->connection = connection;
        // Set before posting, so requests of this connection already waiting ahead of the abort
        // are skipped by ExecuteRequest when their turn comes.
        connection->state = kConnectionAborted;
        if (FAILED(PostRequest(kAbort, record.get()))) return S_FALSE;
        record.release();
        return S_OK;
    });
}

// Prepares the target on the calling thread with MarshalForWorker, the counterpart of
// AttachOnWorker in RunOnWorker, and then posts. It does not take ownership of the record when it
// fails.
HRESULT ChannelTransactions::PostRequest(RequestKind kind, RequestInfo* record) {
    // The caller counted a connection's request as queued; a record not posted
    // stays the caller's and is no longer counted.
    HRESULT hr = E_UNEXPECTED;
    if (owner_.WorkerRunning()) {
        // A record without a connection needs no target and may be posted; a connection without a
        // target could not be answered and is refused.
        hr = !record->connection                 ? S_OK
             : !record->connection->target       ? E_FAIL
                                                 : record->connection->target->MarshalForWorker();
        if (SUCCEEDED(hr)) hr = owner_.PostToWorker(kind, record) ? S_OK : E_FAIL;
    }
    if (FAILED(hr) && record->connection) --record->connection->queued;
    return hr;
}

// Runs one posted record and frees it on return. The local copy of the connection keeps it alive
// through the clean-up that follows the request.
void ChannelTransactions::RunOnWorker(RequestKind kind, std::unique_ptr<RequestInfo> record) {
    const ConnectionPtr connection = record->connection;
    // Taken off before the first early return, so a request dropped below is no longer counted
    // either.
    if (connection) --connection->queued;
    if (connection && (!connection->target || FAILED(connection->target->AttachOnWorker()))) return;
    // A caller that did not take its answers in time is dropped, its requests unrun.
    connections_.DropOverdueCallers();
    if (connections_.DropIfOverdue(connection)) return;
    ExecuteRequest(kind, record.get());
    // Comes after the request, because a connect may just have put the connection in the list and
    // a disconnect may have taken it out.
    connections_.ReleaseUnlisted(connection);
}

// For a record given up without being run: the count goes down as in RunOnWorker, but nothing is
// sent and no answer is delivered.
void ChannelTransactions::DropOnWorker(std::unique_ptr<RequestInfo> record) {
    if (!record->connection) return;
    --record->connection->queued;
    connections_.ReleaseUnlisted(record->connection);
}

// Decides whether a record still deserves to run, runs it and delivers its response. The handlers
// put modem and device errors into the response document and return S_OK; another code means that
// no answer goes out.
void ChannelTransactions::ExecuteRequest(RequestKind kind, RequestInfo* record) {
    const ConnectionPtr connection = record->connection;
    // A record without a connection counts as aborted, so it passes the next test only as an
    // abort.
    const LONG state = connection ? connection->state.load() : kConnectionAborted;
    if (state == kConnectionAborted && kind != kAbort) return;
    com::Bstr invokeId{std::wstring_view(record->invokeId)};
    if (owner_.ChannelAborted()) {
        // A connect taken before the modem was lost is still answered.
        if (kind == kConnect && connection) {
            com::Bstr error{std::wstring_view(ErrorDocument(3, static_cast<uint32_t>(E_ABORT), nullptr))};
            DeliverResponse(kind, *connection->target, invokeId, error, connection->fdt121Caller);
        }
        return;
    }
    std::wstring response;
    HRESULT hr = E_FAIL;
    // Looked up again because the list may have changed since the request was queued. If a
    // disconnect and a transaction wait for the same connection, the disconnect removes it and the
    // transaction ends here with an invalid reference error.
    if ((kind == kDisconnect || kind == kTransaction) && connection && !connections_.list().Find(connection->reference)) {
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
            // The cast relies on ConnectRequest pairing kConnect with a HARTConnectRequestInfo;
            // the transaction case below depends on the same pairing.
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
    // The state is read again because Abort can set it from the calling side while the exchange
    // runs; the finished response is then discarded.
    if (hr != S_OK || !connection || connection->state == kConnectionAborted) return;
    if (owner_.ChannelAborted()) return;
    com::Bstr text{std::wstring_view(response)};
    DeliverResponse(kind, *connection->target, invokeId, text, connection->fdt121Caller);
}

// Picks the callback that matches the request kind. An abort has none and counts as delivered.
HRESULT ChannelTransactions::DeliverResponse(RequestKind kind, ResponseTarget& target, BSTR invokeId, BSTR response,
                                         bool fdt121) {
    if (response == nullptr) return E_POINTER;
    switch (kind) {
        case kConnect:
            // Both the frame and the caller must be FDT 1.2.1 for the form with the parent version
            // document. An older caller in a 1.2.1 frame gets the plain connect response.
            if (owner_.Fdt121Frame() && fdt121) {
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

// A null descriptor is passed on as null, which keeps "no descriptor" apart from an empty one.
std::wstring ChannelTransactions::ErrorDocument(int kind, uint32_t code, const wchar_t* descriptor) {
    if (descriptor == nullptr) return hartch::CommunicationErrorDocument(kind, owner_.ChannelName(), code, nullptr);
    const std::wstring_view text(descriptor);
    return hartch::CommunicationErrorDocument(kind, owner_.ChannelName(), code, &text);
}

// Fetches the user's text for the message first. The descriptor is then present in the document
// even when that text is empty, since c_str() is not null.
std::wstring ChannelTransactions::ErrorDocument(int kind, uint32_t code, LONG messageId, const wchar_t* key) {
    com::Bstr text;
    host_.GetUserMessage(messageId, key, text.Out());
    const std::wstring descriptor(text.View());
    return ErrorDocument(kind, code, descriptor.c_str());
}

// Sends command 0, which asks a HART device for its identity, by long or short address as the
// request says. A failed send or identification becomes an error document with S_OK, so that
// ExecuteRequest delivers it.
HRESULT ChannelTransactions::ExecuteConnect(HARTConnectRequestInfo& request, std::wstring& response, bool& connected) {
    connected = false;
    if (!request.connection) return E_POINTER;
    HartConnection& connection = *request.connection;
    HRESULT hr;
    if (request.longAddress) {
        const uint8_t id[3] = {request.address1, request.address2, request.address3};
        hr = link().SendLongFrame(0, request.manufacturerId, request.deviceTypeId, id, settings().preambleCount, 0,
                                 nullptr);
    } else {
        hr = link().SendShortCommand0(request.shortAddress, settings().preambleCount);
    }
    if (FAILED(hr)) {
        response = ErrorDocument(3, static_cast<uint32_t>(hr), nullptr);
    } else if (FAILED(hr = IdentifyConnectedDevice(connection, request))) {
        response = ErrorDocument(3, static_cast<uint32_t>(hr), nullptr);
    } else {
        // Read from the request again, because for a short address IdentifyConnectedDevice has
        // only now filled in the manufacturer, type and id.
        const uint8_t id[3] = {request.address1, request.address2, request.address3};
        response = hartch::ConnectResponse(request.tag, settings().preambleCount, settings().primaryMaster != 0,
                                           connection.reference, request.manufacturerId, request.deviceTypeId, id,
                                           request.shortAddress);
        connected = connections_.list().Add(request.connection);
    }
    // The counter's failure does not keep the document from its caller.
    host_.RaiseChangeCounter();
    return S_OK;
}

// Waits for the answer to the command 0 that ExecuteConnect sent and copies the identity into the
// connection, where DataExchange takes its addressing from. A short address gets one attempt, a
// long address a second one.
HRESULT ChannelTransactions::IdentifyConnectedDevice(HartConnection& connection, HARTConnectRequestInfo& request) {
    uint8_t answer[hartch::kAnswerBuffer];
    std::size_t length = sizeof answer;
    HRESULT hr = link().WaitForReply(&length, answer);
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
        // Captures answer and length by reference, so the same test serves the second reply as
        // well.
        const auto belongs = [&] {
            return hartch::LongAnswerBelongs(answer, length, 0, request.manufacturerId, request.deviceTypeId, id);
        };
        if (FAILED(hr) || !belongs() || !hartch::ParseCommand0Answer(answer, length, true, identity)) {
            // A missing, foreign or unreadable answer leads to one repeat of the command; a second
            // failure ends the connect.
            if (FAILED(link().SendLongFrame(0, request.manufacturerId, request.deviceTypeId, id,
                                           settings().preambleCount, 0, nullptr)))
                return E_FAIL;
            // The first wait may have left a short reply's size here, so the full buffer size is
            // restored.
            length = sizeof answer;
            hr = link().WaitForReply(&length, answer);
            if (FAILED(hr) || !belongs() || !hartch::ParseCommand0Answer(answer, length, true, identity))
                return E_FAIL;
        }
    }
    connection.manufacturerId = identity.manufacturerId;
    connection.deviceType = identity.deviceType;
    std::memcpy(connection.deviceId, identity.deviceId, 3);
    // Later frames to this device use its own preamble count, clamped, instead of the channel
    // setting used up to here.
    connection.preambleCount = hartch::ClampPreambles(identity.preambles);
    connection.universalRevision = identity.universalRevision;
    // A device that cannot be remembered fails the connect, although it answered correctly.
    hr = owner_.RememberDevice(identity, request.shortAddress);
    if (FAILED(hr)) return hr;
    com::Variant now(CurrentOleDate());
    host_.WriteDtmParameter(1004, now);
    return S_OK;
}

// A connection with a burst subscription stays open: the caller gets an error document and has to
// unsubscribe first. Otherwise its removal from the list makes requests still waiting for it end
// with an invalid reference error.
HRESULT ChannelTransactions::ExecuteDisconnect(RequestInfo& request, std::wstring& response) {
    if (!request.connection) return E_POINTER;
    if (bursts_.IsSubscribed(request.connection.get())) {
        response = ErrorDocument(1, 0xFFFFFFFFu, L"you are still subscribed!");
        return S_OK;
    }
    response = hartch::DisconnectResponse(request.connection->reference);
    connections_.list().Remove(request.connection->reference);
    host_.RaiseChangeCounter();
    return S_OK;
}

// An unknown kind returns E_UNEXPECTED, for which ExecuteRequest sends no answer.
HRESULT ChannelTransactions::ExecuteTransaction(HARTTransactRequestInfo& request, std::wstring& response) {
    if (!request.connection) return E_POINTER;
    switch (request.kind) {
        case HARTTransactRequestInfo::kDataExchange:
            return DataExchange(request, *request.connection, response);
        case HARTTransactRequestInfo::kSubscribe:
            return bursts_.Subscribe(request, request.connection, response);
        case HARTTransactRequestInfo::kUnsubscribe:
            return bursts_.Unsubscribe(request.connection, response);
        default:
            return E_UNEXPECTED;
    }
}

// Sends one HART command and wraps the device's answer. Each failure is turned into an error
// document and returned as S_OK, because ExecuteRequest would drop the response with any other
// code.
HRESULT ChannelTransactions::DataExchange(HARTTransactRequestInfo& request, HartConnection& connection,
                                      std::wstring& response) {
    hartch::Bytes data;
    // An empty byte array is valid and sends the command without data; the parser is not asked
    // about it.
    if (!request.byteArray.empty() && !hartch::ParseHexText(request.byteArray, data)) {
        response = ErrorDocument(8, static_cast<uint32_t>(E_FAIL), IDS_DataArrayInvalid, L"IDS_DATA_ARRAY_INVALID");
        return S_OK;
    }
    // Exactly kMaxExchangeData bytes still pass.
    if (data.size() > hartch::kMaxExchangeData) {
        response = ErrorDocument(8, static_cast<uint32_t>(E_FAIL), IDS_DataArrayTooLong, L"IDS_DATA_ARRAY_TOO_LONG");
        return S_OK;
    }
    HRESULT hr = link().SendLongFrame(request.commandNumber, connection.manufacturerId, connection.deviceType,
                                     connection.deviceId, connection.preambleCount, data.size(), data.data());
    // Has to come before the general check so that the user reads about the data length. A refused
    // frame without data cannot be too long for that reason and goes on to the checks below.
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
    if (FAILED(link().WaitForReply(&length, answer))) {
        response = ErrorDocument(7, 0, IDS_ErrorReceivingHartResponse, L"IDS_ERROR_RECEIVING_HART_RESPONSE");
        return S_OK;
    }
    // Ten bytes are refused and eleven pass, the same minimum that ChangeAddressOnWorker sets for
    // its write answer.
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
    // The answer goes into the document as received; a status reported by the device is not judged
    // here.
    response = hartch::DataExchangeResponse(request.commandNumber, connection.reference, answer, length);
    return S_OK;
}

// Abort has already marked the connection on the calling side; AbortOne does the rest here on the
// worker, in turn with the other requests. No response goes out for it.
HRESULT ChannelTransactions::ExecuteAbort(RequestInfo& request) {
    if (!request.connection) return E_POINTER;
    return connections_.AbortOne(*request.connection);
}
