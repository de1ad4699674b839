// What a page looks like, checked from its windows: whether an item holds its
// whole text, whether an icon item shows the module's own small icon.
#pragma once

#include <windows.h>

#include <string>
#include <vector>

namespace pagehost {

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
