// The device list page end to end, under Xvfb: the registered DTM goes
// online in the test frame through the real channel and modemlink.dll, whose
// stick modem's port is joined by a pty pair to the serial line simulator
// playing a loop of four devices. The page is hosted as a frame hosts it;
// Update List scans the loop and lists the devices with the names of the
// code-table component, registered for the test; an address change shows
// in the list; a frame scan in "openGUI" mode asks the user for the range in
// the real scan-range control and polls only that range. Screenshots of the
// list go to the program's device_list_shots folder.
#include <windows.h>
#include <commctrl.h>
#include <ole2.h>

#include <gtest/gtest.h>

#include <chrono>
#include <cstdio>
#include <functional>
#include <memory>
#include <set>
#include <string>
#include <vector>

#include "CommClient.h"
#include "FdtFrame.h"
#include "OnlineDtm.h"
#include "SerialLoop.h"
#include "com/Bstr.h"
#include "com/ComPtr.h"
#include "com/Variant.h"
#include "hosted_page.h"
#include "page_shots.h"
#include "../../../testsupport/registry_snapshot.h"
#include "table_fixture.h"
#include "qxFdtInterfaces.h"
#include "scanpanel_support.h"
#include "ui_driver.h"
#include "viDUDU_DEZAZOR.h"

using scantest::PumpUntil;

namespace {

const char kSimPort[] = "\\\\.\\com50";
constexpr wchar_t kListProgId[] = L"qxFDT.viDuduDiviDEDu2_DeviceListCtrl";
constexpr int kList = 6011, kUpdate = 6012, kStop = 6015, kSetAddress = 5026;
constexpr auto kScanLimit = std::chrono::seconds(90);

// The screenshot of the page's top window into the shots folder.
bool Shot(HWND page, const wchar_t* name) { return pagehost::PageShot(page, L"device_list_shots", name); }

// The code-table component registered in the prefix over the fixture's
// table files, unregistered again at the end.
class RegisteredCodeTables {
public:
    RegisteredCodeTables() { registered_ = regtest::Regsvr32(codetables_test::ServerPath(), L"") == 0; }
    ~RegisteredCodeTables() {
        if (registered_) regtest::Regsvr32(codetables_test::ServerPath(), L"/u");
    }
    RegisteredCodeTables(const RegisteredCodeTables&) = delete;
    RegisteredCodeTables& operator=(const RegisteredCodeTables&) = delete;
    bool registered() const { return registered_; }

private:
    codetables_test::TableFolder folder_;
    codetables_test::FolderValue value_{folder_.Path().c_str()};
    bool registered_ = false;
};

class DeviceListEndToEnd : public pagehost::HostedPageTest {
protected:
    void SetUp() override {
        wchar_t display[64] = {};
        if (GetEnvironmentVariableW(L"DISPLAY", display, 64) == 0) GTEST_SKIP() << "no X display";
        tables_ = std::make_unique<RegisteredCodeTables>();
        ASSERT_TRUE(tables_->registered());
        ASSERT_TRUE(SUCCEEDED(OleInitialize(nullptr)));
        ole_ = true;
        // The loop: the walk's two devices at 0 and 1, two more at 2 and 3.
        for (uint8_t address : {uint8_t(2), uint8_t(3)}) {
            sim::FieldDeviceConfig device;
            device.pollAddress = address;
            device.tag = "LOOP" + std::to_string(address);
            device.deviceId = {0x00, 0x00, static_cast<uint8_t>(0x10 + address)};
            serial_.loop().Add(device);
        }
        ASSERT_TRUE(serial_.Start(kSimPort));
        frame_ = fdtframe::Frame::Create();
        std::wstring error;
        // The page's scan polls addresses 0 to 4.
        ASSERT_TRUE(online_.GoOnline(frame_, fdtframe::kLoopModemId,
                                     [](IqxFdtParameterHandler4* parameters) {
                                         com::Variant highest;
                                         highest.vt = VT_UI1;
                                         highest.bVal = 4;
                                         parameters->SetParameterValue(com::Variant(1015ul), highest);
                                     },
                                     error))
            << "online: " << std::string(error.begin(), error.end());
    }
    void TearDown() override {
        ClosePage();
        online_.Release();
        if (frame_) frame_->Release();
        frame_ = nullptr;
        if (ole_) OleUninitialize();
        tables_.reset();
    }

    // Hosts the device list page as the frame does for the DTM's function 2.
    void OpenPage() {
        ASSERT_TRUE(HostPage(kListProgId, 780, 420));
        SetWindowTextW(host_->frame(), L"Device List - test frame");
        // The whole test window lies on the virtual desktop (its shots show all of it).
        RECT window{}, desktop{};
        GetWindowRect(host_->frame(), &window);
        GetWindowRect(GetDesktopWindow(), &desktop);
        ASSERT_TRUE(window.left >= desktop.left && window.top >= desktop.top && window.right <= desktop.right &&
                    window.bottom <= desktop.bottom)
            << window.right << "x" << window.bottom << " on " << desktop.right << "x" << desktop.bottom;
        VARIANT_BOOL ok = VARIANT_FALSE;
        ASSERT_EQ(InitPage(L"device-list", 2, reinterpret_cast<IDtm*>(online_.dtm()), &ok), S_OK);
        ASSERT_EQ(ok, VARIANT_TRUE);
    }
    void ClosePage() {
        if (page_) {
            VARIANT_BOOL released = VARIANT_FALSE;
            page_->PrepareToRelease(&released);
        }
        HostedPageTest::ClosePage();
    }

    int Rows() const { return ListView_GetItemCount(Item(kList)); }
    std::wstring Cell(int row, int column) const { return pagehost::ListCell(Item(kList), row, column); }
    // Address and trimmed HART tag of each row.
    std::vector<std::wstring> Listed() const {
        std::vector<std::wstring> out;
        for (int r = 0; r < Rows(); ++r) {
            std::wstring tag = Cell(r, 4);
            while (!tag.empty() && tag.back() == L' ') tag.pop_back();
            out.push_back(Cell(r, 0) + L" " + tag);
        }
        return out;
    }
    // Update List, then the scan's end (the buttons come back).
    bool Scan() {
        host_->Click(kUpdate);
        if (Rows() != 0 || Enabled(kUpdate)) return false;
        return PumpUntil([&] { return Enabled(kUpdate) && !Enabled(kStop) && Rows() > 0; }, kScanLimit);
    }
    // The addresses polled with short frames since a request count (an
    // address that does not answer is asked again by the channel's retries).
    std::set<int> Polled(std::size_t from) {
        std::set<int> out;
        const auto requests = serial_.line().Requests();
        for (std::size_t i = from; i < requests.size(); ++i)
            if (requests[i].frame.size() >= 2 && requests[i].frame[0] == 0x02) out.insert(requests[i].frame[1] & 0x3F);
        return out;
    }

    // The address page's step after Set Address opened function 12: the
    // channel's change as that page calls it. The page itself, hosted when the
    // frame is asked to open the function, can take this step's place.
    std::function<HRESULT(BYTE from, BYTE to)> changeAddress = [this](BYTE from, BYTE to) {
        com::ComPtr<IHART_Channel> channel;
        if (FAILED(channel.QueryFrom(online_.channel()))) return E_NOINTERFACE;
        return channel->ChangeAddress(from, to);
    };

    std::unique_ptr<RegisteredCodeTables> tables_;
    bool ole_ = false;
    fdtframe::SerialLoop serial_;
    fdtframe::Frame* frame_ = nullptr;
    fdtframe::OnlineDtm online_;
};

TEST_F(DeviceListEndToEnd, ScanListsTheLoopAndAnAddressChangeShows) {
    OpenPage();
    ASSERT_TRUE(page_);
    EXPECT_EQ(Rows(), 0) << "nothing scanned yet";
    EXPECT_TRUE(Enabled(kUpdate));
    EXPECT_TRUE(Shot(host_->page(), L"device_list_before_scan.png"));

    const std::size_t before = serial_.line().Requests().size();
    const auto started = std::chrono::steady_clock::now();
    ASSERT_TRUE(Scan()) << "rows " << Rows();
    const double seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - started).count();
    std::printf("Update List to four devices listed (addresses 0 to 4 at 1200 baud): %.2f s\n", seconds);
    EXPECT_EQ(Polled(before), (std::set<int>{0, 1, 2, 3, 4}));
    EXPECT_EQ(Listed(), (std::vector<std::wstring>{L"00 WALK0", L"01 BURST1", L"02 LOOP2", L"03 LOOP3"}));
    EXPECT_EQ(Cell(3, 8), L"000013");
    EXPECT_EQ(Cell(3, 3), L"no");
    // Manufacturer 38 by its name; device type 0x2610, which the tables lack, in the component's words.
    EXPECT_EQ(Cell(3, 6), L"Rosemount");
    EXPECT_EQ(Cell(3, 7), L"Code = 0x2610");
    EXPECT_TRUE(Shot(host_->page(), L"device_list_after_scan.png"));

    // Set Address on the device at 3: the DTM is told the address and asks the
    // frame to open the slave address page (function 12).
    ListView_SetItemState(Item(kList), 3, LVIS_SELECTED | LVIS_FOCUSED, LVIS_SELECTED | LVIS_FOCUSED);
    NMHDR click{Item(kList), static_cast<UINT_PTR>(kList), static_cast<UINT>(NM_CLICK)};
    SendMessageW(host_->page(), WM_NOTIFY, kList, reinterpret_cast<LPARAM>(&click));
    ASSERT_TRUE(Enabled(kSetAddress));
    host_->Click(kSetAddress);
    std::wstring opened;
    for (const fdtframe::Call& c : frame_->Journal())
        if (c.method == L"IFdtUiService.OpenFunction") opened = c.args;
    EXPECT_NE(opened.find(L"functionId=\"12\""), std::wstring::npos) << std::string(opened.begin(), opened.end());
    com::ComPtr<IqxFdtParameterHandler4> parameters;
    ASSERT_EQ(parameters.QueryFrom(online_.dtm()), S_OK);
    com::Variant from;
    ASSERT_EQ(parameters->GetParameterValue(com::Variant(1006ul), &from), S_OK);
    ASSERT_EQ(from.vt, VT_UI1);
    EXPECT_EQ(from.bVal, 3);

    // The address page's part: the device at 3 moves to 4; the channel
    // reports it and the list follows without a new scan.
    ASSERT_EQ(changeAddress(from.bVal, 4), S_OK);
    ASSERT_TRUE(PumpUntil([&] { return Rows() == 4 && Cell(3, 0) == L"04"; }, std::chrono::seconds(10)))
        << "row 3: " << std::string(Cell(3, 0).begin(), Cell(3, 0).end());
    EXPECT_EQ(Listed(), (std::vector<std::wstring>{L"00 WALK0", L"01 BURST1", L"02 LOOP2", L"04 LOOP3"}));
    EXPECT_TRUE(Shot(host_->page(), L"device_list_after_address_change.png"));

    // A new scan finds it there.
    ASSERT_TRUE(Scan());
    EXPECT_EQ(Listed(), (std::vector<std::wstring>{L"00 WALK0", L"01 BURST1", L"02 LOOP2", L"04 LOOP3"}));
}

TEST_F(DeviceListEndToEnd, TheScanRangeControlLimitsTheNextScan) {
    ASSERT_EQ(scantest::Register(true), 0u) << "scanpanel.dll";
    OpenPage();
    ASSERT_TRUE(page_);
    ASSERT_TRUE(Scan());
    ASSERT_EQ(Rows(), 4);

    // The frame shows the DTM's function 8 (the scan-range control) when the
    // channel asks the user for the range; the user picks 2 to 3.
    std::wstring shown;
    bool closed = false;
    frame_->script().onDialog = [&](const std::wstring& call) {
        shown = call;
        com::ComPtr<IDtmActiveXInformation> info;
        com::Bstr clsid;
        if (FAILED(info.QueryFrom(online_.dtm())) ||
            info->GetActiveXGuid(com::Bstr(std::wstring_view(call)), clsid.Out()) != S_OK)
            return;
        scantest::HostedControl range(L"{" + std::wstring(clsid.View()) + L"}");
        com::ComPtr<IDtmActiveXControl> control;
        if (!range.ok() || FAILED(control.QueryFrom(range.control()))) return;
        VARIANT_BOOL ok = VARIANT_FALSE;
        control->Init(com::Bstr(L"scan-range"), com::Bstr(std::wstring_view(call)),
                      reinterpret_cast<IDtm*>(online_.dtm()), &ok);
        if (ok == VARIANT_TRUE && range.Choose(scantest::kStartList, L"2") && range.Choose(scantest::kEndList, L"3")) {
            Shot(range.page(), L"scan_range_choice.png");
            range.Click(scantest::kOk);
            closed = PumpUntil([&] {
                for (const fdtframe::Call& c : frame_->Journal())
                    if (c.method == L"IFdtUiService.CloseFunction" && c.args.find(L"scan-range") != std::wstring::npos)
                        return true;
                return false;
            });
        }
        VARIANT_BOOL released = VARIANT_FALSE;
        control->PrepareToRelease(&released);
    };
    com::ComPtr<IFdtChannelScan> scan;
    ASSERT_EQ(scan.QueryFrom(online_.channel()), S_OK);
    const std::size_t before = serial_.line().Requests().size();
    const std::wstring request =
        L"<?xml version=\"1.0\"?><FDT xmlns=\"x-schema:FDTScanRequestSchema.xml\" "
        L"xmlns:fdt=\"x-schema:FDTDataTypesSchema.xml\"><ScanMode fdt:busCategory=\"" +
        std::wstring(fdtframe::kHartProtocolId) + L"\" scanMode=\"openGUI\"/></FDT>";
    VARIANT_BOOL ok = VARIANT_FALSE;
    ASSERT_EQ(scan->ScanRequest(com::Bstr(L"range-scan"), com::Bstr(std::wstring_view(request)), &ok), S_OK);
    ASSERT_EQ(ok, VARIANT_TRUE);
    std::wstring final;
    ASSERT_TRUE(PumpUntil(
        [&] {
            for (const fdtframe::Call& c : frame_->Journal())
                if (c.method == L"IFdtScanEvents.OnScanResponse" && c.args.find(L"\"final\"") != std::wstring::npos)
                    final = c.args;
            return !final.empty();
        },
        kScanLimit));
    EXPECT_NE(shown.find(L"functionId=\"8\""), std::wstring::npos) << std::string(shown.begin(), shown.end());
    EXPECT_TRUE(closed);
    EXPECT_EQ(Polled(before), (std::set<int>{2, 3}));
    EXPECT_NE(final.find(L"shortAddress=\"2\""), std::wstring::npos);
    EXPECT_NE(final.find(L"shortAddress=\"3\""), std::wstring::npos);
    EXPECT_EQ(final.find(L"shortAddress=\"0\""), std::wstring::npos);
    // The page still lists the loop once.
    EXPECT_TRUE(PumpUntil([&] { return Rows() == 4; }, std::chrono::seconds(5)));
    EXPECT_EQ(Listed(), (std::vector<std::wstring>{L"00 WALK0", L"01 BURST1", L"02 LOOP2", L"03 LOOP3"}));
    EXPECT_TRUE(Shot(host_->page(), L"device_list_after_range_scan.png"));
    frame_->script().onDialog = nullptr;
    EXPECT_EQ(scantest::Register(false), 0u);
}

}  // namespace
