// CRS232ActiveDevice: the Bluetooth modem on a COM port. The modem runs the
// HART data link itself; the library exchanges requests and framed messages
// with it at 115200 baud. One reader thread writes the requests, hands the
// replies to the waiting requester and delivers unsolicited frames.
#pragma once

#include <atomic>
#include <vector>

#include "CDevice.h"
#include "protocol/drimvale_link.h"

class CRS232ActiveDevice : public CDevice {
public:
    static constexpr DWORD kReplyTimeoutMs = 2000;
    static constexpr DWORD kHandshakeDelayMs = 500;

    CRS232ActiveDevice(uint8_t deviceIndex, uint32_t comPort);
    ~CRS232ActiveDevice() override;

    HartDrvStatus SetMasterMode(uint8_t primary) override;
    HartDrvStatus Send(uint8_t preambleCount, uint8_t length, const uint8_t* frame) override;
    HartDrvStatus SetParam(uint8_t retryCount) override;
    HartDrvStatus GetParam(uint8_t* retryCount) override;
    HartDrvStatus StartMessageHandler(HartMessageCallback callback, void* user) override;
    HartDrvStatus Open() override;
    HartDrvStatus Close() override;

    // Writes the request and waits for its reply: 0 with replyLength bytes
    // in reply, 3 when none came in time.
    HartDrvStatus LinkRequest(const drimvale::Request& request, uint8_t* reply);

private:
    static constexpr std::size_t kMaxReply = 8;

    void LinkThread();
    void OnMessage(const drimvale::Message& m);
    void StopThread();

    win::Event stop_{true, false};
    win::Event request_{true, false};
    win::Event reply_{true, false};
    std::atomic<uint8_t> openResult_{0};

    // The request and its reply live here, not with the requester: a reply
    // that comes after its requester gave up finds the request abandoned.
    win::CriticalSection linkLock_;
    std::vector<uint8_t> requestBytes_;
    bool requestWaiting_ = false;  // written by a requester, not yet taken by the thread
    uint8_t expectedCode_ = 0;     // 0 when no reply is awaited
    std::size_t replyLength_ = 0;
    bool replied_ = false;
    uint8_t replyBytes_[kMaxReply] = {};
};
