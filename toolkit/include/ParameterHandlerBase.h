// The parameter handler's work: the numbered parameters of one COM object,
// the four dual interfaces through which they are read and written, the
// documents, the persistence block, the device transfers, the subscriptions
// and the expressions. Everything it needs of its owner comes through
// HandlerOwner; CqxFDT_ParameterHandlerImpl<T> supplies that from the owner
// class and is the base that owners derive from.
#pragma once

#include <windows.h>
#include <oleauto.h>
#include <msxml2.h>

#include <functional>
#include <memory>
#include <string_view>
#include <vector>

#include "../../platform/com/Bstr.h"
#include "../../platform/com/ComPtr.h"
#include "../../platform/com/DispatchImpl.h"
#include "../../platform/com/Variant.h"
#include "CParamCollection.h"
#include "CqxFDT_ParameterHandlerImplCore.h"
#include "ParameterTransfer.h"
#include "qxFdtParameterHandler.h"

// One subscriber of parameter and list events (directions 1, 2, 4; stages
// 8, 16, 32, 64); nothing in this system adds one.
using SubscriptionCallback = HRESULT (*)(IqxFdtParameterHandler4* handler, DeviceParameterAccess* access,
                                         VARIANT argument);
struct ParameterSubscription {
    com::Variant direction;
    com::Variant groupKey;
    com::Variant reserved;
    com::Variant stage;
    SubscriptionCallback callback = nullptr;
};

namespace paramhandler {

// What the handler asks of its owner. The optional calls answer
// E_NOINTERFACE where the owner has nothing to offer.
class HandlerOwner {
public:
    // Controlling unknown (owner-side queries).
    virtual IUnknown* GetParameterOwnerUnknown() = 0;
    // DTM instance rules.
    virtual bool IsDtmParameterOwner() = 0;
    virtual HRESULT WriteAuditRecord(BSTR description, BSTR head, BSTR oldText, BSTR newText) = 0;
    virtual HRESULT BroadcastActiveXProperty(LONG property, const VARIANT& value) = 0;
    virtual void OnPersistentParameterChanged() = 0;
    virtual HRESULT BeginEndParameterUpdate(bool begin) = 0;
    virtual void OnTraceMessage(BSTR text) = 0;
    virtual void ReportUploadProgress(ULONG done, ULONG count, BSTR text) = 0;
    virtual HRESULT GetOwnerDtmState(LONG* state) = 0;
    virtual HRESULT TranslateEnumerationList(ULONG id) = 0;
    // Optional.
    // A DTM event to the owner's own IqxFdtDtmEvents.
    virtual HRESULT SendDtmEvent(const VARIANT& id, const VARIANT& value) = 0;
    virtual HRESULT NotifyAllPages(const VARIANT& id, BSTR text, const VARIANT& value) = 0;
    // The question after a failed transfer step (6 stops).
    virtual HRESULT AskTransferStop(BSTR text, BSTR caption, long* answer) = 0;
    virtual void ShowTransferProgress(std::wstring_view text, int percent, bool skippable) = 0;
    // The DTM's side of the change notification and its documents.
    virtual void SetDataModified(bool modified) = 0;
    virtual bool IsDataModified() = 0;
    virtual HRESULT GetOwnerSystemTag(BSTR* tag) = 0;
    virtual bool IsParameterUpdateOpen() = 0;
    virtual void SendModifiedNotice(BSTR tag) = 0;
    virtual bool HasFrameEvents() = 0;
    virtual HRESULT SaveChannelCollectionText(BSTR* text) = 0;
    virtual void SendChangeDocument(BSTR document) = 0;
    virtual void SetChannelsModified(bool modified) = 0;
    virtual void UnlockDataSet() = 0;
    virtual HRESULT GetDeviceTypeElement(BSTR* text) = 0;
    virtual HRESULT GetChannelReferenceText(BSTR* text) = 0;
    virtual HRESULT LoadChannelCollectionText(BSTR text) = 0;
    virtual HRESULT ToFdtVariantXml(const VARIANT& value, BSTR* xml) = 0;
    virtual HRESULT FromFdtVariantXml(IXMLDOMNode* element, VARIANT* value) = 0;

protected:
    ~HandlerOwner() = default;
};

class ParameterHandlerBase : public com::DispatchImpl<IqxFdtParameterHandler4>,
                             public com::DispatchImpl<IqxFdtParameterInfo>,
                             public com::DispatchImpl<IqxFdtParameterValidation>,
                             public com::DispatchImpl<IqxFdtParametersImportExport> {
public:
    // IqxFdtParameterHandler4 ----------------------------------------------
    // A single read of a device parameter through the owner's
    // DeviceParameterAccess; the value arrives by OnDeviceTransferResult.
    // Other parameters need no read.
    STDMETHODIMP ReadDeviceParameter(VARIANT id, VARIANT_BOOL* ok) override;
    // A single write: online, a writable device parameter of a DTM goes to
    // the device; every other write is a validated store (a device value
    // then waits for the next download, flag 0x2).
    STDMETHODIMP WriteDeviceParameter(VARIANT id, VARIANT value, VARIANT_BOOL* ok) override;
    STDMETHODIMP GetParameter(VARIANT id, VARIANT* value, BSTR* name, unsigned short* type, VARIANT* lower,
                              VARIANT* upper, VARIANT* defaultValue, VARIANT* flags) override;
    // The outcome of a device read or write, reported by the device side.
    STDMETHODIMP OnDeviceTransferResult(VARIANT_BOOL success, VARIANT id, VARIANT value, BSTR errorText) override;
    STDMETHODIMP GetParameterAddress(VARIANT id, VARIANT* address) override;
    STDMETHODIMP StoreParameterValue(VARIANT id, VARIANT* value, VARIANT* flags) override;
    STDMETHODIMP GetParameterValue(VARIANT id, VARIANT* value) override;
    STDMETHODIMP SetParameterValue(VARIANT id, VARIANT value) override;
    STDMETHODIMP SetParameterAddress(VARIANT id, VARIANT address) override;
    STDMETHODIMP GetParameterClass(VARIANT id, VARIANT* parClass) override;
    STDMETHODIMP CanInitNew(VARIANT_BOOL* ok) override;
    STDMETHODIMP LoadParameters(IUnknown* stream, VARIANT_BOOL* ok) override;
    STDMETHODIMP SaveParameters(IUnknown* stream, VARIANT_BOOL* ok) override;
    // The answer to an upload request: the text to the owner's DTM events,
    // every relation clause evaluated, all data loaded. Not online: E_FAIL;
    // an owner that is no DTM: E_NOINTERFACE.
    STDMETHODIMP UploadParameters(BSTR text, VARIANT_BOOL* ok) override;
    STDMETHODIMP DownloadParameters(BSTR, VARIANT_BOOL* ok) override;
    STDMETHODIMP AbortTransfer(VARIANT_BOOL* ok) override;
    // The abort switch as the DTM's event 48 sets or clears it.
    void SetAbortSwitch(bool on);
    // The owner's upload of all parameters: the owner's list transfer, else
    // the walk that reads every readable device parameter.
    HRESULT UploadAllParameters(VARIANT_BOOL* ok);
    // The ids a transfer-list entry stands for, as "%08X" per id: the
    // owner's TransferGroupProvider's answer, else the id itself.
    HRESULT ExpandParameterGroup(ULONG id, bool upload, BSTR* ids);
    // The handler's messages 1001 to 1004 (the owner's translation first).
    HRESULT GetToolkitMessage(LONG id, BSTR* text);
    // A failed transfer step: the device's text in the trace, then the
    // question whether to stop; the user's answer (6 stops, 7 without one).
    long ReportTransferError(std::wstring_view name, bool download);
    // Every relation clause with the relation switch set (no device reads).
    HRESULT ReevaluateRelations();
    // The single read of a transfer through the owner's DeviceParameterReader,
    // with the hooks before and after; a parameter that is not a readable
    // device parameter needs none.
    STDMETHODIMP ReadParameterFromDevice(VARIANT id, VARIANT_BOOL* done) override;
    // The single write of a transfer: online, a writable device parameter of
    // a DTM goes to the device with the hooks around; offline it is left for
    // a later download; any other parameter is a validated store.
    STDMETHODIMP WriteParameterToDevice(VARIANT id, VARIANT value, VARIANT_BOOL* done) override;

    // Stores a value that came from the device: converted to the parameter's
    // type, shown to the pages (9997), then the parameter's expressions.
    HRESULT SetDeviceValue(ULONG id, const VARIANT& value);
    static constexpr LONG kPropertyDeviceValue = 9997;

    // The last device transfer's outcome (OnDeviceTransferResult).
    bool LastTransferSucceeded() const { return m_lastTransferSuccess != 0; }
    ULONG LastTransferId() const { return m_lastTransferId; }
    const VARIANT& LastTransferValue() const { return m_lastTransferValue; }
    BSTR LastTransferError() const { return m_lastErrorText; }

    // IqxFdtParameterInfo ----------------------------------------------------
    STDMETHODIMP GetParameterCount(VARIANT* count) override;
    STDMETHODIMP GetParameterIdByIndex(VARIANT index, VARIANT* id) override;
    STDMETHODIMP GetParameterAttribute(VARIANT id, VARIANT attribute, VARIANT* value) override;
    STDMETHODIMP SetParameterAttribute(VARIANT id, VARIANT attribute, VARIANT value) override;

    // IqxFdtParameterValidation ---------------------------------------------
    STDMETHODIMP ValidateParameter(VARIANT id, VARIANT value, long* status) override;
    STDMETHODIMP SetValidatedParameterValue(VARIANT id, VARIANT value, VARIANT_BOOL* ok) override;

    // IqxFdtParametersImportExport ------------------------------------------
    STDMETHODIMP ExportParameters(BSTR* document) override;
    STDMETHODIMP ImportParameters(BSTR document) override;

    // The PARAMETERS document of the parameters that pass the filters; a null
    // document when none does. A failing entry fails the call.
    HRESULT ExportParameterDocument(BSTR progress, bool onlyPersistent, bool onlyChanged, BSTR* document);
    // Reads the values of the defined parameters from a PARAMETERS document;
    // entries of another type, with unconvertible or invalid values are
    // skipped. A document with a type declaration is refused (E_FAIL). When
    // a persistent value changed and markChanged is set, the owner is told
    // that its data changed, so that the import is saved.
    HRESULT ImportParameterDocument(BSTR document, BSTR progress, bool markChanged = true);

    // Handler operations -----------------------------------------------------
    virtual HRESULT GetParameterDescription(ULONG id, VARIANT* value, BSTR* name, VARTYPE* type, VARIANT* lower,
                                            VARIANT* upper, VARIANT* defaultValue, DWORD* flags);
    virtual HRESULT StoreParameterValueCore(ULONG id, const VARIANT* value, const DWORD* flags);
    virtual HRESULT GetParameterCountV(DWORD* count) { return CountParameters(count); }
    virtual HRESULT GetParameterIdByIndex(ULONG index, DWORD* id);
    virtual HRESULT SetParameterValueQuiet(ULONG id, VARIANT value);

    // Exchange with the frame (DTM instance) -----------------------------------
    // The export text: the declaration line, then the persistent parameters.
    HRESULT BuildExportDocument(BSTR* text);
    HRESULT ImportDocumentText(BSTR text);
    // The body of SetStorageState: 1 marks the data modified and tells the
    // frame; 0 (saved) sends the changed persistent parameters and the channel
    // collection to the frame, then clears the change marks and unlocks.
    HRESULT NotifyParametersChanged(ULONG state);

    // DTM parameter document -------------------------------------------------------
    // The document of GetParameters (without its state check): storage and
    // data-set states, device type, tag, channel references and the exported
    // variables.
    HRESULT BuildDtmParameterDocument(BSTR* result);
    // The variable under its chain of groups named by the unit text's parts;
    // groups are found by comparing names in code.
    HRESULT AddDtmVariable(IXMLDOMDocument2* doc, IXMLDOMNode* parent, const ParInfo& info);
    // The exported variables of an FDT parameter document, all or nothing
    // (only the tag is set before the check); variables are matched to
    // parameters by comparing labels in code.
    HRESULT ImportDtmVariables(IXMLDOMDocument2* document);
    // A change document of another instance of the data set: its PARAMETERS
    // and its channel collection are taken over (without a change mark).
    HRESULT OnParameterChangedDocument(BSTR document);

    // Parameter lists and events (owner-side store and partner) ----------------
    HRESULT BuildDownloadList(VARIANT* list);
    HRESULT BuildUploadList(VARIANT* list);
    static HRESULT MakeParameterIdArray(ULONG id, VARIANT* out);
    HRESULT DownloadParameterList(VARIANT list, VARIANT_BOOL* done);
    HRESULT UploadParameterList(VARIANT list, VARIANT_BOOL* done);
    HRESULT NotifyParameterEvent(VARIANT id, ULONG code);
    HRESULT NotifyListEvent(VARIANT list, ULONG code);
    // The subscription that receives the event for the id.
    HRESULT FindParameterGroup(VARIANT id, ULONG code, ParameterSubscription* out);
    static bool ContainsCallback(SubscriptionCallback callback, std::vector<SubscriptionCallback> list);

    // Expressions -----------------------------------------------------------------
    // Mode 0x1 runs the update clause, 0x2 the relation clause; the result is
    // the last failure.
    virtual HRESULT ParseParameterExpressions(ULONG id, ULONG mode);
    // Reads every listed parameter from the device; the last failure.
    HRESULT ApplyUpdateList(ULONG, BSTR text);
    // Carries out the relation pairs of source's text; the last failure.
    HRESULT EvaluateRelationClause(ULONG source, BSTR text);
    // The relation clause of every parameter; results are not collected.
    HRESULT EvaluateAllRelations();
    // Value providers of the relation kinds 2, 3 and 4; an owner may replace them.
    virtual HRESULT ProvideAvailability(IqxFdtParameterHandler4*, ULONG, ULONG, bool* available);
    virtual HRESULT ProvideStateByte(IqxFdtParameterHandler4*, ULONG, ULONG, BYTE* state);
    virtual HRESULT ProvideEnumerationList(IqxFdtParameterHandler4*, ULONG, ULONG, VARIANT*) { return E_NOTIMPL; }
    // Nesting of relation clauses (kind 5 re-enters the set-value chain).
    static constexpr int kMaxExpressionDepth = 16;

    // The collection --------------------------------------------------------------
    virtual HRESULT SetStoredValue(ULONG id, VARIANT value);
    virtual HRESULT GetStoredValue(ULONG id, VARIANT* value);
    virtual HRESULT SetParameterFields(ULONG id, ULONG mask, const ParInfo& source);
    virtual HRESULT GetParameterFields(ULONG id, ULONG mask, ParInfo* target);
    virtual HRESULT AddParameterInfo(const ParInfo& info);
    virtual HRESULT RemoveParameter(ULONG id);
    virtual HRESULT RemoveAllParameters();
    virtual HRESULT CountParameters(DWORD* count);
    virtual HRESULT GetParInfo(ULONG id, ParInfo* info);
    virtual HRESULT GetParInfoByIndex(ULONG index, ParInfo* info);
    // Runs each on every parameter in index order (through CountParameters
    // and GetParInfoByIndex); the first failure of these or of each ends the
    // walk and is returned.
    HRESULT ForEachParameter(const std::function<HRESULT(ParInfo& info)>& each);
    virtual HRESULT CallParameterHook(ULONG id, ULONG kind, IUnknown* argument);
    virtual ULONG GetParameterIndex(ULONG id);
    virtual bool ParameterExists(ULONG id);

    // Parameter block -----------------------------------------------------------
    // The persistent parameters (count, then id, value, optional limits and
    // default, flag word, optional private properties); the first failing
    // write is returned.
    HRESULT SaveParameterBlock(IStream* stream);
    // Reads a whole block before anything is applied; a read failure leaves
    // every parameter as it was.
    HRESULT LoadParameterBlock(IStream* stream);
    // Replaces the defined parameters that the loaded collection holds.
    HRESULT MergeLoadedParameters(const CParamCollection& loaded);
    void SetStoreSwitches(BYTE limits, BYTE privateProperties);

    // Definitions; failures show in the record's flag word and the trace.
    HRESULT DefineStringParameter(const ParameterDefinition& d);
    HRESULT DefineNumericParameter(const ParameterDefinition& d, const NumericLimits& limits);

    // The hook of a kind with the owner's handler interface as argument; the
    // device kinds 1 to 4 then report their parameter event (21, 37, 22, 38).
    HRESULT RunParameterHook(ULONG id, ULONG kind);

    // The set-value chain.
    // A value the data set can save and a document can carry (one rule for
    // what is taken and what is stored): a text within the stream's limit
    // and of characters XML allows, a VT_BOOL that is TRUE or FALSE.
    static bool FitsDataSet(const VARIANT& value);
    // A stored value as the parameter's type: converted without loss (a
    // value that does not read back as stored is refused), fitting the data
    // set and, unless a text or unchecked, the parameter's own check; E_FAIL
    // otherwise.
    static HRESULT LoadedValue(const ParInfo& record, const VARIANT& stored, com::Variant& typed);
    HRESULT SetParameterValueCore(ULONG id, const VARIANT& value, bool mark);
    // The parameter's fields (mask, with its value type) and value converted
    // to that type.
    HRESULT ConvertForParameter(ULONG id, ULONG mask, const VARIANT& value, ParInfo& info, com::Variant& converted);
    HRESULT SetParameterFlags(ULONG id, ULONG flags);
    HRESULT SetParameterChangeMode(ULONG state);
    // One audit record of a value change; description may be null. Texts are
    // handed over unescaped: the audit trail escapes what it writes.
    HRESULT WriteParameterChangeAudit(BSTR name, const VARIANT& oldValue, const VARIANT& newValue,
                                      BSTR description);

    // The transfers' progress, throttled as the walk throttles it.
    void ReportTransferProgress(ULONG done, ULONG count, BSTR text);
    // fdt:Variant elements of exported values (E_FAIL for what has none).
    static HRESULT ToFdtVariantXmlDefault(const VARIANT& value, BSTR* xml);
    static HRESULT FromFdtVariantXmlDefault(IXMLDOMNode* element, VARIANT* value);

    ULONG DataSetState() const { return m_dataSetState; }
    BYTE AbortSwitch() const { return m_transferWalk.Aborting() ? 1 : 0; }

    enum class Direction { Download, UploadAll };
    HRESULT RunTransfer(Direction direction, VARIANT_BOOL* ok);
    CParamCollection& Parameters() { return m_params; }

protected:
    ParameterHandlerBase();
    virtual ~ParameterHandlerBase();
    // The owner, bound once its binding is constructed, before any other call.
    void BindOwner(HandlerOwner& owner) { owner_ = &owner; }

    std::vector<std::unique_ptr<ParameterSubscription>> m_subscriptions;
    VARIANT m_dataSetKey;
    CParamCollection m_params;
    BYTE m_transfer = 0;
    BYTE m_relations = 0;
    BYTE m_storeLimits = 0;
    BYTE m_storePrivate = 0;
    ULONG m_lastTransferId = 0;
    VARIANT m_lastTransferValue;
    BYTE m_lastTransferSuccess = 0;
    BSTR m_lastErrorText = nullptr;
    LONG m_percentStep = 5;
    qxtransfer::ParameterTransfer m_transferWalk;
    ULONG m_dataSetState = 0;
    int m_expressionDepth = 0;

private:
    // The transfer walk's view of this handler and its owner.
    class TransferOwner;

    template <class I>
    HRESULT OwnerInterface(com::ComPtr<I>& out);
    HRESULT BuildList(VARIANT* list, const wchar_t* listName, ULONG directionFlag);
    HRESULT TransferList(VARIANT list, VARIANT_BOOL* done, bool upload);
    HRESULT CarryOutRelation(long kind, ULONG s, ULONG t);
    // One entry: S_OK when the value was stored and differs from the old one.
    HRESULT ImportEntry(IXMLDOMNode* node, const ParInfo& info);
    // A DTM owner that is online (state 12); a channel never is.
    bool OwnerOnline();
    // The validated store of a single write, then the flag word with bit 0x2
    // set only for a device value that waits for a download.
    HRESULT ValidatedStore(ULONG n, const VARIANT& value, bool waitsForDownload);
    com::Bstr NarrowText(const VARIANT& v);
    HRESULT Broadcast(LONG property, ULONG id, const VARIANT& value);
    TraceSink OwnerTrace();
    HRESULT GetPrivateProperty(VARIANT id, BSTR name, VARIANT* value);
    HRESULT SetPrivateProperty(VARIANT id, BSTR name, VARIANT value);
    HRESULT ReadPrivateDocument(VARIANT id, com::Variant& document);

    HandlerOwner* owner_ = nullptr;
};

}  // namespace paramhandler
