/*
 * Wraps each page control in a ComPage and leaves the list of pages to container_, which comes
 * back through Host when it needs the frame, the lock or the function table. The COM methods turn
 * BSTR into wstring and result codes into HRESULT on the way down, and Host does the reverse on
 * the way up. Pages enter the container through Add, so the methods that talk to a page cast it
 * back to ComPage. S_FALSE often stands for work the frame could not do, so callers compare with
 * S_OK instead of testing SUCCEEDED.
 */
#include "DtmPages.h"

#include <algorithm>

#include "MessagePump.h"
#include "CqxFDT_ParameterHandlerImplCore.h"
#include "HartServices.h"
#include "SParamUpdateInfo.h"
#include "UserMessages.h"
#include "XmlHelpers.h"
#include "com/ComGuard.h"
#include "com/Variant.h"
#include "com/VariantChange.h"
#include "win/handles.h"

namespace dtm {

using com::Bstr;
using com::ComPtr;
using com::Variant;

namespace {

// SysStringLen gives the length, so text with embedded zero characters survives whole; a null
// BSTR, which COM treats as an empty string, becomes an empty wstring.
std::wstring Text(BSTR b) { return b ? std::wstring(b, SysStringLen(b)) : std::wstring(); }

// The alternatives are tried in turn and the string is what remains, so a further alternative in
// PropertyValue needs its own line here or std::get throws. The casts keep the sign: a uint32_t of
// 4294967295 goes out as an unsigned long, not as -1.
Variant ToVariant(const PropertyValue& value) {
    if (auto p = std::get_if<int32_t>(&value)) return Variant(static_cast<long>(*p));
    if (auto p = std::get_if<uint32_t>(&value)) return Variant(static_cast<unsigned long>(*p));
    if (auto p = std::get_if<bool>(&value)) return Variant(*p);
    return Variant(std::get<std::wstring>(value).c_str());
}

// A page as the container sees it: its control and information interfaces.
class ComPage final : public Page {
public:
    // The query results are not examined here; a missing interface shows later as an empty
    // pointer, which HasControl, HasInfo and the test in each method answer for.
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
    // The answer to information 1 is brought to text, and its type is checked once more because
    // bstrVal has a meaning only for VT_BSTR. An empty text is still an answer and differs from
    // nullopt.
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
    long SetProperty(uint32_t id, const PropertyValue& value) override {
        return page_ ? page_->SetProperty(Variant(static_cast<unsigned long>(id)), ToVariant(value)) : E_UNEXPECTED;
    }
    HRESULT ShowDtmMessage(const VARIANT& first, BSTR text, const VARIANT& last) {
        return page_ ? page_->ShowDtmMessage(first, text, last) : E_UNEXPECTED;
    }
    // Hands the caller's VARIANTs on as they are, unlike SetProperty, which builds them from a
    // typed id and value.
    HRESULT BroadcastRaw(const VARIANT& id, const VARIANT& value) {
        return page_ ? page_->SetProperty(id, value) : E_UNEXPECTED;
    }
    // The page's cyclic refresh list (information 32); empty when it has none.
    HRESULT RefreshList(SParamUpdateInfoList& list) {
        list.clear();
        if (!info_) return S_OK;
        Variant answer;
        // A refused call or an empty answer counts as no list and gives S_OK; only an answer that
        // cannot be unpacked makes this method fail.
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

// What the page container needs of the DTM.
class DtmPages::Host final : public PageHost {
public:
    explicit Host(DtmPages& pages) : p_(pages) {}

    bool HasFrame() override { return p_.frame_.Present(); }
    std::wstring FrameSchemaFolder() override {
        // The HRESULT of the call is not examined: with no service, or no path written, the null
        // path turns into an empty string.
        Bstr path;
        if (auto frame = p_.frame_.Service<IFdtContainer>()) frame->GetXmlSchemaPath(path.Out());
        return Text(path.get());
    }
    std::wstring DeviceTypeDocument() override { return Text(p_.storage_.DeviceType()); }
    uint32_t UserLevel() override { return p_.life_.UserLevel(); }
    std::optional<std::wstring> TranslationFolder() override { return p_.owner_.TranslationFolder(); }
    int32_t LanguageId() override { return p_.life_.LanguageId(); }
    bool PrivateDialogs() override { return p_.life_.PrivateDialogs(); }
    void SendDtmEvent(uint32_t event, const std::wstring& pageId) override { p_.owner_.SendDtmEvent(event, pageId); }
    std::optional<int32_t> FunctionIdFromCall(const std::wstring& call) override {
        return p_.owner_.FunctionIdFromCall(Bstr(call.c_str()));
    }
    std::optional<uint8_t> FunctionStatus(int32_t functionId) override {
        const FunctionEntry* e = p_.functions_.Find(functionId);
        if (e == nullptr) return std::nullopt;
        return e->status;
    }
    void FunctionStarted(int32_t functionId) override { p_.owner_.FunctionAudit(functionId, L"Function started"); }
    void FunctionFinished(int32_t functionId) override { p_.owner_.FunctionAudit(functionId, L"Function finished"); }
    void PageClosed(const std::wstring& pageId) override {
        // On the calling thread, which is the frame's.
        if (p_.frame_.Events()) p_.frame_.Events()->OnActiveXNotification(Bstr(pageId.c_str()));
    }
    // S_FALSE passes as true here, so HoldsLock is the call that tells whether the lock is really
    // held.
    bool LockDataSet() override { return SUCCEEDED(com::ComGuard([&] { return p_.lock_.Lock(true); })); }
    bool HoldsLock() override { return p_.lock_.Locked(); }
    bool ReleaseDataSetLock() override { return SUCCEEDED(com::ComGuard([&] { return p_.lock_.Release(); })); }
    std::optional<CloseAnswer> CloseInFrame(const std::wstring& pageId) override {
        auto ui = p_.frame_.Service<IFdtUiService>();
        if (!ui) return std::nullopt;
        // Preset so that a call that fails without writing its answer reads as not closed. The
        // HRESULT travels beside the flag, and nullopt is kept for a frame without the user
        // interface service.
        VARIANT_BOOL closed = VARIANT_FALSE;
        const HRESULT hr = ui->CloseFunction(Bstr(pageId.c_str()), &closed);
        return CloseAnswer{hr, closed != VARIANT_FALSE};
    }

private:
    DtmPages& p_;
};

// Members are built in the order of their declaration, so host_ exists before container_ takes a
// reference to it and outlives it on destruction. Swapping the two in the class would break both.
DtmPages::DtmPages(PagesOwner& owner, DtmFrame& frame, DtmLife& life, DtmStorage& storage, DtmLock& lock,
                   DtmFunctions& functions)
    : owner_(owner),
      frame_(frame),
      life_(life),
      storage_(storage),
      lock_(lock),
      functions_(functions),
      host_(std::make_unique<Host>(*this)),
      container_(*host_) {}

// Defined here because host_ can be deleted only where Host is a complete type.
DtmPages::~DtmPages() = default;

// ------------------------------------------------------------ IqxFdtActiveXManagement

HRESULT DtmPages::Add(BSTR id, IUnknown* control, LONG flags) {
    // The page takes the frame's container pointer as it is now; a later change of it does not
    // reach pages already added.
    auto page = std::make_shared<ComPage>(control, frame_.Container());
    return static_cast<HRESULT>(container_.AddActiveX(Text(id), page, flags));
}

HRESULT DtmPages::Remove(BSTR id) { return static_cast<HRESULT>(container_.RemoveActiveX(Text(id))); }

// ------------------------------------------------------------ IqxFdtActiveXContainer

HRESULT DtmPages::Register(BSTR id, IUnknown* control) {
    // A null control registers the id alone, with no page object behind it.
    if (control != nullptr) return Add(id, control, 0);
    return static_cast<HRESULT>(container_.RegisterActiveX(Text(id), nullptr));
}

HRESULT DtmPages::SetDtmState(LONG state) {
    return static_cast<HRESULT>(container_.SetDtmState(static_cast<uint32_t>(state)));
}

HRESULT DtmPages::NotifyAll(const VARIANT& first, BSTR text, const VARIANT& last) {
    HRESULT result = S_OK;
    for (const auto& page : container_.Pages()) {
        auto* com = static_cast<ComPage*>(page.get());
        // An entry without the control interface ends the round at once and later pages are not
        // told, whereas a failing page only leaves its code in result and the round goes on. With
        // several failures the last code is returned.
        if (!com || !com->HasControl()) return E_UNEXPECTED;
        const HRESULT hr = com->ShowDtmMessage(first, text, last);
        if (FAILED(hr)) result = hr;
    }
    return result;
}

HRESULT DtmPages::Broadcast(const VARIANT& id, const VARIANT& value) {
    HRESULT result = S_OK;
    // The length is read at every step: a page may leave while told.
    for (size_t i = 0;; ++i) {
        // A fresh copy of the list keeps the index in range, and the copy's shared pointers keep
        // the page alive during the call even if it removes itself from the container.
        const auto pages = container_.Pages();
        if (i >= pages.size()) break;
        auto* com = static_cast<ComPage*>(pages[i].get());
        if (!com || !com->HasControl()) return E_UNEXPECTED;
        const HRESULT hr = com->BroadcastRaw(id, value);
        if (FAILED(hr)) result = hr;
    }
    return result;
}

HRESULT DtmPages::Close(BSTR id, VARIANT_BOOL* closed) {
    bool done = false;
    const HRESULT hr = static_cast<HRESULT>(container_.CloseActiveX(Text(id), &done));
    // The flag is written only on success, so the caller presets it to VARIANT_FALSE, as CloseAll
    // does.
    if (hr == S_OK && done) *closed = VARIANT_TRUE;
    return hr;
}

HRESULT DtmPages::SetFunctionEnabled(LONG functionId, bool enabled) {
    return functions_.SetEnabled(functionId, enabled) ? S_OK : E_FAIL;
}

HRESULT DtmPages::OpenFunction(LONG functionId, VARIANT_BOOL* ok) {
    auto ui = frame_.Service<IFdtUiService>();
    if (!ui) return S_FALSE;
    const FunctionEntry* entry = functions_.Find(functionId);
    if (entry == nullptr) return E_FAIL;
    // Bit 0 of the status means enabled: a status of 0x03 goes on to the frame, while 0x02 stops
    // here. The answers before this point leave ok untouched.
    if ((entry->status & 0x01) == 0) {
        *ok = VARIANT_TRUE;  // not enabled: the frame is not asked
        return S_FALSE;
    }
    return ui->OpenFunction(Bstr::CopyOf(frame_.SystemTag()), Bstr(FunctionCallDocument(functionId).c_str()), ok);
}

// Puts the message to the frame as an XML document and reads the pressed button from the XML it
// answers with. When the style cannot be converted, result is left unwritten; every later way out
// leaves a usable button code there.
HRESULT DtmPages::ShowUserMessage(BSTR text, BSTR caption, const VARIANT& style, LONG* result) {
    ULONG bits = 0;
    HRESULT hr = paramhandler::ToUI4(style, &bits);
    if (FAILED(hr)) return hr;
    // The default button's code answers every failure from here on.
    *result = DefaultMessageResult(bits);
    auto dialog = frame_.Service<IFdtUserDialog>();
    if (!dialog) return S_FALSE;
    const std::wstring document = UserMessageDocument(bits, Text(caption), Text(text));
    Bstr answer;
    // A successful call without an answer text is treated like a failed one, so the default button
    // stands.
    if (FAILED(dialog->UserDialog(Bstr::CopyOf(frame_.SystemTag()), Bstr(document.c_str()), answer.Out())) || !answer)
        return S_FALSE;
    ComPtr<IXMLDOMDocument2> doc;
    VARIANT_BOOL ok = VARIANT_FALSE;
    if (owner_.ParseDocument(answer, doc.Out(), &ok) != S_OK || ok != VARIANT_TRUE) return S_FALSE;
    Bstr name;
    if (GetXMLNodeString(name.Out(), doc.get(), L".//@resultMessage") != S_OK || !name) return S_FALSE;
    *result = UserMessageResultFromText(name.View());
    return S_OK;
}

// ------------------------------------------------------------ refresh lists and closing

HRESULT DtmPages::RefreshList(const std::wstring& pageId, std::vector<PeriodRequest>& list) {
    list.clear();
    // The cast is to the type Add created. An id that is not listed leaves the list empty and
    // still gives S_OK.
    if (auto page = container_.PageById(pageId)) {
        SParamUpdateInfoList entries;
        HRESULT hr = static_cast<ComPage*>(page.get())->RefreshList(entries);
        if (FAILED(hr)) return hr;
        for (const SParamUpdateInfo& e : entries) list.push_back({e.paramId, e.refreshPeriod});
    }
    return S_OK;
}

bool DtmPages::CloseAll(DWORD limitMs) {
    // Walks the ids and not the pages, since closing a page can take it out of the container. The
    // first refusal ends the walk; pages closed before it stay closed.
    for (const std::wstring& id : container_.Ids()) {
        VARIANT_BOOL closed = VARIANT_FALSE;
        const HRESULT hr = com::ComGuard([&] { return Close(Bstr(id.c_str()), &closed); });
        if (hr == S_FALSE) continue;  // a page added with flag bit 0 is not closed
        if (FAILED(hr) || closed != VARIANT_TRUE) return false;
    }
    // The pages leave through RemoveActiveX while this thread pumps; pages
    // that never leave do not hold the release up beyond the limit.
    const ULONGLONG end = GetTickCount64() + limitMs;
    // Nothing sets this event; it only gives the pumping wait a handle, so each wait ends by its
    // timeout.
    win::Event never(true, false);
    while (container_.Count() != 0) {
        const ULONGLONG now = GetTickCount64();
        if (now >= end) break;
        // Waits in slices of at most 20 ms so that Count is looked at again soon after a page
        // leaves. With 7 ms left the slice is 7 ms, and with a limit of 0 the loop ends before the
        // first wait.
        WaitPumpingMessagesTimeout(never.get(), static_cast<DWORD>(std::min<ULONGLONG>(end - now, 20)));
    }
    return true;
}

}  // namespace dtm
