// What every page class of modemdtm.dll shares: the COM object root, the page
// base and the page's own dispatch interface as bases, the interface map,
// Create, the registry entries and the map's header entries.
#pragma once

#include <windows.h>

#include <array>
#include <span>
#include <string>
#include <vector>

#include "CActXParInfo.h"
#include "DtmPage.h"
#include "activex/ControlBase.h"
#include "com/DispatchImpl.h"
#include "com/Module.h"
#include "com/ObjectRoot.h"

namespace com {
struct RegKey;
}

namespace page {

// A page class's registry names.
struct PageClassKeys {
    const CLSID* clsid;
    const wchar_t* description;
    const wchar_t* progId;  // version-independent; the versioned one adds ".1"
    // The version-independent ProgID is kept on re-registration.
    bool keepIndependentProgId = false;
};

// A dialog's size in pixels from dialog units.
SIZE DialogPixels(int width, int height);

// The registry entries of a page class: its ProgIDs and the control's CLSID key.
void PageRegistration(std::vector<com::RegKey>& keys, const std::wstring& modulePath, const PageClassKeys& names);

// The map entries of the page header (item 5027): 990 device, 991 device type.
CActXParInfo DeviceHeaderEntry();
CActXParInfo DeviceTypeHeaderEntry();
// A map of the header entries alone, then the end entry.
const CActXParInfo* HeaderOnlyMap();

// The bases of page class T, whose own dispatch interface is I; T names its
// registry entries in a static constexpr PageClassKeys kKeys.
template <class T, class I>
class PageClass : public com::ObjectRoot, public CDtmPage, public com::DispatchImpl<I, 2> {
public:
    static std::span<const com::InterfaceEntry> Interfaces() {
        static const auto map =
            ax::JoinInterfaces(ax::JoinInterfaces(ax::ControlInterfaces<T>(), PageInterfaces<T>()),
                               std::array<com::InterfaceEntry, 1>{com::Entry<T, I>()});
        return map;
    }
    static HRESULT Create(IUnknown* outer, REFIID iid, void** ppv) { return com::Object<T>::Create(outer, iid, ppv); }
    static void Registration(std::vector<com::RegKey>& keys, const std::wstring& modulePath) {
        PageRegistration(keys, modulePath, T::kKeys);
    }

protected:
    // The page on dialog dialogId of this module, width by height dialog units.
    PageClass(UINT dialogId, int width, int height, const PageSetup& setup)
        : CDtmPage(*T::kKeys.clsid, com::Module::Get().Instance(), dialogId, DialogPixels(width, height), setup) {}
    ~PageClass() override = default;
};

}  // namespace page
