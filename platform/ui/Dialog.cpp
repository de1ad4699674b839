/*
 * Runs modal dialogs whose window messages end up in virtual handlers of a C++ object, and wraps
 * the control messages that dialogs send. The object's address rides through DialogBoxParamW into
 * WM_INITDIALOG, is kept in the window's DWLP_USER slot, and is read back from there for later
 * messages until WM_NCDESTROY clears it. Procedure finds the object and stops exceptions, while
 * Dispatch picks the handler and turns its answer into a dialog result. The text, combo box and
 * tree helpers hold no state beyond a window handle.
 */
#include "Dialog.h"

#include <commctrl.h>

#include <vector>

namespace ui {

// Blocks until the dialog ends, so the object must stay alive for the whole call; its address is
// the creation parameter.
INT_PTR Dialog::DoModal(HWND parent) {
    return DialogBoxParamW(instance_, MAKEINTRESOURCEW(resourceId_), parent, &Dialog::Procedure,
                           reinterpret_cast<LPARAM>(this));
}

// Without a window, before WM_INITDIALOG or after WM_NCDESTROY, this does nothing. The global
// function merely marks the dialog to end; the current handler still runs to its return.
void Dialog::EndDialog(INT_PTR result) {
    if (hwnd_ != nullptr) ::EndDialog(hwnd_, result);
}

INT_PTR CALLBACK Dialog::Procedure(HWND hwnd, UINT message, WPARAM wParam, LPARAM lParam) {
    Dialog* self = nullptr;
    if (message == WM_INITDIALOG) {
        self = reinterpret_cast<Dialog*>(lParam);
        SetWindowLongPtrW(hwnd, DWLP_USER, lParam);
        self->hwnd_ = hwnd;
    } else {
        self = reinterpret_cast<Dialog*>(GetWindowLongPtrW(hwnd, DWLP_USER));
    }
    // Some messages, such as WM_SETFONT, arrive before WM_INITDIALOG, when the slot is still zero;
    // FALSE leaves them to the default handling.
    if (self == nullptr) return FALSE;
    try {
        const INT_PTR result = self->Dispatch(message, wParam, lParam);
        // Cleared after the dispatch, so the handler for this last message can still use hwnd_.
        if (message == WM_NCDESTROY) {
            SetWindowLongPtrW(hwnd, DWLP_USER, 0);
            self->hwnd_ = nullptr;
        }
        return result;
    } catch (...) {
        // A C++ exception must not unwind into the system code that called this procedure. OnFault
        // can be overridden and may throw too, so the last resort ends the dialog directly through
        // the window handle.
        try {
            self->OnFault();
        } catch (...) {
            ::EndDialog(hwnd, -1);
        }
        return TRUE;
    }
}

INT_PTR Dialog::Dispatch(UINT message, WPARAM wParam, LPARAM lParam) {
    switch (message) {
        case WM_INITDIALOG:
            // TRUE lets the system set the initial focus; FALSE keeps the focus that the handler
            // set itself.
            return OnInitDialog() ? TRUE : FALSE;
        case WM_COMMAND: {
            const int id = LOWORD(wParam);
            const int code = HIWORD(wParam);
            // The handler comes first, so a derived dialog can take over IDOK or IDCANCEL by
            // answering true.
            if (OnCommand(id, code, reinterpret_cast<HWND>(lParam))) return TRUE;
            if (id == IDOK && code == BN_CLICKED) {
                OnOK();
                return TRUE;
            }
            if (id == IDCANCEL) {
                OnCancel();
                return TRUE;
            }
            return FALSE;
        }
        case WM_NOTIFY: {
            LRESULT result = 0;
            if (OnNotify(*reinterpret_cast<const NMHDR*>(lParam), result)) {
                // The dialog manager reads TRUE merely as "handled"; the value meant for the
                // control has to go through DWLP_MSGRESULT.
                SetWindowLongPtrW(hwnd_, DWLP_MSGRESULT, result);
                return TRUE;
            }
            return FALSE;
        }
        default: {
            INT_PTR result = FALSE;
            // The result is returned as it is, which suits messages like WM_CTLCOLORSTATIC that
            // expect a brush here. A handler that answers true but leaves the result at FALSE
            // still gets the default processing.
            if (OnMessage(message, wParam, lParam, result)) return result;
            return FALSE;
        }
    }
}

std::wstring LoadText(HINSTANCE instance, int id) {
    const wchar_t* text = nullptr;
    // A buffer size of 0 makes LoadStringW store a pointer to the resource itself. That text need
    // not end in a null, so the copy below relies on the returned length.
    const int length = LoadStringW(instance, static_cast<UINT>(id), reinterpret_cast<LPWSTR>(&text), 0);
    if (length <= 0 || text == nullptr) return {};
    return std::wstring(text, static_cast<size_t>(length));
}

std::wstring Widen(const std::string& text) {
    if (text.empty()) return {};
    // The first call measures, the second converts. With an explicit length no terminator is
    // counted: "COM3" gives 4.
    const int n = MultiByteToWideChar(CP_ACP, 0, text.data(), static_cast<int>(text.size()), nullptr, 0);
    std::wstring out(static_cast<size_t>(n), L'\0');
    MultiByteToWideChar(CP_ACP, 0, text.data(), static_cast<int>(text.size()), out.data(), n);
    return out;
}

std::string Narrow(const std::wstring& text) {
    if (text.empty()) return {};
    const int n =
        WideCharToMultiByte(CP_ACP, 0, text.data(), static_cast<int>(text.size()), nullptr, 0, nullptr, nullptr);
    std::string out(static_cast<size_t>(n), '\0');
    WideCharToMultiByte(CP_ACP, 0, text.data(), static_cast<int>(text.size()), out.data(), n, nullptr, nullptr);
    return out;
}

// MulDiv rounds to the nearest pixel: 10 pixels at 144 DPI become 15. Without a device context the
// length stays unchanged.
int ScaleToDpi(HWND window, int pixels) {
    HDC dc = GetDC(window);
    const int dpi = dc != nullptr ? GetDeviceCaps(dc, LOGPIXELSY) : 96;
    if (dc != nullptr) ReleaseDC(window, dc);
    return MulDiv(pixels, dpi > 0 ? dpi : 96, 96);
}

bool PaintMinimisedIcon(HWND window, HICON icon) {
    // Tested before BeginPaint, which would validate the update region and leave the default
    // painting nothing to draw.
    if (!IsIconic(window) || icon == nullptr) return false;
    PAINTSTRUCT paint;
    HDC dc = BeginPaint(window, &paint);
    RECT r{};
    GetClientRect(window, &r);
    // Adding 1 rounds an odd remainder up: a 37 pixel area and a 32 pixel icon give (37 - 32 + 1)
    // / 2 = 3.
    DrawIcon(dc, (r.right - GetSystemMetrics(SM_CXICON) + 1) / 2, (r.bottom - GetSystemMetrics(SM_CYICON) + 1) / 2,
             icon);
    EndPaint(window, &paint);
    return true;
}

std::wstring GetText(HWND window) {
    const int length = GetWindowTextLengthW(window);
    if (length <= 0) return {};
    std::vector<wchar_t> buffer(static_cast<size_t>(length) + 1);
    // The earlier length may exceed the real one, so the count actually copied decides the size.
    const int got = GetWindowTextW(window, buffer.data(), length + 1);
    return std::wstring(buffer.data(), static_cast<size_t>(got > 0 ? got : 0));
}

void SetText(HWND window, const std::wstring& text) { SetWindowTextW(window, text.c_str()); }
void Show(HWND window, bool shown) { ShowWindow(window, shown ? SW_SHOW : SW_HIDE); }
void Enable(HWND window, bool enabled) { EnableWindow(window, enabled ? TRUE : FALSE); }
// The indeterminate state of a three-state box counts as not checked.
bool IsChecked(HWND button) { return SendMessageW(button, BM_GETCHECK, 0, 0) == BST_CHECKED; }
void SetChecked(HWND button, bool checked) {
    SendMessageW(button, BM_SETCHECK, checked ? BST_CHECKED : BST_UNCHECKED, 0);
}

void ComboBox::Clear() const { SendMessageW(h_, CB_RESETCONTENT, 0, 0); }
int ComboBox::Add(const std::wstring& text, LPARAM data) const {
    const auto index = static_cast<int>(SendMessageW(h_, CB_ADDSTRING, 0, reinterpret_cast<LPARAM>(text.c_str())));
    // A sorted list may place the string anywhere, so the data goes to the returned index.
    // Negative error codes go back to the caller.
    if (index >= 0) SendMessageW(h_, CB_SETITEMDATA, static_cast<WPARAM>(index), data);
    return index;
}
int ComboBox::Count() const { return static_cast<int>(SendMessageW(h_, CB_GETCOUNT, 0, 0)); }
// Gives CB_ERR, -1, when nothing is selected; passing -1 to Select clears the selection.
int ComboBox::Selection() const { return static_cast<int>(SendMessageW(h_, CB_GETCURSEL, 0, 0)); }
void ComboBox::Select(int index) const { SendMessageW(h_, CB_SETCURSEL, static_cast<WPARAM>(index), 0); }
LPARAM ComboBox::Data(int index) const {
    return static_cast<LPARAM>(SendMessageW(h_, CB_GETITEMDATA, static_cast<WPARAM>(index), 0));
}

HTREEITEM TreeView::Insert(HTREEITEM parent, const std::wstring& text, int image, int selectedImage,
                           LPARAM data) const {
    TVINSERTSTRUCTW ins{};
    // A null parent means a top-level item; TVI_LAST keeps siblings in the order of insertion.
    ins.hParent = parent == nullptr ? TVI_ROOT : parent;
    ins.hInsertAfter = TVI_LAST;
    ins.item.mask = TVIF_TEXT | TVIF_IMAGE | TVIF_SELECTEDIMAGE | TVIF_PARAM;
    ins.item.pszText = const_cast<wchar_t*>(text.c_str());
    ins.item.iImage = image;
    ins.item.iSelectedImage = selectedImage;
    ins.item.lParam = data;
    return reinterpret_cast<HTREEITEM>(SendMessageW(h_, TVM_INSERTITEMW, 0, reinterpret_cast<LPARAM>(&ins)));
}

void TreeView::Delete(HTREEITEM item) const { SendMessageW(h_, TVM_DELETEITEM, 0, reinterpret_cast<LPARAM>(item)); }

void TreeView::DeleteWithChildren(HTREEITEM item) const {
    // Asks for the first child again each time, because the previous one is gone. With children B
    // and C under A, the order is B, C, A.
    for (HTREEITEM child = FirstChild(item); child != nullptr; child = FirstChild(item)) DeleteWithChildren(child);
    Delete(item);
}

void TreeView::Expand(HTREEITEM item) const {
    SendMessageW(h_, TVM_EXPAND, TVE_EXPAND, reinterpret_cast<LPARAM>(item));
}

void TreeView::SetItemText(HTREEITEM item, const std::wstring& text) const {
    TVITEMW tv{};
    tv.mask = TVIF_TEXT;
    tv.hItem = item;
    tv.pszText = const_cast<wchar_t*>(text.c_str());
    SendMessageW(h_, TVM_SETITEMW, 0, reinterpret_cast<LPARAM>(&tv));
}

LPARAM TreeView::Data(HTREEITEM item) const {
    TVITEMW tv{};
    tv.mask = TVIF_PARAM;
    tv.hItem = item;
    // A null item, a failed query and stored data of 0 all give 0.
    if (item == nullptr || !SendMessageW(h_, TVM_GETITEMW, 0, reinterpret_cast<LPARAM>(&tv))) return 0;
    return tv.lParam;
}

namespace {
// Shared by the navigation methods below; null means there is no such item, which ends a walk.
HTREEITEM Next(HWND h, UINT code, HTREEITEM item) {
    return reinterpret_cast<HTREEITEM>(SendMessageW(h, TVM_GETNEXTITEM, code, reinterpret_cast<LPARAM>(item)));
}
}  // namespace

HTREEITEM TreeView::Root() const { return Next(h_, TVGN_ROOT, nullptr); }
HTREEITEM TreeView::Selection() const { return Next(h_, TVGN_CARET, nullptr); }
HTREEITEM TreeView::FirstChild(HTREEITEM item) const { return Next(h_, TVGN_CHILD, item); }
HTREEITEM TreeView::NextSibling(HTREEITEM item) const { return Next(h_, TVGN_NEXT, item); }
HTREEITEM TreeView::NextVisible(HTREEITEM item) const { return Next(h_, TVGN_NEXTVISIBLE, item); }
HTREEITEM TreeView::PreviousVisible(HTREEITEM item) const { return Next(h_, TVGN_PREVIOUSVISIBLE, item); }

}  // namespace ui
