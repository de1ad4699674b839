// The FDT communication service and the HART transactions over the
// stand-in modemlink.dll: connect, data exchange, disconnect, abort, the
// error documents, bursts, a lost modem and malformed requests.
#include <gtest/gtest.h>

#include <chrono>

#include "../../contract/DtmChannelContract.h"
#include "stub_fixture.h"
#include "../../../testsupport/handle_census.h"

using namespace channeltest;

namespace {

com::Bstr B(const std::wstring& s) { return com::Bstr(std::wstring_view(s)); }

}  // namespace

// Walks one connection through its whole life. Connect, exchange and disconnect are answered in
// that order, so answers 0, 1 and 2 belong to them.
TEST_F(StubChannelTest, ConnectExchangeDisconnectOnTheWorker) {
    ASSERT_EQ(core->InitChannel(), S_OK);
    auto target = std::make_shared<TestTarget>();
    const std::wstring reference = Connect(*target, target, 0);
    // A reference is a GUID text without braces: 32 hex digits and 4 hyphens make 36 characters.
    ASSERT_EQ(reference.size(), 36u);
    const Answer connect = target->Answers()[0];
    EXPECT_EQ(connect.method, L"OnConnectResponse");
    // A different thread id shows that the answer was not given from inside the ConnectRequest
    // call.
    EXPECT_NE(connect.thread, GetCurrentThreadId());
    EXPECT_EQ(Attribute(connect.document, L"manufacturerId"), L"38");
    EXPECT_EQ(Attribute(connect.document, L"deviceTypeId"), L"16");
    EXPECT_EQ(Attribute(connect.document, L"address3"), L"1");
    EXPECT_EQ(Attribute(connect.document, L"primaryMaster"), L"1");
    EXPECT_EQ(target->marshalled, 1);
    // Handle 255 and 5 preambles, then the frame: 02 opens a short frame, 80 is the primary master
    // bit with address 0, command 0 carries 0 data bytes, and 82 is the XOR of the bytes before it
    // (02 ^ 80).
    EXPECT_TRUE(stub.Logged("Send 255 5 02 80 00 00 82"));
    EXPECT_EQ(ConnectionCount(*core), 1u);
    // An uninitialised out-parameter (a text at an address where none lives) is written, not cleared.
    VARIANT uninitialised;
    // With this type and a wild pointer, a callee that ran VariantClear on its out-parameter would
    // try to free an address that holds no string.
    uninitialised.vt = VT_BSTR;
    uninitialised.bstrVal = reinterpret_cast<BSTR>(static_cast<uintptr_t>(0xDEADBEE0));
    ASSERT_EQ(core->GetConnectionCount(&uninitialised), S_OK);
    EXPECT_EQ(uninitialised.vt, VT_UI4);
    EXPECT_EQ(uninitialised.ulVal, 1u);
    ASSERT_EQ(core->ScannedDevices().size(), 1u);
    EXPECT_TRUE(core->ScannedDevices()[0].inUse);

    // Long frame with the device's preambles (7) and its answer's data.
    const std::wstring exchange = Transact(*target, ExchangeDocument(reference, 3, L"0102ab"));
    // 82 opens a long frame; A6 is manufacturer 38 (0x26) with the master bit 0x80; 10 is device
    // type 16; 00 00 01 is the device id; command 3 follows with byte count 3 and the data 01 02
    // AB. The XOR of these eleven bytes is 9D.
    EXPECT_TRUE(stub.Logged("Send 255 7 82 A6 10 00 00 01 03 03 01 02 AB 9D")) << stub.Journal();
    EXPECT_EQ(Attribute(exchange, L"byteArray"), L"0102AB");
    EXPECT_EQ(Attribute(exchange, L"commandNumber"), L"3");
    EXPECT_NE(exchange.find(L"<CommandResponse value=\"0\" />"), std::wstring::npos);
    EXPECT_EQ(target->marshalled, 2) << "each request hands the callback over (once done, it stays)";

    VARIANT_BOOL ok = VARIANT_FALSE;
    ASSERT_EQ(core->DisconnectRequest(B(NewInvokeId()), B(SimpleDocument(L"DisconnectRequest", reference)), &ok), S_OK);
    ASSERT_TRUE(target->WaitForAnswers(3, 10000));
    EXPECT_EQ(target->Answers()[2].method, L"OnDisconnectResponse");
    EXPECT_EQ(ConnectionCount(*core), 0u);
    EXPECT_EQ(host.Count(L"RaiseChangeCounter"), 2);
    EXPECT_EQ(host.Count(L"WriteDtmParameter 1004"), 1);
    // The release follows the answer on the other thread, so it has to be waited for too; a count
    // taken straight after the answer could be too early.
    EXPECT_TRUE(target->WaitForReleases(1, 10000)) << "the callback is let go after the last answer";
    ASSERT_EQ(core->PrepareToRelease(&ok), S_OK);
}

// The refusal has to leave the channel working: the disconnect further down is still served, and
// PrepareToRelease succeeds after it.
TEST_F(StubChannelTest, PrepareToReleaseRefusedWhileConnected) {
    auto target = std::make_shared<TestTarget>();
    const std::wstring reference = StartAndConnect(target);
    ASSERT_FALSE(reference.empty());
    // Preset to the opposite of the expected value, so that the check below proves the call wrote
    // it; other refusal tests do the same.
    VARIANT_BOOL ok = VARIANT_TRUE;
    EXPECT_EQ(core->PrepareToRelease(&ok), S_FALSE);
    EXPECT_EQ(ok, VARIANT_FALSE);
    EXPECT_TRUE(core->workerStarted());
    // Letter case does not matter in references.
    std::wstring upper = reference;
    for (auto& c : upper) c = static_cast<wchar_t>(towupper(c));
    ASSERT_EQ(core->DisconnectRequest(B(NewInvokeId()), B(SimpleDocument(L"DisconnectRequest", upper)), &ok), S_OK);
    ASSERT_TRUE(target->WaitForAnswers(2, 10000));
    EXPECT_EQ(core->PrepareToRelease(&ok), S_OK);
}

TEST_F(StubChannelTest, FailedConnectAnswersNoConnectionAndRetiresTheConnection) {
    ASSERT_EQ(core->InitChannel(), S_OK);
    stub.SetAnswerMode(2, 0);  // the modem reports no answer
    auto target = std::make_shared<TestTarget>();
    const std::size_t before = target->Answers().size();
    Connect(*target, target, 3);
    ASSERT_EQ(target->Answers().size(), before + 1);
    const std::wstring doc = target->Answers()[0].document;
    EXPECT_EQ(Attribute(doc, L"communicationError"), L"noConnection");
    EXPECT_EQ(Attribute(doc, L"tag"), L"qx VKT - HART Channel");
    EXPECT_EQ(ConnectionCount(*core), 0u);
    EXPECT_EQ(target->released, 1) << "its callback is dropped on the worker";
    EXPECT_EQ(host.Count(L"RaiseChangeCounter"), 1);
}

struct ExchangeErrorCase {
    const char* name;
    std::wstring bytes;
    int answerMode;
    int answerLength;
    // The test looks at whether this is null; the function that then gets the result is named by a
    // literal in the test body.
    const char* sendResult;  // nullptr: none
    int result;
    const wchar_t* kind;
    // Compared with the beginning of the descriptor, so an entry may leave off the error number at
    // the end.
    const wchar_t* descriptor;
};

class ExchangeErrors : public StubChannelTest, public ::testing::WithParamInterface<ExchangeErrorCase> {};

TEST_P(ExchangeErrors, GiveCommunicationErrorDocuments) {
    const ExchangeErrorCase& c = GetParam();
    auto target = std::make_shared<TestTarget>();
    const std::wstring reference = StartAndConnect(target);
    ASSERT_FALSE(reference.empty());
    stub.SetAnswerMode(c.answerMode, c.answerLength);
    if (c.sendResult) stub.SetResult("Send", c.result);
    const std::wstring doc = Transact(*target, ExchangeDocument(reference, 1, c.bytes));
    EXPECT_EQ(Attribute(doc, L"communicationError"), c.kind) << doc;
    EXPECT_EQ(Attribute(doc, L"descriptor").rfind(c.descriptor, 0), 0u) << doc;
}

// The two length cases differ in who refuses: 246 bytes (492 hex digits) fail with no Send result
// set, while 240 bytes get as far as the library, whose result 4 is turned into the same text. In
// odd_hex the text has an even length, and it is the G that is no hex digit. A busy library (7)
// and a short answer count as dtmSpecific, an error entry in place of an answer as timeout.
INSTANTIATE_TEST_SUITE_P(
    Cases, ExchangeErrors,
    ::testing::Values(
        ExchangeErrorCase{"odd_hex", L"0G", 1, 0, nullptr, 0, L"dtmSpecific", L"data array invalid (error 0x80004005)"},
        ExchangeErrorCase{"too_long", std::wstring(246 * 2, L'0'), 1, 0, nullptr, 0, L"dtmSpecific",
                          L"data array too long"},
        ExchangeErrorCase{"library_refuses_length", std::wstring(240 * 2, L'0'), 1, 0, "Send", 4,
                          L"dtmSpecific", L"data array too long"},
        ExchangeErrorCase{"send_busy", L"", 1, 0, "Send", 7, L"dtmSpecific", L"error sending HART command"},
        ExchangeErrorCase{"error_entry", L"", 2, 0, nullptr, 0, L"timeout",
                          L"error receiving HART response (timeout or no connection to device) (error 0x00000000)"},
        ExchangeErrorCase{"short_answer", L"", 4, 10, nullptr, 0, L"dtmSpecific",
                          L"HART response was too short (invalid telegram frame) (error 0x8000FFFF)"}),
    [](const auto& info) { return std::string(info.param.name); });

struct StrangerCase {
    const char* name;
    int mode;       // 5: the next address answers, 6: the answer names the next command
    bool connect;   // true: the connect gets the answer, else a data exchange
    bool longAddress;
};

class StrangeAnswers : public StubChannelTest, public ::testing::WithParamInterface<StrangerCase> {};

// An answer from another device or to another command fails its request.
TEST_P(StrangeAnswers, FailTheirRequest) {
    const StrangerCase& c = GetParam();
    ASSERT_EQ(core->InitChannel(), S_OK);
    auto target = std::make_shared<TestTarget>();
    if (c.connect) {
        stub.SetAnswerMode(c.mode, 0);
        std::wstring doc;
        // The long address comes with a short one; a request with the long address alone is
        // refused, as the malformed cases show.
        if (c.longAddress) {
            VARIANT_BOOL ok = VARIANT_FALSE;
            const HRESULT hr = core->ConnectRequest(
                target, B(NewInvokeId()), com::Bstr(kHartProtocol),
                B(fdtrequests::Head() +
                  L"<ConnectRequest fdt:tag=\"T\"><LongAddress manufacturerId=\"38\" deviceTypeId=\"16\" "
                  L"address1=\"0\" address2=\"0\" address3=\"1\"/><ShortAddress shortAddress=\"0\"/>"
                  L"</ConnectRequest></FDT>"),
                &ok);
            doc = AwaitAnswer(*target, 0, hr, ok, 20000);
        } else {
            doc = ConnectAndWait(*core, target, 0, 20000);
        }
        // The same strange answer has two outcomes: a connect fails as noConnection and leaves no
        // connection, an exchange fails as timeout and keeps its connection.
        EXPECT_EQ(Attribute(doc, L"communicationError"), L"noConnection") << doc;
        EXPECT_EQ(ConnectionCount(*core), 0u);
        return;
    }
    const std::wstring reference = Connect(*target, target, 0);
    ASSERT_FALSE(reference.empty());
    stub.SetAnswerMode(c.mode, 0);
    const std::wstring doc = Transact(*target, ExchangeDocument(reference, 1, L"0102"));
    EXPECT_EQ(Attribute(doc, L"communicationError"), L"timeout") << doc;
    // Nothing of the foreign answer may be handed on as the device's data.
    EXPECT_EQ(Attribute(doc, L"byteArray"), L"") << doc;
    // Its own device's answer is taken again.
    stub.SetAnswerMode(1, 0);
    EXPECT_EQ(Attribute(Transact(*target, ExchangeDocument(reference, 1, L"0102")), L"byteArray"), L"0102");
}

INSTANTIATE_TEST_SUITE_P(Cases, StrangeAnswers,
                         ::testing::Values(StrangerCase{"exchange_other_device", 5, false, false},
                                           StrangerCase{"exchange_other_command", 6, false, false},
                                           StrangerCase{"connect_other_address", 5, true, false},
                                           StrangerCase{"connect_other_command", 6, true, false},
                                           StrangerCase{"long_connect_other_device", 5, true, true},
                                           StrangerCase{"long_connect_other_command", 6, true, true}),
                         [](const auto& info) { return std::string(info.param.name); });

namespace {
// Holds the worker until released, so that requests queue behind it.
struct HoldWorker : HartChannelCore::WorkItem {
    // The events are shared because PostWork takes the item over: the test keeps its own
    // references and can use them even after the core has destroyed the item.
    std::shared_ptr<win::Event> running = std::make_shared<win::Event>(true, false);
    std::shared_ptr<win::Event> release = std::make_shared<win::Event>(true, false);
    void Run() override {
        running->set();
        // The 20 s limit lets the worker go on by itself when a test stops at a failed ASSERT
        // before setting the event.
        release->wait(20000);
    }
};
}  // namespace

// Requests queued for a connection that an earlier request closed are each
// answered once, and send nothing.
TEST_F(StubChannelTest, EveryAcceptedRequestOfAClosedConnectionIsAnswered) {
    auto target = std::make_shared<TestTarget>();
    const std::wstring reference = StartAndConnect(target);
    ASSERT_FALSE(reference.empty());
    auto hold = std::make_unique<HoldWorker>();
    auto running = hold->running, release = hold->release;
    ASSERT_TRUE(core->PostWork(std::move(hold)));
    // Once the worker is inside Run, earlier work is done, so the journal taken next is stable and
    // the four requests are sure to pile up behind the hold.
    ASSERT_TRUE(running->wait(10000));
    const std::string before = stub.Journal();
    const std::wstring disconnect = SimpleDocument(L"DisconnectRequest", reference);
    const std::wstring ids[] = {NewInvokeId(), NewInvokeId(), NewInvokeId(), NewInvokeId()};
    VARIANT_BOOL ok[4] = {VARIANT_FALSE, VARIANT_FALSE, VARIANT_FALSE, VARIANT_FALSE};
    // The connection still exists at this time, so the four requests are accepted; that it is
    // closed shows when the worker gets to the later three.
    EXPECT_EQ(core->DisconnectRequest(B(ids[0]), B(disconnect), &ok[0]), S_OK);
    EXPECT_EQ(core->DisconnectRequest(B(ids[1]), B(disconnect), &ok[1]), S_OK);
    EXPECT_EQ(core->TransactionRequest(B(ids[2]), B(ExchangeDocument(reference, 1)), &ok[2]), S_OK);
    EXPECT_EQ(core->DisconnectRequest(B(ids[3]), B(disconnect), &ok[3]), S_OK);
    for (VARIANT_BOOL b : ok) EXPECT_EQ(b, VARIANT_TRUE);
    release->set();
    ASSERT_TRUE(target->WaitForAnswers(5, 10000)) << target->Answers().size();
    // Lets the worker run past what is queued so far, so that a surplus answer would already be in
    // the list when it is counted.
    ASSERT_TRUE(WorkerBarrier(*core, host));
    const auto answers = target->Answers();
    ASSERT_EQ(answers.size(), 5u);
    const wchar_t* methods[] = {L"OnDisconnectResponse", L"OnDisconnectResponse", L"OnTransactionResponse",
                                L"OnDisconnectResponse"};
    // Index i + 1 skips the connect's answer. The first disconnect succeeds and has no error
    // attribute; requests 1 to 3 find the reference gone.
    for (int i = 0; i < 4; ++i) {
        EXPECT_EQ(answers[i + 1].invokeId, ids[i]);
        EXPECT_EQ(answers[i + 1].method, methods[i]);
        EXPECT_EQ(Attribute(answers[i + 1].document, L"communicationError"),
                  i == 0 ? L"" : L"invalidCommunicationReference")
            << answers[i + 1].document;
    }
    EXPECT_EQ(stub.Journal(), before) << "nothing was sent";
    EXPECT_EQ(target->released, 1);
    EXPECT_EQ(ConnectionCount(*core), 0u);
}

TEST_F(StubChannelTest, OverrunEndsTheWaitAtOnce) {
    auto target = std::make_shared<TestTarget>();
    const std::wstring reference = StartAndConnect(target);
    ASSERT_FALSE(reference.empty());
    stub.SetAnswerMode(0, 0);  // no answer comes
    // The connect's tag read sent a long frame to the device too: wait for the
    // transaction's own, command 1 to the same address.
    const std::string journal = stub.Journal();
    const std::size_t tagRead = journal.find("Send 255 7 82 ");
    ASSERT_NE(tagRead, std::string::npos) << journal;
    // The literal serves for its length alone: 13 characters up to 82 and 5 times 3 for the
    // address bytes, 28 in all.
    const std::string toDevice = journal.substr(tagRead, std::string("Send 255 7 82 00 00 00 00 00").size());
    VARIANT_BOOL ok = VARIANT_FALSE;
    ASSERT_EQ(core->TransactionRequest(B(NewInvokeId()), B(ExchangeDocument(reference, 1)), &ok), S_OK);
    // Command 01 with byte count 00 after the same address. An overrun set before this frame is
    // out could reach the channel while the transaction is not yet waiting.
    ASSERT_TRUE(stub.WaitLogged(toDevice + " 01 00", 5000)) << stub.Journal();
    const auto start = std::chrono::steady_clock::now();
    stub.SetReceiveResult(HART_BUFFER_OVERRUN);
    ASSERT_TRUE(target->WaitForAnswers(2, 5000)) << "well before the 11.5 s time-out";
    EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(3));
    EXPECT_EQ(Attribute(target->Answers()[1].document, L"communicationError"), L"timeout");
}

class ModemLost : public StubChannelTest, public ::testing::WithParamInterface<int> {};

TEST_P(ModemLost, ByReceiveOrSendAbortsEveryConnection) {
    const int result = GetParam();
    ASSERT_EQ(core->InitChannel(), S_OK);
    auto a = std::make_shared<TestTarget>();
    auto b = std::make_shared<TestTarget>();
    const std::wstring ra = Connect(*a, a, 0);
    const std::wstring rb = Connect(*b, b, 1);
    ASSERT_FALSE(ra.empty());
    ASSERT_FALSE(rb.empty());
    // Removal is reported through Receive and needs no request; the other results come from Send,
    // so a request is needed to bring them out.
    if (result == HART_DEVICE_REMOVED) {
        stub.SetReceiveResult(result);
    } else {
        stub.SetResult("Send", result);
        VARIANT_BOOL ok = VARIANT_FALSE;
        ASSERT_EQ(core->TransactionRequest(B(NewInvokeId()), B(ExchangeDocument(ra, 1)), &ok), S_OK);
    }
    ASSERT_TRUE(host.WaitFor(L"Trace Driver error during communication.", 10000));
    ASSERT_TRUE(b->WaitForAnswers(2, 5000));
    // b has asked for nothing since its connect, so its abort shows that the loss reaches
    // connections other than the one whose request failed.
    EXPECT_EQ(b->Answers()[1].method, L"OnAbort");
    // An abort belongs to no request; in place of an invoke id it carries the connection's
    // reference.
    EXPECT_EQ(b->Answers()[1].invokeId, rb);
    EXPECT_EQ(core->channelState(), kChannelAborted);
    // The removals were queued on the worker before this point.
    ASSERT_TRUE(WorkerBarrier(*core, host));
    EXPECT_EQ(ConnectionCount(*core), 0u);
    // Until the link is opened again nothing is taken.
    VARIANT_BOOL ok = VARIANT_TRUE;
    // The connect is refused although no connection is left in the way; it is the aborted state
    // that blocks it. PrepareToRelease followed by InitChannel makes the channel ready again.
    EXPECT_EQ(core->ConnectRequest(a, B(NewInvokeId()), com::Bstr(kHartProtocol), B(ConnectDocument(0)), &ok), S_FALSE);
    EXPECT_EQ(ok, VARIANT_FALSE);
    ASSERT_EQ(core->PrepareToRelease(&ok), S_OK);
    ASSERT_EQ(core->InitChannel(), S_OK);
    EXPECT_EQ(core->channelState(), kChannelReady);
}

INSTANTIATE_TEST_SUITE_P(Results, ModemLost,
                         ::testing::Values(HART_DRIVER_ERROR, HART_NOT_INITIALIZED, HART_DEVICE_REMOVED,
                                           HART_NETWORK_ERROR));

// Abort gives its outcome in the return value: S_FALSE for an unknown reference, S_OK for a known
// one. The target's list stays at the connect's answer.
TEST_F(StubChannelTest, AbortRemovesTheConnectionWithoutAnswer) {
    auto target = std::make_shared<TestTarget>();
    const std::wstring reference = StartAndConnect(target);
    ASSERT_FALSE(reference.empty());
    EXPECT_EQ(core->Abort(B(SimpleDocument(L"Abort", L"00000000-0000-0000-0000-000000000000"))), S_FALSE);
    EXPECT_EQ(core->Abort(B(SimpleDocument(L"Abort", reference))), S_OK);
    // The removals were queued on the worker before this point.
    ASSERT_TRUE(WorkerBarrier(*core, host));
    EXPECT_EQ(ConnectionCount(*core), 0u);
    VARIANT_BOOL ok = VARIANT_TRUE;
    EXPECT_EQ(core->TransactionRequest(B(NewInvokeId()), B(ExchangeDocument(reference, 1)), &ok), S_FALSE);
    EXPECT_EQ(target->Answers().size(), 1u);
}

// The event handle travels as the value of event 9989, and the channel sets the event once the
// connections have been aborted.
TEST_F(StubChannelTest, AbortAllSignalsTheDtmsEvent) {
    ASSERT_EQ(core->InitChannel(), S_OK);
    auto target = std::make_shared<TestTarget>();
    ASSERT_FALSE(Connect(*target, target).empty());
    win::Event done(true, false);
    win::UniqueHandle copy;
    // Duplicate makes a second handle to the same event, so done stays usable here when the
    // channel closes the copy.
    ASSERT_EQ(contract::AbortAllEvent::Duplicate(done.get(), copy), S_OK);
    ASSERT_EQ(core->PostChannelEvent(com::Variant(9989L), contract::AbortAllEvent::Value(copy)), S_OK);
    // Gives up the test's claim on the copy. This comes after the S_OK, since a refused post
    // leaves the handle with the caller.
    contract::AbortAllEvent::HandedOver(copy);
    EXPECT_TRUE(done.wait(10000));
    ASSERT_TRUE(target->WaitForAnswers(2, 1000));
    EXPECT_EQ(target->Answers()[1].method, L"OnAbort");
    // Without connections the event is set at once.
    win::Event second(true, false);
    ASSERT_EQ(contract::AbortAllEvent::Duplicate(second.get(), copy), S_OK);
    ASSERT_EQ(core->OnChannelEvent(com::Variant(9989L), contract::AbortAllEvent::Value(copy)), S_OK);
    contract::AbortAllEvent::HandedOver(copy);
    EXPECT_TRUE(second.wait(10000));
}

// The handle handed over with event 9989 is the channel's: forty aborts,
// with a connection open and without, leave no handle behind.
TEST_F(StubChannelTest, AbortAllClosesTheHandedHandle) {
    ASSERT_EQ(core->InitChannel(), S_OK);
    // One abort from start to closed handle. Failures are returned as false because the ASSERT
    // macros cannot be used in a function that returns a value.
    auto round = [&](bool connected) {
        // An abort leaves the channel refusing requests until it starts again.
        VARIANT_BOOL ok = VARIANT_FALSE;
        if (connected && (core->PrepareToRelease(&ok) != S_OK || core->InitChannel() != S_OK)) return false;
        auto target = std::make_shared<TestTarget>();
        if (connected && Connect(*target, target).empty()) return false;
        win::Event done(true, false);
        win::UniqueHandle copy;
        if (FAILED(contract::AbortAllEvent::Duplicate(done.get(), copy))) return false;
        if (core->PostChannelEvent(com::Variant(9989L), contract::AbortAllEvent::Value(copy)) != S_OK) return false;
        contract::AbortAllEvent::HandedOver(copy);
        // The set event alone does not show that the worker has closed the copy; the barrier waits
        // for the rest of its work before handles are counted.
        return done.wait(10000) && WorkerBarrier(*core, host);
    };
    // One round of each kind before the first census, so that handles opened once and kept are not
    // taken for growth.
    ASSERT_TRUE(round(true));
    ASSERT_TRUE(round(false));
    const census::Handles before = census::Take();
    for (int i = 0; i < 40; ++i) ASSERT_TRUE(round(i % 2 == 0)) << i;
    const census::Handles after = census::Take();
    // The slack is 16 in a 32-bit build and 32 in a 64-bit build. Windows handle values go in
    // steps of 4, so forty lost handles would span 160.
    EXPECT_LE(after.mark, before.mark + 4 * sizeof(void*)) << "handle mark 0x" << std::hex << before.mark << " -> 0x"
                                                           << after.mark;
    // A handle of one kind in passing is no leak; one a round would be 40.
    if (before.kindsKnown && after.kindsKnown) {
        EXPECT_LE(census::MaxGrowth(before, after), 2) << std::string(census::Difference(before, after).begin(),
                                                                       census::Difference(before, after).end());
    }
}

// A channel whose worker has ended takes nothing: the post fails and the
// handle stays with the caller, open.
TEST_F(StubChannelTest, PostWithoutWorkerFailsAndLeavesTheHandle) {
    // There was no InitChannel, so the core has no worker to post to.
    win::Event done(true, false);
    win::UniqueHandle copy;
    ASSERT_EQ(contract::AbortAllEvent::Duplicate(done.get(), copy), S_OK);
    EXPECT_TRUE(FAILED(core->PostChannelEvent(com::Variant(9989L), contract::AbortAllEvent::Value(copy))));
    DWORD flags = 0;
    // GetHandleInformation succeeds on an open handle, so the failed post did not close the copy.
    // HandedOver is not called, and the copy stays with the UniqueHandle.
    EXPECT_TRUE(GetHandleInformation(copy.get(), &flags));
    EXPECT_FALSE(done.wait(0));
    EXPECT_TRUE(FAILED(core->PostChannelEvent(com::Variant(9986L), com::Variant())));
}

// An unknown event number gives S_FALSE, a known one with an unfit value E_INVALIDARG, and a
// number that cannot be read makes the post fail.
TEST_F(StubChannelTest, ChannelEvents) {
    ASSERT_EQ(core->InitChannel(), S_OK);
    EXPECT_EQ(core->OnChannelEvent(com::Variant(4711L), com::Variant()), S_FALSE);
    EXPECT_EQ(core->OnChannelEvent(com::Variant(9984L), com::Variant(1031L)), S_OK);
    EXPECT_EQ(core->languageId(), 1031);
    // Event 10006 with value 1 marks the frame as FDT 1.2.1, which the burst test below depends
    // on.
    EXPECT_EQ(core->OnChannelEvent(com::Variant(10006L), com::Variant(1L)), S_OK);
    EXPECT_TRUE(core->fdt121Frame());
    EXPECT_EQ(core->OnChannelEvent(com::Variant(9990L), com::Variant(1L)), E_INVALIDARG);
    EXPECT_TRUE(FAILED(core->PostChannelEvent(com::Variant(L"abc"), com::Variant())));
    // A number given as text is converted: 9986 is taken, abc above is not. S_OK says that the
    // event was queued; its effect shows later in the host's log, hence the wait.
    EXPECT_EQ(core->PostChannelEvent(com::Variant(L"9986"), com::Variant()), S_OK);
    EXPECT_TRUE(host.WaitFor(L"SetDtmOnline", 5000));
}

// Two connections to the same device subscribe, and a burst must reach both, once each.
TEST_F(StubChannelTest, BurstsReachEverySubscriberOnce) {
    ASSERT_EQ(core->InitChannel(), S_OK);
    ASSERT_EQ(core->OnChannelEvent(com::Variant(10006L), com::Variant(1L)), S_OK);
    auto a = std::make_shared<TestTarget>();
    auto b = std::make_shared<TestTarget>();
    // Subscribing takes FDT 1.2.1 on both sides: the channel has it from event 10006, the targets
    // from this flag. Without the event the answer is notSupportedFeature, as the next test shows.
    a->fdt121 = b->fdt121 = true;
    const std::wstring ra = Connect(*a, a, 0);
    const std::wstring rb = Connect(*b, b, 0);
    ASSERT_FALSE(ra.empty());
    EXPECT_EQ(a->Answers()[0].method, L"OnConnectResponse121");
    // A burst of the device just before the subscriptions.
    const uint8_t burst[] = {0x81, 0xA6, 0x10, 0, 0, 1, 1, 5, 0, 0x40, 32, 0x41, 0x48, 0, 0, 0x77};
    stub.QueueEntry(HART_RX_UNSOLICITED, burst, sizeof burst);
    ASSERT_TRUE(stub.WaitCallbacks(1, 5000));
    const std::wstring sa = Transact(*a, SimpleDocument(L"SubscribeRequest", ra));
    EXPECT_EQ(Attribute(sa, L"burstModeDetected"), L"1") << sa;
    const std::wstring sb = Transact(*b, SimpleDocument(L"SubscribeRequest", rb));
    EXPECT_EQ(Attribute(sb, L"burstModeDetected"), L"1");
    // A connection holds one subscription: b's second request fails, and the count below stays at
    // 2.
    EXPECT_EQ(Attribute(Transact(*b, SimpleDocument(L"SubscribeRequest", rb)), L"communicationError"),
              L"noParallelServices");
    EXPECT_EQ(core->SubscriptionCount(), 2u);

    // Three bursts, one with a byte count far beyond its frame.
    const std::size_t na = a->Answers().size(), nb = b->Answers().size();
    uint8_t lying[sizeof burst];
    std::memcpy(lying, burst, sizeof burst);
    // Index 7 is the byte count: it now claims 250, while 8 bytes follow it, the checksum's place
    // included.
    lying[7] = 250;
    stub.QueueEntry(HART_RX_UNSOLICITED, burst, sizeof burst);
    stub.QueueEntry(HART_RX_UNSOLICITED, lying, sizeof lying);
    stub.QueueEntry(HART_RX_UNSOLICITED, burst, sizeof burst);
    ASSERT_TRUE(a->WaitForAnswers(na + 3, 5000));
    ASSERT_TRUE(b->WaitForAnswers(nb + 3, 5000));
    for (auto* t : {a.get(), b.get()}) {
        const auto answers = t->Answers();
        const std::size_t from = t == a.get() ? na : nb;
        EXPECT_EQ(answers.size(), from + 3);
        for (std::size_t i = from; i < answers.size(); ++i) {
            EXPECT_EQ(Attribute(answers[i].document, L"burstFrame"), L"1");
            // Answer 1 is the subscribe response, after the connect's at 0.
            EXPECT_EQ(answers[i].invokeId, answers[1].invokeId) << "the subscription's invoke id";
        }
        EXPECT_EQ(Attribute(answers[from].document, L"byteArray"), L"204148");
        // The count of 250 is cut to the 7 bytes between count and checksum; less 2 status bytes,
        // 5 data bytes remain, the two zeros among them. The honest count of 5 above leaves 3.
        EXPECT_EQ(Attribute(answers[from + 1].document, L"byteArray"), L"2041480000") << "clamped before the checksum";
    }
    // Disconnect while subscribed is refused; after unsubscribing it goes.
    VARIANT_BOOL ok = VARIANT_FALSE;
    const std::size_t n = a->Answers().size();
    // The request is taken with S_OK and refused in the answer: busy comes through the target, not
    // through the return value.
    ASSERT_EQ(core->DisconnectRequest(B(NewInvokeId()), B(SimpleDocument(L"DisconnectRequest", ra)), &ok), S_OK);
    ASSERT_TRUE(a->WaitForAnswers(n + 1, 5000));
    EXPECT_EQ(Attribute(a->Answers()[n].document, L"communicationError"), L"busy");
    EXPECT_NE(Transact(*a, SimpleDocument(L"UnsubscribeRequest", ra)).find(L"<UnsubscribeResponse"), std::wstring::npos);
    EXPECT_EQ(Attribute(Transact(*a, SimpleDocument(L"UnsubscribeRequest", ra)), L"communicationError"),
              L"noPendingRequest");
}

TEST_F(StubChannelTest, SubscribeOnAnFdt12FrameIsNotSupported) {
    ASSERT_EQ(core->InitChannel(), S_OK);
    auto a = std::make_shared<TestTarget>();
    a->fdt121 = true;
    const std::wstring ra = Connect(*a, a, 0);
    ASSERT_FALSE(ra.empty());
    EXPECT_EQ(Attribute(Transact(*a, SimpleDocument(L"SubscribeRequest", ra)), L"communicationError"),
              L"notSupportedFeature");
}

// Two kinds of refusal: S_FALSE with the flag cleared while the channel is not open, E_INVALIDARG
// when there is no flag to write to.
TEST_F(StubChannelTest, RequestsBeforeInitChannelAreRefused) {
    VARIANT_BOOL ok = VARIANT_TRUE;
    EXPECT_EQ(core->ConnectRequest(std::make_shared<TestTarget>(), com::Bstr(kInvoke1), com::Bstr(kHartProtocol),
                                   B(ConnectDocument(0)), &ok),
              S_FALSE);
    EXPECT_EQ(ok, VARIANT_FALSE);
    EXPECT_EQ(core->ConnectRequest(std::make_shared<TestTarget>(), com::Bstr(kInvoke1), com::Bstr(kHartProtocol),
                                   B(ConnectDocument(0)), nullptr),
              E_INVALIDARG);
    EXPECT_EQ(core->Abort(B(SimpleDocument(L"Abort", L"x"))), S_FALSE);
}

struct MalformedCase {
    const char* name;
    bool connect;
    const wchar_t* invokeId;
    // May hold $REF, which the test replaces with the open connection's reference once that is
    // known.
    std::wstring document;
};

class MalformedRequests : public StubChannelTest, public ::testing::WithParamInterface<MalformedCase> {};

TEST_P(MalformedRequests, AreRefusedAndSendNothing) {
    const MalformedCase& c = GetParam();
    auto target = std::make_shared<TestTarget>();
    // With a connection open, a refusal is due to the request itself and not to a channel that has
    // not been started.
    const std::wstring reference = StartAndConnect(target);
    ASSERT_FALSE(reference.empty());
    std::wstring document = c.document;
    const std::size_t at = document.find(L"$REF");
    if (at != std::wstring::npos) document.replace(at, 4, reference);
    const std::string before = stub.Journal();
    VARIANT_BOOL ok = VARIANT_TRUE;
    const HRESULT hr = c.connect ? core->ConnectRequest(target, com::Bstr(c.invokeId), com::Bstr(kHartProtocol),
                                                        B(document), &ok)
                                 : core->TransactionRequest(com::Bstr(c.invokeId), B(document), &ok);
    EXPECT_EQ(hr, S_FALSE);
    EXPECT_EQ(ok, VARIANT_FALSE);
    // A request that follows is still served, and nothing else was sent.
    const std::wstring doc = Transact(*target, ExchangeDocument(reference, 1));
    EXPECT_EQ(Attribute(doc, L"commandNumber"), L"1");
    const std::string after = stub.Journal().substr(before.size());
    EXPECT_EQ(std::count(after.begin(), after.end(), '\n'), 1) << after;
}

namespace {
// A well-formed opening with both namespaces, so that an entry built on it fails for the request
// element that follows.
const std::wstring kHead =
    L"<?xml version=\"1.0\"?><FDT xmlns=\"x-schema:FDTHARTCommunicationSchema.xml\" "
    L"xmlns:fdt=\"x-schema:FDTDataTypesSchema.xml\">";
}

// Numbers must be plain digits in range: 256 is the first value past a byte, 64, 65 and 300 are
// refused as short addresses, and fractions, 1,1 and 1e1 fail although a lenient conversion could
// read 1e1 as 10. An invoke id in braces fails, as does a long address without a short one. For
// doctype, substr(21) drops the 21 characters of the XML declaration, so that the DOCTYPE can
// stand behind a new one.
INSTANTIATE_TEST_SUITE_P(
    Cases, MalformedRequests,
    ::testing::Values(
        MalformedCase{"connect_only_long_address", true, kInvoke1,
                      kHead + L"<ConnectRequest fdt:tag=\"T\"><LongAddress manufacturerId=\"38\" deviceTypeId=\"16\" "
                              L"address1=\"0\" address2=\"0\" address3=\"1\"/></ConnectRequest></FDT>"},
        MalformedCase{"connect_without_tag", true, kInvoke1,
                      kHead + L"<ConnectRequest><ShortAddress shortAddress=\"0\"/></ConnectRequest></FDT>"},
        MalformedCase{"connect_address_300", true, kInvoke1, ConnectDocument(300)},
        MalformedCase{"connect_address_text", true, kInvoke1,
                      kHead + L"<ConnectRequest fdt:tag=\"T\"><ShortAddress shortAddress=\"abc\"/></ConnectRequest></FDT>"},
        MalformedCase{"invoke_id_in_braces", true, L"{11111111-2222-3333-4444-555555555555}", ConnectDocument(0)},
        MalformedCase{"invoke_id_no_guid", false, L"not a guid", ExchangeDocument(L"$REF", 1)},
        MalformedCase{"doctype", false, kInvoke1,
                      L"<?xml version=\"1.0\"?><!DOCTYPE FDT [<!ENTITY x \"y\">]>" +
                          ExchangeDocument(L"$REF", 1).substr(21)},
        MalformedCase{"not_xml", false, kInvoke1, L"<FDT><DataExchangeRequest"},
        MalformedCase{"empty", false, kInvoke1, L""},
        MalformedCase{"no_command_number", false, kInvoke1,
                      kHead + L"<DataExchangeRequest communicationReference=\"$REF\"/></FDT>"},
        MalformedCase{"command_number_text", false, kInvoke1,
                      kHead + L"<DataExchangeRequest communicationReference=\"$REF\" commandNumber=\"x\"/></FDT>"},
        MalformedCase{"command_number_huge", false, kInvoke1,
                      kHead + L"<DataExchangeRequest communicationReference=\"$REF\" commandNumber=\"99999999999\"/></FDT>"},
        MalformedCase{"connect_address_64", true, kInvoke1, ConnectDocument(64)},
        MalformedCase{"connect_address_65", true, kInvoke1, ConnectDocument(65)},
        MalformedCase{"connect_address_fraction", true, kInvoke1,
                      kHead + L"<ConnectRequest fdt:tag=\"T\"><ShortAddress shortAddress=\"0.5\"/></ConnectRequest></FDT>"},
        MalformedCase{"connect_address_empty", true, kInvoke1,
                      kHead + L"<ConnectRequest fdt:tag=\"T\"><ShortAddress shortAddress=\"\"/></ConnectRequest></FDT>"},
        MalformedCase{"connect_long_address_fraction", true, kInvoke1,
                      kHead + L"<ConnectRequest fdt:tag=\"T\"><LongAddress manufacturerId=\"38\" deviceTypeId=\"16\" "
                              L"address1=\"0\" address2=\"0\" address3=\"1.5\"/><ShortAddress shortAddress=\"0\"/>"
                              L"</ConnectRequest></FDT>"},
        MalformedCase{"command_number_fraction", false, kInvoke1,
                      kHead + L"<DataExchangeRequest communicationReference=\"$REF\" commandNumber=\"6.5\"/></FDT>"},
        MalformedCase{"command_number_exponent", false, kInvoke1,
                      kHead + L"<DataExchangeRequest communicationReference=\"$REF\" commandNumber=\"1e1\"/></FDT>"},
        MalformedCase{"command_number_comma", false, kInvoke1,
                      kHead + L"<DataExchangeRequest communicationReference=\"$REF\" commandNumber=\"1,1\"/></FDT>"},
        MalformedCase{"command_number_empty", false, kInvoke1,
                      kHead + L"<DataExchangeRequest communicationReference=\"$REF\" commandNumber=\"\"/></FDT>"},
        MalformedCase{"command_number_256", false, kInvoke1,
                      kHead + L"<DataExchangeRequest communicationReference=\"$REF\" commandNumber=\"256\"/></FDT>"},
        MalformedCase{"command_number_negative", false, kInvoke1,
                      kHead + L"<DataExchangeRequest communicationReference=\"$REF\" commandNumber=\"-1\"/></FDT>"},
        MalformedCase{"unknown_reference", false, kInvoke1,
                      ExchangeDocument(L"00000000-0000-0000-0000-000000000000", 1)},
        MalformedCase{"no_request", false, kInvoke1, kHead + L"<Something communicationReference=\"$REF\"/></FDT>"}),
    [](const auto& info) { return std::string(info.param.name); });

// The protocol id is compared as a whole: an ending of BA instead of B9 is another protocol, and
// the right id in braces is refused too.
TEST_F(StubChannelTest, OtherProtocolIsRefused) {
    ASSERT_EQ(core->InitChannel(), S_OK);
    VARIANT_BOOL ok = VARIANT_TRUE;
    EXPECT_EQ(core->ConnectRequest(std::make_shared<TestTarget>(), com::Bstr(kInvoke1),
                                   com::Bstr(L"036D1498-387B-11D4-86E1-00E0987270BA"), B(ConnectDocument(0)), &ok),
              S_FALSE);
    EXPECT_EQ(core->ConnectRequest(std::make_shared<TestTarget>(), com::Bstr(kInvoke1),
                                   com::Bstr(L"{036D1498-387B-11D4-86E1-00E0987270B9}"), B(ConnectDocument(0)), &ok),
              S_FALSE);
    EXPECT_EQ(ok, VARIANT_FALSE);
}

// The outcome depends on the state the host reports: GetSupportedProtocols is refused at state 7
// and served at 8.
TEST_F(StubChannelTest, SupportedProtocolsAndSequences) {
    com::Bstr doc;
    host.dtmState = 7;
    EXPECT_EQ(core->GetSupportedProtocols(doc.Out()), S_FALSE);
    host.dtmState = 8;
    host.categoryDescription = L"FDT FIELDBUS HART<&>";
    ASSERT_EQ(core->GetSupportedProtocols(doc.Out()), S_OK);
    const std::wstring text(doc.View());
    EXPECT_EQ(Attribute(text, L"busCategory"), L"036D1498-387B-11D4-86E1-00E0987270B9");
    // The name is what follows FDT FIELDBUS in the description. Attribute gives the raw text, so
    // the three special characters show in the escaped form they have in the document.
    EXPECT_EQ(Attribute(text, L"busCategoryName"), L"HART&lt;&amp;&gt;");
    EXPECT_EQ(Attribute(text, L"communicationType"), L"supported");
    VARIANT_BOOL result = VARIANT_TRUE;
    // Return value and flag are separate: S_FALSE here, S_OK at state 12 below, and the flag is
    // written as false both times.
    EXPECT_EQ(core->SequenceMethod(true, com::Bstr(L"x"), &result), S_FALSE);
    EXPECT_EQ(result, VARIANT_FALSE);
    host.dtmState = 12;
    result = VARIANT_TRUE;
    EXPECT_EQ(core->SequenceMethod(false, com::Bstr(L"x"), &result), S_OK);
    EXPECT_EQ(result, VARIANT_FALSE);
    EXPECT_EQ(core->SequenceMethod(false, nullptr, &result), S_FALSE);
}
