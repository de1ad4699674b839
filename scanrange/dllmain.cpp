// scanpanel.dll: the module's class table.
#include "ScanRangeCtrl.h"
#include "com/Module.h"

// The table is static because the returned span only points at it; another control needs a row
// here.
std::span<const com::ClassEntry> com::ServerClasses() {
    static const ClassEntry classes[] = {
        {&CLSID_qxVktFdtScanRangeActiveX, &scanrange::CScanRangeCtrl::Create, &scanrange::CScanRangeCtrl::Registration},
    };
    return classes;
}
