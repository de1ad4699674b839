// The USB modem's EEPROM upgrade images: the carried loader, firmware
// records and descriptor block, checked for their form, and the boot image
// built from them.
#pragma once

#include <array>
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

namespace setup {

constexpr std::size_t kLoaderImageSize = 1380;  // 69 records
constexpr std::size_t kDescriptorBlockSize = 40;
constexpr std::size_t kFirmwareBufferSize = 8000;
constexpr uint8_t kMarkerWriting = 0xB1;
constexpr uint8_t kMarkerBootable = 0xB2;
constexpr uint16_t kOldFirmwareProductId = 0x0030;

// The firmware's code: load address and bytes.
struct FirmwareCode {
    uint16_t address = 0;
    std::vector<uint8_t> bytes;
};

struct UpgradeImages {
    std::vector<uint8_t> loader;  // sent whole to the kernel driver
    FirmwareCode code;
    std::array<uint8_t, kDescriptorBlockSize> descriptor{};
};

// Checks the three files' forms; nothing, with the reason, when one is not
// of its form (a loader of 69 records ending with the end record, firmware
// records of at most 16 bytes inside the 8000-byte buffer ending with the
// end record, a 40-byte descriptor block).
std::optional<UpgradeImages> ReadUpgradeImages(const std::vector<uint8_t>& loader, const std::vector<uint8_t>& firmware,
                                               const std::vector<uint8_t>& descriptor, std::string* why = nullptr);

// The firmware records' code (data records up to the end record).
std::optional<FirmwareCode> BuildFirmwareImage(const std::vector<uint8_t>& records, std::string* why = nullptr);

// The EEPROM boot image: marker 0xB1, vendor and product id, the code, the
// descriptor block with the modem id and the closing record; L + 60 bytes.
std::vector<uint8_t> BuildEepromImage(const FirmwareCode& code, const std::array<uint8_t, kDescriptorBlockSize>& descriptor,
                                      uint16_t vendorId, uint16_t modemId);

}  // namespace setup
