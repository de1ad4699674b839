// The DTM's open pages, user messages and audit trail over COM: the page
// container's host and page adapters, IqxFdtActiveXContainer,
// IqxFdtActiveXManagement, IqxFdtAuditTrail.
#include "AuditDocuments.h"
#include "HART_DezaZOR.h"
#include "MessagePump.h"
#include "SParamUpdateInfo.h"
#include "UserMessages.h"
#include "XmlHelpers.h"
#include "com/ComGuard.h"
#include "com/Variant.h"
#include "com/VariantChange.h"

using com::Bstr;
using com::ComPtr;
using com::Variant;

namespace {

// Takes the length from the BSTR, so embedded null characters survive; a null BSTR becomes an
// empty string.
std::wstring Text(BSTR b) { return b ? std::wstring(b, SysStringLen(b)) : std::wstring(); }

}  // namespace

// What the pages need of the DTM object.
class CHART_DezaZOR::PagesLink final : public dtm::PagesOwner {
public:
    explicit PagesLink(CHART_DezaZOR& dtm) : dtm_(dtm) {}

    std::optional<std::wstring> TranslationFolder() override {
        Bstr folder;
        // Any failure code becomes nullopt, so the caller sees a missing folder instead of an
        // HRESULT.
        if (FAILED(dtm_.GetTranslationPath(folder.Out()))) return std::nullopt;
        return Text(folder.get());
    }
    void SendDtmEvent(uint32_t event, const std::wstring& pageId) override {
        // Both arguments travel as variants: the event number as an unsigned long, the page id as
        // text.
        dtm_.OnDtmEvent(Variant(static_cast<unsigned long>(event)), Variant(pageId.c_str()));
    }
    std::optional<int32_t> FunctionIdFromCall(BSTR call) override {
        LONG id = 0;
        // Compared with S_OK and not tested with FAILED, so S_FALSE also counts as a call without
        // a function id.
        if (dtm_.functionList_.FunctionId(call, &id) != S_OK) return std::nullopt;
        return id;
    }
    void FunctionAudit(int32_t functionId, const wchar_t* text) override { dtm_.FunctionAuditEvent(functionId, text); }
    HRESULT ParseDocument(BSTR xml, IXMLDOMDocument2** document, VARIANT_BOOL* ok) override {
        return dtm_.LoadXMLDocument(xml, document, ok);
    }

private:
    // Not owned: the DTM creates the link in MakePagesLink and has to outlive it.
    CHART_DezaZOR& dtm_;
};

std::unique_ptr<dtm::PagesOwner> CHART_DezaZOR::MakePagesLink() { return std::make_unique<PagesLink>(*this); }

// ------------------------------------------------------------ IqxFdtActiveXManagement

STDMETHODIMP CHART_DezaZOR::AddActiveX(BSTR id, IUnknown* control, LONG flags) {
    // This entry is for adding only, so a missing control is an error; RegisterActiveX passes a
    // null control on, since there it means that the page leaves.
    if (control == nullptr) return E_POINTER;
    return com::ComGuard([&] { return pages_.Add(id, control, flags); });
}

STDMETHODIMP CHART_DezaZOR::RemoveActiveX(BSTR id) {
    return com::ComGuard([&] { return pages_.Remove(id); });
}

// ------------------------------------------------------------ IqxFdtActiveXContainer

STDMETHODIMP CHART_DezaZOR::RegisterActiveX(BSTR id, IUnknown* control) {
    // Carries no flags, unlike AddActiveX, so a page that registers itself cannot opt out of being
    // a function page this way.
    return com::ComGuard([&] { return pages_.Register(id, control); });
}

STDMETHODIMP CHART_DezaZOR::SetActiveXDtmState(LONG state) {
    return com::ComGuard([&] { return pages_.SetDtmState(state); });
}

STDMETHODIMP CHART_DezaZOR::NotifyAllActiveX(VARIANT first, BSTR text, VARIANT last) {
    return com::ComGuard([&] { return pages_.NotifyAll(first, text, last); });
}

STDMETHODIMP CHART_DezaZOR::BroadcastActiveXProperty(VARIANT id, VARIANT value) {
    return com::ComGuard([&] { return pages_.Broadcast(id, value); });
}

STDMETHODIMP CHART_DezaZOR::CloseActiveX(BSTR id, VARIANT_BOOL* closed) {
    // Output pointers are tested before the guarded call in these methods, so the page code can
    // write its answer without testing them again.
    if (closed == nullptr) return E_POINTER;
    return com::ComGuard([&] { return pages_.Close(id, closed); });
}

STDMETHODIMP CHART_DezaZOR::NotifyActiveXStatus(LONG functionId, LONG enabled) {
    // Without a frame there is nobody to tell, and the enabled state is left unchanged too; the
    // caller still gets S_OK.
    if (!frame_.Present()) return S_OK;
    return com::ComGuard([&] {
        // The new state is stored before the message goes out, so a frame that asks for its
        // functions on that message finds the change. Only failure codes stop here; S_FALSE still
        // sends the message.
        const HRESULT hr = pages_.SetFunctionEnabled(functionId, enabled != 0);
        if (FAILED(hr)) return hr;
        // The DTM thread tells the frame that the functions changed.
        return RunThreadMessage(contract::thread_message::kFunctionsChanged, Variant());
    });
}

STDMETHODIMP CHART_DezaZOR::OpenDtmFunction(LONG functionId, VARIANT_BOOL* ok) {
    // The answer is preset to VARIANT_FALSE once the pointer is known to be good, so a failure
    // inside the guard leaves a defined value.
    if (ok == nullptr) return E_POINTER;
    *ok = VARIANT_FALSE;
    return com::ComGuard([&] { return pages_.OpenFunction(functionId, ok); });
}

STDMETHODIMP CHART_DezaZOR::ShowUserMessage(BSTR text, BSTR caption, VARIANT style, LONG* result) {
    // *result is not preset here; on a failure the caller should go by the HRESULT and not by the
    // value.
    if (result == nullptr) return E_POINTER;
    return com::ComGuard([&] { return pages_.ShowUserMessage(text, caption, style, result); });
}

// ------------------------------------------------------------ events of the pages

HRESULT CHART_DezaZOR::PageRefreshList(const std::wstring& key) {
    // Works in two steps: the pages fill the list of period requests for the key, then the thread
    // takes it over under the same key. If the first step fails, the thread's cyclic parameters
    // stay as they were.
    std::vector<dtm::PeriodRequest> list;
    HRESULT hr = pages_.RefreshList(key, list);
    if (FAILED(hr)) return hr;
    return thread_->SetCyclicParameters(key, list);
}

// ------------------------------------------------------------ audit trail

HRESULT CHART_DezaZOR::FunctionAuditEvent(LONG functionId, const wchar_t* text) {
    // Ids of zero or below are not looked up; they and ids missing from the table end without an
    // audit entry.
    const dtm::FunctionEntry* e = functionId > 0 ? functions_.Find(functionId) : nullptr;
    if (e == nullptr) return S_FALSE;
    ComPtr<IqxFdtAuditTrail> audit;
    // Asks the controlling unknown and not this class directly, so when the DTM is aggregated the
    // outer object can supply the audit trail. The write's own result is not passed on: the method
    // answers S_FALSE on both of its paths, and callers cannot tell from it whether an entry was
    // written.
    if (SUCCEEDED(audit.QueryFrom(ControllingUnknown())) && audit)
        audit->WriteFunctionEvent(Bstr(text), Bstr(e->label ? e->label : L""));
    return S_FALSE;
}

STDMETHODIMP CHART_DezaZOR::EnableAuditTrail(VARIANT_BOOL on, VARIANT_BOOL* ok) {
    if (ok == nullptr) return E_UNEXPECTED;
    // Compared with VARIANT_FALSE, so any nonzero value switches the trail on, not just
    // VARIANT_TRUE (-1).
    return com::ComGuard([&] { return audit_.Enable(on != VARIANT_FALSE, ok); });
}

STDMETHODIMP CHART_DezaZOR::WriteAuditTrail(BSTR document) {
    return com::ComGuard([&] { return audit_.WriteDocument(document); });
}

STDMETHODIMP CHART_DezaZOR::WriteFunctionEvent(BSTR descriptor, BSTR display) {
    return com::ComGuard([&] { return audit_.FunctionEvent(descriptor, display); });
}

STDMETHODIMP CHART_DezaZOR::WriteDeviceStatusEvent(BSTR descriptor, VARIANT status, VARIANT index, BSTR name,
                                                   BSTR enumeratorDescriptor) {
    return com::ComGuard([&] { return audit_.DeviceStatusEvent(descriptor, status, index, name, enumeratorDescriptor); });
}

STDMETHODIMP CHART_DezaZOR::WriteVariableEvent(BSTR descriptor, BSTR name, BSTR oldDisplay, BSTR newDisplay) {
    // The name is the one text tested here; a null descriptor or display text is handed on as it
    // came.
    if (name == nullptr) return E_INVALIDARG;
    return com::ComGuard([&] { return audit_.VariableEvent(descriptor, name, oldDisplay, newDisplay); });
}
