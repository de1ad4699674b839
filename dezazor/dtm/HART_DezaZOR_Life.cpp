// The DTM's life cycle (the steps its sequences take), its DTM events and
// its channel container.
#include <string>

#include "../contract/DtmChannelContract.h"
#include "DtmStates.h"
#include "HART_DezaZOR.h"
#include "MessagePump.h"
#include "SParamUpdateInfo.h"
#include "XmlHelpers.h"
#include "com/ComGuard.h"
#include "com/Variant.h"
#include "com/VariantChange.h"

using com::Bstr;
using com::ComPtr;
using com::Variant;
using namespace dtm;
namespace msg = contract::thread_message;
namespace dtm_event = contract::dtm_event;

namespace {

// Parameter id of the flag ScanActive() reads. A failed read, or a value that is not a VT_BOOL,
// counts as no scan running, so this parameter has to stay boolean.
constexpr ULONG kScanActive = 1005;

}  // namespace

// ------------------------------------------------------------ state changes

// What a state change sets off in the rest of the DTM.
class CHART_DezaZOR::LifeLink final : public dtm::LifeHost {
public:
    explicit LifeLink(CHART_DezaZOR& dtm) : dtm_(dtm) {}
    HRESULT RunThreadMessage(ULONG id, const VARIANT& value) override { return dtm_.RunThreadMessage(id, value); }
    void ClearInitialValues() override {
        // Walks this object's own parameter map but sets the attribute through the interface of
        // the controlling unknown. Without that interface nothing is cleared, and the result for a
        // single parameter is ignored, so one failure does not stop the rest.
        ComPtr<IqxFdtParameterInfo> info;
        if (FAILED(info.QueryFrom(dtm_.ControllingUnknown())) || !info) return;
        for (const auto& entry : dtm_.Parameters().m_map)
            info->SetParameterAttribute(Variant(static_cast<ULONG>(entry.first)), Variant(0x200000ul), Variant());
    }
    void NotifyPagesOfState() override { dtm_.NotifyActiveXState(); }
    void SetStateTimer(ULONG ms) override { dtm_.thread_->SetTimerInterval(ms); }
    // The result is dropped on purpose of the signature: NotifyOnlineStateChanged refuses frames
    // without a state sink and transitions outside its range, and neither may disturb the state
    // change itself.
    void NotifyStateTransition(long newState, long oldState) override {
        dtm_.NotifyOnlineStateChanged(newState, oldState);
    }

private:
    // A plain reference, not a counted one. The DTM object owns this adapter through lifeLink_, so
    // a COM reference held here would form a cycle and keep the object alive.
    CHART_DezaZOR& dtm_;
};

std::unique_ptr<dtm::LifeHost> CHART_DezaZOR::MakeLifeLink() { return std::make_unique<LifeLink>(*this); }

STDMETHODIMP CHART_DezaZOR::SetDtmState(LONG newState) {
    return com::ComGuard([&]() -> HRESULT {
        // ChangeState reports nothing back. S_OK therefore means the request was handed to life_,
        // not that the DTM is now in newState; a caller that needs to know has to read the state
        // again.
        ChangeState(newState);
        return S_OK;
    });
}

void CHART_DezaZOR::ChangeState(LONG newState) {
    // The three facts about the frame are read afresh for each change, because SetFdt121,
    // KeepStateSink and DropFrame can alter them between two changes. life_ gets them as plain
    // values here.
    life_.ChangeState(newState, FrameLink{frame_.HasStateSink(), frame_.Events() != nullptr, frame_.Fdt121()});
}

HRESULT CHART_DezaZOR::RunThreadMessage(ULONG id, const VARIANT& value) {
    // The way into the DTM thread object for both life adapters and for the transition notice
    // below. thread_ is dereferenced unchecked, so it has to exist before a state change or a
    // life-cycle step can get here.
    return thread_->ExecuteThreadMessage(id, value);
}

STDMETHODIMP CHART_DezaZOR::NotifyOnlineStateChanged(LONG newState, LONG oldState) {
    // Both conditions are needed. TakeFrame alone sets neither of them: the sink comes from
    // KeepStateSink and the flag from SetFdt121, so a frame taken without these two steps gets
    // E_UNEXPECTED and no document.
    if (!frame_.HasStateSink() || !frame_.Fdt121()) return E_UNEXPECTED;
    // Both ends of the transition must lie in the range from kStateCommunicationSet to
    // kStateOnline. A change that enters the range from a lower state gives S_FALSE and sends
    // nothing. The test relies on the numeric order of the constants, so a state inserted between
    // them would pass and StateName would have to know it.
    if (newState < kStateCommunicationSet || newState > kStateOnline || oldState < kStateCommunicationSet ||
        oldState > kStateOnline)
        return S_FALSE;
    return com::ComGuard([&]() -> HRESULT {
        // The document names the old state first and the new one second, the reverse of the
        // parameter order. The state names are inserted without XML escaping, so StateName must
        // return text that can stand inside an attribute.
        std::wstring document =
            std::wstring(L"<?xml version=\"1.0\"?>\n<FDT xmlns=\"x-schema:DTMStateSchema.xml\" "
                         L"xmlns:fdt=\"x-schema:FDTDataTypesSchema.xml\">\n<DtmStateTransition><PreviousState "
                         L"fdt:dtmStateMachine=\"") +
            StateName(oldState) + L"\" />\n<CurrentState fdt:dtmStateMachine=\"" + StateName(newState) +
            L"\" />\n </DtmStateTransition>\n</FDT>";
        return RunThreadMessage(msg::kStateTransition, Variant(document.c_str()));
    });
}

STDMETHODIMP CHART_DezaZOR::NotifyActiveXState() {
    ComPtr<IqxFdtActiveXContainer> pages;
    // The pages get the state life_ holds at this moment, not one passed in, so a new state has to
    // be stored before it is announced here. An object without a page container is no error.
    if (SUCCEEDED(pages.QueryFrom(ControllingUnknown())) && pages) pages->SetActiveXDtmState(life_.State());
    return S_OK;
}

void CHART_DezaZOR::OnTraceMessage(BSTR text) {
    if (text == nullptr) return;
    // Tracing is called in the middle of other work, including failure paths such as LoadSchemas.
    // An exception from it is swallowed so that a lost trace line cannot abort the step being
    // traced.
    try {
        life_.Trace(text);
    } catch (...) {
    }
}

// What the channel container reads of its DTM.
class CHART_DezaZOR::ChannelsLink final : public dtm::ChannelContainerOwner {
public:
    // Only stores the reference. channelsLink_ is created by a member initialiser while the DTM
    // object is still under construction, so nothing may be read from dtm_ here; the methods read
    // it when the container calls them.
    explicit ChannelsLink(CHART_DezaZOR& dtm) : dtm_(dtm) {}
    long ContainerDtmState() override { return dtm_.life_.State(); }
    IUnknown* ContainerOwnUnknown() override { return dtm_.ControllingUnknown(); }
    IUnknown* ContainerFrame() override { return dtm_.frame_.Container(); }
    bool ContainerFdt121Frame() override { return dtm_.frame_.Fdt121(); }
    HRESULT ContainerSystemTag(BSTR* tag) override { return dtm_.GetSystemTag(tag); }
    LONG ContainerLanguageId() override { return dtm_.life_.LanguageId(); }
    void ContainerDataModified() override {
        // The change is reported through the storage interface of the controlling unknown instead
        // of writing to storage_ directly. The container gets no answer, so a missing interface or
        // a failed call goes unnoticed by it.
        ComPtr<IqxFdtStorageState> storage;
        if (SUCCEEDED(storage.QueryFrom(dtm_.ControllingUnknown())) && storage) storage->SetStorageState(1);
    }
    void ContainerTrace(const wchar_t* text) override { dtm_.OnTraceMessage(Bstr(text)); }

private:
    CHART_DezaZOR& dtm_;
};

std::unique_ptr<dtm::ChannelContainerOwner> CHART_DezaZOR::MakeChannelsLink() {
    return std::make_unique<ChannelsLink>(*this);
}

HRESULT CHART_DezaZOR::SendDtmEvent(const VARIANT& id, const VARIANT& value) {
    // The event leaves through the controlling unknown. When that leads to this object's own
    // interface, it arrives in OnDtmEvent below, which passes it to transfers_. The variants go
    // over as shallow copies, so the caller still owns and clears their contents.
    ComPtr<IqxFdtDtmEvents> events;
    if (FAILED(events.QueryFrom(ControllingUnknown())) || !events) return E_NOINTERFACE;
    return events->OnDtmEvent(id, value);
}

HRESULT CHART_DezaZOR::AskTransferStop(BSTR text, BSTR caption, long* answer) {
    *answer = IDNO;
    ComPtr<IqxFdtActiveXContainer> pages;
    if (FAILED(pages.QueryFrom(ControllingUnknown())) || !pages) return S_OK;
    // The answer is collected in a local and copied out after success. If the message call fails,
    // the caller gets the error code while *answer keeps the preset IDNO (7), so a failed question
    // is not mistaken for the stop answer 6.
    LONG result = IDNO;
    HRESULT hr = pages->ShowUserMessage(text, caption, Variant(20L), &result);
    if (FAILED(hr)) return hr;
    *answer = result;
    return S_OK;
}

HRESULT CHART_DezaZOR::NotifyAllPages(const VARIANT& id, BSTR text, const VARIANT& value) {
    ComPtr<IqxFdtActiveXContainer> pages;
    // A missing page container is an error here, unlike in BroadcastToPages, which returns S_OK
    // for the same case. The caller can thus tell that the text reached no page.
    if (FAILED(pages.QueryFrom(ControllingUnknown())) || !pages) return E_NOINTERFACE;
    return pages->NotifyAllActiveX(id, text, value);
}



// ------------------------------------------------------------ life cycle

// The steps of the life-cycle sequences, taken on the DTM object.
class CHART_DezaZOR::LifeCycleLink final : public dtm::LifeCycleHost {
public:
    explicit LifeCycleLink(CHART_DezaZOR& dtm) : dtm_(dtm) {}

    HRESULT ChangeState(long state) override { return dtm_.SetDtmState(state); }
    void WaitTransitionIdle(DWORD limitMs) override { dtm_.life_.WaitTransitionIdle(limitMs); }

    HRESULT TakeFrame(BSTR systemTag, IUnknown* container) override {
        // The tag is copied because the BSTR belongs to the caller. The container is checked
        // before frame_.Take, so one that does not offer IFdtFrameEvents is refused without
        // changing the frame held so far.
        Bstr tag = Bstr::CopyOf(systemTag);
        ComPtr<IFdtFrameEvents> events;
        if (container == nullptr || FAILED(events.QueryFrom(container)) || !events) return E_NOINTERFACE;
        dtm_.frame_.Take(std::move(tag), container, std::move(events));
        return S_OK;
    }
    HRESULT LoadSchemas() override {
        // Reads the container kept in frame_, so TakeFrame has to come first. If the frame gives
        // no path, the empty schemaPath is still passed on and InitializeSchemaCache decides the
        // outcome; its failure is traced and also returned.
        ComPtr<IFdtContainer> frame;
        Bstr schemaPath;
        if (SUCCEEDED(frame.QueryFrom(dtm_.frame_.Container())) && frame) frame->GetXmlSchemaPath(schemaPath.Out());
        HRESULT hr = dtm_.InitializeSchemaCache(schemaPath);
        if (FAILED(hr)) {
            dtm_.TraceMessage("InitializeSchemaCache returned 0x%X, maybe there is a problem with MSXML.",
                              static_cast<unsigned>(hr));
        }
        return hr;
    }
    bool ReadFrameVersion(BSTR document, long& major, long& minor, long& release) override {
        ComPtr<IXMLDOMDocument2> doc;
        VARIANT_BOOL ok = VARIANT_FALSE;
        if (dtm_.LoadXMLDocument(document, doc.Out(), &ok) != S_OK || ok != VARIANT_TRUE) return false;
        // A missing or unreadable attribute becomes -1 and the function still returns true. A
        // document with major 1 and minor 2 but no release gives 1, 2, -1. False means the
        // document itself could not be loaded, so the caller has to check the numbers too.
        auto read = [&](const wchar_t* xpath) {
            LONG value = -1;
            // The reset covers a call that wrote to value before it failed or returned S_FALSE.
            if (GetXMLNodeLong(&value, doc.get(), xpath) != S_OK) value = -1;
            return value;
        };
        major = read(L"FDT/FrameVersion/fdtvers:FDTVersion/@major");
        minor = read(L"FDT/FrameVersion/fdtvers:FDTVersion/@minor");
        release = read(L"FDT/FrameVersion/fdtvers:FDTVersion/@release");
        return true;
    }
    void SetFdt121(bool on) override { dtm_.frame_.SetFdt121(on); }
    bool Fdt121() override { return dtm_.frame_.Fdt121(); }
    void KeepStateSink(IUnknown* container) override { dtm_.frame_.KeepStateSink(container); }
    void DropFrame() override { dtm_.frame_.Release(); }
    void Trace(const wchar_t* text) override {
        // The Bstr is built before OnTraceMessage and its own catch are entered, so this guard
        // covers an exception from that step as well.
        com::ComGuard([&] { dtm_.OnTraceMessage(Bstr(text)); });
    }

    bool StartThread() override { return dtm_.thread_->StartDtmThread(dtm_.ControllingUnknown()); }
    void HandFrameToThread(IUnknown* container) override {
        dtm_.thread_->PostThreadRequest(msg::kTakeFrame, container);
    }
    HRESULT RunThreadMessage(ULONG id, const VARIANT& value) override { return dtm_.RunThreadMessage(id, value); }
    void StopThread() override { dtm_.thread_->StopDtmThread(); }
    void JoinThread(DWORD limitMs) override { dtm_.thread_->JoinWorkers(limitMs); }

    BSTR DeviceType() override { return dtm_.storage_.DeviceType(); }
    void SetDeviceType(Bstr text) override { dtm_.storage_.SetDeviceType(std::move(text)); }
    bool CheckDeviceType(BSTR document) override {
        ComPtr<IXMLDOMDocument2> doc;
        VARIANT_BOOL ok = VARIANT_FALSE;
        // Loading must give exactly S_OK and VARIANT_TRUE; a success code such as S_FALSE counts
        // as failure. The same strict test applies to the DTM's verdict below, so the sequence
        // sees one false for an unreadable document and for a refused device type.
        if (dtm_.LoadXMLDocument(document, doc.Out(), &ok) != S_OK || ok != VARIANT_TRUE) return false;
        VARIANT_BOOL accepted = VARIANT_FALSE;
        return dtm_.CheckDeviceType(doc.get(), &accepted) == S_OK && accepted == VARIANT_TRUE;
    }
    HRESULT InitChannels(LONG mode) override { return dtm_.InitChannels(mode); }
    bool CanInitNew() override {
        VARIANT_BOOL ok = VARIANT_FALSE;
        return dtm_.CanInitNew(&ok) == S_OK && ok == VARIANT_TRUE;
    }
    bool CreateDefaultChannels() override {
        VARIANT_BOOL ok = VARIANT_FALSE;
        // Calls the container directly, without a guard of its own. An exception passes through
        // the sequence and is met by the ComGuard of the interface method that started it.
        HRESULT hr = dtm_.channels_.CreateDefaultChannels(&ok);
        return SUCCEEDED(hr) && ok == VARIANT_TRUE;
    }
    void NewDataSet() override { dtm_.storage_.New(); }

    bool CheckModemType() override { return dtm_.services_.CheckModemType(); }
    bool SetCommunication(IUnknown* communication) override {
        ComPtr<DeviceParameterAccess> access;
        // An object without DeviceParameterAccess has nothing to be told, so the step succeeds
        // even with a null pointer. With the interface present, a null communication is refused;
        // ClearCommunication is the step that passes null, to let go of the pointer.
        if (FAILED(access.QueryFrom(dtm_.ControllingUnknown())) || !access) return true;
        return communication != nullptr && SUCCEEDED(access->SetCommunication(communication));
    }
    void ClearCommunication() override {
        ComPtr<DeviceParameterAccess> access;
        if (SUCCEEDED(access.QueryFrom(dtm_.ControllingUnknown())) && access) access->SetCommunication(nullptr);
    }
    void GoOnlineAndWait() override { dtm_.transfers_.GoOnlineAndWait(); }
    bool ScanActive() override {
        Variant scan;
        return SUCCEEDED(dtm_.GetParameterValue(Variant(static_cast<ULONG>(kScanActive)), scan.Out())) &&
               scan.vt == VT_BOOL && scan.boolVal != VARIANT_FALSE;
    }
    std::vector<std::unique_ptr<BusyChannel>> BusyChannels() override {
        std::vector<std::unique_ptr<BusyChannel>> busy;
        for (auto& channel : dtm_.channels_.BaseChannels()) {
            Variant count;
            Variant connections;
            // The count is converted first because a channel may answer in another integer type. A
            // failed read or conversion counts as idle. A channel with 3 connections gets one
            // entry, a channel with 0 gets none, so the list counts channels and not connections.
            if (SUCCEEDED(channel->GetConnectionCount(count.Out())) &&
                SUCCEEDED(com::ChangeType(&connections, &count, 0, VT_UI4)) && connections.ulVal != 0)
                busy.push_back(std::make_unique<Busy>(channel));
        }
        return busy;
    }
    bool AskAbortBusyConnections() override {
        ComPtr<IqxFdtActiveXContainer> pages;
        // True means go ahead and abort. Without a page container there is nobody to ask, so the
        // release is not held up.
        if (FAILED(pages.QueryFrom(dtm_.ControllingUnknown())) || !pages) return true;
        Bstr text, caption;
        dtm_.GetToolkitMessage(3001, text.Out());
        dtm_.GetToolkitMessage(3002, caption.Out());
        // Starts at 0, which is not IDNO. Only a message that was shown successfully and answered
        // with IDNO keeps the connections; a failed message lets the abort proceed.
        LONG answer = 0;
        return !(SUCCEEDED(pages->ShowUserMessage(text, caption, Variant(52L), &answer)) && answer == IDNO);
    }
    void AbortConnections(BusyChannel& busy, DWORD limitMs) override {
        // The channel owns the copy it was handed; this side keeps its own.
        win::Event ended(true, false);
        // The channel gets a duplicate because it may signal after the wait below has timed out
        // and this side's event is closed. Until the hand-over, copy owns the duplicate, so the
        // early returns do not leak it.
        win::UniqueHandle copy;
        if (!ended.valid() || FAILED(contract::AbortAllEvent::Duplicate(ended.get(), copy))) return;
        Variant handle;
        *handle.Out() = contract::AbortAllEvent::Value(copy);
        // The cast holds because Busy is the type BusyChannels() puts in its list; an object of
        // another BusyChannel type must not be passed in.
        if (FAILED(static_cast<Busy&>(busy).channel->PostChannelEvent(
                Variant(static_cast<LONG>(contract::channel_event::kAbortAll)), handle)))
            return;
        // Gives up ownership only after the channel has accepted the event. Doing it earlier would
        // leak the handle when the post fails; leaving it out would close a handle that now
        // belongs to the channel.
        contract::AbortAllEvent::HandedOver(copy);
        // Messages are pumped during the wait, so work that has to reach this thread through its
        // message queue can still run while the channel ends its connections. The result is
        // ignored: a timeout looks like success, and a caller that must know has to call
        // BusyChannels() again.
        WaitPumpingMessagesTimeout(ended.get(), limitMs);
    }
    HRESULT PrepareChannelsToRelease(VARIANT_BOOL* ok) override {
        return dtm_.channels_.PrepareChannelsToRelease(ok);
    }
    // Takes the DTM's ReleaseChannels rather than the container's call, so that AfterReleaseHook
    // runs as well.
    HRESULT ReleaseChannels() override { return dtm_.ReleaseChannels(); }

    std::size_t OpenPageCount() override { return dtm_.pages_.Count(); }
    bool CloseAllPages(DWORD limitMs) override { return dtm_.pages_.CloseAll(limitMs); }
    void EndAddressWait() override { dtm_.services_.EndAddressWait(); }

    HRESULT SelectLanguage(LONG languageId, VARIANT_BOOL* ok) override {
        ComPtr<IqxFdtDtmTranslation> translation;
        // Here a missing interface is returned as an error and ok stays untouched, while
        // NotifyLanguageChanged below treats its receiver as optional.
        HRESULT hr = translation.QueryFrom(dtm_.ControllingUnknown());
        if (FAILED(hr)) return hr;
        return translation->SelectLanguage(languageId, ok);
    }
    void NotifyLanguageChanged(LONG languageId) override {
        ComPtr<IqxFdtTranslationEvent> event;
        if (SUCCEEDED(event.QueryFrom(dtm_.ControllingUnknown())) && event) event->OnLanguageChanged(languageId);
    }
    HRESULT BroadcastChannelEvent(const VARIANT& id, const VARIANT& value) override {
        return dtm_.BroadcastChannelEvent(id, value);
    }
    HRESULT ReadSystemGuiLabel(BSTR document, VARIANT* label) override {
        // Three outcomes are kept apart: E_FAIL for a document that cannot be loaded, S_FALSE for
        // a readable one without a usable label, and S_OK when label holds the text.
        ComPtr<IXMLDOMDocument2> doc;
        VARIANT_BOOL ok = VARIANT_FALSE;
        if (dtm_.LoadXMLDocument(document, doc.Out(), &ok) != S_OK || ok != VARIANT_TRUE) return E_FAIL;
        return GetXMLNodeValue(doc.get(), L"//SystemGuiLabel/@fdt:systemGuiLabel", label, VT_BSTR) == S_OK
                   ? S_OK
                   : S_FALSE;
    }
    HRESULT SetSystemLabel(const VARIANT& label) override {
        return dtm_.SetParameterValue(Variant(2L), label);
    }

private:
    struct Busy final : BusyChannel {
        // The entry holds its own reference to the channel, so the channel stays alive while the
        // user is asked and the abort is awaited, even if the container lets go of it meanwhile.
        explicit Busy(ComPtr<IqxFdtBaseChannel> c) : channel(std::move(c)) {}
        ComPtr<IqxFdtBaseChannel> channel;
    };
    CHART_DezaZOR& dtm_;
};

std::unique_ptr<dtm::LifeCycleHost> CHART_DezaZOR::MakeLifeCycleLink() {
    return std::make_unique<LifeCycleLink>(*this);
}

STDMETHODIMP CHART_DezaZOR::InitEnvironment(BSTR systemTag, IUnknown* container) {
    return com::ComGuard([&] { return lifeCycle_.InitEnvironment(systemTag, container); });
}

STDMETHODIMP CHART_DezaZOR::StartEnvironment(IUnknown* container) {
    return com::ComGuard([&] { return lifeCycle_.StartEnvironment(container); });
}

STDMETHODIMP CHART_DezaZOR::Environment(BSTR systemTag, IUnknown* container, VARIANT_BOOL* result) {
    // The arguments are checked before *result is written. Clearing it before the sequence starts
    // means that an error or an exception leaves VARIANT_FALSE, not whatever the caller had there.
    // The other life-cycle entry points follow the same order.
    if (result == nullptr || systemTag == nullptr || container == nullptr) return E_INVALIDARG;
    *result = VARIANT_FALSE;
    return com::ComGuard([&] { return lifeCycle_.Environment(systemTag, container, result); });
}

STDMETHODIMP CHART_DezaZOR::Environment2(BSTR systemTag, IUnknown* container, BSTR frameVersion,
                                         VARIANT_BOOL* result) {
    if (result == nullptr || systemTag == nullptr || frameVersion == nullptr || container == nullptr)
        return E_INVALIDARG;
    *result = VARIANT_FALSE;
    return com::ComGuard([&] { return lifeCycle_.Environment2(systemTag, container, frameVersion, result); });
}

STDMETHODIMP CHART_DezaZOR::InitNew(BSTR deviceType, VARIANT_BOOL* result) {
    // Only result is checked; a null deviceType is passed on for the sequence to judge. A null
    // result gives E_POINTER here but E_INVALIDARG in Environment, a difference the frame can see.
    if (result == nullptr) return E_POINTER;
    *result = VARIANT_FALSE;
    return com::ComGuard([&] { return lifeCycle_.InitNew(deviceType, result); });
}

STDMETHODIMP CHART_DezaZOR::InitNew() {
    // The overload of IPersistStreamInit, not of IDtm. It has no device type and no result flag,
    // so it runs its own sequence and the HRESULT carries the whole outcome.
    return com::ComGuard([&] { return lifeCycle_.InitNewDataSet(); });
}

STDMETHODIMP CHART_DezaZOR::SetCommunication(IUnknown* communication, VARIANT_BOOL* result) {
    if (result == nullptr) return E_INVALIDARG;
    *result = VARIANT_FALSE;
    return com::ComGuard([&] { return lifeCycle_.SetCommunication(communication, result); });
}

STDMETHODIMP CHART_DezaZOR::PrepareToReleaseCommunication(VARIANT_BOOL* result) {
    if (result == nullptr) return E_INVALIDARG;
    *result = VARIANT_FALSE;
    return com::ComGuard([&] { return lifeCycle_.PrepareToReleaseCommunication(result); });
}

STDMETHODIMP CHART_DezaZOR::ReleaseCommunication(VARIANT_BOOL* result) {
    if (result == nullptr) return E_POINTER;
    *result = VARIANT_FALSE;
    return com::ComGuard([&] { return lifeCycle_.ReleaseCommunication(result); });
}

STDMETHODIMP CHART_DezaZOR::PrepareToDelete(VARIANT_BOOL* result) {
    if (result == nullptr) return E_POINTER;
    *result = VARIANT_FALSE;
    return com::ComGuard([&] { return lifeCycle_.PrepareToDelete(result); });
}

STDMETHODIMP CHART_DezaZOR::PrepareToRelease(VARIANT_BOOL* result) {
    if (result == nullptr) return E_INVALIDARG;
    *result = VARIANT_FALSE;
    return com::ComGuard([&] { return lifeCycle_.PrepareToRelease(result); });
}

STDMETHODIMP CHART_DezaZOR::SetLanguage(LONG languageId, VARIANT_BOOL* result) {
    if (result == nullptr) return E_POINTER;
    *result = VARIANT_FALSE;
    return com::ComGuard([&] { return lifeCycle_.SetLanguage(languageId, result); });
}

STDMETHODIMP CHART_DezaZOR::PrivateDialogEnabled(VARIANT_BOOL enabled, VARIANT_BOOL* result) {
    if (result == nullptr) return E_POINTER;
    *result = VARIANT_FALSE;
    return com::ComGuard([&] { return lifeCycle_.PrivateDialogEnabled(enabled, result); });
}

STDMETHODIMP CHART_DezaZOR::SetSystemGuiLabel(BSTR label, VARIANT_BOOL* result) {
    if (label == nullptr || result == nullptr) return E_INVALIDARG;
    *result = VARIANT_FALSE;
    return com::ComGuard([&] { return lifeCycle_.SetSystemGuiLabel(label, result); });
}

// ------------------------------------------------------------ channel objects

STDMETHODIMP CHART_DezaZOR::CheckChannelsAttached() {
    // Attaching reports through both an HRESULT and a flag. Either kind of failure becomes
    // E_UNEXPECTED, so the container's own error code does not reach the caller.
    VARIANT_BOOL ok = VARIANT_FALSE;
    HRESULT hr = channels_.AttachChannels(&ok);
    return FAILED(hr) || ok != VARIANT_TRUE ? E_UNEXPECTED : S_OK;
}

STDMETHODIMP CHART_DezaZOR::ReleaseChannelObjects() {
    // The overload without a flag, used by ReleaseChannels. The one with a VARIANT_BOOL further
    // down belongs to the container interface and passes the container's answer on unchanged.
    VARIANT_BOOL ok = VARIANT_FALSE;
    HRESULT hr = channels_.ReleaseChannelObjects(&ok);
    return FAILED(hr) || ok != VARIANT_TRUE ? E_UNEXPECTED : S_OK;
}

STDMETHODIMP CHART_DezaZOR::ReleaseChannels() {
    // The hook runs only after the channel objects were released. Its result becomes the result of
    // the whole step, so an error returned from AfterReleaseHook makes the release count as
    // failed.
    HRESULT hr = ReleaseChannelObjects();
    if (FAILED(hr)) return hr;
    return AfterReleaseHook();
}

STDMETHODIMP CHART_DezaZOR::AfterAttachHook() { return S_OK; }
STDMETHODIMP CHART_DezaZOR::AfterReleaseHook() { return S_OK; }

// ------------------------------------------------------------ broadcasts and events

HRESULT CHART_DezaZOR::BroadcastToPages(const VARIANT& id, const VARIANT& value) {
    ComPtr<IqxFdtActiveXContainer> pages;
    // Having no page container is normal here and gives S_OK, so events and channel broadcasts do
    // not fail merely because there are no pages to tell.
    if (FAILED(pages.QueryFrom(ControllingUnknown())) || !pages) return S_OK;
    return pages->BroadcastActiveXProperty(id, value);
}

STDMETHODIMP CHART_DezaZOR::BroadcastChannelEvent(VARIANT id, VARIANT value) {
    return com::ComGuard([&]() -> HRESULT {
        // The channels hear the event before the pages. If the container reports a failure, the
        // pages are not told at all and the caller gets that code.
        HRESULT hr = channels_.BroadcastChannelEvent(id, value);
        if (FAILED(hr)) return hr;
        return BroadcastToPages(id, value);
    });
}

// What the DTM events and transfers need of the DTM object.
class CHART_DezaZOR::TransfersLink final : public dtm::TransfersHost {
public:
    explicit TransfersLink(CHART_DezaZOR& dtm) : dtm_(dtm) {}
    IUnknown* Own() override { return dtm_.ControllingUnknown(); }
    // thread_ is declared after transfersLink_ and transfers_ in the class, so it does not exist
    // yet while they are being constructed. It may be dereferenced only when an event or a
    // transfer really runs.
    DtmThreadObject& Thread() override { return *dtm_.thread_; }
    HRESULT BroadcastToPages(const VARIANT& id, const VARIANT& value) override {
        return dtm_.BroadcastToPages(id, value);
    }
    ULONG DataSetState() override { return dtm_.DataSetState(); }
    HRESULT PageRefreshList(const std::wstring& key) override { return dtm_.PageRefreshList(key); }
    void Trace(BSTR text) override { dtm_.OnTraceMessage(text); }
    HRESULT ToolkitMessage(LONG id, BSTR* text) override { return dtm_.GetToolkitMessage(id, text); }
    void SetTransferAbort(bool on) override { dtm_.SetAbortSwitch(on); }
    bool TransferAborting() override { return dtm_.AbortSwitch() != 0; }
    // A direct pointer, because QueryInterface does not offer this interface. No reference is
    // added, so the receiver must neither release it nor keep it beyond the life of the DTM
    // object.
    IDtmOnlineParameter* OnlineParameter() override { return &dtm_; }
    HRESULT ApplyNotification(const VARIANT& flag) override { return dtm_.OnApplyNotification(flag); }
    void LockDataSet() override { dtm_.LockDataSet(VARIANT_TRUE); }
    void ReleaseDataSetLock() override { dtm_.ReleaseDataSetLock(); }
    HRESULT UploadAllParameters(VARIANT_BOOL* ok) override { return dtm_.UploadAllParameters(ok); }

private:
    CHART_DezaZOR& dtm_;
};

std::unique_ptr<dtm::TransfersHost> CHART_DezaZOR::MakeTransfersLink() {
    return std::make_unique<TransfersLink>(*this);
}

STDMETHODIMP CHART_DezaZOR::OnDtmEvent(VARIANT idValue, VARIANT value) {
    return com::ComGuard([&] { return transfers_.OnDtmEvent(idValue, value); });
}

// The argument is ignored; whatever is passed starts the same upload.
STDMETHODIMP CHART_DezaZOR::UploadDeviceParameters(VARIANT) { return transfers_.UploadDeviceParameters(); }

STDMETHODIMP CHART_DezaZOR::CancelAction(BSTR requester, VARIANT_BOOL* result) {
    // Unlike the life-cycle calls, this one and the two requests below neither check nor clear
    // result, so handling a null pointer is up to transfers_.
    return com::ComGuard([&] { return transfers_.CancelRequest(requester, result); });
}

STDMETHODIMP CHART_DezaZOR::DownloadRequest(BSTR requester, BSTR request, VARIANT_BOOL* result) {
    // Download and upload share one request routine; its first argument gives the direction, true
    // for download and false for upload.
    return com::ComGuard([&] { return transfers_.OnlineParameterRequest(true, requester, request, result); });
}

STDMETHODIMP CHART_DezaZOR::UploadRequest(BSTR requester, BSTR request, VARIANT_BOOL* result) {
    return com::ComGuard([&] { return transfers_.OnlineParameterRequest(false, requester, request, result); });
}

void CHART_DezaZOR::ShowTransferProgress(std::wstring_view text, int percent, bool skippable) {
    // The flag is passed in the VARIANT_BOOL form, so true becomes -1 and false 0. The percentage
    // is narrowed to short, which holds any value from 0 to 100.
    transfers_.ShowProgress(Bstr(text), static_cast<short>(percent), skippable ? short(-1) : short(0));
}

STDMETHODIMP CHART_DezaZOR::OnApplyNotification(VARIANT flag) {
    return com::ComGuard([&]() -> HRESULT {
        Variant on;
        // The flag may arrive in any variant type. One that cannot be converted to a boolean
        // returns the error before the audit trail is switched either way. The ok value below is
        // not passed on, so the caller sees the HRESULT alone.
        HRESULT hr = com::ChangeType(&on, &flag, 0, VT_BOOL);
        if (FAILED(hr)) return hr;
        VARIANT_BOOL ok = VARIANT_FALSE;
        return EnableAuditTrail(on.boolVal, &ok);
    });
}

// ------------------------------------------------------------ IFdtEvents

STDMETHODIMP CHART_DezaZOR::OnChildParameterChanged(BSTR systemTag) {
    return com::ComGuard([&]() -> HRESULT {
        ComPtr<IUnknown> channels;
        ComPtr<IFdtChannelCollection> collection;
        ComPtr<IUnknown> first;
        ComPtr<IHART_Channel> channel;
        // The tests form a chain in which each uses the pointer obtained by the one before, so
        // their order matters. The notice goes to item 1 of the collection only. A failure on the
        // way, such as a DTM without channels, ends in E_POINTER; the result of ChildDtmChanged is
        // not passed on.
        if (channels_.GetChannels(channels.Out()) != S_OK || FAILED(collection.QueryFrom(channels.get())) ||
            FAILED(collection->GetItem(Variant(1L), first.Out())) || FAILED(channel.QueryFrom(first.get())) ||
            !channel)
            return E_POINTER;
        channel->ChildDtmChanged(systemTag);
        return S_OK;
    });
}

STDMETHODIMP CHART_DezaZOR::OnLockDataSet(BSTR) {
    // The flag is set before the broadcast, so a page that asks about the lock while handling the
    // event already finds the data set locked.
    lock_.SetLockedByAnother(true);
    return BroadcastToPages(Variant(9993ul), Variant(false));
}

STDMETHODIMP CHART_DezaZOR::OnUnlockDataSet(BSTR, VARIANT_BOOL* result) {
    // Checked before the flag is cleared: a call with a null result fails and leaves the data set
    // marked as locked by another.
    if (result == nullptr) return E_POINTER;
    lock_.SetLockedByAnother(false);
    *result = VARIANT_TRUE;
    return S_OK;
}

// ------------------------------------------------------------ channel container

STDMETHODIMP CHART_DezaZOR::GetChannels(IUnknown** channels) {
    // The calls in this block check no arguments and no state themselves. That is left to
    // channels_, which can ask for the DTM state through ChannelsLink.
    return com::ComGuard([&] { return channels_.GetChannels(channels); });
}
STDMETHODIMP CHART_DezaZOR::PrepareChannelsToRelease(VARIANT_BOOL* ok) {
    return com::ComGuard([&] { return channels_.PrepareChannelsToRelease(ok); });
}
STDMETHODIMP CHART_DezaZOR::AttachChannels(VARIANT_BOOL* ok) {
    return com::ComGuard([&] { return channels_.AttachChannels(ok); });
}
STDMETHODIMP CHART_DezaZOR::StartChannels() {
    return com::ComGuard([&] { return channels_.StartChannels(); });
}
STDMETHODIMP CHART_DezaZOR::ReleaseChannelObjects(VARIANT_BOOL* ok) {
    return com::ComGuard([&] { return channels_.ReleaseChannelObjects(ok); });
}
STDMETHODIMP CHART_DezaZOR::GetChannel(VARIANT* key, IUnknown** channel) {
    return com::ComGuard([&] { return channels_.GetChannel(key, channel); });
}
STDMETHODIMP CHART_DezaZOR::CreateDefaultChannels(VARIANT_BOOL* ok) {
    return com::ComGuard([&] { return channels_.CreateDefaultChannels(ok); });
}
STDMETHODIMP CHART_DezaZOR::LoadChannels(IUnknown* stream, VARIANT_BOOL* ok) {
    return com::ComGuard([&] { return channels_.LoadChannels(stream, ok); });
}
STDMETHODIMP CHART_DezaZOR::SaveChannels(IUnknown* stream, VARIANT_BOOL* ok) {
    return com::ComGuard([&] { return channels_.SaveChannels(stream, ok); });
}
STDMETHODIMP CHART_DezaZOR::GetChannelReferences(BSTR* references) {
    return com::ComGuard([&] { return channels_.GetChannelReferences(references); });
}
STDMETHODIMP CHART_DezaZOR::AddChannel(BSTR channelId, BSTR clsid, VARIANT_BOOL* added) {
    return com::ComGuard([&] { return channels_.AddChannel(channelId, clsid, added); });
}
STDMETHODIMP CHART_DezaZOR::RemoveChannel(BSTR channelId, VARIANT_BOOL* removed) {
    return com::ComGuard([&] { return channels_.RemoveChannel(channelId, removed); });
}
STDMETHODIMP CHART_DezaZOR::GetChannelState(BSTR channelId, VARIANT* flags) {
    return com::ComGuard([&] { return channels_.GetChannelState(channelId, flags); });
}
STDMETHODIMP CHART_DezaZOR::GetChannelCount(VARIANT* count) {
    return com::ComGuard([&] { return channels_.GetChannelCount(count); });
}
STDMETHODIMP CHART_DezaZOR::SaveChannelCollection(BSTR* document) {
    // This pair works on a text document, LoadChannels and SaveChannels on a stream. Both act on
    // the same channels_, so a change to what is stored has to be considered for both forms.
    return com::ComGuard([&] { return channels_.SaveChannelCollection(document); });
}
STDMETHODIMP CHART_DezaZOR::LoadChannelCollection(BSTR document) {
    return com::ComGuard([&] { return channels_.LoadChannelCollection(document); });
}
STDMETHODIMP CHART_DezaZOR::SetChannelsModified(VARIANT_BOOL modified) {
    return channels_.SetChannelsModified(modified);
}
