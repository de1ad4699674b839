// The scan-range control on a virtual Wine desktop under Xvfb: hosted by
// atl.dll in a frame window, a range chosen in its lists, read back, and a
// screenshot of the frame written to bin\scanpanel_ui_shots.
#include <windows.h>
#include <ole2.h>

#include <gtest/gtest.h>

#include <cstdio>
#include <string>

#include "com/Bstr.h"
#include "recording_dtm.h"
#include "scanpanel_support.h"
#include "ui_driver.h"

using namespace scantest;

namespace {

// Cuts the test program's path after its folder, so the shots land beside the program.
// CreateDirectoryW fails when the folder already exists; that result is ignored, which lets later
// runs reuse it.
std::wstring ShotFolder() {
    wchar_t path[MAX_PATH] = {};
    GetModuleFileNameW(nullptr, path, MAX_PATH);
    std::wstring folder(path);
    folder.resize(folder.find_last_of(L'\\'));
    folder += L"\\scanpanel_ui_shots";
    CreateDirectoryW(folder.c_str(), nullptr);
    return folder;
}

// Gives -1 when the attributes cannot be read, so a screenshot that was never written fails the
// size check. The high half is widened before the shift, because shifting a 32-bit value by 32 is
// undefined.
LONGLONG FileSize(const std::wstring& path) {
    WIN32_FILE_ATTRIBUTE_DATA data{};
    if (!GetFileAttributesExW(path.c_str(), GetFileExInfoStandard, &data)) return -1;
    return (static_cast<LONGLONG>(data.nFileSizeHigh) << 32) | data.nFileSizeLow;
}

TEST(ScanPanelUi, ARangeChosenOnTheDesktop) {
    ASSERT_TRUE(SUCCEEDED(OleInitialize(nullptr)));
    ASSERT_EQ(Register(true), 0u);
    // Declared outside the block below so that it outlives the page, which is handed a pointer to
    // it in Init.
    RecordingDtm dtm;
    {
        // The block releases the page and destroys the host before the module is unregistered and
        // OLE is shut down.
        HostedControl host(kProgId, 540, 190);
        ASSERT_TRUE(host.ok()) << "frame " << host.frame() << " control " << host.control() << " page " << host.page()
                               << " error " << GetLastError();
        com::ComPtr<IDtmActiveXControl> page;
        ASSERT_EQ(page.QueryFrom(host.control()), S_OK);
        VARIANT_BOOL ok = VARIANT_FALSE;
        // The static_cast picks that base's address inside dtm; the reinterpret_cast passes the
        // same address on under the parameter's type.
        ASSERT_EQ(page->Init(com::Bstr(L"scan-ui"), com::Bstr(std::wstring_view(FunctionCall(8))),
                             reinterpret_cast<IDtm*>(static_cast<IqxFdtActiveXContainer*>(&dtm)), &ok),
                  S_OK);
        ASSERT_EQ(ok, VARIANT_TRUE);
        ASSERT_TRUE(host.Choose(kStartList, L"3"));
        ASSERT_TRUE(host.Choose(kEndList, L"9"));
        EXPECT_EQ(host.Selected(kStartList), L"3");
        EXPECT_EQ(host.Selected(kEndList), L"9");
        // These counts belong to the state after both choices, 3 and 9.
        EXPECT_EQ(host.Items(kStartList).size(), 10u);
        EXPECT_EQ(host.Items(kEndList).size(), 13u);
        EXPECT_TRUE(IsWindowVisible(host.page()));
        // Drawn once the frame's messages have run.
        PumpUntil([] { return false; }, std::chrono::milliseconds(300));
        const std::wstring shot = ShotFolder() + L"\\scanrange.png";
        // Removes an earlier run's picture, which could otherwise satisfy the size check.
        DeleteFileW(shot.c_str());
        EXPECT_TRUE(uitest::Screenshot(host.frame(), shot));
        EXPECT_GT(FileSize(shot), 1000);
        std::printf("screenshot: %ls\n", shot.c_str());

        host.Click(kOk);
        // Waits for the recorded close, so the values are counted only after it.
        EXPECT_TRUE(PumpUntil([&] { return dtm.Count(L"close ") == 1; }));
        EXPECT_EQ(dtm.Count(L"set 980 vt3 3"), 1);
        EXPECT_EQ(dtm.Count(L"set 981 vt3 9"), 1);
        VARIANT_BOOL released = VARIANT_FALSE;
        EXPECT_EQ(page->PrepareToRelease(&released), S_OK);
    }
    EXPECT_EQ(Register(false), 0u);
    OleUninitialize();
}

}  // namespace
