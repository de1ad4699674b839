/*
 * Keeps a dialog's child windows placed as its client area changes. Attach has to succeed first,
 * because it takes the original rectangles from which later positions are derived. Resize decides
 * which scroll bars are needed and Scroll changes the position; both pass it through SetBar, which
 * clamps it, before Layout reads it. Layout starts from the originals rather than the current
 * positions, so repeated resizing adds up no error.
 */
#include "DialogResizer.h"

#include <algorithm>

namespace ax {

// A move flag wins over the size flag of the same axis. With left 10, right 60 and dx 20, kMoveX
// gives 30 to 80 and kSizeX gives 10 to 80.
RECT AnchoredRect(const RECT& original, unsigned flags, int dx, int dy) {
    dx = std::max(dx, 0);
    dy = std::max(dy, 0);
    RECT r = original;
    if (flags & kMoveX) {
        r.left += dx;
        r.right += dx;
    } else if (flags & kSizeX) {
        r.right += dx;
    }
    if (flags & kMoveY) {
        r.top += dy;
        r.bottom += dy;
    } else if (flags & kSizeY) {
        r.bottom += dy;
    }
    return r;
}

bool DialogResizer::Attach(HWND dialog, std::span<const Anchor> anchors) {
    dialog_ = dialog;
    items_.clear();
    scroll_ = {};
    RECT client{};
    if (!GetClientRect(dialog, &client)) return false;
    minimum_ = {client.right - client.left, client.bottom - client.top};
    client_ = minimum_;
    // Anchors are checked before a child is recorded, so a missing control leaves items_ empty and
    // Layout does nothing.
    for (const Anchor& a : anchors)
        if (GetDlgItem(dialog, a.controlId) == nullptr) return false;
    for (HWND w = GetWindow(dialog, GW_CHILD); w != nullptr; w = GetWindow(w, GW_HWNDNEXT)) {
        unsigned flags = 0;
        for (const Anchor& a : anchors)
            if (GetDlgItem(dialog, a.controlId) == w) flags = a.flags;
        RECT r{};
        GetWindowRect(w, &r);
        MapWindowPoints(nullptr, dialog, reinterpret_cast<POINT*>(&r), 2);
        items_.push_back({w, r, flags});
    }
    return true;
}

// Clamps position in place, which corrects the caller's scroll_ too. nMax is inclusive: range 400
// with page 300 gives nMax 399 and positions 0 to 100.
void DialogResizer::SetBar(int bar, int page, int range, LONG& position) {
    position = std::clamp(position, 0L, static_cast<LONG>(std::max(range - page, 0)));
    SCROLLINFO info{};
    info.cbSize = sizeof info;
    info.fMask = SIF_RANGE | SIF_PAGE | SIF_POS;
    info.nMin = 0;
    info.nMax = range - 1;
    info.nPage = static_cast<UINT>(std::max(page, 0));
    info.nPos = position;
    // A page that holds the whole range hides the bar.
    SetScrollInfo(dialog_, bar, &info, TRUE);
}

void DialogResizer::Resize(int cx, int cy) {
    if (dialog_ == nullptr) return;
    client_ = {cx, cy};
    // Showing or hiding a bar changes the client area and sends WM_SIZE
    // again: the outer call settles the bars and lays out once.
    if (sizing_) return;
    sizing_ = true;
    // The area without bars decides which bars are needed.
    const LONG style = GetWindowLongW(dialog_, GWL_STYLE);
    const int vbar = GetSystemMetrics(SM_CXVSCROLL), hbar = GetSystemMetrics(SM_CYHSCROLL);
    const int width = cx + ((style & WS_VSCROLL) ? vbar : 0);
    const int height = cy + ((style & WS_HSCROLL) ? hbar : 0);
    bool horizontal = width < minimum_.cx, vertical = height < minimum_.cy;
    // One bar takes room from the other axis and may force the second. With a minimum of 400 by
    // 300, an area of 390 by 310 and bars of 17, the horizontal bar leaves a height of 293, so the
    // vertical one is needed too.
    vertical = vertical || (horizontal && height - hbar < minimum_.cy);
    horizontal = horizontal || (vertical && width - vbar < minimum_.cx);
    client_ = {width - (vertical ? vbar : 0), height - (horizontal ? hbar : 0)};
    // A bar that is not needed gets a page equal to its range, which hides it and clamps its
    // position to 0.
    SetBar(SB_HORZ, horizontal ? client_.cx : minimum_.cx, minimum_.cx, scroll_.x);
    SetBar(SB_VERT, vertical ? client_.cy : minimum_.cy, minimum_.cy, scroll_.y);
    sizing_ = false;
    Layout();
}

bool DialogResizer::Scroll(UINT msg, WPARAM wParam, LPARAM lParam) {
    if (dialog_ == nullptr || lParam != 0 || (msg != WM_HSCROLL && msg != WM_VSCROLL)) return false;
    const int bar = msg == WM_HSCROLL ? SB_HORZ : SB_VERT;
    SCROLLINFO info{};
    info.cbSize = sizeof info;
    info.fMask = SIF_ALL;
    if (!GetScrollInfo(dialog_, bar, &info)) return false;
    const int page = static_cast<int>(info.nPage);
    const int line = std::max(page / 10, 1);
    int position = info.nPos;
    switch (LOWORD(wParam)) {
        case SB_LINEUP: position -= line; break;
        case SB_LINEDOWN: position += line; break;
        case SB_PAGEUP: position -= page; break;
        case SB_PAGEDOWN: position += page; break;
        case SB_THUMBTRACK:
        // nTrackPos has 32 bits, while the position in wParam has only 16.
        case SB_THUMBPOSITION: position = info.nTrackPos; break;
        case SB_TOP: position = info.nMin; break;
        case SB_BOTTOM: position = info.nMax; break;
        default: return true;
    }
    LONG& held = bar == SB_HORZ ? scroll_.x : scroll_.y;
    held = position;
    // nMax + 1 restores the range, and the clamp brings SB_BOTTOM's nMax back to the last valid
    // position.
    SetBar(bar, page, info.nMax + 1, held);
    Layout();
    return true;
}

void DialogResizer::Layout() {
    if (items_.empty()) return;
    const int dx = std::max(client_.cx, minimum_.cx) - minimum_.cx;
    const int dy = std::max(client_.cy, minimum_.cy) - minimum_.cy;
    HDWP batch = BeginDeferWindowPos(static_cast<int>(items_.size()));
    for (const Item& item : items_) {
        RECT r = AnchoredRect(item.original, item.flags, dx, dy);
        OffsetRect(&r, -scroll_.x, -scroll_.y);
        if (batch) {
            batch = DeferWindowPos(batch, item.window, nullptr, r.left, r.top, r.right - r.left, r.bottom - r.top,
                                   SWP_NOZORDER | SWP_NOACTIVATE);
        } else {
            SetWindowPos(item.window, nullptr, r.left, r.top, r.right - r.left, r.bottom - r.top,
                         SWP_NOZORDER | SWP_NOACTIVATE);
        }
    }
    if (batch) EndDeferWindowPos(batch);
}

}  // namespace ax
