// Test stand-ins for the outside controls of a page dialog (hosted by
// atl.dll from the dialog resource): each records the calls it gets.
#pragma once

#include <windows.h>

#include <string>
#include <vector>

#include "activex/ControlBase.h"
#include "com/DispatchImpl.h"
#include "com/ObjectRoot.h"
#include "outside_controls.h"

namespace pagetest {

inline constexpr int kOutsideTypeLib = 3;  // the test program's type library resource

// Every call of the stand-ins, in order: "display ShowValue 990 HART", "footer SetState 6 2", ...
std::vector<std::wstring>& OutsideCalls();

template <class T, class I>
class FakeControl : public com::ObjectRoot, public ax::ControlBase, public com::DispatchImpl<I, kOutsideTypeLib> {
public:
    // Built at the first call, one map per T. It has to be static because the returned span only
    // points into it. The second added entry answers IDispatch by way of I.
    static std::span<const com::InterfaceEntry> Interfaces() {
        static const auto map = ax::JoinInterfaces(
            ax::ControlInterfaces<T>(),
            std::array<com::InterfaceEntry, 2>{com::Entry<T, I>(), com::Entry<T, IDispatch, I>()});
        return map;
    }

protected:
    explicit FakeControl(const CLSID& clsid) : ControlBase(clsid, SIZE{100, 20}) {}
    // A plain STATIC child is enough, as the tests look at the calls and not at drawing. The base
    // adopts the window before the handle is returned.
    HWND CreateControlWindow(HWND parent, const RECT& r) override {
        HWND w = CreateWindowExW(0, L"STATIC", L"", WS_CHILD | WS_VISIBLE, r.left, r.top, r.right - r.left,
                                 r.bottom - r.top, parent, nullptr, GetModuleHandleW(nullptr), nullptr);
        AdoptWindow(w);
        return w;
    }
    void Log(const std::wstring& text) { OutsideCalls().push_back(text); }
};

class FakeDisplay : public FakeControl<FakeDisplay, ITestParameterDisplay> {
public:
    static HRESULT Create(IUnknown* outer, REFIID iid, void** ppv);
    STDMETHODIMP SetParameterHandler(IUnknown* handler, VARIANT_BOOL* ok) override;
    STDMETHODIMP BindParameter(long id, BSTR name, BSTR format, VARIANT_BOOL* ok) override;
    STDMETHODIMP ShowValue(long id, VARIANT value) override;
    STDMETHODIMP SetValueState(long id, long state) override;
    STDMETHODIMP GetValue(long id, VARIANT* value) override;
    STDMETHODIMP SetOwner(long controlId, IUnknown* page, VARIANT_BOOL* ok) override;
    STDMETHODIMP HasInvalidValue(long what, VARIANT id, VARIANT_BOOL* invalid) override;
    STDMETHODIMP Unbind(long what) override;

protected:
    // Protected, so an object comes from Create, where com::Object derives from this class and can
    // reach the constructor.
    FakeDisplay();

private:
    // Text of the last ShowValue, whichever parameter id it was for.
    std::wstring shown_;
};

class FakeFooter : public FakeControl<FakeFooter, ITestFooter> {
public:
    static HRESULT Create(IUnknown* outer, REFIID iid, void** ppv);
    STDMETHODIMP SetState(long item, long value) override;
    STDMETHODIMP ShowOption1(long bits) override;
    STDMETHODIMP ShowOption2(long bits) override;
    STDMETHODIMP ShowOption3(long bits) override;
    STDMETHODIMP Translate(IUnknown* translation, VARIANT* unused) override;

protected:
    FakeFooter();
};

// Its ShowValue shares the display's method name but takes a single text and belongs to another
// interface. With it the tests show that a matching name alone does not make a control a display.
class FakeOtherShape : public FakeControl<FakeOtherShape, ITestOtherShape> {
public:
    static HRESULT Create(IUnknown* outer, REFIID iid, void** ppv);
    STDMETHODIMP ShowValue(BSTR text) override;

protected:
    FakeOtherShape();
};

}  // namespace pagetest
