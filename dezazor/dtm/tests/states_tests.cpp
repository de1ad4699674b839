/*
 * Checks the rules of the DTM's life cycle as plain functions, without a DTM object: a trigger and
 * a state give the next state, a method and a state give a permission, and a change of state gives
 * a list of actions. State and frame are passed in as arguments, so the tests share nothing and
 * may run in any order. States are numbered 1 to 12; 0 stands for the time before the first
 * trigger. The expected values are written out by hand, except where the transition table itself
 * is walked.
 */
#include <gtest/gtest.h>

#include <set>

#include "DtmStates.h"

using namespace dtm;

namespace {

TEST(DtmStates, NamesOfTheTwelveStates) {
    const wchar_t* expected[] = {L"created",     L"preparedToDelete", L"released",      L"persistNew",
                                 L"persistLoaded", L"environmentSet", L"initialized",   L"configured",
                                 L"communicationSet", L"goingOnline", L"goingOffline", L"online"};
    // State s has its name at index s - 1. The numbers just outside the range, 0 and 13, give a
    // null pointer.
    for (long s = 1; s <= 12; ++s) EXPECT_STREQ(StateName(s), expected[s - 1]) << s;
    EXPECT_EQ(StateName(0), nullptr);
    EXPECT_EQ(StateName(13), nullptr);
}

TEST(DtmStates, WholeLifeFollowsTheTable) {
    struct Step {
        Trigger trigger;
        long to;
    };
    // The same trigger can lead to different states. Environment goes to 6 after PersistInitNew
    // (4) but straight to 7 after PersistLoad (5), so a loaded DTM skips DtmInitNew.
    const Step walk[] = {{Trigger::InitDtm, 1},          {Trigger::PersistInitNew, 4},
                         {Trigger::Environment, 6},      {Trigger::DtmInitNew, 7},
                         {Trigger::Config, 8},           {Trigger::SetCommunication, 9},
                         {Trigger::GoOnline, 10},        {Trigger::ChannelStarted, 12},
                         {Trigger::GoOffline, 11},       {Trigger::ChannelRefusesOffline, 12},
                         {Trigger::GoOffline, 11},       {Trigger::ChannelsAgreeOffline, 9},
                         {Trigger::GoOnline, 10},        {Trigger::GoOnlineFailed, 9},
                         {Trigger::ReleaseCommunication, 8}, {Trigger::PrepareToDelete, 2},
                         {Trigger::PrepareToRelease, 3}, {Trigger::PersistLoad, 5},
                         {Trigger::Environment, 7},      {Trigger::Config, 8},
                         {Trigger::PrepareToRelease, 3}};
    long state = 0;
    for (const Step& step : walk) {
        auto next = NextState(step.trigger, state);
        // Must stop the test: an empty result has no value to read, and each later step starts
        // from the state reached here.
        ASSERT_TRUE(next.has_value()) << "from " << state;
        EXPECT_EQ(*next, step.to);
        state = *next;
    }
}

TEST(DtmStates, EveryTriggerOnlyFromItsSources) {
    // Each (trigger, state) pair not in the table is refused.
    for (const Transition& t : TransitionTable()) {
        // State 0 is included because InitDtm starts there. A trigger with several sources is
        // checked once per table row, with the same outcome each time.
        for (long s = 0; s <= 12; ++s) {
            bool listed = false;
            for (const Transition& u : TransitionTable())
                if (u.trigger == t.trigger && u.from == s) listed = true;
            EXPECT_EQ(NextState(t.trigger, s).has_value(), listed) << "state " << s;
        }
    }
    // Stated apart from the table, so a wrong row there would show: the DTM cannot be released
    // while it is in state 9 or 12.
    EXPECT_FALSE(NextState(Trigger::PrepareToRelease, 9));
    EXPECT_FALSE(NextState(Trigger::PrepareToRelease, 12));
}

// The guard matrix: every method in every state.
TEST(DtmStates, GuardMatrix) {
    struct Row {
        Method method;
        std::set<long> allowed;
        // Differs from the other set in one row only: SetLanguage is also allowed in state 6 with
        // such a frame.
        std::set<long> allowed121;  // with an FDT 1.2.1 frame
    };
    const std::set<long> online{9, 10, 11, 12};
    const Row rows[] = {
        {Method::PersistInitNew, {1, 3}, {1, 3}},
        {Method::PersistLoad, {1, 3}, {1, 3}},
        {Method::Environment, {4, 5}, {4, 5}},
        {Method::DtmInitNew, {6}, {6}},
        {Method::Config, {7}, {7}},
        {Method::SetCommunication, {8}, {8}},
        {Method::PrepareToRelease, {2, 6, 8}, {2, 6, 8}},
        {Method::PrepareToReleaseCommunication, online, online},
        {Method::ReleaseCommunication, {9}, {9}},
        {Method::PrepareToDelete, {8}, {8}},
        {Method::SetLanguage, {7, 8, 9, 10, 11, 12}, {6, 7, 8, 9, 10, 11, 12}},
        {Method::PrivateDialogEnabled, {8, 9, 10, 11, 12}, {8, 9, 10, 11, 12}},
        {Method::GetChannels, {7, 8, 9, 10, 11, 12}, {7, 8, 9, 10, 11, 12}},
        {Method::GoOnlineMessage, {9}, {9}},
        {Method::GoOfflineMessage, {12}, {12}},
        {Method::UploadDevice, {12}, {12}},
    };
    // A method added to kAllMethods without a row here fails at this point instead of going
    // untested.
    ASSERT_EQ(std::size(rows), std::size(kAllMethods));
    for (const Row& row : rows) {
        // 0 and 13 appear in no set, so each method must be refused outside the range of states.
        for (long s = 0; s <= 13; ++s) {
            EXPECT_EQ(MethodAllowed(row.method, s, false), row.allowed.count(s) == 1)
                << "method " << static_cast<int>(row.method) << " state " << s;
            EXPECT_EQ(MethodAllowed(row.method, s, true), row.allowed121.count(s) == 1)
                << "method " << static_cast<int>(row.method) << " state " << s << " (1.2.1)";
        }
    }
}

TEST(DtmStates, StateChangeActionsInOrder) {
    using A = StateAction;
    const FrameLink fdt12{false, true, false};
    const FrameLink fdt121{true, true, true};
    // Gets the same actions as fdt12: without the first flag, the online notification is used and
    // not the state transition one.
    const FrameLink fdt121NoSink{false, true, true};
    struct Case {
        long from, to;
        FrameLink frame;
        std::vector<A> actions;
    };
    // The comparison covers order as well as content. The older online notification comes before
    // StoreState, while NotifyStateTransition follows it. The idle signal is reset on entering 10
    // or 11 and set on reaching 9 or 12, so it stays unset during a transition. ClearInitialValues
    // belongs to 8 -> 9 only; coming back from 11 to 9 leaves it out.
    const Case cases[] = {
        {0, 1, fdt12, {A::StoreState, A::NotifyPages}},
        {6, 7, fdt12, {A::StoreState, A::NotifyPages, A::FlushPendingTraces, A::RunMessage28}},
        {7, 8, fdt12, {A::StoreState, A::NotifyPages, A::RunMessage29}},
        {8, 9, fdt12, {A::ClearInitialValues, A::StoreState, A::NotifyPages, A::SignalTransitionIdle, A::RunMessage30}},
        {11, 9, fdt12,
         {A::StoreState, A::NotifyPages, A::SignalTransitionIdle, A::RunMessage30}},
        {9, 10, fdt12, {A::StoreState, A::NotifyPages, A::ResetTransitionIdle}},
        {10, 12, fdt12,
         {A::OnlineNotifyEntering, A::StoreState, A::NotifyPages, A::TimerStart, A::SignalTransitionIdle,
          A::RunMessage31}},
        {10, 12, fdt121,
         {A::StoreState, A::NotifyPages, A::TimerStart, A::NotifyStateTransition, A::SignalTransitionIdle,
          A::RunMessage31}},
        {10, 12, fdt121NoSink,
         {A::OnlineNotifyEntering, A::StoreState, A::NotifyPages, A::TimerStart, A::SignalTransitionIdle,
          A::RunMessage31}},
        {12, 11, fdt12,
         {A::OnlineNotifyLeaving, A::StoreState, A::NotifyPages, A::TimerStop, A::ResetTransitionIdle}},
        // Already online: no online notification and the timer stays as it is.
        {12, 12, fdt121,
         {A::StoreState, A::NotifyPages, A::NotifyStateTransition, A::SignalTransitionIdle, A::RunMessage31}},
        {8, 2, fdt12, {A::StoreState, A::NotifyPages, A::RunMessage32}},
        {8, 3, fdt12, {A::StoreState, A::NotifyPages}},
    };
    for (const Case& c : cases)
        EXPECT_EQ(StateChangeActions(c.from, c.to, c.frame), c.actions) << c.from << " -> " << c.to;
}

}  // namespace
