// A page on the DTM's page base against the real DTM (modemdtm.dll
// registered): the time from the frame's request (a host window naming the
// page, then Init through the DTM's page container logic) to the page filled
// from the DTM's parameters and drawn, and the time of a language change on
// the open page (re-texting its controls, tooltips and parameter
// descriptions, then drawing).
#include <windows.h>
#include <ole2.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <memory>
#include <string>
#include <vector>

#include "axhost.h"
#include "com/Bstr.h"
#include "page_bench_support.h"
#include "page_support.h"
#include "viDUDU_DEZAZOR.h"

using pagebench::Clock;
using pagebench::Draw;
using pagebench::Ms;

// Hosts a test page served by this process and connects it to the real DTM through DtmDouble. The
// first loop builds and tears down a host for each of 40 openings, while the second keeps one page
// open through 100 language changes. rc carries a failure forward, 3 from the openings and 4 from
// the language part, and a nonzero value skips the later measurements and their output. The inner
// block ends before the final OleUninitialize, so the objects declared in it are destroyed first.
int main() {
    if (FAILED(OleInitialize(nullptr))) return 1;
    int rc = 0;
    {
        axtest::ServedClass served(pagetest::kTestPageClsid, &pagetest::TestPage::Create);
        pagetest::PageTypeKey typeKey;
        com::ComPtr<IUnknown> real;
        if (FAILED(real.CoCreate(CLSID_HART_DezaZOR, nullptr, CLSCTX_INPROC_SERVER))) {
            std::printf("modemdtm.dll is not registered\n");
            OleUninitialize();
            return 2;
        }
        com::ComPtr<IqxFdtTranslation> translation;
        translation.QueryFrom(real.get());
        VARIANT_BOOL ok = VARIANT_FALSE;
        com::Bstr xml(pagetest::PageTranslationXml());
        // Translation is optional here: if the DTM does not offer the interface, the pointer stays
        // empty and the measurements run without it.
        if (translation) translation->LoadTranslationFile(xml.get(), &ok);
        axtest::Frame frame(640, 420, L"bench frame");
        pagetest::DtmDouble dtm(real.get());
        const std::wstring call = pagetest::CallFor(3);

        std::vector<double> open;
        for (int i = 0; i < 40 && rc == 0; ++i) {
            // The clock starts before the host window exists and is read right after Draw, so
            // window creation, Init and drawing count, but the teardown below does not.
            const auto t0 = Clock::now();
            axtest::Hosted hosted(frame.get(), pagetest::kTestPageName, RECT{0, 0, 600, 380});
            auto control = hosted.Query<IDtmActiveXControl>();
            com::Bstr id(L"bench");
            com::Bstr document(call);
            VARIANT_BOOL done = VARIANT_FALSE;
            // The empty pointer is tested first, so Init is not called on a page that lacks the
            // interface. Any result other than S_OK, S_FALSE included, ends the loop.
            if (!control || control->Init(id.get(), document.get(), reinterpret_cast<IDtm*>(dtm.unknown()), &done) != S_OK) {
                rc = 3;
                break;
            }
            Draw(frame.get());
            open.push_back(Ms(Clock::now() - t0));
            control->PrepareToRelease(&done);
            // Drops this reference before the host is destroyed, so that the local pointer does
            // not keep the page alive beyond its window.
            control = com::ComPtr<IDtmActiveXControl>();
            hosted.Destroy();
        }
        if (rc == 0) pagebench::Print("frame request to page filled and drawn", open, 48, 2);

        std::vector<double> language;
        if (rc == 0) {
            axtest::Hosted hosted(frame.get(), pagetest::kTestPageName, RECT{0, 0, 600, 380});
            auto control = hosted.Query<IDtmActiveXControl>();
            auto ax4 = hosted.Query<IqxFdtActiveX4>();
            com::Bstr id(L"bench");
            com::Bstr document(call);
            VARIANT_BOOL done = VARIANT_FALSE;
            if (control && ax4 &&
                control->Init(id.get(), document.get(), reinterpret_cast<IDtm*>(dtm.unknown()), &done) == S_OK) {
                for (int i = 0; i < 100; ++i) {
                    // Alternates between German (1031) and English (1033), so that each round
                    // after the first asks for a different language than the one before: i = 0
                    // gives 1031, i = 1 gives 1033.
                    const long lcid = (i % 2) ? 1033 : 1031;
                    const auto t0 = Clock::now();
                    // The DTM is switched before the page is told, so texts the page then fetches
                    // from it are already in the new language.
                    if (translation) translation->SetLanguageById(lcid, &done);
                    ax4->SetProperty(com::Variant(9984UL), com::Variant(lcid));
                    Draw(frame.get());
                    language.push_back(Ms(Clock::now() - t0));
                }
                control->PrepareToRelease(&done);
            } else {
                rc = 4;
            }
            control = com::ComPtr<IDtmActiveXControl>();
            ax4 = com::ComPtr<IqxFdtActiveX4>();
            hosted.Destroy();
        }
        if (rc == 0) pagebench::Print("language change on the open page", language, 48, 2);
    }
    OleUninitialize();
    return rc;
}
