// The transactions part on its own: a scripted owner keeps what is posted and
// the test runs it as the worker would, over the stand-in modemlink.dll.
// The request checks, answers matched to their request and device, the
// error document of a failed request, and the count of queued requests.
#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "ChannelModem.h"
#include "ChannelTransactions.h"
#include "CqxFDTXMLHandlerImpl.h"
#include "stub_fixture.h"

using namespace channeltest;

namespace {

class ScriptedOwner : public TransactionsOwner,
                      public ConnectionsOwner,
                      public BurstOwner,
                      public LinkEventSink,
                      public CqxFDTXMLHandlerImpl<ScriptedOwner> {
public:
    // modem is the last member, so the switches and containers below already hold their values
    // when its constructor is handed *this.
    explicit ScriptedOwner(ChannelHost& host) : modem(host, *this, "modemlink.dll") {}

    // With these defaults a well-formed request is taken. The parameterised checks change one
    // switch at a time, so a refusal can be put down to that switch.
    bool started = true, running = true, aborted = false, fdt121 = false, postTaken = true;
    HRESULT startResult = S_OK;
    int starts = 0;
    struct Posted {
        RequestKind kind;
        std::unique_ptr<RequestInfo> record;
    };
    std::vector<Posted> posted;
    std::vector<std::pair<hartch::DeviceIdentity, uint8_t>> remembered;
    std::wstring name = L"Loop 1";
    ChannelModem modem;

    // TransactionsOwner.
    bool WorkerStarted() override { return started; }
    HRESULT StartWorker() override {
        ++starts;
        return startResult;
    }
    bool WorkerRunning() override { return running; }
    // Ownership follows the return value, as with the real worker: true takes the record over,
    // false leaves it with the caller, who still has to free it.
    bool PostToWorker(RequestKind kind, RequestInfo* record) override {
        if (!postTaken) return false;
        posted.push_back(Posted{kind, std::unique_ptr<RequestInfo>(record)});
        return true;
    }
    HRESULT LoadXml(BSTR text, IXMLDOMDocument2** document, VARIANT_BOOL* loaded) override {
        return LoadXMLDocument(text, document, loaded);
    }
    bool ChannelAborted() override { return aborted; }
    bool Fdt121Frame() override { return fdt121; }
    const std::wstring& ChannelName() override { return name; }
    ModemLink& TransactionLink() override { return modem.link(); }
    const LinkSettings& TransactionSettings() override { return modem.settings(); }
    HRESULT RememberDevice(const hartch::DeviceIdentity& identity, uint8_t pollAddress) override {
        remembered.emplace_back(identity, pollAddress);
        return S_OK;
    }
    // ConnectionsOwner.
    void PostConnectionRemoval(const std::wstring&) override {}
    void ConnectionLeaving(const HartConnection&) override {}
    void ConnectionsAborted() override {}
    // BurstOwner.
    ModemLink& BurstLink() override { return modem.link(); }
    std::wstring BurstErrorDocument(int kind, uint32_t, const wchar_t*) override {
        return L"error " + std::to_wstring(kind);
    }
    bool BurstFdt121Frame() override { return fdt121; }
    // LinkEventSink.
    void PostLinkEvent(ULONG, VARIANT* value) override { VariantClear(value); }
    // XML handler.
    static const wchar_t* const* GetSchemaFileList() { return kChannelSchemaFiles; }
    void OnTraceMessage(BSTR) {}
};

com::Bstr B(const std::wstring& s) { return com::Bstr(std::wstring_view(s)); }

class TransactionsTest : public ::testing::Test {
protected:
    // LoadStubWithModem uses ASSERT, which only returns from the helper itself. The
    // ASSERT_NO_FATAL_FAILURE around it is what stops SetUp when the library is not found.
    void SetUp() override {
        ASSERT_TRUE(SUCCEEDED(CoInitialize(nullptr)));
        ASSERT_NO_FATAL_FAILURE(LoadStubWithModem(stub, host));
        // The helper has just set 3 retries, so this must come after it or it would be
        // overwritten.
        host.settings.retryCount = 0;
        ASSERT_EQ(owner.InitializeSchemaCache(nullptr), S_OK);
    }
    // The order matters: records still waiting go first, as they hold connections, then the
    // connections, then the modem. Only after that does the fixture give up its own hold on the
    // library, and COM is closed last.
    void TearDown() override {
        owner.posted.clear();
        connections.EndOnWorker();
        owner.modem.CloseIfOpen();
        owner.modem.FreeReleasedModule();
        stub.Unload();
        CoUninitialize();
    }

    // A connection listed as a connect would leave it.
    ConnectionPtr Listed() {
        auto c = std::make_shared<HartConnection>();
        EXPECT_EQ(c->NewCommunicationReference(), S_OK);
        c->target = target;
        c->manufacturerId = 0x26;
        c->deviceType = 0x10;
        c->deviceId[2] = 1;
        c->preambleCount = 5;
        EXPECT_TRUE(connections.list().Add(c));
        return c;
    }
    // Runs what was posted, in order, as the worker does.
    void RunPosted() {
        // The vector is moved out before the loop, so a request posted during a run cannot disturb
        // the iteration. It lands in the emptied owner.posted and waits for the next RunPosted.
        auto posted = std::move(owner.posted);
        owner.posted.clear();
        for (auto& p : posted) transactions.RunOnWorker(p.kind, std::move(p.record));
    }
    HRESULT Transact(const std::wstring& invokeId, const std::wstring& document, VARIANT_BOOL* result) {
        return transactions.TransactionRequest(B(invokeId), B(document), result);
    }
    std::wstring Message(LONG id) {
        com::Bstr text;
        host.GetUserMessage(id, L"", text.Out());
        return std::wstring(text.View());
    }

    // The order of declaration is part of the setup. owner is built from host, connections and
    // bursts from owner, and transactions from all of them, so each must follow what it refers to.
    // Destruction runs the other way round.
    Stub stub;
    TestHost host;
    ScriptedOwner owner{host};
    ChannelConnections connections{owner};
    ChannelBursts bursts{owner};
    ChannelTransactions transactions{owner, host, connections, bursts};
    std::shared_ptr<TestTarget> target = std::make_shared<TestTarget>();
};

// Selects the document a case sends. It is an enum rather than a text because a valid document
// needs the connection's reference, which exists only once the test is running.
enum class Doc { kExchange, kNone, kNotXml, kDoctype, kUnknownReference };

// One request with the owner's state at that moment. The flags are positional in the table below:
// withResult, then started, aborted, running and postTaken.
struct CheckCase {
    const char* name;
    const wchar_t* invokeId;
    Doc document;
    bool withResult;
    bool started, aborted, running, postTaken;
    HRESULT expected;
};

// The fixture already derives from ::testing::Test, so only the parameter interface is added;
// TestWithParam would bring in a second Test base.
class TransactionChecks : public TransactionsTest, public ::testing::WithParamInterface<CheckCase> {};

TEST_P(TransactionChecks, TakeOnlyWellFormedRequestsOfListedConnections) {
    const CheckCase& c = GetParam();
    // Listed in every case, even where the document names another reference, so that the checks at
    // the end can show that its count and callback were left alone.
    const ConnectionPtr connection = Listed();
    owner.started = c.started;
    owner.aborted = c.aborted;
    owner.running = c.running;
    owner.postTaken = c.postTaken;
    std::wstring document;
    switch (c.document) {
        case Doc::kExchange: document = ExchangeDocument(connection->reference, 1); break;
        case Doc::kNotXml: document = L"<FDT"; break;
        case Doc::kDoctype:
            document = ExchangeDocument(connection->reference, 1);
            // The declaration has to stand before the root element, hence the insert in front of
            // the root tag. The rest equals the document of the "taken" case, so the DOCTYPE alone
            // causes the refusal.
            document.insert(document.find(L"<FDT"), L"<!DOCTYPE FDT [<!ENTITY e \"x\">]>");
            break;
        // A new GUID has the form of a reference but belongs to no listed connection.
        case Doc::kUnknownReference: document = ExchangeDocument(NewInvokeId(), 1); break;
        case Doc::kNone: break;
    }
    // Starts as VARIANT_TRUE so that a refusal has to write VARIANT_FALSE itself; a result left
    // untouched would fail the check below.
    VARIANT_BOOL result = VARIANT_TRUE;
    const HRESULT hr = transactions.TransactionRequest(c.invokeId ? B(c.invokeId) : com::Bstr(),
                                                       c.document == Doc::kNone ? com::Bstr() : B(document),
                                                       c.withResult ? &result : nullptr);
    EXPECT_EQ(hr, c.expected);
    // Compared with S_OK on purpose: most refusals return S_FALSE, which SUCCEEDED would count as
    // success.
    const bool taken = hr == S_OK;
    if (c.withResult) {
        EXPECT_EQ(result, taken ? VARIANT_TRUE : VARIANT_FALSE);
    }
    EXPECT_EQ(owner.posted.size(), taken ? 1u : 0u);
    EXPECT_EQ(connection->queued, taken ? 1 : 0) << "a request not taken is not counted";
    // The callback is marshalled before the post is tried. So "not_posted" ends with marshalled 1
    // but queued 0, while the other refusals come earlier and leave both at 0.
    EXPECT_EQ(target->marshalled, (taken || !c.postTaken) ? 1 : 0);
}

// Each row after the first differs from "taken" in one respect. A missing result pointer is the
// only one answered with E_INVALIDARG. The names become part of the test names, where only
// letters, digits and underscores may be used.
INSTANTIATE_TEST_SUITE_P(
    Cases, TransactionChecks,
    ::testing::Values(CheckCase{"taken", kInvoke1, Doc::kExchange, true, true, false, true, true, S_OK},
                      CheckCase{"no_result", kInvoke1, Doc::kExchange, false, true, false, true, true, E_INVALIDARG},
                      CheckCase{"no_invoke_id", nullptr, Doc::kExchange, true, true, false, true, true, S_FALSE},
                      CheckCase{"invoke_id_no_guid", L"1111", Doc::kExchange, true, true, false, true, true, S_FALSE},
                      CheckCase{"no_document", kInvoke1, Doc::kNone, true, true, false, true, true, S_FALSE},
                      CheckCase{"not_xml", kInvoke1, Doc::kNotXml, true, true, false, true, true, S_FALSE},
                      CheckCase{"doctype", kInvoke1, Doc::kDoctype, true, true, false, true, true, S_FALSE},
                      CheckCase{"unknown_connection", kInvoke1, Doc::kUnknownReference, true, true, false, true, true,
                                S_FALSE},
                      CheckCase{"worker_not_started", kInvoke1, Doc::kExchange, true, false, false, true, true,
                                S_FALSE},
                      CheckCase{"after_modem_lost", kInvoke1, Doc::kExchange, true, true, true, true, true, S_FALSE},
                      CheckCase{"worker_ended", kInvoke1, Doc::kExchange, true, true, false, false, true, S_FALSE},
                      CheckCase{"not_posted", kInvoke1, Doc::kExchange, true, true, false, true, false, S_FALSE}),
    [](const auto& info) { return std::string(info.param.name); });

// Follows a connect through its two halves. The request half checks, counts and posts but lists
// nothing; the run half asks the device, lists the connection and answers the target.
TEST_F(TransactionsTest, ConnectIsAnsweredWithTheDeviceFoundAndListsIt) {
    ASSERT_EQ(owner.modem.Open(0), S_OK);
    VARIANT_BOOL ok = VARIANT_FALSE;
    // Another protocol, and a worker that does not start, are refused.
    EXPECT_EQ(transactions.ConnectRequest(target, B(kInvoke1), B(NewInvokeId()), B(ConnectDocument(3)), &ok), S_FALSE);
    // The protocol is right this time, so the call reaches StartWorker, and its failure code is
    // returned unchanged with nothing posted.
    owner.startResult = E_FAIL;
    EXPECT_EQ(transactions.ConnectRequest(target, B(kInvoke1), B(kHartProtocol), B(ConnectDocument(3)), &ok), E_FAIL);
    EXPECT_TRUE(owner.posted.empty());
    owner.startResult = S_OK;
    ASSERT_EQ(transactions.ConnectRequest(target, B(kInvoke1), B(kHartProtocol), B(ConnectDocument(3, L"PT")), &ok),
              S_OK);
    EXPECT_EQ(ok, VARIANT_TRUE);
    // Two starts for three calls: the failed one and the good one. The wrong protocol was refused
    // before the worker was asked for.
    EXPECT_EQ(owner.starts, 2);
    ASSERT_EQ(owner.posted.size(), 1u);
    // Keeps a share of the connection, because RunPosted moves the record away and the checks
    // after it still need the object.
    const ConnectionPtr connection = owner.posted[0].record->connection;
    ASSERT_TRUE(connection);
    EXPECT_EQ(connection->queued, 1);
    EXPECT_EQ(connections.Count(), 0u) << "listed once the device answered";

    RunPosted();
    EXPECT_EQ(connection->queued, 0);
    // The HART frame: 02 opens a short frame from the master, 83 is the primary master bit 80 with
    // polling address 3, then come command 0 and a byte count of 0. The last byte is the XOR of
    // the others: 02 ^ 83 = 81.
    EXPECT_TRUE(stub.Logged("Send 255 5 02 83 00 00 81")) << stub.Journal();
    ASSERT_EQ(target->Answers().size(), 1u);
    const Answer answer = target->Answers()[0];
    EXPECT_EQ(answer.method, L"OnConnectResponse");
    EXPECT_EQ(answer.invokeId, kInvoke1);
    EXPECT_EQ(Attribute(answer.document, L"communicationReference"), connection->reference) << answer.document;
    // Decimal in the document: 38 is 0x26.
    EXPECT_EQ(Attribute(answer.document, L"manufacturerId"), L"38");
    EXPECT_EQ(Attribute(answer.document, L"address3"), L"1");
    // The tag is the one given in the connect document.
    EXPECT_EQ(Attribute(answer.document, L"tag"), L"PT");
    EXPECT_EQ(connections.list().Find(connection->reference), connection);
    EXPECT_EQ(connection->preambleCount, 7) << "the device's own preamble count";
    ASSERT_EQ(owner.remembered.size(), 1u);
    EXPECT_EQ(owner.remembered[0].first.deviceType, 0x10);
    EXPECT_EQ(owner.remembered[0].second, 3);
    EXPECT_EQ(host.Count(L"WriteDtmParameter 1004"), 1);
}

// One exchange with a scripted outcome. With error null the device's own answer is expected and
// message is not used; otherwise message is the id of the text that opens the descriptor.
struct AnswerCase {
    const char* name;
    std::wstring bytes;
    int answerMode;  // the stand-in's
    int answerLength;
    int sendResult;  // 0: none
    const wchar_t* error;  // the communication error, or null for the device's answer
    LONG message;
};

class TransactionAnswers : public TransactionsTest, public ::testing::WithParamInterface<AnswerCase> {};

TEST_P(TransactionAnswers, TheDevicesAnswerOrAnErrorDocumentOnce) {
    const AnswerCase& c = GetParam();
    ASSERT_EQ(owner.modem.Open(0), S_OK);
    owner.modem.link().perTryTime = 0;
    const ConnectionPtr connection = Listed();
    stub.SetAnswerMode(c.answerMode, c.answerLength);
    if (c.sendResult) stub.SetResult("Send", c.sendResult);
    VARIANT_BOOL ok = VARIANT_FALSE;
    const std::wstring invokeId = NewInvokeId();
    // Expected to be S_OK in every case, even for "bad_data", whose 0G is not hexadecimal. Once a
    // request is taken, its failure reaches the target as an answer and not through this return
    // value.
    ASSERT_EQ(Transact(invokeId, ExchangeDocument(connection->reference, 3, c.bytes), &ok), S_OK);
    RunPosted();
    ASSERT_EQ(target->Answers().size(), 1u);
    const Answer answer = target->Answers()[0];
    EXPECT_EQ(answer.method, L"OnTransactionResponse");
    EXPECT_EQ(answer.invokeId, invokeId);
    if (c.error == nullptr) {
        EXPECT_EQ(Attribute(answer.document, L"commandNumber"), L"3") << answer.document;
        EXPECT_EQ(Attribute(answer.document, L"communicationReference"), connection->reference);
        // Sent as 01ab and expected in capitals, so the bytes are written anew for the answer.
        EXPECT_EQ(Attribute(answer.document, L"byteArray"), L"01AB") << answer.document;
        EXPECT_EQ(Attribute(answer.document, L"communicationError"), L"");
    } else {
        EXPECT_EQ(Attribute(answer.document, L"communicationError"), c.error) << answer.document;
        // An error document carries the channel's name, here the owner's "Loop 1", as its tag.
        EXPECT_EQ(Attribute(answer.document, L"tag"), L"Loop 1");
        // rfind with position 0 can match only at the very start, so this tests for a prefix. The
        // digits after 0x are left open.
        EXPECT_EQ(Attribute(answer.document, L"descriptor").rfind(Message(c.message) + L" (error 0x", 0), 0u)
            << answer.document;
    }
    // Failed requests have to be counted down as well, or the connection would seem busy for good.
    EXPECT_EQ(connection->queued, 0);
}

// An answer from another device or to another command does not fail the request at once; the
// request ends as a timeout, just as with an error entry. An answer that is too short, a failed
// send and bad data are reported as dtmSpecific instead.
INSTANTIATE_TEST_SUITE_P(
    Cases, TransactionAnswers,
    ::testing::Values(AnswerCase{"answered", L"01ab", 1, 0, 0, nullptr, 0},
                      AnswerCase{"another_device", L"01ab", 5, 0, 0, L"timeout", IDS_ErrorReceivingHartResponse},
                      AnswerCase{"another_command", L"01ab", 6, 0, 0, L"timeout", IDS_ErrorReceivingHartResponse},
                      AnswerCase{"error_entry", L"01ab", 2, 0, 0, L"timeout", IDS_ErrorReceivingHartResponse},
                      AnswerCase{"too_short", L"01ab", 4, 10, 0, L"dtmSpecific", IDS_HartResponseTooShort},
                      AnswerCase{"send_failed", L"01ab", 1, 0, 7, L"dtmSpecific", IDS_ErrorSendingHartCommand},
                      AnswerCase{"bad_data", L"0G", 1, 0, 0, L"dtmSpecific", IDS_DataArrayInvalid}),
    [](const auto& info) { return std::string(info.param.name); });

// A connection's callback must outlive its removal from the list for as long as requests are
// queued on it, because they still need it for their answers. Both ways a record can end, dropped
// and run, have to lower the count.
TEST_F(TransactionsTest, QueuedRequestsKeepTheirConnectionsCallback) {
    const ConnectionPtr connection = Listed();
    VARIANT_BOOL ok = VARIANT_FALSE;
    for (int i = 0; i < 2; ++i)
        ASSERT_EQ(Transact(NewInvokeId(), ExchangeDocument(connection->reference, 1), &ok), S_OK);
    EXPECT_EQ(connection->queued, 2);
    // Unlisted while two wait: the callback goes with the last of them.
    connections.list().Remove(connection->reference);
    auto posted = std::move(owner.posted);
    // Dropping takes the count from 2 to 1. One request still waits, so the callback must not be
    // released yet.
    transactions.DropOnWorker(std::move(posted[0].record));
    EXPECT_EQ(connection->queued, 1);
    EXPECT_EQ(target->released, 0);
    // Run: a connection closed before its request is answered so, nothing sent.
    const long calls = stub.CallCount();
    transactions.RunOnWorker(posted[1].kind, std::move(posted[1].record));
    EXPECT_EQ(connection->queued, 0);
    EXPECT_EQ(target->released, 1);
    EXPECT_EQ(stub.CallCount(), calls);
    // One answer for two requests: the dropped one got none.
    ASSERT_EQ(target->Answers().size(), 1u);
    EXPECT_EQ(Attribute(target->Answers()[0].document, L"communicationError"), L"invalidCommunicationReference");
    // No longer listed: refused.
    EXPECT_EQ(Transact(NewInvokeId(), ExchangeDocument(connection->reference, 1), &ok), S_FALSE);
}

// Both requests are taken while the modem is still there and run after it was lost. The connect
// gets an error document, as its caller is still waiting for a connection; the transaction ends
// without an answer but is still counted down.
TEST_F(TransactionsTest, AfterTheModemWasLostOnlyATakenConnectIsAnswered) {
    const ConnectionPtr connection = Listed();
    VARIANT_BOOL ok = VARIANT_FALSE;
    ASSERT_EQ(transactions.ConnectRequest(target, B(kInvoke1), B(kHartProtocol), B(ConnectDocument(0)), &ok), S_OK);
    ASSERT_EQ(Transact(NewInvokeId(), ExchangeDocument(connection->reference, 1), &ok), S_OK);
    // Set only now, because a transaction requested after this point would be refused and never
    // posted.
    owner.aborted = true;
    const long calls = stub.CallCount();
    RunPosted();
    EXPECT_EQ(stub.CallCount(), calls) << "nothing sent";
    ASSERT_EQ(target->Answers().size(), 1u);
    EXPECT_EQ(target->Answers()[0].method, L"OnConnectResponse");
    EXPECT_EQ(Attribute(target->Answers()[0].document, L"communicationError"), L"noConnection");
    // 0x80004004 is E_ABORT. No message text stands before it, unlike in the error documents of
    // failed transactions.
    EXPECT_EQ(Attribute(target->Answers()[0].document, L"descriptor"), L"(error 0x80004004)");
    EXPECT_EQ(connection->queued, 0);
}

}  // namespace
