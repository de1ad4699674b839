// A COM port opened for one transport thread, and the 1 ms clock of the
// data-link timing.
#pragma once

#include <windows.h>

#include <cstdint>
#include <string>

#include "../../platform/win/handles.h"
#include "../../platform/win/thread.h"
#include "protocol/ms_clock.h"

// QueryPerformanceCounter in milliseconds (GetTickCount moves in 16 ms steps
// under some systems).
class QpcClock : public hart::MsClock {
public:
    QpcClock();
    uint32_t NowMs() override;

private:
    LARGE_INTEGER frequency_{};
};

struct SerialSettings {
    DWORD baud = 1200;
    BYTE parity = ODDPARITY;
    bool checkParity = true;
    bool setDtr = false;  // raise DTR after setup
    bool clearRts = false;
    DWORD writeMsPerByte = 30;
    DWORD writeExtraMs = 1000;
};

// Ends a serial transport's thread: stop ends its waits; after 3000 ms its
// synchronous I/O (a blocked write) is cancelled until it ends. stop is
// reset for the next start.
void StopSerialThread(win::Thread& thread, win::Event& stop);

class SerialPort {
public:
    // Opens name (read and write, not shared, existing, for overlapped
    // calls that each method carries to its end) and applies the
    // settings: 8 data bits, 1 stop bit, binary, no hardware flow control,
    // DTR and RTS under program control, reads of 10 ms interval and 10 ms
    // per byte plus 10 ms. False when any step fails (the port is closed).
    bool Open(const std::string& name, const SerialSettings& settings);
    void Close() { handle_.reset(); }
    bool isOpen() const { return static_cast<bool>(handle_); }

    // 1 byte read, 0 time-out, -1 failure.
    int ReadByte(uint8_t& b);
    bool Write(const uint8_t* bytes, std::size_t count);
    bool SetRts(bool on);

    // Waits without a time-out until a byte arrives or stop or wake is
    // set: 1 with the byte in b, 0 when an event ended the wait, -1 when the
    // port failed. The reads' time-outs hold again afterwards.
    int WaitByte(uint8_t& b, HANDLE stop, HANDLE wake);

private:
    // Carries one overlapped call to its end (the port's time-outs bound it).
    bool Finish(BOOL started, DWORD& n);
    bool SetReadTimeouts(bool untimed);

    win::UniqueHandle handle_;
    win::Event io_{true, false};
    OVERLAPPED ov_{};
    COMMTIMEOUTS timeouts_{};
};
