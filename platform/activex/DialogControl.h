// A control whose window is a modeless child dialog made from a dialog
// resource; ActiveX controls that the resource declares as items
// ("{CLSID}" as class) are hosted by atl.dll's host windows.
//
// Close requests: RequestClose posts kCloseMessage to the control's own
// window with the object's identity in lParam. The dialog procedure acts on
// it only when lParam is that same object (any process on the desktop can
// post a message with a forged pointer), and calls OnCloseRequest on the
// window's own object, holding a reference for the call.
#pragma once

#include "ControlBase.h"

namespace ax {

inline constexpr UINT kCloseMessage = 0x1600;

class DialogControl : public ControlBase {
public:
    // Posts the close request to the control's window; false without a window.
    bool RequestClose();

protected:
    DialogControl(const CLSID& clsid, HINSTANCE resources, UINT dialogId, SIZE pixels);
    ~DialogControl() override;

    HWND CreateControlWindow(HWND parent, const RECT& position) override;
    // The keyboard path: a hosted control that holds the focus gets the
    // message first, Escape asks to close, VK_CANCEL and VK_EXECUTE and
    // characters for windows that want none are left to the container, the
    // rest goes through the dialog manager.
    HRESULT PreTranslateAccelerator(MSG* msg) override;

    // The dialog's messages. handled false passes the message on to the
    // default dialog handling; the answer is the message's result.
    virtual LRESULT DialogMessage(UINT msg, WPARAM wParam, LPARAM lParam, bool& handled);
    // A close request that arrived on the window.
    virtual HRESULT OnCloseRequest() { return S_OK; }

private:
    static INT_PTR CALLBACK DialogProc(HWND window, UINT msg, WPARAM wParam, LPARAM lParam);

    HINSTANCE resources_;
    UINT dialogId_;
};

}  // namespace ax
