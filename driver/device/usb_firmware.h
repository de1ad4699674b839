// The USB modem's firmware images, which the transports load into the modem
// on every open.
#pragma once

#include <cstdint>
#include <vector>

// REG_SZ under kSettingsKey: the folder of the images; without it the folder
// of this library's module.
constexpr char kUsbFirmwareFolderValue[] = "UsbFirmwareFolder";
constexpr char kFirstChipImage[] = "viDUDU_USB.fw";
constexpr char kSecondChipImage[] = "viDUDU2USB.fw";

// The image of a chip generation from the configured folder.
bool LoadUsbFirmwareImage(bool secondChip, std::vector<uint8_t>& image);
