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

std::wstring Text(BSTR b) { return b ? std::wstring(b, SysStringLen(b)) : std::wstring(); }

HRESULT ToUI4(const VARIANT& v, ULONG* out) {
    Variant converted;
    HRESULT hr = com::ChangeType(&converted, &v, 0, VT_UI4);
    if (FAILED(hr)) return hr;
    if (converted.vt != VT_UI4) return E_FAIL;
    *out = converted.ulVal;
    return S_OK;
}

Variant ToVariant(const dtm::PropertyValue& value) {
    if (auto p = std::get_if<int32_t>(&value)) return Variant(static_cast<long>(*p));
    if (auto p = std::get_if<uint32_t>(&value)) return Variant(static_cast<unsigned long>(*p));
    if (auto p = std::get_if<bool>(&value)) return Variant(*p);
    return Variant(std::get<std::wstring>(value).c_str());
}

// A page as the container sees it: its control and information interfaces.
class ComPage final : public dtm::Page {
public:
    ComPage(IUnknown* control, IUnknown* frame) {
        control_.QueryFrom(control);
        page_.QueryFrom(control);
        info_.QueryFrom(control);
        if (frame != nullptr) frame_.QueryFrom(frame);
    }
    bool HasControl() override { return static_cast<bool>(page_); }
    bool HasInfo() override { return static_cast<bool>(info_); }
    void TakeFrame() override {
        if (info_) info_->SetFrame(frame_.get());
    }
    std::optional<std::wstring> FunctionCall() override {
        if (!info_) return std::nullopt;
        Variant answer, text;
        if (FAILED(info_->GetActiveXInfo(Variant(1L), answer.Out())) ||
            FAILED(com::ChangeType(&text, &answer, 0, VT_BSTR)) || text.vt != VT_BSTR)
            return std::nullopt;
        return Text(text.bstrVal);
    }
    long OnDtmStateChanged(uint32_t state) override {
        return page_ ? page_->OnDtmStateChanged(static_cast<LONG>(state)) : E_UNEXPECTED;
    }
    long SetProperty(uint32_t id, const dtm::PropertyValue& value) override {
        return page_ ? page_->SetProperty(Variant(static_cast<unsigned long>(id)), ToVariant(value)) : E_UNEXPECTED;
    }
    HRESULT ShowDtmMessage(const VARIANT& first, BSTR text, const VARIANT& last) {
        return page_ ? page_->ShowDtmMessage(first, text, last) : E_UNEXPECTED;
    }
    HRESULT BroadcastRaw(const VARIANT& id, const VARIANT& value) {
        return page_ ? page_->SetProperty(id, value) : E_UNEXPECTED;
    }
    // The page's cyclic refresh list (information 32); empty when it has none.
    HRESULT RefreshList(SParamUpdateInfoList& list) {
        list.clear();
        if (!info_) return S_OK;
        Variant answer;
        if (FAILED(info_->GetActiveXInfo(Variant(32L), answer.Out())) || answer.vt == VT_EMPTY) return S_OK;
        return UnpackParamUpdateInfoList(list, answer);
    }

private:
    ComPtr<IUnknown> control_;  // the counted reference while listed
    ComPtr<IqxFdtActiveX4> page_;
    ComPtr<IqxFdtActiveXInfo> info_;
    ComPtr<IUnknown> frame_;
};

}  // namespace

// What the page container needs of the DTM object.
class DtmPageHost final : public dtm::PageHost {
public:
    explicit DtmPageHost(CHART_DezaZOR& dtm) : dtm_(dtm) {}

    bool HasFrame() override { return static_cast<bool>(dtm_.frame_.Container()); }
    std::wstring FrameSchemaFolder() override {
        ComPtr<IFdtContainer> frame;
        Bstr path;
        if (dtm_.frame_.Container() && SUCCEEDED(frame.QueryFrom(dtm_.frame_.Container())) && frame)
            frame->GetXmlSchemaPath(path.Out());
        return Text(path.get());
    }
    std::wstring DeviceTypeDocument() override { return Text(dtm_.storage_.DeviceType()); }
    uint32_t UserLevel() override { return dtm_.life_.UserLevel(); }
    std::optional<std::wstring> TranslationFolder() override {
        Bstr folder;
        if (FAILED(dtm_.GetTranslationPath(folder.Out()))) return std::nullopt;
        return Text(folder.get());
    }
    int32_t LanguageId() override { return dtm_.life_.LanguageId(); }
    bool PrivateDialogs() override { return dtm_.life_.PrivateDialogs(); }
    void SendDtmEvent(uint32_t event, const std::wstring& pageId) override {
        dtm_.OnDtmEvent(Variant(static_cast<unsigned long>(event)), Variant(pageId.c_str()));
    }
    std::optional<int32_t> FunctionIdFromCall(const std::wstring& call) override {
        LONG id = 0;
        if (dtm_.FunctionIdFromCall(Bstr(call.c_str()), &id) != S_OK) return std::nullopt;
        return id;
    }
    std::optional<uint8_t> FunctionStatus(int32_t functionId) override {
        const dtm::FunctionEntry* e = dtm_.FindFunction(functionId);
        if (e == nullptr) return std::nullopt;
        return e->status;
    }
    void FunctionStarted(int32_t functionId) override { dtm_.FunctionAuditEvent(functionId, L"Function started"); }
    void FunctionFinished(int32_t functionId) override { dtm_.FunctionAuditEvent(functionId, L"Function finished"); }
    void PageClosed(const std::wstring& pageId) override {
        // On the calling thread, which is the frame's.
        if (dtm_.frame_.Events()) dtm_.frame_.Events()->OnActiveXNotification(Bstr(pageId.c_str()));
    }
    bool LockDataSet() override { return SUCCEEDED(dtm_.LockDataSet(VARIANT_TRUE)); }
    bool HoldsLock() override { return dtm_.lock_.Locked(); }
    bool ReleaseDataSetLock() override { return SUCCEEDED(dtm_.ReleaseDataSetLock()); }
    std::optional<CloseAnswer> CloseInFrame(const std::wstring& pageId) override {
        ComPtr<IFdtUiService> ui;
        if (!dtm_.frame_.Container() || FAILED(ui.QueryFrom(dtm_.frame_.Container())) || !ui) return std::nullopt;
        VARIANT_BOOL closed = VARIANT_FALSE;
        const HRESULT hr = ui->CloseFunction(Bstr(pageId.c_str()), &closed);
        return CloseAnswer{hr, closed != VARIANT_FALSE};
    }

private:
    CHART_DezaZOR& dtm_;
};

void CHART_DezaZOR::CreatePageContainer() {
    pageHost_ = std::make_unique<DtmPageHost>(*this);
    pages_ = std::make_unique<dtm::PageContainer>(*pageHost_);
}

// ------------------------------------------------------------ IqxFdtActiveXManagement

STDMETHODIMP CHART_DezaZOR::AddActiveX(BSTR id, IUnknown* control, LONG flags) {
    if (control == nullptr) return E_POINTER;
    return com::ComGuard([&]() -> HRESULT {
        auto page = std::make_shared<ComPage>(control, frame_.Container());
        return static_cast<HRESULT>(pages_->AddActiveX(Text(id), page, flags));
    });
}

STDMETHODIMP CHART_DezaZOR::RemoveActiveX(BSTR id) {
    return com::ComGuard([&] { return static_cast<HRESULT>(pages_->RemoveActiveX(Text(id))); });
}

// ------------------------------------------------------------ IqxFdtActiveXContainer

STDMETHODIMP CHART_DezaZOR::RegisterActiveX(BSTR id, IUnknown* control) {
    return com::ComGuard([&]() -> HRESULT {
        if (control != nullptr) return AddActiveX(id, control, 0);
        return static_cast<HRESULT>(pages_->RegisterActiveX(Text(id), nullptr));
    });
}

STDMETHODIMP CHART_DezaZOR::SetActiveXDtmState(LONG state) {
    return com::ComGuard([&] { return static_cast<HRESULT>(pages_->SetDtmState(static_cast<uint32_t>(state))); });
}

STDMETHODIMP CHART_DezaZOR::NotifyAllActiveX(VARIANT first, BSTR text, VARIANT last) {
    return com::ComGuard([&]() -> HRESULT {
        HRESULT result = S_OK;
        for (const auto& page : pages_->Pages()) {
            auto* com = static_cast<ComPage*>(page.get());
            if (!com || !com->HasControl()) return E_UNEXPECTED;
            const HRESULT hr = com->ShowDtmMessage(first, text, last);
            if (FAILED(hr)) result = hr;
        }
        return result;
    });
}

STDMETHODIMP CHART_DezaZOR::BroadcastActiveXProperty(VARIANT id, VARIANT value) {
    return com::ComGuard([&]() -> HRESULT {
        HRESULT result = S_OK;
        // The length is read at every step: a page may leave while told.
        for (size_t i = 0;; ++i) {
            const auto pages = pages_->Pages();
            if (i >= pages.size()) break;
            auto* com = static_cast<ComPage*>(pages[i].get());
            if (!com || !com->HasControl()) return E_UNEXPECTED;
            const HRESULT hr = com->BroadcastRaw(id, value);
            if (FAILED(hr)) result = hr;
        }
        return result;
    });
}

STDMETHODIMP CHART_DezaZOR::CloseActiveX(BSTR id, VARIANT_BOOL* closed) {
    if (closed == nullptr) return E_POINTER;
    return com::ComGuard([&]() -> HRESULT {
        bool done = false;
        const HRESULT hr = static_cast<HRESULT>(pages_->CloseActiveX(Text(id), &done));
        if (hr == S_OK && done) *closed = VARIANT_TRUE;
        return hr;
    });
}

STDMETHODIMP CHART_DezaZOR::NotifyActiveXStatus(LONG functionId, LONG enabled) {
    if (!frame_.Container()) return S_OK;
    return com::ComGuard([&]() -> HRESULT {
        dtm::FunctionEntry* entry = nullptr;
        for (dtm::FunctionEntry& e : functions_) {
            if (e.kind == 0) break;
            if (e.functionId == functionId) {
                entry = &e;
                break;
            }
        }
        if (entry == nullptr) return E_FAIL;
        entry->status = static_cast<uint8_t>(enabled != 0 ? (entry->status | 0x01) : (entry->status & ~0x01));
        // In states 7 to 12 the frame hears that the functions changed.
        if (life_.State() < 7 || life_.State() > 12 || !frame_.Events()) return S_OK;
        return frame_.Events()->OnFunctionChanged(frame_.SystemTag());
    });
}

STDMETHODIMP CHART_DezaZOR::ShowUserMessage(BSTR text, BSTR caption, VARIANT style, LONG* result) {
    if (result == nullptr) return E_POINTER;
    return com::ComGuard([&]() -> HRESULT {
        ULONG bits = 0;
        HRESULT hr = ToUI4(style, &bits);
        if (FAILED(hr)) return hr;
        // The default button's code answers every failure from here on.
        *result = dtm::DefaultMessageResult(bits);
        ComPtr<IFdtUserDialog> dialog;
        if (!frame_.Container() || FAILED(dialog.QueryFrom(frame_.Container())) || !dialog) return S_FALSE;
        const std::wstring document = dtm::UserMessageDocument(bits, Text(caption), Text(text));
        Bstr tag, answer;
        if (FAILED(GetSystemTag(tag.Out()))) return S_FALSE;
        if (FAILED(dialog->UserDialog(tag, Bstr(document.c_str()), answer.Out())) || !answer) return S_FALSE;
        ComPtr<IXMLDOMDocument2> doc;
        VARIANT_BOOL ok = VARIANT_FALSE;
        if (LoadXMLDocument(answer, doc.Out(), &ok) != S_OK || ok != VARIANT_TRUE) return S_FALSE;
        Bstr name;
        if (GetXMLNodeString(name.Out(), doc.get(), L".//@resultMessage") != S_OK || !name) return S_FALSE;
        *result = dtm::UserMessageResultFromText(name.View());
        return S_OK;
    });
}

// ------------------------------------------------------------ events of the pages

HRESULT CHART_DezaZOR::PageRefreshList(const std::wstring& key) {
    std::vector<dtm::PeriodRequest> list;
    if (auto page = pages_->PageById(key)) {
        SParamUpdateInfoList entries;
        HRESULT hr = static_cast<ComPage*>(page.get())->RefreshList(entries);
        if (FAILED(hr)) return hr;
        for (const SParamUpdateInfo& e : entries) list.push_back({e.paramId, e.refreshPeriod});
    }
    return thread_->SetCyclicParameters(key, list);
}

bool CHART_DezaZOR::CloseAllPages(DWORD limitMs) {
    for (const std::wstring& id : pages_->Ids()) {
        VARIANT_BOOL closed = VARIANT_FALSE;
        const HRESULT hr = CloseActiveX(Bstr(id.c_str()), &closed);
        if (hr == S_FALSE) continue;  // a page added with flag bit 0 is not closed
        if (FAILED(hr) || closed != VARIANT_TRUE) return false;
    }
    // The pages leave through RemoveActiveX while this thread pumps; pages
    // that never leave do not hold the release up beyond the limit.
    const ULONGLONG end = GetTickCount64() + limitMs;
    win::Event never(true, false);
    while (pages_->Count() != 0) {
        const ULONGLONG now = GetTickCount64();
        if (now >= end) break;
        WaitPumpingMessagesTimeout(never.get(), static_cast<DWORD>(std::min<ULONGLONG>(end - now, 20)));
    }
    return true;
}

// ------------------------------------------------------------ audit trail

HRESULT CHART_DezaZOR::FunctionAuditEvent(LONG functionId, const wchar_t* text) {
    const dtm::FunctionEntry* e = functionId > 0 ? FindFunction(functionId) : nullptr;
    if (e == nullptr) return S_FALSE;
    ComPtr<IqxFdtAuditTrail> audit;
    if (SUCCEEDED(audit.QueryFrom(ControllingUnknown())) && audit)
        audit->WriteFunctionEvent(Bstr(text), Bstr(e->label ? e->label : L""));
    return S_FALSE;
}

HRESULT CHART_DezaZOR::SendAuditDocument(const std::wstring& document) {
    ComPtr<IFdtAuditTrail> trail;
    if (!frame_.Container() || FAILED(trail.QueryFrom(frame_.Container())) || !trail) return E_FAIL;
    Bstr tag;
    HRESULT hr = GetSystemTag(tag.Out());
    if (FAILED(hr)) return hr;
    return trail->WriteEvent(tag, Bstr(document.c_str()));
}

STDMETHODIMP CHART_DezaZOR::EnableAuditTrail(VARIANT_BOOL on, VARIANT_BOOL* ok) {
    if (ok == nullptr) return E_UNEXPECTED;
    *ok = VARIANT_FALSE;
    const bool wanted = on != VARIANT_FALSE;
    if (auditTrailOn_ == wanted) {
        *ok = VARIANT_TRUE;
        return S_OK;
    }
    return com::ComGuard([&]() -> HRESULT {
        ComPtr<IFdtAuditTrail> trail;
        if (!frame_.Container() || FAILED(trail.QueryFrom(frame_.Container())) || !trail) return S_OK;
        Bstr tag;
        HRESULT hr = GetSystemTag(tag.Out());
        if (FAILED(hr)) return hr;
        if (wanted) trail->BeginRecording(tag, ok);
        else trail->EndRecording(tag, ok);
        if (*ok == VARIANT_TRUE) auditTrailOn_ = wanted;
        return S_OK;
    });
}

STDMETHODIMP CHART_DezaZOR::WriteAuditTrail(BSTR document) {
    if (!auditTrailOn_) return S_OK;
    return com::ComGuard([&] { return SendAuditDocument(Text(document)); });
}

STDMETHODIMP CHART_DezaZOR::WriteFunctionEvent(BSTR descriptor, BSTR display) {
    if (!auditTrailOn_) return S_OK;
    return com::ComGuard([&] { return SendAuditDocument(dtm::FunctionEventDocument(Text(descriptor), Text(display))); });
}

STDMETHODIMP CHART_DezaZOR::WriteDeviceStatusEvent(BSTR descriptor, VARIANT status, VARIANT index, BSTR name,
                                                   BSTR enumeratorDescriptor) {
    if (!auditTrailOn_) return S_OK;
    return com::ComGuard([&]() -> HRESULT {
        ULONG value = 0;
        HRESULT hr = ToUI4(status, &value);
        if (FAILED(hr)) return hr;
        ULONG number = 0;
        const std::wstring enumName = Text(name);
        if (!enumName.empty()) {
            hr = ToUI4(index, &number);
            if (FAILED(hr)) return hr;
        }
        const std::wstring enumDescriptor = Text(enumeratorDescriptor);
        const auto document = dtm::DeviceStatusEventDocument(Text(descriptor), value,
                                                             dtm::StatusEnumerator{number, enumName, enumDescriptor});
        if (!document) return E_FAIL;
        return SendAuditDocument(*document);
    });
}

STDMETHODIMP CHART_DezaZOR::WriteVariableEvent(BSTR descriptor, BSTR name, BSTR oldDisplay, BSTR newDisplay) {
    if (name == nullptr) return E_INVALIDARG;
    if (!auditTrailOn_) return S_OK;
    return com::ComGuard([&] {
        return SendAuditDocument(
            dtm::VariableEventDocument(Text(descriptor), Text(name), Text(oldDisplay), Text(newDisplay)));
    });
}
