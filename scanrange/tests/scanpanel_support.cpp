/*
 * Runs the control under test in a real ATL host window and drives it as a user would, through
 * window messages. The constructor builds a frame, the host inside it and the control inside that,
 * and keeps the control's own window, through which the list and button helpers find their child
 * controls. That window changes when the control is closed and activated again, so those two
 * methods keep it current. The free functions register the server, build the call document and
 * pump messages while a test waits.
 */
#include "scanpanel_support.h"

#include <cstdio>

#include "activex/AtlHost.h"
#include "../../testsupport/registry_snapshot.h"

namespace scantest {

std::wstring ServerPath() {
    wchar_t path[MAX_PATH] = {};
    GetModuleFileNameW(nullptr, path, MAX_PATH);
    std::wstring folder(path);
    // Cuts after the last backslash and keeps it, so the server is looked for beside the test
    // program. Without a backslash npos + 1 wraps to 0 and the bare file name remains.
    folder.resize(folder.find_last_of(L'\\') + 1);
    return folder + L"scanpanel.dll";
}

DWORD Register(bool add) { return regtest::Regsvr32(ServerPath(), add ? L"" : L"/u"); }

// The condition is tested before the clock, so one that already holds succeeds even with a limit
// of zero. It is tested again after each emptying of the queue.
bool PumpUntil(const std::function<bool()>& done, std::chrono::milliseconds limit) {
    const auto end = std::chrono::steady_clock::now() + limit;
    while (!done()) {
        if (std::chrono::steady_clock::now() > end) return false;
        // With no handles to wait for, this returns on new input or after 20 ms, so a condition
        // that changes without a message is still noticed.
        MsgWaitForMultipleObjects(0, nullptr, FALSE, 20, QS_ALLINPUT);
        MSG msg;
        while (PeekMessageW(&msg, nullptr, 0, 0, PM_REMOVE)) {
            TranslateMessage(&msg);
            DispatchMessageW(&msg);
        }
    }
    return true;
}

std::wstring FunctionCall(int functionId) {
    return L"<?xml version=\"1.0\"?><FDT xmlns=\"x-schema:DTMFunctionCallSchema.xml\" "
           L"xmlns:func=\"x-schema:DTMFunctionsSchema.xml\"><FDTFunctionCall func:functionId=\"" +
           std::to_wstring(functionId) + L"\"/></FDT>";
}

// The window text names the control the ATL host is to create. A failed step returns early and
// leaves the later members unset, so a test must check them before use.
HostedControl::HostedControl(const std::wstring& name, int width, int height, const wchar_t* title) {
    if (!ax::EnsureAtlHosting()) return;
    frame_ = CreateWindowExW(0, L"STATIC", title, WS_OVERLAPPEDWINDOW | WS_CLIPCHILDREN, 20, 20,
                             width + 40, height + 60, nullptr, nullptr, GetModuleHandleW(nullptr), nullptr);
    if (frame_ == nullptr) return;
    ShowWindow(frame_, SW_SHOW);
    host_ = CreateWindowExW(0, ax::kHostWindowClass, name.c_str(), WS_CHILD | WS_VISIBLE, 0, 0, width, height,
                            frame_, nullptr, GetModuleHandleW(nullptr), nullptr);
    if (host_ == nullptr) return;
    control_.Attach(ax::HostedControl(host_));
    com::ComPtr<IOleWindow> window;
    if (control_ && SUCCEEDED(window.QueryFrom(control_.get()))) window->GetWindow(&page_);
}

bool HostedControl::CloseWindow() {
    com::ComPtr<IOleObject> object;
    if (!control_ || FAILED(object.QueryFrom(control_.get())) || FAILED(object->Close(OLECLOSE_NOSAVE))) return false;
    // The handle has to be tested before it is forgotten in the next line; true means that closing
    // really destroyed the window.
    const bool gone = !IsWindow(page_);
    page_ = nullptr;
    return gone;
}

// Uses the client site the control still has from its host, then fetches the window anew, as the
// handle from before CloseWindow is no longer valid.
bool HostedControl::ActivateAgain() {
    com::ComPtr<IOleObject> object;
    com::ComPtr<IOleClientSite> site;
    if (!control_ || FAILED(object.QueryFrom(control_.get())) || FAILED(object->GetClientSite(site.Out())) || !site)
        return false;
    RECT area{};
    GetClientRect(host_, &area);
    if (FAILED(object->DoVerb(OLEIVERB_INPLACEACTIVATE, nullptr, site.get(), 0, host_, &area))) return false;
    com::ComPtr<IOleWindow> window;
    if (FAILED(window.QueryFrom(control_.get())) || FAILED(window->GetWindow(&page_))) return false;
    return page_ != nullptr;
}

HostedControl::~HostedControl() {
    // The control is released while its host window still exists; then the windows go from the
    // inside out.
    control_ = com::ComPtr<IUnknown>();
    if (host_) DestroyWindow(host_);
    if (frame_) DestroyWindow(frame_);
}

std::vector<std::wstring> HostedControl::Items(int list) const {
    std::vector<std::wstring> items;
    HWND box = GetDlgItem(page_, list);
    const LRESULT count = SendMessageW(box, CB_GETCOUNT, 0, 0);
    for (LRESULT i = 0; i < count; ++i) {
        wchar_t text[64] = {};
        // CB_GETLBTEXT takes no buffer size, so the length is checked first: 63 characters and the
        // terminator just fit. One longer item empties the whole result.
        if (SendMessageW(box, CB_GETLBTEXTLEN, static_cast<WPARAM>(i), 0) >= 64) return {};
        SendMessageW(box, CB_GETLBTEXT, static_cast<WPARAM>(i), reinterpret_cast<LPARAM>(text));
        items.emplace_back(text);
    }
    return items;
}

std::wstring HostedControl::Selected(int list) const {
    HWND box = GetDlgItem(page_, list);
    const LRESULT index = SendMessageW(box, CB_GETCURSEL, 0, 0);
    if (index == CB_ERR) return L"(none)";
    wchar_t text[64] = {};
    if (SendMessageW(box, CB_GETLBTEXTLEN, static_cast<WPARAM>(index), 0) >= 64) return L"(long)";
    SendMessageW(box, CB_GETLBTEXT, static_cast<WPARAM>(index), reinterpret_cast<LPARAM>(text));
    return text;
}

bool HostedControl::Choose(int list, const std::wstring& text) const {
    HWND box = GetDlgItem(page_, list);
    // Starting at -1 searches the list from its first item; the whole text must match, though not
    // its case.
    const LRESULT index = SendMessageW(box, CB_FINDSTRINGEXACT, static_cast<WPARAM>(-1),
                                       reinterpret_cast<LPARAM>(text.c_str()));
    if (index == CB_ERR) return false;
    SendMessageW(box, CB_SETCURSEL, static_cast<WPARAM>(index), 0);
    // CB_SETCURSEL sends no notification, so the one a user's choice would cause is sent by hand;
    // without it the control would not learn of the change.
    SendMessageW(page_, WM_COMMAND, MAKEWPARAM(list, CBN_SELCHANGE), reinterpret_cast<LPARAM>(box));
    return true;
}

void HostedControl::Click(int button) const { SendMessageW(GetDlgItem(page_, button), BM_CLICK, 0, 0); }

// The message is handed straight to the control and never enters the queue, so the result tells
// whether the control took the key. The focus is put on the start list first.
HRESULT HostedControl::Key(UINT vk) const {
    com::ComPtr<IOleInPlaceActiveObject> active;
    if (FAILED(active.QueryFrom(control_.get()))) return E_NOINTERFACE;
    HWND focus = GetDlgItem(page_, kStartList);
    SetFocus(focus);
    MSG msg{focus, WM_KEYDOWN, vk, 0, 0, {0, 0}};
    return active->TranslateAccelerator(&msg);
}

}  // namespace scantest
