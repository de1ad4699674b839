// COM object root: reference counting, interface maps and aggregation.
//
// A class derives from ObjectRoot and its interfaces, and names its
// interfaces in a static map:
//
//   class CThing : public com::ObjectRoot, public IThing {
//   public:
//       static std::span<const com::InterfaceEntry> Interfaces() {
//           static const com::InterfaceEntry map[] = {
//               com::Entry<CThing, IThing>(),
//               com::Entry<CThing, IDispatch, IThing>(),
//           };
//           return map;
//       }
//   };
//
// ObjectRoot comes first among the bases. Instances are made by
// com::Object<CThing>::Create, which adds IUnknown and, when an outer object
// is given, delegates IUnknown to it. Each object holds a module lock.
#pragma once

#include <windows.h>
#include <objbase.h>

#include <new>
#include <span>

#include "ComGuard.h"
#include "Module.h"

namespace com {

// One row of an interface map: the IID and the cast from the object to it,
// or (cast null) a query answered by another object.
struct InterfaceEntry {
    const IID* iid;
    IUnknown* (*cast)(void* self);
    HRESULT (*forward)(void* self, REFIID iid, void** ppv) = nullptr;
};

// Map row for interface I answered by T::Query (T's own choice of object).
template <class T, class I, HRESULT (T::*Query)(REFIID, void**)>
constexpr InterfaceEntry Forward() {
    return {&__uuidof(I), nullptr, [](void* self, REFIID iid, void** ppv) -> HRESULT {
                return (static_cast<T*>(self)->*Query)(iid, ppv);
            }};
}

// Map row for interface I of class T; Via names the base through which an
// interface shared by several bases (IDispatch, IUnknown) is reached.
template <class T, class I, class Via = I>
constexpr InterfaceEntry Entry() {
    return {&__uuidof(I), [](void* self) -> IUnknown* {
                return static_cast<Via*>(static_cast<T*>(self));
            }};
}

class ObjectRoot {
public:
    // The controlling outer object, or null when the object is not aggregated.
    IUnknown* OuterUnknown() const { return outer_; }

protected:
    // A live object keeps the module loaded; as the first base the root goes
    // last, after every other part of the object.
    ObjectRoot() { Module::Get().Lock(); }
    ~ObjectRoot() { Module::Get().Unlock(); }
    ObjectRoot(const ObjectRoot&) = delete;
    ObjectRoot& operator=(const ObjectRoot&) = delete;

    // Second construction step, called with one reference held; a failure
    // destroys the object and fails its creation.
    HRESULT FinalConstruct() { return S_OK; }

private:
    template <class T>
    friend class Object;
    LONG refs_ = 0;
    IUnknown* outer_ = nullptr;
};

// The most derived class of every COM object made from T.
template <class T>
class Object final : public T {
public:
    // Makes an object, aggregated in outer when it is not null, and answers
    // iid. Aggregation needs iid IUnknown (CLASS_E_NOAGGREGATION otherwise).
    static HRESULT Create(IUnknown* outer, REFIID iid, void** ppv) {
        if (ppv == nullptr) return E_POINTER;
        *ppv = nullptr;
        if (outer != nullptr && !IsEqualIID(iid, IID_IUnknown)) return CLASS_E_NOAGGREGATION;
        Object* obj = nullptr;
        HRESULT hr = ComGuard([&] { obj = new Object(outer); });
        if (FAILED(hr)) return hr;
        obj->inner_.AddRef();
        hr = obj->FinalConstruct();
        if (SUCCEEDED(hr)) hr = obj->inner_.QueryInterface(iid, ppv);
        obj->inner_.Release();
        return hr;
    }

    STDMETHODIMP QueryInterface(REFIID iid, void** ppv) override {
        IUnknown* outer = ObjectRoot::OuterUnknown();
        return outer ? outer->QueryInterface(iid, ppv) : inner_.QueryInterface(iid, ppv);
    }
    STDMETHODIMP_(ULONG) AddRef() override {
        IUnknown* outer = ObjectRoot::OuterUnknown();
        return outer ? outer->AddRef() : inner_.AddRef();
    }
    STDMETHODIMP_(ULONG) Release() override {
        IUnknown* outer = ObjectRoot::OuterUnknown();
        return outer ? outer->Release() : inner_.Release();
    }

private:
    explicit Object(IUnknown* outer) : inner_(this) { ObjectRoot::outer_ = outer; }
    ~Object() = default;

    // The object's own IUnknown: its identity and, when aggregated, the
    // non-delegating unknown the outer object holds.
    class Inner final : public IUnknown {
    public:
        explicit Inner(Object* owner) : owner_(owner) {}
        STDMETHODIMP QueryInterface(REFIID iid, void** ppv) override {
            if (ppv == nullptr) return E_POINTER;
            *ppv = nullptr;
            if (IsEqualIID(iid, IID_IUnknown)) {
                *ppv = static_cast<IUnknown*>(this);
                AddRef();
                return S_OK;
            }
            for (const InterfaceEntry& e : T::Interfaces()) {
                if (IsEqualIID(iid, *e.iid)) {
                    if (e.cast == nullptr) return e.forward(static_cast<T*>(owner_), iid, ppv);
                    IUnknown* p = e.cast(static_cast<T*>(owner_));
                    p->AddRef();
                    *ppv = p;
                    return S_OK;
                }
            }
            // A class may answer further interfaces from elsewhere (a
            // reference it holds) through QueryOther.
            if constexpr (requires(T& t) { t.QueryOther(iid, ppv); }) {
                return static_cast<T*>(owner_)->QueryOther(iid, ppv);
            }
            return E_NOINTERFACE;
        }
        STDMETHODIMP_(ULONG) AddRef() override {
            return static_cast<ULONG>(InterlockedIncrement(&owner_->refs_));
        }
        STDMETHODIMP_(ULONG) Release() override {
            LONG n = InterlockedDecrement(&owner_->refs_);
            if (n == 0) {
                owner_->refs_ = 1;  // a release from the destructor must not re-enter
                delete owner_;
            }
            return static_cast<ULONG>(n);
        }

    private:
        Object* owner_;
    };

    Inner inner_;
};

}  // namespace com
