// The USB modem's wire formats: its vendor requests, the kernel driver's
// request block, USB setup packets, firmware image records and the loader's
// RAM writes, and the layouts of the poll, read and send requests.
// Plain C++, no operating-system types.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "rx_entry.h"

namespace usb {

// Vendor requests of the modem (vendor type, recipient device).
enum VendorRequest : uint8_t {
    VR_FIRMWARE_LOAD = 0xA0,
    VR_SET_MASTER_MODE = 0xB0,
    VR_SEND_FRAME = 0xB1,
    VR_READ_FRAME = 0xB2,
    VR_SET_PARAM = 0xB3,
    VR_GET_PARAM = 0xB4,
    VR_POLL = 0xB5,
    VR_SEND_STATUS = 0xB6,
    VR_STOP = 0xD0,
    VR_PREPARE = 0xD1,
    VR_READ_ID = 0xD2,
};

// I/O control codes of the modem's kernel-mode driver.
constexpr uint32_t IOCTL_VKTUSB_VENDOR_REQUEST = 0x222040;
constexpr uint32_t IOCTL_VKTUSB_SET_EVENTS = 0x222044;
constexpr uint32_t IOCTL_VKTUSB_DOWNLOAD_FIRMWARE = 0x222080;
constexpr uint32_t IOCTL_VKTUSB_GET_ID = 0x222088;
constexpr uint32_t IOCTL_VKTUSB_GET_DEVICE_DESCRIPTOR = 0x222000;
constexpr uint32_t IOCTL_VKTUSB_GET_FIRMWARE_STATE = 0x2220D0;
constexpr uint32_t IOCTL_VKTUSB_CONFIG_COMMIT = 0x2220C8;
constexpr uint32_t IOCTL_VKTUSB_CONFIG_PREPARE = 0x2220CC;

constexpr uint8_t kRequestTypeVendorOut = 0x40;
constexpr uint8_t kRequestTypeVendorIn = 0xC0;
constexpr uint8_t kRequestTypeStandardIn = 0x80;
constexpr uint8_t kRequestGetDescriptor = 6;
constexpr uint8_t kDescriptorDevice = 1;
constexpr std::size_t kDeviceDescriptorSize = 18;

constexpr uint16_t kVendorId = 0x08CC;
constexpr uint16_t kSecondChipProductId = 0x0031;
constexpr uint16_t kFirstChipCpuRegister = 0x7F92;
constexpr uint16_t kSecondChipCpuRegister = 0xE600;

// The kernel drivers' device names, first chip 0 to 15, second chip 16 to
// 31: "\\.\" and a DOS device name of a prefix and the number.
constexpr int kKernelDeviceCount = 32;
constexpr char kFirstChipDosPrefix[] = "_viDUDU_USB";
constexpr char kSecondChipDosPrefix[] = "_viDUDU2USB";
inline constexpr const char* kKernelDeviceNames[kKernelDeviceCount] = {
    "\\\\.\\_viDUDU_USB0",  "\\\\.\\_viDUDU_USB1",  "\\\\.\\_viDUDU_USB2",  "\\\\.\\_viDUDU_USB3",
    "\\\\.\\_viDUDU_USB4",  "\\\\.\\_viDUDU_USB5",  "\\\\.\\_viDUDU_USB6",  "\\\\.\\_viDUDU_USB7",
    "\\\\.\\_viDUDU_USB8",  "\\\\.\\_viDUDU_USB9",  "\\\\.\\_viDUDU_USB10", "\\\\.\\_viDUDU_USB11",
    "\\\\.\\_viDUDU_USB12", "\\\\.\\_viDUDU_USB13", "\\\\.\\_viDUDU_USB14", "\\\\.\\_viDUDU_USB15",
    "\\\\.\\_viDUDU2USB0",  "\\\\.\\_viDUDU2USB1",  "\\\\.\\_viDUDU2USB2",  "\\\\.\\_viDUDU2USB3",
    "\\\\.\\_viDUDU2USB4",  "\\\\.\\_viDUDU2USB5",  "\\\\.\\_viDUDU2USB6",  "\\\\.\\_viDUDU2USB7",
    "\\\\.\\_viDUDU2USB8",  "\\\\.\\_viDUDU2USB9",  "\\\\.\\_viDUDU2USB10", "\\\\.\\_viDUDU2USB11",
    "\\\\.\\_viDUDU2USB12", "\\\\.\\_viDUDU2USB13", "\\\\.\\_viDUDU2USB14", "\\\\.\\_viDUDU2USB15",
};

// The named event that holds a modem id across processes.
std::string ModemIdEventName(uint32_t id);

constexpr uint16_t kSendStatusOk = 0;
constexpr uint16_t kSendStatusError = 17;
constexpr uint16_t kSendStatusBusy = 0x8300;

// An 8-byte USB setup packet: request type, request, value, index, length
// (little-endian).
struct SetupPacket {
    uint8_t requestType = 0;
    uint8_t request = 0;
    uint16_t value = 0;
    uint16_t index = 0;
    uint16_t length = 0;
    bool isIn() const { return (requestType & 0x80) != 0; }
};
std::array<uint8_t, 8> EncodeSetup(const SetupPacket& setup);
std::optional<SetupPacket> DecodeSetup(std::span<const uint8_t> bytes);

// The kernel driver's request block: request, value, index, data pointer of
// the caller's width, data length; packed, little-endian.
struct VendorRequestBlock {
    uint8_t request = 0;
    uint16_t value = 0;
    uint16_t index = 0;
    uint64_t dataPointer = 0;
    uint16_t dataLength = 0;
};
constexpr std::size_t VendorRequestBlockSize(std::size_t pointerWidth) { return 7 + pointerWidth; }
std::vector<uint8_t> EncodeVendorRequestBlock(const VendorRequestBlock& block, std::size_t pointerWidth);
// Nothing when the size does not match the pointer width.
std::optional<VendorRequestBlock> DecodeVendorRequestBlock(std::span<const uint8_t> bytes, std::size_t pointerWidth);

// One 20-byte firmware record: count (0 to 16), target address, type
// (0 data, 1 end), 16 data bytes of which count are used.
constexpr std::size_t kFirmwareRecordSize = 20;
constexpr std::size_t kFirmwareRecordData = 16;
constexpr uint16_t kHighestRecordAddress = 0x3FF0;
constexpr std::size_t kMaxRamWrite = 64;
struct FirmwareRecord {
    uint8_t count = 0;
    uint16_t address = 0;
    uint8_t type = 0;
    std::array<uint8_t, kFirmwareRecordData> data{};
};
std::array<uint8_t, kFirmwareRecordSize> EncodeFirmwareRecord(const FirmwareRecord& record);
// The record at offset, or nothing when it does not lie wholly in the image.
std::optional<FirmwareRecord> ReadFirmwareRecord(std::span<const uint8_t> image, std::size_t offset);

// Writes n bytes at a RAM address of the chip; false when the write failed.
using RamWriter = std::function<bool(uint16_t address, std::span<const uint8_t> bytes)>;

// Loads an image through the chip's loader: holds the CPU (1 into its
// control register), writes the data records merged into runs of at most 64
// contiguous bytes, and releases the CPU (0). False on a write failure or a
// bad image (shorter than one record, a record address above 0x3FF0, a
// record count above 16, a record beyond the image's end); the CPU then
// stays held.
bool DownloadFirmware(std::span<const uint8_t> image, uint16_t cpuRegister, const RamWriter& write);

// VR_SEND_FRAME's data stage: preamble count, frame length, frame.
std::vector<uint8_t> SendFramePayload(uint8_t preambleCount, std::span<const uint8_t> frame);

// The result of a send for VR_SEND_STATUS's answer: 0 sent, 7 transmitter
// busy, 17 send error, 3 anything else.
uint8_t MapSendStatus(uint16_t status);

// The answer length VR_READ_FRAME asks for after a poll count.
uint16_t ReadFrameRequestLength(uint8_t pollCount);

// VR_READ_FRAME's answer (kind, reserved, length, frame) as a receive entry.
// The entry's length is the modem's length byte, clamped to the frame bytes
// actually received and to 248.
HartRxEntry ReadFrameAnswerToEntry(std::span<const uint8_t> answer);

// VR_READ_FRAME's answer for one received frame, as a modem builds it.
std::vector<uint8_t> EncodeReadFrameAnswer(uint8_t kind, std::span<const uint8_t> frame);

// The product id of an 18-byte device descriptor.
std::optional<uint16_t> DescriptorProductId(std::span<const uint8_t> descriptor);
std::array<uint8_t, kDeviceDescriptorSize> EncodeDeviceDescriptor(uint16_t vendorId, uint16_t productId);

}  // namespace usb
