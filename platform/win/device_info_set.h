// Owner of a SetupAPI device information set.
#pragma once

#include <windows.h>
#include <setupapi.h>

#include "handles.h"

namespace win {

namespace closer {
struct DeviceInfoList {
    void operator()(HDEVINFO set) const { SetupDiDestroyDeviceInfoList(set); }
};
}  // namespace closer

// A device information set (INVALID_HANDLE_VALUE when none).
using DeviceInfoSet = Owner<HDEVINFO, closer::DeviceInfoList>;

}  // namespace win
