/*
 * Three test doubles for outside controls that append a line of text per call to one process-wide
 * list, which the tests compare literally. Each method formats its arguments into that line, fills
 * its out parameters with a fixed success answer and returns S_OK, so a page carries on as if a
 * working control were there. Only the display keeps state: the text of the last ShowValue, which
 * GetValue hands back. The list is never emptied here, so a test clears it before the calls it
 * wants to compare.
 */
#include "fake_controls.h"

#include "com/Variant.h"

namespace pagetest {

namespace {
// Converts to VT_BSTR for the log, so a VT_UI4 of 990 becomes "990". A value that cannot be
// converted, or whose string is null, is logged as "?" instead of failing the call.
std::wstring Text(const VARIANT& v) {
    com::Variant t;
    if (FAILED(VariantChangeType(&t, const_cast<VARIANT*>(&v), 0, VT_BSTR)) || t.bstrVal == nullptr) return L"?";
    return std::wstring(t.bstrVal, SysStringLen(t.bstrVal));
}
// A null BSTR, which COM treats as an empty string, gives an empty text.
std::wstring Str(BSTR b) { return b ? std::wstring(b, SysStringLen(b)) : std::wstring(); }
}  // namespace

std::vector<std::wstring>& OutsideCalls() {
    static std::vector<std::wstring> calls;
    return calls;
}

FakeDisplay::FakeDisplay() : FakeControl(CLSID_TestParameterDisplay) {}
HRESULT FakeDisplay::Create(IUnknown* outer, REFIID iid, void** ppv) {
    return com::Object<FakeDisplay>::Create(outer, iid, ppv);
}
STDMETHODIMP FakeDisplay::SetParameterHandler(IUnknown* handler, VARIANT_BOOL* ok) {
    Log(std::wstring(L"display SetParameterHandler ") + (handler ? L"handler" : L"null"));
    *ok = VARIANT_TRUE;
    return S_OK;
}
STDMETHODIMP FakeDisplay::BindParameter(long id, BSTR name, BSTR format, VARIANT_BOOL* ok) {
    Log(L"display BindParameter " + std::to_wstring(id) + L" " + Str(name) + L" " + Str(format));
    *ok = VARIANT_TRUE;
    return S_OK;
}
STDMETHODIMP FakeDisplay::ShowValue(long id, VARIANT value) {
    shown_ = Text(value);
    Log(L"display ShowValue " + std::to_wstring(id) + L" " + shown_);
    return S_OK;
}
STDMETHODIMP FakeDisplay::SetValueState(long id, long state) {
    Log(L"display SetValueState " + std::to_wstring(id) + L" " + std::to_wstring(state));
    return S_OK;
}
// Answers a string whatever type ShowValue received; the caller owns the new BSTR.
STDMETHODIMP FakeDisplay::GetValue(long id, VARIANT* value) {
    Log(L"display GetValue " + std::to_wstring(id));
    value->vt = VT_BSTR;
    value->bstrVal = SysAllocString(shown_.c_str());
    return S_OK;
}
STDMETHODIMP FakeDisplay::SetOwner(long controlId, IUnknown* page, VARIANT_BOOL* ok) {
    Log(L"display SetOwner " + std::to_wstring(controlId) + (page ? L" page" : L" null"));
    *ok = VARIANT_TRUE;
    return S_OK;
}
// Reports the entry as invalid whatever its id, so the log line, not the answer, tells a test
// which entry was asked about.
STDMETHODIMP FakeDisplay::HasInvalidValue(long what, VARIANT id, VARIANT_BOOL* invalid) {
    Log(L"display HasInvalidValue " + std::to_wstring(what) + L" " + Text(id));
    *invalid = VARIANT_TRUE;
    return S_OK;
}
STDMETHODIMP FakeDisplay::Unbind(long what) {
    Log(L"display Unbind " + std::to_wstring(what));
    return S_OK;
}

FakeFooter::FakeFooter() : FakeControl(CLSID_TestFooter) {}
HRESULT FakeFooter::Create(IUnknown* outer, REFIID iid, void** ppv) {
    return com::Object<FakeFooter>::Create(outer, iid, ppv);
}
STDMETHODIMP FakeFooter::SetState(long item, long value) {
    Log(L"footer SetState " + std::to_wstring(item) + L" " + std::to_wstring(value));
    return S_OK;
}
STDMETHODIMP FakeFooter::ShowOption1(long bits) {
    Log(L"footer Option1 " + std::to_wstring(bits));
    return S_OK;
}
STDMETHODIMP FakeFooter::ShowOption2(long bits) {
    Log(L"footer Option2 " + std::to_wstring(bits));
    return S_OK;
}
STDMETHODIMP FakeFooter::ShowOption3(long bits) {
    Log(L"footer Option3 " + std::to_wstring(bits));
    return S_OK;
}
// Logs only whether a translation object was passed; the second argument is ignored.
STDMETHODIMP FakeFooter::Translate(IUnknown* translation, VARIANT*) {
    Log(std::wstring(L"footer Translate ") + (translation ? L"translation" : L"null"));
    return S_OK;
}

FakeOtherShape::FakeOtherShape() : FakeControl(CLSID_TestOtherShape) {}
HRESULT FakeOtherShape::Create(IUnknown* outer, REFIID iid, void** ppv) {
    return com::Object<FakeOtherShape>::Create(outer, iid, ppv);
}
STDMETHODIMP FakeOtherShape::ShowValue(BSTR text) {
    Log(L"other ShowValue " + Str(text));
    return S_OK;
}

}  // namespace pagetest
