// Screenshots of hosted pages under Xvfb: the page's top window captured
// from its own DC into a folder beside the test program.
#pragma once

#include <windows.h>

#include <gtest/gtest.h>

#include <chrono>
#include <string>

#include "hosted_page.h"
#include "scanpanel_support.h"
#include "ui_driver.h"

namespace pagehost {

// Skips the test when there is no X display (the prefix then draws nothing).
#define PAGE_SHOTS_NEED_DISPLAY()                                                     \
    do {                                                                              \
        wchar_t display_[64] = {};                                                    \
        if (GetEnvironmentVariableW(L"DISPLAY", display_, 64) == 0) GTEST_SKIP() << "no X display"; \
    } while (false)

// Saves folder\name (a PNG) of the page's top window, titled `title` when
// given; false when it was not taken or shows one flat colour.
inline bool PageShot(HWND page, const wchar_t* folder, const wchar_t* name, const wchar_t* title = nullptr) {
    HWND top = GetAncestor(page, GA_ROOT);
    if (title != nullptr) SetWindowTextW(top, title);
    RedrawWindow(top, nullptr, nullptr, RDW_INVALIDATE | RDW_UPDATENOW | RDW_ALLCHILDREN | RDW_FRAME);
    scantest::PumpUntil([] { return false; }, std::chrono::milliseconds(300));
    // Other DPIs than 96 get their own files: name_144dpi.png.
    std::wstring file = name;
    HDC screen = GetDC(nullptr);
    const int dpi = GetDeviceCaps(screen, LOGPIXELSY);
    ReleaseDC(nullptr, screen);
    if (dpi != 96 && file.size() > 4) file.insert(file.size() - 4, L"_" + std::to_wstring(dpi) + L"dpi");
    const std::wstring path = ShotFolder(folder) + L"\\" + file;
    DeleteFileW(path.c_str());
    return uitest::WindowShot(top, path);
}

}  // namespace pagehost
