// The serial master's data-link rules and the Bluetooth link codec, stepped
// on a test clock: no waiting, no port.
#include <gtest/gtest.h>

#include <algorithm>
#include <deque>
#include <string>
#include <utility>
#include <vector>

#include "../../sim/hart/field_device.h"
#include "../device/protocol/drimvale_link.h"
#include "../device/protocol/serial_datalink.h"

using bytes = std::vector<uint8_t>;

namespace {

// A line whose bytes arrive at set times; reads wait up to 20 ms like the
// port's read time-out, pauses move the clock.
struct FakeLine : hart::SerialLine {
    explicit FakeLine(hart::ManualClock& c) : clock(c) {}
    hart::ManualClock& clock;
    // Pairs of arrival time and byte, which must be in time order because reads look only at the
    // front.
    std::deque<std::pair<uint32_t, uint8_t>> arrivals;
    struct Write {
        uint32_t at;
        bytes data;
    };
    std::vector<Write> writes;
    // RTS changes with their times. Harness::Transmission counts on strict pairs, with "on" at
    // even and "off" at odd positions.
    std::vector<std::pair<uint32_t, bool>> rts;

    // A byte already due is handed over without moving the clock, and one due within 20 ms moves
    // the clock to its arrival. With the clock at 100, a byte set for 115 is read at 115. One set
    // for 130 gives a failed read that ends at 120.
    bool ReadByte(uint8_t& b) override {
        const uint32_t now = clock.NowMs();
        if (!arrivals.empty() && arrivals.front().first <= now + 20) {
            if (arrivals.front().first > now) clock.Set(arrivals.front().first);
            b = arrivals.front().second;
            arrivals.pop_front();
            return true;
        }
        // A failed read costs the full 20 ms. This coarse step is why the tests on this line allow
        // up to 20 ms above each exact wait.
        clock.Advance(20);
        return false;
    }
    // Writing takes no time on the test clock, so the stamp is the start of the write. The sending
    // time comes from the pause while RTS is held.
    bool Write(const uint8_t* p, std::size_t n) override {
        writes.push_back({clock.NowMs(), bytes(p, p + n)});
        return true;
    }
    void SetRts(bool on) override { rts.push_back({clock.NowMs(), on}); }
    // Bytes due during the pause stay queued and are read afterwards at the later clock time, as
    // ReadByte never sets the clock back.
    bool Pause(uint32_t ms) override {
        clock.Advance(ms);
        return true;
    }
    // Bytes on the line from `at` on, one every 9.17 ms (gapAfter: a pause
    // of gapMs after that many bytes). Returns the time of the last byte.
    uint32_t Receive(uint32_t at, const bytes& data, std::size_t gapAfter = SIZE_MAX, uint32_t gapMs = 0) {
        uint32_t t = at;
        for (std::size_t i = 0; i < data.size(); ++i) {
            if (i == gapAfter) t += gapMs;
            // The time is worked out from the index instead of adding 9 ms a byte, so rounding
            // doesn't pile up: byte 6 comes at 55 ms, not 54. The gap is added once to every byte
            // from gapAfter on. The default SIZE_MAX is never reached and means no gap.
            t = at + static_cast<uint32_t>(i * 11000 / 1200) + (i >= gapAfter ? gapMs : 0);
            arrivals.push_back({t, data[i]});
        }
        return t;
    }
};

struct Delivered {
    uint32_t at;
    HartRxEntry entry;
};

// Five bytes: delimiter, address 0 with the primary master's bit 0x80, command, byte count 0 and
// checksum.
const bytes kCommand0 = hart::BuildFrame(hart::kShortRequest, bytes{0x80}, 0, {});

struct Harness {
    hart::ManualClock clock;
    // The line keeps a reference to the clock, so the clock must be declared before it. A copied
    // Harness would still have its line on the first one's clock.
    FakeLine line{clock};
    hart::SerialMaster master;
    std::vector<Delivered> entries;

    // The signed difference keeps the loop right when the clock wraps: from 0xFFFFFFF0 to 0x10 it
    // is -32 and the loop runs, where a plain comparison would stop at once. The clock may end
    // past t, as a cycle can take a read's 20 ms or a whole transmission.
    void RunUntil(uint32_t t) {
        while (static_cast<int32_t>(clock.NowMs() - t) < 0)
            master.Cycle(line, clock, [&](const HartRxEntry& e) { entries.push_back({clock.NowMs(), e}); });
    }
    // RTS on and off times of transmission k.
    std::pair<uint32_t, uint32_t> Transmission(std::size_t k) const { return {line.rts[2 * k].first, line.rts[2 * k + 1].first}; }
    // Queues command 0 to address 0 with 5 preambles.
    int QueueCommand0() { return master.Queue(5, static_cast<uint8_t>(kCommand0.size()), kCommand0.data()); }
};

// Preambles are 0xFF bytes, so filling the buffer with 0xFF leaves only the frame to copy in
// behind them.
bytes WithPreambles(const bytes& frame, int n = 5) {
    bytes b(static_cast<std::size_t>(n) + frame.size(), 0xFF);
    std::copy(frame.begin(), frame.end(), b.begin() + n);
    return b;
}

// The delimiter's top bit chooses the address form: five bytes with the master bit in the first,
// or one byte that is the master bit alone, meaning address 0. The frame has 5 bytes plus the data
// when short and 9 plus the data when long, so 2 data bytes give 7 and 10 give 19.
bytes Answer(uint8_t masterBit, uint8_t delimiter = hart::kShortAnswer, std::size_t dataBytes = 2) {
    bytes address = delimiter & 0x80 ? bytes{static_cast<uint8_t>(masterBit | 0x26), 0x10, 0, 0, 1} : bytes{masterBit};
    return hart::BuildFrame(delimiter, address, 0, bytes(dataBytes, 0));
}

}  // namespace

// --- Waits and repetitions -----------------------------------------------

struct RetryCase {
    bool primary;
    uint8_t retries;
    // One more than the retries, since the first sending is not a retry.
    std::size_t transmissions;
    // The wait for an answer depends on the master's role: 305 ms as primary, 380 ms as secondary.
    uint32_t rt1;
};

class SilentDevice : public ::testing::TestWithParam<RetryCase> {};

TEST_P(SilentDevice, RepeatsAfterRt1ThenReportsNoAnswer) {
    const RetryCase c = GetParam();
    Harness h;
    h.master.SetPrimary(c.primary);
    ASSERT_EQ(h.master.SetRetryCount(c.retries), 0);
    ASSERT_EQ(h.QueueCommand0(), 0);
    // Long enough for the largest case: four transmissions of 120 ms, each followed by at most 325
    // ms of waiting, take under 1800 ms. The rest of the time would show a surplus transmission or
    // a second entry.
    h.RunUntil(h.clock.NowMs() + 4000);

    ASSERT_EQ(h.line.writes.size(), c.transmissions);
    // Preambles count as sent bytes: 5 and 5 make 10, so RTS is held for 10 * 10 + 20 = 120 ms.
    const uint32_t n = static_cast<uint32_t>(5 + kCommand0.size());
    for (std::size_t k = 0; k < c.transmissions; ++k) {
        EXPECT_EQ(h.line.writes[k].data, WithPreambles(kCommand0));
        auto [on, off] = h.Transmission(k);
        EXPECT_EQ(off - on, n * 10 + 20) << "RTS held 10 ms a byte plus 20 ms";
        if (k > 0) {
            const uint32_t quiet = on - h.Transmission(k - 1).second;
            // The silence must be above RT1, not equal to it, and the 20 ms read steps can add at
            // most 20.
            EXPECT_GT(quiet, c.rt1);
            EXPECT_LE(quiet, c.rt1 + 20);
        }
    }
    ASSERT_EQ(h.entries.size(), 1u);
    const HartRxEntry& e = h.entries[0].entry;
    EXPECT_EQ(e.kind, 0xC0);
    ASSERT_EQ(e.length, 1);
    EXPECT_EQ(e.data[0], 16);
    // The last transmission gets the same full wait before silence is reported.
    const uint32_t after = h.entries[0].at - h.Transmission(c.transmissions - 1).second;
    EXPECT_GT(after, c.rt1);
    EXPECT_LE(after, c.rt1 + 20);
    EXPECT_FALSE(h.master.pending());
}

INSTANTIATE_TEST_SUITE_P(Table, SilentDevice,
                         ::testing::Values(RetryCase{true, 1, 2, 305}, RetryCase{false, 1, 2, 380},
                                           RetryCase{true, 0, 1, 305}, RetryCase{true, 3, 4, 305}));

// The master is primary here, so an answer with the master bit clear belongs to the other master.
// It must not complete the request, but it does shorten the wait: the repetition comes 20 ms after
// its last byte and not after RT1.
TEST(SerialMaster, OtherMastersAnswerIsIgnoredAndRequestRepeatedAfter20ms) {
    Harness h;
    ASSERT_EQ(h.QueueCommand0(), 0);
    h.RunUntil(h.clock.NowMs() + 50);
    ASSERT_EQ(h.line.writes.size(), 1u);
    const uint32_t last = h.line.Receive(h.Transmission(0).second + 30, WithPreambles(Answer(0x00)));
    h.RunUntil(last + 100);
    EXPECT_TRUE(h.entries.empty());
    ASSERT_EQ(h.line.writes.size(), 2u);
    const uint32_t quiet = h.Transmission(1).first - last;
    EXPECT_GT(quiet, 20u);
    EXPECT_LE(quiet, 40u);
}

TEST(SerialMaster, OwnAnswerIsDeliveredAndNextRequestWaits80ms) {
    Harness h;
    ASSERT_EQ(h.QueueCommand0(), 0);
    h.RunUntil(h.clock.NowMs() + 50);
    const bytes answer = Answer(0x80, hart::kShortAnswer, 16);
    const uint32_t last = h.line.Receive(h.Transmission(0).second + 20, WithPreambles(answer));
    // One millisecond past the last byte is enough, because the frame is delivered on its checksum
    // byte and not after a silence.
    h.RunUntil(last + 1);
    ASSERT_EQ(h.entries.size(), 1u);
    EXPECT_EQ(h.entries[0].entry.kind, 0x40);
    EXPECT_EQ(bytes(h.entries[0].entry.data, h.entries[0].entry.data + h.entries[0].entry.length), answer);
    EXPECT_FALSE(h.master.pending());
    // Queued while the line is still in the wait after the own answer, so what is measured is that
    // wait and not the time of the call.
    ASSERT_EQ(h.QueueCommand0(), 0);
    h.RunUntil(last + 200);
    ASSERT_EQ(h.line.writes.size(), 2u);
    const uint32_t quiet = h.Transmission(1).first - last;
    EXPECT_GT(quiet, 80u);
    EXPECT_LE(quiet, 100u);
}

// What counts is the answer's master bit against the master's role. The queued request still
// carries 0x80, and the answer with the bit clear is taken all the same.
TEST(SerialMaster, SecondaryMasterTakesAnswersWithMasterBitClear) {
    Harness h;
    h.master.SetPrimary(false);
    ASSERT_EQ(h.QueueCommand0(), 0);
    h.RunUntil(h.clock.NowMs() + 50);
    const uint32_t last = h.line.Receive(h.Transmission(0).second + 20, WithPreambles(Answer(0x00)));
    h.RunUntil(last + 50);
    ASSERT_EQ(h.entries.size(), 1u);
    EXPECT_EQ(h.entries[0].entry.kind, 0x40);
}

// --- Frame recognition ------------------------------------------------------

struct RecognitionCase {
    const char* name;
    bytes line;
    int kind;  // -1: nothing delivered
    // Length of the frame without its preambles, which are not delivered.
    std::size_t length;
};

class Recognition : public ::testing::TestWithParam<RecognitionCase> {};

TEST_P(Recognition, DeliversOnlyWhatTheRulesAllow) {
    const RecognitionCase& c = GetParam();
    // No request is queued, so these rows also show that answers and bursts are passed on without
    // one. The master keeps its default primary role, in which frames with 0x80 are its own.
    Harness h;
    const uint32_t last = h.line.Receive(h.clock.NowMs() + 5, c.line);
    // The extra 60 ms let a late or second entry show up before the count is checked.
    h.RunUntil(last + 60);
    if (c.kind < 0) {
        EXPECT_TRUE(h.entries.empty()) << c.name;
    } else {
        ASSERT_EQ(h.entries.size(), 1u) << c.name;
        EXPECT_EQ(h.entries[0].entry.kind, c.kind);
        EXPECT_EQ(h.entries[0].entry.length, c.length);
    }
}

bytes BadChecksum(bytes f) {
    f.back() ^= 1;
    return f;
}

// The two longest rows stand on either side of the entry's room: 9 + 239 = 248 bytes are
// delivered, 9 + 250 = 259 are not.
INSTANTIATE_TEST_SUITE_P(
    Table, Recognition,
    ::testing::Values(
        RecognitionCase{"two preambles suffice", WithPreambles(Answer(0x80), 2), 0x40, 7},
        RecognitionCase{"one preamble is not enough", WithPreambles(Answer(0x80), 1), -1, 0},
        RecognitionCase{"bad checksum", WithPreambles(BadChecksum(Answer(0x80))), -1, 0},
        RecognitionCase{"own short burst", WithPreambles(Answer(0x80, hart::kShortBurst)), 0x80, 7},
        RecognitionCase{"own long burst", WithPreambles(Answer(0x80, hart::kLongBurst, 10)), 0x80, 19},
        RecognitionCase{"other master's burst", WithPreambles(Answer(0x00, hart::kLongBurst, 10)), -1, 0},
        RecognitionCase{"other master's request", WithPreambles(kCommand0), -1, 0},
        RecognitionCase{"248 bytes fit an entry", WithPreambles(Answer(0x80, hart::kLongAnswer, 239)), 0x40, 248},
        RecognitionCase{"a longer frame is dropped, not cut", WithPreambles(Answer(0x80, hart::kLongAnswer, 250)), -1,
                        0}),
    [](const auto& info) {
        // Gtest allows only letters, digits and underscores in these names, so everything else is
        // replaced. The results must stay different from each other, or gtest refuses the suite.
        std::string s = info.param.name;
        for (char& ch : s)
            if (!isalnum(static_cast<unsigned char>(ch))) ch = '_';
        return s;
    });

// The pause falls after the five preambles, delimiter, address and command. Byte 7 comes at 64 ms
// and byte 8 at 73 ms plus the gap, so the silences are 389 and 429 ms, on either side of the 400
// ms limit. After a restart the rest of the frame has no preambles before it, so nothing is
// delivered.
TEST(SerialMaster, GapOver400msRestartsRecognition) {
    const bytes line = WithPreambles(Answer(0x80, hart::kShortAnswer, 4));
    for (uint32_t gap : {380u, 420u}) {
        Harness h;
        const uint32_t last = h.line.Receive(h.clock.NowMs() + 5, line, 8, gap);
        h.RunUntil(last + 60);
        EXPECT_EQ(h.entries.size(), gap < 400 ? 1u : 0u) << "gap " << gap;
    }
}

// --- Caller side -----------------------------------------------------------

TEST(SerialMaster, QueueChecksPreamblesLengthAndPending) {
    hart::SerialMaster m;
    const bytes big(250, 0x02);
    struct {
        uint8_t preambles, length, result;
    } cases[] = {{5, 246, 4}, {4, 10, 4}, {21, 10, 4}, {20, 231, 4}, {20, 230, 0}, {5, 245, 0}};
    for (const auto& c : cases) {
        // An accepted frame occupies the master's only slot, so a shared master would answer later
        // rows with 7 instead of their own result.
        hart::SerialMaster fresh;
        EXPECT_EQ(fresh.Queue(c.preambles, c.length, big.data()), c.result)
            << int(c.preambles) << " preambles, " << int(c.length) << " bytes";
    }
    EXPECT_EQ(m.Queue(5, 5, kCommand0.data()), 0);
    EXPECT_EQ(m.Queue(5, 5, kCommand0.data()), 7);
    // While a request is pending the retry count can't be changed, and the refused call leaves the
    // initial value of 1.
    EXPECT_EQ(m.SetRetryCount(2), 5);
    EXPECT_EQ(m.retryCount(), 1);
}

TEST(SerialMaster, NoAnswerEntryComesAfterTheSlotIsFree) {
    Harness h;
    ASSERT_EQ(h.master.SetRetryCount(0), 0);
    ASSERT_EQ(h.QueueCommand0(), 0);
    bool freeAtDelivery = false;
    while (h.entries.empty()) {
        h.master.Cycle(h.line, h.clock, [&](const HartRxEntry& e) {
            // Sampled inside the callback, because a check after Cycle returns would also pass if
            // the slot were freed only after the delivery.
            freeAtDelivery = !h.master.pending();
            h.entries.push_back({h.clock.NowMs(), e});
        });
    }
    EXPECT_TRUE(freeAtDelivery) << "a client may send again from the no-answer entry on";
}

// 255 retries mean 256 transmissions, which is 0 in eight bits. A count kept that narrow would
// send nothing.
TEST(SerialMaster, RetryCount255StillTransmits) {
    Harness h;
    ASSERT_EQ(h.master.SetRetryCount(255), 0);
    ASSERT_EQ(h.QueueCommand0(), 0);
    // A round takes about 430 ms, so a second transmission fits well within this second while the
    // end of the retries is far off.
    h.RunUntil(h.clock.NowMs() + 1000);
    EXPECT_TRUE(h.entries.empty());
    EXPECT_GE(h.line.writes.size(), 2u);
}

// --- Due times -------------------------------------------------------------

struct DueCase {
    const char* name;
    uint32_t lastByte;
    bool other;
    bool own;
    uint32_t rt1;
    uint32_t now;
    uint32_t msUntilAct;
};

class DueTimes : public ::testing::TestWithParam<DueCase> {};

TEST_P(DueTimes, ActOnlyOnceTheSilenceIsAboveTheWait) {
    const DueCase c = GetParam();
    hart::LinkTiming t;
    t.lastByteMs = c.lastByte;
    t.otherTraffic = c.other;
    t.ownAnswer = c.own;
    t.rt1 = c.rt1;
    EXPECT_EQ(t.MsUntilAct(c.now), c.msUntilAct);
}

// With both flags set, the 20 ms wait wins over the 80 ms one: 21 - 10 = 11. In the wrap rows,
// 0x31 lies 305 ms after 0xFFFFFF00 and 0x32 lies 306. The last row needs an unsigned difference,
// as a signed one would turn that long silence negative.
INSTANTIATE_TEST_SUITE_P(
    Table, DueTimes,
    ::testing::Values(DueCase{"rt1_primary_at_the_byte", 1000, false, false, 305, 1000, 306},
                      DueCase{"rt1_primary_1ms_before", 1000, false, false, 305, 1305, 1},
                      DueCase{"rt1_primary_reached", 1000, false, false, 305, 1306, 0},
                      DueCase{"rt1_secondary_1ms_before", 1000, false, false, 380, 1380, 1},
                      DueCase{"rt1_secondary_reached", 1000, false, false, 380, 1381, 0},
                      DueCase{"other_traffic", 1000, true, false, 305, 1000, 21},
                      DueCase{"other_traffic_at_20ms", 1000, true, false, 305, 1020, 1},
                      DueCase{"other_traffic_reached", 1000, true, false, 305, 1021, 0},
                      DueCase{"own_answer", 1000, false, true, 305, 1000, 81},
                      DueCase{"own_answer_reached", 1000, false, true, 380, 1081, 0},
                      DueCase{"shortest_wait_wins", 1000, true, true, 305, 1010, 11},
                      DueCase{"clock_wraps_before", 0xFFFFFF00u, false, false, 305, 0x31, 1},
                      DueCase{"clock_wraps_reached", 0xFFFFFF00u, false, false, 305, 0x32, 0},
                      DueCase{"silence_over_half_the_clock", 0, false, false, 305, 0x90000000u, 0}),
    [](const ::testing::TestParamInfo<DueCase>& i) { return std::string(i.param.name); });

TEST(DueTimes, GapAndRtsHold) {
    hart::LinkTiming t;
    t.lastByteMs = 0xFFFFFF00u;
    // Exactly 400 ms is not yet a gap. The sum wraps to 0x90, so this also checks the difference
    // across the wrap.
    EXPECT_FALSE(t.GapBefore(0xFFFFFF00u + 400));
    EXPECT_TRUE(t.GapBefore(0xFFFFFF00u + 401));
    EXPECT_FALSE(t.GapBefore(0xFFFFFF00u + 1));
    EXPECT_EQ(hart::LinkTiming::RtsHoldMs(10), 120u);
    EXPECT_EQ(hart::LinkTiming::RtsHoldMs(250), 2520u);
}

// The master driven the way the transport thread drives it: the clock is
// stepped exactly to each due time, so every wait is exact.
TEST(SerialMasterDue, SilentDeviceTransmitsAtEachDueTimeThenReportsNoAnswer) {
    hart::SerialMaster m;
    std::vector<std::pair<uint32_t, HartRxEntry>> entries;
    uint32_t now = 5000;
    // Takes the time by reference, so an entry is stamped with the moment of the Act call that
    // delivered it.
    const auto deliver = [&](const HartRxEntry& e) { entries.push_back({now, e}); };
    EXPECT_EQ(m.MsUntilDue(now), hart::SerialMaster::kNothingDue);
    ASSERT_EQ(m.Queue(5, static_cast<uint8_t>(kCommand0.size()), kCommand0.data()), 0);
    EXPECT_EQ(m.MsUntilDue(now), 0u) << "a quiet line is free at once";
    const uint32_t length = static_cast<uint32_t>(5 + kCommand0.size());
    std::vector<uint32_t> ends;
    // Two rounds, because the default retry count of 1 allows the request and one repetition.
    for (int k = 0; k < 2; ++k) {
        hart::SerialMaster::Transmission t;
        ASSERT_TRUE(m.Act(now, deliver, t));
        EXPECT_EQ(bytes(t.bytes, t.bytes + t.length), WithPreambles(kCommand0));
        EXPECT_EQ(t.rtsHoldMs, length * 10 + 20);
        now += t.rtsHoldMs;
        // The wait for the answer runs from the end of the transmission, so it must be reported
        // after the RTS hold has been added.
        m.EndTransmission(now);
        ends.push_back(now);
        EXPECT_EQ(m.MsUntilDue(now), 306u);
        hart::SerialMaster::Transmission early;
        // Acting 1 ms too early must send nothing and must leave the due time as it was, since the
        // next line still steps by it.
        EXPECT_FALSE(m.Act(now + 305, deliver, early));
        now += m.MsUntilDue(now);
    }
    hart::SerialMaster::Transmission none;
    // With the retries used up, the same call delivers the no-answer entry and reports no
    // transmission.
    EXPECT_FALSE(m.Act(now, deliver, none));
    ASSERT_EQ(entries.size(), 1u);
    EXPECT_EQ(entries[0].first, ends[1] + 306);
    EXPECT_EQ(entries[0].second.kind, 0xC0);
    EXPECT_FALSE(m.pending());
    EXPECT_EQ(m.MsUntilDue(now), hart::SerialMaster::kNothingDue);
}

TEST(SerialMasterDue, BytesStampedAtArrivalSetTheNextDueTime) {
    hart::SerialMaster m;
    std::vector<HartRxEntry> entries;
    const auto deliver = [&](const HartRxEntry& e) { entries.push_back(e); };
    const bytes answer = WithPreambles(Answer(0x80));
    uint32_t at = 7000;
    // The time is handed in with each byte, so the waits count from a byte's arrival, however late
    // the master is asked about them.
    for (uint8_t b : answer) m.OnByte(b, at += 9, deliver);
    ASSERT_EQ(entries.size(), 1u);
    EXPECT_EQ(entries[0].kind, 0x40);
    ASSERT_EQ(m.Queue(5, static_cast<uint8_t>(kCommand0.size()), kCommand0.data()), 0);
    EXPECT_EQ(m.MsUntilDue(at + 30), 51u) << "80 ms after the own answer's last byte";
    // Another master's answer: 20 ms.
    for (uint8_t b : WithPreambles(Answer(0x00))) m.OnByte(b, at += 9, deliver);
    EXPECT_EQ(entries.size(), 1u);
    EXPECT_EQ(m.MsUntilDue(at), 21u);
    // A byte more (a request of the other master begins): RT1 again.
    m.OnByte(0xFF, at += 9, deliver);
    // The new byte ends the short wait: until its frame is known to be the other master's answer,
    // the full RT1 + 1 ms holds again.
    EXPECT_EQ(m.MsUntilDue(at), 306u);
}

// --- Bluetooth link codec ----------------------------------------------------

TEST(DrimvaleLink, ReaderResynchronisesBehindGarbage) {
    drimvale::MessageReader r;
    const bytes frame = hart::BuildFrame(hart::kShortAnswer, bytes{0x80}, 0, bytes{0, 0, 1, 2, 3});
    ASSERT_EQ(frame.size(), 10u);
    // The garbage holds broken-off beginnings of the four characters that HandshakeRequest sends,
    // the last of them right before the real message. A partial match must not cost that message
    // its first byte.
    bytes stream = {'q', 'x', 'q', 0x00, 'q', 'x', 'B'};
    const bytes m = drimvale::EncodeMessage(drimvale::kUnsolicited, 0x40, frame);
    stream.insert(stream.end(), m.begin(), m.end());
    int complete = 0;
    drimvale::Message got;
    for (uint8_t b : stream) {
        if (r.Feed(b)) {
            // Counted, so that a message wrongly found in the garbage would fail the test too.
            ++complete;
            got = r.message();
        }
    }
    ASSERT_EQ(complete, 1);
    EXPECT_EQ(got.code, drimvale::kUnsolicited);
    EXPECT_EQ(got.kindOrStatus, 0x40);
    EXPECT_EQ(bytes(got.data.begin(), got.data.end()), frame);
}

TEST(DrimvaleLink, RepliesCarryStatusLengthAndValue) {
    drimvale::MessageReader r;
    const bytes m = drimvale::EncodeMessage(drimvale::kGetRetryCount, 0, bytes{7});
    bool done = false;
    // Each byte overwrites the result, so it is the last byte that has to complete the message.
    for (uint8_t b : m) done = r.Feed(b);
    ASSERT_TRUE(done);
    EXPECT_EQ(bytes(r.message().reply.begin(), r.message().reply.end()), (bytes{0, 1, 7}));
    // An empty message is complete at its header.
    const bytes e = drimvale::EncodeMessage(drimvale::kSetRetryCount, 0, {});
    for (std::size_t i = 0; i < e.size(); ++i) EXPECT_EQ(r.Feed(e[i]), i + 1 == e.size());
}

TEST(DrimvaleLink, RequestsAreWrittenAsTheyAre) {
    const bytes frame = {0x02, 0x80, 0x00, 0x00, 0x82};
    const auto send = drimvale::SendFrameRequest(5, frame);
    // The command byte is followed by the preamble count, the frame length and the frame. The
    // preambles themselves are not sent over this link.
    EXPECT_EQ(send.bytes, (bytes{0x13, 5, 5, 0x02, 0x80, 0x00, 0x00, 0x82}));
    EXPECT_EQ(send.replyLength, 1u);
    EXPECT_EQ(drimvale::SetMasterModeRequest(false).bytes, (bytes{0x12, 0}));
    EXPECT_EQ(drimvale::SetRetryCountRequest(3).bytes, (bytes{0x14, 3}));
    // Three bytes for status, length and the one-byte value, the same form as the {0, 1, 7} reply
    // above.
    EXPECT_EQ(drimvale::GetRetryCountRequest().replyLength, 3u);
    EXPECT_EQ(drimvale::HandshakeRequest().bytes, (bytes{'q', 'x', 'B', 'T'}));
}
