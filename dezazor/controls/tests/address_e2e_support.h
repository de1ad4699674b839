// The registered DTM online in the test frame through the real channel and
// modemlink.dll, on the serial line simulator's loop behind the stick modem
// (devices at 0 and 1, and one at 3 for the address pages); and a probe that
// measures how long the page's window leaves a sent message unanswered.
#pragma once

#include <windows.h>

#include <atomic>
#include <string>
#include <thread>
#include <vector>

#include "FdtFrame.h"
#include "OnlineDtm.h"
#include "SerialLoop.h"
#include "com/ComPtr.h"
#include "viDUDU_DEZAZOR.h"
#include "win/handles.h"

namespace addresstest {

class OnlineLoop {
public:
    OnlineLoop() = default;
    ~OnlineLoop();
    OnlineLoop(const OnlineLoop&) = delete;
    OnlineLoop& operator=(const OnlineLoop&) = delete;

    // The loop on the port, the DTM created, configured and online (state
    // 12); false with the failed step in error.
    bool Start(const char* port, std::wstring& error);
    // Offline and released.
    void Stop();

    IUnknown* dtm() const { return online_.dtm(); }
    IHART_Channel* channel() const { return channel_.get(); }
    long DtmState() const;
    // A page scan through the channel; the polling addresses found, or
    // nothing when the scan did not end in time.
    std::vector<int> Scan(DWORD limitMs);

private:
    fdtframe::SerialLoop serial_;
    fdtframe::Frame* frame_ = nullptr;
    fdtframe::OnlineDtm online_;
    com::ComPtr<IHART_Channel> channel_;
};

// Sends WM_NULL to the window every few milliseconds from a thread of its own
// and keeps the longest wait for an answer.
class ResponsivenessProbe {
public:
    explicit ResponsivenessProbe(HWND window);
    ~ResponsivenessProbe();
    ResponsivenessProbe(const ResponsivenessProbe&) = delete;
    ResponsivenessProbe& operator=(const ResponsivenessProbe&) = delete;

    // Stops the thread and waits for it; the longest wait in ms.
    double Stop();
    long Samples() const { return samples_; }
    // Every wait in ms, and when it began in ms from the probe's start (read
    // after Stop).
    const std::vector<double>& Waits() const { return waits_; }
    const std::vector<double>& Starts() const { return starts_; }

private:
    void Run();

    HWND window_;
    win::Event stop_{true, false};
    win::Event done_{true, false};
    std::atomic<double> longestMs_{0};
    std::atomic<long> samples_{0};
    std::vector<double> waits_, starts_;  // the probe thread's until it has ended
    std::thread thread_;
};

}  // namespace addresstest
