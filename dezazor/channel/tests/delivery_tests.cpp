// The channel's answers through each caller's own delivery path, with real
// callers: fdtframe::CommClient objects in single-threaded apartments of
// their own, reached through the real CallbackTarget as the COM class makes
// it. A caller that ends its apartment, ends its thread without
// CoUninitialize or stops pumping costs only itself: the frame's own caller
// keeps getting its answers, the silent caller's connections are dropped
// after the delivery limit (short here), and the channel is released within
// its limits.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <functional>
#include <memory>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "ChannelCallback.h"
#include "CommClient.h"
#include "TestChannel.h"
#include "MessagePump.h"
#include "stub_fixture.h"
#include "../../../testsupport/handle_census.h"
#include "../../../testsupport/process_census.h"
#include "../../../testsupport/process_threads.h"

using fdtframe::CommClient;

namespace channeltest {
namespace {

constexpr DWORD kLimitMs = 300;     // the delivery limit of these channels
constexpr DWORD kAnswerMs = 5000;   // the frame's caller's deadline
constexpr DWORD kReleaseMs = 10000;

using Clock = std::chrono::steady_clock;
double Seconds(Clock::duration d) { return std::chrono::duration<double>(d).count(); }

// A caller that ends its apartment only once the channel has let its
// callback go (else the callback's release goes to an ended apartment).
bool Released(CommClient* client, DWORD ms) {
    return fdtframe::PumpUntil([&] { return client->References() <= 1; }, ms);
}

// Requests of one caller, sent on its own thread.
class Requests {
public:
    Requests(HartChannelCore& core, CommClient* client)
        : core_(core), client_(client), target_(std::make_shared<CallbackTarget>(static_cast<IFdtCommunicationEvents*>(client), core.NewDeliveryPath())) {}

    // Sends a connect to polling address 0; its invoke id, or "" when refused.
    std::wstring Connect() {
        const std::wstring id = NewInvokeId();
        VARIANT_BOOL ok = VARIANT_FALSE;
        const HRESULT hr = core_.ConnectRequest(target_, com::Bstr(std::wstring_view(id)), com::Bstr(kHartProtocol),
                                                com::Bstr(std::wstring_view(ConnectDocument(0))), &ok);
        return hr == S_OK && ok == VARIANT_TRUE ? id : L"";
    }
    // Connects and waits (pumping) for the answer: the reference, or "".
    std::wstring ConnectAndWait(DWORD ms) {
        const size_t before = client_->Size();
        if (Connect().empty() || !client_->WaitForAnswers(before + 1, ms)) return L"";
        return Attribute(client_->Document(before), L"communicationReference");
    }
    std::wstring Transact(const std::wstring& reference) {
        return Send(&HartChannelCore::TransactionRequest, ExchangeDocument(reference, 3, L""));
    }
    std::wstring Disconnect(const std::wstring& reference) {
        return Send(&HartChannelCore::DisconnectRequest, SimpleDocument(L"DisconnectRequest", reference));
    }

private:
    using Method = HRESULT (HartChannelCore::*)(BSTR, BSTR, VARIANT_BOOL*);
    std::wstring Send(Method method, const std::wstring& document) {
        const std::wstring id = NewInvokeId();
        VARIANT_BOOL ok = VARIANT_FALSE;
        const HRESULT hr =
            (core_.*method)(com::Bstr(std::wstring_view(id)), com::Bstr(std::wstring_view(document)), &ok);
        return hr == S_OK && ok == VARIANT_TRUE ? id : L"";
    }

    HartChannelCore& core_;
    CommClient* client_;
    std::shared_ptr<ResponseTarget> target_;
};

// A caller on a thread of its own, in its own single-threaded apartment.
// The script runs there with the caller's client; how the apartment ends is
// the script's (it returns whether to CoUninitialize).
class CallerThread {
public:
    using Script = std::function<bool(HartChannelCore&, CommClient*)>;
    CallerThread(HartChannelCore& core, Script script)
        : thread_([this, &core, script] {
              CoInitializeEx(nullptr, COINIT_APARTMENTTHREADED);
              CommClient* client = CommClient::Create(false);
              bool uninitialise = true;
              try {
                  uninitialise = script(core, client);
              } catch (...) {
              }
              if (uninitialise) {
                  client->Release();
                  CoUninitialize();
              }
          }) {}
    ~CallerThread() {
        if (thread_.joinable()) thread_.join();
    }
    void Join() { thread_.join(); }

private:
    std::thread thread_;
};

class DeliveryTest : public ::testing::Test {
protected:
    Stub stub;
    TestHost host;
    std::unique_ptr<HartChannelCore> core;
    CommClient* frameClient = nullptr;

    void SetUp() override {
        ASSERT_EQ(CoInitializeEx(nullptr, COINIT_APARTMENTTHREADED), S_OK);
        ASSERT_NO_FATAL_FAILURE(LoadStubWithModem(stub, host));
        core = std::make_unique<HartChannelCore>(host, kLimitMs);
        core->openSettleMs = 0;
        ASSERT_EQ(core->InitializeSchemaCache(nullptr), S_OK);
        ASSERT_EQ(core->InitChannel(), S_OK);
        frameClient = CommClient::Create(false);
    }
    void TearDown() override {
        core.reset();
        if (frameClient) frameClient->Release();
        stub.Unload();
        CoUninitialize();
    }

    // The frame's own caller connects and gets three answers, each within the deadline.
    void FrameCallerIsServed() {
        Requests frame(*core, frameClient);
        const auto start = Clock::now();
        const std::wstring reference = frame.ConnectAndWait(kAnswerMs);
        ASSERT_FALSE(reference.empty()) << "the frame's connect was not answered within 5 s";
        for (int i = 0; i < 3; ++i) {
            const size_t before = frameClient->Size();
            ASSERT_FALSE(frame.Transact(reference).empty());
            ASSERT_TRUE(frameClient->WaitForAnswers(before + 1, kAnswerMs)) << "answer " << i;
            EXPECT_NE(frameClient->Document(before).find(L"DataExchangeResponse"), std::wstring::npos);
        }
        std::printf("the frame's caller: connect and three answers in %.2f s\n", Seconds(Clock::now() - start));
        const size_t before = frameClient->Size();
        ASSERT_FALSE(frame.Disconnect(reference).empty());
        ASSERT_TRUE(frameClient->WaitForAnswers(before + 1, kAnswerMs));
        EXPECT_TRUE(Released(frameClient, kAnswerMs));
    }

    // Waits, pumping, until the channel counts n connections.
    bool CountReaches(ULONG n, DWORD ms) {
        return fdtframe::PumpUntil([&] { return ConnectionCount(*core) == n; }, ms);
    }

    // The channel released within its limit.
    void ReleasesInTime() {
        VARIANT_BOOL ok = VARIANT_FALSE;
        const auto start = Clock::now();
        EXPECT_EQ(core->PrepareToRelease(&ok), S_OK);
        EXPECT_EQ(ok, VARIANT_TRUE);
        const double took = Seconds(Clock::now() - start);
        std::printf("released in %.2f s, %zu delivery threads abandoned\n", took, core->AbandonedDeliveryThreads());
        EXPECT_LT(took, kReleaseMs / 1000.0);
    }
};

// Connects, leaves five transactions unanswered and ends as told.
enum class Death { kApartmentEndsAfterDisconnect, kThreadEndsWithoutUninitialise, kStopsPumping };

struct DeathCase {
    Death death;
    const char* name;
};

class CallerDeath : public DeliveryTest, public ::testing::WithParamInterface<DeathCase> {};

TEST_P(CallerDeath, CostsOnlyTheCallerItself) {
    const Death death = GetParam().death;
    // Each frame takes a while on the line: the caller dies before its answers come.
    ASSERT_NE(stub.SetSendDelay, nullptr);
    stub.SetSendDelay(50);
    win::Event connected(true, false);
    win::Event resume(true, false);
    std::atomic<bool> sent{false};
    std::atomic<size_t> taken{0};
    CallerThread caller(*core, [&](HartChannelCore& c, CommClient* client) {
        Requests requests(c, client);
        const std::wstring reference = requests.ConnectAndWait(kAnswerMs);
        connected.set();
        if (reference.empty()) return true;
        if (death == Death::kApartmentEndsAfterDisconnect) {
            // Ends its apartment before the answers can reach it.
            sent = !requests.Transact(reference).empty() && !requests.Disconnect(reference).empty();
            return true;
        }
        bool all = true;
        for (int i = 0; i < 5; ++i) all = !requests.Transact(reference).empty() && all;
        sent = all;
        if (death == Death::kThreadEndsWithoutUninitialise) return false;
        // Stops pumping until the test lets it go, then takes what is under way.
        WaitForSingleObject(resume.get(), 60000);
        fdtframe::PumpUntil([&] { return c.DeliveryThreads() == 0; }, 5000);
        taken = client->Count(L"OnTransactionResponse");
        return true;
    });
    ASSERT_TRUE(WaitPumpingMessagesTimeout(connected.get(), kAnswerMs));
    if (death == Death::kApartmentEndsAfterDisconnect) caller.Join();
    ASSERT_TRUE(fdtframe::PumpUntil([&] { return sent.load(); }, kAnswerMs));

    ASSERT_NO_FATAL_FAILURE(FrameCallerIsServed());
    // The silent caller's connection is counted out once its limit has passed.
    EXPECT_TRUE(CountReaches(0, 10 * kLimitMs)) << ConnectionCount(*core) << " connections";
    if (death != Death::kApartmentEndsAfterDisconnect) {
        EXPECT_EQ(core->DroppedConnections(), 1u);
    }
    ReleasesInTime();
    resume.set();
    if (death == Death::kStopsPumping) {
        caller.Join();
        // At most the answer under way when it stopped reached it; the rest were dropped.
        EXPECT_LE(taken.load(), 1u);
    }
}

INSTANTIATE_TEST_SUITE_P(Deaths, CallerDeath,
                         ::testing::Values(DeathCase{Death::kApartmentEndsAfterDisconnect, "ApartmentEnds"},
                                           DeathCase{Death::kThreadEndsWithoutUninitialise, "ThreadEnds"},
                                           DeathCase{Death::kStopsPumping, "StopsPumping"}),
                         [](const ::testing::TestParamInfo<DeathCase>& info) { return std::string(info.param.name); });

// Eight callers with ten requests each; every other one ends its apartment
// right after its disconnect. The frame's caller is served meanwhile, every
// request of a live caller gets exactly one answer, and the channel is
// released in time.
TEST_F(DeliveryTest, StormOfCallersThatEndTheirApartments) {
    constexpr int kCallers = 8, kRequests = 10;
    ASSERT_NE(stub.SetSendDelay, nullptr);
    stub.SetSendDelay(5);
    struct Sent {
        std::vector<std::wstring> ids;
        bool live = false;
    };
    std::vector<Sent> sent(kCallers);
    std::vector<std::unique_ptr<CallerThread>> callers;
    std::vector<CommClient*> liveClients(kCallers, nullptr);
    for (int n = 0; n < kCallers; ++n) {
        Sent& mine = sent[static_cast<size_t>(n)];
        mine.live = n % 2 == 0;
        callers.push_back(std::make_unique<CallerThread>(*core, [&, n](HartChannelCore& c, CommClient* client) {
            Requests requests(c, client);
            mine.ids.push_back(requests.Connect());
            if (!client->WaitForAnswers(1, 20000)) return true;
            const std::wstring reference = Attribute(client->Document(0), L"communicationReference");
            for (int i = 0; i < kRequests; ++i) mine.ids.push_back(requests.Transact(reference));
            if (mine.live) client->WaitForAnswers(1 + kRequests, 20000);
            mine.ids.push_back(requests.Disconnect(reference));
            if (!mine.live) return true;  // its apartment ends at once
            client->WaitForAnswers(2 + kRequests, 20000);
            Released(client, 5000);
            client->AddRef();
            liveClients[static_cast<size_t>(n)] = client;
            return true;
        }));
    }
    ASSERT_NO_FATAL_FAILURE(FrameCallerIsServed());
    // The callers end while this apartment pumps.
    std::atomic<int> ended{0};
    std::thread joiner([&] {
        for (auto& caller : callers) caller->Join();
        ended = 1;
    });
    EXPECT_TRUE(fdtframe::PumpUntil([&] { return ended.load() == 1; }, 60000));
    joiner.join();

    for (int n = 0; n < kCallers; ++n) {
        const Sent& mine = sent[static_cast<size_t>(n)];
        if (!mine.live) continue;
        CommClient* client = liveClients[static_cast<size_t>(n)];
        ASSERT_NE(client, nullptr) << "caller " << n;
        std::multiset<std::wstring> answered;
        for (const auto& a : client->Answers()) answered.insert(a.invokeId);
        for (const std::wstring& id : mine.ids) {
            ASSERT_FALSE(id.empty()) << "caller " << n << ": a request was refused";
            EXPECT_EQ(answered.count(id), 1u) << "caller " << n;
        }
        EXPECT_EQ(client->Size(), mine.ids.size()) << "caller " << n;
        client->Release();
    }
    EXPECT_TRUE(CountReaches(0, kAnswerMs));
    ReleasesInTime();
    // Only the callers whose apartments ended cost a delivery thread.
    EXPECT_LE(core->AbandonedDeliveryThreads(), static_cast<size_t>(kCallers / 2));
}

// An abort of every connection with fifty requests queued behind a slow
// line passes them over: it is done within 2 s.
TEST_F(DeliveryTest, AbortWithFiftyRequestsPendingEndsInTime) {
    ASSERT_NE(stub.SetSendDelay, nullptr);
    Requests frame(*core, frameClient);
    const std::wstring reference = frame.ConnectAndWait(kAnswerMs);
    ASSERT_FALSE(reference.empty());
    stub.SetSendDelay(100);
    for (int i = 0; i < 50; ++i) ASSERT_FALSE(frame.Transact(reference).empty());
    win::Event ended(true, false);
    win::UniqueHandle copy;
    ASSERT_EQ(contract::AbortAllEvent::Duplicate(ended.get(), copy), S_OK);
    com::Variant handle;
    *handle.Out() = contract::AbortAllEvent::Value(copy);
    const auto start = Clock::now();
    ASSERT_EQ(core->PostChannelEvent(com::Variant(static_cast<unsigned long>(kEventAbortAll)), handle), S_OK);
    contract::AbortAllEvent::HandedOver(copy);
    EXPECT_TRUE(WaitPumpingMessagesTimeout(ended.get(), 2000))
        << "the abort waited " << Seconds(Clock::now() - start) << " s";
    stub.SetSendDelay(0);
    EXPECT_TRUE(fdtframe::PumpUntil([&] { return frameClient->Count(L"OnAbort") == 1; }, kAnswerMs));
    ReleasesInTime();
}

// A caller's callback with COM alone: marshalled here, called from a thread
// in the multi-threaded apartment and released there.
void ComAloneRound(CommClient* client, BSTR id, BSTR text) {
    const size_t before = client->Size();
    IStream* stream = nullptr;
    ASSERT_EQ(CoMarshalInterThreadInterfaceInStream(IID_IUnknown, static_cast<IFdtCommunicationEvents*>(client),
                                                    &stream),
              S_OK);
    win::Event done(true, false);
    std::thread other([&] {
        CoInitializeEx(nullptr, COINIT_MULTITHREADED);
        {
            com::ComPtr<IUnknown> proxy;
            com::ComPtr<IFdtCommunicationEvents> events;
            if (SUCCEEDED(CoGetInterfaceAndReleaseStream(stream, IID_IUnknown, proxy.OutVoid())) &&
                SUCCEEDED(events.QueryFrom(proxy.get())))
                events->OnTransactionResponse(id, text);
        }
        CoUninitialize();
        done.set();
    });
    EXPECT_TRUE(WaitPumpingMessagesTimeout(done.get(), kAnswerMs));
    other.join();
    ASSERT_TRUE(client->WaitForAnswers(before + 1, kAnswerMs));
}

// A caller's callback handed to its delivery path, called there and let go,
// round after round through the real CallbackTarget: no handle or thread
// stays, and the heap grows no more than by the same calls made with COM
// alone (Wine keeps a stub table of every callback exported).
TEST(DeliveryRounds, CallbackRoundsLeaveNothingBehind) {
    ASSERT_EQ(CoInitializeEx(nullptr, COINIT_APARTMENTTHREADED), S_OK);
    {
        auto paths = DeliveryPaths::Create(kLimitMs);
        CommClient* client = CommClient::Create(false);
        const com::Bstr id(L"11111111-2222-3333-4444-555555555555"), text(L"<FDT/>");
        const auto round = [&] {
            auto target = std::make_shared<CallbackTarget>(static_cast<IFdtCommunicationEvents*>(client),
                                                           paths->NewPath());
            const size_t before = client->Size();
            ASSERT_EQ(target->MarshalForWorker(), S_OK);
            ASSERT_EQ(target->OnTransactionResponse(id, text), S_OK);
            target->ReleaseOnWorker();
            target.reset();
            ASSERT_TRUE(client->WaitForAnswers(before + 1, kAnswerMs));
            ASSERT_TRUE(Released(client, kAnswerMs));
        };
        const auto bare = [&] { ComAloneRound(client, id, text); };
        constexpr int kRounds = 50;
        for (int i = 0; i < 5; ++i) bare();
        uint64_t start = census::HeapBusyBytes();
        for (int i = 0; i < kRounds && !::testing::Test::HasFailure(); ++i) bare();
        const uint64_t comAlone = census::HeapBusyBytes() - start;
        for (int i = 0; i < 5; ++i) round();
        ASSERT_TRUE(fdtframe::PumpUntil([&] { return paths->Running() == 0; }, kAnswerMs));
        const census::Handles handles = census::Take();
        const size_t threads = ThreadsOfProcess();
        const uint64_t heap = census::HeapBusyBytes();
        for (int i = 0; i < kRounds && !::testing::Test::HasFailure(); ++i) round();
        EXPECT_TRUE(fdtframe::PumpUntil([&] { return paths->Running() == 0; }, kAnswerMs));
        const uint64_t heapAfter = census::HeapBusyBytes();
        const census::Handles after = census::Take();
        const std::wstring grown = census::Difference(handles, after);
        std::printf("%d callback rounds: heap +%llu bytes through the delivery path, +%llu with COM alone; "
                    "threads %zu -> %zu, handles %s\n",
                    kRounds, static_cast<unsigned long long>(heapAfter - heap),
                    static_cast<unsigned long long>(comAlone), threads, ThreadsOfProcess(),
                    std::string(grown.begin(), grown.end()).c_str());
        // What the path itself left in a round would show fifty times.
        EXPECT_LE(heapAfter - heap, comAlone + 8 * 1024);
        EXPECT_LE(after.mark, handles.mark + 4 * sizeof(void*));
        if (handles.kindsKnown && after.kindsKnown) {
            EXPECT_LE(census::MaxGrowth(handles, after), 2);
        }
        EXPECT_LE(ThreadsOfProcess(), threads);
        EXPECT_EQ(paths->JoinAll(kAnswerMs), 0u);
        client->Release();
    }
    CoUninitialize();
}

// Whole lives of a channel whose callers are reached through their delivery
// paths (a thread of each, in another apartment): in each, a caller connects,
// asks and disconnects, and another is left connected for the channel's end
// to abort. Two hundred lives leave no handle, thread or module behind, and
// the heap where the first lives left it, but for what Wine's marshalling
// keeps of every callback exported from its apartment (2056 bytes under Wine
// 8, found by its shape and subtracted); a life's worth of anything else left
// by the channel fails the count. Nothing of the test grows meanwhile: the
// host's journal is off, the stand-in's is cleared. A caller apartment that
// ends is left out: Wine keeps a pipe and an event of every such apartment
// that served a call.
TEST(DeliveryLives, TwoHundredLivesLeaveTheHeapFlat) {
    ASSERT_EQ(CoInitializeEx(nullptr, COINIT_APARTMENTTHREADED), S_OK);
    {
        Stub stub;
        TestHost host;
        host.journalling = false;
        ASSERT_NO_FATAL_FAILURE(LoadStubWithModem(stub, host));
        // Callers connected per life: one disconnected, one aborted.
        constexpr int kCallbacksPerLife = 2;
        const auto life = [&] {
            stub.Reset();
            stub.AddAttached(1, host.settings.modemId);
            HartChannelCore core(host, kLimitMs);
            core.openSettleMs = 0;
            ASSERT_EQ(core.InitializeSchemaCache(nullptr), S_OK);
            ASSERT_EQ(core.InitChannel(), S_OK);
            CommClient* client = CommClient::Create(false);
            {
                Requests requests(core, client);
                const std::wstring reference = requests.ConnectAndWait(kAnswerMs);
                ASSERT_FALSE(reference.empty());
                ASSERT_FALSE(requests.Transact(reference).empty());
                ASSERT_FALSE(requests.Disconnect(reference).empty());
                ASSERT_TRUE(client->WaitForAnswers(3, kAnswerMs));
                ASSERT_TRUE(Released(client, kAnswerMs));
            }
            client->Release();
            CommClient* open = CommClient::Create(false);
            {
                Requests requests(core, open);
                ASSERT_FALSE(requests.ConnectAndWait(kAnswerMs).empty());
            }
            core.Stop();
            EXPECT_TRUE(Released(open, kAnswerMs));
            open->Release();
        };
        constexpr int kLives = 200;
        for (int i = 0; i < 3 && !::testing::Test::HasFailure(); ++i) life();
        const census::Handles handles = census::Take();
        const size_t threads = ThreadsOfProcess();
        const size_t modules = census::ModulesOfProcess();
        HANDLE ourRuntime = census::RuntimeHeap(L"msvcrt.dll");
        const uint64_t ours = census::HeapBusyBytes(ourRuntime);
        const uint64_t heap = census::HeapBusyBytes();
        const census::WineLeftovers wineBefore = census::CountWineLeftovers();
        for (int i = 0; i < kLives && !::testing::Test::HasFailure(); ++i) life();
        const int64_t grown = static_cast<int64_t>(census::HeapBusyBytes()) - static_cast<int64_t>(heap);
        const int64_t oursGrown = static_cast<int64_t>(census::HeapBusyBytes(ourRuntime)) - static_cast<int64_t>(ours);
        const census::WineLeftovers wineAfter = census::CountWineLeftovers();
        const int64_t wine = static_cast<int64_t>(wineAfter.bytes) - static_cast<int64_t>(wineBefore.bytes);
        const size_t tables = wineAfter.stubTables - wineBefore.stubTables;
        const census::Handles after = census::Take();
        const std::wstring kinds = census::Difference(handles, after);
        std::printf("%d lives: heap %+lld bytes, of which Wine's marshalling %+lld (%zu stub tables for %d "
                    "callbacks), the rest %+lld (%+.1f a life; %+lld in the C runtime heap of this package's code); "
                    "threads %zu -> %zu, modules %zu -> %zu, handles %s\n",
                    kLives, static_cast<long long>(grown), static_cast<long long>(wine), tables,
                    kCallbacksPerLife * kLives, static_cast<long long>(grown - wine),
                    static_cast<double>(grown - wine) / kLives, static_cast<long long>(oursGrown), threads,
                    ThreadsOfProcess(), modules, census::ModulesOfProcess(),
                    std::string(kinds.begin(), kinds.end()).c_str());
        // Wine keeps no more than a table for each callback exported.
        EXPECT_LE(tables, static_cast<size_t>(kCallbacksPerLife * kLives));
        // Slack for a block or two that a container or Wine grows once; 20
        // bytes a life left behind would add 4000.
        constexpr int64_t kSlack = 3 * 1024;
        EXPECT_LE(grown - wine, kSlack);
        EXPECT_LE(oursGrown, kSlack);
        EXPECT_LE(after.mark, handles.mark + 4 * sizeof(void*));
        if (handles.kindsKnown && after.kindsKnown) {
            EXPECT_LE(census::MaxGrowth(handles, after), 2);
        }
        EXPECT_TRUE(fdtframe::PumpUntil([&] { return ThreadsOfProcess() <= threads; }, 5000));
        EXPECT_EQ(census::ModulesOfProcess(), modules);
        stub.Unload();
    }
    CoUninitialize();
}

}  // namespace
}  // namespace channeltest
