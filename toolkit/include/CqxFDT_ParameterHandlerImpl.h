// The parameter handler: the numbered parameters of one COM object and the
// four dual interfaces through which they are read and written.
//
// The work is ParameterHandlerBase's; this template binds it to its owner.
// The owner T derives from CqxFDT_ParameterHandlerImpl<T> and names the four
// interfaces in its interface map. It may hide these defaults:
//   IUnknown* GetParameterOwnerUnknown();     // controlling unknown (owner-side queries)
//   bool IsDtmParameterOwner() const;         // DTM instance rules
//   HRESULT WriteAuditRecord(BSTR description, BSTR head, BSTR oldText, BSTR newText);
//       // E_NOINTERFACE when there is no audit trail; texts are plain, the
//       // audit trail escapes them
//   HRESULT BroadcastActiveXProperty(LONG property, const VARIANT& value);
//       // E_NOINTERFACE when there is no page container
//   void OnPersistentParameterChanged();      // channel: NotifyChannelDataChanged(true),
//                                             // DTM: NotifyParametersChanged(1)
//   HRESULT BeginEndParameterUpdate(bool begin);  // DTM update bracket
//   void OnTraceMessage(BSTR text);
//   void ReportUploadProgress(ULONG done, ULONG count, BSTR text);
//   HRESULT GetOwnerDtmState(LONG* state);   // E_NOINTERFACE unless a DTM
//   HRESULT TranslateEnumerationList(ULONG id);
// and, for the DTM's change notification and documents:
//   void SetDataModified(bool), bool IsDataModified(), HRESULT GetOwnerSystemTag(BSTR*),
//   bool IsParameterUpdateOpen(), void SendModifiedNotice(BSTR tag), bool HasFrameEvents(),
//   HRESULT SaveChannelCollectionText(BSTR*), void SendChangeDocument(BSTR),
//   void SetChannelsModified(bool), void UnlockDataSet(), HRESULT GetDeviceTypeElement(BSTR*),
//   HRESULT GetChannelReferenceText(BSTR*), HRESULT LoadChannelCollectionText(BSTR),
//   HRESULT ToFdtVariantXml(const VARIANT&, BSTR*), HRESULT FromFdtVariantXml(IXMLDOMNode*, VARIANT*)
// These it may add; without them the handler goes on as the comment says:
//   HRESULT SendDtmEvent(const VARIANT& id, const VARIANT& value);  // DTM: to its own IqxFdtDtmEvents
//   HRESULT AskTransferStop(BSTR text, BSTR caption, long* answer);
//       // 6 stops a transfer after an error (without it: No)
//   HRESULT NotifyAllPages(const VARIANT& id, BSTR text, const VARIANT& value);
//       // a failed device transfer shown in every open page (not shown)
//   void ShowTransferProgress(std::wstring_view text, int percent, bool skippable);  // (not shown)
#pragma once

#include <windows.h>
#include <oleauto.h>

#include <algorithm>
#include <iterator>
#include <map>
#include <memory>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

// The toolkit parts that owners of the handler use beside it.
#include "../../platform/com/Bstr.h"
#include "../../platform/com/ComGuard.h"
#include "../../platform/com/ComPtr.h"
#include "../../platform/com/DispatchImpl.h"
#include "../../platform/com/Variant.h"
#include "../../platform/com/VariantChange.h"
#include "CFdtVariant.h"
#include "CParamCollection.h"
#include "CqxFDT_ParameterHandlerImplCore.h"
#include "ExpressionScan.h"
#include "ParameterDocument.h"
#include "ParameterExchange.h"
#include "ParameterHandlerBase.h"
#include "ParameterTransfer.h"
#include "StreamCodec.h"
#include "TextUtil.h"
#include "VariantConvert.h"
#include "XmlHelpers.h"
#include "qxFdtParameterHandler.h"

template <class T>
class CqxFDT_ParameterHandlerImpl : public paramhandler::ParameterHandlerBase {
public:
    // Owner defaults -----------------------------------------------------------
    IUnknown* GetParameterOwnerUnknown() { return static_cast<IqxFdtParameterHandler4*>(this); }
    bool IsDtmParameterOwner() const { return false; }
    HRESULT WriteAuditRecord(BSTR, BSTR, BSTR, BSTR) { return E_NOINTERFACE; }
    HRESULT BroadcastActiveXProperty(LONG, const VARIANT&) { return E_NOINTERFACE; }
    void OnPersistentParameterChanged() {}
    HRESULT BeginEndParameterUpdate(bool) { return S_OK; }
    void OnTraceMessage(BSTR) {}
    // Throttled as the transfers' progress and shown the same way.
    void ReportUploadProgress(ULONG done, ULONG count, BSTR text) { ReportTransferProgress(done, count, text); }
    // The DTM state when the owner is a DTM (relation kind 1).
    HRESULT GetOwnerDtmState(LONG*) { return E_NOINTERFACE; }
    HRESULT TranslateEnumerationList(ULONG) { return S_OK; }
    // The DTM's side of the change notification.
    void SetDataModified(bool) {}
    HRESULT GetOwnerSystemTag(BSTR*) { return E_NOINTERFACE; }
    bool IsParameterUpdateOpen() { return false; }
    void SendModifiedNotice(BSTR) {}
    bool HasFrameEvents() { return false; }
    HRESULT SaveChannelCollectionText(BSTR*) { return E_NOINTERFACE; }
    void SendChangeDocument(BSTR) {}
    void SetChannelsModified(bool) {}
    void UnlockDataSet() {}
    // The DTM parameter document's parts.
    bool IsDataModified() { return false; }
    HRESULT GetDeviceTypeElement(BSTR*) { return S_OK; }
    HRESULT GetChannelReferenceText(BSTR*) { return S_OK; }
    HRESULT LoadChannelCollectionText(BSTR) { return E_NOINTERFACE; }
    // fdt:Variant elements of exported values.
    HRESULT ToFdtVariantXml(const VARIANT& value, BSTR* xml) { return ToFdtVariantXmlDefault(value, xml); }
    HRESULT FromFdtVariantXml(IXMLDOMNode* element, VARIANT* value) {
        return FromFdtVariantXmlDefault(element, value);
    }

protected:
    CqxFDT_ParameterHandlerImpl() { BindOwner(ownerBinding_); }

private:
    // The owner's members as the handler asks for them: the owner's own where
    // it has them, else the defaults above.
    class OwnerBinding final : public paramhandler::HandlerOwner {
    public:
        explicit OwnerBinding(CqxFDT_ParameterHandlerImpl& handler) : handler_(handler) {}

        IUnknown* GetParameterOwnerUnknown() override { return Self().GetParameterOwnerUnknown(); }
        bool IsDtmParameterOwner() override { return Self().IsDtmParameterOwner(); }
        HRESULT WriteAuditRecord(BSTR description, BSTR head, BSTR oldText, BSTR newText) override {
            return Self().WriteAuditRecord(description, head, oldText, newText);
        }
        HRESULT BroadcastActiveXProperty(LONG property, const VARIANT& value) override {
            return Self().BroadcastActiveXProperty(property, value);
        }
        void OnPersistentParameterChanged() override { Self().OnPersistentParameterChanged(); }
        HRESULT BeginEndParameterUpdate(bool begin) override { return Self().BeginEndParameterUpdate(begin); }
        void OnTraceMessage(BSTR text) override { Self().OnTraceMessage(text); }
        void ReportUploadProgress(ULONG done, ULONG count, BSTR text) override {
            Self().ReportUploadProgress(done, count, text);
        }
        HRESULT GetOwnerDtmState(LONG* state) override { return Self().GetOwnerDtmState(state); }
        HRESULT TranslateEnumerationList(ULONG id) override { return Self().TranslateEnumerationList(id); }
        HRESULT SendDtmEvent(const VARIANT& id, const VARIANT& value) override {
            if constexpr (requires(T& t) { t.SendDtmEvent(id, value); })
                return Self().SendDtmEvent(id, value);
            else
                return E_NOINTERFACE;
        }
        HRESULT NotifyAllPages(const VARIANT& id, BSTR text, const VARIANT& value) override {
            if constexpr (requires(T& t) { t.NotifyAllPages(id, text, value); })
                return Self().NotifyAllPages(id, text, value);
            else
                return E_NOINTERFACE;
        }
        HRESULT AskTransferStop(BSTR text, BSTR caption, long* answer) override {
            if constexpr (requires(T& t) { t.AskTransferStop(text, caption, answer); })
                return Self().AskTransferStop(text, caption, answer);
            else
                return E_NOINTERFACE;
        }
        void ShowTransferProgress(std::wstring_view text, int percent, bool skippable) override {
            if constexpr (requires(T& t) { t.ShowTransferProgress(text, percent, skippable); })
                Self().ShowTransferProgress(text, percent, skippable);
        }
        void SetDataModified(bool modified) override { Self().SetDataModified(modified); }
        bool IsDataModified() override { return Self().IsDataModified(); }
        HRESULT GetOwnerSystemTag(BSTR* tag) override { return Self().GetOwnerSystemTag(tag); }
        bool IsParameterUpdateOpen() override { return Self().IsParameterUpdateOpen(); }
        void SendModifiedNotice(BSTR tag) override { Self().SendModifiedNotice(tag); }
        bool HasFrameEvents() override { return Self().HasFrameEvents(); }
        HRESULT SaveChannelCollectionText(BSTR* text) override { return Self().SaveChannelCollectionText(text); }
        void SendChangeDocument(BSTR document) override { Self().SendChangeDocument(document); }
        void SetChannelsModified(bool modified) override { Self().SetChannelsModified(modified); }
        void UnlockDataSet() override { Self().UnlockDataSet(); }
        HRESULT GetDeviceTypeElement(BSTR* text) override { return Self().GetDeviceTypeElement(text); }
        HRESULT GetChannelReferenceText(BSTR* text) override { return Self().GetChannelReferenceText(text); }
        HRESULT LoadChannelCollectionText(BSTR text) override { return Self().LoadChannelCollectionText(text); }
        HRESULT ToFdtVariantXml(const VARIANT& value, BSTR* xml) override { return Self().ToFdtVariantXml(value, xml); }
        HRESULT FromFdtVariantXml(IXMLDOMNode* element, VARIANT* value) override {
            return Self().FromFdtVariantXml(element, value);
        }

    private:
        T& Self() { return static_cast<T&>(handler_); }
        CqxFDT_ParameterHandlerImpl& handler_;
    };

    OwnerBinding ownerBinding_{*this};
};
