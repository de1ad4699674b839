// CTcpipDevice: one HART channel of a network gateway, reached over TCP.
#pragma once

#include <atomic>
#include <cstdint>
#include <memory>
#include <string>

#include "../../platform/win/io_engine.h"
#include "../../platform/win/socket.h"
#include "CDevice.h"
#include "protocol/gateway_protocol.h"

// Settings of the gateway transport, beside the modem configuration (HKLM
// "Software\Quellin system\qxVKT devices\Gateway", 32-bit view): REG_QWORD
// "HandshakeFactor" and "HandshakeAddend", REG_SZ "IdentBroadcast".
struct GatewaySettings {
    gw::HandshakeKey key = gw::kDefaultHandshakeKey;
    std::string broadcast = "255.255.255.255";
    static GatewaySettings Read();
};

// Time limits in milliseconds. A link that broke is connected again within
// connectMs, each attempt within attemptMs.
struct GatewayTiming {
    DWORD identMs = 2000;
    DWORD connectMs = 30000;
    DWORD attemptMs = 5000;
    DWORD requestMs = 10000;
    DWORD pollMs = 50;
    DWORD closeMs = 3000;
};

class GatewayPollClock;

class CTcpipDevice : public CDevice {
public:
    CTcpipDevice(uint8_t deviceIndex, const std::string& configText, GatewaySettings settings = GatewaySettings::Read(),
                 GatewayTiming timing = {});
    ~CTcpipDevice() override;

    HartDrvStatus SetMasterMode(uint8_t primary) override;
    HartDrvStatus Send(uint8_t preambleCount, uint8_t length, const uint8_t* frame) override;
    HartDrvStatus SetParam(uint8_t retryCount) override;
    HartDrvStatus GetParam(uint8_t* retryCount) override;
    HartDrvStatus GetLoopCurrent(uint32_t* value) override;
    HartDrvStatus StartMessageHandler(HartMessageCallback callback, void* user) override;
    HartDrvStatus Open() override;
    HartDrvStatus Close() override;

    uint8_t module() const { return module_; }
    uint8_t channel() const { return channel_; }
    const std::string& ident() const { return ident_; }
    bool pollingOn() const { return pollingOn_.load() != 0; }

private:
    static constexpr std::size_t kBufferSize = 260;
    static constexpr int kSendBufferBytes = 16384;
    static constexpr DWORD kReconnectPauseMs = 500;  // between attempts to connect again
    static constexpr DWORD kReconnectJoinMs = 1000;  // an ended reconnect's thread on its way out

    HartDrvStatus GatewayRequest(const std::vector<uint8_t>& request, uint16_t replyLength,
                                 std::vector<uint8_t>* reply);
    // Connects the channel before the deadline.
    uint8_t Connect(uint64_t deadline);
    uint8_t FindGateway(sockaddr_in& address, uint64_t deadline);
    uint8_t GatewayIdentRequest(const gw::IdentInfo& ident, sockaddr_in& address, uint64_t deadline);
    uint8_t GatewayPortRequest(const sockaddr_in& address, uint16_t& port, uint64_t deadline);
    bool GatewayHandshake(SOCKET s, uint64_t deadline);

    // The connected channel runs on the I/O engine: a poll timer and the
    // overlapped reads and writes of its socket. Under bufferLock_.
    enum class Busy { None, Poll, Request };
    bool StartEngine();
    void StopEngine();
    // Binds the connected socket to the engine, which then posts its first
    // read; under bufferLock_.
    bool BindSocket();
    void OnKick();
    // A link that broke is connected again within the open's limits on a
    // thread of its own; past them the modem is reported lost.
    void StartReconnect();
    void Reconnect();
    void StopReconnect();
    int MasterModeExchange(SOCKET s, uint64_t deadline);
    friend class GatewayPollClock;
    void OnTimer();
    void OnCompletion(OVERLAPPED* ov, ULONG result, ULONG_PTR bytes);
    void Pump();
    void PostSend(const uint8_t* data, uint16_t length, bool late = false);
    void StartSend(bool late);
    ULONG_PTR PostRecv();
    void Parse(std::vector<HartRxEntry>& entries);
    void BreakLink();
    // The exchange under way has ended; under bufferLock_.
    void ExchangeEnded();
    void CompleteRequest(uint32_t seq, uint8_t result, const uint8_t* reply = nullptr, uint16_t length = 0);

    win::WinsockUse winsock_{MAKEWORD(1, 1)};
    GatewaySettings settings_;
    GatewayTiming timing_;
    std::atomic<uint8_t> pollingOn_{0};
    uint8_t module_ = 0;
    uint8_t channel_ = 0;
    std::string ident_;
    std::string configText_;

    win::UniqueHandle requestEvent_;
    win::UniqueHandle replyEvent_;
    std::atomic<uint32_t> stop_{0};

    // The request and its reply, handed between requester and engine under
    // bufferLock_; sequence numbers pair a reply with its request.
    win::CriticalSection bufferLock_;
    uint8_t request_[kBufferSize] = {};
    uint16_t requestLength_ = 0;
    uint8_t reply_[kBufferSize] = {};
    uint16_t replyLength_ = 0;
    uint32_t requestSeq_ = 0;
    uint32_t replySeq_ = 0;
    uint8_t result_ = 0;
    // The request on the wire: a caller whose time ran out leaves it to
    // the exchange's own limit, and its reply is taken and dropped.
    uint32_t sentSeq_ = 0;
    uint16_t sentReplyLength_ = 0;
    uint8_t sentCode_ = 0;
    // Time the waiting request spent behind a poll of the channel's own,
    // which does not count against the request's limit.
    uint64_t behindPollSince_ = 0;
    uint64_t behindPollMs_ = 0;

    // The master mode set while opening, taken by the table's first
    // SetMasterMode; under bufferLock_.
    struct OpenMaster {
        bool set = false;
        uint8_t primary = 0;
        uint8_t status = 0;
    };
    OpenMaster openMaster_;

    bool linkUp_ = false;
    bool requestPending_ = false;
    bool pollDue_ = false;
    // Closing: no poll starts any more; the close request goes out at once
    // and its reply is not awaited.
    bool closing_ = false;
    bool ending_ = false;  // the engine stops: no reconnecting
    bool reconnecting_ = false;
    bool recvNeeded_ = false;  // the first read of a new connection is still to be posted
    // Answers of sent frames still queued in the gateway; when a broken link
    // loses them, an error entry tells the connection layer.
    uint32_t answersDue_ = 0;
    bool answersLost_ = false;
    Busy busy_ = Busy::None;
    uint64_t busyDeadline_ = 0;
    std::vector<uint8_t> received_;
    // What the socket's overlapped calls use; it stays with the engine until
    // their last completion when the channel closes without waiting for them.
    struct IoBuffers {
        OVERLAPPED sendOv{};
        OVERLAPPED lateSendOv{};  // the close request, sent while an exchange is under way
        OVERLAPPED recvOv{};
        uint8_t sendBuf[kBufferSize] = {};
        uint8_t lateSendBuf[kBufferSize] = {};
        uint8_t recvBuf[512] = {};
    };
    std::shared_ptr<IoBuffers> buf_;
    uint16_t sendLength_ = 0;
    uint16_t lateSendLength_ = 0;
    // A send whose completion is still to be taken.
    bool sendInFlight_ = false;
    bool sendQueued_ = false;  // what the socket did not take, for the engine to send
    bool lateSendInFlight_ = false;

    win::Socket channelSocket_;
    std::shared_ptr<GatewayPollClock> pollClock_;  // the clock of its period, while on it
    win::PoolTimer kick_;  // runs the next step on the engine at once
    win::PoolIo io_;
    win::Thread reconnectThread_;
    win::Event reconnectStop_{true, false};
};
