// The parameter handler's expressions: update lists and relation clauses.
#include "ParameterHandlerBase.h"

#include <string_view>

#include "ExpressionScan.h"
#include "ParameterHandlerInternal.h"

namespace paramhandler {

using detail::UI4;

// The bits of mode pick the clauses: 0x1 runs the update list and 0x2 the relation clause, so mode
// 3 does the device reads first. A failing clause does not stop the next one, and the later
// failure replaces the earlier in result. A failed field fetch or an id missing from the map ends
// the call at once.
HRESULT ParameterHandlerBase::ParseParameterExpressions(ULONG id, ULONG mode) {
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
            // From here on the local variant is used instead of the iterator, so the evaluation
            // below does not depend on the map entry staying in place.
            com::Variant expression(it->second.expression);
            if (HasClause(expression, L"relation(")) {
                HRESULT hr = EvaluateRelationClause(id, expression.bstrVal);
                if (FAILED(hr)) result = hr;
            }
        }
        return result;
    });
}

HRESULT ParameterHandlerBase::ApplyUpdateList(ULONG, BSTR text) {
    const std::wstring_view t = text ? std::wstring_view(text, SysStringLen(text)) : std::wstring_view();
    // "update(" is 7 characters long, so the text must hold at least one more. A null BSTR became
    // an empty view above and is refused here too.
    if (t.size() <= 7 || t.find(L"update(") == std::wstring_view::npos) return E_INVALIDARG;
    return com::ComGuard([&] {
        HRESULT result = S_OK;
        // A failed read does not end the loop: the remaining items are still read, and the last
        // failure is what the caller gets.
        for (long item : expr::ScanUpdateList(t)) {
            VARIANT_BOOL done = VARIANT_FALSE;
            HRESULT hr = ReadParameterFromDevice(com::Variant(static_cast<unsigned long>(item)), &done);
            if (FAILED(hr)) result = hr;
        }
        return result;
    });
}

// Carries out the relation pairs of one clause with source as the changed parameter. Pairs after a
// failing one still run, and the last failure is returned.
HRESULT ParameterHandlerBase::EvaluateRelationClause(ULONG source, BSTR text) {
    const std::wstring_view t = text ? std::wstring_view(text, SysStringLen(text)) : std::wstring_view();
    if (t.size() <= 7 || t.find(L"relation(") == std::wstring_view::npos) return E_INVALIDARG;
    // Limits nesting when carrying out a relation leads back into this method. The test comes
    // before the bracket opens and the counter rises, so this return has nothing to undo.
    if (m_expressionDepth >= kMaxExpressionDepth) return HRESULT_FROM_WIN32(ERROR_STACK_OVERFLOW);
    HandlerOwner* owner = owner_;
    // Decided once and kept, because m_transfer could differ by the time the relations are done;
    // the begin and end calls must stay paired.
    const bool bracket = owner->IsDtmParameterOwner() && m_transfer == 0;
    if (bracket) owner->BeginEndParameterUpdate(true);
    ++m_expressionDepth;
    // The counter and the bracket are restored by plain statements after this call, not by
    // destructors, so the guard has to return here even if the body throws.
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

HRESULT ParameterHandlerBase::EvaluateAllRelations() {
    return ForEachParameter([&](ParInfo& info) {
        // The clause's result is dropped and S_OK is returned, so one failing relation is not
        // reported to the walk over the parameters.
        if (HasClause(info.expression, L"relation(")) EvaluateRelationClause(info.id, info.expression.bstrVal);
        return S_OK;
    });
}

// Answers true whatever the ids are, so with this body case 2 of CarryOutRelation goes on past its
// availability test. The pointer must be valid.
HRESULT ParameterHandlerBase::ProvideAvailability(IqxFdtParameterHandler4*, ULONG, ULONG, bool* available) {
    *available = true;
    return S_OK;
}

// Bit 0x2 is the one case 3 of CarryOutRelation tests; with this answer the target's flag bit 0x1
// gets set.
HRESULT ParameterHandlerBase::ProvideStateByte(IqxFdtParameterHandler4*, ULONG, ULONG, BYTE* state) {
    *state = 0x2;
    return S_OK;
}

// Applies one relation from source id s to target id t, with kind choosing the effect. An unlisted
// kind is accepted and does nothing.
HRESULT ParameterHandlerBase::CarryOutRelation(long kind, ULONG s, ULONG t) {
    HandlerOwner* owner = owner_;
    IUnknown* unknown = owner->GetParameterOwnerUnknown();
    com::ComPtr<IqxFdtParameterHandler4> handler;
    com::ComPtr<IqxFdtParameterInfo> info;
    // The results of both queries are not looked at; a missing interface shows as an empty
    // pointer, so the cases below test the pointer they are about to use.
    if (unknown) unknown->QueryInterface(__uuidof(IqxFdtParameterHandler4), handler.OutVoid());
    if (unknown) unknown->QueryInterface(__uuidof(IqxFdtParameterInfo), info.OutVoid());
    // Dereferences handler unchecked, so a case must test handler before calling this.
    auto sourceValue = [&](com::Variant& v) { return handler->GetParameterValue(UI4(s), &v); };
    auto idAndEmpty = [&](com::Variant& pair) { return paramhandler::PackIdAndValue(t, com::Variant(), &pair); };
    switch (kind) {
    case 1: {
        LONG state = 0;
        HRESULT hr = owner->GetOwnerDtmState(&state);
        if (FAILED(hr)) return hr;
        // Outside state 12, or while m_relations is nonzero, the device is left alone and the
        // relation still counts as carried out.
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
        // The flags are rewritten only if they came back as VT_UI4; otherwise the target stays as
        // it is and the relation still succeeds.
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
        // Changes bit 0x1 alone and keeps the others: flags 0x40 become 0x41 when the state has
        // bit 0x2, and 0x41 becomes 0x40 when it has not.
        ULONG word = (state & 0x2) ? (flags.ulVal | 0x1) : (flags.ulVal & ~0x1UL);
        hr = SetParameterFlags(t, word);
        return FAILED(hr) ? hr : S_OK;
    }
    case 4: {
        if (!handler) return E_POINTER;
        com::Variant list;
        HRESULT hr = ProvideEnumerationList(handler.get(), s, t, &list);
        if (FAILED(hr) || list.vt == VT_EMPTY) return E_INVALIDARG;
        // The list must be stored before the owner translates it, and the broadcast comes last so
        // that listeners are told once both steps are done.
        hr = static_cast<IqxFdtParameterInfo*>(this)->SetParameterAttribute(UI4(t), UI4(0x10000), list);
        if (FAILED(hr)) return hr;
        hr = owner->TranslateEnumerationList(t);
        if (FAILED(hr)) return hr;
        com::Variant pair;
        hr = idAndEmpty(pair);
        if (FAILED(hr)) return hr;
        hr = owner->BroadcastActiveXProperty(10002, pair);
        // E_NOINTERFACE from the broadcast is not treated as an error, as the list is already
        // stored.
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
        // The three kinds differ only in the attribute that receives the source value: 6 gives
        // 0x100, 7 gives 0x40 and 8 gives 0x20.
        const ULONG bit = kind == 6 ? 0x100 : kind == 7 ? 0x40 : 0x20;
        hr = static_cast<IqxFdtParameterInfo*>(this)->SetParameterAttribute(UI4(t), UI4(bit), v);
        return FAILED(hr) ? hr : S_OK;
    }
    case 9: {
        if (!info) return E_FAIL;
        com::Variant aux;
        HRESULT hr = info->GetParameterAttribute(UI4(t), UI4(0x40000), &aux);
        com::Variant pair;
        // A target with a text in attribute 0x40000 takes over the source's text, which must then
        // be a string. Otherwise, even if the attribute could not be read, the target is just
        // announced below.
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
            // Ends the case with success and skips the second broadcast.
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

}  // namespace paramhandler
