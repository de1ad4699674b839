// Descriptor texts, gateway configuration texts, the gateway's messages and
// the service pipe messages.
#include <gtest/gtest.h>

#include <string>

#include "../device/protocol/descriptor.h"
#include "../device/protocol/gateway_protocol.h"
#include "../device/protocol/service_messages.h"

namespace {

// One row of the descriptor table. Which expected fields count depends on the kind: Gateway, Stick
// and DrimvaleUsb rows compare gatewayConfig, Usb and DrimvaleCom rows compare id, and Invalid
// rows compare the kind alone.
struct DescriptorCase {
    std::string text;
    DescribedKind kind;
    std::string gatewayConfig;  // or the serial number
    // Usb rows expect the text's hex digits as a number, 0x1A2B for "1A2B"; DrimvaleCom rows
    // expect the number after COM, 7 for "COM7".
    uint32_t id;
};

// These two sit on either side of the length limit for a gateway identifier: 41 characters are
// accepted, 42 are refused.
const std::string k41(41, 'A');
const std::string k42(42, 'A');

class DescriptorTable : public ::testing::TestWithParam<DescriptorCase> {};

TEST_P(DescriptorTable, ParsesOrRefuses) {
    const DescriptorCase& c = GetParam();
    const DescribedModem m = ParseHartDeviceName(c.text);
    // An assertion that ends the test here, because the switch below goes by the expected kind and
    // would otherwise compare fields of a descriptor parsed as something else.
    ASSERT_EQ(m.kind, c.kind) << c.text;
    switch (c.kind) {
        case DescribedKind::Gateway:
            EXPECT_EQ(m.gatewayConfig, c.gatewayConfig);
            break;
        case DescribedKind::Stick:
        case DescribedKind::DrimvaleUsb:
            EXPECT_EQ(m.serial, c.gatewayConfig);
            break;
        case DescribedKind::Usb:
        case DescribedKind::DrimvaleCom:
            EXPECT_EQ(m.id, c.id);
            break;
        default:
            break;
    }
}

// Gateway texts count channels from 1 and the configuration text counts them from 0, so "Module5
// Channel8" becomes " 5 7". Modules 1 to 5 and channels 1 to 8 pass; the values just outside are
// refused, as are doubled or trailing spaces. A USB id may have leading zeros only to fill four
// digits: "0ABC" passes, "00ABC" and "01A2B" do not. After the Drimvale prefix, a text starting
// with COM must be a port number and is not taken as a serial number instead. Prefixes are
// case-sensitive.
INSTANTIATE_TEST_SUITE_P(
    Texts, DescriptorTable,
    ::testing::Values(
        DescriptorCase{"qxNet Kelo: 1A2B Module1 Channel1", DescribedKind::Gateway, "1A2B 1 0", 0},
        DescriptorCase{"qxNet Kelo: " + k41 + " Module5 Channel8", DescribedKind::Gateway, k41 + " 5 7", 0},
        DescriptorCase{"qxNet Kelo: 192.168.0.10 Module3 Channel4", DescribedKind::Gateway, "192.168.0.10 3 3", 0},
        DescriptorCase{"qxNet Kelo: " + k42 + " Module1 Channel1", DescribedKind::Invalid, "", 0},
        DescriptorCase{"qxNet Kelo: 1A2B Module6 Channel1", DescribedKind::Invalid, "", 0},
        DescriptorCase{"qxNet Kelo: 1A2B Module0 Channel1", DescribedKind::Invalid, "", 0},
        DescriptorCase{"qxNet Kelo: 1A2B Module1 Channel0", DescribedKind::Invalid, "", 0},
        DescriptorCase{"qxNet Kelo: 1A2B Module1 Channel9", DescribedKind::Invalid, "", 0},
        DescriptorCase{"qxNet Kelo: 1A2B Module1 Channel1 ", DescribedKind::Invalid, "", 0},
        DescriptorCase{"qxNet Kelo: 1A2B Module1 Channel1x", DescribedKind::Invalid, "", 0},
        DescriptorCase{"qxNet Kelo: 1A2B  Module1 Channel1", DescribedKind::Invalid, "", 0},
        DescriptorCase{"qxNet Kelo:  Module1 Channel1", DescribedKind::Invalid, "", 0},
        DescriptorCase{"qxNet Kelo: 1A2B Module1", DescribedKind::Invalid, "", 0},
        DescriptorCase{"qxNet Kelo: 1A2B", DescribedKind::Invalid, "", 0},
        DescriptorCase{"qxNet Kelo: 1A2B ModuleX Channel1", DescribedKind::Invalid, "", 0},
        DescriptorCase{"qxVKT USB: 1A2B", DescribedKind::Usb, "", 0x1A2B},
        DescriptorCase{"qxVKT USB: 0ABC", DescribedKind::Usb, "", 0xABC},  // the DTM's "%04X" form
        DescriptorCase{"qxVKT USB: ABC", DescribedKind::Usb, "", 0xABC},
        DescriptorCase{"qxVKT USB: 00ABC", DescribedKind::Invalid, "", 0},
        DescriptorCase{"qxVKT USB: 01A2B", DescribedKind::Invalid, "", 0},
        DescriptorCase{"qxVKT USB: 1a2b", DescribedKind::Invalid, "", 0},
        DescriptorCase{"qxVKT USB: 1G", DescribedKind::Invalid, "", 0},
        DescriptorCase{"qxVKT USB: ", DescribedKind::Invalid, "", 0},
        DescriptorCase{"qxVKT USB: 123456789", DescribedKind::Invalid, "", 0},
        DescriptorCase{"qxVKT USB: 1A2B ", DescribedKind::Invalid, "", 0},
        DescriptorCase{"the Kelo Stick: 12-345678", DescribedKind::Stick, "12-345678", 0},
        DescriptorCase{"the Kelo Drimvale: COM7", DescribedKind::DrimvaleCom, "", 7},
        DescriptorCase{"the Kelo Drimvale: COM", DescribedKind::Invalid, "", 0},
        DescriptorCase{"the Kelo Drimvale: COM7x", DescribedKind::Invalid, "", 0},
        DescriptorCase{"the Kelo Drimvale: COM 7", DescribedKind::Invalid, "", 0},
        DescriptorCase{"the Kelo Drimvale: 8001-0002", DescribedKind::DrimvaleUsb, "8001-0002", 0},
        DescriptorCase{"qxnet kelo: 1A2B Module1 Channel1", DescribedKind::Invalid, "", 0},
        DescriptorCase{"USB 1", DescribedKind::Invalid, "", 0},
        DescriptorCase{"", DescribedKind::Invalid, "", 0}));

// Each decimal digit becomes one hex digit, and everything else is dropped, even the letters A to
// F: "A1B2-C3" leaves 1, 2, 3 and gives 0x123. The ids in the round trip below therefore consist
// of decimal digits only, as a hex letter would be lost on reading back.
TEST(SerialNumbers, DigitsReadAsHexAndLettersSkipped) {
    EXPECT_EQ(ParseDigitsAsHex("12-345678"), 0x12345678u);
    EXPECT_EQ(ParseDigitsAsHex("A1B2-C3"), 0x123u);
    EXPECT_EQ(ParseDigitsAsHex(""), 0u);
    // The dash has no fixed place: it follows two digits in this id and four in the next.
    EXPECT_EQ(SerialIdText(0x12345678), "12-345678");
    EXPECT_EQ(SerialIdText(0x80010002), "8001-0002");
    // The text written back reads as the same id.
    for (uint32_t id : {0x12345678u, 0x00000001u, 0x09999999u}) EXPECT_EQ(ParseDigitsAsHex(SerialIdText(id)), id);
}

struct ConfigCase {
    const char* text;
    std::string ident;
    // Valid modules start at 1, which leaves 0 free to mark a refused text.
    int module;  // 0: not parsed
    int channel;
};

// Exactly one spelling is accepted for each configuration: single spaces, no sign, no leading
// zero, nothing after the channel. The module runs from 1 to 8 here, further than the 5 that
// descriptor texts allow, and the channel from 0 to 7.
TEST(GatewayConfigText, CanonicalTextsOnly) {
    const ConfigCase cases[] = {
        {"1A2B 1 0", "1A2B", 1, 0},     {"host.example 8 7", "host.example", 8, 7},
        {"1A2B 01 0", "", 0, 0},        {"1A2B 1  0", "", 0, 0},
        {"1A2B 9 0", "", 0, 0},         {"1A2B 1 8", "", 0, 0},
        {"1A2B 0 0", "", 0, 0},         {"1A2B 1 0 ", "", 0, 0},
        {"1A2B -1 0", "", 0, 0},        {"1A2B", "", 0, 0},
        {"1A2B 1", "", 0, 0},           {"1A2B +1 0", "", 0, 0},
    };
    for (const ConfigCase& c : cases) {
        const gw::GatewayConfig cfg = gw::ParseGatewayConfig(c.text);
        EXPECT_EQ(cfg.module, c.module) << c.text;
        // For a refused text only the module is checked; the other two fields are left unasserted.
        if (c.module != 0) {
            EXPECT_EQ(cfg.ident, c.ident);
            EXPECT_EQ(cfg.channel, c.channel);
        }
    }
}

// An identifier that misses the strict hex or IPv4 form is not an error but falls back to a host
// name. Leading zeros, lower-case hex digits, a part above 255 or a missing part all lead there.
TEST(GatewayIdent, HexIpv4OrHostName) {
    EXPECT_EQ(gw::ClassifyIdent("1A2B").form, gw::IdentForm::Hex);
    EXPECT_EQ(gw::ClassifyIdent("1A2B").value, 0x1A2Bu);
    EXPECT_EQ(gw::ClassifyIdent("01A2B").form, gw::IdentForm::HostName);
    EXPECT_EQ(gw::ClassifyIdent("1a2b").form, gw::IdentForm::HostName);
    EXPECT_EQ(gw::ClassifyIdent("192.168.0.10").form, gw::IdentForm::Ipv4);
    // The first part lands in the highest byte: 192, 168, 0, 10 are C0, A8, 00, 0A.
    EXPECT_EQ(gw::ClassifyIdent("192.168.0.10").value, 0xC0A8000Au);
    EXPECT_EQ(gw::ClassifyIdent("192.168.0.010").form, gw::IdentForm::HostName);
    EXPECT_EQ(gw::ClassifyIdent("192.168.0.256").form, gw::IdentForm::HostName);
    EXPECT_EQ(gw::ClassifyIdent("192.168.0").form, gw::IdentForm::HostName);
    EXPECT_EQ(gw::ClassifyIdent("localhost").form, gw::IdentForm::HostName);
    // Nine hex digits need more than 32 bits, so this cannot be a hex id.
    EXPECT_EQ(gw::ClassifyIdent("123456789").form, gw::IdentForm::HostName);
}

TEST(GatewayMessages, IdentAndPortRequestsRoundTrip) {
    const auto ident = gw::BuildIdentRequest(0x1A2B);
    // The terminating zero is part of the message. It is appended separately because a string
    // built from a literal stops before it.
    const std::string expected = std::string("qxPlivark ident.req: 1A2B") + '\0';
    EXPECT_EQ(std::string(ident.begin(), ident.end()), expected);
    EXPECT_EQ(gw::ParseIdentRequest(ident.data(), ident.size()), 0x1A2Bu);
    // Without its last byte, the terminator, the request is refused.
    EXPECT_FALSE(gw::ParseIdentRequest(ident.data(), ident.size() - 1));

    const auto port = gw::BuildPortRequest(2, 7);
    EXPECT_EQ(std::string(port.begin(), port.end()), std::string("qxPlivark port.req: 2 7") + '\0');
    const auto parsed = gw::ParsePortRequest(port.data(), port.size());
    ASSERT_TRUE(parsed);
    EXPECT_EQ(parsed->module, 2);
    EXPECT_EQ(parsed->channel, 7);
}

// The answer holds one byte for each of eight modules, so module 1 reads byte 0. Result 21 means
// the module does not offer the channel, 20 that the answer itself is unusable, such as one of 7
// bytes.
TEST(GatewayMessages, ModuleTypesOfferTheirChannels) {
    const uint8_t answer[8] = {15, 67, 99, 0, 0, 0, 0, 0};
    EXPECT_EQ(gw::CheckIdentAnswer(answer, 8, 1, 7), 0);
    EXPECT_EQ(gw::CheckIdentAnswer(answer, 8, 2, 3), 0);
    EXPECT_EQ(gw::CheckIdentAnswer(answer, 8, 2, 4), 21);
    EXPECT_EQ(gw::CheckIdentAnswer(answer, 8, 3, 0), 21);
    EXPECT_EQ(gw::CheckIdentAnswer(answer, 7, 1, 0), 20);
    // A first byte of 0 means success, and the port follows in the last two bytes, low byte first:
    // 0x34, 0x12 is 0x1234. The channel is checked here too, so channel 4 gives 21 despite the
    // success byte.
    const uint8_t ok[4] = {0, 107, 0x34, 0x12};
    EXPECT_EQ(gw::CheckPortAnswer(ok, 3).result, 0);
    EXPECT_EQ(gw::CheckPortAnswer(ok, 3).port, 0x1234);
    EXPECT_EQ(gw::CheckPortAnswer(ok, 4).result, 21);
    // A nonzero first byte gives 20, whatever port follows it.
    const uint8_t refused[4] = {1, 15, 0x34, 0x12};
    EXPECT_EQ(gw::CheckPortAnswer(refused, 0).result, 20);
}

TEST(GatewayMessages, HandshakeIsOneMultiplyAndAddModulo64Bits) {
    const gw::HandshakeKey key{0xFFFFFFFFFFFFFFFFull, 5};
    // The challenge number is the eight bytes after the first, low byte first.
    uint8_t challenge[9] = {1, 2, 0, 0, 0, 0, 0, 0, 0};  // challenge 2
    const auto a = gw::HandshakeAnswer(challenge, key);
    ASSERT_TRUE(a);
    // 2 * (2^64 - 1) + 5 = 3 modulo 2^64.
    const std::array<uint8_t, 8> three{3, 0, 0, 0, 0, 0, 0, 0};
    EXPECT_EQ(*a, three);
    // With 0 in the first byte there is no challenge to answer, and the result is empty.
    challenge[0] = 0;
    EXPECT_FALSE(gw::HandshakeAnswer(challenge, key));
}

// The result has three outcomes: a length once the request is complete, 0 while bytes are still to
// come, and empty for an unknown first byte. A caller must keep 0 and empty apart, since waiting
// for more bytes helps only in the first case.
TEST(GatewayMessages, RequestLengthsOfTheGatewaySide) {
    // The fifth byte counts the frame bytes after the five-byte head, so 5 + 3 = 8 bytes are
    // needed.
    const uint8_t send[] = {gw::GW_SEND, 1, 0, 5, 3, 0x02, 0x80, 0x00};
    EXPECT_EQ(gw::RequestLength(send, 7), 0u);  // incomplete
    EXPECT_EQ(gw::RequestLength(send, 8), 8u);
    const uint8_t poll[] = {gw::GW_POLL, 1, 0};
    EXPECT_EQ(gw::RequestLength(poll, 3), 3u);
    const uint8_t junk[] = {0x42, 0, 0};
    EXPECT_FALSE(gw::RequestLength(junk, 3));
}

TEST(ServiceMessages, SetValueLayoutAndLimits) {
    const svcmsg::ServiceMessage m{svcmsg::Command::SetValue, "12", "qxPlivark", 1, {'a', 'b', 0}};
    const auto bytes = svcmsg::BuildServiceMessage(m);
    ASSERT_TRUE(bytes);
    // Length = subkey + value name + size + 25.
    EXPECT_EQ(bytes->size(), 2u + 9u + 3u + 25u);
    // The command text, key and value name come first, each with its terminating zero. These three
    // zeros and the 14 letters of the command account for 17 of the 25 fixed bytes.
    const std::string head = std::string("qxVKT_SetValue") + '\0' + "12" + '\0' + "qxPlivark" + '\0';
    EXPECT_EQ(std::string(bytes->begin(), bytes->begin() + head.size()), head);
    const auto back = svcmsg::ParseServiceMessage(bytes->data(), bytes->size());
    ASSERT_TRUE(back);
    EXPECT_EQ(back->key, "12");
    EXPECT_EQ(back->valueName, "qxPlivark");
    EXPECT_EQ(back->type, 1u);
    EXPECT_EQ(back->data, m.data);
    // A length that is not what the fields add up to is refused.
    std::vector<uint8_t> longer = *bytes;
    longer.push_back(0);
    EXPECT_FALSE(svcmsg::ParseServiceMessage(longer.data(), longer.size()));
    EXPECT_FALSE(svcmsg::ParseServiceMessage(bytes->data(), bytes->size() - 1));
    // Over 180 bytes is never built.
    svcmsg::ServiceMessage big = m;
    // With 160 data bytes the message would take 2 + 9 + 160 + 25 = 196 bytes.
    big.data.assign(160, 'x');
    EXPECT_FALSE(svcmsg::BuildServiceMessage(big));
}

TEST(ServiceMessages, KeyCommandsAndCommandsWithoutFields) {
    const auto del = svcmsg::BuildServiceMessage({svcmsg::Command::DeleteKey, "7", {}, 0, {}});
    ASSERT_TRUE(del);
    EXPECT_EQ(del->size(), 1u + 17u);  // name length + 17
    // A command without fields is just its text and the terminating zero.
    const auto ren = svcmsg::BuildServiceMessage({svcmsg::Command::Renumerate, {}, {}, 0, {}});
    ASSERT_TRUE(ren);
    EXPECT_EQ(std::string(ren->begin(), ren->end()), std::string("qxVKT_Renumerate") + '\0');
    const auto back = svcmsg::ParseServiceMessage(ren->data(), ren->size());
    ASSERT_TRUE(back);
    EXPECT_EQ(back->command, svcmsg::Command::Renumerate);
    const uint8_t unknown[] = {'x', 0};
    EXPECT_FALSE(svcmsg::ParseServiceMessage(unknown, 2));
    // The explicit length 3 keeps the zero inside the string. In a message that zero would end the
    // key early and shift the fields after it, so the builder refuses such a key.
    const std::string nul = std::string("a\0b", 3);
    EXPECT_FALSE(svcmsg::BuildServiceMessage({svcmsg::Command::CreateKey, nul, {}, 0, {}}));
}

TEST(CommonMessages, LayoutsRoundTrip) {
    const svcmsg::CommonMessage del{svcmsg::CommonCommand::DeleteKey, svcmsg::kHklm, "SYSTEM\\X", "3", 0, {}};
    const auto bytes = svcmsg::BuildCommonMessage(del);
    ASSERT_TRUE(bytes);
    // The last three terms are the four-byte root key, the path of 8 characters with its zero, and
    // the name "3" with its zero.
    EXPECT_EQ(bytes->size(), 21u + 4u + 9u + 2u);
    // The root key starts at offset 21, low byte first: HKEY_LOCAL_MACHINE is 0x80000002, so 0x02
    // comes first and 0x80 last.
    EXPECT_EQ((*bytes)[21], 0x02);
    EXPECT_EQ((*bytes)[24], 0x80);
    const svcmsg::CommonMessage set{svcmsg::CommonCommand::SetValue, svcmsg::kHklm, "SYSTEM\\X\\3", "USB-Id", 4,
                                    {1, 2, 3, 4}};
    const auto sb = svcmsg::BuildCommonMessage(set);
    ASSERT_TRUE(sb);
    // The path takes 10 + 1 bytes, the name 6 + 1 and the data the final 4, which makes 54 in all.
    EXPECT_EQ(sb->size(), 20u + 4u + 11u + 7u + 8u + 4u);
    const auto back = svcmsg::ParseCommonMessage(sb->data(), sb->size());
    ASSERT_TRUE(back);
    EXPECT_EQ(back->path, "SYSTEM\\X\\3");
    EXPECT_EQ(back->name, "USB-Id");
    EXPECT_EQ(back->data, set.data);
    EXPECT_FALSE(svcmsg::ParseCommonMessage(sb->data(), sb->size() - 1));
}

}  // namespace
