#include "CTcpipDevice.h"

#include <algorithm>
#include <cstring>
#include <map>
#include <utility>

#include "configuration.h"
#include "transports.h"

using win::CriticalSection;
using win::Hold;

namespace {

bool ReadQword(HKEY key, const char* name, uint64_t& out) {
    uint64_t v = 0;
    DWORD type = 0, size = sizeof v;
    if (RegQueryValueExA(key, name, nullptr, &type, reinterpret_cast<BYTE*>(&v), &size) != ERROR_SUCCESS ||
        type != REG_QWORD || size != sizeof v)
        return false;
    out = v;
    return true;
}

sockaddr_in Address(uint32_t hostOrderIp, uint16_t port) {
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(hostOrderIp);
    a.sin_port = htons(port);
    return a;
}

uint64_t Deadline(DWORD ms) { return win::NowMs() + ms; }
uint64_t Earlier(uint64_t a, uint64_t b) { return a < b ? a : b; }

}  // namespace

// One poll clock for all channels of a poll period: a thread of its own
// whose tick sends the polls of every channel in turn, each written at once
// where the socket takes it, so that the engine is left the replies.
class GatewayPollClock {
public:
    // The clock of a period, shared by its channels: it goes with the last
    // channel that holds it, whatever the order in which the library's
    // objects go at unload.
    static std::shared_ptr<GatewayPollClock> For(DWORD periodMs);
    explicit GatewayPollClock(DWORD periodMs) : periodMs_(periodMs) {}
    ~GatewayPollClock() { StopThread(); }
    GatewayPollClock(const GatewayPollClock&) = delete;
    GatewayPollClock& operator=(const GatewayPollClock&) = delete;

    bool Add(CTcpipDevice* channel) {
        Hold<CriticalSection> life(lifecycle_);
        {
            Hold<CriticalSection> hold(lock_);
            channels_.push_back(channel);
            if (channels_.size() > 1) return true;
        }
        stop_.reset();
        if (thread_.start([this] { Run(); }, THREAD_PRIORITY_NORMAL, kTransportStackBytes)) return true;
        Hold<CriticalSection> hold(lock_);
        channels_.clear();
        return false;
    }
    // Once this returns no tick touches the channel. A tick under way is
    // waited for only while it polls this very channel.
    void Remove(CTcpipDevice* channel) {
        Hold<CriticalSection> life(lifecycle_);
        bool last;
        {
            Hold<CriticalSection> hold(lock_);
            const auto at = std::find(channels_.begin(), channels_.end(), channel);
            if (at == channels_.end()) return;
            // The tick goes on with the channel behind the one removed.
            if (at - channels_.begin() <= next_) --next_;
            channels_.erase(at);
            last = channels_.empty();
            if (!thread_.isCurrent())
                while (current_ == channel) polled_.wait(lock_, INFINITE);
        }
        if (last) StopThread();
    }

private:
    static constexpr DWORD kJoinRoundMs = 1000;

    // A tick under way ends with its last channel's poll written.
    void StopThread() {
        stop_.set();
        if (thread_.isCurrent()) return;
        while (!thread_.join(kJoinRoundMs)) {
        }
    }

    // Ticks fall on a grid of the period; a tick late by more than a period
    // is not made up.
    void Run() {
        uint64_t next = (win::NowMs() / periodMs_ + 1) * periodMs_;
        for (;;) {
            const uint64_t now = win::NowMs();
            if (stop_.wait(next > now ? static_cast<DWORD>(next - now) : 0)) return;
            Tick();
            next += periodMs_;
            const uint64_t after = win::NowMs();
            if (next + periodMs_ <= after) next = (after / periodMs_ + 1) * periodMs_;
        }
    }

    // Polls each channel in turn; the lock is let go while a channel sends,
    // so that adding and removing channels waits for one channel at most.
    void Tick() {
        Hold<CriticalSection> hold(lock_);
        for (next_ = 0; next_ < static_cast<std::ptrdiff_t>(channels_.size()); ++next_) {
            CTcpipDevice* const c = channels_[static_cast<std::size_t>(next_)];
            current_ = c;
            lock_.unlock();
            c->OnTimer();
            lock_.lock();
            current_ = nullptr;
            polled_.notifyAll();
        }
    }

    const DWORD periodMs_;
    CriticalSection lifecycle_;  // orders the thread's start and stop
    CriticalSection lock_;       // the channels and the tick's place among them
    win::ConditionVariable polled_;  // a channel's poll of the tick is done
    std::vector<CTcpipDevice*> channels_;
    std::ptrdiff_t next_ = 0;           // the tick's place
    CTcpipDevice* current_ = nullptr;  // polled by the tick, outside the lock
    win::Event stop_{true, false};
    win::Thread thread_;
};

namespace {

// The clocks in use by period. Made when the library loads (no lazy
// initialisation, which would leave state with the calling thread).
struct PollClocks {
    CriticalSection lock;
    std::map<DWORD, std::weak_ptr<GatewayPollClock>> byPeriod;
};
PollClocks g_pollClocks;

}  // namespace

std::shared_ptr<GatewayPollClock> GatewayPollClock::For(DWORD periodMs) {
    Hold<CriticalSection> hold(g_pollClocks.lock);
    std::weak_ptr<GatewayPollClock>& known = g_pollClocks.byPeriod[periodMs];
    std::shared_ptr<GatewayPollClock> clock = known.lock();
    if (!clock) {
        clock = std::make_shared<GatewayPollClock>(periodMs);
        known = clock;
    }
    return clock;
}

GatewaySettings GatewaySettings::Read() {
    GatewaySettings s;
    win::RegKey key;
    if (key.open(HKEY_LOCAL_MACHINE, kGatewaySettingsKey, KEY_QUERY_VALUE | KEY_WOW64_32KEY) != ERROR_SUCCESS) return s;
    gw::HandshakeKey k;
    if (ReadQword(key.get(), "HandshakeFactor", k.factor) && ReadQword(key.get(), "HandshakeAddend", k.addend))
        s.key = k;
    char text[64] = {};
    DWORD type = 0, size = sizeof text - 1;
    if (RegQueryValueExA(key.get(), "IdentBroadcast", nullptr, &type, reinterpret_cast<BYTE*>(text), &size) ==
            ERROR_SUCCESS &&
        type == REG_SZ) {
        text[size < sizeof text ? size : sizeof text - 1] = 0;
        const gw::IdentInfo ip = gw::ClassifyIdent(text);
        if (ip.form == gw::IdentForm::Ipv4) s.broadcast = text;
    }
    return s;
}

std::unique_ptr<CDevice> MakeGatewayChannel(uint8_t deviceIndex, const std::string& configText) {
    return std::make_unique<CTcpipDevice>(deviceIndex, configText);
}

CTcpipDevice::CTcpipDevice(uint8_t deviceIndex, const std::string& configText, GatewaySettings settings,
                           GatewayTiming timing)
    : CDevice(deviceIndex, 0), settings_(std::move(settings)), timing_(timing), configText_(configText) {
    const gw::GatewayConfig cfg = gw::ParseGatewayConfig(configText);
    ident_ = cfg.ident;
    if (cfg.module != 0) {
        module_ = cfg.module;
        channel_ = cfg.channel;
    }
}

// The channel has no thread of its own; an object not closed leaves the
// engine here.
CTcpipDevice::~CTcpipDevice() { StopEngine(); }

// A call's limit counts from the call: time spent behind other callers is
// part of it, time spent behind a poll of the channel's own is not.
HartDrvStatus CTcpipDevice::GatewayRequest(const std::vector<uint8_t>& request, uint16_t replyLength,
                                           std::vector<uint8_t>* reply) {
    const uint64_t called = win::NowMs();
    if (!replyEvent_ || !requestEvent_) return HART_DRIVER_ERROR;
    if (!deviceMutex_.lock(timing_.requestMs)) return HART_DRIVER_ERROR;
    uint32_t seq;
    {
        Hold<CriticalSection> hold(bufferLock_);
        requestLength_ = static_cast<uint16_t>(request.size());
        std::memcpy(request_, request.data(), request.size());
        replyLength_ = replyLength;
        seq = ++requestSeq_;
        behindPollSince_ = 0;
        behindPollMs_ = 0;
        if (linkUp_ || reconnecting_) {
            requestPending_ = true;  // while reconnecting: sent once the link is back
            Pump();
            if (requestPending_ && busy_ == Busy::Poll) behindPollSince_ = win::NowMs();
        } else {
            CompleteRequest(seq, HART_NETWORK_ERROR);
        }
    }
    HartDrvStatus result = HART_DRIVER_ERROR;
    for (;;) {
        DWORD left;
        {
            Hold<CriticalSection> hold(bufferLock_);
            if (replySeq_ == seq) {
                result = result_;
                if (reply != nullptr && result == HART_OK) reply->assign(reply_, reply_ + replyLength);
                break;
            }
            ResetEvent(replyEvent_.get());  // the end of an earlier request
            const uint64_t now = win::NowMs();
            const uint64_t deadline =
                called + timing_.requestMs + behindPollMs_ + (behindPollSince_ != 0 ? now - behindPollSince_ : 0);
            if (now >= deadline) {
                // A request that never went out ends with 20; one on the
                // wire is left to the exchange's own limit.
                if (requestPending_) result = HART_NETWORK_ERROR;
                requestPending_ = false;
                behindPollSince_ = 0;
                break;
            }
            left = static_cast<DWORD>(deadline - now);
        }
        WaitForSingleObject(replyEvent_.get(), left);
    }
    deviceMutex_.unlock();
    return result;
}

HartDrvStatus CTcpipDevice::SetMasterMode(uint8_t primary) {
    if (const uint8_t sticky = stickyStatus()) return sticky;
    OpenMaster atOpen;
    {
        Hold<CriticalSection> hold(bufferLock_);
        atOpen = std::exchange(openMaster_, OpenMaster{});
    }
    if (atOpen.set && atOpen.primary == (primary ? 1 : 0)) {
        if (atOpen.status == 0) pollingOn_.store(1);
        return gw::ClientStatus(atOpen.status);
    }
    std::vector<uint8_t> reply;
    const HartDrvStatus r =
        GatewayRequest(gw::BuildRequest(gw::GW_SET_MASTER, module_, channel_, {uint8_t(primary ? 1 : 0)}), 1, &reply);
    if (r != HART_OK) return r;
    if (reply[0] == 0) pollingOn_.store(1);
    return gw::ClientStatus(reply[0]);
}

HartDrvStatus CTcpipDevice::Send(uint8_t preambleCount, uint8_t length, const uint8_t* frame) {
    if (const uint8_t sticky = stickyStatus()) return sticky;
    if (length > gw::kMaxSendFrame || preambleCount < 5 || preambleCount > 20) return HART_INVALID_PARAMETER;
    std::vector<uint8_t> payload(2u + length);
    payload[0] = preambleCount;
    payload[1] = length;
    for (std::size_t i = 0; i < length; ++i) payload[2 + i] = frame[i];
    std::vector<uint8_t> reply;
    const HartDrvStatus r = GatewayRequest(gw::BuildRequest(gw::GW_SEND, module_, channel_, payload), 1, &reply);
    return r != HART_OK ? r : gw::ClientStatus(reply[0]);
}

HartDrvStatus CTcpipDevice::SetParam(uint8_t retryCount) {
    if (const uint8_t sticky = stickyStatus()) return sticky;
    std::vector<uint8_t> reply;
    const HartDrvStatus r =
        GatewayRequest(gw::BuildRequest(gw::GW_SET_PARAM, module_, channel_, {retryCount}), 1, &reply);
    return r != HART_OK ? r : gw::ClientStatus(reply[0]);
}

HartDrvStatus CTcpipDevice::GetParam(uint8_t* retryCount) {
    if (const uint8_t sticky = stickyStatus()) return sticky;
    std::vector<uint8_t> reply;
    const HartDrvStatus r = GatewayRequest(gw::BuildRequest(gw::GW_GET_PARAM, module_, channel_), 2, &reply);
    if (r != HART_OK) return r;
    if (reply[0] == 0) *retryCount = reply[1];
    return gw::ClientStatus(reply[0]);
}

HartDrvStatus CTcpipDevice::GetLoopCurrent(uint32_t* value) {
    if (const uint8_t sticky = stickyStatus()) return sticky;
    std::vector<uint8_t> reply;
    const HartDrvStatus r = GatewayRequest(gw::BuildRequest(gw::GW_LOOP_CURRENT, module_, channel_), 5, &reply);
    if (r != HART_OK) return r;
    if (reply[0] == 0)
        *value = static_cast<uint32_t>(reply[1]) | static_cast<uint32_t>(reply[2]) << 8 |
                 static_cast<uint32_t>(reply[3]) << 16 | static_cast<uint32_t>(reply[4]) << 24;
    return gw::ClientStatus(reply[0]);
}

HartDrvStatus CTcpipDevice::StartMessageHandler(HartMessageCallback callback, void* user) {
    return StartMessageHandlerUnlessSticky(callback, user);
}

HartDrvStatus CTcpipDevice::Open() {
    if (module_ == 0) return HART_OPEN_FAILED;
    requestEvent_.reset(CreateEventW(nullptr, TRUE, FALSE, nullptr));
    replyEvent_.reset(CreateEventW(nullptr, TRUE, FALSE, nullptr));
    if (!requestEvent_ || !replyEvent_) {
        requestEvent_.reset();
        replyEvent_.reset();
        return HART_DRIVER_ERROR;
    }
    stop_.store(0);
    reconnectStop_.reset();
    {
        Hold<CriticalSection> hold(bufferLock_);
        ending_ = false;
        closing_ = false;
        openMaster_ = {};
    }
    // Connecting runs on the caller's thread, within the time an open waits
    // for it (past that: 3); the engine carries the connected channel.
    const uint64_t openDeadline = Deadline(timing_.connectMs);
    uint8_t r = Connect(openDeadline);
    // The master mode the table asks for next is set here, on the opening
    // thread, so that an open does not queue behind the engine's polls.
    if (r == HART_OK) {
        const int status =
            MasterModeExchange(channelSocket_.get(), Earlier(Deadline(timing_.requestMs), openDeadline));
        if (status < 0) r = HART_NETWORK_ERROR;
        Hold<CriticalSection> hold(bufferLock_);
        openMaster_ = {status >= 0, primaryMaster(), static_cast<uint8_t>(status)};
    }
    if (r != HART_OK && win::NowMs() >= openDeadline) r = HART_DRIVER_ERROR;
    if (r != HART_OK) {
        channelSocket_.reset();
        requestEvent_.reset();
        replyEvent_.reset();
        return r;
    }
    if (!StartEngine()) {
        StopEngine();
        requestEvent_.reset();
        replyEvent_.reset();
        return HART_DRIVER_ERROR;
    }
    return HART_OK;
}

// The close request goes out at once, behind whatever is under way, and its
// reply is not awaited: the gateway answers in order and the connection ends.
HartDrvStatus CTcpipDevice::Close() {
    if (BeginClose() == HART_THREAD_BLOCKED) return HART_THREAD_BLOCKED;
    {
        Hold<CriticalSection> hold(bufferLock_);
        closing_ = true;
        // What the socket did not take of a frame goes before the close
        // request, rather than after it from an engine that stops.
        if (linkUp_ && sendQueued_) {
            sendQueued_ = false;
            StartSend(false);
        }
        if (linkUp_ && buf_ && !lateSendInFlight_) {
            const std::vector<uint8_t> req = gw::BuildRequest(gw::GW_CLOSE, module_, channel_);
            PostSend(req.data(), static_cast<uint16_t>(req.size()), true);
        }
    }
    StopEngine();
    requestEvent_.reset();
    replyEvent_.reset();
    return HART_OK;
}

bool CTcpipDevice::GatewayHandshake(SOCKET s, uint64_t deadline) {
    uint8_t challenge[gw::kChallengeSize];
    if (win::RecvExact(s, challenge, sizeof challenge, deadline, &stop_) != static_cast<int>(sizeof challenge))
        return false;
    const auto answer = gw::HandshakeAnswer(challenge, settings_.key);
    if (!answer || !win::SendAll(s, answer->data(), static_cast<int>(answer->size()), deadline, &stop_)) return false;
    uint8_t confirm = 0xFF;
    return win::RecvExact(s, &confirm, 1, deadline, &stop_) == 1 && confirm == 0;
}

uint8_t CTcpipDevice::GatewayIdentRequest(const gw::IdentInfo& ident, sockaddr_in& address, uint64_t deadline) {
    win::Socket s(AF_INET, SOCK_DGRAM, IPPROTO_UDP);
    if (!s) return HART_DRIVER_ERROR;
    BOOL on = TRUE;
    setsockopt(s.get(), SOL_SOCKET, SO_BROADCAST, reinterpret_cast<const char*>(&on), sizeof on);
    const unsigned long bcast = inet_addr(settings_.broadcast.c_str());
    sockaddr_in to = Address(ntohl(bcast), gw::kIdentPort);
    const std::vector<uint8_t> req = gw::BuildIdentRequest(ident.value);
    if (sendto(s.get(), reinterpret_cast<const char*>(req.data()), static_cast<int>(req.size()), 0,
               reinterpret_cast<const sockaddr*>(&to), sizeof to) == SOCKET_ERROR)
        return HART_NETWORK_ERROR;
    // Answers are read until the deadline; short ones and those from another
    // port are passed over.
    const uint64_t identDeadline = Earlier(Deadline(timing_.identMs), deadline);
    for (;;) {
        if (win::WaitSocket(s.get(), false, identDeadline, &stop_) != 1) return HART_NETWORK_ERROR;
        uint8_t buf[100];
        sockaddr_in from{};
        int fromLen = sizeof from;
        int n = recvfrom(s.get(), reinterpret_cast<char*>(buf), sizeof buf, 0, reinterpret_cast<sockaddr*>(&from),
                         &fromLen);
        if (n == SOCKET_ERROR) {
            const int err = WSAGetLastError();
            if (err == WSAEMSGSIZE) n = sizeof buf;
            else if (err == WSAECONNRESET) continue;
            else return HART_NETWORK_ERROR;
        }
        if (n < static_cast<int>(gw::kMinIdentAnswer) || ntohs(from.sin_port) != gw::kIdentPort) continue;
        const uint8_t r = gw::CheckIdentAnswer(buf, static_cast<std::size_t>(n), module_, channel_);
        if (r == HART_OK) address = from;
        return r;
    }
}

uint8_t CTcpipDevice::FindGateway(sockaddr_in& address, uint64_t deadline) {
    const gw::IdentInfo info = gw::ClassifyIdent(ident_);
    if (info.form == gw::IdentForm::Hex) return GatewayIdentRequest(info, address, deadline);
    if (info.form == gw::IdentForm::Ipv4) {
        address = Address(info.value, 0);
        return HART_OK;
    }
    addrinfo hints{};
    hints.ai_family = AF_INET;
    hints.ai_socktype = SOCK_STREAM;
    addrinfo* found = nullptr;
    if (ident_.empty() || getaddrinfo(ident_.c_str(), nullptr, &hints, &found) != 0 || found == nullptr)
        return HART_NETWORK_ERROR;
    std::memcpy(&address, found->ai_addr, sizeof address);
    freeaddrinfo(found);
    return HART_OK;
}

uint8_t CTcpipDevice::GatewayPortRequest(const sockaddr_in& address, uint16_t& port, uint64_t deadline) {
    win::Socket s(AF_INET, SOCK_STREAM, IPPROTO_TCP);
    if (!s) return HART_DRIVER_ERROR;
    sockaddr_in to = address;
    to.sin_port = htons(gw::kServicePort);
    if (!win::ConnectBefore(s.get(), to, deadline, &stop_) || !GatewayHandshake(s.get(), deadline))
        return HART_NETWORK_ERROR;
    const std::vector<uint8_t> req = gw::BuildPortRequest(module_, channel_);
    if (!win::SendAll(s.get(), req.data(), static_cast<int>(req.size()), deadline, &stop_)) return HART_NETWORK_ERROR;
    uint8_t answer[4];
    const int n = win::RecvExact(s.get(), answer, 4, deadline, &stop_);
    s.shutdownAndClose();
    if (n != 4) return HART_NETWORK_ERROR;
    const gw::PortAnswer a = gw::CheckPortAnswer(answer, channel_);
    port = a.port;
    return a.result;
}

uint8_t CTcpipDevice::Connect(uint64_t deadline) {
    sockaddr_in address{};
    uint16_t port = 0;
    uint8_t r = FindGateway(address, deadline);
    if (r == HART_OK) r = GatewayPortRequest(address, port, deadline);
    if (r == HART_OK) {
        win::Socket s(AF_INET, SOCK_STREAM, IPPROTO_TCP);
        if (!s) {
            r = HART_DRIVER_ERROR;
        } else {
            address.sin_port = htons(port);
            // A request and a poll are all that is ever in flight; a small
            // send buffer keeps a gateway that stops reading from taking in
            // megabytes before the sends' deadline applies.
            const int sendBuffer = kSendBufferBytes;
            setsockopt(s.get(), SOL_SOCKET, SO_SNDBUF, reinterpret_cast<const char*>(&sendBuffer), sizeof sendBuffer);
            if (win::ConnectBefore(s.get(), address, deadline, &stop_) && GatewayHandshake(s.get(), deadline))
                channelSocket_ = std::move(s);
            else
                r = HART_NETWORK_ERROR;
        }
    }
    return r;
}

bool CTcpipDevice::StartEngine() {
    if (!kick_.create([this] { OnKick(); })) return false;
    {
        Hold<CriticalSection> hold(bufferLock_);
        requestPending_ = false;
        pollDue_ = false;
        if (!BindSocket()) return false;
    }
    std::shared_ptr<GatewayPollClock> clock = GatewayPollClock::For(timing_.pollMs);
    if (!clock->Add(this)) return false;
    pollClock_ = std::move(clock);
    return true;
}

// Overlapped calls are made on the engine's thread: a call stays bound to the
// thread that made it (Wine ends it when that thread ends), and the threads
// of callers and of a reconnect may end at any time.
void CTcpipDevice::OnKick() {
    ULONG_PTR first = 0;
    {
        Hold<CriticalSection> hold(bufferLock_);
        if (!linkUp_) return;
        if (sendQueued_) {
            sendQueued_ = false;
            StartSend(false);
        }
        if (linkUp_ && recvNeeded_) {
            recvNeeded_ = false;
            first = PostRecv();
        }
        Pump();
    }
    if (first != 0) OnCompletion(&buf_->recvOv, 0, first);
}

bool CTcpipDevice::BindSocket() {
    // Non-blocking, so that a write the socket cannot take at once returns;
    // overlapped reads and writes keep their own time.
    if (!channelSocket_.setNonBlocking(true)) return false;
    buf_ = std::make_shared<IoBuffers>();
    if (!io_.create(reinterpret_cast<HANDLE>(channelSocket_.get()),
                    [this](OVERLAPPED* ov, ULONG result, ULONG_PTR bytes) { OnCompletion(ov, result, bytes); }, true))
        return false;
    linkUp_ = true;
    busy_ = Busy::None;
    sendInFlight_ = false;
    sendQueued_ = false;
    lateSendInFlight_ = false;
    received_.clear();
    recvNeeded_ = true;
    kick_.start(0, 0);  // the first read, and a request that waited for the link
    return true;
}

// Stops the timer and closes the socket; the completions still to come of
// its cancelled I/O are left to the engine, which keeps the buffers they use.
void CTcpipDevice::StopEngine() {
    {
        Hold<CriticalSection> hold(bufferLock_);
        ending_ = true;
    }
    StopReconnect();
    if (std::shared_ptr<GatewayPollClock> clock = std::exchange(pollClock_, nullptr)) clock->Remove(this);
    kick_.close();
    {
        Hold<CriticalSection> hold(bufferLock_);
        BreakLink();
        channelSocket_.shutdownAndClose();
    }
    io_.detach(buf_);
    buf_.reset();
}

// Takes the socket down; a request under way ends with 20. The link is then
// connected again, and a request waiting to go out waits for it; when the
// engine stops, that request ends with 20 too.
void CTcpipDevice::BreakLink() {
    if (linkUp_) {
        linkUp_ = false;
        channelSocket_.shutdownAndClose();
    }
    const bool again = !ending_ && !closing_;
    if (busy_ == Busy::Request) CompleteRequest(sentSeq_, HART_NETWORK_ERROR);
    if (requestPending_ && !again) {
        requestPending_ = false;
        CompleteRequest(requestSeq_, HART_NETWORK_ERROR);
    }
    ExchangeEnded();
    received_.clear();
    // The gateway's queued answers go with the connection: whoever awaits
    // them is told once, before anything of a new connection arrives.
    if (answersDue_ != 0) {
        answersDue_ = 0;
        answersLost_ = true;
    }
    if (again && !reconnecting_) StartReconnect();
}

// Under bufferLock_.
void CTcpipDevice::StartReconnect() {
    // A thread of an earlier reconnect has set reconnecting_ back as its
    // last step.
    if (reconnectThread_.join(kReconnectJoinMs) &&
        reconnectThread_.start([this] { Reconnect(); }, THREAD_PRIORITY_NORMAL, kTransportStackBytes)) {
        reconnecting_ = true;
        return;
    }
    if (requestPending_) {
        requestPending_ = false;
        CompleteRequest(requestSeq_, HART_DEVICE_REMOVED);
    }
    TransportEnded();
}

void CTcpipDevice::Reconnect() {
    bool answersLost;
    {
        Hold<CriticalSection> hold(bufferLock_);
        answersLost = std::exchange(answersLost_, false);
    }
    if (answersLost) DispatchRxEntry(HartRxEntry::Error(HART_NETWORK_ERROR));
    // What the broken socket's I/O still uses stays with the engine until
    // its last completion.
    io_.detach(buf_);
    // Attempts, each within its own limit, follow each other until the
    // window ends: a gateway that leaves one connection unanswered is
    // reached by the next.
    const uint64_t window = Deadline(timing_.connectMs);
    bool up = false;
    for (;;) {
        const uint64_t attempt = Earlier(Deadline(timing_.attemptMs), window);
        const uint8_t r = Connect(attempt);
        if (r == HART_OK && (pollingOn_.load() == 0 || MasterModeExchange(channelSocket_.get(), attempt) == 0)) {
            Hold<CriticalSection> hold(bufferLock_);
            if (ending_ || closing_) break;
            up = BindSocket();
            if (up) reconnecting_ = false;
            break;
        }
        channelSocket_.reset();
        const uint64_t now = win::NowMs();
        if (now >= window || stop_.load() != 0) break;
        const uint64_t left = window - now;
        if (reconnectStop_.wait(static_cast<DWORD>(left < kReconnectPauseMs ? left : kReconnectPauseMs))) break;
    }
    if (up) return;
    bool lost = false;
    {
        Hold<CriticalSection> hold(bufferLock_);
        channelSocket_.reset();
        reconnecting_ = false;
        lost = !ending_ && !closing_;
        if (requestPending_) {
            requestPending_ = false;
            CompleteRequest(requestSeq_, lost ? HART_DEVICE_REMOVED : HART_NETWORK_ERROR);
        }
    }
    if (lost) TransportEnded();
}

// The channel's master mode asked for on a connection the engine does not
// carry yet; the gateway's status, or -1 when the exchange failed.
int CTcpipDevice::MasterModeExchange(SOCKET s, uint64_t deadline) {
    const std::vector<uint8_t> req = gw::BuildRequest(gw::GW_SET_MASTER, module_, channel_, {primaryMaster()});
    uint8_t status = 0xFF;
    if (!win::SendAll(s, req.data(), static_cast<int>(req.size()), deadline, &stop_) ||
        win::RecvExact(s, &status, 1, deadline, &stop_) != 1)
        return -1;
    return status;
}

// Ends a reconnect under way: its socket waits look at stop_ every 50 ms; a
// name look-up that hangs is cancelled.
void CTcpipDevice::StopReconnect() {
    if (!reconnectThread_.running()) return;
    stop_.store(1);
    reconnectStop_.set();
    while (!reconnectThread_.join(1000)) CancelSynchronousIo(reconnectThread_.handle());
    stop_.store(0);
    reconnectStop_.reset();
}

void CTcpipDevice::CompleteRequest(uint32_t seq, uint8_t result, const uint8_t* reply, uint16_t length) {
    result_ = result;
    if (reply != nullptr) std::memcpy(reply_, reply, length);
    replySeq_ = seq;
    if (replyEvent_) SetEvent(replyEvent_.get());
}

void CTcpipDevice::ExchangeEnded() {
    if (busy_ == Busy::Poll && behindPollSince_ != 0) behindPollMs_ += win::NowMs() - behindPollSince_;
    behindPollSince_ = 0;
    busy_ = Busy::None;
}

void CTcpipDevice::OnTimer() {
    Hold<CriticalSection> hold(bufferLock_);
    if (!linkUp_) return;
    if (busy_ != Busy::None && win::NowMs() >= busyDeadline_) {
        BreakLink();
        return;
    }
    pollDue_ = true;
    Pump();
}

// Starts the next exchange when none is under way: a waiting request first,
// then a due poll. A send's buffer is used again only after its completion
// has been taken (it may come after the reply, on another engine thread).
void CTcpipDevice::Pump() {
    if (!linkUp_) return;
    if (busy_ != Busy::None || sendInFlight_) return;
    if (requestPending_) {
        requestPending_ = false;
        busy_ = Busy::Request;
        busyDeadline_ = Deadline(timing_.requestMs);
        sentSeq_ = requestSeq_;
        sentReplyLength_ = replyLength_;
        sentCode_ = request_[0];
        PostSend(request_, requestLength_);
    } else if (pollDue_ && pollingOn_.load() != 0 && !closing_) {
        pollDue_ = false;
        busy_ = Busy::Poll;
        busyDeadline_ = Deadline(timing_.requestMs);
        const std::vector<uint8_t> req = gw::BuildRequest(gw::GW_POLL, module_, channel_);
        PostSend(req.data(), static_cast<uint16_t>(req.size()));
    }
}

// A frame is written at once where the socket takes it, on whichever thread
// starts the exchange; what it does not take goes as an overlapped send,
// started on the engine's thread (from another thread the engine is asked
// to). The close request, sent while an exchange may be under way, has a
// buffer of its own and always goes overlapped.
void CTcpipDevice::PostSend(const uint8_t* data, uint16_t length, bool late) {
    if (!late) {
        const int n = send(channelSocket_.get(), reinterpret_cast<const char*>(data), length, 0);
        if (n == length) return;
        if (n == SOCKET_ERROR && WSAGetLastError() != WSAEWOULDBLOCK) {
            BreakLink();
            return;
        }
        const uint16_t taken = n > 0 ? static_cast<uint16_t>(n) : 0;
        std::memcpy(buf_->sendBuf, data + taken, length - taken);
        sendLength_ = static_cast<uint16_t>(length - taken);
        if (!win::IoEngine::Instance().isEngineThread()) {
            sendQueued_ = true;
            sendInFlight_ = true;  // the buffer is taken until the send's completion
            kick_.start(0, 0);
            return;
        }
    } else {
        std::memcpy(buf_->lateSendBuf, data, length);
        lateSendLength_ = length;
    }
    StartSend(late);
}

// The overlapped send of what a send buffer holds.
void CTcpipDevice::StartSend(bool late) {
    uint8_t* const out = late ? buf_->lateSendBuf : buf_->sendBuf;
    OVERLAPPED* const ov = late ? &buf_->lateSendOv : &buf_->sendOv;
    const uint16_t length = late ? lateSendLength_ : sendLength_;
    bool& inFlight = late ? lateSendInFlight_ : sendInFlight_;
    inFlight = false;
    *ov = OVERLAPPED{};
    WSABUF buf{length, reinterpret_cast<char*>(out)};
    DWORD sent = 0;
    io_.start();
    if (WSASend(channelSocket_.get(), &buf, 1, &sent, 0, ov, nullptr) == 0) {
        // Done at once: no completion follows when the socket skips them.
        if (io_.skipping()) {
            io_.abandon();
            if (sent != length) BreakLink();
        } else {
            inFlight = true;
        }
    } else if (WSAGetLastError() == WSA_IO_PENDING) {
        inFlight = true;
    } else {
        io_.abandon();
        BreakLink();
    }
}

// Posts the next read; the count of bytes when it completed at once without
// a completion to follow, else 0 (under way, or the link broke).
ULONG_PTR CTcpipDevice::PostRecv() {
    buf_->recvOv = OVERLAPPED{};
    WSABUF buf{sizeof buf_->recvBuf, reinterpret_cast<char*>(buf_->recvBuf)};
    DWORD flags = 0, got = 0;
    io_.start();
    if (WSARecv(channelSocket_.get(), &buf, 1, &got, &flags, &buf_->recvOv, nullptr) == 0) {
        if (!io_.skipping()) return 0;
        io_.abandon();
        if (got != 0) return got;
        BreakLink();  // the gateway closed the connection
        return 0;
    }
    if (WSAGetLastError() != WSA_IO_PENDING) {
        io_.abandon();
        BreakLink();
    }
    return 0;
}

// One read is under way at a time, and it is posted again only after what it
// brought has been delivered, so that entries keep their order.
void CTcpipDevice::OnCompletion(OVERLAPPED* ov, ULONG result, ULONG_PTR bytes) {
    {
        Hold<CriticalSection> hold(bufferLock_);
        if (!linkUp_) return;
        if (ov == &buf_->sendOv || ov == &buf_->lateSendOv) {
            const bool late = ov == &buf_->lateSendOv;
            (late ? lateSendInFlight_ : sendInFlight_) = false;
            if (result != 0 || bytes != (late ? lateSendLength_ : sendLength_))
                BreakLink();
            else
                Pump();  // an exchange may have waited for this buffer
            return;
        }
        if (ov != &buf_->recvOv) return;
    }
    for (;;) {
        std::vector<HartRxEntry> entries;
        {
            Hold<CriticalSection> hold(bufferLock_);
            if (!linkUp_) return;
            if (result != 0 || bytes == 0) {
                BreakLink();
                return;
            }
            received_.insert(received_.end(), buf_->recvBuf, buf_->recvBuf + bytes);
            Parse(entries);
        }
        for (const HartRxEntry& e : entries) DispatchRxEntry(e);
        Hold<CriticalSection> hold(bufferLock_);
        if (!linkUp_) return;
        bytes = PostRecv();
        if (bytes == 0) return;  // under way (or the link broke)
    }
}

// Takes the complete replies from what has been read. A reply is taken only
// when it fits the exchange under way: a request's reply of its length, a
// poll's reply of a known kind, and nothing after either; anything else
// breaks the link (the exchange ends with 20) and it is connected anew.
void CTcpipDevice::Parse(std::vector<HartRxEntry>& entries) {
    while (linkUp_ && !received_.empty()) {
        std::size_t used = 0;
        if (busy_ == Busy::Request) {
            if (received_.size() < sentReplyLength_) break;
            if (received_.size() > sentReplyLength_) {
                BreakLink();
                break;
            }
            if (sentCode_ == gw::GW_SEND && received_[0] == 0) ++answersDue_;
            CompleteRequest(sentSeq_, HART_OK, received_.data(), sentReplyLength_);
            used = sentReplyLength_;
            pollDue_ = true;  // a request is followed by a poll at once: its answer may wait there
        } else if (busy_ == Busy::Poll) {
            if (received_.size() < 3) break;
            const uint8_t kind = received_[1], size = received_[2];
            const bool knownKind = kind == HART_RX_REPLY || kind == HART_RX_UNSOLICITED || kind == HART_RX_NO_REPLY;
            if ((size != 0 && !knownKind) || received_.size() > 3u + size) {
                BreakLink();
                break;
            }
            if (received_.size() < 3u + size) break;
            HartRxEntry entry = HartRxEntry::Frame(kind, received_.data() + 3, size);
            entry.status = gw::ClientStatus(received_[0]);
            if (size != 0) entries.push_back(entry);
            if (size != 0 && kind != HART_RX_UNSOLICITED && answersDue_ != 0) --answersDue_;
            used = 3u + size;
        } else {
            BreakLink();  // bytes no exchange asked for
            break;
        }
        received_.erase(received_.begin(), received_.begin() + static_cast<std::ptrdiff_t>(used));
        ExchangeEnded();
        Pump();
    }
}
