// The driver interface library bound by the DTM for its modem tables:
// loaded by full path from one folder (the DTM's own), dependencies from
// that folder and the system folder only, never the current directory.
#pragma once

#include <windows.h>

#include <string>

#include "HartServices.h"
#include "modemlink.h"

namespace dtm {

class DriverLibrary : public ModemTables {
public:
    DriverLibrary() = default;
    ~DriverLibrary() override;
    DriverLibrary(const DriverLibrary&) = delete;
    DriverLibrary& operator=(const DriverLibrary&) = delete;

    // folder ends with a backslash; false with the reason in error.
    bool Load(const std::wstring& folder, std::wstring& error);
    bool Loaded() const { return module_ != nullptr; }

    int AttachedDevices(uint8_t code, ModemEntry& entry) override;
    int GetDriverConfiguration(uint8_t number, ModemEntry& entry) override;

    // The folder of the module that holds this code (the DTM's).
    static std::wstring OwnFolder();

private:
    HMODULE module_ = nullptr;
    viDUDU_AttachedDevices_fn attached_ = nullptr;
    viDUDU_GetDriverConfiguration_fn configuration_ = nullptr;
};

}  // namespace dtm
