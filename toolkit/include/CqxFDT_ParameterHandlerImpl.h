// The parameter handler: the numbered parameters of one COM object and the
// four dual interfaces through which they are read and written.
//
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
//   HRESULT DeviceTransferEvent(ULONG id);   // DTM: its own event 9; E_NOINTERFACE otherwise
//   HRESULT AskTransferStop(bool download, long* answer);  // 6 stops a transfer after an error
//   HRESULT NotifyAllPages(const VARIANT& id, BSTR text, const VARIANT& value);
//       // a failed device transfer shown in every open page; E_NOINTERFACE without pages
// and, for the DTM's change notification and documents:
//   void SetDataModified(bool), bool IsDataModified(), HRESULT GetOwnerSystemTag(BSTR*),
//   bool IsParameterUpdateOpen(), void SendModifiedNotice(BSTR tag), bool HasFrameEvents(),
//   HRESULT SaveChannelCollectionText(BSTR*), void SendChangeDocument(BSTR),
//   void SetChannelsModified(bool), void UnlockDataSet(), HRESULT GetDeviceTypeElement(BSTR*),
//   HRESULT GetChannelReferenceText(BSTR*), HRESULT LoadChannelCollectionText(BSTR),
//   HRESULT ToFdtVariantXml(const VARIANT&, BSTR*), HRESULT FromFdtVariantXml(IXMLDOMNode*, VARIANT*)
#pragma once

#include <windows.h>
#include <oleauto.h>

#include <algorithm>
#include <iterator>
#include <map>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "../../platform/com/Bstr.h"
#include "ParameterTransfer.h"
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
#include "StreamCodec.h"
#include "XmlHelpers.h"
#include "TextUtil.h"
#include "VariantConvert.h"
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

template <class T>
class CqxFDT_ParameterHandlerImpl : public com::DispatchImpl<IqxFdtParameterHandler4>,
                                    public com::DispatchImpl<IqxFdtParameterInfo>,
                                    public com::DispatchImpl<IqxFdtParameterValidation>,
                                    public com::DispatchImpl<IqxFdtParametersImportExport> {
public:
    // IqxFdtParameterHandler4 ----------------------------------------------
    // A single read of a device parameter through the owner's
    // DeviceParameterAccess; the value arrives by OnDeviceTransferResult.
    // Other parameters need no read.
    STDMETHODIMP ReadDeviceParameter(VARIANT id, VARIANT_BOOL* ok) override {
        return WithId(id, [&](ULONG n) -> HRESULT {
            if (ok == nullptr || n == paramhandler::kInvalidId) return E_INVALIDARG;
            *ok = VARIANT_FALSE;
            ParInfo info;
            HRESULT hr = GetParameterFields(n, 0x4001, &info);
            if (FAILED(hr)) return hr;
            if (!IsDeviceParameter(info, 0x10)) return S_OK;
            com::ComPtr<DeviceParameterAccess> access;
            if (FAILED(OwnerInterface(access))) return E_FAIL;
            hr = RunParameterHook(n, 1);
            if (FAILED(hr)) return hr;
            hr = access->ReadParameter(UI4(n), ok);
            return FAILED(hr) ? hr : S_OK;
        });
    }
    // A single write: online, a writable device parameter of a DTM goes to
    // the device; every other write is a validated store (a device value
    // then waits for the next download, flag 0x2).
    STDMETHODIMP WriteDeviceParameter(VARIANT id, VARIANT value, VARIANT_BOOL* ok) override {
        return WithId(id, [&](ULONG n) -> HRESULT {
            if (ok == nullptr || n == paramhandler::kInvalidId) return E_INVALIDARG;
            *ok = VARIANT_FALSE;
            ParInfo info;
            HRESULT hr = GetParameterFields(n, 0x4001, &info);
            if (FAILED(hr)) return hr;
            const bool device = IsDeviceParameter(info, 0x20);
            if (device && OwnerOnline()) {
                com::ComPtr<DeviceParameterAccess> access;
                if (FAILED(OwnerInterface(access))) return E_FAIL;
                hr = access->WriteParameter(UI4(n), value, ok);
                if (FAILED(hr)) return hr;
                *ok = VARIANT_TRUE;
                return S_OK;
            }
            hr = ValidatedStore(n, value, device);
            if (FAILED(hr)) return hr;
            *ok = VARIANT_TRUE;
            return S_OK;
        });
    }

    STDMETHODIMP GetParameter(VARIANT id, VARIANT* value, BSTR* name, unsigned short* type, VARIANT* lower,
                              VARIANT* upper, VARIANT* defaultValue, VARIANT* flags) override {
        return WithId(id, [&](ULONG n) {
            DWORD word = 0;
            HRESULT hr = GetParameterDescription(n, value, name, type, lower, upper, defaultValue, &word);
            if (SUCCEEDED(hr) && flags != nullptr) PutUI4(flags, word);
            return hr;
        });
    }

    // The outcome of a device read or write, reported by the device side.
    STDMETHODIMP OnDeviceTransferResult(VARIANT_BOOL success, VARIANT id, VARIANT value, BSTR errorText) override {
        return com::ComGuard([&]() -> HRESULT {
            ULONG n = 0;
            HRESULT hr = paramhandler::ToUI4(id, &n);
            if (FAILED(hr)) return hr;
            T* owner = static_cast<T*>(this);
            if constexpr (requires { owner->DeviceTransferEvent(n); }) {
                hr = owner->DeviceTransferEvent(n);
                if (FAILED(hr) && hr != E_NOINTERFACE) return hr;
            }
            ParInfo info;
            hr = GetParameterFields(n, 0x4000, &info);
            if (FAILED(hr)) return hr;
            m_lastTransferSuccess = success != VARIANT_FALSE ? 1 : 0;
            m_lastTransferId = n;
            if (success != VARIANT_FALSE) {
                SysFreeString(m_lastErrorText);
                m_lastErrorText = nullptr;
                VariantClear(&m_lastTransferValue);
                hr = VariantCopy(&m_lastTransferValue, &value);
                if (FAILED(hr)) return hr;
                com::Variant bit(0x4000L);
                hr = static_cast<IqxFdtParameterInfo*>(this)->SetParameterAttribute(
                    UI4(n), bit, UI4(info.flags & ~(paramhandler::kFlagModified | paramhandler::kFlagDevice)));
                if (FAILED(hr)) return hr;
                return SetDeviceValue(n, value);
            }
            com::Bstr text = com::Bstr::CopyOf(errorText);
            SysFreeString(m_lastErrorText);
            m_lastErrorText = text.Detach();
            if constexpr (requires { owner->NotifyAllPages(id, errorText, value); }) {
                hr = owner->NotifyAllPages(id, m_lastErrorText, value);
                if (FAILED(hr) && hr != E_NOINTERFACE) return hr;
            }
            // Device texts reach the trace as they are, never as a format.
            if (m_lastErrorText != nullptr) owner->OnTraceMessage(m_lastErrorText);
            return S_OK;
        });
    }

    STDMETHODIMP GetParameterAddress(VARIANT id, VARIANT* address) override {
        if (address == nullptr) return E_INVALIDARG;
        return WithId(id, [&](ULONG n) {
            ParInfo info;
            HRESULT hr = GetParameterFields(n, 0x2, &info);
            if (FAILED(hr)) return hr;
            VariantInit(address);  // out: written, never read
            return VariantCopy(address, &info.address);
        });
    }

    STDMETHODIMP StoreParameterValue(VARIANT id, VARIANT* value, VARIANT* flags) override {
        return WithId(id, [&](ULONG n) {
            // A missing optional argument stands for a null pointer, which
            // the marshaler does not carry across apartments.
            auto given = [](const VARIANT* v) {
                return v != nullptr && !(v->vt == VT_ERROR && v->scode == DISP_E_PARAMNOTFOUND);
            };
            DWORD word = given(flags) ? flags->ulVal : 0;
            return StoreParameterValueCore(n, given(value) ? value : nullptr, given(flags) ? &word : nullptr);
        });
    }

    STDMETHODIMP GetParameterValue(VARIANT id, VARIANT* value) override {
        return WithId(id, [&](ULONG n) {
            if (value == nullptr || n == paramhandler::kInvalidId) return E_INVALIDARG;
            com::Variant current;
            HRESULT hr = GetStoredValue(n, &current);
            if (FAILED(hr)) return hr;
            VariantInit(value);  // out: written, never read
            return current.Detach(value);
        });
    }

    STDMETHODIMP SetParameterValue(VARIANT id, VARIANT value) override {
        return WithId(id, [&](ULONG n) {
            HRESULT hr = SetParameterValueCore(n, value, true);
            return FAILED(hr) ? hr : S_OK;
        });
    }

    STDMETHODIMP SetParameterAddress(VARIANT id, VARIANT address) override {
        return WithId(id, [&](ULONG n) {
            if (n == paramhandler::kInvalidId) return E_INVALIDARG;
            ParInfo info;
            info.address = address;
            HRESULT hr = SetParameterFields(n, 0x2, info);
            return FAILED(hr) ? hr : S_OK;
        });
    }

    STDMETHODIMP GetParameterClass(VARIANT id, VARIANT* parClass) override {
        if (parClass == nullptr) return E_POINTER;
        return WithId(id, [&](ULONG n) {
            ParInfo info;
            HRESULT hr = GetParameterFields(n, 0x1, &info);
            if (FAILED(hr)) return hr;
            PutUI4(parClass, info.parClass);
            return S_OK;
        });
    }

    STDMETHODIMP CanInitNew(VARIANT_BOOL* ok) override {
        if (ok == nullptr) return E_POINTER;
        *ok = VARIANT_TRUE;
        return S_OK;
    }
    STDMETHODIMP LoadParameters(IUnknown* stream, VARIANT_BOOL* ok) override {
        if (ok == nullptr) return E_INVALIDARG;
        *ok = VARIANT_TRUE;
        return com::ComGuard([&] {
            com::ComPtr<IStream> s;
            if (stream == nullptr || FAILED(stream->QueryInterface(IID_IStream, s.OutVoid())) || !s)
                return E_INVALIDARG;
            return LoadParameterBlock(s.get());
        });
    }
    STDMETHODIMP SaveParameters(IUnknown* stream, VARIANT_BOOL* ok) override {
        if (ok == nullptr) return E_INVALIDARG;
        *ok = VARIANT_TRUE;
        return com::ComGuard([&] {
            com::ComPtr<IStream> s;
            if (stream == nullptr || FAILED(stream->QueryInterface(IID_IStream, s.OutVoid())) || !s)
                return E_INVALIDARG;
            return SaveParameterBlock(s.get());
        });
    }
    STDMETHODIMP UploadParameters(BSTR, VARIANT_BOOL* ok) override { return RunTransfer(Direction::Upload, ok); }
    STDMETHODIMP DownloadParameters(BSTR, VARIANT_BOOL* ok) override {
        return RunTransfer(Direction::Download, ok);
    }

    STDMETHODIMP AbortTransfer(VARIANT_BOOL* ok) override {
        if (ok == nullptr) return E_INVALIDARG;
        m_abort = 1;
        m_transferWalk.Abort();
        *ok = VARIANT_TRUE;
        return S_OK;
    }
    // A transfer request was accepted: a cancel of an earlier one no longer counts.
    void AcceptTransfer() {
        m_abort = 0;
        m_transferWalk.Accept();
    }
    // The owner's upload of all parameters (a start of its own).
    HRESULT UploadAllParameters(VARIANT_BOOL* ok) { return RunTransfer(Direction::UploadAll, ok); }
    // The single read of a transfer through the owner's DeviceParameterReader,
    // with the hooks before and after; a parameter that is not a readable
    // device parameter needs none.
    STDMETHODIMP ReadParameterFromDevice(VARIANT id, VARIANT_BOOL* done) override {
        return WithId(id, [&](ULONG n) -> HRESULT {
            if (done == nullptr || n == paramhandler::kInvalidId) return E_INVALIDARG;
            *done = VARIANT_FALSE;
            ParInfo info;
            HRESULT hr = GetParameterFields(n, 0x4001, &info);
            if (FAILED(hr)) return hr;
            if (!IsDeviceParameter(info, 0x10)) return S_OK;
            com::ComPtr<DeviceParameterReader> reader;
            if (FAILED(OwnerInterface(reader))) return E_FAIL;
            hr = RunParameterHook(n, 1);
            if (SUCCEEDED(hr)) hr = reader->ReadParameter(UI4(n), done);
            if (SUCCEEDED(hr)) hr = RunParameterHook(n, 2);
            return FAILED(hr) ? hr : S_OK;
        });
    }
    // The single write of a transfer: online, a writable device parameter of
    // a DTM goes to the device with the hooks around; offline it is left for
    // a later download; any other parameter is a validated store.
    STDMETHODIMP WriteParameterToDevice(VARIANT id, VARIANT value, VARIANT_BOOL* done) override {
        return WithId(id, [&](ULONG n) -> HRESULT {
            if (done == nullptr || n == paramhandler::kInvalidId) return E_INVALIDARG;
            *done = VARIANT_FALSE;
            ParInfo info;
            HRESULT hr = GetParameterFields(n, 0x4001, &info);
            if (FAILED(hr)) return hr;
            if (IsDeviceParameter(info, 0x20)) {
                if (!OwnerOnline()) {
                    *done = VARIANT_TRUE;
                    return S_OK;
                }
                com::ComPtr<DeviceParameterReader> reader;
                if (FAILED(OwnerInterface(reader))) return E_FAIL;
                hr = RunParameterHook(n, 3);
                if (SUCCEEDED(hr)) hr = reader->WriteParameter(UI4(n), value, done);
                if (SUCCEEDED(hr)) hr = RunParameterHook(n, 4);
                if (FAILED(hr)) return hr;
                *done = VARIANT_TRUE;
                return S_OK;
            }
            hr = ValidatedStore(n, value, false);
            if (FAILED(hr)) return hr;
            *done = VARIANT_TRUE;
            return S_OK;
        });
    }

    // Stores a value that came from the device: converted to the parameter's
    // type, shown to the pages (9997), then the parameter's expressions.
    HRESULT SetDeviceValue(ULONG id, const VARIANT& value) {
        if (id == paramhandler::kInvalidId) return E_INVALIDARG;
        return com::ComGuard([&]() -> HRESULT {
            ParInfo info;
            HRESULT hr = GetParameterFields(id, 0x10, &info);
            if (FAILED(hr)) return hr;
            com::Variant converted;
            VARIANT source = value;
            hr = ChangeVariantType(&converted, &source, info.valueType, LOCALE_USER_DEFAULT, 0);
            if (FAILED(hr)) return hr;
            ParInfo update;
            update.deviceValue = converted;
            hr = SetParameterFields(id, 0x200000, update);
            if (FAILED(hr)) return hr;
            com::Variant pair;
            hr = paramhandler::PackIdAndValue(id, converted, &pair);
            if (FAILED(hr)) return hr;
            hr = static_cast<T*>(this)->BroadcastActiveXProperty(kPropertyDeviceValue, pair);
            if (FAILED(hr) && hr != E_NOINTERFACE) return hr;
            hr = ParseParameterExpressions(id, 3);
            return FAILED(hr) ? hr : S_OK;
        });
    }
    static constexpr LONG kPropertyDeviceValue = 9997;

    // The last device transfer's outcome (OnDeviceTransferResult).
    bool LastTransferSucceeded() const { return m_lastTransferSuccess != 0; }
    ULONG LastTransferId() const { return m_lastTransferId; }
    const VARIANT& LastTransferValue() const { return m_lastTransferValue; }
    BSTR LastTransferError() const { return m_lastErrorText; }

    // IqxFdtParameterInfo ----------------------------------------------------
    STDMETHODIMP GetParameterCount(VARIANT* count) override {
        if (count == nullptr) return E_POINTER;
        DWORD n = 0;
        HRESULT hr = GetParameterCountV(&n);
        if (FAILED(hr)) return hr;
        PutUI4(count, n);
        return S_OK;
    }

    STDMETHODIMP GetParameterIdByIndex(VARIANT index, VARIANT* id) override {
        if (id == nullptr) return E_POINTER;
        return WithId(index, [&](ULONG i) {
            DWORD n = 0;
            HRESULT hr = GetParameterIdByIndex(i, &n);
            if (FAILED(hr)) return hr;
            PutUI4(id, n);
            return S_OK;
        });
    }

    STDMETHODIMP GetParameterAttribute(VARIANT id, VARIANT attribute, VARIANT* value) override {
        if (value == nullptr) return E_INVALIDARG;
        return com::ComGuard([&] {
            if (attribute.vt == VT_BSTR) return GetPrivateProperty(id, attribute.bstrVal, value);
            ULONG n = 0, bit = 0;
            HRESULT hr = ToIdAndBit(id, attribute, &n, &bit);
            if (FAILED(hr)) return hr;
            ParInfo info;
            hr = GetParameterFields(n, bit, &info);
            if (FAILED(hr)) return hr;
            com::Variant out;
            switch (bit) {
            case 0x1: out = com::Variant(static_cast<unsigned long>(info.parClass)); break;
            case 0x8: out = com::Variant(static_cast<unsigned long>(info.nameResId)); break;
            case 0x400: out = com::Variant(static_cast<unsigned long>(info.accessLevel)); break;
            case 0x800: out = com::Variant(static_cast<unsigned long>(info.secondLevel)); break;
            case 0x2000: out = com::Variant(static_cast<unsigned long>(info.optionWord)); break;
            case 0x4000: out = com::Variant(static_cast<unsigned long>(info.flags)); break;
            case 0x200:
                out.vt = VT_BOOL;
                out.boolVal = static_cast<VARIANT_BOOL>(info.persistent & 0xFFFF);
                break;
            case 0x10: out = com::Variant(static_cast<unsigned short>(info.valueType)); break;
            case 0x20000: out = com::Variant(static_cast<unsigned short>(info.checkKind)); break;
            case 0x4: out = TextOf(info.name); break;
            case 0x1000: out = TextOf(info.unit); break;
            case 0x8000: out = TextOf(info.description); break;
            case 0x100000: out = TextOf(info.label); break;
            default: {
                VARIANT* field = VariantField(info, bit);
                if (field == nullptr) return E_FAIL;
                out.Attach(field);
                break;
            }
            }
            VariantClear(value);
            return out.Detach(value);
        });
    }

    STDMETHODIMP SetParameterAttribute(VARIANT id, VARIANT attribute, VARIANT value) override {
        return com::ComGuard([&] {
            if (attribute.vt == VT_BSTR) return SetPrivateProperty(id, attribute.bstrVal, value);
            ULONG n = 0, bit = 0;
            HRESULT hr = ToIdAndBit(id, attribute, &n, &bit);
            if (FAILED(hr)) return hr;
            ParInfo info;
            // The caller passes the field's type; other types are refused.
            auto word = [&](ULONG& field) {
                if (value.vt != VT_UI4 && value.vt != VT_I4) return false;
                field = value.ulVal;
                return true;
            };
            auto text = [&](com::Bstr& field) {
                if (value.vt != VT_BSTR) return false;
                field = com::Bstr::CopyOf(value.bstrVal);
                return true;
            };
            bool fits = true;
            switch (bit) {
            case 0x1: fits = word(info.parClass); break;
            case 0x8: fits = word(info.nameResId); break;
            case 0x400: fits = word(info.accessLevel); break;
            case 0x800: fits = word(info.secondLevel); break;
            case 0x2000: fits = word(info.optionWord); break;
            case 0x4000: fits = word(info.flags); break;
            case 0x200:
                fits = value.vt == VT_BOOL || value.vt == VT_I2 || value.vt == VT_UI2;
                info.persistent = static_cast<LONG>(value.iVal);
                break;
            case 0x10:
            case 0x20000:
                fits = value.vt == VT_UI2 || value.vt == VT_I2;
                info.valueType = value.uiVal;
                info.checkKind = value.uiVal;
                break;
            case 0x4: fits = text(info.name); break;
            case 0x1000: fits = text(info.unit); break;
            case 0x8000: fits = text(info.description); break;
            case 0x100000: fits = text(info.label); break;
            default: {
                VARIANT* field = VariantField(info, bit);
                if (field == nullptr) return E_FAIL;
                hr = VariantCopy(field, &value);
                if (FAILED(hr)) return hr;
                break;
            }
            }
            if (!fits) return E_INVALIDARG;
            hr = SetParameterFields(n, bit, info);
            return FAILED(hr) ? hr : S_OK;
        });
    }

    // IqxFdtParameterValidation ---------------------------------------------
    STDMETHODIMP ValidateParameter(VARIANT id, VARIANT value, long* status) override {
        if (status == nullptr) return E_INVALIDARG;
        *status = paramhandler::kFlagNotChecked;
        return WithId(id, [&](ULONG n) {
            ParInfo info;
            HRESULT hr = GetParInfo(n, &info);
            if (FAILED(hr)) return hr;
            LONG s = 0;
            hr = paramhandler::ValidateValue(info, value, &s);
            *status = s;
            return hr;
        });
    }

    STDMETHODIMP SetValidatedParameterValue(VARIANT id, VARIANT value, VARIANT_BOOL* ok) override {
        return WithId(id, [&](ULONG n) {
            if (ok == nullptr) return E_INVALIDARG;
            *ok = VARIANT_FALSE;
            long status = 0;
            HRESULT hr = static_cast<IqxFdtParameterValidation*>(this)->ValidateParameter(id, value, &status);
            if (FAILED(hr)) return hr;
            if (status & paramhandler::kFlagNotChecked) {
                *ok = VARIANT_TRUE;
                return S_OK;
            }
            // The value first: a failing store must not leave the old value
            // flagged by the new status.
            hr = SetParameterValueCore(n, value, true);
            if (FAILED(hr)) return hr;
            ParInfo info;
            info.flags = static_cast<ULONG>(status);
            // Keep the change mark that the store just set.
            ParInfo now;
            if (SUCCEEDED(GetParameterFields(n, 0x4000, &now))) info.flags |= now.flags & paramhandler::kFlagChanged;
            hr = SetParameterFields(n, 0x4000, info);
            if (FAILED(hr)) return hr;
            *ok = VARIANT_TRUE;
            return S_OK;
        });
    }

    // IqxFdtParametersImportExport ------------------------------------------
    STDMETHODIMP ExportParameters(BSTR* document) override {
        return com::ComGuard([&] { return ExportParameterDocument(nullptr, false, true, document); });
    }
    STDMETHODIMP ImportParameters(BSTR document) override {
        return com::ComGuard([&] { return ImportParameterDocument(document, nullptr); });
    }

    // The PARAMETERS document of the parameters that pass the filters; a null
    // document when none does. A failing entry fails the call.
    HRESULT ExportParameterDocument(BSTR progress, bool onlyPersistent, bool onlyChanged, BSTR* document) {
        if (document == nullptr) return E_POINTER;
        m_transferWalk.ResetProgress();
        return com::ComGuard([&] {
            DWORD count = 0;
            HRESULT hr = CountParameters(&count);
            if (FAILED(hr)) return hr;
            T* owner = static_cast<T*>(this);
            std::wstring entries;
            for (ULONG i = 0; i < count; ++i) {
                ParInfo info;
                hr = GetParInfoByIndex(i, &info);
                if (FAILED(hr)) return hr;
                if (progress != nullptr) owner->ReportUploadProgress(i, count, progress);
                if (onlyPersistent && info.persistent == 0) continue;
                if (onlyChanged && (info.flags & paramhandler::kFlagChanged) == 0) continue;
                com::Bstr type, value;
                hr = paramhandler::VarTypeToName(info.value.vt, type.Out());
                if (SUCCEEDED(hr)) hr = paramhandler::VariantToText(info.value, value.Out());
                if (FAILED(hr)) return hr;
                paramdoc::AppendEntry(entries, info.id, info.name.View(), type.View(), value.View());
            }
            if (progress != nullptr) owner->ReportUploadProgress(0, count, com::Bstr(L""));
            *document = nullptr;
            if (entries.empty()) return S_OK;
            *document = com::Bstr(std::wstring_view(paramdoc::Document(entries))).Detach();
            return S_OK;
        });
    }

    // Reads the values of the defined parameters from a PARAMETERS document;
    // entries of another type, with unconvertible or invalid values are
    // skipped. A document with a type declaration is refused (E_FAIL). When
    // a persistent value changed and markChanged is set, the owner is told
    // that its data changed, so that the import is saved.
    HRESULT ImportParameterDocument(BSTR document, BSTR progress, bool markChanged = true) {
        if (document == nullptr) return E_POINTER;
        m_transferWalk.ResetProgress();
        return com::ComGuard([&] {
            com::ComPtr<IXMLDOMDocument2> doc;
            VARIANT_BOOL parsed = VARIANT_FALSE;
            HRESULT hr = LoadPlainXMLDocument(document, doc.Out(), &parsed);
            if (FAILED(hr)) return hr;
            if (parsed != VARIANT_TRUE || !doc) return E_FAIL;
            com::ComPtr<IXMLDOMDocumentType> doctype;
            doc->get_doctype(doctype.Out());
            if (doctype) return E_FAIL;
            // The first entry of each id text, selected once.
            std::map<std::wstring, com::ComPtr<IXMLDOMNode>> entries;
            com::ComPtr<IXMLDOMNodeList> list;
            hr = doc->selectNodes(com::Bstr(L"PARAMETERS/Parameter"), list.Out());
            if (FAILED(hr)) return hr;
            for (com::ComPtr<IXMLDOMNode> node; list && list->nextNode(node.Out()) == S_OK && node;) {
                com::Bstr idText;
                if (GetXMLNodeString(idText.Out(), node.get(), L"@id") == S_OK)
                    entries.emplace(std::wstring(idText.View()), node);
            }
            DWORD count = 0;
            hr = CountParameters(&count);
            if (FAILED(hr)) return hr;
            T* owner = static_cast<T*>(this);
            bool changed = false;
            for (ULONG i = 0; i < count; ++i) {
                ParInfo info;
                hr = GetParInfoByIndex(i, &info);
                if (FAILED(hr)) return hr;
                auto found = entries.find(std::to_wstring(info.id));
                if (found != entries.end() && ImportEntry(found->second.get(), info) == S_OK) {
                    if (info.persistent != 0) changed = true;
                }
                if (progress != nullptr) owner->ReportUploadProgress(i, count, progress);
            }
            if (progress != nullptr) owner->ReportUploadProgress(0, count, com::Bstr(L""));
            if (changed && markChanged) owner->OnPersistentParameterChanged();
            return S_OK;
        });
    }

    // Handler operations -----------------------------------------------------
    virtual HRESULT GetParameterDescription(ULONG id, VARIANT* value, BSTR* name, VARTYPE* type, VARIANT* lower,
                                            VARIANT* upper, VARIANT* defaultValue, DWORD* flags) {
        if (id == paramhandler::kInvalidId) return E_INVALIDARG;
        return com::ComGuard([&] {
            ParInfo info;
            HRESULT hr = GetParameterFields(id, paramhandler::kAllFields, &info);
            if (FAILED(hr)) return hr;
            HRESULT result = S_OK;
            // The values are out-parameters: written, never read.
            if (value != nullptr) {
                VariantInit(value);
                result = VariantCopy(value, &info.value);
            }
            if (name != nullptr) *name = com::Bstr::Copy(info.name);
            if (type != nullptr) *type = info.valueType;
            for (auto [out, in] : {std::pair{lower, &info.lowerLimit}, std::pair{upper, &info.upperLimit},
                                   std::pair{defaultValue, &info.defaultValue}}) {
                if (out == nullptr) continue;
                VariantInit(out);
                HRESULT c = VariantCopy(out, in);
                if (c != S_OK) result = c;
            }
            if (flags != nullptr) *flags = info.flags;
            return result;
        });
    }

    virtual HRESULT StoreParameterValueCore(ULONG id, const VARIANT* value, const DWORD* flags) {
        if (id == paramhandler::kInvalidId) return E_INVALIDARG;
        return com::ComGuard([&] {
            ParInfo info;
            HRESULT hr = GetParameterFields(id, 0x10, &info);
            if (FAILED(hr)) return hr;
            ULONG mask = 0;
            if (value != nullptr) {
                com::Variant copy(*value);
                hr = VariantChangeType(&copy, &copy, 0, info.valueType);
                if (FAILED(hr)) return hr;
                if (!FitsDataSet(copy)) return E_INVALIDARG;
                info.value = std::move(copy);
                mask |= 0x80;
            }
            if (flags != nullptr) {
                info.flags = *flags;
                mask |= 0x4000;
            }
            hr = SetParameterFields(id, mask, info);
            return FAILED(hr) ? hr : S_OK;
        });
    }

    virtual HRESULT GetParameterCountV(DWORD* count) { return CountParameters(count); }

    virtual HRESULT GetParameterIdByIndex(ULONG index, DWORD* id) {
        if (id == nullptr) return E_POINTER;
        ParInfo info;
        HRESULT hr = GetParInfoByIndex(index, &info);
        if (FAILED(hr)) return hr;
        *id = info.id;
        return S_OK;
    }

    virtual HRESULT SetParameterValueQuiet(ULONG id, VARIANT value) {
        HRESULT hr = SetParameterValueCore(id, value, false);
        return FAILED(hr) ? hr : S_OK;
    }

    // Exchange with the frame (DTM instance) -----------------------------------
    // The export text: the declaration line, then the persistent parameters.
    HRESULT BuildExportDocument(BSTR* text) {
        if (text == nullptr) return E_POINTER;
        *text = nullptr;
        return com::ComGuard([&] {
            com::Bstr document;
            HRESULT hr = ExportParameterDocument(com::Bstr(L"Export"), true, false, document.Out());
            if (FAILED(hr)) return hr;
            std::wstring t = paramdoc::kDeclarationLine;
            t.append(document.View());
            *text = com::Bstr(std::wstring_view(t)).Detach();
            return S_OK;
        });
    }
    HRESULT ImportDocumentText(BSTR text) { return ImportParameterDocument(text, com::Bstr(L"Import")); }

    // The body of SetStorageState: 1 marks the data modified and tells the
    // frame; 0 (saved) sends the changed persistent parameters and the channel
    // collection to the frame, then clears the change marks and unlocks.
    HRESULT NotifyParametersChanged(ULONG state) {
        T* owner = static_cast<T*>(this);
        LONG dtmState = 0;
        HRESULT hr = owner->GetOwnerDtmState(&dtmState);
        if (FAILED(hr)) return hr;
        if (dtmState < 8 || dtmState > 12) return S_OK;
        owner->SetDataModified(state == 1);
        com::Bstr tag;
        if (FAILED(owner->GetOwnerSystemTag(tag.Out()))) return S_FALSE;
        if (state == 1) {
            if (!owner->IsParameterUpdateOpen()) owner->SendModifiedNotice(tag);
            return S_OK;
        }
        if (owner->HasFrameEvents() && owner->IsDtmParameterOwner()) {
            com::ComGuard([&] {
                com::Bstr parameters, channels;
                HRESULT last = ExportParameterDocument(nullptr, true, true, parameters.Out());
                HRESULT c = owner->SaveChannelCollectionText(channels.Out());
                if (c != E_NOINTERFACE) last = c;
                com::Bstr document;
                if (SUCCEEDED(last) &&
                    paramexchange::BuildChangeDocument(parameters, channels, document.Out()) == S_OK)
                    owner->SendChangeDocument(document);
                return S_OK;
            });
        }
        if (state == 0) {
            DWORD count = 0;
            if (FAILED(CountParameters(&count))) return S_FALSE;
            std::vector<ULONG> marked;
            for (auto& [id, info] : m_params.m_map)
                if (info.flags & paramhandler::kFlagChanged) marked.push_back(id);
            for (ULONG id : marked) {
                com::Variant flags;
                auto* info = static_cast<IqxFdtParameterInfo*>(this);
                if (SUCCEEDED(info->GetParameterAttribute(UI4(id), UI4(0x4000), &flags)) && flags.vt == VT_UI4)
                    info->SetParameterAttribute(UI4(id), UI4(0x4000), UI4(flags.ulVal & ~paramhandler::kFlagChanged));
            }
            owner->SetChannelsModified(false);
            owner->UnlockDataSet();
        }
        return S_OK;
    }

    // DTM parameter document -------------------------------------------------------
    // The document of GetParameters (without its state check): storage and
    // data-set states, device type, tag, channel references and the exported
    // variables.
    HRESULT BuildDtmParameterDocument(BSTR* result) {
        if (result == nullptr) return E_INVALIDARG;
        return com::ComGuard([&] {
            T* owner = static_cast<T*>(this);
            com::Bstr references, extra;
            com::ComPtr<DocumentFragmentProvider> fragments;
            com::ComPtr<OwnerDocumentExtension> extension;
            HRESULT hr;
            if (SUCCEEDED(OwnerInterface(fragments))) {
                com::Bstr more;
                hr = fragments->GetReferences(references.Out(), more.Out());
                if (FAILED(hr)) return hr;
                extra = std::move(more);
            } else {
                hr = owner->GetChannelReferenceText(references.Out());
                if (FAILED(hr)) return hr;
            }
            com::Bstr content;
            if (SUCCEEDED(OwnerInterface(extension))) {
                hr = extension->GetContentFragment(content.Out());
                if (FAILED(hr)) return hr;
            }
            std::wstring refs(references.View()), further(content.View());
            if (refs.empty()) refs = L" ";
            if (further.empty()) further = L" ";
            further.append(extra.View());

            com::Variant tag;
            hr = GetParameterValue(UI4(1), &tag);
            if (FAILED(hr)) return hr;
            if (tag.vt != VT_BSTR) return E_INVALIDARG;
            std::wstring escapedTag = paramdoc::EscapeAttribute(std::wstring_view(tag.bstrVal, SysStringLen(tag.bstrVal)));
            if (escapedTag.empty()) escapedTag = L" ";
            static const wchar_t* const setStates[] = {L"default", L"validModified", L"invalidModified",
                                                       L"allDataLoaded"};
            if (m_dataSetState > 3) return E_FAIL;
            com::Bstr deviceType;
            owner->GetDeviceTypeElement(deviceType.Out());

            std::wstring text = L"<?xml version=\"1.0\"?> <FDT xmlns\t\t\t\t=\"x-schema:DTMParameterSchema.xml\" "
                                L"\txmlns:fdt\t\t\t=\"x-schema:FDTDataTypesSchema.xml\" \tfdt:storageState\t=\"";
            text += owner->IsDataModified() ? L"transient" : L"persistent";
            text += L"\" \tfdt:dataSetState\t=\"";
            text += setStates[m_dataSetState];
            text += L"\"> \t";
            text.append(deviceType.View());
            text += L" \t<DtmDevice fdt:tag=\"";
            text += escapedTag;
            text += L"\"> \t";
            text += refs;
            text += L"\t";
            text += further;
            text += L"\t</DtmDevice> </FDT> ";

            *result = nullptr;
            com::ComPtr<IXMLDOMDocument2> doc;
            VARIANT_BOOL parsed = VARIANT_FALSE;
            hr = LoadPlainXMLDocument(text.c_str(), doc.Out(), &parsed);
            if (FAILED(hr)) return hr;
            if (parsed != VARIANT_TRUE) {
                *result = com::Bstr(std::wstring_view(text)).Detach();
                return S_OK;
            }
            static constexpr wchar_t kParameterNs[] = L"x-schema:DTMParameterSchema.xml";
            static constexpr wchar_t kTypesNs[] = L"x-schema:FDTDataTypesSchema.xml";
            com::ComPtr<IXMLDOMNode> exported, top;
            hr = CreateXMLElementByXPath(doc.get(), L"FDT/DtmDevice", L"ExportedVariables", kParameterNs,
                                         exported.Out());
            if (SUCCEEDED(hr)) hr = CreateXMLElement(doc.get(), exported.get(), L"fdt:DtmVariables", kTypesNs, top.Out());
            if (SUCCEEDED(hr)) hr = SetXMLAttribute(doc.get(), top.get(), L"name", com::Variant(L"ExportedVariables"));
            if (FAILED(hr)) return hr;
            DWORD count = 0;
            hr = CountParameters(&count);
            if (FAILED(hr)) return hr;
            int added = 0;
            for (ULONG i = 0; i < count; ++i) {
                ParInfo info;
                if (FAILED(GetParInfoByIndex(i, &info))) continue;
                if ((info.optionWord & 0x3) == 0 || (info.flags & 0x10) == 0) continue;
                if (SUCCEEDED(AddDtmVariable(doc.get(), top.get(), info))) ++added;
            }
            if (added == 0) {
                *result = com::Bstr(std::wstring_view(text)).Detach();
                return S_OK;
            }
            return doc->get_xml(result);
        });
    }

    // The variable under its chain of groups named by the unit text's parts;
    // groups are found by comparing names in code.
    HRESULT AddDtmVariable(IXMLDOMDocument2* doc, IXMLDOMNode* parent, const ParInfo& info) {
        if (doc == nullptr || parent == nullptr) return E_POINTER;
        static constexpr wchar_t kTypesNs[] = L"x-schema:FDTDataTypesSchema.xml";
        com::ComPtr<IXMLDOMNode> group(parent);
        std::wstring_view rest = info.unit.View();
        while (!rest.empty()) {
            size_t cut = rest.find_first_of(L" .,:;/");
            std::wstring part(rest.substr(0, cut));
            rest = cut == std::wstring_view::npos ? std::wstring_view() : rest.substr(cut + 1);
            if (part.empty()) continue;  // two separators in a row name no group
            com::ComPtr<IXMLDOMNode> found;
            HRESULT hr = FindXMLNodeByAttribute(group.get(), L"fdt:DtmVariables", L"name", part.c_str(), found.Out());
            if (FAILED(hr)) return hr;
            if (!found) {
                hr = CreateXMLElement(doc, group.get(), L"fdt:DtmVariables", kTypesNs, found.Out());
                if (SUCCEEDED(hr)) hr = SetXMLAttribute(doc, found.get(), L"name", com::Variant(part.c_str()));
                if (FAILED(hr)) return hr;
            }
            group = std::move(found);
        }
        com::ComPtr<IXMLDOMNode> variable, value;
        HRESULT hr = CreateXMLElement(doc, group.get(), L"fdt:DtmVariable", kTypesNs, variable.Out());
        if (SUCCEEDED(hr)) hr = SetXMLAttribute(doc, variable.get(), L"name", TextOf(info.label));
        if (FAILED(hr)) return hr;
        if (info.name.Length() != 0) SetXMLAttribute(doc, variable.get(), L"descriptor", TextOf(info.name));
        hr = CreateXMLElement(doc, variable.get(), L"fdt:Value", kTypesNs, value.Out());
        if (FAILED(hr)) return hr;
        const bool device = info.parClass == 1;
        const wchar_t* read = device ? ((info.flags & 0x10) ? L"1" : L"0") : L"1";
        const wchar_t* write = (info.flags & (device ? 0x20 : 0x1)) ? L"1" : L"0";
        hr = SetXMLAttribute(doc, value.get(), L"readAccess", com::Variant(read));
        if (SUCCEEDED(hr)) hr = SetXMLAttribute(doc, value.get(), L"writeAccess", com::Variant(write));
        if (FAILED(hr)) return hr;
        switch (info.optionWord & 0x3) {
        case 1: {
            com::Variant text;
            VARIANT source = info.value;
            hr = ChangeVariantType(&text, &source, VT_BSTR, LOCALE_USER_DEFAULT, 0);
            if (FAILED(hr)) return hr;
            if (text.vt != VT_BSTR) return E_FAIL;
            com::ComPtr<IXMLDOMNode> display;
            hr = CreateXMLElement(doc, value.get(), L"fdt:Display", kTypesNs, display.Out());
            if (FAILED(hr)) return hr;
            return SetXMLAttribute(doc, display.get(), L"string", text);
        }
        case 2: {
            com::Bstr xml;
            hr = static_cast<T*>(this)->ToFdtVariantXml(info.value, xml.Out());
            if (FAILED(hr)) return hr;
            AppendXMLDocumentNode(doc, value.get(), xml, kTypesNs, nullptr);
            return S_OK;
        }
        default: return E_FAIL;
        }
    }

    // The exported variables of an FDT parameter document, all or nothing
    // (only the tag is set before the check); variables are matched to
    // parameters by comparing labels in code.
    HRESULT ImportDtmVariables(IXMLDOMDocument2* document) {
        if (document == nullptr) return E_POINTER;
        return com::ComGuard([&] {
            com::ComPtr<IqxFdtParameterHandler4> handler;
            if (FAILED(OwnerInterface(handler))) return E_NOINTERFACE;
            com::Bstr tag;
            HRESULT hr = GetXMLNodeString(tag.Out(), document, L"FDT/DtmDevice/@fdt:tag");
            if (FAILED(hr)) return hr;
            if (hr != S_OK) return E_FAIL;
            com::Variant tagValue;
            tagValue.vt = VT_BSTR;
            tagValue.bstrVal = tag.Detach();
            hr = handler->SetParameterValue(com::Variant(1L), tagValue);
            if (FAILED(hr)) return hr;
            com::ComPtr<OwnerDocumentExtension> extension;
            if (SUCCEEDED(OwnerInterface(extension))) {
                com::Bstr xml;
                document->get_xml(xml.Out());
                VARIANT_BOOL ok = VARIANT_FALSE;
                hr = extension->CheckImportDocument(xml, &ok);
                if (FAILED(hr)) return hr;
                if (ok == VARIANT_FALSE) return E_FAIL;
            }
            com::ComPtr<IXMLDOMNodeList> list;
            if (FAILED(document->selectNodes(
                    com::Bstr(L"FDT/DtmDevice/ExportedVariables/fdt:DtmVariables//fdt:DtmVariable"), list.Out())) ||
                !list)
                return S_OK;
            LONG variables = 0;
            list->get_length(&variables);
            if (variables == 0) return S_OK;
            std::map<std::wstring, com::ComPtr<IXMLDOMNode>> byName;
            for (com::ComPtr<IXMLDOMNode> node; list->nextNode(node.Out()) == S_OK && node;) {
                com::Bstr name;
                if (GetXMLNodeString(name.Out(), node.get(), L"@name") == S_OK)
                    byName.emplace(std::wstring(name.View()), node);
            }
            com::ComPtr<IqxFdtParameterValidation> validation;
            OwnerInterface(validation);
            DWORD count = 0;
            hr = CountParameters(&count);
            if (FAILED(hr)) return hr;
            std::vector<std::pair<ULONG, com::Variant>> noted;
            for (ULONG i = 0; i < count; ++i) {
                ParInfo info;
                if (FAILED(GetParInfoByIndex(i, &info))) continue;
                const ULONG mode = info.optionWord & 0x3;
                if (mode != 1 && mode != 2) continue;
                if ((info.flags & (info.parClass == 1 ? 0x20 : 0x1)) == 0) continue;
                auto found = byName.find(std::wstring(info.label.View()));
                if (found == byName.end()) continue;
                com::Variant value;
                if (mode == 1) {
                    if (FAILED(GetXMLNodeValue(found->second.get(), L"fdt:Value/fdt:Display/@string", &value,
                                               info.valueType)))
                        continue;
                } else {
                    com::ComPtr<IXMLDOMNode> variant;
                    found->second->selectSingleNode(com::Bstr(L"fdt:Value/fdt:Variant"), variant.Out());
                    if (!variant || FAILED(static_cast<T*>(this)->FromFdtVariantXml(variant.get(), &value))) continue;
                }
                if (validation) {
                    LONG status = 0;
                    if (SUCCEEDED(validation->ValidateParameter(UI4(info.id), value, &status)) &&
                        (status & paramhandler::kFlagInvalid))
                        return E_FAIL;
                }
                noted.emplace_back(info.id, std::move(value));
            }
            if (static_cast<LONG>(noted.size()) != variables) return E_FAIL;
            for (auto& [id, value] : noted) {
                hr = handler->SetParameterValue(UI4(id), value);
                if (FAILED(hr)) return hr;
            }
            return S_OK;
        });
    }

    // A change document of another instance of the data set: its PARAMETERS
    // and its channel collection are taken over (without a change mark).
    HRESULT OnParameterChangedDocument(BSTR document) {
        return com::ComGuard([&] {
            com::ComPtr<IXMLDOMDocument2> doc;
            VARIANT_BOOL parsed = VARIANT_FALSE;
            HRESULT hr = LoadPlainXMLDocument(document, doc.Out(), &parsed);
            if (FAILED(hr)) return hr;
            if (parsed != VARIANT_TRUE || !doc) return S_FALSE;
            com::ComPtr<IXMLDOMDocumentType> doctype;
            doc->get_doctype(doctype.Out());
            if (doctype) return S_FALSE;
            com::ComPtr<IXMLDOMNode> parameters, channels;
            if (FAILED(doc->selectSingleNode(com::Bstr(L"OnParameterChangedDocument/PARAMETERS"), parameters.Out())))
                return S_FALSE;
            if (parameters) {
                com::Bstr xml;
                if (FAILED(parameters->get_xml(xml.Out())) || FAILED(ImportParameterDocument(xml, nullptr, false)))
                    return S_FALSE;
            }
            if (FAILED(doc->selectSingleNode(com::Bstr(L"OnParameterChangedDocument/ChannelCollection"),
                                             channels.Out())))
                return S_FALSE;
            if (channels) {
                com::Bstr xml;
                if (FAILED(channels->get_xml(xml.Out()))) return S_FALSE;
                hr = static_cast<T*>(this)->LoadChannelCollectionText(xml);
                if (FAILED(hr) && hr != E_NOINTERFACE) return S_FALSE;
            }
            return S_OK;
        });
    }

    // Parameter lists and events (owner-side store and partner) ----------------
    HRESULT BuildDownloadList(VARIANT* list) { return BuildList(list, L"DownloadList", 0x20); }
    HRESULT BuildUploadList(VARIANT* list) { return BuildList(list, L"UploadList", 0x10); }

    static HRESULT MakeParameterIdArray(ULONG id, VARIANT* out) {
        if (out == nullptr) return E_INVALIDARG;
        SAFEARRAY* array = SafeArrayCreateVector(VT_VARIANT, 0, 1);
        if (array == nullptr) return E_POINTER;
        LONG index = 0;
        com::Variant element(static_cast<unsigned long>(id));
        HRESULT hr = SafeArrayPutElement(array, &index, &element);
        if (FAILED(hr)) {
            SafeArrayDestroy(array);
            return hr;
        }
        VariantClear(out);
        out->vt = VT_ARRAY | VT_VARIANT;
        out->parray = array;
        return S_OK;
    }

    HRESULT DownloadParameterList(VARIANT list, VARIANT_BOOL* done) { return TransferList(list, done, false); }
    HRESULT UploadParameterList(VARIANT list, VARIANT_BOOL* done) { return TransferList(list, done, true); }

    HRESULT NotifyParameterEvent(VARIANT id, ULONG code) {
        return com::ComGuard([&] {
            com::ComPtr<IqxFdtParameterHandler4> handler;
            com::ComPtr<DeviceParameterAccess> access;
            if (FAILED(OwnerInterface(handler)) || FAILED(OwnerInterface(access))) return E_POINTER;
            ParameterSubscription entry;
            HRESULT hr = FindParameterGroup(id, code, &entry);
            if (entry.callback) return entry.callback(handler.get(), access.get(), id);
            return hr;
        });
    }

    HRESULT NotifyListEvent(VARIANT list, ULONG code) {
        return com::ComGuard([&] {
            com::ComPtr<DeviceDataSetAccess> store;
            if (FAILED(OwnerInterface(store))) return E_NOINTERFACE;
            com::ComPtr<IqxFdtParameterHandler4> handler;
            com::ComPtr<DeviceParameterAccess> access;
            if (FAILED(OwnerInterface(handler)) || FAILED(OwnerInterface(access))) return E_POINTER;
            com::Variant members;
            VARIANT_BOOL ok = VARIANT_FALSE;
            HRESULT hr = store->GetDataSetValue(list, &members, &ok);
            if (FAILED(hr)) return hr;
            std::vector<SubscriptionCallback> called;
            HRESULT r = S_OK;
            hr = ForEachElement(members, [&](const VARIANT& element) {
                ParameterSubscription entry;
                r = FindParameterGroup(element, code, &entry);
                if (entry.callback && !ContainsCallback(entry.callback, called)) {
                    r = entry.callback(handler.get(), access.get(), entry.groupKey);
                    if (SUCCEEDED(r)) called.push_back(entry.callback);
                }
                return S_OK;
            });
            if (FAILED(hr)) return hr;
            return r;
        });
    }

    // The subscription that receives the event for the id.
    HRESULT FindParameterGroup(VARIANT id, ULONG code, ParameterSubscription* out) {
        com::ComPtr<DeviceDataSetAccess> store;
        if (FAILED(OwnerInterface(store))) return S_FALSE;
        out->callback = nullptr;
        if (m_subscriptions.empty()) return S_FALSE;
        const ULONG wanted = id.ulVal;  // the 32-bit value, whatever the type
        HRESULT result = S_FALSE;
        for (const auto& original : m_subscriptions) {
            ParameterSubscription s = *original;
            const ULONG w = s.direction.ulVal, v = s.stage.ulVal;
            if ((code & 0x5) && w != 1 && w != 4) continue;
            if ((code & 0x6) && w != 2 && w != 4) continue;
            bool stageOk = true;
            for (ULONG bit : {0x8UL, 0x10UL, 0x20UL, 0x40UL})
                if ((code & bit) && v != bit) stageOk = false;
            if (!stageOk) continue;
            com::Variant groups;
            VARIANT_BOOL third = VARIANT_FALSE;
            result = store->GetChildren(m_dataSetKey, &groups, &third);
            if (FAILED(result)) return result;
            bool hit = false;
            HRESULT walk = ForEachElement(groups, [&](const VARIANT& group) -> HRESULT {
                if (hit || !GroupMatches(s.groupKey, group)) return S_OK;
                com::Variant ids;
                VARIANT_BOOL ok = VARIANT_FALSE;
                HRESULT hr = store->GetDataSetValue(group, &ids, &ok);
                result = hr;
                if (FAILED(hr)) return hr;
                HRESULT inner = ForEachElement(ids, [&](const VARIANT& member) -> HRESULT {
                    if (!hit && member.ulVal == wanted) hit = true;
                    return S_OK;
                });
                if (inner == E_INVALIDARG) result = E_INVALIDARG;
                else if (FAILED(inner)) return inner;
                return S_OK;
            });
            if (walk == E_INVALIDARG) {
                result = E_INVALIDARG;
                continue;
            }
            if (FAILED(walk)) return walk;
            if (hit) {
                *out = s;
                return S_OK;
            }
        }
        out->callback = nullptr;
        return result;
    }

    static bool ContainsCallback(SubscriptionCallback callback, std::vector<SubscriptionCallback> list) {
        return std::find(list.begin(), list.end(), callback) != list.end();
    }

    // Expressions -----------------------------------------------------------------
    // Mode 0x1 runs the update clause, 0x2 the relation clause; the result is
    // the last failure.
    virtual HRESULT ParseParameterExpressions(ULONG id, ULONG mode) {
        if (mode == 0) return S_FALSE;
        return com::ComGuard([&] {
            HRESULT result = S_OK;
            if (mode & 0x1) {
                ParInfo info;
                HRESULT hr = GetParameterFields(id, 0x80000, &info);
                if (FAILED(hr)) return hr;
                if (HasClause(info.expression, L"update(")) {
                    hr = ApplyUpdateList(id, info.expression.bstrVal);
                    if (FAILED(hr)) result = hr;
                }
            }
            if (mode & 0x2) {
                auto it = m_params.m_map.find(id);
                if (it == m_params.m_map.end()) return E_INVALIDARG;
                com::Variant expression(it->second.expression);
                if (HasClause(expression, L"relation(")) {
                    HRESULT hr = EvaluateRelationClause(id, expression.bstrVal);
                    if (FAILED(hr)) result = hr;
                }
            }
            return result;
        });
    }

    // Reads every listed parameter from the device; the last failure.
    HRESULT ApplyUpdateList(ULONG, BSTR text) {
        const std::wstring_view t = text ? std::wstring_view(text, SysStringLen(text)) : std::wstring_view();
        if (t.size() <= 7 || t.find(L"update(") == std::wstring_view::npos) return E_INVALIDARG;
        return com::ComGuard([&] {
            HRESULT result = S_OK;
            for (long item : expr::ScanUpdateList(t)) {
                VARIANT_BOOL done = VARIANT_FALSE;
                HRESULT hr = ReadParameterFromDevice(com::Variant(static_cast<unsigned long>(item)), &done);
                if (FAILED(hr)) result = hr;
            }
            return result;
        });
    }

    // Carries out the relation pairs of source's text; the last failure.
    HRESULT EvaluateRelationClause(ULONG source, BSTR text) {
        const std::wstring_view t = text ? std::wstring_view(text, SysStringLen(text)) : std::wstring_view();
        if (t.size() <= 7 || t.find(L"relation(") == std::wstring_view::npos) return E_INVALIDARG;
        if (m_expressionDepth >= kMaxExpressionDepth) return HRESULT_FROM_WIN32(ERROR_STACK_OVERFLOW);
        T* owner = static_cast<T*>(this);
        const bool bracket = owner->IsDtmParameterOwner() && m_transfer == 0;
        if (bracket) owner->BeginEndParameterUpdate(true);
        ++m_expressionDepth;
        HRESULT result = com::ComGuard([&] {
            bool endedAtTarget = false;
            HRESULT last = S_OK;
            for (const expr::RelationPair& pair : expr::ScanRelationPairs(t, &endedAtTarget)) {
                HRESULT hr = CarryOutRelation(pair.kind, source, static_cast<ULONG>(pair.target));
                if (FAILED(hr)) last = hr;
            }
            return last;
        });
        --m_expressionDepth;
        if (bracket) owner->BeginEndParameterUpdate(false);
        return result;
    }

    // The relation clause of every parameter; results are not collected.
    HRESULT EvaluateAllRelations() {
        DWORD count = 0;
        HRESULT hr = CountParameters(&count);
        if (FAILED(hr)) return hr;
        for (ULONG i = 0; i < count; ++i) {
            ParInfo info;
            hr = GetParInfoByIndex(i, &info);
            if (FAILED(hr)) return hr;
            if (HasClause(info.expression, L"relation(")) EvaluateRelationClause(info.id, info.expression.bstrVal);
        }
        return S_OK;
    }

    // Value providers of the relation kinds 2, 3 and 4; an owner may replace them.
    virtual HRESULT ProvideAvailability(IqxFdtParameterHandler4*, ULONG, ULONG, bool* available) {
        *available = true;
        return S_OK;
    }
    virtual HRESULT ProvideStateByte(IqxFdtParameterHandler4*, ULONG, ULONG, BYTE* state) {
        *state = 0x2;
        return S_OK;
    }
    virtual HRESULT ProvideEnumerationList(IqxFdtParameterHandler4*, ULONG, ULONG, VARIANT*) { return E_NOTIMPL; }

    // Nesting of relation clauses (kind 5 re-enters the set-value chain).
    static constexpr int kMaxExpressionDepth = 16;

    virtual HRESULT SetStoredValue(ULONG id, VARIANT value) {
        auto it = m_params.m_map.find(id);
        if (it == m_params.m_map.end()) return E_INVALIDARG;
        HRESULT hr = it->second.value.Clear();
        if (FAILED(hr)) return hr;
        return VariantCopy(&it->second.value, &value);
    }

    virtual HRESULT GetStoredValue(ULONG id, VARIANT* value) {
        if (value == nullptr) return E_INVALIDARG;
        auto it = m_params.m_map.find(id);
        if (it == m_params.m_map.end()) return E_INVALIDARG;
        VariantClear(value);
        return VariantCopy(value, &it->second.value);
    }

    virtual HRESULT SetParameterFields(ULONG id, ULONG mask, const ParInfo& source) {
        return paramhandler::SetFields(m_params, id, mask, source);
    }
    virtual HRESULT GetParameterFields(ULONG id, ULONG mask, ParInfo* target) {
        return paramhandler::GetFields(m_params, id, mask, target);
    }
    virtual HRESULT AddParameterInfo(const ParInfo& info) {
        return com::ComGuard([&] { paramhandler::AddParameterInfo(m_params, info); });
    }
    virtual HRESULT RemoveParameter(ULONG id) { return m_params.m_map.erase(id) == 0 ? E_INVALIDARG : S_OK; }
    virtual HRESULT RemoveAllParameters() {
        m_params.m_map.clear();
        return S_OK;
    }
    virtual HRESULT CountParameters(DWORD* count) {
        if (count == nullptr) return E_INVALIDARG;
        *count = static_cast<DWORD>(m_params.m_map.size());
        return S_OK;
    }
    virtual HRESULT GetParInfo(ULONG id, ParInfo* info) {
        if (info == nullptr) return E_INVALIDARG;
        auto it = m_params.m_map.find(id);
        if (it == m_params.m_map.end()) return E_INVALIDARG;
        return com::ComGuard([&] { *info = it->second; });
    }
    virtual HRESULT GetParInfoByIndex(ULONG index, ParInfo* info) {
        if (info == nullptr || index >= m_params.m_map.size()) return E_INVALIDARG;
        auto it = std::next(m_params.m_map.begin(), static_cast<std::ptrdiff_t>(index));
        return com::ComGuard([&] { *info = it->second; });
    }
    virtual HRESULT CallParameterHook(ULONG id, ULONG kind, IUnknown* argument) {
        auto it = m_params.m_map.find(id);
        if (it == m_params.m_map.end() || kind < 1 || kind > 6) return E_INVALIDARG;
        ParamHook hook = paramhandler::HookOfKind(it->second, kind);
        return hook == nullptr ? S_FALSE : hook(argument, id);
    }
    virtual ULONG GetParameterIndex(ULONG id) {
        auto it = m_params.m_map.find(id);
        if (it == m_params.m_map.end()) return 0xFFFFFFFF;
        return static_cast<ULONG>(std::distance(m_params.m_map.begin(), it));
    }
    virtual bool ParameterExists(ULONG id) { return m_params.m_map.count(id) != 0; }

    // Parameter block -----------------------------------------------------------
    // The persistent parameters (count, then id, value, optional limits and
    // default, flag word, optional private properties); the first failing
    // write is returned.
    HRESULT SaveParameterBlock(IStream* stream) {
        return com::ComGuard([&] {
            DWORD count = 0;
            HRESULT hr = CountParameters(&count);
            if (FAILED(hr)) return hr;
            std::vector<ParInfo> persistent;
            for (ULONG i = 0; i < count; ++i) {
                ParInfo info;
                hr = GetParInfoByIndex(i, &info);
                if (FAILED(hr)) return hr;
                if (info.persistent != 0) persistent.push_back(std::move(info));
            }
            hr = CFdtVariant(static_cast<long>(persistent.size())).WriteToStream(stream);
            if (FAILED(hr)) return hr;
            auto declared = [](const ParInfo& info, const VARIANT& v) {
                CFdtVariant out(v);
                if (out.vt != info.valueType) {
                    CFdtVariant converted;
                    if (SUCCEEDED(converted.ChangeType(info.valueType, &v))) out = std::move(converted);
                }
                return out;
            };
            for (const ParInfo& info : persistent) {
                hr = CFdtVariant(static_cast<unsigned long>(info.id)).WriteToStream(stream);
                if (SUCCEEDED(hr)) hr = declared(info, info.value).WriteToStream(stream);
                if (SUCCEEDED(hr) && m_storeLimits == 1) {
                    for (const VARIANT* v : {&info.lowerLimit, &info.upperLimit, &info.defaultValue}) {
                        hr = declared(info, *v).WriteToStream(stream);
                        if (FAILED(hr)) break;
                    }
                }
                if (SUCCEEDED(hr)) hr = CFdtVariant(static_cast<unsigned long>(info.flags)).WriteToStream(stream);
                if (SUCCEEDED(hr) && m_storePrivate == 1) hr = CFdtVariant(info.privateProperties).WriteToStream(stream);
                if (FAILED(hr)) return hr;
            }
            return S_OK;
        });
    }

    // Reads a whole block before anything is applied; a read failure leaves
    // every parameter as it was.
    HRESULT LoadParameterBlock(IStream* stream) {
        return com::ComGuard([&] {
            CFdtVariant count;
            HRESULT hr = count.ReadFromStream(stream);
            if (SUCCEEDED(hr)) hr = com::ChangeType(&count, &count, 0, VT_I4);
            if (FAILED(hr)) return hr;
            CParamCollection loaded;
            for (LONG i = 0; i < count.lVal; ++i) {
                CFdtVariant id;
                hr = id.ReadFromStream(stream);
                if (FAILED(hr)) return hr;
                if (id.vt != VT_UI4 && id.vt != (VT_ARRAY | VT_UI1)) {
                    hr = com::ChangeType(&id, &id, 0, VT_UI4);
                    if (FAILED(hr)) return hr;
                }
                ParInfo record;
                const bool defined = id.vt == VT_UI4 && SUCCEEDED(GetParInfo(id.ulVal, &record));
                CFdtVariant value, lower, upper, defaultValue, flags, priv;
                hr = value.ReadFromStream(stream);
                if (SUCCEEDED(hr) && m_storeLimits == 1) {
                    hr = lower.ReadFromStream(stream);
                    if (SUCCEEDED(hr)) hr = upper.ReadFromStream(stream);
                    if (SUCCEEDED(hr)) hr = defaultValue.ReadFromStream(stream);
                }
                if (SUCCEEDED(hr)) hr = flags.ReadFromStream(stream);
                if (SUCCEEDED(hr) && flags.vt != VT_UI4 && flags.vt != VT_I4)
                    hr = com::ChangeType(&flags, &flags, 0, VT_UI4);
                if (SUCCEEDED(hr) && m_storePrivate == 1) hr = priv.ReadFromStream(stream);
                if (FAILED(hr)) return hr;
                if (!defined) continue;
                // Limits, default and the defining flag bits stay the owner's; a
                // stored value of another type, or a number or choice outside the
                // owner's own check, fails the load (a text's length is the
                // stream's to bound).
                if (value.vt != VT_EMPTY && !VariantEquals(value, record.value)) {
                    com::Variant typed;
                    hr = value.vt == record.valueType
                             ? typed.Copy(&value)
                             : ChangeVariantType(&typed, &value, record.valueType, LOCALE_INVARIANT, 0);
                    if (FAILED(hr) || typed.vt != record.valueType) return E_FAIL;
                    LONG status = 0;
                    if (typed.vt != VT_BSTR && SUCCEEDED(paramhandler::ValidateValue(record, typed, &status)) &&
                        (status & paramhandler::kFlagInvalid) && !(record.flags & paramhandler::kFlagNotChecked))
                        return E_FAIL;
                    hr = value.Copy(&typed);
                    if (FAILED(hr)) return hr;
                }
                record.value = std::move(value);
                constexpr ULONG kStoredFlags = paramhandler::kFlagModified | paramhandler::kFlagInvalid;
                record.flags = (record.flags & ~(kStoredFlags | paramhandler::kFlagChanged)) | (flags.ulVal & kStoredFlags);
                if (m_storePrivate == 1) record.privateProperties = std::move(priv);
                loaded.m_map.emplace(record.id, std::move(record));
            }
            return MergeLoadedParameters(loaded);
        });
    }

    // Replaces the defined parameters that the loaded collection holds.
    HRESULT MergeLoadedParameters(const CParamCollection& loaded) {
        return com::ComGuard([&] {
            DWORD count = 0;
            HRESULT hr = CountParameters(&count);
            if (FAILED(hr)) return hr;
            std::vector<ULONG> ids;
            for (ULONG i = 0; i < count; ++i) {
                ParInfo info;
                hr = GetParInfoByIndex(i, &info);
                if (FAILED(hr)) return hr;
                if (loaded.m_map.count(info.id) != 0) ids.push_back(info.id);
            }
            for (ULONG id : ids) {
                ParInfo copy = loaded.m_map.at(id);
                if (SUCCEEDED(RemoveParameter(id))) AddParameterInfo(copy);
            }
            return S_OK;
        });
    }

    void SetStoreSwitches(BYTE limits, BYTE privateProperties) {
        m_storeLimits = limits;
        m_storePrivate = privateProperties;
    }

    // Definitions; failures show in the record's flag word and the trace.
    HRESULT DefineStringParameter(const paramhandler::ParameterDefinition& d) {
        return com::ComGuard([&] { paramhandler::DefineStringParameter(d, TraceSink()); });
    }
    HRESULT DefineNumericParameter(const paramhandler::ParameterDefinition& d,
                                   const paramhandler::NumericLimits& limits) {
        return com::ComGuard([&] { paramhandler::DefineNumericParameter(d, limits, TraceSink()); });
    }

    // The hook of a kind with the owner's handler interface as argument; the
    // device kinds 1 to 4 then report their parameter event (21, 37, 22, 38).
    HRESULT RunParameterHook(ULONG id, ULONG kind) {
        com::ComPtr<IqxFdtParameterHandler4> handler;
        if (FAILED(OwnerInterface(handler))) return E_POINTER;
        HRESULT hr = CallParameterHook(id, kind, handler.get());
        if (FAILED(hr) || kind < 1 || kind > 4) return hr;
        static constexpr ULONG kEvents[] = {21, 37, 22, 38};
        return NotifyParameterEvent(UI4(id), kEvents[kind - 1]);
    }

    // The set-value chain.
    // A text the data set can save (one limit for what is taken and what is stored).
    static bool FitsDataSet(const VARIANT& value) {
        return value.vt != VT_BSTR || SysStringLen(value.bstrVal) <= fdtstream::kMaxTextChars;
    }

    HRESULT SetParameterValueCore(ULONG id, const VARIANT& value, bool mark) {
        if (id == paramhandler::kInvalidId) return E_INVALIDARG;
        return com::ComGuard([&] {
            ParInfo info;
            HRESULT hr = GetParameterFields(id, 0x4295, &info);
            if (FAILED(hr)) return hr;
            com::Variant converted;
            VARIANT source = value;
            hr = ChangeVariantType(&converted, &source, info.valueType, LOCALE_USER_DEFAULT, 0);
            if (FAILED(hr)) return hr;
            if (!FitsDataSet(converted)) return E_INVALIDARG;
            if (VariantEquals(converted, info.value)) return Broadcast(paramhandler::kPropertyValue, id, converted);

            T* owner = static_cast<T*>(this);
            const bool dtm = owner->IsDtmParameterOwner();
            const bool persistent = info.persistent != 0;
            WriteParameterChangeAudit(info.name, info.value, converted, nullptr);
            if (dtm && persistent) owner->BeginEndParameterUpdate(true);
            RunParameterHook(id, 5);
            ParInfo update;
            update.value = converted;
            SetParameterFields(id, 0x80, update);
            if (info.parClass == 1) SetParameterChangeMode(1);
            if (m_transfer == 0) RunParameterHook(id, 6);
            Broadcast(paramhandler::kPropertyValue, id, converted);
            if (mark) {
                update.flags = info.flags | paramhandler::kFlagChanged;
                SetParameterFields(id, 0x4000, update);
                if (persistent) owner->OnPersistentParameterChanged();
            }
            if (dtm && persistent) owner->BeginEndParameterUpdate(false);
            hr = ParseParameterExpressions(id, 3);
            return FAILED(hr) ? hr : S_OK;
        });
    }

    HRESULT SetParameterFlags(ULONG id, ULONG flags) {
        if (id == paramhandler::kInvalidId) return E_INVALIDARG;
        return com::ComGuard([&] {
            ParInfo info;
            info.flags = flags;
            HRESULT hr = SetParameterFields(id, 0x4000, info);
            if (FAILED(hr)) return hr;
            com::Variant empty;
            hr = Broadcast(paramhandler::kPropertyFlags, id, empty);
            return FAILED(hr) ? hr : S_OK;
        });
    }

    HRESULT SetParameterChangeMode(ULONG state) {
        m_dataSetState = state;
        com::Variant v(static_cast<unsigned short>(state));
        static_cast<T*>(this)->BroadcastActiveXProperty(paramhandler::kPropertyChangeMode, v);
        return S_OK;
    }

    // One audit record of a value change; description may be null. Texts are
    // handed over unescaped: the audit trail escapes what it writes.
    HRESULT WriteParameterChangeAudit(BSTR name, const VARIANT& oldValue, const VARIANT& newValue,
                                      BSTR description) {
        T* owner = static_cast<T*>(this);
        const bool dtm = owner->IsDtmParameterOwner();
        if (name == nullptr) return E_INVALIDARG;
        if (dtm ? (oldValue.vt != VT_EMPTY && oldValue.vt != newValue.vt) : oldValue.vt != newValue.vt)
            return E_INVALIDARG;
        return com::ComGuard([&] {
            com::Bstr typeName;
            HRESULT hr = paramhandler::VarTypeToName(dtm ? newValue.vt : oldValue.vt, typeName.Out());
            if (FAILED(hr)) return hr;
            com::Bstr head;
            hr = FormatBSTR(head.Out(), L"%s (%s)", static_cast<BSTR>(name), static_cast<BSTR>(typeName));
            if (FAILED(hr)) return hr;
            com::Bstr oldText = NarrowText(oldValue), newText = NarrowText(newValue);
            com::Bstr desc(description ? static_cast<const wchar_t*>(description) : L"");
            owner->WriteAuditRecord(desc, head, oldText, newText);
            return S_OK;
        });
    }

    // Owner defaults -----------------------------------------------------------
    IUnknown* GetParameterOwnerUnknown() { return static_cast<IqxFdtParameterHandler4*>(this); }
    bool IsDtmParameterOwner() const { return false; }
    HRESULT WriteAuditRecord(BSTR, BSTR, BSTR, BSTR) { return E_NOINTERFACE; }
    HRESULT BroadcastActiveXProperty(LONG, const VARIANT&) { return E_NOINTERFACE; }
    void OnPersistentParameterChanged() {}
    HRESULT BeginEndParameterUpdate(bool) { return S_OK; }
    void OnTraceMessage(BSTR) {}
    // Throttled as the transfers' progress and shown the same way.
    void ReportUploadProgress(ULONG done, ULONG count, BSTR text) {
        TransferOwner owner(*this);
        m_transferWalk.ReportProgress(owner, done, count, std::wstring_view(text ? text : L"", SysStringLen(text)));
    }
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
    HRESULT ToFdtVariantXml(const VARIANT& value, BSTR* xml) {
        HRESULT hr = CFdtVariant(value).ToFdtVariantXml(xml);
        return hr == S_OK ? S_OK : E_FAIL;
    }
    HRESULT FromFdtVariantXml(IXMLDOMNode* element, VARIANT* value) {
        CFdtVariant v;
        HRESULT hr = v.FromFdtVariantXml(element);
        if (hr != S_OK) return E_FAIL;
        return v.Detach(value);
    }

    ULONG DataSetState() const { return m_dataSetState; }
    BYTE AbortSwitch() const { return m_abort; }

    enum class Direction { Download, Upload, UploadAll };

    // The transfer walk's view of this handler and its owner.
    class TransferOwner final : public qxtransfer::Owner {
    public:
        explicit TransferOwner(CqxFDT_ParameterHandlerImpl& h) : h_(h) {}
        bool Online() override {
            T* owner = static_cast<T*>(&h_);
            if constexpr (requires(LONG* s) { owner->GetOwnerDtmState(s); }) {
                LONG state = 0;
                return SUCCEEDED(owner->GetOwnerDtmState(&state)) && state == 12;
            } else {
                return true;
            }
        }
        size_t Count() override { return h_.Parameters().m_map.size(); }
        bool At(size_t index, qxtransfer::Parameter& p) override {
            if (index >= h_.Parameters().m_map.size()) return false;
            auto it = std::next(h_.Parameters().m_map.begin(), static_cast<std::ptrdiff_t>(index));
            p.id = it->first;
            p.parClass = it->second.parClass;
            p.flags = it->second.flags;
            p.name.assign(it->second.name ? it->second.name.get() : L"", it->second.name ? SysStringLen(it->second.name) : 0);
            return true;
        }
        bool Expand(uint32_t id, bool, std::vector<uint32_t>& members) override {
            members.assign(1, id);
            return true;
        }
        Call WriteToDevice(uint32_t id, const std::vector<uint32_t>&) override {
            auto found = h_.Parameters().m_map.find(id);
            if (found == h_.Parameters().m_map.end()) return Call::Failed;
            com::Variant value(found->second.value);
            VARIANT_BOOL done = VARIANT_FALSE;
            if (FAILED(h_.WriteParameterToDevice(UI4(id), value, &done))) return Call::Failed;
            return done == VARIANT_TRUE && h_.m_lastTransferSuccess ? Call::Done : Call::NotDone;
        }
        bool ReadFromDevice(uint32_t id) override {
            VARIANT_BOOL done = VARIANT_FALSE;
            return SUCCEEDED(h_.ReadParameterFromDevice(UI4(id), &done)) && done == VARIANT_TRUE;
        }
        bool ApplyUploaded(uint32_t member) override {
            auto found = h_.Parameters().m_map.find(member);
            if (found == h_.Parameters().m_map.end()) return false;
            com::Variant device(found->second.deviceValue);
            VARIANT_BOOL ok = VARIANT_FALSE;
            return SUCCEEDED(h_.SetValidatedParameterValue(UI4(member), device, &ok)) && ok == VARIANT_TRUE;
        }
        bool ClearModified(uint32_t member) override {
            auto found = h_.Parameters().m_map.find(member);
            if (found == h_.Parameters().m_map.end()) return false;
            return SUCCEEDED(h_.SetParameterFlags(member, found->second.flags & ~0x2ul));
        }
        void Progress(std::wstring_view text, int percent, bool skippable) override {
            T* owner = static_cast<T*>(&h_);
            if constexpr (requires { owner->ShowTransferProgress(text, percent, skippable); })
                owner->ShowTransferProgress(text, percent, skippable);
        }
        // A failed parameter: the device's text in the trace (as plain text),
        // then the owner's question whether to stop (No without one).
        long AskStop(bool download, const qxtransfer::Parameter& p) override {
            T* owner = static_cast<T*>(&h_);
            if (h_.m_lastErrorText != nullptr) {
                const std::wstring text =
                    std::wstring(h_.m_lastErrorText, SysStringLen(h_.m_lastErrorText)) + L": " + p.name;
                owner->OnTraceMessage(com::Bstr(std::wstring_view(text)));
            }
            if constexpr (requires(long* a) { owner->AskTransferStop(download, a); }) {
                long answer = qxtransfer::kAnswerNo;
                if (SUCCEEDED(owner->AskTransferStop(download, &answer))) return answer;
            }
            return qxtransfer::kAnswerNo;
        }
        void BeginUpdate() override { static_cast<T*>(&h_)->BeginEndParameterUpdate(true); }
        void EndUpdate() override { static_cast<T*>(&h_)->BeginEndParameterUpdate(false); }
        void SetAllDataLoaded() override { h_.SetParameterChangeMode(3); }

    private:
        CqxFDT_ParameterHandlerImpl& h_;
    };

    HRESULT RunTransfer(Direction direction, VARIANT_BOOL* ok) {
        if (ok == nullptr) return E_INVALIDARG;
        *ok = VARIANT_FALSE;
        return com::ComGuard([&]() -> HRESULT {
            TransferOwner owner(*this);
            // While the walk runs, value changes take no update bracket of their own.
            struct Running {
                BYTE& flag;
                BYTE saved;
                ~Running() { flag = saved; }
            } running{m_transfer, m_transfer};
            m_transfer = 1;
            bool done = false;
            qxtransfer::Result result = qxtransfer::Result::Failed;
            switch (direction) {
            case Direction::Download:
                result = m_transferWalk.Download(owner, done);
                break;
            case Direction::Upload:
                if (m_transferWalk.Aborting()) {
                    result = qxtransfer::Result::Aborted;
                } else if (!owner.Online()) {
                    result = qxtransfer::Result::NotOnline;
                } else {
                    qxtransfer::UpdateBracket bracket(owner);
                    result = m_transferWalk.RunUploadProcedure(owner, done);
                }
                break;
            case Direction::UploadAll:
                result = m_transferWalk.UploadAll(owner, done);
                break;
            }
            m_abort = m_transferWalk.Aborting() ? 1 : 0;
            *ok = done ? VARIANT_TRUE : VARIANT_FALSE;
            switch (result) {
            case qxtransfer::Result::Ok:
                return S_OK;
            case qxtransfer::Result::Aborted:
                return E_ABORT;
            case qxtransfer::Result::NotOnline:
                return S_FALSE;
            default:
                return E_FAIL;
            }
        });
    }
    CParamCollection& Parameters() { return m_params; }

protected:
    CqxFDT_ParameterHandlerImpl() {
        VariantInit(&m_dataSetKey);
        VariantInit(&m_lastTransferValue);
    }
    virtual ~CqxFDT_ParameterHandlerImpl() {
        SysFreeString(m_lastErrorText);
        VariantClear(&m_dataSetKey);
        VariantClear(&m_lastTransferValue);
    }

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
    BYTE m_abort = 0;
    qxtransfer::ParameterTransfer m_transferWalk;
    ULONG m_dataSetState = 0;
    int m_expressionDepth = 0;

private:

    template <class I>
    HRESULT OwnerInterface(com::ComPtr<I>& out) {
        IUnknown* unknown = static_cast<T*>(this)->GetParameterOwnerUnknown();
        if (unknown == nullptr) return E_NOINTERFACE;
        HRESULT hr = unknown->QueryInterface(__uuidof(I), out.OutVoid());
        return FAILED(hr) || !out ? E_NOINTERFACE : S_OK;
    }

    // Each element of the first dimension; an empty VARIANT has none, a value
    // without an array gives E_INVALIDARG; a failing fetch or body ends the walk.
    template <class F>
    static HRESULT ForEachElement(const VARIANT& v, F&& body) {
        if (v.vt == VT_EMPTY) return S_OK;
        if ((v.vt & VT_ARRAY) == 0 || v.parray == nullptr) return E_INVALIDARG;
        SAFEARRAY* array = v.parray;
        LONG lower = 0, upper = -1;
        HRESULT hr = SafeArrayGetLBound(array, 1, &lower);
        if (SUCCEEDED(hr)) hr = SafeArrayGetUBound(array, 1, &upper);
        if (FAILED(hr)) return hr;
        const VARTYPE element = v.vt & VT_TYPEMASK;
        for (LONG i = lower; i <= upper; ++i) {
            com::Variant item;
            if (element == VT_VARIANT) {
                hr = SafeArrayGetElement(array, &i, &item);
            } else {
                VARIANT raw;
                VariantInit(&raw);
                hr = SafeArrayGetElement(array, &i, &raw.llVal);
                if (SUCCEEDED(hr)) {
                    raw.vt = element;
                    item.Attach(&raw);
                }
            }
            if (FAILED(hr)) return hr;
            hr = body(static_cast<const VARIANT&>(item));
            if (FAILED(hr)) return hr;
        }
        return S_OK;
    }

    static bool GroupMatches(const VARIANT& key, const VARIANT& group) {
        if (key.vt == VT_NULL) return group.vt == VT_NULL;
        if (key.vt != group.vt) return false;
        return VarCmp(const_cast<VARIANT*>(&key), const_cast<VARIANT*>(&group), LOCALE_USER_DEFAULT, 0) == VARCMP_EQ;
    }

    HRESULT BuildList(VARIANT* list, const wchar_t* listName, ULONG directionFlag) {
        if (list == nullptr) return E_INVALIDARG;
        return com::ComGuard([&] {
            com::ComPtr<DeviceDataSetAccess> store;
            if (FAILED(OwnerInterface(store))) return E_NOINTERFACE;
            com::Variant name(listName);
            VARIANT_BOOL a = VARIANT_FALSE, b = VARIANT_FALSE;
            store->DataSetExists(name, &a, &b);
            if (a != VARIANT_FALSE && b != VARIANT_FALSE) {
                VariantClear(list);
                return name.Detach(list);
            }
            com::Variant empty1, empty2, empty3;
            VARIANT_BOOL ok = VARIANT_FALSE;
            store->CreateDataSet(name, empty1, empty2, empty3, &ok);
            if (ok == VARIANT_FALSE) return E_FAIL;
            DWORD count = 0;
            HRESULT hr = CountParameters(&count);
            if (FAILED(hr)) return hr;
            for (ULONG i = 0; i < count; ++i) {
                ParInfo info;
                hr = GetParInfoByIndex(i, &info);
                if (FAILED(hr)) return hr;
                if (info.parClass != 1 || (info.flags & directionFlag) == 0 || (info.flags & 0x40) == 0) continue;
                com::Variant ids;
                hr = MakeParameterIdArray(info.id, &ids);
                if (FAILED(hr)) return hr;
                ok = VARIANT_FALSE;
                hr = store->SetDataSetValue(name, ids, &ok);
                if (FAILED(hr)) return hr;
                if (ok == VARIANT_FALSE) return E_FAIL;
            }
            VariantClear(list);
            return name.Detach(list);
        });
    }

    HRESULT TransferList(VARIANT list, VARIANT_BOOL* done, bool upload) {
        if (done == nullptr) return E_INVALIDARG;
        return com::ComGuard([&] {
            com::ComPtr<ParameterListTransfer> partner;
            if (FAILED(OwnerInterface(partner))) return E_NOINTERFACE;
            NotifyListEvent(list, upload ? 17 : 22);
            VARIANT_BOOL d = VARIANT_FALSE;
            HRESULT hr = upload ? partner->UploadList(list, -1, &d) : partner->DownloadList(list, -1, &d);
            NotifyListEvent(list, d != VARIANT_FALSE ? (upload ? 33 : 38) : (upload ? 65 : 70));
            *done = d;
            return hr;
        });
    }

    static bool HasClause(const VARIANT& expression, const wchar_t* keyword) {
        if (expression.vt != VT_BSTR || expression.bstrVal == nullptr) return false;
        return std::wstring_view(expression.bstrVal, SysStringLen(expression.bstrVal)).find(keyword) !=
               std::wstring_view::npos;
    }

    HRESULT CarryOutRelation(long kind, ULONG s, ULONG t) {
        T* owner = static_cast<T*>(this);
        IUnknown* unknown = owner->GetParameterOwnerUnknown();
        com::ComPtr<IqxFdtParameterHandler4> handler;
        com::ComPtr<IqxFdtParameterInfo> info;
        if (unknown) unknown->QueryInterface(__uuidof(IqxFdtParameterHandler4), handler.OutVoid());
        if (unknown) unknown->QueryInterface(__uuidof(IqxFdtParameterInfo), info.OutVoid());
        auto sourceValue = [&](com::Variant& v) { return handler->GetParameterValue(UI4(s), &v); };
        auto idAndEmpty = [&](com::Variant& pair) { return paramhandler::PackIdAndValue(t, com::Variant(), &pair); };
        switch (kind) {
        case 1: {
            LONG state = 0;
            HRESULT hr = owner->GetOwnerDtmState(&state);
            if (FAILED(hr)) return hr;
            if (state != 12 || m_relations != 0) return S_OK;
            VARIANT_BOOL ok = VARIANT_FALSE;
            hr = ReadDeviceParameter(UI4(t), &ok);
            return FAILED(hr) ? hr : S_OK;
        }
        case 2: {
            if (!handler) return E_POINTER;
            bool available = true;
            ProvideAvailability(handler.get(), s, t, &available);
            if (!available) return S_OK;
            if (!info) return E_POINTER;
            com::Variant flags;
            if (SUCCEEDED(info->GetParameterAttribute(UI4(t), UI4(0x4000), &flags)) && flags.vt == VT_UI4)
                SetParameterFlags(t, flags.ulVal & ~paramhandler::kFlagNotChecked);
            return S_OK;
        }
        case 3: {
            if (!handler) return E_POINTER;
            BYTE state = 0;
            if (FAILED(ProvideStateByte(handler.get(), s, t, &state))) return S_OK;
            com::Variant flags;
            HRESULT hr = static_cast<IqxFdtParameterInfo*>(this)->GetParameterAttribute(UI4(t), UI4(0x4000), &flags);
            if (FAILED(hr)) return hr;
            ULONG word = (state & 0x2) ? (flags.ulVal | 0x1) : (flags.ulVal & ~0x1UL);
            hr = SetParameterFlags(t, word);
            return FAILED(hr) ? hr : S_OK;
        }
        case 4: {
            if (!handler) return E_POINTER;
            com::Variant list;
            HRESULT hr = ProvideEnumerationList(handler.get(), s, t, &list);
            if (FAILED(hr) || list.vt == VT_EMPTY) return E_INVALIDARG;
            hr = static_cast<IqxFdtParameterInfo*>(this)->SetParameterAttribute(UI4(t), UI4(0x10000), list);
            if (FAILED(hr)) return hr;
            hr = owner->TranslateEnumerationList(t);
            if (FAILED(hr)) return hr;
            com::Variant pair;
            hr = idAndEmpty(pair);
            if (FAILED(hr)) return hr;
            hr = owner->BroadcastActiveXProperty(10002, pair);
            return hr == E_NOINTERFACE ? S_OK : hr;
        }
        case 5: {
            if (!handler) return E_POINTER;
            com::Variant v;
            HRESULT hr = sourceValue(v);
            if (SUCCEEDED(hr)) hr = handler->SetParameterValue(UI4(t), v);
            return FAILED(hr) ? hr : S_OK;
        }
        case 6:
        case 7:
        case 8: {
            if (!handler) return E_POINTER;
            com::Variant v;
            HRESULT hr = sourceValue(v);
            if (FAILED(hr)) return hr;
            const ULONG bit = kind == 6 ? 0x100 : kind == 7 ? 0x40 : 0x20;
            hr = static_cast<IqxFdtParameterInfo*>(this)->SetParameterAttribute(UI4(t), UI4(bit), v);
            return FAILED(hr) ? hr : S_OK;
        }
        case 9: {
            if (!info) return E_FAIL;
            com::Variant aux;
            HRESULT hr = info->GetParameterAttribute(UI4(t), UI4(0x40000), &aux);
            com::Variant pair;
            if (SUCCEEDED(hr) && aux.vt == VT_BSTR) {
                if (!handler) return E_POINTER;
                com::Variant v;
                hr = sourceValue(v);
                if (FAILED(hr)) return hr;
                if (v.vt != VT_BSTR) return E_INVALIDARG;
                hr = info->SetParameterAttribute(UI4(t), UI4(0x40000), v);
                if (SUCCEEDED(hr)) hr = idAndEmpty(pair);
                if (FAILED(hr)) return hr;
                hr = owner->BroadcastActiveXProperty(paramhandler::kPropertyValue, pair);
                if (hr == E_NOINTERFACE) return S_OK;
                if (SUCCEEDED(hr)) hr = owner->BroadcastActiveXProperty(9997, pair);
                return FAILED(hr) ? hr : S_OK;
            }
            hr = idAndEmpty(pair);
            if (FAILED(hr)) return hr;
            hr = owner->BroadcastActiveXProperty(paramhandler::kPropertyValue, pair);
            return hr == E_NOINTERFACE || SUCCEEDED(hr) ? S_OK : hr;
        }
        default: return S_OK;
        }
    }

    static com::Variant UI4(ULONG v) { return com::Variant(static_cast<unsigned long>(v)); }

    // One entry: S_OK when the value was stored and differs from the old one.
    HRESULT ImportEntry(IXMLDOMNode* node, const ParInfo& info) {
        com::Bstr declared, type;
        if (FAILED(paramhandler::VarTypeToName(info.valueType, declared.Out()))) return S_FALSE;
        if (GetXMLNodeString(type.Out(), node, L"@type") != S_OK) return S_FALSE;
        if (type.View() != declared.View()) return S_FALSE;
        com::Variant value;
        if (FAILED(GetXMLNodeValue(node, L"@value", &value, info.valueType)) || value.vt != info.valueType)
            return S_FALSE;
        LONG status = 0;
        if (FAILED(paramhandler::ValidateValue(info, value, &status))) return S_FALSE;
        if ((info.flags & paramhandler::kFlagNotChecked) == 0 && (status & paramhandler::kFlagInvalid)) return S_FALSE;
        if (VariantEquals(value, info.value)) return S_FALSE;
        return SUCCEEDED(SetParameterValueQuiet(info.id, value)) ? S_OK : S_FALSE;
    }

    // The body with the id (or index) as VT_UI4, under the COM guard.
    template <class F>
    static HRESULT WithId(const VARIANT& id, F&& body) {
        return com::ComGuard([&]() -> HRESULT {
            ULONG n = 0;
            HRESULT hr = paramhandler::ToUI4(id, &n);
            if (FAILED(hr)) return hr;
            return body(n);
        });
    }

    // The id and the attribute bit as VT_UI4.
    static HRESULT ToIdAndBit(const VARIANT& id, const VARIANT& attribute, ULONG* n, ULONG* bit) {
        HRESULT hr = paramhandler::ToUI4(id, n);
        return FAILED(hr) ? hr : paramhandler::ToUI4(attribute, bit);
    }

    // An out-parameter: written, never read.
    static void PutUI4(VARIANT* out, ULONG value) {
        VariantInit(out);
        out->vt = VT_UI4;
        out->ulVal = value;
    }

    static bool IsDeviceParameter(const ParInfo& info, ULONG access) {
        return info.parClass == 1 && (info.flags & access) != 0;
    }

    // A DTM owner that is online (state 12); a channel never is.
    bool OwnerOnline() {
        T* owner = static_cast<T*>(this);
        if (!owner->IsDtmParameterOwner()) return false;
        if constexpr (requires(LONG* s) { owner->GetOwnerDtmState(s); }) {
            LONG state = 0;
            return SUCCEEDED(owner->GetOwnerDtmState(&state)) && state == 12;
        } else {
            return false;
        }
    }

    // The validated store of a single write, then the flag word with bit 0x2
    // set only for a device value that waits for a download.
    HRESULT ValidatedStore(ULONG n, const VARIANT& value, bool waitsForDownload) {
        VARIANT_BOOL stored = VARIANT_FALSE;
        HRESULT hr = static_cast<IqxFdtParameterValidation*>(this)->SetValidatedParameterValue(UI4(n), value, &stored);
        if (FAILED(hr)) return hr;
        if (stored != VARIANT_TRUE) return E_FAIL;
        ParInfo now;
        hr = GetParameterFields(n, 0x4000, &now);
        if (FAILED(hr)) return hr;
        const ULONG flags = waitsForDownload ? (now.flags | paramhandler::kFlagModified)
                                             : (now.flags & ~paramhandler::kFlagModified);
        hr = SetParameterFlags(n, flags);
        return FAILED(hr) ? hr : S_OK;
    }

    static com::Variant TextOf(const com::Bstr& text) {
        com::Variant v;
        v.vt = VT_BSTR;
        v.bstrVal = com::Bstr::Copy(text);
        return v;
    }

    static VARIANT* VariantField(ParInfo& info, ULONG bit) {
        switch (bit) {
        case 0x2: return &info.address;
        case 0x20: return &info.lowerLimit;
        case 0x40: return &info.upperLimit;
        case 0x80: return &info.value;
        case 0x100: return &info.defaultValue;
        case 0x10000: return &info.enumList;
        case 0x40000: return &info.numberWord;
        case 0x80000: return &info.expression;
        case 0x200000: return &info.deviceValue;
        case 0x400000: return &info.extraValue;
        case 0x800000: return &info.privateProperties;
        default: return nullptr;
        }
    }

    com::Bstr NarrowText(const VARIANT& v) {
        if (static_cast<T*>(this)->IsDtmParameterOwner()) {
            com::Bstr text;
            if (FAILED(paramhandler::VariantToDisplayText(v, text.Out(), false))) return com::Bstr(L"");
            return text;
        }
        char buffer[261];
        paramhandler::VariantToNarrowText(v, buffer, sizeof buffer);
        return com::Bstr::FromAnsi(buffer);
    }

    HRESULT Broadcast(LONG property, ULONG id, const VARIANT& value) {
        com::Variant pair;
        HRESULT hr = paramhandler::PackIdAndValue(id, value, &pair);
        if (FAILED(hr)) return hr;
        hr = static_cast<T*>(this)->BroadcastActiveXProperty(property, pair);
        return hr == E_NOINTERFACE ? S_OK : hr;
    }

    paramhandler::TraceSink TraceSink() {
        return [this](const wchar_t* text) {
            com::Bstr b(text);
            static_cast<T*>(this)->OnTraceMessage(b);
        };
    }

    HRESULT GetPrivateProperty(VARIANT id, BSTR name, VARIANT* value) {
        if (value == nullptr) return E_POINTER;
        com::Variant document;
        HRESULT hr = ReadPrivateDocument(id, document);
        if (hr != S_OK) return hr;
        return paramhandler::ReadPrivateProperty(document.bstrVal, name, value);
    }

    HRESULT SetPrivateProperty(VARIANT id, BSTR name, VARIANT value) {
        com::Variant document;
        HRESULT hr = ReadPrivateDocument(id, document);
        if (hr != S_OK) return hr;
        com::Bstr updated;
        hr = paramhandler::WritePrivateProperty(document.bstrVal, name, value, updated.Out());
        if (hr != S_OK) return hr;
        com::Variant text;
        text.vt = VT_BSTR;
        text.bstrVal = updated.Detach();
        com::Variant bit(static_cast<unsigned long>(0x800000));
        return static_cast<IqxFdtParameterInfo*>(this)->SetParameterAttribute(id, bit, text);
    }

    HRESULT ReadPrivateDocument(VARIANT id, com::Variant& document) {
        com::Variant bit(static_cast<unsigned long>(0x800000));
        HRESULT hr = static_cast<IqxFdtParameterInfo*>(this)->GetParameterAttribute(id, bit, &document);
        if (FAILED(hr)) return hr;
        if (document.vt != VT_BSTR) return E_NOTIMPL;
        return S_OK;
    }
};
