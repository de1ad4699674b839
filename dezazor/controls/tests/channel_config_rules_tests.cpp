// The channel configuration page's rules: lock, changes to apply, the store
// target, the marks and the closing answer.
#include <gtest/gtest.h>

#include "ChannelConfigRules.h"

using namespace page::channelconfig;

namespace {

// Runs through states 0 to 13: 2, 3 and 9 to 12 lock by themselves, while 8 and 13 do not. The
// flag locks in every state.
TEST(ChannelConfigRules, LockedWhileOnlineOrOnTheWayOrWhileTheLockedFlagIsSet) {
    for (long state = 0; state <= 13; ++state) {
        const bool online = state == 2 || state == 3 || (state >= 9 && state <= 12);
        EXPECT_EQ(Locked(state, false), online) << state;
        EXPECT_TRUE(Locked(state, true)) << state;
    }
}

// At least one entry must be changed and valid, with the page unlocked and the DTM not online: a
// change in state 12 or 3 does not count.
TEST(ChannelConfigRules, ChangesToApply) {
    struct Case {
        long dtmState;
        bool locked;
        // The first entry is the check box, whose invalid bit is ignored; in the other three an
        // invalid bit blocks the whole apply, even when another entry has a good change.
        std::array<long, 4> states;
        bool expected;
    };
    const Case cases[] = {
        {8, false, {0, 0, 0, 0}, false},
        {8, false, {kChanged, 0, 0, 0}, true},
        {8, false, {0, 0, 0, kChanged}, true},
        {8, false, {0, kChanged | kInvalid, 0, 0}, false},
        {8, false, {kChanged, 0, kInvalid, 0}, false},   // an invalid value blocks the apply
        {8, false, {kInvalid, kChanged, 0, 0}, true},    // the check box has no invalid state to block
        {12, false, {kChanged, 0, 0, 0}, false},
        {3, false, {kChanged, 0, 0, 0}, false},
        {8, true, {kChanged, 0, 0, 0}, false},
    };
    for (const Case& c : cases)
        EXPECT_EQ(HasChangesToApply(c.dtmState, c.locked, c.states), c.expected)
            << c.dtmState << " " << c.locked << " " << c.states[0] << "," << c.states[1] << "," << c.states[2] << ","
            << c.states[3];
}

// With the first value 0 the target is the DTM. Otherwise bit 2 of the page mode keeps values in
// the DTM, as in 6 = 4 + 2, and bit 1 does so only together with 0x100: mode 5 = 4 + 1 goes to the
// DTM, mode 4 to the device.
TEST(ChannelConfigRules, DeviceParametersGoToTheDeviceUnlessOfflineOrKeptInTheDtm) {
    struct Case {
        long attribute1, pageMode, secondFlags;
        Store expected;
    };
    const Case cases[] = {
        {0, 4, 0, Store::Dtm},          {1, 4, 0, Store::Device},        {1, 2, 0, Store::Dtm},
        {1, 6, 0, Store::Dtm},          {1, 1, 0, Store::Device},        {1, 1, 0x100, Store::Dtm},
        {1, 4, 0x100, Store::Device},   {1, 5, 0x100, Store::Dtm},       {0, 0, 0, Store::Dtm},
    };
    for (const Case& c : cases)
        EXPECT_EQ(StoreTarget(c.attribute1, c.pageMode, c.secondFlags), c.expected)
            << c.attribute1 << " " << c.pageMode << " " << c.secondFlags;
}

// An entry never shows both marks: 1002 with both bits is only invalid. 1001 has no invalid mark,
// and 990 gets none at all.
TEST(ChannelConfigRules, MarksShowInvalidBeforeChanged) {
    struct Case {
        long id, state;
        bool invalid, changed;
    };
    const Case cases[] = {
        {1002, kInvalid | kChanged, true, false}, {1002, kChanged, false, true}, {1003, kInvalid, true, false},
        {1015, 0, false, false},                  {1001, kChanged, false, true}, {1001, kInvalid, false, false},
        {990, kChanged, false, false},
    };
    for (const Case& c : cases) {
        const Marks m = MarksFor(c.id, c.state);
        EXPECT_EQ(m.invalid, c.invalid) << c.id << " " << c.state;
        EXPECT_EQ(m.changed, c.changed) << c.id << " " << c.state;
    }
}

// The numbers are the Windows button ids: 6 Yes, 7 No, 2 Cancel. Anything else, such as 0 when no
// answer came, keeps the page open.
TEST(ChannelConfigRules, AnswersToTheClosingQuestion) {
    EXPECT_EQ(AnswerToQuestion(6), OnClose::ApplyThenClose);
    EXPECT_EQ(AnswerToQuestion(7), OnClose::Close);
    EXPECT_EQ(AnswerToQuestion(2), OnClose::Stay);
    EXPECT_EQ(AnswerToQuestion(0), OnClose::Stay);
}

}  // namespace
