/*
 * Answers a USB driver's I/O controls from raw byte buffers, acting as a modem whose EEPROM is
 * being rewritten. A caller opens the one device name, gets a fixed handle and passes it to
 * Control, which switches on the control code. Vendor requests change meaning once a download has
 * been accepted: before it the modem can give its id, after it the same request code reads EEPROM
 * bytes. Injected faults and the record of writes are plain public members, used without a lock.
 */
#include "eeprom_modem_sim.h"

#include <cstring>

namespace sim {

namespace {
const HANDLE kHandle = reinterpret_cast<HANDLE>(static_cast<uintptr_t>(0xEE00));
constexpr uint32_t kGetDescriptor = 0x222000;
constexpr uint32_t kGetFirmwareState = 0x2220D0;
constexpr uint32_t kDownload = 0x222080;
constexpr uint32_t kVendorRequest = 0x222040;
}  // namespace

EepromModemSim::EepromModemSim(EepromModemConfig cfg) : eeprom(kEepromSize, 0xFF), cfg_(cfg) {
    eeprom[0] = 0xB2;  // an old but bootable image
}

HANDLE EepromModemSim::Open(const char* deviceName) {
    if (open_ || std::strcmp(deviceName, "\\\\.\\_viDUDU_USB0") != 0) return INVALID_HANDLE_VALUE;
    open_ = true;
    return kHandle;
}

void EepromModemSim::Close(HANDLE device) {
    if (device == kHandle) open_ = false;
}

bool EepromModemSim::Control(HANDLE device, uint32_t code, const void* in, uint32_t inLength, void* out,
                             uint32_t outLength, uint32_t* returned) {
    *returned = 0;
    if (device != kHandle || !open_) return false;
    auto* o = static_cast<uint8_t*>(out);
    switch (code) {
        case kGetDescriptor: {
            if (outLength < 18) return false;
            std::memset(o, 0, 18);
            o[0] = 18;
            o[1] = 1;
            o[8] = static_cast<uint8_t>(cfg_.vendorId);
            o[9] = static_cast<uint8_t>(cfg_.vendorId >> 8);
            o[10] = static_cast<uint8_t>(cfg_.productId);
            o[11] = static_cast<uint8_t>(cfg_.productId >> 8);
            *returned = 18;
            return true;
        }
        case kGetFirmwareState:
            if (outLength < 9) return false;
            std::memset(o, 0, 9);
            o[3] = cfg_.oldFirmware ? 1 : 0;
            *returned = 9;
            return true;
        case kDownload: {
            // A record image: 20-byte records, the last of type 1.
            const auto* p = static_cast<const uint8_t*>(in);
            // The last record starts 20 bytes before the end and has its type at offset 3: in a
            // 40-byte image, p[23] must be 1. Earlier records are stored unchecked.
            if (p == nullptr || inLength == 0 || inLength % 20 != 0 || p[inLength - 20 + 3] != 1) return false;
            downloaded.assign(p, p + inLength);
            loaderLoaded = true;
            return true;
        }
        case kVendorRequest: {
            // request (1), value (2), index (2), data pointer (pointer size), data length (2)
            if (inLength != 7 + sizeof(void*)) return false;
            const auto* p = static_cast<const uint8_t*>(in);
            const uint8_t request = p[0];
            const uint16_t value = static_cast<uint16_t>(p[1] | (p[2] << 8));
            const uint16_t index = static_cast<uint16_t>(p[3] | (p[4] << 8));
            // Counted down before the loader check, so a failing id request uses up a fault too.
            if (failRequests > 0) {
                --failRequests;
                return false;
            }
            if (!loaderLoaded) {
                if (request != 0xD2 || outLength < 2) return false;
                // The id goes out low byte first: 0x08B2 is sent as B2 08.
                const uint16_t id = cfg_.upgradedSincePlugged ? 0x08B2 : cfg_.id;
                o[0] = static_cast<uint8_t>(id);
                o[1] = static_cast<uint8_t>(id >> 8);
                *returned = 2;
                return true;
            }
            if (index >= kEepromSize) return false;
            if (request == 0xD1 && outLength >= 1) {
                // A refused write is still a successful transfer: status 0 comes back, and neither
                // the EEPROM nor the record changes.
                if (failWrites > 0) {
                    --failWrites;
                    o[0] = 0;
                } else {
                    // The default of -1 matches no 16-bit index. A stuck write is recorded and
                    // answered with 8 like a good one, so reading back is what reveals it.
                    if (static_cast<int>(index) != stuckAddress) eeprom[index] = static_cast<uint8_t>(value);
                    writes.push_back({index, static_cast<uint8_t>(value)});
                    readsAfterLastWrite = 0;
                    o[0] = 8;
                }
                *returned = 1;
                return true;
            }
            if (request == 0xD2 && outLength >= 2) {
                o[0] = eeprom[index];
                o[1] = 8;
                // The data byte stays correct; just the status turns bad.
                if (failReads > 0) {
                    --failReads;
                    o[1] = 0;
                }
                ++readsAfterLastWrite;
                *returned = 2;
                return true;
            }
            return false;
        }
        default:
            return false;
    }
}

}  // namespace sim
