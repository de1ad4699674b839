// modemlink.dll bound at run time from the program's folder or the system
// folder: the five entry points the scan needs, and the configuration read
// when the library has it.
#pragma once

#include <windows.h>

#include "modemlink.h"

namespace probe {

class ModemLibrary {
public:
    ModemLibrary() = default;
    ~ModemLibrary() { Free(); }
    ModemLibrary(const ModemLibrary&) = delete;
    ModemLibrary& operator=(const ModemLibrary&) = delete;

    bool Load();
    // All five required entry points; GetDriverConfiguration is optional.
    bool Bind();
    void Free();
    bool loaded() const { return module_ != nullptr; }

    viDUDU_DeviceInit_fn DeviceInit = nullptr;
    viDUDU_SetParam_fn SetParam = nullptr;
    viDUDU_Send_fn Send = nullptr;
    viDUDU_Receive_fn Receive = nullptr;
    viDUDU_CloseDevice_fn CloseDevice = nullptr;
    viDUDU_GetDriverConfiguration_fn GetDriverConfiguration = nullptr;

private:
    HMODULE module_ = nullptr;
};

}  // namespace probe
