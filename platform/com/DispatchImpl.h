// IDispatch of a dual interface I, answered from the type information of I in
// the module's embedded type library (TYPELIB resource Resource, default 1).
#pragma once

#include <windows.h>
#include <oleauto.h>

#include <string>

#include "ComGuard.h"
#include "ComPtr.h"
#include "Module.h"

namespace com {

// Leaves IUnknown to the derived class. The type information is loaded on first use and then kept
// per object.
template <class I, int Resource = 1>
class DispatchImpl : public I {
public:
    STDMETHODIMP GetTypeInfoCount(UINT* count) override {
        if (count == nullptr) return E_POINTER;
        *count = 1;
        return S_OK;
    }
    STDMETHODIMP GetTypeInfo(UINT index, LCID, ITypeInfo** info) override {
        if (info == nullptr) return E_POINTER;
        *info = nullptr;
        if (index != 0) return DISP_E_BADINDEX;
        HRESULT hr = LoadTypeInfo();
        if (FAILED(hr)) return hr;
        return info_.CopyTo(info);
    }
    STDMETHODIMP GetIDsOfNames(REFIID iid, LPOLESTR* names, UINT count, LCID, DISPID* ids) override {
        // IDispatch reserves this parameter, which must be IID_NULL.
        if (!IsEqualIID(iid, IID_NULL)) return DISP_E_UNKNOWNINTERFACE;
        HRESULT hr = LoadTypeInfo();
        if (FAILED(hr)) return hr;
        return DispGetIDsOfNames(info_.get(), names, count, ids);
    }
    STDMETHODIMP Invoke(DISPID id, REFIID iid, LCID, WORD flags, DISPPARAMS* params, VARIANT* result,
                        EXCEPINFO* excep, UINT* argErr) override {
        if (!IsEqualIID(iid, IID_NULL)) return DISP_E_UNKNOWNINTERFACE;
        HRESULT hr = LoadTypeInfo();
        if (FAILED(hr)) return hr;
        return info_->Invoke(static_cast<I*>(this), id, flags, params, result, excep, argErr);
    }

protected:
    DispatchImpl() = default;
    ~DispatchImpl() = default;

private:
    // A failed load leaves info_ null, so the next call tries again.
    HRESULT LoadTypeInfo() {
        if (info_) return S_OK;
        // Building the path can throw, and the guard turns that into an HRESULT for the callers.
        return ComGuard([&] {
            std::wstring path = Module::Get().Path();
            if (path.empty()) return TYPE_E_CANTLOADLIBRARY;
            // A backslash and number after the file name select the TYPELIB resource: Resource 2
            // turns server.dll into server.dll\2.
            if (Resource != 1) path += L"\\" + std::to_wstring(Resource);
            ComPtr<ITypeLib> lib;
            HRESULT hr = LoadTypeLibEx(path.c_str(), REGKIND_NONE, lib.Out());
            if (FAILED(hr)) return hr;
            // lib may go at the end of this scope, because a type info keeps its containing
            // library alive.
            return lib->GetTypeInfoOfGuid(__uuidof(I), info_.Out());
        });
    }

    ComPtr<ITypeInfo> info_;
};

}  // namespace com
