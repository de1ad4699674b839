// The port's serial logic on its own: firmware load blocks, the ring, poll
// answers, time-outs, port names and request values.
#include <gtest/gtest.h>

#include "../serial_logic.h"

using namespace vcp;

namespace {

// Builds one 20-byte record: count, address with the low byte first, type, then 16 data bytes. All
// 16 are filled whatever the count says, so a record with an invalid count such as 17 still has
// the normal length.
std::vector<uint8_t> Rec(uint8_t count, uint16_t address, uint8_t type = 0, uint8_t fill = 0) {
    std::vector<uint8_t> r(kRecordSize, 0);
    r[0] = count;
    r[1] = static_cast<uint8_t>(address);
    r[2] = static_cast<uint8_t>(address >> 8);
    r[3] = type;
    for (int i = 0; i < 16; ++i) r[4 + i] = static_cast<uint8_t>(fill + i);
    return r;
}

// Joins the records as they are and adds no end record, so each test decides whether and where the
// image ends.
std::vector<uint8_t> Image(std::initializer_list<std::vector<uint8_t>> records) {
    std::vector<uint8_t> out;
    for (const auto& r : records) out.insert(out.end(), r.begin(), r.end());
    return out;
}

}  // namespace

// Five records of 16 bytes give 80 contiguous bytes. The first four fill a block to exactly 64,
// and the fifth opens a new one at address 64.
TEST(VcpFirmwarePlan, MergesContiguousRecordsUpTo64Bytes) {
    const auto plan = PlanFirmwareLoad(
        Image({Rec(16, 0), Rec(16, 16), Rec(16, 32), Rec(16, 48), Rec(16, 64), Rec(0, 0, 1)}), 0x1B3F);
    ASSERT_EQ(plan.status, kOk);
    ASSERT_EQ(plan.blocks.size(), 2u);
    EXPECT_EQ(plan.blocks[0].address, 0);
    EXPECT_EQ(plan.blocks[0].bytes.size(), 64u);
    EXPECT_EQ(plan.blocks[1].address, 64);
    EXPECT_EQ(plan.blocks[1].bytes.size(), 16u);
}

TEST(VcpFirmwarePlan, Table) {
    struct Case {
        const char* name;
        std::vector<uint8_t> image;
        int32_t status;
        std::vector<std::pair<uint16_t, std::size_t>> blocks;
    };
    // A record that would pass 64 bytes is not split: 48 + 10 = 58, and 16 more would make 74, so
    // it starts its own block at 58. The address limit is inclusive, with 0x1B3F accepted and
    // 0x1B40 refused. A refused address still leaves the earlier block in the plan, whereas a
    // truncated image or a missing end record leaves none.
    const Case cases[] = {
        {"gap splits", Image({Rec(16, 0), Rec(16, 0x20), Rec(0, 0, 1)}), kOk, {{0, 16}, {0x20, 16}}},
        {"short record continues", Image({Rec(5, 0), Rec(16, 5), Rec(0, 0, 1)}), kOk, {{0, 21}}},
        {"would pass 64", Image({Rec(16, 0), Rec(16, 16), Rec(16, 32), Rec(10, 48), Rec(16, 58), Rec(0, 0, 1)}), kOk,
         {{0, 58}, {58, 16}}},
        {"address over limit", Image({Rec(16, 0), Rec(16, 0x1B40), Rec(0, 0, 1)}), kFail, {{0, 16}}},
        {"limit itself", Image({Rec(1, 0x1B3F), Rec(0, 0, 1)}), kOk, {{0x1B3F, 1}}},
        {"truncated", [] {
             auto i = Image({Rec(16, 0), Rec(16, 16)});
             // Keeps the first record whole and 10 bytes of the second.
             i.resize(30);
             return i;
         }(), kFail, {}},
        {"no end record", Image({Rec(16, 0), Rec(16, 16)}), kFail, {}},
        {"shorter than a record", std::vector<uint8_t>(19, 0), kFail, {}},
        {"end only", Image({Rec(0, 0, 1)}), kOk, {}},
        {"count 17", Image({Rec(17, 0), Rec(0, 0, 1)}), kFail, {}},
        {"count 0", Image({Rec(0, 0), Rec(0, 0, 1)}), kFail, {}},
        {"any non-zero type ends", Image({Rec(16, 0), Rec(16, 16, 7), Rec(16, 32)}), kOk, {{0, 16}}},
    };
    for (const auto& c : cases) {
        const auto plan = PlanFirmwareLoad(c.image, 0x1B3F);
        EXPECT_EQ(plan.status, c.status) << c.name;
        // Stops the test on a size mismatch, since the loop below indexes both lists.
        ASSERT_EQ(plan.blocks.size(), c.blocks.size()) << c.name;
        for (std::size_t i = 0; i < c.blocks.size(); ++i) {
            EXPECT_EQ(plan.blocks[i].address, c.blocks[i].first) << c.name;
            EXPECT_EQ(plan.blocks[i].bytes.size(), c.blocks[i].second) << c.name;
        }
    }
}

TEST(VcpRing, KeepsFirst4096AndNotesOverrun) {
    RxRing ring;
    // The last push, number 4097, finds the ring full and is dropped; the bytes already stored
    // stay.
    for (int i = 0; i < 4097; ++i) ring.Push(static_cast<uint8_t>(i));
    EXPECT_EQ(ring.size(), 4096u);
    EXPECT_TRUE(ring.TakeOverrun());
    // Taking the overrun flag clears it, so a second call reports nothing new.
    EXPECT_FALSE(ring.TakeOverrun());
    std::vector<uint8_t> out(5000);
    // Asks for more than is stored and gets only what is there, which leaves the ring empty for
    // the next part.
    ASSERT_EQ(ring.Take(out.data(), out.size()), 4096u);
    for (int i = 0; i < 4096; ++i) ASSERT_EQ(out[i], static_cast<uint8_t>(i));
    // Wraps.
    for (int i = 0; i < 100; ++i) ring.Push(static_cast<uint8_t>(i));
    EXPECT_EQ(ring.Take(out.data(), 3), 3u);
    EXPECT_EQ(out[2], 2);
    EXPECT_EQ(ring.size(), 97u);
}

// The first byte carries the count and the busy flag: 0x43 is 0x40 for busy plus a count of 3, and
// 0x0F is a count of 15 without busy. The count is capped by the bytes that follow it, so a 3-byte
// answer claiming 15 yields 2, and an empty answer yields 0.
TEST(VcpPollAnswer, CountAndBusy) {
    const uint8_t a[16] = {0x43, 1, 2, 3};
    EXPECT_EQ(ParsePollAnswer(a).count, 3);
    EXPECT_TRUE(ParsePollAnswer(a).transmitterBusy);
    const uint8_t b[16] = {0x0F};
    EXPECT_EQ(ParsePollAnswer(b).count, 15);
    EXPECT_FALSE(ParsePollAnswer(b).transmitterBusy);
    const uint8_t shortAnswer[3] = {0x0F, 1, 2};  // never beyond what arrived
    EXPECT_EQ(ParsePollAnswer(shortAnswer).count, 2);
    EXPECT_EQ(ParsePollAnswer({}).count, 0);
}

TEST(VcpValues, BaudIdPortNameTimeouts) {
    EXPECT_EQ(BaudValue(600), 152);
    EXPECT_EQ(BaudValue(1200), 204);
    // 1200 and 9600 share one value, so it cannot tell these two rates apart.
    EXPECT_EQ(BaudValue(9600), 204);
    EXPECT_EQ(IdReadLength(0x0100), 4);
    EXPECT_EQ(IdReadLength(0), 2);
    // An unknown product id gives an empty result, which callers must check before they use the
    // chip's registers.
    EXPECT_FALSE(SelectChip(0x0032));
    EXPECT_EQ(SelectChip(0x0031)->cpuRegister, 0xE600);
    for (auto ok : {u"COM1", u"COM12", u"COM255"}) EXPECT_TRUE(IsValidPortName(ok));
    // A valid name is upper-case COM with one to three digits and nothing after them, so path
    // characters are refused.
    for (auto bad : {u"COM", u"COM1234", u"LPT1", u"com1", u"COM1\\..", u"", u"COMx"}) EXPECT_FALSE(IsValidPortName(bad));
    Timeouts t;
    EXPECT_TRUE(IsImmediate(t));
    // With no total time-out set there is no value at all, rather than a value of zero.
    EXPECT_FALSE(ReadTotalTimeoutMs(t, 10));
    t.readTotalConstant = 500;
    t.readTotalMultiplier = 2;
    EXPECT_FALSE(IsImmediate(t));
    // The constant plus the multiplier for each requested byte: 500 + 2 * 10 = 520 ms.
    EXPECT_EQ(*ReadTotalTimeoutMs(t, 10), 520u);
}
