// What a page looks like, checked from its windows: whether an item holds its
// whole text, whether an icon item shows the module's own small icon.
#pragma once

#include <windows.h>

#include <initializer_list>
#include <string>
#include <utility>
#include <vector>

namespace pagehost {

namespace look {

// A 32-bit bitmap of width by height filled with the button face colour,
// selected into its own DC.
struct Canvas {
    Canvas(int width, int height) : w(width), h(height) {
        HDC screen = GetDC(nullptr);
        dc = CreateCompatibleDC(screen);
        BITMAPINFO info{};
        info.bmiHeader = {sizeof(BITMAPINFOHEADER), width, -height, 1, 32, BI_RGB, 0, 0, 0, 0, 0};
        void* bits = nullptr;
        bitmap = CreateDIBSection(screen, &info, DIB_RGB_COLORS, &bits, nullptr, 0);
        ReleaseDC(nullptr, screen);
        old = SelectObject(dc, bitmap);
        RECT all{0, 0, width, height};
        FillRect(dc, &all, GetSysColorBrush(COLOR_BTNFACE));
    }
    ~Canvas() {
        SelectObject(dc, old);
        DeleteObject(bitmap);
        DeleteDC(dc);
    }
    Canvas(const Canvas&) = delete;
    Canvas& operator=(const Canvas&) = delete;
    // The first and last column inside `area` with a pixel other than the
    // face colour; {-1, -1} when there is none.
    std::pair<int, int> InkColumns(const RECT& area) const {
        const COLORREF face = GetSysColor(COLOR_BTNFACE);
        std::pair<int, int> span{-1, -1};
        for (int x = area.left; x < area.right; ++x)
            for (int y = area.top; y < area.bottom; ++y)
                if (GetPixel(dc, x, y) != face) {
                    if (span.first < 0) span.first = x;
                    span.second = x;
                    break;
                }
        return span;
    }
    int w, h;
    HDC dc = nullptr;
    HBITMAP bitmap = nullptr;
    HGDIOBJ old = nullptr;
};

inline BOOL CALLBACK DrawWholeText(HDC dc, LPARAM text, WPARAM, int cx, int cy) {
    RECT area{0, 0, cx, cy};
    DrawTextW(dc, reinterpret_cast<const wchar_t*>(text), -1, &area, DT_SINGLELINE | DT_LEFT | DT_VCENTER);
    return TRUE;
}

}  // namespace look

// Whether a push button shows the whole ink of its label as it is now
// (enabled or disabled): the label's width in the button's own painting
// against the same text drawn the same way (DrawState, etched when disabled)
// with room to spare. *detail: the two widths.
inline bool LabelWhole(HWND button, std::wstring* detail) {
    wchar_t text[200] = {};
    GetWindowTextW(button, text, 200);
    RECT client{};
    GetClientRect(button, &client);
    look::Canvas shown(client.right, client.bottom);
    SendMessageW(button, WM_PRINT, reinterpret_cast<WPARAM>(shown.dc), PRF_CLIENT);
    // Inside the frame and the focus rectangle.
    RECT inner = client;
    InflateRect(&inner, -4, -4);
    const auto onButton = shown.InkColumns(inner);
    // What the window holds now, painted by the class on the last state
    // change without a WM_PAINT.
    look::Canvas painted(client.right, client.bottom);
    HDC own = GetDC(button);
    BitBlt(painted.dc, 0, 0, client.right, client.bottom, own, 0, 0, SRCCOPY);
    ReleaseDC(button, own);
    const auto onWindow = painted.InkColumns(inner);

    auto font = reinterpret_cast<HFONT>(SendMessageW(button, WM_GETFONT, 0, 0));
    look::Canvas reference(client.right * 2 + 40, client.bottom);
    HGDIOBJ oldFont = SelectObject(reference.dc, font);
    SIZE extent{};
    GetTextExtentPoint32W(reference.dc, text, lstrlenW(text), &extent);
    SetTextColor(reference.dc, GetSysColor(COLOR_BTNTEXT));
    SetBkMode(reference.dc, TRANSPARENT);
    const UINT state = IsWindowEnabled(button) ? DSS_NORMAL : DSS_DISABLED;
    DrawStateW(reference.dc, nullptr, &look::DrawWholeText, reinterpret_cast<LPARAM>(text), 0, 10, 0,
               extent.cx + 20, client.bottom, DST_COMPLEX | state);
    SelectObject(reference.dc, oldFont);
    const auto whole = reference.InkColumns({0, 0, reference.w, reference.h});
    const int shownWidth = onButton.first < 0 ? 0 : onButton.second - onButton.first + 1;
    const int paintedWidth = onWindow.first < 0 ? 0 : onWindow.second - onWindow.first + 1;
    const int wholeWidth = whole.first < 0 ? 0 : whole.second - whole.first + 1;
    *detail = std::wstring(text) + L": " + std::to_wstring(shownWidth) + L" of " + std::to_wstring(wholeWidth) +
              L" px, on the window " + std::to_wstring(paintedWidth) + L" px" +
              (state == DSS_DISABLED ? L" (disabled)" : L"");
    return wholeWidth > 0 && shownWidth >= wholeWidth && paintedWidth >= wholeWidth;
}

// Whether an item's whole text fits inside it, in its own font (a check box
// loses its box, a push button its frame).
inline bool TextFits(HWND item, std::wstring* text) {
    wchar_t buffer[200] = {};
    GetWindowTextW(item, buffer, 200);
    *text = buffer;
    HDC dc = GetDC(item);
    HGDIOBJ old = SelectObject(dc, reinterpret_cast<HGDIOBJ>(SendMessageW(item, WM_GETFONT, 0, 0)));
    SIZE extent{};
    GetTextExtentPoint32W(dc, buffer, static_cast<int>(text->size()), &extent);
    SelectObject(dc, old);
    ReleaseDC(item, dc);
    RECT area{};
    GetClientRect(item, &area);
    wchar_t cls[32] = {};
    GetClassNameW(item, cls, 32);
    LONG room = area.right;
    if (_wcsicmp(cls, L"Button") == 0) {
        const LONG kind = GetWindowLongW(item, GWL_STYLE) & BS_TYPEMASK;
        room -= kind == BS_AUTOCHECKBOX || kind == BS_CHECKBOX ? GetSystemMetrics(SM_CXMENUCHECK) + 4 : 6;
    }
    return extent.cx <= room;
}

// The page's push buttons `items` that do not hold their whole label, enabled
// or disabled (TextFits and LabelWhole in each state); empty when all do.
// Each button's state is put back.
inline std::wstring ButtonsCut(HWND page, std::initializer_list<int> items) {
    std::wstring cut;
    for (int id : items) {
        HWND button = GetDlgItem(page, id);
        if (button == nullptr) {
            cut += L"[no item " + std::to_wstring(id) + L"] ";
            continue;
        }
        const bool wasEnabled = IsWindowEnabled(button) != FALSE;
        for (bool enabled : {true, false}) {
            EnableWindow(button, enabled ? TRUE : FALSE);
            std::wstring text, detail;
            if (!TextFits(button, &text)) cut += L"[" + text + L" wider than its button] ";
            if (!LabelWhole(button, &detail)) cut += L"[" + detail + L"] ";
        }
        EnableWindow(button, wasEnabled ? TRUE : FALSE);
    }
    return cut;
}

// Whether a static icon item shows `module`'s icon `resource` in the small
// icon size.
inline bool ShowsSmallIcon(HWND dialog, int item, HMODULE module, int resource) {
    HICON shown = reinterpret_cast<HICON>(SendDlgItemMessageW(dialog, item, STM_GETICON, 0, 0));
    const int small = GetSystemMetrics(SM_CXSMICON);
    HANDLE own = LoadImageW(module, MAKEINTRESOURCEW(resource), IMAGE_ICON, small, small, LR_SHARED);
    if (own == nullptr || static_cast<HANDLE>(shown) != own) return false;
    ICONINFO info{};
    if (!GetIconInfo(shown, &info)) return false;
    BITMAP bits{};
    GetObjectW(info.hbmColor ? info.hbmColor : info.hbmMask, sizeof bits, &bits);
    if (info.hbmColor) DeleteObject(info.hbmColor);
    if (info.hbmMask) DeleteObject(info.hbmMask);
    return bits.bmWidth == small;
}

// Gives the page's host (its parent) a size of cx by cy, as a frame does.
inline void SizeHost(HWND page, int cx, int cy) { MoveWindow(GetParent(page), 0, 0, cx, cy, TRUE); }

// The same with the test window around the host fitted to it (as the test
// host makes it), so that a screenshot shows the page at that size.
inline void SizeFrame(HWND page, int cx, int cy) {
    MoveWindow(GetAncestor(page, GA_ROOT), 20, 20, cx + 40, cy + 60, TRUE);
    SizeHost(page, cx, cy);
}

// Scrolls the page to the far end (true) or the start (false) of both its
// bars.
inline void ScrollPage(HWND page, bool toEnd) {
    SendMessageW(page, WM_HSCROLL, toEnd ? SB_BOTTOM : SB_TOP, 0);
    SendMessageW(page, WM_VSCROLL, toEnd ? SB_BOTTOM : SB_TOP, 0);
}

// A child window's or an item's rectangle in the page's client coordinates.
inline RECT RectIn(HWND page, HWND child) {
    RECT r{};
    GetWindowRect(child, &r);
    MapWindowPoints(nullptr, page, reinterpret_cast<POINT*>(&r), 2);
    return r;
}
inline RECT ItemRect(HWND page, int item) { return RectIn(page, GetDlgItem(page, item)); }

// Whether the item lies wholly inside the page's client area.
inline bool InView(HWND page, int item) {
    RECT client{};
    GetClientRect(page, &client);
    const RECT r = ItemRect(page, item);
    return r.left >= 0 && r.top >= 0 && r.right <= client.right && r.bottom <= client.bottom;
}

// The ids of the page's items that its scroll bars cannot bring into view:
// each item's left and top edges lie inside the page with both bars at their
// start, its right and bottom edges with both at their end. An item that
// ends on the dialog's edge may stand out by a pixel where the dialog units
// of its rectangle and of the dialog's size round apart.
inline std::vector<int> UnreachableItems(HWND page) {
    RECT client{};
    GetClientRect(page, &client);
    client.right += 1;
    client.bottom += 1;
    std::vector<int> out;
    ScrollPage(page, false);
    std::vector<HWND> items;
    for (HWND w = GetWindow(page, GW_CHILD); w != nullptr; w = GetWindow(w, GW_HWNDNEXT)) {
        const RECT r = RectIn(page, w);
        if (r.left < 0 || r.top < 0) out.push_back(GetDlgCtrlID(w));
        items.push_back(w);
    }
    ScrollPage(page, true);
    for (HWND w : items) {
        const RECT r = RectIn(page, w);
        if (r.right > client.right || r.bottom > client.bottom) out.push_back(GetDlgCtrlID(w));
    }
    ScrollPage(page, false);
    return out;
}

// The item's width against a width in dialog units of the page.
inline bool AsWideAs(HWND page, int item, int dialogUnits) {
    RECT want{0, 0, dialogUnits, 1}, r{};
    MapDialogRect(page, &want);
    GetWindowRect(GetDlgItem(page, item), &r);
    return r.right - r.left >= want.right;
}

}  // namespace pagehost
