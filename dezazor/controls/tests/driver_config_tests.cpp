// The driver configuration page created from a copy of modemdtm.dll that has
// a stand-in modemlink.dll beside it, hosted by atl.dll against a recording
// DTM: the merged list with its id texts, the selection from parameter 1016,
// the usable rule on the buttons, Init Device, the lock, and Use Selected
// writing 1016 between the update bracket.
#include <windows.h>
#include <commctrl.h>
#include <ole2.h>

#include <gtest/gtest.h>

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "activex/AtlHost.h"
#include "com/Bstr.h"
#include "com/ComPtr.h"
#include "com/Variant.h"
#include "hosted_page.h"
#include "page_look.h"
#include "page_shots.h"
#include "qxFdtInterfaces.h"
#include "qxFdtParameterHandler.h"
#include "recording_dtm.h"
#include "scanpanel_support.h"
#include "viDUDU_DEZAZOR.h"

using pagehost::I4;
using scantest::PumpUntil;
using scantest::RecordingDtm;

namespace {

#pragma pack(push, 1)
struct Entry {
    uint8_t kind;
    uint32_t id;
    uint8_t present;
    uint8_t inUse;
};
#pragma pack(pop)

using ScriptFn = void(__cdecl*)(const Entry*, unsigned, const Entry*, unsigned);
using JournalFn = unsigned(__cdecl*)(char*, unsigned);

std::wstring Folder() {
    wchar_t path[MAX_PATH] = {};
    GetModuleFileNameW(nullptr, path, MAX_PATH);
    std::wstring folder(path);
    folder.resize(folder.find_last_of(L'\\'));
    return folder + L"\\driverpage\\";
}

// Attached: a USB modem, a USB Drimvale held by another process, a stick not
// present. Configured: the USB modem again, a USB Drimvale, an empty slot,
// a network gateway behind it.
const Entry kAttached[] = {{1, 0x2A, 1, 0}, {7, 0x80010002, 1, 1}, {4, 0x01000203, 0, 0}};
const Entry kConfigured[] = {{1, 0x2A, 2, 0}, {7, 0x01000203, 2, 0}, {0, 0, 0, 0}, {6, 0x43, 2, 0}};

class DriverConfig : public ::testing::Test {
protected:
    static void SetUpTestSuite() {
        ASSERT_TRUE(SUCCEEDED(OleInitialize(nullptr)));
        ASSERT_TRUE(ax::EnsureAtlHosting());
        module_ = LoadLibraryW((Folder() + L"modemdtm.dll").c_str());
        ASSERT_NE(module_, nullptr);
        // Held for the suite: the page's binding then shares the scripted tables.
        standin_ = LoadLibraryW((Folder() + L"modemlink.dll").c_str());
        ASSERT_NE(standin_, nullptr);
    }
    static void TearDownTestSuite() {
        FreeLibrary(standin_);
        OleUninitialize();
    }

    void SetUp() override {
        // The library the page binds: the stand-in beside the module copy.
        script_ = reinterpret_cast<ScriptFn>(reinterpret_cast<void*>(GetProcAddress(standin_, "standin_Script")));
        journal_ = reinterpret_cast<JournalFn>(reinterpret_cast<void*>(GetProcAddress(standin_, "standin_Journal")));
        ASSERT_TRUE(script_ && journal_);
        script_(kAttached, 3, kConfigured, 4);

        using GetClassObject = HRESULT(WINAPI*)(REFCLSID, REFIID, void**);
        auto get = reinterpret_cast<GetClassObject>(reinterpret_cast<void*>(GetProcAddress(module_, "DllGetClassObject")));
        ASSERT_NE(get, nullptr);
        com::ComPtr<IClassFactory> factory;
        ASSERT_EQ(get(CLSID_DriverConfigCtrl, IID_IClassFactory, factory.OutVoid()), S_OK);
        // The copy's class serves atl.dll's host in this apartment.
        ASSERT_EQ(CoRegisterClassObject(CLSID_DriverConfigCtrl, factory.get(), CLSCTX_INPROC_SERVER,
                                        REGCLS_MULTIPLEUSE, &cookie_),
                  S_OK);
        // The frame's room grows with the screen's DPI.
        HDC screen = GetDC(nullptr);
        const int dpi = GetDeviceCaps(screen, LOGPIXELSX);
        ReleaseDC(nullptr, screen);
        host_ = std::make_unique<scantest::HostedControl>(L"{EE769A36-B68D-47B5-BD39-1936318EF772}",
                                                          MulDiv(620, dpi, 96), MulDiv(380, dpi, 96));
        ASSERT_NE(host_->control(), nullptr);
        control_ = com::ComPtr<IUnknown>();
        control_.QueryFrom(host_->control(), IID_IUnknown);
        com::ComPtr<IOleWindow> window;
        ASSERT_EQ(window.QueryFrom(control_.get()), S_OK);
        ASSERT_EQ(window->GetWindow(&page_), S_OK);
        ASSERT_EQ(ax4_.QueryFrom(control_.get()), S_OK);
    }
    void TearDown() override {
        if (initialised_) {
            VARIANT_BOOL released = VARIANT_FALSE;
            EXPECT_EQ(control()->PrepareToRelease(&released), S_OK);
        }
        ax4_ = com::ComPtr<IqxFdtActiveX4>();
        control_ = com::ComPtr<IUnknown>();
        host_.reset();
        if (cookie_) CoRevokeClassObject(cookie_);
    }

    com::ComPtr<IDtmActiveXControl> control() const {
        com::ComPtr<IDtmActiveXControl> c;
        c.QueryFrom(control_.get());
        return c;
    }
    void Init(uint32_t configured) {
        com::Variant value;
        value.vt = VT_UI4;
        value.ulVal = configured;
        dtm_.values[1016] = value;
        VARIANT_BOOL ok = VARIANT_FALSE;
        ASSERT_EQ(control()->Init(com::Bstr(L"drv-1"), com::Bstr(std::wstring_view(scantest::FunctionCall(6))),
                                  dtm_.AsDtm(), &ok),
                  S_OK);
        ASSERT_EQ(ok, VARIANT_TRUE);
        initialised_ = true;
    }
    void Unlock() {
        ax4_->SetProperty(I4(9988), I4(0));
        ax4_->OnDtmStateChanged(8);
    }
    HWND List() const { return GetDlgItem(page_, 6011); }
    std::vector<std::wstring> Rows() const {
        std::vector<std::wstring> rows;
        for (int r = 0; r < ListView_GetItemCount(List()); ++r) {
            std::wstring row;
            for (int c = 0; c < 3; ++c) {
                wchar_t text[64] = {};
                ListView_GetItemText(List(), r, c, text, 64);
                row += (c ? L"|" : L"") + std::wstring(text);
            }
            rows.push_back(row);
        }
        return rows;
    }
    int SelectedRow() const { return ListView_GetNextItem(List(), -1, LVNI_SELECTED); }
    void ClickRow(int row) {
        ListView_SetItemState(List(), -1, 0, LVIS_SELECTED);
        ListView_SetItemState(List(), row, LVIS_SELECTED, LVIS_SELECTED);
        NMITEMACTIVATE click{};
        click.hdr.hwndFrom = List();
        click.hdr.idFrom = 6011;
        click.hdr.code = NM_CLICK;
        click.iItem = row;
        SendMessageW(page_, WM_NOTIFY, 6011, reinterpret_cast<LPARAM>(&click));
    }
    bool Enabled(int id) const { return IsWindowEnabled(GetDlgItem(page_, id)) != FALSE; }
    std::string Journal() const {
        char text[512] = {};
        journal_(text, sizeof text);
        return text;
    }

    static inline HMODULE module_ = nullptr;
    static inline HMODULE standin_ = nullptr;
    ScriptFn script_ = nullptr;
    JournalFn journal_ = nullptr;
    RecordingDtm dtm_;
    com::ComPtr<IUnknown> control_;
    com::ComPtr<IqxFdtActiveX4> ax4_;
    std::unique_ptr<scantest::HostedControl> host_;
    HWND page_ = nullptr;
    DWORD cookie_ = 0;
    bool initialised_ = false;
};

TEST_F(DriverConfig, ListsAttachedThenConfiguredModemsOnceWithTheirIdTexts) {
    Init(0x2A);
    const std::vector<std::wstring> expected = {L"002A|USB|no", L"8001-0002|Drimvale USB|yes",
                                                L"01-000203|Drimvale USB|no", L"0043|qxNet Kelo|no"};
    EXPECT_EQ(Rows(), expected);
    EXPECT_EQ(SelectedRow(), 0) << "the modem of parameter 1016 is selected";
    EXPECT_EQ(dtm_.Count(L"status 6 0"), 1);
    wchar_t title[32] = {};
    LVCOLUMNW column{};
    column.mask = LVCF_TEXT;
    column.pszText = title;
    column.cchTextMax = 32;
    ASSERT_TRUE(ListView_GetColumn(List(), 2, &column));
    EXPECT_STREQ(title, L"In Use");
}

TEST_F(DriverConfig, OnlyAUsableModemCanBeTriedOrUsed) {
    Init(0x80010002);  // held by another process
    Unlock();
    EXPECT_EQ(SelectedRow(), 1);
    EXPECT_FALSE(Enabled(6026));
    EXPECT_FALSE(Enabled(6010));
    EXPECT_TRUE(Enabled(6024));

    ClickRow(0);
    EXPECT_TRUE(Enabled(6026));
    EXPECT_TRUE(Enabled(6010));
    ClickRow(3);  // configured only, present "not determinable"
    EXPECT_TRUE(Enabled(6010));
}

TEST_F(DriverConfig, InitDeviceOpensTheSelectedModemAndAnotherClickClosesIt) {
    Init(0x2A);
    Unlock();
    SendMessageW(GetDlgItem(page_, 6026), BM_CLICK, 0, 0);
    EXPECT_EQ(Journal(), "open qxVKT USB: 002A;");
    EXPECT_EQ(IsDlgButtonChecked(page_, 6026), BST_CHECKED);
    SendMessageW(GetDlgItem(page_, 6026), BM_CLICK, 0, 0);
    EXPECT_EQ(Journal(), "open qxVKT USB: 002A;close 7;");
    EXPECT_EQ(IsDlgButtonChecked(page_, 6026), BST_UNCHECKED);

    // A modem left open is closed by a click on another row.
    SendMessageW(GetDlgItem(page_, 6026), BM_CLICK, 0, 0);
    ClickRow(2);
    EXPECT_EQ(Journal(), "open qxVKT USB: 002A;close 7;open qxVKT USB: 002A;close 7;");
}

TEST_F(DriverConfig, OnlineLocksTheButtonsAndShowsTheNotice) {
    Init(0x2A);
    Unlock();
    EXPECT_TRUE(Enabled(6010));
    ax4_->OnDtmStateChanged(12);
    for (int id : {6024, 6026, 6010}) EXPECT_FALSE(Enabled(id)) << id;
    wchar_t text[128] = {};
    GetDlgItemTextW(page_, 6030, text, 128);
    EXPECT_STREQ(text, L"The settings can only be changed when the DTM is offline.");
    EXPECT_TRUE(IsWindowVisible(GetDlgItem(page_, 6030)));
}

// Offline and unlocked, the buttons still follow the base's editable flag.
TEST_F(DriverConfig, WithoutTheEditableFlagTheButtonsStayLocked) {
    Init(0x2A);
    Unlock();
    ASSERT_TRUE(Enabled(6010));
    ASSERT_EQ(ax4_->UpdateEditMode(FALSE), S_OK);
    ax4_->OnDtmStateChanged(8);
    for (int id : {6024, 6026, 6010}) EXPECT_FALSE(Enabled(id)) << id;
    EXPECT_TRUE(IsWindowVisible(GetDlgItem(page_, 6030)));
}

TEST_F(DriverConfig, UseSelectedWritesTheIdBetweenTheBracketAndAsksToClose) {
    Init(0x80010002);
    Unlock();
    ClickRow(2);
    // Opened, closed again by Use Selected.
    SendMessageW(GetDlgItem(page_, 6026), BM_CLICK, 0, 0);
    dtm_.calls.clear();
    SendMessageW(GetDlgItem(page_, 6010), BM_CLICK, 0, 0);
    ASSERT_TRUE(PumpUntil([&] { return dtm_.Count(L"close ") == 1; }));
    const std::vector<std::wstring> expected = {L"event 52 vt2 -1", L"set 1016 vt19 16777731", L"event 52 vt2 0",
                                                L"close drv-1"};
    EXPECT_EQ(dtm_.calls, expected);
    EXPECT_EQ(Journal(), "open the Kelo Stick: 01-000203;close 7;") << "the attached record comes first";
}

// A network gateway is listed, but the channel cannot open it: Use Selected
// tells the user so, stores nothing and keeps the page and its list.
TEST_F(DriverConfig, AGatewayIsRefusedAtUseSelectedAndNothingIsStored) {
    Init(0x80010002);
    Unlock();
    const auto rows = Rows();
    ClickRow(3);
    ASSERT_TRUE(Enabled(6010));
    dtm_.calls.clear();
    SendMessageW(GetDlgItem(page_, 6010), BM_CLICK, 0, 0);
    ASSERT_EQ(dtm_.calls.size(), 1u);
    EXPECT_EQ(dtm_.calls[0].rfind(L"ask This modem cannot serve the DTM.", 0), 0u) << dtm_.calls[0];
    EXPECT_EQ(dtm_.Count(L"set 1016"), 0);
    EXPECT_EQ(dtm_.Count(L"close "), 0);
    EXPECT_EQ(Rows(), rows);
    EXPECT_TRUE(IsWindow(page_));
}

// The shipped translation file through a DTM of the same module: after a
// change to German the page's buttons and columns read German; in both
// languages every label and button holds its whole text, a button's enabled
// and disabled (German screenshots under Xvfb, offline and online).
TEST_F(DriverConfig, ShippedTranslationGivesGermanTextsThatFitWithScreenshots) {
    // The file ships in the translation folder beside the built module.
    std::wstring folder = Folder();
    folder.resize(folder.size() - std::wstring(L"driverpage\\").size());
    folder += L"translation\\";
    const wchar_t* const key = L"Software\\Morvane Technologies\\viDUDU DezaZOR V2";
    ASSERT_EQ(RegSetKeyValueW(HKEY_LOCAL_MACHINE, key, L"TranslationPath", REG_SZ, folder.c_str(),
                              static_cast<DWORD>((folder.size() + 1) * sizeof(wchar_t))),
              ERROR_SUCCESS);
    using GetClassObject = HRESULT(WINAPI*)(REFCLSID, REFIID, void**);
    auto get = reinterpret_cast<GetClassObject>(reinterpret_cast<void*>(GetProcAddress(module_, "DllGetClassObject")));
    com::ComPtr<IClassFactory> factory;
    ASSERT_EQ(get(CLSID_HART_DezaZOR, IID_IClassFactory, factory.OutVoid()), S_OK);
    com::ComPtr<IUnknown> dtm;
    ASSERT_EQ(factory->CreateInstance(nullptr, IID_IUnknown, dtm.OutVoid()), S_OK);
    RegDeleteTreeW(HKEY_LOCAL_MACHINE, key);
    RegDeleteKeyW(HKEY_LOCAL_MACHINE, key);
    dtm_.translation = dtm.get();
    Init(0x2A);
    Unlock();
    auto text = [&](int id) {
        wchar_t buffer[128] = {};
        GetDlgItemTextW(page_, id, buffer, 128);
        return std::wstring(buffer);
    };
    EXPECT_EQ(text(6024), L"Refresh List");
    const int items[] = {6030, 6057, 6058, 6024, 6026, 6010, 6028, 6063};
    auto expectFits = [&] {
        for (int id : items) {
            std::wstring shown;
            EXPECT_TRUE(pagehost::TextFits(GetDlgItem(page_, id), &shown)) << id << " " << shown;
        }
        // Enabled and disabled, each button's label drawn whole.
        EXPECT_EQ(pagehost::ButtonsCut(page_, {6024, 6010, 6028, 6063}), L"");
    };
    expectFits();
    // The frame's language change: the DTM takes German and tells its pages.
    ASSERT_NO_FATAL_FAILURE(pagehost::SwitchToGerman(dtm.get(), ax4_.get()));
    EXPECT_EQ(text(6024), L"Liste aktualisieren");
    EXPECT_EQ(text(6010), L"Gewähltes Gerät verwenden");
    EXPECT_EQ(text(6057), L"Treiberkonfiguration");
    wchar_t title[64] = {};
    LVCOLUMNW column{};
    column.mask = LVCF_TEXT;
    column.pszText = title;
    column.cchTextMax = 64;
    ASSERT_TRUE(ListView_GetColumn(List(), 2, &column));
    EXPECT_STREQ(title, L"Belegt");
    EXPECT_EQ(Rows()[0], L"002A|USB|nein");
    expectFits();
    wchar_t display[64] = {};
    if (GetEnvironmentVariableW(L"DISPLAY", display, 64) != 0) {
        EXPECT_TRUE(pagehost::PageShot(page_, L"modemdtm_page_shots", L"driver_config_german.png",
                                       L"Driver configuration (German)"));
        // Online: the buttons disabled.
        ax4_->OnDtmStateChanged(12);
        EXPECT_TRUE(pagehost::PageShot(page_, L"modemdtm_page_shots", L"driver_config_german_online.png",
                                       L"Driver configuration (German, online)"));
    }
    dtm_.translation = nullptr;
}

// The online notice carries the package's small mark, as on the other pages.
TEST_F(DriverConfig, TheNoticeShowsTheModulesSmallMark) {
    Init(0x2A);
    ax4_->OnDtmStateChanged(12);
    EXPECT_TRUE(IsWindowVisible(GetDlgItem(page_, 6029)));
    EXPECT_TRUE(pagehost::ShowsSmallIcon(page_, 6029, module_, 211));
}

// In a small frame the page keeps its minimum layout behind scroll bars (its
// buttons can be scrolled into view); the columns follow the screen's DPI.
TEST_F(DriverConfig, InASmallFrameItScrollsToEveryItemWithScreenshots) {
    Init(0x2A);
    Unlock();
    HDC screen = GetDC(nullptr);
    const int dpi = GetDeviceCaps(screen, LOGPIXELSX);
    ReleaseDC(nullptr, screen);
    const int widths[] = {80, 120, 60};
    for (int i = 0; i < 3; ++i) EXPECT_GE(ListView_GetColumnWidth(List(), i), MulDiv(widths[i], dpi, 96)) << i;
    // A larger frame: the list grows and the buttons follow the right edge.
    pagehost::SizeHost(page_, MulDiv(620, dpi, 96), MulDiv(380, dpi, 96));
    RECT client{};
    GetClientRect(page_, &client);
    EXPECT_TRUE(pagehost::InView(page_, 6063));
    RECT help{};
    GetWindowRect(GetDlgItem(page_, 6063), &help);
    MapWindowPoints(nullptr, page_, reinterpret_cast<POINT*>(&help), 2);
    RECT margin{0, 0, 5, 0};
    MapDialogRect(page_, &margin);
    EXPECT_LE(client.right - help.right, margin.right + 1) << "Help sits at the right edge";
    pagehost::SizeHost(page_, 300, 200);
    EXPECT_TRUE(GetWindowLongW(page_, GWL_STYLE) & WS_VSCROLL);
    EXPECT_TRUE(GetWindowLongW(page_, GWL_STYLE) & WS_HSCROLL);
    EXPECT_TRUE(pagehost::AsWideAs(page_, 6011, 179));
    wchar_t display[64] = {};
    const bool shots = GetEnvironmentVariableW(L"DISPLAY", display, 64) != 0;
    if (shots) {
        EXPECT_TRUE(pagehost::PageShot(page_, L"modemdtm_page_shots", L"driver_config_small_top.png",
                                       L"Driver configuration in 300 x 200"));
    }
    pagehost::ScrollPage(page_, true);
    for (int id : {6063, 6028, 6026}) EXPECT_TRUE(pagehost::InView(page_, id)) << id;
    if (shots) {
        EXPECT_TRUE(pagehost::PageShot(page_, L"modemdtm_page_shots", L"driver_config_small_end.png",
                                       L"Driver configuration in 300 x 200 (scrolled)"));
    }
}

// A frame calls Init before the window exists: the list fills when the window
// appears, with the modem of parameter 1016 selected.
TEST_F(DriverConfig, InitBeforeTheWindowFillsTheListWhenItAppears) {
    ASSERT_TRUE(host_->CloseWindow());
    Init(0x80010002);
    ASSERT_TRUE(host_->ActivateAgain());
    page_ = host_->page();
    const std::vector<std::wstring> expected = {L"002A|USB|no", L"8001-0002|Drimvale USB|yes",
                                                L"01-000203|Drimvale USB|no", L"0043|qxNet Kelo|no"};
    EXPECT_EQ(Rows(), expected);
    EXPECT_EQ(SelectedRow(), 1) << "the modem of parameter 1016";
}

// The page's main states under Xvfb (skipped headless): offline with the
// configured modem selected and tried, and online, locked with its notice.
TEST_F(DriverConfig, Screenshots) {
    PAGE_SHOTS_NEED_DISPLAY();
    Init(0x2A);
    Unlock();
    SendMessageW(GetDlgItem(page_, 6026), BM_CLICK, 0, 0);
    EXPECT_TRUE(pagehost::PageShot(page_, L"modemdtm_page_shots", L"driver_config_offline.png",
                                   L"Driver configuration (offline)"));
    SendMessageW(GetDlgItem(page_, 6026), BM_CLICK, 0, 0);
    ax4_->OnDtmStateChanged(12);
    EXPECT_TRUE(pagehost::PageShot(page_, L"modemdtm_page_shots", L"driver_config_online.png",
                                   L"Driver configuration (online)"));
}

}  // namespace
