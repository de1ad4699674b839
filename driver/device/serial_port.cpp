#include "serial_port.h"

QpcClock::QpcClock() { QueryPerformanceFrequency(&frequency_); }

uint32_t QpcClock::NowMs() {
    LARGE_INTEGER now;
    QueryPerformanceCounter(&now);
    return static_cast<uint32_t>(now.QuadPart / (frequency_.QuadPart / 1000));
}

bool SerialPort::Open(const std::string& name, const SerialSettings& s) {
    handle_.reset(CreateFileA(name.c_str(), GENERIC_READ | GENERIC_WRITE, 0, nullptr, OPEN_EXISTING, 0, nullptr));
    if (!handle_) return false;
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
        ok = SetCommTimeouts(h, &t) != FALSE;
    }
    if (!ok) handle_.reset();
    return ok;
}

int SerialPort::ReadByte(uint8_t& b) {
    DWORD n = 0;
    if (!ReadFile(handle_.get(), &b, 1, &n, nullptr)) return -1;
    return n == 1 ? 1 : 0;
}

bool SerialPort::Write(const uint8_t* bytes, std::size_t count) {
    DWORD n = 0;
    return WriteFile(handle_.get(), bytes, static_cast<DWORD>(count), &n, nullptr) && n == count;
}

bool SerialPort::SetRts(bool on) { return EscapeCommFunction(handle_.get(), on ? SETRTS : CLRRTS) != FALSE; }

void StopSerialThread(win::Thread& thread, win::Event& stop) {
    if (!thread.running()) return;
    stop.set();
    if (!thread.join(3000)) {
        while (!thread.join(100)) CancelSynchronousIo(thread.handle());
    }
    stop.reset();
}
