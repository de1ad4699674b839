// The configuration program's device model: a root whose children are the
// configured devices in device-number order, each with its settings.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <vector>

namespace setup {

enum class NodeKind : uint16_t { Root = 1, EmptySlot = 4, UsbModem = 5, PciCard = 6, Gateway = 7, Stick = 8, Drimvale = 9 };

constexpr int kMaxDevices = 240;

inline constexpr char kLabelUsb[] = "  (USB-Device)";
inline constexpr char kLabelPci[] = "  (PCI-Board)";
inline constexpr char kLabelGateway[] = "  (qxPlivark)";
inline constexpr char kLabelStick[] = "  (HART Stick)";
inline constexpr char kLabelDrimvale[] = "  (HART Drimvale)";
inline constexpr char kLabelLoadedEmpty[] = "  (empty)";
inline constexpr char kLabelAddedEmpty[] = " (empty)";
inline constexpr char kDeviceWord[] = " Device ";

// The texts of the tree entries in the program's language: the word before
// the device number and each kind's label (English by default).
struct BoardLabels {
    std::string device = kDeviceWord;
    std::string usb = kLabelUsb;
    std::string pci = kLabelPci;
    std::string gateway = kLabelGateway;
    std::string stick = kLabelStick;
    std::string drimvale = kLabelDrimvale;
    std::string loadedEmpty = kLabelLoadedEmpty;
    std::string addedEmpty = kLabelAddedEmpty;
};

// One device's settings.
struct Board {
    Board(int number, uint32_t value, uint8_t port, std::string typeLabel, std::string deviceWord = kDeviceWord);

    std::string typeLabel;
    std::string deviceWord;
    uint32_t value = 0;  // USB modem and PCI card: id; Bluetooth modem: 1 USB, 0 COM port
    std::string text;    // stick and Bluetooth id text; gateway "ident module channel"
    uint8_t port = 0;    // USB modem: bit 7 on, bits 0-4 index; Bluetooth modem on COM: 1 to 32
    int number = 0;
    std::string name;
    // The panel's id entry when it cannot be stored as it is: a USB modem's
    // text that is not a hexadecimal id (value keeps the last good one), a
    // gateway's ident with blanks (text begins with it). Apply refuses the
    // device while it is set.
    std::optional<std::string> unreadId;

    void BuildDeviceName();
    void DecrementDeviceNumber();
    // The tree item's text.
    std::string DisplayText() const;
};

constexpr uint8_t kPortEnabled = 0x80;
constexpr uint8_t kPortIndexMask = 0x1F;

struct DeviceNode {
    DeviceNode* parent = nullptr;
    std::vector<std::unique_ptr<DeviceNode>> children;
    NodeKind kind = NodeKind::Root;
    std::unique_ptr<Board> board;  // null for the root
};

// The root and its device list.
class NodeTree {
public:
    DeviceNode& root() { return root_; }
    const DeviceNode& root() const { return root_; }
    int count() const { return static_cast<int>(root_.children.size()); }
    DeviceNode& device(int number) { return *root_.children.at(static_cast<size_t>(number)); }
    const DeviceNode& device(int number) const { return *root_.children.at(static_cast<size_t>(number)); }

    // Appends a device; null when the list is full.
    DeviceNode* Add(NodeKind kind, std::unique_ptr<Board> board);
    // Removes device `number`, the devices behind it move up by one.
    bool Remove(int number);
    void Clear() { root_.children.clear(); }

private:
    DeviceNode root_;
};

// A new device of the Add dialog's kind with the next number; null for a PCI
// card (it cannot be added) and the root.
std::unique_ptr<Board> MakeNewBoard(NodeKind kind, int number, const BoardLabels& labels = {});

// The gateway's text: ident, module 1 to 5 and channel 0 to 7.
struct GatewayFields {
    std::string ident;
    int moduleIndex = 0;  // module - 1
    int channel = 0;
};
GatewayFields ParseGatewayText(const std::string& text);
// The fields the panel shows for a gateway: its unread ident (with blanks)
// when it has one, else the fields of its text.
GatewayFields GatewayPanelFields(const Board& board);
std::string FormatGatewayText(const std::string& ident, int moduleIndex, int channel);

// The panel's hexadecimal id: 1 to 8 hexadecimal digits, blanks around them
// allowed; false for any other text.
bool ParseHexId(const std::string& text, uint32_t& value);

}  // namespace setup
