/*
 * Checks the DTM's parameters for validity and compares them with another DTM, with the connected
 * device or with stored data sets. The partner compare runs in order: InitCompare obtains and
 * keeps the partner, Compare walks both parameter lists, and ReleaseCompare gives the partner back
 * under the remembered tag. Device checks share ReadDeviceValues, which picks parameters, shows
 * progress and hands each value to a callback. Outgoing calls may pump messages, so loops around
 * them work on copies. A difference is reported through the equal flag with S_OK, while failing
 * return codes are kept for calls that could not be carried out.
 */
#include "DtmDiagnosis.h"

#include "AuditDocuments.h"
#include "VariantConvert.h"
#include "com/ComGuard.h"
#include "com/Variant.h"
#include "com/VariantChange.h"

namespace dtm {

using com::Bstr;
using com::ComPtr;
using com::Variant;

namespace {

constexpr ULONG kCheckedFlag = 0x10;
constexpr LONG kInvalidStatus = 0x04;
constexpr ULONG kValueAttribute = 0x80;

HRESULT PutText(const std::wstring& text, BSTR* out) {
    *out = SysAllocStringLen(text.data(), static_cast<UINT>(text.size()));
    return *out ? S_OK : E_OUTOFMEMORY;
}

// The status check reads every parameter that passes DeviceChecked; the compares narrow this
// further to the persistent ones.
bool DeviceChecked(const ParInfo& p) { return p.parClass == 1 && (p.flags & kCheckedFlag) != 0; }
bool Compared(const ParInfo& p) { return DeviceChecked(p) && p.persistent == 1; }

// One element of a data set's id array as a parameter id.
HRESULT ArrayId(SAFEARRAY* array, LONG index, ULONG* id) {
    VARTYPE type = VT_EMPTY;
    HRESULT hr = SafeArrayGetVartype(array, &type);
    if (FAILED(hr)) return hr;
    switch (type) {
    case VT_VARIANT: {
        Variant element, number;
        hr = SafeArrayGetElement(array, &index, element.Out());
        if (SUCCEEDED(hr)) hr = com::ChangeType(&number, &element, 0, VT_I4);
        if (FAILED(hr)) return hr;
        // Ids are unsigned but are converted as signed 32-bit numbers, and the cast below keeps
        // the bits: -1 becomes 0xFFFFFFFF.
        if (number.vt != VT_I4) return DISP_E_TYPEMISMATCH;
        *id = static_cast<ULONG>(number.lVal);
        return S_OK;
    }
    case VT_I4:
    case VT_UI4:
    case VT_INT:
    // Only four-byte elements are copied straight into the id, because SafeArrayGetElement writes
    // as many bytes as an element has. A narrower type would leave part of the id unset and a
    // wider one would write past it.
    case VT_UINT: return SafeArrayGetElement(array, &index, id);
    default: return DISP_E_BADVARTYPE;
    }
}

}  // namespace

HRESULT DtmDiagnosis::Verify(VARIANT_BOOL* valid) {
    ComPtr<IqxFdtParameterValidation> validation;
    HRESULT hr = validation.QueryFrom(host_.Own());
    if (FAILED(hr)) return hr;
    bool invalid = false;
    for (const auto& [id, p] : host_.Parameters().m_map) {
        LONG status = 0;
        // A parameter counts as invalid only when its validation succeeds and sets the status bit;
        // a failed validation call is passed over.
        if (FAILED(validation->ValidateParameter(Variant(static_cast<unsigned long>(id)), p.value, &status)) ||
            (status & kInvalidStatus) == 0)
            continue;
        // Tested before the flag is set, so the message is traced once, at the first invalid
        // parameter, however many follow.
        if (!invalid) host_.TraceInvalidParameters();
        invalid = true;
    }
    *valid = invalid ? VARIANT_FALSE : VARIANT_TRUE;
    return S_OK;
}

HRESULT DtmDiagnosis::InitCompare(BSTR systemTag, VARIANT_BOOL* ok) {
    // A compare already prepared is kept: the new tag is ignored and ok is not set to TRUE.
    // ReleaseCompare must come first to change partners.
    if (compareReady_) return S_OK;
    return com::ComGuard([&]() -> HRESULT {
        auto topology = frame_.Service<IFdtTopology>();
        if (!topology) return E_POINTER;
        ComPtr<IUnknown> other;
        HRESULT hr = topology->GetDtmForSystemTag(systemTag, other.Out());
        if (FAILED(hr)) return hr;
        if (!other) return S_OK;
        // Remembered because ReleaseCompare gets no tag from its caller and must name the same DTM
        // to the frame.
        compareTag_ = Bstr::CopyOf(systemTag);
        ComPtr<IqxFdtParameterInfo> info;
        if (SUCCEEDED(info.QueryFrom(other.get())) && info) {
            comparePartner_ = std::move(info);
            compareReady_ = true;
            *ok = VARIANT_TRUE;
            return S_OK;
        }
        VARIANT_BOOL released = VARIANT_FALSE;
        // The frame handed out a DTM that offers no parameter information, so it is given back at
        // once. ok stays as it was, and compareReady_ stays false.
        hr = topology->ReleaseDtmForSystemTag(systemTag, &released);
        return SUCCEEDED(hr) ? S_OK : hr;
    });
}

HRESULT DtmDiagnosis::Compare(VARIANT_BOOL* equal) {
    if (!compareReady_) return S_OK;
    if (!comparePartner_) return E_POINTER;
    return com::ComGuard([&]() -> HRESULT {
        struct Running {
            bool& flag;
            ~Running() { flag = false; }
        } running{compareRunning_ = true};
        ComPtr<IqxFdtParameterInfo> partner = comparePartner_;  // the call may pump
        Variant count;
        HRESULT hr = partner->GetParameterCount(count.Out());
        if (FAILED(hr)) return hr;
        if (count.vt != VT_UI4) return S_OK;
        const auto own = host_.Parameters().m_map;  // a copy: calls below may pump
        // Different counts already settle the answer, and equal keeps the FALSE set by the caller.
        if (count.ulVal != own.size()) return S_OK;
        LONG index = 0;
        for (const auto& [id, p] : own) {
            Variant otherId;
            hr = partner->GetParameterIdByIndex(Variant(index++), otherId.Out());
            if (FAILED(hr) || otherId.vt != VT_UI4) return hr;
            // The lists are compared by position, so both must give their ids in the same order.
            // With own ids 1, 2, 5 and partner ids 1, 3, 5 the walk ends at index 1 without
            // reading a value there.
            if (otherId.ulVal != id) return S_OK;
            Variant value;
            hr = partner->GetParameterAttribute(Variant(static_cast<long>(id)),
                                                Variant(static_cast<long>(kValueAttribute)), value.Out());
            if (FAILED(hr)) return hr;
            if (!VariantEquals(p.value, value)) return S_OK;
        }
        *equal = VARIANT_TRUE;
        return S_OK;
    });
}

HRESULT DtmDiagnosis::ReleaseCompare(VARIANT_BOOL* ok) {
    // Refused while a compare is running, since its loop still relies on the partner that the
    // frame would release.
    if (!compareReady_ || compareRunning_) return S_OK;
    return com::ComGuard([&]() -> HRESULT {
        auto topology = frame_.Service<IFdtTopology>();
        if (!topology) return E_POINTER;
        HRESULT hr = topology->ReleaseDtmForSystemTag(compareTag_, ok);
        if (FAILED(hr)) return hr;
        // Only a confirmed release clears the partner. After a refusal the compare stays ready and
        // the release can be tried again.
        if (*ok == VARIANT_TRUE) {
            comparePartner_ = nullptr;
            compareReady_ = false;
        }
        return S_OK;
    });
}

// Calls read for each selected parameter, with a null value when the device read failed; a false
// answer ends the walk. Without a reader the progress still moves but read is never called, so
// callers must set their results beforehand.
void DtmDiagnosis::ReadDeviceValues(bool (*selected)(const ParInfo&),
                                    const std::function<bool(const ParInfo&, const VARIANT*)>& read) {
    ComPtr<DeviceValueReader> reader;
    reader.QueryFrom(host_.Own());
    // A copy, because reading the device may pump messages and the map could change under the
    // loop.
    const auto parameters = host_.Parameters().m_map;
    const size_t count = parameters.size();
    size_t index = 0;
    for (const auto& [id, p] : parameters) {
        const size_t i = index++;
        if (!selected(p)) continue;
        // Progress counts all parameters, not just the selected ones: position 50 of 200 shows 25.
        // The count cannot be zero inside the loop.
        host_.ShowProgress(static_cast<short>(i * 100 / count), -1);
        if (!reader) continue;
        Variant value;
        const bool failed = FAILED(reader->GetDeviceValue(Variant(static_cast<long>(id)), value.Out()));
        if (!read(p, failed ? nullptr : &value)) break;
    }
    // Reached after an early stop as well, so the progress display is reset in both cases.
    host_.ShowProgress(0, 0);
}

HRESULT DtmDiagnosis::CompareDevice(BSTR* errorDocument, VARIANT_BOOL* equal) {
    // Stops at the first difference or failed read, so equal holds the last result. A failed read
    // still ends in S_OK, told apart by the error document. If no value is read, equal keeps what
    // the caller put there.
    ReadDeviceValues(Compared, [&](const ParInfo& p, const VARIANT* value) {
        if (value == nullptr) {
            *errorDocument = Bstr(kCommunicationError).Detach();
            *equal = VARIANT_FALSE;
            return false;
        }
        *equal = VariantEquals(p.value, *value) ? VARIANT_TRUE : VARIANT_FALSE;
        return *equal != VARIANT_FALSE;
    });
    return S_OK;
}

HRESULT DtmDiagnosis::OnlineCompareDocument(bool online, BSTR* document) {
    Bstr error;
    VARIANT_BOOL equal = VARIANT_FALSE;
    if (online) {
        HRESULT hr = com::ComGuard([&] { return CompareDevice(error.Out(), &equal); });
        if (FAILED(hr)) return hr;
    } else {
        error = Bstr(kCommunicationError);
    }
    // The document holds either the communication error or the compare result, never both; an
    // error takes precedence.
    const std::wstring inner = error ? std::wstring(error.View()) : CompareResultElement(equal != VARIANT_FALSE);
    // The namespace is needed: inside the class the bare name finds the member function, not the
    // free function that builds the text.
    return PutText(dtm::OnlineCompareDocument(inner), document);
}

HRESULT DtmDiagnosis::DeviceStatusCheck(ULONG* status) {
    *status = 0;
    ReadDeviceValues(DeviceChecked, [&](const ParInfo&, const VARIANT* value) {
        // Status 2 marks a failed read and ends the check; 0 stands when no read fails, which
        // includes the case that nothing was selected.
        if (value == nullptr) *status = 2;
        return value != nullptr;
    });
    return S_OK;
}

HRESULT DtmDiagnosis::DeviceStatusDocument(bool online, BSTR* document) {
    // An offline DTM reports the same status as one whose device read failed.
    ULONG status = 2;
    if (online && FAILED(DeviceStatusCheck(&status))) status = 2;
    const auto text = dtm::DeviceStatusDocument(status);
    if (!text) return E_FAIL;
    return PutText(*text, document);
}

HRESULT DtmDiagnosis::CompareDataSet(const VARIANT& dataSet, BSTR* errorDocument, VARIANT_BOOL* equal) {
    // Both outputs carry the state of the whole walk through the recursion: once a difference or
    // an error is recorded, the remaining sets return at once. The first caller must therefore
    // start with a null error document and equal TRUE.
    if (*errorDocument != nullptr || *equal == VARIANT_FALSE) return S_OK;
    ComPtr<DeviceValueReader> reader;
    reader.QueryFrom(host_.Own());
    ComPtr<DeviceDataSetAccess> store;
    if (FAILED(store.QueryFrom(host_.Own())) || !store) return E_POINTER;
    VARIANT_BOOL flag = VARIANT_FALSE;
    Variant data;
    data.vt = VT_ARRAY | VT_VARIANT;  // handed in as an array type without an array
    data.parray = nullptr;
    store->GetDataSetValue(dataSet, &data, &flag);
    // No value, or an array type without an array, means that this set has no ids of its own; the
    // walk goes on with its children.
    if (data.vt != VT_EMPTY && !((data.vt & VT_ARRAY) && data.parray == nullptr)) {
        if ((data.vt & VT_ARRAY) == 0 || SafeArrayGetDim(data.parray) != 1) return DISP_E_TYPEMISMATCH;
        LONG lower = 0, upper = -1;
        HRESULT hr = SafeArrayGetLBound(data.parray, 1, &lower);
        if (SUCCEEDED(hr)) hr = SafeArrayGetUBound(data.parray, 1, &upper);
        if (FAILED(hr)) return hr;
        // Arrays need not start at zero: bounds 1 to 4 give a count of 4, and lower + i turns the
        // loop counter back into an index. An empty array has upper one below lower and gives 0.
        const LONG count = upper - lower + 1;
        for (LONG i = 0; i < count; ++i) {
            ULONG id = 0;
            hr = ArrayId(data.parray, lower + i, &id);
            if (FAILED(hr)) return hr;
            // Looked up afresh in each round because the device calls may pump and change the map.
            // Ids unknown to this DTM or not marked for comparing are skipped.
            const auto& parameters = host_.Parameters().m_map;
            const auto found = parameters.find(id);
            if (found == parameters.end() || !Compared(found->second)) continue;
            const Variant stored(found->second.value);  // the calls below may pump
            host_.ShowProgress(static_cast<short>(i * 100 / count), -1);
            if (!reader) continue;
            Variant value;
            if (FAILED(reader->GetDeviceValue(Variant(static_cast<long>(id)), value.Out()))) {
                // Frees the document of an earlier failed read before it is replaced;
                // SysFreeString accepts null.
                SysFreeString(*errorDocument);
                *errorDocument = Bstr(kCommunicationError).Detach();
            }
            *equal = VariantEquals(stored, value) ? VARIANT_TRUE : VARIANT_FALSE;
            if (*equal == VARIANT_FALSE) return S_OK;
        }
    }
    Variant children;
    HRESULT hr = store->GetChildren(dataSet, children.Out(), &flag);
    if (FAILED(hr)) return hr;
    // Anything other than an array of variants is taken as a set without children, which ends the
    // recursion on this branch.
    if (children.vt == (VT_ARRAY | VT_VARIANT) && children.parray != nullptr) {
        LONG lower = 0, upper = -1;
        hr = SafeArrayGetLBound(children.parray, 1, &lower);
        if (SUCCEEDED(hr)) hr = SafeArrayGetUBound(children.parray, 1, &upper);
        if (FAILED(hr)) return hr;
        // Stops as soon as one child has reported a difference, leaving the later children unread.
        for (LONG i = lower; i <= upper && *equal != VARIANT_FALSE; ++i) {
            Variant child;
            hr = SafeArrayGetElement(children.parray, &i, child.Out());
            if (FAILED(hr)) return hr;
            hr = com::ComGuard([&] { return CompareDataSet(child, errorDocument, equal); });
            if (FAILED(hr)) return hr;
        }
    }
    host_.ShowProgress(0, 0);
    return S_OK;
}

}  // namespace dtm
