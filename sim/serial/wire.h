// The simulators' end of a line: a port that reads without blocking and
// writes at once. Line time is modelled by the simulators themselves.
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>

namespace sim {

class ByteWire {
public:
    virtual ~ByteWire() = default;
    // Bytes available now (0 when none), -1 when the port failed.
    virtual int ReadSome(uint8_t* buffer, std::size_t capacity) = 0;
    virtual bool Write(const uint8_t* bytes, std::size_t count) = 0;
};

using SimClock = std::chrono::steady_clock;

inline double MsSince(SimClock::time_point t) {
    return std::chrono::duration<double, std::milli>(SimClock::now() - t).count();
}

}  // namespace sim
