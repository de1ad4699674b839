#include "ButtonLabels.h"

#include <commctrl.h>
#include <uxtheme.h>

#include <string>

namespace ui {

namespace {

constexpr UINT_PTR kSubclassId = 0x4C42;  // one id: a second call replaces, it does not stack

// A text push button, centred, single line, drawn by the classic code: the
// buttons whose disabled label this draws.
bool DrawsDisabledLabel(HWND button) {
    if (IsWindowEnabled(button) || GetWindowTheme(button) != nullptr) return false;
    const LONG style = GetWindowLongW(button, GWL_STYLE);
    const LONG kind = style & BS_TYPEMASK;
    if (kind != BS_PUSHBUTTON && kind != BS_DEFPUSHBUTTON) return false;
    if (style & (BS_ICON | BS_BITMAP | BS_MULTILINE | BS_FLAT)) return false;
    const LONG horizontal = style & BS_CENTER;
    const LONG vertical = style & BS_VCENTER;
    if ((horizontal != 0 && horizontal != BS_CENTER) || (vertical != 0 && vertical != BS_VCENTER)) return false;
    return (GetWindowLongW(button, GWL_EXSTYLE) & WS_EX_RIGHT) == 0;
}

BOOL CALLBACK DrawLabelText(HDC dc, LPARAM text, WPARAM, int cx, int cy) {
    RECT area{0, 0, cx, cy};
    DrawTextW(dc, reinterpret_cast<const wchar_t*>(text), -1, &area, DT_SINGLELINE | DT_CENTER | DT_VCENTER);
    return TRUE;
}

// Over the class's own painting: the face inside the frame again, then the
// label etched in a bitmap as wide as the face.
void RedrawDisabledLabel(HWND button, HDC dc) {
    const int length = GetWindowTextLengthW(button);
    std::wstring text(static_cast<size_t>(length) + 1, L'\0');
    text.resize(static_cast<size_t>(GetWindowTextW(button, text.data(), length + 1)));
    RECT face{};
    GetClientRect(button, &face);
    const int saved = SaveDC(dc);
    IntersectClipRect(dc, face.left, face.top, face.right, face.bottom);
    int frame = GetSystemMetrics(SM_CXEDGE);
    if ((GetWindowLongW(button, GWL_STYLE) & BS_TYPEMASK) == BS_DEFPUSHBUTTON) ++frame;
    InflateRect(&face, -frame, -frame);
    FillRect(dc, &face, GetSysColorBrush(COLOR_BTNFACE));
    if (!text.empty() && face.right - face.left > 1 && face.bottom > face.top) {
        if (auto font = reinterpret_cast<HFONT>(SendMessageW(button, WM_GETFONT, 0, 0))) SelectObject(dc, font);
        SetTextColor(dc, GetSysColor(COLOR_BTNTEXT));
        SetBkMode(dc, TRANSPARENT);
        // The etched copy lies one pixel right of the label: the bitmap ends one short of the face.
        DrawStateW(dc, nullptr, &DrawLabelText, reinterpret_cast<LPARAM>(text.c_str()), 0, face.left, face.top,
                   face.right - face.left - 1, face.bottom - face.top, DST_COMPLEX | DSS_DISABLED);
    }
    RestoreDC(dc, saved);
}

void RedrawNow(HWND button) {
    if (!IsWindowVisible(button)) return;
    if (HDC dc = GetDC(button)) {
        RedrawDisabledLabel(button, dc);
        ReleaseDC(button, dc);
    }
}

LRESULT CALLBACK DisabledLabelProc(HWND button, UINT msg, WPARAM wParam, LPARAM lParam, UINT_PTR id, DWORD_PTR) {
    switch (msg) {
    case WM_PAINT:
    case WM_PRINTCLIENT: {
        if (!DrawsDisabledLabel(button)) break;
        PAINTSTRUCT paint{};
        HDC dc = wParam != 0 ? reinterpret_cast<HDC>(wParam) : BeginPaint(button, &paint);
        if (dc == nullptr) return 0;
        DefSubclassProc(button, WM_PRINTCLIENT, reinterpret_cast<WPARAM>(dc), PRF_CLIENT);
        RedrawDisabledLabel(button, dc);
        if (wParam == 0) EndPaint(button, &paint);
        return 0;
    }
    // The class paints at once on these, outside WM_PAINT.
    case WM_ENABLE:
    case WM_SETTEXT:
    case BM_SETSTATE: {
        const LRESULT result = DefSubclassProc(button, msg, wParam, lParam);
        if (DrawsDisabledLabel(button)) RedrawNow(button);
        return result;
    }
    case WM_NCDESTROY:
        RemoveWindowSubclass(button, &DisabledLabelProc, id);
        break;
    default:
        break;
    }
    return DefSubclassProc(button, msg, wParam, lParam);
}

}  // namespace

void KeepDisabledLabelsWhole(HWND dialog) {
    for (HWND child = GetWindow(dialog, GW_CHILD); child != nullptr; child = GetWindow(child, GW_HWNDNEXT)) {
        wchar_t name[16] = {};
        if (GetClassNameW(child, name, 16) == 0 || _wcsicmp(name, L"Button") != 0) continue;
        const LONG kind = GetWindowLongW(child, GWL_STYLE) & BS_TYPEMASK;
        if (kind == BS_PUSHBUTTON || kind == BS_DEFPUSHBUTTON) SetWindowSubclass(child, &DisabledLabelProc, kSubclassId, 0);
    }
}

}  // namespace ui
