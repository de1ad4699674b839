// The driver library's modem tables as the DTM's HART services read them,
// over a binding that the caller has loaded (DriverLibraryBinding).
#pragma once

#include "DriverLibraryBinding.h"
#include "HartServices.h"

namespace dtm {

class DriverTables : public ModemTables {
public:
    explicit DriverTables(DriverLibraryBinding& binding) : binding_(binding) {}

    int AttachedDevices(uint8_t code, ModemEntry& entry) override;
    int GetDriverConfiguration(uint8_t number, ModemEntry& entry) override;

private:
    DriverLibraryBinding& binding_;
};

}  // namespace dtm
