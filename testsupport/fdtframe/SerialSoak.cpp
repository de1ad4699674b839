/*
 * Runs one complete DTM life and measures it: online time, answered commands, aborts, release
 * time, and what is left in the process afterwards. The DTM is released while the client's
 * connection is open, then channels and libraries are given time to go before threads and handles
 * are counted.
 */
#include "SerialSoak.h"

#include <objbase.h>

#include "../process_threads.h"
#include "CommClient.h"
#include "OnlineDtm.h"
#include "SerialLoop.h"
#include "TestChannel.h"
#include "com/Bstr.h"
#include "com/ComPtr.h"

namespace fdtframe {

namespace {

constexpr DWORD kAnswerMs = 30000;

// Ticks over frequency, in milliseconds: 25,000 ticks at 10,000,000 per second give 2.5.
double MsSince(const LARGE_INTEGER& start) {
    LARGE_INTEGER now, frequency;
    QueryPerformanceCounter(&now);
    QueryPerformanceFrequency(&frequency);
    return 1000.0 * static_cast<double>(now.QuadPart - start.QuadPart) / static_cast<double>(frequency.QuadPart);
}

LARGE_INTEGER Now() {
    LARGE_INTEGER t;
    QueryPerformanceCounter(&t);
    return t;
}

com::Bstr B(const std::wstring& s) { return com::Bstr(std::wstring_view(s)); }

// A request and its answer ("" when refused or not answered in time).
template <class Send>
std::wstring Ask(CommClient* client, Send send) {
    // The size before sending is also the index of the answer: with 3 documents held, it waits for
    // a fourth and reads index 3. This holds while one request is outstanding at a time.
    const size_t before = client->Size();
    VARIANT_BOOL ok = VARIANT_FALSE;
    if (send(&ok) != S_OK || ok != VARIANT_TRUE || !client->WaitForAnswers(before + 1, kAnswerMs)) return L"";
    return client->Document(before);
}

bool Failed(std::wstring& error, const std::wstring& step) {
    error = step;
    return false;
}

}  // namespace

// Pass a fresh SoakCycle: transactions is added to, and released is set but never reset.
bool RunSoakCycle(Frame* frame, SoakCycle& figures, std::wstring& error) {
    frame->ClearJournal();
    {
        OnlineDtm online;
        const LARGE_INTEGER start = Now();
        if (!online.GoOnline(frame, kLoopModemId, nullptr, error)) return false;
        figures.onlineMs = MsSince(start);
        com::ComPtr<IFdtCommunication> comm;
        if (FAILED(comm.QueryFrom(online.channel()))) return Failed(error, L"the channel's communication");
        CommClient* client = CommClient::Create(true);
        const std::wstring connect = Ask(client, [&](VARIANT_BOOL* ok) {
            return comm->ConnectRequest(client, B(NewInvokeId()), com::Bstr(kHartProtocolId), B(ConnectDocument(0)),
                                        ok);
        });
        const std::wstring reference = Attribute(connect, L"communicationReference");
        if (reference.empty()) {
            client->Release();
            return Failed(error, L"connect: " + connect);
        }
        for (int command : {0, 1, 3}) {
            const std::wstring answer = Ask(client, [&](VARIANT_BOOL* ok) {
                return comm->TransactionRequest(B(NewInvokeId()), B(ExchangeDocument(reference, command)), ok);
            });
            if (!Attribute(answer, L"byteArray").empty()) ++figures.transactions;
        }
        // Gives up this function's own channel reference before the release; the connection itself
        // is not closed.
        comm = nullptr;
        // The release step with the connection still open.
        const LARGE_INTEGER release = Now();
        online.Release();
        figures.releaseMs = MsSince(release);
        // Read after the release, which is when the aborts are expected, so the client has to
        // outlive it.
        figures.aborts = static_cast<int>(client->Count(L"OnAbort"));
        for (const std::wstring& method : frame->Methods())
            if (method == L"IFdtFrameEvents.OnPreparedToRelease") figures.released = true;
        client->Release();
    }
    // The DTM goes once its last reference has gone; then its libraries.
    PumpUntil([] { return LiveChannels() == 0; }, 10000);
    // At most 100 rounds of about 20 ms, some two seconds; the zero delay asks COM to unload
    // without its usual wait. A library that stays is reported in the figures, not as a failure.
    for (int i = 0; i < 100 && (GetModuleHandleW(L"modemdtm.dll") || GetModuleHandleW(L"modemlink.dll")); ++i) {
        CoFreeUnusedLibrariesEx(0, 0);
        PumpUntil([] { return false; }, 20);
    }
    figures.dtmLoaded = GetModuleHandleW(L"modemdtm.dll") != nullptr;
    figures.linkLoaded = GetModuleHandleW(L"modemlink.dll") != nullptr;
    figures.threads = ThreadsOfProcess();
    figures.handles = census::Take();
    return true;
}

}  // namespace fdtframe
