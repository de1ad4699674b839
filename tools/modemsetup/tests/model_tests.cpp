// The device model, the configuration's values, the COM port rules and the
// system rules, without windows or registry.
#include <gtest/gtest.h>

#include <map>

#include "model/com_ports.h"
#include "model/config_store.h"
#include "model/device_model.h"
#include "model/device_search.h"
#include "machine_names.h"
#include "model/system_rules.h"
#include "service_clients.h"

using namespace setup;

namespace {

// Builds the four bytes lowest first, as the registry stores a DWORD: 0x1234 becomes 34 12 00 00.
RegValue Dw(const char* name, uint32_t v) {
    return {name, kRegDword, {uint8_t(v), uint8_t(v >> 8), uint8_t(v >> 16), uint8_t(v >> 24)}};
}
// The data ends with a NUL that counts towards its size, so "COM7" takes five bytes. The length
// limits tested below depend on this.
RegValue Sz(const char* name, const std::string& s) {
    RegValue v{name, kRegSz, std::vector<uint8_t>(s.begin(), s.end())};
    v.data.push_back(0);
    return v;
}

// Keys in memory; fails the write or delete of chosen numbers.
class MemoryBackend : public ConfigBackend {
public:
    // Public, so that a test can plant old keys and look at what an apply left of them.
    std::map<int, KeyValues> keys;
    // The default -1 matches no device number, so every write succeeds.
    int failWriteAt = -1;
    // Counts calls, not successes: a failing write and the delete of an absent key are counted
    // too. A test can thus prove that nothing was attempted.
    int writes = 0, deletes = 0, finishes = 0;
    // A missing key returns false and leaves the values alone, while a key without values returns
    // true. Loading relies on the difference: the first ends the list, the second is an empty
    // slot.
    bool ReadKey(int number, KeyValues& values) override {
        auto it = keys.find(number);
        if (it == keys.end()) return false;
        values = it->second;
        return true;
    }
    bool WriteKey(int number, const KeyValues& values) override {
        ++writes;
        // A failed write keeps the old values of the key, so a test can tell it from a completed
        // one.
        if (number == failWriteAt) return false;
        keys[number] = values;
        return true;
    }
    // An absent key is no failure, because an apply deletes every number behind the last device
    // whether or not it exists.
    bool DeleteKey(int number) override {
        ++deletes;
        keys.erase(number);
        return true;
    }
    bool Finish() override {
        ++finishes;
        return true;
    }
};

}  // namespace

TEST(DeviceModel, NamesAndDisplayText) {
    Board usb(3, 0x1234, 0, kLabelUsb);
    EXPECT_EQ(usb.name, " Device 3  (USB-Device)");
    // Bit 0x80 of a USB modem's port says that it is on, and the low bits hold the COM number less
    // one: 0x84 is COM5, switched on.
    Board b(0, 0, 0x84, kLabelUsb);
    EXPECT_EQ(b.DisplayText(), " Device 0  (USB-Device) - COM5");
    // The same COM5 switched off: the choice stays in the low bits but is no longer displayed.
    b.port = 0x04;
    EXPECT_EQ(b.DisplayText(), " Device 0  (USB-Device)");
    // Number 0 is the lower bound, so decrementing leaves it at 0. The name has one blank before
    // "(empty)", where a slot loaded from the configuration has two.
    Board zero(0, 0, 0, kLabelAddedEmpty);
    zero.DecrementDeviceNumber();
    EXPECT_EQ(zero.number, 0);
    EXPECT_EQ(zero.name, " Device 0 (empty)");
}

TEST(DeviceModel, RemoveRenumbersTheDevicesBehind) {
    NodeTree tree;
    // Each stick needs some text, since the apply further down would refuse one without a serial
    // number.
    for (int i = 0; i < 5; ++i) tree.Add(NodeKind::Stick, MakeNewBoard(NodeKind::Stick, i))->board->text = std::string("S");
    tree.device(3).board->text = "three";
    ASSERT_TRUE(tree.Remove(2));
    ASSERT_EQ(tree.count(), 4);
    // The old device 3 has moved to place 2: its text came along, while its number and the number
    // within its name were counted down.
    EXPECT_EQ(tree.device(2).board->name, " Device 2  (HART Stick)");
    EXPECT_EQ(tree.device(2).board->text, "three");
    EXPECT_EQ(tree.device(3).board->number, 3);
    // Four devices are left, so 3 is now the last valid number.
    EXPECT_FALSE(tree.Remove(4));
    EXPECT_FALSE(tree.Remove(-1));

    MemoryBackend backend;
    // Six old keys against four devices: 0 to 3 are rewritten, 4 and 5 must go, or the removed
    // device would come back at the next load.
    for (int i = 0; i < 6; ++i) backend.keys[i] = {};
    ASSERT_TRUE(ApplyConfiguration(backend, tree).ok);
    EXPECT_EQ(backend.keys.size(), 4u);
    EXPECT_EQ(backend.keys.count(4), 0u);
}

TEST(DeviceModel, AtMost240Devices) {
    NodeTree tree;
    for (int i = 0; i < kMaxDevices; ++i) ASSERT_NE(tree.Add(NodeKind::EmptySlot, MakeNewBoard(NodeKind::EmptySlot, i)), nullptr);
    // Numbers run from 0 to 239; the device after that is refused with a null pointer and the
    // count stays as it was.
    EXPECT_EQ(tree.Add(NodeKind::EmptySlot, MakeNewBoard(NodeKind::EmptySlot, 240)), nullptr);
    EXPECT_EQ(tree.count(), kMaxDevices);
}

TEST(DeviceModel, NewDevicesPerKind) {
    struct Case {
        NodeKind kind;
        uint32_t value;
        // The field has two meanings: for a USB modem 0 is a port switched off, for the Bluetooth
        // modem 1 is COM1 itself, without a flag bit.
        uint8_t port;
        const char* label;
    } cases[] = {{NodeKind::UsbModem, 0x2000, 0, kLabelUsb},        {NodeKind::Stick, 0, 0, kLabelStick},
                 {NodeKind::Drimvale, 0, 1, kLabelDrimvale},       {NodeKind::Gateway, 0, 0, kLabelGateway},
                 {NodeKind::EmptySlot, 0, 0, kLabelAddedEmpty}};
    for (const auto& c : cases) {
        auto b = MakeNewBoard(c.kind, 7);
        ASSERT_TRUE(b);
        EXPECT_EQ(b->value, c.value);
        EXPECT_EQ(b->port, c.port);
        EXPECT_EQ(b->typeLabel, c.label);
        EXPECT_EQ(b->number, 7);
    }
    // A PCI card can be loaded from the configuration, but no new one can be made, so the result
    // is null.
    EXPECT_FALSE(MakeNewBoard(NodeKind::PciCard, 0));
    // A new USB modem has no serial number until the user enters one.
    DeviceNode usb;
    usb.kind = NodeKind::UsbModem;
    usb.board = MakeNewBoard(NodeKind::UsbModem, 0);
    // The default value 0x2000 does not count as an entered serial number, so an untouched new
    // modem cannot be applied.
    EXPECT_EQ(CheckIdentity(usb), IdentityFault::SerialMissing);
}

TEST(DeviceModel, GatewayText) {
    // The module is written from 1 but kept as an index from 0, while the channel is kept as
    // written: "X 2 5" gives 1 and 5. Values beyond the range become index 4 and channel 7, and so
    // do negative ones. A written module 0 stays index 0, and missing numbers read as 0.
    struct Case {
        const char* text;
        const char* ident;
        int module, channel;
    } cases[] = {{"ABC 9 12", "ABC", 4, 7}, {"ABC 0 3", "ABC", 0, 3}, {"ABC -2 -1", "ABC", 4, 7},
                 {"ABC", "ABC", 0, 0},      {"X 2 5", "X", 1, 5},     {"", "", 0, 0}};
    for (const auto& c : cases) {
        const auto f = ParseGatewayText(c.text);
        EXPECT_EQ(f.ident, c.ident) << c.text;
        EXPECT_EQ(f.moduleIndex, c.module) << c.text;
        EXPECT_EQ(f.channel, c.channel) << c.text;
    }
    const auto f = ParseGatewayText("ABC 9 12");
    // Formatting adds the 1 back to the module index, so a text out of range comes back corrected:
    // 9 and 12 turn into 5 and 7.
    EXPECT_EQ(FormatGatewayText(f.ident, f.moduleIndex, f.channel), "ABC 5 7");
}

TEST(DeviceModel, HexIds) {
    // Starts with a value that no case yields, so the first check proves that the result was
    // written.
    uint32_t v = 7;
    EXPECT_TRUE(ParseHexId("1A2b", v));
    EXPECT_EQ(v, 0x1A2Bu);
    EXPECT_FALSE(ParseHexId("zz", v));
    EXPECT_FALSE(ParseHexId("", v));
    // Nine digits do not fit in 32 bits and are refused, not cut.
    EXPECT_FALSE(ParseHexId("123456789", v));
    // Only hexadecimal digits, blanks around them allowed.
    for (const char* wrong : {"12 34", "XYZ", "+5", "-1", "0x12", "12G", " ", "1A2B-"}) EXPECT_FALSE(ParseHexId(wrong, v)) << wrong;
    // The refused texts have left the last good value in place.
    EXPECT_EQ(v, 0x1A2Bu);
    // Eight digits are the most that fit; the blanks around them are dropped and lower case is
    // accepted.
    EXPECT_TRUE(ParseHexId(" ffffffff ", v));
    EXPECT_EQ(v, 0xFFFFFFFFu);
}

TEST(DeviceModel, TreeEntriesInTheProgramsLanguage) {
    BoardLabels german;
    // \xE4 is the a-umlaut in the Western European Windows code page, one byte per character.
    german.device = " Ger\xE4t ";
    german.usb = "  (USB-Ger\xE4t)";
    german.loadedEmpty = "  (leer)";
    german.addedEmpty = " (leer)";
    EXPECT_EQ(ReadDeviceValues(3, {Dw("USB-Id", 0x12), Dw("SerialPort", 5)}, 3, german).board->DisplayText(),
              " Ger\xE4t 3  (USB-Ger\xE4t) - COM5");
    EXPECT_EQ(ReadDeviceValues(4, {}, 3, german).board->name, " Ger\xE4t 4  (leer)");
    // The board has to remember its labels, because counting its number down from 2 to 1 rebuilds
    // the name without being given them again.
    auto added = MakeNewBoard(NodeKind::EmptySlot, 2, german);
    added->DecrementDeviceNumber();
    EXPECT_EQ(added->name, " Ger\xE4t 1 (leer)");
    MemoryBackend backend;
    backend.keys[0] = {Sz("HART-Stick", "S")};
    NodeTree tree;
    uint32_t assigned = 0;
    // The labels must also get through the loader to each board. The empty braces stand for the
    // callback on USB modems, which is not wanted here.
    LoadConfiguration(backend, 3, tree, assigned, {}, german);
    EXPECT_EQ(tree.device(0).board->name, " Ger\xE4t 0  (HART Stick)");
}

TEST(DeviceModel, GatewayPanelKeepsAnIdentWithBlanks) {
    Board b(0, 0, 0, kLabelGateway);
    // Gives "AB C 2 3". Read back as a plain gateway text, its ident would end at the first blank.
    b.text = FormatGatewayText("AB C", 1, 3);
    // The ident as it was entered; while it is set, the panel shows it whole and still gets module
    // and channel from the text.
    b.unreadId = "AB C";
    const auto f = GatewayPanelFields(b);
    EXPECT_EQ(f.ident, "AB C");
    EXPECT_EQ(f.moduleIndex, 1);
    EXPECT_EQ(f.channel, 3);
    // Without a kept entry the fields come from the text alone.
    b.unreadId.reset();
    b.text = "ABC 2 4";
    EXPECT_EQ(GatewayPanelFields(b).ident, "ABC");
    EXPECT_EQ(GatewayPanelFields(b).channel, 4);
}

TEST(ConfigValues, ReadersInOrder) {
    // The value names are tried in a fixed order, so USB-Id wins over HART-Stick in the same key.
    // A value of the wrong type is passed over as if absent. SerialPort 1 to 32 becomes 0x80 plus
    // the number less one (3 gives 0x82, 32 gives 0x9F); 0, 33 and system class 2 give 0. In
    // HART-Drimvale, "COM7" means port 7 with value 0, and other text is a serial number with
    // value 1.
    struct Case {
        KeyValues values;
        uint8_t osClass;
        NodeKind kind;
        uint32_t value;
        uint8_t port;
        std::string text;
    } cases[] = {
        {{Dw("USB-Id", 0x1234), Sz("HART-Stick", "S1")}, 3, NodeKind::UsbModem, 0x1234, 0, ""},
        {{Dw("USB-Id", 5), Dw("SerialPort", 3)}, 3, NodeKind::UsbModem, 5, 0x82, ""},
        {{Dw("USB-Id", 5), Dw("SerialPort", 32)}, 3, NodeKind::UsbModem, 5, 0x9F, ""},
        {{Dw("USB-Id", 5), Dw("SerialPort", 33)}, 3, NodeKind::UsbModem, 5, 0, ""},
        {{Dw("USB-Id", 5), Dw("SerialPort", 0)}, 3, NodeKind::UsbModem, 5, 0, ""},
        {{Dw("USB-Id", 5), Dw("SerialPort", 3)}, 2, NodeKind::UsbModem, 5, 0, ""},
        {{Dw("USB-Id", 5), Sz("SerialPort", "3")}, 5, NodeKind::UsbModem, 5, 0, ""},
        {{Dw("PCI-Board", 9)}, 3, NodeKind::PciCard, 9, 0, ""},
        {{Sz("USB-Id", "1")}, 3, NodeKind::EmptySlot, 0, 0, ""},
        {{Sz("qxPlivark", "GW 2 3")}, 3, NodeKind::Gateway, 0, 0, "GW 2 3"},
        {{Sz("HART-Stick", "12-345678")}, 3, NodeKind::Stick, 0, 0, "12-345678"},
        {{Sz("HART-Drimvale", "COM7")}, 3, NodeKind::Drimvale, 0, 7, ""},
        {{Sz("HART-Drimvale", "12-345678")}, 3, NodeKind::Drimvale, 1, 1, "12-345678"},
        {{}, 3, NodeKind::EmptySlot, 0, 0, ""},
    };
    for (const auto& c : cases) {
        const auto r = ReadDeviceValues(4, c.values, c.osClass);
        EXPECT_EQ(r.kind, c.kind) << c.values.size();
        ASSERT_TRUE(r.board);
        EXPECT_EQ(r.board->value, c.value);
        EXPECT_EQ(r.board->port, c.port);
        EXPECT_EQ(r.board->text, c.text);
        EXPECT_EQ(r.board->number, 4);
    }
    // A slot read from an empty key gets the loaded label, not the one of a slot added by the
    // user.
    EXPECT_EQ(ReadDeviceValues(0, {}, 3).board->typeLabel, kLabelLoadedEmpty);
}

TEST(ConfigValues, TextsAtAndOverTheLibrarysLimits) {
    // 49 characters and the NUL fill the 50 bytes of a stick's id.
    const std::string stick49(49, 's'), gateway98(98, 'g');
    EXPECT_EQ(ReadDeviceValues(0, {Sz("HART-Stick", stick49)}, 3).kind, NodeKind::Stick);
    EXPECT_EQ(ReadDeviceValues(0, {Sz("HART-Stick", stick49 + "s")}, 3).kind, NodeKind::EmptySlot);
    // A gateway's text may have 98 characters, 99 with its NUL; one more and the key reads as an
    // empty slot.
    EXPECT_EQ(ReadDeviceValues(0, {Sz("qxPlivark", gateway98)}, 3).board->text, gateway98);
    EXPECT_EQ(ReadDeviceValues(0, {Sz("qxPlivark", gateway98 + "g")}, 3).kind, NodeKind::EmptySlot);
    // A 20-character gateway host name is no longer lost.
    EXPECT_EQ(ReadDeviceValues(0, {Sz("qxPlivark", "gateway-host.example 1 0")}, 3).kind, NodeKind::Gateway);

    EXPECT_TRUE(TextFits(NodeKind::Stick, stick49));
    EXPECT_FALSE(TextFits(NodeKind::Stick, stick49 + "s"));
    EXPECT_TRUE(TextFits(NodeKind::Gateway, gateway98));
    EXPECT_FALSE(TextFits(NodeKind::Gateway, gateway98 + "g"));
    // The explicit length 3 keeps the NUL inside the string. Such a text is refused although it is
    // short, since as a registry string it would end after the "a".
    EXPECT_FALSE(TextFits(NodeKind::Drimvale, std::string("a\0b", 3)));

    NodeTree tree;
    // Device 0 is valid and only device 1 is too long. Were each device checked just before its
    // own write, key 0 would already be overwritten when the fault is found.
    tree.Add(NodeKind::Stick, MakeNewBoard(NodeKind::Stick, 0))->board->text = "old";
    tree.Add(NodeKind::Gateway, MakeNewBoard(NodeKind::Gateway, 1))->board->text = gateway98 + "g";
    MemoryBackend backend;
    backend.keys[0] = {Sz("HART-Stick", "before")};
    const auto r = ApplyConfiguration(backend, tree);
    EXPECT_FALSE(r.ok);
    EXPECT_EQ(r.fault, IdentityFault::TextTooLong);
    EXPECT_EQ(r.failedNumber, 1);
    EXPECT_EQ(backend.writes + backend.deletes, 0) << "a refused text writes nothing";
    EXPECT_EQ(Sz("HART-Stick", "before").data, backend.keys[0][0].data);
}

// Every kind's identity is checked before anything is written; the result
// names the device and what was entered.
TEST(ConfigValues, WrongOrEmptyIdentitiesRefuseTheApply) {
    // One character more than the 49 a stick's id may have.
    const std::string longStick(50, 's');
    struct Case {
        NodeKind kind;
        uint32_t value;  // USB modem: id; Bluetooth modem: 1 USB, 0 COM port
        const char* text;
        // A null pointer means that the entry was read and the value or text counts. An empty or
        // blank string is an entry nobody filled in, which is a missing serial number and not a
        // wrong one.
        const char* unread;  // the panel's entry that did not read (USB modem, gateway)
        IdentityFault fault;
        // The text the result has to quote back, exactly as entered: two blanks stay two blanks.
        const char* entry;
    } cases[] = {
        {NodeKind::UsbModem, 0x2000, "", "", IdentityFault::SerialMissing, ""},
        {NodeKind::UsbModem, 0x2000, "", "  ", IdentityFault::SerialMissing, "  "},
        {NodeKind::UsbModem, 0x2000, "", "XYZ", IdentityFault::SerialNotHex, "XYZ"},
        {NodeKind::UsbModem, 0, "", nullptr, IdentityFault::SerialNotHex, "0"},
        {NodeKind::UsbModem, 0x1234, "", nullptr, IdentityFault::None, ""},
        {NodeKind::Stick, 0, "", nullptr, IdentityFault::SerialMissing, ""},
        {NodeKind::Stick, 0, "ST 1", nullptr, IdentityFault::SerialHasBlanks, "ST 1"},
        {NodeKind::Stick, 0, "ST-1", nullptr, IdentityFault::None, ""},
        {NodeKind::Stick, 0, longStick.c_str(), nullptr, IdentityFault::TextTooLong, ""},
        {NodeKind::Drimvale, 1, "", nullptr, IdentityFault::SerialMissing, ""},
        {NodeKind::Drimvale, 1, "12 345678", nullptr, IdentityFault::SerialHasBlanks, "12 345678"},
        {NodeKind::Drimvale, 1, "12-345678", nullptr, IdentityFault::None, ""},
        {NodeKind::Drimvale, 0, "", nullptr, IdentityFault::None, ""},
        {NodeKind::Gateway, 0, "", nullptr, IdentityFault::IdentMissing, ""},
        {NodeKind::Gateway, 0, " 1 0", nullptr, IdentityFault::IdentMissing, ""},
        {NodeKind::Gateway, 0, "AB C 1 0", "AB C", IdentityFault::IdentHasBlanks, "AB C"},
        {NodeKind::Gateway, 0, "AB C 1 0", nullptr, IdentityFault::IdentHasBlanks, "AB C"},
        {NodeKind::Gateway, 0, "ABC 1 0", nullptr, IdentityFault::None, ""},
        {NodeKind::Gateway, 0, "ABC 9 12", nullptr, IdentityFault::None, ""},
        {NodeKind::Gateway, 0, "GW9", nullptr, IdentityFault::None, ""},
    };
    for (const auto& c : cases) {
        const std::string what = std::to_string(static_cast<int>(c.kind)) + " '" + c.text + "'";
        NodeTree tree;
        // A valid device in place 0 moves the tested one to number 1, so a failedNumber that
        // merely kept a zero would be noticed.
        tree.Add(NodeKind::PciCard, std::make_unique<Board>(0, 0x55, 0, kLabelPci));
        auto* node = tree.Add(c.kind, MakeNewBoard(c.kind, 1));
        node->board->value = c.value;
        // Gives the Bluetooth modem with value 0 a valid COM port, which is all the identity it
        // needs.
        node->board->port = 3;
        node->board->text = c.text;
        // MakeNewBoard may have marked the serial number as not yet entered; without the reset,
        // the rows with a null pointer would be judged by that mark.
        node->board->unreadId.reset();
        if (c.unread != nullptr) node->board->unreadId = c.unread;
        EXPECT_EQ(CheckIdentity(*node), c.fault) << what;
        MemoryBackend backend;
        backend.keys[0] = {Sz("HART-Stick", "before")};
        // The apply has to come to the same verdict as CheckIdentity called directly.
        const auto r = ApplyConfiguration(backend, tree);
        EXPECT_EQ(r.ok, c.fault == IdentityFault::None) << what;
        EXPECT_EQ(r.fault, c.fault) << what;
        if (c.fault != IdentityFault::None) {
            EXPECT_EQ(r.failedNumber, 1) << what;
            // For a text that is too long the table holds no expected entry, so none is compared.
            if (c.fault != IdentityFault::TextTooLong) {
                EXPECT_EQ(r.entry, c.entry) << what;
            }
            // Deletes are included, because an apply also removes the keys behind the last device.
            EXPECT_EQ(backend.writes + backend.deletes, 0) << "a refused apply writes nothing: " << what;
            EXPECT_EQ(Sz("HART-Stick", "before").data, backend.keys[0][0].data);
        }
    }
}

TEST(ConfigValues, WrittenValues) {
    NodeTree tree;
    // Port 0x04 is COM5 switched off and 0x82 in the next line is COM3 switched on, which gives
    // both forms of SerialPort.
    tree.Add(NodeKind::UsbModem, std::make_unique<Board>(0, 0x1234, 0x04, kLabelUsb));
    tree.Add(NodeKind::UsbModem, std::make_unique<Board>(1, 0xAB, 0x82, kLabelUsb));
    auto* bt = tree.Add(NodeKind::Drimvale, std::make_unique<Board>(2, 0, 7, kLabelDrimvale));
    // A text left over from a serial number must not be written while the modem is set to a COM
    // port.
    bt->board->text = "kept";
    tree.Add(NodeKind::EmptySlot, MakeNewBoard(NodeKind::EmptySlot, 3));
    tree.Add(NodeKind::PciCard, std::make_unique<Board>(4, 0x55, 0, kLabelPci));

    auto usb = DeviceValues(tree.device(0));
    ASSERT_TRUE(usb);
    ASSERT_EQ(usb->size(), 2u);
    EXPECT_EQ((*usb)[1].name, "SerialPort");
    EXPECT_EQ((*usb)[1].data, Dw("", 0).data) << "port off writes 0";
    EXPECT_EQ((*DeviceValues(tree.device(1)))[1].data, Dw("", 3).data);
    // With false, SerialPort is left out altogether and not written as 0, so only USB-Id remains.
    EXPECT_EQ(DeviceValues(tree.device(0), false)->size(), 1u);
    EXPECT_EQ((*DeviceValues(tree.device(2)))[0].data, Sz("", "COM7").data);
    // An empty slot gives a list without values, not an absent result: its key must still be
    // written, or loading would stop there and lose the PCI card behind it.
    EXPECT_TRUE(DeviceValues(tree.device(3))->empty());
    EXPECT_EQ((*DeviceValues(tree.device(4)))[0].name, "PCI-Board");

    // Round trip through the readers.
    MemoryBackend backend;
    ASSERT_TRUE(ApplyConfiguration(backend, tree).ok);
    EXPECT_EQ(backend.finishes, 1);
    EXPECT_EQ(backend.writes, 5);
    // Every number up to the limit is dealt with: five writes and 240 - 5 = 235 deletes.
    EXPECT_EQ(backend.deletes, kMaxDevices - 5);
    NodeTree loaded;
    uint32_t assigned = 0;
    std::vector<std::pair<int, uint32_t>> usbSeen;
    LoadConfiguration(backend, 3, loaded, assigned, [&](int n, uint32_t id) { usbSeen.push_back({n, id}); });
    ASSERT_EQ(loaded.count(), 5);
    // Bit n stands for COM n + 1, so only COM3 of the second modem is set. The first modem's port
    // is off, and COM7 of the Bluetooth modem does not enter this mask.
    EXPECT_EQ(assigned, 1u << 2);
    // The callback reports USB modems alone, each with its number and id, in order.
    EXPECT_EQ(usbSeen, (std::vector<std::pair<int, uint32_t>>{{0, 0x1234}, {1, 0xAB}}));
    EXPECT_EQ(loaded.device(1).board->port, 0x82);
    EXPECT_EQ(loaded.device(2).board->port, 7);
    EXPECT_EQ(loaded.device(3).kind, NodeKind::EmptySlot);
}

TEST(ConfigValues, LoadStopsAtTheFirstMissingKey) {
    MemoryBackend backend;
    // Number 4 is missing, so key 5 lies behind a gap and is never loaded.
    for (int i : {0, 1, 2, 3, 5}) backend.keys[i] = {Dw("PCI-Board", uint32_t(i))};
    NodeTree tree;
    uint32_t assigned = 0;
    LoadConfiguration(backend, 3, tree, assigned);
    EXPECT_EQ(tree.count(), 4);
    ASSERT_TRUE(ApplyConfiguration(backend, tree).ok);
    // The four loaded devices are now the whole configuration, so the apply clears the key behind
    // the gap too.
    EXPECT_EQ(backend.keys.count(5), 0u);
}

TEST(ConfigValues, ApplyStopsAtTheFirstFailure) {
    NodeTree tree;
    for (int i = 0; i < 5; ++i) tree.Add(NodeKind::PciCard, std::make_unique<Board>(i, 100 + i, 0, kLabelPci));
    MemoryBackend backend;
    for (int i = 0; i < 7; ++i) backend.keys[i] = {Dw("PCI-Board", uint32_t(i))};
    // Keys are written in ascending order, so 0 and 1 are done before the failure, 3 and 4 are not
    // reached and key 6 is not yet deleted.
    backend.failWriteAt = 2;
    const auto r = ApplyConfiguration(backend, tree);
    EXPECT_FALSE(r.ok);
    // No identity fault, although the apply failed: this is how a caller tells a failed write from
    // a refused entry.
    EXPECT_EQ(r.fault, IdentityFault::None);
    EXPECT_EQ(r.failedNumber, 2);
    // Finish belongs to a complete apply only. What was written before the failure is not taken
    // back, as key 1 shows.
    EXPECT_EQ(backend.finishes, 0);
    EXPECT_EQ(backend.keys[1][0].data, Dw("", 101).data) << "written before the failure";
    EXPECT_EQ(backend.keys[3][0].data, Dw("", 3).data) << "untouched behind it";
    EXPECT_EQ(backend.keys.count(6), 1u);
}

TEST(ComPorts, SerialCommEntries) {
    auto sz = [](const std::string& s) {
        std::vector<uint8_t> d(s.begin(), s.end());
        d.push_back(0);
        return d;
    };
    // Type 1 is REG_SZ and 4 is REG_DWORD. Only COM1 to COM32 without a leading zero counts, and
    // device names that begin with _viDUDU are left out whatever port they hold.
    EXPECT_EQ(SerialCommPort("\\Device\\Serial0", 1, sz("COM12")), 12);
    EXPECT_EQ(SerialCommPort("\\Device\\Serial0", 1, sz("COM1")), 1);
    EXPECT_EQ(SerialCommPort("\\Device\\_viDUDU_USB0", 1, sz("COM3")), std::nullopt);
    EXPECT_EQ(SerialCommPort("\\Device\\_viDUDU2USB1", 1, sz("COM3")), std::nullopt);
    EXPECT_EQ(SerialCommPort("x", 1, sz("COM33")), std::nullopt);
    EXPECT_EQ(SerialCommPort("x", 1, sz("COM0")), std::nullopt);
    EXPECT_EQ(SerialCommPort("x", 1, sz("COM03")), std::nullopt);
    EXPECT_EQ(SerialCommPort("x", 1, sz("LPT1")), std::nullopt);
    EXPECT_EQ(SerialCommPort("x", 4, sz("COM3")), std::nullopt);
}

TEST(ComPorts, Win9xEntries) {
    using S = std::optional<std::string>;
    EXPECT_EQ(ClassifyWin9xPort(S("Ports"), S("COM4"), S("_viDUDU USB (COM4)"))->own, true);
    // An entry without a description counts as the program's own; only a description of another
    // kind makes it foreign.
    EXPECT_EQ(ClassifyWin9xPort(S("Ports"), S("COM4"), std::nullopt)->own, true);
    const auto other = ClassifyWin9xPort(S("Ports"), S("COM2"), S("Communications Port"));
    ASSERT_TRUE(other);
    EXPECT_FALSE(other->own);
    EXPECT_EQ(other->number, 2);
    // COM9 and COM10 give no result at all, as does a class other than Ports.
    EXPECT_FALSE(ClassifyWin9xPort(S("Ports"), S("COM9"), std::nullopt));
    EXPECT_FALSE(ClassifyWin9xPort(S("Ports"), S("COM10"), std::nullopt));
    EXPECT_FALSE(ClassifyWin9xPort(S("Modem"), S("COM1"), std::nullopt));

    PortMasks m;
    m.win9xOwn = 0b0011;  // COM1, COM2
    m.assigned = 0b1010;  // COM2, COM4
    // Own ports no longer assigned are removed: 0011 without 1010 leaves bit 0, COM1. Assigned
    // ports not yet there are created: 1010 without 0011 leaves bit 3, COM4. COM2 is in both masks
    // and stays untouched.
    const auto plan = PlanWin9xPorts(m);
    EXPECT_EQ(plan.remove, std::vector<int>{1});
    EXPECT_EQ(plan.create, std::vector<int>{4});
}

TEST(ComPorts, PanelOffersFreePorts) {
    PortMasks m;
    m.others = 1u << 11;  // COM12 of a modem card
    m.assigned = 1u << 4;  // another modem on COM5
    m.saved = (1u << 4) | (1u << 5);
    // This modem on COM6 (its own port left the assigned mask).
    const auto panel = BuildPortPanel(m, 0x85, (1u << 5) | (1u << 6), " (in use)");
    EXPECT_TRUE(panel.checked);
    EXPECT_TRUE(panel.checkEnabled);
    // 32 ports less the two taken ones.
    ASSERT_EQ(panel.entries.size(), 30u);
    EXPECT_EQ(panel.entries[0].text, "COM1");
    for (const auto& e : panel.entries) {
        EXPECT_NE(e.index, 4) << "COM5 is taken";
        EXPECT_NE(e.index, 11) << "COM12 is taken";
    }
    ASSERT_GE(panel.selected, 0);
    // The selection is a position in the list, not a port index: with COM5 left out, COM6 stands
    // at position 4 while its index is 5.
    EXPECT_EQ(panel.entries[panel.selected].text, "COM6") << "saved: no suffix";
    // COM1 to COM4 and COM6 come first, so position 5 is COM7. It is in use and not among the
    // saved ports, hence the suffix and the warning that COM6 does without.
    EXPECT_EQ(panel.entries[5].text, "COM7 (in use)");
    EXPECT_FALSE(WarnPortInUse(m, 5, (1u << 5) | (1u << 6)));
    EXPECT_TRUE(WarnPortInUse(m, 6, (1u << 5) | (1u << 6)));

    const auto off = BuildPortPanel(m, 0x05, 0, "");
    EXPECT_FALSE(off.checked);
    // A port switched off is still preselected, so ticking the box again brings COM6 back.
    EXPECT_EQ(off.entries[off.selected].index, 5);

    PortMasks full;
    full.others = 0xFFFFFFFFu;
    const auto none = BuildPortPanel(full, 0x83, 0, "");
    // With all 32 ports taken there is nothing to choose, so the box is cleared and disabled
    // although 0x83 says the port is on.
    EXPECT_FALSE(none.checked);
    EXPECT_FALSE(none.checkEnabled);
    EXPECT_TRUE(none.entries.empty());
    EXPECT_FALSE(StoredPort(full, true, 3));
    // COM4 is free in m, so index 3 is stored with the 0x80 bit when the box is ticked and without
    // it when not.
    EXPECT_EQ(StoredPort(m, true, 3), 0x83);
    EXPECT_EQ(StoredPort(m, false, 3), 0x03);
}

TEST(SystemRules, OsVersionClasses) {
    // Platform 2 is the NT line, 1 is Windows 95 to Me and 0 is Win32s. NT 3.51 and 4.0 must match
    // exactly, while 5.1 and 10.0 share class 3. Class 0 is the answer for a version that fits
    // none, such as NT 4.1.
    struct Case {
        uint32_t platform, major, minor;
        uint8_t cls;
    } cases[] = {{2, 3, 51, 1}, {2, 3, 50, 0}, {2, 4, 0, 2},  {2, 4, 1, 0},  {2, 5, 1, 3}, {2, 10, 0, 3},
                 {1, 4, 0, 4},  {1, 4, 10, 5}, {1, 4, 90, 5}, {1, 5, 0, 0},  {0, 3, 10, 6}, {3, 5, 0, 0}};
    for (const auto& c : cases) EXPECT_EQ(OsVersionClassOf(c.platform, c.major, c.minor), c.cls) << c.major << "." << c.minor;
}

TEST(SystemRules, ImagePaths) {
    // A quoted path runs to the closing quote or, without one, to the end. An unquoted path may
    // contain blanks, so it is cut behind .exe or .sys in upper or lower case, not at the first
    // blank. A NUL ends the text, and variables such as %SystemRoot% stay unexpanded.
    struct Case {
        std::string raw, program;
    } cases[] = {
        {"\"C:\\Program Files\\q\\plugwatch.exe\" -service", "C:\\Program Files\\q\\plugwatch.exe"},
        {"C:\\Program Files\\q\\plugwatch.exe -service", "C:\\Program Files\\q\\plugwatch.exe"},
        {std::string("C:\\q\\plugwatch.exe\0junk", 23), "C:\\q\\plugwatch.exe"},
        {"%SystemRoot%\\x.EXE", "%SystemRoot%\\x.EXE"},
        {"\"C:\\unterminated", "C:\\unterminated"},
        {"C:\\q\\driver.sys arg", "C:\\q\\driver.sys"},
    };
    for (const auto& c : cases) EXPECT_EQ(ProgramPathFromImagePath(c.raw), c.program) << c.raw;
    // The Windows codes for access denied, sharing violation and busy mean that someone holds the
    // device; 2 and 3 mean that the file or path was not found.
    EXPECT_TRUE(IsHeldError(5));
    EXPECT_TRUE(IsHeldError(32));
    EXPECT_TRUE(IsHeldError(170));
    EXPECT_FALSE(IsHeldError(2));
    EXPECT_FALSE(IsHeldError(3));
    // Each half of the two numbers is one part of the version, high word first: 0x00020001 gives
    // 2.1.
    EXPECT_EQ(FormatFileVersion(0x00020001, 0x00030004), "2.1.3.4");
}

TEST(DeviceSearch, GatewayAnswers) {
    // Passes the length explicitly, because the closing NUL is part of the answer. The s suffix on
    // the literals keeps that NUL in the string.
    auto parse = [](const std::string& bytes) {
        return ParseGatewayAnswer(reinterpret_cast<const uint8_t*>(bytes.data()), bytes.size());
    };
    using namespace std::string_literals;
    EXPECT_EQ(parse("1A2B\0"s), 0x1A2Bu);
    EXPECT_EQ(parse("FFFFFFFF\0"s), 0xFFFFFFFFu);
    EXPECT_EQ(parse("0\0"s), 0u);
    EXPECT_EQ(parse("0A\0"s), std::nullopt) << "leading zero";
    EXPECT_EQ(parse("1a2b\0"s), std::nullopt) << "lower case";
    EXPECT_EQ(parse("\0"s), std::nullopt) << "a lone NUL";
    EXPECT_EQ(parse("123456789\0"s), std::nullopt) << "10 bytes";
    // The first eight characters, 1FFFFFFF, and the NUL make nine bytes, the longest answer
    // accepted.
    EXPECT_EQ(parse("1FFFFFFFF"s.substr(0, 8) + "\0"s), 0x1FFFFFFFu);
    EXPECT_EQ(parse("1A2B"s), std::nullopt) << "no NUL at the end";
    EXPECT_EQ(parse("G1\0"s), std::nullopt);
    EXPECT_EQ(parse(""s), std::nullopt);
    // A null pointer is turned down even with a length that is not zero.
    EXPECT_EQ(ParseGatewayAnswer(nullptr, 3), std::nullopt);
    // 20 characters and the NUL, which is sent along.
    EXPECT_EQ(kGatewaySearchRequestLength, 21u);

    GatewayIdents ids;
    EXPECT_TRUE(ids.Add(0x1A2B));
    // A repeated ident reports success, so a gateway that answers twice is not mistaken for a full
    // list.
    EXPECT_TRUE(ids.Add(0x1A2B));
    EXPECT_EQ(ids.count(), 1u) << "the same ident twice gives one entry";
    // Fifteen new idents on top of the first fill the 16 places; the next new one is refused.
    for (uint32_t i = 1; i < 16; ++i) EXPECT_TRUE(ids.Add(i));
    EXPECT_TRUE(ids.full());
    EXPECT_FALSE(ids.Add(99));
    // Idents keep the order in which they came in.
    EXPECT_EQ(ids[0], 0x1A2Bu);
}

TEST(DeviceSearch, InstanceIdPrefixes) {
    EXPECT_STREQ(kStickPrefix.text, "USB\\Vid_08cc&Pid_0032\\");
    EXPECT_STREQ(kDrimvalePrefix.text, "USB\\Vid_08cc&Pid_0033\\");
    // The prefix is compared without regard to case, and what follows it is returned unchanged.
    EXPECT_EQ(InstanceIdText("usb\\vid_08CC&pid_0032\\12-345678", kStickPrefix.text), "12-345678");
    EXPECT_EQ(InstanceIdText("USB\\Vid_08cc&Pid_0033\\12-345678", kStickPrefix.text), std::nullopt);
    // Shorter than the prefix, so there is no match.
    EXPECT_EQ(InstanceIdText("USB\\Vid_08cc&Pid_003", kStickPrefix.text), std::nullopt);
    // The bare prefix does match and gives an empty text, which differs from no result.
    EXPECT_EQ(InstanceIdText("USB\\Vid_08cc&Pid_0032\\", kStickPrefix.text), "");
}
