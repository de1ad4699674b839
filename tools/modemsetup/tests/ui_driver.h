// Drives a dialog program of another process through its controls: finds
// its windows, clicks, selects, types, reads lists and trees across the
// process boundary, answers message boxes and takes screenshots.
#pragma once

#include <windows.h>
#include <commctrl.h>

#include <functional>
#include <memory>
#include <string>
#include <vector>

namespace uitest {

class Program {
public:
    Program() = default;
    ~Program();
    Program(const Program&) = delete;
    Program& operator=(const Program&) = delete;

    bool Start(const std::string& exe, const std::string& args, const std::string& folder);
    // Waits for the end of the process; its exit code, or -1 on time-out.
    long Wait(DWORD timeoutMs);
    DWORD pid() const { return pi_.dwProcessId; }
    HANDLE process() const { return pi_.hProcess; }

    // The first visible top-level dialog of the process with that title
    // ("" for any title other than `except`); waits up to timeoutMs.
    HWND WaitDialog(const std::wstring& title, DWORD timeoutMs = 10000, HWND except = nullptr) const;
    // The newest visible top-level dialog of the process besides `except`.
    HWND WaitOtherDialog(HWND except, DWORD timeoutMs = 10000) const;
    // True when no other dialog than `except` shows up within timeoutMs.
    bool NoOtherDialog(HWND except, DWORD timeoutMs) const;
    // Waits until done() holds (see WaitForChange); false on time-out or
    // when the process ended first.
    bool WaitUntil(const std::function<bool()>& done, DWORD timeoutMs) const;

private:
    PROCESS_INFORMATION pi_{};
};

// Waits until done() holds, checking it every 20 ms (Wine gives no change
// notification of another process's windows); false when timeoutMs passes
// or the process (when given) ends first with done() false.
bool WaitForChange(HANDLE process, DWORD timeoutMs, const std::function<bool()>& done);

// Clicks a button through its parent's WM_COMMAND (posted: a dialog it opens does not block).
void Click(HWND dialog, int id);
// Checks or unchecks a check box or radio button and tells its parent.
void SetCheck(HWND dialog, int id, bool checked);
bool Checked(HWND dialog, int id);
bool Visible(HWND dialog, int id);
bool Enabled(HWND dialog, int id);
// Text of a control (WM_GETTEXT).
std::wstring Text(HWND window);
std::wstring ItemText(HWND dialog, int id);
void Type(HWND dialog, int id, const std::wstring& text);
// Combo box: entries, selection, selecting (with CBN_SELCHANGE to the parent).
std::vector<std::wstring> ComboEntries(HWND dialog, int id);
int ComboSelection(HWND dialog, int id);
void ComboSelect(HWND dialog, int id, int index);
// List box entries and selection.
std::vector<std::wstring> ListEntries(HWND dialog, int id);
int ListSelection(HWND dialog, int id);
// Rows of a report-style list view of another process, `columns` cells each.
std::vector<std::vector<std::wstring>> ListViewRows(HWND dialog, int id, int columns);
// All static texts of a dialog, joined with new lines (for message boxes).
std::wstring StaticTexts(HWND dialog);

// The next dialog of the process besides `main` whose static texts hold
// `text` (a message box), within timeoutMs; null when none came.
HWND WaitMessage(const Program& p, HWND main, const std::wstring& text, DWORD timeoutMs = 10000);

class RemoteMemory;

// A tree view of another process.
class RemoteTree {
public:
    RemoteTree(HWND tree);
    ~RemoteTree();
    RemoteTree(const RemoteTree&) = delete;
    RemoteTree& operator=(const RemoteTree&) = delete;
    HTREEITEM Root() const;
    std::vector<HTREEITEM> Children(HTREEITEM item) const;
    std::wstring ItemText(HTREEITEM item) const;
    HTREEITEM Selection() const;
    void Select(HTREEITEM item) const;
    // Texts of the root and its children.
    std::vector<std::wstring> Lines() const;

private:
    HWND tree_;
    std::unique_ptr<RemoteMemory> remote_;
};

// Saves a PNG of the window's screen area; false on failure or when the
// picture is one flat colour.
bool Screenshot(HWND window, const std::wstring& path);
// The same from the window's own DC (also for another program's window,
// which a copy of the screen shows black here).
bool WindowShot(HWND window, const std::wstring& path);
// WindowShot into folder\name.png beside the test program, the folder made
// when missing; prints where it went.
bool ShotBeside(HWND window, const char* folder, const char* name);

}  // namespace uitest
