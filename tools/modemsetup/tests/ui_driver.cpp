/*
 * Starts a program and operates its dialogs from outside by window messages, without synthetic
 * mouse input. Program holds the process handles and finds dialogs by enumerating top-level
 * windows; its dialog waits run through WaitForChange, which re-checks a condition and stops early
 * when the process ends. Simple control messages carry their text across the process boundary by
 * themselves, while list and tree view items need RemoteMemory, a block inside the target process.
 * Posted actions return before the program has handled them, so callers wait for a visible effect.
 * Pictures go through SaveArea, which needs COM initialised on the calling thread.
 */
#include "ui_driver.h"

#include <wincodec.h>

#include <algorithm>
#include <cstdint>
#include <cstdio>
#include <vector>

namespace uitest {

namespace {

// Passed through EnumWindows to FindDialog: the first three fields are the filter, result is the
// answer. A null or empty title accepts any title, a null except leaves out no window.
struct Found {
    DWORD pid;
    const std::wstring* title;
    HWND except;
    HWND result;
};

// TRUE continues the enumeration and FALSE ends it, so the first window that passes every test is
// the one delivered.
BOOL CALLBACK FindDialog(HWND w, LPARAM l) {
    auto& f = *reinterpret_cast<Found*>(l);
    DWORD pid = 0;
    GetWindowThreadProcessId(w, &pid);
    if (pid != f.pid || w == f.except || !IsWindowVisible(w)) return TRUE;
    wchar_t cls[64] = {};
    GetClassNameW(w, cls, 64);
    // #32770 is the system's class for dialogs. Message boxes have it too, so they are found in
    // the same way.
    if (std::wstring(cls) != L"#32770") return TRUE;
    if (f.title != nullptr && !f.title->empty()) {
        wchar_t title[256] = {};
        GetWindowTextW(w, title, 256);
        // The whole title has to be equal, including case; a partial match is not enough.
        if (*f.title != title) return TRUE;
    }
    f.result = w;
    return FALSE;
}

HWND Find(DWORD pid, const std::wstring* title, HWND except) {
    // result starts as null and stays so without a match. The return value of EnumWindows tells
    // nothing here, as it is also FALSE when the callback stops at a hit.
    Found f{pid, title, except, nullptr};
    EnumWindows(FindDialog, reinterpret_cast<LPARAM>(&f));
    return f.result;
}

}  // namespace

// A block of memory in the process of a window, for the messages of list
// and tree views, whose items point at the caller's memory.
class RemoteMemory {
public:
    // The item structure lies at the start of the block and the text from byte 256 on. 256
    // characters of 2 bytes end at byte 768, well inside the 4096 bytes allocated.
    static constexpr size_t kTextOffset = 256;
    static constexpr int kTextChars = 256;

    // Allocating and freeing need the VM_OPERATION right, copying needs READ and WRITE. When
    // either call fails, block_ stays null and valid() returns false, which users have to check
    // first.
    explicit RemoteMemory(HWND window) {
        DWORD pid = 0;
        GetWindowThreadProcessId(window, &pid);
        process_ = OpenProcess(PROCESS_VM_OPERATION | PROCESS_VM_READ | PROCESS_VM_WRITE, FALSE, pid);
        if (process_ != nullptr) block_ = VirtualAllocEx(process_, nullptr, 4096, MEM_COMMIT, PAGE_READWRITE);
    }
    ~RemoteMemory() {
        // The block is freed before the handle is closed, because VirtualFreeEx needs that handle.
        // MEM_RELEASE requires a size of 0.
        if (block_ != nullptr) VirtualFreeEx(process_, block_, 0, MEM_RELEASE);
        if (process_ != nullptr) CloseHandle(process_);
    }
    // A copy would free the same block and close the same handle a second time.
    RemoteMemory(const RemoteMemory&) = delete;
    RemoteMemory& operator=(const RemoteMemory&) = delete;

    bool valid() const { return block_ != nullptr; }
    // An address in the other process: it may be passed in messages and to
    // Read/WriteProcessMemory, but not dereferenced here.
    LPARAM block() const { return reinterpret_cast<LPARAM>(block_); }
    // The text buffer that an item structure points at.
    wchar_t* text() const { return reinterpret_cast<wchar_t*>(static_cast<char*>(block_) + kTextOffset); }
    // Copies a structure to the start of the block. The structures contain pointers, so both
    // processes must have the same pointer size.
    template <class T>
    bool Put(const T& item) const {
        // A larger structure would run into the text buffer behind it.
        static_assert(sizeof(T) <= kTextOffset);
        return WriteProcessMemory(process_, block_, &item, sizeof item, nullptr) != FALSE;
    }
    std::wstring Text() const {
        // One character more than is read, and all zero: the text stays terminated even when 256
        // characters are filled, and a read that copies nothing gives an empty string.
        wchar_t buffer[kTextChars + 1] = {};
        ReadProcessMemory(process_, text(), buffer, kTextChars * sizeof(wchar_t), nullptr);
        return buffer;
    }

private:
    HANDLE process_ = nullptr;
    void* block_ = nullptr;
};

bool WaitForChange(HANDLE process, DWORD timeoutMs, const std::function<bool()>& done) {
    // Wine reports no window events (SetWinEventHook, out of context) of
    // another process, so there is no change notification to wait on: the
    // condition is checked again every kRecheckMs, the process's end wakes
    // the wait at once, and messages sent to this thread are served.
    constexpr DWORD kRecheckMs = 20;
    const ULONGLONG deadline = GetTickCount64() + timeoutMs;
    for (;;) {
        // The condition is tested before the time, so a timeoutMs of 0 still gives one check.
        if (done()) return true;
        const ULONGLONG now = GetTickCount64();
        if (now >= deadline) return false;
        // The last wait is cut to the time left: with 5 ms to go it waits 5 ms, not 20.
        const DWORD wait = static_cast<DWORD>(std::min<ULONGLONG>(deadline - now, kRecheckMs));
        // Without a process the handle count is 0 and the call is a plain pause that new messages
        // can end.
        const DWORD w = MsgWaitForMultipleObjects(process ? 1 : 0, &process, FALSE, wait, QS_ALLINPUT);
        // The condition may have come true just before the process ended, so it is checked one
        // last time. The test of process is needed because without handles WAIT_OBJECT_0 means
        // that a message arrived.
        if (process && w == WAIT_OBJECT_0) return done();
        MSG msg;
        while (PeekMessageW(&msg, nullptr, 0, 0, PM_REMOVE)) DispatchMessageW(&msg);
    }
}

// A program left running, for example after a failed ASSERT, is terminated with exit code 99 and
// given up to 5 s to disappear before the next test goes on. hProcess is null when Start was not
// called or failed; then there is nothing to close.
Program::~Program() {
    if (pi_.hProcess != nullptr) {
        if (WaitForSingleObject(pi_.hProcess, 0) == WAIT_TIMEOUT) {
            TerminateProcess(pi_.hProcess, 99);
            WaitForSingleObject(pi_.hProcess, 5000);
        }
        CloseHandle(pi_.hProcess);
        CloseHandle(pi_.hThread);
    }
}

// Builds a command line such as "C:\a b\x.exe" remove, with the program in quotes because its
// folder may contain blanks. One object serves one start, as pi_ has room for one pair of handles.
bool Program::Start(const std::string& exe, const std::string& args, const std::string& folder) {
    STARTUPINFOA si{};
    si.cb = sizeof si;
    std::string line = "\"" + exe + "\"" + (args.empty() ? "" : " " + args);
    // CreateProcessA takes the command line as a non-const pointer, hence a buffer of its own with
    // a terminator.
    std::vector<char> buffer(line.begin(), line.end());
    buffer.push_back('\0');
    if (!CreateProcessA(exe.c_str(), buffer.data(), nullptr, nullptr, FALSE, 0, nullptr, folder.c_str(), &si, &pi_))
        return false;
    // Gives a window program up to 10 s to reach its message loop. The result is ignored: a
    // console program has no such state, and dialogs are waited for separately.
    WaitForInputIdle(pi_.hProcess, 10000);
    return true;
}

// A time-out leaves the process running; the destructor ends it.
long Program::Wait(DWORD timeoutMs) {
    if (WaitForSingleObject(pi_.hProcess, timeoutMs) != WAIT_OBJECT_0) return -1;
    DWORD code = 0;
    GetExitCodeProcess(pi_.hProcess, &code);
    return static_cast<long>(code);
}

// Each check stores its search result in found, so after a time-out or the end of the process it
// holds what the last search gave.
HWND Program::WaitDialog(const std::wstring& title, DWORD timeoutMs, HWND except) const {
    HWND found = nullptr;
    WaitUntil([&] { return (found = Find(pi_.dwProcessId, &title, except)) != nullptr; }, timeoutMs);
    return found;
}

bool Program::WaitUntil(const std::function<bool()>& done, DWORD timeoutMs) const {
    return WaitForChange(pi_.hProcess, timeoutMs, done);
}

HWND Program::WaitOtherDialog(HWND except, DWORD timeoutMs) const { return WaitDialog(L"", timeoutMs, except); }

// A true result normally takes the whole timeoutMs, since a dialog could still appear; 0 makes it
// a single look.
bool Program::NoOtherDialog(HWND except, DWORD timeoutMs) const {
    return WaitDialog(L"", timeoutMs, except) == nullptr;
}

// The message goes to the dialog and not to the button, so a disabled button does not stop it;
// callers test Enabled themselves.
void Click(HWND dialog, int id) {
    PostMessageW(dialog, WM_COMMAND, MAKEWPARAM(id, BN_CLICKED), reinterpret_cast<LPARAM>(GetDlgItem(dialog, id)));
}

// BM_SETCHECK does not notify the parent, hence the WM_COMMAND by hand. Both are sent, so the
// dialog has handled the change on return. Other radio buttons of a group are not cleared by
// BM_SETCHECK; callers uncheck the old one first.
void SetCheck(HWND dialog, int id, bool checked) {
    SendMessageW(GetDlgItem(dialog, id), BM_SETCHECK, checked ? BST_CHECKED : BST_UNCHECKED, 0);
    SendMessageW(dialog, WM_COMMAND, MAKEWPARAM(id, BN_CLICKED), reinterpret_cast<LPARAM>(GetDlgItem(dialog, id)));
}

bool Checked(HWND dialog, int id) {
    return SendMessageW(GetDlgItem(dialog, id), BM_GETCHECK, 0, 0) == BST_CHECKED;
}
// IsWindowVisible also looks at the parents: a control in a hidden dialog counts as not visible.
// An id the dialog lacks gives false here and in Enabled.
bool Visible(HWND dialog, int id) { return IsWindowVisible(GetDlgItem(dialog, id)) != FALSE; }
bool Enabled(HWND dialog, int id) { return IsWindowEnabled(GetDlgItem(dialog, id)) != FALSE; }

// WM_GETTEXT is used because GetWindowTextW cannot read a control of another process. The reported
// length may exceed the real one, so the string is cut to the number of characters copied; the
// extra character is room for the terminator.
std::wstring Text(HWND window) {
    const auto length = SendMessageW(window, WM_GETTEXTLENGTH, 0, 0);
    std::wstring text(static_cast<size_t>(length) + 1, L'\0');
    const auto got = SendMessageW(window, WM_GETTEXT, static_cast<WPARAM>(length + 1), reinterpret_cast<LPARAM>(text.data()));
    text.resize(static_cast<size_t>(got));
    return text;
}

std::wstring ItemText(HWND dialog, int id) { return Text(GetDlgItem(dialog, id)); }

// A single-line edit control tells its parent about WM_SETTEXT by EN_CHANGE, so no notification
// has to be sent here.
void Type(HWND dialog, int id, const std::wstring& text) {
    SendMessageW(GetDlgItem(dialog, id), WM_SETTEXT, 0, reinterpret_cast<LPARAM>(text.c_str()));
}

// The system copies combo box strings between processes, so no remote block is needed. The
// reported length leaves out the terminator: "COM3" gives 4, the buffer gets 5 and is cut back to
// 4.
std::vector<std::wstring> ComboEntries(HWND dialog, int id) {
    HWND combo = GetDlgItem(dialog, id);
    std::vector<std::wstring> out;
    const auto n = SendMessageW(combo, CB_GETCOUNT, 0, 0);
    for (LRESULT i = 0; i < n; ++i) {
        const auto length = SendMessageW(combo, CB_GETLBTEXTLEN, static_cast<WPARAM>(i), 0);
        std::wstring text(static_cast<size_t>(length) + 1, L'\0');
        SendMessageW(combo, CB_GETLBTEXT, static_cast<WPARAM>(i), reinterpret_cast<LPARAM>(text.data()));
        text.resize(static_cast<size_t>(length));
        out.push_back(text);
    }
    return out;
}

// -1 when nothing is selected.
int ComboSelection(HWND dialog, int id) {
    return static_cast<int>(SendMessageW(GetDlgItem(dialog, id), CB_GETCURSEL, 0, 0));
}

// CB_SETCURSEL does not notify the parent. The notification is posted, so the dialog may handle it
// after this function has returned.
void ComboSelect(HWND dialog, int id, int index) {
    HWND combo = GetDlgItem(dialog, id);
    SendMessageW(combo, CB_SETCURSEL, static_cast<WPARAM>(index), 0);
    PostMessageW(dialog, WM_COMMAND, MAKEWPARAM(id, CBN_SELCHANGE), reinterpret_cast<LPARAM>(combo));
}

// Same scheme as ComboEntries, with the list box messages.
std::vector<std::wstring> ListEntries(HWND dialog, int id) {
    HWND list = GetDlgItem(dialog, id);
    std::vector<std::wstring> out;
    const auto n = SendMessageW(list, LB_GETCOUNT, 0, 0);
    for (LRESULT i = 0; i < n; ++i) {
        const auto length = SendMessageW(list, LB_GETTEXTLEN, static_cast<WPARAM>(i), 0);
        std::wstring text(static_cast<size_t>(length) + 1, L'\0');
        SendMessageW(list, LB_GETTEXT, static_cast<WPARAM>(i), reinterpret_cast<LPARAM>(text.data()));
        text.resize(static_cast<size_t>(length));
        out.push_back(text);
    }
    return out;
}

// -1 when nothing is selected.
int ListSelection(HWND dialog, int id) {
    return static_cast<int>(SendMessageW(GetDlgItem(dialog, id), LB_GETCURSEL, 0, 0));
}

std::wstring StaticTexts(HWND dialog) {
    std::wstring all;
    for (HWND child = GetWindow(dialog, GW_CHILD); child != nullptr; child = GetWindow(child, GW_HWNDNEXT)) {
        wchar_t cls[64] = {};
        GetClassNameW(child, cls, 64);
        // Class names are compared without regard to case. Statics without text, such as an icon,
        // are skipped below so that they add no blank line.
        if (_wcsicmp(cls, L"Static") != 0) continue;
        const std::wstring t = Text(child);
        if (t.empty()) continue;
        if (!all.empty()) all += L"\n";
        all += t;
    }
    return all;
}

std::vector<std::vector<std::wstring>> ListViewRows(HWND dialog, int id, int columns) {
    HWND list = GetDlgItem(dialog, id);
    std::vector<std::vector<std::wstring>> rows;
    RemoteMemory remote(list);
    // Without a remote block the result looks like that of an empty list.
    if (!remote.valid()) return rows;
    const auto n = SendMessageW(list, LVM_GETITEMCOUNT, 0, 0);
    for (LRESULT row = 0; row < n; ++row) {
        std::vector<std::wstring> cells;
        for (int column = 0; column < columns; ++column) {
            // The structure is written anew for each cell, as iSubItem changes. Its pszText points
            // into the other process, where the list view fills in the text.
            LVITEMW item{};
            item.iSubItem = column;
            item.pszText = remote.text();
            item.cchTextMax = RemoteMemory::kTextChars;
            // The message returns the text length, so 0 is a valid empty cell. A failed read also
            // gives an empty cell, which keeps each row at `columns` entries.
            const bool read = remote.Put(item) &&
                              SendMessageW(list, LVM_GETITEMTEXTW, static_cast<WPARAM>(row), remote.block()) >= 0;
            cells.push_back(read ? remote.Text() : std::wstring());
        }
        rows.push_back(std::move(cells));
    }
    return rows;
}

RemoteTree::RemoteTree(HWND tree) : tree_(tree), remote_(std::make_unique<RemoteMemory>(tree)) {}

// Defined here because unique_ptr must see the complete RemoteMemory to delete it, and the header
// just declares that class.
RemoteTree::~RemoteTree() = default;

// Item handles belong to the other process; they are kept and passed back in messages, not
// dereferenced.
HTREEITEM RemoteTree::Root() const {
    return reinterpret_cast<HTREEITEM>(SendMessageW(tree_, TVM_GETNEXTITEM, TVGN_ROOT, 0));
}

std::vector<HTREEITEM> RemoteTree::Children(HTREEITEM item) const {
    std::vector<HTREEITEM> out;
    auto next = [&](UINT code, HTREEITEM i) {
        return reinterpret_cast<HTREEITEM>(SendMessageW(tree_, TVM_GETNEXTITEM, code, reinterpret_cast<LPARAM>(i)));
    };
    // Takes the first child and then its siblings, so the order is that of the tree and deeper
    // levels are left out.
    for (HTREEITEM c = next(TVGN_CHILD, item); c != nullptr; c = next(TVGN_NEXT, c)) out.push_back(c);
    return out;
}

// The mask requests the text and hItem names the item. Any failing step gives an empty string, so
// that result can also mean an item that no longer exists.
std::wstring RemoteTree::ItemText(HTREEITEM item) const {
    if (!remote_->valid()) return {};
    TVITEMW tv{};
    tv.mask = TVIF_TEXT;
    tv.hItem = item;
    tv.pszText = remote_->text();
    tv.cchTextMax = RemoteMemory::kTextChars;
    if (!remote_->Put(tv)) return {};
    if (!SendMessageW(tree_, TVM_GETITEMW, 0, remote_->block())) return {};
    return remote_->Text();
}

HTREEITEM RemoteTree::Selection() const {
    return reinterpret_cast<HTREEITEM>(SendMessageW(tree_, TVM_GETNEXTITEM, TVGN_CARET, 0));
}

// The message is sent, so the program has handled the change of selection on return and its
// controls can be checked at once.
void RemoteTree::Select(HTREEITEM item) const {
    SendMessageW(tree_, TVM_SELECTITEM, TVGN_CARET, reinterpret_cast<LPARAM>(item));
}

std::vector<std::wstring> RemoteTree::Lines() const {
    std::vector<std::wstring> out;
    HTREEITEM root = Root();
    if (root == nullptr) return out;
    out.push_back(ItemText(root));
    for (HTREEITEM c : Children(root)) out.push_back(ItemText(c));
    return out;
}

namespace {

// True when every pixel has the colour of the first.
bool OneColour(const uint32_t* pixels, size_t count) {
    // The top byte is masked out because it carries no colour in a 32-bit GDI picture. With no or
    // one pixel the loop does not run and the result is true.
    for (size_t i = 1; i < count; ++i)
        if ((pixels[i] & 0xFFFFFF) != (pixels[0] & 0xFFFFFF)) return false;
    return true;
}

// Copies the window's area from the DC (of the screen or of the window
// itself, at the given origin) and saves it as a PNG. A picture of one flat
// colour is saved too but counts as failed: nothing of the window was caught.
bool SaveArea(HWND window, HDC source, int x, int y, const std::wstring& path) {
    RECT r{};
    if (!GetWindowRect(window, &r)) return false;
    const int w = r.right - r.left, h = r.bottom - r.top;
    if (w <= 0 || h <= 0) return false;
    HDC mem = CreateCompatibleDC(source);
    BITMAPINFO bi{};
    bi.bmiHeader.biSize = sizeof bi.bmiHeader;
    bi.bmiHeader.biWidth = w;
    // A negative height puts the top row first in memory, the order in which WritePixels expects
    // the rows.
    bi.bmiHeader.biHeight = -h;
    bi.bmiHeader.biPlanes = 1;
    // At 32 bits a row has no padding: 300 pixels take 1200 bytes, which is the w * 4 given to
    // WritePixels.
    bi.bmiHeader.biBitCount = 32;
    void* bits = nullptr;
    HBITMAP bmp = CreateDIBSection(source, &bi, DIB_RGB_COLORS, &bits, nullptr, 0);
    HGDIOBJ old = SelectObject(mem, bmp);
    BitBlt(mem, 0, 0, w, h, source, x, y, SRCCOPY);
    // GDI may batch its calls; the copy has to be finished before the pixels are read straight
    // from memory.
    GdiFlush();
    // The bitmap must leave the DC before either can be deleted properly. It lives on until the
    // picture is encoded, because bits points into it.
    SelectObject(mem, old);
    DeleteDC(mem);
    const bool flat = bits == nullptr || OneColour(static_cast<const uint32_t*>(bits), static_cast<size_t>(w) * h);

    bool ok = false;
    IWICImagingFactory* factory = nullptr;
    IWICStream* stream = nullptr;
    IWICBitmapEncoder* encoder = nullptr;
    IWICBitmapFrameEncode* frame = nullptr;
    // Each step runs only if the one before succeeded. The pointers start as null, so the releases
    // below touch just what was created.
    if (SUCCEEDED(CoCreateInstance(CLSID_WICImagingFactory, nullptr, CLSCTX_INPROC_SERVER, IID_IWICImagingFactory,
                                   reinterpret_cast<void**>(&factory))) &&
        SUCCEEDED(factory->CreateStream(&stream)) &&
        SUCCEEDED(stream->InitializeFromFilename(path.c_str(), GENERIC_WRITE)) &&
        SUCCEEDED(factory->CreateEncoder(GUID_ContainerFormatPng, nullptr, &encoder)) &&
        SUCCEEDED(encoder->Initialize(stream, WICBitmapEncoderNoCache)) &&
        SUCCEEDED(encoder->CreateNewFrame(&frame, nullptr)) && SUCCEEDED(frame->Initialize(nullptr)) &&
        SUCCEEDED(frame->SetSize(static_cast<UINT>(w), static_cast<UINT>(h)))) {
        WICPixelFormatGUID format = GUID_WICPixelFormat32bppBGR;
        // The frame is committed before its encoder, which finishes the file.
        ok = SUCCEEDED(frame->SetPixelFormat(&format)) &&
             SUCCEEDED(frame->WritePixels(static_cast<UINT>(h), static_cast<UINT>(w * 4),
                                          static_cast<UINT>(w * h * 4), static_cast<BYTE*>(bits))) &&
             SUCCEEDED(frame->Commit()) && SUCCEEDED(encoder->Commit());
    }
    if (frame) frame->Release();
    if (encoder) encoder->Release();
    if (stream) stream->Release();
    if (factory) factory->Release();
    DeleteObject(bmp);
    return ok && !flat;
}

void Settle(HWND window) {
    // Has the window and its children painted now, so that the picture does not show an outdated
    // state.
    RedrawWindow(window, nullptr, nullptr, RDW_INVALIDATE | RDW_UPDATENOW | RDW_ALLCHILDREN);
    DWORD_PTR ignored = 0;
    // An empty message that returns once the window's thread answers, after at most 2 s, so a
    // hanging program cannot block the test.
    SendMessageTimeoutW(window, WM_NULL, 0, 0, SMTO_BLOCK, 2000, &ignored);
}

}  // namespace

bool Screenshot(HWND window, const std::wstring& path) {
    Settle(window);
    RECT r{};
    if (!GetWindowRect(window, &r)) return false;
    HDC screen = GetDC(nullptr);
    // The screen's DC counts from the corner of the screen, so the window's position is the origin
    // to copy from.
    const bool ok = SaveArea(window, screen, r.left, r.top, path);
    ReleaseDC(nullptr, screen);
    return ok;
}

bool WindowShot(HWND window, const std::wstring& path) {
    Settle(window);
    // GetWindowDC covers title bar and frame and starts at the window's own corner, hence the
    // origin 0, 0. GetDC would cover the client area alone.
    HDC dc = GetWindowDC(window);
    const bool ok = SaveArea(window, dc, 0, 0, path);
    ReleaseDC(window, dc);
    return ok;
}

HWND WaitMessage(const Program& p, HWND main, const std::wstring& text, DWORD timeoutMs) {
    const ULONGLONG deadline = GetTickCount64() + timeoutMs;
    while (GetTickCount64() < deadline) {
        HWND box = p.WaitOtherDialog(main, timeoutMs);
        // Part of the text is enough. A dialog with other text, such as an earlier box still
        // closing, is passed over and the search repeated until the deadline.
        if (box != nullptr && StaticTexts(box).find(text) != std::wstring::npos) return box;
    }
    return nullptr;
}

bool ShotBeside(HWND window, const char* folder, const char* name) {
    wchar_t exe[MAX_PATH] = {};
    GetModuleFileNameW(nullptr, exe, MAX_PATH);
    std::wstring path(exe);
    // Cuts after the last separator: C:\bin\tests.exe leaves C:\bin\.
    path = path.substr(0, path.find_last_of(L"\\/") + 1);
    // Widening character by character is correct for ASCII, so folder and name must be ASCII.
    for (const char* c = folder; *c; ++c) path += static_cast<wchar_t>(*c);
    // The result is ignored, since the folder usually exists already. One level is created, so
    // folder must be a single name.
    CreateDirectoryW(path.c_str(), nullptr);
    path += L"\\";
    for (const char* c = name; *c; ++c) path += static_cast<wchar_t>(*c);
    path += L".png";
    // Removes the picture of an earlier run, which would otherwise pass for the new one if this
    // shot fails.
    DeleteFileW(path.c_str());
    const bool ok = WindowShot(window, path);
    std::printf("screenshot %s: %ls\n", ok ? "saved" : "not taken (failed or one flat colour)", path.c_str());
    return ok;
}

}  // namespace uitest
