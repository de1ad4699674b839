// The gateway transport against the simulated gateway on loopback.
#include <gtest/gtest.h>
#include <windows.h>

#include <memory>
#include <string>

#include "../../sim/gateway/gateway_sim.h"
#include "../../testsupport/deadline.h"
#include "../../testsupport/hart_io.h"
#include "../../testsupport/registry.h"
#include "../device/CTcpipDevice.h"
#include "../device/configuration.h"
#include "../device/device_table.h"
#include "../device/protocol/hart_frame.h"

namespace {

GatewaySettings LoopbackSettings() {
    GatewaySettings s;
    s.broadcast = "127.255.255.255";
    return s;
}

GatewayTiming ShortTiming() {
    GatewayTiming t;
    t.connectMs = 1500;
    t.requestMs = 1000;
    return t;
}

sim::FieldDeviceConfig Device(uint8_t address, const char* tag, uint8_t idLow) {
    sim::FieldDeviceConfig c;
    c.pollAddress = address;
    c.tag = tag;
    c.deviceId = {0x00, 0x10, idLow};
    return c;
}

class GatewayTest : public ::testing::Test {
protected:
    static inline std::unique_ptr<sim::GatewaySim> gateway;

    static void SetUpTestSuite() {
        sim::GatewaySimConfig cfg;
        cfg.lateReplyMs = 4000;  // beyond a request's time limit in these tests
        gateway = std::make_unique<sim::GatewaySim>(cfg);
        gateway->WithLoop(1, 0, [](sim::SimLoop& l) {
            l.Add(Device(0, "PT100", 0x01));
            l.Add(Device(1, "TT404", 0x02)).burstMode = true;
            l.Add(Device(2, "XX999", 0x03)).silent = true;
        });
        gateway->WithLoop(1, 1, [](sim::SimLoop& l) { l.Add(Device(0, "FT201", 0x11)); });
        gateway->WithLoop(2, 3, [](sim::SimLoop& l) { l.Add(Device(0, "LT301", 0x21)); });
        ASSERT_TRUE(gateway->Start());
    }
    static void TearDownTestSuite() { gateway.reset(); }

    void SetUp() override {
        ASSERT_TRUE(gateway);
        gateway->fault = sim::GatewayFault::None;
    }
    void TearDown() override {
        gateway->fault = sim::GatewayFault::None;
        for (uint8_t i : opened) hartio::CloseIfOpen(i);
    }

    HartDrvStatus Open(const std::string& text, uint8_t* index = nullptr, GatewayTiming timing = ShortTiming()) {
        uint8_t at = 0;
        const HartDrvStatus r = DeviceTable::Instance().OpenAtFreeIndex(&at, 1, [&](uint8_t i) {
            return std::make_unique<CTcpipDevice>(i, text, LoopbackSettings(), timing);
        });
        if (r == HART_OK) opened.push_back(at);
        if (index) *index = at;
        return r;
    }

    // Connects to a polling address; the command 0 data of the answer.
    static HartDrvStatus Connect(uint8_t index, uint8_t address, uint8_t* reply, HartConnHandle* handle) {
        win::Event done(false, false);
        HartDrvStatus r = viDUDU_ConnectRequest(index, address, done.get());
        if (r != HART_OK) return r;
        for (int i = 0; i < 60; ++i) {
            done.wait(50);
            r = viDUDU_ConnectResult(index, handle, reply);
            if (r != HART_RESPONSE_PENDING) return r;
        }
        return r;
    }

    std::vector<uint8_t> opened;
};

TEST_F(GatewayTest, FindsTheGatewayByBroadcastIdent) {
    const int before = gateway->identRequests.load();
    uint8_t index = 0;
    ASSERT_EQ(Open("1A2B 1 0", &index), HART_OK);
    EXPECT_GT(gateway->identRequests.load(), before);
    uint8_t reply[300] = {};
    HartConnHandle handle = 0;
    ASSERT_EQ(Connect(index, 0, reply, &handle), HART_OK);
    EXPECT_EQ(reply[4], 0x26);               // manufacturer
    EXPECT_EQ(reply[14], 0x01);              // device id, low byte
    EXPECT_EQ(Connect(index, 2, reply, &handle), HART_NO_RESPONSE);  // the silent device
}

TEST_F(GatewayTest, FindsTheGatewayByAddressAndByHostNameWithoutBroadcast) {
    for (const char* text : {"127.0.0.1 1 0", "localhost 1 0"}) {
        const int before = gateway->identRequests.load();
        uint8_t index = 0;
        ASSERT_EQ(Open(text, &index), HART_OK) << text;
        EXPECT_EQ(gateway->identRequests.load(), before) << text;
        uint8_t reply[300] = {};
        HartConnHandle handle = 0;
        EXPECT_EQ(Connect(index, 0, reply, &handle), HART_OK) << text;
    }
}

TEST_F(GatewayTest, ModulesThatDoNotOfferTheChannelAnswer21) {
    // Module 2 is of type 67 (channels 0 to 3), module 4 of no known type.
    const struct {
        const char* text;
        HartDrvStatus expect;
    } cases[] = {
        {"1A2B 2 4", HART_NOT_SUPPORTED},      {"127.0.0.1 2 4", HART_NOT_SUPPORTED},
        {"1A2B 4 0", HART_NOT_SUPPORTED},      {"1A2B 2 3", HART_OK},
        {"1A2B 01 0", HART_OPEN_FAILED},       {"1A2B 1  0", HART_OPEN_FAILED},
        {"127.0.0.1 9 0", HART_OPEN_FAILED},
    };
    for (const auto& c : cases) EXPECT_EQ(Open(c.text), c.expect) << c.text;
}

TEST_F(GatewayTest, TwoChannelsOfOneGatewayAtOnce) {
    uint8_t a = 0, b = 0;
    ASSERT_EQ(Open("1A2B 1 0", &a), HART_OK);
    ASSERT_EQ(Open("1A2B 1 1", &b), HART_OK);
    uint8_t ra[300] = {}, rb[300] = {};
    HartConnHandle ha = 0, hb = 0;
    ASSERT_EQ(Connect(a, 0, ra, &ha), HART_OK);
    ASSERT_EQ(Connect(b, 0, rb, &hb), HART_OK);
    EXPECT_EQ(ra[14], 0x01);
    EXPECT_EQ(rb[14], 0x11);
}

// The master mode is set on the opening thread: a channel opens while the
// engine is held up elsewhere, and the engine carries it once it is free.
TEST_F(GatewayTest, AChannelOpensWhileTheEngineIsHeldUp) {
    win::Event held(true, false), release(true, false);
    win::PoolTimer blocker;
    ASSERT_TRUE(blocker.create([&] {
        held.set();
        release.wait(30000);
    }));
    blocker.start(0, 0);
    ASSERT_TRUE(held.wait(5000));
    uint8_t index = 0;
    const HartDrvStatus opened = Open("127.0.0.1 1 1", &index);
    release.set();
    blocker.close();
    ASSERT_EQ(opened, HART_OK);
    uint8_t retries = 0;
    EXPECT_EQ(viDUDU_GetParam(index, &retries), HART_OK);
    uint8_t reply[300] = {};
    HartConnHandle handle = 0;
    EXPECT_EQ(Connect(index, 0, reply, &handle), HART_OK);  // polled again
    EXPECT_EQ(reply[14], 0x11);
}

TEST_F(GatewayTest, RequestsCarryParametersAndTheLoopCurrent) {
    uint8_t index = 0;
    ASSERT_EQ(Open("1A2B 1 0", &index), HART_OK);
    EXPECT_EQ(viDUDU_SetParam(index, 7), HART_OK);
    uint8_t retries = 0;
    EXPECT_EQ(viDUDU_GetParam(index, &retries), HART_OK);
    EXPECT_EQ(retries, 7);
    gateway->loopCurrent = 0xA1B2C3D4;
    uint32_t current = 0;
    EXPECT_EQ(viDUDU_GetLoopCurrent(index, &current), HART_OK);
    EXPECT_EQ(current, 0xA1B2C3D4u);
}

TEST_F(GatewayTest, SendRefusesOverlongFramesAndBadPreambles) {
    uint8_t index = 0;
    ASSERT_EQ(Open("1A2B 1 0", &index), HART_OK);
    uint8_t frame[243] = {0x02, 0x80, 0x00, 0x00, 0x82};
    EXPECT_EQ(viDUDU_Send(index, 5, 243, frame), HART_INVALID_PARAMETER);
    EXPECT_EQ(viDUDU_Send(index, 4, 5, frame), HART_INVALID_PARAMETER);
    EXPECT_EQ(viDUDU_Send(index, 21, 5, frame), HART_INVALID_PARAMETER);
    EXPECT_EQ(viDUDU_Send(index, 5, 242, frame), HART_OK);  // the gateway takes it; no device answers
}

TEST_F(GatewayTest, BurstFramesAreDelivered) {
    uint8_t index = 0;
    ASSERT_EQ(Open("1A2B 1 0", &index), HART_OK);
    win::Event posted(false, false);
    ASSERT_EQ(viDUDU_StartMessageHandler(index, [](uint8_t, void* u) { SetEvent(static_cast<HANDLE>(u)); },
                                         posted.get()),
              HART_OK);
    bool burst = false;
    for (int i = 0; i < 20 && !burst; ++i) {
        ASSERT_TRUE(posted.wait(5000));
        uint8_t kind = 0, length = 0, data[HART_RX_DATA_MAX] = {};
        while (!burst && viDUDU_Receive(index, &kind, &length, data) == HART_OK) {
            if (kind != HART_RX_UNSOLICITED) continue;
            burst = true;
            EXPECT_EQ(data[0], hart::kLongBurst);
            EXPECT_TRUE(hart::ParseFrame({data, length}));
        }
    }
    EXPECT_TRUE(burst);
    EXPECT_EQ(viDUDU_StopMessageHandler(index), HART_OK);
}

TEST_F(GatewayTest, CloseSendsTheCloseRequest) {
    uint8_t index = 0;
    ASSERT_EQ(Open("1A2B 1 0", &index), HART_OK);
    const int before = gateway->closeRequests.load();
    gateway->closeRequested.reset();
    EXPECT_EQ(viDUDU_CloseDevice(index), HART_OK);
    EXPECT_TRUE(gateway->closeRequested.wait(5000));
    EXPECT_EQ(gateway->closeRequests.load(), before + 1);
    EXPECT_EQ(viDUDU_CloseDevice(index), HART_NOT_INITIALIZED);
}

// Closing does not wait for the reply to a poll under way: the close request
// goes out behind it and the channel is let go.
TEST_F(GatewayTest, CloseDoesNotWaitForThePollUnderWay) {
    uint8_t index = 0;
    GatewayTiming timing = ShortTiming();
    timing.requestMs = 10000;
    ASSERT_EQ(Open("127.0.0.1 1 1", &index, timing), HART_OK);
    gateway->pollHeld.reset();
    gateway->requestBehindHeldPoll.reset();
    gateway->fault = sim::GatewayFault::HoldPolls;
    ASSERT_TRUE(gateway->pollHeld.wait(5000));
    HartDrvStatus closed = 0xFF;
    win::Event closeEnded(true, false);
    win::Thread closer;
    ASSERT_TRUE(closer.start([&] {
        closed = viDUDU_CloseDevice(index);
        closeEnded.set();
    }));
    const bool sentBehindPoll = gateway->requestBehindHeldPoll.wait(5000);
    const bool ended = closeEnded.wait(5000);  // the poll's reply still held back
    gateway->fault = sim::GatewayFault::None;
    EXPECT_TRUE(closeEnded.wait(15000));
    closer.join(INFINITE);
    EXPECT_TRUE(sentBehindPoll);
    EXPECT_TRUE(ended);
    EXPECT_EQ(closed, HART_OK);
    EXPECT_EQ(viDUDU_CloseDevice(index), HART_NOT_INITIALIZED);
}

TEST_F(GatewayTest, IdentSearchFailuresAndPassedOverAnswers) {
    gateway->fault = sim::GatewayFault::NoIdentAnswer;
    GatewayTiming patient = ShortTiming();
    patient.connectMs = 4000;  // beyond the 2 s ident search
    EXPECT_EQ(Open("1A2B 1 0", nullptr, patient), HART_NETWORK_ERROR);
    // A short answer and one from another port (refusing every channel)
    // come before the gateway's own.
    gateway->fault = sim::GatewayFault::NoisyIdent;
    EXPECT_EQ(Open("1A2B 1 0"), HART_OK);
}

TEST_F(GatewayTest, HandshakeFailures) {
    gateway->fault = sim::GatewayFault::GarbageChallenge;
    EXPECT_EQ(Open("127.0.0.1 1 0"), HART_NETWORK_ERROR);
    // Never confirmed: connecting runs out of time.
    gateway->fault = sim::GatewayFault::NoHandshakeConfirm;
    const ULONGLONG start = GetTickCount64();
    EXPECT_EQ(Open("127.0.0.1 1 0"), HART_DRIVER_ERROR);
    EXPECT_LT(GetTickCount64() - start, 6000u);
}

// A reply that does not fit the request it answers (short, cut off, late, or
// followed by a stray byte) ends that request with 20 (or 3 where the request's
// time ran out first); the link is connected again, and later requests get the gateway's
// true answers, never bytes shifted from an earlier reply.
TEST_F(GatewayTest, AReplyThatDoesNotFitEndsTheExchangeAndTheLinkIsRestored) {
    const struct {
        sim::GatewayFault fault;
        bool setParam;  // the faulty exchange: SetParam(3), else GetParam
        bool timesOut;  // 3 allowed beside 20
    } cases[] = {
        {sim::GatewayFault::ShortReply, false, true},
        {sim::GatewayFault::CloseMidReply, false, false},
        {sim::GatewayFault::LateReply, false, true},
        {sim::GatewayFault::StrayByte, true, false},
    };
    GatewayTiming timing = ShortTiming();
    timing.requestMs = 3000;  // the next request waits for the link to be connected again
    for (const auto& c : cases) {
        gateway->fault = sim::GatewayFault::None;
        uint8_t index = 0;
        ASSERT_EQ(Open("127.0.0.1 1 0", &index, timing), HART_OK);
        ASSERT_EQ(viDUDU_SetParam(index, 5), HART_OK);
        const int connections = gateway->channelConnections.load();
        gateway->fault = c.fault;
        uint8_t retries = 0xEE;
        const HartDrvStatus first = c.setParam ? viDUDU_SetParam(index, 3) : viDUDU_GetParam(index, &retries);
        EXPECT_TRUE(first == HART_NETWORK_ERROR || (c.timesOut && first == HART_DRIVER_ERROR))
            << int(c.fault) << ": " << int(first);
        gateway->fault = sim::GatewayFault::None;
        retries = 0xEE;
        EXPECT_EQ(viDUDU_GetParam(index, &retries), HART_OK) << int(c.fault);
        EXPECT_EQ(retries, c.setParam ? 3 : 5) << int(c.fault);
        uint32_t current = 0;
        EXPECT_EQ(viDUDU_GetLoopCurrent(index, &current), HART_OK) << int(c.fault);
        EXPECT_EQ(current, gateway->loopCurrent.load()) << int(c.fault);
        EXPECT_GT(gateway->channelConnections.load(), connections) << int(c.fault);
        EXPECT_EQ(viDUDU_CloseDevice(index), HART_OK);
    }
}

// A gateway that drops the connection: the channel connects again, with its
// master mode, and carries requests and polls as before. Answers still queued
// in the gateway go with the old connection: the next request takes its own.
TEST_F(GatewayTest, AGatewayThatDropsTheConnectionIsConnectedAgain) {
    struct Case {
        sim::GatewayFault fault;
        bool frameSentBefore;
    };
    for (const Case c : {Case{sim::GatewayFault::DieOnPoll, false}, Case{sim::GatewayFault::LoseAnswers, true}}) {
        SCOPED_TRACE(c.frameSentBefore ? "answers lost" : "idle link");
        uint8_t index = 0;
        GatewayTiming timing = ShortTiming();
        timing.requestMs = 10000;
        ASSERT_EQ(Open("127.0.0.1 1 0", &index, timing), HART_OK);
        const int connections = gateway->channelConnections.load();
        gateway->diedOnPoll.reset();
        gateway->fault = c.fault;
        if (c.frameSentBefore) {
            const uint8_t frame[] = {0x02, 0x80, 0x00, 0x00, 0x82};  // command 0 to address 0
            ASSERT_EQ(viDUDU_Send(index, 5, sizeof frame, frame), HART_OK);
        }
        ASSERT_TRUE(gateway->diedOnPoll.wait(5000));
        gateway->fault = sim::GatewayFault::None;
        uint8_t retries = 0;
        EXPECT_EQ(viDUDU_GetParam(index, &retries), HART_OK);  // on the new connection
        uint8_t reply[300] = {};
        HartConnHandle handle = 0;
        EXPECT_EQ(Connect(index, 0, reply, &handle), HART_OK);  // sent, and the answer polled
        EXPECT_EQ(reply[14], 0x01);
        EXPECT_GT(gateway->channelConnections.load(), connections);
        EXPECT_EQ(viDUDU_CloseDevice(index), HART_OK);
    }
}

// A link that cannot be connected again within the open's limits is reported
// as the modem lost: to the message handler, to Receive and to every request.
TEST_F(GatewayTest, ALinkThatCannotBeRestoredIsReportedAsLost) {
    uint8_t index = 0;
    ASSERT_EQ(Open("127.0.0.1 1 0", &index), HART_OK);
    win::Event posted(false, false);
    ASSERT_EQ(viDUDU_StartMessageHandler(index, [](uint8_t, void* u) { SetEvent(static_cast<HANDLE>(u)); },
                                         posted.get()),
              HART_OK);
    gateway->diedOnPoll.reset();
    gateway->fault = sim::GatewayFault::DieOnPollThenRefuse;
    ASSERT_TRUE(gateway->diedOnPoll.wait(5000));
    HartDrvStatus r = HART_OK;
    for (int i = 0; i < 50 && r != HART_DEVICE_REMOVED; ++i) {
        uint8_t kind = 0, length = 0, data[HART_RX_DATA_MAX] = {};
        r = viDUDU_Receive(index, &kind, &length, data);
        if (r == HART_RECEIVE_EMPTY && !posted.wait(10000)) break;
    }
    gateway->fault = sim::GatewayFault::None;
    EXPECT_EQ(r, HART_DEVICE_REMOVED);
    uint8_t retries = 0;
    EXPECT_EQ(viDUDU_GetParam(index, &retries), HART_DEVICE_REMOVED);
    const uint8_t frame[] = {0x02, 0x80, 0x00, 0x00, 0x82};
    EXPECT_EQ(viDUDU_Send(index, 5, sizeof frame, frame), HART_DEVICE_REMOVED);
    EXPECT_EQ(viDUDU_StopMessageHandler(index), HART_OK);
    EXPECT_EQ(viDUDU_StartMessageHandler(index, [](uint8_t, void*) {}, nullptr), HART_DEVICE_REMOVED);
    EXPECT_EQ(viDUDU_CloseDevice(index), HART_OK);
}

// The gateway drops the link and leaves the first new connection silent:
// that attempt gives up at its own limit and the next one reaches the
// gateway, within the window, so that the waiting request goes through.
TEST_F(GatewayTest, ASilentConnectionAfterADropIsFollowedByAnotherAttempt) {
    GatewayTiming timing = ShortTiming();
    timing.connectMs = 6000;
    timing.attemptMs = 1500;
    timing.requestMs = 8000;
    uint8_t index = 0;
    ASSERT_EQ(Open("127.0.0.1 1 0", &index, timing), HART_OK);
    const int connections = gateway->channelConnections.load();
    const int silent = gateway->connectionsLeftSilent.load();
    gateway->silentConnections = 1;
    gateway->diedOnPoll.reset();
    gateway->fault = sim::GatewayFault::DieOnPoll;
    ASSERT_TRUE(gateway->diedOnPoll.wait(5000));
    gateway->fault = sim::GatewayFault::None;
    uint8_t retries = 0;
    EXPECT_EQ(viDUDU_GetParam(index, &retries), HART_OK);
    EXPECT_EQ(gateway->connectionsLeftSilent.load(), silent + 1);
    EXPECT_GT(gateway->channelConnections.load(), connections);
    uint8_t reply[300] = {};
    HartConnHandle handle = 0;
    EXPECT_EQ(Connect(index, 0, reply, &handle), HART_OK);  // polled on the new connection
    gateway->silentConnections = 0;
}

// Callers queued while the link is being rebuilt: each call ends within its
// own limit, counted from the call, not from the end of the calls before.
TEST_F(GatewayTest, CallersQueuedDuringARebuildKeepTheirOwnLimit) {
    GatewayTiming timing = ShortTiming();
    timing.connectMs = 8000;
    timing.attemptMs = 1500;
    timing.requestMs = 800;
    uint8_t index = 0;
    ASSERT_EQ(Open("127.0.0.1 1 0", &index, timing), HART_OK);
    gateway->silentConnections = 1000;  // the rebuild does not end while the callers wait
    gateway->diedOnPoll.reset();
    gateway->fault = sim::GatewayFault::DieOnPoll;
    ASSERT_TRUE(gateway->diedOnPoll.wait(5000));
    gateway->fault = sim::GatewayFault::None;
    constexpr int kCallers = 5;
    struct Call {
        win::Thread thread;
        HartDrvStatus result = 0xFF;
        ULONGLONG tookMs = 0;
    } calls[kCallers];
    for (Call& c : calls)
        ASSERT_TRUE(c.thread.start([&c, index] {
            const ULONGLONG start = GetTickCount64();
            uint8_t retries = 0;
            c.result = viDUDU_GetParam(index, &retries);
            c.tookMs = GetTickCount64() - start;
        }));
    for (Call& c : calls) c.thread.join(INFINITE);
    gateway->silentConnections = 0;
    for (const Call& c : calls) {
        EXPECT_TRUE(c.result == HART_DRIVER_ERROR || c.result == HART_NETWORK_ERROR) << int(c.result);
        EXPECT_LT(c.tookMs, 2u * timing.requestMs) << "a call's limit counts from the call";
    }
    // The rebuild goes on and the link comes back.
    HartDrvStatus r = HART_DRIVER_ERROR;
    for (int i = 0; i < 10 && r != HART_OK; ++i) {
        uint8_t retries = 0;
        r = viDUDU_GetParam(index, &retries);
    }
    EXPECT_EQ(r, HART_OK);
}

// A gateway that takes long over every answer: a request waiting for the
// channel's own poll in flight keeps its whole limit for its own reply, and
// the link is not rebuilt.
TEST_F(GatewayTest, ARequestDoesNotLoseItsTimeToAPollInFlight) {
    GatewayTiming timing = ShortTiming();
    timing.requestMs = 1000;
    uint8_t index = 0;
    ASSERT_EQ(Open("127.0.0.1 1 1", &index, timing), HART_OK);
    const int connections = gateway->channelConnections.load();
    gateway->answerDelayMs = 600;  // a poll and a reply take longer than a request's limit
    gateway->fault = sim::GatewayFault::SlowAnswers;
    EXPECT_EQ(viDUDU_SetParam(index, 4), HART_OK);
    // Made while the poll that followed the last request is under way.
    uint8_t read = 0;
    EXPECT_EQ(viDUDU_GetParam(index, &read), HART_OK);
    EXPECT_EQ(read, 4);
    gateway->fault = sim::GatewayFault::None;
    EXPECT_EQ(gateway->channelConnections.load(), connections) << "the link was rebuilt";
}

// A gateway that keeps answering but stops reading: sends back up until they
// run out of their time, the link breaks, and closing ends in time.
TEST_F(GatewayTest, AGatewayThatStopsReadingEndsSendsAndClose) {
    uint8_t index = 0;
    ASSERT_EQ(Open("127.0.0.1 1 0", &index), HART_OK);
    gateway->fault = sim::GatewayFault::StopReading;
    HartDrvStatus last = HART_OK, closed = 0xFF;
    int sends = 0;
    testdeadline::FinishWithin(60000, "sending to and closing a gateway that stops reading", [&] {
        uint8_t frame[242] = {0x02, 0x80, 0x00, 0x00, 0x82};
        do {
            last = viDUDU_Send(index, 5, sizeof frame, frame);
        } while (last == HART_OK && ++sends < 400000);
        closed = viDUDU_CloseDevice(index);
    });
    gateway->fault = sim::GatewayFault::None;
    EXPECT_TRUE(last == HART_NETWORK_ERROR || last == HART_DRIVER_ERROR) << int(last) << " after " << sends;
    EXPECT_EQ(closed, HART_OK);
}

// Status bytes that are no result code of the library become 20.
TEST_F(GatewayTest, UndefinedGatewayStatusesBecome20) {
    uint8_t index = 0;
    ASSERT_EQ(Open("127.0.0.1 1 0", &index), HART_OK);
    win::Event posted(false, false);
    ASSERT_EQ(viDUDU_StartMessageHandler(index, [](uint8_t, void* u) { SetEvent(static_cast<HANDLE>(u)); },
                                         posted.get()),
              HART_OK);
    gateway->fault = sim::GatewayFault::UndefinedStatus;
    const uint8_t frame[] = {0x02, 0x80, 0x00, 0x00, 0x82};
    EXPECT_EQ(viDUDU_Send(index, 5, sizeof frame, frame), HART_NETWORK_ERROR);
    EXPECT_EQ(viDUDU_SetParam(index, 3), HART_NETWORK_ERROR);
    uint8_t retries = 0xEE;
    EXPECT_EQ(viDUDU_GetParam(index, &retries), HART_NETWORK_ERROR);
    EXPECT_EQ(retries, 0xEE);
    uint32_t current = 0;
    EXPECT_EQ(viDUDU_GetLoopCurrent(index, &current), HART_NETWORK_ERROR);
    // Polls deliver status entries; the burst frames queued before come first.
    HartDrvStatus r = HART_OK;
    for (int i = 0; i < 100 && (r == HART_OK || r == HART_RECEIVE_EMPTY); ++i) {
        if (r == HART_RECEIVE_EMPTY) {
            ASSERT_TRUE(posted.wait(5000));
        }
        uint8_t kind = 0, length = 0, data[HART_RX_DATA_MAX] = {};
        r = viDUDU_Receive(index, &kind, &length, data);
    }
    EXPECT_EQ(r, HART_NETWORK_ERROR);
    EXPECT_EQ(viDUDU_StopMessageHandler(index), HART_OK);
    EXPECT_EQ(Open("127.0.0.1 1 1"), HART_NETWORK_ERROR) << "the master mode refused with 153";
}

// The settings beside the configuration: broadcast address and handshake key.
class GatewaySettingsTest : public GatewayTest {
protected:
    void TearDown() override {
        GatewayTest::TearDown();
        regtest::DeleteKeyTree(kGatewaySettingsKey, true);
    }
    static void Write(const char* name, DWORD type, const void* data, DWORD size) {
        ASSERT_TRUE(regtest::SetValue(kGatewaySettingsKey, name, type, data, size, true));
    }
};

TEST_F(GatewaySettingsTest, DescriptorOpensThroughTheSettings) {
    Write("IdentBroadcast", REG_SZ, "127.255.255.255", 16);
    const GatewaySettings s = GatewaySettings::Read();
    EXPECT_EQ(s.broadcast, "127.255.255.255");
    EXPECT_EQ(s.key.factor, gw::kDefaultHandshakeKey.factor);

    uint8_t index = 0;
    ASSERT_EQ(viDUDU_DynamicInit("qxNet Kelo: 1A2B Module1 Channel1", &index, 1), HART_OK);
    opened.push_back(index);
    uint8_t reply[300] = {};
    HartConnHandle handle = 0;
    EXPECT_EQ(Connect(index, 0, reply, &handle), HART_OK);
    EXPECT_EQ(viDUDU_DynamicInit("qxNet Kelo: 1A2B Module1 Channel1 ", &index, 1), HART_INVALID_PARAMETER);

    // Another key than the gateway's fails the handshake.
    const uint64_t factor = 3, addend = 4;
    Write("HandshakeFactor", REG_QWORD, &factor, 8);
    Write("HandshakeAddend", REG_QWORD, &addend, 8);
    EXPECT_EQ(GatewaySettings::Read().key.factor, 3u);
    EXPECT_EQ(viDUDU_DynamicInit("qxNet Kelo: 127.0.0.1 Module1 Channel1", &index, 1), HART_NETWORK_ERROR);
    // A value of the wrong size is not used.
    Write("HandshakeAddend", REG_QWORD, &addend, 4);
    EXPECT_EQ(GatewaySettings::Read().key.factor, gw::kDefaultHandshakeKey.factor);
}

}  // namespace
