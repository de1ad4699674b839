/*
 * Converts between the USB modem's structures and their byte layouts, and loads firmware into its
 * RAM. Multi-byte numbers are put together byte by byte, lowest first, so neither the host's byte
 * order nor alignment matters. Decoders return nothing when a block has the wrong size, while a
 * received frame answer is cut to what really arrived. The code does no USB transfers itself:
 * DownloadFirmware reaches the device only through the writer it is given.
 */
#include "usb_modem.h"

#include <algorithm>
#include <cstdio>
#include <cstring>

namespace usb {

namespace {
uint16_t Le16(const uint8_t* p) { return static_cast<uint16_t>(p[0] | (p[1] << 8)); }
void PutLe16(uint8_t* p, uint16_t v) {
    p[0] = static_cast<uint8_t>(v);
    p[1] = static_cast<uint8_t>(v >> 8);
}
}  // namespace

std::string ModemIdEventName(uint32_t id) {
    char name[64];
    // Pads to at least four hex digits: 0x2A ends in 002A, while 0x12345 keeps all five. The
    // longest result, with eight digits, fits the buffer.
    std::snprintf(name, sizeof name, "Quellin_system/viDUDUusb/DeviceID%04X", static_cast<unsigned>(id));
    return name;
}

std::array<uint8_t, 8> EncodeSetup(const SetupPacket& s) {
    std::array<uint8_t, 8> b{};
    b[0] = s.requestType;
    b[1] = s.request;
    PutLe16(&b[2], s.value);
    PutLe16(&b[4], s.index);
    PutLe16(&b[6], s.length);
    return b;
}

std::optional<SetupPacket> DecodeSetup(std::span<const uint8_t> b) {
    if (b.size() < 8) return std::nullopt;
    SetupPacket s;
    s.requestType = b[0];
    s.request = b[1];
    s.value = Le16(&b[2]);
    s.index = Le16(&b[4]);
    s.length = Le16(&b[6]);
    return s;
}

// The pointer field is as wide as the caller's pointers, so the length behind it moves: offset 9
// for width 4, offset 13 for width 8. At width 4 the upper half of dataPointer is not written.
// Only these two widths can be decoded again.
std::vector<uint8_t> EncodeVendorRequestBlock(const VendorRequestBlock& r, std::size_t pointerWidth) {
    std::vector<uint8_t> b(VendorRequestBlockSize(pointerWidth));
    b[0] = r.request;
    PutLe16(&b[1], r.value);
    PutLe16(&b[3], r.index);
    for (std::size_t i = 0; i < pointerWidth; ++i) b[5 + i] = static_cast<uint8_t>(r.dataPointer >> (8 * i));
    PutLe16(&b[5 + pointerWidth], r.dataLength);
    return b;
}

std::optional<VendorRequestBlock> DecodeVendorRequestBlock(std::span<const uint8_t> b, std::size_t pointerWidth) {
    if ((pointerWidth != 4 && pointerWidth != 8) || b.size() != VendorRequestBlockSize(pointerWidth))
        return std::nullopt;
    VendorRequestBlock r;
    r.request = b[0];
    r.value = Le16(&b[1]);
    r.index = Le16(&b[3]);
    // Widened before shifting, because bytes 4 to 7 of a wide pointer move by 32 bits or more.
    for (std::size_t i = 0; i < pointerWidth; ++i) r.dataPointer |= static_cast<uint64_t>(b[5 + i]) << (8 * i);
    r.dataLength = Le16(&b[5 + pointerWidth]);
    return r;
}

std::array<uint8_t, kFirmwareRecordSize> EncodeFirmwareRecord(const FirmwareRecord& r) {
    std::array<uint8_t, kFirmwareRecordSize> b{};
    b[0] = r.count;
    PutLe16(&b[1], r.address);
    b[3] = r.type;
    std::memcpy(&b[4], r.data.data(), kFirmwareRecordData);
    return b;
}

std::optional<FirmwareRecord> ReadFirmwareRecord(std::span<const uint8_t> image, std::size_t offset) {
    // The offset is compared first, so the subtraction cannot wrap.
    if (offset > image.size() || image.size() - offset < kFirmwareRecordSize) return std::nullopt;
    const uint8_t* p = image.data() + offset;
    FirmwareRecord r;
    r.count = p[0];
    r.address = Le16(p + 1);
    r.type = p[3];
    // Copies the whole data area whatever count says; DownloadFirmware checks count before using
    // it.
    std::memcpy(r.data.data(), p + 4, kFirmwareRecordData);
    return r;
}

// Writes 1 to the CPU register, then the records, then 0. Neighbouring records are joined into
// larger writes: 4 bytes at 0x0100 and 4 at 0x0104 go out as one write of 8, if kMaxRamWrite
// allows, once a record at 0x0200 breaks the run. Any failure returns at once, without the final
// write of 0.
bool DownloadFirmware(std::span<const uint8_t> image, uint16_t cpuRegister, const RamWriter& write) {
    if (image.size() < kFirmwareRecordSize) return false;
    const uint8_t hold = 1, run = 0;
    if (!write(cpuRegister, std::span<const uint8_t>(&hold, 1))) return false;

    std::optional<FirmwareRecord> record = ReadFirmwareRecord(image, 0);
    // The size check above ensures that a first record exists. If its type is not 0 there is no
    // data to load, and only the two register writes take place.
    if (record->type == 0) {
        std::vector<uint8_t> chunk;
        uint16_t chunkStart = 0;
        std::size_t offset = 0;
        for (;;) {
            if (record->address > kHighestRecordAddress || record->count > kFirmwareRecordData) return false;
            // Added as std::size_t, so a chunk that ends at 0x10000 does not seem to continue at
            // address 0.
            const bool continues = chunkStart + chunk.size() == record->address;
            if (!chunk.empty() && (!continues || chunk.size() + record->count > kMaxRamWrite)) {
                if (!write(chunkStart, chunk)) return false;
                chunk.clear();
            }
            if (chunk.empty()) chunkStart = record->address;
            chunk.insert(chunk.end(), record->data.begin(), record->data.begin() + record->count);

            offset += kFirmwareRecordSize;
            record = ReadFirmwareRecord(image, offset);
            // The image must end with a record of nonzero type; running out of records first is a
            // failure.
            if (!record) return false;
            if (record->type != 0) {
                // Writes what is still gathered. The ending record's own address, count and data
                // are not used.
                if (!chunk.empty() && !write(chunkStart, chunk)) return false;
                break;
            }
        }
    }
    return write(cpuRegister, std::span<const uint8_t>(&run, 1));
}

std::vector<uint8_t> SendFramePayload(uint8_t preambleCount, std::span<const uint8_t> frame) {
    std::vector<uint8_t> b;
    b.reserve(frame.size() + 2);
    b.push_back(preambleCount);
    b.push_back(static_cast<uint8_t>(frame.size()));
    b.insert(b.end(), frame.begin(), frame.end());
    return b;
}

uint8_t MapSendStatus(uint16_t status) {
    switch (status) {
        case kSendStatusOk:
            return 0;
        case kSendStatusBusy:
            return 7;
        case kSendStatusError:
            return 17;
        // Any status not listed gives 3. Busy gives 7, the same code SerialMaster::Queue returns
        // while a frame is pending.
        default:
            return 3;
    }
}

// Adds the three bytes in front of the frame in an answer: a poll count of 10 asks for 13 bytes,
// and 255 is capped to 248 and asks for 251.
uint16_t ReadFrameRequestLength(uint8_t pollCount) {
    return static_cast<uint16_t>(std::min<std::size_t>(pollCount, hart::kMaxFrame) + 3);
}

HartRxEntry ReadFrameAnswerToEntry(std::span<const uint8_t> answer) {
    HartRxEntry e;
    if (answer.size() >= 1) e.kind = answer[0];
    if (answer.size() >= 2) e.reserved = answer[1];
    if (answer.size() >= 3) {
        const std::size_t received = std::min(answer.size() - 3, hart::kMaxFrame);
        // Takes the smaller of the announced and the received length: an answer that announces 9
        // bytes but carries 5 gives an entry of length 5. Answers under three bytes leave the
        // length at 0.
        const std::size_t n = std::min<std::size_t>(answer[2], received);
        e.length = static_cast<uint8_t>(n);
        std::memcpy(e.data, answer.data() + 3, n);
    }
    return e;
}

std::vector<uint8_t> EncodeReadFrameAnswer(uint8_t kind, std::span<const uint8_t> frame) {
    // The vector starts zeroed, so byte 1, which the reader stores as reserved, stays 0.
    std::vector<uint8_t> b(3 + frame.size());
    b[0] = kind;
    b[2] = static_cast<uint8_t>(frame.size());
    std::copy(frame.begin(), frame.end(), b.begin() + 3);
    return b;
}

std::optional<uint16_t> DescriptorProductId(std::span<const uint8_t> d) {
    // Both the length byte and the type must match, so another kind of descriptor is not read as a
    // product ID.
    if (d.size() < kDeviceDescriptorSize || d[0] != kDeviceDescriptorSize || d[1] != kDescriptorDevice)
        return std::nullopt;
    return Le16(&d[10]);
}

std::array<uint8_t, kDeviceDescriptorSize> EncodeDeviceDescriptor(uint16_t vendorId, uint16_t productId) {
    // Bytes not set below stay 0, among them the device class and the string indexes, where 0
    // means no string.
    std::array<uint8_t, kDeviceDescriptorSize> d{};
    d[0] = static_cast<uint8_t>(kDeviceDescriptorSize);
    d[1] = kDescriptorDevice;
    PutLe16(&d[2], 0x0200);  // USB 2.0
    d[7] = 64;               // control endpoint packet size
    PutLe16(&d[8], vendorId);
    PutLe16(&d[10], productId);
    PutLe16(&d[12], 0x0100);
    d[17] = 1;  // one configuration
    return d;
}

}  // namespace usb
