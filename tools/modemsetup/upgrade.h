// The firmware upgrade of an old USB modem through its kernel-mode driver:
// the EEPROM loader is loaded into the modem, the boot image written and
// verified byte by byte, and the boot marker set last.
#pragma once

#include <windows.h>

#include <cstdint>
#include <string>

#include "model/upgrade_image.h"
#include "usb_kernel_io.h"

namespace setup {

class UpgradeUi {
public:
    enum class Question { Communication, Write, Read, Verify };
    enum class Notice { UnableToUpgrade, UpgradedAlready, UnexpectedEeprom, NotBootable };
    virtual ~UpgradeUi() = default;
    // True to try again, false to cancel.
    virtual bool AskRetry(Question question) = 0;
    virtual void Tell(Notice notice) = 0;
    virtual void Progress(bool verifying, std::size_t position, std::size_t length) = 0;
};

// A first-chip modem that still runs the old firmware (product 0x0030 and
// the driver's firmware state says so).
bool NeedsUpgrade(IUsbKernelIo& io, HANDLE device);

class ModemUpgrade {
public:
    ModemUpgrade(IUsbKernelIo& io, HANDLE device, const UpgradeImages& images, uint16_t vendorId, UpgradeUi& ui)
        : io_(io), device_(device), images_(images), vendorId_(vendorId), ui_(ui) {}

    // Reads the modem id, loads the EEPROM loader and checks the EEPROM;
    // false when the upgrade cannot go on (the user was told why).
    bool Prepare();
    // Writes, verifies and marks the image; true only when every byte was
    // verified and the boot marker is set.
    bool Run();
    uint16_t modemId() const { return modemId_; }

private:
    bool VendorRequest(uint8_t request, uint16_t value, uint16_t index, uint8_t* answer, uint32_t size);
    bool WriteByte(uint16_t address, uint8_t value);
    bool ReadByte(uint16_t address, uint8_t& value);
    bool VerifyByte(uint16_t address, uint8_t value);

    IUsbKernelIo& io_;
    HANDLE device_;
    const UpgradeImages& images_;
    uint16_t vendorId_;
    UpgradeUi& ui_;
    uint16_t modemId_ = 0;
};

}  // namespace setup
