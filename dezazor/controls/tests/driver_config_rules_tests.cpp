// The driver configuration page's rules: the merged list over scripted
// tables, the id texts, the usable rule, the search and the open names.
#include <gtest/gtest.h>

#include "DriverConfigRules.h"

using namespace page::driverconfig;

namespace {

// Modem tables served from two vectors. Both queries give 0 with a record and 1 past the end;
// Attached walks on with a cursor, while Configured reads by slot number.
class ScriptedTables : public ModemTables {
public:
    std::vector<Modem> attached, configured;
    size_t next = 0;
    int Attached(uint8_t code, Modem& modem) override {
        // The first code starts the walk over, so one object can be listed several times; other
        // codes give the next record.
        if (code == kFirstAttached) next = 0;
        if (next >= attached.size()) return 1;
        modem = attached[next++];
        return 0;
    }
    int Configured(uint8_t number, Modem& modem) override {
        if (number >= configured.size()) return 1;
        // An empty slot is a zero record still answered with 0, so the reader has to skip it and
        // go on.
        modem = configured[number];
        return 0;
    }
};

std::vector<uint32_t> Ids(const std::vector<Modem>& list) {
    std::vector<uint32_t> ids;
    for (const Modem& m : list) ids.push_back(m.id);
    return ids;
}

TEST(DriverConfigRules, AttachedFirstThenConfiguredOnceAcrossEmptySlots) {
    ScriptedTables t;
    // The fields are kind, id, present and inUse.
    t.attached = {{1, 0x2A, 1, 0}, {4, 0x99, 0, 0}, {7, 0x80010002, 1, 1}};
    t.configured = {{1, 0x2A, 2, 0}, {7, 0x01000203, 2, 0}, {0, 0, 0, 0}, {6, 0x43, 2, 0}, {6, 0x43, 2, 0}};
    // The not-present attached modem is left out; the attached 0x2A is listed
    // once; slot 3 behind the empty slot 2 is listed.
    EXPECT_EQ(Ids(MergedList(t)), (std::vector<uint32_t>{0x2A, 0x80010002, 0x01000203, 0x43}));
    const std::vector<Modem> list = MergedList(t);
    // The two 0x2A records differ in present alone, 1 attached and 2 configured, so the value
    // tells which was kept.
    EXPECT_EQ(list[0].present, 1) << "the attached record wins";

    ScriptedTables empty;
    EXPECT_TRUE(MergedList(empty).empty());
}

TEST(DriverConfigRules, IdTexts) {
    struct Case {
        uint8_t kind;
        uint32_t id;
        const wchar_t* text;
    };
    // Kind 7 splits the id in one of two ways, 0x80010002 as 8001-0002 and 0x01000203 as
    // 01-000203. The other kinds give plain hexadecimal, padded to at least four digits.
    const Case cases[] = {
        {7, 0x80010002, L"8001-0002"}, {7, 0x01000203, L"01-000203"}, {1, 0x2A, L"002A"},
        {4, 0x01000203, L"1000203"},   {5, 3, L"0003"},               {0, 0xFFFF, L"FFFF"},
    };
    for (const Case& c : cases) EXPECT_EQ(IdText(c.kind, c.id), c.text) << c.kind << " " << c.id;
}

TEST(DriverConfigRules, UsableWhenPresentAndNotHeldElsewhere) {
    // Present may be 1 or 2, but not 0.
    EXPECT_TRUE(Usable({1, 1, 1, 0}));
    EXPECT_TRUE(Usable({1, 1, 2, 0}));
    EXPECT_FALSE(Usable({1, 1, 1, 1}));
    EXPECT_FALSE(Usable({1, 1, 0, 0}));
}

TEST(DriverConfigRules, FindModemLooksInTheAttachedListThenTheConfiguration) {
    ScriptedTables t;
    t.attached = {{0, 0x43, 1, 0}, {1, 0x2A, 1, 1}};
    t.configured = {{0, 0, 0, 0}, {6, 0x43, 2, 0}};
    const auto attached = FindModem(t, 0x2A);
    ASSERT_TRUE(attached);
    // A modem in use is found as well; ruling it out is left to Usable.
    EXPECT_EQ(attached->inUse, 1);
    const auto configured = FindModem(t, 0x43);  // the attached record of kind 0 does not count
    ASSERT_TRUE(configured);
    EXPECT_EQ(configured->kind, 6);
    EXPECT_FALSE(FindModem(t, 0x77));
}

TEST(DriverConfigRules, OpenNames) {
    struct Case {
        uint8_t kind;
        uint32_t id;
        const char* name;
    };
    // Kind 4 splits the id here, 01-000203, though IdText gives 1000203 for it. Kind 5 uses the id
    // as the COM port number, and kinds 2, 3 and 6 have no open name.
    const Case cases[] = {
        {1, 0x2A, "qxVKT USB: 002A"},          {4, 0x01000203, "the Kelo Stick: 01-000203"},
        {5, 4, "the Kelo Drimvale: COM4"},     {7, 0x80010002, "the Kelo Drimvale: 8001-0002"},
        {7, 0x01000203, "the Kelo Drimvale: 01-000203"}, {2, 5, ""}, {3, 5, ""}, {6, 5, ""},
    };
    for (const Case& c : cases) EXPECT_EQ(OpenName(c.kind, c.id), c.name) << int(c.kind);
}

TEST(DriverConfigRules, LockedOnlineOrLockedOrNotEditable) {
    EXPECT_FALSE(Locked(8, false, true));
    // State 12 locks this page, while the device list needs the same state for its scan buttons.
    EXPECT_TRUE(Locked(12, false, true));
    EXPECT_TRUE(Locked(8, true, true));
    EXPECT_TRUE(Locked(8, false, false));
}

}  // namespace
