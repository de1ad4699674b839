// A test FDT frame: one COM object answering every frame-side interface
// that the DTM and its channel call. Each interface can be switched off;
// every call is journalled with its method, arguments and thread; the
// answers are scripted.
#pragma once

#include <windows.h>
#include <objbase.h>

#include <functional>
#include <initializer_list>
#include <map>
#include <mutex>
#include <string>
#include <vector>

#include "qxFdtInterfaces.h"

namespace fdtframe {

struct Call {
    std::wstring method;  // "IFdtFrameEvents.OnProgress"
    std::wstring args;    // arguments as text, separated by "|"
    DWORD thread = 0;
};

// The scripted answers.
struct Script {
    std::wstring schemaPath;
    bool lockGranted = true;
    bool unlockDone = true;
    bool dialogOk = true;         // dialog service: the function was shown
    bool openOk = true;           // user-interface service: the function opened
    bool closeOk = true;          // user-interface service: the page may close
    std::wstring userDialogAnswer = L"<FDT/>";
    bool auditOk = true;
    HRESULT progressResult = S_OK;  // the answer to OnProgress
    std::map<std::wstring, std::wstring> childNodes;  // "systemTag|channelPath" -> document
    std::wstring otherChildNodes;                     // for any other path, when not empty
    std::map<std::wstring, IUnknown*> dtms;           // by system tag (not owned)
    // Runs while the dialog service shows a function (for example to write
    // the DTM's parameters as a page would); gets the function-call document.
    std::function<void(const std::wstring&)> onDialog;
    // Runs while the UI service opens a function (a frame shows its page);
    // gets the function-call document.
    std::function<void(const std::wstring&)> onOpen;
    // Runs when the UI service is asked to close a page; gets its id.
    std::function<void(const std::wstring&)> onCloseFunction;
    // Runs while a user message is shown, before the answer; gets the message.
    std::function<void(const std::wstring&)> onUserDialog;
};

class Frame final : public IFdtContainer,
                    public IFdtFrameEvents,
                    public IFdtStateTransitionEvents,
                    public IFdtDialogService,
                    public IFdtUiService,
                    public IFdtUserDialog,
                    public IFdtSdaCallback,
                    public IFdtTopology,
                    public IFdtAuditTrail,
                    public IFdtScanEvents {
public:
    // A new frame (one reference) whose own thread is the caller's.
    static Frame* Create();

    // Switches an interface off (QueryInterface answers E_NOINTERFACE) or on.
    void Offer(REFIID iid, bool offered);
    Script& script() { return script_; }

    std::vector<Call> Journal() const;
    std::vector<std::wstring> Methods() const;  // the journal's method names
    void ClearJournal();
    // True when every journalled call arrived on the frame's own thread.
    bool AllOnFrameThread() const;
    // Written with each call as it is journalled (null: nothing).
    void EchoTo(FILE* out) { echo_ = out; }

    // IUnknown
    STDMETHODIMP QueryInterface(REFIID iid, void** ppv) override;
    STDMETHODIMP_(ULONG) AddRef() override;
    STDMETHODIMP_(ULONG) Release() override;
    // IDispatch (the frame is called through its vtables only)
    STDMETHODIMP GetTypeInfoCount(UINT* count) override;
    STDMETHODIMP GetTypeInfo(UINT, LCID, ITypeInfo**) override;
    STDMETHODIMP GetIDsOfNames(REFIID, LPOLESTR*, UINT, LCID, DISPID*) override;
    STDMETHODIMP Invoke(DISPID, REFIID, LCID, WORD, DISPPARAMS*, VARIANT*, EXCEPINFO*, UINT*) override;

    // IFdtContainer
    STDMETHODIMP Reserved7() override;
    STDMETHODIMP LockDataSet(BSTR systemTag, VARIANT_BOOL* granted) override;
    STDMETHODIMP UnlockDataSet(BSTR systemTag, VARIANT_BOOL* done) override;
    STDMETHODIMP GetXmlSchemaPath(BSTR* path) override;
    // IFdtFrameEvents
    STDMETHODIMP OnParameterChanged(BSTR systemTag, BSTR document) override;
    STDMETHODIMP OnErrorMessage(BSTR systemTag, BSTR text) override;
    STDMETHODIMP OnProgress(BSTR systemTag, BSTR text, SHORT percent, SHORT flags) override;
    STDMETHODIMP OnUploadFinished(BSTR requester, VARIANT_BOOL success) override;
    STDMETHODIMP OnDownloadFinished(BSTR requester, VARIANT_BOOL success) override;
    STDMETHODIMP OnActiveXNotification(BSTR text) override;
    STDMETHODIMP OnFunctionChanged(BSTR systemTag) override;
    STDMETHODIMP OnDtmMessage(BSTR systemTag, BSTR text) override;
    STDMETHODIMP Reserved15() override;
    STDMETHODIMP Reserved16() override;
    STDMETHODIMP OnOnlineStateChanged(BSTR systemTag, VARIANT_BOOL online) override;
    STDMETHODIMP OnPreparedToRelease(BSTR systemTag) override;
    STDMETHODIMP OnPreparedToReleaseCommunication(BSTR systemTag) override;
    STDMETHODIMP OnInvokedFunctionFinished(BSTR invokeId, VARIANT_BOOL success) override;
    // IFdtStateTransitionEvents
    STDMETHODIMP OnStateTransition(BSTR systemTag, BSTR document) override;
    // IFdtDialogService
    STDMETHODIMP ShowFunctionModal(BSTR systemTag, BSTR functionCall, VARIANT_BOOL* ok) override;
    // IFdtUiService
    STDMETHODIMP OpenFunction(BSTR systemTag, BSTR functionCall, VARIANT_BOOL* ok) override;
    STDMETHODIMP CloseFunction(BSTR invokeId, VARIANT_BOOL* closed) override;
    // IFdtUserDialog
    STDMETHODIMP UserDialog(BSTR systemTag, BSTR message, BSTR* answer) override;
    // IFdtSdaCallback
    STDMETHODIMP OnItemListResponse(BSTR invokeId, BSTR document) override;
    STDMETHODIMP Reserved8() override;
    STDMETHODIMP OnReadResponse(BSTR invokeId, BSTR document) override;
    STDMETHODIMP OnWriteResponse(BSTR invokeId, BSTR document) override;
    // IFdtTopology
    STDMETHODIMP GetChildNodes(BSTR systemTag, BSTR channelPath, BSTR* document) override;
    STDMETHODIMP Reserved9() override;
    STDMETHODIMP Reserved10() override;
    STDMETHODIMP GetDtmForSystemTag(BSTR systemTag, IUnknown** dtm) override;
    STDMETHODIMP Reserved12() override;
    STDMETHODIMP Reserved13() override;
    STDMETHODIMP ReleaseDtmForSystemTag(BSTR systemTag, VARIANT_BOOL* result) override;
    // IFdtAuditTrail
    STDMETHODIMP BeginRecording(BSTR systemTag, VARIANT_BOOL* ok) override;
    STDMETHODIMP WriteEvent(BSTR systemTag, BSTR document) override;
    STDMETHODIMP EndRecording(BSTR systemTag, VARIANT_BOOL* ok) override;
    // IFdtScanEvents
    STDMETHODIMP OnScanResponse(BSTR invokeId, BSTR document) override;

private:
    Frame();
    ~Frame() = default;
    // Journals the call with its arguments as texts.
    void Log(const wchar_t* method, std::initializer_list<std::wstring> args);
    // A scripted answer in an out-parameter.
    static HRESULT Answer(VARIANT_BOOL* out, bool value);
    static HRESULT Answer(BSTR* out, const std::wstring& text);

    LONG refs_ = 1;
    const DWORD thread_;
    mutable std::mutex lock_;
    std::vector<Call> journal_;
    std::vector<IID> off_;
    Script script_;
    FILE* echo_ = nullptr;
};

// A journal argument: the text, or "<null>".
std::wstring Arg(BSTR text);

}  // namespace fdtframe
