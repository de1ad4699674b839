#include "pipe_server.h"

RecordingPipeServer::RecordingPipeServer(std::string name, std::vector<uint8_t> reply, bool silent)
    : name_(std::move(name)), reply_(std::move(reply)), silent_(silent) {
    started_ = thread_.start([this] { Run(); }) && ready_.wait(5000);
}

RecordingPipeServer::~RecordingPipeServer() {
    stop_.set();
    thread_.join(INFINITE);
}

std::vector<std::vector<uint8_t>> RecordingPipeServer::messages() {
    win::Hold<win::CriticalSection> hold(lock_);
    return messages_;
}

void RecordingPipeServer::Run() {
    auto create = [&] {
        return win::UniqueHandle(CreateNamedPipeA(name_.c_str(), PIPE_ACCESS_DUPLEX | FILE_FLAG_OVERLAPPED,
                                                  PIPE_TYPE_MESSAGE | PIPE_READMODE_MESSAGE | PIPE_WAIT,
                                                  PIPE_UNLIMITED_INSTANCES, 4096, 4096, 0, nullptr));
    };
    win::Event io(true, false);
    HANDLE waits[2] = {io.get(), stop_.get()};
    // Waits for an overlapped step up to limitMs; false when stopped, failed
    // or out of time (the step is then cancelled).
    auto finish = [&](HANDLE pipe, BOOL ok, OVERLAPPED& ov, DWORD& count, DWORD limitMs) {
        if (!ok && GetLastError() == ERROR_PIPE_CONNECTED) return true;
        if (!ok && GetLastError() != ERROR_IO_PENDING) return false;
        if (WaitForMultipleObjects(2, waits, FALSE, limitMs) != WAIT_OBJECT_0) {
            CancelIo(pipe);
            GetOverlappedResult(pipe, &ov, &count, TRUE);
            return false;
        }
        return GetOverlappedResult(pipe, &ov, &count, FALSE) != FALSE;
    };
    win::UniqueHandle current = create();
    ready_.set();
    while (current && !stop_.wait(0)) {
        OVERLAPPED ov{};
        ov.hEvent = io.get();
        io.reset();
        DWORD count = 0;
        // The next client may be long in coming: the stop ends this wait.
        if (!finish(current.get(), ConnectNamedPipe(current.get(), &ov), ov, count, INFINITE)) {
            if (stop_.wait(0)) return;
            current = create();
            continue;
        }
        ++connections_;
        // The next instance exists before this one is served, so that a
        // client never finds the pipe missing between two calls.
        win::UniqueHandle next = create();
        // Each message of the client is recorded and answered, until it
        // closes its end (as the device service serves it).
        for (;;) {
            std::vector<uint8_t> buf(4096);
            ov = OVERLAPPED{};
            ov.hEvent = io.get();
            io.reset();
            if (!finish(current.get(), ReadFile(current.get(), buf.data(), static_cast<DWORD>(buf.size()), nullptr, &ov),
                        ov, count, kClientLimitMs))
                break;
            buf.resize(count);
            {
                win::Hold<win::CriticalSection> hold(lock_);
                messages_.push_back(buf);
            }
            if (silent_) {
                stop_.wait(1500);  // holds the client until it gives up
                break;
            }
            ov = OVERLAPPED{};
            ov.hEvent = io.get();
            io.reset();
            if (!finish(current.get(), WriteFile(current.get(), reply_.data(), static_cast<DWORD>(reply_.size()), nullptr, &ov),
                        ov, count, kClientLimitMs))
                break;
        }
        DisconnectNamedPipe(current.get());
        current = std::move(next);
    }
}
