/*
 * Turns raw bytes from the caller into checked settings, load plans and small answers, and reports
 * faults through status codes or empty optionals. A control code goes through ShapeOf for its
 * buffer sizes and then through the switch in ApplyIoctl, which updates the caller's PortSettings
 * or names an action that the caller still has to carry out. RxRing is the one piece here that
 * keeps state between calls; the functions work on their arguments alone. Multi-byte numbers are
 * read and written low byte first, whatever the machine's own order.
 */
#include "serial_logic.h"

#include <algorithm>
#include <cstring>
#include <utility>

namespace vcp {

namespace {

// The top byte is cast before its shift because a byte of 0x80 or more, promoted to int, would run
// into the sign bit. The caller must have four readable bytes: 10 27 00 00 gives 0x2710, or 10000.
uint32_t U32(const uint8_t* p) { return p[0] | p[1] << 8 | p[2] << 16 | static_cast<uint32_t>(p[3]) << 24; }
void Put32(std::vector<uint8_t>& out, uint32_t v) {
    for (int i = 0; i < 4; ++i) out.push_back(static_cast<uint8_t>(v >> (8 * i)));
}

}  // namespace

bool IsImmediate(const Timeouts& t) {
    return t.readInterval == kMaxUlong && t.readTotalMultiplier == 0 && t.readTotalConstant == 0;
}

std::optional<uint64_t> ReadTotalTimeoutMs(const Timeouts& t, uint32_t n) {
    if (t.readTotalMultiplier == 0 && t.readTotalConstant == 0) return std::nullopt;
    // Widening before the multiplication keeps even the largest inputs from overflowing 64 bits.
    // Multiplier 2, constant 100 and n = 50 give 200 ms.
    return static_cast<uint64_t>(t.readTotalMultiplier) * n + t.readTotalConstant;
}

IoctlShape ShapeOf(uint32_t code) {
    switch (code) {
        case IOCTL_SERIAL_SET_BAUD_RATE: return {true, 4, 0};
        case IOCTL_SERIAL_GET_BAUD_RATE: return {true, 0, 4};
        case IOCTL_SERIAL_SET_QUEUE_SIZE: return {true, 8, 0};
        case IOCTL_SERIAL_SET_LINE_CONTROL: return {true, 3, 0};
        case IOCTL_SERIAL_GET_LINE_CONTROL: return {true, 0, 3};
        case IOCTL_SERIAL_SET_TIMEOUTS: return {true, 20, 0};
        case IOCTL_SERIAL_GET_TIMEOUTS: return {true, 0, 20};
        case IOCTL_SERIAL_SET_DTR:
        case IOCTL_SERIAL_CLR_DTR:
        case IOCTL_SERIAL_SET_RTS:
        case IOCTL_SERIAL_CLR_RTS: return {true, 0, 0};
        case IOCTL_SERIAL_SET_WAIT_MASK: return {true, 4, 0};
        case IOCTL_SERIAL_WAIT_ON_MASK: return {true, 0, 4};
        case IOCTL_SERIAL_PURGE: return {true, 4, 0};
        case IOCTL_SERIAL_GET_CHARS: return {true, 0, 6};
        case IOCTL_SERIAL_SET_CHARS: return {true, 6, 0};
        case IOCTL_SERIAL_GET_HANDFLOW: return {true, 0, 16};
        case IOCTL_SERIAL_SET_HANDFLOW: return {true, 16, 0};
        case IOCTL_SERIAL_GET_COMMSTATUS: return {true, 0, 20};
        default: return {};
    }
}

IoctlResult ApplyIoctl(PortSettings& s, uint32_t code, std::optional<std::span<const uint8_t>> input,
                       std::optional<std::size_t> outputCapacity) {
    IoctlResult r;
    const IoctlShape shape = ShapeOf(code);
    if (!shape.handled) {
        r.status = kInvalidFunction;
        return r;
    }
    // Stays null for a code whose input size is 0, so a case below may read it only as far as the
    // size ShapeOf gives for that code.
    const uint8_t* in = nullptr;
    if (shape.inputSize) {
        if (!input) {
            r.status = kInvalidData;
            return r;
        }
        // Absent memory and memory that is too short get different codes. A longer buffer passes,
        // and its extra bytes are ignored.
        if (input->size() < shape.inputSize) {
            r.status = kInsufficientBuffer;
            return r;
        }
        in = input->data();
    }
    // Output is checked before anything changes; wait-on-mask checks its own.
    if (shape.outputSize && code != IOCTL_SERIAL_WAIT_ON_MASK) {
        if (!outputCapacity) {
            r.status = kInvalidData;
            return r;
        }
        if (*outputCapacity < shape.outputSize) {
            r.status = kInsufficientBuffer;
            return r;
        }
    }
    // Sets output and information together so that they agree; the cases that use Put32 set
    // information themselves.
    auto give = [&](const void* p, std::size_t n) {
        const auto* b = static_cast<const uint8_t*>(p);
        r.output.assign(b, b + n);
        r.information = static_cast<uint32_t>(n);
    };
    switch (code) {
        case IOCTL_SERIAL_SET_BAUD_RATE:
            s.baud = U32(in);
            r.action = IoctlAction::SendBaud;
            break;
        case IOCTL_SERIAL_GET_BAUD_RATE: {
            Put32(r.output, s.baud);
            r.information = 4;
            break;
        }
        case IOCTL_SERIAL_SET_QUEUE_SIZE:
            // The two sizes are checked but not stored, as the ring has a fixed size: 4096 passes,
            // 4097 is refused.
            if (U32(in) > 4096 || U32(in + 4) > 4096) r.status = kInvalidArg;
            break;
        case IOCTL_SERIAL_SET_LINE_CONTROL:
            std::memcpy(s.lineControl.data(), in, 3);
            break;
        case IOCTL_SERIAL_GET_LINE_CONTROL:
            give(s.lineControl.data(), 3);
            break;
        case IOCTL_SERIAL_SET_TIMEOUTS: {
            // Decoded into a local first, so a refused set leaves the earlier time-outs in force.
            Timeouts t{U32(in), U32(in + 4), U32(in + 8), U32(in + 12), U32(in + 16)};
            if (t.readInterval == kMaxUlong && t.readTotalMultiplier == kMaxUlong &&
                t.readTotalConstant == kMaxUlong) {
                r.status = kInvalidArg;
            } else {
                s.timeouts = t;
            }
            break;
        }
        case IOCTL_SERIAL_GET_TIMEOUTS: {
            const Timeouts& t = s.timeouts;
            for (uint32_t v : {t.readInterval, t.readTotalMultiplier, t.readTotalConstant, t.writeTotalMultiplier,
                               t.writeTotalConstant})
                Put32(r.output, v);
            r.information = 20;
            break;
        }
        case IOCTL_SERIAL_SET_DTR:
        case IOCTL_SERIAL_CLR_DTR:
        case IOCTL_SERIAL_SET_RTS:
        case IOCTL_SERIAL_CLR_RTS:
            break;
        case IOCTL_SERIAL_SET_WAIT_MASK:
            r.action = IoctlAction::SetWaitMask;
            // The mask goes back to the caller in value; s.waitMask is not written here.
            r.value = U32(in);
            r.information = 4;
            break;
        case IOCTL_SERIAL_WAIT_ON_MASK:
            r.action = IoctlAction::WaitOnMask;
            break;
        case IOCTL_SERIAL_PURGE:
            r.action = IoctlAction::Purge;
            r.value = U32(in);
            break;
        case IOCTL_SERIAL_GET_CHARS:
            give(s.chars.data(), 6);
            break;
        case IOCTL_SERIAL_SET_CHARS:
            std::memcpy(s.chars.data(), in, 6);
            break;
        case IOCTL_SERIAL_GET_HANDFLOW:
            Put32(r.output, s.handflow.controlHandshake);
            Put32(r.output, s.handflow.flowReplace);
            Put32(r.output, static_cast<uint32_t>(s.handflow.xonLimit));
            Put32(r.output, static_cast<uint32_t>(s.handflow.xoffLimit));
            r.information = 16;
            break;
        case IOCTL_SERIAL_SET_HANDFLOW: {
            Handflow h{U32(in), U32(in + 4), static_cast<int32_t>(U32(in + 8)), static_cast<int32_t>(U32(in + 12))};
            // The two masks pick out bits that must be clear, and the low two bits of
            // controlHandshake may be 0, 1 or 2 but not 3. The limits are compared as signed
            // numbers, so 0xFFFFFFFF arrives as -1 and is refused.
            if ((h.controlHandshake & 0x7FFFFF84u) || (h.flowReplace & 0x7FFFFF20u) ||
                (h.controlHandshake & 3u) == 3u || h.xonLimit < 0 || h.xoffLimit < 0) {
                r.status = kInvalidArg;
            } else {
                s.handflow = h;
            }
            break;
        }
        case IOCTL_SERIAL_GET_COMMSTATUS:
            r.action = IoctlAction::CommStatus;
            break;
        // Reached only by a code that ShapeOf handles and this switch lacks, so a new code has to
        // be added in both places.
        default:
            r.status = kInvalidFunction;
            break;
    }
    return r;
}

std::array<uint8_t, 20> EncodeCommStatus(uint32_t errors, uint32_t inQueue) {
    // The fields not filled below stay zero. An inQueue of 300 (0x012C) puts 0x2C in byte 8 and
    // 0x01 in byte 9.
    std::array<uint8_t, 20> out{};
    for (int i = 0; i < 4; ++i) {
        out[i] = static_cast<uint8_t>(errors >> (8 * i));
        out[8 + i] = static_cast<uint8_t>(inQueue >> (8 * i));
    }
    return out;
}

bool RxRing::Push(uint8_t b) {
    // Fullness is judged by count_, since read_ equals write_ both in an empty ring and in a full
    // one.
    if (count_ == kSize) {
        overrun_ = true;
        return false;
    }
    data_[write_] = b;
    write_ = (write_ + 1) % kSize;
    ++count_;
    return true;
}

std::size_t RxRing::Take(uint8_t* out, std::size_t n) {
    // A short ring gives fewer bytes than asked, down to 0. The index wraps on the way: with read_
    // at 4095, two bytes come from slots 4095 and 0.
    const std::size_t k = std::min(n, count_);
    for (std::size_t i = 0; i < k; ++i) {
        out[i] = data_[read_];
        read_ = (read_ + 1) % kSize;
    }
    count_ -= k;
    return k;
}

// Leaves overrun_ alone, so an overrun noted before the clear can still be fetched with
// TakeOverrun.
void RxRing::Clear() { read_ = write_ = count_ = 0; }

bool RxRing::TakeOverrun() { return std::exchange(overrun_, false); }

uint16_t BaudValue(uint32_t baud) { return baud == 600 ? 152 : 204; }

PollAnswer ParsePollAnswer(std::span<const uint8_t> answer) {
    PollAnswer a;
    if (answer.empty()) return a;
    a.transmitterBusy = (answer[0] & 0x40) != 0;
    std::size_t n = answer[0] & 0x0F;
    // The count the modem claims is cut to the bytes that really follow. An 8-byte answer starting
    // with 0x4F means busy and a count of 7, not 15. The empty answer has returned by now, so
    // size() - 1 cannot wrap.
    n = std::min<std::size_t>(n, answer.size() - 1);
    a.count = static_cast<uint8_t>(n);
    return a;
}

uint16_t IdReadLength(uint16_t bcdDevice) { return bcdDevice != 0 ? 4 : 2; }

uint32_t IdFromAnswer(std::span<const uint8_t, 4> a) { return U32(a.data()); }

std::optional<Chip> SelectChip(uint16_t productId) {
    if (productId == 0x0030) return Chip{0x7F92, 0x1B3F};
    if (productId == 0x0031) return Chip{0xE600, 0x3FF0};
    return std::nullopt;
}

std::optional<uint16_t> ProductIdOf(std::span<const uint8_t> d) {
    // A USB device descriptor is 18 bytes long, with the product id at offset 10 and bcdDevice at
    // offset 12, both low byte first.
    if (d.size() < 18) return std::nullopt;
    return static_cast<uint16_t>(d[10] | d[11] << 8);
}

std::optional<uint16_t> BcdDeviceOf(std::span<const uint8_t> d) {
    if (d.size() < 18) return std::nullopt;
    return static_cast<uint16_t>(d[12] | d[13] << 8);
}

LoadPlan PlanFirmwareLoad(std::span<const uint8_t> image, uint16_t highestAddress) {
    LoadPlan plan;
    auto fail = [&] {
        plan.status = kFail;  // the blocks before the fault stay
        return plan;
    };
    if (image.size() < kRecordSize) return fail();
    std::size_t off = 0;
    // A record is a count byte, a two-byte address, a type byte and 16 data bytes, of which the
    // first count are used.
    auto count = [&](std::size_t o) { return image[o]; };
    auto address = [&](std::size_t o) { return static_cast<uint16_t>(image[o + 1] | image[o + 2] << 8); };
    auto type = [&](std::size_t o) { return image[o + 3]; };
    while (type(off) == 0) {
        const uint16_t start = address(off);
        if (start > highestAddress) return fail();
        LoadBlock block;
        block.address = start;
        // Appends records while they continue the block. Five 16-byte records from address 0 give
        // one block of 64 bytes at 0 and one of 16 at 0x40, because the fifth would make 80.
        for (;;) {
            const std::size_t n = count(off);
            if (n < 1 || n > 16) return fail();
            block.bytes.insert(block.bytes.end(), image.begin() + off + 4, image.begin() + off + 4 + n);
            off += kRecordSize;
            // Data must be followed by a record of another type, so an image that simply ends
            // after its data fails and the block being built is not added.
            if (off + kRecordSize > image.size()) return fail();  // no whole next record
            if (type(off) != 0) break;
            // Held in 32 bits so that a block reaching 0x10000 is not taken to continue at address
            // 0.
            const uint32_t next = address(off);
            if (next != start + block.bytes.size() || block.bytes.size() + count(off) > kMaxBlock) break;
        }
        plan.blocks.push_back(std::move(block));
    }
    return plan;
}

bool IsValidPortName(std::u16string_view name) {
    if (name.size() < 4 || name.size() > 6) return false;
    // The match is case-sensitive: COM3 passes, com3 does not.
    if (name[0] != u'C' || name[1] != u'O' || name[2] != u'M') return false;
    for (std::size_t i = 3; i < name.size(); ++i)
        if (name[i] < u'0' || name[i] > u'9') return false;
    return true;
}

}  // namespace vcp
