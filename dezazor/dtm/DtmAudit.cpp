/*
 * Sends audit records to the frame's audit trail service and remembers whether recording is on.
 * The event methods do nothing and return S_OK while recording is off; otherwise they build a
 * document and pass it to Send, which does not look at the flag itself. The service is fetched
 * from the frame for each call rather than held, and the flag changes only when the frame confirms
 * a begin or end.
 */
#include "DtmAudit.h"

#include "AuditDocuments.h"
#include "CqxFDT_ParameterHandlerImplCore.h"
#include "com/Variant.h"
#include "com/VariantChange.h"

namespace dtm {

namespace {

std::wstring Text(BSTR b) { return b ? std::wstring(b, SysStringLen(b)) : std::wstring(); }

}  // namespace

HRESULT DtmAudit::Enable(bool wanted, VARIANT_BOOL* ok) {
    *ok = VARIANT_FALSE;
    if (on_ == wanted) {
        *ok = VARIANT_TRUE;
        return S_OK;
    }
    auto trail = frame_.Service<IFdtAuditTrail>();
    // A frame without an audit trail is not an error here: the call succeeds with ok left FALSE
    // and the flag unchanged.
    if (!trail) return S_OK;
    com::Bstr tag = com::Bstr::CopyOf(frame_.SystemTag());
    if (wanted) trail->BeginRecording(tag, ok);
    else trail->EndRecording(tag, ok);
    // The frame's ok decides, not the return code of the call, so a refused begin leaves recording
    // off and a refused end leaves it on.
    if (*ok == VARIANT_TRUE) on_ = wanted;
    return S_OK;
}

HRESULT DtmAudit::Send(const std::wstring& document) {
    auto trail = frame_.Service<IFdtAuditTrail>();
    if (!trail) return E_FAIL;
    return trail->WriteEvent(com::Bstr::CopyOf(frame_.SystemTag()), com::Bstr(document.c_str()));
}

HRESULT DtmAudit::WriteDocument(BSTR document) {
    if (!on_) return S_OK;
    return Send(Text(document));
}

HRESULT DtmAudit::FunctionEvent(BSTR descriptor, BSTR display) {
    if (!on_) return S_OK;
    return Send(FunctionEventDocument(Text(descriptor), Text(display)));
}

HRESULT DtmAudit::DeviceStatusEvent(BSTR descriptor, const VARIANT& status, const VARIANT& index, BSTR name,
                                    BSTR enumeratorDescriptor) {
    if (!on_) return S_OK;
    ULONG value = 0;
    HRESULT hr = paramhandler::ToUI4(status, &value);
    if (FAILED(hr)) return hr;
    ULONG number = 0;
    const std::wstring enumName = Text(name);
    // The index counts only together with an enumerator name. Without a name it is not converted,
    // so a value that is no number does not fail the event.
    if (!enumName.empty()) {
        hr = paramhandler::ToUI4(index, &number);
        if (FAILED(hr)) return hr;
    }
    const std::wstring enumDescriptor = Text(enumeratorDescriptor);
    const auto document =
        DeviceStatusEventDocument(Text(descriptor), value, StatusEnumerator{number, enumName, enumDescriptor});
    if (!document) return E_FAIL;
    return Send(*document);
}

HRESULT DtmAudit::VariableEvent(BSTR descriptor, BSTR name, BSTR oldDisplay, BSTR newDisplay) {
    if (!on_) return S_OK;
    return Send(VariableEventDocument(Text(descriptor), Text(name), Text(oldDisplay), Text(newDisplay)));
}

}  // namespace dtm
