// IDtmDiagnosis, IDtmOnlineDiagnosis and the compares of IqxFdtBaseDTM:
// the state and user-level guards over the diagnosis part.
#include "../contract/DtmChannelContract.h"
#include "DtmStates.h"
#include "HART_DezaZOR.h"
#include "MessagePump.h"
#include "com/ComGuard.h"
#include "com/Variant.h"

using com::Bstr;
using com::Variant;
using namespace dtm;

// What the diagnosis needs of the DTM object.
class CHART_DezaZOR::DiagnosisLink final : public dtm::DiagnosisHost {
public:
    // Keeps a plain reference and owns nothing, so the link must not outlive the DTM object it was
    // made for.
    explicit DiagnosisLink(CHART_DezaZOR& dtm) : dtm_(dtm) {}
    const CParamCollection& Parameters() override { return dtm_.Parameters(); }
    IUnknown* Own() override { return dtm_.ControllingUnknown(); }
    void ShowProgress(short percent, short flags) override { dtm_.transfers_.ShowProgress(Bstr(L""), percent, flags); }
    void TraceInvalidParameters() override {
        // Nothing is traced when the message lookup fails or gives no text; the verification
        // result does not depend on it.
        Bstr text;
        if (SUCCEEDED(dtm_.GetToolkitMessage(2002, text.Out())) && text) dtm_.OnTraceMessage(text);
    }

private:
    CHART_DezaZOR& dtm_;
};

std::unique_ptr<dtm::DiagnosisHost> CHART_DezaZOR::MakeDiagnosisLink() {
    return std::make_unique<DiagnosisLink>(*this);
}

STDMETHODIMP CHART_DezaZOR::Verify(VARIANT_BOOL* valid) {
    if (valid == nullptr) return E_INVALIDARG;
    *valid = VARIANT_FALSE;
    // Verify asks for the state only, while the three compare calls below also need MayChange. A
    // refusal is S_FALSE with the output already set to FALSE.
    if (!life_.InState(kStateConfigured, kStateOnline)) return S_FALSE;
    return com::ComGuard([&] { return diagnosis_.Verify(valid); });
}

STDMETHODIMP CHART_DezaZOR::InitCompare(BSTR systemTag, VARIANT_BOOL* ok) {
    if (ok == nullptr) return E_INVALIDARG;
    *ok = VARIANT_FALSE;
    if (!life_.InState(kStateConfigured, kStateOnline) || !life_.MayChange()) return S_FALSE;
    // S_OK alone does not mean that a partner was found: the diagnosis part also returns it with
    // ok still FALSE, for example when the frame has no DTM for the tag.
    return diagnosis_.InitCompare(systemTag, ok);
}

STDMETHODIMP CHART_DezaZOR::Compare(VARIANT_BOOL* equal) {
    if (equal == nullptr) return E_INVALIDARG;
    *equal = VARIANT_FALSE;
    if (!life_.InState(kStateConfigured, kStateOnline) || !life_.MayChange()) return S_FALSE;
    return diagnosis_.Compare(equal);
}

STDMETHODIMP CHART_DezaZOR::ReleaseCompare(VARIANT_BOOL* ok) {
    if (ok == nullptr) return E_INVALIDARG;
    *ok = VARIANT_FALSE;
    if (!life_.InState(kStateConfigured, kStateOnline) || !life_.MayChange()) return S_FALSE;
    return diagnosis_.ReleaseCompare(ok);
}

// In state 9 the DTM goes online first; in 9, 10 and 12 the transition is awaited.
HRESULT CHART_DezaZOR::GoOnlineForRequest() {
    // S_FALSE is the one refusal here: going online from state 9 did not succeed. The state is
    // read afresh on the next line because that call may have moved it on.
    if (life_.State() == kStateCommunicationSet && !transfers_.GoOnlineAndWait()) return S_FALSE;
    if (life_.State() == kStateCommunicationSet || life_.State() == kStateGoingOnline || life_.State() == kStateOnline)
        life_.WaitTransitionIdle(kTransitionWaitMs);
    // S_OK does not promise that the DTM is online, as the result of the wait is not looked at.
    // Callers test the state again before they touch the device.
    return S_OK;
}

STDMETHODIMP CHART_DezaZOR::CompareDeviceParameters(BSTR* errorDocument, VARIANT_BOOL* equal) {
    if (errorDocument == nullptr || equal == nullptr) return E_INVALIDARG;
    *errorDocument = nullptr;
    *equal = VARIANT_FALSE;
    // There is no state guard on this path. The FALSE set above stands as the answer when
    // CompareDevice finds no parameter to compare.
    return com::ComGuard([&] { return diagnosis_.CompareDevice(errorDocument, equal); });
}

STDMETHODIMP CHART_DezaZOR::Compare(BSTR* document) {
    if (document == nullptr) return E_INVALIDARG;
    *document = nullptr;
    if (!life_.MayChange() || (life_.State() != 9 && life_.State() != 10 && life_.State() != 12)) return S_FALSE;
    return com::ComGuard([&]() -> HRESULT {
        if (GoOnlineForRequest() != S_OK) return S_FALSE;
        // The state is read after the request to go online, not taken from the guard above. If it
        // is not online by then, the document carries the communication error instead of a compare
        // result.
        return diagnosis_.OnlineCompareDocument(life_.State() == kStateOnline, document);
    });
}

STDMETHODIMP CHART_DezaZOR::GetDeviceStatus(BSTR* document) {
    if (document == nullptr) return E_POINTER;
    *document = nullptr;
    if (!life_.MayChange() || (life_.State() != 9 && life_.State() != 10 && life_.State() != 12)) return S_FALSE;
    return com::ComGuard([&]() -> HRESULT {
        if (GoOnlineForRequest() != S_OK) return S_FALSE;
        return diagnosis_.DeviceStatusDocument(life_.State() == kStateOnline, document);
    });
}

STDMETHODIMP CHART_DezaZOR::CompareDataSetParameters(VARIANT dataSet, BSTR* errorDocument, VARIANT_BOOL* equal) {
    // Neither output is reset here, because CompareDataSet reads both as input: it returns at once
    // unless the error document is null and equal is not FALSE on entry.
    if (errorDocument == nullptr || equal == nullptr) return E_INVALIDARG;
    return com::ComGuard([&] { return diagnosis_.CompareDataSet(dataSet, errorDocument, equal); });
}
