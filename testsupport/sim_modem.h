// A modem object that carries frames to a simulated loop in process, on a
// transport thread of its own, so that everything above the transports runs
// end to end before any real wire is involved.
#pragma once

#include <atomic>
#include <deque>
#include <functional>

#include "../driver/device/CDevice.h"
#include "../sim/hart/field_device.h"

class SimModem : public CDevice {
public:
    SimModem(uint8_t deviceIndex, sim::SimLoop& loop);
    ~SimModem() override;

    HartDrvStatus SetMasterMode(uint8_t primary) override;
    HartDrvStatus Send(uint8_t preambleCount, uint8_t length, const uint8_t* frame) override;
    HartDrvStatus SetParam(uint8_t retryCount) override;
    HartDrvStatus GetParam(uint8_t* retryCount) override;
    HartDrvStatus StartMessageHandler(HartMessageCallback callback, void* user) override;
    HartDrvStatus Open() override;
    HartDrvStatus Close() override;

    // Test controls. Entries and the end of the transport are carried out on
    // the transport thread, like a real transport's deliveries.
    void Inject(const HartRxEntry& entry);
    void InjectBurst(const std::vector<uint8_t>& frame);
    void EndTransport();
    void WithLoop(const std::function<void(sim::SimLoop&)>& fn);
    // Waits until the transport thread has handled everything queued so far.
    bool Drain(DWORD timeoutMs = 5000);

    HartDrvStatus openResult = HART_OK;
    std::atomic<DWORD> answerDelayMs{0};
    std::atomic<int> framesSent{0};
    std::atomic<int> transmissions{0};
    // A faulty peer: changes each answer before it is delivered (the
    // checksum is made again afterwards). Set while the modem is idle.
    std::function<void(std::vector<uint8_t>& answer)> rewriteAnswer;
    std::vector<uint8_t> lastFrame;  // read after Drain
    uint8_t lastPreambles = 0;

private:
    struct Job {
        enum Kind { Frame, Entry, End } kind;
        std::vector<uint8_t> bytes;
        uint8_t preambles = 0;
        HartRxEntry entry;
    };
    void Post(Job job);
    void Run();
    void Transmit(const Job& job);

    sim::SimLoop& loop_;
    win::CriticalSection queueLock_;
    win::CriticalSection loopLock_;
    std::deque<Job> queue_;
    int busy_ = 0;
    win::Event work_{false, false};
    win::Event idle_{true, true};
    std::atomic<bool> stop_{false};
    std::atomic<uint8_t> retryCount_{2};
};
