// The toolkit choices of scanpanel.dll: the scan-range build's, with two
// mended. The schema folder key is read in the 32-bit registry view, where
// the system's other "Quellin system" settings live, so that the 64-bit build
// finds what the setup wrote. The description tooltips and the entry refresh
// do not first ask attribute 0x80000000, which the DTM refuses (a negative
// VT_I4), so the header's values and the tooltips are not lost.
#pragma once

#include <windows.h>

#include "ToolkitTraits.h"

namespace scanrange {

struct ScanPanelTraits : ScanRangeToolkitTraits {
    static constexpr REGSAM schemaKeyView = KEY_WOW64_32KEY;
    static constexpr bool tooltipsAskGateAttribute = false;
    static constexpr bool entryRefreshAsksIdentityAttribute = false;
};

}  // namespace scanrange
