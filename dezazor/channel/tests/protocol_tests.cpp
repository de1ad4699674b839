// The channel's protocol code: request frames, descriptors, command-0 and
// burst frames, texts and the documents.
#include <gtest/gtest.h>

#include "hart_channel_protocol.h"

using namespace hartch;

TEST(ChannelFrames, ShortCommand0ToAddress5AsPrimaryMaster) {
    // The address byte is the polling address plus 0x80 for the primary master, so 5 becomes 85.
    // The last byte is the XOR of all before it: 02 ^ 85 = 87, and for the secondary master 02 ^
    // 05 = 07.
    EXPECT_EQ(ShortCommand0(true, 5), (Bytes{0x02, 0x85, 0x00, 0x00, 0x87}));
    EXPECT_EQ(ShortCommand0(false, 5), (Bytes{0x02, 0x05, 0x00, 0x00, 0x07}));
}

TEST(ChannelFrames, LongFrameLayoutAndLimit) {
    const uint8_t id[3] = {1, 2, 3};
    const uint8_t data[2] = {0xAA, 0x55};
    Bytes f;
    // Only the low six bits of the manufacturer id fit into the address: 0x66 becomes 0x26, and
    // the primary master's bit makes it A6.
    ASSERT_TRUE(BuildLongFrame(true, 3, 0x66, 0x10, id, data, 2, f));
    EXPECT_EQ(f, (Bytes{0x82, 0xA6, 0x10, 1, 2, 3, 3, 2, 0xAA, 0x55, 0x82 ^ 0xA6 ^ 0x10 ^ 1 ^ 2 ^ 3 ^ 3 ^ 2 ^ 0xAA ^ 0x55}));
    // A frame has 9 bytes besides its data: delimiter, five of address, command, count and check
    // byte. 246 data bytes therefore give exactly 255, and one more is refused.
    Bytes big(246, 7);
    ASSERT_TRUE(BuildLongFrame(false, 1, 0, 0, id, big.data(), big.size(), f));
    EXPECT_EQ(f.size(), 255u);
    big.push_back(7);
    EXPECT_FALSE(BuildLongFrame(false, 1, 0, 0, id, big.data(), big.size(), f));
    // A null pointer is refused when the count says there are data.
    EXPECT_FALSE(BuildLongFrame(false, 1, 0, 0, id, nullptr, 1, f));
}

// The kind picks the prefix and the way the id is written. Kind 1 uses hex padded to four digits,
// so 0x12 gives 0012; kind 4 splits off the top byte; kind 5 writes a decimal COM number. Kind 7
// occurs in two forms, split after four hex digits for 80AB0001 and after two for 0A000123. Kinds
// 0 and 6 give an empty text, even with a nonzero id.
TEST(ChannelFrames, DescriptorPerModemKind) {
    struct Case {
        uint8_t kind;
        uint32_t id;
        const char* text;
    } cases[] = {
        {1, 0x1A2B, "qxVKT USB: 1A2B"},
        {1, 0x12, "qxVKT USB: 0012"},
        {4, 0x12345678, "the Kelo Stick: 12-345678"},
        {5, 41, "the Kelo Drimvale: COM41"},
        {7, 0x80AB0001, "the Kelo Drimvale: 80AB-0001"},
        {7, 0x0A000123, "the Kelo Drimvale: 0A-000123"},
        {6, 0, ""},
        {0, 77, ""},
    };
    for (const Case& c : cases) EXPECT_EQ(ModemDescriptor(c.kind, c.id), c.text) << int(c.kind);
}

TEST(ChannelFrames, Command0AnswersShortAndLong) {
    // The count 14 covers 2 status and 12 identity bytes; with 4 bytes before them and the check
    // byte the frame has 19. The 0x99 at the end is not the XOR of the frame (that would be 07),
    // so a parser that verified it would need other data here.
    const Bytes shortAnswer{0x06, 0x80, 0, 14, 0, 0, 254, 0x26, 0x10, 7, 5, 1, 2, 0x0B, 0x40, 0xA, 0xB, 0xC, 0x99};
    DeviceIdentity id;
    ASSERT_TRUE(ParseCommand0Answer(shortAnswer.data(), shortAnswer.size(), false, id));
    EXPECT_EQ(id.manufacturerId, 0x26);
    EXPECT_EQ(id.deviceType, 0x10);
    EXPECT_EQ(id.preambles, 7);
    EXPECT_EQ(id.universalRevision, 5);
    EXPECT_EQ(id.deviceRevision, 1);
    EXPECT_EQ(id.softwareRevision, 2);
    EXPECT_EQ(id.hardwareSignalling, 0x0B);
    EXPECT_EQ(id.flags, 0x40);
    EXPECT_EQ(id.deviceId[0], 0xA);
    EXPECT_EQ(id.deviceId[2], 0xC);
    // One byte less than the 19 that the layout needs.
    EXPECT_FALSE(ParseCommand0Answer(shortAnswer.data(), 18, false, id));
    // The long form has five address bytes instead of one, so the same answer takes 23 bytes and
    // 22 are too few. Everything from the 254 on is copied from the short answer.
    Bytes longAnswer{0x86, 0xA6, 0x10, 0, 0, 1, 0, 14, 0, 0};
    longAnswer.insert(longAnswer.end(), shortAnswer.begin() + 6, shortAnswer.end());
    ASSERT_EQ(longAnswer.size(), 23u);
    ASSERT_TRUE(ParseCommand0Answer(longAnswer.data(), longAnswer.size(), true, id));
    EXPECT_EQ(id.deviceId[1], 0xB);
    EXPECT_FALSE(ParseCommand0Answer(longAnswer.data(), 22, true, id));
    // The result stays within 5 to 20: 2 is raised, 40 is lowered and 9 passes through.
    EXPECT_EQ(ClampPreambles(2), 5);
    EXPECT_EQ(ClampPreambles(9), 9);
    EXPECT_EQ(ClampPreambles(40), 20);
}

// An answer belongs to its request only when it names the request's device
// and command (or is the device's error answer to it).
TEST(ChannelFrames, AnswersBelongToTheirRequest) {
    const uint8_t id[3] = {0, 0, 1};
    // delimiter, address (master bit, manufacturer id), type, id, command, count, response code, status, data, check
    const Bytes answer{0x86, 0xA6, 0x10, 0, 0, 1, 3, 3, 0, 0, 7, 0x11};
    struct Case {
        const char* name;
        int at;  // the byte changed, -1: none
        uint8_t value;
        bool belongs;
    } cases[] = {
        {"own", -1, 0, true},           {"other_master_bit", 1, 0x26, true}, {"other_manufacturer", 1, 0xA7, false},
        {"other_type", 2, 0x11, false}, {"other_id", 5, 2, false},           {"other_command", 6, 4, false},
        {"short_delimiter", 0, 0x06, false}, {"burst_delimiter", 0, 0x81, false},
    };
    for (const Case& c : cases) {
        // A fresh copy for each case, so that the changes do not add up.
        Bytes a = answer;
        if (c.at >= 0) a[static_cast<std::size_t>(c.at)] = c.value;
        EXPECT_EQ(LongAnswerBelongs(a.data(), a.size(), 3, 0x26, 0x10, id), c.belongs) << c.name;
    }
    // The device's error answer to the command (count 2, response code with bit 7) names any command.
    const Bytes error{0x86, 0xA6, 0x10, 0, 0, 1, 64, 2, 0x82, 0, 0x11};
    EXPECT_TRUE(LongAnswerBelongs(error.data(), error.size(), 3, 0x26, 0x10, id));
    // Seven bytes end with the command and lack the count, so the answer cannot be judged and is
    // refused.
    EXPECT_FALSE(LongAnswerBelongs(answer.data(), 7, 3, 0x26, 0x10, id));
    // Short answers to command 0 at the polling address.
    const Bytes poll{0x06, 0x85, 0, 14, 0, 0};
    EXPECT_TRUE(ShortCommand0AnswerBelongs(poll.data(), poll.size(), 5));
    EXPECT_FALSE(ShortCommand0AnswerBelongs(poll.data(), poll.size(), 6));
    Bytes other = poll;
    other[2] = 1;
    EXPECT_FALSE(ShortCommand0AnswerBelongs(other.data(), other.size(), 5));
    EXPECT_FALSE(ShortCommand0AnswerBelongs(poll.data(), 2, 5));
}

TEST(ChannelFrames, BurstFrameByteCountIsClampedToTheFrame) {
    // delimiter, address, command 1, byte count, response code, status, data, checksum
    Bytes burst{0x81, 0xA6, 0x10, 0, 0, 1, 1, 7, 0, 0x40, 32, 0x41, 0x48, 0, 0, 0x77};
    BurstFrame b;
    ASSERT_TRUE(ParseBurstFrame(burst.data(), burst.size(), b));
    // The source is the address without the master bit, A6 becoming 26. The device word is the
    // four bytes after it, read high byte first: 10 00 00 01.
    EXPECT_EQ(b.source[0], 0x26);
    EXPECT_EQ(b.deviceWord, 0x10000001u);
    EXPECT_EQ(b.command, 1);
    EXPECT_EQ(b.statusAndData.size(), 7u);
    burst[7] = 200;  // claims far more than was received
    ASSERT_TRUE(ParseBurstFrame(burst.data(), burst.size(), b));
    // Eight bytes precede the status and one check byte ends the frame, so 16 received bytes leave
    // 7, whatever the count claims.
    EXPECT_EQ(b.statusAndData.size(), burst.size() - 9);
    burst[0] = 0x06;
    EXPECT_FALSE(ParseBurstFrame(burst.data(), burst.size(), b));
    EXPECT_FALSE(ParseBurstFrame(burst.data(), 10, b));
}

TEST(ChannelTexts, EscapeAndHex) {
    // The apostrophe stays as it is because the documents put attribute values in double quotes. A
    // tab becomes a reference, since an XML parser would otherwise turn it into a space.
    EXPECT_EQ(EscapeAttribute(L"a&b<c>\"d'\te"), L"a&amp;b&lt;c&gt;&quot;d'&#9;e");
    // XML 1.0 allows no such control character, not even as a reference, so the replacement
    // character takes its place. Letters beyond ASCII become numeric references.
    EXPECT_EQ(EscapeAttribute(std::wstring(L"x\x01y", 3)), L"x&#xFFFD;y");
    EXPECT_EQ(EscapeAttribute(L"M\u00FCller"), L"M&#xFC;ller");
    const uint8_t b[] = {0x00, 0xAB, 0x7F};
    EXPECT_EQ(HexText(b, 3), L"00AB7F");
    Bytes out;
    // Both cases of the hex digits are read. An odd number of digits or a character that is no
    // digit fails, but an empty text is valid and leaves an empty result.
    EXPECT_TRUE(ParseHexText(L"00ab7F", out));
    EXPECT_EQ(out, (Bytes{0, 0xAB, 0x7F}));
    EXPECT_FALSE(ParseHexText(L"0", out));
    EXPECT_FALSE(ParseHexText(L"0G", out));
    EXPECT_TRUE(ParseHexText(L"", out));
    EXPECT_TRUE(out.empty());
}

TEST(ChannelDocuments, CommunicationErrorEscapesTagAndDescriptor) {
    const std::wstring_view descriptor = L"bad \"x\" & <y>";
    // The text is compared whole, tabs and doubled spaces included, so any change to the layout
    // shows here. Code 8 gives dtmSpecific, and the error number is added in brackets after the
    // escaped descriptor.
    EXPECT_EQ(CommunicationErrorDocument(8, L"qx VKT - HART Channel", 0x80004005u, &descriptor),
              L"<?xml version=\"1.0\"?><FDT xmlns=\"x-schema:FDTHARTCommunicationSchema.xml\" \txmlns:fdt=\"x-schema:"
              L"FDTDataTypesSchema.xml\">\t<fdt:CommunicationError \t\tcommunicationError=\"dtmSpecific\" \t\ttag=\"qx "
              L"VKT - HART Channel\" descriptor=\"bad &quot;x&quot; &amp; &lt;y&gt; (error 0x80004005)\" /></FDT>");
    // A null descriptor is allowed and leaves just the error number, with no space before it.
    const std::wstring noDescriptor = CommunicationErrorDocument(3, L"a<b", 0x80004005u, nullptr);
    EXPECT_NE(noDescriptor.find(L"communicationError=\"noConnection\" \t\ttag=\"a&lt;b\" descriptor=\"(error 0x80004005)\""),
              std::wstring::npos);
    EXPECT_STREQ(CommErrorText(10), L"dtmSpecific");
    EXPECT_STREQ(CommErrorText(0), L"abort");
}

TEST(ChannelDocuments, DataExchangeResponseForms) {
    // long answer: delimiter, 5 address bytes, command 3, byte count 6, code, status, 4 data bytes, checksum
    const Bytes answer{0x86, 0xA6, 0x10, 0, 0, 1, 3, 6, 0, 0x40, 0x41, 0x48, 0, 0, 0x11};
    // The response code and the status byte are taken out of the data: byteArray starts at 41, and
    // status 0x40 appears as decimal 64.
    EXPECT_EQ(DataExchangeResponse(3, L"REF", answer.data(), answer.size()),
              L"<?xml version=\"1.0\"?><FDT xmlns=\"x-schema:FDTHARTCommunicationSchema.xml\" xmlns:fdt=\"x-schema:"
              L"FDTDataTypesSchema.xml\"><DataExchangeResponse commandNumber=\"3\" communicationReference=\"REF\">"
              L"<fdt:CommunicationData byteArray=\"41480000\" />\n<Status deviceStatus=\"64\"><CommandResponse "
              L"value=\"0\" /></Status></DataExchangeResponse></FDT>");
    // Bit 7 of the response code 0x84 marks a communication error, so it is written as
    // CommunicationStatus 132 and not as CommandResponse. A count of 2 means no data, and the
    // CommunicationData element is left out.
    const Bytes onlyStatus{0x86, 0xA6, 0x10, 0, 0, 1, 3, 2, 0x84, 0x00, 0x11};
    const std::wstring d = DataExchangeResponse(3, L"R", onlyStatus.data(), onlyStatus.size());
    EXPECT_NE(d.find(L"communicationReference=\"R\"> <Status deviceStatus=\"0\"><CommunicationStatus value=\"132\" />"),
              std::wstring::npos);
}

TEST(ChannelDocuments, ConnectSubscribeAndBurstResponses) {
    const uint8_t id[3] = {0, 0, 1};
    // The ids are written in decimal, 0x26 as 38 and 0x10 as 16, and the flag for the primary
    // master as 1. The uneven spaces around the equals signs belong to the expected text.
    EXPECT_EQ(ConnectResponse(L"T\"1", 5, true, L"REF", 0x26, 0x10, id, 4),
              L"<?xml version=\"1.0\"?><FDT xmlns=\"x-schema:FDTHARTCommunicationSchema.xml\" xmlns:fdt =\"x-schema:"
              L"FDTDataTypesSchema.xml\"><ConnectResponse fdt:tag=\"T&quot;1\" preambleCount=\"5\" primaryMaster=\"1\" "
              L"communicationReference=\"REF\"><LongAddress manufacturerId=\"38\" deviceTypeId=\"16\" address1=\"0\" "
              L"address2=\"0\" address3=\"1\" /><ShortAddress shortAddress   =\"4\" /></ConnectResponse></FDT>");
    EXPECT_NE(SubscribeResponse(L"R", true).find(L"<SubscribeResponse communicationReference=\"R\" burstModeDetected=\"1\" />"),
              std::wstring::npos);
    // The input starts at the response code, as in BurstFrame::statusAndData, with neither header
    // nor check byte. After 00 and 40 the data are 32 and 0x41, hence 2041.
    const uint8_t statusAndData[] = {0, 0x40, 32, 0x41};
    EXPECT_EQ(BurstResponse(1, L"R", statusAndData, 4),
              L"<?xml version=\"1.0\"?>\n<FDT xmlns=\"x-schema:FDTHARTCommunicationSchema.xml\" xmlns:fdt=\"x-schema:"
              L"FDTDataTypesSchema.xml\" schemaVersion=\"1.21\">\n<DataExchangeResponse commandNumber=\"1\" "
              L"communicationReference=\"R\" burstFrame=\"1\">\n<fdt:CommunicationData byteArray=\"2041\" />\n"
              L"<Status deviceStatus=\"64\">\n  <CommandResponse value=\"0\" />\n</Status>\n</DataExchangeResponse>\n"
              L"</FDT>");
}

TEST(ChannelDocuments, SupportedProtocolsGrowsBeyondAnyFixedBuffer) {
    // The category name is shortened to HART before it goes in; a name without that prefix, like
    // Plain below, comes back unchanged.
    std::vector<BusCategory> categories{{L"036D1498-387B-11D4-86E1-00E0987270B9", BusCategoryName(L"FDT FIELDBUS HART"), true}};
    const std::wstring d = SupportedProtocolsDocument(categories);
    EXPECT_NE(d.find(L"<fdt:BusCategory busCategory =\"036D1498-387B-11D4-86E1-00E0987270B9\"  busCategoryName=\"HART\" >"
                     L"<fdt:CommunicationTypeEntry communicationType=\"supported\" /></fdt:BusCategory>"),
              std::wstring::npos);
    // The characters to be escaped stand at the end of the long name, so finding them, and the
    // closing tag after them, shows that nothing was cut off.
    categories[0].name = std::wstring(3000, L'N') + L"<&>";
    const std::wstring big = SupportedProtocolsDocument(categories);
    EXPECT_GT(big.size(), 3000u);
    EXPECT_NE(big.find(L"N&lt;&amp;&gt;\" >"), std::wstring::npos);
    EXPECT_EQ(big.substr(big.size() - 7), L"</FDT>\n");
    EXPECT_EQ(BusCategoryName(L"Plain"), L"Plain");
}

TEST(ChannelDocuments, ChannelParametersEscapeOutsideTexts) {
    // The version numbers 1 and 3 are joined as 1.3. Tag and id come from outside the channel, and
    // each must have its quotes escaped or it would end its attribute early.
    const std::wstring d = ChannelParametersDocument(L"qx VKT - HART Channel", L"Morvane Technologies", 1, 3,
                                                     L"2017-01-05", L"tag<&>\"", L"id\"1");
    EXPECT_NE(d.find(L"version=\"1.3\""), std::wstring::npos);
    EXPECT_NE(d.find(L"fdt:tag=\"tag&lt;&amp;&gt;&quot;\"\n        fdt:id=\"id&quot;1\" />"), std::wstring::npos);
    EXPECT_EQ(FailSafeDocument(),
              L"<?xml version=\"1.0\"?> <FDT xmlns=\"x-schema:FDTFailSafeDataSchema.xml\" xmlns:fdt=\"x-schema:"
              L"FDTDataTypesSchema.xml\" >\n</FDT>");
}
