// The page tests' hosting: a page of modemdtm.dll hosted by atl.dll as the
// frame hosts it, its Init for a function, and its dialog items read back.
#pragma once

#include <windows.h>
#include <commctrl.h>
#include <ole2.h>

#include <gtest/gtest.h>

#include <memory>
#include <string>

#include "com/Bstr.h"
#include "com/ComPtr.h"
#include "qxFdtInterfaces.h"
#include "scanpanel_support.h"

namespace pagehost {

inline VARIANT I4(long value) {
    VARIANT v;
    VariantInit(&v);
    v.vt = VT_I4;
    v.lVal = value;
    return v;
}

// The frame's language change: the DTM takes German from the shipped file
// and tells the page.
inline void SwitchToGerman(IUnknown* dtm, IqxFdtActiveX4* page) {
    com::ComPtr<IqxFdtDtmTranslation> select;
    ASSERT_EQ(select.QueryFrom(dtm), S_OK);
    VARIANT_BOOL ok = VARIANT_FALSE;
    ASSERT_EQ(select->SelectLanguage(1031, &ok), S_OK);
    ASSERT_EQ(ok, VARIANT_TRUE) << "the shipped file offers German";
    page->SetProperty(I4(9984), I4(1031));
}

inline VARIANT Bool(bool value) {
    VARIANT v;
    VariantInit(&v);
    v.vt = VT_BOOL;
    v.boolVal = value ? VARIANT_TRUE : VARIANT_FALSE;
    return v;
}

// A folder of that name beside the test program, for its screenshots.
inline std::wstring ShotFolder(const wchar_t* name) {
    wchar_t exe[MAX_PATH] = {};
    GetModuleFileNameW(nullptr, exe, MAX_PATH);
    std::wstring folder(exe);
    folder = folder.substr(0, folder.find_last_of(L"\\/")) + L"\\" + name;
    CreateDirectoryW(folder.c_str(), nullptr);
    return folder;
}

// The text of a list view's cell.
inline std::wstring ListCell(HWND list, int row, int column) {
    wchar_t text[128] = {};
    LVITEMW item{};
    item.iSubItem = column;
    item.pszText = text;
    item.cchTextMax = 128;
    SendMessageW(list, LVM_GETITEMTEXTW, static_cast<WPARAM>(row), reinterpret_cast<LPARAM>(&item));
    return text;
}

class HostedPageTest : public ::testing::Test {
protected:
    void TearDown() override { ClosePage(); }

    // Hosts the page (ProgID or CLSID text) in a frame of width by height at
    // 96 DPI, grown with the screen's DPI (titled title when given); false
    // when it is not hosted or lacks the page interfaces.
    bool HostPage(const std::wstring& name, int width, int height, const wchar_t* title = nullptr) {
        HDC screen = GetDC(nullptr);
        const int dpi = GetDeviceCaps(screen, LOGPIXELSX);
        ReleaseDC(nullptr, screen);
        width = MulDiv(width, dpi, 96);
        height = MulDiv(height, dpi, 96);
        host_ = title ? std::make_unique<scantest::HostedControl>(name, width, height, title)
                      : std::make_unique<scantest::HostedControl>(name, width, height);
        EXPECT_TRUE(host_->ok()) << "hosting the page";
        if (!host_->ok()) return false;
        const bool page = SUCCEEDED(page_.QueryFrom(host_->control()));
        const bool activex = SUCCEEDED(activex_.QueryFrom(host_->control()));
        EXPECT_TRUE(page && activex) << "the page's interfaces";
        return page && activex;
    }
    // The page's Init for the function; Init's answer, ok its result.
    HRESULT InitPage(const wchar_t* invokeId, int functionId, IDtm* dtm, VARIANT_BOOL* ok = nullptr) {
        const std::wstring call = scantest::FunctionCall(functionId);
        VARIANT_BOOL result = VARIANT_FALSE;
        const HRESULT hr = page_->Init(com::Bstr(invokeId), com::Bstr(std::wstring_view(call)), dtm, &result);
        if (ok) *ok = result;
        return hr;
    }
    // Both; E_FAIL when the page was not hosted.
    HRESULT OpenPage(const std::wstring& name, int width, int height, const wchar_t* invokeId, int functionId,
                     IDtm* dtm, VARIANT_BOOL* ok = nullptr) {
        if (!HostPage(name, width, height)) return E_FAIL;
        return InitPage(invokeId, functionId, dtm, ok);
    }
    // The frame's order: the page's Init comes before its window exists.
    HRESULT OpenPageInitFirst(const std::wstring& name, int width, int height, const wchar_t* invokeId,
                              int functionId, IDtm* dtm, VARIANT_BOOL* ok = nullptr) {
        if (!HostPage(name, width, height) || !host_->CloseWindow()) return E_FAIL;
        const HRESULT hr = InitPage(invokeId, functionId, dtm, ok);
        EXPECT_TRUE(host_->ActivateAgain()) << "the page's window made after Init";
        return hr;
    }
    void ClosePage() {
        activex_ = com::ComPtr<IqxFdtActiveX4>();
        page_ = com::ComPtr<IDtmActiveXControl>();
        host_.reset();
    }

    HWND Item(int id) const { return GetDlgItem(host_->page(), id); }
    bool Enabled(int id) const { return IsWindowEnabled(Item(id)) != FALSE; }
    bool Shown(int id) const { return (GetWindowLongW(Item(id), GWL_STYLE) & WS_VISIBLE) != 0; }
    std::wstring ItemText(int id) const {
        wchar_t text[300] = {};
        GetDlgItemTextW(host_->page(), id, text, 300);
        return text;
    }

    std::unique_ptr<scantest::HostedControl> host_;
    com::ComPtr<IDtmActiveXControl> page_;
    com::ComPtr<IqxFdtActiveX4> activex_;
};

// The same with OLE started for the test suite.
class OlePageTest : public HostedPageTest {
protected:
    static void SetUpTestSuite() { ASSERT_TRUE(SUCCEEDED(OleInitialize(nullptr))); }
    static void TearDownTestSuite() { OleUninitialize(); }
};

}  // namespace pagehost
