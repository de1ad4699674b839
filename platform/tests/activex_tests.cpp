// The ActiveX control base hosted for real by atl.dll: hosting through the
// AtlAxWin window class, a control declared as a dialog item of another,
// the keyboard path, the close message, the dialog resizer and what hosting
// leaves behind.
#include <windows.h>
#include <ole2.h>

#include <gtest/gtest.h>

#include <chrono>
#include <functional>
#include <memory>

#include "activex/AtlHost.h"
#include "activex/DialogControl.h"
#include "activex/DialogResizer.h"
#include "com/ClassFactory.h"
#include "com/Module.h"
#include "axhost.h"
#include "../../testsupport/handle_census.h"

namespace {

// SetUp and the handle test name the outer class by its text form, so a change here must be made
// in those strings too.
const CLSID kOuterClsid = {0x5E1F0A02, 0x3C2D, 0x4B7E, {0x9A, 0x11, 0x52, 0x6D, 0x0B, 0x33, 0x7C, 0x02}};
const CLSID kInnerClsid = {0x5E1F0A03, 0x3C2D, 0x4B7E, {0x9A, 0x11, 0x52, 0x6D, 0x0B, 0x33, 0x7C, 0x03}};

// A page whose behaviour can be counted. Each pair of class id and dialog makes its own type and
// so its own static counters, which keeps outer and inner events apart.
template <const CLSID* Clsid, UINT DialogId>
class TestPage : public com::ObjectRoot, public ax::DialogControl {
public:
    static std::span<const com::InterfaceEntry> Interfaces() {
        // The map is static because the returned span only points into it.
        static const auto map = ax::ControlInterfaces<TestPage>();
        return map;
    }
    static HRESULT Create(IUnknown* outer, REFIID iid, void** ppv) {
        return com::Object<TestPage>::Create(outer, iid, ppv);
    }
    // SetUp resets closes, and alive follows constructor and destructor. windowsMade is never
    // reset, so a test compares it with a value taken earlier.
    static inline int closes = 0;
    static inline int alive = 0;
    static inline int windowsMade = 0;
    ax::DialogResizer resizer;

protected:
    TestPage() : DialogControl(*Clsid, GetModuleHandleW(nullptr), DialogId, SIZE{300, 200}) { ++alive; }
    ~TestPage() override { --alive; }

    HWND CreateControlWindow(HWND parent, const RECT& position) override {
        ++windowsMade;
        return DialogControl::CreateControlWindow(parent, position);
    }
    // Only counts the request and leaves the page standing, so a test can go on using it after a
    // close.
    HRESULT OnCloseRequest() override {
        ++closes;
        return S_OK;
    }
    // Clears handled only at the end, when no branch took the message; the other paths leave it as
    // the caller set it.
    LRESULT DialogMessage(UINT msg, WPARAM wParam, LPARAM lParam, bool& handled) override {
        // Only dialog 100 attaches the resizer. The OK button then follows the bottom right
        // corner, while item 1001 keeps its left edge and grows in width.
        if (msg == WM_INITDIALOG && DialogId == 100) {
            static const ax::Anchor anchors[] = {{IDOK, ax::kMoveX | ax::kMoveY}, {1001, ax::kSizeX}};
            resizer.Attach(Window(), anchors);
            return TRUE;
        }
        if (msg == WM_SIZE) {
            resizer.Resize(LOWORD(lParam), HIWORD(lParam));
            return 0;
        }
        if (resizer.Scroll(msg, wParam, lParam)) return 0;
        handled = false;
        return 0;
    }
};

using OuterPage = TestPage<&kOuterClsid, 100>;
using InnerPage = TestPage<&kInnerClsid, 101>;

using axtest::ChildRect;
using axtest::PumpUntil;
using axtest::ThreadWindowCount;

// COM, the two served classes and the frame last for the whole suite, while every test gets a
// freshly hosted outer page, which brings its inner page along as a dialog item.
class Hosting : public ::testing::Test {
protected:
    // OLE comes first, and the classes must be served before SetUp hosts one by its class id.
    static void SetUpTestSuite() {
        ASSERT_TRUE(SUCCEEDED(OleInitialize(nullptr)));
        outer_ = new axtest::ServedClass(kOuterClsid, &OuterPage::Create);
        inner_ = new axtest::ServedClass(kInnerClsid, &InnerPage::Create);
        ASSERT_TRUE(outer_->ok() && inner_->ok());
        frame_ = new axtest::Frame(600, 400);
        ASSERT_NE(frame_->get(), nullptr);
    }
    // The frame goes while its classes are still served, and OLE is closed last because the others
    // depend on it.
    static void TearDownTestSuite() {
        delete frame_;
        delete outer_;
        delete inner_;
        OleUninitialize();
    }

    void SetUp() override {
        // The counters are static and would otherwise carry closes over from the test before.
        OuterPage::closes = InnerPage::closes = 0;
        hosted_ = std::make_unique<axtest::Hosted>(frame_->get(), L"{5E1F0A02-3C2D-4B7E-9A11-526D0B337C02}",
                                                   RECT{0, 0, 500, 300});
        ASSERT_NE(hosted_->host(), nullptr);
        ASSERT_NE(hosted_->control(), nullptr);
        host_ = hosted_->host();
        page_ = hosted_->window();
        ASSERT_NE(page_, nullptr);
    }
    void TearDown() override {
        hosted_.reset();
        // Pages may go away only after further messages, so the queue is pumped before counting. A
        // page still alive afterwards fails the test that left it behind.
        PumpUntil([] { return OuterPage::alive == 0 && InnerPage::alive == 0; });
        EXPECT_EQ(OuterPage::alive, 0);
        EXPECT_EQ(InnerPage::alive, 0);
    }
    IUnknown* Outer() const { return hosted_->control(); }

    // Goes from dialog item 1003 to the control it hosts and asks that for its window; null when a
    // step fails. Attach takes over the reference that HostedControl hands out.
    HWND InnerPageWindow() {
        com::ComPtr<IUnknown> inner;
        inner.Attach(ax::HostedControl(GetDlgItem(page_, 1003)));
        com::ComPtr<IOleWindow> window;
        HWND w = nullptr;
        if (inner && SUCCEEDED(window.QueryFrom(inner.get()))) window->GetWindow(&w);
        return w;
    }
    // Plays the container's message loop: the key always enters at the outer control, even when
    // target lies inside the inner page, so passing it on is up to the outer one.
    HRESULT Accelerator(HWND target, UINT message, WPARAM key) {
        com::ComPtr<IOleInPlaceActiveObject> active;
        if (FAILED(active.QueryFrom(Outer()))) return E_NOINTERFACE;
        MSG msg{target, message, key, 0, 0, {0, 0}};
        return active->TranslateAccelerator(&msg);
    }

    static inline axtest::ServedClass* outer_ = nullptr;
    static inline axtest::ServedClass* inner_ = nullptr;
    static inline axtest::Frame* frame_ = nullptr;
    std::unique_ptr<axtest::Hosted> hosted_;
    HWND host_ = nullptr;
    HWND page_ = nullptr;
};

TEST_F(Hosting, AtlAxWinCreatesTheControlAndItsDialogInsideTheHost) {
    EXPECT_TRUE(IsChild(host_, page_));
    EXPECT_NE(GetDlgItem(page_, 1001), nullptr);
    EXPECT_NE(GetDlgItem(page_, IDOK), nullptr);
    RECT client{};
    GetClientRect(page_, &client);
    // The page fills the 500 by 300 rectangle given in SetUp; the layout tests count from this
    // size.
    EXPECT_EQ(client.right, 500);
    EXPECT_EQ(client.bottom, 300);
    com::ComPtr<IOleObject> object;
    ASSERT_EQ(object.QueryFrom(Outer()), S_OK);
    CLSID clsid{};
    EXPECT_EQ(object->GetUserClassID(&clsid), S_OK);
    EXPECT_TRUE(IsEqualCLSID(clsid, kOuterClsid));
    com::ComPtr<IOleClientSite> site;
    EXPECT_EQ(object->GetClientSite(site.Out()), S_OK);
    EXPECT_TRUE(site);
}

TEST_F(Hosting, ADialogItemHostsANestedControl) {
    HWND item = GetDlgItem(page_, 1003);
    ASSERT_NE(item, nullptr);
    wchar_t cls[32] = {};
    GetClassNameW(item, cls, 32);
    EXPECT_STREQ(cls, ax::kHostWindowClass);
    HWND inner = InnerPageWindow();
    ASSERT_NE(inner, nullptr);
    // IsChild accepts descendants at any depth, so windows between the item and the page don't
    // matter.
    EXPECT_TRUE(IsChild(item, inner));
    EXPECT_NE(GetDlgItem(inner, 2001), nullptr);
    EXPECT_EQ(InnerPage::alive, 1);
}

TEST_F(Hosting, EscapeTravelsThroughTheAcceleratorPathToTheControlWithTheFocus) {
    HWND innerEdit = GetDlgItem(InnerPageWindow(), 2001);
    ASSERT_NE(innerEdit, nullptr);
    SetFocus(innerEdit);
    ASSERT_EQ(GetFocus(), innerEdit);
    // The message is given to the outer page although the focus is in the inner one; the counters
    // then tell which page was asked to close.
    EXPECT_EQ(Accelerator(innerEdit, WM_KEYDOWN, VK_ESCAPE), S_OK);
    // The close isn't expected to have happened when the accelerator call returns, so messages are
    // pumped until it is counted.
    EXPECT_TRUE(PumpUntil([] { return InnerPage::closes == 1; }));
    EXPECT_EQ(OuterPage::closes, 0);

    HWND outerEdit = GetDlgItem(page_, 1001);
    SetFocus(outerEdit);
    EXPECT_EQ(Accelerator(outerEdit, WM_KEYDOWN, VK_ESCAPE), S_OK);
    EXPECT_TRUE(PumpUntil([] { return OuterPage::closes == 1; }));
    // Still 1 from the first half: the second Escape reached the outer page alone.
    EXPECT_EQ(InnerPage::closes, 1);
}

TEST_F(Hosting, KeysLeftToTheContainer) {
    HWND edit = GetDlgItem(page_, 1001);
    SetFocus(edit);
    struct Case {
        UINT message;
        WPARAM key;
        HRESULT expected;
    };
    // S_FALSE means that the control left the key to its container. Tab must stay last, because it
    // moves the focus away from the edit field that the other cases start from.
    const Case cases[] = {
        {WM_KEYDOWN, VK_CANCEL, S_FALSE},
        {WM_KEYDOWN, VK_EXECUTE, S_FALSE},
        {WM_TIMER, 0, S_FALSE},          // neither a key nor a mouse message
        {WM_KEYDOWN, VK_TAB, S_OK},       // the dialog manager moves the focus
    };
    for (const Case& c : cases) {
        EXPECT_EQ(Accelerator(edit, c.message, c.key), c.expected) << c.message << " " << c.key;
    }
    EXPECT_NE(GetFocus(), edit);
    // The condition never holds, so this pumps for the full 50 ms and gives a posted close the
    // time to show up before the check that none came.
    PumpUntil([] { return false; }, std::chrono::milliseconds(50));
    EXPECT_EQ(OuterPage::closes, 0);
}

TEST_F(Hosting, CloseMessageActsOnlyForTheWindowsOwnObject) {
    // A forged pointer and another page's object are ignored.
    SendMessageW(page_, ax::kCloseMessage, 0, 0x12345678);
    com::ComPtr<IUnknown> inner;
    // A live object of the same process, but not the one behind page_, so a valid pointer alone
    // must not be enough.
    inner.Attach(ax::HostedControl(GetDlgItem(page_, 1003)));
    ASSERT_TRUE(inner);
    SendMessageW(page_, ax::kCloseMessage, 0, reinterpret_cast<LPARAM>(inner.get()));
    EXPECT_EQ(OuterPage::closes, 0);
    EXPECT_EQ(InnerPage::closes, 0);
    // The object itself.
    com::ComPtr<IUnknown> identity;
    ASSERT_EQ(identity.QueryFrom(Outer(), IID_IUnknown), S_OK);
    // The message is compared by COM identity, hence the pointer queried for IID_IUnknown.
    // SendMessageW returns after the handling, so the count can be checked without pumping.
    EXPECT_EQ(SendMessageW(page_, ax::kCloseMessage, 0, reinterpret_cast<LPARAM>(identity.get())), 1);
    EXPECT_EQ(OuterPage::closes, 1);
}

TEST_F(Hosting, TheLayoutFollowsTheSizeAndStopsAtTheMinimum) {
    HWND ok = GetDlgItem(page_, IDOK);
    HWND edit = GetDlgItem(page_, 1001);
    RECT ok0 = ChildRect(page_, ok);
    RECT edit0 = ChildRect(page_, edit);
    {
        RECT r{};
        GetClientRect(page_, &r);
        EXPECT_EQ(r.right, 500);
    }
    // The host's size reaches the page through SetObjectRects.
    MoveWindow(host_, 0, 0, 560, 330, TRUE);
    RECT ok1 = ChildRect(page_, ok);
    RECT edit1 = ChildRect(page_, edit);
    // The host grew from 500 to 560 and from 300 to 330, so the button moves by 60 and 30, and the
    // edit field's right edge by 60.
    EXPECT_EQ(ok1.left - ok0.left, 60);
    EXPECT_EQ(ok1.top - ok0.top, 30);
    EXPECT_EQ(edit1.right - edit0.right, 60);
    EXPECT_EQ(edit1.left, edit0.left);
    // Smaller than the dialog's own size: laid out as that size.
    RECT own{0, 0, 200, 120};
    // Converts the dialog's 200 by 120 units to pixels in place, as their size depends on the
    // dialog font.
    MapDialogRect(page_, &own);
    MoveWindow(host_, 0, 0, 50, 20, TRUE);
    RECT ok2 = ChildRect(page_, ok);
    RECT edit2 = ChildRect(page_, edit);
    // The layout shrinks from 500 only to own.right. If 200 units were 350 pixels, the right edge
    // would move left by 150, however small the host gets.
    EXPECT_EQ(edit2.right, edit0.right - (500 - own.right));
    EXPECT_EQ(ok2.left, ok0.left - (500 - own.right));
    EXPECT_EQ(ok2.top, ok0.top - (300 - own.bottom));
    // An even smaller host must change nothing, which shows that the minimum holds and not just a
    // smaller growth.
    MoveWindow(host_, 0, 0, 10, 10, TRUE);
    RECT ok3 = ChildRect(page_, ok);
    EXPECT_TRUE(EqualRect(&ok3, &ok2));
}

// Below its minimum the page shows scroll bars; scrolling moves every item,
// anchored or not, and a size that fits hides the bars again.
TEST_F(Hosting, BelowTheMinimumTheDialogScrollsItsItems) {
    HWND ok = GetDlgItem(page_, IDOK);
    HWND edit = GetDlgItem(page_, 1001);
    RECT own{0, 0, 200, 120};
    MapDialogRect(page_, &own);
    // Half the minimum in both directions, so that both scroll bars are needed.
    MoveWindow(host_, 0, 0, own.right / 2, own.bottom / 2, TRUE);
    const LONG style = GetWindowLongW(page_, GWL_STYLE);
    EXPECT_TRUE(style & WS_HSCROLL);
    EXPECT_TRUE(style & WS_VSCROLL);
    RECT ok0 = ChildRect(page_, ok);
    RECT edit0 = ChildRect(page_, edit);
    RECT client{};
    // Read after the bars have appeared, since they take room from the client area. The scroll
    // range is the minimum size less what is left here.
    GetClientRect(page_, &client);
    SendMessageW(page_, WM_VSCROLL, SB_BOTTOM, 0);
    SendMessageW(page_, WM_HSCROLL, SB_BOTTOM, 0);
    RECT ok1 = ChildRect(page_, ok);
    RECT edit1 = ChildRect(page_, edit);
    EXPECT_EQ(ok0.top - ok1.top, own.bottom - client.bottom);
    EXPECT_EQ(ok0.left - ok1.left, own.right - client.right);
    EXPECT_EQ(edit0.top - edit1.top, own.bottom - client.bottom);
    // The bottom right item is in view at the end of both bars.
    EXPECT_LE(ok1.right, client.right);
    EXPECT_LE(ok1.bottom, client.bottom);
    // One line up moves the content down again, so the button's top grows.
    SendMessageW(page_, WM_VSCROLL, SB_LINEUP, 0);
    EXPECT_GT(ChildRect(page_, ok).top, ok1.top);
    // Exactly the minimum size counts as fitting. Both bars go and the items return to where they
    // were before scrolling.
    MoveWindow(host_, 0, 0, own.right, own.bottom, TRUE);
    EXPECT_FALSE(GetWindowLongW(page_, GWL_STYLE) & (WS_HSCROLL | WS_VSCROLL));
    RECT edit2 = ChildRect(page_, edit);
    EXPECT_EQ(edit2.left, edit0.left);
    EXPECT_EQ(edit2.top, edit0.top);
}

TEST(AnchoredRect, MovesAndGrowsByTheClampedGrowth) {
    const RECT r{10, 20, 110, 40};
    struct Case {
        unsigned flags;
        int dx, dy;
        RECT expected;
    };
    // A move shifts both edges: 10 and 110 plus 50 give 60 and 160, and dy = 7 is ignored without
    // kMoveY. Sizing moves only the far edge, 110 + 5 = 115. A negative growth counts as 0, so the
    // last case returns the rectangle unchanged.
    const Case cases[] = {
        {0, 50, 50, {10, 20, 110, 40}},
        {ax::kMoveX, 50, 7, {60, 20, 160, 40}},
        {ax::kMoveY, 50, 7, {10, 27, 110, 47}},
        {ax::kSizeX | ax::kSizeY, 5, 6, {10, 20, 115, 46}},
        {ax::kMoveX | ax::kSizeY, -30, -30, {10, 20, 110, 40}},
    };
    for (const Case& c : cases) {
        RECT got = ax::AnchoredRect(r, c.flags, c.dx, c.dy);
        EXPECT_TRUE(EqualRect(&got, &c.expected)) << c.flags << " " << c.dx;
    }
}

// Stands outside the fixture, whose hosted page would already have windows, and so opens and
// closes OLE itself.
TEST(ControlWithoutWindow, CreationAndInformationRequestsMakeNoWindow) {
    ASSERT_TRUE(SUCCEEDED(OleInitialize(nullptr)));
    int before = ThreadWindowCount();
    int made = OuterPage::windowsMade;
    com::ComPtr<IOleObject> object;
    ASSERT_EQ(OuterPage::Create(nullptr, IID_IOleObject, object.OutVoid()), S_OK);
    com::ComPtr<IPersistStreamInit> persist;
    ASSERT_EQ(persist.QueryFrom(object.get()), S_OK);
    EXPECT_EQ(persist->InitNew(), S_OK);
    CLSID clsid{};
    EXPECT_EQ(persist->GetClassID(&clsid), S_OK);
    DWORD status = 0;
    EXPECT_EQ(object->GetMiscStatus(DVASPECT_CONTENT, &status), S_OK);
    EXPECT_TRUE(status & OLEMISC_SETCLIENTSITEFIRST);
    SIZEL extent{};
    EXPECT_EQ(object->GetExtent(DVASPECT_CONTENT, &extent), S_OK);
    EXPECT_GT(extent.cx, 0);
    com::ComPtr<IOleWindow> window;
    ASSERT_EQ(window.QueryFrom(object.get()), S_OK);
    // Starts as a non-null value, so the check for null proves that GetWindow cleared it despite
    // failing.
    HWND w = reinterpret_cast<HWND>(1);
    EXPECT_EQ(window->GetWindow(&w), E_FAIL);
    EXPECT_EQ(w, nullptr);
    // Activation without a client site is refused, still without a window.
    EXPECT_EQ(object->DoVerb(OLEIVERB_INPLACEACTIVATE, nullptr, nullptr, 0, nullptr, nullptr), E_UNEXPECTED);
    EXPECT_EQ(ThreadWindowCount(), before);
    EXPECT_EQ(OuterPage::windowsMade, made);
    // All three pointers keep the same page alive. They are dropped here so that the count can
    // reach 0, and before OLE is closed.
    persist = com::ComPtr<IPersistStreamInit>();
    window = com::ComPtr<IOleWindow>();
    object = com::ComPtr<IOleObject>();
    EXPECT_EQ(OuterPage::alive, 0);
    OleUninitialize();
}

TEST_F(Hosting, QuickActivationTakesTheContainersSite) {
    com::ComPtr<IUnknown> hostUnknown;
    // The container object of the hosted page lends its client site to a second page that has no
    // host of its own.
    ASSERT_EQ(AtlAxGetHost(host_, hostUnknown.Out()), S_OK);
    com::ComPtr<IOleClientSite> site;
    ASSERT_EQ(site.QueryFrom(hostUnknown.get()), S_OK);
    com::ComPtr<IQuickActivate> quick;
    ASSERT_EQ(OuterPage::Create(nullptr, IID_IQuickActivate, quick.OutVoid()), S_OK);
    QACONTAINER container{};
    container.cbSize = sizeof(container);
    container.pClientSite = site.get();
    QACONTROL control{};
    control.cbSize = sizeof(control);
    EXPECT_EQ(quick->QuickActivate(&container, &control), S_OK);
    EXPECT_TRUE(control.dwMiscStatus & OLEMISC_ACTIVATEWHENVISIBLE);
    com::ComPtr<IOleObject> object;
    ASSERT_EQ(object.QueryFrom(quick.get()), S_OK);
    com::ComPtr<IOleClientSite> kept;
    EXPECT_EQ(object->GetClientSite(kept.Out()), S_OK);
    EXPECT_TRUE(kept == site.get());
    // Takes the site back before the pointers go, so that the second page doesn't hold on to the
    // container.
    EXPECT_EQ(object->SetClientSite(nullptr), S_OK);
}

TEST_F(Hosting, ViewObjectDrawsThePageIntoAMemoryDc) {
    com::ComPtr<IViewObject2> view;
    ASSERT_EQ(view.QueryFrom(Outer()), S_OK);
    HDC screen = GetDC(nullptr);
    HDC dc = CreateCompatibleDC(screen);
    // Made to match the screen, because a new memory DC holds a monochrome bitmap and a match with
    // that would lose the colours.
    HBITMAP bitmap = CreateCompatibleBitmap(screen, 100, 100);
    ReleaseDC(nullptr, screen);
    HGDIOBJ old = SelectObject(dc, bitmap);
    RECT all{0, 0, 100, 100};
    // Black first, so that the button face colour found later must come from Draw.
    FillRect(dc, &all, static_cast<HBRUSH>(GetStockObject(BLACK_BRUSH)));
    RECTL bounds{0, 0, 100, 100};
    EXPECT_EQ(view->Draw(DVASPECT_CONTENT, -1, nullptr, nullptr, nullptr, dc, &bounds, nullptr, nullptr, 0), S_OK);
    EXPECT_EQ(view->Draw(DVASPECT_ICON, -1, nullptr, nullptr, nullptr, dc, &bounds, nullptr, nullptr, 0),
              DV_E_DVASPECT);
    // The dialog's background at a spot without a control.
    EXPECT_EQ(GetPixel(dc, 2, 2), GetSysColor(COLOR_BTNFACE));
    // A bitmap can't be deleted while it is selected into a DC, so the old one goes back first.
    SelectObject(dc, old);
    DeleteObject(bitmap);
    DeleteDC(dc);
}

TEST_F(Hosting, HostingAndDestroyingPagesLeavesNoHandles) {
    // The outer page hosts the inner one as a dialog item; the fixture keeps one of each.
    auto cycle = [&] {
        axtest::Hosted h(frame_->get(), L"{5E1F0A02-3C2D-4B7E-9A11-526D0B337C02}", RECT{0, 0, 200, 100});
        // A failed ASSERT leaves only the lambda, so the loops below run on and the test still
        // fails.
        ASSERT_NE(h.window(), nullptr);
    };
    // One of each is the fixture's own pair; more means that a page from a cycle is still going
    // away.
    auto settled = [] { return OuterPage::alive == 1 && InnerPage::alive == 1; };
    // Three rounds before the first count let things that are created once and kept settle, so
    // they don't look like leaks.
    for (int i = 0; i < 3; ++i) cycle();
    ASSERT_TRUE(PumpUntil(settled));
    const census::Handles before = census::Take();
    // With 40 rounds, even a single handle lost per page adds up to a clear difference.
    for (int i = 0; i < 40; ++i) cycle();
    ASSERT_TRUE(PumpUntil(settled));
    const census::Handles after = census::Take();
    EXPECT_LE(after.mark, before.mark);
    if (after.kindsKnown) {
        EXPECT_EQ(census::Difference(before, after), L"");
    }
}

}  // namespace
