// The channel's COM class over the stand-in modemlink.dll: overhead per
// DataExchange as a device DTM sees it (ConnectRequest/TransactionRequest on
// HART_Channel, the worker's apartment, the library answering at once, the
// answer through the caller's callback) and the memory over 10 000
// connect/disconnect cycles. The module is a copy of modemdtm.dll beside the
// stand-in library; its classes are taken from it directly. The type
// libraries must be registered (run-channel-bench.sh registers the module).
#include <windows.h>
#include <psapi.h>

#include <algorithm>
#include <atomic>
#include <functional>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <thread>
#include <vector>

#include "CommClient.h"
#include "FdtFrame.h"
#include "MessagePump.h"
#include "win/handles.h"
#include "bench_common.h"
#include "com/Bstr.h"
#include "com/ComPtr.h"
#include "com/Variant.h"
#include "qxFdtInterfaces.h"
#include "qxFdtParameterHandler.h"
#include "viDUDU_DEZAZOR.h"
#include "../../testsupport/deadline.h"

using namespace channelbench;
using com::Bstr;
using com::ComPtr;
using com::Variant;

namespace {

SIZE_T CommittedBytes() {
    PROCESS_MEMORY_COUNTERS_EX c{};
    GetProcessMemoryInfo(GetCurrentProcess(), reinterpret_cast<PROCESS_MEMORY_COUNTERS*>(&c), sizeof c);
    return c.PagefileUsage;  // Wine leaves PrivateUsage 0
}

Bstr B(const std::wstring& s) { return Bstr(std::wstring_view(s)); }

using GetClassObjectFn = HRESULT(STDAPICALLTYPE*)(REFCLSID, REFIID, void**);

// Takes the class factory straight from the module's DllGetClassObject, so the copy beside the
// program is used whatever CLSID registration exists. On success the caller owns the reference in
// out; the factory is released on return.
HRESULT Make(GetClassObjectFn get, REFCLSID clsid, IUnknown** out) {
    ComPtr<IClassFactory> factory;
    HRESULT hr = get(clsid, IID_IClassFactory, factory.OutVoid());
    if (FAILED(hr)) return hr;
    return factory->CreateInstance(nullptr, IID_IUnknown, reinterpret_cast<void**>(out));
}

// One request and its answer; the time in ms, or -1.
double RoundTrip(fdtframe::CommClient* client, const std::function<HRESULT(VARIANT_BOOL*)>& send) {
    // Noted before sending, so that the wait below is for one answer more than there was, however
    // early it comes.
    const size_t before = client->Size();
    VARIANT_BOOL ok = VARIANT_FALSE;
    const auto start = Clock::now();
    // The checks run left to right: a refused request returns -1 at once instead of waiting 10
    // seconds for an answer that won't come. Both S_OK and a true flag are required.
    if (send(&ok) != S_OK || ok != VARIANT_TRUE || !client->WaitForAnswers(before + 1, 10000)) return -1;
    return Ms(Clock::now() - start);
}

}  // namespace

int main(int argc, char** argv) {
    const int cycles = argc > 1 ? std::atoi(argv[1]) : 10000;
    // The callers created below live in this single-threaded apartment. Calls to them from other
    // apartments are delivered through this thread's message queue, so it has to pump while it
    // waits for them.
    if (FAILED(CoInitializeEx(nullptr, COINIT_APARTMENTTHREADED))) return 2;
    // Stays 1 until the final figures are printed, so a failed set-up or request ends the program
    // with an error code.
    int rc = 1;
    {
        HMODULE stub = LoadLibraryExA("modemlink.dll", nullptr, LOAD_LIBRARY_SEARCH_APPLICATION_DIR);
        auto addAttached = stub ? reinterpret_cast<void (*)(uint8_t, uint32_t)>(GetProcAddress(stub, "Stub_AddAttached"))
                                : nullptr;
        // The application directory provides the module and the libraries it needs from beside the
        // program; System32 is added for those that come from Windows.
        HMODULE module = LoadLibraryExA("modemdtm.dll", nullptr,
                                       LOAD_LIBRARY_SEARCH_APPLICATION_DIR | LOAD_LIBRARY_SEARCH_SYSTEM32);
        auto get = module ? reinterpret_cast<GetClassObjectFn>(GetProcAddress(module, "DllGetClassObject")) : nullptr;
        if (!addAttached || !get) {
            std::printf("the stand-in modemlink.dll and a copy of modemdtm.dll are not beside the program (%lu)\n",
                        GetLastError());
            return 1;
        }
        addAttached(1, 0x1A2B);
        ComPtr<IUnknown> dtm, channel;
        // Created with a reference that this function owns and gives up at the very end, after the
        // channel that was handed the frame is gone.
        fdtframe::Frame* frame = fdtframe::Frame::Create();
        ComPtr<IqxFdtParameterHandler4> parameters;
        ComPtr<IqxFdtBaseChannel> base;
        ComPtr<IFdtCommunication> comm;
        // Each step runs only if the one before it succeeded, so hr keeps the first failure and
        // the later pointers stay null.
        HRESULT hr = Make(get, CLSID_HART_DezaZOR, dtm.Out());
        if (SUCCEEDED(hr)) hr = parameters.QueryFrom(dtm.get());
        if (SUCCEEDED(hr)) hr = parameters->SetParameterValue(Variant(1016ul), Variant(0x1A2Bul));
        if (SUCCEEDED(hr)) hr = Make(get, CLSID_HART_Channel, channel.Out());
        if (SUCCEEDED(hr)) hr = base.QueryFrom(channel.get());
        if (SUCCEEDED(hr)) hr = comm.QueryFrom(channel.get());
        // The channel is given its DTM and its frame first; InitChannel comes last because it runs
        // on what these two calls set.
        if (SUCCEEDED(hr)) hr = base->SetParentDtm(dtm.get());
        if (SUCCEEDED(hr)) hr = base->SetFrame(static_cast<IFdtContainer*>(frame));
        if (SUCCEEDED(hr)) hr = base->InitChannel();
        // Compared with S_OK and not tested with FAILED, so a success code such as S_FALSE also
        // counts as a failed set-up.
        if (hr != S_OK) {
            std::printf("channel set-up failed: 0x%08lX\n", static_cast<unsigned long>(hr));
        } else {
            fdtframe::CommClient* client = fdtframe::CommClient::Create(false);
            const Bstr hart(fdtframe::kHartProtocolId);
            // The invoke id and the document are made inside the inner lambda, which RoundTrip
            // calls with its clock running, so their cost is part of each connect and disconnect
            // time.
            auto connect = [&](fdtframe::CommClient* c) {
                return RoundTrip(c, [&](VARIANT_BOOL* ok) {
                    return comm->ConnectRequest(c, B(fdtframe::NewInvokeId()), hart, B(fdtframe::ConnectDocument(0)),
                                                ok);
                });
            };
            auto disconnect = [&](fdtframe::CommClient* c, const std::wstring& reference) {
                return RoundTrip(c, [&](VARIANT_BOOL* ok) {
                    return comm->DisconnectRequest(B(fdtframe::NewInvokeId()),
                                                   B(fdtframe::ReferenceDocument(L"DisconnectRequest", reference)), ok);
                });
            };
            // From here on failed is the switch for the remaining phases: once it is set, they are
            // skipped and the program ends with code 1.
            bool failed = connect(client) < 0;
            const std::wstring reference = fdtframe::Attribute(client->Document(0), L"communicationReference");
            const std::wstring exchange = fdtframe::ExchangeDocument(reference, 3, L"0102030405");
            std::vector<double> times;
            for (int i = 0; i < 2000 && !failed; ++i) {
                const double t = RoundTrip(client, [&](VARIANT_BOOL* ok) {
                    return comm->TransactionRequest(B(fdtframe::NewInvokeId()), B(exchange), ok);
                });
                failed = t < 0;
                // Leaves out the first 100 exchanges as warm-up. A failing one may add its -1
                // here, but the figures are printed only when none failed.
                if (i >= 100) times.push_back(t);
            }
            if (!failed) {
                // Sorted in place, since the order of the samples no longer matters: the front is
                // then the minimum, and index 1805 of the 1900 samples is the 95th percentile.
                std::sort(times.begin(), times.end());
                std::printf("DataExchange through HART_Channel (COM, worker apartment, callback), device answering at "
                            "once: median %.3f ms, min %.3f ms, p95 %.3f ms over %zu requests\n",
                            Median(times), times.front(), times[times.size() * 95 / 100], times.size());
                failed = disconnect(client, reference) < 0;
            }
            client->Release();

            // What the channel asks of its DTM at each connect and disconnect,
            // alone: parameter 1004 written, 1010 read and raised twice.
            if (!failed) {
                // This phase and the callback phase below repeat parts of a cycle without the
                // channel. Their memory growth can be set against that of the full cycles to see
                // which part it comes from.
                const SIZE_T before = CommittedBytes();
                for (int i = 0; i < cycles; ++i) {
                    // The value changes with each cycle, 45000.5, then 45001.5 and so on, so no
                    // write repeats the one before it.
                    parameters->SetParameterValue(Variant(1004ul), Variant(45000.5 + i));
                    for (int k = 0; k < 2; ++k) {
                        Variant counter;
                        // Read for its cost alone; the value isn't used. The Variant is declared
                        // inside the loop, so each read starts with an empty one.
                        parameters->GetParameterValue(Variant(1010L), &counter);
                        // Cycle 5 writes 5 and then 6, cycle 6 writes 6 and then 7.
                        parameters->SetParameterValue(Variant(1010ul), Variant(static_cast<unsigned long>(i + k)));
                    }
                }
                std::printf("the DTM's parameter writes of %d cycles alone: committed %.1f MB before, %.1f MB after\n",
                            cycles, before / 1048576.0, CommittedBytes() / 1048576.0);
            }

            // What each connection costs COM alone, round by round as the
            // channel does it: a caller's callback marshalled here, asked for
            // its interfaces on a thread in the multi-threaded apartment (as
            // a delivery thread does) and released there.
            if (!failed) {
                fdtframe::CommClient* lone = fdtframe::CommClient::Create(false);
                // The two events keep the threads in step: go starts a round and done ends it.
                // Nothing here resets them, so each wait has to use up its signal.
                win::Event go(false, false), done(false, false);
                // Carries one stream at a time to the other thread. It is atomic because the two
                // threads write and take it without a lock.
                std::atomic<IStream*> handed{nullptr};
                std::atomic<bool> stop{false};
                std::thread other([&] {
                    CoInitializeEx(nullptr, COINIT_MULTITHREADED);
                    // stop is tested after the wake-up, so the last go ends the loop without
                    // running another round.
                    while (WaitForSingleObject(go.get(), INFINITE) == WAIT_OBJECT_0 && !stop) {
                        // Taking the pointer and clearing it in one step gives the stream a single
                        // owner. The unmarshalling call below then releases it.
                        IStream* stream = handed.exchange(nullptr);
                        ComPtr<IUnknown> proxy;
                        if (stream != nullptr &&
                            SUCCEEDED(CoGetInterfaceAndReleaseStream(stream, IID_IUnknown, proxy.OutVoid()))) {
                            // These two queries go through the proxy to the object in the main
                            // thread's apartment. Both pointers are released at the end of this
                            // block, before the proxy itself.
                            ComPtr<IFdtCommunicationEvents> events;
                            ComPtr<IFdtCommunicationEvents2> second;
                            events.QueryFrom(proxy.get());
                            second.QueryFrom(proxy.get());
                        }
                        // Dropped before done is signalled, so that the release belongs to the
                        // round being timed and the main thread is still pumping to serve it.
                        proxy = nullptr;
                        done.set();
                    }
                    CoUninitialize();
                });
                const SIZE_T before = CommittedBytes();
                const auto begin = Clock::now();
                double first100 = 0;
                for (int i = 0; i < cycles; ++i) {
                    IStream* stream = nullptr;
                    // An interface pointer may not be used directly in another apartment. The
                    // stream carries a marshalled reference from which the other thread makes its
                    // own proxy.
                    CoMarshalInterThreadInterfaceInStream(IID_IUnknown, static_cast<IFdtCommunicationEvents*>(lone),
                                                          &stream);
                    // Stored before go is set, so the thread finds the stream when it wakes.
                    handed = stream;
                    go.set();
                    // The other apartment's calls need this one pumping.
                    if (!WaitPumpingMessagesTimeout(done.get(), 60000))
                        testdeadline::GiveUp("a callback round", 60000);
                    // At i == 99 a hundred rounds are done, hence the division by 100. If the
                    // overall mean is clearly higher than this one, the rounds got slower as they
                    // went on.
                    if (i == 99) first100 = Ms(Clock::now() - begin) / 100;
                }
                const double each = Ms(Clock::now() - begin) / cycles;
                // stop has to be set before go. The other way round, the thread could wake, see it
                // still false, go back to waiting and never be joined.
                stop = true;
                go.set();
                other.join();
                std::printf("callback round (marshalled, asked for its interfaces in another apartment, released) "
                            "%d times: %.3f ms each (%.3f ms over the first 100), committed %.1f MB before, "
                            "%.1f MB after\n",
                            cycles, each, first100, before / 1048576.0, CommittedBytes() / 1048576.0);
                // Only after the join, when the other thread can no longer be working with this
                // object.
                lone->Release();
            }

            // Connect/disconnect cycles, a fresh caller every 1000 cycles.
            fdtframe::CommClient* cycler = fdtframe::CommClient::Create(false);
            const SIZE_T start = CommittedBytes();
            SIZE_T after1000 = 0;
            const auto begin = Clock::now();
            std::vector<double> connects, disconnects;
            for (int i = 0; i < cycles && !failed; ++i) {
                const double c = connect(cycler);
                failed = c < 0;
                // The caller's journal holds the answers of many cycles, so the reference is read
                // from the last entry.
                const std::wstring r =
                    fdtframe::Attribute(cycler->Document(cycler->Size() - 1), L"communicationReference");
                // Without a connection there is nothing to disconnect: -1 is noted and the loop
                // ends through failed.
                const double d = failed ? -1 : disconnect(cycler, r);
                failed = failed || d < 0;
                connects.push_back(c);
                disconnects.push_back(d);
                // Stays 0 when fewer than 1000 cycles were asked for on the command line.
                if (i == 999) after1000 = CommittedBytes();
                if (i % 1000 == 999) {
                    // Gives up this function's reference only. The object itself lives on until
                    // the channel's references to it are gone too.
                    cycler->Release();
                    cycler = fdtframe::CommClient::Create(false);
                }
            }
            cycler->Release();
            // Callers whose references the proxies still hold go once the remote releases are served.
            win::Event never(true, false);
            // The remote releases arrive as calls into this apartment, so the loop must pump and
            // not sleep. It ends as soon as no caller is alive, or after 5 seconds at the latest.
            const auto quiet = Clock::now() + std::chrono::seconds(5);
            while (fdtframe::CommClient::Live() != 0 && Clock::now() < quiet) WaitPumpingMessagesTimeout(never.get(), 50);
            std::printf("callers alive after the cycles: %ld\n", static_cast<long>(fdtframe::CommClient::Live()));
            if (failed) {
                std::printf("a request failed\n");
            } else {
                const double seconds = Ms(Clock::now() - begin) / 1000;
                Variant count;
                base->GetConnectionCount(&count);
                std::printf("connect median %.3f ms, disconnect median %.3f ms\n", Median(connects), Median(disconnects));
                std::printf("%d connect/disconnect cycles through HART_Channel in %.1f s (%.2f ms a cycle): "
                            "committed %.1f MB at start, %.1f MB after 1000, %.1f MB at the end; %lu connections "
                            "open\n",
                            cycles, seconds, seconds * 1000 / cycles, start / 1048576.0, after1000 / 1048576.0,
                            CommittedBytes() / 1048576.0, static_cast<unsigned long>(count.ulVal));
                // The only place where the program's result becomes success.
                rc = 0;
            }
        }
        // base is null if the set-up failed before the channel was made, and then there is nothing
        // to prepare.
        if (base) {
            VARIANT_BOOL released = VARIANT_FALSE;
            base->PrepareToRelease(&released);
        }
        // All interface pointers are let go before CoUninitialize, because COM objects must not be
        // released after it. The channel goes before the DTM and the frame that it was given.
        base = nullptr;
        comm = nullptr;
        parameters = nullptr;
        channel = nullptr;
        dtm = nullptr;
        frame->Release();
    }
    CoUninitialize();
    return rc;
}
