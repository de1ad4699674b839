/*
 * Serves a simulated modem's control transfers to pipe clients from one worker thread. Start
 * launches Run, which creates a pipe instance, waits for a client and hands the connection to
 * Serve; Serve reads requests with ReadExact, passes them to modem_ and sends answers with
 * WriteAll. Connecting, reading and writing share the event io_, so only one overlapped operation
 * may be outstanding at a time. Stop sets stop_, which the connect and read waits watch beside
 * io_, and then joins the thread.
 */
#include "usb_pipe_server.h"

#include <vector>

namespace sim {

UsbPipeServer::UsbPipeServer(SimUsbModem& modem, std::string path) : modem_(modem), path_(std::move(path)) {}

UsbPipeServer::~UsbPipeServer() { Stop(); }

bool UsbPipeServer::Start() {
    // Cleared before the thread exists: a stop_ left set by an earlier Stop would end the new Run
    // at its first check.
    stop_.reset();
    ready_.reset();
    if (!thread_.start([this] { Run(); })) return false;
    return ready_.wait(5000);
}

void UsbPipeServer::Stop() {
    if (!thread_.running()) return;
    stop_.set();
    thread_.join(INFINITE);
}

uint64_t UsbPipeServer::cpuTime() const {
    FILETIME c, e, k, u;
    if (!thread_.running() || !GetThreadTimes(thread_.handle(), &c, &e, &k, &u)) return 0;
    // The cast comes before the shift because a DWORD cannot be shifted by 32. High 1 and low 5
    // give 4294967301; kernel and user time are then added.
    return (static_cast<uint64_t>(k.dwHighDateTime) << 32 | k.dwLowDateTime) +
           (static_cast<uint64_t>(u.dwHighDateTime) << 32 | u.dwLowDateTime);
}

void UsbPipeServer::Run() {
    // Named where the system can (Windows 10 and Wine): benchmarks tell the
    // simulator's work from the library's by it.
    using Describe = HRESULT(WINAPI*)(HANDLE, PCWSTR);
    if (const auto describe = reinterpret_cast<Describe>(
            reinterpret_cast<void*>(GetProcAddress(GetModuleHandleW(L"kernel32.dll"), "SetThreadDescription"))))
        describe(GetCurrentThread(), L"usb-sim");
    // Two instances at most, one in use: the next one is made before the last
    // client's instance goes, so that the path never disappears while the
    // modem is plugged in.
    auto create = [this] {
        win::UniqueHandle h;
        for (;;) {
            h.reset(CreateNamedPipeA(path_.c_str(), PIPE_ACCESS_DUPLEX | FILE_FLAG_OVERLAPPED,
                                     PIPE_TYPE_BYTE | PIPE_READMODE_BYTE | PIPE_WAIT, 2, 4096, 4096, 0, nullptr));
            // With both instances in use the create fails with ERROR_PIPE_BUSY and is tried again
            // every 2 ms until stop_ is set. Any other error ends the loop at once.
            if (h || GetLastError() != ERROR_PIPE_BUSY || WaitForSingleObject(stop_.get(), 2) != WAIT_TIMEOUT) break;
        }
        return h;
    };
    win::UniqueHandle next = create();
    ready_.set();
    while (WaitForSingleObject(stop_.get(), 0) == WAIT_TIMEOUT) {
        win::UniqueHandle pipe = std::move(next);
        if (!pipe) return;
        OVERLAPPED ov{};
        ov.hEvent = io_.get();
        io_.reset();
        bool connected = ConnectNamedPipe(pipe.get(), &ov) != FALSE;
        if (!connected) {
            const DWORD err = GetLastError();
            // The client opened the path before this call. The connection is good, but io_ will
            // not be signalled, so it must not be waited for.
            if (err == ERROR_PIPE_CONNECTED) {
                connected = true;
            } else if (err == ERROR_IO_PENDING) {
                const HANDLE waits[2] = {stop_.get(), io_.get()};
                if (WaitForMultipleObjects(2, waits, FALSE, INFINITE) != WAIT_OBJECT_0 + 1) {
                    CancelIo(pipe.get());
                    DWORD n;
                    // Waits for the cancelled operation to finish, since the system may write to
                    // ov, a local, until then.
                    GetOverlappedResult(pipe.get(), &ov, &n, TRUE);
                    return;
                }
                DWORD n;
                connected = GetOverlappedResult(pipe.get(), &ov, &n, FALSE) != FALSE;
            }
        }
        if (!connected) {
            // The same instance is kept for the next round; disconnecting makes it ready for
            // another ConnectNamedPipe.
            next = std::move(pipe);
            DisconnectNamedPipe(next.get());
            continue;
        }
        connections_.fetch_add(1);
        const bool stopped = !Serve(pipe.get());
        if (stopped) {
            DisconnectNamedPipe(pipe.get());
            return;
        }
        next = create();
        DisconnectNamedPipe(pipe.get());
    }
}

// False when the server was stopped, true when the client went away.
bool UsbPipeServer::Serve(HANDLE pipe) {
    for (;;) {
        uint8_t len[2];
        if (!ReadExact(pipe, len, 2)) return WaitForSingleObject(stop_.get(), 0) == WAIT_TIMEOUT;
        const bool echo = (len[1] & 0x80) != 0;  // an overlapped transfer: echo the data stage
        // Bytes 0A 80 mean echo on and n = 10: 8 bytes of setup and 2 of data.
        const DWORD n = static_cast<DWORD>(len[0] | ((len[1] & 0x7F) << 8));
        std::vector<uint8_t> body(n);
        if (n < 8 || !ReadExact(pipe, body.data(), n)) return WaitForSingleObject(stop_.get(), 0) == WAIT_TIMEOUT;
        transfers_.fetch_add(1);
        const auto setup = usb::DecodeSetup(body);
        // Starts as a stall and becomes an ack only when the modem answers, so a refused or
        // undecodable setup still gets a reply and the connection stays open.
        std::vector<uint8_t> reply{1};
        if (setup) {
            const auto answer = modem_.Control(*setup, std::span<const uint8_t>(body.data() + 8, n - 8));
            if (answer) {
                reply[0] = 0;
                reply.insert(reply.end(), answer->begin(), answer->end());
                if (echo && !setup->isIn()) reply.insert(reply.end(), body.begin() + 8, body.end());
            }
        }
        // The answer in one write, so that the client reads it in one piece.
        reply.insert(reply.begin(), {static_cast<uint8_t>(reply.size()), static_cast<uint8_t>(reply.size() >> 8)});
        // The length prefix does not count itself: an ack with 18 data bytes has length 19 and
        // goes out as 21 bytes.
        if (!WriteAll(pipe, reply.data(), static_cast<DWORD>(reply.size())))
            return WaitForSingleObject(stop_.get(), 0) == WAIT_TIMEOUT;
    }
}

// Loops because a byte-mode pipe may deliver fewer bytes than asked for. False means stopped,
// failed or closed; Serve then looks at stop_ to tell which.
bool UsbPipeServer::ReadExact(HANDLE pipe, void* buf, DWORD n) {
    auto* p = static_cast<uint8_t*>(buf);
    while (n > 0) {
        OVERLAPPED ov{};
        ov.hEvent = io_.get();
        io_.reset();
        DWORD got = 0;
        if (!ReadFile(pipe, p, n, &got, &ov)) {
            if (GetLastError() != ERROR_IO_PENDING) return false;
            const HANDLE waits[2] = {stop_.get(), io_.get()};
            if (WaitForMultipleObjects(2, waits, FALSE, INFINITE) != WAIT_OBJECT_0 + 1) {
                CancelIo(pipe);
                GetOverlappedResult(pipe, &ov, &got, TRUE);
                return false;
            }
            if (!GetOverlappedResult(pipe, &ov, &got, FALSE)) return false;
        } else if (!GetOverlappedResult(pipe, &ov, &got, FALSE)) {
            return false;
        }
        if (got == 0) return false;
        p += got;
        n -= got;
    }
    return true;
}

// Waits for completion, so buf and ov are no longer in use on return; a partial write counts as a
// failure.
bool UsbPipeServer::WriteAll(HANDLE pipe, const void* buf, DWORD n) {
    OVERLAPPED ov{};
    ov.hEvent = io_.get();
    io_.reset();
    DWORD done = 0;
    if (!WriteFile(pipe, buf, n, &done, &ov) && GetLastError() != ERROR_IO_PENDING) return false;
    return GetOverlappedResult(pipe, &ov, &done, TRUE) && done == n;
}

}  // namespace sim
