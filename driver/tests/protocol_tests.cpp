// Frame codec and connection-layer rules, without any transport.
#include <gtest/gtest.h>

#include <cstring>
#include <string>

#include "../../sim/hart/field_device.h"
#include "../api/modemlink.h"
#include "../device/protocol/connection_layer.h"
#include "../device/protocol/hart_frame.h"

using bytes = std::vector<uint8_t>;

// The XOR of 0x02 and 0x80 is 0x82, and the two zero bytes leave it alone. With a length of 0 no
// byte is read and the result is the starting value 0.
TEST(HartFrame, ChecksumIsXorOfAllBytes) {
    const uint8_t f[] = {0x02, 0x80, 0x00, 0x00};
    EXPECT_EQ(hart::HartChecksum(f, 4), 0x82);
    EXPECT_EQ(hart::HartChecksum(f, 0), 0);
}

// Each character gives its low six bits, first character highest, so four characters fill three
// bytes. "ABCD" regroups to 00000100 00100000 11000100. A blank (0x20) keeps only its top bit,
// which gives 10000010 00001000 00100000.
TEST(HartFrame, PackAsciiPacksSixBitCharacters) {
    uint8_t out[3];
    hart::PackAscii4("ABCD", out);  // 000001 000010 000011 000100
    EXPECT_EQ(out[0], 0x04);
    EXPECT_EQ(out[1], 0x20);
    EXPECT_EQ(out[2], 0xC4);
    hart::PackAscii4("    ", out);  // blank = 100000
    EXPECT_EQ(out[0], 0x82);
    EXPECT_EQ(out[1], 0x08);
    EXPECT_EQ(out[2], 0x20);
}

// A long frame with three data bytes takes 12 bytes: delimiter, five address bytes, command, byte
// count, the data and the checksum.
TEST(HartFrame, BuildAndParseRoundTrip) {
    const bytes addr{0x80 | 0x26, 0x10, 0x00, 0x00, 0x01};
    const bytes data{1, 2, 3};
    bytes f = hart::BuildFrame(hart::kLongRequest, addr, 1, data);
    ASSERT_EQ(f.size(), hart::FrameLength(hart::kLongRequest, 3));
    auto v = hart::ParseFrame(f);
    ASSERT_TRUE(v);
    EXPECT_TRUE(v->isLong());
    EXPECT_EQ(v->command, 1);
    EXPECT_EQ(bytes(v->data.begin(), v->data.end()), data);
    EXPECT_EQ(bytes(v->address.begin(), v->address.end()), addr);

    bytes damaged = f;
    // Index 8 is the first data byte, so the frame keeps its shape and only the checksum can tell
    // of the damage.
    damaged[8] ^= 0x01;
    EXPECT_FALSE(hart::ParseFrame(damaged)) << "checksum";
    // Without its last byte the frame is one shorter than its byte count of 3 asks for.
    bytes shortened(f.begin(), f.end() - 1);
    EXPECT_FALSE(hart::ParseFrame(shortened)) << "length against byte count";
    EXPECT_FALSE(hart::ParseFrame(bytes{0x02, 0x80})) << "truncated";
}

// Builds the field device's answer to the layer's frame and feeds it back.
class LayerTest : public ::testing::Test {
protected:
    HartConnectionLayer layer;
    sim::SimLoop loop;

    // Takes only the first answer on the loop. Silence becomes a no-reply entry, so the layer gets
    // an entry for its request either way and the request doesn't stay pending.
    DispatchOutcome Answer(const OutgoingFrame& out) {
        auto answers = loop.Transact(out.bytes);
        if (answers.empty()) return layer.Dispatch(HartRxEntry::NoReply(16));
        return layer.Dispatch(HartRxEntry::Frame(HART_RX_REPLY, answers[0].data(), answers[0].size()));
    }
    // Runs a whole connect: prepare, answer, collect. It uses EXPECT because gtest's ASSERT macros
    // return without a value and so can't stand in a function that returns one. When the connect
    // fails, the test is marked failed and the caller goes on with whatever handle is left, 0 if
    // none was written.
    uint32_t Connect(uint8_t address) {
        OutgoingFrame out;
        EXPECT_EQ(layer.PrepareConnect(address, nullptr, out), HART_OK);
        Answer(out);
        uint32_t h = 0;
        EXPECT_EQ(layer.ConnectResult(3, &h, nullptr), HART_OK);
        return h;
    }
};

TEST_F(LayerTest, CommandAnswerChecks) {
    loop.Add({});
    const uint32_t h = Connect(0);
    ASSERT_TRUE(layer.ValidateConnHandle(h));
    // The forged answers below start from the real device's long address, so a case differs from a
    // good answer only in what its row changes.
    auto dev = loop.devices()[0].LongAddress();

    // Each row is one forged answer to command 1. The two rows with command 9 mark the edge of the
    // communication error rule: exactly two data bytes with the top bit of the first set pass for
    // a command that was not asked, while a third byte makes the same answer a mismatch.
    struct Case {
        const char* what;
        uint8_t delimiter;
        uint8_t addrXor;  // applied to address byte 2
        uint8_t command;
        bytes data;
        bool countMismatch;
        uint8_t expect;
    } cases[] = {
        {"good answer", 0x86, 0, 1, {0, 0, 7}, false, HART_OK},
        {"other device", 0x86, 1, 1, {0, 0, 7}, false, HART_WRONG_STATE},
        {"other command", 0x86, 0, 2, {0, 0, 7}, false, HART_WRONG_STATE},
        {"communication error for any command", 0x86, 0, 9, {0x82, 0}, false, HART_OK},
        {"error bit with more data is not one", 0x86, 0, 9, {0x82, 0, 1}, false, HART_WRONG_STATE},
        {"short delimiter", 0x06, 0, 1, {0, 0, 7}, false, HART_WRONG_STATE},
        {"byte count off", 0x86, 0, 1, {0, 0, 7}, true, HART_WRONG_STATE},
    };
    // The reply to the request's frame completes it, with 5 when it names
    // another device or command or is malformed; it never goes to the ring.
    for (const Case& c : cases) {
        // Each case needs a request of its own, since the reply of the case before has completed
        // the earlier one, even where it was refused.
        OutgoingFrame out;
        ASSERT_EQ(layer.PrepareCommand(h, 1, nullptr, nullptr, out), HART_OK) << c.what;
        bytes addr(dev.begin(), dev.end());
        addr[2] ^= c.addrXor;
        addr[0] |= 0x40;  // the burst-mode bit is ignored
        // The short delimiter can't be given to BuildFrame together with a five-byte address, so
        // the frame is built as a long one and its first byte replaced afterwards. The checksum is
        // still the one for 0x86. For the other rows the replacement writes the same value again.
        bytes f = hart::BuildFrame(c.delimiter == 0x06 ? 0x86 : c.delimiter, addr, c.command, c.data);
        f[0] = c.delimiter;
        // A zero put in before the checksum leaves the XOR as it was, so only the byte count is
        // wrong: it says 3 where 4 data bytes stand.
        if (c.countMismatch) f.insert(f.end() - 1, 0x00);
        const DispatchOutcome o = layer.Dispatch(HartRxEntry::Frame(HART_RX_REPLY, f.data(), f.size()));
        EXPECT_TRUE(o.consumed) << c.what;
        uint8_t reply[256] = {};
        EXPECT_EQ(layer.CommandResponse(reply), c.expect) << c.what;
        if (c.expect == HART_OK) {
            // The first reply byte is the number of data bytes: 3 for the good answer, 2 for the
            // communication error.
            EXPECT_EQ(reply[0], c.data.size()) << c.what;
        }
    }
}

TEST_F(LayerTest, ConnectAnswerChecks) {
    loop.Add({});
    OutgoingFrame out;
    ASSERT_EQ(layer.PrepareConnect(0, nullptr, out), HART_OK);
    auto answer = loop.Transact(out.bytes).at(0);
    // The first 12 bytes are a real beginning of the answer, cut before its end, so the byte count
    // no longer fits the length.
    bytes truncated(answer.begin(), answer.begin() + 12);
    EXPECT_TRUE(layer.Dispatch(HartRxEntry::Frame(HART_RX_REPLY, truncated.data(), truncated.size())).consumed);
    uint32_t h = 0;
    EXPECT_EQ(layer.ConnectResult(0, &h, nullptr), HART_WRONG_STATE);
    // Slot 63 is the one a first connection gets (see HandleValidation), so it is where a wrongly
    // taken slot would show.
    EXPECT_EQ(layer.connection(63).used, 0) << "a malformed answer takes no slot";
}

// Every frame sent gets one answer entry, in order: entries due to frames
// sent before the request (raw sends) go to the ring, whatever they hold,
// and the next one is the request's own.
TEST_F(LayerTest, AnswersOfEarlierFramesGoToTheRing) {
    loop.Add({});
    // The probe only serves to get a genuine answer from the simulated device. Its request is then
    // dropped, because the cases count their frames in flight from zero.
    OutgoingFrame probe;
    ASSERT_EQ(layer.PrepareConnect(0, nullptr, probe), HART_OK);
    const bytes answer = loop.Transact(probe.bytes).at(0);
    layer.AbortRequest();
    ASSERT_EQ(layer.framesInFlight(), 0u);
    bytes otherAddress = answer;
    otherAddress[1] ^= 0x01;
    // The checksum is made again over all bytes but the last, so the frame is intact and is
    // refused for its address alone.
    otherAddress.back() = hart::HartChecksum(otherAddress.data(), otherAddress.size() - 1);
    const uint8_t silence = 16;
    const HartRxEntry reply = HartRxEntry::Frame(HART_RX_REPLY, answer.data(), answer.size());
    const HartRxEntry wrong = HartRxEntry::Frame(HART_RX_REPLY, otherAddress.data(), otherAddress.size());
    const HartRxEntry none = HartRxEntry::Frame(HART_RX_NO_REPLY, &silence, 1);
    HartRxEntry gatewayStatus = none;
    // Same entry as the plain no-answer but for the status, which must come out unchanged as the
    // request's result.
    gatewayStatus.status = 0x55;

    // The entries of a row are fed in order. With two raw sends, the wrong reply and the no-answer
    // use up the raw frames, and the third entry completes the request with HART_OK.
    struct Case {
        const char* what;
        int rawFrames;                       // sent before the request
        std::vector<HartRxEntry> earlier;    // their answers, each to the ring
        HartRxEntry own;
        uint8_t expect;
    } cases[] = {
        {"no earlier frame: own answer", 0, {}, reply, HART_OK},
        {"no earlier frame: another device's answer", 0, {}, wrong, HART_WRONG_STATE},
        {"no earlier frame: no answer", 0, {}, none, HART_NO_RESPONSE},
        {"a raw send's no-answer first", 1, {none}, reply, HART_OK},
        {"a raw send's reply, alike the request's own", 1, {reply}, none, HART_NO_RESPONSE},
        {"two raw sends", 2, {wrong, none}, reply, HART_OK},
        {"a status for a raw send's frame", 1, {gatewayStatus}, reply, HART_OK},
        {"a status for the request's frame", 1, {none}, gatewayStatus, 0x55},
    };
    for (const Case& c : cases) {
        // The raw frames must be counted before PrepareConnect, as their place in the order
        // decides which entry belongs to the request.
        for (int i = 0; i < c.rawFrames; ++i) layer.FrameSent();
        OutgoingFrame out;
        ASSERT_EQ(layer.PrepareConnect(0, nullptr, out), HART_OK) << c.what;
        uint32_t h = 0;
        for (const HartRxEntry& e : c.earlier) {
            EXPECT_FALSE(layer.Dispatch(e).consumed) << c.what;
            EXPECT_EQ(layer.ConnectResult(0, &h, nullptr), HART_RESPONSE_PENDING) << c.what;
        }
        EXPECT_TRUE(layer.Dispatch(c.own).consumed) << c.what;
        EXPECT_EQ(layer.ConnectResult(0, &h, nullptr), c.expect) << c.what;
        EXPECT_EQ(layer.framesInFlight(), 0u) << c.what;
        // Nothing is awaited now, so even a reply that would fit the request is left for the ring.
        EXPECT_FALSE(layer.Dispatch(reply).consumed) << c.what << ": a late extra answer";
    }
}

// A failed transport send takes its frame back; a transport error entry
// completes the request and no frame is awaited any more.
TEST_F(LayerTest, FramesInFlightAfterFailures) {
    loop.Add({});
    // The two calls cancel out, so after the abort the count is back at 0.
    layer.FrameSent();
    layer.FrameNotSent();
    OutgoingFrame out;
    ASSERT_EQ(layer.PrepareConnect(0, nullptr, out), HART_OK);
    layer.AbortRequest();
    EXPECT_EQ(layer.framesInFlight(), 0u);

    // Two frames are out here, the raw one and the request's. An ordinary entry would be put down
    // to the raw frame, but the error entry ends the request at once and clears both.
    layer.FrameSent();
    ASSERT_EQ(layer.PrepareConnect(0, nullptr, out), HART_OK);
    EXPECT_TRUE(layer.Dispatch(HartRxEntry::Error(HART_DEVICE_REMOVED)).consumed);
    uint32_t h = 0;
    EXPECT_EQ(layer.ConnectResult(0, &h, nullptr), HART_DEVICE_REMOVED);
    EXPECT_EQ(layer.framesInFlight(), 0u);
    // A count left over from the error would make this reply pass for a raw frame's answer, and
    // the connect would stay pending.
    ASSERT_EQ(layer.PrepareConnect(0, nullptr, out), HART_OK);
    const bytes answer = loop.Transact(out.bytes).at(0);
    EXPECT_TRUE(layer.Dispatch(HartRxEntry::Frame(HART_RX_REPLY, answer.data(), answer.size())).consumed);
    EXPECT_EQ(layer.ConnectResult(0, &h, nullptr), HART_OK);
}

TEST_F(LayerTest, HandleValidation) {
    loop.Add({});
    const uint32_t h = Connect(0);
    // The handle is 0x1033F: a tag from bit 16 up, the 3 that Connect passes to ConnectResult in
    // bits 8 and up, and slot 63 in the low byte.
    EXPECT_EQ(h, 0x10000u | 3u << 8 | 63u);
    EXPECT_FALSE(layer.ValidateConnHandle(h | 0x20000)) << "tag bits";
    EXPECT_FALSE(layer.ValidateConnHandle((h & ~0xFFu) | 62)) << "unused slot";
    // The low byte can hold numbers past the last slot, so the range must be checked before the
    // slot is looked up.
    EXPECT_FALSE(layer.ValidateConnHandle((h & ~0xFFu) | 200)) << "slot beyond 63";
}

TEST(SimFieldDevice, AnswersOnlyItsOwnUndamagedRequests) {
    sim::SimFieldDevice dev({.pollAddress = 4});
    // The polling address stands in the low bits and 0x80 is the master bit, so 0x84 asks address
    // 4 and 0x85 asks address 5.
    const uint8_t a4 = 0x84, a5 = 0x85;
    EXPECT_TRUE(dev.Answer(hart::BuildFrame(hart::kShortRequest, {&a4, 1}, 0, {})));
    EXPECT_FALSE(dev.Answer(hart::BuildFrame(hart::kShortRequest, {&a5, 1}, 0, {})));
    bytes damaged = hart::BuildFrame(hart::kShortRequest, {&a4, 1}, 0, {});
    damaged.back() ^= 0xFF;
    EXPECT_FALSE(dev.Answer(damaged));
}
