// The parameter handler's device side: single reads and writes, the outcome
// reported by the device, whole transfers through the transfer walk, and the
// owner-side parameter lists with their subscribers.
#include "ParameterHandlerBase.h"

#include <algorithm>
#include <iterator>
#include <string>

#include "ParameterHandlerInternal.h"
#include "TranslationCore.h"
#include "VariantConvert.h"

namespace paramhandler {

using detail::IsDeviceParameter;
using detail::UI4;
using detail::WithId;

// The transfer walk's view of this handler and its owner. The first
// failing HRESULT of a step is kept for the transfer's result.
class ParameterHandlerBase::TransferOwner final : public qxtransfer::Owner {
public:
    explicit TransferOwner(ParameterHandlerBase& h) : h_(h) {}
    // A failing state query counts as offline. State 12 is the one value taken as online, here and
    // in OwnerOnline and UploadParameters.
    bool Online() override {
        LONG state = 0;
        return SUCCEEDED(h_.owner_->GetOwnerDtmState(&state)) && state == 12;
    }
    size_t Count() override { return h_.m_params.m_map.size(); }
    // Gives the walk a snapshot of one map entry: id, class, flags and name. If the map shrinks
    // during a transfer, the index check turns this into a recorded failure.
    bool At(size_t index, qxtransfer::Parameter& p) override {
        if (index >= h_.m_params.m_map.size()) return Fail(E_INVALIDARG);
        auto it = std::next(h_.m_params.m_map.begin(), static_cast<std::ptrdiff_t>(index));
        p.id = it->first;
        p.parClass = it->second.parClass;
        p.flags = it->second.flags;
        const BSTR name = it->second.name ? it->second.name.get() : nullptr;
        // A null name becomes an empty text; SysStringLen gives 0 for null, so pointer and length
        // agree.
        p.name.assign(name ? name : L"", SysStringLen(name));
        return true;
    }
    // The ids travel as text from ExpandParameterGroup and are parsed here. Text that cannot be
    // parsed is recorded as E_INVALIDARG.
    bool Expand(uint32_t id, bool upload, std::vector<uint32_t>& members) override {
        com::Bstr text;
        HRESULT hr = h_.ExpandParameterGroup(id, upload, text.Out());
        if (FAILED(hr)) return Fail(hr);
        return qxtransfer::GroupIds(text.View(), members) || Fail(E_INVALIDARG);
    }
    // Each member's device value becomes its value, then the entry is written.
    Call WriteToDevice(uint32_t id, const std::vector<uint32_t>& members) override {
        for (uint32_t m : members) {
            ParInfo member;
            HRESULT hr = h_.GetParInfo(m, &member);
            if (SUCCEEDED(hr)) {
                ParInfo update;
                // Only the device value (0x200000) is updated; the member's value and flags stay
                // unchanged until the device has answered.
                update.deviceValue = member.value;
                hr = h_.SetParameterFields(m, 0x200000, update);
            }
            if (FAILED(hr)) {
                Fail(hr);
                return Call::Failed;
            }
        }
        ParInfo info;
        HRESULT hr = h_.GetParameterFields(id, 0x80, &info);
        VARIANT_BOOL done = VARIANT_FALSE;
        if (SUCCEEDED(hr)) hr = h_.WriteParameterToDevice(UI4(id), com::Variant(info.value), &done);
        if (FAILED(hr)) {
            // A failed write is kept apart from failure_, because the user may choose to go on
            // after it. Outcome falls back to it only when no other step has failed.
            lastWrite_ = hr;
            return Call::Failed;
        }
        // Done alone does not prove success: WriteParameterToDevice also sets it when the calls
        // went through. The device's own verdict arrives by OnDeviceTransferResult, which sets
        // m_lastTransferSuccess.
        return done == VARIANT_TRUE && h_.m_lastTransferSuccess ? Call::Done : Call::NotDone;
    }
    // Any failure is only a false here, with no HRESULT recorded, so Outcome reports E_FAIL if
    // nothing else has failed.
    bool ReadFromDevice(uint32_t id) override {
        VARIANT_BOOL done = VARIANT_FALSE;
        return SUCCEEDED(h_.ReadParameterFromDevice(UI4(id), &done)) && done == VARIANT_TRUE &&
               h_.m_lastTransferSuccess;
    }
    // Takes over the device value that SetDeviceValue stored for the member as its value, with
    // validation and the full set-value chain. A store that succeeds but is not confirmed by ok
    // counts as E_FAIL.
    bool ApplyUploaded(uint32_t member) override {
        ParInfo info;
        HRESULT hr = h_.GetParInfo(member, &info);
        if (FAILED(hr)) return Fail(hr);
        VARIANT_BOOL ok = VARIANT_FALSE;
        hr = h_.SetValidatedParameterValue(UI4(member), com::Variant(info.deviceValue), &ok);
        if (FAILED(hr)) return Fail(hr);
        return ok == VARIANT_TRUE || Fail(E_FAIL);
    }
    // Reads the flags first because SetParameterFlags replaces them all; only the modified bit may
    // disappear.
    bool ClearModified(uint32_t member) override {
        ParInfo info;
        HRESULT hr = h_.GetParameterFields(member, 0x4000, &info);
        if (SUCCEEDED(hr)) hr = h_.SetParameterFlags(member, info.flags & ~paramhandler::kFlagModified);
        return SUCCEEDED(hr) || Fail(hr);
    }
    void Progress(std::wstring_view text, int percent, bool skippable) override {
        h_.owner_->ShowTransferProgress(text, percent, skippable);
    }
    long AskStop(bool download, const qxtransfer::Parameter& p) override {
        return h_.ReportTransferError(p.name, download);
    }
    List DownloadList() override { return ListTransfer(false); }
    List UploadList() override { return ListTransfer(true); }
    void BeginUpdate() override { h_.owner_->BeginEndParameterUpdate(true); }
    void EndUpdate() override { h_.owner_->BeginEndParameterUpdate(false); }
    void SetAllDataLoaded() override { h_.SetParameterChangeMode(3); }
    // While the switch is on, SetParameterValueCore leaves out hook 6 for each stored value.
    void SetTransferSwitch(bool on) override { h_.m_transfer = on ? 1 : 0; }

    // The result of a failed walk: the first failing step's HRESULT, else
    // that of the failing write the user stopped at (or the last one).
    HRESULT Outcome() const {
        if (FAILED(failure_)) return failure_;
        return FAILED(lastWrite_) ? lastWrite_ : E_FAIL;
    }

private:
    // Keeps the first failure and ignores later ones, which are often only consequences. It
    // returns false so that callers can record and return in one statement.
    bool Fail(HRESULT hr) {
        if (SUCCEEDED(failure_)) failure_ = hr;
        return false;
    }
    // The owner's list store and partner. The download hands its list over
    // inside the update bracket.
    List ListTransfer(bool upload) {
        // Without a list store at the owner the transfer is not done by list; None tells this to
        // the walk, and nothing is recorded as a failure.
        com::ComPtr<DeviceDataSetAccess> store;
        if (FAILED(h_.OwnerInterface(store))) return List::None;
        com::Variant list;
        HRESULT hr = upload ? h_.BuildUploadList(&list) : h_.BuildDownloadList(&list);
        if (FAILED(hr)) {
            if (!upload) Fail(hr);  // an upload then walks
            return List::Failed;
        }
        VARIANT_BOOL done = VARIANT_FALSE;
        if (upload) {
            h_.UploadParameterList(list, &done);
        } else {
            qxtransfer::UpdateBracket bracket(*this);
            h_.DownloadParameterList(list, &done);
        }
        // The HRESULT of the list transfer is not looked at; done alone decides. It stays false if
        // the partner is missing.
        return done != VARIANT_FALSE ? List::Done : List::NotDone;
    }

    ParameterHandlerBase& h_;
    HRESULT failure_ = S_OK;
    HRESULT lastWrite_ = S_OK;
};

// The answer to an upload request: the request's text to the DTM's events,
// the relation clauses of every parameter, all data loaded.
STDMETHODIMP ParameterHandlerBase::UploadParameters(BSTR text, VARIANT_BOOL* ok) {
    if (ok == nullptr) return E_INVALIDARG;
    *ok = VARIANT_FALSE;
    return com::ComGuard([&]() -> HRESULT {
        // Progress is reset before any check, so that a refused request does not keep the figures
        // of an earlier transfer.
        m_transferWalk.ResetProgress();
        LONG state = 0;
        HRESULT hr = owner_->GetOwnerDtmState(&state);
        // The order of the checks decides the answer: a missing interface comes before an abort,
        // and an abort before being offline.
        if (hr == E_NOINTERFACE) return E_NOINTERFACE;
        if (m_transferWalk.Aborting()) return E_ABORT;
        if (FAILED(hr) || state != 12) return E_FAIL;
        com::Variant textValue(text ? text : L"");
        const HRESULT event = owner_->SendDtmEvent(com::Variant(), textValue);
        if (event == E_NOINTERFACE) return E_NOINTERFACE;
        // Relations are evaluated and the data marked as loaded even if the event failed; only ok
        // tells the caller about that failure.
        ReevaluateRelations();
        *ok = SUCCEEDED(event) ? VARIANT_TRUE : VARIANT_FALSE;
        SetParameterChangeMode(3);
        return S_OK;
    });
}

// Holds m_relations at 1 for the length of the evaluation. The result is kept in a local so that
// the switch is back at 0 before it is returned.
HRESULT ParameterHandlerBase::ReevaluateRelations() {
    m_relations = 1;
    const HRESULT hr = EvaluateAllRelations();
    m_relations = 0;
    return hr;
}

HRESULT ParameterHandlerBase::UploadAllParameters(VARIANT_BOOL* ok) { return RunTransfer(Direction::UploadAll, ok); }

// Returns the ids of the group's members as text. Without a group provider each parameter is its
// own group, so id 7 gives a list with 7 alone.
HRESULT ParameterHandlerBase::ExpandParameterGroup(ULONG id, bool upload, BSTR* ids) {
    if (ids == nullptr) return E_POINTER;
    return com::ComGuard([&]() -> HRESULT {
        com::ComPtr<TransferGroupProvider> provider;
        if (FAILED(OwnerInterface(provider))) {
            *ids = com::Bstr(std::wstring_view(qxtransfer::GroupText({id}))).Detach();
            return S_OK;
        }
        com::Variant members;
        provider->GetGroupIds(UI4(upload ? 1 : 2), UI4(id), &members);
        // The provider's HRESULT is not used; a result is accepted only if it is an array of
        // 32-bit unsigned values.
        if (members.vt != (VT_ARRAY | VT_UI4) || members.parray == nullptr) return E_UNEXPECTED;
        ULONG* data = nullptr;
        HRESULT hr = SafeArrayAccessData(members.parray, reinterpret_cast<void**>(&data));
        if (FAILED(hr)) return hr;
        // These start values describe an empty range: if the bounds cannot be read, high - low + 1
        // is 0. With bounds 0 and 2 the list gets three ids.
        LONG low = 0, high = -1;
        SafeArrayGetLBound(members.parray, 1, &low);
        SafeArrayGetUBound(members.parray, 1, &high);
        std::vector<uint32_t> list;
        if (data != nullptr) list.assign(data, data + (high - low + 1));
        // The array must be unlocked before the function returns on either path, so the null test
        // on data comes after this call.
        SafeArrayUnaccessData(members.parray);
        if (data == nullptr) return E_UNEXPECTED;
        *ids = com::Bstr(std::wstring_view(qxtransfer::GroupText(list))).Detach();
        return S_OK;
    });
}

HRESULT ParameterHandlerBase::GetToolkitMessage(LONG id, BSTR* text) {
    return qxtr::GetToolkitMessageOf(owner_->GetParameterOwnerUnknown(), qxtr::HandlerToolkitMessages(), id, text);
}

// Traces the device's last error together with the parameter name, then asks the user whether to
// stop. The answer is passed back to the walk through AskStop.
long ParameterHandlerBase::ReportTransferError(std::wstring_view name, bool download) {
    if (m_lastErrorText != nullptr) {
        const std::wstring text = std::wstring(m_lastErrorText, SysStringLen(m_lastErrorText)) + L": " +
                                  std::wstring(name);
        owner_->OnTraceMessage(com::Bstr(std::wstring_view(text)));
    }
    com::Bstr text, caption;
    // Messages 1003 and 1004 are the text and caption for a download, 1001 and 1002 those for an
    // upload.
    GetToolkitMessage(download ? 1003 : 1001, text.Out());
    GetToolkitMessage(download ? 1004 : 1002, caption.Out());
    long answer = qxtransfer::kAnswerNo;
    // If the question cannot be asked, the answer counts as no.
    if (FAILED(owner_->AskTransferStop(text, caption, &answer))) return qxtransfer::kAnswerNo;
    return answer;
}

// Starts a read through the owner's DeviceParameterAccess, with hook 1 before it and none after
// it. A parameter that is not to be read from the device gives S_OK with ok false.
STDMETHODIMP ParameterHandlerBase::ReadDeviceParameter(VARIANT id, VARIANT_BOOL* ok) {
    return WithId(id, [&](ULONG n) -> HRESULT {
        if (ok == nullptr || n == paramhandler::kInvalidId) return E_INVALIDARG;
        *ok = VARIANT_FALSE;
        ParInfo info;
        // 0x4001 loads class and flags together, the two fields the decision about a device
        // parameter rests on.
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

// Sends the value to the device if the owner is online; otherwise the value is validated and
// stored. In the online case nothing is stored here: the answer comes back through
// OnDeviceTransferResult.
STDMETHODIMP ParameterHandlerBase::WriteDeviceParameter(VARIANT id, VARIANT value, VARIANT_BOOL* ok) {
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
        // Passing device makes an offline write to a device parameter wait for the next download,
        // by setting the modified flag. A parameter not written to the device gets the flag
        // cleared.
        hr = ValidatedStore(n, value, device);
        if (FAILED(hr)) return hr;
        *ok = VARIANT_TRUE;
        return S_OK;
    });
}

// Takes the outcome of a single read or write from the device. Success clears the error text,
// keeps the value and updates the device value; failure keeps the error text and informs the
// pages. The result flag must be set in both cases, as the transfer walk judges each step by it.
STDMETHODIMP ParameterHandlerBase::OnDeviceTransferResult(VARIANT_BOOL success, VARIANT id, VARIANT value,
                                                          BSTR errorText) {
    return com::ComGuard([&]() -> HRESULT {
        ULONG n = 0;
        HRESULT hr = paramhandler::ToUI4(id, &n);
        if (FAILED(hr)) return hr;
        HandlerOwner* owner = owner_;
        hr = owner->SendDtmEvent(com::Variant(9L), UI4(n));
        if (FAILED(hr) && hr != E_NOINTERFACE) return hr;
        ParInfo info;
        // Read before any state changes, so an unknown id leaves the previous transfer's outcome
        // in place.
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
            // Modified and device flags are removed together and the others kept. This path writes
            // the field without the broadcast that SetParameterFlags would send.
            hr = static_cast<IqxFdtParameterInfo*>(this)->SetParameterAttribute(
                UI4(n), bit, UI4(info.flags & ~(paramhandler::kFlagModified | paramhandler::kFlagDevice)));
            if (FAILED(hr)) return hr;
            return SetDeviceValue(n, value);
        }
        // The new text is copied before the old one is freed, so a caller may even pass
        // m_lastErrorText itself.
        com::Bstr text = com::Bstr::CopyOf(errorText);
        SysFreeString(m_lastErrorText);
        m_lastErrorText = text.Detach();
        hr = owner->NotifyAllPages(id, m_lastErrorText, value);
        if (FAILED(hr) && hr != E_NOINTERFACE) return hr;
        // Device texts reach the trace as they are, never as a format.
        if (m_lastErrorText != nullptr) owner->OnTraceMessage(m_lastErrorText);
        return S_OK;
    });
}

STDMETHODIMP ParameterHandlerBase::DownloadParameters(BSTR, VARIANT_BOOL* ok) {
    return RunTransfer(Direction::Download, ok);
}

// Only raises the abort switch of the walk. A running RunTransfer returns E_ABORT once the walk
// has noticed it; ok therefore means that the request was accepted, not that the transfer has
// ended.
STDMETHODIMP ParameterHandlerBase::AbortTransfer(VARIANT_BOOL* ok) {
    if (ok == nullptr) return E_INVALIDARG;
    m_transferWalk.Abort();
    *ok = VARIANT_TRUE;
    return S_OK;
}

void ParameterHandlerBase::SetAbortSwitch(bool on) { m_transferWalk.SetAbort(on); }

// Reads through DeviceParameterReader with hooks on both sides: 1 before and 2 after. A failing
// hook 1 prevents the read, and a failed read leaves out hook 2.
STDMETHODIMP ParameterHandlerBase::ReadParameterFromDevice(VARIANT id, VARIANT_BOOL* done) {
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

// Writes through DeviceParameterReader between hooks 3 and 4. While the owner is offline a device
// parameter reports done without any device access or hook; the value is not stored either.
STDMETHODIMP ParameterHandlerBase::WriteParameterToDevice(VARIANT id, VARIANT value, VARIANT_BOOL* done) {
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
            // A failure in hook 4 is returned even though the device has already been written. In
            // that case done keeps what the reader put there.
            if (FAILED(hr)) return hr;
            *done = VARIANT_TRUE;
            return S_OK;
        }
        // A parameter that is not for the device is simply stored, with the modified flag cleared
        // since no download has to follow.
        hr = ValidatedStore(n, value, false);
        if (FAILED(hr)) return hr;
        *done = VARIANT_TRUE;
        return S_OK;
    });
}

// Stores what the device holds, converted to the parameter's type, next to the value and without
// touching it. Listeners get the id and value, and the parameter's expressions are run again.
// ApplyUploaded later turns the device value into the value.
HRESULT ParameterHandlerBase::SetDeviceValue(ULONG id, const VARIANT& value) {
    if (id == paramhandler::kInvalidId) return E_INVALIDARG;
    return com::ComGuard([&]() -> HRESULT {
        ParInfo info;
        com::Variant converted;
        HRESULT hr = ConvertForParameter(id, 0x10, value, info, converted);
        if (FAILED(hr)) return hr;
        ParInfo update;
        update.deviceValue = converted;
        hr = SetParameterFields(id, 0x200000, update);
        if (FAILED(hr)) return hr;
        com::Variant pair;
        hr = paramhandler::PackIdAndValue(id, converted, &pair);
        if (FAILED(hr)) return hr;
        hr = owner_->BroadcastActiveXProperty(kPropertyDeviceValue, pair);
        if (FAILED(hr) && hr != E_NOINTERFACE) return hr;
        hr = ParseParameterExpressions(id, 3);
        return FAILED(hr) ? hr : S_OK;
    });
}

// The owner must be a DTM parameter owner and in state 12; a failed state query means offline.
bool ParameterHandlerBase::OwnerOnline() {
    HandlerOwner* owner = owner_;
    if (!owner->IsDtmParameterOwner()) return false;
    LONG state = 0;
    return SUCCEEDED(owner->GetOwnerDtmState(&state)) && state == 12;
}

// Stores through SetValidatedParameterValue, then sets or clears the modified flag. A call that
// succeeds without confirming the store becomes E_FAIL.
HRESULT ParameterHandlerBase::ValidatedStore(ULONG n, const VARIANT& value, bool waitsForDownload) {
    VARIANT_BOOL stored = VARIANT_FALSE;
    HRESULT hr = static_cast<IqxFdtParameterValidation*>(this)->SetValidatedParameterValue(UI4(n), value, &stored);
    if (FAILED(hr)) return hr;
    if (stored != VARIANT_TRUE) return E_FAIL;
    ParInfo now;
    // The flags have to be read again here, because the store has just written the validation
    // status and the change mark into them.
    hr = GetParameterFields(n, 0x4000, &now);
    if (FAILED(hr)) return hr;
    const ULONG flags = waitsForDownload ? (now.flags | paramhandler::kFlagModified)
                                         : (now.flags & ~paramhandler::kFlagModified);
    hr = SetParameterFlags(n, flags);
    return FAILED(hr) ? hr : S_OK;
}

// Common path of download and upload of all parameters. It translates the walk's result into an
// HRESULT; whether the owner is online is decided in the walk, through TransferOwner::Online.
HRESULT ParameterHandlerBase::RunTransfer(Direction direction, VARIANT_BOOL* ok) {
    if (ok == nullptr) return E_INVALIDARG;
    *ok = VARIANT_FALSE;
    return com::ComGuard([&]() -> HRESULT {
        // Only a DTM transfers (the channel has no state to be online in).
        LONG state = 0;
        if (owner_->GetOwnerDtmState(&state) == E_NOINTERFACE) return E_NOINTERFACE;
        // Made anew for each transfer, so its recorded failures start at S_OK and cannot leak from
        // one run into the next.
        TransferOwner owner(*this);
        bool done = false;
        const qxtransfer::Result result = direction == Direction::Download ? m_transferWalk.Download(owner, done)
                                                                            : m_transferWalk.UploadAll(owner, done);
        *ok = done ? VARIANT_TRUE : VARIANT_FALSE;
        switch (result) {
        case qxtransfer::Result::Ok:
            return S_OK;
        case qxtransfer::Result::Aborted:
            return E_ABORT;
        case qxtransfer::Result::NotOnline:
            return E_FAIL;
        default:
            return owner.Outcome();
        }
    });
}

// Forwards progress reported from outside to the walk. The temporary owner is needed only for this
// call, and a null text is passed on as an empty one.
void ParameterHandlerBase::ReportTransferProgress(ULONG done, ULONG count, BSTR text) {
    TransferOwner owner(*this);
    m_transferWalk.ReportProgress(owner, done, count, std::wstring_view(text ? text : L"", SysStringLen(text)));
}

// Wraps one id in a one-element array of variants, the form SetDataSetValue is given in BuildList.
// The target must be initialised, since its old content is cleared.
HRESULT ParameterHandlerBase::MakeParameterIdArray(ULONG id, VARIANT* out) {
    if (out == nullptr) return E_INVALIDARG;
    SAFEARRAY* array = SafeArrayCreateVector(VT_VARIANT, 0, 1);
    if (array == nullptr) return E_POINTER;
    LONG index = 0;
    com::Variant element(static_cast<unsigned long>(id));
    // SafeArrayPutElement stores a copy, so element still frees itself. The array belongs to this
    // function until it is put into out, hence the destroy on failure.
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

// Calls the subscriber of the first group that contains the parameter and takes the event code.
// Without a subscriber the result of the search is returned, S_FALSE in the plain case.
HRESULT ParameterHandlerBase::NotifyParameterEvent(VARIANT id, ULONG code) {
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

// Informs the subscribers of all members of a list. A callback that serves several members is
// called once, not once for each member.
HRESULT ParameterHandlerBase::NotifyListEvent(VARIANT list, ULONG code) {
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
                // Only a successful callback is remembered; one that failed is tried again at the
                // next member it serves.
                if (SUCCEEDED(r)) called.push_back(entry.callback);
            }
            return S_OK;
        });
        if (FAILED(hr)) return hr;
        // The walk itself never stops on a failing callback, so this is the result for the last
        // member looked at, not the first failure.
        return r;
    });
}

// Finds the first subscription that takes the event code and whose group contains the id. It goes
// from subscriptions to matching groups to the ids in each group. S_OK means that out is filled;
// otherwise its callback is null once the store has been found.
HRESULT ParameterHandlerBase::FindParameterGroup(VARIANT id, ULONG code, ParameterSubscription* out) {
    com::ComPtr<DeviceDataSetAccess> store;
    if (FAILED(OwnerInterface(store))) return S_FALSE;
    out->callback = nullptr;
    if (m_subscriptions.empty()) return S_FALSE;
    const ULONG wanted = id.ulVal;  // the 32-bit value, whatever the type
    HRESULT result = S_FALSE;
    for (const auto& original : m_subscriptions) {
        ParameterSubscription s = *original;
        if (!SubscriptionTakesEvent(s.direction.ulVal, s.stage.ulVal, code)) continue;
        com::Variant groups;
        VARIANT_BOOL third = VARIANT_FALSE;
        result = store->GetChildren(m_dataSetKey, &groups, &third);
        if (FAILED(result)) return result;
        bool hit = false;
        HRESULT walk = ForEachElement(groups, [&](const VARIANT& group) -> HRESULT {
            // After a hit the remaining groups are passed over with S_OK, because a failure code
            // would end the walk as an error.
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
            // A group whose ids cannot be walked is noted in result but does not end the search;
            // other failures do.
            if (inner == E_INVALIDARG) result = E_INVALIDARG;
            else if (FAILED(inner)) return inner;
            return S_OK;
        });
        // The same rule one level up: if the groups cannot be walked, the next subscription is
        // tried. The code is returned only if no later step replaces it or finds a hit.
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

bool ParameterHandlerBase::ContainsCallback(SubscriptionCallback callback, std::vector<SubscriptionCallback> list) {
    return std::find(list.begin(), list.end(), callback) != list.end();
}

// Builds the named list in the owner's store and returns its name as the handle. An existing list
// is used again as it stands, without a fresh look at the parameters.
HRESULT ParameterHandlerBase::BuildList(VARIANT* list, const wchar_t* listName, ULONG directionFlag) {
    if (list == nullptr) return E_INVALIDARG;
    return com::ComGuard([&] {
        com::ComPtr<DeviceDataSetAccess> store;
        if (FAILED(OwnerInterface(store))) return E_NOINTERFACE;
        com::Variant name(listName);
        VARIANT_BOOL a = VARIANT_FALSE, b = VARIANT_FALSE;
        store->DataSetExists(name, &a, &b);
        // Both answers must be true for the list to be used again; otherwise it is created below.
        if (a != VARIANT_FALSE && b != VARIANT_FALSE) {
            VariantClear(list);
            return name.Detach(list);
        }
        com::Variant empty1, empty2, empty3;
        VARIANT_BOOL ok = VARIANT_FALSE;
        store->CreateDataSet(name, empty1, empty2, empty3, &ok);
        if (ok == VARIANT_FALSE) return E_FAIL;
        HRESULT hr = ForEachParameter([&](ParInfo& info) {
            // Takes class 1 parameters that have the direction flag and 0x40. Flags 0x60 put a
            // parameter in the download list (0x20) but not in the upload list (0x10); 0x70 puts
            // it in both.
            if (info.parClass != 1 || (info.flags & directionFlag) == 0 || (info.flags & 0x40) == 0) return S_OK;
            com::Variant ids;
            HRESULT added = MakeParameterIdArray(info.id, &ids);
            if (FAILED(added)) return added;
            // Reset for each parameter, so that the success of an earlier call cannot stand in for
            // this one.
            ok = VARIANT_FALSE;
            added = store->SetDataSetValue(name, ids, &ok);
            if (FAILED(added)) return added;
            return ok == VARIANT_FALSE ? E_FAIL : S_OK;
        });
        if (FAILED(hr)) return hr;
        VariantClear(list);
        return name.Detach(list);
    });
}

// Hands the list to the owner's partner between two events. The subscribers' results are ignored,
// so they can neither prevent the transfer nor change its result.
HRESULT ParameterHandlerBase::TransferList(VARIANT list, VARIANT_BOOL* done, bool upload) {
    if (done == nullptr) return E_INVALIDARG;
    return com::ComGuard([&] {
        com::ComPtr<ParameterListTransfer> partner;
        if (FAILED(OwnerInterface(partner))) return E_NOINTERFACE;
        NotifyListEvent(list, upload ? 17 : 22);
        VARIANT_BOOL d = VARIANT_FALSE;
        HRESULT hr = upload ? partner->UploadList(list, -1, &d) : partner->DownloadList(list, -1, &d);
        // The closing event follows the partner's done flag, not its HRESULT: an upload goes from
        // 17 to 33 if done and to 65 if not, a download from 22 to 38 or 70.
        NotifyListEvent(list, d != VARIANT_FALSE ? (upload ? 33 : 38) : (upload ? 65 : 70));
        *done = d;
        return hr;
    });
}

HRESULT ParameterHandlerBase::BuildDownloadList(VARIANT* list) { return BuildList(list, L"DownloadList", 0x20); }

HRESULT ParameterHandlerBase::BuildUploadList(VARIANT* list) { return BuildList(list, L"UploadList", 0x10); }

HRESULT ParameterHandlerBase::DownloadParameterList(VARIANT list, VARIANT_BOOL* done) {
    return TransferList(list, done, false);
}

HRESULT ParameterHandlerBase::UploadParameterList(VARIANT list, VARIANT_BOOL* done) {
    return TransferList(list, done, true);
}

}  // namespace paramhandler
