// The driver configuration page's rules, free of the window and of the
// library: the merged modem list (attached modems, then configured ones not
// attached), the id text, the usable rule, the search for one modem and the
// name that opens it.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

namespace page::driverconfig {

struct Modem {
    uint8_t kind = 0;
    uint32_t id = 0;
    uint8_t present = 0;  // 1 attached, 0 not, 2 not determinable
    uint8_t inUse = 0;    // 1 while another process holds it
};

// The driver library's two tables; 0 is success, anything else ends a walk.
class ModemTables {
public:
    virtual ~ModemTables() = default;
    virtual int Attached(uint8_t code, Modem& modem) = 0;      // 0x60 first, 0x80 next
    virtual int Configured(uint8_t number, Modem& modem) = 0;  // numbers 0 to 254
};

inline constexpr uint8_t kFirstAttached = 0x60, kNextAttached = 0x80;
inline constexpr unsigned kLastConfiguration = 254;
inline constexpr uint8_t kDrimvaleUsb = 7;

// Attached modems that are present, then configured modems not listed yet;
// empty configuration slots are skipped, not taken as the end.
std::vector<Modem> MergedList(ModemTables& tables);
// The modem with that id: the attached list first (a record of kind 0 does
// not count), then the configuration.
std::optional<Modem> FindModem(ModemTables& tables, uint32_t id);
// Present and not held by another process.
bool Usable(const Modem& modem);
// "%04X-%04X" or "%02X-%06X" for the USB Drimvale, "%04X" otherwise.
std::wstring IdText(uint8_t kind, uint32_t id);
// The name that opens the modem; empty for kinds without one.
std::string OpenName(uint8_t kind, uint32_t id);
// The channel opens only the kinds that have an open name: a gateway or a
// PCI card cannot serve the DTM.
bool ServesDtm(const Modem& modem);
// The buttons are locked while the DTM is (going) online, the page is locked
// or editing is not allowed.
bool Locked(long dtmState, bool lockedFlag, bool editable);

}  // namespace page::driverconfig
