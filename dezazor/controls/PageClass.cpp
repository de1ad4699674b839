#include "PageClass.h"

#include "com/Registrar.h"
#include "viDUDU_DEZAZOR.h"

namespace page {

namespace {
constexpr LONG kNoColours = static_cast<LONG>(0x80000000);
constexpr LONG kHeaderItem = 5027;
}  // namespace

SIZE DialogPixels(int width, int height) {
    const LONG units = GetDialogBaseUnits();
    return SIZE{MulDiv(width, LOWORD(units), 4), MulDiv(height, HIWORD(units), 8)};
}

void PageRegistration(std::vector<com::RegKey>& keys, const std::wstring& modulePath, const PageClassKeys& names) {
    const std::wstring progId = names.progId;
    com::ClassKeys cls{*names.clsid, names.description, progId + L".1", progId, LIBID_viDUDU_DEZAZORLib};
    if (names.keepIndependentProgId) cls.indepProgIdMode = com::KeyMode::Normal;
    cls.programmableMode = com::KeyMode::ForceRemove;
    cls.control = com::ControlKeys{com::KeyMode::ForceRemove, L"103", L"1.0"};
    com::AddClassKeys(keys, cls, modulePath);
}

CActXParInfo DeviceHeaderEntry() {
    return CActXParInfo(990, "Device", 0, kHeaderItem, "%s", 0x71, kNoColours, nullptr, nullptr, 0, -1, 0, 0);
}

CActXParInfo DeviceTypeHeaderEntry() {
    return CActXParInfo(991, "DeviceType", 0, kHeaderItem, "%s", 0x71, kNoColours, nullptr, nullptr, 0, -1, 0, 0);
}

namespace {

// Page maps are made when the module is loaded: a function-local static would
// be made under the runtime's once-lock on the first caller's thread, which
// leaves that thread (the host's) a runtime record that outlives the module.
const CActXParInfo kHeaderOnlyMap[] = {DeviceHeaderEntry(), DeviceTypeHeaderEntry(), CActXParInfo()};

}  // namespace

const CActXParInfo* HeaderOnlyMap() { return kHeaderOnlyMap; }

}  // namespace page
