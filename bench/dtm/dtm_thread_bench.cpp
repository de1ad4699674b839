// DTM thread figures: dispatch latency of a queued message, and the thread's
// CPU time while idle, for the event-driven queue and for a 10 ms poll.
#include <windows.h>
#include <objbase.h>

#include <algorithm>
#include <cstdio>
#include <memory>
#include <vector>

#include "DtmThread.h"
#include "MessagePump.h"

namespace {

// Sends messages through a DtmThread one at a time and takes the time until NullSink sets the
// event that travels with each message. The idle figures come afterwards as differences of two
// CpuMs readings around a wait of 5000 ms, first for the DTM thread and then for PollLoop. The
// order in main matters: the DTM thread has to be alive for its own reading, and it is stopped
// before the polling thread starts, so the two measurements do not overlap.
double Now() {
    static LARGE_INTEGER f = [] {
        LARGE_INTEGER x;
        QueryPerformanceFrequency(&x);
        return x;
    }();
    LARGE_INTEGER c;
    QueryPerformanceCounter(&c);
    return static_cast<double>(c.QuadPart) * 1000.0 / static_cast<double>(f.QuadPart);
}

// FILETIME counts units of 100 ns, so dividing the joined 64-bit value by 10000 gives
// milliseconds: 156250 units are 15.625 ms. A failed query returns -1, which no real time can be.
double CpuMs(HANDLE thread) {
    FILETIME created, exited, kernel, user;
    if (!GetThreadTimes(thread, &created, &exited, &kernel, &user)) return -1;
    auto ms = [](FILETIME t) {
        return static_cast<double>((static_cast<ULONGLONG>(t.dwHighDateTime) << 32) | t.dwLowDateTime) / 10000.0;
    };
    return ms(kernel) + ms(user);
}

class NullSink : public dtm::ThreadMessageSink {
public:
    void DispatchThreadMessage(dtm::ThreadMessage& m) override {
        if (m.done) m.done->set();
    }
    void ThreadEnding() override {}
};

// The queue as a 10 ms poll would serve it.
DWORD WINAPI PollLoop(LPVOID p) {
    auto* stop = static_cast<volatile LONG*>(p);
    while (!*stop) Sleep(10);
    return 0;
}

}  // namespace

int main() {
    CoInitialize(nullptr);
    const int rounds = 200;
    auto sink = std::make_shared<NullSink>();
    dtm::DtmThread thread(sink);
    if (!thread.Start(5000)) {
        std::printf("DTM thread did not start\n");
        return 1;
    }
    std::vector<double> latency;
    for (int i = 0; i < rounds; ++i) {
        // A fresh event for each round keeps an earlier signal from ending this wait. The message
        // shares ownership of it, so it outlives a wait that times out.
        auto done = std::make_shared<win::Event>(true, false);
        dtm::ThreadMessage m(16, com::Variant());
        m.done = done;
        double t0 = Now();
        thread.Queue(std::move(m));
        WaitForSingleObject(done->get(), 5000);
        latency.push_back(Now() - t0);
        // Outside the timed span; gives the thread a moment to go back to waiting, so the next
        // round includes its wake-up.
        Sleep(1);
    }
    std::sort(latency.begin(), latency.end());
    double sum = 0;
    for (double v : latency) sum += v;
    std::printf("queued message to dispatch (event-driven), %d rounds: mean %.3f ms, median %.3f ms, max %.3f ms\n",
                rounds, sum / rounds, latency[rounds / 2], latency.back());

    HANDLE self = OpenThread(THREAD_QUERY_INFORMATION, FALSE, thread.ThreadId());
    const DWORD idleMs = 5000;
    double c0 = CpuMs(self);
    // Nothing in main sets this event, so it serves both idle periods as something to wait on
    // until the timeout.
    win::Event never(true, false);
    WaitPumpingMessagesTimeout(never.get(), idleMs);
    double c1 = CpuMs(self);
    std::printf("DTM thread CPU while idle (event-driven) over %lu ms: %.3f ms\n", idleMs, c1 - c0);
    CloseHandle(self);
    thread.Stop(5000);

    volatile LONG stop = 0;
    HANDLE poll = CreateThread(nullptr, 0, &PollLoop, const_cast<LONG*>(&stop), 0, nullptr);
    // Lets the start-up cost of the new thread fall before the first reading.
    Sleep(100);
    double p0 = CpuMs(poll);
    WaitPumpingMessagesTimeout(never.get(), idleMs);
    double p1 = CpuMs(poll);
    // The loop sees the flag after its current sleep. The wait that follows matters because stop
    // lives on main's stack and the loop reads it through a pointer.
    InterlockedExchange(const_cast<LONG*>(&stop), 1);
    WaitForSingleObject(poll, 5000);
    CloseHandle(poll);
    // The wake-up count is calculated, not measured: 5000 / 10 gives 500.
    std::printf("the same thread polling every 10 ms over %lu ms: %.3f ms CPU, about %lu wake-ups\n", idleMs, p1 - p0,
                idleMs / 10);
    CoUninitialize();
    return 0;
}
