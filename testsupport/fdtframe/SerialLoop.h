// A simulated HART loop behind the stick modem's port, for runs through the
// real modemlink.dll: two devices (address 0, and a bursting one at address
// 1) played by the serial line simulator on one end of a pty pair whose other
// end is the stick's port (kernel name of port 49), and the stick configured
// as device number 9 in the registry while the loop lives.
#pragma once

#include <windows.h>

#include <memory>
#include <vector>

#include "../../sim/serial/serial_line_sim.h"
#include "../registry.h"
#include "../serial_env.h"

namespace fdtframe {

// The stick's modem id ("12-345678").
inline constexpr ULONG kLoopModemId = 0x12345678;

class SerialLoop {
public:
    SerialLoop();
    ~SerialLoop();
    SerialLoop(const SerialLoop&) = delete;
    SerialLoop& operator=(const SerialLoop&) = delete;

    // Opens the simulator's port ("\\\\.\\com50") and writes the configuration
    // (the stick listed with the kernel port number stickPort).
    bool Start(const char* port, DWORD stickPort = 49);
    // One burst frame of the bursting device on the line.
    void Burst();
    sim::SimLoop& loop() { return loop_; }
    sim::SerialLineSim& line() { return *line_; }

private:
    sim::SimLoop loop_;
    serialtest::ComWire wire_;
    std::unique_ptr<sim::SerialLineSim> line_;
    std::vector<std::unique_ptr<regtest::ScopedRegValue>> values_;
};

}  // namespace fdtframe
