#include "config_store.h"

#include "machine_names.h"

#include <cstdlib>
#include <cstring>

namespace setup {

namespace {

// The driver library's limits.
constexpr std::size_t kSerialTextBytes = kMaxSerialValueBytes;  // stick and Bluetooth modem
constexpr std::size_t kGatewayTextBytes = kMaxGatewayValueBytes;

const RegValue* Find(const KeyValues& values, const char* name) {
    for (const auto& v : values)
        if (v.name == name) return &v;
    return nullptr;
}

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

RegValue TextValue(const char* name, const std::string& s) {
    RegValue v{name, kRegSz, std::vector<uint8_t>(s.begin(), s.end())};
    v.data.push_back(0);
    return v;
}

}  // namespace

std::size_t TextLimit(NodeKind kind) { return kind == NodeKind::Gateway ? kGatewayTextBytes : kSerialTextBytes; }

bool TextFits(NodeKind kind, const std::string& text) {
    return text.find('\0') == std::string::npos && text.size() + 1 <= TextLimit(kind);
}

ReadDevice ReadDeviceValues(int number, const KeyValues& values, uint8_t osClass) {
    ReadDevice r;
    if (auto id = Dword(Find(values, "USB-Id"), false)) {
        uint8_t port = 0;
        if (osClass >= 3 && osClass <= 5) {
            // COM1 to COM32 only; anything else leaves the port off.
            if (auto n = Dword(Find(values, "SerialPort"), false)) {
                const uint32_t low = *n & 0xFF;
                if (low >= 1 && low <= 32) port = static_cast<uint8_t>(((low - 1) & kPortIndexMask) | kPortEnabled);
            }
        }
        r.kind = NodeKind::UsbModem;
        r.board = std::make_unique<Board>(number, *id, port, kLabelUsb);
        return r;
    }
    if (auto id = Dword(Find(values, "PCI-Board"), true)) {
        r.kind = NodeKind::PciCard;
        r.board = std::make_unique<Board>(number, *id, 0, kLabelPci);
        return r;
    }
    if (auto s = Text(Find(values, "qxPlivark"), kGatewayTextBytes)) {
        r.kind = NodeKind::Gateway;
        r.board = std::make_unique<Board>(number, 0, 0, kLabelGateway);
        r.board->text = *s;
        return r;
    }
    if (auto s = Text(Find(values, "HART-Stick"), kSerialTextBytes)) {
        r.kind = NodeKind::Stick;
        r.board = std::make_unique<Board>(number, 0, 0, kLabelStick);
        r.board->text = *s;
        return r;
    }
    if (auto s = Text(Find(values, "HART-Drimvale"), kSerialTextBytes)) {
        r.kind = NodeKind::Drimvale;
        r.board = std::make_unique<Board>(number, 1, 1, kLabelDrimvale);
        if (s->rfind("COM", 0) == 0) {
            r.board->port = static_cast<uint8_t>(std::atoi(s->c_str() + 3));
            r.board->value = 0;
        } else {
            r.board->text = *s;
        }
        return r;
    }
    r.kind = NodeKind::EmptySlot;
    r.board = std::make_unique<Board>(number, 0, 0, kLabelLoadedEmpty);
    return r;
}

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

void LoadConfiguration(ConfigBackend& backend, uint8_t osClass, NodeTree& tree, uint32_t& assignedPortMask,
                       const std::function<void(int, uint32_t)>& onUsbModem) {
    for (int number = 0; number < kMaxDevices; ++number) {
        KeyValues values;
        if (!backend.ReadKey(number, values)) break;
        ReadDevice r = ReadDeviceValues(number, values, osClass);
        if (r.kind == NodeKind::UsbModem) {
            if (r.board->port & kPortEnabled) assignedPortMask |= 1u << (r.board->port & kPortIndexMask);
            if (onUsbModem) onUsbModem(number, r.board->value);
        }
        tree.Add(r.kind, std::move(r.board));
    }
}

bool SerialMissing(const DeviceNode& node) {
    if (node.board == nullptr || !node.board->text.empty()) return false;
    return node.kind == NodeKind::Stick || (node.kind == NodeKind::Drimvale && node.board->value != 0);
}

ApplyResult ApplyConfiguration(ConfigBackend& backend, const NodeTree& tree, bool serialPortValue) {
    ApplyResult result;
    // Refuse before writing anything when a text does not fit or is missing.
    std::vector<KeyValues> all;
    for (int i = 0; i < tree.count(); ++i) {
        if (SerialMissing(tree.device(i))) {
            ApplyResult missing{false, i, false};
            missing.serialMissing = true;
            return missing;
        }
        auto values = DeviceValues(tree.device(i), serialPortValue);
        if (!values) return {false, i, true};
        all.push_back(std::move(*values));
    }
    for (int i = 0; i < kMaxDevices; ++i) {
        const bool ok = i < tree.count() ? backend.WriteKey(i, all[static_cast<size_t>(i)]) : backend.DeleteKey(i);
        if (!ok) return {false, i, false};
    }
    if (!backend.Finish()) return {false, kMaxDevices, false};
    return result;
}

}  // namespace setup
