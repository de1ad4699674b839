// The DTM's life-cycle sequences and their refusals: Environment (taking the
// frame, starting the DTM thread), both InitNew calls, setting and releasing
// the communication, PrepareToDelete, PrepareToRelease, the language, the
// private dialogs and the system GUI label. The state checks are made here;
// every step is taken through LifeCycleHost.
#pragma once

#include <windows.h>
#include <oaidl.h>

#include <cstddef>
#include <memory>
#include <vector>

#include "DtmLife.h"
#include "../../platform/com/Bstr.h"

namespace dtm {

// A channel that had open connections when the host was asked.
class BusyChannel {
public:
    virtual ~BusyChannel() = default;
};

class LifeCycleHost {
public:
    virtual ~LifeCycleHost() = default;

    // SetDtmState.
    virtual HRESULT ChangeState(long state) = 0;
    // Pumping, until no transition is under way or the limit is up.
    virtual void WaitTransitionIdle(DWORD limitMs) = 0;

    // The frame: its tag, container and event sink are kept (E_NOINTERFACE
    // without the sink), then its XML schemas are loaded.
    virtual HRESULT TakeFrame(BSTR systemTag, IUnknown* container) = 0;
    virtual HRESULT LoadSchemas() = 0;
    // The frame-version document's numbers, -1 where one is missing; false
    // when the text is no document.
    virtual bool ReadFrameVersion(BSTR document, long& major, long& minor, long& release) = 0;
    virtual void SetFdt121(bool on) = 0;
    virtual bool Fdt121() = 0;
    virtual void KeepStateSink(IUnknown* container) = 0;
    // Every interface of the frame is let go.
    virtual void DropFrame() = 0;
    virtual void Trace(const wchar_t* text) = 0;

    // The DTM thread: started holding the DTM without a reference, handed
    // the frame (null to drop it), running a message, stopped and joined.
    virtual bool StartThread() = 0;
    virtual void HandFrameToThread(IUnknown* container) = 0;
    virtual HRESULT RunThreadMessage(ULONG id, const VARIANT& value) = 0;
    virtual void StopThread() = 0;
    virtual void JoinThread(DWORD limitMs) = 0;

    // The device type and the data set. DeviceType is the stored text, not a copy.
    virtual BSTR DeviceType() = 0;
    virtual void SetDeviceType(com::Bstr text) = 0;
    // Parses the device-type document and lets the DTM check (and store) it.
    virtual bool CheckDeviceType(BSTR document) = 0;
    virtual HRESULT InitChannels(LONG mode) = 0;
    // The parameter handler agrees to a new data set.
    virtual bool CanInitNew() = 0;
    virtual bool CreateDefaultChannels() = 0;
    virtual void NewDataSet() = 0;

    // The communication.
    virtual bool CheckModemType() = 0;
    // Hands the communication to the parameter handler; false when refused.
    virtual bool SetCommunication(IUnknown* communication) = 0;
    virtual void ClearCommunication() = 0;
    virtual void GoOnlineAndWait() = 0;
    // The scan-active parameter.
    virtual bool ScanActive() = 0;
    virtual std::vector<std::unique_ptr<BusyChannel>> BusyChannels() = 0;
    // The user's answer to aborting busy connections; true without a page container.
    virtual bool AskAbortBusyConnections() = 0;
    // The channel aborts all its connections; waits for it up to the limit.
    virtual void AbortConnections(BusyChannel& channel, DWORD limitMs) = 0;
    virtual HRESULT PrepareChannelsToRelease(VARIANT_BOOL* ok) = 0;
    virtual HRESULT ReleaseChannels() = 0;

    // The pages.
    virtual std::size_t OpenPageCount() = 0;
    // Asks every open page to close; false when one is still open at the limit.
    virtual bool CloseAllPages(DWORD limitMs) = 0;
    virtual void EndAddressWait() = 0;

    // The language, broadcasts and the system GUI label.
    virtual HRESULT SelectLanguage(LONG languageId, VARIANT_BOOL* ok) = 0;
    virtual void NotifyLanguageChanged(LONG languageId) = 0;
    virtual HRESULT BroadcastChannelEvent(const VARIANT& id, const VARIANT& value) = 0;
    // The label of a SystemGuiLabel document: S_OK with it, S_FALSE without
    // one, a failure when the text is no document.
    virtual HRESULT ReadSystemGuiLabel(BSTR document, VARIANT* label) = 0;
    virtual HRESULT SetSystemLabel(const VARIANT& label) = 0;
};

class DtmLifeCycle {
public:
    DtmLifeCycle(LifeCycleHost& host, DtmLife& life) : host_(host), life_(life) {}

    // IDtm, IDtm2 and IqxFdtBaseDTM; the result pointers are checked and
    // set to false by the caller.
    HRESULT InitEnvironment(BSTR systemTag, IUnknown* container);
    HRESULT StartEnvironment(IUnknown* container);
    HRESULT Environment(BSTR systemTag, IUnknown* container, VARIANT_BOOL* result);
    HRESULT Environment2(BSTR systemTag, IUnknown* container, BSTR frameVersion, VARIANT_BOOL* result);
    // IDtm::InitNew; a refused device type leaves the stored one as it was.
    HRESULT InitNew(BSTR deviceType, VARIANT_BOOL* result);
    // IPersistStreamInit / IPersistPropertyBag InitNew.
    HRESULT InitNewDataSet();
    HRESULT SetCommunication(IUnknown* communication, VARIANT_BOOL* result);
    HRESULT PrepareToReleaseCommunication(VARIANT_BOOL* result);
    HRESULT ReleaseCommunication(VARIANT_BOOL* result);
    HRESULT PrepareToDelete(VARIANT_BOOL* result);
    HRESULT PrepareToRelease(VARIANT_BOOL* result);
    HRESULT SetLanguage(LONG languageId, VARIANT_BOOL* result);
    HRESULT PrivateDialogEnabled(VARIANT_BOOL enabled, VARIANT_BOOL* result);
    HRESULT SetSystemGuiLabel(BSTR label, VARIANT_BOOL* result);

private:
    // Busy connections are aborted unless the user keeps them.
    bool MayReleaseCommunication();

    LifeCycleHost& host_;
    DtmLife& life_;
};

}  // namespace dtm
