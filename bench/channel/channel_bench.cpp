// Channel overhead per DataExchange (FDT request in, worker thread, frame to
// the stand-in library, its answer at once, response document out) and the
// memory over 10 000 connect/disconnect cycles.
#include <windows.h>
#include <psapi.h>

#include <cstdio>
#include <memory>

#include "bench_common.h"
#include "channel_test_host.h"

using namespace channeltest;
using namespace channelbench;

namespace {

SIZE_T PrivateBytes() {
    // The extended structure goes in through the base pointer, and sizeof c tells the call which
    // of the two it got. It starts zeroed, so a failed call gives 0 and not garbage.
    PROCESS_MEMORY_COUNTERS_EX c{};
    GetProcessMemoryInfo(GetCurrentProcess(), reinterpret_cast<PROCESS_MEMORY_COUNTERS*>(&c), sizeof c);
    return c.PagefileUsage;  // committed bytes (Wine leaves PrivateUsage 0)
}

com::Bstr B(const std::wstring& s) { return com::Bstr(std::wstring_view(s)); }

// One request and its answer; the time in ms, or -1.
double RoundTrip(HartChannelCore& core, TestTarget& target, bool transaction, const std::wstring& document,
                 const std::shared_ptr<TestTarget>& shared) {
    // The count is taken before the request goes out. An answer that arrives before the request
    // call has returned is therefore still counted as this request's own.
    const std::size_t before = target.Answers().size();
    VARIANT_BOOL ok = VARIANT_FALSE;
    const auto start = Clock::now();
    // The clock is already running here, so making the invoke id and turning the document into a
    // Bstr are part of the measured time.
    com::Bstr invoke = B(NewInvokeId());
    const HRESULT hr = transaction ? core.TransactionRequest(invoke, B(document), &ok)
                                   : core.ConnectRequest(shared, invoke, com::Bstr(kHartProtocol), B(document), &ok);
    if (hr != S_OK || !target.WaitForAnswers(before + 1, 10000)) return -1;
    return Ms(Clock::now() - start);
}

}  // namespace

int main() {
    CoInitialize(nullptr);
    {
        TestHost host;
        host.settings.primaryMaster = 1;
        host.settings.retryCount = 3;
        host.settings.modemId = 0x1A2B;
        HMODULE stub = LoadLibraryExA("modemlink.dll", nullptr, LOAD_LIBRARY_SEARCH_APPLICATION_DIR);
        auto addAttached = reinterpret_cast<void (*)(uint8_t, uint32_t)>(GetProcAddress(stub, "Stub_AddAttached"));
        if (!addAttached) {
            std::printf("the stand-in modemlink.dll is not beside the program\n");
            return 1;
        }
        // The id must equal host.settings.modemId above, and it is registered before InitChannel
        // runs.
        addAttached(1, 0x1A2B);
        auto core = std::make_unique<HartChannelCore>(host);
        // Set before InitChannel. The serial-line benchmark leaves this field at its default.
        core->openSettleMs = 0;
        core->InitializeSchemaCache(nullptr);
        if (core->InitChannel() != S_OK) {
            std::printf("InitChannel failed\n");
            return 1;
        }
        auto target = std::make_shared<TestTarget>();
        if (RoundTrip(*core, *target, false, ConnectDocument(0), target) < 0) return 1;
        // The connect answer carries the reference that later requests must name. The exchange
        // document is built once and sent unchanged 2000 times; just the invoke id is new for each
        // request.
        const std::wstring reference = Attribute(target->Answers()[0].document, L"communicationReference");
        const std::wstring exchange = ExchangeDocument(reference, 3, L"0102030405");
        std::vector<double> times;
        for (int i = 0; i < 2000; ++i) {
            const double t = RoundTrip(*core, *target, true, exchange, target);
            if (t < 0) {
                std::printf("DataExchange %d failed\n", i);
                return 1;
            }
            // The first 100 exchanges are left out as warm-up, which leaves 1900 samples.
            if (i >= 100) times.push_back(t);
        }
        std::printf("DataExchange through the channel, device answering at once: median %.3f ms, min %.3f ms, "
                    "p95 %.3f ms over %zu requests\n",
                    Median(times), *std::min_element(times.begin(), times.end()),
                    [&] {
                        // Sorts a copy, so times keeps its order. With 1900 samples the index is
                        // 1900 * 95 / 100 = 1805, the 1806th smallest value.
                        auto v = times;
                        std::sort(v.begin(), v.end());
                        return v[v.size() * 95 / 100];
                    }(),
                    times.size());

        // Connect/disconnect cycles on a second caller.
        auto cycler = std::make_shared<TestTarget>();
        SIZE_T after1000 = 0;
        const SIZE_T start = PrivateBytes();
        const auto begin = Clock::now();
        for (int i = 0; i < 10000; ++i) {
            if (RoundTrip(*core, *cycler, false, ConnectDocument(0), cycler) < 0) {
                std::printf("connect %d failed\n", i);
                return 1;
            }
            // Each connect brings its own reference, so it is read from the newest answer.
            // Document 0 would name a connection that is already closed.
            const std::wstring r = Attribute(cycler->Answers().back().document, L"communicationReference");
            const std::size_t before = cycler->Answers().size();
            VARIANT_BOOL ok = VARIANT_FALSE;
            if (core->DisconnectRequest(B(NewInvokeId()), B(SimpleDocument(L"DisconnectRequest", r)), &ok) != S_OK ||
                !cycler->WaitForAnswers(before + 1, 10000)) {
                std::printf("disconnect %d failed\n", i);
                return 1;
            }
            // At i == 999 exactly 1000 cycles are complete. The reading comes before the caller is
            // replaced below, so it still includes the journal of those 1000 cycles, two answers
            // for each.
            if (i == 999) after1000 = PrivateBytes();
            // Without a fresh caller the journal would grow by two answers a cycle, and the final
            // figure would show that growth as if it were the channel's.
            if (i % 1000 == 999) cycler = std::make_shared<TestTarget>();  // the journal of answers is the test's own
        }
        const double seconds = Ms(Clock::now() - begin) / 1000;
        const SIZE_T end = PrivateBytes();
        com::Variant count;
        // Asked after the last disconnect was answered, so a count above 0 means that connections
        // were left behind.
        core->GetConnectionCount(&count);
        std::printf("10000 connect/disconnect cycles in %.1f s (%.2f ms a cycle): committed %.1f MB at start, "
                    "%.1f MB after 1000, %.1f MB after 10000; %lu connections open\n",
                    seconds, seconds * 1000 / 10000, start / 1048576.0, after1000 / 1048576.0, end / 1048576.0,
                    static_cast<unsigned long>(count.ulVal));
        VARIANT_BOOL released = VARIANT_FALSE;
        // The order matters: the core is told to let go, then destroyed, and the library handle is
        // freed last, so the library stays loaded for as long as the core may call into it.
        core->PrepareToRelease(&released);
        core.reset();
        FreeLibrary(stub);
    }
    CoUninitialize();
    return 0;
}
