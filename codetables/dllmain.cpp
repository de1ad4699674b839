// codetables.dll: the module's class table.
#include "com/Module.h"
#include "viDuduTables.h"

std::span<const com::ClassEntry> com::ServerClasses() {
    // Static, because the returned span only points at the array and is used after the return.
    static const ClassEntry classes[] = {
        {&CLSID_viDuduTables, &CviDuduTables::Create, &CviDuduTables::Registration},
    };
    return classes;
}
