// What a page looks like, checked from its windows: whether an item holds its
// whole text, whether an icon item shows the module's own small icon.
#pragma once

#include <windows.h>

#include <string>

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

// Scrolls the page to the far end (true) or the start (false) of both its
// bars.
inline void ScrollPage(HWND page, bool toEnd) {
    SendMessageW(page, WM_HSCROLL, toEnd ? SB_BOTTOM : SB_TOP, 0);
    SendMessageW(page, WM_VSCROLL, toEnd ? SB_BOTTOM : SB_TOP, 0);
}

// Whether the item lies wholly inside the page's client area.
inline bool InView(HWND page, int item) {
    RECT client{}, r{};
    GetClientRect(page, &client);
    GetWindowRect(GetDlgItem(page, item), &r);
    MapWindowPoints(nullptr, page, reinterpret_cast<POINT*>(&r), 2);
    return r.left >= 0 && r.top >= 0 && r.right <= client.right && r.bottom <= client.bottom;
}

// The item's width against a width in dialog units of the page.
inline bool AsWideAs(HWND page, int item, int dialogUnits) {
    RECT want{0, 0, dialogUnits, 1}, r{};
    MapDialogRect(page, &want);
    GetWindowRect(GetDlgItem(page, item), &r);
    return r.right - r.left >= want.right;
}

}  // namespace pagehost
