// CUsbDevice: the USB modem through its kernel-mode driver. The modem's
// firmware runs the HART data link; the process's USB engine carries every
// vendor request of the modem and polls it for received frames when its poll
// is due, one piece of work at a time.
#pragma once

#include <array>
#include <atomic>
#include <cstdint>
#include <memory>

#include "CDevice.h"
#include "protocol/usb_modem.h"
#include "usb_engine.h"
#include "usb_kernel_io.h"

class CUsbDevice : public CDevice, private UsbEngineClient {
public:
    static constexpr DWORD kRequestTimeoutMs = 3000;
    static constexpr DWORD kThreadStopTimeoutMs = 3000;
    // After the stop wait: how long a hanging device call is cancelled
    // again and again before the modem's work counts as stuck.
    static constexpr DWORD kThreadCancelTimeoutMs = 3000;
    // The stop watch's longest wait in one round.
    static constexpr DWORD kStopWatchRoundMs = 60000;
    static constexpr std::size_t kMaxTransfer = 256;
    // Poll periods: while frames are to be expected (a request was carried
    // or a frame came in within the last kBusyWindowMs), and on a quiet
    // loop. The firmware holds one received frame, and it passes on only
    // slave frames (answers and burst frames), the shortest of which takes
    // 110 ms on the line (5 preambles and 7 bytes, 11 bits each at 1200
    // bit/s): a frame is kept when the next poll reads it within 110 ms.
    // The quiet period leaves room for a tick that comes one scheduler tick
    // (16 ms) late and for the poll's two transfers. Polls fall on the grid
    // of their period, so that the polls of many modems come due together.
    static constexpr DWORD kBusyPollMs = 10;
    static constexpr DWORD kQuietPollMs = 80;
    static constexpr DWORD kBusyWindowMs = 2000;

    CUsbDevice(uint8_t deviceIndex, uint32_t id, IUsbKernelIo& io = SystemUsbKernelIo());
    ~CUsbDevice() override;

    // A modem destroyed while its work is stuck in a device call is
    // left allocated: the call may still write into its buffers.
    static void* operator new(std::size_t size);
    static void operator delete(void* p);
    // Modems so left in this process.
    static int StuckModemCount();

    HartDrvStatus SetMasterMode(uint8_t primary) override;
    HartDrvStatus Send(uint8_t preambleCount, uint8_t length, const uint8_t* frame) override;
    HartDrvStatus SetParam(uint8_t retryCount) override;
    HartDrvStatus GetParam(uint8_t* retryCount) override;
    HartDrvStatus StartMessageHandler(HartMessageCallback callback, void* user) override;
    HartDrvStatus Open() override;
    HartDrvStatus Close() override;

    uint8_t kernelDeviceNumber() const { return kernelDeviceNumber_; }

protected:
    // One control transfer as the engine carries it out.
    struct Transfer {
        uint8_t request = 0;
        uint16_t value = 0;
        uint16_t index = 0;
        bool in = true;
        uint16_t length = 0;  // data length (out) or answer length (in)
        std::array<uint8_t, kMaxTransfer> data{};
    };

    // Hand a request to the engine and wait up to 3000 ms. The answer is
    // copied into the caller's buffer only when the request completed in
    // time; a late completion of an abandoned request is dropped.
    HartDrvStatus UsbRequestIn(uint8_t request, uint16_t value, uint16_t index, uint8_t* answer,
                               uint16_t answerLength, uint32_t* answered = nullptr);
    HartDrvStatus UsbRequestOut(uint8_t request, uint16_t value, uint16_t index, const uint8_t* data,
                                uint16_t dataLength);

    // Carries out one transfer on the device; the bytes answered in *answered.
    virtual bool DoTransfer(const Transfer& t, uint8_t* answer, uint32_t* answered);
    virtual bool PollAllowed() const { return true; }
    virtual DWORD PollFailurePauseMs() const { return 2000; }
    // Release of the device after the loop ended (before the waiting caller
    // is answered).
    virtual void ReleaseDevice();

    // Puts the modem on the USB engine and watches its stop event.
    bool StartIoThread();
    // Sets the stop event and waits for the modem's end on the engine
    // (3000 ms, then its pending I/O is cancelled for up to 3000 ms more).
    // Work that does not end is let go: the modem stays allocated and its
    // device open.
    void StopIoThread();
    // False when the modem's end did not run within the limits.
    bool JoinIoThread();
    bool ioThreadStuck() const { return stuck_; }
    bool ioRunning() const { return engaged_; }

    // Runs one call on the device from the engine. Work whose modem was let
    // go while it was in the call leaves at once when it returns, touching
    // nothing of the modem.
    template <class Call>
    auto DeviceCall(Call&& call) {
        const std::shared_ptr<IoLife> life = life_;
        life->Enter();
        auto r = call();
        life->Leave();
        return r;
    }

    win::Event stopEvent_{true, false};
    win::Event threadEnded_{true, false};
    win::Event doneEvent_{true, false};

    // What the modem's work and its destruction share; each device call
    // holds it too, so that it outlives a modem let go.
    struct IoLife {
        struct Orphaned {};
        win::CriticalSection lock;
        bool inCall = false;
        bool orphaned = false;
        void Enter() {
            win::Hold<win::CriticalSection> hold(lock);
            if (orphaned) throw Orphaned{};
            inCall = true;
        }
        void Leave() {
            win::Hold<win::CriticalSection> hold(lock);
            inCall = false;
            if (orphaned) throw Orphaned{};
        }
    };

private:
    uint64_t RunUsbJob(UsbJob job) override;
    void EndIo();
    void LetGoOfIoThread();
    void CloseStopWatch();
    static void CALLBACK OnStopSignal(PTP_CALLBACK_INSTANCE, void* context, PTP_WAIT, TP_WAIT_RESULT result);
    HartDrvStatus Request(const Transfer& t, uint8_t* answer, uint32_t* answered);
    bool TakeRequest(Transfer& t, uint64_t& generation);
    void FinishRequest(uint64_t generation, bool ok, const uint8_t* answer, uint32_t answered);
    void EndRequests();
    // One poll; returns when the next one is due.
    uint64_t UsbPoll();
    // The next poll on the grid of the busy or the quiet period; busy
    // starts a new busy window.
    uint64_t NextPoll(bool busy);
    uint16_t ReadKernelModemId(HANDLE device);

    IUsbKernelIo& io_;
    HANDLE kernelDevice_ = INVALID_HANDLE_VALUE;
    bool nameMarked_ = false;

    // Request hand-off, under requestLock_.
    win::CriticalSection requestLock_;
    Transfer pending_;
    bool pendingValid_ = false;
    bool ioRunning_ = false;
    uint64_t generation_ = 0;
    uint64_t completed_ = 0;
    uint8_t result_ = 0;
    std::array<uint8_t, kMaxTransfer> answer_{};
    uint32_t answered_ = 0;

    // Used by the modem's work on the engine only.
    std::array<uint8_t, kMaxTransfer> ioAnswer_{};
    uint64_t busyUntil_ = 0;  // engine clock

    // Set while the modem is on the engine; by the opening and closing thread.
    bool engaged_ = false;
    win::PoolWait stopWatch_;

    std::shared_ptr<IoLife> life_ = std::make_shared<IoLife>();
    bool stuck_ = false;
};
