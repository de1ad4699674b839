// CDevice: the base of every modem transport. It holds the receive ring, the
// message handler, the sticky status and the connection layer.
#pragma once

#include <windows.h>

#include <atomic>
#include <cstdint>
#include <string>

#include "../../platform/win/handles.h"
#include "../../platform/win/pool_wait.h"
#include "../../platform/win/thread.h"
#include "../api/modemlink.h"
#include "protocol/connection_layer.h"
#include "protocol/rx_entry.h"

// Stack reservation of the transports' threads: their loops need little.
constexpr SIZE_T kTransportStackBytes = 256 * 1024;

class CDevice {
public:
    static constexpr int kRingSize = 10;
    static constexpr uint32_t kRunFlag = 0x5A;
    static constexpr uint32_t kStopFlag = 0xA5;
    static constexpr DWORD kHandlerStopTimeoutMs = 5000;

    CDevice(uint8_t deviceIndex, uint32_t portOrId);
    virtual ~CDevice();
    CDevice(const CDevice&) = delete;
    CDevice& operator=(const CDevice&) = delete;

    // Transport operations.
    virtual HartDrvStatus SetMasterMode(uint8_t primary) = 0;
    virtual HartDrvStatus Send(uint8_t preambleCount, uint8_t length, const uint8_t* frame) = 0;
    virtual HartDrvStatus Receive(uint8_t* kind, uint8_t* length, uint8_t* data);
    virtual HartDrvStatus SetParam(uint8_t retryCount) = 0;
    virtual HartDrvStatus GetParam(uint8_t* retryCount) = 0;
    virtual HartDrvStatus GetLoopCurrent(uint32_t* value);
    // The body of the message-handler thread: calls the client back while
    // entries wait, and sleeps on its events in between.
    virtual void MessageLoop();
    virtual HartDrvStatus StartMessageHandler(HartMessageCallback callback, void* user);
    virtual HartDrvStatus StopMessageHandler();
    virtual HartDrvStatus Open() = 0;
    virtual HartDrvStatus Close() = 0;

    // The exported operations that run under the modem's locks. A send and
    // the delivery of an entry never wait on each other: the send lock
    // orders the callers, the API lock guards only the connection layer's
    // state and is never held across a transport's Send.
    HartDrvStatus SendFrame(uint8_t preambleCount, uint8_t length, const uint8_t* frame);
    HartDrvStatus ConnectRequest(uint8_t pollAddress, HANDLE event);
    HartDrvStatus ConnectRequestTag(const char* tag, HANDLE event);
    HartDrvStatus ConnectResult(uint32_t* handle, uint8_t* reply);
    HartDrvStatus Disconnect(uint32_t handle);
    HartDrvStatus CommandRequest(uint32_t handle, uint8_t command, const uint8_t* data, HANDLE event);
    HartDrvStatus CommandResponse(uint8_t* reply);
    HartDrvStatus RegisterBurstNotification(uint32_t handle, HANDLE event);
    HartDrvStatus GetBurstMessage(uint32_t handle, uint8_t* command, uint8_t* data);
    HartDrvStatus DeviceOption(uint16_t option, const uint8_t* value);

    // The one way a transport thread delivers what the modem received.
    void DispatchRxEntry(const HartRxEntry& entry);

    uint8_t deviceIndex() const { return deviceIndex_; }
    uint32_t portOrId() const { return portOrId_; }
    uint8_t primaryMaster() const { return layer_.primaryMaster; }
    void setPrimaryMaster(uint8_t primary) { layer_.primaryMaster = primary ? 1 : 0; }
    uint8_t stickyStatus() const { return sticky_.load(); }
    bool handlerRunning() const { return handlerThread_.running(); }
    // How often the handler threads of this modem have woken from their wait.
    uint32_t handlerWakeups() const { return wakeups_.load(); }

protected:
    void PostRxEntry(const HartRxEntry& entry);

    // Start of every transport's Close: stops the message handler (35 when it
    // will not end) and marks the modem as closing (sticky 12).
    HartDrvStatus BeginClose();
    // A transport thread that ends on its own calls this once.
    void TransportEnded();
    // The transports that refuse a handler start on a sticky status.
    HartDrvStatus StartMessageHandlerUnlessSticky(HartMessageCallback callback, void* user);

    HartDrvStatus LockUsbModemId(const char* name);
    void UnlockUsbModemId();

public:
    // Whether a modem of this process holds the named exclusive-use event.
    static bool HoldsUsbModemId(const std::string& name);

protected:

    void setSticky(uint8_t status) { sticky_.store(status); }
    bool setStickyIfClear(uint8_t status) {
        uint8_t expected = 0;
        return sticky_.compare_exchange_strong(expected, status);
    }

    uint8_t deviceIndex_;
    uint32_t portOrId_;
    uint8_t kernelDeviceNumber_ = 0;
    win::UniqueHandle deviceHandle_;
    win::UniqueHandle exclusiveEvent_;
    std::string exclusiveName_;
    win::Mutex deviceMutex_;
    win::Thread transportThread_;

private:
    win::CriticalSection apiLock_;
    win::CriticalSection sendLock_;
    win::CriticalSection handlerLock_;
    win::CriticalSection ringLock_;
    bool closing_ = false;  // under handlerLock_
    HartConnectionLayer layer_;

    win::Event dataEvent_{true, false};
    win::Event handlerWake_{false, false};  // ends a waiting handler's wait when a stop is asked
    win::Thread handlerThread_;             // started and joined under handlerLock_
    std::atomic<uint32_t> runFlag_{kRunFlag};
    std::atomic<uint32_t> wakeups_{0};
    HartMessageCallback callback_ = nullptr;
    void* user_ = nullptr;

    std::atomic<int> entryCount_{0};
    uint16_t readIndex_ = 0;
    uint16_t writeIndex_ = 0;
    HartRxEntry ring_[kRingSize];
    std::atomic<uint8_t> sticky_{0};

    template <class Prepare>
    HartDrvStatus RunRequest(Prepare&& prepare);
};
