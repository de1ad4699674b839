// A device I/O control that waits at most a given time for its device.
#pragma once

#include <windows.h>

#include "handles.h"

namespace win {

// DeviceIoControl on a handle opened with FILE_FLAG_OVERLAPPED, on an event of
// its own, waiting at most limitMs. A control still under way then is
// cancelled and waited for (its buffers are the caller's), and fails with
// ERROR_TIMEOUT unless it ended of its own meanwhile. *returned is the count
// of output bytes. On a handle opened without FILE_FLAG_OVERLAPPED the system
// carries the control out synchronously, without any limit.
inline bool ControlWithin(HANDLE device, DWORD code, const void* in, DWORD inLength, void* out, DWORD outLength,
                          DWORD* returned, DWORD limitMs) {
    *returned = 0;
    Event done(true, false);
    if (!done.valid()) return false;
    OVERLAPPED ov{};
    ov.hEvent = done.get();
    const bool ended =
        DeviceIoControl(device, code, const_cast<void*>(in), inLength, out, outLength, nullptr, &ov) != FALSE;
    if (!ended && GetLastError() != ERROR_IO_PENDING) return false;
    bool timedOut = false;
    if (!ended && WaitForSingleObject(done.get(), limitMs) != WAIT_OBJECT_0) {
        timedOut = true;
        // A cancelled control ends soon; until it has, the buffers stay in use,
        // so the cancel is repeated rather than the control left behind.
        do {
            CancelIoEx(device, &ov);
        } while (WaitForSingleObject(done.get(), limitMs) != WAIT_OBJECT_0);
    }
    DWORD n = 0;
    if (GetOverlappedResult(device, &ov, &n, FALSE)) {
        *returned = n;
        return true;
    }
    if (timedOut && GetLastError() == ERROR_OPERATION_ABORTED) SetLastError(ERROR_TIMEOUT);
    return false;
}

}  // namespace win
