// The scan's and child list's plain rules and documents: poll answers, packed
// ASCII, address lists and progress, words of the device list, the next free
// address and the addresses a child is offered, the address change's
// identity check, the names' own texts, and the documents (byte for byte
// where their template matters, else parsed).
#include <gtest/gtest.h>

#include "scan_documents.h"
#include "scan_protocol.h"
#include "services_test_host.h"

using namespace hartch;

namespace {

// A short command-0 answer as a device at the address sends it.
std::vector<uint8_t> PollAnswer(uint8_t address, uint8_t universal, uint8_t preambles = 5) {
    // Index 1 carries the address under a set top bit, so address 3 gives 0x83. The count 14 at
    // index 3 covers indexes 4 to 17, from the two status bytes to the last id byte. The shift
    // packs two fields in one byte: 5 << 3 | 2 is 42, read back as hardware revision 5 and
    // signaling 2. The last byte stays 0 whatever the others hold, so the accepted cases need a
    // parser that does not verify it.
    std::vector<uint8_t> a = {0x06, static_cast<uint8_t>(0x80 | address), 0, 14, 0, 0, 254, 0x26, 0x07, preambles,
                              universal, 3, 4, static_cast<uint8_t>(5 << 3 | 2), 0x41, 0x12, 0x34, 0x56, 0x00};
    return a;
}

}  // namespace

TEST(ScanRules, PollAnswerFieldsAndRefusals) {
    ScanRecord r;
    auto a = PollAnswer(3, 5, 2);
    ASSERT_TRUE(ParsePollAnswer(a.data(), a.size(), 3, r));
    EXPECT_EQ(r.pollAddress, 3);
    EXPECT_EQ(r.manufacturerId, 0x26);
    EXPECT_EQ(r.deviceType, 0x07);
    EXPECT_EQ(r.requiredPreambles, 5);  // raised to 5
    EXPECT_EQ(r.universalRevision, 5);
    EXPECT_EQ(r.deviceRevision, 3);
    EXPECT_EQ(r.softwareRevision, 4);
    EXPECT_EQ(r.hardwareRevision, 5);
    EXPECT_EQ(r.physicalSignaling, 2);
    EXPECT_EQ(r.flags, 0x41);
    EXPECT_EQ(r.uniqueDeviceId, 0x123456u);
    // Index 9 is the preamble count. The same record is parsed into again, so this also shows that
    // a second parse overwrites the earlier value 5. Together with the 2 above it fixes both ends
    // of the range kept, 5 to 20.
    a[9] = 30;
    ASSERT_TRUE(ParsePollAnswer(a.data(), a.size(), 3, r));
    EXPECT_EQ(r.requiredPreambles, 20);  // lowered to 20

    struct Case {
        const char* what;
        std::vector<uint8_t> answer;
        uint8_t address;
        bool ok;
    };
    auto shortAnswer = PollAnswer(3, 5);
    // PollAnswer builds 19 bytes, so 18 is one short of the smallest answer accepted here.
    shortAnswer.resize(18);
    auto badDelimiter = PollAnswer(3, 5);
    // 0x86 differs from the accepted 0x06 in the top bit alone, which in HART marks a frame with a
    // long address.
    badDelimiter[0] = 0x86;
    // The last three rows fix the address limit: a device of universal revision 5 may answer at 15
    // but not at 20, while revision 6 may answer at 20. Each row's address is also the one polled,
    // except in the "other address" row, where 4 answers a poll of 3.
    const Case cases[] = {
        {"too short", shortAnswer, 3, false},
        {"delimiter", badDelimiter, 3, false},
        {"other address", PollAnswer(4, 5), 3, false},
        {"revision 5 above 15", PollAnswer(20, 5), 20, false},
        {"revision 6 above 15", PollAnswer(20, 6), 20, true},
        {"revision 5 at 15", PollAnswer(15, 5), 15, true},
    };
    // The record is shared by the rows, so nothing is said about its content after a refusal; the
    // return value is what counts.
    for (const Case& c : cases) EXPECT_EQ(ParsePollAnswer(c.answer.data(), c.answer.size(), c.address, r), c.ok) << c.what;
}

TEST(ScanRules, PackedAscii) {
    // Three bytes hold four codes of six bits. A code below 32 stands for the character 64 higher,
    // so code 0 becomes '@'; codes from 32 up are the ASCII characters themselves.
    const uint8_t zeros[] = {0, 0, 0};
    EXPECT_EQ(DecodePackedAscii(zeros, 3), L"@@@@");
    // In bits this is 100000 four times, and code 32 is the blank.
    const uint8_t blanks[] = {0x82, 0x08, 0x20};
    EXPECT_EQ(DecodePackedAscii(blanks, 3), L"    ");
    // "TT101   " packed: six bytes give eight characters.
    const uint8_t tag[] = {0x51, 0x4C, 0x70, 0xC6, 0x08, 0x20};
    // The first three bytes split into 010100 010100 110001 110000, that is 20, 20, 49, 48:
    // "TT10". The next three give 49 and three times 32: "1" and three blanks. Trailing blanks
    // stay in the result; the decoder does not trim them.
    EXPECT_EQ(DecodePackedAscii(tag, 6), L"TT101   ");
    // An incomplete group gives a character for each byte read.
    EXPECT_EQ(DecodePackedAscii(blanks, 2), L"  ");
    EXPECT_EQ(DecodePackedAscii(blanks, 0), L"");
}

TEST(ScanRules, TagsOfAnswers) {
    // 43 bytes is the shortest answer that yields a long tag: the text fills indexes 10 to 41 and
    // one more byte follows it. The test with 42 bytes below is refused although the text itself
    // would fit.
    std::vector<uint8_t> a(43, 0);
    for (int i = 0; i < 32; ++i) a[10 + i] = static_cast<uint8_t>('A' + i % 26);
    auto tag = LongTagOfAnswer(a.data(), a.size());
    ASSERT_TRUE(tag);
    EXPECT_EQ(tag->size(), 32u);  // 32 non-zero characters whole
    // Index 15 is the sixth character, so the zero ends the tag after indexes 10 to 14. A tag may
    // thus end early or, as above, fill its field with no terminator.
    a[15] = 0;
    EXPECT_EQ(*LongTagOfAnswer(a.data(), a.size()), "ABCDE");
    EXPECT_FALSE(LongTagOfAnswer(a.data(), 42));
    EXPECT_FALSE(PackedTagOfAnswer(a.data(), 31));
    // Only the length is checked, because the buffer holds plain letters there rather than a
    // packed tag. Eight characters are the yield of six packed bytes.
    EXPECT_EQ(PackedTagOfAnswer(a.data(), 32)->size(), 8u);
}

TEST(ScanRules, ProgressOfPollAndList) {
    std::vector<int> poll;
    // The argument is the address just polled, counted from 0. The values fit (i + 1) * 100 / 64
    // rounded down: address 1 gives 200 / 64 = 3, address 2 gives 300 / 64 = 4, and address 15
    // gives exactly 25.
    for (int i = 0; i <= 15; ++i) poll.push_back(PollProgress(i));
    EXPECT_EQ(poll.front(), 1);
    EXPECT_EQ(poll[1], 3);
    EXPECT_EQ(poll[2], 4);
    EXPECT_EQ(poll.back(), 25);
    EXPECT_EQ(PollProgress(63), 100);
    // Here the first argument is a position counted from 1, unlike the address above. 13 of 61 is
    // 1300 / 61, rounded down to 21.
    EXPECT_EQ(ListProgress(1, 61), 1);
    EXPECT_EQ(ListProgress(13, 61), 21);
    EXPECT_EQ(ListProgress(61, 61), 100);
}

TEST(ScanRules, RangeAddressesKeepFirstAppearance) {
    // The flag tells whether an end is given; without one the range runs to 63. The first range
    // gives 3, 4, 5. The second covers 4 to 63, 60 addresses, of which 4 and 5 are already listed,
    // so 58 are added and the total is 61.
    std::vector<ScanAddressRange> ranges = {{L"3", true, L"5"}, {L"4", false, L""}};
    auto list = RangeAddresses(ranges);
    ASSERT_EQ(list.size(), 61u);
    EXPECT_EQ(list[0], 3);
    EXPECT_EQ(list[2], 5);
    EXPECT_EQ(list[3], 6);
    EXPECT_EQ(list.back(), 63);
    EXPECT_EQ(list[1], 4);
    // Skipped ranges: beyond 63, a begin after its end, a negative begin.
    EXPECT_TRUE(RangeAddresses({{L"70", true, L"80"}}).empty());
    EXPECT_TRUE(RangeAddresses({{L"10", true, L"64"}}).empty());
    EXPECT_TRUE(RangeAddresses({{L"9", true, L"8"}}).empty());
    EXPECT_TRUE(RangeAddresses({{L"-1", true, L"3"}}).empty());
    // Leading digits only; none is 0.
    EXPECT_EQ(RangeAddresses({{L"x", true, L"1"}}), (std::vector<uint8_t>{0, 1}));
    EXPECT_EQ(RangeAddresses({{L"2abc", true, L"2"}}), (std::vector<uint8_t>{2}));
    // Both ends are inclusive. A span reaching past 63 is refused whole, not cut off at 63, which
    // is why 0 to 64 gives nothing and 0 to 63 gives 64 addresses.
    EXPECT_EQ(AddressSpan(3, 2).size(), 0u);
    EXPECT_EQ(AddressSpan(0, 64).size(), 0u);
    EXPECT_EQ(AddressSpan(0, 63).size(), 64u);
    EXPECT_EQ(ScanModeOfWord(L"allAddresses"), 1);
    EXPECT_EQ(ScanModeOfWord(L"openGUI"), 2);
    // The words are matched with their case, and a word that is not known gives mode 0.
    EXPECT_EQ(ScanModeOfWord(L"AllAddresses"), 0);
}

TEST(ScanRules, DeviceListWordsAndErrors) {
    // The two conversions must undo each other for the codes 0 to 4. An unknown word falls back to
    // 0, so a capital letter is enough to turn a cancelled entry into code 0.
    for (int32_t code = 0; code <= 4; ++code) EXPECT_EQ(ErrorInfoOfWord(ErrorInfoWord(code)), code);
    EXPECT_EQ(ErrorInfoOfWord(L"Cancelled"), 0);
    EXPECT_EQ(ErrorInfoWord(5), nullptr);
    EXPECT_EQ(ShowUserInterfaceOfWord(L"setNextValidAddress"), 2);
    // Unlike an error word, an unknown value here gives no result at all, so the caller can tell a
    // bad request from a valid one.
    EXPECT_FALSE(ShowUserInterfaceOfWord(L"maybe"));
    // Entry 0 keeps its default code and the other two carry errors. The list takes the code of
    // entry 1, ahead of that of entry 2. The entries' own hasErrorInfo flags are not set here, and
    // the code is still collected.
    DeviceListModel list;
    list.entries.resize(3);
    list.entries[1].errorInfo = kListCancelled;
    list.entries[2].errorInfo = kListFailedToSet;
    CollectListError(list);
    EXPECT_TRUE(list.hasErrorInfo);
    EXPECT_EQ(list.errorInfo, kListCancelled);
    list.errorInfo = kListDtmSpecificError;  // the request's own code stays
    CollectListError(list);
    EXPECT_EQ(list.errorInfo, kListDtmSpecificError);
    EXPECT_EQ(RequestedAddress(L"12"), 12);
    EXPECT_FALSE(RequestedAddress(L"64"));
    EXPECT_FALSE(RequestedAddress(L"-1"));
}

TEST(ScanRules, NextFreeAddress) {
    // The gap at 2 is chosen, not the number after the highest used one. The 255 marks a child
    // without an address and takes up none of the 64 places.
    EXPECT_EQ(NextFreeAddress({0, 1, 3, 255}), 2);
    EXPECT_EQ(NextFreeAddress({}), 0);
    std::vector<uint8_t> all;
    for (uint8_t a = 0; a < 64; ++a) all.push_back(a);
    // Address 0 is a valid result, so "none free" has to come back as an empty optional and not as
    // a number.
    EXPECT_FALSE(NextFreeAddress(all));
}

TEST(ScanRules, OfferedAddressesOfEachMode) {
    struct Case {
        int32_t mode;
        std::vector<std::wstring> requested;
        // These count in the next-address mode alone: the first row offers 12 although 12 is
        // already used.
        std::vector<uint8_t> used;
        std::vector<uint8_t> offered;
    };
    std::vector<uint8_t> all;
    for (uint8_t a = 0; a < 64; ++a) all.push_back(a);
    const Case cases[] = {
        // The requested ones in order, up to the first that is no address.
        {kNoUserInterface, {L"12", L"13"}, {12}, {12, 13}},
        {kNoUserInterface, {L"5", L"64", L"6"}, {}, {5}},
        {kNoUserInterface, {L"-1", L"6"}, {}, {}},
        {kNoUserInterface, {L"x", L"6"}, {}, {0, 6}},  // no digits: 0
        {kNoUserInterface, {L"63", L"0"}, {}, {63, 0}},
        {kNoUserInterface, {}, {}, {}},
        // The lowest free one; the request's addresses do not count.
        {kSetNextValidAddress, {L"40"}, {0, 1, 3, 255}, {2}},
        {kSetNextValidAddress, {}, {}, {0}},
        {kSetNextValidAddress, {L"7"}, all, {}},
    };
    // The rows have no names, so the trace gives the mode and number of requests of a failing one.
    // The comparison covers order as well, since the caller tries the offered addresses one after
    // another.
    for (const Case& c : cases) {
        SCOPED_TRACE(::testing::Message() << "mode " << c.mode << ", " << c.requested.size() << " requested");
        EXPECT_EQ(OfferedAddresses(c.mode, c.requested, c.used), c.offered);
    }
}

TEST(ScanRules, SameIdentityComparesBytes6To17) {
    auto a = PollAnswer(3, 5), b = PollAnswer(4, 5);
    EXPECT_TRUE(SameIdentity(a.data(), a.size(), b.data(), b.size()));  // address byte differs only
    // Index 17 is the last byte of the device id, at the upper edge of the compared bytes. The
    // address at index 1 lies outside them, so a device is still recognised after it has moved.
    b[17] ^= 1;
    EXPECT_FALSE(SameIdentity(a.data(), a.size(), b.data(), b.size()));
    // A fresh answer undoes the flipped bit, so the added byte is the sole reason for the refusal:
    // answers of different length are not the same device even when the compared bytes agree.
    b = PollAnswer(4, 5);
    b.push_back(0);
    EXPECT_FALSE(SameIdentity(a.data(), a.size(), b.data(), b.size()));
}

TEST(ScanRules, NameFallbacks) {
    EXPECT_EQ(ManufacturerFallback(38), L"code = 38");
    // The manufacturer is the high byte and the type the low byte of a hexadecimal number padded
    // to four digits: 38 is 0x26, and with type 6 that makes 0x2606. The manufacturer alone is
    // written in decimal.
    EXPECT_EQ(DeviceTypeFallback(38, 6), L"code = 0x2606");
    EXPECT_EQ(ManufacturerFallback(0), L"code = 0");
    EXPECT_EQ(DeviceTypeFallback(0, 0), L"code = 0x0000");
    EXPECT_EQ(DeviceTypeFallback(255, 255), L"code = 0xFFFF");
    EXPECT_EQ(HardwareRevisionNumber(5, 0), 5.0);
    // The signaling code becomes the decimal place, so 5 and 2 must give the very double that the
    // literal 5.2 has.
    EXPECT_EQ(HardwareRevisionNumber(5, 2), 5.2);
}

TEST(ScanDocuments, ScanIdentificationTemplate) {
    ScanRecord r;
    r.pollAddress = 3;
    r.universalRevision = 5;
    r.manufacturerId = 38;
    r.deviceType = 7;
    r.softwareRevision = 4;
    r.hardwareRevision = 5;
    r.physicalSignaling = 2;
    r.tag = L"TT101";
    r.uniqueDeviceId = 0x123456;
    r.deviceRevision = 3;
    r.flags = 1;
    // The uneven spaces and line breaks belong to the expected text, so tidying them here breaks
    // the comparison. The hardware revision joins 5 and 2 to "5.2", and the id 0x123456 appears in
    // decimal as 1193046.
    EXPECT_EQ(ScanIdentificationElement(r),
              L"<ScanIdentification configuredState=\"notApplicable\">\n"
              L"   <IdAddress hartident:shortAddress=\"3\" />\n"
              L"  <IdBusProtocol hartident:busProtocol=\"HART\" />\n"
              L"  <IdBusProtocolVersion hartident:universalCommandRevisionLevel=\"5\" />\n"
              L"  <IdManufacturer hartident:manufacturerIdentificationCode=\"38\" />\n"
              L"  <IdTypeID hartident:deviceTypeID=\"7\" />\n"
              L"  <IdSoftwareRevision hartident:softwareRevision=\"4\" />\n"
              L"  <IdHardwareRevision hartident:hardwareRevision=\"5.2\" />\n"
              L"  <IdTag hartident:tag=\"TT101\" />\n"
              L"  <IdSerialNumber hartident:deviceID=\"1193046\" />\n"
              L"  <DeviceCommandRevisionLevel hartident:deviceCommandRevisionLevel=\"3\" />\n"
              L"  <DeviceFlag hartident:deviceFlag=\"1\" /> </ScanIdentification>");
    // With no records the document is still complete, so a failed scan can be reported by its
    // state alone.
    EXPECT_EQ(ScanIdentificationsDocument(L"{036D1498-387B-11D4-86E1-00E0987270B9}", kScanError, {}),
              L"<?xml version=\"1.0\"?>\n<FDT xmlns=\"x-schema:FDTHARTScanIdentSchema.xml\" "
              L"xmlns:hartident=\"x-schema:FDTHARTIdentSchema.xml\" xmlns:fdt=\"x-schema:FDTDataTypesSchema.xml\">\n"
              L"<ScanIdentifications fdt:busCategory=\"{036D1498-387B-11D4-86E1-00E0987270B9}\" "
              L"resultState=\"error\">\n </ScanIdentifications>\n</FDT>\n");
}

// COM has to be running on the thread before the MSXML documents of these tests are created.
class ScanDocumentsParsed : public ::testing::Test {
protected:
    void SetUp() override { ASSERT_TRUE(SUCCEEDED(CoInitialize(nullptr))); }
    void TearDown() override { CoUninitialize(); }
};

TEST_F(ScanDocumentsParsed, OutsideTextsAreEscapedOnce) {
    ScanRecord r;
    // The text mixes the XML special characters with a control character that XML 1.0 does not
    // allow even when escaped. It is written as U+FFFD, because otherwise the parser would reject
    // the whole document.
    r.tag = std::wstring(L"a\"<b>&c\x01", 8);
    r.deviceId[2] = 9;
    // Unescaped, the quote would close the attribute and start a second one named injected. The
    // test expects the whole text back as one value, which also shows that it is not escaped
    // twice.
    const std::wstring hostile = L"x\" injected=\"1";
    auto scan = channeltest::Parse(ScanIdentificationsDocument(hostile, kScanProvisional, {r, r}));
    ASSERT_TRUE(scan);
    EXPECT_EQ(channeltest::Values(scan.get(), L"FDT/ScanIdentifications/@fdt:busCategory"),
              std::vector<std::wstring>{hostile});
    EXPECT_EQ(channeltest::Values(scan.get(), L"FDT/ScanIdentifications/@resultState"),
              std::vector<std::wstring>{L"provisional"});
    EXPECT_EQ(channeltest::Values(scan.get(), L"FDT/ScanIdentifications/ScanIdentification/IdTag/@hartident:tag"),
              (std::vector<std::wstring>{L"a\"<b>&c\xFFFD", L"a\"<b>&c\xFFFD"}));

    auto topology = channeltest::Parse(TopologyScanDocument({r}));
    ASSERT_TRUE(topology);
    EXPECT_EQ(channeltest::Values(topology.get(), L"TopologyScan/fdthartdevice:HARTDevice/@fdt:tag"),
              std::vector<std::wstring>{L"a\"<b>&c\xFFFD"});
    // The byte set at index 2 comes out as address3, since the attributes count from 1.
    EXPECT_EQ(channeltest::Values(topology.get(), L"TopologyScan/fdthartdevice:HARTDevice/fdthart:LongAddress/@address3"),
              std::vector<std::wstring>{L"9"});

    DeviceListModel list;
    list.hasErrorDescription = true;
    list.errorDescription = L"bad \"one\" <x>";
    list.hasShowUserInterface = true;
    list.showUserInterface = kSetNextValidAddress;
    DeviceListEntry e;
    e.systemTag = L"tag\" other=\"1";
    e.hasErrorInfo = true;
    e.errorInfo = kListCancelled;
    // "1&3" is no usable address, but the writer passes address texts through and only escapes
    // them.
    e.busAddresses = {L"12", L"1&3"};
    list.entries.push_back(e);
    // This must run before the document is written: it lifts the entry's cancelled code to the
    // list, which is checked below as the errorInfo of DeviceList.
    CollectListError(list);
    DeviceListWrite status;
    auto answer = channeltest::Parse(DeviceListDocument(list, &status));
    ASSERT_EQ(status, DeviceListWrite::kOk);
    ASSERT_TRUE(answer);
    EXPECT_EQ(channeltest::Values(answer.get(), L"FDT/DeviceList/@errorInfo"), std::vector<std::wstring>{L"cancelled"});
    EXPECT_EQ(channeltest::Values(answer.get(), L"FDT/DeviceList/@errorDescription"),
              std::vector<std::wstring>{L"bad \"one\" <x>"});
    EXPECT_EQ(channeltest::Values(answer.get(), L"FDT/DeviceList/@showUserInterface"),
              std::vector<std::wstring>{L"setNextValidAddress"});
    EXPECT_EQ(channeltest::Values(answer.get(), L"FDT/DeviceList/Device/@fdt:systemTag"),
              std::vector<std::wstring>{L"tag\" other=\"1"});
    EXPECT_EQ(channeltest::Values(answer.get(), L"FDT/DeviceList/Device/BusAddressList/BusAddress/@fdt:busAddress"),
              (std::vector<std::wstring>{L"12", L"1&3"}));

    DeviceListModel empty;
    EXPECT_TRUE(DeviceListDocument(empty, &status).empty());
    EXPECT_EQ(status, DeviceListWrite::kNoEntries);
    // No word belongs to 9. The list's own code is still cancelled, so it is the entry that makes
    // the writer fail, and it then returns no text rather than half a document.
    list.entries[0].errorInfo = 9;
    EXPECT_TRUE(DeviceListDocument(list, &status).empty());
    EXPECT_EQ(status, DeviceListWrite::kBadCode);
}
