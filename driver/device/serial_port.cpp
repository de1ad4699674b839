#include "serial_port.h"

QpcClock::QpcClock() { QueryPerformanceFrequency(&frequency_); }

uint32_t QpcClock::NowMs() {
    LARGE_INTEGER now;
    QueryPerformanceCounter(&now);
    return static_cast<uint32_t>(now.QuadPart / (frequency_.QuadPart / 1000));
}

bool SerialPort::Open(const std::string& name, const SerialSettings& s) {
    handle_.reset(CreateFileA(name.c_str(), GENERIC_READ | GENERIC_WRITE, 0, nullptr, OPEN_EXISTING,
                              FILE_FLAG_OVERLAPPED, nullptr));
    if (!handle_ || !io_.valid()) {
        handle_.reset();
        return false;
    }
    HANDLE h = handle_.get();
    DCB dcb{};
    dcb.DCBlength = sizeof dcb;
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
        t.ReadIntervalTimeout = 10;
        t.ReadTotalTimeoutMultiplier = 10;
        t.ReadTotalTimeoutConstant = 10;
        t.WriteTotalTimeoutMultiplier = s.writeMsPerByte;
        t.WriteTotalTimeoutConstant = s.writeExtraMs;
        timeouts_ = t;
        ok = SetCommTimeouts(h, &t) != FALSE;
    }
    if (!ok) handle_.reset();
    return ok;
}

bool SerialPort::Finish(BOOL started, DWORD& n) {
    if (!started) {
        if (GetLastError() != ERROR_IO_PENDING) return false;
        if (!GetOverlappedResult(handle_.get(), &ov_, &n, TRUE)) return false;
    }
    return true;
}

int SerialPort::ReadByte(uint8_t& b) {
    DWORD n = 0;
    ov_ = OVERLAPPED{};
    ov_.hEvent = io_.get();
    if (!Finish(ReadFile(handle_.get(), &b, 1, &n, &ov_), n))
        return GetLastError() == ERROR_TIMEOUT ? 0 : -1;  // Wine ends a timed-out read with ERROR_TIMEOUT
    return n == 1 ? 1 : 0;
}

bool SerialPort::Write(const uint8_t* bytes, std::size_t count) {
    DWORD n = 0;
    ov_ = OVERLAPPED{};
    ov_.hEvent = io_.get();
    return Finish(WriteFile(handle_.get(), bytes, static_cast<DWORD>(count), &n, &ov_), n) && n == count;
}

bool SerialPort::SetRts(bool on) { return EscapeCommFunction(handle_.get(), on ? SETRTS : CLRRTS) != FALSE; }

bool SerialPort::SetReadTimeouts(bool untimed) {
    COMMTIMEOUTS t = timeouts_;
    if (untimed) {
        // No read time-out: a read ends with its first byte.
        t.ReadIntervalTimeout = 0;
        t.ReadTotalTimeoutMultiplier = 0;
        t.ReadTotalTimeoutConstant = 0;
    }
    return SetCommTimeouts(handle_.get(), &t) != FALSE;
}

int SerialPort::WaitByte(uint8_t& b, HANDLE stop, HANDLE wake) {
    if (!SetReadTimeouts(true)) return -1;
    DWORD n = 0;
    ov_ = OVERLAPPED{};
    ov_.hEvent = io_.get();
    int r = 0;
    if (ReadFile(handle_.get(), &b, 1, &n, &ov_)) {
        r = n == 1 ? 1 : 0;
    } else if (GetLastError() != ERROR_IO_PENDING) {
        r = -1;
    } else {
        const HANDLE waits[] = {io_.get(), stop, wake};
        if (WaitForMultipleObjects(3, waits, FALSE, INFINITE) != WAIT_OBJECT_0)
            CancelIoEx(handle_.get(), &ov_);
        // A byte that came before the cancel is kept.
        if (GetOverlappedResult(handle_.get(), &ov_, &n, TRUE))
            r = n == 1 ? 1 : 0;
        else
            r = GetLastError() == ERROR_OPERATION_ABORTED ? 0 : -1;
    }
    if (!SetReadTimeouts(false)) return -1;
    return r;
}

void StopSerialThread(win::Thread& thread, win::Event& stop) {
    if (!thread.running()) return;
    stop.set();
    if (!thread.join(3000)) {
        while (!thread.join(100)) CancelSynchronousIo(thread.handle());
    }
    stop.reset();
}
