// A modal dialog from a dialog resource, its procedure bound to a C++ object.
#pragma once

#include <windows.h>
#include <commctrl.h>

#include <string>

namespace ui {

class Dialog {
public:
    Dialog(HINSTANCE instance, int resourceId) : instance_(instance), resourceId_(resourceId) {}
    virtual ~Dialog() = default;
    Dialog(const Dialog&) = delete;
    Dialog& operator=(const Dialog&) = delete;

    // Runs the dialog; its result, or -1 when it could not be created.
    INT_PTR DoModal(HWND parent);
    void EndDialog(INT_PTR result);
    HWND hwnd() const { return hwnd_; }
    HWND Item(int id) const { return GetDlgItem(hwnd_, id); }
    HINSTANCE instance() const { return instance_; }

protected:
    // Each handler answers true when it handled the message.
    virtual bool OnInitDialog() { return true; }
    virtual bool OnCommand(int /*id*/, int /*code*/, HWND /*control*/) { return false; }
    virtual bool OnNotify(const NMHDR& /*header*/, LRESULT& /*result*/) { return false; }
    virtual bool OnMessage(UINT /*message*/, WPARAM /*wParam*/, LPARAM /*lParam*/, INT_PTR& /*result*/) {
        return false;
    }
    virtual void OnOK() { EndDialog(IDOK); }
    virtual void OnCancel() { EndDialog(IDCANCEL); }
    // Called when a handler throws; the dialog ends with -1.
    virtual void OnFault() { EndDialog(-1); }

private:
    static INT_PTR CALLBACK Procedure(HWND hwnd, UINT message, WPARAM wParam, LPARAM lParam);
    INT_PTR Dispatch(UINT message, WPARAM wParam, LPARAM lParam);

    HINSTANCE instance_;
    int resourceId_;
    HWND hwnd_ = nullptr;
};

// A string resource of the module in the thread's language; empty when missing.
std::wstring LoadText(HINSTANCE instance, int id);
std::wstring Widen(const std::string& text);
std::string Narrow(const std::wstring& text);

// A length in pixels at 96 DPI scaled to the window's DPI.
int ScaleToDpi(HWND window, int pixels);
// WM_PAINT of a minimised dialog: the icon drawn centred in the client area;
// false when the window is not minimised (default painting).
bool PaintMinimisedIcon(HWND window, HICON icon);

// Control helpers on a dialog's child windows.
std::wstring GetText(HWND window);
void SetText(HWND window, const std::wstring& text);
void Show(HWND window, bool shown);
void Enable(HWND window, bool enabled);
bool IsChecked(HWND button);
void SetChecked(HWND button, bool checked);

// A drop-down list with item data.
class ComboBox {
public:
    explicit ComboBox(HWND window) : h_(window) {}
    void Clear() const;
    int Add(const std::wstring& text, LPARAM data) const;
    int Count() const;
    int Selection() const;
    void Select(int index) const;
    LPARAM Data(int index) const;

private:
    HWND h_;
};

// A tree view whose items carry a pointer as their data.
class TreeView {
public:
    explicit TreeView(HWND window) : h_(window) {}
    HWND hwnd() const { return h_; }
    HTREEITEM Insert(HTREEITEM parent, const std::wstring& text, int image, int selectedImage, LPARAM data) const;
    void Delete(HTREEITEM item) const;
    void DeleteWithChildren(HTREEITEM item) const;
    void Expand(HTREEITEM item) const;
    void SetItemText(HTREEITEM item, const std::wstring& text) const;
    LPARAM Data(HTREEITEM item) const;
    HTREEITEM Root() const;
    HTREEITEM Selection() const;
    HTREEITEM FirstChild(HTREEITEM item) const;
    HTREEITEM NextSibling(HTREEITEM item) const;
    HTREEITEM NextVisible(HTREEITEM item) const;
    HTREEITEM PreviousVisible(HTREEITEM item) const;

private:
    HWND h_;
};

}  // namespace ui
