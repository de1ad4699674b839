// Runs a piece of a test that may hang inside the code under test.
#pragma once

#include <windows.h>

#include <cstdio>
#include <functional>

#include "../platform/win/handles.h"
#include "../platform/win/thread.h"

namespace testdeadline {

// For a piece that hangs inside the code under test, where nothing can be
// cleaned up: the test program reports it and ends at once with exit code 3.
[[noreturn]] inline void GiveUp(const char* what, DWORD ms) {
    std::fprintf(stderr, "FAILED: %s did not end within %lu ms\n", what, static_cast<unsigned long>(ms));
    std::fflush(stderr);
    ExitProcess(3);
}

// Runs body on a thread of its own and waits up to ms for it; gives up on a
// body that does not end by then.
inline void FinishWithin(DWORD ms, const char* what, std::function<void()> body) {
    win::Event done(true, false);
    win::Thread t;
    if (!t.start([&] {
            body();
            done.set();
        })) {
        std::fprintf(stderr, "FAILED: %s: no thread\n", what);
        std::fflush(stderr);
        ExitProcess(3);
    }
    if (!done.wait(ms)) GiveUp(what, ms);
    t.join(INFINITE);  // the body has ended: only the thread's exit is left
}

}  // namespace testdeadline
