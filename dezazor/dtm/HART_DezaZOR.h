// CHART_DezaZOR: the communication DTM's COM object, a shell over its parts.
// It holds the interface map, the argument checks and the state guards, and
// hands each call over to a part: the frame link, the life-cycle state and
// its sequences (Environment to PrepareToRelease), the data set and its
// lock, the information documents and function list, the pages, diagnosis,
// audit trail, documentation, items, HART services, the user level, the DTM
// events and transfers, the DTM thread and the channel container. Each part
// owns its state and reaches the rest through a small host interface,
// implemented here by a *Link adapter; the toolkit's parameter handler, XML
// handler and translation stay bases.
#pragma once

#include <windows.h>
#include <objbase.h>
#include <ocidl.h>

#include <memory>
#include <span>
#include <string>
#include <vector>

#include "AuditRecord.h"
#include "CTranslationHelper.h"
#include "ChannelContainer.h"
#include "DtmFrame.h"
#include "DtmLife.h"
#include "DtmLifeCycle.h"
#include "DtmAudit.h"
#include "DtmDiagnosis.h"
#include "DtmDocumentation.h"
#include "DtmFunctionList.h"
#include "DtmFunctions.h"
#include "DtmHartServices.h"
#include "DtmInformation.h"
#include "DtmItems.h"
#include "DtmLock.h"
#include "DtmPages.h"
#include "DtmStorage.h"
#include "DtmThreadObject.h"
#include "DtmTransfers.h"
#include "DtmUserLevel.h"
#include "PageContainer.h"
#include "CqxFDTXMLHandlerImpl.h"
#include "CqxFDT_DtmTranslationImpl.h"
#include "CqxFDT_ParameterHandlerImpl.h"
#include "DataSetLock.h"
#include "DtmDataSet.h"
#include "DtmDocuments.h"
#include "com/Bstr.h"
#include "com/ComPtr.h"
#include "com/DispatchImpl.h"
#include "com/ObjectRoot.h"
#include "win/handles.h"
#include "qxFdtInterfaces.h"
#include "viDUDU_DEZAZOR.h"

namespace com {
struct RegKey;
}

namespace dtm {

// The type library resources of modemdtm.dll.
inline constexpr int kInterfacesTypeLib = 1;  // FDT and toolkit interfaces
inline constexpr int kDtmTypeLib = 2;         // viDUDU_DEZAZORLib

}  // namespace dtm

class CHART_DezaZOR : public com::ObjectRoot,
                      public com::DispatchImpl<IHART_DezaZOR, dtm::kDtmTypeLib>,
                      public com::DispatchImpl<IqxFdtBaseDTM>,
                      public com::DispatchImpl<IqxFdtDtmEvents>,
                      public com::DispatchImpl<IDtm>,
                      public com::DispatchImpl<IDtm2>,
                      public com::DispatchImpl<IDtmInformation>,
                      public com::DispatchImpl<IDtmInformation2>,
                      public com::DispatchImpl<IDtmParameter>,
                      public com::DispatchImpl<IDtmOnlineParameter>,
                      public com::DispatchImpl<IDtmDiagnosis>,
                      public com::DispatchImpl<IDtmImportExport>,
                      public com::DispatchImpl<IDtmOnlineDiagnosis>,
                      public com::DispatchImpl<IFdtEvents>,
                      public IPersistStreamInit,
                      public IPersistPropertyBag,
                      public com::DispatchImpl<IqxFdtStorageState>,
                      public com::DispatchImpl<IqxFdtExtDocument>,
                      public com::DispatchImpl<IDtmSingleInstanceDataAccess>,
                      public com::DispatchImpl<IqxSdaHandler>,
                      public com::DispatchImpl<IDtmDocumentation>,
                      public com::DispatchImpl<IDtmActiveXInformation>,
                      public com::DispatchImpl<IqxFdtActiveXContainer>,
                      public com::DispatchImpl<IqxFdtActiveXManagement>,
                      public com::DispatchImpl<IDtmChannel>,
                      public com::DispatchImpl<IqxFdtChannelContainer4>,
                      public com::DispatchImpl<IqxFdtChannelManagement>,
                      public com::DispatchImpl<IqxFdtChannelPersist>,
                      public com::DispatchImpl<IqxFdtAuditTrail>,
                      public CqxFDTXMLHandlerImpl<CHART_DezaZOR>,
                      public CqxFDT_ParameterHandlerImpl<CHART_DezaZOR>,
                      public CqxFDT_DtmTranslationImpl<CHART_DezaZOR, &CLSID_HART_DezaZOR, IqxFdtParameterInfo>,
                      public CTranslationHelper<CHART_DezaZOR> {
public:
    static std::span<const com::InterfaceEntry> Interfaces();
    static HRESULT Create(IUnknown* outer, REFIID iid, void** ppv);
    static void Registration(std::vector<com::RegKey>& keys, const std::wstring& modulePath);

    // Owner hooks of the toolkit parts.
    static const wchar_t* const* GetSchemaFileList();
    void OnTraceMessage(BSTR text);
    LONG GetCurrentLanguageId() { return life_.LanguageId(); }
    bool ParameterExists(ULONG id) { return CqxFDT_ParameterHandlerImpl::ParameterExists(id); }
    IUnknown* GetParameterOwnerUnknown() { return ControllingUnknown(); }
    bool IsDtmParameterOwner() const { return true; }
    // Before Environment there is no frame to record for, and an aggregating
    // object may still be under construction: nothing is asked of it then.
    HRESULT WriteAuditRecord(BSTR description, BSTR head, BSTR oldText, BSTR newText) {
        if (!frame_.Present()) return S_OK;
        return dtm::WriteAuditRecordTo(ControllingUnknown(), description, head, oldText, newText);
    }
    // The handler's page broadcasts go to every open page.
    HRESULT BroadcastActiveXProperty(LONG property, const VARIANT& value) {
        VARIANT id;
        VariantInit(&id);
        id.vt = VT_UI4;
        id.ulVal = static_cast<ULONG>(property);
        return BroadcastActiveXProperty(id, value);
    }
    // The handler's DTM side: change notification, documents, data set.
    HRESULT GetOwnerDtmState(LONG* state) { return GetDtmState(state); }
    void OnPersistentParameterChanged() { NotifyParametersChanged(1); }
    void SetDataModified(bool modified) { storage_.SetDataModified(modified); }
    bool IsDataModified() { return storage_.DataModified(); }
    HRESULT GetOwnerSystemTag(BSTR* tag);
    bool IsParameterUpdateOpen() { return storage_.ParameterUpdateOpen(); }
    // The update bracket: the frame's change notice waits for the outermost end.
    HRESULT BeginEndParameterUpdate(bool begin);
    void SendModifiedNotice(BSTR tag);
    bool HasFrameEvents() { return frame_.Events() != nullptr; }
    HRESULT SaveChannelCollectionText(BSTR* text);
    void SendChangeDocument(BSTR document);
    HRESULT GetDeviceTypeElement(BSTR* text) { return GetDeviceTypeText(text); }
    HRESULT GetChannelReferenceText(BSTR* text);
    // Progress of the transfer walk (on the thread that runs the transfer).
    void ShowTransferProgress(std::wstring_view text, int percent, bool skippable);
    HRESULT LoadChannelCollectionText(BSTR text);
    // The handler's DTM events (to this DTM's own IqxFdtDtmEvents), and a
    // failed transfer's text in every open page.
    HRESULT SendDtmEvent(const VARIANT& id, const VARIANT& value);
    HRESULT NotifyAllPages(const VARIANT& id, BSTR text, const VARIANT& value);
    // A transfer error put to the user (6: stop); 7 without a page container.
    HRESULT AskTransferStop(BSTR text, BSTR caption, long* answer);
    // The DTM's own toolkit messages (the handler has its own four).
    using CqxFDT_DtmTranslationImpl::GetToolkitMessage;

    // IHART_DezaZOR (device DTMs, scans and addresses come with the channel)
    STDMETHODIMP DeviceDtmAdded(BSTR systemTag) override;
    STDMETHODIMP ClosingSetDtmAddrActXNotification() override;
    STDMETHODIMP GetScanRangeViaGUI(LONG* start, LONG* end) override;
    STDMETHODIMP GetDeviceDtmAddressViaGUI(LONG* address) override;
    STDMETHODIMP GetViDuduDeviceID(ULONG* id) override;

    // IDtm
    STDMETHODIMP Environment(BSTR systemTag, IUnknown* container, VARIANT_BOOL* result) override;
    STDMETHODIMP InitNew(BSTR deviceType, VARIANT_BOOL* result) override;
    STDMETHODIMP Config(BSTR, VARIANT_BOOL*) override;
    STDMETHODIMP SetCommunication(IUnknown*, VARIANT_BOOL*) override;
    STDMETHODIMP PrepareToRelease(VARIANT_BOOL*) override;
    STDMETHODIMP PrepareToReleaseCommunication(VARIANT_BOOL*) override;
    STDMETHODIMP ReleaseCommunication(VARIANT_BOOL*) override;
    STDMETHODIMP PrepareToDelete(VARIANT_BOOL*) override;
    STDMETHODIMP SetLanguage(LONG, VARIANT_BOOL*) override;
    STDMETHODIMP GetFunctions(BSTR operationPhase, BSTR* functions) override;
    STDMETHODIMP InvokeFunctionRequest(BSTR invokeId, BSTR functionCall, VARIANT_BOOL* result) override;
    STDMETHODIMP PrivateDialogEnabled(VARIANT_BOOL, VARIANT_BOOL*) override;
    // IDtm2
    STDMETHODIMP Environment2(BSTR systemTag, IUnknown* container, BSTR frameVersion, VARIANT_BOOL* result) override;
    STDMETHODIMP SetSystemGuiLabel(BSTR, VARIANT_BOOL*) override;
    // IDtmInformation
    STDMETHODIMP GetInformation(BSTR* information) override;
    // IDtmInformation2
    STDMETHODIMP GetDeviceIdentificationInformation(BSTR protocolId, BSTR filter, BSTR* result) override;
    // IDtmDocumentation
    STDMETHODIMP GetDocumentation(BSTR functionCall, BSTR* document) override;
    // IDtmImportExport
    STDMETHODIMP Export(IUnknown* stream, VARIANT_BOOL* result) override;
    STDMETHODIMP Import(IUnknown* stream, VARIANT_BOOL* result) override;
    // IDtmOnlineParameter: not offered by QueryInterface; events 49 and 50
    // call the requests on the DTM itself.
    STDMETHODIMP CancelAction(BSTR requester, VARIANT_BOOL* result) override;
    STDMETHODIMP DownloadRequest(BSTR requester, BSTR request, VARIANT_BOOL* result) override;
    STDMETHODIMP UploadRequest(BSTR requester, BSTR request, VARIANT_BOOL* result) override;
    // IDtmParameter
    STDMETHODIMP GetParameters(BSTR path, BSTR* result) override;
    STDMETHODIMP SetParameters(BSTR path, BSTR document, VARIANT_BOOL* result) override;
    // IFdtEvents
    STDMETHODIMP OnChildParameterChanged(BSTR) override;
    STDMETHODIMP OnParameterChanged(BSTR systemTag, BSTR document) override;
    STDMETHODIMP OnLockDataSet(BSTR) override;
    STDMETHODIMP OnUnlockDataSet(BSTR, VARIANT_BOOL*) override;
    // IDtmDiagnosis
    STDMETHODIMP Verify(VARIANT_BOOL* valid) override;
    STDMETHODIMP InitCompare(BSTR systemTag, VARIANT_BOOL* ok) override;
    STDMETHODIMP Compare(VARIANT_BOOL* equal) override;
    STDMETHODIMP ReleaseCompare(VARIANT_BOOL* ok) override;
    // IDtmOnlineDiagnosis
    STDMETHODIMP Compare(BSTR* document) override;
    STDMETHODIMP GetDeviceStatus(BSTR* document) override;
    // IDtmSingleInstanceDataAccess
    STDMETHODIMP GetItemList(BSTR* itemList) override;
    STDMETHODIMP Read(BSTR selection, BSTR* itemList) override;
    STDMETHODIMP Write(BSTR itemList, BSTR* result) override;
    // IDtmActiveXInformation
    STDMETHODIMP GetActiveXGuid(BSTR functionCall, BSTR* clsid) override;
    STDMETHODIMP GetActiveXProgId(BSTR functionCall, BSTR* progId) override;
    // IDtmChannel
    STDMETHODIMP GetChannels(IUnknown**) override;
    // IqxFdtBaseDTM
    STDMETHODIMP SetDtmState(LONG state) override;
    STDMETHODIMP GetDtmState(LONG* state) override;
    STDMETHODIMP BroadcastChannelEvent(VARIANT, VARIANT) override;
    STDMETHODIMP GetLanguageId(LONG* languageId) override;
    STDMETHODIMP GetSystemTag(BSTR* systemTag) override;
    STDMETHODIMP ForwardParameterRequest(LONG success, LONG id, VARIANT value, BSTR errorText) override;
    STDMETHODIMP InitEnvironment(BSTR systemTag, IUnknown* container) override;
    STDMETHODIMP StartEnvironment(IUnknown* container) override;
    STDMETHODIMP LoadUserString(VARIANT idOrText, BSTR* text) override;
    STDMETHODIMP NotifyOnlineStateChanged(LONG, LONG) override;
    STDMETHODIMP OnApplyNotification(VARIANT) override;
    STDMETHODIMP UploadDeviceParameters(VARIANT) override;
    STDMETHODIMP LockDataSet(VARIANT_BOOL counted) override;
    STDMETHODIMP ReleaseDataSetLock() override;
    STDMETHODIMP UnlockDataSet() override;
    STDMETHODIMP NotifyActiveXState() override;
    STDMETHODIMP CompareDeviceParameters(BSTR* errorDocument, VARIANT_BOOL* equal) override;
    STDMETHODIMP CompareDataSetParameters(VARIANT dataSet, BSTR* errorDocument, VARIANT_BOOL* equal) override;
    STDMETHODIMP CreateDataSetCopy(VARIANT source, VARIANT parent, VARIANT marker) override;
    STDMETHODIMP InitChannels(LONG) override;
    STDMETHODIMP ReleaseChannels() override;
    STDMETHODIMP CheckDeviceType(IUnknown* document, VARIANT_BOOL* accepted) override;
    STDMETHODIMP DeviceTypeHook(IUnknown* document, LONG* deviceType) override;
    STDMETHODIMP GetDeviceTypeText(BSTR* text) override;
    STDMETHODIMP CheckChannelsAttached() override;
    STDMETHODIMP ReleaseChannelObjects() override;
    STDMETHODIMP AfterAttachHook() override;
    STDMETHODIMP AfterReleaseHook() override;
    STDMETHODIMP ImportDtmVariables(IUnknown* document) override;
    STDMETHODIMP CheckDataSetFormat(IUnknown* stream) override;
    STDMETHODIMP InitDtm() override;
    STDMETHODIMP GetOwnUnknown(IUnknown** unknown) override;
    // IqxFdtDtmEvents
    STDMETHODIMP OnDtmEvent(VARIANT, VARIANT) override;
    // IqxFdtActiveXContainer
    STDMETHODIMP GetActiveXList(BSTR* fragment) override;
    STDMETHODIMP RegisterActiveX(BSTR id, IUnknown* control) override;
    STDMETHODIMP SetActiveXDtmState(LONG state) override;
    STDMETHODIMP NotifyAllActiveX(VARIANT first, BSTR text, VARIANT last) override;
    STDMETHODIMP BroadcastActiveXProperty(VARIANT id, VARIANT value) override;
    STDMETHODIMP CloseActiveX(BSTR id, VARIANT_BOOL* closed) override;
    STDMETHODIMP OpenDtmFunction(LONG functionId, VARIANT_BOOL* ok) override;
    STDMETHODIMP NotifyActiveXStatus(LONG functionId, LONG enabled) override;
    STDMETHODIMP ShowUserMessage(BSTR text, BSTR caption, VARIANT style, LONG* result) override;
    // IqxFdtActiveXManagement
    STDMETHODIMP AddActiveX(BSTR id, IUnknown* control, LONG flags) override;
    STDMETHODIMP RemoveActiveX(BSTR id) override;
    // IqxFdtChannelContainer4
    STDMETHODIMP PrepareChannelsToRelease(VARIANT_BOOL*) override;
    STDMETHODIMP AttachChannels(VARIANT_BOOL*) override;
    STDMETHODIMP StartChannels() override;
    STDMETHODIMP ReleaseChannelObjects(VARIANT_BOOL*) override;
    STDMETHODIMP GetChannel(VARIANT*, IUnknown**) override;
    STDMETHODIMP CreateDefaultChannels(VARIANT_BOOL*) override;
    STDMETHODIMP LoadChannels(IUnknown*, VARIANT_BOOL*) override;
    STDMETHODIMP SaveChannels(IUnknown*, VARIANT_BOOL*) override;
    STDMETHODIMP GetChannelReferences(BSTR*) override;
    // IqxFdtChannelManagement
    STDMETHODIMP AddChannel(BSTR, BSTR, VARIANT_BOOL*) override;
    STDMETHODIMP RemoveChannel(BSTR, VARIANT_BOOL*) override;
    STDMETHODIMP GetChannelState(BSTR, VARIANT*) override;
    STDMETHODIMP GetChannelCount(VARIANT*) override;
    // IqxFdtChannelPersist
    STDMETHODIMP SaveChannelCollection(BSTR*) override;
    STDMETHODIMP LoadChannelCollection(BSTR) override;
    STDMETHODIMP SetChannelsModified(VARIANT_BOOL) override;
    // IqxFdtStorageState
    STDMETHODIMP SetStorageState(LONG state) override;
    STDMETHODIMP GetStorageState(LONG* state) override;
    STDMETHODIMP LoadFromStream(IUnknown* stream) override;
    STDMETHODIMP SaveToStream(IUnknown* stream) override;
    STDMETHODIMP LoadFromPropertyBag(IUnknown* bag, IUnknown* errorLog) override;
    STDMETHODIMP SaveToPropertyBag(IUnknown* bag) override;
    // IqxFdtExtDocument
    STDMETHODIMP GetDtmDocuments(BSTR* documents, BSTR deviceTypeId) override;
    STDMETHODIMP GetDeviceBitmaps(BSTR* bitmaps, BSTR deviceTypeId) override;
    STDMETHODIMP GetDeviceIcons(BSTR* icons, BSTR deviceTypeId) override;
    // IqxSdaHandler
    STDMETHODIMP SdaItemListRequest(BSTR invokeId) override;
    STDMETHODIMP SdaReadRequest(VARIANT request) override;
    STDMETHODIMP SdaWriteRequest(VARIANT request) override;
    STDMETHODIMP SdaTextRequest(BSTR) override { return S_OK; }
    // IqxFdtAuditTrail
    STDMETHODIMP EnableAuditTrail(VARIANT_BOOL on, VARIANT_BOOL* ok) override;
    STDMETHODIMP WriteAuditTrail(BSTR document) override;
    STDMETHODIMP WriteDeviceStatusEvent(BSTR descriptor, VARIANT status, VARIANT index, BSTR name,
                                        BSTR enumeratorDescriptor) override;
    STDMETHODIMP WriteFunctionEvent(BSTR descriptor, BSTR display) override;
    STDMETHODIMP WriteVariableEvent(BSTR descriptor, BSTR name, BSTR oldDisplay, BSTR newDisplay) override;

    // IPersist, IPersistStreamInit, IPersistPropertyBag
    STDMETHODIMP GetClassID(CLSID* clsid) override;
    STDMETHODIMP IsDirty() override { return storage_.Dirty() ? S_OK : S_FALSE; }
    STDMETHODIMP Load(IStream* stream) override;
    STDMETHODIMP Save(IStream* stream, BOOL clearDirty) override;
    STDMETHODIMP GetSizeMax(ULARGE_INTEGER* size) override;
    STDMETHODIMP InitNew() override;
    STDMETHODIMP Load(IPropertyBag* bag, IErrorLog* log) override;
    STDMETHODIMP Save(IPropertyBag* bag, BOOL clearDirty, BOOL saveAll) override;

    // Read access for tests and the frame's walk.
    const dtm::ProductSettings& Settings() const { return settings_; }

protected:
    CHART_DezaZOR();
    ~CHART_DezaZOR();
    HRESULT FinalConstruct();

private:
    IUnknown* ControllingUnknown();
    HRESULT DefineDtmParameters(ULONG* count);
    HRESULT ApplyProductSettings();

    // The frame, the life cycle and the data-set lock.
    class LifeLink;
    std::unique_ptr<dtm::LifeHost> MakeLifeLink();
    dtm::DtmFrame frame_;
    std::unique_ptr<dtm::LifeHost> lifeLink_;
    dtm::DtmLife life_;

    // The data set and its persistence.
    class StorageLink;
    std::unique_ptr<dtm::StorageHost> MakeStorageLink();
    std::unique_ptr<dtm::StorageHost> storageLink_;
    dtm::DtmStorage storage_;
    dtm::DtmLock lock_{frame_, [this] { return storage_.DataModified(); }};

    dtm::ProductSettings settings_;
    // The information documents (HART_DezaZOR.cpp).
    class InformationLink;
    std::unique_ptr<dtm::DocumentHost> MakeInformationLink();
    std::unique_ptr<dtm::DocumentHost> informationLink_{MakeInformationLink()};
    dtm::DtmInformation information_{*informationLink_, frame_, settings_, storage_};

    // Life cycle, the DTM thread and the channel container.
    class ChannelsLink;
    std::unique_ptr<dtm::ChannelContainerOwner> MakeChannelsLink();
    HRESULT RunThreadMessage(ULONG id, const VARIANT& value);
    HRESULT BroadcastToPages(const VARIANT& id, const VARIANT& value);
    void ChangeState(LONG newState);

    // The function table and the open pages (PagesCom.cpp).
    class PagesLink;
    std::unique_ptr<dtm::PagesOwner> MakePagesLink();
    HRESULT FunctionAuditEvent(LONG functionId, const wchar_t* text);
    HRESULT PageRefreshList(const std::wstring& key);

    // Diagnosis, audit trail and documentation (DiagnosisCom.cpp,
    // PagesCom.cpp, DocumentationCom.cpp), and the online wait.
    class DiagnosisLink;
    std::unique_ptr<dtm::DiagnosisHost> MakeDiagnosisLink();
    HRESULT GoOnlineForRequest();
    HRESULT SdaRequest(const VARIANT& request, bool write);
    std::unique_ptr<dtm::DiagnosisHost> diagnosisLink_;
    dtm::DtmDiagnosis diagnosis_;
    dtm::DtmAudit audit_{frame_};

    // The items (ItemsCom.cpp).
    class ItemsLink;
    std::unique_ptr<dtm::ItemsHost> MakeItemsLink();
    std::unique_ptr<dtm::ItemsHost> itemsLink_{MakeItemsLink()};
    dtm::DtmItems items_{*itemsLink_, frame_, lock_};

    // The HART services (HartServicesCom.cpp).
    class ServicesLink;
    std::unique_ptr<dtm::ServicesHost> MakeServicesLink();
    std::unique_ptr<dtm::ServicesHost> servicesLink_{MakeServicesLink()};
    dtm::DtmHartServices services_{*servicesLink_, frame_};

    // The user level and the Config call.
    class UserLevelLink;
    std::unique_ptr<dtm::UserLevelHost> MakeUserLevelLink();
    std::unique_ptr<dtm::UserLevelHost> userLevelLink_{MakeUserLevelLink()};
    dtm::DtmUserLevel userLevel_{*userLevelLink_, life_, storage_};

    // The DTM events to itself and the transfers they start.
    class TransfersLink;
    std::unique_ptr<dtm::TransfersHost> MakeTransfersLink();
    std::unique_ptr<dtm::TransfersHost> transfersLink_{MakeTransfersLink()};
    dtm::DtmTransfers transfers_{*transfersLink_, frame_, life_, lock_};

    std::unique_ptr<dtm::DtmThreadObject> thread_;
    dtm::DtmFunctions functions_;
    std::unique_ptr<dtm::PagesOwner> pagesLink_;
    dtm::DtmPages pages_;
    dtm::DtmFunctionList functionList_{*informationLink_, functions_, life_};
    dtm::DtmDocumentation documentation_{functions_, [this] { return ControllingUnknown(); }};
    std::unique_ptr<dtm::ChannelContainerOwner> channelsLink_{MakeChannelsLink()};
    dtm::ChannelContainer channels_{*channelsLink_};

    // The life-cycle sequences (HART_DezaZOR_Life.cpp).
    class LifeCycleLink;
    std::unique_ptr<dtm::LifeCycleHost> MakeLifeCycleLink();
    std::unique_ptr<dtm::LifeCycleHost> lifeCycleLink_{MakeLifeCycleLink()};
    dtm::DtmLifeCycle lifeCycle_{*lifeCycleLink_, life_};

public:
    // The DTM thread, for the tests and the frame's walk.
    dtm::DtmThreadObject& ThreadObject() { return *thread_; }
};
