/*
 * Waits for a handle while the calling thread keeps handling its window messages. The loop sleeps
 * until the handle is signalled or input arrives, empties the queue, and checks the handle again.
 */
#include "MessagePump.h"

namespace {

// Dispatches every queued message without blocking. A WM_QUIT taken here is
// posted again afterwards, so that the thread's own loop still ends.
void DispatchQueued(bool& quit, WPARAM& quitCode) {
    MSG msg;
    while (PeekMessageW(&msg, nullptr, 0, 0, PM_NOREMOVE)) {
        // Removal and dispatch must use the same character set as the window, or character
        // messages would arrive wrongly encoded. Thread messages have no window and take the wide
        // path.
        bool ansi = msg.hwnd != nullptr && !IsWindowUnicode(msg.hwnd);
        BOOL got = ansi ? PeekMessageA(&msg, nullptr, 0, 0, PM_REMOVE) : PeekMessageW(&msg, nullptr, 0, 0, PM_REMOVE);
        if (!got) break;
        if (msg.message == WM_QUIT) {
            quit = true;
            quitCode = msg.wParam;
            continue;
        }
        TranslateMessage(&msg);
        if (ansi) DispatchMessageA(&msg);
        else DispatchMessageW(&msg);
    }
}

bool Wait(HANDLE handle, DWORD timeoutMs) {
    bool quit = false;
    WPARAM quitCode = 0;
    const ULONGLONG start = GetTickCount64();
    bool result = false;
    for (;;) {
        DWORD wait = INFINITE;
        if (timeoutMs != INFINITE) {
            // Measured from the start of the wait, so a steady flow of messages cannot extend the
            // time-out.
            ULONGLONG elapsed = GetTickCount64() - start;
            if (elapsed >= timeoutMs) break;
            wait = static_cast<DWORD>(timeoutMs - elapsed);
        }
        // MWMO_INPUTAVAILABLE also wakes for input that was seen earlier but is still queued.
        DWORD r = MsgWaitForMultipleObjectsEx(1, &handle, wait, QS_ALLINPUT, MWMO_INPUTAVAILABLE);
        if (r == WAIT_OBJECT_0) {
            result = true;
            break;
        }
        if (r != WAIT_OBJECT_0 + 1) break;  // time-out or failure
        DispatchQueued(quit, quitCode);
        if (WaitForSingleObject(handle, 0) == WAIT_OBJECT_0) {
            result = true;
            break;
        }
    }
    // Posted after the loop; reposting during it would wake the wait again and again.
    if (quit) PostQuitMessage(static_cast<int>(quitCode));
    return result;
}

}  // namespace

bool WaitPumpingMessages(HANDLE handle) { return Wait(handle, INFINITE); }

bool WaitPumpingMessagesTimeout(HANDLE handle, DWORD timeoutMs) { return Wait(handle, timeoutMs); }
