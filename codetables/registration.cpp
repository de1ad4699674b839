// Registry keys of the viDuduTables class, below HKEY_CLASSES_ROOT:
//
//   Codetables.viDuduTables.1 = "viDuduTables Class"
//       CLSID = {clsid}
//   Codetables.viDuduTables = "viDuduTables Class"
//       CLSID = {clsid}
//       CurVer = "Codetables.viDuduTables.1"
//   NoRemove CLSID
//       ForceRemove {clsid} = "viDuduTables Class"
//           ProgID = "Codetables.viDuduTables.1"
//           VersionIndependentProgID = "Codetables.viDuduTables"
//           ForceRemove Programmable
//           InprocServer32 = <module path>, ThreadingModel = "Apartment"
//           TypeLib = {libid}
#include "com/Registrar.h"
#include "viDuduTables.h"

namespace {

using com::KeyMode;
using com::RegKey;

RegKey Key(std::wstring name, KeyMode mode, std::vector<com::RegValue> values, std::vector<RegKey> subkeys = {}) {
    return RegKey{std::move(name), mode, std::move(values), std::move(subkeys)};
}

RegKey Text(std::wstring name, std::wstring value) {
    return Key(std::move(name), KeyMode::Normal, {{L"", std::move(value)}});
}

}  // namespace

void CviDuduTables::Registration(std::vector<RegKey>& keys, const std::wstring& modulePath) {
    const std::wstring clsid = com::GuidText(CLSID_viDuduTables);
    const std::wstring description = L"viDuduTables Class";
    const std::wstring progId = L"Codetables.viDuduTables.1";
    const std::wstring indepProgId = L"Codetables.viDuduTables";

    keys.push_back(Key(progId, KeyMode::Normal, {{L"", description}}, {Text(L"CLSID", clsid)}));
    keys.push_back(Key(indepProgId, KeyMode::Normal, {{L"", description}},
                       {Text(L"CLSID", clsid), Text(L"CurVer", progId)}));
    keys.push_back(Key(L"CLSID", KeyMode::NoRemove, {},
                       {Key(clsid, KeyMode::ForceRemove, {{L"", description}},
                            {Text(L"ProgID", progId),
                             Text(L"VersionIndependentProgID", indepProgId),
                             Key(L"Programmable", KeyMode::ForceRemove, {}),
                             Key(L"InprocServer32", KeyMode::Normal,
                                 {{L"", modulePath}, {L"ThreadingModel", L"Apartment"}}),
                             Text(L"TypeLib", com::GuidText(LIBID_CODETABLESLib))})}));
}
