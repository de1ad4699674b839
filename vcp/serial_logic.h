// The port's serial logic without any operating-system types: the settings
// the serial I/O control codes keep and their checks, the receive ring, the
// read time-out rules, the modem's poll answer, the serial-bridge firmware's
// request values, the firmware image's record form and its load blocks.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <string_view>
#include <vector>

namespace vcp {

// Completion codes (HRESULT values).
constexpr int32_t kOk = 0;
constexpr int32_t kInvalidArg = static_cast<int32_t>(0x80070057);
constexpr int32_t kNotImpl = static_cast<int32_t>(0x80004001);
constexpr int32_t kUnexpected = static_cast<int32_t>(0x8000FFFF);
constexpr int32_t kFail = static_cast<int32_t>(0x80004005);
constexpr int32_t kInvalidFunction = static_cast<int32_t>(0x80070001);
constexpr int32_t kInvalidData = static_cast<int32_t>(0x8007000D);
constexpr int32_t kInsufficientBuffer = static_cast<int32_t>(0x8007007A);
constexpr int32_t kOperationAborted = static_cast<int32_t>(0x800703E3);
constexpr int32_t kAccessDenied = static_cast<int32_t>(0x80070005);
constexpr int32_t kDeviceNotConnected = static_cast<int32_t>(0x8007048F);
constexpr int32_t kCancelled = static_cast<int32_t>(0xD0000120);
constexpr int32_t kInvalidParameter = static_cast<int32_t>(0xD000000D);
constexpr int32_t kTimeout = 0x10000102;

// Serial I/O control codes.
enum : uint32_t {
    IOCTL_SERIAL_SET_BAUD_RATE = 0x1B0004,
    IOCTL_SERIAL_SET_QUEUE_SIZE = 0x1B0008,
    IOCTL_SERIAL_SET_LINE_CONTROL = 0x1B000C,
    IOCTL_SERIAL_SET_BREAK_ON = 0x1B0010,
    IOCTL_SERIAL_SET_BREAK_OFF = 0x1B0014,
    IOCTL_SERIAL_IMMEDIATE_CHAR = 0x1B0018,
    IOCTL_SERIAL_SET_TIMEOUTS = 0x1B001C,
    IOCTL_SERIAL_GET_TIMEOUTS = 0x1B0020,
    IOCTL_SERIAL_SET_DTR = 0x1B0024,
    IOCTL_SERIAL_CLR_DTR = 0x1B0028,
    IOCTL_SERIAL_RESET_DEVICE = 0x1B002C,
    IOCTL_SERIAL_SET_RTS = 0x1B0030,
    IOCTL_SERIAL_CLR_RTS = 0x1B0034,
    IOCTL_SERIAL_SET_XOFF = 0x1B0038,
    IOCTL_SERIAL_SET_XON = 0x1B003C,
    IOCTL_SERIAL_GET_WAIT_MASK = 0x1B0040,
    IOCTL_SERIAL_SET_WAIT_MASK = 0x1B0044,
    IOCTL_SERIAL_WAIT_ON_MASK = 0x1B0048,
    IOCTL_SERIAL_PURGE = 0x1B004C,
    IOCTL_SERIAL_GET_BAUD_RATE = 0x1B0050,
    IOCTL_SERIAL_GET_LINE_CONTROL = 0x1B0054,
    IOCTL_SERIAL_GET_CHARS = 0x1B0058,
    IOCTL_SERIAL_SET_CHARS = 0x1B005C,
    IOCTL_SERIAL_GET_HANDFLOW = 0x1B0060,
    IOCTL_SERIAL_SET_HANDFLOW = 0x1B0064,
    IOCTL_SERIAL_GET_MODEMSTATUS = 0x1B0068,
    IOCTL_SERIAL_GET_COMMSTATUS = 0x1B006C,
    IOCTL_SERIAL_GET_PROPERTIES = 0x1B0074,
    IOCTL_SERIAL_GET_DTRRTS = 0x1B0078,
};

constexpr uint32_t SERIAL_EV_RXCHAR = 0x0001;
constexpr uint32_t SERIAL_EV_TXEMPTY = 0x0004;
constexpr uint32_t SERIAL_PURGE_TXABORT = 0x1;
constexpr uint32_t SERIAL_PURGE_RXABORT = 0x2;
constexpr uint32_t SERIAL_PURGE_TXCLEAR = 0x4;
constexpr uint32_t SERIAL_PURGE_RXCLEAR = 0x8;
constexpr uint32_t SERIAL_ERROR_QUEUEOVERRUN = 0x2;
constexpr uint32_t kMaxUlong = 0xFFFFFFFFu;

struct Timeouts {
    uint32_t readInterval = kMaxUlong;
    uint32_t readTotalMultiplier = 0;
    uint32_t readTotalConstant = 0;
    uint32_t writeTotalMultiplier = 0;
    uint32_t writeTotalConstant = 0;
};
// Reads answer at once with what the ring holds.
bool IsImmediate(const Timeouts& t);
// The total time-out of a parked read of n bytes; nothing: no limit.
std::optional<uint64_t> ReadTotalTimeoutMs(const Timeouts& t, uint32_t n);

struct Handflow {
    uint32_t controlHandshake = 0;
    uint32_t flowReplace = 0;
    int32_t xonLimit = 0;
    int32_t xoffLimit = 0;
};

// The settings of an open port.
struct PortSettings {
    uint32_t baud = 1200;
    std::array<uint8_t, 3> lineControl{};  // stop bits, parity, word length
    std::array<uint8_t, 6> chars{};
    Handflow handflow;
    Timeouts timeouts;
    uint32_t waitMask = 0;
};

// What the device must do beyond the settings after a control code.
enum class IoctlAction { None, SendBaud, SetWaitMask, WaitOnMask, Purge, CommStatus };

struct IoctlResult {
    int32_t status = kOk;
    uint32_t information = 0;
    std::vector<uint8_t> output;  // copied to the request's output memory
    IoctlAction action = IoctlAction::None;
    uint32_t value = 0;           // the wait mask or the purge flags
};

// How big the input and output of a code are: 0 none.
struct IoctlShape {
    bool handled = false;
    uint32_t inputSize = 0;
    uint32_t outputSize = 0;
};
IoctlShape ShapeOf(uint32_t code);

// Applies a control code to the settings. input: the request's input memory
// (nothing when it has none); outputCapacity: its output memory's size
// (nothing when it has none). Wait-on-mask's own checks and the comm status
// are the device's (it knows the ring and the waiting request).
IoctlResult ApplyIoctl(PortSettings& s, uint32_t code, std::optional<std::span<const uint8_t>> input,
                       std::optional<std::size_t> outputCapacity);

// SERIAL_STATUS for IOCTL_SERIAL_GET_COMMSTATUS.
std::array<uint8_t, 20> EncodeCommStatus(uint32_t errors, uint32_t inQueue);

// The 4096-byte receive ring.
class RxRing {
public:
    static constexpr std::size_t kSize = 4096;
    // False when the ring is full: the byte is dropped and an overrun noted.
    bool Push(uint8_t b);
    std::size_t Take(uint8_t* out, std::size_t n);
    void Clear();
    std::size_t size() const { return count_; }
    // The overrun noted since the last call.
    bool TakeOverrun();

private:
    std::array<uint8_t, kSize> data_{};
    std::size_t read_ = 0, write_ = 0, count_ = 0;
    bool overrun_ = false;
};

// Serial-bridge firmware requests.
enum BridgeRequest : uint8_t {
    VR_FIRMWARE_LOAD = 0xA0,
    VR_SERIAL_SET_BAUD = 0xBB,
    VR_SERIAL_POLL = 0xBE,
    VR_SERIAL_WRITE = 0xBF,
    VR_STOP = 0xD0,
    VR_READ_ID = 0xD2,
};
constexpr uint8_t kVendorOut = 0x40;
constexpr uint8_t kVendorIn = 0xC0;
constexpr std::size_t kPollAnswerSize = 16;

uint16_t BaudValue(uint32_t baud);

struct PollAnswer {
    uint8_t count = 0;  // bytes that follow, at most 15 and never beyond the answer
    bool transmitterBusy = false;
};
PollAnswer ParsePollAnswer(std::span<const uint8_t> answer);

// VR_READ_ID's length by the device descriptor's bcdDevice, and the id from
// a zeroed 4-byte answer.
uint16_t IdReadLength(uint16_t bcdDevice);
uint32_t IdFromAnswer(std::span<const uint8_t, 4> answer);

// The chip a product id selects.
struct Chip {
    uint16_t cpuRegister;
    uint16_t highestAddress;
};
std::optional<Chip> SelectChip(uint16_t productId);
std::optional<uint16_t> ProductIdOf(std::span<const uint8_t> deviceDescriptor);
std::optional<uint16_t> BcdDeviceOf(std::span<const uint8_t> deviceDescriptor);

// The 20-byte firmware record.
constexpr std::size_t kRecordSize = 20;
constexpr std::size_t kMaxBlock = 64;
struct LoadBlock {
    uint16_t address = 0;
    std::vector<uint8_t> bytes;
};
struct LoadPlan {
    int32_t status = kOk;  // kFail for a bad image
    std::vector<LoadBlock> blocks;
};
// The image's data records merged into blocks of at most 64 contiguous bytes.
LoadPlan PlanFirmwareLoad(std::span<const uint8_t> image, uint16_t highestAddress);

// "COM" and 1 to 3 digits.
bool IsValidPortName(std::u16string_view name);

}  // namespace vcp
