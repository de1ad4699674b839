/*
 * Plays the frame side of the FDT interfaces for a component under test. Callbacks record their
 * name, arguments and thread through Log, then return a fixed result or one taken from script_, in
 * some cases after running a hook from the script. lock_ guards the journal and the list of
 * withheld interfaces. script_ is read without it, so fill it in before calls can arrive on other
 * threads. Tests then check the journal, which keeps the order of arrival.
 */
#include "FdtFrame.h"

#include <algorithm>
#include <cstdio>

namespace fdtframe {

namespace {

// Any nonzero value counts as true, so a caller's 1 is logged like VARIANT_TRUE, which is -1.
std::wstring Bool(VARIANT_BOOL b) { return b ? L"true" : L"false"; }

template <class I>
bool Is(REFIID iid) {
    return IsEqualIID(iid, __uuidof(I));
}

// Journal arguments and script keys: the texts separated by "|".
std::wstring Join(std::initializer_list<std::wstring> texts) {
    std::wstring joined;
    for (const std::wstring& text : texts) {
        // Compares addresses, not texts, to find the first element, so empty or repeated texts
        // keep their separators: "T1" and "" give "T1|".
        if (&text != texts.begin()) joined += L'|';
        joined += text;
    }
    return joined;
}

}  // namespace

// Keeps a null BSTR apart from an empty one in the journal. Script look-ups use the same text, so
// an entry for a null tag needs the key "<null>".
std::wstring Arg(BSTR text) { return text ? std::wstring(text, SysStringLen(text)) : L"<null>"; }

Frame* Frame::Create() { return new Frame(); }

// The creating thread counts as the frame's thread; AllOnFrameThread compares every call with it.
Frame::Frame() : thread_(GetCurrentThreadId()) {}

// off_ lists the withheld interfaces. Erasing first keeps an id from being listed twice and is all
// that offering it again needs. Only later QueryInterface calls are affected; pointers already
// handed out keep working.
void Frame::Offer(REFIID iid, bool offered) {
    std::lock_guard<std::mutex> guard(lock_);
    off_.erase(std::remove_if(off_.begin(), off_.end(), [&](const IID& i) { return IsEqualIID(i, iid); }), off_.end());
    if (!offered) off_.push_back(iid);
}

// Returns a copy, so the caller can walk it without the lock while further calls are logged.
std::vector<Call> Frame::Journal() const {
    std::lock_guard<std::mutex> guard(lock_);
    return journal_;
}

std::vector<std::wstring> Frame::Methods() const {
    std::vector<std::wstring> names;
    for (const Call& c : Journal()) names.push_back(c.method);
    return names;
}

void Frame::ClearJournal() {
    std::lock_guard<std::mutex> guard(lock_);
    journal_.clear();
}

// An empty journal gives true, so a test should also check that the expected calls came.
bool Frame::AllOnFrameThread() const {
    std::lock_guard<std::mutex> guard(lock_);
    return std::all_of(journal_.begin(), journal_.end(), [&](const Call& c) { return c.thread == thread_; });
}

// Runs on the caller's thread, whose id goes into the entry. The arguments are joined before the
// lock is taken, to hold it briefly.
void Frame::Log(const wchar_t* method, std::initializer_list<std::wstring> args) {
    std::wstring joined = Join(args);
    std::lock_guard<std::mutex> guard(lock_);
    journal_.push_back({method, std::move(joined), GetCurrentThreadId()});
    if (echo_ != nullptr) {
        // Printed under the lock, so the echo has the same order as the journal. The text is read
        // back from the entry because joined has been moved from. The flush keeps the line even if
        // the process dies soon after.
        std::fprintf(echo_, "frame: %ls(%ls)\n", method, journal_.back().args.c_str());
        std::fflush(echo_);
    }
}

// Fills a VARIANT_BOOL result, converting because its true is -1 and not 1. A null out pointer
// gives E_POINTER, but callers log first, so the call is in the journal all the same.
HRESULT Frame::Answer(VARIANT_BOOL* out, bool value) {
    if (out == nullptr) return E_POINTER;
    *out = value ? VARIANT_TRUE : VARIANT_FALSE;
    return S_OK;
}

// The new string belongs to the caller, who frees it with SysFreeString.
HRESULT Frame::Answer(BSTR* out, const std::wstring& text) {
    if (out == nullptr) return E_POINTER;
    *out = SysAllocString(text.c_str());
    return *out ? S_OK : E_OUTOFMEMORY;
}

STDMETHODIMP Frame::QueryInterface(REFIID iid, void** ppv) {
    if (ppv == nullptr) return E_POINTER;
    *ppv = nullptr;
    {
        std::lock_guard<std::mutex> guard(lock_);
        // Checked before the interfaces below, so any of them can be withheld, IUnknown and
        // IDispatch included. The lock covers only this list and is released before AddRef.
        for (const IID& off : off_) {
            if (IsEqualIID(off, iid)) return E_NOINTERFACE;
        }
    }
    // The class has many interface bases, so IUnknown is always answered through the same one; COM
    // compares that pointer to tell whether two interfaces are one object.
    if (Is<IUnknown>(iid) || Is<IDispatch>(iid) || Is<IFdtContainer>(iid)) {
        *ppv = static_cast<IFdtContainer*>(this);
    } else if (Is<IFdtFrameEvents>(iid)) {
        *ppv = static_cast<IFdtFrameEvents*>(this);
    } else if (Is<IFdtStateTransitionEvents>(iid)) {
        *ppv = static_cast<IFdtStateTransitionEvents*>(this);
    } else if (Is<IFdtDialogService>(iid)) {
        *ppv = static_cast<IFdtDialogService*>(this);
    } else if (Is<IFdtUiService>(iid)) {
        *ppv = static_cast<IFdtUiService*>(this);
    } else if (Is<IFdtUserDialog>(iid)) {
        *ppv = static_cast<IFdtUserDialog*>(this);
    } else if (Is<IFdtSdaCallback>(iid)) {
        *ppv = static_cast<IFdtSdaCallback*>(this);
    } else if (Is<IFdtTopology>(iid)) {
        *ppv = static_cast<IFdtTopology*>(this);
    } else if (Is<IFdtAuditTrail>(iid)) {
        *ppv = static_cast<IFdtAuditTrail*>(this);
    } else if (Is<IFdtScanEvents>(iid)) {
        *ppv = static_cast<IFdtScanEvents*>(this);
    } else {
        return E_NOINTERFACE;
    }
    AddRef();
    return S_OK;
}

STDMETHODIMP_(ULONG) Frame::AddRef() { return static_cast<ULONG>(InterlockedIncrement(&refs_)); }

STDMETHODIMP_(ULONG) Frame::Release() {
    LONG n = InterlockedDecrement(&refs_);
    // All the interfaces share refs_, so the object lives until the last pointer of any kind is
    // released.
    if (n == 0) delete this;
    return static_cast<ULONG>(n);
}

STDMETHODIMP Frame::GetTypeInfoCount(UINT* count) {
    if (count == nullptr) return E_POINTER;
    *count = 0;
    return S_OK;
}
STDMETHODIMP Frame::GetTypeInfo(UINT, LCID, ITypeInfo**) { return E_NOTIMPL; }
// QueryInterface answers IDispatch, yet calls by name are refused here and in Invoke; components
// must call through the typed interfaces.
STDMETHODIMP Frame::GetIDsOfNames(REFIID, LPOLESTR*, UINT, LCID, DISPID*) { return E_NOTIMPL; }
STDMETHODIMP Frame::Invoke(DISPID, REFIID, LCID, WORD, DISPPARAMS*, VARIANT*, EXCEPINFO*, UINT*) {
    return E_NOTIMPL;
}

// ---------------------------------------------------------------- container

STDMETHODIMP Frame::Reserved7() {
    // Reserved methods are logged before they are refused, so a component that calls one shows up
    // in the journal.
    Log(L"Reserved7", {});
    return E_NOTIMPL;
}
STDMETHODIMP Frame::LockDataSet(BSTR systemTag, VARIANT_BOOL* granted) {
    Log(L"IFdtContainer.LockDataSet", {Arg(systemTag)});
    return Answer(granted, script_.lockGranted);
}
STDMETHODIMP Frame::UnlockDataSet(BSTR systemTag, VARIANT_BOOL* done) {
    Log(L"IFdtContainer.UnlockDataSet", {Arg(systemTag)});
    return Answer(done, script_.unlockDone);
}
STDMETHODIMP Frame::GetXmlSchemaPath(BSTR* path) {
    Log(L"IFdtContainer.GetXmlSchemaPath", {});
    return Answer(path, script_.schemaPath);
}

// ---------------------------------------------------------------- events

STDMETHODIMP Frame::OnParameterChanged(BSTR systemTag, BSTR document) {
    Log(L"IFdtFrameEvents.OnParameterChanged", {Arg(systemTag), Arg(document)});
    return S_OK;
}
STDMETHODIMP Frame::OnErrorMessage(BSTR systemTag, BSTR text) {
    Log(L"IFdtFrameEvents.OnErrorMessage", {Arg(systemTag), Arg(text)});
    return S_OK;
}
STDMETHODIMP Frame::OnProgress(BSTR systemTag, BSTR text, SHORT percent, SHORT flags) {
    // Numbers are logged as decimal text: tag T1, text Reading, percent 50 and flags 1 become
    // "T1|Reading|50|1".
    Log(L"IFdtFrameEvents.OnProgress", {Arg(systemTag), Arg(text), std::to_wstring(percent), std::to_wstring(flags)});
    // Scripted, unlike the other notifications, so a test can see how the component takes a
    // failure code from a progress report.
    return script_.progressResult;
}
STDMETHODIMP Frame::OnUploadFinished(BSTR requester, VARIANT_BOOL success) {
    Log(L"IFdtFrameEvents.OnUploadFinished", {Arg(requester), Bool(success)});
    return S_OK;
}
STDMETHODIMP Frame::OnDownloadFinished(BSTR requester, VARIANT_BOOL success) {
    Log(L"IFdtFrameEvents.OnDownloadFinished", {Arg(requester), Bool(success)});
    return S_OK;
}
STDMETHODIMP Frame::OnActiveXNotification(BSTR text) {
    Log(L"IFdtFrameEvents.OnActiveXNotification", {Arg(text)});
    return S_OK;
}
STDMETHODIMP Frame::OnFunctionChanged(BSTR systemTag) {
    Log(L"IFdtFrameEvents.OnFunctionChanged", {Arg(systemTag)});
    return S_OK;
}
STDMETHODIMP Frame::OnDtmMessage(BSTR systemTag, BSTR text) {
    Log(L"IFdtFrameEvents.OnDtmMessage", {Arg(systemTag), Arg(text)});
    return S_OK;
}
STDMETHODIMP Frame::Reserved15() {
    Log(L"IFdtFrameEvents.Reserved15", {});
    return E_NOTIMPL;
}
STDMETHODIMP Frame::Reserved16() {
    Log(L"IFdtFrameEvents.Reserved16", {});
    return E_NOTIMPL;
}
STDMETHODIMP Frame::OnOnlineStateChanged(BSTR systemTag, VARIANT_BOOL online) {
    Log(L"IFdtFrameEvents.OnOnlineStateChanged", {Arg(systemTag), Bool(online)});
    return S_OK;
}
STDMETHODIMP Frame::OnPreparedToRelease(BSTR systemTag) {
    Log(L"IFdtFrameEvents.OnPreparedToRelease", {Arg(systemTag)});
    return S_OK;
}
STDMETHODIMP Frame::OnPreparedToReleaseCommunication(BSTR systemTag) {
    Log(L"IFdtFrameEvents.OnPreparedToReleaseCommunication", {Arg(systemTag)});
    return S_OK;
}
STDMETHODIMP Frame::OnInvokedFunctionFinished(BSTR invokeId, VARIANT_BOOL success) {
    Log(L"IFdtFrameEvents.OnInvokedFunctionFinished", {Arg(invokeId), Bool(success)});
    return S_OK;
}
STDMETHODIMP Frame::OnStateTransition(BSTR systemTag, BSTR document) {
    Log(L"IFdtStateTransitionEvents.OnStateTransition", {Arg(systemTag), Arg(document)});
    return S_OK;
}

// ---------------------------------------------------------------- services

STDMETHODIMP Frame::ShowFunctionModal(BSTR systemTag, BSTR functionCall, VARIANT_BOOL* ok) {
    Log(L"IFdtDialogService.ShowFunctionModal", {Arg(systemTag), Arg(functionCall)});
    // Checked before the hook, so the hook does not run for a call that is going to fail.
    if (ok == nullptr) return E_POINTER;
    // Runs inside the component's call, which returns only after the hook does. Log has already
    // released lock_, so the hook may cause further calls to the frame without a deadlock.
    if (script_.onDialog) script_.onDialog(Arg(functionCall));
    // Read after the hook, which can therefore still set dialogOk for this very call.
    return Answer(ok, script_.dialogOk);
}
STDMETHODIMP Frame::OpenFunction(BSTR systemTag, BSTR functionCall, VARIANT_BOOL* ok) {
    Log(L"IFdtUiService.OpenFunction", {Arg(systemTag), Arg(functionCall)});
    if (ok == nullptr) return E_POINTER;
    // Works as in ShowFunctionModal: the hook comes first, then openOk is read.
    if (script_.onOpen) script_.onOpen(Arg(functionCall));
    return Answer(ok, script_.openOk);
}
STDMETHODIMP Frame::CloseFunction(BSTR invokeId, VARIANT_BOOL* closed) {
    Log(L"IFdtUiService.CloseFunction", {Arg(invokeId)});
    // Here the hook runs even when closed is null; only then does Answer return E_POINTER.
    if (script_.onCloseFunction) script_.onCloseFunction(Arg(invokeId));
    return Answer(closed, script_.closeOk);
}
STDMETHODIMP Frame::UserDialog(BSTR systemTag, BSTR message, BSTR* answer) {
    Log(L"IFdtUserDialog.UserDialog", {Arg(systemTag), Arg(message)});
    // The hook sees the message before the answer is read, so it can choose userDialogAnswer to
    // suit each message.
    if (script_.onUserDialog) script_.onUserDialog(Arg(message));
    return Answer(answer, script_.userDialogAnswer);
}
STDMETHODIMP Frame::OnItemListResponse(BSTR invokeId, BSTR document) {
    Log(L"IFdtSdaCallback.OnItemListResponse", {Arg(invokeId), Arg(document)});
    return S_OK;
}
STDMETHODIMP Frame::Reserved8() {
    Log(L"IFdtSdaCallback.Reserved8", {});
    return E_NOTIMPL;
}
STDMETHODIMP Frame::OnReadResponse(BSTR invokeId, BSTR document) {
    Log(L"IFdtSdaCallback.OnReadResponse", {Arg(invokeId), Arg(document)});
    return S_OK;
}
STDMETHODIMP Frame::OnWriteResponse(BSTR invokeId, BSTR document) {
    Log(L"IFdtSdaCallback.OnWriteResponse", {Arg(invokeId), Arg(document)});
    return S_OK;
}

// ---------------------------------------------------------------- topology

STDMETHODIMP Frame::GetChildNodes(BSTR systemTag, BSTR channelPath, BSTR* document) {
    Log(L"IFdtTopology.GetChildNodes", {Arg(systemTag), Arg(channelPath)});
    if (document == nullptr) return E_POINTER;
    // The key joins tag and path: "T1" and "CH1" are looked up as "T1|CH1", and a null path as
    // "T1|<null>".
    auto it = script_.childNodes.find(Join({Arg(systemTag), Arg(channelPath)}));
    // otherChildNodes is the answer for nodes without an entry of their own; leave it empty to
    // have them reported as missing.
    if (it == script_.childNodes.end() && !script_.otherChildNodes.empty()) {
        *document = SysAllocString(script_.otherChildNodes.c_str());
        return S_OK;
    }
    *document = it == script_.childNodes.end() ? nullptr : SysAllocString(it->second.c_str());
    // S_FALSE is a success code, so a caller testing only FAILED gets a null document here.
    return it == script_.childNodes.end() ? S_FALSE : S_OK;
}
STDMETHODIMP Frame::Reserved9() {
    Log(L"IFdtTopology.Reserved9", {});
    return E_NOTIMPL;
}
STDMETHODIMP Frame::Reserved10() {
    Log(L"IFdtTopology.Reserved10", {});
    return E_NOTIMPL;
}
STDMETHODIMP Frame::GetDtmForSystemTag(BSTR systemTag, IUnknown** dtm) {
    Log(L"IFdtTopology.GetDtmForSystemTag", {Arg(systemTag)});
    if (dtm == nullptr) return E_POINTER;
    // Uses find because indexing would add an empty entry for an unknown tag. A pointer found is
    // given its own reference below, which the caller must release.
    auto it = script_.dtms.find(Arg(systemTag));
    *dtm = it == script_.dtms.end() ? nullptr : it->second;
    // An unknown tag and one scripted with a null pointer give the same failure.
    if (*dtm == nullptr) return E_FAIL;
    (*dtm)->AddRef();
    return S_OK;
}
STDMETHODIMP Frame::Reserved12() {
    Log(L"IFdtTopology.Reserved12", {});
    return E_NOTIMPL;
}
STDMETHODIMP Frame::Reserved13() {
    Log(L"IFdtTopology.Reserved13", {});
    return E_NOTIMPL;
}
STDMETHODIMP Frame::ReleaseDtmForSystemTag(BSTR systemTag, VARIANT_BOOL* result) {
    Log(L"IFdtTopology.ReleaseDtmForSystemTag", {Arg(systemTag)});
    // Only reports success: no reference is dropped here, so the caller still releases the pointer
    // it got from GetDtmForSystemTag.
    return Answer(result, true);
}

// ---------------------------------------------------------------- audit

STDMETHODIMP Frame::BeginRecording(BSTR systemTag, VARIANT_BOOL* ok) {
    Log(L"IFdtAuditTrail.BeginRecording", {Arg(systemTag)});
    // auditOk also answers EndRecording; to have one succeed and the other fail, change it between
    // the two calls.
    return Answer(ok, script_.auditOk);
}
STDMETHODIMP Frame::WriteEvent(BSTR systemTag, BSTR document) {
    Log(L"IFdtAuditTrail.WriteEvent", {Arg(systemTag), Arg(document)});
    // Accepted whether or not a recording was begun; a test that cares about the order must check
    // it in the journal.
    return S_OK;
}
STDMETHODIMP Frame::EndRecording(BSTR systemTag, VARIANT_BOOL* ok) {
    Log(L"IFdtAuditTrail.EndRecording", {Arg(systemTag)});
    return Answer(ok, script_.auditOk);
}
STDMETHODIMP Frame::OnScanResponse(BSTR invokeId, BSTR document) {
    // The invoke id is logged first, so a test can match the response to its request by the text
    // before the first "|".
    Log(L"IFdtScanEvents.OnScanResponse", {Arg(invokeId), Arg(document)});
    return S_OK;
}

}  // namespace fdtframe
