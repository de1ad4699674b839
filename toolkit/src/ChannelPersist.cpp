/*
 * Writes and reads a channel's state as one stream: first the handler's parameters, then the list
 * of children, then a version word. Save and Load must stay mirror images, because each part is
 * found only by its position. A call without a handler leaves the parameter block out, so a stream
 * saved without one has to be loaded without one. S_FALSE from Save, Load and InitNew means that
 * the handler itself declined.
 */
#include "ChannelPersist.h"

#include "../../platform/com/ComGuard.h"
#include "../../platform/com/VariantChange.h"
#include "CFdtVariant.h"
#include "FdtStream.h"

namespace channelpersist {

HRESULT SaveChildDtmList(IStream* stream, const ChildList& children, VARIANT_BOOL* ok) {
    if (ok == nullptr) return E_POINTER;
    *ok = VARIANT_FALSE;
    if (stream == nullptr) return E_INVALIDARG;
    return com::ComGuard([&]() -> HRESULT {
        // The count goes first because the reader loops on it; each child then follows as a VT_UI1
        // address, its systemTag and its dtmTag.
        HRESULT hr = CFdtVariant(static_cast<unsigned long>(children.size())).WriteToStream(stream);
        if (FAILED(hr)) return hr;
        for (const auto& child : children) {
            CFdtVariant address;
            address.vt = VT_UI1;
            address.bVal = child->address;
            hr = address.WriteToStream(stream);
            if (SUCCEEDED(hr)) hr = fdtstream::WriteCountedText(stream, child->systemTag.get());
            if (SUCCEEDED(hr)) hr = fdtstream::WriteCountedText(stream, child->dtmTag.get());
            if (FAILED(hr)) return hr;
        }
        *ok = VARIANT_TRUE;
        return S_OK;
    });
}

HRESULT LoadChildDtmList(IStream* stream, ChildList& children, VARIANT_BOOL* ok) {
    if (ok == nullptr) return E_POINTER;
    *ok = VARIANT_FALSE;
    if (stream == nullptr) return E_INVALIDARG;
    // Children are gathered in a local list, so a stream that breaks off halfway leaves the
    // caller's list as it was.
    ChildList loaded;
    HRESULT hr = com::ComGuard([&]() -> HRESULT {
        CFdtVariant count;
        HRESULT r = count.ReadFromStream(stream);
        // Brought to VT_UI4 before ulVal is read, since that union member only has meaning for
        // this type.
        if (SUCCEEDED(r)) r = com::ChangeType(&count, &count, 0, VT_UI4);
        if (FAILED(r)) return r;
        for (ULONG i = 0; i < count.ulVal; ++i) {
            CFdtVariant address;
            r = address.ReadFromStream(stream);
            if (SUCCEEDED(r)) r = com::ChangeType(&address, &address, 0, VT_UI1);
            if (FAILED(r)) return r;
            auto child = std::make_unique<SChildDtmInfo>();
            child->address = address.bVal;
            r = fdtstream::ReadCountedText(stream, child->systemTag.Out());
            if (SUCCEEDED(r)) r = fdtstream::ReadCountedText(stream, child->dtmTag.Out());
            if (FAILED(r)) return r;
            loaded.push_back(std::move(child));
        }
        return S_OK;
    });
    if (FAILED(hr)) return hr;
    children = std::move(loaded);
    *ok = VARIANT_TRUE;
    return S_OK;
}

HRESULT Save(IStream* stream, IqxFdtParameterHandler4* handler, const ChildList& children) {
    if (stream == nullptr) return E_POINTER;
    VARIANT_BOOL ok = VARIANT_FALSE;
    if (handler != nullptr) {
        HRESULT hr = handler->SaveParameters(stream, &ok);
        if (FAILED(hr)) return hr;
        // A handler that declines ends the save here: neither the children nor the version word
        // are written.
        if (ok != VARIANT_TRUE) return S_FALSE;
    }
    ok = VARIANT_FALSE;
    HRESULT hr = SaveChildDtmList(stream, children, &ok);
    if (FAILED(hr)) return hr;
    if (ok != VARIANT_TRUE) return E_FAIL;
    return fdtstream::WriteWord(stream, fdtstream::kChannelVersion);
}

HRESULT Load(IStream* stream, IqxFdtParameterHandler4* handler, ChildList& children) {
    if (stream == nullptr) return E_POINTER;
    VARIANT_BOOL ok = VARIANT_FALSE;
    if (handler != nullptr) {
        HRESULT hr = handler->LoadParameters(stream, &ok);
        if (FAILED(hr)) return hr;
        if (ok != VARIANT_TRUE) return S_FALSE;
    }
    ok = VARIANT_FALSE;
    HRESULT hr = LoadChildDtmList(stream, children, &ok);
    if (FAILED(hr)) return hr;
    if (ok != VARIANT_TRUE) return E_FAIL;
    fdtstream::ComStreamSource source(stream);
    // The version word comes last, so the handler and the child list already hold the loaded data
    // when this check fails; a caller that gets E_FAIL must not count on the old list.
    int32_t r = fdtstream::ReadVersionWord(source, fdtstream::kChannelVersion);
    return r < 0 ? E_FAIL : S_OK;
}

HRESULT InitNew(IqxFdtParameterHandler4* handler) {
    if (handler == nullptr) return S_OK;
    VARIANT_BOOL ok = VARIANT_FALSE;
    HRESULT hr = handler->CanInitNew(&ok);
    if (FAILED(hr)) return hr;
    return ok == VARIANT_TRUE ? S_OK : S_FALSE;
}

}  // namespace channelpersist
