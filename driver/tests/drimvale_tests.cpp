// CRS232ActiveDevice on a Wine COM port joined by a pty pair to the
// Bluetooth modem simulator.
#include <gtest/gtest.h>

#include <chrono>
#include <memory>
#include <thread>

#include "../../sim/serial/drimvale_modem_sim.h"
#include "../../testsupport/hart_io.h"
#include "../../testsupport/serial_env.h"
#include "../device/CRS232ActiveDevice.h"
#include "../device/device_table.h"
#include "../device/transports.h"

using bytes = std::vector<uint8_t>;

namespace {

using hartio::ReceiveWithin;
using hartio::Rx;

using hartio::Command0;

double SecondsSince(std::chrono::steady_clock::time_point t) {
    return std::chrono::duration<double>(std::chrono::steady_clock::now() - t).count();
}

// A modem and its simulator on one pair of COM names.
struct Bench {
    // Declared ahead of modem, which is built on both loop and wire: members are destroyed in
    // reverse order, so the simulator goes before what it uses.
    sim::SimLoop loop;
    serialtest::ComWire wire;
    std::unique_ptr<sim::DrimvaleModemSim> modem;

    // Puts one default field device on the loop and starts the simulator on its end of the pair.
    // If the port cannot be opened, modem stays null and must not be used.
    bool Start(const char* simPort) {
        loop.Add({});
        if (!wire.Open(simPort, 115200, NOPARITY)) return false;
        modem = std::make_unique<sim::DrimvaleModemSim>(wire, loop);
        modem->Start();
        return true;
    }
};

// The port is the driver's end of a pair whose other end the simulator holds: 43 goes with com44,
// 45 with com46.
HartDrvStatus OpenAt(uint8_t* index, uint32_t port) {
    return DeviceTable::Instance().OpenAtFreeIndex(index, 1,
                                                   [port](uint8_t i) { return MakeBluetoothComModem(i, port); });
}

}  // namespace

class DrimvaleTest : public ::testing::Test {
protected:
    Bench bench;
    uint8_t index = 0;
    sim::DrimvaleModemSim& modem() { return *bench.modem; }

    void SetUp() override {
        // The simulator has to run before the open, which fails if its handshake gets no answer.
        ASSERT_TRUE(bench.Start("\\\\.\\com44")) << "run with the pty pairs of pty-pairs.sh";
        ASSERT_EQ(OpenAt(&index, 43), HART_OK);
    }
    void TearDown() override {
        hartio::CloseIfOpen(index);
    }
};

TEST_F(DrimvaleTest, OpenShakesHandsAndSetsMasterMode) {
    const auto requests = modem().Requests();
    ASSERT_GE(requests.size(), 2u);
    EXPECT_EQ(requests[0], (bytes{'q', 'x', 'B', 'T'}));
    EXPECT_EQ(requests[1], (bytes{0x12, 1}));
}

TEST_F(DrimvaleTest, Command0RoundTrip) {
    const bytes request = Command0();
    ASSERT_NO_FATAL_FAILURE(hartio::ExpectFieldDeviceAnswer(index, request));
    ASSERT_EQ(modem().Frames().size(), 1u);
    EXPECT_EQ(modem().Frames()[0], request);
    // The frame is five bytes long and ends in its check byte, the XOR of the bytes before it:
    // 0x02 ^ 0x80 = 0x82.
    EXPECT_EQ(modem().Requests().back(), (bytes{0x13, 5, 5, 0x02, 0x80, 0x00, 0x00, 0x82}));
}

TEST_F(DrimvaleTest, SilentDeviceGivesTheModemsNoAnswerEntry) {
    bench.loop.devices().front().silent = true;
    modem().hartDelayMs = 50;
    modem().rt1Ms = 50;
    const bytes request = Command0();
    ASSERT_NO_FATAL_FAILURE(hartio::ExpectNoAnswerEntry(index, request));
}

TEST_F(DrimvaleTest, RetryCountRequests) {
    EXPECT_EQ(viDUDU_SetParam(index, 2), HART_OK);
    // Read on the simulator's side, so the value is known to have reached the modem.
    EXPECT_EQ(modem().retryCount.load(), 2);
    uint8_t retries = 0;
    EXPECT_EQ(viDUDU_GetParam(index, &retries), HART_OK);
    EXPECT_EQ(retries, 2);
    modem().retryLengthByte = 2;
    // Cleared so that the 2 expected below can only come from the failing call.
    retries = 0;
    EXPECT_EQ(viDUDU_GetParam(index, &retries), HART_DRIVER_ERROR);
    EXPECT_EQ(retries, 2) << "the byte is written nevertheless";
    const bytes big(250, 0);
    EXPECT_EQ(viDUDU_Send(index, 5, 246, big.data()), HART_INVALID_PARAMETER);
}

TEST_F(DrimvaleTest, UnsolicitedMessagesBecomeEntriesAlsoBehindGarbage) {
    // Delimiter, address, command and byte count, five data bytes and the check byte make ten.
    const bytes tenBytes = hart::BuildFrame(hart::kShortAnswer, bytes{0x80}, 3, bytes{0, 0, 1, 2, 3});
    ASSERT_EQ(tenBytes.size(), 10u);
    const bytes burst = bench.loop.devices().front().BurstFrame(true);
    modem().SendUnsolicited(0x40, tenBytes);
    modem().SendUnsolicited(0x80, bytes(250, 0x81));  // longer than an entry: dropped
    modem().garbageBeforeReplies = 7;
    modem().SendUnsolicited(0x80, burst);
    Rx a = ReceiveWithin(index, 2000);
    ASSERT_EQ(a.result, HART_OK);
    EXPECT_EQ(a.kind, 0x40);
    EXPECT_EQ(a.length, 10);
    EXPECT_EQ(a.frame(), tenBytes);
    // The burst comes directly after the first message, which shows that the 250-byte one left no
    // entry, not even a shortened one.
    Rx b = ReceiveWithin(index, 2000);
    ASSERT_EQ(b.result, HART_OK);
    EXPECT_EQ(b.kind, 0x80);
    EXPECT_EQ(b.frame(), burst);
    EXPECT_EQ(ReceiveWithin(index, 100).result, HART_RECEIVE_EMPTY);
}

TEST_F(DrimvaleTest, LateReplyIsNotTakenForTheNextRequest) {
    // The first request gives up after about 2 s, so its reply comes some 400 ms into the second
    // one. With 600 ms of delay the second reply comes later still, and a driver that took the
    // first reply to arrive would take the wrong one.
    modem().replyDelayMs = 2400;
    const auto start = std::chrono::steady_clock::now();
    EXPECT_EQ(viDUDU_SetParam(index, 4), HART_DRIVER_ERROR);
    EXPECT_GE(SecondsSince(start), 1.9);
    modem().replyDelayMs = 600;
    uint8_t retries = 0;
    // The late 0x14 reply arrives while this request waits for its 0x15.
    EXPECT_EQ(viDUDU_GetParam(index, &retries), HART_OK);
    // The request that timed out had still reached the modem and set the count.
    EXPECT_EQ(retries, 4);
}

TEST_F(DrimvaleTest, ClosingWhileARequestIsUnderWayEndsCleanly) {
    // The fixture's device holds port 43, which the loop opens again itself.
    ASSERT_EQ(viDUDU_CloseDevice(index), HART_OK);
    modem().replyDelayMs = 100;
    for (int i = 0; i < 8; ++i) {
        auto dev = std::make_unique<CRS232ActiveDevice>(0, 43);
        modem().replyDelayMs = 0;
        ASSERT_EQ(dev->Open(), HART_OK) << "round " << i;
        // Raised only after the open, whose handshake should be quick. Closing after 0, 30 and up
        // to 210 ms then falls before, around and after the reply due at 150 ms.
        modem().replyDelayMs = 150;
        // The result depends on when the close strikes, so it is not checked.
        std::thread requester([&] { dev->SetParam(1); });
        Sleep(static_cast<DWORD>(i * 30));
        // Not an ASSERT: returning with the thread unjoined would end the process.
        EXPECT_EQ(dev->Close(), HART_OK);
        requester.join();
        EXPECT_EQ(dev->SetParam(1), HART_NOT_INITIALIZED);
    }
}

TEST(DrimvaleOpen, SilentModemFailsTheOpenAfterTheHandshakeTimeOut) {
    Bench bench;
    ASSERT_TRUE(bench.Start("\\\\.\\com44"));
    bench.modem->silent = true;
    uint8_t index = 0;
    const auto start = std::chrono::steady_clock::now();
    EXPECT_EQ(OpenAt(&index, 43), HART_OPEN_FAILED);
    const double took = SecondsSince(start);
    // The lower bound shows that the open waited for an answer; the upper one leaves no room for a
    // second full wait.
    EXPECT_GE(took, 2.4);
    EXPECT_LT(took, 4.0);
    EXPECT_EQ(DeviceTable::Instance().Get(index), nullptr);
}

// Uses a pair of its own, because killing it would take the port from the other tests.
TEST(DrimvaleLoss, LostModemGives13) {
    Bench bench;
    ASSERT_TRUE(bench.Start("\\\\.\\com46"));
    uint8_t index = 0;
    ASSERT_EQ(OpenAt(&index, 45), HART_OK);
    ASSERT_TRUE(serialtest::KillPair("com45"));
    Sleep(300);
    // Wine reads a pty whose peer is gone as empty, without an error: the
    // write of the next request notices the loss.
    const bytes request = Command0();
    hartio::Send(index, request);
    Rx rx = ReceiveWithin(index, 5000);
    EXPECT_EQ(rx.result, HART_DEVICE_REMOVED);
    // Once the loss is known, a send reports it directly, while closing still succeeds.
    EXPECT_EQ(hartio::Send(index, request), HART_DEVICE_REMOVED);
    EXPECT_EQ(viDUDU_StartMessageHandler(index, [](uint8_t, void*) {}, nullptr), HART_DEVICE_REMOVED);
    EXPECT_EQ(viDUDU_CloseDevice(index), HART_OK);
}
