/*
 * Decides whether a modem needs new firmware and rewrites its EEPROM one byte at a time through
 * vendor requests to the kernel driver. Prepare must succeed before Run: it reads the modem id
 * that goes into the image and downloads the loader that serves the EEPROM requests. Run then
 * writes the image, verifies it and sets the bootable marker last. Faults in the byte helpers
 * become questions to the UI, and a declined one ends the whole upgrade.
 */
#include "upgrade.h"

#include <vector>

#include "protocol/usb_modem.h"

namespace setup {

namespace {
constexpr uint8_t kEepromWrite = 0xD1;  // the loader's requests
constexpr uint8_t kEepromRead = 0xD2;
constexpr uint8_t kEepromOk = 8;
constexpr uint16_t kUpgradedAnswer = 0x08B2;
}  // namespace

// A failed or short answer counts as no upgrade needed. Bytes 10 and 11 hold the product id, low
// byte first, hence the minimum of 12 bytes; the state flag is byte 3, hence 4.
bool NeedsUpgrade(IUsbKernelIo& io, HANDLE device) {
    uint8_t descriptor[usb::kDeviceDescriptorSize] = {};
    uint32_t got = 0;
    if (!io.Control(device, usb::IOCTL_VKTUSB_GET_DEVICE_DESCRIPTOR, nullptr, 0, descriptor, sizeof descriptor, &got) ||
        got < 12)
        return false;
    if ((descriptor[10] | (descriptor[11] << 8)) != kOldFirmwareProductId) return false;
    uint8_t state[9] = {};
    got = 0;
    if (!io.Control(device, usb::IOCTL_VKTUSB_GET_FIRMWARE_STATE, nullptr, 0, state, sizeof state, &got) || got < 4)
        return false;
    return state[3] != 0;
}

bool ModemUpgrade::VendorRequest(uint8_t request, uint16_t value, uint16_t index, uint8_t* answer, uint32_t size) {
    usb::VendorRequestBlock block;
    block.request = request;
    block.value = value;
    block.index = index;
    const std::vector<uint8_t> in = usb::EncodeVendorRequestBlock(block, sizeof(void*));
    // An answer of the wrong length is treated like a failed call. A retry sends the same encoded
    // block again.
    for (;;) {
        uint32_t got = 0;
        if (io_.Control(device_, usb::IOCTL_VKTUSB_VENDOR_REQUEST, in.data(), static_cast<uint32_t>(in.size()), answer,
                        size, &got) &&
            got == size)
            return true;
        if (!ui_.AskRetry(UpgradeUi::Question::Communication)) return false;
    }
}

bool ModemUpgrade::WriteByte(uint16_t address, uint8_t value) {
    for (;;) {
        uint8_t status = 0;
        if (!VendorRequest(kEepromWrite, value, address, &status, 1)) return false;
        // The request itself got through here; this status tells whether the byte was stored.
        // Transport faults were already asked about in VendorRequest.
        if (status == kEepromOk) return true;
        if (!ui_.AskRetry(UpgradeUi::Question::Write)) return false;
    }
}

bool ModemUpgrade::ReadByte(uint16_t address, uint8_t& value) {
    for (;;) {
        uint8_t answer[2] = {};
        if (!VendorRequest(kEepromRead, 0, address, answer, 2)) return false;
        // The answer is the data byte followed by the status. value stays unchanged unless the
        // status is good.
        if (answer[1] == kEepromOk) {
            value = answer[0];
            return true;
        }
        if (!ui_.AskRetry(UpgradeUi::Question::Read)) return false;
    }
}

bool ModemUpgrade::VerifyByte(uint16_t address, uint8_t value) {
    for (;;) {
        uint8_t read = 0;
        if (!ReadByte(address, read)) return false;
        if (read == value) return true;
        if (!ui_.AskRetry(UpgradeUi::Question::Verify)) return false;
        // Retry means writing the byte again before the next read, not just reading it once more.
        if (!WriteByte(address, value)) return false;
    }
}

bool ModemUpgrade::Prepare() {
    uint8_t id[2] = {};
    uint32_t got = 0;
    usb::VendorRequestBlock block;
    block.request = usb::VR_READ_ID;
    const std::vector<uint8_t> in = usb::EncodeVendorRequestBlock(block, sizeof(void*));
    if (!io_.Control(device_, usb::IOCTL_VKTUSB_VENDOR_REQUEST, in.data(), static_cast<uint32_t>(in.size()), id, 2,
                     &got) ||
        got != 2) {
        ui_.Tell(UpgradeUi::Notice::UnableToUpgrade);
        return false;
    }
    modemId_ = static_cast<uint16_t>(id[0] | (id[1] << 8));
    // An id answer of 0xB2, 0x08 combines to 0x08B2, which stands for a finished upgrade and not
    // for a usable id.
    if (modemId_ == kUpgradedAnswer) {
        ui_.Tell(UpgradeUi::Notice::UpgradedAlready);
        return false;
    }
    if (!io_.Control(device_, usb::IOCTL_VKTUSB_DOWNLOAD_FIRMWARE, images_.loader.data(),
                     static_cast<uint32_t>(images_.loader.size()), nullptr, 0, &got)) {
        ui_.Tell(UpgradeUi::Notice::UnableToUpgrade);
        return false;
    }
    uint8_t first = 0, second = 0;
    // This has to follow the download, because the loader answers the read request.
    if (!ReadByte(5, first) || !ReadByte(5, second)) return false;
    if (first >= 2 && second == kMarkerBootable) {
        ui_.Tell(UpgradeUi::Notice::UnexpectedEeprom);
        return false;
    }
    return true;
}

bool ModemUpgrade::Run() {
    const std::vector<uint8_t> image = BuildEepromImage(images_.code, images_.descriptor, vendorId_, modemId_);
    bool written = false;
    auto fail = [&] {
        // Once writing began the EEPROM holds no bootable image: say so.
        if (written) ui_.Tell(UpgradeUi::Notice::NotBootable);
        return false;
    };
    // Address 0 goes first, so the old bootable marker is gone before any other byte changes.
    // Addresses are 16 bits wide, which limits the image to 65536 bytes.
    for (std::size_t a = 0; a < image.size(); ++a) {
        if (!WriteByte(static_cast<uint16_t>(a), image[a])) return fail();
        written = true;
        ui_.Progress(false, a + 1, image.size());
    }
    for (std::size_t a = 0; a < image.size(); ++a) {
        if (!VerifyByte(static_cast<uint16_t>(a), image[a])) return fail();
        ui_.Progress(true, a + 1, image.size());
    }
    // Reached only when every byte has matched, so an upgrade broken off earlier keeps the
    // non-bootable marker.
    if (!WriteByte(0, kMarkerBootable) || !VerifyByte(0, kMarkerBootable)) return fail();
    return true;
}

}  // namespace setup
