// RegistryWriter below HKCU\Software\<a key named for the test process>.
#include <windows.h>

#include <gtest/gtest.h>

#include <string>

#include "com/Registrar.h"

using com::KeyMode;
using com::RegKey;

namespace {

// Runs com::RegistryWriter against a scratch key that is created before each test and deleted
// after it. Tree() builds the same description for Register and Unregister, Put plants entries
// that the writer didn't make, and Exists and Value read back what is left. Comparing the planted
// entries with the described ones shows how the three key modes treat other people's data.
class Registrar : public ::testing::Test {
protected:
    void SetUp() override {
        // The process ID keeps test programs running at the same time out of each other's keys.
        base_ = L"Software\\modemlink_registrar_test_" + std::to_wstring(GetCurrentProcessId());
        ASSERT_EQ(RegCreateKeyExW(HKEY_CURRENT_USER, base_.c_str(), 0, nullptr, 0, KEY_ALL_ACCESS, nullptr, &root_,
                                  nullptr),
                  ERROR_SUCCESS);
    }
    void TearDown() override {
        RegCloseKey(root_);
        RegDeleteTreeW(HKEY_CURRENT_USER, base_.c_str());
        RegDeleteKeyW(HKEY_CURRENT_USER, base_.c_str());
    }

    bool Exists(const std::wstring& path) const {
        HKEY k = nullptr;
        // Every failure to open counts as absent, not only a key that isn't there.
        if (RegOpenKeyExW(root_, path.c_str(), 0, KEY_READ, &k) != ERROR_SUCCESS) return false;
        RegCloseKey(k);
        return true;
    }
    std::wstring Value(const std::wstring& path, const wchar_t* name) const {
        wchar_t buffer[256] = {};
        DWORD size = sizeof buffer;
        // A null name reads the key's default value. A value of another type, or one that doesn't
        // fit the 256 characters, also comes back as <missing>, which keeps a failed read apart
        // from an empty string.
        if (RegGetValueW(root_, path.c_str(), name, RRF_RT_REG_SZ, nullptr, buffer, &size) != ERROR_SUCCESS)
            return L"<missing>";
        return buffer;
    }
    void Put(const std::wstring& path, const wchar_t* name, const wchar_t* data) const {
        // Creates the missing keys along the path, so tests can plant a deep entry in one call.
        // The size is in bytes and includes the terminator: "old" takes (3 + 1) * 2 = 8. A failed
        // assertion leaves only this helper, and the calling test carries on.
        ASSERT_EQ(RegSetKeyValueW(root_, path.c_str(), name, REG_SZ, data,
                                  static_cast<DWORD>((wcslen(data) + 1) * sizeof(wchar_t))),
                  ERROR_SUCCESS);
    }

    // Shared (NoRemove) > ours (Normal) > forced (ForceRemove).
    static std::vector<RegKey> Tree() {
        // Built from the inside out, since a key takes its children when it is constructed. The
        // empty value name stands for the default value, which the tests read back with a null
        // name.
        RegKey forced{L"Forced", KeyMode::ForceRemove, {{L"", L"forced"}}, {RegKey{L"Leaf", KeyMode::Normal, {{L"v", L"1"}}, {}}}};
        RegKey ours{L"Ours", KeyMode::Normal, {{L"", L"ours"}, {L"Named", L"n"}}, {std::move(forced)}};
        return {RegKey{L"Shared", KeyMode::NoRemove, {}, {std::move(ours)}}};
    }

    std::wstring base_;
    HKEY root_ = nullptr;
};

TEST_F(Registrar, RegisterWritesKeysAndValues) {
    com::RegistryWriter writer(root_);
    ASSERT_EQ(writer.Register(Tree()), ERROR_SUCCESS);
    EXPECT_EQ(Value(L"Shared\\Ours", nullptr), L"ours");
    EXPECT_EQ(Value(L"Shared\\Ours", L"Named"), L"n");
    EXPECT_EQ(Value(L"Shared\\Ours\\Forced", nullptr), L"forced");
    EXPECT_EQ(Value(L"Shared\\Ours\\Forced\\Leaf", L"v"), L"1");
}

TEST_F(Registrar, ForceRemoveClearsAnExistingKeyBeforeWriting) {
    Put(L"Shared\\Ours\\Forced\\Stale", L"x", L"old");
    Put(L"Shared\\Ours\\Forced", L"StaleValue", L"old");
    Put(L"Shared\\Ours\\Foreign", L"x", L"kept");
    com::RegistryWriter writer(root_);
    ASSERT_EQ(writer.Register(Tree()), ERROR_SUCCESS);
    // Forced is emptied of both the planted subkey and the planted value before its own entries
    // are written, so nothing old mixes with the new.
    EXPECT_FALSE(Exists(L"Shared\\Ours\\Forced\\Stale"));
    EXPECT_EQ(Value(L"Shared\\Ours\\Forced", L"StaleValue"), L"<missing>");
    EXPECT_EQ(Value(L"Shared\\Ours\\Forced\\Leaf", L"v"), L"1");
    EXPECT_EQ(Value(L"Shared\\Ours\\Foreign", L"x"), L"kept");  // a normal key keeps others' subkeys
}

TEST_F(Registrar, UnregisterRemovesWhatWasWrittenAndKeepsNoRemoveKeys) {
    com::RegistryWriter writer(root_);
    ASSERT_EQ(writer.Register(Tree()), ERROR_SUCCESS);
    ASSERT_EQ(writer.Unregister(Tree()), ERROR_SUCCESS);
    EXPECT_FALSE(Exists(L"Shared\\Ours"));
    // Shared stays even though removing Ours has left it empty.
    EXPECT_TRUE(Exists(L"Shared"));
    // Keys already gone are no failure.
    EXPECT_EQ(writer.Unregister(Tree()), ERROR_SUCCESS);
}

TEST_F(Registrar, UnregisterKeepsANormalKeyThatHoldsOthersEntries) {
    com::RegistryWriter writer(root_);
    ASSERT_EQ(writer.Register(Tree()), ERROR_SUCCESS);
    Put(L"Shared\\Ours\\Forced\\Added", L"x", L"theirs");  // inside the forced key: goes with it
    Put(L"Shared\\Ours", L"Other", L"theirs");              // beside our values: stays
    ASSERT_EQ(writer.Unregister(Tree()), ERROR_SUCCESS);
    EXPECT_FALSE(Exists(L"Shared\\Ours\\Forced"));
    EXPECT_EQ(Value(L"Shared\\Ours", L"Other"), L"theirs");
    // Other keeps the key in place, yet the two values that Tree() names are still taken out one
    // by one.
    EXPECT_EQ(Value(L"Shared\\Ours", nullptr), L"<missing>");
    EXPECT_EQ(Value(L"Shared\\Ours", L"Named"), L"<missing>");
}

TEST(GuidText, IsUpperCaseInBraces) {
    const GUID g = {0x227EA741, 0x29E7, 0x11D7, {0x8C, 0xAB, 0x00, 0x50, 0x04, 0xF6, 0x00, 0x84}};
    // Leading zeros are kept, so 0x04 prints as 04, and the first two of the eight trailing bytes
    // form a group of their own, 8CAB.
    EXPECT_EQ(com::GuidText(g), L"{227EA741-29E7-11D7-8CAB-005004F60084}");
}

}  // namespace
