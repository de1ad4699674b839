// The device list page hosted by atl.dll against a recording DTM and a
// channel double: registration, the merged list, the scan buttons and the
// parameters that rebuild the list, Set Address, Close and release.
#include <windows.h>
#include <commctrl.h>
#include <ole2.h>

#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

#include "com/Bstr.h"
#include "com/ComPtr.h"
#include "com/Variant.h"
#include "device_list_doubles.h"
#include "hosted_page.h"
#include "page_look.h"
#include "page_shots.h"
#include "qxFdtInterfaces.h"
#include "scanpanel_support.h"
#include "translating_dtm.h"

using listtest::Child;
using listtest::Device;
using listtest::FakeChannel;
using listtest::ListDtm;
using pagehost::Bool;
using pagehost::I4;
using scantest::PumpUntil;

namespace {

constexpr wchar_t kProgId[] = L"qxFDT.viDuduDiviDEDu2_DeviceListCtrl";
// Dialog item ids of the list and the buttons, as Item, Enabled and Click take them.
constexpr int kList = 6011, kUpdate = 6012, kStop = 6015, kSetAddress = 5026, kClose = 6028;

// Reads the default value of a key under HKEY_CLASSES_ROOT. A missing key, or a text too long for
// the buffer, gives an empty string, so the caller's comparison fails and shows what was expected.
std::wstring RegText(const std::wstring& key) {
    wchar_t text[256] = {};
    LONG size = sizeof text;
    if (RegQueryValueW(HKEY_CLASSES_ROOT, key.c_str(), text, &size) != ERROR_SUCCESS) return L"";
    return text;
}

// Fixture that runs the page against two doubles: dtm_ records what the page asks of the DTM, and
// channel_ supplies devices and children and records its own calls. Tests change the doubles
// before Open to shape the first list, or afterwards to see what a rebuild picks up.
class DeviceList : public pagehost::OlePageTest {
protected:
    void SetUp() override {
        // The data covers the kinds of row: a device alone at 0, a device with a DTM at 3, a
        // device in use at 5 and a DTM without a device at 9. Three devices and two DTMs thus
        // merge into four rows.
        channel_.devices = {{0, false, L"DEV0", L"Maker A", L"Type A", 0x000001, 1, 2},
                            {3, false, L"DEV3", L"Maker B", L"Type B", 0x0A0B0C, 5, 9},
                            {5, true, L"BUSY5", L"Maker C", L"Type C", 0x000005, 1, 1}};
        channel_.children = {{L"sys3", L"Dtm at 3", 3}, {L"sys9", L"Dtm at 9", 9}};
        dtm_.channel = &channel_;
    }
    // Hosts the page and inits it; the answer of Init.
    // initFirst: the frame's order, Init before the window exists.
    VARIANT_BOOL Open(bool initFirst = false) {
        VARIANT_BOOL ok = VARIANT_FALSE;
        if (initFirst) {
            if (FAILED(OpenPageInitFirst(kProgId, 760, 400, L"list-1", 2, dtm_.AsDtm(), &ok))) return VARIANT_FALSE;
        } else {
            // A failure to host gives the same answer as a refusal by Init, so tests that need the
            // page assert VARIANT_TRUE before they touch a control.
            if (!HostPage(kProgId, 760, 400)) return VARIANT_FALSE;
            InitPage(L"list-1", 2, dtm_.AsDtm(), &ok);
        }
        if (ok == VARIANT_TRUE) {
            // Property 9988 carries the lock; tests that lock the page set it to 1 later.
            activex_->SetProperty(I4(9988), I4(0));  // not locked
            // Announced after the lock, so that the buttons are worked out with both known. The
            // value comes from the double: a test that sets dtm_.state to 8 before Open starts
            // offline.
            activex_->OnDtmStateChanged(dtm_.state);
        }
        return ok;
    }
    int Rows() const { return ListView_GetItemCount(Item(kList)); }
    std::wstring Cell(int row, int column) const { return pagehost::ListCell(Item(kList), row, column); }
    // Asks for the image of one cell. A failed request leaves iImage at its initial 0, a number
    // that no test expects, so it cannot pass for a real image.
    int Image(int row, int column) const {
        LVITEMW item{};
        item.mask = LVIF_IMAGE;
        item.iItem = row;
        item.iSubItem = column;
        SendMessageW(Item(kList), LVM_GETITEMW, 0, reinterpret_cast<LPARAM>(&item));
        return item.iImage;
    }
    // Selects a row and tells the page as a click would.
    void Select(int row) {
        // Setting the state from code sends no NM_CLICK, so the notification follows by hand. The
        // selection comes first, because the page must find the row selected when it handles the
        // click.
        ListView_SetItemState(Item(kList), row, LVIS_SELECTED | LVIS_FOCUSED, LVIS_SELECTED | LVIS_FOCUSED);
        NMHDR header{Item(kList), static_cast<UINT_PTR>(kList), static_cast<UINT>(NM_CLICK)};
        SendMessageW(host_->page(), WM_NOTIFY, kList, reinterpret_cast<LPARAM>(&header));
    }
    // Gives -1 when no row has the text. The list view reads item -1 in a state change as all
    // items, so check the result before passing it to Select if the row may be absent.
    int RowWithTag(int column, const std::wstring& tag) const {
        for (int r = 0; r < Rows(); ++r)
            if (Cell(r, column) == tag) return r;
        return -1;
    }

    // Declared before dtm_, which points to it, so that it is destroyed after it.
    FakeChannel channel_;
    ListDtm dtm_;
};

TEST(DeviceListRegistration, ProgIdsAndClass) {
    // The versioned ProgID leads to the class id, and the version-independent one names its
    // current version through CurVer. The control has to be registered before this test runs,
    // since it reads the real registry.
    EXPECT_EQ(RegText(L"qxFDT.viDuduDiviDEDu2_DeviceListCtrl.1\\CLSID"), L"{4AA900DD-9EA9-452A-96EA-3134D9AE17F5}");
    EXPECT_EQ(RegText(L"qxFDT.viDuduDiviDEDu2_DeviceListCtrl\\CurVer"), L"qxFDT.viDuduDiviDEDu2_DeviceListCtrl.1");
    EXPECT_EQ(RegText(L"CLSID\\{4AA900DD-9EA9-452A-96EA-3134D9AE17F5}"), L"Device List");
    EXPECT_EQ(RegText(L"CLSID\\{4AA900DD-9EA9-452A-96EA-3134D9AE17F5}\\MiscStatus\\1"), L"131473");
    EXPECT_EQ(RegText(L"CLSID\\{4AA900DD-9EA9-452A-96EA-3134D9AE17F5}\\Version"), L"1.0");
}

TEST_F(DeviceList, AttachListsDevicesAndChildDtmsMerged) {
    ASSERT_EQ(Open(), VARIANT_TRUE);
    // The child list is rebuilt once, at the connection.
    EXPECT_EQ(channel_.Count(L"update children"), 1);
    ASSERT_EQ(Rows(), 4);
    // Rows in item-id order: the devices, then the DTM without a device.
    const std::vector<std::vector<std::wstring>> expected = {
        {L"00", L"", L"", L"no", L"DEV0", L"", L"Maker A", L"Type A", L"000001", L"1", L"2"},
        {L"03", L"", L"HART_Channel", L"no", L"DEV3", L"Dtm at 3", L"Maker B", L"Type B", L"0A0B0C", L"5", L"9"},
        {L"05", L"", L"", L"yes", L"BUSY5", L"", L"Maker C", L"Type C", L"000005", L"1", L"1"},
        {L"09", L"", L"HART_Channel", L"no", L"", L"Dtm at 9", L"", L"", L"000000", L"0", L"0"},
    };
    for (int r = 0; r < 4; ++r)
        for (int c = 0; c < 11; ++c) EXPECT_EQ(Cell(r, c), expected[r][c]) << r << "," << c;
    // The image follows the kind of row: 1 for a device alone, 2 for a device with its DTM, 3 for
    // a DTM alone. The busy device at 5 looks like a free one here; its state is told by the
    // in-use column.
    const int images[] = {1, 2, 1, 3};
    for (int r = 0; r < 4; ++r) EXPECT_EQ(Image(r, 1), images[r]) << r;
    // Column titles.
    HWND header = ListView_GetHeader(Item(kList));
    EXPECT_EQ(Header_GetItemCount(header), 11);
    wchar_t title[64] = {};
    LVCOLUMNW column{};
    column.mask = LVCF_TEXT;
    column.pszText = title;
    column.cchTextMax = 64;
    // Column 4 is the one in which the tests below look up devices with RowWithTag.
    SendMessageW(Item(kList), LVM_GETCOLUMNW, 4, reinterpret_cast<LPARAM>(&column));
    EXPECT_STREQ(title, L"Hart Tag");
    // Masked to the four styles the page needs, so further extended styles do not fail the test.
    EXPECT_EQ(ListView_GetExtendedListViewStyle(Item(kList)) &
                  (LVS_EX_GRIDLINES | LVS_EX_SUBITEMIMAGES | LVS_EX_FULLROWSELECT | LVS_EX_HEADERDRAGDROP),
              static_cast<DWORD>(LVS_EX_GRIDLINES | LVS_EX_SUBITEMIMAGES | LVS_EX_FULLROWSELECT |
                                 LVS_EX_HEADERDRAGDROP));
}

TEST_F(DeviceList, InitBeforeTheWindowFillsColumnsAndRowsWhenItAppears) {
    ASSERT_EQ(Open(true), VARIANT_TRUE);
    // The late window must not cause a second rebuild of the child list: the count is the same as
    // in the other order.
    EXPECT_EQ(channel_.Count(L"update children"), 1);
    ASSERT_EQ(Rows(), 4);
    EXPECT_EQ(Cell(1, 4), L"DEV3");
    EXPECT_EQ(Cell(3, 5), L"Dtm at 9");
    EXPECT_EQ(Header_GetItemCount(ListView_GetHeader(Item(kList))), 11);
}

TEST_F(DeviceList, DevicesAndDtmsTheChannelCannotDescribeAreLeftOut) {
    // These numbers are positions in the double's lists, not addresses: device 1 is the one at 3
    // and child 1 the one at 9. Left are the devices at 0 and 5 and the DTM at 3, hence three
    // rows.
    channel_.failingDevices = {1};
    channel_.failingChildren = {1};
    ASSERT_EQ(Open(), VARIANT_TRUE);
    ASSERT_EQ(Rows(), 3);
    EXPECT_EQ(Cell(0, 4), L"DEV0");
    EXPECT_EQ(Cell(1, 4), L"BUSY5");
    // The DTM at 3 found no device there: a row of its own.
    EXPECT_EQ(Cell(2, 5), L"Dtm at 3");
    EXPECT_EQ(Image(2, 1), 3);
}

TEST_F(DeviceList, AFailingChannelNameLeavesTheDtmsOut) {
    channel_.nameFails = true;
    ASSERT_EQ(Open(), VARIANT_TRUE);
    EXPECT_EQ(Rows(), 3);
    // The channel's name is needed for the DTM rows, so once it fails the children are not even
    // asked for.
    EXPECT_EQ(channel_.Count(L"children"), 0);
}

TEST_F(DeviceList, WithoutAChannelThePageIsRefused) {
    // Init's refusal also ends Open early: the page gets neither the lock property nor a state.
    dtm_.channel = nullptr;
    EXPECT_EQ(Open(), VARIANT_FALSE);
    EXPECT_TRUE(channel_.calls.empty());
}

TEST_F(DeviceList, UpdateListEmptiesAtOnceAndTheEndOfTheScanFillsAgain) {
    ASSERT_EQ(Open(), VARIANT_TRUE);
    EXPECT_TRUE(Enabled(kUpdate));
    EXPECT_FALSE(Enabled(kStop));
    // The click alone empties the list and swaps the two scan buttons; the channel has not
    // reported anything yet.
    host_->Click(kUpdate);
    EXPECT_EQ(channel_.Count(L"start"), 1);
    EXPECT_EQ(Rows(), 0);
    EXPECT_FALSE(Enabled(kUpdate));
    EXPECT_TRUE(Enabled(kStop));
    // The rows are gone, so there is none left whose address could be set.
    EXPECT_FALSE(Enabled(kSetAddress));
    // The channel reports the scan running, then its end with a new device.
    ASSERT_EQ(activex_->WriteParameterDisplayByID(1005, Bool(true)), S_OK);
    EXPECT_EQ(Rows(), 0);
    EXPECT_TRUE(Enabled(kStop));
    // Added during the scan, so the device can get into the list only through the rebuild at its
    // end.
    channel_.devices.push_back({7, false, L"NEW7", L"M", L"T", 7, 1, 1});
    const int updates = channel_.Count(L"update children");
    ASSERT_EQ(activex_->WriteParameterDisplayByID(1005, Bool(false)), S_OK);
    // Four devices, of which the one at 3 shares its row with its DTM, and the DTM at 9 make five
    // rows.
    EXPECT_EQ(Rows(), 5);
    EXPECT_GE(RowWithTag(4, L"NEW7"), 0);
    EXPECT_TRUE(Enabled(kUpdate));
    EXPECT_FALSE(Enabled(kStop));
    EXPECT_EQ(channel_.Count(L"update children"), updates) << "no child-list update after a scan";
    // Stop Scan while scanning.
    host_->Click(kUpdate);
    host_->Click(kStop);
    EXPECT_EQ(channel_.Count(L"stop"), 1);
}

TEST_F(DeviceList, OfflineTheScanButtonsStayDisabled) {
    dtm_.state = 8;
    ASSERT_EQ(Open(), VARIANT_TRUE);
    EXPECT_FALSE(Enabled(kUpdate));
    EXPECT_FALSE(Enabled(kStop));
    // Online again.
    dtm_.state = 12;
    // The double's state is changed as well as announced, so the page gets 12 whether it uses the
    // argument or asks the DTM.
    activex_->OnDtmStateChanged(12);
    EXPECT_TRUE(Enabled(kUpdate));
    // Locked by the user level.
    activex_->SetProperty(I4(9988), I4(1));
    // The state is still 12; it is announced again so that the buttons are worked out with the new
    // lock.
    activex_->OnDtmStateChanged(12);
    EXPECT_FALSE(Enabled(kUpdate));
}

TEST_F(DeviceList, EveryChangeOfTheChildDtmCounterRebuildsTheList) {
    ASSERT_EQ(Open(), VARIANT_TRUE);
    // The counter's values as pages write them (the value plus one, VT_UI4), a
    // repeated value, and other types: each change rebuilds.
    const VARIANT values[] = {com::Variant(1ul), com::Variant(1ul), com::Variant(0ul), Bool(true), Bool(true), I4(-1)};
    int builds = channel_.Count(L"devices");
    for (const VARIANT& v : values) {
        // One more child before each write lets the rebuild show in the row count too, not just in
        // the calls. No device answers at 40, so these children share no row.
        channel_.children.push_back({L"sysN" + std::to_wstring(builds), L"N", 40});
        ASSERT_EQ(activex_->WriteParameterDisplayByID(1010, v), S_OK);
        EXPECT_EQ(channel_.Count(L"devices"), builds + 1);
        // Three devices plus a row for each child, less the one at 3 that joins its device. After
        // the first write there are three children, so 3 + 3 - 1 = 5 rows.
        EXPECT_EQ(Rows(), static_cast<int>(3 + channel_.children.size() - 1));
        builds = channel_.Count(L"devices");
    }
    // A new scan time rebuilds too.
    ASSERT_EQ(activex_->WriteParameterDisplayByID(1004, com::Variant(46000.5)), S_OK);
    EXPECT_EQ(channel_.Count(L"devices"), builds + 1);
}

TEST_F(DeviceList, SetAddressWritesAndOpensByRowKind) {
    struct Case {
        const wchar_t* tag;  // HART tag or DTM tag of the row
        int column;
        long state;
        // The complete record of the click, in order. The parameters have to be written before the
        // other page is opened, or it would start without them.
        std::vector<std::wstring> calls;
    };
    // A set entry holds the parameter id, the variant type and the value: 1006 gets the address as
    // VT_UI1 (17), 1007 the system tag as VT_BSTR (8). The number after open is the function that
    // PlanSetAddress chose, so DEV3 in state 12 gives address 3, tag sys3 and function 10.
    const Case cases[] = {
        {L"DEV0", 4, 12, {L"set 1006 vt17 0", L"open 12"}},
        {L"DEV3", 4, 12, {L"set 1006 vt17 3", L"set 1007 vt8 sys3", L"open 10"}},
        {L"Dtm at 9", 5, 12, {L"set 1007 vt8 sys9", L"open 11"}},
    };
    ASSERT_EQ(Open(), VARIANT_TRUE);
    for (const Case& c : cases) {
        const int row = RowWithTag(c.column, c.tag);
        ASSERT_GE(row, 0) << c.tag;
        Select(row);
        EXPECT_TRUE(Enabled(kSetAddress)) << c.tag;
        // Cleared after the selection, so that the comparison sees the calls of the click alone.
        dtm_.calls.clear();
        host_->Click(kSetAddress);
        EXPECT_EQ(dtm_.calls, c.calls) << c.tag;
    }
    // Offline a device with DTM opens the DTM's address page only.
    dtm_.state = 8;
    Select(RowWithTag(4, L"DEV3"));
    dtm_.calls.clear();
    host_->Click(kSetAddress);
    EXPECT_EQ(dtm_.calls, (std::vector<std::wstring>{L"set 1007 vt8 sys3", L"open 11"}));
}

TEST_F(DeviceList, SetAddressStaysDisabledForAnInUseDeviceOrALockedPage) {
    ASSERT_EQ(Open(), VARIANT_TRUE);
    Select(RowWithTag(4, L"BUSY5"));
    EXPECT_FALSE(Enabled(kSetAddress));
    Select(RowWithTag(4, L"DEV0"));
    EXPECT_TRUE(Enabled(kSetAddress));
    activex_->SetProperty(I4(9988), I4(1));
    // The row is selected already; the click is repeated so that the button is worked out again
    // under the lock.
    Select(RowWithTag(4, L"DEV0"));
    EXPECT_FALSE(Enabled(kSetAddress));
}

TEST_F(DeviceList, CloseStopsOnlyAScanThePageStarted) {
    ASSERT_EQ(Open(), VARIANT_TRUE);
    host_->Click(kClose);
    // The call reaches the DTM through the message loop, so the test pumps messages until it is
    // recorded.
    ASSERT_TRUE(PumpUntil([&] { return dtm_.Count(L"close ") == 1; }));
    // The page started no scan, so a stop here could end one that it does not own.
    EXPECT_EQ(channel_.Count(L"stop"), 0);
    // The page is still hosted after the first Close, so the second round uses the same one, now
    // with its own scan running.
    host_->Click(kUpdate);
    host_->Click(kClose);
    ASSERT_TRUE(PumpUntil([&] { return dtm_.Count(L"close ") == 2; }));
    EXPECT_EQ(channel_.Count(L"stop"), 1);
}

TEST_F(DeviceList, ReleaseTellsTheDtmThePageClosed) {
    ASSERT_EQ(Open(), VARIANT_TRUE);
    VARIANT_BOOL released = VARIANT_FALSE;
    EXPECT_EQ(page_->PrepareToRelease(&released), S_OK);
    EXPECT_EQ(released, VARIANT_TRUE);
    EXPECT_EQ(dtm_.Count(L"status 2 1"), 1);
    // The position matters as well as the count: after the word that the page closed, the DTM gets
    // no further call.
    EXPECT_EQ(dtm_.calls.back(), L"status 2 1");
}

TEST_F(DeviceList, LanguageChangeRetitlesAndRefreshesWithoutAChildListUpdate) {
    ASSERT_EQ(Open(), VARIANT_TRUE);
    const int builds = channel_.Count(L"devices");
    const int updates = channel_.Count(L"update children");
    // Property 9984 carries the language; 1031 is the Windows language id for German.
    ASSERT_TRUE(SUCCEEDED(activex_->SetProperty(I4(9984), I4(1031))));
    // More builds than before, not exactly one more: the number of refreshes is left open, while
    // the update of the child list is ruled out.
    EXPECT_GT(channel_.Count(L"devices"), builds);
    EXPECT_EQ(channel_.Count(L"update children"), updates);
    EXPECT_EQ(Rows(), 4);
    EXPECT_TRUE(Enabled(kUpdate));
}

TEST_F(DeviceList, EveryColumnTitleFitsItsColumn) {
    ASSERT_EQ(Open(), VARIANT_TRUE);
    HWND list = Item(kList);
    // The widths at 96 dpi; the tests' display has 96 dpi.
    const int widths[] = {55, 42, 60, 47, 69, 69, 75, 60, 57, 54, 53};
    for (int i = 0; i < 11; ++i) {
        wchar_t title[64] = {};
        LVCOLUMNW column{};
        column.mask = LVCF_TEXT;
        column.pszText = title;
        column.cchTextMax = 64;
        SendMessageW(list, LVM_GETCOLUMNW, static_cast<WPARAM>(i), reinterpret_cast<LPARAM>(&column));
        // The list measures the title in its own font, so the result compares directly with the
        // column's width in pixels.
        const int text = static_cast<int>(SendMessageW(list, LVM_GETSTRINGWIDTHW, 0, reinterpret_cast<LPARAM>(title)));
        const int width = ListView_GetColumnWidth(list, i);
        // ColumnWidth adds 16 pixels of margins at 96 dpi; asking for 12 here leaves a little room
        // and still catches a cut title.
        EXPECT_GE(width, text + 12) << "column " << i << " \"" << title << "\" is cut";
        EXPECT_GE(width, widths[i]) << i;
    }
}

// The filled list's columns hold their content: a column narrower than its
// longest text grows to it (the fallback names of an unknown manufacturer
// or device type, "code = 0x...", were cut); the others keep their width.
// Also at 144 DPI, with its screenshot.
TEST_F(DeviceList, ColumnsGrowToHoldTheirLongestTextWithScreenshots) {
    // Long texts in several columns at once: HART tag, maker and device type here, the DTM tag
    // through the child below. Both are at address 7 and merge, which makes five rows and not six.
    channel_.devices.push_back(
        {7, false, L"TAG7LONG", L"Morvane Technologies Measurement", L"code = 0xE1F2", 0xABCDEF, 255, 255});
    channel_.children.push_back({L"sys7", L"A child DTM with a long tag", 7});
    ASSERT_EQ(Open(), VARIANT_TRUE);
    HWND list = Item(kList);
    ASSERT_EQ(Rows(), 5);
    for (int c = 0; c < 11; ++c) {
        std::wstring longest;
        // The widest text over all rows, kept together with the text itself for the failure
        // message. The titles are covered by EveryColumnTitleFitsItsColumn.
        int need = 0;
        for (int r = 0; r < Rows(); ++r) {
            const std::wstring text = Cell(r, c);
            const int width =
                static_cast<int>(SendMessageW(list, LVM_GETSTRINGWIDTHW, 0, reinterpret_cast<LPARAM>(text.c_str())));
            if (width > need) {
                need = width;
                longest = text;
            }
        }
        EXPECT_GE(ListView_GetColumnWidth(list, c), need + 12) << "column " << c << " cuts \"" << longest << "\"";
    }
    wchar_t display[64] = {};
    // Screenshots are taken only when DISPLAY is set; the width checks above count either way.
    if (GetEnvironmentVariableW(L"DISPLAY", display, 64) != 0) {
        EXPECT_TRUE(pagehost::PageShot(host_->page(), L"modemdtm_page_shots", L"device_list_long_texts.png",
                                       L"Device list with long texts"));
    }
}

// Every button holds its whole label in English and German, enabled and
// disabled: its text fits its width, and a disabled label is drawn whole (its
// last letter used to lose its edge: "Stop Scar"). Screenshots of both
// languages.
TEST_F(DeviceList, EveryButtonShowsItsWholeLabelEnabledAndDisabledWithScreenshots) {
    // This ComPtr keeps the translation object alive for the whole test; dtm_ is handed the plain
    // pointer.
    com::ComPtr<IUnknown> translating = pagehost::TranslatingDtm();
    ASSERT_TRUE(translating);
    dtm_.translation = translating.get();
    ASSERT_EQ(Open(), VARIANT_TRUE);
    HWND page = host_->page();
    const auto buttons = {kUpdate, kStop, kSetAddress, kClose, 6063};
    // An empty answer means that no label is cut; otherwise the returned text appears in the
    // failure message.
    EXPECT_EQ(pagehost::ButtonsCut(page, buttons), L"");
    wchar_t display[64] = {};
    const bool shots = GetEnvironmentVariableW(L"DISPLAY", display, 64) != 0;
    if (shots) {
        EXPECT_TRUE(pagehost::PageShot(page, L"modemdtm_page_shots", L"device_list_buttons.png",
                                       L"Device list (buttons)"));
    }
    // A fatal failure inside a helper leaves just that helper. The macro ends this test as well,
    // so the labels are not measured in the wrong language.
    ASSERT_NO_FATAL_FAILURE(pagehost::SwitchToGerman(translating.get(), activex_.get()));
    // Shows that the language really changed; without it the English labels could be measured
    // twice unnoticed.
    EXPECT_EQ(ItemText(kUpdate), L"Liste aktualisieren");
    EXPECT_EQ(pagehost::ButtonsCut(page, buttons), L"");
    if (shots) {
        EXPECT_TRUE(pagehost::PageShot(page, L"modemdtm_page_shots", L"device_list_buttons_german.png",
                                       L"Device list, German (buttons)"));
    }
    // Taken back because dtm_ is a fixture member and outlives the local ComPtr.
    dtm_.translation = nullptr;
}

// In a frame of 600 x 330 the page keeps its minimum layout behind scroll
// bars: the whole list and every button can be scrolled into view.
TEST_F(DeviceList, InASmallFrameItScrollsToEveryItemWithScreenshots) {
    ASSERT_EQ(Open(), VARIANT_TRUE);
    HWND page = host_->page();
    pagehost::SizeHost(page, 600, 330);
    // The frame is too low for the page's minimum layout, so there must be a vertical bar instead
    // of controls squeezed together.
    EXPECT_TRUE(GetWindowLongW(page, GWL_STYLE) & WS_VSCROLL);
    EXPECT_TRUE(pagehost::AsWideAs(page, kList, 433)) << "the list keeps its columns' room";
    wchar_t display[64] = {};
    const bool shots = GetEnvironmentVariableW(L"DISPLAY", display, 64) != 0;
    if (shots) {
        EXPECT_TRUE(pagehost::PageShot(page, L"modemdtm_page_shots", L"device_list_small_top.png",
                                       L"Device list in 600 x 330"));
    }
    // Goes to the far end of the page, where its lower right items have to come into view.
    pagehost::ScrollPage(page, true);
    for (int id : {6063, kClose}) EXPECT_TRUE(pagehost::InView(page, id)) << id;
    RECT list{}, client{};
    GetWindowRect(Item(kList), &list);
    // GetWindowRect answers in screen coordinates; mapped to the page, the list's right edge can
    // be compared with the client area.
    MapWindowPoints(nullptr, page, reinterpret_cast<POINT*>(&list), 2);
    GetClientRect(page, &client);
    EXPECT_LE(list.right, client.right) << "the list's right edge can be reached";
    if (shots) {
        EXPECT_TRUE(pagehost::PageShot(page, L"modemdtm_page_shots", L"device_list_small_end.png",
                                       L"Device list in 600 x 330 (scrolled)"));
    }
    // The left buttons: the start of the horizontal bar, the end of the vertical one.
    SendMessageW(page, WM_HSCROLL, SB_TOP, 0);
    for (int id : {kUpdate, kStop}) EXPECT_TRUE(pagehost::InView(page, id)) << id;
}

TEST_F(DeviceList, AbsentHeaderAndFooterAreasArePaintedAsTheDialog) {
    ASSERT_EQ(Open(), VARIANT_TRUE);
    // No header or footer control is registered here; the dialog clips its
    // children, so their empty hosts paint their areas themselves.
    const COLORREF marker = RGB(255, 0, 255);
    for (int id : {5027, 5028}) {
        HWND host = Item(id);
        ASSERT_NE(host, nullptr) << id;
        RECT r{};
        GetClientRect(host, &r);
        // Without an area there would be no pixels to judge, so an empty host ends the test here.
        ASSERT_GT(r.right, 0);
        ASSERT_GT(r.bottom, 0);
        HDC screen = GetDC(nullptr);
        HDC dc = CreateCompatibleDC(screen);
        // Made from the screen DC, because a new memory DC holds a monochrome bitmap and would
        // give a bitmap without colours.
        HBITMAP bitmap = CreateCompatibleBitmap(screen, r.right, r.bottom);
        ReleaseDC(nullptr, screen);
        HGDIOBJ old = SelectObject(dc, bitmap);
        HBRUSH fill = CreateSolidBrush(marker);
        FillRect(dc, &r, fill);
        DeleteObject(fill);
        // The host paints background and client area straight into the bitmap, so the result does
        // not depend on what covers the window on the screen.
        SendMessageW(host, WM_PRINT, reinterpret_cast<WPARAM>(dc), PRF_ERASEBKGND | PRF_CLIENT);
        const COLORREF corner = GetPixel(dc, 1, 1), middle = GetPixel(dc, r.right / 2, r.bottom / 2);
        // A bitmap must not be deleted while selected into a DC, so the former object goes back
        // first.
        SelectObject(dc, old);
        DeleteObject(bitmap);
        DeleteDC(dc);
        EXPECT_EQ(corner, GetSysColor(COLOR_3DFACE)) << id;
        EXPECT_EQ(middle, GetSysColor(COLOR_3DFACE)) << id;
    }
}

}  // namespace
