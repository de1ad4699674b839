// The DTM's life cycle, its DTM events and its channel container.
#include <cwchar>
#include <string>

#include "../contract/DtmChannelContract.h"
#include "DtmStates.h"
#include "FdtRecords.h"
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

constexpr ULONG kScanActive = 1005;

}  // namespace

// ------------------------------------------------------------ state changes

// What a state change sets off in the rest of the DTM.
class CHART_DezaZOR::LifeLink final : public dtm::LifeHost {
public:
    explicit LifeLink(CHART_DezaZOR& dtm) : dtm_(dtm) {}
    HRESULT RunThreadMessage(ULONG id, const VARIANT& value) override { return dtm_.RunThreadMessage(id, value); }
    void ClearInitialValues() override {
        ComPtr<IqxFdtParameterInfo> info;
        if (FAILED(info.QueryFrom(dtm_.ControllingUnknown())) || !info) return;
        for (const auto& entry : dtm_.Parameters().m_map)
            info->SetParameterAttribute(Variant(static_cast<ULONG>(entry.first)), Variant(0x200000ul), Variant());
    }
    void NotifyPagesOfState() override { dtm_.NotifyActiveXState(); }
    void SetStateTimer(ULONG ms) override { dtm_.thread_->SetTimerInterval(ms); }
    void NotifyStateTransition(long newState, long oldState) override {
        dtm_.NotifyOnlineStateChanged(newState, oldState);
    }

private:
    CHART_DezaZOR& dtm_;
};

std::unique_ptr<dtm::LifeHost> CHART_DezaZOR::MakeLifeLink() { return std::make_unique<LifeLink>(*this); }

STDMETHODIMP CHART_DezaZOR::SetDtmState(LONG newState) {
    return com::ComGuard([&]() -> HRESULT {
        ChangeState(newState);
        return S_OK;
    });
}

void CHART_DezaZOR::ChangeState(LONG newState) {
    life_.ChangeState(newState, FrameLink{frame_.HasStateSink(), frame_.Events() != nullptr, frame_.Fdt121()});
}

HRESULT CHART_DezaZOR::RunThreadMessage(ULONG id, const VARIANT& value) {
    return thread_->ExecuteThreadMessage(id, value);
}

STDMETHODIMP CHART_DezaZOR::NotifyOnlineStateChanged(LONG newState, LONG oldState) {
    if (!frame_.HasStateSink() || !frame_.Fdt121()) return E_UNEXPECTED;
    if (newState < kStateCommunicationSet || newState > kStateOnline || oldState < kStateCommunicationSet ||
        oldState > kStateOnline)
        return S_FALSE;
    return com::ComGuard([&]() -> HRESULT {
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
    if (SUCCEEDED(pages.QueryFrom(ControllingUnknown())) && pages) pages->SetActiveXDtmState(life_.State());
    return S_OK;
}

void CHART_DezaZOR::OnTraceMessage(BSTR text) {
    if (text == nullptr) return;
    try {
        life_.Trace(text);
    } catch (...) {
    }
}

// What the channel container reads of its DTM.
class CHART_DezaZOR::ChannelsLink final : public dtm::ChannelContainerOwner {
public:
    explicit ChannelsLink(CHART_DezaZOR& dtm) : dtm_(dtm) {}
    long ContainerDtmState() override { return dtm_.life_.State(); }
    IUnknown* ContainerOwnUnknown() override { return dtm_.ControllingUnknown(); }
    IUnknown* ContainerFrame() override { return dtm_.frame_.Container(); }
    bool ContainerFdt121Frame() override { return dtm_.frame_.Fdt121(); }
    HRESULT ContainerSystemTag(BSTR* tag) override { return dtm_.GetSystemTag(tag); }
    LONG ContainerLanguageId() override { return dtm_.life_.LanguageId(); }
    void ContainerDataModified() override {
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

HRESULT CHART_DezaZOR::DeviceTransferEvent(ULONG id) {
    ComPtr<IqxFdtDtmEvents> events;
    if (FAILED(events.QueryFrom(ControllingUnknown())) || !events) return E_NOINTERFACE;
    return events->OnDtmEvent(Variant(static_cast<LONG>(dtm_event::kDeviceTransferEnded)), Variant(static_cast<unsigned long>(id)));
}

HRESULT CHART_DezaZOR::AskTransferStop(bool download, long* answer) {
    *answer = IDNO;
    ComPtr<IqxFdtActiveXContainer> pages;
    if (FAILED(pages.QueryFrom(ControllingUnknown())) || !pages) return S_OK;
    Bstr text, caption;
    GetToolkitMessage(download ? 1003 : 1001, text.Out());
    GetToolkitMessage(download ? 1004 : 1002, caption.Out());
    LONG result = IDNO;
    HRESULT hr = pages->ShowUserMessage(text, caption, Variant(20L), &result);
    if (FAILED(hr)) return hr;
    *answer = result;
    return S_OK;
}

HRESULT CHART_DezaZOR::NotifyAllPages(const VARIANT& id, BSTR text, const VARIANT& value) {
    ComPtr<IqxFdtActiveXContainer> pages;
    if (FAILED(pages.QueryFrom(ControllingUnknown())) || !pages) return E_NOINTERFACE;
    return pages->NotifyAllActiveX(id, text, value);
}



// ------------------------------------------------------------ environment

STDMETHODIMP CHART_DezaZOR::StartEnvironment(IUnknown* container) {
    return com::ComGuard([&]() -> HRESULT {
        if (life_.State() == kStatePersistLoaded) {
            HRESULT hr = InitChannels(1);
            if (FAILED(hr)) {
                TraceMessage("Could not initialize according to device type: 0x%08X!", static_cast<unsigned>(hr));
                frame_.Release();
                return hr;
            }
        }
        if (!thread_->StartDtmThread(ControllingUnknown())) return E_FAIL;
        thread_->PostThreadRequest(msg::kTakeFrame, container);
        return SetDtmState(life_.State() == kStatePersistLoaded ? kStateInitialized : kStateEnvironmentSet);
    });
}

STDMETHODIMP CHART_DezaZOR::InitNew(BSTR deviceType, VARIANT_BOOL* result) {
    if (result == nullptr) return E_POINTER;
    *result = VARIANT_FALSE;
    if (life_.State() != kStateEnvironmentSet || deviceType == nullptr) return S_FALSE;
    return com::ComGuard([&]() -> HRESULT {
        ComPtr<IXMLDOMDocument2> doc;
        VARIANT_BOOL ok = VARIANT_FALSE;
        if (LoadXMLDocument(deviceType, doc.Out(), &ok) != S_OK || ok != VARIANT_TRUE) return S_FALSE;
        // Refused means unchanged: the stored device type text comes back.
        com::Bstr kept = com::Bstr::CopyOf(storage_.DeviceType());
        VARIANT_BOOL accepted = VARIANT_FALSE;
        if (CheckDeviceType(doc.get(), &accepted) != S_OK || accepted != VARIANT_TRUE ||
            SysStringLen(storage_.DeviceType()) > fdtstream::kMaxTextChars || FAILED(InitChannels(0))) {
            storage_.SetDeviceType(std::move(kept));
            return S_FALSE;
        }
        SetDtmState(kStateInitialized);
        *result = VARIANT_TRUE;
        return S_OK;
    });
}

STDMETHODIMP CHART_DezaZOR::InitNew() {
    if (life_.State() != kStateCreated && life_.State() != kStateReleased) return S_FALSE;
    return com::ComGuard([&]() -> HRESULT {
        VARIANT_BOOL ok = VARIANT_FALSE;
        if (CanInitNew(&ok) != S_OK || ok != VARIANT_TRUE) return S_FALSE;
        ok = VARIANT_FALSE;
        HRESULT hr = channels_.CreateDefaultChannels(&ok);
        if (FAILED(hr) || ok != VARIANT_TRUE) return S_FALSE;
        storage_.New();
        SetDtmState(kStatePersistNew);
        storage_.SetDeviceType(com::Bstr());
        return S_OK;
    });
}

STDMETHODIMP CHART_DezaZOR::CheckChannelsAttached() {
    VARIANT_BOOL ok = VARIANT_FALSE;
    HRESULT hr = channels_.AttachChannels(&ok);
    return FAILED(hr) || ok != VARIANT_TRUE ? E_UNEXPECTED : S_OK;
}

STDMETHODIMP CHART_DezaZOR::ReleaseChannelObjects() {
    VARIANT_BOOL ok = VARIANT_FALSE;
    HRESULT hr = channels_.ReleaseChannelObjects(&ok);
    return FAILED(hr) || ok != VARIANT_TRUE ? E_UNEXPECTED : S_OK;
}

STDMETHODIMP CHART_DezaZOR::ReleaseChannels() {
    HRESULT hr = ReleaseChannelObjects();
    if (FAILED(hr)) return hr;
    return AfterReleaseHook();
}

STDMETHODIMP CHART_DezaZOR::AfterAttachHook() { return S_OK; }
STDMETHODIMP CHART_DezaZOR::AfterReleaseHook() { return S_OK; }

// ------------------------------------------------------------ communication

STDMETHODIMP CHART_DezaZOR::SetCommunication(IUnknown* communication, VARIANT_BOOL* result) {
    if (result == nullptr) return E_INVALIDARG;
    *result = VARIANT_FALSE;
    if (life_.State() != kStateConfigured) return S_FALSE;
    return com::ComGuard([&]() -> HRESULT {
        if (!services_.CheckModemType()) return S_FALSE;
        ComPtr<DeviceParameterAccess> access;
        if (SUCCEEDED(access.QueryFrom(ControllingUnknown())) && access) {
            if (communication == nullptr || FAILED(access->SetCommunication(communication))) return S_FALSE;
        }
        SetDtmState(kStateCommunicationSet);
        // Going online at once; its outcome does not change the result.
        transfers_.GoOnlineAndWait();
        *result = VARIANT_TRUE;
        return S_OK;
    });
}

bool CHART_DezaZOR::MayReleaseCommunication() {
    std::vector<ComPtr<IqxFdtBaseChannel>> busy;
    for (auto& channel : channels_.BaseChannels()) {
        Variant count;
        Variant connections;
        if (SUCCEEDED(channel->GetConnectionCount(count.Out())) &&
            SUCCEEDED(com::ChangeType(&connections, &count, 0, VT_UI4)) && connections.ulVal != 0)
            busy.push_back(channel);
    }
    if (busy.empty()) return true;
    ComPtr<IqxFdtActiveXContainer> pages;
    if (SUCCEEDED(pages.QueryFrom(ControllingUnknown())) && pages) {
        Bstr text, caption;
        GetToolkitMessage(3001, text.Out());
        GetToolkitMessage(3002, caption.Out());
        LONG answer = 0;
        if (SUCCEEDED(pages->ShowUserMessage(text, caption, Variant(52L), &answer)) && answer == IDNO) return false;
    }
    for (auto& channel : busy) {
        // The channel owns the copy it was handed; this side keeps its own.
        win::Event ended(true, false);
        win::UniqueHandle copy;
        if (!ended.valid() || FAILED(contract::AbortAllEvent::Duplicate(ended.get(), copy))) continue;
        Variant handle;
        *handle.Out() = contract::AbortAllEvent::Value(copy);
        if (FAILED(channel->PostChannelEvent(Variant(static_cast<LONG>(contract::channel_event::kAbortAll)), handle)))
            continue;
        contract::AbortAllEvent::HandedOver(copy);
        WaitPumpingMessagesTimeout(ended.get(), kTransitionWaitMs);
    }
    return true;
}

STDMETHODIMP CHART_DezaZOR::PrepareToReleaseCommunication(VARIANT_BOOL* result) {
    if (result == nullptr) return E_INVALIDARG;
    *result = VARIANT_FALSE;
    return com::ComGuard([&]() -> HRESULT {
        Variant scan;
        if (SUCCEEDED(GetParameterValue(Variant(static_cast<ULONG>(kScanActive)), scan.Out())) &&
            scan.vt == VT_BOOL && scan.boolVal != VARIANT_FALSE)
            return S_FALSE;
        if (!MethodAllowed(Method::PrepareToReleaseCommunication, life_.State(), false)) return S_FALSE;
        life_.WaitTransitionIdle(kTransitionWaitMs);
        if (!MayReleaseCommunication()) return S_FALSE;
        if (life_.State() == kStateOnline) {
            if (FAILED(RunThreadMessage(msg::kGoOffline, Variant()))) return S_FALSE;
            // Answer once going offline has ended, so that the frame's
            // ReleaseCommunication finds the DTM in state 9.
            life_.WaitTransitionIdle(kTransitionWaitMs);
        }
        if (life_.State() != kStateCommunicationSet) return S_FALSE;
        RunThreadMessage(msg::kPreparedToReleaseCommunication, Variant());
        *result = VARIANT_TRUE;
        return S_OK;
    });
}

STDMETHODIMP CHART_DezaZOR::ReleaseCommunication(VARIANT_BOOL* result) {
    if (result == nullptr) return E_POINTER;
    *result = VARIANT_FALSE;
    if (life_.State() != kStateCommunicationSet) return S_FALSE;
    VARIANT_BOOL ok = VARIANT_FALSE;
    HRESULT hr = channels_.PrepareChannelsToRelease(&ok);
    if (hr == E_UNEXPECTED) return S_OK;  // a channel refused
    if (FAILED(hr)) return hr;
    if (ok != VARIANT_TRUE) return S_OK;
    SetDtmState(kStateConfigured);
    *result = VARIANT_TRUE;
    return S_OK;
}

STDMETHODIMP CHART_DezaZOR::PrepareToDelete(VARIANT_BOOL* result) {
    if (result == nullptr) return E_POINTER;
    *result = VARIANT_FALSE;
    if (life_.State() != kStateConfigured || pages_.Count() != 0) return S_FALSE;
    SetDtmState(kStatePreparedToDelete);
    *result = VARIANT_TRUE;
    return S_OK;
}

STDMETHODIMP CHART_DezaZOR::PrepareToRelease(VARIANT_BOOL* result) {
    if (result == nullptr) return E_INVALIDARG;
    *result = VARIANT_FALSE;
    if (!MethodAllowed(Method::PrepareToRelease, life_.State(), false)) return S_FALSE;
    return com::ComGuard([&]() -> HRESULT {
        // Open pages are asked to close; the release waits for them.
        if (!pages_.CloseAll(kPageCloseWaitMs)) return S_FALSE;
        if (life_.State() != kStateEnvironmentSet && FAILED(ReleaseChannels())) return S_FALSE;
        ComPtr<DeviceParameterAccess> access;
        if (SUCCEEDED(access.QueryFrom(ControllingUnknown())) && access) access->SetCommunication(nullptr);
        SetDtmState(kStateReleased);
        // No wait for the address page outlives the release.
        services_.EndAddressWait();
        RunThreadMessage(msg::kPreparedToRelease, Variant());
        thread_->PostThreadRequest(msg::kTakeFrame, nullptr);
        thread_->StopDtmThread();
        thread_->JoinWorkers(kTransitionWaitMs);
        *result = VARIANT_TRUE;
        return S_OK;
    });
}

STDMETHODIMP CHART_DezaZOR::SetLanguage(LONG languageId, VARIANT_BOOL* result) {
    if (result == nullptr) return E_POINTER;
    *result = VARIANT_FALSE;
    if (!MethodAllowed(Method::SetLanguage, life_.State(), frame_.Fdt121())) return S_FALSE;
    if (languageId == life_.LanguageId()) {
        *result = VARIANT_TRUE;
        return S_OK;
    }
    return com::ComGuard([&]() -> HRESULT {
        ComPtr<IqxFdtDtmTranslation> translation;
        HRESULT hr = translation.QueryFrom(ControllingUnknown());
        if (FAILED(hr)) return hr;
        VARIANT_BOOL ok = VARIANT_FALSE;
        hr = translation->SelectLanguage(languageId, &ok);
        if (FAILED(hr)) return hr;
        if (ok != VARIANT_TRUE) return hr == S_OK ? S_FALSE : hr;
        life_.SetLanguageId(languageId);
        ComPtr<IqxFdtTranslationEvent> event;
        if (SUCCEEDED(event.QueryFrom(ControllingUnknown())) && event) event->OnLanguageChanged(languageId);
        BroadcastChannelEvent(Variant(static_cast<LONG>(contract::channel_event::kLanguage)), Variant(static_cast<LONG>(languageId)));
        if (life_.State() != kStateEnvironmentSet) RunThreadMessage(msg::kFunctionsChanged, Variant());
        *result = VARIANT_TRUE;
        return S_OK;
    });
}

STDMETHODIMP CHART_DezaZOR::PrivateDialogEnabled(VARIANT_BOOL enabled, VARIANT_BOOL* result) {
    if (result == nullptr) return E_POINTER;
    *result = VARIANT_FALSE;
    if (!MethodAllowed(Method::PrivateDialogEnabled, life_.State(), false)) return S_FALSE;
    life_.SetPrivateDialogs(enabled != VARIANT_FALSE);
    BroadcastChannelEvent(Variant(static_cast<LONG>(contract::channel_event::kPrivateDialogs)), Variant(static_cast<short>(enabled)));
    *result = VARIANT_TRUE;
    return S_OK;
}

STDMETHODIMP CHART_DezaZOR::SetSystemGuiLabel(BSTR label, VARIANT_BOOL* result) {
    if (label == nullptr || result == nullptr) return E_INVALIDARG;
    *result = VARIANT_FALSE;
    return com::ComGuard([&]() -> HRESULT {
        ComPtr<IXMLDOMDocument2> doc;
        VARIANT_BOOL ok = VARIANT_FALSE;
        if (LoadXMLDocument(label, doc.Out(), &ok) != S_OK || ok != VARIANT_TRUE) return S_FALSE;
        Variant text;
        if (GetXMLNodeValue(doc.get(), L"//SystemGuiLabel/@fdt:systemGuiLabel", &text, VT_BSTR) == S_OK &&
            FAILED(SetParameterValue(Variant(2L), text)))
            return S_FALSE;
        *result = VARIANT_TRUE;
        return S_OK;
    });
}

// ------------------------------------------------------------ broadcasts and events

HRESULT CHART_DezaZOR::BroadcastToPages(const VARIANT& id, const VARIANT& value) {
    ComPtr<IqxFdtActiveXContainer> pages;
    if (FAILED(pages.QueryFrom(ControllingUnknown())) || !pages) return S_OK;
    return pages->BroadcastActiveXProperty(id, value);
}

STDMETHODIMP CHART_DezaZOR::BroadcastChannelEvent(VARIANT id, VARIANT value) {
    return com::ComGuard([&]() -> HRESULT {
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
    DtmThreadObject& Thread() override { return *dtm_.thread_; }
    HRESULT BroadcastToPages(const VARIANT& id, const VARIANT& value) override {
        return dtm_.BroadcastToPages(id, value);
    }
    ULONG DataSetState() override { return dtm_.DataSetState(); }
    HRESULT PageRefreshList(const std::wstring& key) override { return dtm_.PageRefreshList(key); }
    void Trace(BSTR text) override { dtm_.OnTraceMessage(text); }
    HRESULT ToolkitMessage(LONG id, BSTR* text) override { return dtm_.GetToolkitMessage(id, text); }
    void AcceptTransfer() override { dtm_.AcceptTransfer(); }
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

STDMETHODIMP CHART_DezaZOR::UploadDeviceParameters(VARIANT) { return transfers_.UploadDeviceParameters(); }

void CHART_DezaZOR::ShowTransferProgress(std::wstring_view text, int percent, bool skippable) {
    transfers_.ShowProgress(Bstr(text), static_cast<short>(percent), skippable ? short(-1) : short(0));
}

STDMETHODIMP CHART_DezaZOR::OnApplyNotification(VARIANT flag) {
    return com::ComGuard([&]() -> HRESULT {
        Variant on;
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
        if (channels_.GetChannels(channels.Out()) != S_OK || FAILED(collection.QueryFrom(channels.get())) ||
            FAILED(collection->GetItem(Variant(1L), first.Out())) || FAILED(channel.QueryFrom(first.get())) ||
            !channel)
            return E_POINTER;
        channel->ChildDtmChanged(systemTag);
        return S_OK;
    });
}

STDMETHODIMP CHART_DezaZOR::OnLockDataSet(BSTR) {
    lock_.SetLockedByAnother(true);
    return BroadcastToPages(Variant(9993ul), Variant(false));
}

STDMETHODIMP CHART_DezaZOR::OnUnlockDataSet(BSTR, VARIANT_BOOL* result) {
    if (result == nullptr) return E_POINTER;
    lock_.SetLockedByAnother(false);
    *result = VARIANT_TRUE;
    return S_OK;
}

// ------------------------------------------------------------ channel container

STDMETHODIMP CHART_DezaZOR::GetChannels(IUnknown** channels) {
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
    return com::ComGuard([&] { return channels_.SaveChannelCollection(document); });
}
STDMETHODIMP CHART_DezaZOR::LoadChannelCollection(BSTR document) {
    return com::ComGuard([&] { return channels_.LoadChannelCollection(document); });
}
STDMETHODIMP CHART_DezaZOR::SetChannelsModified(VARIANT_BOOL modified) {
    return channels_.SetChannelsModified(modified);
}
