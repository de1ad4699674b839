// A simulated USB HART modem as its USB control pipe sees it: the chip's
// loader (RAM writes, CPU hold and release), the firmware's vendor requests,
// and the HART loop behind the firmware's data link. Plain C++; a wire (the
// kernel-driver model or the WinUSB pipe server) carries control transfers
// to Control().
#pragma once

#include <cstdint>
#include <deque>
#include <mutex>
#include <optional>
#include <span>
#include <vector>

#include "../../driver/device/protocol/usb_modem.h"
#include "modemlink.h"
#include "../hart/field_device.h"
#include "serial_bridge_sim.h"

namespace sim {

struct UsbModemConfig {
    uint16_t id = 0x1234;
    uint16_t productId = 0x0030;  // 0x0031: the second chip
    // The image whose load makes the firmware run; empty: any load does.
    std::vector<uint8_t> firmware;
    uint8_t retryCount = 2;
    // The serial-bridge firmware's image; its load runs the bridge instead.
    std::vector<uint8_t> bridgeFirmware;
};

class SimUsbModem {
public:
    explicit SimUsbModem(UsbModemConfig cfg = {});

    // One control transfer: the setup packet and, for host-to-device, the
    // data stage. The device-to-host data stage (at most setup.length bytes;
    // empty for host-to-device), or nothing for a stall.
    std::optional<std::vector<uint8_t>> Control(const usb::SetupPacket& setup, std::span<const uint8_t> out);

    struct RamWrite {
        uint16_t address;
        std::vector<uint8_t> bytes;
    };
    // The loader's record: every RAM write in order, and the CPU holds (true)
    // and releases (false).
    std::vector<RamWrite> ramWrites() const;
    std::vector<bool> cpuEvents() const;
    bool firmwareRunning() const;
    uint16_t cpuRegister() const;
    uint16_t id() const { return cfg_.id; }
    bool bridgeRunning() const;
    // The serial bridge, under the modem's lock.
    template <class F>
    auto WithBridge(F&& f) {
        std::lock_guard<std::mutex> lock(mutex_);
        return f(bridge_);
    }

    // Test controls.
    void SetSendStatus(uint16_t status);          // answer of the next VR_SEND_STATUS
    void SetRefuseRetryCount(bool refuse);        // VR_SET_PARAM answers non-zero
    void SetLengthByteOverride(std::optional<uint8_t> length);  // a lying VR_READ_FRAME
    void SetPollCountOverride(std::optional<uint8_t> count);    // a lying VR_POLL
    void InjectUnsolicited(std::span<const uint8_t> frame);
    void ClearLoader();                           // forget the record of writes
    template <class F>
    void WithLoop(F&& f) {
        std::lock_guard<std::mutex> lock(mutex_);
        f(loop_);
    }

    int requestCount(uint8_t request) const;
    std::size_t pendingFrames() const;
    int pollsBeforeMasterMode() const;
    uint8_t masterMode() const;
    uint8_t retryCount() const;
    std::vector<std::vector<uint8_t>> sentFrames() const;

private:
    std::optional<std::vector<uint8_t>> Firmware(const usb::SetupPacket& setup, std::span<const uint8_t> out);
    void Load(uint16_t address, std::span<const uint8_t> bytes);
    bool ImageLoaded() const;
    bool ImageMatches(const std::vector<uint8_t>& image) const;
    void RunDataLink(const std::vector<uint8_t>& frame);

    mutable std::mutex mutex_;
    UsbModemConfig cfg_;
    SimLoop loop_;
    SimSerialBridge bridge_{loop_};
    bool bridgeRunning_ = false;
    std::vector<uint8_t> ram_;
    std::vector<RamWrite> writes_;
    std::vector<bool> cpuEvents_;
    bool cpuHeld_ = false;
    bool running_ = false;
    uint8_t masterMode_ = 0;
    uint8_t retryCount_;
    uint16_t sendStatus_ = usb::kSendStatusOk;
    bool refuseRetry_ = false;
    std::optional<uint8_t> lengthOverride_;
    std::optional<uint8_t> pollOverride_;
    struct Received {
        uint8_t kind;
        std::vector<uint8_t> frame;
    };
    std::deque<Received> received_;
    std::vector<std::vector<uint8_t>> sent_;
    int counts_[256] = {};
    int pollsBeforeMaster_ = 0;
};

}  // namespace sim
