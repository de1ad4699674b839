// A message-mode named pipe that stands for a device in tests of bounded
// device I/O controls: a transceive control on the client end waits until the
// server writes its answer.
#pragma once

#include <windows.h>
#include <winioctl.h>

#include <functional>
#include <string>

#include "../platform/win/handles.h"
#include "../platform/win/thread.h"
#include "deadline.h"

namespace testpipe {

constexpr DWORD kTransceive = CTL_CODE(FILE_DEVICE_NAMED_PIPE, 5, METHOD_NEITHER, FILE_READ_DATA | FILE_WRITE_DATA);

// The server end; each of its steps waits at most the given time.
class PipeDevice {
public:
    // name: unique in the test program (the process id is added).
    explicit PipeDevice(const std::string& name)
        : name_("\\\\.\\pipe\\" + name + "_" + std::to_string(GetCurrentProcessId())),
          server_(CreateNamedPipeA(name_.c_str(), PIPE_ACCESS_DUPLEX | FILE_FLAG_OVERLAPPED,
                                   PIPE_TYPE_MESSAGE | PIPE_READMODE_MESSAGE | PIPE_WAIT, 1, 512, 512, 0, nullptr)) {}

    bool ok() const { return static_cast<bool>(server_); }
    const std::string& name() const { return name_; }

    // Makes a client end read whole messages, as a transceive needs.
    static bool MessageMode(HANDLE client) {
        DWORD mode = PIPE_READMODE_MESSAGE;
        return SetNamedPipeHandleState(client, &mode, nullptr, nullptr) != FALSE;
    }

    // The next request; "(no request)" when none came within limitMs.
    std::string Read(DWORD limitMs) {
        char buf[512];
        Step step;
        DWORD n = 0;
        if (!step.Finish(server_.get(), ReadFile(server_.get(), buf, sizeof buf, nullptr, &step.ov), limitMs, &n))
            return "(no request)";
        return std::string(buf, n);
    }
    bool Write(const std::string& s, DWORD limitMs) {
        Step step;
        DWORD n = 0;
        return step.Finish(server_.get(), WriteFile(server_.get(), s.data(), static_cast<DWORD>(s.size()), nullptr,
                                                    &step.ov),
                           limitMs, &n) &&
               n == s.size();
    }
    // The device goes away under the client.
    bool Disconnect() { return DisconnectNamedPipe(server_.get()) != FALSE; }

private:
    struct Step {
        win::Event done{true, false};
        OVERLAPPED ov{};
        Step() { ov.hEvent = done.get(); }
        bool Finish(HANDLE h, BOOL started, DWORD limitMs, DWORD* n) {
            if (!started && GetLastError() != ERROR_IO_PENDING) return false;
            if (!done.wait(limitMs)) {
                CancelIoEx(h, &ov);
                GetOverlappedResult(h, &ov, n, TRUE);
                return false;
            }
            return GetOverlappedResult(h, &ov, n, FALSE) != FALSE;
        }
    };
    std::string name_;
    win::UniqueHandle server_;
};

// A call made on a thread of its own; `finished` is set once it returned. The
// thread stays until this is destroyed, since I/O that a thread left under
// way would end with the thread. A call that has not returned kGiveUpMs into
// the destruction hangs in the code under test: the test program ends.
class BackgroundCall {
public:
    static constexpr DWORD kGiveUpMs = 90000;
    BackgroundCall() = default;
    BackgroundCall(const BackgroundCall&) = delete;
    BackgroundCall& operator=(const BackgroundCall&) = delete;
    ~BackgroundCall() {
        if (thread_.running() && !finished.wait(kGiveUpMs)) testdeadline::GiveUp("a device control", kGiveUpMs);
        release_.set();
        thread_.join(INFINITE);
    }

    bool Start(std::function<void()> call) {
        return thread_.start([this, call = std::move(call)] {
            call();
            finished.set();
            release_.wait(INFINITE);
        });
    }

    win::Event finished{true, false};

private:
    win::Event release_{true, false};
    win::Thread thread_;
};

}  // namespace testpipe
