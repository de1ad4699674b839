/*
 * Calls methods of ActiveX controls through their type information, after checking that the
 * declared signatures are the expected ones. CheckedInterface first binds to an interface by IID,
 * then looks up member ids by name or by position, and finally invokes them with arguments given
 * in declaration order. DisplayControlAdapter finds its methods by name and tolerates missing
 * ones, whereas FooterAdapter finds them by position and needs them all. Both make their calls
 * inside ComGuard.
 */
#include "DisplayAdapters.h"

#include <map>
#include <vector>

#include "../../platform/com/Bstr.h"
#include "../../platform/com/ComGuard.h"
#include "../../platform/com/Variant.h"
#include "qxFdtTranslation.h"

namespace qxpage {

namespace {

// Releases a type attribute or function description on every way out.
class TypeAttr {
public:
    explicit TypeAttr(ITypeInfo* info) : info_(info) {
        // A failed request leaves attr_ null, so the object must be tested before operator-> is
        // used. The type info is borrowed and has to outlive this guard, since the destructor
        // calls it.
        if (FAILED(info_->GetTypeAttr(&attr_))) attr_ = nullptr;
    }
    ~TypeAttr() {
        if (attr_) info_->ReleaseTypeAttr(attr_);
    }
    TypeAttr(const TypeAttr&) = delete;
    TypeAttr& operator=(const TypeAttr&) = delete;
    const TYPEATTR* operator->() const { return attr_; }
    explicit operator bool() const { return attr_ != nullptr; }

private:
    ITypeInfo* info_;
    TYPEATTR* attr_ = nullptr;
};

class FuncDesc {
public:
    FuncDesc(ITypeInfo* info, UINT index) : info_(info) {
        // As with TypeAttr, test the object before dereferencing it; an index past the last
        // function ends up here as null.
        if (FAILED(info_->GetFuncDesc(index, &desc_))) desc_ = nullptr;
    }
    ~FuncDesc() {
        if (desc_) info_->ReleaseFuncDesc(desc_);
    }
    FuncDesc(const FuncDesc&) = delete;
    FuncDesc& operator=(const FuncDesc&) = delete;
    const FUNCDESC* operator->() const { return desc_; }
    const FUNCDESC& operator*() const { return *desc_; }
    explicit operator bool() const { return desc_ != nullptr; }

private:
    ITypeInfo* info_;
    FUNCDESC* desc_ = nullptr;
};

// The interface's own type information with its method table: a dual
// interface's dispatch description gives way to its interface description.
com::ComPtr<ITypeInfo> InterfaceDescription(ITypeInfo* info) {
    com::ComPtr<ITypeInfo> result(info);
    TypeAttr attr(info);
    if (attr && attr->typekind == TKIND_DISPATCH && (attr->wTypeFlags & TYPEFLAG_FDUAL)) {
        HREFTYPE ref = 0;
        com::ComPtr<ITypeInfo> own;
        // Index -1 asks a dual interface for its other half, the interface form. If either call
        // fails, the dispatch description is kept.
        if (SUCCEEDED(info->GetRefTypeOfImplType(static_cast<UINT>(-1), &ref)) &&
            SUCCEEDED(info->GetRefTypeInfo(ref, own.Out())))
            result = own;
    }
    return result;
}

// Both kinds are accepted because a dual interface can be described either as a dispatch interface
// or as a plain one under the same IID.
bool IsIid(ITypeInfo* info, const IID& iid) {
    TypeAttr attr(info);
    return attr && IsEqualGUID(attr->guid, iid) && (attr->typekind == TKIND_INTERFACE || attr->typekind == TKIND_DISPATCH);
}

// The type information of iid in the library of a type the control gave.
com::ComPtr<ITypeInfo> FindInLibrary(ITypeInfo* some, const IID& iid) {
    com::ComPtr<ITypeLib> lib;
    UINT index = 0;
    com::ComPtr<ITypeInfo> found;
    if (some && SUCCEEDED(some->GetContainingTypeLib(lib.Out(), &index)))
        lib->GetTypeInfoOfGuid(iid, found.Out());
    return found;
}

// VT_EMPTY stands for "not a pointer" and matches no expected type. A VARIANT_BOOL* parameter is
// VT_PTR leading to VT_BOOL and so yields VT_BOOL.
VARTYPE Pointee(const TYPEDESC& t) { return t.vt == VT_PTR && t.lptdesc ? t.lptdesc->vt : static_cast<VARTYPE>(VT_EMPTY); }

}  // namespace

// Drops any earlier binding, then looks for a description of iid in three places: the interfaces
// listed by the control's class, the library holding that class, and the type info from IDispatch
// or its library. Without a description the bind fails even if the control implements the
// interface, because the signatures could not be checked.
bool CheckedInterface::Bind(IUnknown* control, const IID& iid) {
    object_ = com::ComPtr<IUnknown>();
    info_ = com::ComPtr<ITypeInfo>();
    if (control == nullptr) return false;
    com::ComPtr<ITypeInfo> found;
    com::ComPtr<IProvideClassInfo> provider;
    if (SUCCEEDED(provider.QueryFrom(control))) {
        com::ComPtr<ITypeInfo> cls;
        if (SUCCEEDED(provider->GetClassInfo(cls.Out())) && cls) {
            TypeAttr attr(cls.get());
            for (UINT i = 0; attr && i < attr->cImplTypes && !found; ++i) {
                HREFTYPE ref = 0;
                com::ComPtr<ITypeInfo> impl;
                if (SUCCEEDED(cls->GetRefTypeOfImplType(i, &ref)) && SUCCEEDED(cls->GetRefTypeInfo(ref, impl.Out())) &&
                    IsIid(impl.get(), iid))
                    found = impl;
            }
            if (!found) found = FindInLibrary(cls.get(), iid);
        }
    }
    if (!found) {
        com::ComPtr<IDispatch> dispatch;
        com::ComPtr<ITypeInfo> info;
        if (SUCCEEDED(dispatch.QueryFrom(control)) && SUCCEEDED(dispatch->GetTypeInfo(0, 0, info.Out())) && info) {
            if (IsIid(info.get(), iid))
                found = info;
            else
                found = FindInLibrary(info.get(), iid);
        }
    }
    // The last check also covers library results, whose kind has not been looked at yet: a GUID
    // lookup can return a class or a record as well as an interface.
    if (!found || !IsIid(found.get(), iid)) return false;
    if (FAILED(control->QueryInterface(iid, object_.OutVoid())) || !object_) return false;
    // FindAt relies on this form. The dispatch description of a dual interface also lists the
    // inherited IUnknown and IDispatch methods, which would shift the positions.
    info_ = InterfaceDescription(found.get());
    return static_cast<bool>(info_);
}

// Accepts a plain method, not a property accessor, with exactly the given parameters and none
// optional. For example {Long, Text, Text, OutBool} fits (long, BSTR, BSTR, VARIANT_BOOL*), but
// the same list with a trailing VARIANT_BOOL by value is refused.
bool CheckedInterface::Fits(const FUNCDESC& f, std::span<const ArgKind> args) const {
    if (f.invkind != INVOKE_FUNC || f.cParams != static_cast<SHORT>(args.size()) || f.cParamsOpt != 0) return false;
    for (size_t i = 0; i < args.size(); ++i) {
        const TYPEDESC& t = f.lprgelemdescParam[i].tdesc;
        bool ok = false;
        switch (args[i]) {
        case ArgKind::Long: ok = t.vt == VT_I4 || t.vt == VT_INT; break;
        case ArgKind::Text: ok = t.vt == VT_BSTR; break;
        case ArgKind::Variant: ok = t.vt == VT_VARIANT; break;
        case ArgKind::Object:
            // A specific interface pointer appears as a pointer to a user-defined type, so it is
            // let through here; Call later queries for the declared interface.
            ok = t.vt == VT_UNKNOWN || (t.vt == VT_PTR && (Pointee(t) == VT_UNKNOWN || Pointee(t) == VT_USERDEFINED));
            break;
        case ArgKind::OutBool: ok = Pointee(t) == VT_BOOL; break;
        case ArgKind::OutVariant: ok = Pointee(t) == VT_VARIANT; break;
        }
        if (!ok) return false;
    }
    return true;
}

// Compares names exactly, including case. A method of the right name but the wrong signature is
// passed over and the search goes on; id is written just on a match.
bool CheckedInterface::FindByName(const wchar_t* name, std::span<const ArgKind> args, MEMBERID* id) const {
    if (!info_) return false;
    TypeAttr attr(info_.get());
    for (UINT i = 0; attr && i < attr->cFuncs; ++i) {
        FuncDesc f(info_.get(), i);
        if (!f) continue;
        com::Bstr own;
        UINT count = 0;
        // One name is requested, which is the method's own; parameter names would follow it.
        if (FAILED(info_->GetNames(f->memid, own.Out(), 1, &count)) || count != 1) continue;
        if (own.View() != std::wstring_view(name) || !Fits(*f, args)) continue;
        *id = f->memid;
        return true;
    }
    return false;
}

// place is the zero-based position in the bound description's function table. The signature check
// is the sole evidence that the method there is the intended one.
bool CheckedInterface::FindAt(UINT place, std::span<const ArgKind> args, MEMBERID* id) const {
    if (!info_) return false;
    TypeAttr attr(info_.get());
    if (!attr || place >= attr->cFuncs) return false;
    FuncDesc f(info_.get(), place);
    if (!f || !Fits(*f, args)) return false;
    *id = f->memid;
    return true;
}

// Expects args in declaration order and may rewrite its interface entries in place. Those entries
// point at references that are released on return, so build a fresh array for the next call.
HRESULT CheckedInterface::Call(MEMBERID id, std::span<VARIANT> args) const {
    if (!info_ || !object_) return E_UNEXPECTED;
    // Interface arguments go as the interface the method declares.
    std::vector<com::ComPtr<IUnknown>> held;
    com::ComPtr<ITypeInfo2> info2;
    UINT index = 0;
    // The parameter types are needed again but just the member id is at hand. If the type info has
    // no ITypeInfo2, the arguments go out unchanged.
    if (SUCCEEDED(info2.QueryFrom(info_.get())) && SUCCEEDED(info2->GetFuncIndexOfMemId(id, INVOKE_FUNC, &index))) {
        FuncDesc f(info_.get(), index);
        for (size_t i = 0; f && i < args.size() && i < static_cast<size_t>(f->cParams); ++i) {
            const TYPEDESC& t = f->lprgelemdescParam[i].tdesc;
            // Parameters declared as plain IUnknown need no query, so this leaves them alone.
            if (args[i].vt != VT_UNKNOWN || t.vt != VT_PTR || Pointee(t) != VT_USERDEFINED) continue;
            com::ComPtr<ITypeInfo> ref;
            if (FAILED(info_->GetRefTypeInfo(t.lptdesc->hreftype, ref.Out()))) return E_UNEXPECTED;
            TypeAttr attr(ref.get());
            if (!attr) return E_UNEXPECTED;
            com::ComPtr<IUnknown> p;
            // A null object is passed on as null, but its type tag is still set below.
            if (args[i].punkVal && FAILED(args[i].punkVal->QueryInterface(attr->guid, p.OutVoid())))
                return E_NOINTERFACE;
            // The tag has to agree with the declared parameter: interfaces usable through
            // IDispatch travel as VT_DISPATCH, others as VT_UNKNOWN.
            bool dispatch = attr->typekind == TKIND_DISPATCH || (attr->wTypeFlags & TYPEFLAG_FDUAL) ||
                            (attr->wTypeFlags & TYPEFLAG_FDISPATCHABLE);
            args[i].vt = dispatch ? VT_DISPATCH : VT_UNKNOWN;
            args[i].punkVal = p.get();
            // Moving the smart pointer keeps the same raw pointer alive, so the one stored in args
            // stays valid through Invoke.
            held.push_back(std::move(p));
        }
    }
    // DISPPARAMS wants the last argument first: {id, name, format, ok} becomes {ok, format, name,
    // id}. These are shallow copies that are not cleared, so strings and objects still belong to
    // the caller.
    std::vector<VARIANTARG> reversed(args.rbegin(), args.rend());
    DISPPARAMS params{reversed.empty() ? nullptr : reversed.data(), nullptr, static_cast<UINT>(reversed.size()), 0};
    com::Variant result;
    EXCEPINFO excep{};
    UINT argErr = 0;
    HRESULT hr = info_->Invoke(object_.get(), id, DISPATCH_METHOD, &params, &result, &excep, &argErr);
    if (hr == DISP_E_EXCEPTION) {
        // The receiver of an EXCEPINFO owns its strings. The control's own code is returned if it
        // is a failure; otherwise E_FAIL, so that an exception cannot look like success.
        SysFreeString(excep.bstrSource);
        SysFreeString(excep.bstrDescription);
        SysFreeString(excep.bstrHelpFile);
        return FAILED(excep.scode) ? excep.scode : E_FAIL;
    }
    if (FAILED(hr)) return hr;
    // The invocation can succeed while the method's own HRESULT comes back as a VT_ERROR result,
    // so that code is passed on.
    if (result.vt == VT_ERROR) return result.scode;
    return S_OK;
}

namespace {

VARIANT Long(LONG v) {
    VARIANT r;
    VariantInit(&r);
    r.vt = VT_I4;
    r.lVal = v;
    return r;
}
VARIANT Text(BSTR b) {
    VARIANT r;
    VariantInit(&r);
    r.vt = VT_BSTR;
    r.bstrVal = b;  // borrowed
    return r;
}
VARIANT Object(IUnknown* p) {
    VARIANT r;
    VariantInit(&r);
    r.vt = VT_UNKNOWN;
    r.punkVal = p;  // borrowed
    return r;
}
VARIANT RefBool(VARIANT_BOOL* b) {
    VARIANT r;
    VariantInit(&r);
    r.vt = VT_BYREF | VT_BOOL;
    r.pboolVal = b;
    return r;
}
VARIANT RefVariant(VARIANT* v) {
    VARIANT r;
    VariantInit(&r);
    r.vt = VT_BYREF | VT_VARIANT;
    r.pvarVal = v;
    return r;
}
// Points at the caller's VARIANT instead of duplicating it, so there is nothing to clear
// afterwards. v must stay alive until the call returns.
VARIANT ByValue(const VARIANT& v) {
    VARIANT r;
    VariantInit(&r);
    r.vt = VT_BYREF | VT_VARIANT;
    r.pvarVal = const_cast<VARIANT*>(&v);
    return r;
}

using K = ArgKind;
// These lists are the signatures looked up in Bind and Make. Each has to keep the order and kinds
// of the VARIANT array that the corresponding call builds, because Call does not compare the two.
constexpr K kHandlerArgs[] = {K::Object, K::OutBool};
constexpr K kBindArgs[] = {K::Long, K::Text, K::Text, K::OutBool};
constexpr K kShowArgs[] = {K::Long, K::Variant};
constexpr K kStateArgs[] = {K::Long, K::Long};
constexpr K kGetArgs[] = {K::Long, K::OutVariant};
constexpr K kOwnerArgs[] = {K::Long, K::Object, K::OutBool};
constexpr K kInvalidArgs[] = {K::Long, K::Variant, K::OutBool};
constexpr K kLongArg[] = {K::Long};
constexpr K kTranslateVariant[] = {K::Object, K::OutVariant};
constexpr K kTranslateBool[] = {K::Object, K::OutBool};

class DisplayControlAdapter final : public DisplayControl {
public:
    // Fails just when the interface itself cannot be bound. A method that is missing or has
    // another signature leaves its Method unfound, and a control without the translation interface
    // is accepted too.
    bool Bind(IUnknown* control) {
        if (!itf_.Bind(control, kDisplayControlIid)) return false;
        Find(L"SetParameterHandler", kHandlerArgs, handler_);
        Find(L"BindParameter", kBindArgs, bind_);
        Find(L"ShowValue", kShowArgs, show_);
        Find(L"SetValueState", kStateArgs, state_);
        Find(L"GetValue", kGetArgs, get_);
        Find(L"SetOwner", kOwnerArgs, owner_);
        Find(L"HasInvalidValue", kInvalidArgs, invalid_);
        Find(L"Unbind", kLongArg, unbind_);
        translation_.QueryFrom(control);
        return true;
    }

    HRESULT SetParameterHandler(IUnknown* handler, VARIANT_BOOL* ok) override {
        VARIANT a[] = {Object(handler), RefBool(ok)};
        return Call(handler_, a);
    }
    HRESULT BindParameter(LONG id, BSTR name, BSTR format, VARIANT_BOOL* ok) override {
        VARIANT a[] = {Long(id), Text(name), Text(format), RefBool(ok)};
        return Call(bind_, a);
    }
    HRESULT ShowValue(LONG id, const VARIANT& value) override {
        VARIANT a[] = {Long(id), ByValue(value)};
        return Call(show_, a);
    }
    HRESULT SetValueState(LONG id, LONG state) override {
        VARIANT a[] = {Long(id), Long(state)};
        return Call(state_, a);
    }
    HRESULT GetValue(LONG id, VARIANT* value) override {
        VARIANT a[] = {Long(id), RefVariant(value)};
        return Call(get_, a);
    }
    HRESULT SetOwner(LONG controlId, IUnknown* page, VARIANT_BOOL* ok) override {
        VARIANT a[] = {Long(controlId), Object(page), RefBool(ok)};
        return Call(owner_, a);
    }
    HRESULT HasInvalidValue(LONG what, const VARIANT& id, VARIANT_BOOL* invalid) override {
        VARIANT a[] = {Long(what), ByValue(id), RefBool(invalid)};
        return Call(invalid_, a);
    }
    HRESULT Unbind(LONG what) override {
        VARIANT a[] = {Long(what)};
        return Call(unbind_, a);
    }
    // Goes straight to the translation interface, not through type information. A control without
    // it counts as success, unlike a missing method, which gives E_NOTIMPL.
    HRESULT LanguageChanged(LONG language) override {
        if (!translation_) return S_OK;
        return translation_->OnLanguageChanged(language);
    }

private:
    struct Method {
        // A separate flag is needed because 0 is a valid member id.
        bool found = false;
        MEMBERID id = 0;
    };
    void Find(const wchar_t* name, std::span<const ArgKind> args, Method& m) {
        m.found = itf_.FindByName(name, args, &m.id);
    }
    HRESULT Call(const Method& m, std::span<VARIANT> args) {
        if (!m.found) return E_NOTIMPL;
        return com::ComGuard([&] { return itf_.Call(m.id, args); });
    }

    CheckedInterface itf_;
    Method handler_, bind_, show_, state_, get_, owner_, invalid_, unbind_;
    com::ComPtr<IqxFdtTranslationEvent> translation_;
};

}  // namespace

// Returns null if control is null or does not offer the described interface.
std::shared_ptr<DisplayControl> MakeDisplayControlAdapter(IUnknown* control) {
    auto adapter = std::make_shared<DisplayControlAdapter>();
    if (!adapter->Bind(control)) return nullptr;
    return adapter;
}

// Positions, not names, identify the methods: 0 takes (long, long), 1 to 3 take one long, and 4
// takes an object and an output. One mismatch rejects the whole control.
std::unique_ptr<FooterAdapter> FooterAdapter::Make(IUnknown* control) {
    std::unique_ptr<FooterAdapter> f(new FooterAdapter());
    if (!f->itf_.Bind(control, kFooterControlIid)) return nullptr;
    bool ok = f->itf_.FindAt(0, kStateArgs, &f->state_);
    // Switch number i sits at position 1 + i, so switches_[2] comes from position 3.
    for (UINT i = 0; i < 3 && ok; ++i) ok = f->itf_.FindAt(1 + i, kLongArg, &f->switches_[i]);
    // Two signatures are accepted for the last method, differing in whether the output is a
    // VARIANT or a VARIANT_BOOL.
    ok = ok && (f->itf_.FindAt(4, kTranslateVariant, &f->translate_) || f->itf_.FindAt(4, kTranslateBool, &f->translate_));
    if (!ok) return nullptr;
    return f;
}

HRESULT FooterAdapter::SetState(LONG item, LONG value) {
    VARIANT a[] = {Long(item), Long(value)};
    return com::ComGuard([&] { return itf_.Call(state_, a); });
}

HRESULT FooterAdapter::Switch(int which, LONG bits) {
    // which indexes switches_ directly, and Make has filled exactly entries 0 to 2.
    if (which < 0 || which > 2) return E_INVALIDARG;
    VARIANT a[] = {Long(bits)};
    return com::ComGuard([&] { return itf_.Call(switches_[which], a); });
}

HRESULT FooterAdapter::Translate(IUnknown* translation) {
    com::Variant unused;
    VARIANT_BOOL flag = VARIANT_FALSE;
    constexpr ArgKind kVariantForm[] = {ArgKind::Object, ArgKind::OutVariant};
    MEMBERID id = 0;
    // Make kept the member id but not which signature matched, so the test is repeated to choose
    // an output argument of the right type. The value returned through it is ignored.
    bool variantForm = itf_.FindAt(4, kVariantForm, &id);
    VARIANT a[] = {Object(translation), variantForm ? RefVariant(&unused) : RefBool(&flag)};
    return com::ComGuard([&] { return itf_.Call(translate_, a); });
}

}  // namespace qxpage
