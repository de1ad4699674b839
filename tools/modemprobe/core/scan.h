// The test program's loop scan as plain code: the frames it sends, the
// answers it accepts, packed ASCII, manufacturer names, the modem list texts
// and the scan's steps on the 40 ms tick.
#pragma once

#include <array>
#include <cstdint>
#include <optional>
#include <span>
#include <string>

namespace probe {

constexpr int kTicksPerAddress = 60;  // no answer within 60 ticks: next address
constexpr uint8_t kLastAddress = 63;
// The progress bar runs through the whole scan: each address has its ticks.
constexpr int kProgressRange = (kLastAddress + 1) * kTicksPerAddress;
constexpr size_t kReceiveBuffer = 256;

// Receive entry kinds and results of the library.
constexpr uint8_t kKindAnswer = 0x40;
constexpr uint8_t kKindError = 0xC0;
constexpr int kResultOk = 0;
constexpr int kResultEmpty = 8;

struct Frame {
    std::array<uint8_t, 9> bytes{};
    uint8_t length = 0;
    uint8_t preambles = 0;
};

// Command 0 to a polling address, short form.
Frame PollFrame(uint8_t address);
// Command 13 to a device's long address.
Frame TagRequest(uint8_t manufacturer, uint8_t deviceType, const std::array<uint8_t, 3>& deviceId);

// Four characters of three packed-ASCII bytes.
std::string UnpackPackedAscii(const uint8_t (&bytes)[3]);
// The 8 characters of a six-byte packed tag.
std::string UnpackTag(std::span<const uint8_t, 6> bytes);

// The manufacturer's name, or "???" for a code the table does not hold.
const char* ManufacturerName(uint8_t code);

// The modem list's text of a configured device (kind 1 to 7), or nothing for
// another kind.
std::optional<std::string> DeviceEntryText(uint8_t kind, uint32_t id, int deviceNumber);

struct PollAnswer {
    uint8_t manufacturer = 0;
    uint8_t deviceType = 0;
    std::array<uint8_t, 3> deviceId{};
};
// A command 0 answer of the device at `address`, when the frame is one.
std::optional<PollAnswer> ParsePollAnswer(std::span<const uint8_t> frame, uint8_t address);
// The tag of a command 13 answer, when the frame is one.
std::optional<std::string> ParseTagAnswer(std::span<const uint8_t> frame);

// What the scan needs of the modem and of the window.
class ScanPort {
public:
    virtual ~ScanPort() = default;
    virtual int Send(const Frame& frame) = 0;
    // A library result; on 0 the entry's kind and bytes (at most kReceiveBuffer).
    virtual int Receive(uint8_t& kind, std::span<uint8_t> buffer, size_t& length) = 0;
};

class ScanView {
public:
    virtual ~ScanView() = default;
    virtual void AddRow(uint8_t address, const std::string& manufacturer) = 0;
    virtual void SetTag(const std::string& tag) = 0;
    // 0 to kProgressRange: the address and the ticks waited at it.
    virtual void SetProgress(int position) = 0;
    // The scan ended (last address, receive error, or Stop).
    virtual void Stopped() = 0;
};

// One scan of polling addresses 0 to 63, driven by Tick every 40 ms.
class Scanner {
public:
    Scanner(ScanPort& port, ScanView& view) : port_(port), view_(view) {}
    void Start();
    void Tick();
    void Stop();
    bool running() const { return running_; }
    uint8_t address() const { return address_; }
    int found() const { return found_; }

private:
    void SendPoll();
    void Next();

    ScanPort& port_;
    ScanView& view_;
    bool running_ = false;
    uint8_t address_ = 0;
    int ticks_ = 0;
    int found_ = 0;
};

}  // namespace probe
