// Serves a request protocol on UDP and TCP sockets from one select thread and four completion-port
// threads. The select thread answers datagrams, accepts connections, reads them through their
// handshake and runs the timers; a channel connection then moves to the completion port. Both
// paths append what they read to the connection's input and hand it to one parser, whose replies
// are queued and sent outside the lock. A client asks on a service connection for a channel's
// port, then connects there. One critical section guards connections and channels, and a user
// count keeps a connection alive while a thread works on it unlocked.
#define FD_SETSIZE 1024
#include "gateway_sim.h"

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <deque>
#include <list>
#include <utility>
#include <vector>

#include "../../platform/win/socket.h"
#include "../../platform/win/thread.h"

namespace sim {

namespace {

constexpr uint8_t kNoAnswerCode = 16;
// When a receive queue grows past this, the oldest items are dropped, answers and bursts alike.
constexpr std::size_t kMaxQueued = 20;
// Real completions carry the address of a Conn as their key, which is not null, so 0 can mark a
// packet that merely wakes a thread.
constexpr ULONG_PTR kWakeKey = 0;
constexpr int kIoThreads = 4;

// One item for a poll to hand out. The kind becomes the second byte of the poll's reply: 0x40 for
// an answer, 0x80 for a burst, 0xC0 for a frame nobody answered. The frame's size goes out in a
// single byte, so a frame must stay below 256 bytes.
struct Queued {
    uint8_t kind;
    std::vector<uint8_t> frame;
};

// State shared by the connections to one module and channel. They keep a plain pointer to it, so a
// Channel has to stay where it is as long as the simulator has connections.
struct Channel {
    SimLoop loop;
    uint8_t module = 0, channel = 0;
    win::Socket listener;
    uint16_t port = 0;
    uint64_t nextBurst = 0;
    uint8_t retryCount = 3;
};

// One accepted TCP connection. Its address is the completion key, and the system writes into ov
// and buf during a read, so it must neither move nor be destroyed while reading is set.
struct Conn {
    win::Socket s;
    Channel* channel = nullptr;  // null: the service port
    // In Closing, further input is collected but not parsed; the connection stays open until the
    // client ends it or the simulator stops.
    enum State { AwaitAnswer, Ready, Closing } state = AwaitAnswer;
    std::array<uint8_t, 9> challenge{};
    std::vector<uint8_t> in;
    std::deque<Queued> rx;
    bool primary = true;
    // While this is not 0, Process takes no further request, so at most one delayed reply is
    // pending per connection.
    uint64_t lateAt = 0;  // a delayed reply is due
    std::vector<uint8_t> late;  // SlowAnswers: the reply due at lateAt
    bool pollHeld = false;  // HoldPolls: a poll waits at the front of in
    bool stalled = false;  // left unread by StopReading; dropped after it
    bool dead = false;
    bool dieOnPoll = false;  // LoseAnswers: answers are queued and the next poll ends the connection
    // A channel connection, once its handshake is done, is read on the
    // completion port, one read at a time; until then (and the service
    // port's connections always) by the select loop.
    bool onPort = false;
    OVERLAPPED ov{};
    uint8_t buf[1024] = {};
    bool reading = false;  // a read is under way
    bool parked = false;   // not read again until StopReading ends
    // Replies wait in out until a thread sends them outside the lock; the
    // socket stays open while a thread uses it there (users > 0).
    std::vector<uint8_t> out;
    bool sending = false;
    int users = 0;
};

sockaddr_in Addr(const std::string& ip, uint16_t port) {
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = inet_addr(ip.c_str());
    a.sin_port = htons(port);
    return a;
}

// Gives back an empty Socket on failure, which callers test. Port 0 lets the system choose a free
// port, to be read back with LocalPort. Stream sockets are already listening on return.
win::Socket Bound(int type, const sockaddr_in& a) {
    win::Socket s(AF_INET, type, type == SOCK_DGRAM ? IPPROTO_UDP : IPPROTO_TCP);
    if (!s) return s;
    if (type == SOCK_DGRAM) {
        // The ident ports share port 5000 (Wine binds a broadcast address as
        // the any-address).
        BOOL on = TRUE;
        setsockopt(s.get(), SOL_SOCKET, SO_REUSEADDR, reinterpret_cast<const char*>(&on), sizeof on);
    }
    if (bind(s.get(), reinterpret_cast<const sockaddr*>(&a), sizeof a) != 0) {
        std::fprintf(stderr, "gateway simulator: cannot bind %s port %u (error %d)\n", inet_ntoa(a.sin_addr),
                     ntohs(a.sin_port), WSAGetLastError());
        return win::Socket();
    }
    if (type == SOCK_STREAM && listen(s.get(), SOMAXCONN) != 0) return win::Socket();
    return s;
}

uint16_t LocalPort(SOCKET s) {
    sockaddr_in a{};
    int len = sizeof a;
    getsockname(s, reinterpret_cast<sockaddr*>(&a), &len);
    return ntohs(a.sin_port);
}

// Under the lock: queues bytes to send.
void Put(Conn& c, const std::vector<uint8_t>& bytes) { c.out.insert(c.out.end(), bytes.begin(), bytes.end()); }

}  // namespace

struct GatewaySim::Impl {
    GatewaySim& owner;
    win::WinsockUse winsock;
    win::CriticalSection lock;  // guards the channels' loops
    std::map<int, std::unique_ptr<Channel>> channels;
    win::Socket identBroadcast, identUnicast, otherPort, service;
    // A list, because adding or removing one connection leaves the addresses of the others valid.
    // The select thread alone adds and removes entries while it runs.
    std::list<Conn> conns;
    std::atomic<bool> stop{false};
    win::Thread thread;  // the listeners, datagrams and timers
    // Connections are read with overlapped reads on one completion port,
    // served by threads of their own, so that the cost of a request does not
    // grow with the number of connections. Every call on a socket waits for
    // Wine's server: several threads keep several such calls under way.
    win::UniqueHandle port;
    win::Thread ioThreads[kIoThreads];
    // Starts from a fixed value and advances once per challenge, so the sequence of challenges is
    // the same in each run.
    uint64_t challengeSeed = 0x0123456789ABCDEFULL;

    explicit Impl(GatewaySim& o) : owner(o) {}

    // Call under lock. The key is unique while channel is 0 to 7: module 2, channel 3 gives 19,
    // but channel 8 of module 1 would give 16 and collide with module 2, channel 0.
    Channel& ChannelFor(uint8_t module, uint8_t channel) {
        auto& c = channels[module * 8 + channel];
        if (!c) {
            c = std::make_unique<Channel>();
            c->module = module;
            c->channel = channel;
        }
        return *c;
    }

    // The first port request for a channel opens its listener; later ones find it and report the
    // same port. If binding fails, port stays 0 and the next request tries again.
    bool EnsureListener(Channel& ch) {
        if (ch.listener) return true;
        ch.listener = Bound(SOCK_STREAM, Addr(owner.cfg_.address, 0));
        if (!ch.listener) return false;
        ch.port = LocalPort(ch.listener.get());
        return true;
    }

    // Runs under lock on the select thread. The challenge is just queued here; Run sends it at the
    // end of the same pass.
    void Accept(SOCKET listener, Channel* ch) {
        SOCKET s = accept(listener, nullptr, nullptr);
        if (s == INVALID_SOCKET) return;
        // A small receive buffer lets a client's sends back up soon once
        // the simulator stops reading.
        const int rcvbuf = 8192;
        setsockopt(s, SOL_SOCKET, SO_RCVBUF, reinterpret_cast<const char*>(&rcvbuf), sizeof rcvbuf);
        Conn& c = conns.emplace_back();
        c.s.reset(s);
        c.channel = ch;
        if (ch != nullptr) owner.channelConnections.fetch_add(1);
        int silent = owner.silentConnections.load();
        // A failed exchange reloads silent, so the loop ends with silent above 0 exactly when this
        // connection took one from the counter. With the counter at 2, this connection stays
        // silent and 1 is left.
        while (silent > 0 && !owner.silentConnections.compare_exchange_weak(silent, silent - 1)) {
        }
        if (silent > 0) {
            owner.connectionsLeftSilent.fetch_add(1);
            return;  // no challenge; a read is not needed either
        }
        challengeSeed = challengeSeed * 6364136223846793005ULL + 1442695040888963407ULL;
        // Process demands a first byte of 1, so after the garbage challenge even a correctly
        // computed answer ends the connection.
        c.challenge[0] = owner.fault.load() == GatewayFault::GarbageChallenge ? 0x7F : 1;
        for (int i = 0; i < 8; ++i) c.challenge[1 + i] = static_cast<uint8_t>(challengeSeed >> (8 * i));
        Put(c, std::vector<uint8_t>(c.challenge.begin(), c.challenge.end()));
        // The socket is tied to the port before its first overlapped read, since a read's
        // completion is queued only for an associated socket.
        if (CreateIoCompletionPort(reinterpret_cast<HANDLE>(s), port.get(), reinterpret_cast<ULONG_PTR>(&c), 0) ==
            nullptr)
            c.dead = true;
    }

    // Under lock: a connection read by the select loop.
    void SelectRead(Conn& c) {
        // Select has reported the socket readable, so this does not wait although the lock is
        // held. 0 means the client closed, a negative value an error; both end the connection.
        const int n = recv(c.s.get(), reinterpret_cast<char*>(c.buf), sizeof c.buf, 0);
        if (n <= 0) {
            c.dead = true;
            return;
        }
        c.in.insert(c.in.end(), c.buf, c.buf + n);
        Process(c);
        // Requests that arrived together with the handshake answer have been parsed by now, so no
        // bytes are left behind. Setting onPort takes the socket out of the select set, which
        // keeps the two readers from competing for its data.
        if (c.channel != nullptr && c.state == Conn::Ready && !c.dead) {
            c.onPort = true;
            PostRead(c);
        }
    }

    // Under lock.
    void PostRead(Conn& c) {
        if (c.dead || c.reading || !c.s) return;
        c.ov = OVERLAPPED{};
        WSABUF b{sizeof c.buf, reinterpret_cast<char*>(c.buf)};
        DWORD flags = 0;
        // A read that finishes at once still queues a completion packet, so both outcomes count as
        // under way and reading is cleared by Received.
        if (WSARecv(c.s.get(), &b, 1, nullptr, &flags, &c.ov, nullptr) == 0 || WSAGetLastError() == WSA_IO_PENDING)
            c.reading = true;
        else
            c.dead = true;
    }

    // Under lock: what a read brought; true when the next read is to be
    // posted (marked as under way here, posted by IssueRead).
    bool Received(Conn& c, ULONG status, ULONG bytes) {
        c.reading = false;
        if (c.dead) return false;
        // Zero bytes is the client's orderly close. Closing the socket on this side also ends up
        // here, as a failed status.
        if (status != 0 || bytes == 0) {
            c.dead = true;
            return false;
        }
        c.in.insert(c.in.end(), c.buf, c.buf + bytes);
        if (c.channel != nullptr && owner.fault.load() == GatewayFault::StopReading) {
            // The bytes stay unparsed in in and no read follows. Timers takes both up again once
            // the fault is over, unless the connection was stalled meanwhile.
            c.parked = true;
            return false;
        }
        Process(c);
        if (c.dead || !c.s) return false;
        // Marked before the lock is released, so that Idle and Sweep already count the read and
        // PostRead does not start a second one into the same buffer.
        c.reading = true;
        return true;
    }

    // Outside the lock, c held: posts the read Received marked.
    void IssueRead(Conn& c) {
        c.ov = OVERLAPPED{};
        WSABUF b{sizeof c.buf, reinterpret_cast<char*>(c.buf)};
        DWORD flags = 0;
        if (WSARecv(c.s.get(), &b, 1, nullptr, &flags, &c.ov, nullptr) == 0 || WSAGetLastError() == WSA_IO_PENDING)
            return;
        // No completion will come for a read that failed to start. Were reading left set, the
        // connection would not be swept and the threads would not see Idle at shutdown.
        win::Hold<win::CriticalSection> hold(lock);
        c.reading = false;
        c.dead = true;
    }

    // Outside the lock, c held: sends what is queued for c. One thread
    // sends for a connection at a time, in the order the bytes were queued.
    void Flush(Conn& c) {
        for (;;) {
            std::vector<uint8_t> out;
            {
                win::Hold<win::CriticalSection> hold(lock);
                // Leaving while another thread sends loses nothing: that thread comes back to this
                // test after its send and takes what was added. Testing and setting sending under
                // one lock keeps the byte order.
                if (c.sending || c.out.empty()) return;
                out.swap(c.out);
                c.sending = true;
            }
            // The deadline is 2 seconds, so a client that does not read can hold up the sending
            // thread that long before its connection is given up.
            const bool ok =
                win::SendAll(c.s.get(), out.data(), static_cast<int>(out.size()), win::NowMs() + 2000);
            win::Hold<win::CriticalSection> hold(lock);
            c.sending = false;
            if (!ok) c.dead = true;
        }
    }

    // Under lock: lets go of c; the last user closes a dead connection.
    void Release(Conn& c) {
        if (--c.users == 0 && c.dead && !c.sending) c.s.reset();
    }

    // Call under lock. When true, the system holds no buffer of a connection and no thread works
    // on one, which shutdown needs before conns may be cleared.
    bool Idle() const {
        return std::none_of(conns.begin(), conns.end(), [](const Conn& c) { return c.reading || c.users > 0; });
    }

    void IoRun() {
        OVERLAPPED_ENTRY entries[16];
        for (;;) {
            ULONG n = 0;
            if (!GetQueuedCompletionStatusEx(port.get(), entries, 16, &n, INFINITE, FALSE)) n = 0;
            for (ULONG i = 0; i < n; ++i) {
                if (entries[i].lpCompletionKey == kWakeKey || entries[i].lpOverlapped == nullptr) continue;
                auto* c = reinterpret_cast<Conn*>(entries[i].lpCompletionKey);
                bool post;
                {
                    win::Hold<win::CriticalSection> hold(lock);
                    // Internal holds the final status of the operation, 0 for success.
                    post = Received(*c, static_cast<ULONG>(entries[i].lpOverlapped->Internal),
                                    entries[i].dwNumberOfBytesTransferred);
                    // Raised under the same lock in which Received cleared reading. With a gap
                    // between the two, Sweep could remove a dead connection that this thread is
                    // about to use.
                    ++c->users;
                }
                // This comes before the close in Release, so a reply queued just before the
                // connection died still goes out, such as the single byte of CloseMidReply.
                Flush(*c);
                if (post) IssueRead(*c);
                win::Hold<win::CriticalSection> hold(lock);
                Release(*c);
            }
            win::Hold<win::CriticalSection> hold(lock);
            // A wake packet taken while reads are still pending is not missed later: each aborted
            // read brings its own completion, and the thread that finishes the last one finds Idle
            // true here.
            if (stop.load() && Idle()) {
                PostQueuedCompletionStatus(port.get(), 0, kWakeKey, nullptr);  // the next thread checks too
                return;
            }
        }
    }

    void IdentDatagram(SOCKET from) {
        uint8_t buf[256];
        sockaddr_in peer{};
        int len = sizeof peer;
        const int n = recvfrom(from, reinterpret_cast<char*>(buf), sizeof buf, 0, reinterpret_cast<sockaddr*>(&peer), &len);
        if (n <= 0) return;
        if ((ntohl(peer.sin_addr.s_addr) >> 24) != 127) return;  // loopback peers only
        // The configuration program's search: "qxPlivark search.req" and its
        // NUL; the answer is the ident in upper-case hexadecimal and a NUL.
        static constexpr char kSearch[] = "qxPlivark search.req";
        // sizeof counts the closing NUL, so exactly 21 bytes match.
        if (n == static_cast<int>(sizeof kSearch) && std::memcmp(buf, kSearch, sizeof kSearch) == 0) {
            owner.searchRequests.fetch_add(1);
            for (const auto& noise : owner.cfg_.searchNoise)
                sendto(identUnicast.get(), reinterpret_cast<const char*>(noise.data()), static_cast<int>(noise.size()), 0,
                       reinterpret_cast<const sockaddr*>(&peer), sizeof peer);
            char text[16];
            // The added 1 sends the NUL as well: ident 0x1A2B goes out as 5 bytes. The largest
            // value needs 8 digits and a NUL, which fits text.
            const int length = std::snprintf(text, sizeof text, "%X", static_cast<unsigned>(owner.cfg_.ident)) + 1;
            sendto(identUnicast.get(), text, length, 0, reinterpret_cast<const sockaddr*>(&peer), sizeof peer);
            return;
        }
        const auto ident = simwire::IdentRequest(buf, static_cast<std::size_t>(n));
        // A request for a different ident gets no answer and is not counted.
        if (!ident || *ident != owner.cfg_.ident) return;
        owner.identRequests.fetch_add(1);
        const GatewayFault f = owner.fault.load();
        if (f == GatewayFault::NoIdentAnswer) return;
        const auto* types = reinterpret_cast<const char*>(owner.cfg_.moduleTypes.data());
        auto sendTo = [&](SOCKET s, const char* data, int count) {
            sendto(s, data, count, 0, reinterpret_cast<const sockaddr*>(&peer), sizeof peer);
        };
        // The real answer still follows, so a client has to skip a datagram of 5 bytes and one
        // whose source port is wrong.
        if (f == GatewayFault::NoisyIdent) {
            sendTo(identUnicast.get(), types, 5);
            const std::array<uint8_t, 8> refusing{};  // would refuse every channel
            if (otherPort) sendTo(otherPort.get(), reinterpret_cast<const char*>(refusing.data()), 8);
        }
        // Sent from the unicast socket even when the request came in on the broadcast one, so the
        // reply bears the gateway's own address and port.
        sendTo(identUnicast.get(), types, 8);
    }

    // With SlowAnswers the delay starts when the request is parsed, not when it arrives. Two
    // requests received together with a delay of 500 ms are answered after about 500 and 1000 ms,
    // because the second is parsed after the first reply went.
    void Reply(Conn& c, std::vector<uint8_t> bytes) {
        if (owner.fault.load() == GatewayFault::SlowAnswers) {
            c.late = std::move(bytes);
            c.lateAt = win::NowMs() + owner.answerDelayMs.load();
            return;
        }
        Put(c, bytes);
    }

    // Call under lock with one complete request of n bytes. r points into c.in, so in must not
    // change before this returns; Process removes the request afterwards.
    void ChannelRequest(Conn& c, const uint8_t* r, std::size_t n) {
        const GatewayFault f = owner.fault.load();
        // This replaces the normal handling, so a Send does not reach the loop and parameters stay
        // as they are. Replies keep their normal length to leave the client in step: GetParam gets
        // 153 and 0, and a poll gets a head announcing 1 byte and that byte.
        if (f == GatewayFault::UndefinedStatus) {
            if (r[0] == simwire::Poll) {
                owner.polls.fetch_add(1);
                Reply(c, {85, 0x80, 1, 0});
            } else {
                std::vector<uint8_t> out(simwire::ReplySize(r[0]), 0);
                out[0] = 153;
                Reply(c, out);
            }
            return;
        }
        Channel& ch = *c.channel;
        switch (r[0]) {
            case simwire::SetMaster:
                c.primary = r[3] != 0;
                Reply(c, {0});
                break;
            case simwire::Close:
                // A close request is merely acknowledged; the connection remains open until the
                // client closes it.
                owner.closeRequests.fetch_add(1);
                owner.closeRequested.set();
                Reply(c, {0});
                break;
            case simwire::SetParam:
                ch.retryCount = r[3];
                if (f == GatewayFault::StrayByte)
                    Reply(c, {0, 0x55});
                else
                    Reply(c, {0});
                break;
            case simwire::GetParam:
                if (f == GatewayFault::ShortReply) {
                    Reply(c, {0});
                } else if (f == GatewayFault::CloseMidReply) {
                    Reply(c, {0});
                    c.dead = true;
                } else if (f == GatewayFault::LateReply) {
                    // late is left empty, which tells Timers to build the reply from the retry
                    // count when it is due.
                    c.lateAt = win::NowMs() + owner.cfg_.lateReplyMs;
                } else {
                    Reply(c, {0, ch.retryCount});
                }
                break;
            case simwire::LoopCurrent: {
                const uint32_t v = owner.loopCurrent.load();
                // Low byte first: 0x12345678 is sent as 0, 0x78, 0x56, 0x34, 0x12.
                Reply(c, {0, uint8_t(v), uint8_t(v >> 8), uint8_t(v >> 16), uint8_t(v >> 24)});
                break;
            }
            case simwire::Send: {
                // Skips the five header bytes; n is 5 plus the length in r[4], so a length of 0
                // gives an empty frame.
                const std::vector<uint8_t> frame(r + 5, r + n);
                std::vector<std::vector<uint8_t>> answers;
                {
                    // The caller already holds lock, so this relies on a lock that the same thread
                    // may enter twice, as a Windows critical section allows.
                    win::Hold<win::CriticalSection> hold(lock);
                    answers = ch.loop.Transact(frame);
                }
                // A later poll returns this as 0, 0xC0, 1, 16: status, kind, length and the one
                // byte.
                if (answers.empty()) c.rx.push_back({0xC0, {kNoAnswerCode}});
                for (auto& a : answers) c.rx.push_back({0x40, std::move(a)});
                while (c.rx.size() > kMaxQueued) c.rx.pop_front();
                // Kept on the connection, so its next poll is fatal even if the fault has been
                // cleared by then.
                if (f == GatewayFault::LoseAnswers) c.dieOnPoll = true;
                Reply(c, {0});
                break;
            }
            case simwire::Poll:
                if (f == GatewayFault::HoldPolls) {
                    // Neither answered nor counted yet: the request stays in in and is parsed
                    // again from the start after the fault, and is counted then.
                    c.pollHeld = true;
                    owner.pollHeld.set();
                    break;
                }
                owner.polls.fetch_add(1);
                if (f == GatewayFault::DieOnPoll || f == GatewayFault::DieOnPollThenRefuse || c.dieOnPoll) {
                    c.dead = true;
                    owner.diedOnPoll.set();
                    break;
                }
                if (c.rx.empty()) {
                    Reply(c, {0, 0, 0});
                } else {
                    Queued q = std::move(c.rx.front());
                    c.rx.pop_front();
                    // Status, kind and length, then the frame. One poll takes one item, so a
                    // client polls until it gets three zero bytes.
                    std::vector<uint8_t> out{0, q.kind, static_cast<uint8_t>(q.frame.size())};
                    out.insert(out.end(), q.frame.begin(), q.frame.end());
                    Reply(c, out);
                }
                break;
            default:
                break;
        }
    }

    // Call under lock after adding to in, or after lifting whatever held parsing back. It works
    // through as much of in as it can and leaves an incomplete rest for the next call.
    void Process(Conn& c) {
        if (c.state == Conn::AwaitAnswer) {
            if (c.in.size() < 8) return;
            const auto expect = simwire::ExpectedAnswer(c.challenge, owner.cfg_.key);
            if (c.challenge[0] != 1 || !std::equal(expect.begin(), expect.end(), c.in.begin())) {
                c.dead = true;
                return;
            }
            // Bytes behind the 8 of the answer may already be the first request; they stay and are
            // parsed below.
            c.in.erase(c.in.begin(), c.in.begin() + 8);
            if (owner.fault.load() == GatewayFault::NoHandshakeConfirm ||
                owner.fault.load() == GatewayFault::DieOnPollThenRefuse) {
                c.state = Conn::Closing;
                return;
            }
            Put(c, {0});
            c.state = Conn::Ready;
        }
        if (c.state != Conn::Ready) return;
        if (c.channel == nullptr) {
            auto nul = std::find(c.in.begin(), c.in.end(), uint8_t{0});
            if (nul == c.in.end()) return;
            const std::size_t len = static_cast<std::size_t>(nul - c.in.begin()) + 1;
            const auto req = simwire::PortRequest(c.in.data(), len);
            // One request per service connection: anything behind the NUL is dropped, and Closing
            // stops further parsing. req holds plain numbers, so clearing in does not affect it.
            c.in.clear();
            c.state = Conn::Closing;
            if (!req || req->first < 1 || req->first > 8 || req->second < 0 || req->second > 7) {
                Put(c, {1, 0, 0, 0});
                return;
            }
            const uint8_t type = owner.cfg_.moduleTypes[req->first - 1];
            Channel& ch = ChannelFor(static_cast<uint8_t>(req->first), static_cast<uint8_t>(req->second));
            const bool ok = EnsureListener(ch);
            // The port goes low byte first: 50000 is 0xC350 and is sent as 0x50, 0xC3.
            const auto a = simwire::PortAnswer(ok ? 0 : 1, type, ch.port);
            Put(c, std::vector<uint8_t>(a.begin(), a.end()));
            return;
        }
        for (;;) {
            if (c.lateAt != 0) return;  // nothing more until the delayed reply went
            if (c.pollHeld) {
                // The held poll fills the first 3 bytes, so what follows starts at offset 3. With
                // nothing there the length is 0 and the event stays unset.
                const auto next = simwire::RequestLength(c.in.data() + 3, c.in.size() - 3);
                if (next && *next != 0) owner.requestBehindHeldPoll.set();
                return;
            }
            const auto len = simwire::RequestLength(c.in.data(), c.in.size());
            if (!len) {  // unknown code: the gateway drops the link
                c.dead = true;
                return;
            }
            if (*len == 0) return;
            ChannelRequest(c, c.in.data(), *len);
            if (c.pollHeld) return;  // stays at the front of in
            // Removed after the call, since the request was read in place. A single read can bring
            // several requests, hence the loop.
            c.in.erase(c.in.begin(), c.in.begin() + static_cast<std::ptrdiff_t>(*len));
            if (c.dead) return;
        }
    }

    // Runs under lock once per pass of the select thread, so due times are met to within roughly
    // its 10 ms wait.
    void Timers() {
        const uint64_t now = win::NowMs();
        for (auto& [key, ch] : channels) {
            if (now < ch->nextBurst) continue;
            // Counted from now rather than from the missed time, so a late pass is not followed by
            // a run of catch-up bursts.
            ch->nextBurst = now + owner.cfg_.burstIntervalMs;
            std::vector<std::pair<std::vector<uint8_t>, std::vector<uint8_t>>> bursts;  // primary, secondary
            {
                win::Hold<win::CriticalSection> hold(lock);
                for (auto& d : ch->loop.devices())
                    if (d.burstMode && !d.silent) bursts.emplace_back(d.BurstFrame(true), d.BurstFrame(false));
            }
            if (bursts.empty()) continue;
            for (Conn& c : conns) {
                if (c.channel != ch.get() || c.state != Conn::Ready) continue;
                // Bursts share the queue with answers. One bursting device at 250 ms fills all 20
                // places in about 5 seconds without polls, after which the oldest items are lost.
                for (auto& b : bursts) c.rx.push_back({0x80, c.primary ? b.first : b.second});
                while (c.rx.size() > kMaxQueued) c.rx.pop_front();
            }
        }
        const bool stopReading = owner.fault.load() == GatewayFault::StopReading;
        if (!stopReading)
            for (Conn& c : conns) {
                // The zero bytes have spoilt the reply stream, so the connection is ended. One
                // that was parked but not stalled, because the fault came and went between two
                // passes, resumes below.
                if (c.stalled) c.dead = true;
                if (c.parked && !c.dead) {
                    c.parked = false;
                    Process(c);
                    PostRead(c);
                }
            }
        if (stopReading) {
            // Enough zero bytes for the replies and empty polls the client
            // still reads, written without waiting.
            static const std::vector<char> zeros(4096, 0);
            for (Conn& c : conns) {
                if (c.channel == nullptr || c.state != Conn::Ready) continue;
                c.stalled = true;
                // The lock is held here, so a full send buffer must not block. What does not fit
                // is simply not sent, and the next pass tries again.
                c.s.setNonBlocking(true);
                send(c.s.get(), zeros.data(), static_cast<int>(zeros.size()), 0);
            }
        }
        if (owner.fault.load() != GatewayFault::HoldPolls)
            for (Conn& c : conns) {
                if (!c.pollHeld || c.dead) continue;
                // Cleared before Process, which otherwise would look behind the poll and return
                // without answering it.
                c.pollHeld = false;
                Process(c);  // the held poll first
            }
        for (Conn& c : conns) {
            if (c.lateAt != 0 && now >= c.lateAt) {
                // Must be 0 before Process below, which returns at once while a reply is pending.
                c.lateAt = 0;
                if (!c.late.empty())
                    Put(c, std::exchange(c.late, {}));
                else
                    Put(c, {0, c.channel->retryCount});
                if (!c.dead) Process(c);  // what came in behind it
            }
        }
    }

    void Run() {
        std::vector<Conn*> flush;
        while (!stop.load()) {
            fd_set set;
            FD_ZERO(&set);
            lock.lock();
            auto add = [&](const win::Socket& s) {
                // On Windows the set is a counted array, with room for FD_SETSIZE sockets as
                // defined at the top. Sockets that no longer fit are not watched in this pass.
                if (s && set.fd_count < FD_SETSIZE) FD_SET(s.get(), &set);
            };
            add(identBroadcast);
            add(identUnicast);
            add(service);
            for (auto& [k, ch] : channels) add(ch->listener);
            // During StopReading, channel connections still in their handshake are left out as
            // well, while service connections go on being read.
            const bool reading = owner.fault.load() != GatewayFault::StopReading;
            for (Conn& c : conns)
                if (!c.onPort && !c.dead && (reading || c.channel == nullptr)) add(c.s);
            lock.unlock();
            timeval tv{0, 10000};
            // Windows rejects select with no sockets at all, so the wait is done by Sleep instead.
            const int r = set.fd_count == 0 ? (Sleep(10), 0) : select(0, &set, nullptr, nullptr, &tv);
            win::Hold<win::CriticalSection> hold(lock);
            if (r > 0) {
                if (identBroadcast && FD_ISSET(identBroadcast.get(), &set)) IdentDatagram(identBroadcast.get());
                if (identUnicast && FD_ISSET(identUnicast.get(), &set)) IdentDatagram(identUnicast.get());
                if (service && FD_ISSET(service.get(), &set)) Accept(service.get(), nullptr);
                for (auto& [k, ch] : channels)
                    if (ch->listener && FD_ISSET(ch->listener.get(), &set)) Accept(ch->listener.get(), ch.get());
                for (Conn& c : conns)
                    if (!c.onPort && !c.dead && c.s && FD_ISSET(c.s.get(), &set)) SelectRead(c);
            } else if (r < 0) {
                Sleep(5);
            }
            Timers();
            // What was queued here is sent outside the lock.
            flush.clear();
            // Connections another thread is sending for are skipped, as that thread also takes the
            // newly queued bytes. The raised user count keeps the pointers in flush valid while
            // the lock is released.
            for (Conn& c : conns)
                if (!c.out.empty() && !c.sending && c.s) {
                    ++c.users;
                    flush.push_back(&c);
                }
            // hold still believes it owns the lock, so it must be taken again before the end of
            // the pass, where hold releases it.
            lock.unlock();
            for (Conn* c : flush) Flush(*c);
            lock.lock();
            for (Conn* c : flush) Release(*c);
            Sweep();
        }
    }

    // Under lock: a dead connection is closed, and dropped once its read has
    // ended.
    void Sweep() {
        for (Conn& c : conns)
            if (c.dead && c.s && c.users == 0 && !c.sending) c.s.reset();
        // Closing the socket aborts a pending read, but its completion arrives later, so removal
        // may have to wait for a later pass.
        conns.remove_if([](const Conn& c) { return c.dead && !c.reading && c.users == 0 && !c.sending; });
    }
};

GatewaySim::GatewaySim(GatewaySimConfig cfg) : cfg_(std::move(cfg)), impl_(std::make_unique<Impl>(*this)) {}

GatewaySim::~GatewaySim() { Stop(); }

bool GatewaySim::Start() {
    Impl& m = *impl_;
    if (!m.winsock.ok()) return false;
    m.identUnicast = Bound(SOCK_DGRAM, Addr(cfg_.address, simwire::kIdentPort));
    m.service = Bound(SOCK_STREAM, Addr(cfg_.address, simwire::kServicePort));
    if (!m.identUnicast || !m.service) return false;
    if (!cfg_.identAddress.empty()) {
        m.identBroadcast = Bound(SOCK_DGRAM, Addr(cfg_.identAddress, simwire::kIdentPort));
        if (!m.identBroadcast) return false;
    }
    // May fail without stopping Start; IdentDatagram checks it before use.
    m.otherPort = Bound(SOCK_DGRAM, Addr(cfg_.address, 0));
    // The last argument lets one thread run at a time; when it blocks in a socket call, the port
    // releases another.
    m.port.reset(CreateIoCompletionPort(INVALID_HANDLE_VALUE, nullptr, 0, 1));
    if (!m.port) return false;
    m.stop.store(false);
    for (win::Thread& t : m.ioThreads)
        if (!t.start([&m] { m.IoRun(); })) return false;
    // Started last, because it accepts the connections whose completions the other threads must be
    // ready to take.
    return m.thread.start([&m] { m.Run(); });
}

// The reads end with their sockets; the read thread leaves once they have.
void GatewaySim::Stop() {
    Impl& m = *impl_;
    m.stop.store(true);
    // Joined first, so that no connection is added or removed while the rest are being closed.
    m.thread.join(INFINITE);
    {
        win::Hold<win::CriticalSection> hold(m.lock);
        for (Conn& c : m.conns) {
            // dead keeps Received from asking for another read. A connection still in use keeps
            // its socket here, and its last user closes it in Release.
            c.dead = true;
            if (c.users == 0 && !c.sending) c.s.reset();
        }
    }
    if (m.port) PostQueuedCompletionStatus(m.port.get(), 0, kWakeKey, nullptr);
    for (win::Thread& t : m.ioThreads) t.join(INFINITE);
    win::Hold<win::CriticalSection> hold(m.lock);
    // Safe for the read buffers at this point, because the completion threads leave after the last
    // read has ended.
    m.conns.clear();
}

void GatewaySim::WithLoop(uint8_t module, uint8_t channel, const std::function<void(SimLoop&)>& fn) {
    // fn runs with the lock held, which halts request handling, so it must not wait for an
    // exchange with the simulator.
    win::Hold<win::CriticalSection> hold(impl_->lock);
    fn(impl_->ChannelFor(module, channel).loop);
}

}  // namespace sim
