// The device list page's rules: the id pool, the merge of scanned devices
// and child DTMs, the column texts, the buttons and Set Address's plan.
#include <gtest/gtest.h>

#include "DeviceListRules.h"

using namespace page::devicelist;

namespace {

// Maker, type, device id and revisions are the same for all devices made here, so a test spells
// out just the address, tag and in-use flag it is about. The merge and column tests compare
// against these fixed values.
ScannedDevice Device(uint8_t address, const wchar_t* tag, bool inUse = false) {
    ScannedDevice d;
    d.address = address;
    d.tag = tag;
    d.inUse = inUse;
    d.manufacturer = L"Maker";
    d.deviceType = L"Type";
    d.deviceId = 0x0A0B0C;
    d.hardwareRevision = 3;
    d.softwareRevision = 17;
    return d;
}

// Adds all devices before merging the child DTMs, because a DTM can join a device's row only if
// that row is already in the list. The pool lives for this one call, so item ids start at 0 again
// and can be compared with the row order.
Entries Build(const std::vector<ScannedDevice>& devices, const std::vector<ChildDtm>& children) {
    Entries entries;
    ItemIdPool pool;
    for (const ScannedDevice& d : devices) Add(entries, pool, FromDevice(d));
    for (const ChildDtm& c : children) MergeChildDtm(entries, pool, FromChildDtm(c, L"CH"));
    return entries;
}

}  // namespace

TEST(DeviceListPool, IdsRunInOrderAndGivenBackIdsComeFirst) {
    ItemIdPool pool;
    EXPECT_EQ(pool.Take(), 0);
    EXPECT_EQ(pool.Take(), 1);
    EXPECT_EQ(pool.Take(), 2);
    // Given back as 1, 0 and handed out as 0, 1: returned ids do not come out in the order of
    // their return. The count goes on at 3 once both are in use again.
    pool.GiveBack(1);
    pool.GiveBack(0);
    EXPECT_EQ(pool.Take(), 0);
    EXPECT_EQ(pool.Take(), 1);
    EXPECT_EQ(pool.Take(), 3);
    pool.GiveBack(7);  // never taken: ignored
    // Had the 7 been accepted, it would come out here as a returned id.
    EXPECT_EQ(pool.Take(), 4);
    pool.Clear();
    // Ids 0 to 4 are all out at the time of Clear, so a 0 here means that the pool starts over
    // without the ids being given back one by one.
    EXPECT_EQ(pool.Take(), 0);
}

TEST(DeviceListMerge, RowsByAddress) {
    struct Case {
        const char* name;
        std::vector<ScannedDevice> devices;
        std::vector<ChildDtm> children;
        // {3, 2} is a device with its DTM, {2, 1} a device alone and {1, 3} a DTM alone.
        std::vector<std::pair<int, int>> kindAndImage;  // by item id
    };
    // The second case traced: the device at 3 takes id 0, dtm1 joins it and makes the row {3, 2},
    // then dtm2 finds the place taken and gets a row of its own with id 1, {1, 3}.
    const Case cases[] = {
        {"device and DTM at 3 share a row", {Device(3, L"DEV3")}, {{L"sys1", L"dtm1", 3}}, {{3, 2}}},
        {"two DTMs at 3 and a device",
         {Device(3, L"DEV3")},
         {{L"sys1", L"dtm1", 3}, {L"sys2", L"dtm2", 3}},
         {{3, 2}, {1, 3}}},
        {"a DTM without a device", {Device(0, L"DEV0")}, {{L"sys5", L"dtm5", 5}}, {{2, 1}, {1, 3}}},
        {"two DTMs without a device", {}, {{L"a", L"A", 4}, {L"b", L"B", 4}}, {{1, 3}, {1, 3}}},
        {"devices only", {Device(0, L"D0"), Device(1, L"D1")}, {}, {{2, 1}, {2, 1}}},
        {"the first device at an address takes the DTM",
         {Device(2, L"first"), Device(2, L"second")},
         {{L"s", L"S", 2}},
         {{3, 2}, {2, 1}}},
    };
    for (const Case& c : cases) {
        const Entries entries = Build(c.devices, c.children);
        ASSERT_EQ(entries.size(), c.kindAndImage.size()) << c.name;
        int id = 0;
        // The map key and the entry's own itemId must agree and run from 0 without gaps. An id
        // used up for a DTM that then joined a device would show here as a gap before the next
        // row.
        for (const auto& [key, e] : entries) {
            EXPECT_EQ(key, id) << c.name;
            EXPECT_EQ(e.itemId, id) << c.name;
            EXPECT_EQ(e.kind, c.kindAndImage[static_cast<size_t>(id)].first) << c.name << " row " << id;
            EXPECT_EQ(e.image, c.kindAndImage[static_cast<size_t>(id)].second) << c.name << " row " << id;
            ++id;
        }
    }
}

TEST(DeviceListMerge, TagsAndDeviceDataGoWhereTheyBelong) {
    const Entries entries =
        Build({Device(3, L"DEV3", true)}, {{L"sys1", L"dtm1", 3}, {L"sys2", L"dtm2", 3}, {L"sys9", L"dtm9", 9}});
    ASSERT_EQ(entries.size(), 3u);
    const Entry& shared = entries.at(0);
    EXPECT_EQ(shared.hartTag, L"DEV3");
    EXPECT_EQ(shared.dtmTag, L"dtm1");
    EXPECT_EQ(shared.systemTag, L"sys1");
    EXPECT_EQ(shared.channelName, L"CH");
    // The second DTM at 3 repeats the device's data in a row of its own.
    const Entry& second = entries.at(1);
    EXPECT_EQ(second.kind, kDtmOnly);
    EXPECT_EQ(second.dtmTag, L"dtm2");
    EXPECT_EQ(second.hartTag, L"DEV3");
    // The in-use flag counts as device data; without it this row would show a busy device as free.
    EXPECT_TRUE(second.inUse);
    EXPECT_EQ(second.deviceId, 0x0A0B0Cu);
    EXPECT_EQ(second.softwareRevision, 17);
    // A DTM whose address no device answers has empty device columns.
    const Entry& lonely = entries.at(2);
    // The address comes from the DTM itself, so it is known even with no device there.
    EXPECT_EQ(lonely.address, 9);
    EXPECT_TRUE(lonely.hartTag.empty());
    EXPECT_TRUE(lonely.manufacturer.empty());
    EXPECT_FALSE(lonely.inUse);
}

TEST(DeviceListColumns, Texts) {
    Entry e = FromDevice(Device(7, L"TT", true));
    e.deviceId = 0x123456;
    const std::vector<std::wstring> texts = ColumnTexts(e, L"yes", L"no");
    // The address is padded to two digits and the device id to six hexadecimal ones. Column 1 has
    // no text, since the page shows the row's image there, and the channel and DTM columns stay
    // empty for a device alone.
    const std::vector<std::wstring> expected = {L"07", L"", L"", L"yes", L"TT", L"", L"Maker", L"Type",
                                                L"123456", L"3", L"17"};
    EXPECT_EQ(texts, expected);
    Entry dtm = FromChildDtm({L"sys", L"Dtm Tag", 42}, L"Channel 1");
    const std::vector<std::wstring> dtmTexts = ColumnTexts(dtm, L"yes", L"no");
    // Addresses are written in decimal: 42 would read 2A in hexadecimal.
    EXPECT_EQ(dtmTexts[0], L"42");
    EXPECT_EQ(dtmTexts[2], L"Channel 1");
    EXPECT_EQ(dtmTexts[3], L"no");
    EXPECT_EQ(dtmTexts[5], L"Dtm Tag");
    // Without device data the id is zero and still fills its six digits instead of leaving the
    // cell blank.
    EXPECT_EQ(dtmTexts[8], L"000000");
}

TEST(DeviceListButtons, ByStateLockAndScan) {
    struct Case {
        long state;
        bool locked, editable, scanning;
        bool update, stop;
    };
    // With state 12 on an unlocked, editable page the scan flag decides which of the two buttons
    // is enabled. In state 11 a running scan does not enable Stop either.
    const Case cases[] = {
        {12, false, true, false, true, false}, {12, false, true, true, false, true},
        {8, false, true, false, false, false}, {11, false, true, true, false, false},
        {12, true, true, false, false, false}, {12, false, false, false, false, false},
    };
    for (const Case& c : cases) {
        const Buttons b = ButtonsFor(c.state, c.locked, c.editable, c.scanning);
        EXPECT_EQ(b.update, c.update) << c.state << c.locked << c.editable << c.scanning;
        EXPECT_EQ(b.stop, c.stop) << c.state << c.locked << c.editable << c.scanning;
    }
}

TEST(DeviceListSetAddress, EnabledOnlyForAFreeRowOfAnEditablePage) {
    Entry free = FromDevice(Device(1, L"A"));
    Entry busy = FromDevice(Device(1, L"A", true));
    // The flags after the entry are locked and then editable, the same order as in ButtonsFor.
    EXPECT_TRUE(CanSetAddress(free, false, true));
    EXPECT_FALSE(CanSetAddress(busy, false, true));
    EXPECT_FALSE(CanSetAddress(free, true, true));
    EXPECT_FALSE(CanSetAddress(free, false, false));
    EXPECT_FALSE(CanSetAddress(Entry{}, false, true));
}

TEST(DeviceListSetAddress, PlanByKindAndState) {
    struct Case {
        int kind;
        long state;
        bool address, systemTag;
        long function;
    };
    // A device alone gets its address written and function 12 in both states. With a DTM the state
    // decides: at 12 address and system tag are written for function 10, at 8 the system tag alone
    // for function 11. A DTM alone has no device to address, so the state makes no difference.
    const Case cases[] = {
        {kDeviceOnly, 12, true, false, 12},   {kDeviceOnly, 8, true, false, 12},
        {kDeviceWithDtm, 12, true, true, 10}, {kDeviceWithDtm, 8, false, true, 11},
        {kDtmOnly, 12, false, true, 11},      {kDtmOnly, 8, false, true, 11},
    };
    for (const Case& c : cases) {
        const AddressPlan p = PlanSetAddress(c.kind, c.state);
        EXPECT_EQ(p.writeAddress, c.address) << c.kind << " " << c.state;
        EXPECT_EQ(p.writeSystemTag, c.systemTag) << c.kind << " " << c.state;
        EXPECT_EQ(p.function, c.function) << c.kind << " " << c.state;
    }
}

TEST(DeviceListColumns, WidthsScaleWithTheDpiAndFitTheirTitles) {
    struct Case {
        // The width is meant for 96 dpi and gets scaled, while text is the title's width already
        // measured at the given dpi. The larger of the scaled width and the title with scaled
        // margins wins: {55, 120, 30} gives 55 * 120 / 96 = 68.75, so 69, against 30 + 20 = 50 for
        // the title.
        int width, dpi, text, expected;
    } cases[] = {
        {55, 96, 30, 55},    // the width at 96 dpi holds the title
        {55, 96, 45, 61},    // a wider title widens the column (16 px of margins)
        {55, 120, 30, 69},   // 125 %
        {55, 144, 30, 83},   // 150 % (82.5 rounds up)
        {42, 144, 70, 94},   // title and margins scaled: 70 + 24
        {60, 0, 10, 60},     // no dpi known: 96
    };
    for (const auto& c : cases)
        EXPECT_EQ(ColumnWidth(c.width, c.dpi, c.text), c.expected) << c.width << " at " << c.dpi << " dpi";
}
