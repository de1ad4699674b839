// A message-mode named pipe server on its own thread that records every
// message and answers each with fixed bytes, a client's messages one after
// another until it closes: it plays the device service's configuration pipe
// and the common registry service's pipe in tests.
#pragma once

#include <atomic>
#include <string>
#include <vector>

#include "../platform/win/handles.h"
#include "../platform/win/thread.h"

class RecordingPipeServer {
public:
    // reply: what each message is answered with; silent: read, never answer.
    RecordingPipeServer(std::string name, std::vector<uint8_t> reply, bool silent = false);
    ~RecordingPipeServer();
    RecordingPipeServer(const RecordingPipeServer&) = delete;
    RecordingPipeServer& operator=(const RecordingPipeServer&) = delete;

    bool started() const { return started_; }
    std::vector<std::vector<uint8_t>> messages();
    int connections() const { return connections_.load(); }

    // How long a connected client has for each of its steps (its message,
    // taking the reply, closing its end) before the next one is served.
    static constexpr DWORD kClientLimitMs = 2000;

private:
    void Run();
    std::string name_;
    std::vector<uint8_t> reply_;
    bool silent_;
    bool started_ = false;
    win::Event stop_{true, false};
    win::Event ready_{true, false};
    win::CriticalSection lock_;
    std::vector<std::vector<uint8_t>> messages_;
    std::atomic<int> connections_{0};
    win::Thread thread_;
};
