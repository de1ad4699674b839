// The serial tests' surroundings: COM names joined by pty pairs (see
// sim/serial/pty-pairs.sh), a simulator's end of such a pair, and the
// modem-line shim's log.
#pragma once

#include <windows.h>

#include <string>
#include <vector>

#include "../platform/win/handles.h"
#include "../sim/serial/wire.h"

namespace serialtest {

// A COM port that reads without waiting: the simulators' end of a pair.
class ComWire : public sim::ByteWire {
public:
    bool Open(const std::string& name, DWORD baud, BYTE parity);
    int ReadSome(uint8_t* buffer, std::size_t capacity) override;
    bool Write(const uint8_t* bytes, std::size_t count) override;

private:
    win::UniqueHandle handle_;
};

// A Unix path of the environment as a Windows path (drive Z:).
std::string WindowsPath(const std::string& unixPath);
std::string Env(const char* name);

// The pty that a COM name of the pairs maps to ("/dev/pts/N").
std::string PtsOf(const std::string& comName);

// Ends the pty pair that holds comName (its far end sees a lost port).
bool KillPair(const std::string& comName);

struct LineChange {
    double seconds = 0;  // monotonic
    std::string pts;
    int dtr = 0;
    int rts = 0;
};
// The shim's log lines for one pty, from byte offset `from` of the log.
std::vector<LineChange> ReadLineLog(const std::string& pts, long long from = 0);
long long LineLogSize();

}  // namespace serialtest
