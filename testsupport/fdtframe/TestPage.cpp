/*
 * Records the calls a page container makes on the page as lines of text and gives back the answers
 * a test has scripted. The notifying calls pass through Note, which appends to a journal under a
 * mutex, and SetProperty and OnDtmStateChanged then choose their HRESULT from the script;
 * GetActiveXInfo takes its data from there as well. VariantText turns variants into text, so a
 * test can compare whole lines as strings. A page starts with one reference and deletes itself
 * when the last one is released.
 */
#include "TestPage.h"

#include "com/Variant.h"

namespace fdtframe {

std::wstring VariantText(const VARIANT& v) {
    if (v.vt == VT_EMPTY) return L"<empty>";
    com::Variant text;
    // A variant that has no string form, VT_NULL for instance, becomes "?" and does not fail the
    // call being journalled.
    if (FAILED(VariantChangeType(&text, const_cast<VARIANT*>(&v), 0, VT_BSTR)) || text.bstrVal == nullptr) return L"?";
    return std::wstring(text.bstrVal, SysStringLen(text.bstrVal));
}

TestPage* TestPage::Create(std::wstring name) { return new TestPage(std::move(name)); }

TestPage::TestPage(std::wstring name) : name_(std::move(name)) { VariantInit(&script_.refreshList); }

TestPage::~TestPage() { VariantClear(&script_.refreshList); }

void TestPage::Note(std::wstring what) {
    std::lock_guard<std::mutex> guard(lock_);
    journal_.push_back(std::move(what));
}

std::vector<std::wstring> TestPage::Journal() const {
    std::lock_guard<std::mutex> guard(lock_);
    return journal_;
}

void TestPage::ClearJournal() {
    std::lock_guard<std::mutex> guard(lock_);
    journal_.clear();
}

STDMETHODIMP TestPage::QueryInterface(REFIID iid, void** ppv) {
    if (ppv == nullptr) return E_POINTER;
    *ppv = nullptr;
    // The cast settles which of the two IUnknown bases is handed out; COM identity needs the same
    // pointer for IUnknown each time.
    if (IsEqualIID(iid, IID_IUnknown) || IsEqualIID(iid, IID_IDispatch) || IsEqualIID(iid, IID_IqxFdtActiveX4))
        *ppv = static_cast<IqxFdtActiveX4*>(this);
    else if (IsEqualIID(iid, IID_IqxFdtActiveXInfo) && script_.info)
        *ppv = static_cast<IqxFdtActiveXInfo*>(this);
    else
        return E_NOINTERFACE;
    AddRef();
    return S_OK;
}

STDMETHODIMP_(ULONG) TestPage::AddRef() { return static_cast<ULONG>(InterlockedIncrement(&refs_)); }

STDMETHODIMP_(ULONG) TestPage::Release() {
    const LONG n = InterlockedDecrement(&refs_);
    if (n == 0) delete this;
    return static_cast<ULONG>(n);
}

STDMETHODIMP TestPage::GetTypeInfoCount(UINT* count) {
    if (count == nullptr) return E_POINTER;
    *count = 0;
    return S_OK;
}

STDMETHODIMP TestPage::OnDtmStateChanged(LONG state) {
    Note(L"OnDtmStateChanged " + std::to_wstring(state));
    return script_.failState ? E_FAIL : S_OK;
}

STDMETHODIMP TestPage::OnTraceMessage(BSTR text) {
    Note(L"OnTraceMessage " + std::wstring(text ? text : L""));
    return S_OK;
}

STDMETHODIMP TestPage::ShowDtmMessage(VARIANT first, BSTR text, VARIANT last) {
    Note(L"ShowDtmMessage " + VariantText(first) + L"|" + std::wstring(text ? text : L"") + L"|" + VariantText(last));
    return S_OK;
}

STDMETHODIMP TestPage::SetProperty(VARIANT id, VARIANT value) {
    Note(L"SetProperty " + VariantText(id) + L"=" + VariantText(value));
    return id.vt == VT_UI4 && id.ulVal == script_.failProperty ? E_FAIL : S_OK;
}

STDMETHODIMP TestPage::GetActiveXInfo(VARIANT id, VARIANT* value) {
    if (value == nullptr) return E_POINTER;
    // VariantCopy below clears its destination first, so value must be initialised here or
    // leftover bytes would be freed as data.
    VariantInit(value);
    Note(L"GetActiveXInfo " + VariantText(id));
    // An id of 1 in another variant type, VT_UI4 for instance, ends at E_INVALIDARG.
    if (id.vt == VT_I4 && id.lVal == 1) {
        value->vt = VT_BSTR;
        value->bstrVal = SysAllocStringLen(script_.functionCall.data(), static_cast<UINT>(script_.functionCall.size()));
        return S_OK;
    }
    if (id.vt == VT_I4 && id.lVal == 32) return VariantCopy(value, &script_.refreshList);
    return E_INVALIDARG;
}

STDMETHODIMP TestPage::SetFrame(IUnknown* frame) {
    Note(frame != nullptr ? L"SetFrame" : L"SetFrame <null>");
    return S_OK;
}

}  // namespace fdtframe
