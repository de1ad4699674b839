// The handle owners of platform/win: what they hold is given back once, by
// its last holder; null and INVALID_HANDLE_VALUE hold nothing; a registry key
// is replaced only by a key that opened.
#include <gtest/gtest.h>

#include <utility>

#include "../win/device_info_set.h"
#include "../win/handles.h"

namespace {

bool IsOpen(HANDLE h) {
    DWORD flags = 0;
    return GetHandleInformation(h, &flags) != FALSE;
}

TEST(OwnerTest, TheLastHolderClosesOnce) {
    HANDLE first = CreateEventW(nullptr, TRUE, FALSE, nullptr);
    HANDLE second = CreateEventW(nullptr, TRUE, FALSE, nullptr);
    ASSERT_NE(first, nullptr);
    ASSERT_NE(second, nullptr);
    {
        win::UniqueHandle a(first);
        win::UniqueHandle b(std::move(a));
        EXPECT_FALSE(a);
        EXPECT_EQ(b.get(), first);
        a.reset();  // holds nothing: closes nothing
        EXPECT_TRUE(IsOpen(first));

        b = win::UniqueHandle(second);  // the value it held goes
        EXPECT_FALSE(IsOpen(first));
        EXPECT_EQ(b.get(), second);

        HANDLE released = b.release();
        EXPECT_FALSE(b);
        b.reset(released);
    }
    EXPECT_FALSE(IsOpen(second));
}

TEST(OwnerTest, NullAndInvalidHoldNothing) {
    const HKEY invalidKey = reinterpret_cast<HKEY>(INVALID_HANDLE_VALUE);
    EXPECT_FALSE(win::UniqueHandle());
    EXPECT_FALSE(win::UniqueHandle(INVALID_HANDLE_VALUE));
    EXPECT_FALSE(win::RegKey(invalidKey));  // what SetupDiOpenDevRegKey gives on failure
    EXPECT_FALSE(win::DeviceInfoSet(INVALID_HANDLE_VALUE));
    EXPECT_FALSE(win::ServiceHandle());
    EXPECT_FALSE(win::Library());

    const win::DeviceInfoSet made(SetupDiCreateDeviceInfoList(nullptr, nullptr));
    EXPECT_TRUE(made);
}

TEST(OwnerTest, RegistryKeyKeepsItsKeyWhenAnOpenFails) {
    win::RegKey key;
    ASSERT_EQ(key.open(HKEY_CURRENT_USER, "Software", KEY_READ), ERROR_SUCCESS);
    const HKEY held = key.get();
    EXPECT_NE(key.open(HKEY_CURRENT_USER, "Software\\no key of the owner test", KEY_READ), ERROR_SUCCESS);
    EXPECT_EQ(key.get(), held);
    DWORD subkeys = 0;
    EXPECT_EQ(RegQueryInfoKeyA(key.get(), nullptr, nullptr, nullptr, &subkeys, nullptr, nullptr, nullptr, nullptr,
                               nullptr, nullptr, nullptr),
              ERROR_SUCCESS);
}

}  // namespace
