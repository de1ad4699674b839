// modemlink.dll loaded by name, used from several threads at once on gateway
// channels of the simulated gateway: closes beside every other export, two
// closes of one modem, the message handler started beside a close.
#include <gtest/gtest.h>
#include <windows.h>

#include <atomic>
#include <memory>
#include <set>
#include <vector>

#include "../../platform/win/thread.h"
#include "../../sim/gateway/gateway_sim.h"
#include "../../testsupport/deadline.h"
#include "../../testsupport/modemlink_dll.h"

namespace {

constexpr char kChannel[] = "qxNet Kelo: 127.0.0.1 Module1 Channel1";

class DllGatewayTest : public ::testing::Test {
protected:
    static inline std::unique_ptr<sim::GatewaySim> gateway;
    static inline std::unique_ptr<modemlinkdll::Dll> dll;

    static void SetUpTestSuite() {
        gateway = std::make_unique<sim::GatewaySim>();
        gateway->WithLoop(1, 0, [](sim::SimLoop& l) {
            sim::FieldDeviceConfig d;
            d.pollAddress = 0;
            l.Add(d);
            sim::FieldDeviceConfig b;
            b.pollAddress = 1;
            b.deviceId = {0, 0x10, 2};
            l.Add(b).burstMode = true;
        });
        ASSERT_TRUE(gateway->Start());
        dll = std::make_unique<modemlinkdll::Dll>();
        ASSERT_TRUE(dll->ok());
    }
    static void TearDownTestSuite() {
        dll.reset();
        gateway.reset();
    }

    static uint8_t Open() {
        uint8_t index = 0;
        EXPECT_EQ(dll->viDUDU_DynamicInit(kChannel, &index, 1), HART_OK);
        return index;
    }

    // The handler's callback takes what waits.
    static void MODEMLINK_CDECL Drain(uint8_t index, void*) {
        uint8_t kind = 0, length = 0, data[HART_RX_DATA_MAX];
        while (dll->viDUDU_Receive(index, &kind, &length, data) == HART_OK) {
        }
    }
};

// Threads started together that each run body(thread number); all are
// waited for.
void RunTogether(int count, const std::function<void(int)>& body) {
    win::Event go(true, false);
    std::vector<std::unique_ptr<win::Thread>> threads;
    for (int i = 0; i < count; ++i) {
        threads.push_back(std::make_unique<win::Thread>());
        if (!threads.back()->start([&, i] {
                // The go is certain: it is given also when a start fails.
                go.wait(INFINITE);
                body(i);
            })) {
            threads.pop_back();
            ADD_FAILURE() << "no thread for " << i;
            break;
        }
    }
    go.set();
    for (auto& t : threads) t->join(INFINITE);
}

TEST_F(DllGatewayTest, OneOfSeveralClosesOfAModemClosesItTheOthersGet12) {
    for (int round = 0; round < 6; ++round) {
        const uint8_t index = Open();
        ASSERT_EQ(dll->viDUDU_StartMessageHandler(index, &Drain, nullptr), HART_OK);
        std::atomic<int> ok{0}, notOpen{0}, other{0};
        testdeadline::FinishWithin(60000, "four closes of one modem", [&] {
            RunTogether(4, [&](int) {
                const HartDrvStatus r = dll->viDUDU_CloseDevice(index);
                (r == HART_OK ? ok : r == HART_NOT_INITIALIZED ? notOpen : other).fetch_add(1);
            });
        });
        EXPECT_EQ(ok.load(), 1) << "round " << round;
        EXPECT_EQ(notOpen.load(), 3) << "round " << round;
        EXPECT_EQ(other.load(), 0) << "round " << round;
    }
}

// Every export that uses the modem runs on other threads while it is closed:
// each gets an answer of its own operation before the close and 12 after it;
// the close waits for the calls that run and ends in time.
TEST_F(DllGatewayTest, CallsBesideACloseEndBeforeItAndGet12AfterIt) {
    const std::set<HartDrvStatus> allowed = {HART_OK,          HART_DRIVER_ERROR, HART_WRONG_STATE,
                                             HART_RECEIVE_EMPTY, HART_THREAD_NOT_STARTED, HART_THREAD_RUNNING,
                                             HART_NOT_INITIALIZED, HART_RESPONSE_PENDING, HART_NO_RESPONSE};
    for (int round = 0; round < 3; ++round) {
        const uint8_t index = Open();
        std::atomic<bool> closed{false}, stop{false};
        std::atomic<int> calls{0}, afterClose{0}, unexpected{0}, openAfterClose{0};
        std::atomic<int> lastUnexpected{-1};
        win::Event busy(true, false), sawClosed(true, false);
        HartDrvStatus closeResult = 0xFF;
        testdeadline::FinishWithin(90000, "calls beside a close", [&] {
            win::Thread closer;
            ASSERT_TRUE(closer.start([&] {
                busy.wait(30000);
                closeResult = dll->viDUDU_CloseDevice(index);
                closed = true;
                sawClosed.wait(30000);
                stop = true;
            }));
            RunTogether(7, [&](int me) {
                const uint8_t frame[] = {0x02, 0x80, 0x00, 0x00, 0x82};
                const uint8_t preambles = 5;
                while (!stop.load()) {
                    const bool wasClosed = closed.load();
                    HartDrvStatus r = 0;
                    switch (me) {
                        case 0: {
                            uint8_t retries = 0;
                            r = dll->viDUDU_GetParam(index, &retries);
                            break;
                        }
                        case 1:
                            r = dll->viDUDU_Send(index, 5, sizeof frame, frame);
                            break;
                        case 2: {
                            uint8_t kind = 0, length = 0, data[HART_RX_DATA_MAX];
                            r = dll->viDUDU_Receive(index, &kind, &length, data);
                            break;
                        }
                        case 3: {
                            r = dll->viDUDU_ConnectRequest(index, 0, nullptr);
                            HartConnHandle h = 0;
                            uint8_t reply[300];
                            if (r == HART_OK || r == HART_WRONG_STATE) r = dll->viDUDU_ConnectResult(index, &h, reply);
                            break;
                        }
                        case 4:
                            r = dll->viDUDU_StartMessageHandler(index, &Drain, nullptr);
                            break;
                        case 5:
                            r = dll->viDUDU_StopMessageHandler(index);
                            break;
                        default:
                            r = dll->viDUDU_DeviceOption(index, HART_OPTION_CONNECT_PREAMBLES, &preambles);
                            break;
                    }
                    if (!allowed.count(r)) {
                        unexpected.fetch_add(1);
                        lastUnexpected = r;
                    }
                    if (wasClosed && r != HART_NOT_INITIALIZED) openAfterClose.fetch_add(1);
                    if (calls.fetch_add(1) == 200) busy.set();
                    if (wasClosed && afterClose.fetch_add(1) == 100) sawClosed.set();
                }
            });
            closer.join(INFINITE);
        });
        EXPECT_EQ(closeResult, HART_OK) << "round " << round;
        EXPECT_EQ(unexpected.load(), 0) << "round " << round << ", last " << lastUnexpected.load();
        EXPECT_EQ(openAfterClose.load(), 0) << "round " << round;
    }
}

// Replies that no request waits for come before a connect's own answer: the
// answer of a raw command 0 that is never read, and the burst frames of the
// device at address 1. Each connect still gets its own device's answer; no
// answer shifts onto a later request.
TEST_F(DllGatewayTest, UnreadRepliesBeforeConnectsShiftNoAnswer) {
    const uint8_t index = Open();
    win::Event done(false, false);
    // Short frame, primary master, command 0, no data, to polling address 0 and 1.
    const uint8_t raw[2][5] = {{0x02, 0x80, 0x00, 0x00, 0x82}, {0x02, 0x81, 0x00, 0x00, 0x83}};
    for (int i = 0; i < 12; ++i) {
        const uint8_t address = static_cast<uint8_t>(i % 2);
        if (i % 3 == 0) {
            ASSERT_EQ(dll->viDUDU_Send(index, 5, sizeof raw[0], raw[1 - address]), HART_OK) << i;
        }
        ASSERT_EQ(dll->viDUDU_ConnectRequest(index, address, done.get()), HART_OK) << i;
        ASSERT_TRUE(done.wait(15000)) << i;
        HartConnHandle h = 0;
        uint8_t reply[300] = {};
        ASSERT_EQ(dll->viDUDU_ConnectResult(index, &h, reply), HART_OK) << i;
        // Byte count, two status bytes, then command 0's data: 254, ..., the device id last.
        ASSERT_GE(reply[0], 14) << i;
        EXPECT_EQ(reply[3], 254) << i;
        const std::vector<uint8_t> id(reply + 12, reply + 15);
        const std::vector<uint8_t> own = address == 1 ? std::vector<uint8_t>{0, 0x10, 2} : std::vector<uint8_t>{0, 0, 1};
        EXPECT_EQ(id, own) << "connect " << i << " to address " << int(address) << " got another device's answer";
    }
    EXPECT_EQ(dll->viDUDU_CloseDevice(index), HART_OK);
}

// A thread that starts the handler again and again while the modem is closed:
// the close ends, and the closing modem starts no handler.
TEST_F(DllGatewayTest, AHandlerStartedBesideACloseDoesNotKeepItOpen) {
    for (int round = 0; round < 3; ++round) {
        const uint8_t index = Open();
        win::Event cycling(true, false);
        std::atomic<HartDrvStatus> lastStart{0};
        HartDrvStatus closeResult = 0xFF;
        testdeadline::FinishWithin(60000, "a close beside handler starts", [&] {
            win::Thread starter;
            ASSERT_TRUE(starter.start([&] {
                for (int i = 0;; ++i) {
                    const HartDrvStatus r = dll->viDUDU_StartMessageHandler(index, &Drain, nullptr);
                    lastStart = r;
                    if (r == HART_NOT_INITIALIZED) break;
                    if (i == 20) cycling.set();
                    if (r == HART_OK && (i & 1)) dll->viDUDU_StopMessageHandler(index);
                }
            }));
            ASSERT_TRUE(cycling.wait(30000));
            closeResult = dll->viDUDU_CloseDevice(index);
            starter.join(INFINITE);
        });
        EXPECT_EQ(closeResult, HART_OK) << "round " << round;
        EXPECT_EQ(lastStart.load(), HART_NOT_INITIALIZED);
    }
}

}  // namespace
