// Keeps a dialog's controls anchored when the dialog is resized. The size the
// dialog had when the resizer was attached is its minimum: a smaller size is
// laid out as the minimum, and the dialog's own scroll bars then show the
// part that is out of view (a child window gets no WM_GETMINMAXINFO, so the
// layout clamps by itself).
#pragma once

#include <windows.h>

#include <span>
#include <vector>

namespace ax {

enum AnchorFlags : unsigned {
    kMoveX = 1,  // follows the right edge
    kMoveY = 2,  // follows the bottom edge
    kSizeX = 4,  // grows with the width
    kSizeY = 8,  // grows with the height
};

struct Anchor {
    int controlId;
    unsigned flags;
};

// The rectangle of a control laid out from its original one for a growth of
// dx, dy (never negative after clamping).
RECT AnchoredRect(const RECT& original, unsigned flags, int dx, int dy);

class DialogResizer {
public:
    // Records the dialog's client size as the minimum and the rectangles of
    // all its controls (those without an anchor keep their place); false
    // when an anchored control is missing.
    bool Attach(HWND dialog, std::span<const Anchor> anchors);
    // Lays out for a client size of cx, cy (WM_SIZE), with scroll bars for
    // what the minimum does not fit.
    void Resize(int cx, int cy);
    // WM_HSCROLL / WM_VSCROLL: true when it came from the dialog's own bar
    // and the controls were moved.
    bool Scroll(UINT msg, WPARAM wParam, LPARAM lParam);
    SIZE MinimumSize() const { return minimum_; }
    POINT ScrollPosition() const { return scroll_; }

private:
    struct Item {
        HWND window;
        RECT original;
        unsigned flags;
    };
    void SetBar(int bar, int page, int range, LONG& position);
    void Layout();

    HWND dialog_ = nullptr;
    SIZE minimum_{};
    SIZE client_{};
    POINT scroll_{};
    bool sizing_ = false;
    std::vector<Item> items_;
};

}  // namespace ax
