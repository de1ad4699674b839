#include "configuration.h"

// No transport is registered with the configuration yet: nothing configured
// can be opened and no descriptor text is accepted.
std::unique_ptr<CDevice> CreateConfiguredDevice(uint8_t) { return nullptr; }

std::unique_ptr<CDevice> CreateDescribedDevice(const char*, uint8_t, HartDrvStatus* status) {
    *status = HART_INVALID_PARAMETER;
    return nullptr;
}
