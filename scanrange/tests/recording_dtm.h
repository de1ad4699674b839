// A DTM for the pages' and the scan-range control's tests: the page
// container, the DTM events, the parameter handler and the parameter
// information, each call recorded in order as a line of text; parameter
// values, attribute 1 and the answer to a user message are set by the test.
#pragma once

#include <windows.h>
#include <oleauto.h>

#include <map>
#include <string>
#include <vector>

#include "com/Variant.h"
#include "qxFdtInterfaces.h"
#include "qxFdtParameterHandler.h"

namespace scantest {

// The conversion goes into a copy, so the caller's variant keeps its type. A value with no text
// form, such as an array, becomes "?", while VT_EMPTY becomes an empty text; recorded lines
// therefore may end in a blank.
inline std::wstring VariantText(const VARIANT& v) {
    com::Variant copy;
    if (FAILED(VariantChangeType(&copy, const_cast<VARIANT*>(&v), 0, VT_BSTR))) return L"?";
    return std::wstring(copy.bstrVal, SysStringLen(copy.bstrVal));
}

// The test owns this object and the reference count never deletes it, so it must outlive each
// control that was given it. One set of IUnknown and IDispatch methods serves the bases. The
// public members are read at the time of each call, so a test can change an answer between two
// calls.
class RecordingDtm : public IqxFdtActiveXContainer,
                     public IqxFdtActiveXManagement,
                     public IqxFdtDtmEvents,
                     public IqxFdtParameterHandler4,
                     public IqxFdtParameterInfo {
public:
    // Grows until the test clears it. Tests compare the whole vector where order matters, or use
    // Count for single lines. Broadcasts and value reads leave no line here.
    std::vector<std::wstring> calls;
    std::vector<std::wstring> broadcasts;  // "<id> <value>" of BroadcastActiveXProperty
    // Governs both the parameter handler and the parameter information. Like offerManagement it is
    // consulted in QueryInterface only, so it has to be set before the control asks; a pointer
    // already handed out goes on working.
    bool offerParameters = true;
    bool offerManagement = false;         // registration through AddActiveX/RemoveActiveX
    long answer = 2;                      // to ShowUserMessage
    // A missing id makes GetParameterValue fail with E_INVALIDARG, whereas an id holding an empty
    // variant is read successfully as an empty value.
    std::map<long, com::Variant> values;  // GetParameterValue
    // GetParameter of these ids answers their value's type and these state
    // flags; other ids are not answered.
    std::map<long, unsigned long> states;
    // Not owned: no reference is added for the member, so the test keeps the object alive while it
    // is set here.
    IUnknown* translation = nullptr;      // answers IqxFdtTranslation when set

    ~RecordingDtm() = default;
    // Searching backwards from position 0 can match only at the beginning of the line, which makes
    // rfind a prefix test. "event 4 vt0" thus counts a line whatever follows the type, but a
    // shorter "event 4" would count "event 42 ..." as well.
    int Count(const std::wstring& prefix) const {
        int n = 0;
        for (const std::wstring& c : calls) n += c.rfind(prefix, 0) == 0 ? 1 : 0;
        return n;
    }
    // The static_cast comes first because it selects the container base and adjusts the pointer;
    // reinterpret_cast alone would leave the address as it is. The result is the same address that
    // QueryInterface gives for IUnknown.
    IDtm* AsDtm() { return reinterpret_cast<IDtm*>(static_cast<IqxFdtActiveXContainer*>(this)); }

    STDMETHODIMP QueryInterface(REFIID iid, void** ppv) override {
        if (ppv == nullptr) return E_POINTER;
        *ppv = nullptr;
        // IUnknown is answered through the container base each time: COM compares objects by this
        // pointer, and a direct cast to IUnknown would be ambiguous with five bases.
        if (IsEqualIID(iid, IID_IUnknown) || IsEqualIID(iid, __uuidof(IqxFdtActiveXContainer)))
            *ppv = static_cast<IqxFdtActiveXContainer*>(this);
        else if (offerManagement && IsEqualIID(iid, __uuidof(IqxFdtActiveXManagement)))
            *ppv = static_cast<IqxFdtActiveXManagement*>(this);
        else if (IsEqualIID(iid, __uuidof(IqxFdtDtmEvents)))
            *ppv = static_cast<IqxFdtDtmEvents*>(this);
        else if (offerParameters && IsEqualIID(iid, __uuidof(IqxFdtParameterHandler4)))
            *ppv = static_cast<IqxFdtParameterHandler4*>(this);
        else if (offerParameters && IsEqualIID(iid, __uuidof(IqxFdtParameterInfo)))
            *ppv = static_cast<IqxFdtParameterInfo*>(this);
        else if (translation && IsEqualIID(iid, __uuidof(IqxFdtTranslation)))
            return translation->QueryInterface(iid, ppv);
        // Only this object's own interfaces get to the AddRef below. The translation branch has
        // returned already, since that object's QueryInterface counts its own reference.
        if (*ppv == nullptr) return E_NOINTERFACE;
        AddRef();
        return S_OK;
    }
    STDMETHODIMP_(ULONG) AddRef() override { return ++refs; }
    // Reaching zero destroys nothing; the count is there for tests to compare with its starting
    // value after the control has gone.
    STDMETHODIMP_(ULONG) Release() override { return --refs; }
    STDMETHODIMP GetTypeInfoCount(UINT*) override { return E_NOTIMPL; }
    STDMETHODIMP GetTypeInfo(UINT, LCID, ITypeInfo**) override { return E_NOTIMPL; }
    STDMETHODIMP GetIDsOfNames(REFIID, LPOLESTR*, UINT, LCID, DISPID*) override { return E_NOTIMPL; }
    STDMETHODIMP Invoke(DISPID, REFIID, LCID, WORD, DISPPARAMS*, VARIANT*, EXCEPINFO*, UINT*) override {
        return E_NOTIMPL;
    }

    // IqxFdtActiveXContainer
    STDMETHODIMP GetActiveXList(BSTR*) override { return E_NOTIMPL; }
    // Only whether a control was passed is recorded. The pointer is neither kept nor counted, so
    // the registration does not prolong the control's life. A null id is written as an empty text.
    STDMETHODIMP RegisterActiveX(BSTR id, IUnknown* control) override {
        calls.push_back(std::wstring(L"register ") + (id ? id : L"") + (control ? L" control" : L" null"));
        return S_OK;
    }
    STDMETHODIMP SetActiveXDtmState(long) override { return E_NOTIMPL; }
    STDMETHODIMP NotifyAllActiveX(VARIANT, BSTR, VARIANT) override { return E_NOTIMPL; }
    STDMETHODIMP BroadcastActiveXProperty(VARIANT id, VARIANT value) override {
        broadcasts.push_back(VariantText(id) + L" " + VariantText(value));
        return S_OK;
    }
    // Agrees to each request, so closed must point to a valid variable.
    STDMETHODIMP CloseActiveX(BSTR id, VARIANT_BOOL* closed) override {
        calls.push_back(std::wstring(L"close ") + (id ? id : L""));
        *closed = VARIANT_TRUE;
        return S_OK;
    }
    STDMETHODIMP OpenDtmFunction(long, VARIANT_BOOL*) override { return E_NOTIMPL; }
    STDMETHODIMP NotifyActiveXStatus(long function, long closing) override {
        calls.push_back(L"status " + std::to_wstring(function) + L" " + std::to_wstring(closing));
        return S_OK;
    }
    // The line reads "ask text|caption|style", and the reply is whatever answer holds at that
    // moment, so the test sets it before the action that leads to the question.
    STDMETHODIMP ShowUserMessage(BSTR text, BSTR caption, VARIANT style, long* result) override {
        calls.push_back(std::wstring(L"ask ") + (text ? text : L"") + L"|" + (caption ? caption : L"") + L"|" +
                        VariantText(style));
        *result = answer;
        return S_OK;
    }

    // IqxFdtActiveXManagement
    STDMETHODIMP AddActiveX(BSTR id, IUnknown* control, long flags) override {
        calls.push_back(std::wstring(L"add ") + (id ? id : L"") + (control ? L" control " : L" null ") +
                        std::to_wstring(flags));
        return S_OK;
    }
    STDMETHODIMP RemoveActiveX(BSTR id) override {
        calls.push_back(std::wstring(L"remove ") + (id ? id : L""));
        return S_OK;
    }

    // IqxFdtDtmEvents
    STDMETHODIMP OnDtmEvent(VARIANT id, VARIANT value) override {
        // The type number is recorded beside the text because an empty variant and an empty string
        // look alike as text: the first gives "vt0", the second "vt8".
        calls.push_back(L"event " + VariantText(id) + L" vt" + std::to_wstring(value.vt) + L" " + VariantText(value));
        return S_OK;
    }

    // IqxFdtParameterHandler4: writes recorded as "set <id> vt<type> <value>".
    STDMETHODIMP SetParameterValue(VARIANT id, VARIANT value) override {
        // Recording is all that happens: values stays unchanged, so a later read still gives what
        // the test put there.
        calls.push_back(L"set " + VariantText(id) + L" vt" + std::to_wstring(value.vt) + L" " + VariantText(value));
        return S_OK;
    }
    STDMETHODIMP GetParameterValue(VARIANT id, VARIANT* value) override {
        // The id may come in whatever type converts to a long, so the number 990 and the text
        // "990" find the same entry.
        com::Variant key;
        if (FAILED(VariantChangeType(&key, &id, 0, VT_I4))) return E_INVALIDARG;
        const auto it = values.find(key.lVal);
        if (it == values.end()) return E_INVALIDARG;
        // VariantCopy clears the destination before writing, so the caller must pass an
        // initialised variant.
        return VariantCopy(value, &it->second);
    }
    STDMETHODIMP ReadDeviceParameter(VARIANT, VARIANT_BOOL*) override { return E_NOTIMPL; }
    STDMETHODIMP WriteDeviceParameter(VARIANT, VARIANT, VARIANT_BOOL*) override { return E_NOTIMPL; }
    STDMETHODIMP GetParameter(VARIANT id, VARIANT* value, BSTR*, unsigned short* type, VARIANT*, VARIANT*, VARIANT*,
                              VARIANT* flags) override {
        com::Variant key;
        if (FAILED(VariantChangeType(&key, &id, 0, VT_I4))) return E_INVALIDARG;
        // An entry in states decides whether the parameter is answered at all; one found in values
        // alone still gives E_NOTIMPL here, though GetParameterValue reads it.
        const auto state = states.find(key.lVal);
        if (state == states.end()) return E_NOTIMPL;
        const auto known = values.find(key.lVal);
        // With a state but no value the call still succeeds and leaves the caller's variant as it
        // was.
        if (value != nullptr && known != values.end()) VariantCopy(value, &known->second);
        // A missing or empty value has no usable type of its own, so text is reported: an id set
        // to an empty variant answers VT_BSTR, not VT_EMPTY.
        if (type != nullptr)
            *type = known != values.end() && known->second.vt != VT_EMPTY ? known->second.vt : VARTYPE{VT_BSTR};
        if (flags != nullptr) {
            // Frees what the caller's variant held before the type is overwritten, which again
            // requires an initialised variant.
            VariantClear(flags);
            flags->vt = VT_UI4;
            flags->ulVal = state->second;
        }
        return S_OK;
    }
    STDMETHODIMP OnDeviceTransferResult(VARIANT_BOOL, VARIANT, VARIANT, BSTR) override { return E_NOTIMPL; }
    STDMETHODIMP GetParameterAddress(VARIANT, VARIANT*) override { return E_NOTIMPL; }
    STDMETHODIMP StoreParameterValue(VARIANT, VARIANT*, VARIANT*) override { return E_NOTIMPL; }
    STDMETHODIMP SetParameterAddress(VARIANT, VARIANT) override { return E_NOTIMPL; }
    STDMETHODIMP GetParameterClass(VARIANT, VARIANT*) override { return E_NOTIMPL; }
    STDMETHODIMP CanInitNew(VARIANT_BOOL*) override { return E_NOTIMPL; }
    STDMETHODIMP LoadParameters(IUnknown*, VARIANT_BOOL*) override { return E_NOTIMPL; }
    STDMETHODIMP SaveParameters(IUnknown*, VARIANT_BOOL*) override { return E_NOTIMPL; }
    STDMETHODIMP UploadParameters(BSTR, VARIANT_BOOL*) override { return E_NOTIMPL; }
    STDMETHODIMP DownloadParameters(BSTR, VARIANT_BOOL*) override { return E_NOTIMPL; }
    STDMETHODIMP AbortTransfer(VARIANT_BOOL*) override { return E_NOTIMPL; }
    STDMETHODIMP ReadParameterFromDevice(VARIANT, VARIANT_BOOL*) override { return E_NOTIMPL; }
    STDMETHODIMP WriteParameterToDevice(VARIANT, VARIANT, VARIANT_BOOL*) override { return E_NOTIMPL; }

    // IqxFdtParameterInfo: attribute 1 of every parameter is 0 (kept in the DTM).
    STDMETHODIMP GetParameterCount(VARIANT*) override { return E_NOTIMPL; }
    STDMETHODIMP GetParameterIdByIndex(VARIANT, VARIANT*) override { return E_NOTIMPL; }
    // The attribute asked for is not looked at and does not appear in the line; each one is
    // answered with 0.
    STDMETHODIMP GetParameterAttribute(VARIANT id, VARIANT, VARIANT* value) override {
        calls.push_back(L"attribute " + VariantText(id));
        VariantClear(value);
        value->vt = VT_I4;
        value->lVal = 0;
        return S_OK;
    }
    STDMETHODIMP SetParameterAttribute(VARIANT, VARIANT, VARIANT) override { return E_NOTIMPL; }

    // Starts at one for the test's own hold, so a count back at one means that the control
    // released as often as it added.
    ULONG refs = 1;
};

}  // namespace scantest
