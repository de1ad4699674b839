/*
 * Carries a windowed control through its OLE life: it takes a client site, activates in place,
 * shows its one child window, and hides or destroys it again. DoVerb leads to ActivateInPlace,
 * which needs a site to be set first and collects the in-place site, frame and document that
 * UIDeactivate and InPlaceDeactivate later notify and release. The flags inPlace_ and uiActive_
 * record how far activation has gone, so repeated calls skip finished work. Deactivation keeps the
 * window for reuse, while Close destroys it. Extents are kept in HIMETRIC, window rectangles in
 * pixels.
 */
#include "ControlBase.h"

#include "../com/ComGuard.h"
#include "AtlHost.h"

namespace ax {

namespace {

constexpr LONG kHimetricPerInch = 2540;

// HIMETRIC counts hundredths of a millimetre, 2540 to the inch. At 96 dpi, 192 pixels become 192 *
// 2540 / 96 = 5080. MulDiv rounds to the nearest unit and keeps the product in 64 bits; without a
// screen DC, 96 dpi is assumed.
SIZEL PixelsToHimetric(SIZE pixels) {
    HDC dc = GetDC(nullptr);
    int dpiX = dc ? GetDeviceCaps(dc, LOGPIXELSX) : 96;
    int dpiY = dc ? GetDeviceCaps(dc, LOGPIXELSY) : 96;
    if (dc) ReleaseDC(nullptr, dc);
    return {MulDiv(pixels.cx, kHimetricPerInch, dpiX), MulDiv(pixels.cy, kHimetricPerInch, dpiY)};
}

}  // namespace

bool EnsureAtlHosting() {
    WNDCLASSEXW info{};
    info.cbSize = sizeof(info);
    if (GetClassInfoExW(GetModuleHandleW(nullptr), kHostWindowClass, &info)) return true;
    // The return value is ignored because the second class lookup decides the answer.
    AtlAxWinInit();
    return GetClassInfoExW(GetModuleHandleW(nullptr), kHostWindowClass, &info) != FALSE;
}

// The pointer comes back with a reference that the caller must release. The 16-character buffer
// cuts longer class names, but a cut name still has 15 characters and cannot match the 8 of the
// host class.
IUnknown* HostedControl(HWND window) {
    if (window == nullptr) return nullptr;
    wchar_t name[16] = {};
    if (GetClassNameW(window, name, 16) == 0 || lstrcmpiW(name, kHostWindowClass) != 0) return nullptr;
    IUnknown* control = nullptr;
    if (FAILED(AtlAxGetControl(window, &control))) return nullptr;
    return control;
}

ControlBase::ControlBase(const CLSID& clsid, SIZE pixels) : clsid_(clsid), extent_(PixelsToHimetric(pixels)) {}

// The derived part is already gone here, so a class whose window procedure uses the object must
// destroy the window in its own destructor; this call then finds window_ null and does nothing.
ControlBase::~ControlBase() { DestroyControlWindow(); }

IUnknown* ControlBase::Identity() {
    IUnknown* unknown = nullptr;
    // IUnknown is reachable through several bases, so the cast picks one and QueryInterface yields
    // the single identity pointer. The reference is dropped at once, so the result lasts only as
    // long as someone else keeps the object alive.
    if (SUCCEEDED(static_cast<IOleObject*>(this)->QueryInterface(IID_IUnknown, reinterpret_cast<void**>(&unknown)))) {
        unknown->Release();
    }
    return unknown;
}

void ControlBase::DestroyControlWindow() {
    if (window_ != nullptr) {
        HWND w = window_;
        // Cleared first because DestroyWindow sends messages before it returns; code reached from
        // them sees no window and cannot destroy it twice.
        window_ = nullptr;
        DestroyWindow(w);
    }
}

STDMETHODIMP ControlBase::SetClientSite(IOleClientSite* site) {
    return com::ComGuard([&] {
        // Attach takes over a reference without adding one, hence the AddRef below. A null site
        // just leaves the control without one.
        site_.Attach(nullptr);
        if (site) {
            site->AddRef();
            site_.Attach(site);
        }
        return S_OK;
    });
}

STDMETHODIMP ControlBase::GetClientSite(IOleClientSite** site) {
    if (site == nullptr) return E_POINTER;
    return site_.CopyTo(site);
}

STDMETHODIMP ControlBase::Close(DWORD) {
    return com::ComGuard([&] {
        // Deactivation comes first so that the container is notified while the window still
        // exists.
        InPlaceDeactivate();
        DestroyControlWindow();
        return S_OK;
    });
}

STDMETHODIMP ControlBase::GetMoniker(DWORD, DWORD, IMoniker** moniker) {
    if (moniker) *moniker = nullptr;
    return E_NOTIMPL;
}

STDMETHODIMP ControlBase::GetClipboardData(DWORD, IDataObject** data) {
    if (data) *data = nullptr;
    return E_NOTIMPL;
}

STDMETHODIMP ControlBase::DoVerb(LONG verb, LPMSG, IOleClientSite* site, LONG, HWND parent, LPCRECT position) {
    return com::ComGuard([&]() -> HRESULT {
        // The verb's site only fills a gap; a site set earlier stays.
        if (site && !site_) SetClientSite(site);
        switch (verb) {
        case OLEIVERB_PRIMARY:
        case OLEIVERB_SHOW:
        case OLEIVERB_UIACTIVATE:
        case OLEIVERB_INPLACEACTIVATE:
            return ActivateInPlace(verb, parent, position);
        case OLEIVERB_HIDE:
            UIDeactivate();
            if (window_) ShowWindow(window_, SW_HIDE);
            return S_OK;
        default:
            // Negative verbs are reserved by OLE, so an unsupported one such as OLEIVERB_OPEN (-2)
            // fails with E_NOTIMPL. An unknown positive verb, say 3, gets the success code
            // OLEOBJ_S_INVALIDVERB.
            return verb < 0 ? E_NOTIMPL : OLEOBJ_S_INVALIDVERB;
        }
    });
}

// Ambient properties are read through the client site's IDispatch. On false, *userMode is left
// untouched, so the caller can preset a default.
bool ControlBase::ReadAmbientUserMode(bool* userMode) const {
    com::ComPtr<IDispatch> ambient;
    if (!site_ || FAILED(ambient.QueryFrom(site_.get()))) return false;
    DISPPARAMS none{};
    VARIANT result;
    VariantInit(&result);
    const HRESULT hr = ambient->Invoke(DISPID_AMBIENT_USERMODE, IID_NULL, LOCALE_USER_DEFAULT, DISPATCH_PROPERTYGET,
                                       &none, &result, nullptr, nullptr);
    const bool read = SUCCEEDED(hr) && result.vt == VT_BOOL;
    if (read) *userMode = result.boolVal != VARIANT_FALSE;
    // Needed even when the type was wrong, since the container may have returned a string or an
    // object that must be freed.
    VariantClear(&result);
    return read;
}

// Works in two stages: in-place activation, skipped when already done, then UI activation for the
// two verbs that ask for it. A control that is already in place can therefore become UI active
// later.
HRESULT ControlBase::ActivateInPlace(LONG verb, HWND parent, LPCRECT position) {
    if (!site_) return E_UNEXPECTED;
    if (!inPlace_) {
        HRESULT hr = inPlaceSite_.QueryFrom(site_.get());
        if (FAILED(hr)) return hr;
        // A refusal arrives as S_FALSE, which is a success code, so FAILED would miss it.
        if (inPlaceSite_->CanInPlaceActivate() != S_OK) {
            inPlaceSite_.Attach(nullptr);
            return E_FAIL;
        }
        // Set before anything below can fail, because InPlaceDeactivate returns early without it
        // and could not undo the activation.
        inPlace_ = true;
        inPlaceSite_->OnInPlaceActivate();
        HWND siteWindow = nullptr;
        // The caller's parent window stands in when the site offers none.
        if (FAILED(inPlaceSite_->GetWindow(&siteWindow)) || siteWindow == nullptr) siteWindow = parent;
        RECT pos{}, clip{};
        OLEINPLACEFRAMEINFO frameInfo{};
        frameInfo.cb = sizeof(frameInfo);
        frame_.Attach(nullptr);
        document_.Attach(nullptr);
        inPlaceSite_->GetWindowContext(frame_.Out(), document_.Out(), &pos, &clip, &frameInfo);
        // A rectangle passed with the verb wins over the one from the site.
        if (position) pos = *position;
        if (window_ == nullptr) {
            window_ = CreateControlWindow(siteWindow, pos);
            if (window_ == nullptr) {
                // Tells the site that activation is over and releases the in-place pointers, so a
                // later verb starts afresh.
                InPlaceDeactivate();
                return E_FAIL;
            }
        } else {
            // The window survived an earlier deactivation and may now belong under a different
            // parent.
            SetParent(window_, siteWindow);
            MoveWindow(window_, pos.left, pos.top, pos.right - pos.left, pos.bottom - pos.top, TRUE);
            ShowWindow(window_, SW_SHOWNOACTIVATE);
        }
    }
    if ((verb == OLEIVERB_UIACTIVATE || verb == OLEIVERB_PRIMARY) && !uiActive_) {
        uiActive_ = true;
        inPlaceSite_->OnUIActivate();
        if (frame_) frame_->SetActiveObject(this, nullptr);
        if (document_) document_->SetActiveObject(this, nullptr);
        // Focus already on a descendant stays there, so activating by a click into a field does
        // not pull it away.
        if (window_ && !IsChild(window_, GetFocus())) SetFocus(window_);
    }
    return S_OK;
}

STDMETHODIMP ControlBase::EnumVerbs(IEnumOLEVERB** verbs) {
    if (verbs == nullptr) return E_POINTER;
    return OleRegEnumVerbs(clsid_, verbs);
}

STDMETHODIMP ControlBase::GetUserClassID(CLSID* clsid) {
    if (clsid == nullptr) return E_POINTER;
    *clsid = clsid_;
    return S_OK;
}

STDMETHODIMP ControlBase::GetUserType(DWORD form, LPOLESTR* type) {
    if (type == nullptr) return E_POINTER;
    return OleRegGetUserType(clsid_, form, type);
}

// Only records the size for GetExtent; the window itself is moved and sized through
// SetObjectRects.
STDMETHODIMP ControlBase::SetExtent(DWORD aspect, SIZEL* size) {
    if (aspect != DVASPECT_CONTENT) return DV_E_DVASPECT;
    if (size == nullptr) return E_POINTER;
    extent_ = *size;
    return S_OK;
}

STDMETHODIMP ControlBase::GetExtent(DWORD aspect, SIZEL* size) {
    if (aspect != DVASPECT_CONTENT) return DV_E_DVASPECT;
    if (size == nullptr) return E_POINTER;
    *size = extent_;
    return S_OK;
}

STDMETHODIMP ControlBase::Advise(IAdviseSink* sink, DWORD* cookie) {
    return com::ComGuard([&]() -> HRESULT {
        // The holder is made on the first connection, so Unadvise and EnumAdvise must cope with
        // its absence.
        if (!adviseHolder_) {
            HRESULT hr = CreateOleAdviseHolder(adviseHolder_.Out());
            if (FAILED(hr)) return hr;
        }
        return adviseHolder_->Advise(sink, cookie);
    });
}

STDMETHODIMP ControlBase::Unadvise(DWORD cookie) {
    if (!adviseHolder_) return OLE_E_NOCONNECTION;
    return adviseHolder_->Unadvise(cookie);
}

STDMETHODIMP ControlBase::EnumAdvise(IEnumSTATDATA** advise) {
    if (advise == nullptr) return E_POINTER;
    *advise = nullptr;
    if (!adviseHolder_) return E_FAIL;
    return adviseHolder_->EnumAdvise(advise);
}

// The flags ask the container to set the client site before initialisation and to keep the control
// active whenever it is visible, without needing UI activation.
STDMETHODIMP ControlBase::GetMiscStatus(DWORD, DWORD* status) {
    if (status == nullptr) return E_POINTER;
    *status = OLEMISC_RECOMPOSEONRESIZE | OLEMISC_CANTLINKINSIDE | OLEMISC_INSIDEOUT |
              OLEMISC_ACTIVATEWHENVISIBLE | OLEMISC_SETCLIENTSITEFIRST;
    return S_OK;
}

STDMETHODIMP ControlBase::GetWindow(HWND* window) {
    if (window == nullptr) return E_POINTER;
    *window = window_;
    return window_ ? S_OK : E_FAIL;
}

STDMETHODIMP ControlBase::InPlaceDeactivate() {
    return com::ComGuard([&] {
        if (!inPlace_) return S_OK;
        // Must run while frame_ and document_ are still held, since it withdraws the active object
        // from both.
        UIDeactivate();
        // Cleared before the site is called, so a nested deactivation returns at once.
        inPlace_ = false;
        if (window_) ShowWindow(window_, SW_HIDE);
        if (inPlaceSite_) inPlaceSite_->OnInPlaceDeactivate();
        inPlaceSite_.Attach(nullptr);
        frame_.Attach(nullptr);
        document_.Attach(nullptr);
        return S_OK;
    });
}

STDMETHODIMP ControlBase::UIDeactivate() {
    return com::ComGuard([&] {
        if (!uiActive_) return S_OK;
        // Cleared before the outgoing calls, so that a container calling back in does not repeat
        // them.
        uiActive_ = false;
        if (frame_) frame_->SetActiveObject(nullptr, nullptr);
        if (document_) document_->SetActiveObject(nullptr, nullptr);
        if (inPlaceSite_) inPlaceSite_->OnUIDeactivate(FALSE);
        return S_OK;
    });
}

STDMETHODIMP ControlBase::SetObjectRects(LPCRECT position, LPCRECT) {
    if (position == nullptr) return E_POINTER;
    if (window_) {
        MoveWindow(window_, position->left, position->top, position->right - position->left,
                   position->bottom - position->top, TRUE);
    }
    return S_OK;
}

STDMETHODIMP ControlBase::TranslateAccelerator(LPMSG msg) {
    if (msg == nullptr) return E_POINTER;
    return com::ComGuard([&] { return PreTranslateAccelerator(msg); });
}

STDMETHODIMP ControlBase::GetControlInfo(CONTROLINFO* info) {
    if (info == nullptr) return E_POINTER;
    info->cb = sizeof(CONTROLINFO);
    info->hAccel = nullptr;
    info->cAccel = 0;
    info->dwFlags = 0;
    return S_OK;
}

void ControlBase::DrawContent(HDC dc, const RECT& bounds) { FillRect(dc, &bounds, GetSysColorBrush(COLOR_BTNFACE)); }

// Given both a window and bounds, the window prints itself; otherwise DrawContent paints. Without
// bounds the window's client area is used, and with neither the rectangle stays empty.
STDMETHODIMP ControlBase::Draw(DWORD aspect, LONG, void*, DVTARGETDEVICE*, HDC, HDC dc, LPCRECTL bounds, LPCRECTL,
                               BOOL(STDMETHODCALLTYPE*)(ULONG_PTR), ULONG_PTR) {
    if (aspect != DVASPECT_CONTENT) return DV_E_DVASPECT;
    if (dc == nullptr) return E_INVALIDARG;
    return com::ComGuard([&] {
        RECT r{};
        if (bounds) {
            r = {bounds->left, bounds->top, bounds->right, bounds->bottom};
        } else if (window_) {
            GetClientRect(window_, &r);
        }
        if (window_ && bounds) {
            // A window-based control prints its window into the container's device context.
            int saved = SaveDC(dc);
            // WM_PRINT draws from the window's own origin, so the viewport is shifted: with bounds
            // starting at (30, 20), the window's top left lands there. The window prints at its
            // actual size, without scaling to the bounds. RestoreDC undoes the shift for the
            // container.
            SetViewportOrgEx(dc, r.left, r.top, nullptr);
            SendMessageW(window_, WM_PRINT, reinterpret_cast<WPARAM>(dc),
                         PRF_CLIENT | PRF_CHILDREN | PRF_ERASEBKGND | PRF_NONCLIENT);
            RestoreDC(dc, saved);
        } else {
            DrawContent(dc, r);
        }
        return S_OK;
    });
}

STDMETHODIMP ControlBase::GetColorSet(DWORD, LONG, void*, DVTARGETDEVICE*, HDC, LOGPALETTE** colors) {
    if (colors) *colors = nullptr;
    return S_FALSE;
}

STDMETHODIMP ControlBase::SetAdvise(DWORD aspects, DWORD flags, IAdviseSink* sink) {
    return com::ComGuard([&] {
        // One view sink is held at a time; a new one replaces it and null disconnects it.
        viewSink_.Attach(nullptr);
        if (sink) {
            sink->AddRef();
            viewSink_.Attach(sink);
        }
        viewAspects_ = aspects;
        viewFlags_ = flags;
        return S_OK;
    });
}

STDMETHODIMP ControlBase::GetAdvise(DWORD* aspects, DWORD* flags, IAdviseSink** sink) {
    if (aspects) *aspects = viewAspects_;
    if (flags) *flags = viewFlags_;
    if (sink) return viewSink_.CopyTo(sink);
    return S_OK;
}

STDMETHODIMP ControlBase::GetExtent(DWORD aspect, LONG, DVTARGETDEVICE*, LPSIZEL size) {
    return GetExtent(aspect, size);
}

STDMETHODIMP ControlBase::GetClassID(CLSID* clsid) { return GetUserClassID(clsid); }

STDMETHODIMP ControlBase::GetSizeMax(ULARGE_INTEGER* size) {
    if (size == nullptr) return E_POINTER;
    size->QuadPart = 0;
    return S_OK;
}

// Bundles the site, view sink and status exchange into one call. Both structure sizes are checked
// before any other field is read or written.
STDMETHODIMP ControlBase::QuickActivate(QACONTAINER* container, QACONTROL* control) {
    if (container == nullptr || control == nullptr) return E_POINTER;
    if (container->cbSize < sizeof(QACONTAINER) || control->cbSize < sizeof(QACONTROL)) return E_INVALIDARG;
    return com::ComGuard([&] {
        SetClientSite(container->pClientSite);
        if (container->pAdviseSink) SetAdvise(DVASPECT_CONTENT, 0, container->pAdviseSink);
        GetMiscStatus(DVASPECT_CONTENT, &control->dwMiscStatus);
        control->dwViewStatus = 0;
        // No event or property sink is connected here, so both cookies are zero.
        control->dwEventCookie = 0;
        control->dwPropNotifyCookie = 0;
        control->dwPointerActivationPolicy = 0;
        return S_OK;
    });
}

STDMETHODIMP ControlBase::SetContentExtent(LPSIZEL size) { return SetExtent(DVASPECT_CONTENT, size); }

STDMETHODIMP ControlBase::GetContentExtent(LPSIZEL size) { return GetExtent(DVASPECT_CONTENT, size); }

}  // namespace ax
