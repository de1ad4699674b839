// The test program's scan as plain code: frames, answer offsets, packed
// ASCII, manufacturer names, modem list texts and the scan's steps.
#include <gtest/gtest.h>

#include <deque>
#include <vector>

#include "core/scan.h"

using namespace probe;

namespace {

// Copies just the first `length` bytes, so a comparison leaves out whatever the frame's storage
// holds behind them.
std::vector<uint8_t> Bytes(const Frame& f) { return {f.bytes.begin(), f.bytes.begin() + f.length}; }

// Starts from 0, so an empty list gives 0. Over the poll frame of address 0 it gives 0x02 ^ 0x80 =
// 0x82, which is that frame's last byte.
uint8_t Xor(const std::vector<uint8_t>& b) {
    uint8_t x = 0;
    for (uint8_t v : b) x ^= v;
    return x;
}

// A command 0 answer, short form, of universal revision `revision`.
std::vector<uint8_t> PollAnswerFrame(uint8_t address, uint8_t manufacturer, uint8_t type, uint8_t revision,
                                     std::array<uint8_t, 3> id) {
    // The count 14 covers the two zero bytes after it and the 12 data bytes from 254 to the last
    // id byte. With the check byte added below, the frame is 19 bytes long.
    std::vector<uint8_t> f = {0x06, static_cast<uint8_t>(0x80 | address), 0x00, 14, 0x00, 0x00,
                              254,  manufacturer, type, 5, revision, 1, 1, 8, 0, id[0], id[1], id[2]};
    f.push_back(Xor(f));
    return f;
}

// Packs up to 8 characters of the tag into 6 bytes.
std::array<uint8_t, 6> PackTag(const std::string& text) {
    std::string t = text;
    // Pads a short tag with blanks and cuts a long one, so the loops below can read eight
    // characters whatever the input.
    t.resize(8, ' ');
    std::array<uint8_t, 6> out{};
    for (int g = 0; g < 2; ++g) {
        uint32_t v = 0;
        // Keeps the low six bits of each character, the first one ending up highest. "PT-1" gives
        // 0x10, 0x14, 0x2D, 0x31 and so 0x414B71, the bytes 41 4B 71.
        for (int i = 0; i < 4; ++i) v = v << 6 | (static_cast<uint8_t>(t[4 * g + i]) & 0x3F);
        out[3 * g] = static_cast<uint8_t>(v >> 16);
        out[3 * g + 1] = static_cast<uint8_t>(v >> 8);
        out[3 * g + 2] = static_cast<uint8_t>(v);
    }
    return out;
}

std::vector<uint8_t> TagAnswerFrame(const std::string& tag) {
    // Delimiter, five address bytes, command 13 and byte count 23, then the first two of the 23
    // counted bytes.
    std::vector<uint8_t> f = {0x86, 0xA6, 0x10, 0x00, 0x01, 0x01, 13, 23, 0x00, 0x00};
    for (uint8_t b : PackTag(tag)) f.push_back(b);
    // The tag ends at byte 16. Zeros up to 31 make 23 bytes after the count at index 7, and the
    // check byte is the 32nd.
    f.resize(31, 0x00);
    f.push_back(Xor(f));
    return f;
}

}  // namespace

TEST(ProbeFrames, PollFramesOfAddresses) {
    const struct {
        uint8_t address;
        std::vector<uint8_t> bytes;
    } cases[] = {
        {0, {0x02, 0x80, 0x00, 0x00, 0x82}},
        {5, {0x02, 0x85, 0x00, 0x00, 0x87}},
        {15, {0x02, 0x8F, 0x00, 0x00, 0x8D}},
        {63, {0x02, 0xBF, 0x00, 0x00, 0xBD}},
    };
    for (const auto& c : cases) {
        const Frame f = PollFrame(c.address);
        EXPECT_EQ(Bytes(f), c.bytes) << int{c.address};
        EXPECT_EQ(f.preambles, 5);
        // The address stays below 0x80, so its bits only add to 0x80 and the check byte is 0x82 ^
        // address: 0x87 for address 5.
        EXPECT_EQ(f.bytes[4], 0x82 ^ c.address);
    }
}

TEST(ProbeFrames, TagRequestToTheLongAddress) {
    const Frame f = TagRequest(0x26, 0x10, {0x00, 0x01, 0x01});
    // 0xA6 is 0x80 | 0x26. The check byte 0x39 is the XOR of the eight bytes before it.
    EXPECT_EQ(Bytes(f), (std::vector<uint8_t>{0x82, 0xA6, 0x10, 0x00, 0x01, 0x01, 0x0D, 0x00, 0x39}));
    EXPECT_EQ(f.preambles, 9);
    // The manufacturer id keeps its low six bits only.
    const Frame g = TagRequest(0xFF, 0xAB, {0x12, 0x34, 0x56});
    // 0xFF keeps 0x3F, and with the 0x80 bit this becomes 0xBF.
    EXPECT_EQ(g.bytes[1], 0xBF);
    EXPECT_EQ(g.bytes[8], Xor({g.bytes.begin(), g.bytes.begin() + 8}));
}

TEST(ProbePackedAscii, GroupsAndTags) {
    const struct {
        uint8_t bytes[3];
        const char* text;
    } groups[] = {
        {{0x00, 0x00, 0x00}, "@@@@"},
        {{0x80, 0x00, 0x20}, " @@ "},  // 0x20 stays as it is
        {{0xFF, 0xFF, 0xFF}, "????"},
        {{0x41, 0x4B, 0x71}, "PT-1"},
        {{0x04, 0x20, 0xC4}, "ABCD"},
    };
    // The expected texts show the rule: a six-bit code below 0x20 gains 0x40, so 0x10 reads as P,
    // while codes from 0x20 up are the character itself.
    for (const auto& g : groups) EXPECT_EQ(UnpackPackedAscii(g.bytes), g.text);
    const auto packed = PackTag("PT-101");
    // The padding blanks come back too; unpacking does not trim them.
    EXPECT_EQ(UnpackTag(packed), "PT-101  ");
    EXPECT_EQ(UnpackTag(PackTag("ABCDEFGH")), "ABCDEFGH");
}

TEST(ProbeManufacturers, NamesAndUnknownCodes) {
    const struct {
        uint8_t code;
        const char* name;
    } cases[] = {
        {1, "Acromag"}, {5, "ABB"}, {18, "ABB"}, {22, "ABB"}, {26, "ABB"}, {83, "ABB"},
        {38, "Rosemount"}, {140, "Phoenix Contact"}, {145, "Meggitt"}, {250, "Not Used"}, {251, "None"},
        {252, "Unknown"}, {253, "Special"},
        {0, "???"}, {141, "???"}, {144, "???"}, {146, "???"}, {249, "???"}, {254, "???"}, {255, "???"},
    };
    for (const auto& c : cases) EXPECT_STREQ(ManufacturerName(c.code), c.name) << int{c.code};
    int named = 0;
    // Counts over the whole range, so a name gained or lost at a code that the table above does
    // not list still changes the sum.
    for (int code = 0; code < 256; ++code) named += std::string(ManufacturerName(static_cast<uint8_t>(code))) != "???";
    EXPECT_EQ(named, 140 + 1 + 4);
}

TEST(ProbeDeviceList, EntryTextsByKind) {
    const struct {
        uint8_t kind;
        uint32_t id;
        int number;
        const char* text;
    } cases[] = {
        {1, 0x2000, 3, "USB: 2000"},
        {2, 0x1A, 0, "PCI: 001A"},
        {3, 0xBEEF, 0, "Card: BEEF"},
        {4, 0x12345678, 0, "Stick: 12-345678"},
        {4, 0x80011234, 0, "Stick: 8001-1234"},
        {5, 4, 0, "Drimvale: COM4"},
        {6, 0, 17, "Plivark Dev: 17"},
        {7, 0x00ABCDEF, 0, "DrimV: 00-ABCDEF"},
        {7, 0xFFFF0001, 0, "DrimV: FFFF-0001"},
    };
    // Only kind 6 takes its text from the number; the 3 given with kind 1 must not show up. Kinds
    // 4 and 7 split the id after 8 bits, or after 16 in the cases with the top bit set.
    for (const auto& c : cases) EXPECT_EQ(DeviceEntryText(c.kind, c.id, c.number), c.text) << int{c.kind};
    // Kinds 0 and 8 lie just outside the listed range and give no text at all.
    EXPECT_FALSE(DeviceEntryText(0, 0, 0));
    EXPECT_FALSE(DeviceEntryText(8, 1, 0));
}

TEST(ProbeAnswers, PollAnswerOffsetsAndRules) {
    const auto f = PollAnswerFrame(3, 0x26, 0x43, 5, {0x00, 0x04, 0x04});
    const auto a = ParsePollAnswer(f, 3);
    ASSERT_TRUE(a);
    EXPECT_EQ(a->manufacturer, 0x26);
    EXPECT_EQ(a->deviceType, 0x43);
    EXPECT_EQ(a->deviceId, (std::array<uint8_t, 3>{0x00, 0x04, 0x04}));

    EXPECT_FALSE(ParsePollAnswer(f, 4)) << "another address";
    // 18 bytes is the whole answer without its check byte.
    EXPECT_FALSE(ParsePollAnswer(std::span(f).first(18), 3)) << "too short";
    auto bad = f;
    // 0x86 is the delimiter of the long form, which the tag answer uses.
    bad[0] = 0x86;
    EXPECT_FALSE(ParsePollAnswer(bad, 3)) << "delimiter";
    bad = f;
    bad[2] = 13;
    EXPECT_FALSE(ParsePollAnswer(bad, 3)) << "command";
    bad = f;
    bad[3] = 15;
    EXPECT_FALSE(ParsePollAnswer(bad, 3)) << "byte count";
    // Addresses 16 and above: revision 6 and later only.
    EXPECT_FALSE(ParsePollAnswer(PollAnswerFrame(20, 0x26, 1, 5, {}), 20));
    EXPECT_TRUE(ParsePollAnswer(PollAnswerFrame(20, 0x26, 1, 7, {}), 20));
    // Address 15 is the last one where revision 5 is still accepted.
    EXPECT_TRUE(ParsePollAnswer(PollAnswerFrame(15, 0x26, 1, 5, {}), 15));
}

TEST(ProbeAnswers, TagAnswerOffsets) {
    EXPECT_EQ(ParseTagAnswer(TagAnswerFrame("PT-101")), "PT-101  ");
    auto f = TagAnswerFrame("PT-101");
    f[6] = 12;
    EXPECT_FALSE(ParseTagAnswer(f));
    f = TagAnswerFrame("PT-101");
    f[7] = 24;
    EXPECT_FALSE(ParseTagAnswer(f));
    f = TagAnswerFrame("PT-101");
    // 33 bytes instead of 32: a longer answer is refused as well, not cut.
    f.push_back(0);
    EXPECT_FALSE(ParseTagAnswer(f)) << "length";
    // Ten bytes end just before the packed tag.
    EXPECT_FALSE(ParseTagAnswer(std::span(f).first(10))) << "short";
}

namespace {

struct Entry {
    int result;
    uint8_t kind;
    std::vector<uint8_t> bytes;
    size_t length;  // reported length (may lie)
};

// Plays both sides of the scanner, the port and the view, so one object records what was sent and
// what was shown. Tests queue entries first and then call Tick to have them taken.
class FakeModem : public ScanPort, public ScanView {
public:
    std::vector<Frame> sent;
    std::deque<Entry> entries;
    std::vector<std::vector<std::string>> rows;
    int progress = -1;
    bool backwards = false;
    int stops = 0;

    int Send(const Frame& frame) override {
        sent.push_back(frame);
        return 0;
    }
    int Receive(uint8_t& kind, std::span<uint8_t> buffer, size_t& length) override {
        // An empty queue stands for a tick on which nothing has arrived; kind and length stay
        // untouched.
        if (entries.empty()) return kResultEmpty;
        Entry e = entries.front();
        entries.pop_front();
        kind = e.kind;
        // Copies no more than both the entry and the buffer hold, so an entry with an overlong
        // reported length still writes inside the buffer.
        std::copy_n(e.bytes.begin(), std::min(e.bytes.size(), buffer.size()), buffer.begin());
        length = e.length;
        return e.result;
    }
    void Answer(const std::vector<uint8_t>& f) { entries.push_back({0, kKindAnswer, f, f.size()}); }
    void NoAnswer() { entries.push_back({0, kKindError, {16}, 1}); }

    void AddRow(uint8_t address, const std::string& manufacturer) override {
        rows.push_back({std::to_string(address), manufacturer, ""});
    }
    void SetTag(const std::string& tag) override {
        // A tag carries no address: it belongs to the row added last.
        if (!rows.empty()) rows.back()[2] = tag;
    }
    void SetProgress(int position) override {
        // The start value -1 lets a first position of 0 count as forward.
        if (position < progress) backwards = true;
        progress = position;
    }
    void Stopped() override { ++stops; }
};

}  // namespace

TEST(ProbeScanner, FindsDevicesReadsTagsAndEndsAfter63) {
    FakeModem m;
    Scanner s(m, m);
    // Start itself sends the first poll; no tick is needed for it.
    s.Start();
    ASSERT_EQ(m.sent.size(), 1u);
    EXPECT_EQ(Bytes(m.sent[0]), Bytes(PollFrame(0)));
    m.Answer(PollAnswerFrame(0, 0x26, 0x10, 5, {0x00, 0x01, 0x01}));
    s.Tick();
    ASSERT_EQ(m.sent.size(), 2u);
    // The tick that takes the poll answer also sends the tag request, built from the id bytes of
    // that answer.
    EXPECT_EQ(Bytes(m.sent[1]), Bytes(TagRequest(0x26, 0x10, {0x00, 0x01, 0x01})));
    m.Answer(TagAnswerFrame("PT-101"));
    s.Tick();
    EXPECT_EQ(Bytes(m.sent.back()), Bytes(PollFrame(1)));
    // A burst frame is ignored; then address 1 does not answer.
    m.entries.push_back({0, 0x80, {0x01}, 1});
    s.Tick();
    EXPECT_EQ(s.address(), 1);
    m.NoAnswer();
    s.Tick();
    EXPECT_EQ(s.address(), 2);
    for (int a = 2; a <= 63; ++a) {
        m.NoAnswer();
        s.Tick();
    }
    // Only 66 ticks pass in this scan, so the position has to come from the address times
    // kTicksPerAddress plus the ticks spent at that address, here one.
    EXPECT_EQ(m.progress, 63 * kTicksPerAddress + 1) << "the last address is at the bar's end";
    EXPECT_FALSE(m.backwards) << "the bar only moves forward through the scan";
    EXPECT_EQ(kProgressRange, 64 * kTicksPerAddress);
    EXPECT_FALSE(s.running());
    EXPECT_EQ(m.stops, 1);
    EXPECT_EQ(s.found(), 1);
    EXPECT_EQ(m.rows, (std::vector<std::vector<std::string>>{{"0", "Rosemount", "PT-101  "}}));
    // 64 polls and one tag request: the two frames for address 0 and one for each address from 1
    // to 63.
    EXPECT_EQ(m.sent.size(), 2u + 63u);
}

TEST(ProbeScanner, MissingTagAnswerKeepsTheTagEmptyAndGoesOnAfter60Ticks) {
    FakeModem m;
    Scanner s(m, m);
    s.Start();
    m.Answer(PollAnswerFrame(0, 200, 0x10, 5, {1, 2, 3}));
    s.Tick();
    // Together with the tick above, kTicksPerAddress ticks have now passed, yet the position is
    // one less: the wait starts again when the tag request goes out.
    for (int i = 1; i < kTicksPerAddress; ++i) s.Tick();
    EXPECT_EQ(m.progress, kTicksPerAddress - 1);
    EXPECT_EQ(s.address(), 0);
    s.Tick();
    EXPECT_EQ(s.address(), 1);
    s.Tick();
    EXPECT_EQ(m.progress, kTicksPerAddress + 1) << "address 1 goes on from where address 0 ended";
    EXPECT_EQ(m.rows, (std::vector<std::vector<std::string>>{{"0", "???", ""}}));
}

TEST(ProbeScanner, ReceiveFailuresAndOverlongEntriesEndTheScan) {
    const Entry cases[] = {
        {3, 0, {}, 0},                                  // transport failure
        {13, 0, {}, 0},                                 // modem removed
        {0, kKindAnswer, {0x06}, kReceiveBuffer + 1},  // a length past the buffer
    };
    for (const Entry& e : cases) {
        FakeModem m;
        Scanner s(m, m);
        s.Start();
        // The third entry reports success, so its length alone must end the scan.
        m.entries.push_back(e);
        s.Tick();
        EXPECT_FALSE(s.running()) << e.result;
        EXPECT_EQ(m.stops, 1);
        EXPECT_TRUE(m.rows.empty());
    }
}

TEST(ProbeScanner, StopAndRestartBeginsAtZero) {
    FakeModem m;
    Scanner s(m, m);
    s.Start();
    m.NoAnswer();
    s.Tick();
    s.Stop();
    EXPECT_EQ(m.stops, 1);
    s.Stop();
    EXPECT_EQ(m.stops, 1);
    s.Tick();  // a tick after the end sends nothing
    // Counted after the idle tick, so the check below sees the single frame that the new Start
    // sends.
    const size_t sent = m.sent.size();
    s.Start();
    // The scan had already moved on to address 1, so 0 shows a real new beginning.
    EXPECT_EQ(s.address(), 0);
    EXPECT_EQ(m.sent.size(), sent + 1);
    EXPECT_EQ(Bytes(m.sent.back()), Bytes(PollFrame(0)));
}
