// The parameter handler: values and attributes by id, validation, the
// collection, definitions, hooks, the set-value chain and its audit records,
// private properties.
#include "ParameterHandlerBase.h"

#include <iterator>
#include <utility>

#include "../../platform/com/VariantChange.h"
#include "ParameterDocument.h"
#include "StreamCodec.h"
#include "ParameterHandlerInternal.h"
#include "TextUtil.h"
#include "VariantConvert.h"

namespace paramhandler {

using detail::IsDeviceParameter;
using detail::PutUI4;
using detail::ToIdAndBit;
using detail::UI4;
using detail::WithId;

// Both variants must be initialised before any use, because VariantClear and VariantCopy inspect
// the type they find.
ParameterHandlerBase::ParameterHandlerBase() {
    VariantInit(&m_dataSetKey);
    VariantInit(&m_lastTransferValue);
}

// The handler owns the last error text and both variants. SysFreeString accepts null, so a handler
// that never saw an error needs no special case.
ParameterHandlerBase::~ParameterHandlerBase() {
    SysFreeString(m_lastErrorText);
    VariantClear(&m_dataSetKey);
    VariantClear(&m_lastTransferValue);
}

// IqxFdtParameterHandler4 ----------------------------------------------------
STDMETHODIMP ParameterHandlerBase::GetParameter(VARIANT id, VARIANT* value, BSTR* name, unsigned short* type,
                                                VARIANT* lower, VARIANT* upper, VARIANT* defaultValue,
                                                VARIANT* flags) {
    return WithId(id, [&](ULONG n) {
        DWORD word = 0;
        HRESULT hr = GetParameterDescription(n, value, name, type, lower, upper, defaultValue, &word);
        // The flags variant is written on success only; after a failure the caller's variant is
        // untouched.
        if (SUCCEEDED(hr) && flags != nullptr) PutUI4(flags, word);
        return hr;
    });
}

// Reads just the address field: in these field masks 0x2 selects the address, 0x1 the class, 0x10
// the value type, 0x80 the value and 0x4000 the flags.
STDMETHODIMP ParameterHandlerBase::GetParameterAddress(VARIANT id, VARIANT* address) {
    if (address == nullptr) return E_INVALIDARG;
    return WithId(id, [&](ULONG n) {
        ParInfo info;
        HRESULT hr = GetParameterFields(n, 0x2, &info);
        if (FAILED(hr)) return hr;
        VariantInit(address);  // out: written, never read
        return VariantCopy(address, &info.address);
    });
}

// Either argument may be left out, and then that field keeps its stored value. The flags are taken
// from ulVal without a conversion, so the caller must pass a 32-bit unsigned value.
STDMETHODIMP ParameterHandlerBase::StoreParameterValue(VARIANT id, VARIANT* value, VARIANT* flags) {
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

STDMETHODIMP ParameterHandlerBase::GetParameterValue(VARIANT id, VARIANT* value) {
    return WithId(id, [&](ULONG n) {
        if (value == nullptr || n == paramhandler::kInvalidId) return E_INVALIDARG;
        // GetStoredValue clears its target first, so it gets an initialised local variant and not
        // the caller's out-parameter, which may hold garbage.
        com::Variant current;
        HRESULT hr = GetStoredValue(n, &current);
        if (FAILED(hr)) return hr;
        VariantInit(value);  // out: written, never read
        return current.Detach(value);
    });
}

// Runs the full chain of SetParameterValueCore and marks the parameter as changed. Success codes
// such as S_FALSE are flattened to S_OK.
STDMETHODIMP ParameterHandlerBase::SetParameterValue(VARIANT id, VARIANT value) {
    return WithId(id, [&](ULONG n) {
        HRESULT hr = SetParameterValueCore(n, value, true);
        return FAILED(hr) ? hr : S_OK;
    });
}

// Replaces the address only. No hook, audit record or broadcast follows, unlike a change of the
// value.
STDMETHODIMP ParameterHandlerBase::SetParameterAddress(VARIANT id, VARIANT address) {
    return WithId(id, [&](ULONG n) {
        if (n == paramhandler::kInvalidId) return E_INVALIDARG;
        ParInfo info;
        info.address = address;
        HRESULT hr = SetParameterFields(n, 0x2, info);
        return FAILED(hr) ? hr : S_OK;
    });
}

STDMETHODIMP ParameterHandlerBase::GetParameterClass(VARIANT id, VARIANT* parClass) {
    if (parClass == nullptr) return E_POINTER;
    return WithId(id, [&](ULONG n) {
        ParInfo info;
        HRESULT hr = GetParameterFields(n, 0x1, &info);
        if (FAILED(hr)) return hr;
        PutUI4(parClass, info.parClass);
        return S_OK;
    });
}

STDMETHODIMP ParameterHandlerBase::CanInitNew(VARIANT_BOOL* ok) {
    if (ok == nullptr) return E_POINTER;
    *ok = VARIANT_TRUE;
    return S_OK;
}

STDMETHODIMP ParameterHandlerBase::GetParameterCount(VARIANT* count) {
    if (count == nullptr) return E_POINTER;
    DWORD n = 0;
    HRESULT hr = GetParameterCountV(&n);
    if (FAILED(hr)) return hr;
    PutUI4(count, n);
    return S_OK;
}

// The index is a position in the parameter map, not an id, and it is valid only until a parameter
// is added or removed.
STDMETHODIMP ParameterHandlerBase::GetParameterIdByIndex(VARIANT index, VARIANT* id) {
    if (id == nullptr) return E_POINTER;
    return WithId(index, [&](ULONG i) {
        DWORD n = 0;
        HRESULT hr = GetParameterIdByIndex(i, &n);
        if (FAILED(hr)) return hr;
        PutUI4(id, n);
        return S_OK;
    });
}

// A string attribute names a private property; a numeric one is a single field bit. The bit serves
// twice: it selects what GetParameterFields loads and what TakeAttribute then takes out of the
// info.
STDMETHODIMP ParameterHandlerBase::GetParameterAttribute(VARIANT id, VARIANT attribute, VARIANT* value) {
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
        hr = TakeAttribute(info, bit, out);
        if (FAILED(hr)) return hr;
        // The target is cleared, not just initialised, so the caller must pass a valid VARIANT. It
        // keeps its old content if an earlier step fails.
        VariantClear(value);
        return out.Detach(value);
    });
}

// Mirrors GetParameterAttribute: strings go to the private properties, bits to the fields. The
// field is written directly, so setting the value bit here runs no hooks and writes no audit
// record.
STDMETHODIMP ParameterHandlerBase::SetParameterAttribute(VARIANT id, VARIANT attribute, VARIANT value) {
    return com::ComGuard([&] {
        if (attribute.vt == VT_BSTR) return SetPrivateProperty(id, attribute.bstrVal, value);
        ULONG n = 0, bit = 0;
        HRESULT hr = ToIdAndBit(id, attribute, &n, &bit);
        if (FAILED(hr)) return hr;
        ParInfo info;
        // The caller passes the field's type; other types are refused.
        hr = PutAttribute(info, bit, value);
        if (FAILED(hr)) return hr;
        hr = SetParameterFields(n, bit, info);
        return FAILED(hr) ? hr : S_OK;
    });
}

// Checks the value against the stored description and changes nothing. The status starts as not
// checked, so an unknown id leaves that answer together with the error.
STDMETHODIMP ParameterHandlerBase::ValidateParameter(VARIANT id, VARIANT value, long* status) {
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

// Validates, stores the value and then records the validation status in the flags. The flags are
// replaced by the status; of the old ones only the change mark is carried over.
STDMETHODIMP ParameterHandlerBase::SetValidatedParameterValue(VARIANT id, VARIANT value, VARIANT_BOOL* ok) {
    return WithId(id, [&](ULONG n) {
        if (ok == nullptr) return E_INVALIDARG;
        *ok = VARIANT_FALSE;
        long status = 0;
        // The cast picks the interface's method, and with it the path a client would take through
        // ValidateParameter.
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

// Loads all fields at once and hands out those the caller asked for; each out-pointer may be null.
// GetParameter passes its own arguments straight through to here.
HRESULT ParameterHandlerBase::GetParameterDescription(ULONG id, VARIANT* value, BSTR* name, VARTYPE* type,
                                                      VARIANT* lower, VARIANT* upper, VARIANT* defaultValue,
                                                      DWORD* flags) {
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
            // A failed copy does not stop the loop, so the other limits are still delivered. The
            // last result that is not S_OK is the one returned.
            if (c != S_OK) result = c;
        }
        if (flags != nullptr) *flags = info.flags;
        return result;
    });
}

// Writes value and flags into the map without hooks, audit or broadcast, in contrast to
// SetParameterValueCore. Null pointers mean that the field is not to be changed.
HRESULT ParameterHandlerBase::StoreParameterValueCore(ULONG id, const VARIANT* value, const DWORD* flags) {
    if (id == paramhandler::kInvalidId) return E_INVALIDARG;
    return com::ComGuard([&] {
        ParInfo info;
        // Only the value type (0x10) is needed, as the new value is converted to it before it is
        // stored.
        HRESULT hr = GetParameterFields(id, 0x10, &info);
        if (FAILED(hr)) return hr;
        ULONG mask = 0;
        if (value != nullptr) {
            com::Variant copy(*value);
            // The conversion works in place on a copy, so the caller's variant keeps its type. For
            // example, the string "12" for a VT_I4 parameter is stored as the number 12.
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
        // The mask now names exactly the fields given: 0x80 for a value, 0x4000 for flags, 0x4080
        // for both. Both are written in one call, after the conversion has succeeded.
        hr = SetParameterFields(id, mask, info);
        return FAILED(hr) ? hr : S_OK;
    });
}

HRESULT ParameterHandlerBase::GetParameterIdByIndex(ULONG index, DWORD* id) {
    if (id == nullptr) return E_POINTER;
    ParInfo info;
    HRESULT hr = GetParInfoByIndex(index, &info);
    if (FAILED(hr)) return hr;
    *id = info.id;
    return S_OK;
}

// The same chain as SetParameterValue, but without the change mark and without telling the owner
// that a persistent parameter changed.
HRESULT ParameterHandlerBase::SetParameterValueQuiet(ULONG id, VARIANT value) {
    HRESULT hr = SetParameterValueCore(id, value, false);
    return FAILED(hr) ? hr : S_OK;
}

// Puts the value into the map as it is: no conversion to the parameter's type, no check by
// FitsDataSet, no notification. The caller must supply the right type.
HRESULT ParameterHandlerBase::SetStoredValue(ULONG id, VARIANT value) {
    auto it = m_params.m_map.find(id);
    if (it == m_params.m_map.end()) return E_INVALIDARG;
    HRESULT hr = it->second.value.Clear();
    if (FAILED(hr)) return hr;
    return VariantCopy(&it->second.value, &value);
}

// Gives a copy of the stored value. The target must be an initialised VARIANT because it is
// cleared first; with an unknown id it is left alone.
HRESULT ParameterHandlerBase::GetStoredValue(ULONG id, VARIANT* value) {
    if (value == nullptr) return E_INVALIDARG;
    auto it = m_params.m_map.find(id);
    if (it == m_params.m_map.end()) return E_INVALIDARG;
    VariantClear(value);
    return VariantCopy(value, &it->second.value);
}

HRESULT ParameterHandlerBase::SetParameterFields(ULONG id, ULONG mask, const ParInfo& source) {
    return paramhandler::SetFields(m_params, id, mask, source);
}

HRESULT ParameterHandlerBase::GetParameterFields(ULONG id, ULONG mask, ParInfo* target) {
    return paramhandler::GetFields(m_params, id, mask, target);
}

HRESULT ParameterHandlerBase::AddParameterInfo(const ParInfo& info) {
    return com::ComGuard([&] { paramhandler::AddParameterInfo(m_params, info); });
}

// The erase count tells whether the id was known, so removing the same id twice gives E_INVALIDARG
// the second time.
HRESULT ParameterHandlerBase::RemoveParameter(ULONG id) { return m_params.m_map.erase(id) == 0 ? E_INVALIDARG : S_OK; }

HRESULT ParameterHandlerBase::RemoveAllParameters() {
    m_params.m_map.clear();
    return S_OK;
}

HRESULT ParameterHandlerBase::CountParameters(DWORD* count) {
    if (count == nullptr) return E_INVALIDARG;
    *count = static_cast<DWORD>(m_params.m_map.size());
    return S_OK;
}

// Copies the whole entry. Changes to the copy do not reach the map; they have to go back through
// SetParameterFields.
HRESULT ParameterHandlerBase::GetParInfo(ULONG id, ParInfo* info) {
    if (info == nullptr) return E_INVALIDARG;
    auto it = m_params.m_map.find(id);
    if (it == m_params.m_map.end()) return E_INVALIDARG;
    return com::ComGuard([&] { *info = it->second; });
}

// Steps from the start of the map to the given position. An index equal to the size is refused, as
// it would point past the last entry.
HRESULT ParameterHandlerBase::GetParInfoByIndex(ULONG index, ParInfo* info) {
    if (info == nullptr || index >= m_params.m_map.size()) return E_INVALIDARG;
    auto it = std::next(m_params.m_map.begin(), static_cast<std::ptrdiff_t>(index));
    return com::ComGuard([&] { *info = it->second; });
}

// Walks by index over copies, so the callback may change stored fields without disturbing the
// walk. The count is taken once at the start: if the callback removes a parameter, entries shift
// and the last index fails with E_INVALIDARG. The first failure ends the walk and is returned.
HRESULT ParameterHandlerBase::ForEachParameter(const std::function<HRESULT(ParInfo& info)>& each) {
    DWORD count = 0;
    HRESULT hr = CountParameters(&count);
    if (FAILED(hr)) return hr;
    for (ULONG i = 0; i < count; ++i) {
        ParInfo info;
        hr = GetParInfoByIndex(i, &info);
        if (SUCCEEDED(hr)) hr = each(info);
        if (FAILED(hr)) return hr;
    }
    return S_OK;
}

// Calls one of the six hooks stored with the parameter. S_FALSE means that the parameter exists
// but no hook is set for this kind.
HRESULT ParameterHandlerBase::CallParameterHook(ULONG id, ULONG kind, IUnknown* argument) {
    auto it = m_params.m_map.find(id);
    if (it == m_params.m_map.end() || kind < 1 || kind > 6) return E_INVALIDARG;
    ParamHook hook = paramhandler::HookOfKind(it->second, kind);
    return hook == nullptr ? S_FALSE : hook(argument, id);
}

// The inverse of GetParInfoByIndex. An unknown id gives 0xFFFFFFFF, since 0 is a valid position.
ULONG ParameterHandlerBase::GetParameterIndex(ULONG id) {
    auto it = m_params.m_map.find(id);
    if (it == m_params.m_map.end()) return 0xFFFFFFFF;
    return static_cast<ULONG>(std::distance(m_params.m_map.begin(), it));
}

bool ParameterHandlerBase::ParameterExists(ULONG id) { return m_params.m_map.count(id) != 0; }

HRESULT ParameterHandlerBase::DefineStringParameter(const ParameterDefinition& d) {
    return com::ComGuard([&] { paramhandler::DefineStringParameter(d, OwnerTrace()); });
}

HRESULT ParameterHandlerBase::DefineNumericParameter(const ParameterDefinition& d, const NumericLimits& limits) {
    return com::ComGuard([&] { paramhandler::DefineNumericParameter(d, limits, OwnerTrace()); });
}

// Calls the hook with the owner's handler interface and then tells the subscribers. A hook that is
// not set (S_FALSE) still raises the event; a failing hook suppresses it, and callers then give up
// the device access.
HRESULT ParameterHandlerBase::RunParameterHook(ULONG id, ULONG kind) {
    com::ComPtr<IqxFdtParameterHandler4> handler;
    if (FAILED(OwnerInterface(handler))) return E_POINTER;
    HRESULT hr = CallParameterHook(id, kind, handler.get());
    // Kinds 5 and 6, which surround a change of the stored value, have no event and end here with
    // the hook's own result.
    if (FAILED(hr) || kind < 1 || kind > 4) return hr;
    // Indexed by kind - 1: kinds 1 and 2 surround a device read and raise 21 and 37, kinds 3 and 4
    // surround a device write and raise 22 and 38.
    static constexpr ULONG kEvents[] = {21, 37, 22, 38};
    return NotifyParameterEvent(UI4(id), kEvents[kind - 1]);
}

// Limits what may be stored: a boolean must be exactly VARIANT_TRUE (-1) or VARIANT_FALSE (0), so
// 1 is refused. A string must not exceed the text limit and must consist of characters XML allows;
// an empty one passes. Other types are accepted unseen.
bool ParameterHandlerBase::FitsDataSet(const VARIANT& value) {
    if (value.vt == VT_BOOL) return value.boolVal == VARIANT_TRUE || value.boolVal == VARIANT_FALSE;
    if (value.vt != VT_BSTR) return true;
    const size_t length = SysStringLen(value.bstrVal);
    return length <= fdtstream::kMaxTextChars &&
           (length == 0 || paramdoc::IsXmlText(std::wstring_view(value.bstrVal, length)));
}

// Loads the fields in mask into info and converts value to the parameter's type. The mask must
// include 0x10, or info.valueType would not be loaded for the conversion.
HRESULT ParameterHandlerBase::ConvertForParameter(ULONG id, ULONG mask, const VARIANT& value, ParInfo& info,
                                                  com::Variant& converted) {
    HRESULT hr = GetParameterFields(id, mask, &info);
    if (FAILED(hr)) return hr;
    VARIANT source = value;
    return ChangeVariantType(&converted, &source, info.valueType, LOCALE_USER_DEFAULT, 0);
}

// The chain behind a change of a value: convert, check, audit, hook 5, store, hook 6, broadcast,
// change mark, and last the expressions that depend on it. Hook 5 therefore still sees the old
// value in the map and hook 6 the new one. With mark false the changed flag and the owner's
// notification are left out.
HRESULT ParameterHandlerBase::SetParameterValueCore(ULONG id, const VARIANT& value, bool mark) {
    if (id == paramhandler::kInvalidId) return E_INVALIDARG;
    return com::ComGuard([&] {
        ParInfo info;
        com::Variant converted;
        HRESULT hr = ConvertForParameter(id, 0x4295, value, info, converted);
        if (FAILED(hr)) return hr;
        if (!FitsDataSet(converted)) return E_INVALIDARG;
        // An equal value, compared after the conversion, is only broadcast again. It leaves no
        // audit record, runs no hooks and does not set the change mark.
        if (VariantEquals(converted, info.value)) return Broadcast(paramhandler::kPropertyValue, id, converted);

        HandlerOwner* owner = owner_;
        const bool dtm = owner->IsDtmParameterOwner();
        const bool persistent = info.persistent != 0;
        WriteParameterChangeAudit(info.name, info.value, converted, nullptr);
        // Opens an update bracket at the owner, closed below by the call with false. Both calls
        // depend on the same two constants, so the bracket stays balanced even if a hook changes
        // the parameter's persistence meanwhile.
        if (dtm && persistent) owner->BeginEndParameterUpdate(true);
        RunParameterHook(id, 5);
        // A fresh info that carries only the new fields; the mask passed with it keeps its other,
        // empty fields from overwriting the stored ones.
        ParInfo update;
        update.value = converted;
        SetParameterFields(id, 0x80, update);
        if (info.parClass == 1) SetParameterChangeMode(1);
        // During a whole transfer m_transfer is 1 and this hook is left out; the transfer walk
        // switches it through SetTransferSwitch.
        if (m_transfer == 0) RunParameterHook(id, 6);
        Broadcast(paramhandler::kPropertyValue, id, converted);
        if (mark) {
            // Built from the flags read before the hooks ran, with the changed bit added. A flag
            // that a hook sets in between is overwritten here.
            update.flags = info.flags | paramhandler::kFlagChanged;
            SetParameterFields(id, 0x4000, update);
            if (persistent) owner->OnPersistentParameterChanged();
        }
        if (dtm && persistent) owner->BeginEndParameterUpdate(false);
        // Runs after the bracket is closed and the new value is stored, so that expressions are
        // worked out from the new value.
        hr = ParseParameterExpressions(id, 3);
        return FAILED(hr) ? hr : S_OK;
    });
}

// Replaces all flags, so a caller that wants to change one bit must read the flags first and pass
// them back combined. The broadcast carries the id with an empty value.
HRESULT ParameterHandlerBase::SetParameterFlags(ULONG id, ULONG flags) {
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

// Remembers the state and announces it. The result of the broadcast is dropped, so S_OK is
// returned even if nobody could be told.
HRESULT ParameterHandlerBase::SetParameterChangeMode(ULONG state) {
    m_dataSetState = state;
    com::Variant v(static_cast<unsigned short>(state));
    owner_->BroadcastActiveXProperty(paramhandler::kPropertyChangeMode, v);
    return S_OK;
}

// Writes one record with name and type, old text and new text, such as "Range (type)" as its head.
// It changes no parameter, and SetParameterValueCore ignores its result, so a refused record does
// not block the change.
HRESULT ParameterHandlerBase::WriteParameterChangeAudit(BSTR name, const VARIANT& oldValue,
                                                        const VARIANT& newValue, BSTR description) {
    HandlerOwner* owner = owner_;
    const bool dtm = owner->IsDtmParameterOwner();
    if (name == nullptr) return E_INVALIDARG;
    // Old and new value must have the same type. A DTM owner also accepts an empty old value,
    // which is why the type name is then taken from the new value and otherwise from the old one.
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

// Text of a value for the audit record. For a DTM owner it is the display text, or an empty string
// if that fails; for other owners it goes through a narrow buffer of 261 bytes, so the length is
// limited there.
com::Bstr ParameterHandlerBase::NarrowText(const VARIANT& v) {
    if (owner_->IsDtmParameterOwner()) {
        com::Bstr text;
        if (FAILED(paramhandler::VariantToDisplayText(v, text.Out(), false))) return com::Bstr(L"");
        return text;
    }
    char buffer[261];
    paramhandler::VariantToNarrowText(v, buffer, sizeof buffer);
    return com::Bstr::FromAnsi(buffer);
}

// Packs id and value into one variant for the owner. An owner without the interface for it
// (E_NOINTERFACE) counts as success, so that a handler without listeners can still change values.
HRESULT ParameterHandlerBase::Broadcast(LONG property, ULONG id, const VARIANT& value) {
    com::Variant pair;
    HRESULT hr = paramhandler::PackIdAndValue(id, value, &pair);
    if (FAILED(hr)) return hr;
    hr = owner_->BroadcastActiveXProperty(property, pair);
    return hr == E_NOINTERFACE ? S_OK : hr;
}

// The returned function captures this handler and uses its owner, so it must not be kept longer
// than the handler lives.
TraceSink ParameterHandlerBase::OwnerTrace() {
    return [this](const wchar_t* text) {
        com::Bstr b(text);
        owner_->OnTraceMessage(b);
    };
}

HRESULT ParameterHandlerBase::GetPrivateProperty(VARIANT id, BSTR name, VARIANT* value) {
    if (value == nullptr) return E_POINTER;
    com::Variant document;
    HRESULT hr = ReadPrivateDocument(id, document);
    // Anything but S_OK ends the call, success codes included, because document is known to hold a
    // string only after S_OK.
    if (hr != S_OK) return hr;
    return paramhandler::ReadPrivateProperty(document.bstrVal, name, value);
}

// Reads the private document, changes one property in it and stores the whole document again. If
// WritePrivateProperty returns anything but S_OK, the stored document stays as it was.
HRESULT ParameterHandlerBase::SetPrivateProperty(VARIANT id, BSTR name, VARIANT value) {
    com::Variant document;
    HRESULT hr = ReadPrivateDocument(id, document);
    if (hr != S_OK) return hr;
    com::Bstr updated;
    hr = paramhandler::WritePrivateProperty(document.bstrVal, name, value, updated.Out());
    if (hr != S_OK) return hr;
    com::Variant text;
    // The string passes to the variant, which frees it; Detach keeps the Bstr from freeing it a
    // second time.
    text.vt = VT_BSTR;
    text.bstrVal = updated.Detach();
    // The attribute is a numeric bit here, so SetParameterAttribute takes its field path and does
    // not come back to SetPrivateProperty.
    com::Variant bit(static_cast<unsigned long>(0x800000));
    return static_cast<IqxFdtParameterInfo*>(this)->SetParameterAttribute(id, bit, text);
}

HRESULT ParameterHandlerBase::ReadPrivateDocument(VARIANT id, com::Variant& document) {
    com::Variant bit(static_cast<unsigned long>(0x800000));
    HRESULT hr = static_cast<IqxFdtParameterInfo*>(this)->GetParameterAttribute(id, bit, &document);
    if (FAILED(hr)) return hr;
    // A parameter without a document, whose field is not a string, does not support private
    // properties. The callers may use bstrVal only after this test.
    if (document.vt != VT_BSTR) return E_NOTIMPL;
    return S_OK;
}

}  // namespace paramhandler
