// Reading and writing the modem configuration: one key per device number
// with the values of that device's kind, through a backend that is either
// the registry (direct mode) or the device service's pipe (service mode).
#pragma once

#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "device_model.h"

namespace setup {

constexpr uint32_t kRegSz = 1;
constexpr uint32_t kRegDword = 4;

struct RegValue {
    std::string name;
    uint32_t type = 0;
    std::vector<uint8_t> data;
};
using KeyValues = std::vector<RegValue>;

// Limits of the text values with their terminating NUL, as the driver
// library reads and writes them.
std::size_t TextLimit(NodeKind kind);
// True when `text` can be stored for a device of `kind` (no NUL, within the limit).
bool TextFits(NodeKind kind, const std::string& text);

// The kind and settings a key's values give; nothing when the key holds no
// device of any kind (an empty slot).
struct ReadDevice {
    NodeKind kind = NodeKind::EmptySlot;
    std::unique_ptr<Board> board;
};
ReadDevice ReadDeviceValues(int number, const KeyValues& values, uint8_t osClass, const BoardLabels& labels = {});

// The values written for a device; empty for an empty slot. Fails (nothing)
// when a text does not fit.
// "SerialPort" is written with a USB modem's id when serialPortValue is set.
std::optional<KeyValues> DeviceValues(const DeviceNode& node, bool serialPortValue = true);

// Where the configuration lives.
class ConfigBackend {
public:
    virtual ~ConfigBackend() = default;
    // False when the key does not exist or cannot be read.
    virtual bool ReadKey(int number, KeyValues& values) = 0;
    // Deletes the key (a missing key is no failure) and writes the values
    // (none: an empty key). False on any failed step.
    virtual bool WriteKey(int number, const KeyValues& values) = 0;
    virtual bool DeleteKey(int number) = 0;
    // After all keys are written.
    virtual bool Finish() { return true; }
};

// Loads keys 0, 1, ... until the first missing one. onUsbModem is called for
// each USB modem read (number, id).
void LoadConfiguration(ConfigBackend& backend, uint8_t osClass, NodeTree& tree, uint32_t& assignedPortMask,
                       const std::function<void(int, uint32_t)>& onUsbModem = {}, const BoardLabels& labels = {});

// What is wrong with the identity of a device (the serial number of a USB,
// stick or Bluetooth modem on USB, the ident of a network gateway).
enum class IdentityFault {
    None,
    SerialMissing,
    SerialNotHex,     // USB modem: not a hexadecimal number from 1 to FFFFFFFF
    SerialHasBlanks,  // stick or Bluetooth modem
    IdentMissing,
    IdentHasBlanks,
    TextTooLong,
};
IdentityFault CheckIdentity(const DeviceNode& node);
// The identity as the user entered it (for the message).
std::string IdentityText(const DeviceNode& node);

struct ApplyResult {
    bool ok = true;
    int failedNumber = -1;  // the device refused or the key whose write failed
    IdentityFault fault = IdentityFault::None;  // set when the apply was refused before writing
    std::string entry;                          // the refused identity
};
// Checks every device's identity, then writes every device's key right after
// deleting it, then deletes the keys behind the list, then Finish; stops at
// the first failure. A refused identity writes nothing.
ApplyResult ApplyConfiguration(ConfigBackend& backend, const NodeTree& tree, bool serialPortValue = true);

}  // namespace setup
