/*
 * Describes the viDuduTables class, with its names, type library and key modes, and lets
 * AddClassKeys append the registry keys to the caller's list.
 */
#include "com/Registrar.h"
#include "viDuduTables.h"

void CviDuduTables::Registration(std::vector<com::RegKey>& keys, const std::wstring& modulePath) {
    com::ClassKeys cls{CLSID_viDuduTables, L"viDuduTables Class", L"Codetables.viDuduTables.1",
                       L"Codetables.viDuduTables", LIBID_CODETABLESLib};
    cls.progIdMode = com::KeyMode::Normal;
    cls.programmableMode = com::KeyMode::ForceRemove;
    com::AddClassKeys(keys, cls, modulePath);
}
