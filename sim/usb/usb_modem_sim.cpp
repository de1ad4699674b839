/*
 * Plays both lives of a USB modem chip: a loader that takes RAM writes, and the firmware that runs
 * after them. Control takes each transfer under the mutex and tries the loader-level requests
 * first, then the bridge or the normal firmware, whichever is running. Releasing the CPU after a
 * hold compares RAM with the configured images to decide which one starts. Frames sent to the
 * normal firmware pass through the HART loop at once, and the results queue up until the host
 * polls and reads them. The private helpers expect the mutex to be held already.
 */
#include "usb_modem_sim.h"

#include <algorithm>

namespace sim {

using usb::SetupPacket;

// The RAM covers all 16-bit addresses. retryCount_ reads the member cfg_, which is declared
// earlier and so already filled, not the moved-from parameter.
SimUsbModem::SimUsbModem(UsbModemConfig cfg) : cfg_(std::move(cfg)), ram_(0x10000), retryCount_(cfg_.retryCount) {}

// Takes no lock: Load calls it with the mutex held, and cfg_ does not change after construction.
uint16_t SimUsbModem::cpuRegister() const {
    return cfg_.productId == usb::kSecondChipProductId ? usb::kSecondChipCpuRegister : usb::kFirstChipCpuRegister;
}

std::optional<std::vector<uint8_t>> SimUsbModem::Control(const SetupPacket& setup, std::span<const uint8_t> out) {
    std::lock_guard<std::mutex> lock(mutex_);
    // Counts stalled transfers as well, by request number alone, whatever their direction.
    ++counts_[setup.request];
    if (setup.requestType == usb::kRequestTypeStandardIn && setup.request == usb::kRequestGetDescriptor) {
        if ((setup.value >> 8) != usb::kDescriptorDevice) return std::nullopt;
        const auto d = usb::EncodeDeviceDescriptor(usb::kVendorId, cfg_.productId);
        return std::vector<uint8_t>(d.begin(), d.begin() + std::min<std::size_t>(d.size(), setup.length));
    }
    if (setup.requestType == usb::kRequestTypeVendorOut && setup.request == usb::VR_FIRMWARE_LOAD) {
        // The chip's own loader: works whether or not the CPU runs.
        if (out.size() != setup.length) return std::nullopt;
        Load(setup.value, out);
        return std::vector<uint8_t>{};
    }
    if (setup.requestType == usb::kRequestTypeVendorIn && setup.request == usb::VR_READ_ID) {
        // The id lives in the chip's configuration memory, readable before any load.
        std::vector<uint8_t> id{static_cast<uint8_t>(cfg_.id), static_cast<uint8_t>(cfg_.id >> 8)};
        id.resize(std::min<std::size_t>(id.size(), setup.length));
        return id;
    }
    // While the bridge runs it gets all remaining requests, so the normal firmware's requests are
    // not answered.
    if (bridgeRunning_) return bridge_.Control(setup, out);
    if (!running_) return std::nullopt;  // no firmware: nothing answers
    return Firmware(setup, out);
}

void SimUsbModem::Load(uint16_t address, std::span<const uint8_t> bytes) {
    writes_.push_back({address, std::vector<uint8_t>(bytes.begin(), bytes.end())});
    // A single byte to this register drives the CPU and is not stored in RAM, though it is in the
    // record of writes. Bit 0 set holds the CPU, clear releases it.
    if (address == cpuRegister() && bytes.size() == 1) {
        const bool hold = (bytes[0] & 1) != 0;
        cpuEvents_.push_back(hold);
        if (hold) {
            cpuHeld_ = true;
            running_ = false;
            bridgeRunning_ = false;
        } else if (cpuHeld_) {
            cpuHeld_ = false;
            // The bridge image is tried first and wins if both match, so at most one of the two
            // flags is true.
            bridgeRunning_ = !cfg_.bridgeFirmware.empty() && ImageMatches(cfg_.bridgeFirmware);
            if (bridgeRunning_) bridge_.Reset();
            running_ = !bridgeRunning_ && ImageLoaded();
            // A restart forgets the master mode and queued frames; the retry count and send status
            // carry over.
            masterMode_ = 0;
            received_.clear();
        }
        return;
    }
    // Bytes past the end of RAM are dropped, not wrapped to address 0.
    for (std::size_t i = 0; i < bytes.size() && address + i < ram_.size(); ++i) ram_[address + i] = bytes[i];
}

bool SimUsbModem::ImageLoaded() const {
    // The record already contains the hold and release writes here, so with no image configured a
    // release after a hold is enough.
    if (cfg_.firmware.empty()) return !writes_.empty();
    return ImageMatches(cfg_.firmware);
}

bool SimUsbModem::bridgeRunning() const {
    std::lock_guard<std::mutex> lock(mutex_);
    return bridgeRunning_;
}

bool SimUsbModem::ImageMatches(const std::vector<uint8_t>& image) const {
    for (std::size_t off = 0;; off += usb::kFirmwareRecordSize) {
        const auto r = usb::ReadFirmwareRecord(image, off);
        if (!r) return false;
        // A record of non-zero type ends the image, and everything before it has matched. An image
        // that stops being readable before such a record does not match.
        if (r->type != 0) return true;
        for (std::size_t i = 0; i < r->count && i < usb::kFirmwareRecordData; ++i)
            if (ram_[r->address + i] != r->data[i]) return false;
    }
}

std::optional<std::vector<uint8_t>> SimUsbModem::Firmware(const SetupPacket& s, std::span<const uint8_t> out) {
    auto answer = [&](std::vector<uint8_t> bytes) -> std::optional<std::vector<uint8_t>> {
        // The host may ask for fewer bytes than there are; the rest is cut off, as on a real pipe.
        if (bytes.size() > s.length) bytes.resize(s.length);
        return bytes;
    };
    if (s.requestType == usb::kRequestTypeVendorOut) {
        if (s.request != usb::VR_SEND_FRAME || out.size() < 2 || out.size() != s.length) return std::nullopt;
        const uint8_t length = out[1];
        // The second byte must equal the frame's length: a 5-byte frame comes as 7 bytes with
        // out[1] = 5. The first byte is not examined.
        if (out.size() != static_cast<std::size_t>(length) + 2) return std::nullopt;
        RunDataLink(std::vector<uint8_t>(out.begin() + 2, out.end()));
        return std::vector<uint8_t>{};
    }
    if (s.requestType != usb::kRequestTypeVendorIn) return std::nullopt;
    switch (s.request) {
        case usb::VR_SET_MASTER_MODE:
            // Settings arrive in the value field of a device-to-host request, so the answer can
            // carry a result: 0 for accepted, 1 for refused.
            if (s.value != 1 && s.value != 2) return answer({1});
            masterMode_ = static_cast<uint8_t>(s.value);
            return answer({0});
        case usb::VR_READ_FRAME: {
            if (received_.empty()) return answer({});
            Received r = std::move(received_.front());
            received_.pop_front();
            std::vector<uint8_t> bytes = usb::EncodeReadFrameAnswer(r.kind, r.frame);
            // Changes the reported length alone; the frame bytes behind it stay as they are.
            if (lengthOverride_) bytes[2] = *lengthOverride_;
            return answer(std::move(bytes));
        }
        case usb::VR_SET_PARAM:
            if (refuseRetry_) return answer({1, 0});
            retryCount_ = static_cast<uint8_t>(s.value);
            return answer({0, 0});
        case usb::VR_GET_PARAM:
            return answer({retryCount_});
        case usb::VR_POLL: {
            if (masterMode_ == 0) ++pollsBeforeMaster_;
            // Gives the size of the oldest entry and leaves it queued; 0 means nothing is waiting.
            // A no-answer entry holds one byte, so it polls as 1.
            uint8_t count = received_.empty() ? 0 : static_cast<uint8_t>(received_.front().frame.size());
            if (pollOverride_ && !received_.empty()) count = *pollOverride_;
            return answer({count});
        }
        case usb::VR_SEND_STATUS: {
            const uint16_t st = sendStatus_;
            // Reading the status resets it to OK, so an injected failure is reported once.
            sendStatus_ = usb::kSendStatusOk;
            return answer({static_cast<uint8_t>(st), static_cast<uint8_t>(st >> 8)});
        }
        case usb::VR_STOP:
            masterMode_ = 0;
            return answer({0});
        case usb::VR_PREPARE:
            return answer({0});
        default:
            return std::nullopt;
    }
}

// The firmware's HART master: send, retry while nothing answers, and queue
// the answer (or a no-answer entry) for the host's next poll.
void SimUsbModem::RunDataLink(const std::vector<uint8_t>& frame) {
    sent_.push_back(frame);
    // The frame is recorded but never reaches the loop, and no entry is queued. This goes on for
    // later frames until the host reads the status.
    if (sendStatus_ != usb::kSendStatusOk) return;  // the send itself fails
    // The first try is not a retry: a count of 2 allows three attempts. The first attempt that
    // brings answers ends the loop, and all of its answers are queued.
    for (int attempt = 0; attempt <= retryCount_; ++attempt) {
        auto answers = loop_.Transact(frame);
        if (!answers.empty()) {
            for (auto& a : answers) received_.push_back({HART_RX_REPLY, std::move(a)});
            return;
        }
    }
    received_.push_back({HART_RX_NO_REPLY, {16}});
}

// Queued whether or not firmware runs, but a CPU restart before the host reads it discards it.
void SimUsbModem::InjectUnsolicited(std::span<const uint8_t> frame) {
    std::lock_guard<std::mutex> lock(mutex_);
    received_.push_back({HART_RX_UNSOLICITED, std::vector<uint8_t>(frame.begin(), frame.end())});
}

std::vector<SimUsbModem::RamWrite> SimUsbModem::ramWrites() const {
    std::lock_guard<std::mutex> lock(mutex_);
    // Returns a copy made under the lock, so a test can inspect it while transfers continue.
    return writes_;
}
std::vector<bool> SimUsbModem::cpuEvents() const {
    std::lock_guard<std::mutex> lock(mutex_);
    return cpuEvents_;
}
bool SimUsbModem::firmwareRunning() const {
    std::lock_guard<std::mutex> lock(mutex_);
    // False while the bridge firmware runs; bridgeRunning reports that case.
    return running_;
}
void SimUsbModem::SetSendStatus(uint16_t status) {
    std::lock_guard<std::mutex> lock(mutex_);
    sendStatus_ = status;
}
void SimUsbModem::SetRefuseRetryCount(bool refuse) {
    std::lock_guard<std::mutex> lock(mutex_);
    refuseRetry_ = refuse;
}
void SimUsbModem::SetLengthByteOverride(std::optional<uint8_t> length) {
    std::lock_guard<std::mutex> lock(mutex_);
    // Stays in force for all later frame reads until set to an empty optional.
    lengthOverride_ = length;
}
void SimUsbModem::SetPollCountOverride(std::optional<uint8_t> count) {
    std::lock_guard<std::mutex> lock(mutex_);
    // Has an effect just while something is queued; an empty queue still polls as 0.
    pollOverride_ = count;
}
void SimUsbModem::ClearLoader() {
    std::lock_guard<std::mutex> lock(mutex_);
    // RAM contents and the running firmware are untouched.
    writes_.clear();
    cpuEvents_.clear();
}
int SimUsbModem::requestCount(uint8_t request) const {
    std::lock_guard<std::mutex> lock(mutex_);
    return counts_[request];
}
std::size_t SimUsbModem::pendingFrames() const {
    std::lock_guard<std::mutex> lock(mutex_);
    // Includes unsolicited frames and no-answer entries, not just replies.
    return received_.size();
}
int SimUsbModem::pollsBeforeMasterMode() const {
    std::lock_guard<std::mutex> lock(mutex_);
    // Polls after VR_STOP count too, since stopping sets the master mode back to 0.
    return pollsBeforeMaster_;
}
uint8_t SimUsbModem::masterMode() const {
    std::lock_guard<std::mutex> lock(mutex_);
    return masterMode_;
}
uint8_t SimUsbModem::retryCount() const {
    std::lock_guard<std::mutex> lock(mutex_);
    return retryCount_;
}
std::vector<std::vector<uint8_t>> SimUsbModem::sentFrames() const {
    std::lock_guard<std::mutex> lock(mutex_);
    return sent_;
}

}  // namespace sim
