// A caller of a channel's FDT communication: the callback object that a
// device DTM passes to ConnectRequest. It journals every answer with its
// thread and can wait for answers while pumping the caller's messages.
// Modes: the FDT 1.2.1 connect-response interface on or off, and
// late-bound only (the object does not answer IFdtCommunicationEvents, so the
// channel must call it through IDispatch by name). Each answer notes which way
// it came.
#pragma once

#include <windows.h>
#include <objbase.h>

#include <mutex>
#include <string>
#include <vector>

#include "../fdt_requests.h"
#include "qxFdtInterfaces.h"
#include "win/handles.h"

namespace fdtframe {

struct CommAnswer {
    std::wstring method;  // "OnConnectResponse", "OnConnectResponse2", "OnTransactionResponse", ...
    std::wstring invokeId;
    std::wstring document;
    DWORD thread = 0;
    bool byName = false;  // reached through IDispatch::Invoke
};

class CommClient final : public IFdtCommunicationEvents, public IFdtCommunicationEvents2 {
public:
    // A new client with one reference.
    static CommClient* Create(bool fdt121, bool lateBoundOnly = false);
    // Clients alive in this process.
    static LONG Live();

    std::vector<CommAnswer> Answers() const;
    size_t Size() const;
    size_t Count(const wchar_t* method) const;
    // Waits (pumping this thread's messages) until there are at least n answers.
    bool WaitForAnswers(size_t n, DWORD limitMs);
    // The references held on the client (its caller's and the channel's).
    LONG References() const { return refs_; }
    // The document of answer i ("" when there is none).
    std::wstring Document(size_t i) const;

    // IUnknown
    STDMETHODIMP QueryInterface(REFIID iid, void** ppv) override;
    STDMETHODIMP_(ULONG) AddRef() override;
    STDMETHODIMP_(ULONG) Release() override;
    // IDispatch: the four callback methods by name.
    STDMETHODIMP GetTypeInfoCount(UINT* count) override;
    STDMETHODIMP GetTypeInfo(UINT, LCID, ITypeInfo**) override;
    STDMETHODIMP GetIDsOfNames(REFIID, LPOLESTR* names, UINT count, LCID, DISPID* ids) override;
    STDMETHODIMP Invoke(DISPID id, REFIID, LCID, WORD flags, DISPPARAMS* params, VARIANT* result, EXCEPINFO*,
                        UINT*) override;
    // IFdtCommunicationEvents
    STDMETHODIMP OnAbort(BSTR reference) override;
    STDMETHODIMP OnConnectResponse(BSTR invokeId, BSTR response) override;
    STDMETHODIMP OnDisconnectResponse(BSTR invokeId, BSTR response) override;
    STDMETHODIMP OnTransactionResponse(BSTR invokeId, BSTR response) override;
    // IFdtCommunicationEvents2
    STDMETHODIMP OnConnectResponse2(BSTR invokeId, BSTR parentVersion, BSTR response) override;

private:
    CommClient(bool fdt121, bool lateBoundOnly);
    ~CommClient();
    HRESULT Note(const wchar_t* method, BSTR invokeId, BSTR document, bool byName = false);

    LONG refs_ = 1;
    const bool fdt121_;
    const bool lateBoundOnly_;
    mutable std::mutex lock_;
    std::vector<CommAnswer> answers_;
    win::Event changed_{false, false};
};

// The request documents and helpers of a HART caller.
using fdtrequests::Attribute;
using fdtrequests::ConnectDocument;
using fdtrequests::ExchangeDocument;
using fdtrequests::kHartProtocolId;
using fdtrequests::NewInvokeId;
using fdtrequests::ReferenceDocument;

}  // namespace fdtframe
