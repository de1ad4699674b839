/*
 * Brings a registered DTM online on a simulated serial loop, runs polling address scans through
 * its channel, and measures how long a window takes to answer messages. Start works from the loop
 * up to the channel pointer, and Stop gives up the channel, the DTM and the frame in that order.
 * Scan depends on the channel that Start obtained and returns an empty list without it. The probe
 * samples on its own thread, and its lists can be read once Stop has joined that thread.
 */
#include "address_e2e_support.h"

#include <chrono>

#include "MessagePump.h"
#include "TestChannel.h"
#include "com/Bstr.h"
#include "com/Variant.h"
#include "qxFdtInterfaces.h"
#include "qxFdtParameterHandler.h"

namespace addresstest {

OnlineLoop::~OnlineLoop() { Stop(); }

bool OnlineLoop::Start(const char* port, std::wstring& error) {
    sim::FieldDeviceConfig third;
    third.pollAddress = 3;
    third.tag = "ADDR3";
    third.deviceId = {0x00, 0x00, 0x09};
    serial_.loop().Add(third);
    if (!serial_.Start(port)) {
        error = L"serial loop";
        return false;
    }
    frame_ = fdtframe::Frame::Create();
    // Scans reach address 5: the loop's devices and a few empty addresses.
    bool limited = false;
    // The callback returns nothing, so its outcome travels in limited, which also stays false if
    // GoOnline never calls it.
    const auto scanLimit = [&](IqxFdtParameterHandler4* parameters) {
        com::Variant highest;
        highest.vt = VT_UI1;
        highest.bVal = 5;
        limited = SUCCEEDED(parameters->SetParameterValue(com::Variant(1015ul), highest));
    };
    if (!online_.GoOnline(frame_, fdtframe::kLoopModemId, scanLimit, error)) return false;
    if (!limited) {
        error = L"scan limit";
        return false;
    }
    if (FAILED(channel_.QueryFrom(online_.channel()))) {
        error = L"channel";
        return false;
    }
    return true;
}

void OnlineLoop::Stop() {
    channel_ = com::ComPtr<IHART_Channel>();
    online_.Release();
    // Resetting the pointer lets the destructor call Stop again after a test has already done so.
    if (frame_) {
        frame_->Release();
        frame_ = nullptr;
    }
}

long OnlineLoop::DtmState() const { return online_.State(); }

std::vector<int> OnlineLoop::Scan(DWORD limitMs) {
    std::vector<int> found;
    if (!channel_ || FAILED(channel_->StartScan())) return found;
    long finished = 0, count = 0;
    const ULONGLONG until = GetTickCount64() + limitMs;
    while (!finished && GetTickCount64() < until) {
        if (FAILED(channel_->IsScanFinished(&finished, &count))) return found;
        // The condition never holds, so this pumps messages for the whole interval between two
        // polls.
        if (!finished) fdtframe::PumpUntil([] { return false; }, 50);
    }
    if (!finished) return found;
    if (FAILED(channel_->GetNumberOfDevices(&count))) return found;
    for (long i = 0; i < count; ++i) {
        BYTE poll = 0, type = 0, hw = 0, sw = 0;
        long inUse = 0, id = 0;
        com::Bstr tag, manufacturer, typeName;
        if (SUCCEEDED(channel_->GetDeviceInfo(i, &poll, &inUse, tag.Out(), manufacturer.Out(), typeName.Out(), &type,
                                              &id, &hw, &sw)))
            found.push_back(poll);
    }
    return found;
}

ResponsivenessProbe::ResponsivenessProbe(HWND window) : window_(window) {
    thread_ = std::thread([this] {
        try {
            Run();
        } catch (...) {
            // An exception leaving the thread function would end the process; -1 reports it
            // instead.
            longestMs_ = -1;
        }
        // Set after a failure too, since Stop waits for it before joining.
        done_.set();
    });
}

ResponsivenessProbe::~ResponsivenessProbe() { Stop(); }

double ResponsivenessProbe::Stop() {
    stop_.set();
    // The probe may be sending to this thread's window: its messages flow
    // until the probe has ended.
    if (thread_.joinable()) {
        WaitPumpingMessagesTimeout(done_.get(), 120000);
        thread_.join();
    }
    return longestMs_;
}

void ResponsivenessProbe::Run() {
    using clock = std::chrono::steady_clock;
    const auto begin = clock::now();
    // The 2 ms timeout is both the pause between samples and the check for the stop request.
    while (WaitForSingleObject(stop_.get(), 2) == WAIT_TIMEOUT) {
        const auto sent = clock::now();
        DWORD_PTR answer = 0;
        // A send that runs out of time counts with its whole wait.
        SendMessageTimeoutW(window_, WM_NULL, 0, 0, SMTO_NORMAL, 60000, &answer);
        const double ms = std::chrono::duration<double, std::milli>(clock::now() - sent).count();
        if (ms > longestMs_) longestMs_ = ms;
        waits_.push_back(ms);
        starts_.push_back(std::chrono::duration<double, std::milli>(sent - begin).count());
        ++samples_;
    }
}

}  // namespace addresstest
