// CRS232Device on a Wine COM port joined by a pty pair to the serial line
// simulator, which plays the field devices at real line time; the modem-line
// shim answers DTR and RTS and logs them.
#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <memory>
#include <thread>

#include "../../sim/serial/serial_line_sim.h"
#include "../../testsupport/hart_io.h"
#include "../../testsupport/serial_env.h"
#include "../device/device_table.h"
#include "../device/transports.h"

using bytes = std::vector<uint8_t>;
using sim::SerialLineSim;

namespace {

const char* kModemBase = "\\\\.\\COM";
// The device gets this number and the prefix separately, the simulator opens com42, and the
// silent-device test looks up com41 in the shim's log, so moving to another pair means changing
// all of them.
constexpr uint32_t kModemPort = 41;
const char* kSimPort = "\\\\.\\com42";

using hartio::ReceiveWithin;
using hartio::Rx;

using hartio::Command0;

// The same frame for the other master: bit 7 of the address flipped.
bytes ForOtherMaster(bytes f) {
    // The frame must start at its delimiter, without preambles, so that f[1] is the address byte.
    f[1] ^= 0x80;
    // The checksum is the XOR of the bytes before it, so flipping the same bit here keeps the
    // frame valid: 02 80 00 00 82 becomes 02 00 00 00 02.
    f.back() ^= 0x80;
    return f;
}

double Ms(std::chrono::steady_clock::duration d) { return std::chrono::duration<double, std::milli>(d).count(); }

}  // namespace

// The simulator's end is open and answering before the modem opens, and the modem is closed before
// the simulator stops. The line member is built on wire and loop and declared after them, so it is
// destroyed first.
class SerialModemTest : public ::testing::Test {
protected:
    sim::SimLoop loop;
    serialtest::ComWire wire;
    std::unique_ptr<SerialLineSim> line;
    uint8_t index = 0;

    void SetUp() override {
        loop.Add({});
        ASSERT_TRUE(wire.Open(kSimPort, 1200, ODDPARITY)) << "run with the pty pairs of pty-pairs.sh; error " << GetLastError();
        line = std::make_unique<SerialLineSim>(wire, loop);
        line->Start();
        ASSERT_EQ(OpenModem(), HART_OK);
    }
    // GoogleTest runs this even after a fatal failure in SetUp, when line may still be null.
    void TearDown() override {
        hartio::CloseIfOpen(index);
        if (line) line->Stop();
    }
    // Sets index to the slot the table picked. The closing test calls it again after each close,
    // so index must not be cached across a reopen.
    HartDrvStatus OpenModem(uint32_t port = kModemPort) {
        return DeviceTable::Instance().OpenAtFreeIndex(
            &index, 1, [port](uint8_t i) { return MakeSerialModem(i, port, kModemBase); });
    }
    sim::SimFieldDevice& device() { return loop.devices().front(); }
};

TEST_F(SerialModemTest, Command0RoundTrip) {
    const bytes request = Command0();
    ASSERT_NO_FATAL_FAILURE(hartio::ExpectFieldDeviceAnswer(index, request));
    auto requests = line->Requests();
    ASSERT_EQ(requests.size(), 1u);
    EXPECT_EQ(requests[0].frame, request);
    EXPECT_EQ(requests[0].preambles, 5);
    // Nothing may follow the answer; a second entry would mean a double delivery or a needless
    // repeat.
    EXPECT_EQ(ReceiveWithin(index, 50).result, HART_RECEIVE_EMPTY);
}

TEST_F(SerialModemTest, ConnectionLayerConnectsByPollAddress) {
    win::Event done(true, false);
    ASSERT_EQ(viDUDU_ConnectRequest(index, 0, done.get()), HART_OK);
    ASSERT_TRUE(done.wait(3000));
    HartConnHandle handle = 0;
    uint8_t reply[256] = {};
    ASSERT_EQ(viDUDU_ConnectResult(index, &handle, reply), HART_OK);
    // The index sits in bits 8 and up: index 2 gives 0x10000 | 0x200 | 0x3F = 0x1023F.
    EXPECT_EQ(handle, 0x10000u | uint32_t(index) << 8 | 63u);
}

TEST_F(SerialModemTest, SilentDeviceIsTriedTwiceWithRtsHeldAndRt1Between) {
    device().silent = true;
    const std::string pts = serialtest::PtsOf("com41");
    ASSERT_FALSE(pts.empty());
    // Noted before the send, so that line changes from opening the port are not counted as pulses.
    const long long logFrom = serialtest::LineLogSize();
    const bytes request = Command0();
    ASSERT_NO_FATAL_FAILURE(hartio::ExpectNoAnswerEntry(index, request));
    EXPECT_EQ(line->Requests().size(), 2u);

    // RTS from the shim's log: two pulses of 10 ms a byte plus 20 ms, RT1 apart.
    std::vector<serialtest::LineChange> changes = serialtest::ReadLineLog(pts, logFrom);
    std::vector<std::pair<double, double>> pulses;
    // Comparing i + 1 with the size, instead of i with size() - 1, keeps an empty log from
    // wrapping the unsigned size.
    for (std::size_t i = 0; i + 1 < changes.size(); ++i) {
        if (changes[i].rts == 1 && changes[i + 1].rts == 0) pulses.push_back({changes[i].seconds, changes[i + 1].seconds});
        EXPECT_EQ(changes[i].dtr, 1) << "DTR stays set";
    }
    ASSERT_EQ(pulses.size(), 2u);
    // Preambles count as bytes too: a 5-byte request gives (5 + 5) * 10 + 20 = 120 ms.
    const double hold = (5 + request.size()) * 10 + 20;
    for (auto [on, off] : pulses) {
        EXPECT_GE((off - on) * 1000, hold - 1);
        EXPECT_LT((off - on) * 1000, hold + 40);
    }
    // Measured from the fall of the first pulse to the rise of the second. The accepted range of
    // 304 to 365 ms leaves room for scheduling delay but still excludes 380.
    const double quiet = (pulses[1].first - pulses[0].second) * 1000;
    EXPECT_GE(quiet, 305 - 1);
    EXPECT_LT(quiet, 305 + 60) << "RT1 of a primary master, not 380";
}

TEST_F(SerialModemTest, AnswerForOtherMasterIsIgnoredAndRequestRepeatedAfter20ms) {
    int calls = 0;
    line->SetResponder([&](const SerialLineSim::Request& r) {
        auto segments = line->LoopAnswer(r);
        // Only the first answer is readdressed. Its 5 preambles are cut off so that ForOtherMaster
        // finds the address at f[1], and Framed puts 5 back with the same pause.
        if (calls++ == 0)
            for (auto& s : segments) s = SerialLineSim::Framed(ForOtherMaster(bytes(s.bytes.begin() + 5, s.bytes.end())), 5, s.pauseMs);
        return segments;
    });
    const bytes request = Command0();
    ASSERT_EQ(hartio::Send(index, request), HART_OK);
    Rx rx = ReceiveWithin(index, 3000);
    ASSERT_EQ(rx.result, HART_OK);
    EXPECT_EQ(rx.kind, HART_RX_REPLY);
    EXPECT_EQ(rx.data[1] & 0x80, 0x80);
    auto requests = line->Requests();
    ASSERT_EQ(requests.size(), 2u);
    // The upper limit of 120 ms lies far below the 305 ms of RT1, so a repeat caused by the
    // ordinary timeout would fail here.
    const double quiet = Ms(requests[1].firstByte - requests[1].lineFreeBefore);
    EXPECT_GT(quiet, 15) << "20 ms after the other master's traffic";
    EXPECT_LT(quiet, 120) << "well before RT1";
}

TEST_F(SerialModemTest, OwnRoleBurstFramesAreDeliveredOthersNot) {
    const bytes ownLong = device().BurstFrame(true);
    const bytes otherLong = device().BurstFrame(false);
    // Address 0x80 has bit 7 set, the bit that ForOtherMaster flips, so this short frame is for
    // the modem's own role.
    const bytes ownShort = hart::BuildFrame(hart::kShortBurst, bytes{0x80}, 1, bytes{0, 0, 7, 0x41, 0x20, 0, 0});
    // The other master's frame goes first: if it were delivered, the first receive would return it
    // in place of ownLong.
    line->Transmit({SerialLineSim::Framed(otherLong), SerialLineSim::Framed(ownLong, 5, 30),
                    SerialLineSim::Framed(ownShort, 5, 30)});
    Rx a = ReceiveWithin(index, 3000);
    ASSERT_EQ(a.result, HART_OK);
    EXPECT_EQ(a.kind, HART_RX_UNSOLICITED);
    EXPECT_EQ(a.frame(), ownLong);
    Rx b = ReceiveWithin(index, 2000);
    ASSERT_EQ(b.result, HART_OK);
    EXPECT_EQ(b.kind, HART_RX_UNSOLICITED);
    EXPECT_EQ(b.frame(), ownShort);
    EXPECT_EQ(ReceiveWithin(index, 100).result, HART_RECEIVE_EMPTY);
}

TEST_F(SerialModemTest, DamagedAnswersAreNotDelivered) {
    struct {
        const char* what;
        int preambles, corrupt;
    } cases[] = {{"one preamble", 1, 0}, {"bad checksum", 5, 2}};
    // With one retry the request goes out twice, so the second answer must be unusable as well, or
    // a reply would arrive.
    const bytes request = Command0();
    for (const auto& c : cases) {
        line->answerPreambles = c.preambles;
        line->corruptAnswers = c.corrupt;
        ASSERT_EQ(hartio::Send(index, request), HART_OK) << c.what;
        Rx rx = ReceiveWithin(index, 3000);
        ASSERT_EQ(rx.result, HART_OK) << c.what;
        EXPECT_EQ(rx.kind, HART_RX_NO_REPLY) << c.what;
    }
}

TEST_F(SerialModemTest, GapInsideAFrameRestartsRecognition) {
    const bytes burst = device().BurstFrame(true);
    const bytes framed = SerialLineSim::Framed(burst).bytes;
    // The burst is cut after 9 bytes by 450 ms of silence, then sent again whole. Both copies hold
    // the same bytes, so the first comparison cannot tell them apart; the final empty receive
    // proves that just one arrived.
    line->Transmit({{0, bytes(framed.begin(), framed.begin() + 9)}, {450, bytes(framed.begin() + 9, framed.end())},
                    SerialLineSim::Framed(burst, 5, 50)});
    Rx rx = ReceiveWithin(index, 4000);
    ASSERT_EQ(rx.result, HART_OK);
    EXPECT_EQ(rx.frame(), burst);
    EXPECT_EQ(ReceiveWithin(index, 300).result, HART_RECEIVE_EMPTY) << "the interrupted frame is dropped";
}

TEST_F(SerialModemTest, SendAndSetParamCodes) {
    // Without an answer the request stays pending through its repeat, which leaves time for the
    // busy checks below.
    device().silent = true;
    const bytes big(250, 0);
    EXPECT_EQ(viDUDU_Send(index, 5, 246, big.data()), HART_INVALID_PARAMETER);
    EXPECT_EQ(viDUDU_Send(index, 4, 5, big.data()), HART_INVALID_PARAMETER);
    uint8_t retries = 0;
    EXPECT_EQ(viDUDU_GetParam(index, &retries), HART_OK);
    EXPECT_EQ(retries, 1);
    const bytes request = Command0();
    ASSERT_EQ(hartio::Send(index, request), HART_OK);
    EXPECT_EQ(hartio::Send(index, request), HART_TRANSMIT_BUSY);
    EXPECT_EQ(viDUDU_SetParam(index, 0), HART_WRONG_STATE);
    // Taking the no-reply entry marks the end of the request; before that, SetParam is refused
    // with HART_WRONG_STATE.
    ASSERT_EQ(ReceiveWithin(index, 3000).kind, HART_RX_NO_REPLY);
    EXPECT_EQ(viDUDU_SetParam(index, 0), HART_OK);
    EXPECT_EQ(viDUDU_GetParam(index, &retries), HART_OK);
    EXPECT_EQ(retries, 0);
}

TEST_F(SerialModemTest, ClosingWhileTransmittingEndsCleanlyEveryTime) {
    const bytes request = Command0();
    for (int i = 0; i < 300; ++i) {
        ASSERT_EQ(hartio::Send(index, request, 20), HART_OK);
        // The delay runs through 0, 5, up to 30 ms, so 300 rounds close the device at least 42
        // times at each of the seven points.
        Sleep(static_cast<DWORD>(i % 7) * 5);  // in the RTS hold, or waiting for the answer
        ASSERT_EQ(viDUDU_CloseDevice(index), HART_OK) << "round " << i;
        ASSERT_EQ(DeviceTable::Instance().Get(index), nullptr);
        // Reopening the same port shows that the close released it, and leaves a modem open for
        // the next round.
        ASSERT_EQ(OpenModem(), HART_OK) << "round " << i;
    }
}

TEST_F(SerialModemTest, PortThatCannotBeOpenedFailsTheOpen) {
    // A separate index, so that TearDown still closes the fixture's own modem.
    uint8_t other = 0;
    EXPECT_EQ(DeviceTable::Instance().OpenAtFreeIndex(&other, 1, [](uint8_t i) { return MakeSerialModem(i, 0xFFFF, "\\\\.\\com199"); }),
              HART_OPEN_FAILED);
}
