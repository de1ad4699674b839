// A first-chip USB modem with its old boot EEPROM behind the kernel-mode
// driver (device "\\.\_viDUDU_USB0"), for the configuration program's
// upgrade: the device descriptor, the firmware state, the modem id and,
// once an EEPROM loader is loaded, the loader's EEPROM write and read
// requests. Faults can be injected.
#pragma once

#include <windows.h>

#include <cstdint>
#include <mutex>
#include <vector>

#include "../../driver/device/usb_kernel_io.h"

namespace sim {

struct EepromModemConfig {
    uint16_t vendorId = 0x08CC;
    uint16_t productId = 0x0030;
    bool oldFirmware = true;
    uint16_t id = 0x1234;
    bool upgradedSincePlugged = false;  // the loader then answers 0x08B2 to the id request
};

class EepromModemSim : public IUsbKernelIo {
public:
    static constexpr std::size_t kEepromSize = 8192;
    explicit EepromModemSim(EepromModemConfig cfg = {});

    HANDLE Open(const char* deviceName) override;
    bool Control(HANDLE device, uint32_t code, const void* in, uint32_t inLength, void* out, uint32_t outLength,
                 uint32_t* returned) override;
    void Close(HANDLE device) override;

    // Faults: the next n vendor requests fail; the next n EEPROM writes or
    // reads answer a bad status; writes to `stuckAddress` do not stick.
    int failRequests = 0;
    int failWrites = 0;
    int failReads = 0;
    int stuckAddress = -1;

    std::vector<uint8_t> eeprom;
    struct Write {
        uint16_t address;
        uint8_t value;
    };
    std::vector<Write> writes;     // every accepted EEPROM write in order
    int readsAfterLastWrite = 0;   // EEPROM reads since the last write
    bool loaderLoaded = false;
    std::vector<uint8_t> downloaded;

private:
    EepromModemConfig cfg_;
    bool open_ = false;
};

}  // namespace sim
