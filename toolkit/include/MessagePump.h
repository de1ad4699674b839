// Waits that keep the calling thread's window messages flowing.
#pragma once

#include <windows.h>

// Waits without a time limit for the handle while dispatching the thread's
// window messages; false when the wait itself fails.
bool WaitPumpingMessages(HANDLE handle);
// The same with a limit in ms (INFINITE, -1, for none); false when the time
// has run out or the wait fails.
bool WaitPumpingMessagesTimeout(HANDLE handle, DWORD timeoutMs);
