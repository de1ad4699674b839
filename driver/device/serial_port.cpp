/*
 * Runs a COM port with overlapped I/O and turns the performance counter into milliseconds. After
 * Open has set up the port, StartRead leaves one read pending, its event tells the caller when to
 * call TakeRead, and Write blocks until its bytes are written or it gives up. Reads and writes
 * have their own OVERLAPPED and event, so a write can run while a read is pending.
 */
#include "serial_port.h"

QpcClock::QpcClock() {
    QueryPerformanceFrequency(&frequency_);
    // At least 1, so the divisions by it cannot divide by zero.
    ticksPerMs_ = frequency_.QuadPart / 1000 > 0 ? frequency_.QuadPart / 1000 : 1;
}

uint32_t QpcClock::NowMs() {
    LARGE_INTEGER now;
    QueryPerformanceCounter(&now);
    return static_cast<uint32_t>(now.QuadPart / ticksPerMs_);
}

// With 10000 ticks per ms, `at` 3 ms ahead and 2500 ticks of the current millisecond gone, the
// result is 30000 - 2500 = 27500.
LONGLONG QpcClock::Until(uint32_t at) {
    LARGE_INTEGER now;
    QueryPerformanceCounter(&now);
    // The signed difference survives the 32-bit wrap: `at` 5 and a clock of 0xFFFFFFFB give 10 ms.
    const int32_t ms = static_cast<int32_t>(at - static_cast<uint32_t>(now.QuadPart / ticksPerMs_));
    if (ms <= 0) return 0;
    // The clock moves to `at` when the part of the current millisecond that
    // has passed is made up too.
    return static_cast<LONGLONG>(ms) * 10000 - (now.QuadPart % ticksPerMs_) * 10000 / ticksPerMs_;
}

bool SerialPort::Open(const std::string& name, const SerialSettings& s) {
    Close();
    handle_.reset(CreateFileA(name.c_str(), GENERIC_READ | GENERIC_WRITE, 0, nullptr, OPEN_EXISTING,
                              FILE_FLAG_OVERLAPPED, nullptr));
    if (!handle_ || !readDone_.valid() || !writeDone_.valid()) {
        handle_.reset();
        return false;
    }
    HANDLE h = handle_.get();
    DCB dcb{};
    dcb.DCBlength = sizeof dcb;
    // Fields not assigned below keep the values the port already had.
    bool ok = GetCommState(h, &dcb) != FALSE;
    if (ok) {
        dcb.BaudRate = s.baud;
        dcb.ByteSize = 8;
        dcb.Parity = s.parity;
        dcb.StopBits = ONESTOPBIT;
        dcb.fBinary = TRUE;
        dcb.fParity = s.checkParity ? TRUE : FALSE;
        dcb.fOutxCtsFlow = FALSE;
        dcb.fOutxDsrFlow = FALSE;
        dcb.fDsrSensitivity = FALSE;
        dcb.fDtrControl = DTR_CONTROL_DISABLE;
        dcb.fRtsControl = RTS_CONTROL_DISABLE;
        ok = SetCommState(h, &dcb) != FALSE;
    }
    if (ok && s.setDtr) ok = EscapeCommFunction(h, SETDTR) != FALSE;
    if (ok && s.clearRts) ok = EscapeCommFunction(h, CLRRTS) != FALSE;
    if (ok) ok = SetCommMask(h, EV_TXEMPTY) != FALSE;
    if (ok) {
        COMMTIMEOUTS t{};
        t.ReadIntervalTimeout = kReadIntervalMs;
        t.WriteTotalTimeoutMultiplier = s.writeMsPerByte;
        t.WriteTotalTimeoutConstant = s.writeExtraMs;
        writeMsPerByte_ = s.writeMsPerByte;
        writeExtraMs_ = s.writeExtraMs;
        ok = SetCommTimeouts(h, &t) != FALSE;
    }
    if (!ok) handle_.reset();
    return ok;
}

void SerialPort::CancelAndWait(OVERLAPPED& ov) {
    // A cancelled call ends at once; until it has, its buffer and OVERLAPPED
    // must stay, so the cancel is repeated rather than the call left behind.
    DWORD n = 0;
    do {
        CancelIoEx(handle_.get(), &ov);
    } while (WaitForSingleObject(ov.hEvent, kSerialWaitLimitMs) == WAIT_TIMEOUT);
    GetOverlappedResult(handle_.get(), &ov, &n, FALSE);
}

void SerialPort::Close() {
    if (reading_) CancelAndWait(readOv_);
    reading_ = false;
    handle_.reset();
}

bool SerialPort::StartRead() {
    if (reading_) return true;
    readOv_ = OVERLAPPED{};
    readOv_.hEvent = readDone_.get();
    // The read resets the event as it starts; whether it ends at once or
    // later, its end sets it.
    if (!ReadFile(handle_.get(), readBuffer_, kReadBytes, nullptr, &readOv_) && GetLastError() != ERROR_IO_PENDING)
        return false;
    // Also set when the read ended at once, so that TakeRead collects both cases alike.
    reading_ = true;
    return true;
}

int SerialPort::TakeRead() {
    if (!reading_) return 0;
    DWORD n = 0;
    const BOOL ok = GetOverlappedResult(handle_.get(), &readOv_, &n, FALSE);
    // Still running: reading_ stays true, and a later call collects the read.
    if (!ok && GetLastError() == ERROR_IO_INCOMPLETE) return 0;
    reading_ = false;
    if (ok) return static_cast<int>(n);
    // Wine ends a timed-out read with ERROR_TIMEOUT (Windows: success with 0 bytes).
    return GetLastError() == ERROR_TIMEOUT || GetLastError() == ERROR_OPERATION_ABORTED ? 0 : -1;
}

bool SerialPort::Write(const uint8_t* bytes, std::size_t count, HANDLE stop) {
    DWORD n = 0;
    writeOv_ = OVERLAPPED{};
    writeOv_.hEvent = writeDone_.get();
    if (WriteFile(handle_.get(), bytes, static_cast<DWORD>(count), nullptr, &writeOv_))
        return GetOverlappedResult(handle_.get(), &writeOv_, &n, FALSE) && n == count;
    if (GetLastError() != ERROR_IO_PENDING) return false;
    // Longer than the port's own time-out, which should end the write first: 10 bytes at 30 ms
    // each and 1000 extra give 1300 ms there, 2300 here.
    const DWORD limit = writeMsPerByte_ * static_cast<DWORD>(count) + writeExtraMs_ + 1000;
    const HANDLE waits[] = {writeDone_.get(), stop};
    // When both events are set the lower index wins, so a finished write counts even if stop is
    // set too.
    if (WaitForMultipleObjects(stop != nullptr ? 2 : 1, waits, FALSE, limit) != WAIT_OBJECT_0) {
        // The caller's bytes must not be released while the write may still use them.
        CancelAndWait(writeOv_);
        return false;
    }
    return GetOverlappedResult(handle_.get(), &writeOv_, &n, FALSE) && n == count;
}

bool SerialPort::SetRts(bool on) { return EscapeCommFunction(handle_.get(), on ? SETRTS : CLRRTS) != FALSE; }

void StopSerialThread(win::Thread& thread, win::Event& stop) {
    if (!thread.running()) return;
    stop.set();
    // CancelSynchronousIo ends only a call blocked at that moment, so it is repeated every 100 ms
    // until the thread ends.
    if (!thread.join(3000)) {
        while (!thread.join(100)) CancelSynchronousIo(thread.handle());
    }
    stop.reset();
}
