#include "ChannelConfigCtrl.h"

#include "com/Module.h"
#include "com/Registrar.h"

namespace page {

namespace {

// The dialog's size in pixels, from dialog units at the system's base units.
SIZE DialogPixels() {
    RECT r{0, 0, 299, 160};
    const LONG units = GetDialogBaseUnits();
    r.right = MulDiv(r.right, LOWORD(units), 4);
    r.bottom = MulDiv(r.bottom, HIWORD(units), 8);
    return SIZE{r.right, r.bottom};
}

}  // namespace

CChannelConfigCtrl::CChannelConfigCtrl()
    : CDtmPage(CLSID_ChannelConfigCtrl, com::Module::Get().Instance(), kChannelConfigDialog, DialogPixels()) {}

std::span<const com::InterfaceEntry> CChannelConfigCtrl::Interfaces() {
    static const auto map = ax::JoinInterfaces(
        ax::JoinInterfaces(ax::ControlInterfaces<CChannelConfigCtrl>(), PageInterfaces<CChannelConfigCtrl>()),
        std::array<com::InterfaceEntry, 1>{com::Entry<CChannelConfigCtrl, IChannelConfigCtrl>()});
    return map;
}

HRESULT CChannelConfigCtrl::Create(IUnknown* outer, REFIID iid, void** ppv) {
    return com::Object<CChannelConfigCtrl>::Create(outer, iid, ppv);
}

void CChannelConfigCtrl::Registration(std::vector<com::RegKey>& keys, const std::wstring& modulePath) {
    using com::KeyMode;
    using com::RegKey;
    const std::wstring clsid = com::GuidText(CLSID_ChannelConfigCtrl);
    const std::wstring description = L"Channel Configuration";
    const std::wstring progId = L"qxFDT.viDuduDiviDEDu2_ChannelConfig.1";
    const std::wstring indepProgId = L"qxFDT.viDuduDiviDEDu2_ChannelConfig";
    auto text = [](std::wstring name, std::wstring value) {
        return RegKey{std::move(name), KeyMode::Normal, {{L"", std::move(value)}}, {}};
    };
    keys.push_back(RegKey{progId, KeyMode::ForceRemove, {{L"", description}}, {text(L"CLSID", clsid)}});
    keys.push_back(RegKey{indepProgId, KeyMode::ForceRemove, {{L"", description}},
                          {text(L"CLSID", clsid), text(L"CurVer", progId)}});
    keys.push_back(RegKey{
        L"CLSID", KeyMode::NoRemove, {},
        {RegKey{clsid, KeyMode::ForceRemove, {{L"", description}},
                {text(L"ProgID", progId), text(L"VersionIndependentProgID", indepProgId),
                 RegKey{L"Programmable", KeyMode::ForceRemove, {}, {}},
                 RegKey{L"InprocServer32", KeyMode::Normal, {{L"", modulePath}, {L"ThreadingModel", L"Apartment"}}, {}},
                 RegKey{L"Control", KeyMode::ForceRemove, {}, {}}, RegKey{L"Insertable", KeyMode::ForceRemove, {}, {}},
                 RegKey{L"ToolboxBitmap32", KeyMode::ForceRemove, {{L"", modulePath + L", 103"}}, {}},
                 RegKey{L"MiscStatus", KeyMode::Normal, {{L"", L"0"}}, {text(L"1", L"131473")}},
                 text(L"TypeLib", com::GuidText(LIBID_viDUDU_DEZAZORLib)), text(L"Version", L"1.0")}}}});
}

}  // namespace page
