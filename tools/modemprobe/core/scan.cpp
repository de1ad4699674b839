/*
 * Scans a range of device addresses over a port and reports the devices that answer to a view.
 * Start polls address 0, and Tick, which has to be called repeatedly, then drives everything: it
 * reads at most one frame per call and either waits, asks the device just found for its tag, or
 * moves on. The free functions build the request frames and decode the answers without touching
 * the scanner's state. The run ends through Stop, whether the last address is done, the port fails
 * or the caller asks for it.
 */
#include "scan.h"

#include <cstdio>

namespace probe {

namespace {

struct ManufacturerRow {
    int code;
    const char* name;
};
const ManufacturerRow kManufacturers[] = {
#include "manufacturer_names.inc"
};

// XOR of the first n bytes; the request builders store it directly behind the bytes it covers.
uint8_t Checksum(const uint8_t* bytes, size_t n) {
    uint8_t x = 0;
    for (size_t i = 0; i < n; ++i) x ^= bytes[i];
    return x;
}

// Both values are always passed; a format with one placeholder ignores the second. Text beyond 63
// characters is cut off.
std::string Format(const char* format, unsigned a, unsigned b) {
    char text[64];
    std::snprintf(text, sizeof text, format, a, b);
    return text;
}

}  // namespace

Frame PollFrame(uint8_t address) {
    Frame f;
    // Address 5 gives 02 85 00 00 and the checksum 87.
    f.bytes = {0x02, static_cast<uint8_t>(0x80 | address), 0x00, 0x00};
    f.bytes[4] = Checksum(f.bytes.data(), 4);
    f.length = 5;
    f.preambles = 5;
    return f;
}

Frame TagRequest(uint8_t manufacturer, uint8_t deviceType, const std::array<uint8_t, 3>& deviceId) {
    Frame f;
    // Only the low six bits of the manufacturer fit beside the 0x80 flag, so 0x7F is sent as 0xBF.
    f.bytes = {0x82, static_cast<uint8_t>(0x80 | (manufacturer & 0x3F)), deviceType, deviceId[0], deviceId[1],
               deviceId[2], 0x0D, 0x00};
    f.bytes[8] = Checksum(f.bytes.data(), 8);
    f.length = 9;
    f.preambles = 9;
    return f;
}

// Three bytes hold four 6-bit characters, highest bits first. A value with bit 0x20 clear is moved
// up by 0x40: 04 20 C4 splits into 1, 2, 3, 4 and gives "ABCD". Values from 0x20 on, such as space
// and digits, are ASCII already.
std::string UnpackPackedAscii(const uint8_t (&bytes)[3]) {
    const uint32_t v = uint32_t{bytes[0]} << 16 | uint32_t{bytes[1]} << 8 | bytes[2];
    std::string s;
    for (int shift = 18; shift >= 0; shift -= 6) {
        uint8_t c = static_cast<uint8_t>((v >> shift) & 0x3F);
        if ((c & 0x20) == 0) c = static_cast<uint8_t>(c + 0x40);
        s.push_back(static_cast<char>(c));
    }
    return s;
}

std::string UnpackTag(std::span<const uint8_t, 6> bytes) {
    const uint8_t first[3] = {bytes[0], bytes[1], bytes[2]};
    const uint8_t second[3] = {bytes[3], bytes[4], bytes[5]};
    return UnpackPackedAscii(first) + UnpackPackedAscii(second);
}

const char* ManufacturerName(uint8_t code) {
    for (const ManufacturerRow& row : kManufacturers) {
        if (row.code == code) return row.name;
    }
    return "???";
}

std::optional<std::string> DeviceEntryText(uint8_t kind, uint32_t id, int deviceNumber) {
    // The top bit selects how the id is split: 0x81234567 gives "Stick: 8123-4567", while
    // 0x01000ABC gives "Stick: 01-000ABC".
    const bool wide = (id & 0x80000000u) != 0;
    switch (kind) {
    case 1: return Format("USB: %04X", id, 0);
    case 2: return Format("PCI: %04X", id, 0);
    case 3: return Format("Card: %04X", id, 0);
    case 4:
        return wide ? Format("Stick: %04X-%04X", id >> 16, id & 0xFFFF) : Format("Stick: %02X-%06X", id >> 24, id & 0xFFFFFF);
    case 5: return Format("Drimvale: COM%u", id, 0);
    case 6: return Format("Plivark Dev: %u", static_cast<unsigned>(deviceNumber), 0);
    case 7:
        return wide ? Format("DrimV: %04X-%04X", id >> 16, id & 0xFFFF) : Format("DrimV: %02X-%06X", id >> 24, id & 0xFFFFFF);
    default: return std::nullopt;
    }
}

std::optional<PollAnswer> ParsePollAnswer(std::span<const uint8_t> f, uint8_t address) {
    // The size test comes first because it guards the indexing up to f[17]. f[3] must match the
    // frame size, so a 19-byte frame has to carry 14 there.
    if (f.size() < 19 || f[0] != 0x06 || (f[1] & 0x3F) != address || f[2] != 0x00 || f[3] != f.size() - 5)
        return std::nullopt;
    // Addresses above 15 belong to devices of universal revision 6 and later.
    if (f[10] <= 5 && address >= 16) return std::nullopt;
    PollAnswer a;
    a.manufacturer = f[7];
    a.deviceType = f[8];
    a.deviceId = {f[15], f[16], f[17]};
    return a;
}

std::optional<std::string> ParseTagAnswer(std::span<const uint8_t> f) {
    if (f.size() != 32 || f[0] != 0x86 || f[6] != 13 || f[7] != 23) return std::nullopt;
    return UnpackTag(f.subspan<10, 6>());
}

void Scanner::Start() {
    running_ = true;
    found_ = 0;
    address_ = 0;
    SendPoll();
}

void Scanner::Stop() {
    if (!running_) return;
    // Cleared before the view is told, so a further Stop, even from within Stopped, does nothing.
    running_ = false;
    view_.Stopped();
}

void Scanner::SendPoll() {
    // Each request gets its own full waiting time.
    ticks_ = 0;
    port_.Send(PollFrame(address_));
}

void Scanner::Next() {
    if (address_ >= kLastAddress) {
        Stop();
        return;
    }
    ++address_;
    SendPoll();
}

void Scanner::Tick() {
    if (!running_) return;
    // Time ran out without a usable answer. The port is not read on this tick.
    if (++ticks_ >= kTicksPerAddress) {
        Next();
        return;
    }
    view_.SetProgress(address_ * kTicksPerAddress + ticks_);
    std::array<uint8_t, kReceiveBuffer> buffer{};
    uint8_t kind = 0;
    size_t length = 0;
    const int r = port_.Receive(kind, buffer, length);
    if (r == kResultEmpty) return;
    // The length is checked before the span below is built from it.
    if (r != kResultOk || length > buffer.size()) {
        Stop();
        return;
    }
    // An error frame costs only this address, unlike a failing port, which ends the scan.
    if (kind == kKindError) {
        Next();
        return;
    }
    if (kind != kKindAnswer) return;  // burst frames
    const std::span<const uint8_t> frame(buffer.data(), length);
    // The row is added before the tag is requested, so a device that never sends its tag stays
    // listed. The address is kept until the tag answer or the timeout.
    if (const auto poll = ParsePollAnswer(frame, address_)) {
        view_.AddRow(address_, ManufacturerName(poll->manufacturer));
        ++found_;
        ticks_ = 0;
        port_.Send(TagRequest(poll->manufacturer, poll->deviceType, poll->deviceId));
        return;
    }
    // Any other answer ends this address, with or without a readable tag.
    if (const auto tag = ParseTagAnswer(frame)) view_.SetTag(*tag);
    Next();
}

}  // namespace probe
