// Class factory for com::Object<T>; supports aggregation and LockServer.
#pragma once

#include <windows.h>
#include <objbase.h>

#include <new>

#include "ComGuard.h"
#include "Module.h"
#include "ObjectRoot.h"

namespace com {

// Reference-counted wrapper around one creation function; the private constructor and destructor
// leave Create and Release in charge of its lifetime.
class ClassFactory final : public IClassFactory {
public:
    using CreateFn = HRESULT (*)(IUnknown* outer, REFIID iid, void** ppv);

    // Makes a factory for create and answers iid.
    static HRESULT Create(CreateFn create, REFIID iid, void** ppv) {
        if (ppv == nullptr) return E_POINTER;
        *ppv = nullptr;
        auto* f = new (std::nothrow) ClassFactory(create);
        if (f == nullptr) return E_OUTOFMEMORY;
        // The count starts at 0, so this reference keeps the factory alive during the query. On
        // success the Release below leaves the caller's single reference; on a refused iid it
        // deletes the factory.
        f->AddRef();
        HRESULT hr = f->QueryInterface(iid, ppv);
        f->Release();
        return hr;
    }

    STDMETHODIMP QueryInterface(REFIID iid, void** ppv) override {
        if (ppv == nullptr) return E_POINTER;
        if (IsEqualIID(iid, IID_IUnknown) || IsEqualIID(iid, IID_IClassFactory)) {
            *ppv = static_cast<IClassFactory*>(this);
            AddRef();
            return S_OK;
        }
        *ppv = nullptr;
        return E_NOINTERFACE;
    }
    STDMETHODIMP_(ULONG) AddRef() override { return static_cast<ULONG>(InterlockedIncrement(&refs_)); }
    STDMETHODIMP_(ULONG) Release() override {
        // The result is kept in a local because refs_ no longer exists after the delete.
        LONG n = InterlockedDecrement(&refs_);
        if (n == 0) delete this;
        return static_cast<ULONG>(n);
    }

    // Exceptions from create_ become HRESULTs here; checking outer, iid and ppv is left to
    // create_.
    STDMETHODIMP CreateInstance(IUnknown* outer, REFIID iid, void** ppv) override {
        return ComGuard([&] { return create_(outer, iid, ppv); });
    }
    // Uses the same count as live factories, so each TRUE needs a matching FALSE before the module
    // can unload.
    STDMETHODIMP LockServer(BOOL lock) override {
        if (lock) {
            Module::Get().Lock();
        } else {
            Module::Get().Unlock();
        }
        return S_OK;
    }

private:
    // A factory in use keeps the module loaded.
    explicit ClassFactory(CreateFn create) : create_(create) { Module::Get().Lock(); }
    ~ClassFactory() { Module::Get().Unlock(); }

    CreateFn create_;
    LONG refs_ = 0;
};

}  // namespace com
