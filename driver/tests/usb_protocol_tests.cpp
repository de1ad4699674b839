// The USB modem's wire formats: request block, setup packets, firmware
// records and their download through the loader, send status, read answers.
#include <gtest/gtest.h>

#include <vector>

#include "../../testsupport/usb_fixtures.h"
#include "../device/protocol/usb_modem.h"

namespace {

using usbtest::Record;

// Joins the records in the order given, with nothing between them, which is how the loader reads
// an image.
std::vector<uint8_t> Image(std::initializer_list<std::vector<uint8_t>> records) {
    std::vector<uint8_t> image;
    for (const auto& r : records) image.insert(image.end(), r.begin(), r.end());
    return image;
}

// The comparison lets a test check a whole download, order included, against one expected list.
struct Write {
    uint16_t address;
    std::vector<uint8_t> bytes;
    bool operator==(const Write&) const = default;
};

// Stands in for the modem's RAM: the writer it hands out notes each accepted write and refuses the
// one whose index is failAt. The writer points back to the recorder, which must outlive the
// download.
struct Recorder {
    std::vector<Write> writes;
    int failAt = -1;
    usb::RamWriter writer() {
        return [this](uint16_t address, std::span<const uint8_t> bytes) {
            // The default of -1 matches no size, so nothing fails. A refused write is not
            // recorded, so the size stays at failAt and any further attempt would fail as well.
            if (static_cast<int>(writes.size()) == failAt) return false;
            writes.push_back({address, std::vector<uint8_t>(bytes.begin(), bytes.end())});
            return true;
        };
    }
};

// Counts up from fill, the pattern the tests expect in a record's data: Seq(0x60, 5) is 60 61 62
// 63 64.
std::vector<uint8_t> Seq(uint8_t fill, int n) {
    std::vector<uint8_t> v;
    for (int i = 0; i < n; ++i) v.push_back(static_cast<uint8_t>(fill + i));
    return v;
}
std::vector<uint8_t> Cat(std::vector<uint8_t> a, const std::vector<uint8_t>& b) {
    a.insert(a.end(), b.begin(), b.end());
    return a;
}

}  // namespace

TEST(UsbWire, VendorRequestBlockHasThePointerWidthOfTheCaller) {
    usb::VendorRequestBlock b{usb::VR_SEND_FRAME, 0x1234, 0x5678, 0x1122334455667788ull, 0x00FA};
    // One byte of request code, two 16-bit fields, the pointer and a 16-bit length: 1 + 2 + 2 + 8
    // + 2 = 15 bytes with an 8-byte pointer, and 11 with a 4-byte one.
    const auto wide = usb::EncodeVendorRequestBlock(b, 8);
    EXPECT_EQ(wide, (std::vector<uint8_t>{0xB1, 0x34, 0x12, 0x78, 0x56, 0x88, 0x77, 0x66, 0x55, 0x44, 0x33, 0x22, 0x11,
                                          0xFA, 0x00}));
    const auto narrow = usb::EncodeVendorRequestBlock({usb::VR_POLL, 0, 0, 0x11223344u, 0}, 4);
    EXPECT_EQ(narrow.size(), 11u);
    const auto back = usb::DecodeVendorRequestBlock(wide, 8);
    ASSERT_TRUE(back);
    EXPECT_EQ(back->dataPointer, 0x1122334455667788ull);
    EXPECT_EQ(back->dataLength, 0xFA);
    // A block from a 4-byte caller is too short to be read with 8-byte pointers, and a width of 3
    // is refused whatever the length.
    EXPECT_FALSE(usb::DecodeVendorRequestBlock(narrow, 8));
    EXPECT_FALSE(usb::DecodeVendorRequestBlock(wide, 3));
}

TEST(UsbWire, SetupPacketIsLittleEndian) {
    const usb::SetupPacket s{0xC0, usb::VR_READ_FRAME, 0x0102, 0x0304, 251};
    const auto b = usb::EncodeSetup(s);
    EXPECT_EQ(std::vector<uint8_t>(b.begin(), b.end()), (std::vector<uint8_t>{0xC0, 0xB2, 0x02, 0x01, 0x04, 0x03, 251, 0}));
    const auto d = usb::DecodeSetup(b);
    ASSERT_TRUE(d);
    // The top bit of the first byte, set in 0xC0, marks a transfer from the device to the host.
    EXPECT_TRUE(d->isIn());
    EXPECT_EQ(d->length, 251);
    // A setup packet is 8 bytes, so 7 give no result.
    EXPECT_FALSE(usb::DecodeSetup(std::span<const uint8_t>(b.data(), 7)));
}

TEST(UsbFirmware, ContiguousRecordsMergeUpTo64BytesAndGapsStartNewWrites) {
    const auto image = Image({
        Record(16, 0x0000, 0, 0x00), Record(16, 0x0010, 0, 0x10), Record(16, 0x0020, 0, 0x20),
        Record(16, 0x0030, 0, 0x30),  // 64 contiguous bytes: one write
        Record(16, 0x0040, 0, 0x40),  // would pass 64: a new write
        Record(10, 0x0050, 0, 0x50),  // continues it
        Record(5, 0x0100, 0, 0x60),   // a gap: a new write
        Record(0, 0x0000, 1, 0x00),
    });
    Recorder rec;
    // The CPU register gets 1 before any data and 0 after the last, so the processor does not run
    // on half-written RAM. The data in between are 64, 26 and 5 bytes.
    ASSERT_TRUE(usb::DownloadFirmware(image, 0x7F92, rec.writer()));
    const std::vector<Write> expected{
        {0x7F92, {1}},
        {0x0000, Cat(Cat(Seq(0x00, 16), Seq(0x10, 16)), Cat(Seq(0x20, 16), Seq(0x30, 16)))},
        {0x0040, Cat(Seq(0x40, 16), Seq(0x50, 10))},
        {0x0100, Seq(0x60, 5)},
        {0x7F92, {0}},
    };
    EXPECT_EQ(rec.writes, expected);
}

TEST(UsbFirmware, BadImagesFailWithTheCpuHeld) {
    struct Case {
        const char* what;
        std::vector<uint8_t> image;
        std::size_t writesBeforeFailure;  // all of them data or hold writes
    };
    // An image too short for one record is refused before anything is written. In the other cases
    // the hold write has gone out, but the good first record is still being gathered for merging
    // when the bad one is met, so the count is 1 and not 2.
    const Case cases[] = {
        {"shorter than one record", std::vector<uint8_t>(19, 0), 0},
        {"address above 0x3FF0", Image({Record(16, 0x0000, 0, 0), Record(16, 0x3FF1, 0, 0), Record(0, 0, 1, 0)}), 1},
        {"count above 16", Image({Record(17, 0x0000, 0, 0), Record(0, 0, 1, 0)}), 1},
        {"no end record", Image({Record(16, 0x0000, 0, 0), Record(16, 0x0010, 0, 0)}), 1},
        {"record cut short", Cat(Record(16, 0x0000, 0, 0), std::vector<uint8_t>(12, 1)), 1},
    };
    for (const auto& c : cases) {
        Recorder rec;
        EXPECT_FALSE(usb::DownloadFirmware(c.image, 0xE600, rec.writer())) << c.what;
        ASSERT_EQ(rec.writes.size(), c.writesBeforeFailure) << c.what;
        if (!rec.writes.empty()) {
            EXPECT_EQ(rec.writes.front(), (Write{0xE600, {1}})) << c.what;
        }
        // The release write must be missing, because the CPU would otherwise start on an
        // incomplete image.
        for (const auto& w : rec.writes) EXPECT_NE(w, (Write{0xE600, {0}})) << c.what << ": CPU released";
    }
}

TEST(UsbFirmware, AnImageWithoutDataOnlyHoldsAndReleases) {
    Recorder rec;
    ASSERT_TRUE(usb::DownloadFirmware(Record(0, 0, 1, 0), 0x7F92, rec.writer()));
    EXPECT_EQ(rec.writes, (std::vector<Write>{{0x7F92, {1}}, {0x7F92, {0}}}));
}

TEST(UsbFirmware, AFailedWriteEndsTheDownload) {
    const auto image = Image({Record(16, 0x0000, 0, 0), Record(16, 0x0100, 0, 0), Record(0, 0, 1, 0)});
    // A complete download of this image takes four writes: hold, two data blocks split by the gap,
    // release. Each of them fails once.
    for (int failAt = 0; failAt < 4; ++failAt) {
        Recorder rec;
        rec.failAt = failAt;
        EXPECT_FALSE(usb::DownloadFirmware(image, 0x7F92, rec.writer())) << failAt;
        // Nothing is written after the failure, not even the release.
        EXPECT_EQ(rec.writes.size(), static_cast<std::size_t>(failAt));
    }
}

TEST(UsbWire, SendStatusMapping) {
    const struct {
        uint16_t status;
        uint8_t result;
    } table[] = {{0, 0}, {0x8300, 7}, {17, 17}, {1, 3}, {0x0083, 3}, {0xFFFF, 3}, {0x1100, 3}};
    // The byte order matters: 0x8300 gives 7 but 0x0083 gives 3, and 17 is kept while 0x1100 is
    // not. The nonzero values without a meaning of their own become 3.
    for (const auto& t : table) EXPECT_EQ(usb::MapSendStatus(t.status), t.result) << std::hex << t.status;
}

TEST(UsbWire, ReadAnswerLengthIsClampedToWhatArrivedAnd248) {
    // The answer has 3 bytes ahead of the frame, so 5 frame bytes need 8. 255 would need 258 and
    // is cut to 251, which is 248 + 3.
    EXPECT_EQ(usb::ReadFrameRequestLength(5), 8);
    EXPECT_EQ(usb::ReadFrameRequestLength(255), 251);
    const std::vector<uint8_t> frame{0x06, 0x80, 0x00, 0x00, 0x86};
    auto answer = usb::EncodeReadFrameAnswer(0x40, frame);
    HartRxEntry e = usb::ReadFrameAnswerToEntry(answer);
    EXPECT_EQ(e.kind, 0x40);
    EXPECT_EQ(e.length, 5);
    EXPECT_EQ(std::vector<uint8_t>(e.data, e.data + 5), frame);

    answer[2] = 200;  // the modem claims more than it sent
    EXPECT_EQ(usb::ReadFrameAnswerToEntry(answer).length, 5);
    // Here claim and content agree at 251 bytes, so only the limit of 248 can shorten the entry.
    std::vector<uint8_t> big(3 + 251, 0xAA);
    big[0] = 0x80;
    big[2] = 251;
    EXPECT_EQ(usb::ReadFrameAnswerToEntry(big).length, 248);
    // Two bytes end before the length byte at index 2, so the entry comes out empty.
    EXPECT_EQ(usb::ReadFrameAnswerToEntry(std::vector<uint8_t>{0x40, 0}).length, 0);
}

TEST(UsbWire, DeviceDescriptorGivesTheProductId) {
    const auto d = usb::EncodeDeviceDescriptor(0x08CC, 0x0031);
    EXPECT_EQ(usb::DescriptorProductId(d), 0x0031);
    // A device descriptor is 18 bytes long. One byte less gives no product id, although the id
    // itself lies further forward.
    EXPECT_FALSE(usb::DescriptorProductId(std::span<const uint8_t>(d.data(), 17)));
}
