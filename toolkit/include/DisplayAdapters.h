// Adapters for the outside controls a page hosts (parameter display and
// header controls, the footer control): their interfaces are found in the
// control's own type information, and every method is checked there (name or
// place, parameter count and types) before it is called through that type
// information. A control whose type information does not fit gets no adapter,
// and the page works without it.
#pragma once

#include <windows.h>
#include <oleauto.h>

#include <memory>
#include <span>

#include "../../platform/com/ComPtr.h"
#include "PageParameters.h"

namespace qxpage {

// {D72D37EA-C244-4045-A3C8-E847B980845A}
inline constexpr IID kDisplayControlIid = {0xD72D37EA, 0xC244, 0x4045, {0xA3, 0xC8, 0xE8, 0x47, 0xB9, 0x80, 0x84, 0x5A}};
// {36E19C13-A38D-4717-8C9E-CD327CEBCC78}
inline constexpr IID kFooterControlIid = {0x36E19C13, 0xA38D, 0x4717, {0x8C, 0x9E, 0xCD, 0x32, 0x7C, 0xEB, 0xCC, 0x78}};

// A parameter's kind as a method description gives it.
enum class ArgKind { Long, Text, Variant, Object, OutBool, OutVariant };

// One interface of a control, described by the control's type information.
class CheckedInterface {
public:
    // Finds iid among the control's type information (its class information,
    // else the type information of its IDispatch) and the control's own
    // pointer for it; false when either is missing.
    bool Bind(IUnknown* control, const IID& iid);
    // The member id of the method with that name and exactly these parameters.
    bool FindByName(const wchar_t* name, std::span<const ArgKind> args, MEMBERID* id) const;
    // The member id of the interface's own method at that place (0 first).
    bool FindAt(UINT place, std::span<const ArgKind> args, MEMBERID* id) const;
    // Calls a method with its arguments in declared order.
    HRESULT Call(MEMBERID id, std::span<VARIANT> args) const;
    IUnknown* Object() const { return object_.get(); }

private:
    bool Fits(const FUNCDESC& f, std::span<const ArgKind> args) const;

    com::ComPtr<IUnknown> object_;
    com::ComPtr<ITypeInfo> info_;
};

// The parameter display control (also the header control) behind the
// DisplayControl of the parameter map; null when the control does not fit.
std::shared_ptr<DisplayControl> MakeDisplayControlAdapter(IUnknown* control);

// The footer control: its state method, three option switches and its
// translation method, taken as the first five methods of its interface.
class FooterAdapter {
public:
    static std::unique_ptr<FooterAdapter> Make(IUnknown* control);
    HRESULT SetState(LONG item, LONG value);
    // which: 0, 1, 2 for the options 0x100, 0x200, 0x400; the masked bits.
    HRESULT Switch(int which, LONG bits);
    HRESULT Translate(IUnknown* translation);

private:
    CheckedInterface itf_;
    MEMBERID state_ = 0, switches_[3] = {}, translate_ = 0;
};

}  // namespace qxpage
