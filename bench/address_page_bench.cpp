// The slave address page's responsiveness during an address change: the
// registered DTM online through the real channel and modemlink.dll on the
// serial line simulator (1200 baud), the page hosted by atl.dll, and a probe
// thread that sends the page's window a message every few milliseconds. The
// longest wait for an answer is the UI's longest unresponsive interval.
// run-address-bench.sh gives it its pty pair, the shim and the registration.
#include <windows.h>
#include <ole2.h>

#include <algorithm>
#include <chrono>
#include <vector>
#include <cstdio>
#include <string>

#include "address_e2e_support.h"
#include "com/Bstr.h"
#include "com/ComPtr.h"
#include "com/Variant.h"
#include "page_bench_support.h"
#include "qxFdtParameterHandler.h"
#include "scanpanel_support.h"

namespace {

constexpr double kBoundMs = 100.0;
constexpr int kChanges = 6;

std::wstring ItemText(HWND page, int id) {
    wchar_t text[200] = {};
    GetDlgItemTextW(page, id, text, 200);
    return text;
}

int Run() {
    addresstest::OnlineLoop online;
    std::wstring error;
    if (!online.Start("\\\\.\\com50", error)) {
        std::printf("address_page_bench: %ls\n", error.c_str());
        return 1;
    }
    com::ComPtr<IqxFdtParameterHandler4> parameters;
    if (FAILED(parameters.QueryFrom(online.dtm()))) return 1;
    com::Variant three;
    three.vt = VT_UI1;
    three.bVal = 3;
    parameters->SetParameterValue(com::Variant(1006ul), three);
    int failures = 0;
    {
        scantest::HostedControl host(L"qxFDT.viDuduDiviDEDu2_SetSlaveAddrCtrl", 600, 260);
        com::ComPtr<IDtmActiveXControl> page;
        VARIANT_BOOL ok = VARIANT_FALSE;
        const std::wstring call = scantest::FunctionCall(12);
        if (!host.ok() || FAILED(page.QueryFrom(host.control())) ||
            page->Init(com::Bstr(L"bench-1"), com::Bstr(std::wstring_view(call)),
                       reinterpret_cast<IDtm*>(online.dtm()), &ok) != S_OK ||
            ok != VARIANT_TRUE) {
            std::printf("address_page_bench: the page did not open\n");
            return 1;
        }
        // Idle first: what the probe itself costs.
        double idle = 0;
        {
            addresstest::ResponsivenessProbe probe(host.page());
            scantest::PumpUntil([] { return false; }, std::chrono::milliseconds(3000));
            idle = probe.Stop();
        }
        // The same line busy with a scan while this thread pumps: what the
        // platform's message delivery costs under that traffic.
        double scanning = 0;
        {
            addresstest::ResponsivenessProbe probe(host.page());
            online.Scan(60000);
            scanning = probe.Stop();
        }
        double longest = 0, totalMs = 0;
        long samples = 0;
        std::vector<double> waits;
        for (int i = 0; i < kChanges; ++i) {
            const wchar_t* to = i % 2 == 0 ? L"4" : L"3";
            SetDlgItemTextW(host.page(), 6017, to);
            addresstest::ResponsivenessProbe probe(host.page());
            const auto start = pagebench::Clock::now();
            host.Click(6010);
            const double changeMs = pagebench::Ms(pagebench::Clock::now() - start);
            totalMs += changeMs;
            const double ms = probe.Stop();
            for (size_t k = 0; k < probe.Waits().size(); ++k)
                if (probe.Waits()[k] > kBoundMs)
                    std::printf("  change %d (%.0f ms): a wait of %.1f ms from %.0f ms\n", i + 1, changeMs,
                                probe.Waits()[k], probe.Starts()[k]);
            samples += probe.Samples();
            waits.insert(waits.end(), probe.Waits().begin(), probe.Waits().end());
            if (ms > longest) longest = ms;
            if (ItemText(host.page(), 6030) != L"address change successful" || ItemText(host.page(), 6016) != to)
                ++failures;
        }
        VARIANT_BOOL released = VARIANT_FALSE;
        page->PrepareToRelease(&released);
        std::printf("address changes: %d (%d failed), mean %.0f ms each on the 1200-baud line\n", kChanges, failures,
                    totalMs / kChanges);
        std::printf("probe messages answered during the changes: %ld\n", samples);
        std::sort(waits.begin(), waits.end());
        const auto over = std::count_if(waits.begin(), waits.end(), [](double w) { return w > kBoundMs; });
        if (!waits.empty())
            std::printf("waits during the changes: median %.1f ms, 99th percentile %.1f ms, over %.0f ms: %ld\n",
                        waits[waits.size() / 2], waits[waits.size() * 99 / 100], kBoundMs, static_cast<long>(over));
        std::printf("longest unresponsive interval idle (3 s): %.1f ms\n", idle);
        std::printf("longest unresponsive interval during a scan on the same line: %.1f ms\n", scanning);
        std::printf("longest unresponsive interval during an address change: %.1f ms (bound %.0f ms, ratio %.2f)\n",
                    longest, kBoundMs, longest / kBoundMs);
    }
    online.Stop();
    return failures == 0 ? 0 : 1;
}

}  // namespace

int main() {
    if (FAILED(OleInitialize(nullptr))) return 1;
    const int rc = Run();
    OleUninitialize();
    return rc;
}
