// The device list page (modemdtm.dll registered) hosted by atl.dll against a
// recording DTM and a channel double holding a scanned loop of four devices
// and one child DTM: the time from the frame's request to the page listing
// them (host window, Init, first list, drawn), and the time from the
// channel's report of the scan's end (parameter 1005 false) to the four rows
// listed and drawn (and the part before drawing).
#include <windows.h>
#include <commctrl.h>
#include <ole2.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <memory>
#include <string>
#include <vector>

#include "com/Bstr.h"
#include "device_list_doubles.h"
#include "page_bench_support.h"
#include "scanpanel_support.h"

using pagebench::Clock;
using pagebench::Draw;
using pagebench::Ms;

int main() {
    if (FAILED(OleInitialize(nullptr))) return 1;
    listtest::FakeChannel channel;
    channel.devices = {{0, false, L"WALK0", L"Maker", L"Type", 1, 1, 1},
                       {1, false, L"BURST1", L"Maker", L"Type", 2, 1, 1},
                       {2, false, L"LOOP2", L"Maker", L"Type", 0x12, 1, 1},
                       {3, false, L"LOOP3", L"Maker", L"Type", 0x13, 1, 1}};
    channel.children = {{L"sys3", L"Dtm at 3", 3}};
    listtest::ListDtm dtm;
    dtm.channel = &channel;
    const std::wstring call = scantest::FunctionCall(2);
    VARIANT end;
    VariantInit(&end);
    end.vt = VT_BOOL;
    end.boolVal = VARIANT_FALSE;

    std::vector<double> open, list, rebuild;
    int rows = -1;
    for (int round = 0; round < 20; ++round) {
        const auto t0 = Clock::now();
        auto host = std::make_unique<scantest::HostedControl>(L"qxFDT.viDuduDiviDEDu2_DeviceListCtrl", 780, 420);
        if (!host->ok()) {
            std::printf("device list page not available (modemdtm.dll registered?)\n");
            return 1;
        }
        com::ComPtr<IDtmActiveXControl> page;
        com::ComPtr<IqxFdtActiveX4> activex;
        page.QueryFrom(host->control());
        activex.QueryFrom(host->control());
        VARIANT_BOOL ok = VARIANT_FALSE;
        page->Init(com::Bstr(L"bench"), com::Bstr(std::wstring_view(call)), dtm.AsDtm(), &ok);
        Draw(host->frame());
        open.push_back(Ms(Clock::now() - t0));
        if (ok != VARIANT_TRUE) {
            std::printf("the page refused the DTM\n");
            return 1;
        }
        HWND listView = GetDlgItem(host->page(), 6011);
        for (int i = 0; i < 50; ++i) {
            const auto t1 = Clock::now();
            activex->WriteParameterDisplayByID(1005, end);
            const auto t2 = Clock::now();
            Draw(listView);
            list.push_back(Ms(Clock::now() - t1));
            rebuild.push_back(Ms(t2 - t1));
        }
        rows = ListView_GetItemCount(listView);
        VARIANT_BOOL released = VARIANT_FALSE;
        page->PrepareToRelease(&released);
        activex = com::ComPtr<IqxFdtActiveX4>();
        page = com::ComPtr<IDtmActiveXControl>();
        host.reset();
    }
    std::printf("rows listed: %d (4 devices, one with its DTM)\n", rows);
    pagebench::Print("open page to four devices listed and drawn", open);
    pagebench::Print("scan end (1005 false) to four rows drawn", list);
    pagebench::Print("  of it the list rebuilt, before drawing", rebuild);
    OleUninitialize();
    return rows == 4 ? 0 : 1;
}
