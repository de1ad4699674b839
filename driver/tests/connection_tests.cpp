// The connection layer end to end: exports → modem → simulated loop → entries.
#include <gtest/gtest.h>

#include <cstring>
#include <functional>
#include <string>

#include "../../testsupport/sim_modem_fixture.h"
#include "../device/protocol/hart_frame.h"

namespace {

// Runs the exported connection calls against a simulated modem and loop from the base fixture. A
// test starts a request with the shared event, waits for it, then collects the result into the
// shared reply buffer; the helpers wrap these steps, and tests that look at the pending state
// spell them out. Entries that no request takes end up in the receive ring, which several tests
// read to show where an answer went. The modem's delay, rewrite hook and last frame let tests hold
// back, falsify and inspect the traffic.
class ConnectionTest : public SimModemTest {
protected:
    // Serves one request after another and is never reset by the tests, so a wait has to use up
    // the signal; a leftover one would end the next wait before its answer is in.
    win::Event done{false, false};
    // Byte 0 counts the bytes that follow, bytes 1 and 2 are the device's status, and data starts
    // at byte 3.
    uint8_t reply[256] = {};

    void SetUp() override {
        SimModemTest::SetUp();
        loop.Add({.pollAddress = 0, .deviceId = {0, 0, 1}, .tag = "ABCDEFGH", .longTag = "BOILER FEED PUMP"});
    }
    // Takes the status of a request already made. A refused request returns at once, since no
    // signal will follow it; a wait that times out is recorded as a failure and the result is
    // still read.
    HartDrvStatus Connected(HartDrvStatus request, HartConnHandle* h) {
        if (request != HART_OK) return request;
        EXPECT_TRUE(done.wait(5000));
        return viDUDU_ConnectResult(index, h, reply);
    }
    HartDrvStatus ConnectTo(uint8_t address, HartConnHandle* h) {
        return Connected(viDUDU_ConnectRequest(index, address, done.get()), h);
    }
    // When data is given, its first byte is the count of the bytes behind it, so {1, 5} sends the
    // single byte 5.
    HartDrvStatus Command(HartConnHandle h, uint8_t command, const uint8_t* data = nullptr) {
        const HartDrvStatus r = viDUDU_CommandRequest(h, command, data, done.get());
        if (r != HART_OK) return r;
        EXPECT_TRUE(done.wait(5000));
        return viDUDU_CommandResponse(h, reply);
    }
};

}  // namespace

TEST_F(ConnectionTest, ConnectByAddressAndRunCommands) {
    // The delay keeps the request pending long enough for the next two calls to meet it in that
    // state.
    modem->answerDelayMs = 200;
    ASSERT_EQ(viDUDU_ConnectRequest(index, 0, done.get()), HART_OK);
    HartConnHandle h = 0;
    EXPECT_EQ(viDUDU_ConnectResult(index, &h, reply), HART_RESPONSE_PENDING);
    EXPECT_EQ(viDUDU_ConnectRequest(index, 0, done.get()), HART_WRONG_STATE) << "one request at a time";
    ASSERT_TRUE(done.wait(5000));
    ASSERT_EQ(viDUDU_ConnectResult(index, &h, reply), HART_OK);
    // With index 0 this is 0x1003F.
    EXPECT_EQ(h, 0x10000u | uint32_t(index) << 8 | 63u) << "first device takes slot 63";
    // Two status bytes and 12 data bytes make 14; the first data byte, 254, is at reply[3].
    EXPECT_EQ(reply[0], 14) << "status bytes and command 0 data";
    EXPECT_EQ(reply[3], 254);
    EXPECT_EQ(viDUDU_ConnectResult(index, &h, reply), HART_WRONG_STATE) << "collected";

    modem->answerDelayMs = 200;
    ASSERT_EQ(viDUDU_CommandRequest(h, 1, nullptr, done.get()), HART_OK);
    EXPECT_EQ(viDUDU_CommandResponse(h, reply), HART_RESPONSE_PENDING);
    ASSERT_TRUE(done.wait(5000));
    ASSERT_EQ(viDUDU_CommandResponse(h, reply), HART_OK);
    EXPECT_EQ(reply[0], 7) << "status, unit, float";
    modem->answerDelayMs = 0;

    // The command frame goes to the device's long address as primary master.
    ASSERT_TRUE(modem->Drain());
    const auto la = loop.devices()[0].LongAddress();
    // The shortest long frame: delimiter, five address bytes, command, byte count and check byte
    // make 9.
    ASSERT_GE(modem->lastFrame.size(), 9u);
    EXPECT_EQ(modem->lastFrame[0], 0x82);
    // The top bit of the first address byte marks the primary master, so it is added to the
    // device's address before comparing.
    EXPECT_EQ(modem->lastFrame[1], 0x80 | la[0]);
    EXPECT_EQ(0, std::memcmp(&modem->lastFrame[2], &la[1], 4));

    // The array really holds the 247 bytes its count announces, so the refusal is for the length
    // alone.
    uint8_t big[248] = {247};
    EXPECT_EQ(viDUDU_CommandRequest(h, 1, big, done.get()), HART_INVALID_PARAMETER);
    const uint8_t data[] = {1, 5};
    EXPECT_EQ(Command(h, 6, data), HART_OK) << "command with data";
    EXPECT_EQ(reply[3], 5);
    EXPECT_EQ(Command(h, 99), HART_OK) << "unknown command answered with a response code";
    // HART_OK says that an answer arrived; the device's own refusal, 64 for a command it does not
    // implement, is in the first status byte.
    EXPECT_EQ(reply[1], 64);

    loop.devices()[0].commErrorAnswers = 1;
    EXPECT_EQ(Command(h, 3), HART_OK) << "communication-error answer accepted for any command";
    EXPECT_EQ(reply[0], 2);
    // The top bit of the first status byte marks a communication error. Such an answer has no
    // data, hence the count of 2.
    EXPECT_EQ(reply[1], 0x82);
}

// Address 64 is refused by the request itself, so there is no event to wait for. Address 5 is
// valid but unoccupied, which shows only in the result. The handle outlives a silent spell of its
// device and works again without a new connect.
TEST_F(ConnectionTest, SilentDeviceGivesNoResponseAndLayerStaysUsable) {
    EXPECT_EQ(viDUDU_ConnectRequest(index, 64, done.get()), HART_INVALID_PARAMETER);
    HartConnHandle h = 0;
    EXPECT_EQ(ConnectTo(5, &h), HART_NO_RESPONSE);
    ASSERT_EQ(ConnectTo(0, &h), HART_OK);
    modem->WithLoop([](sim::SimLoop& l) { l.devices()[0].silent = true; });
    EXPECT_EQ(Command(h, 1), HART_NO_RESPONSE);
    modem->WithLoop([](sim::SimLoop& l) { l.devices()[0].silent = false; });
    EXPECT_EQ(Command(h, 1), HART_OK);
}

// Eight characters that fit the packed set go out as command 11, packed at 6 bits each: 8 x 6 = 48
// bits, or 6 bytes. Lower case, another length or the force option leads to command 21 with 32
// bytes. The forced "ABCDEFGH" gets no answer because the device's long tag is a different text.
TEST_F(ConnectionTest, TagChoosesCommand11Or21) {
    struct Case {
        const char* tag;
        uint8_t forceLong;
        uint8_t command;
        uint8_t byteCount;
        HartDrvStatus result;
    } cases[] = {
        {"ABCDEFGH", 0, 11, 6, HART_OK},
        {"abcdefgh", 0, 21, 32, HART_NO_RESPONSE},
        {"ABCDEFG", 0, 21, 32, HART_NO_RESPONSE},
        {"ABCDEFGHI", 0, 21, 32, HART_NO_RESPONSE},
        {"ABCDEFGH", 1, 21, 32, HART_NO_RESPONSE},
        {"BOILER FEED PUMP", 0, 21, 32, HART_OK},
        {"ABC\xC1\xC2\xC3GH", 0, 11, 6, HART_NO_RESPONSE},
    };
    // No retries, so the five cases that nobody answers end sooner.
    modem->SetParam(0);
    for (const Case& c : cases) {
        ASSERT_EQ(viDUDU_DeviceOption(index, HART_OPTION_FORCE_LONG_TAG, &c.forceLong), HART_OK);
        HartConnHandle h = 0;
        EXPECT_EQ(Connected(viDUDU_ConnectRequestTag(index, c.tag, done.get()), &h), c.result) << c.tag;
        ASSERT_TRUE(modem->Drain());
        auto f = hart::ParseFrame(modem->lastFrame);
        ASSERT_TRUE(f) << c.tag;
        EXPECT_EQ(modem->lastFrame[0], 0x82) << c.tag;
        // The primary master bit with no other address bit set: a tag request is broadcast, since
        // the device's address is not yet known.
        EXPECT_EQ(modem->lastFrame[1], 0x80) << c.tag;
        EXPECT_EQ(f->command, c.command) << c.tag;
        EXPECT_EQ(f->data.size(), c.byteCount) << c.tag;
        if (c.result == HART_OK) {
            EXPECT_EQ(h & 0xFF, 63u) << "both tags reach the one device: " << c.tag;
        }
    }
    // One character more than the 32 that command 21 carries. This and the three tags below are
    // refused by the request itself.
    const std::string tooLong(33, 'A');
    EXPECT_EQ(viDUDU_ConnectRequestTag(index, tooLong.c_str(), done.get()), HART_INVALID_PARAMETER);
    EXPECT_EQ(viDUDU_ConnectRequestTag(index, "TAB\tTAG", done.get()), HART_INVALID_PARAMETER);
    EXPECT_EQ(viDUDU_ConnectRequestTag(index, "DEL\x7F", done.get()), HART_INVALID_PARAMETER);
    EXPECT_EQ(viDUDU_ConnectRequestTag(index, nullptr, done.get()), HART_INVALID_PARAMETER);
}

// Slots are handed out from 63 downwards. With the device from SetUp there are 64 devices at
// addresses 0 to 63, exactly one for each slot.
TEST_F(ConnectionTest, SlotsAreSharedPerDeviceAndRunOut) {
    for (uint8_t a = 1; a < 64; ++a)
        loop.Add({.pollAddress = a, .deviceId = {0, 1, a}, .tag = "", .longTag = ""});
    HartConnHandle first = 0, again = 0, second = 0;
    ASSERT_EQ(ConnectTo(0, &first), HART_OK);
    ASSERT_EQ(ConnectTo(0, &again), HART_OK);
    EXPECT_EQ(first, again) << "a device keeps its slot";
    ASSERT_EQ(ConnectTo(1, &second), HART_OK);
    EXPECT_EQ(second & 0xFF, 62u);
    for (uint8_t a = 2; a < 64; ++a) {
        HartConnHandle h = 0;
        ASSERT_EQ(ConnectTo(a, &h), HART_OK) << int(a);
    }
    // Refused although this device already holds slot 63: the check comes at the request, before
    // an answer can tell which device it is.
    EXPECT_EQ(viDUDU_ConnectRequest(index, 0, done.get()), HART_NO_FREE_SLOT);
    EXPECT_EQ(viDUDU_ConnectRequestTag(index, "ABCDEFGH", done.get()), HART_NO_FREE_SLOT);
    ASSERT_EQ(viDUDU_Disconnect(second), HART_OK);
    HartConnHandle h = 0;
    EXPECT_EQ(ConnectTo(1, &h), HART_OK) << "a freed slot is taken again";
}

// With option 0 the device's own wish counts, held between 5 and 20: 3 becomes 5, 25 becomes 20
// and 12 stays. A nonzero option wins over the device, so 12 with option 7 gives 7.
TEST_F(ConnectionTest, CommandPreamblesFromDeviceOrOption) {
    struct Case {
        uint8_t devicePreambles;
        uint8_t option;
        uint8_t expect;
    } cases[] = {{3, 0, 5}, {25, 0, 20}, {12, 0, 12}, {12, 7, 7}};
    for (const Case& c : cases) {
        // Set before connecting, because the device reports its wish in the answer to command 0.
        // Connecting again in each round picks up the new number.
        loop.devices()[0].config().requestPreambles = c.devicePreambles;
        ASSERT_EQ(viDUDU_DeviceOption(index, HART_OPTION_COMMAND_PREAMBLES, &c.option), HART_OK);
        HartConnHandle h = 0;
        ASSERT_EQ(ConnectTo(0, &h), HART_OK);
        ASSERT_EQ(Command(h, 1), HART_OK);
        ASSERT_TRUE(modem->Drain());
        EXPECT_EQ(modem->lastPreambles, c.expect) << int(c.devicePreambles) << "/" << int(c.option);
    }
}

TEST_F(ConnectionTest, DeviceOptions) {
    struct Case {
        uint16_t option;
        int value;  // -1: null pointer
        HartDrvStatus expect;
    } cases[] = {
        {HART_OPTION_RETRY_COUNT, 4, HART_OK},         {HART_OPTION_RETRY_COUNT, -1, HART_INVALID_PARAMETER},
        {HART_OPTION_COMMAND_PREAMBLES, 0, HART_OK},   {HART_OPTION_COMMAND_PREAMBLES, 4, HART_INVALID_PARAMETER},
        {HART_OPTION_COMMAND_PREAMBLES, 20, HART_OK},  {HART_OPTION_COMMAND_PREAMBLES, 21, HART_INVALID_PARAMETER},
        {HART_OPTION_CONNECT_PREAMBLES, 0, HART_INVALID_PARAMETER}, {HART_OPTION_CONNECT_PREAMBLES, 5, HART_OK},
        {HART_OPTION_FORCE_LONG_TAG, 9, HART_OK},      {HART_OPTION_FORCE_LONG_TAG, -1, HART_INVALID_PARAMETER},
        {0, 1, HART_UNKNOWN_OPTION},                    {5, -1, HART_UNKNOWN_OPTION},
    };
    for (const Case& c : cases) {
        // For -1 this becomes 255, but then a null pointer is passed and the value is not used.
        const uint8_t v = static_cast<uint8_t>(c.value);
        EXPECT_EQ(viDUDU_DeviceOption(index, c.option, c.value < 0 ? nullptr : &v), c.expect)
            << c.option << "/" << c.value;
    }
    uint8_t retries = 0;
    ASSERT_EQ(viDUDU_GetParam(index, &retries), HART_OK);
    // The first row's 4 is still in force, so the refused null pointer in the second row changed
    // nothing.
    EXPECT_EQ(retries, 4) << "option 1 is the transport's retry count";
    const uint8_t seven = 7;
    ASSERT_EQ(viDUDU_DeviceOption(index, HART_OPTION_CONNECT_PREAMBLES, &seven), HART_OK);
    HartConnHandle h = 0;
    ASSERT_EQ(ConnectTo(0, &h), HART_OK);
    // The last frame is the connect request itself, as no command has followed it.
    EXPECT_EQ(modem->lastPreambles, 7);
}

TEST_F(ConnectionTest, BurstMessagesByHandle) {
    HartConnHandle h = 0;
    ASSERT_EQ(ConnectTo(0, &h), HART_OK);
    uint8_t command = 0;
    // Nothing is stored yet, still the answer is not HART_RECEIVE_EMPTY: the null buffer is
    // checked first.
    EXPECT_EQ(viDUDU_GetBurstMessage(h, &command, nullptr), HART_INVALID_PARAMETER);
    EXPECT_EQ(viDUDU_GetBurstMessage(h, &command, reply), HART_RECEIVE_EMPTY);

    // Without a registered event the burst frame goes to the ring.
    modem->InjectBurst(loop.devices()[0].BurstFrame(false));
    ASSERT_TRUE(modem->Drain());
    uint8_t kind = 0, length = 0, rx[HART_RX_DATA_MAX];
    ASSERT_EQ(viDUDU_Receive(index, &kind, &length, rx), HART_OK);
    EXPECT_EQ(kind, HART_RX_UNSOLICITED);

    win::Event burst(false, false);
    ASSERT_EQ(viDUDU_RegisterBurstNotification(h, burst.get()), HART_OK);
    modem->InjectBurst(loop.devices()[0].BurstFrame(true));
    ASSERT_TRUE(burst.wait(5000));
    ASSERT_EQ(viDUDU_GetBurstMessage(h, &command, reply), HART_OK);
    EXPECT_EQ(command, 1);
    // Laid out like a command 1 reply: two status bytes, the unit and a four-byte float.
    EXPECT_EQ(reply[0], 7);
    EXPECT_EQ(viDUDU_GetBurstMessage(h, &command, reply), HART_RECEIVE_EMPTY) << "taken once";
    EXPECT_EQ(viDUDU_Receive(index, &kind, &length, rx), HART_RECEIVE_EMPTY) << "stored, not put in the ring";

    // A short burst frame is never stored.
    const uint8_t shortBurst[] = {0x01, 0x40, 0x01, 0x00, 0x40};
    // The address is the connected device's own and the check byte fits, 0x01 ^ 0x40 ^ 0x01 =
    // 0x40, yet the frame goes to the ring although an event is registered.
    modem->Inject(HartRxEntry::Frame(HART_RX_UNSOLICITED, shortBurst, sizeof shortBurst));
    ASSERT_TRUE(modem->Drain());
    EXPECT_EQ(viDUDU_Receive(index, &kind, &length, rx), HART_OK);

    // A stored burst is dropped when the event is registered again.
    modem->InjectBurst(loop.devices()[0].BurstFrame(true));
    ASSERT_TRUE(burst.wait(5000));
    ASSERT_EQ(viDUDU_RegisterBurstNotification(h, burst.get()), HART_OK);
    EXPECT_EQ(viDUDU_GetBurstMessage(h, &command, reply), HART_RECEIVE_EMPTY);
}

TEST_F(ConnectionTest, ErrorEntryCompletesPendingRequest) {
    HartConnHandle h = 0;
    ASSERT_EQ(ConnectTo(0, &h), HART_OK);
    // Long enough for the error entry below to arrive before the answer does.
    modem->answerDelayMs = 300;
    ASSERT_EQ(viDUDU_CommandRequest(h, 1, nullptr, done.get()), HART_OK);
    // A transport error arrives while the answer is still on its way; the
    // ring takes nothing, since the request consumes the entry.
    modem->DispatchRxEntry(HartRxEntry::Error(HART_DRIVER_ERROR));
    ASSERT_TRUE(done.wait(5000));
    // The error entry's code becomes the result of the command it ended.
    EXPECT_EQ(viDUDU_CommandResponse(h, reply), HART_DRIVER_ERROR);
    // The late answer finds no request pending and goes to the ring.
    ASSERT_TRUE(modem->Drain());
    uint8_t kind = 0, length = 0, rx[HART_RX_DATA_MAX];
    EXPECT_EQ(viDUDU_Receive(index, &kind, &length, rx), HART_OK);
    EXPECT_EQ(kind, HART_RX_REPLY);
    // The late reply was the one entry in the ring, so the error was not put there as well.
    EXPECT_EQ(viDUDU_Receive(index, &kind, &length, rx), HART_RECEIVE_EMPTY);
}

TEST_F(ConnectionTest, DisconnectedHandleIsInvalid) {
    HartConnHandle h = 0;
    ASSERT_EQ(ConnectTo(0, &h), HART_OK);
    modem->answerDelayMs = 300;
    ASSERT_EQ(viDUDU_CommandRequest(h, 1, nullptr, done.get()), HART_OK);
    // The refusal leaves the handle valid, so the pending answer can still be collected below.
    EXPECT_EQ(viDUDU_Disconnect(h), HART_WRONG_STATE) << "while a request is pending";
    ASSERT_TRUE(done.wait(5000));
    ASSERT_EQ(viDUDU_CommandResponse(h, reply), HART_OK);
    ASSERT_EQ(viDUDU_Disconnect(h), HART_OK);
    uint8_t command = 0;
    EXPECT_EQ(viDUDU_Disconnect(h), HART_BAD_CONNECTION_HANDLE);
    EXPECT_EQ(viDUDU_CommandRequest(h, 1, nullptr, done.get()), HART_BAD_CONNECTION_HANDLE);
    EXPECT_EQ(viDUDU_RegisterBurstNotification(h, nullptr), HART_BAD_CONNECTION_HANDLE);
    EXPECT_EQ(viDUDU_GetBurstMessage(h, &command, reply), HART_BAD_CONNECTION_HANDLE);
    // A command's result is kept with the modem, not the slot, so the dead handle goes unnoticed
    // while its modem is open, and there is nothing left to collect.
    EXPECT_EQ(viDUDU_CommandResponse(h, reply), HART_WRONG_STATE) << "looks at the modem only";
}

namespace {

// A peer that answers with another device's address or another command.
using Rewrite = std::function<void(std::vector<uint8_t>&)>;
void OtherShortAddress(std::vector<uint8_t>& a) {
    // The mask 0xC0 keeps the master and burst bits while the six address bits count up and wrap:
    // 0x80 becomes 0x81, and address 63 becomes 0. Long answers pass unchanged.
    if (a[0] == hart::kShortAnswer) a[1] = static_cast<uint8_t>((a[1] & 0xC0) | ((a[1] + 1) & 0x3F));
}
void OtherLongAddress(std::vector<uint8_t>& a) {
    // Byte 5 is the last of the five address bytes, so the device id {0, 0, 1} turns into {0, 0,
    // 0}.
    if (a[0] == hart::kLongAnswer) a[5] ^= 0x01;
}
void OtherCommand(std::vector<uint8_t>& a) {
    // The command follows the address: one delimiter and one address byte put it at 2, one
    // delimiter and five address bytes at 6.
    const std::size_t at = a[0] == hart::kShortAnswer ? 2 : 6;
    a[at] = static_cast<uint8_t>(a[at] + 1);
}

}  // namespace

// Whatever answers the request's frame ends the request: an answer that names
// another device or command completes it with 5 and is not put into the
// ring, and the layer takes new requests afterwards.
TEST_F(ConnectionTest, AnswersNamingAnotherDeviceOrCommandComplete) {
    HartConnHandle h = 0;
    ASSERT_EQ(ConnectTo(0, &h), HART_OK);
    struct Case {
        const char* what;
        Rewrite rewrite;
        std::function<HartDrvStatus()> request;
        // Chooses the call that collects the result: viDUDU_CommandResponse when true,
        // viDUDU_ConnectResult when false.
        bool command;
    } cases[] = {
        {"connect to 0 answered by address 1", OtherShortAddress, [&] { return viDUDU_ConnectRequest(index, 0, done.get()); }, false},
        {"connect answered with command 1", OtherCommand, [&] { return viDUDU_ConnectRequest(index, 0, done.get()); }, false},
        {"tag connect answered with command 12", OtherCommand, [&] { return viDUDU_ConnectRequestTag(index, "ABCDEFGH", done.get()); }, false},
        {"command answered by another device", OtherLongAddress, [&] { return viDUDU_CommandRequest(h, 1, nullptr, done.get()); }, true},
        {"command 1 answered as command 2", OtherCommand, [&] { return viDUDU_CommandRequest(h, 1, nullptr, done.get()); }, true},
    };
    for (const Case& c : cases) {
        // Has to be in place before the request goes out.
        modem->rewriteAnswer = c.rewrite;
        ASSERT_EQ(c.request(), HART_OK) << c.what;
        ASSERT_TRUE(done.wait(5000)) << c.what << ": the request ends";
        HartConnHandle got = 0;
        EXPECT_EQ(c.command ? viDUDU_CommandResponse(h, reply) : viDUDU_ConnectResult(index, &got, reply),
                  HART_WRONG_STATE)
            << c.what;
        ASSERT_TRUE(modem->Drain());
        EXPECT_EQ(hartio::Rx().Take(index), HART_RECEIVE_EMPTY) << c.what << ": nothing in the ring";

        // Removed first, or the connect and command below would get falsified answers too.
        modem->rewriteAnswer = nullptr;
        HartConnHandle again = 0;
        EXPECT_EQ(ConnectTo(0, &again), HART_OK) << c.what << ": connect afterwards";
        // The same handle shows that the false answer neither freed the device's slot nor gave it
        // a second one.
        EXPECT_EQ(again, h) << c.what;
        EXPECT_EQ(Command(h, 1), HART_OK) << c.what << ": command afterwards";
    }
    EXPECT_EQ(viDUDU_Disconnect(h), HART_OK);
}

// A raw send's answers, however late, are never taken by a later request:
// a silent address's no-answer entry and a device's reply go to the ring.
TEST_F(ConnectionTest, RawSendAnswersAreNotTakenByLaterRequests) {
    // Without retries the silent address yields its no-answer entry after a single try.
    ASSERT_EQ(viDUDU_SetParam(index, 0), HART_OK);
    struct Case {
        const char* what;
        uint8_t rawAddress;  // 5 is silent
        uint8_t kind;
    } cases[] = {
        {"no answer of a silent address", 5, HART_RX_NO_REPLY},
        {"reply of the connected device", 0, HART_RX_REPLY},
    };
    for (const Case& c : cases) {
        // Keeps the raw send's outcome outstanding when the connect request is made, which is when
        // the two could be mixed up.
        modem->answerDelayMs = 100;
        ASSERT_EQ(hartio::Send(index, hartio::Command0(c.rawAddress)), HART_OK) << c.what;
        HartConnHandle h = 0;
        EXPECT_EQ(ConnectTo(0, &h), HART_OK) << c.what;
        modem->answerDelayMs = 0;
        ASSERT_TRUE(modem->Drain());
        hartio::Rx rx;
        ASSERT_EQ(rx.Take(index), HART_OK) << c.what << ": the raw send's answer is in the ring";
        EXPECT_EQ(rx.kind, c.kind) << c.what;
        // One entry and no more: the connect's own answer went to its request and not into the
        // ring.
        EXPECT_EQ(rx.Take(index), HART_RECEIVE_EMPTY) << c.what;
    }
}
