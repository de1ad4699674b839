// Keeps a dialog's controls anchored when the dialog is resized. The size the
// dialog had when the resizer was attached is its minimum: a smaller size is
// laid out as the minimum (a child window gets no WM_GETMINMAXINFO, so the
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
    // Records the dialog's client size as the minimum and the anchored
    // controls' rectangles; false when a control is missing.
    bool Attach(HWND dialog, std::span<const Anchor> anchors);
    // Lays out for a client size of cx, cy.
    void Resize(int cx, int cy);
    SIZE MinimumSize() const { return minimum_; }

private:
    struct Item {
        HWND window;
        RECT original;
        unsigned flags;
    };
    HWND dialog_ = nullptr;
    SIZE minimum_{};
    std::vector<Item> items_;
};

}  // namespace ax
