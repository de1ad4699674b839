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
    // 100 ns units from now until the clock reads `at` (which lies within
    // 2^31 ms ahead); 0 once it has.
    LONGLONG Until(uint32_t at);

private:
    LARGE_INTEGER frequency_{};
    LONGLONG ticksPerMs_ = 1;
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

// The longest single wait of a transport thread: a thread that finds no
// event after this long looks at its stop event and waits again.
constexpr DWORD kSerialWaitLimitMs = 5000;

class SerialPort {
public:
    static constexpr std::size_t kReadBytes = 64;
    // A read ends once the line has been quiet this long after a byte.
    static constexpr DWORD kReadIntervalMs = 1;

    SerialPort() = default;
    SerialPort(const SerialPort&) = delete;
    SerialPort& operator=(const SerialPort&) = delete;
    ~SerialPort() { Close(); }

    // Opens name (read and write, not shared, existing, overlapped) and
    // applies the settings: 8 data bits, 1 stop bit, binary, no hardware
    // flow control, DTR and RTS under program control. Reads have no total
    // time-out and a kReadIntervalMs interval: a read waits for its first byte and
    // ends when the line pauses. False when any step fails (the port is
    // closed).
    bool Open(const std::string& name, const SerialSettings& settings);
    // Cancels a read in progress, waits for it and closes the port.
    void Close();
    bool isOpen() const { return static_cast<bool>(handle_); }

    // Burst reads: StartRead posts one read, whose end sets readEvent();
    // TakeRead then gives the count of bytes in readBytes() (0 possible) or
    // -1 when the port failed. One read at a time.
    bool StartRead();
    HANDLE readEvent() const { return readDone_.get(); }
    // True when the posted read has ended (looked at without a system call).
    bool readEnded() const { return reading_ && HasOverlappedIoCompleted(&readOv_); }
    int TakeRead();
    const uint8_t* readBytes() const { return readBuffer_; }

    // Writes all bytes and waits for the write, at most as long as the
    // port's write time-out allows (and a second more); stop, when set,
    // cancels it. False when the write failed, was short or was cancelled.
    bool Write(const uint8_t* bytes, std::size_t count, HANDLE stop);
    bool SetRts(bool on);

private:
    // Cancels the overlapped call of ov and waits for its end.
    void CancelAndWait(OVERLAPPED& ov);

    win::UniqueHandle handle_;
    win::Event readDone_{true, false};
    win::Event writeDone_{true, false};
    OVERLAPPED readOv_{};
    OVERLAPPED writeOv_{};
    bool reading_ = false;
    uint8_t readBuffer_[kReadBytes] = {};
    DWORD writeMsPerByte_ = 0;
    DWORD writeExtraMs_ = 0;
};
