// A DTM for the control's tests that offers the page container and the
// parameter handler and records what the control calls, in order.
#pragma once

#include <windows.h>
#include <oleauto.h>

#include <string>
#include <vector>

#include "com/Variant.h"
#include "qxFdtInterfaces.h"
#include "qxFdtParameterHandler.h"

namespace scantest {

class RecordingDtm : public IqxFdtActiveXContainer, public IqxFdtParameterHandler4 {
public:
    std::vector<std::wstring> calls;
    bool offerParameters = true;

    int Count(const std::wstring& prefix) const {
        int n = 0;
        for (const std::wstring& c : calls) n += c.rfind(prefix, 0) == 0 ? 1 : 0;
        return n;
    }

    STDMETHODIMP QueryInterface(REFIID iid, void** ppv) override {
        if (ppv == nullptr) return E_POINTER;
        *ppv = nullptr;
        if (IsEqualIID(iid, IID_IUnknown) || IsEqualIID(iid, __uuidof(IqxFdtActiveXContainer)))
            *ppv = static_cast<IqxFdtActiveXContainer*>(this);
        else if (offerParameters && IsEqualIID(iid, __uuidof(IqxFdtParameterHandler4)))
            *ppv = static_cast<IqxFdtParameterHandler4*>(this);
        if (*ppv == nullptr) return E_NOINTERFACE;
        AddRef();
        return S_OK;
    }
    STDMETHODIMP_(ULONG) AddRef() override { return ++refs; }
    STDMETHODIMP_(ULONG) Release() override { return --refs; }
    STDMETHODIMP GetTypeInfoCount(UINT*) override { return E_NOTIMPL; }
    STDMETHODIMP GetTypeInfo(UINT, LCID, ITypeInfo**) override { return E_NOTIMPL; }
    STDMETHODIMP GetIDsOfNames(REFIID, LPOLESTR*, UINT, LCID, DISPID*) override { return E_NOTIMPL; }
    STDMETHODIMP Invoke(DISPID, REFIID, LCID, WORD, DISPPARAMS*, VARIANT*, EXCEPINFO*, UINT*) override {
        return E_NOTIMPL;
    }

    // IqxFdtActiveXContainer
    STDMETHODIMP GetActiveXList(BSTR*) override { return E_NOTIMPL; }
    STDMETHODIMP RegisterActiveX(BSTR id, IUnknown* control) override {
        calls.push_back(std::wstring(L"register ") + id + (control ? L" control" : L" null"));
        return S_OK;
    }
    STDMETHODIMP SetActiveXDtmState(long) override { return E_NOTIMPL; }
    STDMETHODIMP NotifyAllActiveX(VARIANT, BSTR, VARIANT) override { return E_NOTIMPL; }
    STDMETHODIMP BroadcastActiveXProperty(VARIANT, VARIANT) override { return S_OK; }
    STDMETHODIMP CloseActiveX(BSTR id, VARIANT_BOOL* closed) override {
        calls.push_back(std::wstring(L"close ") + id);
        *closed = VARIANT_TRUE;
        return S_OK;
    }
    STDMETHODIMP OpenDtmFunction(long, VARIANT_BOOL*) override { return E_NOTIMPL; }
    STDMETHODIMP NotifyActiveXStatus(long, long) override { return E_NOTIMPL; }
    STDMETHODIMP ShowUserMessage(BSTR, BSTR, VARIANT, long*) override { return E_NOTIMPL; }

    // IqxFdtParameterHandler4: the values written, as "set <id> <type> <value>".
    STDMETHODIMP SetParameterValue(VARIANT id, VARIANT value) override {
        com::Variant key(id);
        VariantChangeType(&key, &key, 0, VT_I4);
        std::wstring text = L"set " + std::to_wstring(key.lVal) + L" vt" + std::to_wstring(value.vt);
        if (value.vt == VT_I4) text += L" " + std::to_wstring(value.lVal);
        calls.push_back(text);
        return S_OK;
    }
    STDMETHODIMP ReadDeviceParameter(VARIANT, VARIANT_BOOL*) override { return E_NOTIMPL; }
    STDMETHODIMP WriteDeviceParameter(VARIANT, VARIANT, VARIANT_BOOL*) override { return E_NOTIMPL; }
    STDMETHODIMP GetParameter(VARIANT, VARIANT*, BSTR*, unsigned short*, VARIANT*, VARIANT*, VARIANT*,
                              VARIANT*) override {
        return E_NOTIMPL;
    }
    STDMETHODIMP OnDeviceTransferResult(VARIANT_BOOL, VARIANT, VARIANT, BSTR) override { return E_NOTIMPL; }
    STDMETHODIMP GetParameterAddress(VARIANT, VARIANT*) override { return E_NOTIMPL; }
    STDMETHODIMP StoreParameterValue(VARIANT, VARIANT*, VARIANT*) override { return E_NOTIMPL; }
    STDMETHODIMP GetParameterValue(VARIANT, VARIANT*) override { return E_NOTIMPL; }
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

    ULONG refs = 1;
};

}  // namespace scantest
