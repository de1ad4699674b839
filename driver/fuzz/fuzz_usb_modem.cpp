// Random bytes through the USB modem's wire formats: request blocks, setup
// packets, read answers, descriptors and firmware images through the loader.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <span>

#include "../device/protocol/usb_modem.h"

// Feeds one input to the decoders and then to the firmware loader. Decoder results are mostly
// thrown away, so those calls can fail only by crashing, while the loader is judged by its write
// callback, which aborts on a write out of order or out of range. The loader's return value must
// then match whether the callback saw the release.
extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    const std::span<const uint8_t> in(data, size);
    (void)usb::DecodeVendorRequestBlock(in, 4);
    (void)usb::DecodeVendorRequestBlock(in, 8);
    (void)usb::DecodeSetup(in);
    (void)usb::DescriptorProductId(in);

    const HartRxEntry e = usb::ReadFrameAnswerToEntry(in);
    // The size test keeps size - 3 from wrapping; 10 input bytes allow a length of at most 7.
    if (e.length > hart::kMaxFrame || (size >= 3 && e.length > size - 3)) std::abort();

    constexpr uint16_t reg = usb::kSecondChipCpuRegister;
    int writes = 0;
    bool released = false;
    const bool ok = usb::DownloadFirmware(in, reg, [&](uint16_t address, std::span<const uint8_t> bytes) {
        if (released) std::abort();  // nothing after the release
        if (address == reg) {
            // A register write carries 1 exactly when no write came before it; a later 0 is the
            // release.
            if (bytes.size() != 1 || (writes == 0) != (bytes[0] == 1)) std::abort();
            released = bytes[0] == 0;
        } else if (bytes.empty() || bytes.size() > usb::kMaxRamWrite ||
                   address + bytes.size() > usb::kHighestRecordAddress + usb::kFirmwareRecordData) {
            std::abort();
        }
        ++writes;
        return true;
    });
    if (ok != released) std::abort();
    return 0;
}
