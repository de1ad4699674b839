// A monotonic millisecond clock, so that data-link timing can be stepped by
// tests. Values wrap at 2^32; compare them by unsigned difference.
#pragma once

#include <cstdint>

namespace hart {

class MsClock {
public:
    virtual ~MsClock() = default;
    virtual uint32_t NowMs() = 0;
};

// A clock that moves only when told to.
class ManualClock : public MsClock {
public:
    explicit ManualClock(uint32_t start = 1000) : now_(start) {}
    uint32_t NowMs() override { return now_; }
    void Advance(uint32_t ms) { now_ += ms; }
    void Set(uint32_t ms) { now_ = ms; }

private:
    uint32_t now_;
};

}  // namespace hart
