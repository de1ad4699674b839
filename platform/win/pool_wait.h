// Owner of a thread-pool wait: a callback run on a pool thread each time the
// armed handle is signalled. A wait fires once per arm; the callback arms it
// again when it wants the next signal.
#pragma once

#include <windows.h>

namespace win {

class PoolWait {
public:
    PoolWait() = default;
    PoolWait(const PoolWait&) = delete;
    PoolWait& operator=(const PoolWait&) = delete;
    ~PoolWait() { close(); }

    bool create(PTP_WAIT_CALLBACK callback, void* context) {
        close();
        wait_ = CreateThreadpoolWait(callback, context, nullptr);
        return wait_ != nullptr;
    }
    // Waits for the next signal of h for at most timeoutMs; the callback
    // runs on the signal or at the limit (its result says which).
    void arm(HANDLE h, DWORD timeoutMs) {
        if (wait_ == nullptr) return;
        ULARGE_INTEGER t;
        t.QuadPart = static_cast<ULONGLONG>(-static_cast<LONGLONG>(timeoutMs) * 10000);
        FILETIME due{t.LowPart, t.HighPart};
        SetThreadpoolWait(wait_, h, &due);
    }
    // Disarms the wait, drops a callback not yet started and waits for the
    // one under way: call it only once that callback is known to be ending
    // (it may arm the wait once more: the second round ends what it armed).
    void close() {
        if (wait_ == nullptr) return;
        for (int round = 0; round < 2; ++round) {
            SetThreadpoolWait(wait_, nullptr, nullptr);
            WaitForThreadpoolWaitCallbacks(wait_, TRUE);
        }
        CloseThreadpoolWait(wait_);
        wait_ = nullptr;
    }
    // From the wait's own callback: disarms it and lets the pool free it
    // once that callback has returned.
    void release() {
        if (wait_ == nullptr) return;
        SetThreadpoolWait(wait_, nullptr, nullptr);
        CloseThreadpoolWait(wait_);
        wait_ = nullptr;
    }
    explicit operator bool() const { return wait_ != nullptr; }

private:
    PTP_WAIT wait_ = nullptr;
};

}  // namespace win
