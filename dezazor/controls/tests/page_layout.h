// A hosted page laid out for the size its frame gives it: below its minimum
// it scrolls to every item, above it its anchored items follow the frame.
// Screenshots of both (under Xvfb) go to modemdtm_page_shots.
#pragma once

#include <windows.h>

#include <gtest/gtest.h>

#include <map>
#include <string>
#include <vector>

#include "page_look.h"
#include "page_shots.h"

namespace pagehost {

inline constexpr wchar_t kPageShots[] = L"modemdtm_page_shots";
inline constexpr int kHeaderId = 5027, kFooterId = 5028, kHelpId = 6063;

// The page's items by the way they follow a larger frame.
struct PageLayout {
    const wchar_t* shot;       // screenshot name stem
    std::vector<int> corner;   // follow the bottom right corner
    std::vector<int> right;    // follow the right edge only
    std::vector<int> wide;     // keep their left edge and grow with the width
    std::vector<int> fixed;    // keep their place and size
};

inline int ScreenDpi() {
    HDC screen = GetDC(nullptr);
    const int dpi = GetDeviceCaps(screen, LOGPIXELSX);
    ReleaseDC(nullptr, screen);
    return dpi;
}

// The page in a frame smaller than its dialog (300 x 150 at 96 DPI, grown
// with the DPI) and in two larger ones; `language` marks the screenshots
// (the small page, scrolled to its end, is shot in the first language only).
inline void ExpectLayoutForFrameSizes(HWND page, const PageLayout& layout, const std::wstring& language) {
    SCOPED_TRACE(std::wstring(layout.shot) + L" " + language);
    wchar_t display[64] = {};
    const bool shots = GetEnvironmentVariableW(L"DISPLAY", display, 64) != 0;
    const std::wstring stem = std::wstring(layout.shot) + language;
    const int dpi = ScreenDpi();
    auto scaled = [dpi](int pixels) { return MulDiv(pixels, dpi, 96); };
    auto title = [&](int cx, int cy) { return stem + L" in " + std::to_wstring(cx) + L" x " + std::to_wstring(cy); };

    SizeFrame(page, scaled(300), scaled(150));
    const LONG style = GetWindowLongW(page, GWL_STYLE);
    EXPECT_TRUE(style & WS_HSCROLL) << "a horizontal scroll bar below the minimum width";
    EXPECT_TRUE(style & WS_VSCROLL) << "a vertical scroll bar below the minimum height";
    EXPECT_EQ(UnreachableItems(page), std::vector<int>{});
    ScrollPage(page, true);
    EXPECT_TRUE(InView(page, kHelpId)) << "Help scrolled into view";
    if (shots && language.empty()) {
        EXPECT_TRUE(PageShot(page, kPageShots, (stem + L"_small_end.png").c_str(),
                             (title(scaled(300), scaled(150)) + L" (scrolled)").c_str()));
    }

    // Above the minimum: no bars, the page's whole width and height in use.
    SizeFrame(page, scaled(700), scaled(400));
    EXPECT_FALSE(GetWindowLongW(page, GWL_STYLE) & (WS_HSCROLL | WS_VSCROLL));
    RECT client{};
    GetClientRect(page, &client);
    RECT unit{0, 0, 6, 2};
    MapDialogRect(page, &unit);
    const RECT header = ItemRect(page, kHeaderId), footer = ItemRect(page, kFooterId);
    EXPECT_EQ(header.left, 0);
    EXPECT_EQ(header.right, client.right) << "the header spans the page";
    EXPECT_EQ(footer.right, client.right) << "the footer spans the page";
    EXPECT_LE(client.bottom - footer.bottom, unit.bottom) << "the footer sits at the bottom";
    EXPECT_LE(client.right - ItemRect(page, kHelpId).right, unit.right) << "Help sits at the right edge";

    std::map<int, RECT> before;
    for (const std::vector<int>* items : {&layout.corner, &layout.right, &layout.wide, &layout.fixed})
        for (int id : *items) before[id] = ItemRect(page, id);
    const int dx = scaled(80), dy = scaled(50);
    SizeFrame(page, scaled(700) + dx, scaled(400) + dy);
    if (shots) {
        EXPECT_TRUE(PageShot(page, kPageShots, (stem + L"_large.png").c_str(),
                             title(scaled(700) + dx, scaled(400) + dy).c_str()));
    }
    auto moved = [&](int id) {
        const RECT was = before[id];
        const RECT now = ItemRect(page, id);
        return std::vector<LONG>{now.left - was.left, now.top - was.top, (now.right - now.left) - (was.right - was.left),
                                 (now.bottom - now.top) - (was.bottom - was.top)};
    };
    for (int id : layout.corner) EXPECT_EQ(moved(id), (std::vector<LONG>{dx, dy, 0, 0})) << id << " follows the corner";
    for (int id : layout.right) EXPECT_EQ(moved(id), (std::vector<LONG>{dx, 0, 0, 0})) << id << " follows the right";
    for (int id : layout.wide) EXPECT_EQ(moved(id)[0], 0) << id;
    for (int id : layout.wide) EXPECT_EQ(moved(id)[2], dx) << id << " grows with the width";
    for (int id : layout.fixed) EXPECT_EQ(moved(id), (std::vector<LONG>{0, 0, 0, 0})) << id << " stays";
}

}  // namespace pagehost
