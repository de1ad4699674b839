// Owners for Windows Sockets: the use of the library and one socket, with
// reads and writes that keep to a deadline and can be cut short by a flag.
#pragma once

#include <winsock2.h>
#include <ws2tcpip.h>
#include <windows.h>

#include <atomic>
#include <cstdint>
#include <utility>

namespace win {

// One use of Windows Sockets (WSAStartup / WSACleanup).
class WinsockUse {
public:
    explicit WinsockUse(WORD version = MAKEWORD(2, 2)) { ok_ = WSAStartup(version, &data_) == 0; }
    ~WinsockUse() {
        if (ok_) WSACleanup();
    }
    WinsockUse(const WinsockUse&) = delete;
    WinsockUse& operator=(const WinsockUse&) = delete;
    bool ok() const { return ok_; }

private:
    WSADATA data_{};
    bool ok_ = false;
};

// Milliseconds of a monotonic clock.
inline uint64_t NowMs() { return GetTickCount64(); }

class Socket {
public:
    Socket() = default;
    explicit Socket(SOCKET s) : s_(s) {}
    Socket(int af, int type, int protocol) : s_(::socket(af, type, protocol)) {}
    Socket(const Socket&) = delete;
    Socket& operator=(const Socket&) = delete;
    Socket(Socket&& o) noexcept : s_(std::exchange(o.s_, INVALID_SOCKET)) {}
    Socket& operator=(Socket&& o) noexcept {
        if (this != &o) reset(std::exchange(o.s_, INVALID_SOCKET));
        return *this;
    }
    ~Socket() { reset(); }

    SOCKET get() const { return s_; }
    explicit operator bool() const { return s_ != INVALID_SOCKET; }
    void reset(SOCKET s = INVALID_SOCKET) {
        SOCKET old = std::exchange(s_, s);
        if (old != INVALID_SOCKET) closesocket(old);
    }
    // Shuts both directions down and closes.
    void shutdownAndClose() {
        if (s_ != INVALID_SOCKET) shutdown(s_, SD_BOTH);
        reset();
    }
    bool setNonBlocking(bool on) {
        u_long mode = on ? 1 : 0;
        return ioctlsocket(s_, FIONBIO, &mode) == 0;
    }

private:
    SOCKET s_ = INVALID_SOCKET;
};

// Waits until s is readable (or writable) or the deadline passes, in slices
// of at most 50 ms so that a raised stop flag ends the wait. 1 ready, 0 time
// out or stop, -1 error.
inline int WaitSocket(SOCKET s, bool forWrite, uint64_t deadline, const std::atomic<uint32_t>* stop = nullptr) {
    for (;;) {
        if (stop != nullptr && stop->load() != 0) return 0;
        const uint64_t now = NowMs();
        if (now >= deadline) return 0;
        const uint64_t left = deadline - now;
        const long slice = static_cast<long>(left < 50 ? left : 50);
        fd_set set;
        FD_ZERO(&set);
        FD_SET(s, &set);
        fd_set err;
        FD_ZERO(&err);
        FD_SET(s, &err);
        timeval tv{0, slice * 1000};
        const int r = select(0, forWrite ? nullptr : &set, forWrite ? &set : nullptr, &err, &tv);
        if (r == SOCKET_ERROR) return -1;
        if (r > 0) return FD_ISSET(s, &err) && !FD_ISSET(s, &set) ? -1 : 1;
    }
}

// Reads exactly n bytes before the deadline; the count read (n on success,
// less on time-out, close, error or stop).
inline int RecvExact(SOCKET s, uint8_t* buf, int n, uint64_t deadline, const std::atomic<uint32_t>* stop = nullptr) {
    int got = 0;
    while (got < n) {
        if (WaitSocket(s, false, deadline, stop) != 1) break;
        const int r = recv(s, reinterpret_cast<char*>(buf + got), n - got, 0);
        if (r == SOCKET_ERROR && WSAGetLastError() == WSAEWOULDBLOCK) continue;
        if (r <= 0) break;
        got += r;
    }
    return got;
}

// Writes all n bytes; false on error, time-out or stop. The deadline holds
// only on a non-blocking socket.
inline bool SendAll(SOCKET s, const uint8_t* buf, int n, uint64_t deadline,
                    const std::atomic<uint32_t>* stop = nullptr) {
    int sent = 0;
    while (sent < n) {
        const int r = send(s, reinterpret_cast<const char*>(buf + sent), n - sent, 0);
        if (r == SOCKET_ERROR) {
            if (WSAGetLastError() != WSAEWOULDBLOCK) return false;
            if (WaitSocket(s, true, deadline, stop) != 1) return false;
            continue;
        }
        sent += r;
    }
    return true;
}

// Connects s to addr before the deadline. s is left non-blocking, so that
// SendAll and RecvExact keep to their deadlines.
inline bool ConnectBefore(SOCKET s, const sockaddr_in& addr, uint64_t deadline,
                          const std::atomic<uint32_t>* stop = nullptr) {
    u_long on = 1;
    if (ioctlsocket(s, FIONBIO, &on) != 0) return false;
    bool ok = false;
    if (connect(s, reinterpret_cast<const sockaddr*>(&addr), sizeof addr) == 0) {
        ok = true;
    } else if (WSAGetLastError() == WSAEWOULDBLOCK) {
        if (WaitSocket(s, true, deadline, stop) == 1) {
            int err = 0;
            int len = sizeof err;
            ok = getsockopt(s, SOL_SOCKET, SO_ERROR, reinterpret_cast<char*>(&err), &len) == 0 && err == 0;
        }
    }
    return ok;
}

}  // namespace win
