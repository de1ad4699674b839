// A property bag in memory for the data-set tests: values by name, a read
// of an absent name answers E_INVALIDARG, and a read failure can be forced.
#pragma once

#include <windows.h>
#include <ocidl.h>

#include <map>
#include <string>

#include "../platform/com/Variant.h"

namespace testsupport {

class PropertyBag : public IPropertyBag {
public:
    std::map<std::wstring, com::Variant> values;
    HRESULT readFailure = S_OK;  // answered by every read when set

    STDMETHODIMP QueryInterface(REFIID iid, void** out) override {
        if (iid == IID_IUnknown || iid == IID_IPropertyBag) {
            *out = static_cast<IPropertyBag*>(this);
            return S_OK;
        }
        *out = nullptr;
        return E_NOINTERFACE;
    }
    // Lives on the test's stack.
    STDMETHODIMP_(ULONG) AddRef() override { return 2; }
    STDMETHODIMP_(ULONG) Release() override { return 1; }
    STDMETHODIMP Read(LPCOLESTR name, VARIANT* value, IErrorLog*) override {
        if (FAILED(readFailure)) return readFailure;
        auto it = values.find(name);
        if (it == values.end()) return E_INVALIDARG;
        return VariantCopy(value, &it->second);
    }
    STDMETHODIMP Write(LPCOLESTR name, VARIANT* value) override {
        values[name] = *value;
        return S_OK;
    }
};

}  // namespace testsupport
