#include "DialogResizer.h"

#include <algorithm>

namespace ax {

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
    RECT client{};
    if (!GetClientRect(dialog, &client)) return false;
    minimum_ = {client.right - client.left, client.bottom - client.top};
    for (const Anchor& a : anchors) {
        HWND w = GetDlgItem(dialog, a.controlId);
        if (w == nullptr) return false;
        RECT r{};
        GetWindowRect(w, &r);
        MapWindowPoints(nullptr, dialog, reinterpret_cast<POINT*>(&r), 2);
        items_.push_back({w, r, a.flags});
    }
    return true;
}

void DialogResizer::Resize(int cx, int cy) {
    if (dialog_ == nullptr || items_.empty()) return;
    int dx = std::max(cx, static_cast<int>(minimum_.cx)) - minimum_.cx;
    int dy = std::max(cy, static_cast<int>(minimum_.cy)) - minimum_.cy;
    HDWP batch = BeginDeferWindowPos(static_cast<int>(items_.size()));
    for (const Item& item : items_) {
        RECT r = AnchoredRect(item.original, item.flags, dx, dy);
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
