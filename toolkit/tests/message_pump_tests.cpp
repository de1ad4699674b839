/*
 * Checks that waiting on a handle keeps the waiting thread's window messages flowing. A fixture
 * creates a message-only window and a manual-reset event, a worker thread sends or posts messages
 * and then signals the event, and the test thread waits meanwhile. The window procedure counts
 * what arrives, so the count shows whether messages were served. The worker has to be joined
 * before the event is closed.
 */
#include <gtest/gtest.h>

#include <atomic>
#include <thread>

#include "MessagePump.h"

namespace {

std::atomic<int> g_received{0};

LRESULT CALLBACK CountingProc(HWND hwnd, UINT message, WPARAM wParam, LPARAM lParam) {
    if (message == WM_APP + 1) {
        ++g_received;
        return 0;
    }
    return DefWindowProcW(hwnd, message, wParam, lParam);
}

class MessagePump : public ::testing::Test {
protected:
    void SetUp() override {
        WNDCLASSW wc = {};
        wc.lpfnWndProc = CountingProc;
        wc.hInstance = GetModuleHandleW(nullptr);
        wc.lpszClassName = L"qxPumpTestWindow";
        // The result is ignored because later tests in the same process find the class already
        // registered, and the window can be created all the same.
        RegisterClassW(&wc);
        window = CreateWindowExW(0, wc.lpszClassName, L"", 0, 0, 0, 0, 0, HWND_MESSAGE, nullptr, wc.hInstance, nullptr);
        ASSERT_NE(window, nullptr);
        event = CreateEventW(nullptr, TRUE, FALSE, nullptr);
        g_received = 0;
    }
    void TearDown() override {
        // Covers a test that ended early: the worker still uses the event and the window, and
        // destroying a joinable thread would end the process.
        if (worker.joinable()) worker.join();
        DestroyWindow(window);
        CloseHandle(event);
    }
    HWND window = nullptr;
    HANDLE event = nullptr;
    std::thread worker;
};

// A message sent across threads is served while waiting, and the wait ends
// when the handle is signalled.
TEST_F(MessagePump, DispatchesWhileWaitingAndEndsOnTheHandle) {
    HWND w = window;
    HANDLE e = event;
    worker = std::thread([w, e] {
        SendMessageW(w, WM_APP + 1, 0, 0);  // returns only when the waiting thread serves it
        PostMessageW(w, WM_APP + 1, 0, 0);
        Sleep(30);
        SetEvent(e);
    });
    EXPECT_TRUE(WaitPumpingMessages(event));
    worker.join();
    // The posted message may still be queued when the event ends the wait, so the queue is drained
    // before counting the sent and the posted one.
    MSG msg;
    while (PeekMessageW(&msg, nullptr, 0, 0, PM_REMOVE)) DispatchMessageW(&msg);
    EXPECT_EQ(g_received.load(), 2);
}

TEST_F(MessagePump, TimeoutVariant) {
    ULONGLONG start = GetTickCount64();
    EXPECT_FALSE(WaitPumpingMessagesTimeout(event, 100));
    // Leaves 10 ms of slack because the tick counter advances in coarse steps.
    EXPECT_GE(GetTickCount64() - start, 90u);

    HWND w = window;
    HANDLE e = event;
    worker = std::thread([w, e] {
        for (int i = 0; i < 5; ++i) {
            PostMessageW(w, WM_APP + 1, 0, 0);
            Sleep(5);
        }
        SetEvent(e);
    });
    EXPECT_TRUE(WaitPumpingMessagesTimeout(event, 10000));
    worker.join();
    MSG msg;
    while (PeekMessageW(&msg, nullptr, 0, 0, PM_REMOVE)) DispatchMessageW(&msg);
    EXPECT_EQ(g_received.load(), 5);
    EXPECT_FALSE(WaitPumpingMessagesTimeout(nullptr, 10));  // the wait itself fails
}

// A quit message met while pumping is posted again for the thread's own loop.
TEST_F(MessagePump, QuitMessageSurvivesTheWait) {
    PostQuitMessage(7);
    PostMessageW(window, WM_APP + 1, 0, 0);  // makes the wait pump
    HANDLE e = event;
    worker = std::thread([e] {
        Sleep(20);
        SetEvent(e);
    });
    EXPECT_TRUE(WaitPumpingMessages(event));
    MSG msg;
    ASSERT_TRUE(PeekMessageW(&msg, nullptr, 0, 0, PM_REMOVE));
    EXPECT_EQ(msg.message, static_cast<UINT>(WM_QUIT));
    EXPECT_EQ(msg.wParam, 7u);
    // Nothing is dispatched after the wait here, so this message was served by the wait itself.
    EXPECT_EQ(g_received.load(), 1);
}

}  // namespace
