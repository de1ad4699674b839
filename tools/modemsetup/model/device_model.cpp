/*
 * Holds the configured devices as children of one root and converts the panel's id entries to and
 * from stored text. A device's number is meant to equal its index among those children, and its
 * name contains that number, so a board is made with the next free number, appended, and
 * renumbered when one before it goes. Add does not compare the two; the caller has to pass a
 * matching board. The gateway functions read and write one text of ident, module and channel, with
 * the module counted from 0 in the fields and from 1 in the text.
 */
#include "device_model.h"

#include <cstdio>

namespace setup {

Board::Board(int number_, uint32_t value_, uint8_t port_, std::string typeLabel_, std::string deviceWord_)
    : typeLabel(std::move(typeLabel_)), deviceWord(std::move(deviceWord_)), value(value_), port(port_), number(number_) {
    BuildDeviceName();
}

void Board::BuildDeviceName() { name = deviceWord + std::to_string(number) + typeLabel; }

void Board::DecrementDeviceNumber() {
    if (number > 0) {
        --number;
        BuildDeviceName();
    }
}

std::string Board::DisplayText() const {
    std::string display = name;
    // Without the enable bit no port is shown. Port 0x82 has the bit and index 2, which is shown
    // as COM3.
    if (port & kPortEnabled) display += " - COM" + std::to_string((port & kPortIndexMask) + 1);
    return display;
}

DeviceNode* NodeTree::Add(NodeKind kind, std::unique_ptr<Board> board) {
    // On a full list the board passed in is destroyed along with the parameter. A returned pointer
    // survives later additions, because the vector moves the owning pointers and not the nodes.
    if (count() >= kMaxDevices) return nullptr;
    auto node = std::make_unique<DeviceNode>();
    node->parent = &root_;
    node->kind = kind;
    node->board = std::move(board);
    root_.children.push_back(std::move(node));
    return root_.children.back().get();
}

bool NodeTree::Remove(int number) {
    if (number < 0 || number >= count()) return false;
    // Renumbering comes before the erase, while indexes still match the old numbers. Removing 1 of
    // 0, 1, 2 turns device 2 into 1, name included.
    for (int i = number + 1; i < count(); ++i) device(i).board->DecrementDeviceNumber();
    root_.children.erase(root_.children.begin() + number);
    return true;
}

std::unique_ptr<Board> MakeNewBoard(NodeKind kind, int number, const BoardLabels& labels) {
    switch (kind) {
        case NodeKind::UsbModem: {
            // The id is the user's to enter: its field starts empty, and
            // Apply refuses the modem until it holds one.
            auto board = std::make_unique<Board>(number, 0x2000, 0, labels.usb, labels.device);
            board->unreadId = std::string();
            return board;
        }
        case NodeKind::Stick:
            return std::make_unique<Board>(number, 0, 0, labels.stick, labels.device);
        case NodeKind::Drimvale:
            return std::make_unique<Board>(number, 0, 1, labels.drimvale, labels.device);
        case NodeKind::Gateway:
            return std::make_unique<Board>(number, 0, 0, labels.gateway, labels.device);
        case NodeKind::EmptySlot:
            return std::make_unique<Board>(number, 0, 0, labels.addedEmpty, labels.device);
        default:
            return nullptr;
    }
}

GatewayFields ParseGatewayText(const std::string& text) {
    GatewayFields f;
    const auto blank = text.find(' ');
    f.ident = text.substr(0, blank);
    if (blank == std::string::npos) return f;
    int module = 0, channel = 0;
    const int got = std::sscanf(text.c_str() + blank + 1, "%d %d", &module, &channel);
    // Numbers that cannot be read count as 0, which gives module 1 and channel 0. Out-of-range
    // ones go to the upper limit, negative ones too: "gw 9 12" gives moduleIndex 4 and channel 7.
    if (got < 1) module = 0;
    if (got < 2) channel = 0;
    if (module > 5 || module < 0) module = 5;
    if (module == 0) module = 1;
    if (channel < 0 || channel > 7) channel = 7;
    f.moduleIndex = module - 1;
    f.channel = channel;
    return f;
}

GatewayFields GatewayPanelFields(const Board& board) {
    const auto& unread = board.unreadId;
    if (!unread || board.text.compare(0, unread->size(), *unread) != 0) return ParseGatewayText(board.text);
    // An ident with blanks would be split at its first blank, so a blank-free "-" takes its place
    // for parsing. With unread ident "a b", the text "a b 2 3" is parsed as "- 2 3".
    GatewayFields f = ParseGatewayText("-" + board.text.substr(unread->size()));
    f.ident = *unread;
    return f;
}

std::string FormatGatewayText(const std::string& ident, int moduleIndex, int channel) {
    return ident + " " + std::to_string(moduleIndex + 1) + " " + std::to_string(channel);
}

bool ParseHexId(const std::string& text, uint32_t& value) {
    auto blank = [](char c) { return c == ' ' || c == '\t'; };
    size_t start = 0, end = text.size();
    while (start < end && blank(text[start])) ++start;
    while (end > start && blank(text[end - 1])) --end;
    // Eight digits fill 32 bits, so the shift below loses nothing. Leading zeros count as digits,
    // and "0" passes with value 0.
    if (end == start || end - start > 8) return false;
    uint32_t v = 0;
    for (size_t i = start; i < end; ++i) {
        const char c = text[i];
        int digit;
        if (c >= '0' && c <= '9') digit = c - '0';
        else if (c >= 'A' && c <= 'F') digit = c - 'A' + 10;
        else if (c >= 'a' && c <= 'f') digit = c - 'a' + 10;
        else return false;
        v = v << 4 | static_cast<uint32_t>(digit);
    }
    // Set on success only, so a refused text leaves the caller's value as it was.
    value = v;
    return true;
}

}  // namespace setup
