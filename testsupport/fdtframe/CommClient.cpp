/*
 * Records the answers a channel delivers, whichever way it calls. The interface methods and Invoke
 * all end in Note, which appends to answers_ under lock_ and then sets changed_. Tests read copies
 * of the journal or block in WaitForAnswers, which rechecks the count each time changed_ wakes it.
 * Answers may come on other threads, so answers_ is touched only with lock_ held.
 */
#include "CommClient.h"

#include "MessagePump.h"

namespace fdtframe {

namespace {

// The order fixes the dispatch ids: index plus one, so OnAbort is 1 and OnTransactionResponse is
// 4. GetIDsOfNames and the switch in Invoke must change with it.
const wchar_t* const kNames[] = {L"OnAbort", L"OnConnectResponse", L"OnDisconnectResponse",
                                 L"OnTransactionResponse"};


}  // namespace

namespace {
LONG live = 0;
}

CommClient* CommClient::Create(bool fdt121, bool lateBoundOnly) { return new CommClient(fdt121, lateBoundOnly); }

CommClient::CommClient(bool fdt121, bool lateBoundOnly) : fdt121_(fdt121), lateBoundOnly_(lateBoundOnly) {
    InterlockedIncrement(&live);
}

CommClient::~CommClient() { InterlockedDecrement(&live); }

// Exchanging 0 for 0 never changes the value; it serves as an atomic read.
LONG CommClient::Live() { return InterlockedCompareExchange(&live, 0, 0); }

STDMETHODIMP CommClient::QueryInterface(REFIID iid, void** ppv) {
    if (ppv == nullptr) return E_POINTER;
    *ppv = nullptr;
    // Both ids get the same base pointer, as COM identity requires for IUnknown. IDispatch is
    // answered in late-bound mode too, or the channel would have no way to call.
    if (IsEqualIID(iid, IID_IUnknown) || IsEqualIID(iid, IID_IDispatch)) {
        *ppv = static_cast<IFdtCommunicationEvents*>(this);
    } else if (IsEqualIID(iid, __uuidof(IFdtCommunicationEvents)) && !lateBoundOnly_) {
        *ppv = static_cast<IFdtCommunicationEvents*>(this);
    } else if (IsEqualIID(iid, __uuidof(IFdtCommunicationEvents2)) && fdt121_) {
        *ppv = static_cast<IFdtCommunicationEvents2*>(this);
    } else {
        return E_NOINTERFACE;
    }
    AddRef();
    return S_OK;
}

STDMETHODIMP_(ULONG) CommClient::AddRef() { return static_cast<ULONG>(InterlockedIncrement(&refs_)); }

STDMETHODIMP_(ULONG) CommClient::Release() {
    const LONG n = InterlockedDecrement(&refs_);
    // The count was copied to n because refs_ is gone after the delete.
    if (n == 0) delete this;
    return static_cast<ULONG>(n);
}

STDMETHODIMP CommClient::GetTypeInfoCount(UINT* count) {
    if (count == nullptr) return E_POINTER;
    *count = 0;
    return S_OK;
}

STDMETHODIMP CommClient::GetTypeInfo(UINT, LCID, ITypeInfo**) { return E_NOTIMPL; }

STDMETHODIMP CommClient::GetIDsOfNames(REFIID, LPOLESTR* names, UINT count, LCID, DISPID* ids) {
    if (names == nullptr || ids == nullptr || count == 0) return E_POINTER;
    HRESULT hr = S_OK;
    // Only the first name is a method; later ones would be argument names, which are not known
    // here. "onabort" with "reference" gives ids 1 and DISPID_UNKNOWN, and the whole call returns
    // DISP_E_UNKNOWNNAME.
    for (UINT n = 0; n < count; ++n) {
        ids[n] = DISPID_UNKNOWN;
        if (n > 0) {
            hr = DISP_E_UNKNOWNNAME;
            continue;
        }
        for (DISPID i = 0; i < 4; ++i)
            if (_wcsicmp(names[n], kNames[i]) == 0) ids[n] = i + 1;
        if (ids[n] == DISPID_UNKNOWN) hr = DISP_E_UNKNOWNNAME;
    }
    return hr;
}

STDMETHODIMP CommClient::Invoke(DISPID id, REFIID, LCID, WORD flags, DISPPARAMS* params, VARIANT*, EXCEPINFO*,
                                UINT*) {
    if (!(flags & DISPATCH_METHOD) || params == nullptr) return DISP_E_MEMBERNOTFOUND;
    const UINT wanted = id == 1 ? 1 : 2;
    if (id < 1 || id > 4) return DISP_E_MEMBERNOTFOUND;
    if (params->cArgs != wanted || params->cNamedArgs != 0) return DISP_E_BADPARAMCOUNT;
    // The type must be exactly VT_BSTR; by-reference strings and other variants are refused, not
    // converted.
    for (UINT i = 0; i < wanted; ++i)
        if (params->rgvarg[i].vt != VT_BSTR) return DISP_E_TYPEMISMATCH;
    // Arguments arrive in reverse order.
    BSTR first = params->rgvarg[wanted - 1].bstrVal;
    // For a two-argument method rgvarg[1] is the invoke id and rgvarg[0] the document; OnAbort has
    // only rgvarg[0], the reference.
    BSTR second = wanted == 2 ? params->rgvarg[0].bstrVal : nullptr;
    switch (id) {
        case 1: return Note(L"OnAbort", first, nullptr, true);
        case 2: return Note(L"OnConnectResponse", first, second, true);
        case 3: return Note(L"OnDisconnectResponse", first, second, true);
        default: return Note(L"OnTransactionResponse", first, second, true);
    }
}

STDMETHODIMP CommClient::OnAbort(BSTR reference) { return Note(L"OnAbort", reference, nullptr); }
STDMETHODIMP CommClient::OnConnectResponse(BSTR id, BSTR doc) { return Note(L"OnConnectResponse", id, doc); }
STDMETHODIMP CommClient::OnDisconnectResponse(BSTR id, BSTR doc) { return Note(L"OnDisconnectResponse", id, doc); }
STDMETHODIMP CommClient::OnTransactionResponse(BSTR id, BSTR doc) { return Note(L"OnTransactionResponse", id, doc); }
// The parent version in the middle argument is not recorded.
STDMETHODIMP CommClient::OnConnectResponse2(BSTR id, BSTR, BSTR doc) { return Note(L"OnConnectResponse2", id, doc); }

// Copies the strings, which stay the caller's. Lengths come from SysStringLen, so embedded nulls
// survive and a null BSTR becomes an empty text.
HRESULT CommClient::Note(const wchar_t* method, BSTR invokeId, BSTR document, bool byName) {
    {
        std::lock_guard<std::mutex> hold(lock_);
        answers_.push_back(CommAnswer{method, std::wstring(invokeId ? invokeId : L"", SysStringLen(invokeId)),
                                      std::wstring(document ? document : L"", SysStringLen(document)),
                                      GetCurrentThreadId(), byName});
    }
    changed_.set();
    return S_OK;
}

std::vector<CommAnswer> CommClient::Answers() const {
    std::lock_guard<std::mutex> hold(lock_);
    return answers_;
}

size_t CommClient::Size() const {
    std::lock_guard<std::mutex> hold(lock_);
    return answers_.size();
}

size_t CommClient::Count(const wchar_t* method) const {
    size_t n = 0;
    // Counts on a copy: Answers takes lock_ itself, and the mutex is not recursive, so it must not
    // be held here.
    for (const CommAnswer& a : Answers()) n += a.method == method;
    return n;
}

std::wstring CommClient::Document(size_t i) const {
    std::lock_guard<std::mutex> hold(lock_);
    return i < answers_.size() ? answers_[i].document : std::wstring();
}

// Counts all answers since creation, not just new ones, so n already reached returns true at once,
// even with a limit of 0.
bool CommClient::WaitForAnswers(size_t n, DWORD limitMs) {
    const ULONGLONG end = GetTickCount64() + limitMs;
    for (;;) {
        {
            std::lock_guard<std::mutex> hold(lock_);
            if (answers_.size() >= n) return true;
        }
        const ULONGLONG now = GetTickCount64();
        if (now >= end) return false;
        // Waits only for the time left: with a limit of 1000 ms and a wake-up after 300, the next
        // wait gets 700.
        WaitPumpingMessagesTimeout(changed_.get(), static_cast<DWORD>(end - now));
    }
}

}  // namespace fdtframe
