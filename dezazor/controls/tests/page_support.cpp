/*
 * Stands in for a DTM and for a hosted page so that page code can be driven over plain COM. A
 * DtmDouble hands out one facet per interface; the facets share its reference count, write what
 * they are asked into its call log, and answer either from preset members or, when a container is
 * set, through that container. ContainerPage wraps a COM page as a dtm::Page for that path.
 * TestPage takes its setup from static members when it is constructed, so a test sets these before
 * creating a page.
 */
#include "page_support.h"

#include "com/Bstr.h"
#include "com/ComGuard.h"
#include "com/Variant.h"

#include <cwchar>
#include <variant>

namespace pagetest {

// A null phase leaves the operationPhase attribute out. CallFor(42, nullptr) ends in
// func:functionId="42"/></FDT>, which FrameHost::FunctionIdFromCall reads back as 42. The phase
// goes in unescaped, so it must hold no quotes or markup characters.
std::wstring CallFor(long functionId, const wchar_t* phase) {
    std::wstring call =
        L"<?xml version=\"1.0\"?><FDT xmlns=\"x-schema:FDTFunctionCallSchema.xml\" "
        L"xmlns:func=\"x-schema:FDTFunctionSchema.xml\" xmlns:ops=\"x-schema:FDTOperationPhaseSchema.xml\">"
        L"<FDTFunctionCall func:functionId=\"" +
        std::to_wstring(functionId) + L"\"";
    if (phase) call += std::wstring(L" ops:operationPhase=\"") + phase + L"\"";
    return call + L"/></FDT>";
}

namespace {

// Base of the facets: IUnknown goes to the owning double, so a reference taken on one facet keeps
// the whole double alive and QueryInterface reaches the others. owner_ is a plain reference, as
// the double owns its facets. The IDispatch part offers no type information and refuses late-bound
// calls; callers must use the vtable.
template <class I>
class FacetBase : public I {
public:
    explicit FacetBase(DtmDouble& owner) : owner_(owner) {}
    STDMETHODIMP QueryInterface(REFIID iid, void** ppv) override { return owner_.Query(iid, ppv); }
    STDMETHODIMP_(ULONG) AddRef() override { return owner_.AddRef(); }
    STDMETHODIMP_(ULONG) Release() override { return owner_.Release(); }
    STDMETHODIMP GetTypeInfoCount(UINT* n) override {
        *n = 0;
        return S_OK;
    }
    STDMETHODIMP GetTypeInfo(UINT, LCID, ITypeInfo**) override { return E_NOTIMPL; }
    STDMETHODIMP GetIDsOfNames(REFIID, LPOLESTR*, UINT, LCID, DISPID*) override { return E_NOTIMPL; }
    STDMETHODIMP Invoke(DISPID, REFIID, LCID, WORD, DISPPARAMS*, VARIANT*, EXCEPINFO*, UINT*) override {
        return E_NOTIMPL;
    }

protected:
    DtmDouble& owner_;
};

// Takes the length from the BSTR, so embedded nulls survive, and writes a null BSTR as (null) to
// keep it apart from an empty one in the call log.
std::wstring Text(BSTR b) { return b ? std::wstring(b, SysStringLen(b)) : std::wstring(L"(null)"); }

// Registering and closing are logged first and then passed to the owner's container if it has one;
// without it the preset answers are returned.
class Container : public FacetBase<IqxFdtActiveXContainer> {
public:
    using FacetBase::FacetBase;
    STDMETHODIMP GetActiveXList(BSTR*) override { return E_NOTIMPL; }
    STDMETHODIMP RegisterActiveX(BSTR id, IUnknown* control) override {
        owner_.calls.push_back(L"register " + Text(id) + (control ? L" page" : L" null"));
        // Kept even when the answer below is a failure, so it shows what was last offered, not
        // what was accepted.
        owner_.registered = control;
        // A null control stays null instead of being wrapped. The wrapper gets no frame here, so
        // its TakeFrame does nothing; AddActiveX is the path that passes one.
        if (owner_.container)
            return owner_.container->RegisterActiveX(Text(id), control ? ContainerPage(control, nullptr) : nullptr);
        return owner_.registerAnswer;
    }
    STDMETHODIMP SetActiveXDtmState(long) override { return E_NOTIMPL; }
    STDMETHODIMP NotifyAllActiveX(VARIANT, BSTR, VARIANT) override { return E_NOTIMPL; }
    STDMETHODIMP BroadcastActiveXProperty(VARIANT id, VARIANT value) override {
        com::Variant key;
        VariantChangeType(&key, &id, 0, VT_I4);
        // Only a VT_BOOL that is not zero logs true; a value of another type logs false, even a
        // VT_I4 of 1.
        owner_.calls.push_back(L"broadcast " + std::to_wstring(key.lVal) +
                               (value.vt == VT_BOOL && value.boolVal ? L" true" : L" false"));
        return S_OK;
    }
    STDMETHODIMP CloseActiveX(BSTR id, VARIANT_BOOL* closed) override {
        owner_.calls.push_back(L"close " + Text(id));
        if (owner_.container) {
            bool done = false;
            // done starts as false and is copied out whatever hr says, so the caller gets a
            // defined flag even when the close fails.
            HRESULT hr = owner_.container->CloseActiveX(Text(id), &done);
            *closed = done ? VARIANT_TRUE : VARIANT_FALSE;
            return hr;
        }
        *closed = owner_.closeAnswer;
        return S_OK;
    }
    STDMETHODIMP OpenDtmFunction(long, VARIANT_BOOL*) override { return E_NOTIMPL; }
    STDMETHODIMP NotifyActiveXStatus(long, long) override { return E_NOTIMPL; }
    // Shows no box: the question is logged, caption before text although the arguments come the
    // other way round, and the preset answer is returned at once.
    STDMETHODIMP ShowUserMessage(BSTR text, BSTR caption, VARIANT style, long* answer) override {
        com::Variant s;
        VariantChangeType(&s, &style, 0, VT_I4);
        owner_.calls.push_back(L"ask " + Text(caption) + L" | " + Text(text) + L" | " + std::to_wstring(s.lVal));
        *answer = owner_.messageAnswer;
        return S_OK;
    }
};

class Management : public FacetBase<IqxFdtActiveXManagement> {
public:
    using FacetBase::FacetBase;
    STDMETHODIMP AddActiveX(BSTR id, IUnknown* control, long flags) override {
        owner_.calls.push_back(L"add " + Text(id) + L" " + std::to_wstring(flags));
        owner_.registered = control;
        if (owner_.container) return owner_.container->AddActiveX(Text(id), ContainerPage(control, owner_.frame), flags);
        return owner_.registerAnswer;
    }
    STDMETHODIMP RemoveActiveX(BSTR id) override {
        owner_.calls.push_back(L"remove " + Text(id));
        // Cleared before the container is asked, so it is null afterwards even if the removal is
        // refused.
        owner_.registered = nullptr;
        if (owner_.container) return owner_.container->RemoveActiveX(Text(id));
        return S_OK;
    }
};

class Events : public FacetBase<IqxFdtDtmEvents> {
public:
    using FacetBase::FacetBase;
    // Records the id twice: as a number in events and as text in calls, where only a string value
    // is added, as in "event 7 text abc".
    STDMETHODIMP OnDtmEvent(VARIANT id, VARIANT value) override {
        com::Variant key;
        VariantChangeType(&key, &id, 0, VT_I4);
        owner_.events.push_back(key.lVal);
        owner_.calls.push_back(L"event " + std::to_wstring(key.lVal) +
                               (value.vt == VT_BSTR ? L" text " + Text(value.bstrVal) : std::wstring()));
        return S_OK;
    }
};

class Dtm : public FacetBase<IDtm> {
public:
    using FacetBase::FacetBase;
    STDMETHODIMP Environment(BSTR, IUnknown*, VARIANT_BOOL*) override { return E_NOTIMPL; }
    STDMETHODIMP InitNew(BSTR, VARIANT_BOOL*) override { return E_NOTIMPL; }
    STDMETHODIMP Config(BSTR, VARIANT_BOOL*) override { return E_NOTIMPL; }
    STDMETHODIMP SetCommunication(IUnknown*, VARIANT_BOOL*) override { return E_NOTIMPL; }
    STDMETHODIMP PrepareToRelease(VARIANT_BOOL*) override { return E_NOTIMPL; }
    STDMETHODIMP PrepareToReleaseCommunication(VARIANT_BOOL*) override { return E_NOTIMPL; }
    STDMETHODIMP ReleaseCommunication(VARIANT_BOOL*) override { return E_NOTIMPL; }
    STDMETHODIMP PrepareToDelete(VARIANT_BOOL*) override { return E_NOTIMPL; }
    STDMETHODIMP SetLanguage(long, VARIANT_BOOL*) override { return E_NOTIMPL; }
    // A preset function list wins. With none, the request goes to the real object if it offers
    // IDtm, and fails otherwise. The caller owns the returned string.
    STDMETHODIMP GetFunctions(BSTR phase, BSTR* functions) override {
        if (owner_.functions.empty()) {
            com::ComPtr<IDtm> real;
            if (owner_.real() && SUCCEEDED(real.QueryFrom(owner_.real()))) return real->GetFunctions(phase, functions);
            return E_FAIL;
        }
        *functions = SysAllocString(owner_.functions.c_str());
        return S_OK;
    }
    STDMETHODIMP InvokeFunctionRequest(BSTR, BSTR, VARIANT_BOOL*) override { return E_NOTIMPL; }
    STDMETHODIMP PrivateDialogEnabled(VARIANT_BOOL, VARIANT_BOOL*) override { return E_NOTIMPL; }
};

// The one pointer given out for IID_IUnknown. Each facet has an IUnknown base of its own, and COM
// identity demands the same address however the object is asked.
class Identity : public IUnknown {
public:
    explicit Identity(DtmDouble& owner) : owner_(owner) {}
    STDMETHODIMP QueryInterface(REFIID iid, void** ppv) override { return owner_.Query(iid, ppv); }
    STDMETHODIMP_(ULONG) AddRef() override { return owner_.AddRef(); }
    STDMETHODIMP_(ULONG) Release() override { return owner_.Release(); }

private:
    DtmDouble& owner_;
};

}  // namespace

// The facets only store the reference to the double, which is still under construction when they
// are made; they must not call it from their constructors.
struct DtmDouble::Parts {
    explicit Parts(DtmDouble& o) : identity(o), container(o), management(o), events(o), dtm(o) {}
    Identity identity;
    Container container;
    Management management;
    Events events;
    Dtm dtm;
};

DtmDouble::DtmDouble(IUnknown* real) : real_(real), parts_(new Parts(*this)) {}
DtmDouble::~DtmDouble() { delete parts_; }

// Adds no reference; a caller that keeps the pointer must add its own.
IUnknown* DtmDouble::unknown() { return &parts_->identity; }

// Facets are matched first. Clearing offerManagement or offerIdtm makes that interface look
// unsupported, so a test can take a page down its fallback path.
HRESULT DtmDouble::Query(REFIID iid, void** ppv) {
    if (ppv == nullptr) return E_POINTER;
    *ppv = nullptr;
    IUnknown* p = nullptr;
    if (IsEqualIID(iid, IID_IUnknown))
        p = &parts_->identity;
    else if (IsEqualIID(iid, __uuidof(IqxFdtActiveXContainer)))
        p = &parts_->container;
    else if (IsEqualIID(iid, __uuidof(IqxFdtActiveXManagement)) && offerManagement)
        p = &parts_->management;
    else if (IsEqualIID(iid, __uuidof(IqxFdtDtmEvents)))
        p = &parts_->events;
    else if (IsEqualIID(iid, __uuidof(IDtm)) && offerIdtm)
        p = &parts_->dtm;
    if (p) {
        p->AddRef();
        *ppv = p;
        return S_OK;
    }
    // These have no facet: the pointer comes from the real object, so calls made on it never reach
    // the call log. Clearing offerHandler hides the three parameter interfaces but leaves
    // translation available.
    const bool forwarded = IsEqualIID(iid, __uuidof(IqxFdtParameterHandler4)) ||
                           IsEqualIID(iid, __uuidof(IqxFdtParameterInfo)) ||
                           IsEqualIID(iid, __uuidof(IqxFdtParameterValidation)) ||
                           IsEqualIID(iid, __uuidof(IqxFdtTranslation));
    if (forwarded && real_ && (offerHandler || IsEqualIID(iid, __uuidof(IqxFdtTranslation))))
        return real_->QueryInterface(iid, ppv);
    return E_NOINTERFACE;
}

// ------------------------------------------------------------ the DTM's container over the test frame

void FrameHost::SendDtmEvent(uint32_t event, const std::wstring& pageId) {
    calls.push_back(L"event " + std::to_wstring(event) + L" " + pageId);
}

// A plain text search for the first functionId=", not an XML parse. wcstol stops at the closing
// quote; an attribute without digits gives 0, not an empty result.
std::optional<int32_t> FrameHost::FunctionIdFromCall(const std::wstring& call) {
    const std::wstring key = L"functionId=\"";
    size_t at = call.find(key);
    if (at == std::wstring::npos) return std::nullopt;
    return static_cast<int32_t>(std::wcstol(call.c_str() + at + key.size(), nullptr, 10));
}

// Empty means there is no frame to ask. Otherwise the call's result and the closed flag are kept
// apart, so a failed call differs from a refused close.
std::optional<dtm::PageHost::CloseAnswer> FrameHost::CloseInFrame(const std::wstring& pageId) {
    if (frame_ == nullptr) return std::nullopt;
    com::Bstr id(pageId);
    VARIANT_BOOL closed = VARIANT_FALSE;
    HRESULT hr = frame_->CloseFunction(id.get(), &closed);
    return CloseAnswer{hr, closed != VARIANT_FALSE};
}

namespace {

// Adapts a COM page to dtm::Page. Both interfaces are queried once, on construction; one the page
// lacks stays null, which HasControl and HasInfo report.
class ComPage : public dtm::Page {
public:
    ComPage(IUnknown* page, IUnknown* frame) : page_(page), frame_(frame) {
        ax4_.QueryFrom(page);
        info_.QueryFrom(page);
    }
    bool HasControl() override { return static_cast<bool>(ax4_); }
    bool HasInfo() override { return static_cast<bool>(info_); }
    void TakeFrame() override {
        if (info_ && frame_) info_->SetFrame(frame_.get());
    }
    // Empty when the page has no info interface, the query fails, or the answer is not a string.
    std::optional<std::wstring> FunctionCall() override {
        com::Variant v;
        if (!info_ || FAILED(info_->GetActiveXInfo(com::Variant(1L), &v)) || v.vt != VT_BSTR) return std::nullopt;
        return Text(v.bstrVal);
    }
    // Uses ax4_ unchecked, as SetProperty does: HasControl() must be true before either is called.
    long OnDtmStateChanged(uint32_t state) override { return ax4_->OnDtmStateChanged(static_cast<long>(state)); }
    long SetProperty(uint32_t id, const dtm::PropertyValue& value) override {
        com::Variant v;
        // The casts pick the Variant constructors for long and unsigned long, which are 32 bits
        // wide on Windows, so no value is cut. A value of none of these four types is sent as an
        // empty variant.
        if (auto* i = std::get_if<int32_t>(&value)) v = com::Variant(static_cast<long>(*i));
        else if (auto* u = std::get_if<uint32_t>(&value)) v = com::Variant(static_cast<unsigned long>(*u));
        else if (auto* b = std::get_if<bool>(&value)) v = com::Variant(*b);
        else if (auto* t = std::get_if<std::wstring>(&value)) v = com::Variant(t->c_str());
        return ax4_->SetProperty(com::Variant(static_cast<unsigned long>(id)), v);
    }

private:
    com::ComPtr<IUnknown> page_;
    com::ComPtr<IUnknown> frame_;
    com::ComPtr<IqxFdtActiveX4> ax4_;
    com::ComPtr<IqxFdtActiveXInfo> info_;
};

}  // namespace

std::shared_ptr<dtm::Page> ContainerPage(IUnknown* page, IUnknown* frame) {
    return std::make_shared<ComPage>(page, frame);
}

// ------------------------------------------------------------ the test page

namespace {

const CActXParInfo kMap[] = {
    CActXParInfo(1002, "Preamble Count", 0, kPreambles, "%d", 0x71, 0, nullptr, nullptr, 1, -1, 0, 0),
    CActXParInfo(1003, "Retry Count", 0, kRetries, "%d", 0x71, 0, nullptr, nullptr, 1, -1, 1000, 0),
    CActXParInfo(1001, "Primary Master", 0, kPrimary, "", 0x71, 0, nullptr, nullptr, 0, -1, 0, 0),
    CActXParInfo(1004, "Last Scan Time", 0, kScanTime, "%.2f", 0x71, 0, nullptr, nullptr, 1, -1, 0, 0),
    CActXParInfo(990, "Device", 0, kDevice, "%s", 0x71, static_cast<LONG>(0x80000000), nullptr, nullptr, 0, -1, 0,
                 0),
    CActXParInfo(),
};

// Used in place of kMap when withOutsideControls is set. Two parameters share item 5027 here, and
// Retry Count is bound to 3006 instead of kRetries.
const CActXParInfo kOutsideMap[] = {
    CActXParInfo(990, "Device", 0, 5027, "%s", 0x71, static_cast<LONG>(0x80000000), nullptr, nullptr, 0, -1, 0, 0),
    CActXParInfo(991, "DeviceType", 0, 5027, "%s", 0x71, static_cast<LONG>(0x80000000), nullptr, nullptr, 0, -1, 0,
                 0),
    CActXParInfo(1002, "Preamble Count", 0, kPreambles, "%d", 0x71, 0, nullptr, nullptr, 1, -1, 0, 0),
    CActXParInfo(1003, "Retry Count", 0, 3006, "%d", 0x71, 0, nullptr, nullptr, 0, -1, 0, 0),
    CActXParInfo(),
};

const qxpage::TranslatedControl kControls[] = {
    {kPreamblesLabel, "IDC_PreamblesLabel"}, {kApply, "IDC_BtnApply"}, {IDOK, "IDOK"}, {0, nullptr}};

SIZE PagePixels() { return SIZE{420, 220}; }

// Reads TestPage's static members on each construction, so changing them later does not alter a
// page already made. The spans point at static tables and stay valid after the return.
page::PageSetup Setup() {
    page::PageSetup s;
    s.map = TestPage::withOutsideControls ? std::span<const CActXParInfo>(kOutsideMap) : std::span<const CActXParInfo>(kMap);
    // The count leaves out the closing {0, nullptr} entry; it must grow with kControls, or a new
    // control is not passed on.
    s.translatedControls = std::span<const qxpage::TranslatedControl>(kControls, 3);
    s.helpFile = L"testpage.chm";
    s.options = TestPage::nextOptions;
    // Assigned only when a test supplies one, so PageSetup's own default stays otherwise.
    if (TestPage::nextMakeXml) s.makeXml = TestPage::nextMakeXml;
    return s;
}

// Replaces the help opener: the path is noted for the test and no viewer starts.
HRESULT RecordHelp(const std::wstring& path) {
    TestPage::helpOpened.push_back(path);
    return S_OK;
}

}  // namespace

// withOutsideControls picks the dialog here and the parameter map in Setup(), so the two match
// within one construction.
TestPage::TestPage()
    : CDtmPage(kTestPageClsid, GetModuleHandleW(nullptr), withOutsideControls ? kOutsideDialog : kTestDialog,
               PagePixels(), Setup()) {
    // Paired with the destructor: a count above zero after a test has dropped its references means
    // something still holds a page.
    ++alive;
    SetApplyItem(kApply);
    helpOpener_ = &RecordHelp;
}

TestPage::~TestPage() { --alive; }

std::span<const com::InterfaceEntry> TestPage::Interfaces() {
    // Static because the returned span points into it; it is joined once, on the first call.
    static const auto map = ax::JoinInterfaces(ax::ControlInterfaces<TestPage>(), page::PageInterfaces<TestPage>());
    return map;
}

HRESULT TestPage::Create(IUnknown* outer, REFIID iid, void** ppv) { return com::Object<TestPage>::Create(outer, iid, ppv); }

STDMETHODIMP TestPage::OnTraceMessage(BSTR text) {
    // A null text is stored as an empty string, unlike the (null) of the call log.
    traces.push_back(text ? std::wstring(text, SysStringLen(text)) : std::wstring());
    return S_OK;
}

// Null when p is null or lacks IDtmActiveXControl. The result carries no reference, since control
// lets go on return, so the caller must keep p alive while using it.
TestPage* PageOf(IUnknown* p) {
    com::ComPtr<IDtmActiveXControl> control;
    if (p == nullptr || FAILED(control.QueryFrom(p))) return nullptr;
    // Steps down through each base so that the compiler adjusts the address. Nothing is checked at
    // run time: p must be a direct pointer to a TestPage, not a proxy or another class with the
    // same interface.
    auto* base = static_cast<com::DispatchImpl<IDtmActiveXControl>*>(control.get());
    return static_cast<TestPage*>(static_cast<page::CDtmPage*>(base));
}

// Registers the page's type as the key's default value for as long as this object lives. If the
// key cannot be created, nothing is reported and the value is simply absent.
PageTypeKey::PageTypeKey() {
    std::wstring key = std::wstring(L"CLSID\\") + kTestPageName;
    HKEY k = nullptr;
    if (RegCreateKeyExW(HKEY_CLASSES_ROOT, key.c_str(), 0, nullptr, 0, KEY_WRITE, nullptr, &k, nullptr) ==
        ERROR_SUCCESS) {
        // REG_SZ sizes are in bytes and include the ending null: a type of 4 characters is stored
        // as (4 + 1) * 2 = 10 bytes.
        RegSetValueExW(k, nullptr, 0, REG_SZ, reinterpret_cast<const BYTE*>(kTestPageType),
                       static_cast<DWORD>((wcslen(kTestPageType) + 1) * sizeof(wchar_t)));
        RegCloseKey(k);
    }
}

PageTypeKey::~PageTypeKey() {
    std::wstring key = std::wstring(L"CLSID\\") + kTestPageName;
    // Removes the key with everything below it, including values that were there before the
    // constructor ran.
    RegDeleteTreeW(HKEY_CLASSES_ROOT, key.c_str());
}

std::wstring PageTranslationXml() {
    // The text starts right after the opening parenthesis because an XML declaration must be the
    // first thing in a document. The controls cover three ways of naming one: by resId and name,
    // by name only, and by resId only. Only the first has a tooltip.
    return LR"(<?xml version="1.0" encoding="utf-8"?>
<localization>
  <general><languages><language lcid="1033" code="en"/><language lcid="1031" code="de"/></languages></general>
  <ActiveXList>
    <ActiveX classname="Test DTM Page">
      <HelpFile><locale code="en">page_en.chm</locale><locale code="de">page_de.chm</locale></HelpFile>
      <Control resId="1" name="IDOK">
        <Text><locale code="en">OK</locale><locale code="de">Übernehmen</locale></Text>
        <Tooltip><locale code="en">Stores and closes</locale><locale code="de">Speichert und schließt</locale></Tooltip>
      </Control>
      <Control name="IDC_PreamblesLabel"><Text><locale code="en">Preambles:</locale><locale code="de">Präambeln:</locale></Text></Control>
      <Control resId="6010"><Text><locale code="en">Apply</locale><locale code="de">Anwenden</locale></Text></Control>
    </ActiveX>
  </ActiveXList>
</localization>
)";
}

}  // namespace pagetest
