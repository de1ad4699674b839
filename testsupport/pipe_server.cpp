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
    win::Event io(true, false);
    bool first = true;
    while (!stop_.wait(0)) {
        win::UniqueHandle pipe(CreateNamedPipeA(name_.c_str(), PIPE_ACCESS_DUPLEX | FILE_FLAG_OVERLAPPED,
                                                PIPE_TYPE_MESSAGE | PIPE_READMODE_MESSAGE | PIPE_WAIT,
                                                PIPE_UNLIMITED_INSTANCES, 4096, 4096, 0, nullptr));
        if (first) {
            ready_.set();
            first = false;
        }
        if (!pipe) return;
        OVERLAPPED ov{};
        ov.hEvent = io.get();
        io.reset();
        DWORD count = 0;
        BOOL ok = ConnectNamedPipe(pipe.get(), &ov);
        HANDLE waits[2] = {io.get(), stop_.get()};
        if (!ok && GetLastError() == ERROR_IO_PENDING) {
            if (WaitForMultipleObjects(2, waits, FALSE, INFINITE) != WAIT_OBJECT_0) {
                CancelIo(pipe.get());
                return;
            }
        } else if (!ok && GetLastError() != ERROR_PIPE_CONNECTED) {
            continue;
        }
        std::vector<uint8_t> buf(4096);
        ov = OVERLAPPED{};
        ov.hEvent = io.get();
        io.reset();
        ok = ReadFile(pipe.get(), buf.data(), static_cast<DWORD>(buf.size()), nullptr, &ov);
        if (!ok && GetLastError() == ERROR_IO_PENDING) {
            if (WaitForMultipleObjects(2, waits, FALSE, INFINITE) != WAIT_OBJECT_0) {
                CancelIo(pipe.get());
                return;
            }
        }
        if (!GetOverlappedResult(pipe.get(), &ov, &count, FALSE)) continue;
        buf.resize(count);
        {
            win::Hold<win::CriticalSection> hold(lock_);
            messages_.push_back(buf);
        }
        if (silent_) {
            // Holds the client until it gives up.
            stop_.wait(1500);
        } else {
            ov = OVERLAPPED{};
            ov.hEvent = io.get();
            io.reset();
            ok = WriteFile(pipe.get(), reply_.data(), static_cast<DWORD>(reply_.size()), nullptr, &ov);
            if (!ok && GetLastError() == ERROR_IO_PENDING) WaitForMultipleObjects(2, waits, FALSE, 2000);
            FlushFileBuffers(pipe.get());
        }
        DisconnectNamedPipe(pipe.get());
    }
}
