// A plain COM object for the thread tests: counts its references, notes the
// thread of each QueryInterface and signals when its last reference goes.
#pragma once

#include <windows.h>
#include <objbase.h>

#include <atomic>

class CountedObject : public IUnknown {
public:
    CountedObject() : gone_(CreateEventW(nullptr, TRUE, FALSE, nullptr)) {}
    ~CountedObject() { CloseHandle(gone_); }

    STDMETHODIMP QueryInterface(REFIID iid, void** out) override {
        if (out == nullptr) return E_POINTER;
        lastQueryThread = GetCurrentThreadId();
        ++queries;
        if (IsEqualIID(iid, IID_IUnknown)) {
            *out = static_cast<IUnknown*>(this);
            AddRef();
            return S_OK;
        }
        *out = nullptr;
        return E_NOINTERFACE;
    }
    STDMETHODIMP_(ULONG) AddRef() override { return ++refs_; }
    // The test owns the object: the count may reach 0 without deleting it.
    STDMETHODIMP_(ULONG) Release() override {
        ULONG n = --refs_;
        if (n == 0) SetEvent(gone_);
        return n;
    }

    ULONG refs() const { return refs_; }
    HANDLE gone() const { return gone_; }

    std::atomic<DWORD> lastQueryThread{0};
    std::atomic<int> queries{0};

private:
    std::atomic<ULONG> refs_{0};
    HANDLE gone_;
};

// COM for the test's own thread (a single-threaded apartment).
struct ComApartment {
    ComApartment() { CoInitialize(nullptr); }
    ~ComApartment() { CoUninitialize(); }
};
