// Registration of modemdtm.dll: the catalogue change flag, the classes'
// keys, both type libraries and the DTM's FDT component categories.
#pragma once

#include <windows.h>

#include <string>

namespace modemdtm {

HRESULT RegisterModule();
HRESULT UnregisterModule();

// Writes a fresh GUID text to HKLM "SOFTWARE\FDT\DTMCatalogUpdates"
// ModificationFlag and "" to ModificationComment; false when it could not.
bool TouchCatalogue();

}  // namespace modemdtm
