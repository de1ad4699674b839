// The HART channel through COM under a storm of callers: a copy of
// modemdtm.dll beside the stand-in modemlink.dll, its two classes registered
// in this process only, the DTM online in the test frame. Eight callers in
// apartments of their own send ten requests each through proxies; every
// other one ends its apartment right after its disconnect. The frame's own
// caller is served meanwhile, every request of a live caller gets exactly one
// answer, and the DTM releases its communication in time afterwards.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <memory>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "CommClient.h"
#include "FdtFrame.h"
#include "MessagePump.h"
#include "OnlineDtm.h"
#include "TestChannel.h"
#include "com/Bstr.h"
#include "com/ComPtr.h"
#include "qxFdtInterfaces.h"
#include "viDUDU_DEZAZOR.h"

using com::Bstr;
using com::ComPtr;
using fdtframe::CommClient;

namespace {

// Bounds each wait of the frame's own caller, and is shorter than the 30000 ms that the storm's
// callers allow themselves.
constexpr DWORD kAnswerMs = 5000;
using Clock = std::chrono::steady_clock;
double Seconds(Clock::duration d) { return std::chrono::duration<double>(d).count(); }
Bstr B(const std::wstring& s) { return Bstr(std::wstring_view(s)); }

using GetClassObjectFn = HRESULT(STDAPICALLTYPE*)(REFCLSID, REFIID, void**);

// One caller's requests through its channel pointer (a proxy or the object).
struct Requests {
    // Both pointers are borrowed: nothing here adds a reference, so the owner must keep the
    // channel pointer and the client alive for as long as the requests are used.
    IFdtCommunication* comm;
    CommClient* client;
    // Returns the invoke id under which the answer will reach the client later, or an empty string
    // when the call fails or the channel sets ok to false. Transact and Disconnect follow the same
    // rule.
    std::wstring Connect() {
        const std::wstring id = fdtframe::NewInvokeId();
        VARIANT_BOOL ok = VARIANT_FALSE;
        const HRESULT hr = comm->ConnectRequest(client, B(id), Bstr(fdtframe::kHartProtocolId),
                                                B(fdtframe::ConnectDocument(0)), &ok);
        return hr == S_OK && ok == VARIANT_TRUE ? id : L"";
    }
    // The reference is the communicationReference attribute of the connect answer, so a caller
    // must have that answer before it can send this.
    std::wstring Transact(const std::wstring& reference) {
        const std::wstring id = fdtframe::NewInvokeId();
        VARIANT_BOOL ok = VARIANT_FALSE;
        const HRESULT hr =
            comm->TransactionRequest(B(id), B(fdtframe::ExchangeDocument(reference, 3, L"")), &ok);
        return hr == S_OK && ok == VARIANT_TRUE ? id : L"";
    }
    std::wstring Disconnect(const std::wstring& reference) {
        const std::wstring id = fdtframe::NewInvokeId();
        VARIANT_BOOL ok = VARIANT_FALSE;
        const HRESULT hr =
            comm->DisconnectRequest(B(id), B(fdtframe::ReferenceDocument(L"DisconnectRequest", reference)), &ok);
        return hr == S_OK && ok == VARIANT_TRUE ? id : L"";
    }
};

class StormComTest : public ::testing::Test {
protected:
    HMODULE stub = nullptr;
    HMODULE module = nullptr;
    std::vector<DWORD> cookies;
    fdtframe::Frame* frame = nullptr;
    fdtframe::OnlineDtm online;
    ComPtr<IFdtCommunication> comm;

    void SetUp() override {
        ASSERT_EQ(CoInitializeEx(nullptr, COINIT_APARTMENTTHREADED), S_OK);
        // Searched for in the program's own directory only, so that a modemlink.dll elsewhere
        // cannot be loaded by this call.
        stub = LoadLibraryExA("modemlink.dll", nullptr, LOAD_LIBRARY_SEARCH_APPLICATION_DIR);
        ASSERT_NE(stub, nullptr) << "the stand-in modemlink.dll beside the program";
        auto reset = reinterpret_cast<void (*)()>(GetProcAddress(stub, "Stub_Reset"));
        auto attach = reinterpret_cast<void (*)(uint8_t, uint32_t)>(GetProcAddress(stub, "Stub_AddAttached"));
        ASSERT_TRUE(reset && attach);
        reset();
        // The same id is passed to GoOnline below; the stub has to list the device before the DTM
        // goes online.
        attach(1, 0x1A2B);
        module = LoadLibraryExA("modemdtm.dll", nullptr,
                                LOAD_LIBRARY_SEARCH_APPLICATION_DIR | LOAD_LIBRARY_SEARCH_SYSTEM32);
        ASSERT_NE(module, nullptr) << "a copy of modemdtm.dll beside the program";
        auto get = reinterpret_cast<GetClassObjectFn>(GetProcAddress(module, "DllGetClassObject"));
        ASSERT_NE(get, nullptr);
        // The factories come straight from the DLL's export and are registered for this process,
        // so activation needs no registry entry. COM holds its own reference to each until the
        // cookie is revoked.
        for (const CLSID* clsid : {&CLSID_HART_DezaZOR, &CLSID_HART_Channel}) {
            ComPtr<IClassFactory> factory;
            ASSERT_EQ(get(*clsid, IID_IClassFactory, factory.OutVoid()), S_OK);
            DWORD cookie = 0;
            ASSERT_EQ(CoRegisterClassObject(*clsid, factory.get(), CLSCTX_INPROC_SERVER, REGCLS_MULTIPLEUSE, &cookie),
                      S_OK);
            cookies.push_back(cookie);
        }
        frame = fdtframe::Frame::Create();
        std::wstring error;
        ASSERT_TRUE(online.GoOnline(frame, 0x1A2B, nullptr, error))
            << "online: " << std::string(error.begin(), error.end()) << ", state " << online.State();
        ASSERT_EQ(comm.QueryFrom(online.channel()), S_OK);
    }
    // Runs even when an assertion in SetUp failed, hence the check on frame and the list holding
    // only cookies that were really given out. Interface pointers go first and CoUninitialize
    // comes last, since they must not be released after their apartment has ended.
    void TearDown() override {
        comm = nullptr;
        online.Release();
        if (frame) frame->Release();
        for (DWORD cookie : cookies) CoRevokeClassObject(cookie);
        CoUninitialize();
    }
};

TEST_F(StormComTest, CallersThatEndTheirApartmentsCostOnlyThemselves) {
    constexpr int kCallers = 8, kRequests = 10;
    // A caller's thread fills ids and answers, and the test reads them only after joining it, so
    // they need no lock. The live flag is set before the thread starts.
    struct Caller {
        IStream* stream = nullptr;
        std::vector<std::wstring> ids;
        std::vector<fdtframe::CommAnswer> answers;
        bool live = false;
        std::thread thread;
    };
    // Sized once, because the threads keep references to the elements and a growing vector would
    // move them.
    std::vector<Caller> callers(kCallers);
    std::atomic<int> ended{0};
    for (int n = 0; n < kCallers; ++n) {
        Caller& c = callers[static_cast<size_t>(n)];
        // Callers 0, 2, 4 and 6 stay for their answers; 1, 3, 5 and 7 leave early.
        c.live = n % 2 == 0;
        // The channel pointer belongs to the test's apartment, so each thread gets a stream of its
        // own to unmarshal a proxy from; such a stream serves one unmarshalling.
        ASSERT_EQ(CoMarshalInterThreadInterfaceInStream(__uuidof(IFdtCommunication), comm.get(), &c.stream), S_OK);
        c.thread = std::thread([&c, &ended] {
            CoInitializeEx(nullptr, COINIT_APARTMENTTHREADED);
            CommClient* client = CommClient::Create(false);
            {
                // The inner block makes the proxy go before CoUninitialize ends this apartment.
                ComPtr<IFdtCommunication> proxy;
                if (SUCCEEDED(CoGetInterfaceAndReleaseStream(c.stream, __uuidof(IFdtCommunication),
                                                             proxy.OutVoid()))) {
                    Requests requests{proxy.get(), client};
                    // A refused request is recorded too, as an empty id, which the check after the
                    // storm reports.
                    c.ids.push_back(requests.Connect());
                    if (client->WaitForAnswers(1, 30000)) {
                        const std::wstring reference =
                            fdtframe::Attribute(client->Document(0), L"communicationReference");
                        // Sent without waiting in between, so the requests of the callers pile up
                        // in the channel.
                        for (int i = 0; i < kRequests; ++i) c.ids.push_back(requests.Transact(reference));
                        if (c.live) client->WaitForAnswers(1 + kRequests, 30000);
                        c.ids.push_back(requests.Disconnect(reference));
                        if (c.live) {
                            client->WaitForAnswers(2 + kRequests, 30000);
                            // Its apartment ends once the channel has let its callback go.
                            fdtframe::PumpUntil([&] { return client->References() <= 1; }, 5000);
                        }
                    }
                }
            }
            // Copied before the client is released, because the checks run after it may be gone.
            c.answers = client->Answers();
            // The others end their apartment before their answers can reach them.
            client->Release();
            CoUninitialize();
            // Counted last, so the test's wait also covers the end of the apartment.
            ++ended;
        });
    }

    // The frame's own caller, meanwhile.
    CommClient* frameClient = CommClient::Create(false);
    Requests frameRequests{comm.get(), frameClient};
    const auto start = Clock::now();
    ASSERT_FALSE(frameRequests.Connect().empty());
    ASSERT_TRUE(frameClient->WaitForAnswers(1, kAnswerMs)) << "the frame's connect was not answered within 5 s";
    const std::wstring reference = fdtframe::Attribute(frameClient->Document(0), L"communicationReference");
    ASSERT_FALSE(reference.empty()) << std::string(frameClient->Document(0).begin(), frameClient->Document(0).end());
    // One at a time here: the connect answer is the first, so request 1 waits for a total of 2 and
    // request 3 for 4.
    for (size_t i = 1; i <= 3; ++i) {
        ASSERT_FALSE(frameRequests.Transact(reference).empty());
        ASSERT_TRUE(frameClient->WaitForAnswers(1 + i, kAnswerMs)) << "answer " << i;
    }
    std::printf("the frame's caller: connect and three answers in %.2f s\n", Seconds(Clock::now() - start));

    // The callers' proxies call into this thread's apartment, so it must pump messages until they
    // have ended. Joining straight away would block those calls and the threads with them.
    EXPECT_TRUE(fdtframe::PumpUntil([&] { return ended.load() == kCallers; }, 60000));
    for (Caller& c : callers)
        if (c.thread.joinable()) c.thread.join();
    for (int n = 0; n < kCallers; ++n) {
        const Caller& c = callers[static_cast<size_t>(n)];
        if (!c.live) continue;
        // A multiset keeps repeated ids, so an answer delivered twice gives a count of 2 and
        // fails.
        std::multiset<std::wstring> answered;
        for (const auto& a : c.answers) answered.insert(a.invokeId);
        // One connect, ten transactions and one disconnect make 12; a caller whose connect was
        // never answered has only 1.
        ASSERT_EQ(c.ids.size(), 2u + kRequests) << "caller " << n;
        for (const std::wstring& id : c.ids) {
            ASSERT_FALSE(id.empty()) << "caller " << n << ": a request was refused";
            EXPECT_EQ(answered.count(id), 1u) << "caller " << n;
        }
        // With every id found once, equal sizes also rule out answers to ids that were never sent.
        EXPECT_EQ(c.answers.size(), c.ids.size()) << "caller " << n;
    }

    ASSERT_FALSE(frameRequests.Disconnect(reference).empty());
    // Connect, three transactions and the disconnect make five answers.
    ASSERT_TRUE(frameClient->WaitForAnswers(5, kAnswerMs));
    frameClient->Release();

    ComPtr<IDtm> dtm;
    ASSERT_EQ(dtm.QueryFrom(online.dtm()), S_OK);
    VARIANT_BOOL ok = VARIANT_FALSE;
    const auto releaseStart = Clock::now();
    // Timed around the call itself, so work left over from the departed callers that holds it up
    // shows in the result.
    EXPECT_EQ(dtm->PrepareToReleaseCommunication(&ok), S_OK);
    const double took = Seconds(Clock::now() - releaseStart);
    std::printf("PrepareToReleaseCommunication after the storm: %.2f s\n", took);
    EXPECT_EQ(ok, VARIANT_TRUE);
    EXPECT_LT(took, 10.0);
}

}  // namespace
