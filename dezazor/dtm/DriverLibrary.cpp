/*
 * Reads modem entries through the loaded driver binding, returning -1 where the binding lacks the
 * function and otherwise the driver's own status.
 */
#include "DriverLibrary.h"

namespace dtm {

namespace {

int Convert(HartDrvStatus status, const HartDeviceEntry& raw, ModemEntry& entry) {
    // On a non-zero status the caller's entry keeps its old contents.
    if (status == 0) {
        entry.kind = raw.kind;
        entry.id = raw.id;
    }
    return status;
}

}  // namespace

int DriverTables::AttachedDevices(uint8_t code, ModemEntry& entry) {
    if (binding_.AttachedDevices == nullptr) return -1;
    HartDeviceEntry raw{};
    return Convert(binding_.AttachedDevices(code, &raw), raw, entry);
}

int DriverTables::GetDriverConfiguration(uint8_t number, ModemEntry& entry) {
    if (binding_.GetDriverConfiguration == nullptr) return -1;
    HartDeviceEntry raw{};
    return Convert(binding_.GetDriverConfiguration(number, &raw), raw, entry);
}

}  // namespace dtm
