// The IDispatch methods of a test double that is only called early bound
// (one set serves every dispatch interface of the class).
#pragma once

#include <windows.h>
#include <oaidl.h>

#define PAGETEST_NO_DISPATCH                                                                              \
    STDMETHODIMP GetTypeInfoCount(UINT*) override { return E_NOTIMPL; }                                   \
    STDMETHODIMP GetTypeInfo(UINT, LCID, ITypeInfo**) override { return E_NOTIMPL; }                      \
    STDMETHODIMP GetIDsOfNames(REFIID, LPOLESTR*, UINT, LCID, DISPID*) override { return E_NOTIMPL; }     \
    STDMETHODIMP Invoke(DISPID, REFIID, LCID, WORD, DISPPARAMS*, VARIANT*, EXCEPINFO*, UINT*) override { \
        return E_NOTIMPL;                                                                                 \
    }
