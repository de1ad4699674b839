/*
 * Answers HART request frames on behalf of configured devices. Answer parses a frame, checks that
 * its address is meant for this device, lets Execute turn the command into data bytes and has
 * Reply wrap them in an answer frame. An empty optional from Execute means silence on the line,
 * while a non-zero response code with empty data is an answer that reports an error. SimLoop
 * offers a request to its devices in the order they were added and gathers what comes back.
 * Nothing here locks, so callers on several threads must serialise their calls.
 */
#include "field_device.h"

#include <cstring>

#include "../../driver/device/protocol/hart_frame.h"

namespace sim {

namespace {

constexpr uint8_t kCommandNotImplemented = 64;
constexpr uint8_t kTooFewDataBytes = 5;
constexpr uint8_t kCommErrorParity = 0x82;  // communication error: parity

// Appends the most significant byte first, by shifts, so the result does not depend on the host's
// byte order: 12.5f is 0x41480000 and goes out as 41 48 00 00.
void PutFloat(std::vector<uint8_t>& out, float f) {
    uint32_t u;
    std::memcpy(&u, &f, 4);
    for (int s = 24; s >= 0; s -= 8) out.push_back(static_cast<uint8_t>(u >> s));
}

// Short tags are padded with spaces and long ones cut to 8 characters, because each PackAscii4
// call takes four characters and fills three bytes: "TT101" is packed as "TT10" and "1" with three
// spaces.
std::vector<uint8_t> PackTag(const std::string& tag) {
    char t[8];
    for (int i = 0; i < 8; ++i) t[i] = i < static_cast<int>(tag.size()) ? tag[i] : ' ';
    std::vector<uint8_t> out(6);
    hart::PackAscii4(t, out.data());
    hart::PackAscii4(t + 4, out.data() + 3);
    return out;
}

}  // namespace

SimFieldDevice::SimFieldDevice(FieldDeviceConfig cfg) : cfg_(std::move(cfg)) {}

// The top two bits of the first byte stay clear because frames carry flags there; BurstFrame ORs
// them in and Answer masks them off before it compares.
std::array<uint8_t, 5> SimFieldDevice::LongAddress() const {
    return {static_cast<uint8_t>(cfg_.manufacturerId & 0x3F), cfg_.deviceType, cfg_.deviceId[0], cfg_.deviceId[1],
            cfg_.deviceId[2]};
}

// Commands 0, 11 and 21 share this block. A host can form the long address from bytes 1, 2 and 9
// to 11, after masking the manufacturer id, which is sent unmasked here.
std::vector<uint8_t> SimFieldDevice::IdentityData() const {
    return {254,
            cfg_.manufacturerId,
            cfg_.deviceType,
            cfg_.requestPreambles,
            cfg_.universalRevision,
            cfg_.deviceRevision,
            cfg_.softwareRevision,
            cfg_.hardwareSignalling,
            cfg_.flags,
            cfg_.deviceId[0],
            cfg_.deviceId[1],
            cfg_.deviceId[2]};
}

std::optional<std::vector<uint8_t>> SimFieldDevice::Execute(uint8_t command, const std::vector<uint8_t>& data,
                                                            uint8_t& responseCode) {
    responseCode = 0;
    switch (command) {
        case 0:
            return IdentityData();
        case 1: {
            std::vector<uint8_t> d{cfg_.unitCode};
            PutFloat(d, cfg_.primaryValue);
            return d;
        }
        case 2: {
            std::vector<uint8_t> d;
            // Mid-scale of a 4 to 20 span: 4 + 16 * 0.5 = 12, in step with the 50 percent below
            // and the 12 that command 3 sends.
            PutFloat(d, 4.0f + 16.0f * 0.5f);
            PutFloat(d, 50.0f);
            return d;
        }
        case 3: {
            std::vector<uint8_t> d;
            PutFloat(d, 12.0f);
            d.push_back(cfg_.unitCode);
            PutFloat(d, cfg_.primaryValue);
            return d;
        }
        case 6:
            if (data.empty()) {
                responseCode = kTooFewDataBytes;
                return std::vector<uint8_t>{};
            }
            // Takes effect with the next short frame, since Answer compares against this field.
            // The mask keeps 0 to 63, so 0x45 is stored and echoed as 0x05.
            cfg_.pollAddress = data[0] & 0x3F;
            return std::vector<uint8_t>{cfg_.pollAddress};
        case 11:
            // A tag mismatch is silent, not an error: a broadcast reaches every device and only
            // the one with the tag may speak. The vectors also compare by length, so data longer
            // than six bytes never matches.
            if (data.size() < 6 || data != PackTag(cfg_.tag)) return std::nullopt;
            return IdentityData();
        case 13: {
            std::vector<uint8_t> d = PackTag(cfg_.tag);
            d.resize(6 + 12 + 3, 0x20 << 2);
            return d;
        }
        case 20: {
            // Read long tag: 32 bytes of 8-bit text, zero-filled.
            if (cfg_.universalRevision < 6) {
                // The same code as for an unknown command, which is how an older device would
                // answer. The default revision 5 takes this path.
                responseCode = kCommandNotImplemented;
                return std::vector<uint8_t>{};
            }
            std::vector<uint8_t> d(cfg_.longTag.begin(), cfg_.longTag.end());
            d.resize(32, 0);
            return d;
        }
        case 21: {
            if (data.size() < 32) return std::nullopt;
            std::string want(reinterpret_cast<const char*>(data.data()), 32);
            std::string have = cfg_.longTag;
            // Padded with zeros like command 20's answer, so text read there matches when sent
            // back here: "TT101 LOOP 1" is 12 characters and gets 20 zeros.
            have.resize(32, '\0');
            if (want != have) return std::nullopt;
            return IdentityData();
        }
        default:
            responseCode = kCommandNotImplemented;
            return std::vector<uint8_t>{};
    }
}

std::vector<uint8_t> SimFieldDevice::Reply(const std::vector<uint8_t>& request, bool isLong, uint8_t command,
                                           uint8_t responseCode, const std::vector<uint8_t>& data) const {
    std::vector<uint8_t> body{responseCode, cfg_.deviceStatus};
    body.insert(body.end(), data.begin(), data.end());
    // The address is copied from the request, after its delimiter, so the answer returns the
    // master's own flag bit, and a broadcast is answered under the broadcast address.
    std::vector<uint8_t> address(request.begin() + 1, request.begin() + 1 + (isLong ? 5 : 1));
    if (burstMode) address[0] |= hart::kBurstModeBit;
    return hart::BuildFrame(isLong ? hart::kLongAnswer : hart::kShortAnswer, address, command, body);
}

std::optional<std::vector<uint8_t>> SimFieldDevice::Answer(const std::vector<uint8_t>& request) {
    auto frame = hart::ParseFrame(request);
    if (!frame || (frame->delimiter != hart::kShortRequest && frame->delimiter != hart::kLongRequest)) return std::nullopt;
    const bool isLong = frame->isLong();
    if (isLong) {
        const auto mine = LongAddress();
        uint8_t a[5];
        std::memcpy(a, frame->address.data(), 5);
        a[0] &= hart::kAddressMask;
        // The all-zero address is accepted for the two tag commands alone, as any other command
        // would make every device answer at once.
        const bool broadcast = a[0] == 0 && a[1] == 0 && a[2] == 0 && a[3] == 0 && a[4] == 0;
        const bool tagCommand = frame->command == 11 || frame->command == 21;
        if (!(std::memcmp(a, mine.data(), 5) == 0 || (broadcast && tagCommand))) return std::nullopt;
    } else {
        // Short frames address by polling address and carry command 0 only.
        if ((frame->address[0] & hart::kAddressMask) != cfg_.pollAddress || frame->command != 0) return std::nullopt;
    }
    // Counted after the address check but before the silent and error paths, so requests that get
    // no proper answer are included.
    ++requestsSeen;
    if (silent) return std::nullopt;
    if (commErrorAnswers > 0) {
        // The command is not executed, so a command 6 answered this way leaves the polling address
        // unchanged. With a count of 2, two requests fail and the third is carried out.
        --commErrorAnswers;
        std::vector<uint8_t> body{kCommErrorParity, 0x00};
        std::vector<uint8_t> address(request.begin() + 1, request.begin() + 1 + (isLong ? 5 : 1));
        return hart::BuildFrame(isLong ? hart::kLongAnswer : hart::kShortAnswer, address, frame->command, body);
    }
    uint8_t responseCode = 0;
    const std::vector<uint8_t> data(frame->data.begin(), frame->data.end());
    auto answerData = Execute(frame->command, data, responseCode);
    if (!answerData) return std::nullopt;
    return Reply(request, isLong, frame->command, responseCode, *answerData);
}

std::vector<uint8_t> SimFieldDevice::BurstFrame(bool primaryMasterBit) const {
    auto la = LongAddress();
    std::vector<uint8_t> address(la.begin(), la.end());
    address[0] |= hart::kBurstModeBit | (primaryMasterBit ? hart::kPrimaryMasterBit : 0);
    std::vector<uint8_t> body{0, cfg_.deviceStatus, cfg_.unitCode};
    PutFloat(body, cfg_.primaryValue);
    return hart::BuildFrame(hart::kLongBurst, address, burstCommand, body);
}

SimFieldDevice& SimLoop::Add(FieldDeviceConfig cfg) { return devices_.emplace_back(std::move(cfg)); }

std::vector<std::vector<uint8_t>> SimLoop::Transact(const std::vector<uint8_t>& request) {
    std::vector<std::vector<uint8_t>> answers;
    // There is no early exit: each device sees the request, and two that share a polling address
    // both answer.
    for (auto& d : devices_)
        if (auto a = d.Answer(request)) answers.push_back(std::move(*a));
    return answers;
}

}  // namespace sim
