// Building modem objects from the configuration and from descriptor texts.
#pragma once

#include <cstdint>
#include <memory>

#include "CDevice.h"

// The modem configured under deviceNumber, unopened; null when nothing
// usable is configured there.
std::unique_ptr<CDevice> CreateConfiguredDevice(uint8_t deviceNumber);

// The modem a descriptor text names, unopened, for index deviceIndex; null
// with *status set when the text is not accepted or the modem not found.
std::unique_ptr<CDevice> CreateDescribedDevice(const char* name, uint8_t deviceIndex, HartDrvStatus* status);
