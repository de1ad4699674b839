/*
 * Sets up real windows and COM registrations for control tests and takes them down with the
 * objects that own them. ServedClass registers a class factory, Frame supplies the parent window,
 * and Hosted has ATL create the control inside it and keeps a reference to that control. Windows
 * belong to the thread that made them, so create, pump and destroy on the same thread.
 */
#include "axhost.h"

#include "activex/AtlHost.h"
#include "com/ClassFactory.h"

namespace axtest {

bool PumpUntil(const std::function<bool()>& done, std::chrono::milliseconds limit) {
    auto end = std::chrono::steady_clock::now() + limit;
    while (!done()) {
        if (std::chrono::steady_clock::now() > end) return false;
        // Sleeps at most 20 ms, so done() is polled even when its condition changes without a
        // message arriving.
        MsgWaitForMultipleObjects(0, nullptr, FALSE, 20, QS_ALLINPUT);
        MSG msg;
        while (PeekMessageW(&msg, nullptr, 0, 0, PM_REMOVE)) {
            TranslateMessage(&msg);
            DispatchMessageW(&msg);
        }
    }
    return true;
}

namespace {
BOOL CALLBACK CountWindow(HWND, LPARAM count) {
    ++*reinterpret_cast<int*>(count);
    return TRUE;
}
}  // namespace

int ThreadWindowCount() {
    int count = 0;
    EnumThreadWindows(GetCurrentThreadId(), &CountWindow, reinterpret_cast<LPARAM>(&count));
    return count;
}

RECT ChildRect(HWND parent, HWND child) {
    RECT r{};
    GetWindowRect(child, &r);
    // Treats the RECT as two points. With the parent's client origin at screen (100, 50), a child
    // at (110, 70)-(210, 90) becomes (10, 20)-(110, 40).
    MapWindowPoints(nullptr, parent, reinterpret_cast<POINT*>(&r), 2);
    return r;
}

ServedClass::ServedClass(const CLSID& clsid, Creator create) {
    IClassFactory* factory = nullptr;
    if (FAILED(com::ClassFactory::Create(create, IID_IClassFactory, reinterpret_cast<void**>(&factory)))) return;
    if (FAILED(CoRegisterClassObject(clsid, factory, CLSCTX_INPROC_SERVER, REGCLS_MULTIPLEUSE, &cookie_)))
        cookie_ = 0;
    // A successful registration holds its own reference; after a failed one this frees the
    // factory.
    factory->Release();
}

ServedClass::~ServedClass() {
    if (cookie_) CoRevokeClassObject(cookie_);
}

Frame::Frame(int width, int height, const wchar_t* title) {
    ax::EnsureAtlHosting();
    window_ = CreateWindowExW(0, L"STATIC", title, WS_OVERLAPPEDWINDOW | WS_CLIPCHILDREN, 0, 0, width, height, nullptr,
                              nullptr, GetModuleHandleW(nullptr), nullptr);
    if (window_) ShowWindow(window_, SW_SHOW);
}

Frame::~Frame() {
    if (window_) DestroyWindow(window_);
}

Hosted::Hosted(HWND parent, const wchar_t* name, RECT position) {
    if (!ax::EnsureAtlHosting()) return;
    host_ = CreateWindowExW(0, ax::kHostWindowClass, name, WS_CHILD | WS_VISIBLE, position.left, position.top,
                            position.right - position.left, position.bottom - position.top, parent, nullptr,
                            GetModuleHandleW(nullptr), nullptr);
    if (host_) control_.Attach(ax::HostedControl(host_));
}

HWND Hosted::window() const {
    auto window = Query<IOleWindow>();
    HWND w = nullptr;
    if (window) window->GetWindow(&w);
    return w;
}

void Hosted::Destroy() {
    control_ = com::ComPtr<IUnknown>();
    if (host_) DestroyWindow(host_);
    // With both members cleared, the destructor's call after an explicit Destroy does nothing.
    host_ = nullptr;
}

}  // namespace axtest
