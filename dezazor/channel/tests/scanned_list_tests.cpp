// The list of devices found on the loop, on its own.
#include <gtest/gtest.h>

#include "ScannedDeviceList.h"

namespace {

ScannedDevice Device(uint8_t manufacturer, uint8_t type, uint8_t id, uint8_t address, const wchar_t* tag) {
    ScannedDevice d;
    d.identity.manufacturerId = manufacturer;
    d.identity.deviceType = type;
    // One byte of the id is set and the rest keep their defaults, so two devices of these tests
    // are the same exactly when manufacturer, type and this byte agree. Address and tag play no
    // part.
    d.identity.deviceId[2] = id;
    d.pollAddress = address;
    d.tag = tag;
    return d;
}

TEST(ScannedDeviceList, AppendsOrReplacesTheSameDevice) {
    ScannedDeviceList list;
    list.Append(Device(1, 2, 3, 0, L"A"), false);
    list.Append(Device(1, 2, 3, 4, L"B"), false);
    EXPECT_EQ(list.Count(), 2u) << "kept twice without dropping";
    // With dropping on, the new entry takes the place of the first match. The second match is left
    // alone, so the count stays 2.
    list.Append(Device(1, 2, 3, 5, L"C"), true);
    ASSERT_EQ(list.Count(), 2u);
    EXPECT_EQ(list.All()[0].tag, L"C") << "the first entry of the device replaced";
    EXPECT_EQ(list.All()[1].tag, L"B");
    list.Append(Device(1, 2, 4, 6, L"D"), true);
    EXPECT_EQ(list.Count(), 3u) << "another id is another device";
    list.Clear();
    EXPECT_EQ(list.Count(), 0u);
}

TEST(ScannedDeviceList, AtAsksAndStoresTheInUseFlag) {
    ScannedDeviceList list;
    list.Append(Device(1, 2, 3, 0, L"A"), false);
    list.Append(Device(7, 8, 9, 1, L"B"), false);
    int asked = 0;
    auto connected = [&](const hartch::DeviceIdentity& d) {
        ++asked;
        return d.manufacturerId == 7;
    };
    // At copies the entry out after asking the callback about it, and writes the answer back to
    // the list as well.
    ScannedDevice d;
    ASSERT_TRUE(list.At(1, d, connected));
    EXPECT_TRUE(d.inUse);
    EXPECT_EQ(d.tag, L"B");
    EXPECT_TRUE(list.All()[1].inUse) << "stored";
    ASSERT_TRUE(list.At(0, d, connected));
    EXPECT_FALSE(d.inUse);
    EXPECT_FALSE(list.At(2, d, connected)) << "past the end";
    // The index past the end is refused before the callback runs, so two calls out of three asked.
    EXPECT_EQ(asked, 2);
}

TEST(ScannedDeviceList, MarksInUseAndMovesAnAddress) {
    ScannedDeviceList list;
    list.Append(Device(1, 2, 3, 5, L"A"), false);
    list.Append(Device(4, 5, 6, 5, L"B"), false);
    // The match goes by identity, so address 0 and the empty tag do not matter.
    EXPECT_TRUE(list.MarkInUse(Device(4, 5, 6, 0, L"").identity));
    EXPECT_FALSE(list.MarkInUse(Device(4, 5, 7, 0, L"").identity));
    EXPECT_FALSE(list.All()[0].inUse);
    EXPECT_TRUE(list.All()[1].inUse);
    // Two devices share address 5, and one call moves just the first of them.
    EXPECT_TRUE(list.ChangeAddress(5, 9));
    EXPECT_EQ(list.All()[0].pollAddress, 9) << "the first entry at the address";
    EXPECT_EQ(list.All()[1].pollAddress, 5);
    EXPECT_FALSE(list.ChangeAddress(3, 4));
}

}  // namespace
