// Hosting controls for real in tests: a shown top-level frame, a control
// made by atl.dll's AtlAxWin host window inside it, test classes served to
// CoCreateInstance (and so to the host) from the test process, and message
// pumping with a deadline.
#pragma once

#include <windows.h>
#include <ole2.h>

#include <chrono>
#include <functional>

#include "com/ComPtr.h"

namespace axtest {

// Runs the thread's messages until done() or the deadline; false at the deadline.
bool PumpUntil(const std::function<bool()>& done, std::chrono::milliseconds limit = std::chrono::seconds(5));
// Top-level and child windows of this thread.
int ThreadWindowCount();
// A child's rectangle in its parent's client coordinates.
RECT ChildRect(HWND parent, HWND child);

// A class served from the test process while the object lives.
class ServedClass {
public:
    using Creator = HRESULT (*)(IUnknown* outer, REFIID iid, void** ppv);
    ServedClass(const CLSID& clsid, Creator create);
    ~ServedClass();
    ServedClass(const ServedClass&) = delete;
    ServedClass& operator=(const ServedClass&) = delete;
    bool ok() const { return cookie_ != 0; }

private:
    DWORD cookie_ = 0;
};

// A shown top-level window to host controls in (one per suite: hiding a
// mapped top-level window waits for the window manager under Xvfb).
class Frame {
public:
    Frame(int width, int height, const wchar_t* title = L"frame");
    ~Frame();
    Frame(const Frame&) = delete;
    Frame& operator=(const Frame&) = delete;
    HWND get() const { return window_; }

private:
    HWND window_ = nullptr;
};

// A control made by an AtlAxWin window from a ProgID or "{CLSID}" text.
class Hosted {
public:
    Hosted(HWND parent, const wchar_t* name, RECT position);
    ~Hosted() { Destroy(); }
    Hosted(const Hosted&) = delete;
    Hosted& operator=(const Hosted&) = delete;

    HWND host() const { return host_; }
    IUnknown* control() const { return control_.get(); }
    // The control's own window (its IOleWindow), or null.
    HWND window() const;
    template <class I>
    com::ComPtr<I> Query() const {
        com::ComPtr<I> p;
        if (control_) p.QueryFrom(control_.get());
        return p;
    }
    // Releases the test's reference, then destroys the host window.
    void Destroy();

private:
    HWND host_ = nullptr;
    com::ComPtr<IUnknown> control_;
};

}  // namespace axtest
