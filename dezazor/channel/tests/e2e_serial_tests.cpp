// The channel end to end through the real modemlink.dll: a stick modem
// configured in the registry, its port joined by a pty pair to the serial
// line simulator, which plays the field devices at 1200 baud.
#include <gtest/gtest.h>

#include <chrono>
#include <memory>

#include "../../../sim/serial/drimvale_modem_sim.h"
#include "hart_channel_protocol.h"
#include "stick_line_fixture.h"

using namespace channeltest;

namespace {

com::Bstr B(const std::wstring& s) { return com::Bstr(std::wstring_view(s)); }

std::wstring Hex(const std::vector<uint8_t>& bytes) { return hartch::HexText(bytes.data(), bytes.size()); }

// The IEEE 754 bytes with the highest first, as HART sends them: 12.0f is 0x41400000 and becomes
// 41 40 00 00. memcpy reads the bits without breaking the aliasing rules.
std::vector<uint8_t> Float(float f) {
    uint32_t v;
    std::memcpy(&v, &f, 4);
    return {uint8_t(v >> 24), uint8_t(v >> 16), uint8_t(v >> 8), uint8_t(v)};
}

}  // namespace

// Runs the channel over a loop of two devices, at polling addresses 0 and 1. Unlike a scan test,
// the channel is already open when the test body starts. The two differ in device id and primary
// value, so an answer from the wrong one is noticed.
class SerialChannelTest : public StickLineTest {
protected:
    void SetUp() override {
        sim::FieldDeviceConfig first;
        first.deviceId = {0x00, 0x00, 0x01};
        loop.Add(first);
        sim::FieldDeviceConfig second;
        second.pollAddress = 1;
        second.deviceId = {0x00, 0x00, 0x02};
        second.primaryValue = 7.25f;
        loop.Add(second);
        StartLine(3);
        // An ASSERT that fails in StartLine does not end SetUp, so the core may be missing here.
        if (HasFatalFailure()) return;
        ASSERT_EQ(core->InitChannel(), S_OK) << "the real modemlink.dll beside the program";
    }

    // Returns the whole answer, from which the caller takes the communicationReference that later
    // requests need.
    std::wstring Connect(const std::shared_ptr<TestTarget>& target, int address) {
        return ConnectAndWait(*core, target, address);
    }
    std::wstring Transact(const std::shared_ptr<TestTarget>& target, const std::wstring& document) {
        return TransactAndWait(*core, *target, document);
    }
    void Disconnect(const std::shared_ptr<TestTarget>& target, const std::wstring& reference) {
        // An empty text means that no answer to the disconnect came.
        ASSERT_FALSE(DisconnectAndWait(*core, *target, reference).empty());
    }
};

TEST_F(SerialChannelTest, ConnectAndCommands013MatchTheDevice) {
    auto target = std::make_shared<TestTarget>();
    for (int address : {0, 1}) {
        // The address doubles as the index because the devices were added in the order of their
        // addresses.
        const sim::FieldDeviceConfig& cfg = loop.devices()[static_cast<std::size_t>(address)].config();
        const std::wstring connect = Connect(target, address);
        ASSERT_EQ(Attribute(connect, L"manufacturerId"), std::to_wstring(cfg.manufacturerId)) << connect;
        EXPECT_EQ(Attribute(connect, L"deviceTypeId"), std::to_wstring(cfg.deviceType));
        EXPECT_EQ(Attribute(connect, L"address3"), std::to_wstring(cfg.deviceId[2]));
        EXPECT_EQ(Attribute(connect, L"shortAddress"), std::to_wstring(address));
        const std::wstring reference = Attribute(connect, L"communicationReference");

        const std::wstring c0 = Transact(target, ExchangeDocument(reference, 0));
        // The twelve bytes of a command 0 answer: 254, manufacturer, device type, preambles
        // wanted, then universal revision 5, device revision 1 and software revision 1. The 8 is
        // hardware revision 1 in the upper five bits with signalling code 0, and the flags and
        // three id bytes follow.
        const std::vector<uint8_t> identity{254, cfg.manufacturerId, cfg.deviceType, cfg.requestPreambles, 5, 1, 1, 8,
                                            0, cfg.deviceId[0], cfg.deviceId[1], cfg.deviceId[2]};
        EXPECT_EQ(Attribute(c0, L"byteArray"), Hex(identity)) << c0;
        EXPECT_EQ(Attribute(c0, L"deviceStatus"), L"0");

        // Command 1 answers with the unit code followed by the four bytes of the value, five bytes
        // in all.
        std::vector<uint8_t> pv{cfg.unitCode};
        for (uint8_t b : Float(cfg.primaryValue)) pv.push_back(b);
        EXPECT_EQ(Attribute(Transact(target, ExchangeDocument(reference, 1)), L"byteArray"), Hex(pv));

        // Command 3 puts the loop current, 12 mA here, in front of the same unit and value, which
        // makes nine bytes.
        std::vector<uint8_t> c3 = Float(12.0f);
        for (uint8_t b : pv) c3.push_back(b);
        const std::wstring doc3 = Transact(target, ExchangeDocument(reference, 3));
        EXPECT_EQ(Attribute(doc3, L"byteArray"), Hex(c3));
        EXPECT_NE(doc3.find(L"<CommandResponse value=\"0\" />"), std::wstring::npos);
        // The target is used again for the next address, so its connection is closed first.
        Disconnect(target, reference);
    }
    // Every request went out as the channel built it, with the device's preambles.
    const auto requests = line->Requests();
    // Two devices with four requests each: the command 0 of the connect, then commands 0, 1 and 3.
    // A repeated request may add to the eight.
    ASSERT_GE(requests.size(), 8u);
    EXPECT_EQ(requests[0].frame, hartch::ShortCommand0(true, 0));
    // Once the connect has read the device's identity, requests use the long frame, even for
    // command 0.
    EXPECT_EQ(requests[1].frame[0], 0x82);
    EXPECT_EQ(requests[1].preambles, 5);
}

TEST_F(SerialChannelTest, TwoSubscribersGetEveryBurstOnce) {
    ASSERT_EQ(core->OnChannelEvent(com::Variant(10006L), com::Variant(1L)), S_OK);
    auto a = std::make_shared<TestTarget>();
    auto b = std::make_shared<TestTarget>();
    a->fdt121 = b->fdt121 = true;
    // Both connect to the same device but get references of their own, so each burst has to be
    // delivered to both.
    const std::wstring ra = Attribute(Connect(a, 0), L"communicationReference");
    const std::wstring rb = Attribute(Connect(b, 0), L"communicationReference");
    ASSERT_FALSE(ra.empty());
    ASSERT_FALSE(rb.empty());
    sim::SimFieldDevice& device = loop.devices().front();
    // The device bursts once; both subscribe within the following seconds.
    line->Transmit({sim::SerialLineSim::Framed(device.BurstFrame(true))});
    const auto quiet = std::chrono::steady_clock::now() + std::chrono::seconds(10);
    while (!line->Idle() && std::chrono::steady_clock::now() < quiet) SwitchToThread();
    // A round trip behind the burst on the line: its event is handled before the subscriptions.
    ASSERT_FALSE(Transact(a, ExchangeDocument(ra, 1)).empty());
    const std::wstring sa = Transact(a, SimpleDocument(L"SubscribeRequest", ra));
    const std::wstring sb = Transact(b, SimpleDocument(L"SubscribeRequest", rb));
    // Neither has seen a burst since subscribing, so the flag comes from the one sent before.
    EXPECT_EQ(Attribute(sa, L"burstModeDetected"), L"1") << sa;
    EXPECT_EQ(Attribute(sb, L"burstModeDetected"), L"1") << sb;

    // Taken after the subscribe answers, so the bursts below are counted from here.
    const std::size_t na = a->Answers().size(), nb = b->Answers().size();
    // Bursts of the device and one of the other device, which nobody subscribed.
    line->Transmit({sim::SerialLineSim::Framed(device.BurstFrame(true)),
                    sim::SerialLineSim::Framed(loop.devices()[1].BurstFrame(true), 5, 30),
                    sim::SerialLineSim::Framed(device.BurstFrame(true), 5, 30),
                    sim::SerialLineSim::Framed(device.BurstFrame(true), 5, 30)});
    // Four frames are sent, but the one of the other device must not be delivered, which leaves
    // three.
    ASSERT_TRUE(a->WaitForAnswers(na + 3, 20000));
    ASSERT_TRUE(b->WaitForAnswers(nb + 3, 20000));
    ASSERT_TRUE(line->WaitRequests(line->Requests().size(), 100));
    // Once the line is quiet nothing more arrives.
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
    while (!line->Idle() && std::chrono::steady_clock::now() < deadline) SwitchToThread();
    const std::wstring settle = Transact(a, ExchangeDocument(ra, 1));  // a round trip after the bursts
    EXPECT_FALSE(settle.empty());
    std::vector<uint8_t> pv{device.config().unitCode};
    for (uint8_t x : Float(device.config().primaryValue)) pv.push_back(x);
    for (auto& target : {a, b}) {
        const auto answers = target->Answers();
        // The id is searched for in a pass of its own, as each burst checked below is compared
        // with it.
        std::wstring subscribeId;
        for (const Answer& answer : answers)
            if (answer.document.find(L"<SubscribeResponse") != std::wstring::npos) subscribeId = answer.invokeId;
        int bursts = 0;
        for (const Answer& answer : answers) {
            if (Attribute(answer.document, L"burstFrame") != L"1") continue;
            ++bursts;
            EXPECT_EQ(answer.invokeId, subscribeId) << "the subscription's invoke id";
            EXPECT_EQ(Attribute(answer.document, L"byteArray"), Hex(pv));
        }
        // Waiting for three would also pass with more. The exact count shows that no burst came
        // twice, that the other device's was left out and that the one before the subscription was
        // not delivered later.
        EXPECT_EQ(bursts, 3);
    }
}

TEST_F(SerialChannelTest, DevicePulledOffTheLoopGivesACommunicationError) {
    auto target = std::make_shared<TestTarget>();
    const std::wstring reference = Attribute(Connect(target, 0), L"communicationReference");
    ASSERT_FALSE(reference.empty());
    // The device falls silent only after the connect, so the failure hits an open connection.
    loop.devices().front().silent = true;
    const std::wstring doc = Transact(target, ExchangeDocument(reference, 1));
    EXPECT_EQ(Attribute(doc, L"communicationError"), L"timeout") << doc;
    EXPECT_EQ(Attribute(doc, L"tag"), L"qx VKT - HART Channel");
    EXPECT_EQ(Attribute(doc, L"descriptor"),
              L"error receiving HART response (timeout or no connection to device) (error 0x00000000)");
    // A connect to nobody answers noConnection and leaves no connection.
    const std::wstring none = Connect(target, 5);
    EXPECT_EQ(Attribute(none, L"communicationError"), L"noConnection");
    // The timeout did not close the first connection, and the refused connect added none.
    EXPECT_EQ(ConnectionCount(*core), 1u);
    // The device answers again before the connection is closed, so the cleanup does not run
    // against a silent one.
    loop.devices().front().silent = false;
    Disconnect(target, reference);
}

// The stick's line on a pty does not fail when its far end goes away, so the
// loss is shown with the Bluetooth modem on a COM port, whose link notices it.
class LostModemTest : public ::testing::Test {
protected:
    // The loop and the wire come before the modem, which is built on both, and the host before the
    // core. Members are destroyed in reverse order, so each user goes before what it uses.
    sim::SimLoop loop;
    serialtest::ComWire wire;
    std::unique_ptr<sim::DrimvaleModemSim> modem;
    std::unique_ptr<regtest::ScopedRegValue> value;
    TestHost host;
    std::unique_ptr<HartChannelCore> core;

    void SetUp() override {
        CoInitialize(nullptr);
        loop.Add({});
        sim::FieldDeviceConfig second;
        second.pollAddress = 1;
        second.deviceId = {0x00, 0x00, 0x02};
        loop.Add(second);
        // com52 is the simulator's end of the pair. The channel opens the other end, COM51, which
        // the registry value and modemId name.
        ASSERT_TRUE(wire.Open("\\\\.\\com52", 115200, NOPARITY));
        modem = std::make_unique<sim::DrimvaleModemSim>(wire, loop);
        modem->hartDelayMs = 50;
        modem->Start();
        // The value makes the port known as a modem and has to exist before InitChannel looks for
        // it. It is held as a member so that it lasts for the whole test.
        value = std::make_unique<regtest::ScopedRegValue>("SYSTEM\\CurrentControlSet\\Services\\viDUDUdevices\\9",
                                                           "HART-Drimvale", "COM51", false);
        ASSERT_TRUE(value->ok());
        host.settings.primaryMaster = 1;
        host.settings.retryCount = 3;
        host.settings.modemId = 51;
        core = std::make_unique<HartChannelCore>(host);
        ASSERT_EQ(core->InitializeSchemaCache(nullptr), S_OK);
        ASSERT_EQ(core->InitChannel(), S_OK);
    }
    void TearDown() override {
        // TearDown also runs when SetUp stopped at a failed ASSERT, so the core and the modem may
        // not exist yet.
        if (core) {
            VARIANT_BOOL ok;
            core->PrepareToRelease(&ok);
        }
        // The core goes first, while the modem and the registry value it works with are still
        // there.
        core.reset();
        if (modem) modem->Stop();
        value.reset();
        CoUninitialize();
    }
    // Returns only the communicationReference, not the whole answer as in SerialChannelTest.
    std::wstring Connect(const std::shared_ptr<TestTarget>& target, int address) {
        return Attribute(ConnectAndWait(*core, target, address), L"communicationReference");
    }
};

TEST_F(LostModemTest, AbortsEveryConnection) {
    auto a = std::make_shared<TestTarget>();
    auto b = std::make_shared<TestTarget>();
    const std::wstring ra = Connect(a, 0);
    const std::wstring rb = Connect(b, 1);
    // A GUID without braces has 32 digits and 4 hyphens. A failed connect would not give a text of
    // this length.
    ASSERT_EQ(ra.size(), 36u);
    ASSERT_EQ(rb.size(), 36u);
    EXPECT_TRUE(modem->Requests().size() > 0);
    ASSERT_TRUE(serialtest::KillPair("com51"));
    // The library notices the lost port at a request after the pair is gone.
    bool lost = false;
    for (int attempt = 0; attempt < 10 && !lost; ++attempt) {
        VARIANT_BOOL sent = VARIANT_FALSE;
        // A refused request ends the attempts, since the channel may have noticed the loss
        // already.
        if (core->TransactionRequest(B(NewInvokeId()), B(ExchangeDocument(ra, 1)), &sent) != S_OK) break;
        lost = host.WaitFor(L"Trace Driver error during communication.", 5000);
    }
    // The loop can end on a refused request before the trace was seen, so it gets one more wait.
    lost = lost || host.WaitFor(L"Trace Driver error during communication.", 5000);
    ASSERT_TRUE(lost) << "channel event 1037";
    // The second connection sent nothing after its connect, so its abort is the second answer. It
    // shows that the loss reaches connections that were idle.
    ASSERT_TRUE(b->WaitForAnswers(2, 5000));
    const auto answersA = a->Answers();
    ASSERT_GE(answersA.size(), 2u);
    // The attempts above may have added answers, so the abort is looked for at the end and not at
    // a fixed index.
    EXPECT_EQ(answersA.back().method, L"OnAbort");
    // An abort belongs to no request and carries the connection's reference in place of an invoke
    // id.
    EXPECT_EQ(answersA.back().invokeId, ra);
    EXPECT_EQ(b->Answers()[1].method, L"OnAbort");
    EXPECT_EQ(b->Answers()[1].invokeId, rb);
    EXPECT_EQ(core->channelState(), kChannelAborted);
    // The removals were queued on the worker before the trace.
    ASSERT_TRUE(WorkerBarrier(*core, host));
    EXPECT_EQ(ConnectionCount(*core), 0u);
    VARIANT_BOOL ok = VARIANT_TRUE;
    // The reference was removed with its connection, so using it again is refused at once and not
    // answered with an error document.
    EXPECT_EQ(core->TransactionRequest(B(NewInvokeId()), B(ExchangeDocument(ra, 1)), &ok), S_FALSE);
}
