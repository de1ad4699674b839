// An owned Win32 thread. The owner stops the thread's work by its own means
// and then calls join(); a thread that does not end in time stays owned
// (join() returns false) and the owner must keep everything it touches.
#pragma once

#include <windows.h>

#include <functional>
#include <memory>

#include "handles.h"

namespace win {

class Thread {
public:
    Thread() = default;
    Thread(const Thread&) = delete;
    Thread& operator=(const Thread&) = delete;
    // A thread still running at destruction is waited for without limit.
    ~Thread() { join(INFINITE); }

    // Starts body on a new thread; false when no thread could be created.
    // stackReserve, when not 0, is the thread's stack reservation in bytes.
    // The thread holds a reference on the module whose code it runs until
    // it has left that code, so that a library freed meanwhile stays mapped.
    bool start(std::function<void()> body, int priority = THREAD_PRIORITY_NORMAL, SIZE_T stackReserve = 0) {
        if (h_) return false;
        auto* start = new Start{std::move(body), nullptr};
        GetModuleHandleExW(GET_MODULE_HANDLE_EX_FLAG_FROM_ADDRESS, reinterpret_cast<LPCWSTR>(&Thread::Entry),
                           &start->module);
        DWORD id = 0;
        const DWORD flags = CREATE_SUSPENDED | (stackReserve != 0 ? STACK_SIZE_PARAM_IS_A_RESERVATION : 0);
        HANDLE h = CreateThread(nullptr, stackReserve, &Thread::Entry, start, flags, &id);
        if (h == nullptr) {
            if (start->module != nullptr) FreeLibrary(start->module);
            delete start;
            return false;
        }
        if (priority != THREAD_PRIORITY_NORMAL) SetThreadPriority(h, priority);
        h_.reset(h);
        id_ = id;
        ResumeThread(h);
        return true;
    }

    bool running() const { return static_cast<bool>(h_); }
    bool isCurrent() const { return h_ && GetCurrentThreadId() == id_; }
    HANDLE handle() const { return h_.get(); }

    // Lets go of the thread without waiting: for a thread that is its own
    // owner's last caller, on its way out.
    void release() {
        h_.reset();
        id_ = 0;
    }

    // Waits for the thread to end; true once it has ended (or none runs).
    bool join(DWORD timeoutMs) {
        if (!h_) return true;
        if (WaitForSingleObject(h_.get(), timeoutMs) != WAIT_OBJECT_0) return false;
        h_.reset();
        id_ = 0;
        return true;
    }

private:
    struct Start {
        std::function<void()> body;
        HMODULE module;
    };

    // Nothing the body throws leaves the thread; the module reference is
    // given up on the way out.
    static DWORD WINAPI Entry(LPVOID p) {
        HMODULE module;
        {
            std::unique_ptr<Start> start(static_cast<Start*>(p));
            module = start->module;
            try {
                start->body();
            } catch (...) {
            }
        }
        if (module != nullptr) FreeLibraryAndExitThread(module, 0);
        return 0;
    }

    UniqueHandle h_;
    DWORD id_ = 0;
};

}  // namespace win
