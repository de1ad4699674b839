// One parameter of a page's cyclic refresh: its id and period in ms.
#pragma once

#include <vector>

#include "CqxVAPacker.h"

struct SParamUpdateInfo : CqxVARecord<SParamUpdateInfo> {
    SParamUpdateInfo() = default;
    SParamUpdateInfo(ULONG id, ULONG period) : paramId(id), refreshPeriod(period) {}

    bool Exchange() override { return ExchangeUI4(paramId) && ExchangeUI4(refreshPeriod); }

    ULONG paramId = 0;
    ULONG refreshPeriod = 0;
};

using SParamUpdateInfoList = std::vector<SParamUpdateInfo>;

// The list as one VT_ARRAY|VT_VARIANT with one packed record per entry.
HRESULT PackParamUpdateInfoList(SParamUpdateInfoList list, VARIANT* out);
// Entries read before a bad element stay in the list (each one complete).
HRESULT UnpackParamUpdateInfoList(SParamUpdateInfoList& list, VARIANT v);
