/*
 * Checks the upgrade files and packs the firmware into an EEPROM image. ReadUpgradeImages tests
 * the loader, the descriptor size and then the firmware, whose records BuildFirmwareImage lays out
 * in a zeroed buffer and cuts down to the used range. BuildEepromImage later wraps that code with
 * a header, the descriptor and closing bytes. The checks stop at the first failure and give its
 * reason through the optional why pointer.
 */
#include "upgrade_image.h"

#include <algorithm>

namespace setup {

namespace {

constexpr std::size_t kRecordSize = 20;

struct Record {
    uint8_t count;
    uint16_t address;
    uint8_t type;
    const uint8_t* data;
};

Record RecordAt(const std::vector<uint8_t>& image, std::size_t offset) {
    // The address is stored low byte first. The data pointer refers into the image, so a Record
    // must not outlive it, and offset needs a whole record behind it.
    const uint8_t* p = image.data() + offset;
    return {p[0], static_cast<uint16_t>(p[1] | (p[2] << 8)), p[3], p + 4};
}

bool Fail(std::string* why, const char* text) {
    if (why != nullptr) *why = text;
    return false;
}

}  // namespace

std::optional<FirmwareCode> BuildFirmwareImage(const std::vector<uint8_t>& records, std::string* why) {
    if (records.empty() || records.size() % kRecordSize != 0) {
        Fail(why, "the firmware is no sequence of 20-byte records");
        return std::nullopt;
    }
    std::vector<uint8_t> buffer(kFirmwareBufferSize, 0);
    // Starting with lowest above highest marks that no data has been seen; the test after the loop
    // relies on it.
    std::size_t lowest = kFirmwareBufferSize, highest = 0;
    bool ended = false;
    for (std::size_t off = 0; off < records.size(); off += kRecordSize) {
        const Record r = RecordAt(records, off);
        if (r.type == 1) {
            // The end record has to be the last one; records behind it make the firmware fail.
            ended = off + kRecordSize == records.size();
            break;
        }
        if (r.type != 0 || r.count > 16) {
            Fail(why, "a firmware record is of no known form");
            return std::nullopt;
        }
        // An empty record must not widen the range, and the count - 1 below needs at least one
        // byte.
        if (r.count == 0) continue;
        // Address 7990 with 10 bytes just fits the 8000-byte buffer; 11 bytes do not.
        if (static_cast<std::size_t>(r.address) + r.count > kFirmwareBufferSize) {
            Fail(why, "a firmware record lies outside the firmware buffer");
            return std::nullopt;
        }
        for (uint8_t i = 0; i < r.count; ++i) buffer[r.address + i] = r.data[i];
        lowest = std::min<std::size_t>(lowest, r.address);
        highest = std::max<std::size_t>(highest, static_cast<std::size_t>(r.address) + r.count - 1);
    }
    if (!ended) {
        Fail(why, "the firmware does not end with its end record");
        return std::nullopt;
    }
    if (lowest > highest) {
        Fail(why, "the firmware holds no code");
        return std::nullopt;
    }
    FirmwareCode code;
    code.address = static_cast<uint16_t>(lowest);
    // Gaps between records stay 0, and a later record overwrites an earlier one at the same
    // address. 16 bytes at 0x10 and 4 at 0x30 give 36 bytes from 0x10, with zeros from 0x20 to
    // 0x2F.
    code.bytes.assign(buffer.begin() + static_cast<std::ptrdiff_t>(lowest),
                      buffer.begin() + static_cast<std::ptrdiff_t>(highest + 1));
    return code;
}

std::optional<UpgradeImages> ReadUpgradeImages(const std::vector<uint8_t>& loader, const std::vector<uint8_t>& firmware,
                                               const std::vector<uint8_t>& descriptor, std::string* why) {
    if (loader.size() != kLoaderImageSize) {
        Fail(why, "the loader is not 1380 bytes long");
        return std::nullopt;
    }
    for (std::size_t off = 0; off < loader.size(); off += kRecordSize) {
        const Record r = RecordAt(loader, off);
        const bool last = off + kRecordSize == loader.size();
        if (r.count > 16 || r.type != (last ? 1 : 0)) {
            Fail(why, "the loader is no sequence of data records ended by its end record");
            return std::nullopt;
        }
    }
    if (descriptor.size() != kDescriptorBlockSize) {
        Fail(why, "the descriptor block is not 40 bytes long");
        return std::nullopt;
    }
    // Passing why on lets the firmware check report its own reason.
    auto code = BuildFirmwareImage(firmware, why);
    if (!code) return std::nullopt;
    UpgradeImages images;
    images.loader = loader;
    images.code = std::move(*code);
    std::copy(descriptor.begin(), descriptor.end(), images.descriptor.begin());
    return images;
}

std::vector<uint8_t> BuildEepromImage(const FirmwareCode& code, const std::array<uint8_t, kDescriptorBlockSize>& descriptor,
                                      uint16_t vendorId, uint16_t modemId) {
    const std::size_t length = code.bytes.size();
    std::vector<uint8_t> image;
    // The 60 bytes around the code are 11 of header, 4 behind the code, 40 of descriptor and 5
    // closing ones.
    image.reserve(length + 60);
    image.push_back(kMarkerWriting);
    image.push_back(static_cast<uint8_t>(vendorId));
    image.push_back(static_cast<uint8_t>(vendorId >> 8));
    image.push_back(static_cast<uint8_t>(kOldFirmwareProductId));
    image.push_back(static_cast<uint8_t>(kOldFirmwareProductId >> 8));
    image.push_back(0);
    image.push_back(0);
    // Length and load address go high byte first, unlike the ids above: length 0x1234 is written
    // as 12 34, vendor id 0x1234 as 34 12. Both fields have 16 bits, which code cut from the
    // 8000-byte buffer cannot exceed.
    image.push_back(static_cast<uint8_t>(length >> 8));
    image.push_back(static_cast<uint8_t>(length));
    image.push_back(static_cast<uint8_t>(code.address >> 8));
    image.push_back(static_cast<uint8_t>(code.address));
    image.insert(image.end(), code.bytes.begin(), code.bytes.end());
    for (uint8_t b : {0x00, 0x28, 0x08, 0x00}) image.push_back(b);
    // The modem id goes into a copy, low byte at 36, so the caller's descriptor stays usable for
    // another id.
    auto block = descriptor;
    block[36] = static_cast<uint8_t>(modemId);
    block[37] = static_cast<uint8_t>(modemId >> 8);
    image.insert(image.end(), block.begin(), block.end());
    for (uint8_t b : {0x80, 0x01, 0x7F, 0x92, 0x00}) image.push_back(b);
    return image;
}

}  // namespace setup
