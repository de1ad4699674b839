// Shared pieces of the scan-range control's tests: the module path and its
// registration, pumping with a deadline, a control hosted by atl.dll in a
// frame window, and driving its lists and buttons as a user would.
#pragma once

#include <windows.h>
#include <ole2.h>

#include <chrono>
#include <functional>
#include <string>
#include <vector>

#include "com/ComPtr.h"
#include "qxFdtInterfaces.h"

namespace scantest {

inline constexpr wchar_t kProgId[] = L"qxFDT.qxVktFdtScanRangeActiveX";
inline constexpr int kStartList = 207, kEndList = 208, kOk = IDOK, kCancel = 1060;

// scanpanel.dll beside the test program.
std::wstring ServerPath();
// regsvr32 /s [/u] scanpanel.dll; its exit code.
DWORD Register(bool add);

// Runs the thread's messages until done() or the deadline.
bool PumpUntil(const std::function<bool()>& done, std::chrono::milliseconds limit = std::chrono::seconds(5));

// The function-call document of a function id.
std::wstring FunctionCall(int functionId);

// A control created by atl.dll's host window (from a ProgID or "{CLSID}")
// inside a shown top-level frame window.
class HostedControl {
public:
    explicit HostedControl(const std::wstring& name, int width = 520, int height = 200,
                           const wchar_t* title = L"Set Scan Range");
    ~HostedControl();
    HostedControl(const HostedControl&) = delete;
    HostedControl& operator=(const HostedControl&) = delete;

    IUnknown* control() const { return control_.get(); }
    HWND frame() const { return frame_; }
    HWND page() const { return page_; }  // the control's own dialog window
    bool ok() const { return control_ && page_ != nullptr; }

    // The items of a list and the selected item's text.
    std::vector<std::wstring> Items(int list) const;
    std::wstring Selected(int list) const;
    // Selects the item with that text and notifies the page as a click would.
    bool Choose(int list, const std::wstring& text) const;
    // Clicks a button.
    void Click(int button) const;
    // The frame's order for a page: the control's window is closed (the
    // object and its site stay), and made again by in-place activation.
    bool CloseWindow();
    bool ActivateAgain();
    // A key through the container's accelerator path, as a frame forwards it.
    HRESULT Key(UINT vk) const;

private:
    HWND frame_ = nullptr;
    HWND host_ = nullptr;
    HWND page_ = nullptr;
    com::ComPtr<IUnknown> control_;
};

}  // namespace scantest
