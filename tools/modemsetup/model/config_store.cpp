/*
 * Converts between the stored values of numbered device keys and the boards in the node tree.
 * Loading reads the keys from 0 upwards, lets the name of the value found decide the kind of
 * device, and adds one node per key. Applying goes the other way in two passes: every node is
 * checked and converted first, and only then are keys written, so a bad identity leaves the stored
 * configuration untouched. ReadDeviceValues and DeviceValues must stay mirror images, or a
 * configuration would change by being saved and loaded again.
 */
#include "config_store.h"

#include "machine_names.h"

#include <cstdio>
#include <cstdlib>
#include <cstring>

namespace setup {

namespace {

// The driver library's limits.
constexpr std::size_t kSerialTextBytes = kMaxSerialValueBytes;  // stick and Bluetooth modem
constexpr std::size_t kGatewayTextBytes = kMaxGatewayValueBytes;

// The pointer refers into values and lives only as long as they do. A missing name gives null,
// which Dword and Text accept, so lookups can be nested without a check.
const RegValue* Find(const KeyValues& values, const char* name) {
    for (const auto& v : values)
        if (v.name == name) return &v;
    return nullptr;
}

// Reads four bytes, lowest first. With exactSize a longer value is refused; without it the extra
// bytes are ignored. The top byte is widened to unsigned before the shift so that its high bit
// does not land in the sign of an int.
std::optional<uint32_t> Dword(const RegValue* v, bool exactSize) {
    if (v == nullptr || v->type != kRegDword) return std::nullopt;
    if (exactSize ? v->data.size() != 4 : v->data.size() < 4) return std::nullopt;
    return static_cast<uint32_t>(v->data[0] | (v->data[1] << 8) | (v->data[2] << 16) |
                                 (static_cast<uint32_t>(v->data[3]) << 24));
}

// A REG_SZ of at most `limit` bytes, up to its first NUL.
std::optional<std::string> Text(const RegValue* v, std::size_t limit) {
    if (v == nullptr || v->type != kRegSz || v->data.size() > limit) return std::nullopt;
    std::string s(v->data.begin(), v->data.end());
    const auto nul = s.find('\0');
    if (nul != std::string::npos) s.resize(nul);
    return s;
}

RegValue DwordValue(const char* name, uint32_t v) {
    return {name, kRegDword,
            {static_cast<uint8_t>(v), static_cast<uint8_t>(v >> 8), static_cast<uint8_t>(v >> 16),
             static_cast<uint8_t>(v >> 24)}};
}

// The terminating NUL is part of the stored data, which is why TextFits counts one byte more than
// the text has.
RegValue TextValue(const char* name, const std::string& s) {
    RegValue v{name, kRegSz, std::vector<uint8_t>(s.begin(), s.end())};
    v.data.push_back(0);
    return v;
}

}  // namespace

std::size_t TextLimit(NodeKind kind) { return kind == NodeKind::Gateway ? kGatewayTextBytes : kSerialTextBytes; }

// A NUL inside the text is refused because Text cuts at the first one, so the rest would be lost
// on the next load.
bool TextFits(NodeKind kind, const std::string& text) {
    return text.find('\0') == std::string::npos && text.size() + 1 <= TextLimit(kind);
}

// The checks run in a fixed order and the first value that fits decides the kind, so a key with
// both USB-Id and PCI-Board becomes a USB modem. A value of the wrong type or size counts as
// absent. The result always has a board, even for a key with nothing usable in it.
ReadDevice ReadDeviceValues(int number, const KeyValues& values, uint8_t osClass, const BoardLabels& labels) {
    ReadDevice r;
    if (auto id = Dword(Find(values, "USB-Id"), false)) {
        uint8_t port = 0;
        if (osClass >= 3 && osClass <= 5) {
            // COM1 to COM32 only; anything else leaves the port off.
            if (auto n = Dword(Find(values, "SerialPort"), false)) {
                // The stored number counts from 1 and the index in the port byte from 0: 5 becomes
                // index 4 with kPortEnabled set. The 0 that DeviceValues writes for a port that is
                // off fails the range test and leaves port at 0.
                const uint32_t low = *n & 0xFF;
                if (low >= 1 && low <= 32) port = static_cast<uint8_t>(((low - 1) & kPortIndexMask) | kPortEnabled);
            }
        }
        r.kind = NodeKind::UsbModem;
        r.board = std::make_unique<Board>(number, *id, port, labels.usb, labels.device);
        return r;
    }
    if (auto id = Dword(Find(values, "PCI-Board"), true)) {
        r.kind = NodeKind::PciCard;
        r.board = std::make_unique<Board>(number, *id, 0, labels.pci, labels.device);
        return r;
    }
    if (auto s = Text(Find(values, "qxPlivark"), kGatewayTextBytes)) {
        r.kind = NodeKind::Gateway;
        r.board = std::make_unique<Board>(number, 0, 0, labels.gateway, labels.device);
        r.board->text = *s;
        return r;
    }
    if (auto s = Text(Find(values, "HART-Stick"), kSerialTextBytes)) {
        r.kind = NodeKind::Stick;
        r.board = std::make_unique<Board>(number, 0, 0, labels.stick, labels.device);
        r.board->text = *s;
        return r;
    }
    if (auto s = Text(Find(values, "HART-Drimvale"), kSerialTextBytes)) {
        r.kind = NodeKind::Drimvale;
        // Here value tells the two forms apart: 1 means text holds a serial number, 0 means port
        // holds a COM number. That number is kept as it is, unlike the index of a USB modem, so
        // COM3 gives port 3.
        r.board = std::make_unique<Board>(number, 1, 1, labels.drimvale, labels.device);
        if (s->rfind("COM", 0) == 0) {
            r.board->port = static_cast<uint8_t>(std::atoi(s->c_str() + 3));
            r.board->value = 0;
        } else {
            r.board->text = *s;
        }
        return r;
    }
    // A key without a known value still takes its place in the tree, so the devices after it keep
    // their numbers.
    r.kind = NodeKind::EmptySlot;
    r.board = std::make_unique<Board>(number, 0, 0, labels.loadedEmpty, labels.device);
    return r;
}

// Nothing means that the text cannot be stored; an empty list is a valid result and stands for a
// key without values. serialPortValue matters for USB modems only.
std::optional<KeyValues> DeviceValues(const DeviceNode& node, bool serialPortValue) {
    const Board& b = *node.board;
    switch (node.kind) {
        case NodeKind::UsbModem: {
            const uint32_t serial = (b.port & kPortEnabled) ? (b.port & kPortIndexMask) + 1u : 0u;
            KeyValues values{DwordValue("USB-Id", b.value)};
            if (serialPortValue) values.push_back(DwordValue("SerialPort", serial));
            return values;
        }
        case NodeKind::PciCard:
            return KeyValues{DwordValue("PCI-Board", b.value)};
        case NodeKind::Gateway:
            if (!TextFits(node.kind, b.text)) return std::nullopt;
            return KeyValues{TextValue("qxPlivark", b.text)};
        case NodeKind::Stick:
            if (!TextFits(node.kind, b.text)) return std::nullopt;
            return KeyValues{TextValue("HART-Stick", b.text)};
        case NodeKind::Drimvale: {
            const std::string text = b.value == 0 ? "COM" + std::to_string(b.port) : b.text;
            if (!TextFits(node.kind, text)) return std::nullopt;
            return KeyValues{TextValue("HART-Drimvale", text)};
        }
        default:
            return KeyValues{};
    }
}

// Stops at the first key that cannot be read, so devices behind a gap in the numbering are not
// loaded. Ports are added to assignedPortMask without clearing it first; the caller sets its
// starting value.
void LoadConfiguration(ConfigBackend& backend, uint8_t osClass, NodeTree& tree, uint32_t& assignedPortMask,
                       const std::function<void(int, uint32_t)>& onUsbModem, const BoardLabels& labels) {
    for (int number = 0; number < kMaxDevices; ++number) {
        KeyValues values;
        if (!backend.ReadKey(number, values)) break;
        ReadDevice r = ReadDeviceValues(number, values, osClass, labels);
        if (r.kind == NodeKind::UsbModem) {
            if (r.board->port & kPortEnabled) assignedPortMask |= 1u << (r.board->port & kPortIndexMask);
            if (onUsbModem) onUsbModem(number, r.board->value);
        }
        // The board is moved into the tree here, so anything that needs r.board has to come before
        // this line.
        tree.Add(r.kind, std::move(r.board));
    }
}

namespace {

bool Blank(const std::string& text) { return text.find_first_not_of(" \t") == std::string::npos; }
bool HasBlanks(const std::string& text) { return text.find_first_of(" \t") != std::string::npos; }

// A serial number that names a device instance: no blanks.
IdentityFault SerialText(const std::string& text) {
    if (Blank(text)) return IdentityFault::SerialMissing;
    return HasBlanks(text) ? IdentityFault::SerialHasBlanks : IdentityFault::None;
}

// The gateway's ident is the text up to the first blank; a blank typed into
// the ident leaves a rest that does not begin with the module number.
IdentityFault GatewayIdent(const std::string& text) {
    // "gate 1 2" passes because a digit follows the first blank, while "my gate 1 2" has a g there
    // and is reported. A blank at the very end also counts as a fault.
    const auto blank = text.find(' ');
    if (blank == 0 || text.empty()) return IdentityFault::IdentMissing;
    if (blank == std::string::npos) return IdentityFault::None;
    const char next = blank + 1 < text.size() ? text[blank + 1] : '\0';
    return next >= '0' && next <= '9' ? IdentityFault::None : IdentityFault::IdentHasBlanks;
}

}  // namespace

// Where unreadId is set, it is judged in place of the value or text. Length is tested last, so a
// missing or malformed identity is reported ahead of one that is too long.
IdentityFault CheckIdentity(const DeviceNode& node) {
    if (!node.board) return IdentityFault::None;
    const Board& b = *node.board;
    IdentityFault fault = IdentityFault::None;
    switch (node.kind) {
        case NodeKind::UsbModem:
            if (b.unreadId) fault = Blank(*b.unreadId) ? IdentityFault::SerialMissing : IdentityFault::SerialNotHex;
            else if (b.value == 0) fault = IdentityFault::SerialNotHex;
            break;
        case NodeKind::Stick:
            fault = SerialText(b.text);
            break;
        case NodeKind::Drimvale:
            // With value 0 the device is named by its COM port and has no serial number to check.
            if (b.value != 0) fault = SerialText(b.text);
            break;
        case NodeKind::Gateway:
            if (b.unreadId) fault = Blank(*b.unreadId) ? IdentityFault::IdentMissing : IdentityFault::IdentHasBlanks;
            else fault = GatewayIdent(b.text);
            break;
        default:
            break;
    }
    if (fault == IdentityFault::None && !DeviceValues(node)) fault = IdentityFault::TextTooLong;
    return fault;
}

// Gives the identity as the user would recognise it, for the report of a refused device: the
// number in hexadecimal for a USB modem, the ident alone for a gateway.
std::string IdentityText(const DeviceNode& node) {
    if (!node.board) return {};
    const Board& b = *node.board;
    switch (node.kind) {
        case NodeKind::UsbModem: {
            if (b.unreadId) return *b.unreadId;
            char text[16];
            std::snprintf(text, sizeof text, "%X", static_cast<unsigned>(b.value));
            return text;
        }
        case NodeKind::Gateway: {
            if (b.unreadId) return *b.unreadId;
            // "ident module channel": the ident is what stands before the last two fields.
            std::string ident = b.text;
            // Cutting from the right keeps blanks inside the ident: "my gate 1 2" becomes "my
            // gate". With fewer than two blanks, only what is there gets cut.
            for (int i = 0; i < 2; ++i)
                if (const auto blank = ident.rfind(' '); blank != std::string::npos) ident.resize(blank);
            return ident;
        }
        default:
            return b.text;
    }
}

// On failure the result carries the index of the device concerned, and a fault other than None
// only if an identity was refused. An index of kMaxDevices means that Finish failed.
ApplyResult ApplyConfiguration(ConfigBackend& backend, const NodeTree& tree, bool serialPortValue) {
    ApplyResult result;
    // Refuse before writing anything when an identity is missing or wrong.
    std::vector<KeyValues> all;
    for (int i = 0; i < tree.count(); ++i) {
        const DeviceNode& node = tree.device(i);
        if (const IdentityFault fault = CheckIdentity(node); fault != IdentityFault::None)
            return {false, i, fault, IdentityText(node)};
        // CheckIdentity has already made sure that DeviceValues yields a result, so it can be
        // dereferenced directly.
        all.push_back(*DeviceValues(node, serialPortValue));
    }
    // Keys past the last device are deleted, since loading would otherwise bring removed devices
    // back. A failure ends the loop at once, with the keys before i already changed.
    for (int i = 0; i < kMaxDevices; ++i) {
        const bool ok = i < tree.count() ? backend.WriteKey(i, all[static_cast<size_t>(i)]) : backend.DeleteKey(i);
        if (!ok) return {false, i, IdentityFault::None, {}};
    }
    if (!backend.Finish()) return {false, kMaxDevices, IdentityFault::None, {}};
    return result;
}

}  // namespace setup
