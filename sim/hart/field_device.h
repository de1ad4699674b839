// A simulated HART field device and the loop that carries frames to the
// devices on it. Plain C++: the transports' simulators put it behind their
// own wire.
#pragma once

#include <array>
#include <deque>
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

namespace sim {

struct FieldDeviceConfig {
    uint8_t pollAddress = 0;
    uint8_t manufacturerId = 0x26;
    uint8_t deviceType = 0x10;
    std::array<uint8_t, 3> deviceId{0x00, 0x00, 0x01};
    uint8_t requestPreambles = 5;  // what command 0 reports
    std::string tag = "TT101";     // 8-character packed tag (command 11)
    std::string longTag = "TT101 LOOP 1";
    uint8_t deviceStatus = 0x00;
    float primaryValue = 12.5f;
    uint8_t unitCode = 32;  // degrees Celsius
    uint8_t universalRevision = 5;  // 6 and later answer command 20
    uint8_t deviceRevision = 1;
    uint8_t softwareRevision = 1;
    uint8_t hardwareSignalling = 8;  // hardware revision << 3 | physical signalling
    uint8_t flags = 0;
};

class SimFieldDevice {
public:
    explicit SimFieldDevice(FieldDeviceConfig cfg = {});

    // The device's answer to one request frame (delimiter to checksum), or
    // nothing when the frame is not for it, is damaged, or the device is
    // silent.
    std::optional<std::vector<uint8_t>> Answer(const std::vector<uint8_t>& request);

    // A long burst frame of the burst command, as the device sends it while
    // in burst mode; masterBit selects the master it alternates to.
    std::vector<uint8_t> BurstFrame(bool primaryMasterBit) const;

    // The 5-byte long address: manufacturer id & 0x3F, device type, id.
    std::array<uint8_t, 5> LongAddress() const;

    FieldDeviceConfig& config() { return cfg_; }
    bool silent = false;        // answers nothing
    bool burstMode = false;     // sets the burst-mode bit in answers
    uint8_t burstCommand = 1;
    int commErrorAnswers = 0;   // this many next answers report a communication error
    int requestsSeen = 0;

private:
    std::vector<uint8_t> Reply(const std::vector<uint8_t>& request, bool isLong, uint8_t command,
                               uint8_t responseCode, const std::vector<uint8_t>& data) const;
    std::vector<uint8_t> IdentityData() const;
    std::optional<std::vector<uint8_t>> Execute(uint8_t command, const std::vector<uint8_t>& data,
                                                uint8_t& responseCode);
    FieldDeviceConfig cfg_;
};

// The devices on one loop: a request reaches every device; answers are
// returned in device order (a well-formed loop yields at most one).
class SimLoop {
public:
    SimFieldDevice& Add(FieldDeviceConfig cfg);
    std::vector<std::vector<uint8_t>> Transact(const std::vector<uint8_t>& request);
    std::deque<SimFieldDevice>& devices() { return devices_; }

private:
    std::deque<SimFieldDevice> devices_;  // stable references
};

}  // namespace sim
