// CHART_Channel: the HART channel's COM object. The DTM's channel container
// creates it by CLSID, attaches it to the DTM and the frame, starts it and
// asks it to prepare for release. Its methods are thin over HartChannelCore
// (worker, modem link, FDT communication); the object itself is the core's
// ChannelHost: it reaches the owning DTM and the frame for it.
#pragma once

#include <windows.h>
#include <objbase.h>
#include <ocidl.h>

#include <memory>
#include <span>
#include <string>
#include <vector>

#include "AuditRecord.h"
#include "ChannelPersist.h"
#include "CTranslationHelper.h"
#include "CqxFDT_ChannelTranslationImpl.h"
#include "CqxFDT_ParameterHandlerImpl.h"
#include "DtmThread.h"
#include "ChannelServices.h"
#include "HartChannelCore.h"
#include "com/Bstr.h"
#include "com/ComPtr.h"
#include "com/DispatchImpl.h"
#include "com/ObjectRoot.h"
#include "qxFdtInterfaces.h"
#include "viDUDU_DEZAZOR.h"

namespace com {
struct RegKey;
}

class CHART_Channel : public com::ObjectRoot,
                      public com::DispatchImpl<IqxFdtBaseChannel>,
                      public com::DispatchImpl<IFdtChannel>,
                      public com::DispatchImpl<IFdtFunctionBlockData>,
                      public com::DispatchImpl<IFdtCommunication>,
                      public com::DispatchImpl<IHART_Channel, 2>,
                      public com::DispatchImpl<IFdtChannelSubTopology>,
                      public com::DispatchImpl<IFdtChannelSubTopology2>,
                      public com::DispatchImpl<IFdtChannelScan>,
                      public IPersistStreamInit,
                      public CqxFDT_ParameterHandlerImpl<CHART_Channel>,
                      public CqxFDT_ChannelTranslationImpl<CHART_Channel, &CLSID_HART_Channel, IqxFdtParameterInfo>,
                      public CTranslationHelper<CHART_Channel>,
                      public ChannelHost,
                      public ChannelFrameAccess {
public:
    static std::span<const com::InterfaceEntry> Interfaces();
    static HRESULT Create(IUnknown* outer, REFIID iid, void** ppv);
    static void Registration(std::vector<com::RegKey>& keys, const std::wstring& modulePath);

    CHART_Channel();
    ~CHART_Channel() override;
    HRESULT FinalConstruct();

    // Owner hooks of the toolkit parts.
    IUnknown* GetParameterOwnerUnknown() { return ControllingUnknown(); }
    bool IsDtmParameterOwner() const { return false; }
    HRESULT WriteAuditRecord(BSTR description, BSTR head, BSTR oldText, BSTR newText);
    void OnPersistentParameterChanged() { NotifyChannelDataChanged(1); }
    void OnTraceMessage(BSTR text) { TraceMessage(text); }
    HRESULT TranslateEnumerationList(ULONG id) {
        return CqxFDT_ChannelTranslationImpl<CHART_Channel, &CLSID_HART_Channel,
                                             IqxFdtParameterInfo>::TranslateEnumerationList(id);
    }

    // The core (tests and the channel's services).
    HartChannelCore& core() { return *core_; }
    // The channel's child DTM list, as its stream holds it.
    channelpersist::ChildList& childDtms() { return childDtms_; }

    // The owning DTM usable on the calling thread (the worker's own on the
    // worker); E_FAIL without one.
    HRESULT GetOwnerDtm(IDtm** dtm);
    // Storage state and channel modification mark of the owning DTM.
    HRESULT NotifyChannelDataChanged(LONG state);
    // The DTM's translation, for the map's forwarded row.
    HRESULT QueryOwnerTranslation(REFIID iid, void** ppv);

    // IqxFdtBaseChannel
    STDMETHODIMP GetConnectionCount(VARIANT* count) override;
    STDMETHODIMP SetParentDtm(IUnknown* dtm) override;
    STDMETHODIMP SetFrame(IUnknown* frame) override;
    STDMETHODIMP SetChannelId(BSTR id) override;
    STDMETHODIMP PrepareToRelease(VARIANT_BOOL* ok) override;
    STDMETHODIMP InitChannel() override;
    STDMETHODIMP OnChannelEvent(VARIANT id, VARIANT value) override;
    STDMETHODIMP PostChannelEvent(VARIANT id, VARIANT value) override;
    STDMETHODIMP LoadUserString(VARIANT idOrText, BSTR* text) override;
    STDMETHODIMP GetLanguageId(LONG* id) override;
    STDMETHODIMP GetSystemTag(BSTR* tag) override;
    // IFdtChannel
    STDMETHODIMP GetChannelPath(BSTR* path) override;
    STDMETHODIMP GetChannelParameters(BSTR parameterPath, BSTR protocolId, BSTR* document) override;
    STDMETHODIMP SetChannelParameters(BSTR parameterPath, BSTR protocolId, BSTR document,
                                      VARIANT_BOOL* ok) override;
    // IFdtFunctionBlockData
    STDMETHODIMP SetFailSafeData(BSTR document, VARIANT_BOOL* result) override;
    STDMETHODIMP GetFailSafeData(BSTR request, BSTR* document) override;
    // IFdtCommunication
    STDMETHODIMP Abort(BSTR document) override;
    STDMETHODIMP ConnectRequest(IFdtCommunicationEvents* callback, BSTR invokeId, BSTR protocolId, BSTR document,
                                VARIANT_BOOL* result) override;
    STDMETHODIMP DisconnectRequest(BSTR invokeId, BSTR document, VARIANT_BOOL* result) override;
    STDMETHODIMP TransactionRequest(BSTR invokeId, BSTR document, VARIANT_BOOL* result) override;
    STDMETHODIMP GetSupportedProtocols(BSTR* document) override;
    STDMETHODIMP SequenceBegin(BSTR document, VARIANT_BOOL* result) override;
    STDMETHODIMP SequenceStart(BSTR document, VARIANT_BOOL* result) override;
    STDMETHODIMP SequenceEnd(BSTR document, VARIANT_BOOL* result) override;
    // IHART_Channel
    STDMETHODIMP GetNumberOfDevices(LONG* count) override;
    STDMETHODIMP GetDeviceInfo(LONG index, BYTE* pollAddress, LONG* inUse, BSTR* tag, BSTR* manufacturer,
                               BSTR* deviceTypeName, BYTE* deviceType, LONG* deviceId, BYTE* hardwareRevision,
                               BYTE* softwareRevision) override;
    STDMETHODIMP StartScan() override;
    STDMETHODIMP StopScan() override;
    STDMETHODIMP IsScanFinished(LONG* finished, LONG* deviceCount) override;
    STDMETHODIMP ChangeAddress(BYTE from, BYTE to) override;
    STDMETHODIMP GetChildDtmCount(ULONG* count) override;
    STDMETHODIMP GetChildDtmInfoByIndex(ULONG index, BSTR* systemTag, BSTR* dtmTag, BYTE* address) override;
    STDMETHODIMP GetChildDtmInfoBySysTag(BSTR systemTag, BSTR* dtmTag, BYTE* address) override;
    STDMETHODIMP SetDeviceDtmInfo(BSTR systemTag, BYTE address, BSTR tag) override;
    STDMETHODIMP ChildDtmChanged(BSTR systemTag) override;
    STDMETHODIMP UpdateChildList() override;
    STDMETHODIMP GetChannelName(BSTR* name) override;
    // IFdtChannelSubTopology
    STDMETHODIMP ScanRequest(BSTR invokeId, VARIANT_BOOL* result) override;
    STDMETHODIMP ValidateAddChild(BSTR systemTag, VARIANT_BOOL* result) override;
    STDMETHODIMP ValidateRemoveChild(BSTR systemTag, VARIANT_BOOL* result) override;
    STDMETHODIMP OnAddChild(BSTR systemTag) override;
    STDMETHODIMP OnRemoveChild(BSTR systemTag) override;
    // IFdtChannelSubTopology2
    STDMETHODIMP SetChildrenAddresses(BSTR deviceList, BSTR* response) override;
    // IFdtChannelScan
    STDMETHODIMP ScanRequest(BSTR invokeId, BSTR request, VARIANT_BOOL* result) override;
    STDMETHODIMP CancelScanRequest(BSTR invokeId, VARIANT_BOOL* result) override;
    // IPersistStreamInit
    STDMETHODIMP GetClassID(CLSID* clsid) override;
    STDMETHODIMP IsDirty() override;
    STDMETHODIMP Load(LPSTREAM stream) override;
    STDMETHODIMP Save(LPSTREAM stream, BOOL clearDirty) override;
    STDMETHODIMP GetSizeMax(ULARGE_INTEGER* size) override;
    STDMETHODIMP InitNew() override;

    // ChannelHost
    HRESULT MarshalForWorker() override;
    HRESULT AttachWorker() override;
    void DetachWorker() override;
    HRESULT GetDtmState(LONG* state) override;
    HRESULT ReadChannelSettings(LinkSettings& settings) override;
    HRESULT GetUserMessage(LONG id, const wchar_t* key, BSTR* text) override;
    void ShowUserMessage(BSTR text) override;
    void TraceMessage(BSTR text) override;
    HRESULT RaiseChangeCounter() override;
    void WriteDtmParameter(ULONG id, const VARIANT& value) override;
    HRESULT SetDtmOnline() override;
    using CTranslationHelper<CHART_Channel>::GetUserMessage;

    // ChannelFrameAccess
    HRESULT CheckScanResponse() override;
    HRESULT OnScanResponse(BSTR invokeId, BSTR document) override;
    HRESULT DeliverTopologyScan(BSTR invokeId, BSTR document) override;
    void ShowProgress(BSTR text, LONG percent, bool skippable) override;
    bool HasParameterHandler() override;
    HRESULT GetScanRangeFromDtm(LONG* first, LONG* last) override;
    HRESULT GetChildParameters(BSTR systemTag, BSTR* document) override;
    HRESULT SetChildParameters(BSTR systemTag, BSTR document, VARIANT_BOOL* accepted) override;
    HRESULT GetChildInformation(BSTR systemTag, BSTR* document) override;
    HRESULT GetChildNodes(BSTR channelPath, BSTR* document) override;
    std::wstring ChannelId() override;
    std::wstring SystemTag() override;
    HRESULT DeviceDtmAdded(BSTR systemTag) override;
    HRESULT GetDeviceDtmAddressViaGUI(LONG* address) override;
    void NotifyChannelDataChanged() override;
    HRESULT GetOwnerDtmUnknown(IUnknown** dtm) override;

private:
    IUnknown* ControllingUnknown();
    HRESULT DefineChannelParameters();
    // The owning DTM's state, S_FALSE outside 7 to 12 (E_FAIL without DTM).
    HRESULT CheckDtmState(LONG low, LONG high);
    // The frame as usable on the calling thread (the worker's own on the worker).
    const com::ComPtr<IFdtContainer>& FrameForThread();
    // A child DTM from the frame's topology, released again by Release.
    HRESULT ChildDtm(BSTR systemTag, com::ComPtr<IFdtTopology>& topology, com::ComPtr<IUnknown>& dtm);
    static void ReleaseChildDtm(IFdtTopology* topology, BSTR systemTag);
    // The child list between the services and the channel's stream.
    void ChildListToStream();
    void ChildListFromStream();

    // The owning DTM, kept without a reference: the DTM holds this channel
    // and clears it (SetParentDtm(nullptr)) before it lets the channel go.
    IDtm* parentDtm_ = nullptr;
    com::ComPtr<IFdtContainer> frame_;
    com::Bstr systemTag_;
    com::Bstr channelId_;
    com::Bstr parametersDocument_;
    bool dirty_ = false;
    channelpersist::ChildList childDtms_;
    // Handed to the worker by MarshalForWorker, taken there by AttachWorker.
    dtm::MarshalledInterface dtmStream_, frameStream_;
    com::ComPtr<IDtm> workerDtm_;
    com::ComPtr<IFdtContainer> workerFrame_;
    // Last: it stops the worker, which still calls the members above.
    std::unique_ptr<HartChannelCore> core_;
    std::unique_ptr<ChannelServices> services_;
};
