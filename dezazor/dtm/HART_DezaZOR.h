// CHART_DezaZOR: the communication DTM's COM object. It answers the FDT
// and toolkit interfaces of its interface map; the life cycle beyond the
// first states, the DTM thread, the channel container, persistence and the
// pages answer E_NOTIMPL until they are built.
#pragma once

#include <windows.h>
#include <objbase.h>
#include <ocidl.h>

#include <span>
#include <string>
#include <vector>

#include "CTranslationHelper.h"
#include "CqxFDTXMLHandlerImpl.h"
#include "CqxFDT_DtmTranslationImpl.h"
#include "CqxFDT_ParameterHandlerImpl.h"
#include "DtmDocuments.h"
#include "com/Bstr.h"
#include "com/ComPtr.h"
#include "com/DispatchImpl.h"
#include "com/ObjectRoot.h"
#include "qxFdtInterfaces.h"
#include "viDUDU_DEZAZOR.h"

namespace com {
struct RegKey;
}

namespace dtm {

// The type library resources of modemdtm.dll.
inline constexpr int kInterfacesTypeLib = 1;  // FDT and toolkit interfaces
inline constexpr int kDtmTypeLib = 2;         // viDUDU_DEZAZORLib

// Product settings read at creation.
struct ProductSettings {
    std::wstring iconPath;
    ULONG devTypes = 0;
    BYTE newDevDtmAddress = 2;  // parameter 1014
};

// The product key "Software\Morvane Technologies\viDUDU DezaZOR V2" below root.
ProductSettings ReadProductSettings(HKEY root);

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
    LONG GetCurrentLanguageId() { return languageId_; }
    bool ParameterExists(ULONG id) { return CqxFDT_ParameterHandlerImpl::ParameterExists(id); }
    IUnknown* GetParameterOwnerUnknown() { return ControllingUnknown(); }
    bool IsDtmParameterOwner() const { return true; }
    // Page broadcasts of the handler come with the page container.
    using CqxFDT_ParameterHandlerImpl::BroadcastActiveXProperty;

    // IHART_DezaZOR (device DTMs, scans and addresses come with the channel)
    STDMETHODIMP DeviceDtmAdded(BSTR) override { return E_NOTIMPL; }
    STDMETHODIMP ClosingSetDtmAddrActXNotification() override;
    STDMETHODIMP GetScanRangeViaGUI(LONG*, LONG*) override { return E_NOTIMPL; }
    STDMETHODIMP GetDeviceDtmAddressViaGUI(LONG*) override { return E_NOTIMPL; }
    STDMETHODIMP GetViDuduDeviceID(ULONG*) override { return E_NOTIMPL; }

    // IDtm
    STDMETHODIMP Environment(BSTR systemTag, IUnknown* container, VARIANT_BOOL* result) override;
    STDMETHODIMP InitNew(BSTR deviceType, VARIANT_BOOL* result) override;
    STDMETHODIMP Config(BSTR userInformation, VARIANT_BOOL* result) override;
    STDMETHODIMP SetCommunication(IUnknown*, VARIANT_BOOL*) override { return E_NOTIMPL; }
    STDMETHODIMP PrepareToRelease(VARIANT_BOOL*) override { return E_NOTIMPL; }
    STDMETHODIMP PrepareToReleaseCommunication(VARIANT_BOOL*) override { return E_NOTIMPL; }
    STDMETHODIMP ReleaseCommunication(VARIANT_BOOL*) override { return E_NOTIMPL; }
    STDMETHODIMP PrepareToDelete(VARIANT_BOOL*) override { return E_NOTIMPL; }
    STDMETHODIMP SetLanguage(LONG, VARIANT_BOOL*) override { return E_NOTIMPL; }
    STDMETHODIMP GetFunctions(BSTR operationPhase, BSTR* functions) override;
    STDMETHODIMP InvokeFunctionRequest(BSTR invokeId, BSTR functionCall, VARIANT_BOOL* result) override;
    STDMETHODIMP PrivateDialogEnabled(VARIANT_BOOL, VARIANT_BOOL*) override { return E_NOTIMPL; }
    // IDtm2
    STDMETHODIMP Environment2(BSTR systemTag, IUnknown* container, BSTR frameVersion, VARIANT_BOOL* result) override;
    STDMETHODIMP SetSystemGuiLabel(BSTR, VARIANT_BOOL*) override { return E_NOTIMPL; }
    // IDtmInformation
    STDMETHODIMP GetInformation(BSTR* information) override;
    // IDtmInformation2
    STDMETHODIMP GetDeviceIdentificationInformation(BSTR protocolId, BSTR filter, BSTR* result) override;
    // IDtmDocumentation
    STDMETHODIMP GetDocumentation(BSTR, BSTR*) override { return E_NOTIMPL; }
    // IDtmImportExport
    STDMETHODIMP Export(IUnknown*, VARIANT_BOOL*) override { return E_NOTIMPL; }
    STDMETHODIMP Import(IUnknown*, VARIANT_BOOL*) override { return E_NOTIMPL; }
    // IDtmParameter
    STDMETHODIMP GetParameters(BSTR, BSTR*) override { return E_NOTIMPL; }
    STDMETHODIMP SetParameters(BSTR, BSTR, VARIANT_BOOL*) override { return E_NOTIMPL; }
    // IFdtEvents
    STDMETHODIMP OnChildParameterChanged(BSTR) override { return E_NOTIMPL; }
    STDMETHODIMP OnParameterChanged(BSTR, BSTR) override { return E_NOTIMPL; }
    STDMETHODIMP OnLockDataSet(BSTR) override { return E_NOTIMPL; }
    STDMETHODIMP OnUnlockDataSet(BSTR, VARIANT_BOOL*) override { return E_NOTIMPL; }
    // IDtmDiagnosis
    STDMETHODIMP Verify(VARIANT_BOOL*) override { return E_NOTIMPL; }
    STDMETHODIMP InitCompare(BSTR, VARIANT_BOOL*) override { return E_NOTIMPL; }
    STDMETHODIMP Compare(VARIANT_BOOL*) override { return E_NOTIMPL; }
    STDMETHODIMP ReleaseCompare(VARIANT_BOOL*) override { return E_NOTIMPL; }
    // IDtmOnlineDiagnosis
    STDMETHODIMP Compare(BSTR*) override { return E_NOTIMPL; }
    STDMETHODIMP GetDeviceStatus(BSTR*) override { return E_NOTIMPL; }
    // IDtmSingleInstanceDataAccess
    STDMETHODIMP GetItemList(BSTR*) override { return E_NOTIMPL; }
    STDMETHODIMP Read(BSTR, BSTR*) override { return E_NOTIMPL; }
    STDMETHODIMP Write(BSTR, BSTR*) override { return E_NOTIMPL; }
    // IDtmActiveXInformation
    STDMETHODIMP GetActiveXGuid(BSTR functionCall, BSTR* clsid) override;
    STDMETHODIMP GetActiveXProgId(BSTR functionCall, BSTR* progId) override;
    // IDtmChannel
    STDMETHODIMP GetChannels(IUnknown**) override { return E_NOTIMPL; }
    // IqxFdtBaseDTM
    STDMETHODIMP SetDtmState(LONG state) override;
    STDMETHODIMP GetDtmState(LONG* state) override;
    STDMETHODIMP BroadcastChannelEvent(VARIANT, VARIANT) override { return E_NOTIMPL; }
    STDMETHODIMP GetLanguageId(LONG* languageId) override;
    STDMETHODIMP GetSystemTag(BSTR* systemTag) override;
    STDMETHODIMP ForwardParameterRequest(LONG, LONG, VARIANT, BSTR) override { return E_NOTIMPL; }
    STDMETHODIMP InitEnvironment(BSTR systemTag, IUnknown* container) override;
    STDMETHODIMP StartEnvironment(IUnknown* container) override;
    STDMETHODIMP LoadUserString(VARIANT idOrText, BSTR* text) override;
    STDMETHODIMP NotifyOnlineStateChanged(LONG, LONG) override { return E_NOTIMPL; }
    STDMETHODIMP OnApplyNotification(VARIANT) override { return E_NOTIMPL; }
    STDMETHODIMP UploadDeviceParameters(VARIANT) override { return E_NOTIMPL; }
    STDMETHODIMP LockDataSet(VARIANT_BOOL) override { return E_NOTIMPL; }
    STDMETHODIMP ReleaseDataSetLock() override { return E_NOTIMPL; }
    STDMETHODIMP UnlockDataSet() override { return E_NOTIMPL; }
    STDMETHODIMP NotifyActiveXState() override { return E_NOTIMPL; }
    STDMETHODIMP CompareDeviceParameters(BSTR*, VARIANT_BOOL*) override { return E_NOTIMPL; }
    STDMETHODIMP CompareDataSetParameters(VARIANT, BSTR*, VARIANT_BOOL*) override { return E_NOTIMPL; }
    STDMETHODIMP CreateDataSetCopy(VARIANT, VARIANT, VARIANT) override { return E_NOTIMPL; }
    STDMETHODIMP InitChannels(LONG) override { return E_NOTIMPL; }
    STDMETHODIMP ReleaseChannels() override { return E_NOTIMPL; }
    STDMETHODIMP CheckDeviceType(IUnknown* document, VARIANT_BOOL* accepted) override;
    STDMETHODIMP DeviceTypeHook(IUnknown*, LONG*) override { return E_NOTIMPL; }
    STDMETHODIMP GetDeviceTypeText(BSTR* text) override;
    STDMETHODIMP CheckChannelsAttached() override { return E_NOTIMPL; }
    STDMETHODIMP ReleaseChannelObjects() override { return E_NOTIMPL; }
    STDMETHODIMP AfterAttachHook() override { return E_NOTIMPL; }
    STDMETHODIMP AfterReleaseHook() override { return E_NOTIMPL; }
    STDMETHODIMP ImportDtmVariables(IUnknown*) override { return E_NOTIMPL; }
    STDMETHODIMP CheckDataSetFormat(IUnknown* stream) override;
    STDMETHODIMP InitDtm() override;
    STDMETHODIMP GetOwnUnknown(IUnknown** unknown) override;
    // IqxFdtDtmEvents
    STDMETHODIMP OnDtmEvent(VARIANT, VARIANT) override { return E_NOTIMPL; }
    // IqxFdtActiveXContainer
    STDMETHODIMP GetActiveXList(BSTR* fragment) override;
    STDMETHODIMP RegisterActiveX(BSTR, IUnknown*) override { return E_NOTIMPL; }
    STDMETHODIMP SetActiveXDtmState(LONG) override { return E_NOTIMPL; }
    STDMETHODIMP NotifyAllActiveX(VARIANT, BSTR, VARIANT) override { return E_NOTIMPL; }
    STDMETHODIMP BroadcastActiveXProperty(VARIANT, VARIANT) override { return E_NOTIMPL; }
    STDMETHODIMP CloseActiveX(BSTR, VARIANT_BOOL*) override { return E_NOTIMPL; }
    STDMETHODIMP OpenDtmFunction(LONG, VARIANT_BOOL*) override { return E_NOTIMPL; }
    STDMETHODIMP NotifyActiveXStatus(LONG, LONG) override { return E_NOTIMPL; }
    STDMETHODIMP ShowUserMessage(BSTR, BSTR, VARIANT, LONG*) override { return E_NOTIMPL; }
    // IqxFdtActiveXManagement
    STDMETHODIMP AddActiveX(BSTR, IUnknown*, LONG) override { return E_NOTIMPL; }
    STDMETHODIMP RemoveActiveX(BSTR) override { return E_NOTIMPL; }
    // IqxFdtChannelContainer4
    STDMETHODIMP PrepareChannelsToRelease(VARIANT_BOOL*) override { return E_NOTIMPL; }
    STDMETHODIMP AttachChannels(VARIANT_BOOL*) override { return E_NOTIMPL; }
    STDMETHODIMP StartChannels() override { return E_NOTIMPL; }
    STDMETHODIMP ReleaseChannelObjects(VARIANT_BOOL*) override { return E_NOTIMPL; }
    STDMETHODIMP GetChannel(VARIANT*, IUnknown**) override { return E_NOTIMPL; }
    STDMETHODIMP CreateDefaultChannels(VARIANT_BOOL*) override { return E_NOTIMPL; }
    STDMETHODIMP LoadChannels(IUnknown*, VARIANT_BOOL*) override { return E_NOTIMPL; }
    STDMETHODIMP SaveChannels(IUnknown*, VARIANT_BOOL*) override { return E_NOTIMPL; }
    STDMETHODIMP GetChannelReferences(BSTR*) override { return E_NOTIMPL; }
    // IqxFdtChannelManagement
    STDMETHODIMP AddChannel(BSTR, BSTR, VARIANT_BOOL*) override { return E_NOTIMPL; }
    STDMETHODIMP RemoveChannel(BSTR, VARIANT_BOOL*) override { return E_NOTIMPL; }
    STDMETHODIMP GetChannelState(BSTR, VARIANT*) override { return E_NOTIMPL; }
    STDMETHODIMP GetChannelCount(VARIANT*) override { return E_NOTIMPL; }
    // IqxFdtChannelPersist
    STDMETHODIMP SaveChannelCollection(BSTR*) override { return E_NOTIMPL; }
    STDMETHODIMP LoadChannelCollection(BSTR) override { return E_NOTIMPL; }
    STDMETHODIMP SetChannelsModified(VARIANT_BOOL) override { return E_NOTIMPL; }
    // IqxFdtStorageState
    STDMETHODIMP SetStorageState(LONG) override { return E_NOTIMPL; }
    STDMETHODIMP GetStorageState(LONG*) override { return E_NOTIMPL; }
    STDMETHODIMP LoadFromStream(IUnknown*) override { return E_NOTIMPL; }
    STDMETHODIMP SaveToStream(IUnknown*) override { return E_NOTIMPL; }
    STDMETHODIMP LoadFromPropertyBag(IUnknown*, IUnknown*) override { return E_NOTIMPL; }
    STDMETHODIMP SaveToPropertyBag(IUnknown*) override { return E_NOTIMPL; }
    // IqxFdtExtDocument
    STDMETHODIMP GetDtmDocuments(BSTR*, BSTR) override { return E_NOTIMPL; }
    STDMETHODIMP GetDeviceBitmaps(BSTR*, BSTR) override { return E_NOTIMPL; }
    STDMETHODIMP GetDeviceIcons(BSTR*, BSTR) override { return E_NOTIMPL; }
    // IqxSdaHandler
    STDMETHODIMP SdaItemListRequest(BSTR) override { return E_NOTIMPL; }
    STDMETHODIMP SdaReadRequest(VARIANT) override { return E_NOTIMPL; }
    STDMETHODIMP SdaWriteRequest(VARIANT) override { return E_NOTIMPL; }
    STDMETHODIMP Reserved10() override { return E_NOTIMPL; }
    // IqxFdtAuditTrail
    STDMETHODIMP EnableAuditTrail(VARIANT_BOOL, VARIANT_BOOL*) override { return E_NOTIMPL; }
    STDMETHODIMP WriteAuditTrail(BSTR) override { return E_NOTIMPL; }
    STDMETHODIMP WriteDeviceStatusEvent(BSTR, VARIANT, VARIANT, BSTR, BSTR) override { return E_NOTIMPL; }
    STDMETHODIMP WriteFunctionEvent(BSTR, BSTR) override { return E_NOTIMPL; }
    STDMETHODIMP WriteVariableEvent(BSTR, BSTR, BSTR, BSTR) override { return E_NOTIMPL; }

    // IPersist, IPersistStreamInit, IPersistPropertyBag
    STDMETHODIMP GetClassID(CLSID* clsid) override;
    STDMETHODIMP IsDirty() override { return E_NOTIMPL; }
    STDMETHODIMP Load(IStream*) override { return E_NOTIMPL; }
    STDMETHODIMP Save(IStream*, BOOL) override { return E_NOTIMPL; }
    STDMETHODIMP GetSizeMax(ULARGE_INTEGER*) override { return E_NOTIMPL; }
    STDMETHODIMP InitNew() override;
    STDMETHODIMP Load(IPropertyBag*, IErrorLog*) override { return E_NOTIMPL; }
    STDMETHODIMP Save(IPropertyBag*, BOOL, BOOL) override { return E_NOTIMPL; }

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
    HRESULT BuildInformation(BSTR* information);
    HRESULT AddSupportedLanguages(const std::wstring& text, BSTR* result);
    HRESULT FunctionIdFromCall(BSTR functionCall, LONG* id);
    HRESULT ConfigBase(BSTR userInformation, VARIANT_BOOL* result);
    HRESULT SetUserLevel(const VARIANT& text);
    void ApplyDeviceTypeModel(IXMLDOMDocument2* deviceType);
    HRESULT LocalizedFunctionText(const wchar_t* fallback, LONG functionId, const wchar_t* element, BSTR* text);
    const dtm::FunctionEntry* FindFunction(LONG id) const;
    std::wstring LoadHtmlResource(int id) const;

    LONG state_ = 0;
    LONG languageId_ = 0;
    ULONG userLevel_ = 1;
    ULONG operationPhase_ = 0;
    BOOL fdt121Frame_ = FALSE;
    com::Bstr systemTag_;
    com::Bstr deviceTypeText_;
    com::ComPtr<IUnknown> frameContainer_;
    com::ComPtr<IFdtFrameEvents> frameEvents_;
    com::ComPtr<IFdtStateTransitionEvents> stateTransitions_;
    std::vector<dtm::FunctionEntry> functions_;
    dtm::ProductSettings settings_;
    ULONG dtmDeviceType_ = 0;
    ULONG deviceModel_ = 0;
    bool loadedFromStorage_ = false;
    com::Bstr userInformation_;
    HANDLE addressPageEvent_ = nullptr;
};
