// The DTM's own binding of the driver library, through a copy of
// modemdtm.dll alone in its folder (bin/dtm_alone): the stand-in library
// placed in the system folder, where an installer puts it, under either of
// its two names, or only in the current folder, which is never searched.
#include <windows.h>

#include <gtest/gtest.h>

#include <string>

#include "TestChannel.h"
#include "com/ComPtr.h"
#include "dtm_support.h"

using com::ComPtr;

namespace {

constexpr DWORD kLimit = 10000;
constexpr wchar_t kUsbModem[] = L"qxVKT RUZ(oV)";

std::wstring Bin() {
    wchar_t path[MAX_PATH] = {};
    GetModuleFileNameW(nullptr, path, MAX_PATH);
    std::wstring folder(path);
    folder.resize(folder.find_last_of(L'\\') + 1);
    return folder;
}

std::wstring SystemFolder() {
    wchar_t path[MAX_PATH] = {};
    GetSystemDirectoryW(path, MAX_PATH);
    return std::wstring(path) + L"\\";
}

// A copy of the stand-in library (bin/standin/modemlink.dll) under a name in
// a folder while it lives.
class PlacedLibrary {
public:
    PlacedLibrary(const std::wstring& folder, const wchar_t* name) : path_(folder + name) {
        placed_ = CopyFileW((Bin() + L"standin\\modemlink.dll").c_str(), path_.c_str(), FALSE) != FALSE;
    }
    ~PlacedLibrary() {
        if (placed_) DeleteFileW(path_.c_str());
    }
    PlacedLibrary(const PlacedLibrary&) = delete;
    PlacedLibrary& operator=(const PlacedLibrary&) = delete;
    bool placed() const { return placed_; }

private:
    std::wstring path_;
    bool placed_ = false;
};

class CurrentFolder {
public:
    explicit CurrentFolder(const std::wstring& folder) {
        GetCurrentDirectoryW(MAX_PATH, previous_);
        set_ = SetCurrentDirectoryW(folder.c_str()) != FALSE;
    }
    ~CurrentFolder() { SetCurrentDirectoryW(previous_); }
    CurrentFolder(const CurrentFolder&) = delete;
    CurrentFolder& operator=(const CurrentFolder&) = delete;
    bool set() const { return set_; }

private:
    wchar_t previous_[MAX_PATH] = {};
    bool set_ = false;
};

struct Placement {
    const char* name;
    bool systemFolder;  // else the current folder
    const wchar_t* file;
    bool online;
};

class DtmDriverBinding : public ::testing::TestWithParam<Placement> {
protected:
    void SetUp() override {
        ASSERT_EQ(apartment_.hr(), S_OK);
        ASSERT_EQ(channels_.hr(), S_OK);
        // The module's own folder holds no driver library.
        ASSERT_EQ(GetFileAttributesW((Bin() + L"dtm_alone\\modemlink.dll").c_str()), INVALID_FILE_ATTRIBUTES);
        ASSERT_EQ(dtmtest::DtmFactoryOf(Bin() + L"dtm_alone\\modemdtm.dll", factory_), S_OK);
        // A library already loaded by its name would be taken without a search.
        ASSERT_EQ(GetModuleHandleW(L"modemlink.dll"), nullptr);
        ASSERT_EQ(GetModuleHandleW(L"qxVKTdrv.dll"), nullptr);
    }

    dtmtest::Apartment apartment_;
    fdtframe::ChannelClass channels_;
    ComPtr<IClassFactory> factory_;
};

TEST_P(DtmDriverBinding, TheDtmGoesOnlineWithTheLibraryFromTheSystemFolderOnly) {
    const Placement& p = GetParam();
    const std::wstring current = Bin() + L"dtm_alone_current\\";
    CreateDirectoryW(current.c_str(), nullptr);
    PlacedLibrary library(p.systemFolder ? SystemFolder() : current, p.file);
    ASSERT_TRUE(library.placed());
    CurrentFolder cwd(current);
    ASSERT_TRUE(cwd.set());

    dtmtest::WalkedDtm walk;
    // Device number 0 and no modem id: the library's first configured modem.
    ASSERT_EQ(walk.Configure(factory_.get(), kUsbModem, 0, 0xFFFFFFFF), S_OK);
    ComPtr<IHART_DezaZOR> hart;
    ASSERT_EQ(hart.QueryFrom(walk.unknown()), S_OK);
    ULONG id = 0;
    EXPECT_EQ(hart->GetViDuduDeviceID(&id), p.online ? S_OK : E_UNEXPECTED);
    EXPECT_EQ(id, p.online ? 0x42u : 0xFFFFFFFFu);

    VARIANT_BOOL ok = VARIANT_FALSE;
    const HRESULT hr = walk.idtm()->SetCommunication(nullptr, &ok);
    if (p.online) {
        EXPECT_EQ(hr, S_OK);
        EXPECT_EQ(ok, VARIANT_TRUE);
        EXPECT_TRUE(fdtframe::PumpUntil([&] { return walk.State() == 12; }, kLimit)) << walk.State();
    } else {
        EXPECT_EQ(hr, S_FALSE);
        EXPECT_EQ(ok, VARIANT_FALSE);
        EXPECT_EQ(walk.State(), 8);
        EXPECT_TRUE(fdtframe::PumpUntil([&] { return walk.Traces(L"modemlink.dll could not be loaded.") == 1; }, kLimit));
    }
    EXPECT_EQ(walk.Release(), S_OK);
    // Each use of the binding is released again.
    EXPECT_EQ(GetModuleHandleW(p.file), nullptr);
}

INSTANTIATE_TEST_SUITE_P(Places, DtmDriverBinding,
                         ::testing::Values(Placement{"modemlink_in_the_system_folder", true, L"modemlink.dll", true},
                                           Placement{"qxVKTdrv_in_the_system_folder", true, L"qxVKTdrv.dll", true},
                                           Placement{"modemlink_in_the_current_folder", false, L"modemlink.dll", false}),
                         [](const auto& info) { return std::string(info.param.name); });

}  // namespace
