// Owner of a one-shot waitable timer for a thread's own waits. It asks for a
// high-resolution timer (1 ms instead of the scheduler's tick) and falls back
// to an ordinary one where the system has none.
#pragma once

#include <windows.h>

#include "handles.h"

#ifndef CREATE_WAITABLE_TIMER_HIGH_RESOLUTION
#define CREATE_WAITABLE_TIMER_HIGH_RESOLUTION 0x00000002
#endif

namespace win {

class WaitableTimer {
public:
    WaitableTimer() {
        h_.reset(CreateWaitableTimerExW(nullptr, nullptr, CREATE_WAITABLE_TIMER_HIGH_RESOLUTION, TIMER_ALL_ACCESS));
        if (!h_) h_.reset(CreateWaitableTimerExW(nullptr, nullptr, 0, TIMER_ALL_ACCESS));
    }
    bool valid() const { return static_cast<bool>(h_); }
    HANDLE get() const { return h_.get(); }

    // Signals the timer `units` of 100 ns from now (0: at once); a later
    // call replaces the earlier due time.
    bool setIn100ns(LONGLONG units) {
        LARGE_INTEGER due;
        due.QuadPart = units > 0 ? -units : -1;
        return SetWaitableTimer(h_.get(), &due, 0, nullptr, nullptr, FALSE) != FALSE;
    }
    void cancel() { CancelWaitableTimer(h_.get()); }

private:
    UniqueHandle h_;
};

}  // namespace win
