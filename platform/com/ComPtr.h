// Owner of one interface pointer (AddRef on copy, Release on destruction).
#pragma once

#include <windows.h>
#include <objbase.h>
#include <unknwn.h>

#include <utility>

namespace com {

// Holds one counted reference or null. Changes to a held pointer go through Reset, except Detach
// and writes through the slot from Out.
template <class T>
class ComPtr {
public:
    ComPtr() noexcept = default;
    ComPtr(std::nullptr_t) noexcept {}
    // Shares p (AddRef).
    explicit ComPtr(T* p) noexcept : p_(p) {
        if (p_) p_->AddRef();
    }
    ComPtr(const ComPtr& o) noexcept : ComPtr(o.p_) {}
    ComPtr(ComPtr&& o) noexcept : p_(std::exchange(o.p_, nullptr)) {}
    // The new pointer gets its AddRef before the old one is released, so assigning a holder of the
    // same object cannot drop its last reference.
    ComPtr& operator=(const ComPtr& o) noexcept {
        if (o.p_) o.p_->AddRef();
        Reset(o.p_);
        return *this;
    }
    ComPtr& operator=(ComPtr&& o) noexcept {
        if (this != &o) Reset(std::exchange(o.p_, nullptr));
        return *this;
    }
    ComPtr& operator=(std::nullptr_t) noexcept {
        Reset();
        return *this;
    }
    ~ComPtr() { Reset(); }

    T* get() const noexcept { return p_; }
    T* operator->() const noexcept { return p_; }
    explicit operator bool() const noexcept { return p_ != nullptr; }

    // Takes over a reference the caller owns.
    void Attach(T* p) noexcept { Reset(p); }
    // The reference passes to the caller, who must release it.
    T* Detach() noexcept { return std::exchange(p_, nullptr); }
    // Releases the pointer and hands out the slot for an out-parameter.
    T** Out() noexcept {
        Reset();
        return &p_;
    }
    void** OutVoid() noexcept { return reinterpret_cast<void**>(Out()); }
    // Hands a new reference to an out-parameter.
    HRESULT CopyTo(T** out) const noexcept {
        if (out == nullptr) return E_POINTER;
        *out = p_;
        if (p_) p_->AddRef();
        return S_OK;
    }

    // OutVoid releases the held pointer before the query runs, so something other than this holder
    // must keep from alive. The result is stored as a T*, so iid must name an interface that is
    // valid as T.
    HRESULT QueryFrom(IUnknown* from, REFIID iid = __uuidof(T)) noexcept {
        if (from == nullptr) {
            Reset();
            return E_POINTER;
        }
        return from->QueryInterface(iid, OutVoid());
    }
    template <class U>
    HRESULT As(ComPtr<U>& out) const noexcept {
        // A null p_ clears out and gives E_POINTER.
        return out.QueryFrom(p_);
    }
    HRESULT CoCreate(REFCLSID clsid, IUnknown* outer = nullptr, DWORD context = CLSCTX_INPROC_SERVER,
                     REFIID iid = __uuidof(T)) noexcept {
        return CoCreateInstance(clsid, outer, context, iid, OutVoid());
    }

    // Compares raw pointers, not COM identity, which would need both objects' IUnknown.
    bool operator==(const ComPtr& o) const noexcept { return p_ == o.p_; }
    bool operator==(const T* p) const noexcept { return p_ == p; }

private:
    // Takes over p without AddRef. p_ is replaced before the old object is released, so code run
    // by that Release already sees the new value.
    void Reset(T* p = nullptr) noexcept {
        T* old = std::exchange(p_, p);
        if (old) old->Release();
    }

    T* p_ = nullptr;
};

}  // namespace com
