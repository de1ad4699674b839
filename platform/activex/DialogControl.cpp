/*
 * Uses a dialog template as the control's window. CreateControlWindow passes the object to the
 * dialog, and DialogProc keeps the pointer in DWLP_USER until WM_NCDESTROY, routing messages to
 * DialogMessage. Closing goes through a posted message that ends in OnCloseRequest.
 * PreTranslateAccelerator offers input to the focused hosted control before the dialog's own
 * keyboard handling.
 */
#include "DialogControl.h"

#include "../com/ComGuard.h"
#include "AtlHost.h"
#include "ui/ButtonLabels.h"

namespace ax {

DialogControl::DialogControl(const CLSID& clsid, HINSTANCE resources, UINT dialogId, SIZE pixels)
    : ControlBase(clsid, pixels), resources_(resources), dialogId_(dialogId) {}

DialogControl::~DialogControl() {
    // The window's pointer to this object goes before the object.
    if (HWND w = Window()) SetWindowLongPtrW(w, DWLP_USER, 0);
    DestroyControlWindow();
}

HWND DialogControl::CreateControlWindow(HWND parent, const RECT& position) {
    // The host class must be registered before a template that uses it is instantiated, or
    // creating the dialog fails.
    if (!EnsureAtlHosting()) return nullptr;
    HWND window = AtlAxCreateDialogW(resources_, MAKEINTRESOURCEW(dialogId_), parent, &DialogControl::DialogProc,
                                     reinterpret_cast<LPARAM>(this));
    if (window == nullptr) return nullptr;
    MoveWindow(window, position.left, position.top, position.right - position.left, position.bottom - position.top,
               FALSE);
    ShowWindow(window, SW_SHOWNOACTIVATE);
    return window;
}

// Posting lets the caller's stack unwind before OnCloseRequest runs. The identity travels in
// lParam so that DialogProc can check it.
bool DialogControl::RequestClose() {
    HWND w = Window();
    if (w == nullptr) return false;
    return PostMessageW(w, kCloseMessage, 0, reinterpret_cast<LPARAM>(Identity())) != FALSE;
}

LRESULT DialogControl::DialogMessage(UINT, WPARAM, LPARAM, bool& handled) {
    handled = false;
    return 0;
}

INT_PTR CALLBACK DialogControl::DialogProc(HWND window, UINT msg, WPARAM wParam, LPARAM lParam) {
    if (msg == WM_INITDIALOG) SetWindowLongPtrW(window, DWLP_USER, lParam);
    auto* self = reinterpret_cast<DialogControl*>(GetWindowLongPtrW(window, DWLP_USER));
    // Messages sent before WM_INITDIALOG, such as WM_SETFONT, find no object yet.
    if (self == nullptr) return FALSE;
    if (msg == WM_INITDIALOG) {
        // Lets handlers use Window() before CreateControlWindow has returned.
        self->AdoptWindow(window);
        ui::KeepDisabledLabelsWhole(window);
    }
    if (msg == WM_NCDESTROY) {
        SetWindowLongPtrW(window, DWLP_USER, 0);
        if (self->Window() == window) self->ForgetWindow();
        return FALSE;
    }
    if (msg == kCloseMessage) {
        IUnknown* identity = self->Identity();
        if (identity == nullptr || lParam != reinterpret_cast<LPARAM>(identity)) return TRUE;  // not ours
        // OnCloseRequest may drop the last outside reference, so one is held across it; self is
        // not touched after the Release.
        identity->AddRef();
        com::ComGuard([&] { return self->OnCloseRequest(); });
        identity->Release();
        SetWindowLongPtrW(window, DWLP_MSGRESULT, 1);
        return TRUE;
    }
    bool handled = true;
    LRESULT result = 0;
    HRESULT hr = com::ComGuard([&] {
        result = self->DialogMessage(msg, wParam, lParam, handled);
        return S_OK;
    });
    // A failure counts as unhandled. TRUE for WM_INITDIALOG lets the dialog manager set the
    // default focus.
    if (FAILED(hr) || !handled) return msg == WM_INITDIALOG ? TRUE : FALSE;
    // These messages return their result directly, for example a brush handle; the others pass it
    // through DWLP_MSGRESULT.
    switch (msg) {
    case WM_CTLCOLOREDIT:
    case WM_CTLCOLORLISTBOX:
    case WM_CTLCOLORSTATIC:
    case WM_CTLCOLORBTN:
    case WM_CTLCOLORDLG:
    case WM_CTLCOLORSCROLLBAR:
    case WM_INITDIALOG:
        return static_cast<INT_PTR>(result);
    default:
        SetWindowLongPtrW(window, DWLP_MSGRESULT, result);
        return TRUE;
    }
}

HRESULT DialogControl::PreTranslateAccelerator(MSG* msg) {
    HWND page = Window();
    if (page == nullptr) return S_FALSE;
    bool key = msg->message >= WM_KEYFIRST && msg->message <= WM_KEYLAST;
    bool mouse = msg->message >= WM_MOUSEFIRST && msg->message <= WM_MOUSELAST;
    if (!key && !mouse) return S_FALSE;

    // The direct child of the page that holds the focus: a hosted control
    // takes the message first (atl.dll's host does not forward it).
    HWND focus = GetFocus();
    if (focus && IsChild(page, focus)) {
        // Climbs from, say, an edit inside a hosted control up to the host window whose parent is
        // the page.
        HWND child = focus;
        while (child && GetParent(child) != page) child = GetParent(child);
        if (child) {
            com::ComPtr<IUnknown> hosted;
            hosted.Attach(HostedControl(child));
            com::ComPtr<IOleInPlaceActiveObject> active;
            if (hosted && SUCCEEDED(active.QueryFrom(hosted.get())) && active->TranslateAccelerator(msg) == S_OK) {
                return S_OK;
            }
        }
    }
    if (msg->message == WM_KEYDOWN) {
        if (msg->wParam == VK_CANCEL || msg->wParam == VK_EXECUTE) return S_FALSE;
        if (msg->wParam == VK_ESCAPE) {
            // Handled here so that IsDialogMessageW does not turn Escape into an IDCANCEL command.
            RequestClose();
            return S_OK;
        }
    }
    // A character for a window that claims no dialog input goes back to the container instead of
    // being tried as a mnemonic.
    if (msg->message == WM_CHAR && SendMessageW(msg->hwnd, WM_GETDLGCODE, 0, 0) == 0) return S_FALSE;
    return IsDialogMessageW(page, msg) ? S_OK : S_FALSE;
}

}  // namespace ax
