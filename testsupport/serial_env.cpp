/*
 * Gives tests a plain serial port and access to the pseudo-terminal set-up around it, which is
 * located through MODEMLINK_ environment variables. ComWire must be opened before it reads or
 * writes. For the control lines, LineLogSize marks a position in the log, and ReadLineLog returns
 * the changes after it for the terminal that PtsOf names.
 */
#include "serial_env.h"

#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <sstream>

namespace serialtest {

// Opens the port unshared with 8 data bits, one stop bit and no flow control. DTR and RTS are both
// set to off.
bool ComWire::Open(const std::string& name, DWORD baud, BYTE parity) {
    handle_.reset(CreateFileA(name.c_str(), GENERIC_READ | GENERIC_WRITE, 0, nullptr, OPEN_EXISTING, 0, nullptr));
    if (!handle_) return false;
    DCB dcb{};
    dcb.DCBlength = sizeof dcb;
    if (!GetCommState(handle_.get(), &dcb)) return false;
    dcb.BaudRate = baud;
    dcb.ByteSize = 8;
    dcb.Parity = parity;
    dcb.StopBits = ONESTOPBIT;
    dcb.fBinary = TRUE;
    dcb.fParity = parity != NOPARITY;
    dcb.fOutxCtsFlow = FALSE;
    dcb.fOutxDsrFlow = FALSE;
    dcb.fDtrControl = DTR_CONTROL_DISABLE;
    dcb.fRtsControl = RTS_CONTROL_DISABLE;
    if (!SetCommState(handle_.get(), &dcb)) return false;
    // Reads return at once with whatever has arrived, possibly nothing; a write gets 1000 ms.
    COMMTIMEOUTS t{MAXDWORD, 0, 0, 0, 1000};
    if (!SetCommTimeouts(handle_.get(), &t)) return false;
    // Whatever an earlier test left in the pair is dropped.
    PurgeComm(handle_.get(), PURGE_RXCLEAR | PURGE_TXCLEAR);
    uint8_t junk[256];
    DWORD n = 0;
    // Ends at the first empty read, which relies on the timeouts set above.
    while (ReadFile(handle_.get(), junk, sizeof junk, &n, nullptr) && n > 0) {
    }
    return true;
}

// 0 means nothing has arrived yet, -1 that the read failed.
int ComWire::ReadSome(uint8_t* buffer, std::size_t capacity) {
    DWORD n = 0;
    if (!ReadFile(handle_.get(), buffer, static_cast<DWORD>(capacity), &n, nullptr)) return -1;
    return static_cast<int>(n);
}

bool ComWire::Write(const uint8_t* bytes, std::size_t count) {
    DWORD n = 0;
    // A write that times out can succeed with fewer bytes, so the count is checked too.
    return WriteFile(handle_.get(), bytes, static_cast<DWORD>(count), &n, nullptr) && n == count;
}

std::string Env(const char* name) {
    const char* v = std::getenv(name);
    return v ? v : "";
}

// Wine maps drive Z: to the Unix root by default: /tmp/a.log becomes Z:\tmp\a.log.
std::string WindowsPath(const std::string& unixPath) {
    std::string p = "Z:" + unixPath;
    for (char& c : p)
        if (c == '/') c = '\\';
    return p;
}

// Returns an empty string when the file cannot be read.
std::string PtsOf(const std::string& comName) {
    std::ifstream f(WindowsPath(Env("MODEMLINK_SERIAL_DIR") + "/" + comName + ".pts"));
    std::string pts;
    std::getline(f, pts);
    return pts;
}

// True means only that the script was started; its end is not awaited, so the pair may still exist
// on return.
bool KillPair(const std::string& comName) {
    std::string cmd = Env("MODEMLINK_PTY_SCRIPT") + " kill " + Env("MODEMLINK_SERIAL_DIR") + " " + comName;
    STARTUPINFOA si{};
    si.cb = sizeof si;
    PROCESS_INFORMATION pi{};
    if (!CreateProcessA(nullptr, cmd.data(), nullptr, nullptr, FALSE, 0, nullptr, nullptr, &si, &pi)) return false;
    CloseHandle(pi.hThread);
    CloseHandle(pi.hProcess);
    return true;
}

long long LineLogSize() {
    std::ifstream f(WindowsPath(Env("MODEMLINK_LINE_LOG")), std::ios::binary | std::ios::ate);
    return f ? static_cast<long long>(f.tellg()) : 0;
}

std::vector<LineChange> ReadLineLog(const std::string& pts, long long from) {
    std::vector<LineChange> out;
    std::ifstream f(WindowsPath(Env("MODEMLINK_LINE_LOG")), std::ios::binary);
    if (!f) return out;
    // from should be the start of a line, as an earlier LineLogSize gives between complete lines.
    f.seekg(from);
    std::string line;
    while (std::getline(f, line)) {
        LineChange c;
        char path[128] = {};
        // Accepts lines such as "12.5 /dev/pts/3 DTR=1 RTS=0" and skips those lacking a field. The
        // limit of 127 leaves room for the terminator in path.
        if (std::sscanf(line.c_str(), "%lf %127s DTR=%d RTS=%d", &c.seconds, path, &c.dtr, &c.rts) != 4) continue;
        c.pts = path;
        if (c.pts == pts) out.push_back(c);
    }
    return out;
}

}  // namespace serialtest
