// A window-based ActiveX control of the project's own, in place of ATL's
// control classes: the OLE interfaces a container such as atl.dll's host
// needs to embed, activate in place, size, draw and quick-activate a control
// that owns one child window.
//
// The most derived class puts com::ObjectRoot first among its bases, then
// ControlBase, and lists ControlInterfaces<T>() in its interface map.
#pragma once

#include <windows.h>
#include <ole2.h>
#include <ocidl.h>
#include <olectl.h>

#include <array>
#include <span>

#include "../com/ComPtr.h"
#include "../com/ObjectRoot.h"

namespace ax {

class ControlBase : public IOleObject,
                    public IOleInPlaceObject,
                    public IOleInPlaceActiveObject,
                    public IOleControl,
                    public IViewObject2,
                    public IPersistStreamInit,
                    public IQuickActivate {
public:
    // The control's window; null before in-place activation.
    HWND Window() const { return window_; }
    // The object's identity (its controlling unknown), without a reference.
    IUnknown* Identity();

    // IOleObject
    STDMETHODIMP SetClientSite(IOleClientSite* site) override;
    STDMETHODIMP GetClientSite(IOleClientSite** site) override;
    STDMETHODIMP SetHostNames(LPCOLESTR, LPCOLESTR) override { return S_OK; }
    STDMETHODIMP Close(DWORD saveOption) override;
    STDMETHODIMP SetMoniker(DWORD, IMoniker*) override { return E_NOTIMPL; }
    STDMETHODIMP GetMoniker(DWORD, DWORD, IMoniker** moniker) override;
    STDMETHODIMP InitFromData(IDataObject*, BOOL, DWORD) override { return E_NOTIMPL; }
    STDMETHODIMP GetClipboardData(DWORD, IDataObject** data) override;
    STDMETHODIMP DoVerb(LONG verb, LPMSG msg, IOleClientSite* site, LONG index, HWND parent,
                        LPCRECT position) override;
    STDMETHODIMP EnumVerbs(IEnumOLEVERB** verbs) override;
    STDMETHODIMP Update() override { return S_OK; }
    STDMETHODIMP IsUpToDate() override { return S_OK; }
    STDMETHODIMP GetUserClassID(CLSID* clsid) override;
    STDMETHODIMP GetUserType(DWORD form, LPOLESTR* type) override;
    STDMETHODIMP SetExtent(DWORD aspect, SIZEL* size) override;
    STDMETHODIMP GetExtent(DWORD aspect, SIZEL* size) override;
    STDMETHODIMP Advise(IAdviseSink* sink, DWORD* cookie) override;
    STDMETHODIMP Unadvise(DWORD cookie) override;
    STDMETHODIMP EnumAdvise(IEnumSTATDATA** advise) override;
    STDMETHODIMP GetMiscStatus(DWORD aspect, DWORD* status) override;
    STDMETHODIMP SetColorScheme(LOGPALETTE*) override { return E_NOTIMPL; }

    // IOleWindow, IOleInPlaceObject
    STDMETHODIMP GetWindow(HWND* window) override;
    STDMETHODIMP ContextSensitiveHelp(BOOL) override { return E_NOTIMPL; }
    STDMETHODIMP InPlaceDeactivate() override;
    STDMETHODIMP UIDeactivate() override;
    STDMETHODIMP SetObjectRects(LPCRECT position, LPCRECT clip) override;
    STDMETHODIMP ReactivateAndUndo() override { return E_NOTIMPL; }

    // IOleInPlaceActiveObject
    STDMETHODIMP TranslateAccelerator(LPMSG msg) override;
    STDMETHODIMP OnFrameWindowActivate(BOOL) override { return S_OK; }
    STDMETHODIMP OnDocWindowActivate(BOOL) override { return S_OK; }
    STDMETHODIMP ResizeBorder(LPCRECT, IOleInPlaceUIWindow*, BOOL) override { return S_OK; }
    STDMETHODIMP EnableModeless(BOOL) override { return S_OK; }

    // IOleControl
    STDMETHODIMP GetControlInfo(CONTROLINFO* info) override;
    STDMETHODIMP OnMnemonic(MSG*) override { return E_NOTIMPL; }
    STDMETHODIMP OnAmbientPropertyChange(DISPID) override { return S_OK; }
    STDMETHODIMP FreezeEvents(BOOL) override { return S_OK; }

    // IViewObject, IViewObject2
    STDMETHODIMP Draw(DWORD aspect, LONG index, void* aspectInfo, DVTARGETDEVICE* device, HDC targetDc, HDC dc,
                      LPCRECTL bounds, LPCRECTL windowBounds, BOOL(STDMETHODCALLTYPE* cont)(ULONG_PTR),
                      ULONG_PTR contArg) override;
    STDMETHODIMP GetColorSet(DWORD, LONG, void*, DVTARGETDEVICE*, HDC, LOGPALETTE** colors) override;
    STDMETHODIMP Freeze(DWORD, LONG, void*, DWORD*) override { return E_NOTIMPL; }
    STDMETHODIMP Unfreeze(DWORD) override { return E_NOTIMPL; }
    STDMETHODIMP SetAdvise(DWORD aspects, DWORD flags, IAdviseSink* sink) override;
    STDMETHODIMP GetAdvise(DWORD* aspects, DWORD* flags, IAdviseSink** sink) override;
    STDMETHODIMP GetExtent(DWORD aspect, LONG index, DVTARGETDEVICE* device, LPSIZEL size) override;

    // IPersist, IPersistStreamInit: the controls keep no persistent properties.
    STDMETHODIMP GetClassID(CLSID* clsid) override;
    STDMETHODIMP IsDirty() override { return S_FALSE; }
    STDMETHODIMP Load(LPSTREAM) override { return S_OK; }
    STDMETHODIMP Save(LPSTREAM, BOOL) override { return S_OK; }
    STDMETHODIMP GetSizeMax(ULARGE_INTEGER* size) override;
    STDMETHODIMP InitNew() override { return S_OK; }

    // IQuickActivate
    STDMETHODIMP QuickActivate(QACONTAINER* container, QACONTROL* control) override;
    STDMETHODIMP SetContentExtent(LPSIZEL size) override;
    STDMETHODIMP GetContentExtent(LPSIZEL size) override;

protected:
    ControlBase(const CLSID& clsid, SIZE pixels);
    virtual ~ControlBase();
    ControlBase(const ControlBase&) = delete;
    ControlBase& operator=(const ControlBase&) = delete;

    // Makes the control's child window inside parent at position; null on failure.
    virtual HWND CreateControlWindow(HWND parent, const RECT& position) = 0;
    // Keyboard and mouse messages the container offers before dispatching them.
    virtual HRESULT PreTranslateAccelerator(MSG*) { return S_FALSE; }
    // Drawing for a container that draws the control itself.
    virtual void DrawContent(HDC dc, const RECT& bounds);

    IOleClientSite* ClientSite() const { return site_.get(); }
    // The container's ambient user mode; false when it cannot be read.
    bool ReadAmbientUserMode(bool* userMode) const;
    // The window made by CreateControlWindow, known from its first message on.
    void AdoptWindow(HWND window) {
        if (window_ == nullptr) window_ = window;
    }
    // The window was destroyed by its parent.
    void ForgetWindow() { window_ = nullptr; }
    HRESULT ActivateInPlace(LONG verb, HWND parent, LPCRECT position);
    void DestroyControlWindow();

private:
    CLSID clsid_;
    SIZEL extent_{};  // HIMETRIC
    HWND window_ = nullptr;
    bool inPlace_ = false;
    bool uiActive_ = false;
    com::ComPtr<IOleClientSite> site_;
    com::ComPtr<IOleInPlaceSite> inPlaceSite_;
    com::ComPtr<IOleInPlaceFrame> frame_;
    com::ComPtr<IOleInPlaceUIWindow> document_;
    com::ComPtr<IOleAdviseHolder> adviseHolder_;
    com::ComPtr<IAdviseSink> viewSink_;
    DWORD viewAspects_ = 0;
    DWORD viewFlags_ = 0;
};

// The interface map rows of the control base for the most derived class T.
template <class T>
constexpr std::array<com::InterfaceEntry, 10> ControlInterfaces() {
    return {
        com::Entry<T, IOleObject>(),
        com::Entry<T, IOleWindow, IOleInPlaceObject>(),
        com::Entry<T, IOleInPlaceObject>(),
        com::Entry<T, IOleInPlaceActiveObject>(),
        com::Entry<T, IOleControl>(),
        com::Entry<T, IViewObject, IViewObject2>(),
        com::Entry<T, IViewObject2>(),
        com::Entry<T, IPersist, IPersistStreamInit>(),
        com::Entry<T, IPersistStreamInit>(),
        com::Entry<T, IQuickActivate>(),
    };
}

// Two map parts joined into one array.
template <size_t N, size_t M>
constexpr std::array<com::InterfaceEntry, N + M> JoinInterfaces(const std::array<com::InterfaceEntry, N>& a,
                                                                const std::array<com::InterfaceEntry, M>& b) {
    std::array<com::InterfaceEntry, N + M> out{};
    for (size_t i = 0; i < N; ++i) out[i] = a[i];
    for (size_t i = 0; i < M; ++i) out[N + i] = b[i];
    return out;
}

}  // namespace ax
