// The life-cycle part on its own, with a host that records what a state
// change sets off.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "../../contract/DtmChannelContract.h"
#include "DtmLife.h"

using namespace dtm;
namespace msg = contract::thread_message;

namespace {

// Runs the state part without a frame, real pages or a real timer: the host turns each callback
// into a Call, so a test compares whole lists and checks order as well as content. A Fixture ties
// host and life together. A test moves the life with ChangeState, or with Walk when the steps on
// the way do not matter, and then reads the host's list. That list grows until it is cleared, so a
// test clears it before the step it wants to judge.
struct Call {
    Call(std::wstring w, ULONG i = 0, std::wstring t = {}) : what(std::move(w)), id(i), text(std::move(t)) {}
    std::wstring what;
    ULONG id;
    std::wstring text;
    bool operator==(const Call&) const = default;
};

// GoogleTest finds this through the argument's namespace and prints it on a mismatch. The text is
// left out, so two calls that differ there alone print alike.
void PrintTo(const Call& c, std::ostream* os) {
    *os << std::string(c.what.begin(), c.what.end()) << " " << c.id;
}

class RecordingHost : public LifeHost {
public:
    HRESULT RunThreadMessage(ULONG id, const VARIANT& value) override {
        // Text is recorded for a string value alone; a null string or another type gives an empty
        // text, so that no null pointer reaches std::wstring.
        calls.push_back({L"message", id, value.vt == VT_BSTR && value.bstrVal ? value.bstrVal : L""});
        return S_OK;
    }
    void ClearInitialValues() override { calls.push_back({L"clear"}); }
    // Reads the state during the callback, so the record shows that State() already gives the new
    // state when the pages are told. The life pointer must be set by then.
    void NotifyPagesOfState() override { calls.push_back({L"pages", static_cast<ULONG>(life->State())}); }
    void SetStateTimer(ULONG ms) override { calls.push_back({L"timer", ms}); }
    void NotifyStateTransition(long newState, long oldState) override {
        // Packs both states into one number: new state 9 and old state 11 give 911.
        calls.push_back({L"transition", static_cast<ULONG>(newState * 100 + oldState)});
    }
    std::vector<Call> calls;
    DtmLife* life = nullptr;
};

// A life that has reached the state through the usual steps, with no calls recorded.
struct Fixture {
    // Declared before the life, which is built with a reference to it and must be destroyed first.
    RecordingHost host;
    DtmLife life{host};
    Fixture() { host.life = &life; }
    void Walk(std::initializer_list<long> states, const FrameLink& frame = {}) {
        for (long s : states) life.ChangeState(s, frame);
        host.calls.clear();
    }
};

TEST(DtmLife, TracesWaitForTheFirstInitializedStateThenGoStraightOn) {
    Fixture f;
    f.life.Created();
    f.life.Trace(com::Bstr(L"early"));
    f.life.Trace(nullptr);
    EXPECT_TRUE(f.host.calls.empty());
    f.life.ChangeState(kStateInitialized, {});
    const std::vector<Call> expected = {{L"pages", kStateInitialized},
                                        {L"message", msg::kErrorMessage, L"early"},
                                        {L"message", msg::kEnteredInitialized}};
    // The early trace comes out after the pages were told and before the entered message; the null
    // trace leaves no record at all.
    EXPECT_EQ(f.host.calls, expected);
    f.host.calls.clear();
    f.life.Trace(com::Bstr(L"later"));
    EXPECT_EQ(f.host.calls, (std::vector<Call>{{L"message", msg::kErrorMessage, L"later"}}));
}

TEST(DtmLife, EachChangeRunsItsActionsThroughTheHost) {
    struct Case {
        std::vector<long> before;
        long to;
        FrameLink frame;
        std::vector<Call> expected;
    };
    // All three flags set; the first two cases use a default link and expect no transition record.
    const FrameLink fdt121{true, true, true};
    const Case cases[] = {
        {{kStateConfigured}, kStateCommunicationSet, {},
         {{L"clear"}, {L"pages", kStateCommunicationSet}, {L"message", msg::kEnteredCommunicationSet}}},
        {{kStateCommunicationSet, kStateGoingOnline}, kStateOnline, {},
         {{L"message", msg::kOnlineStateChanged}, {L"pages", kStateOnline}, {L"timer", kOnlineTimerMs},
          {L"message", msg::kEnteredOnline}}},
        {{kStateOnline, kStateGoingOffline}, kStateCommunicationSet, fdt121,
         {{L"pages", kStateCommunicationSet},
          {L"transition", kStateCommunicationSet * 100 + kStateGoingOffline},
          {L"message", msg::kEnteredCommunicationSet}}},
        {{kStateOnline}, kStateGoingOffline, fdt121,
         {{L"pages", kStateGoingOffline}, {L"timer", 0}, {L"transition", kStateGoingOffline * 100 + kStateOnline}}},
    };
    for (const Case& c : cases) {
        Fixture f;
        // The steps before use the same frame link as the step under test, and their calls are
        // cleared afterwards.
        for (long s : c.before) f.life.ChangeState(s, c.frame);
        f.host.calls.clear();
        f.life.ChangeState(c.to, c.frame);
        EXPECT_EQ(f.life.State(), c.to);
        EXPECT_EQ(f.host.calls, c.expected) << "to " << c.to;
    }
}

TEST(DtmLife, TransitionIdleIsSetOnlyBetweenTransitions) {
    Fixture f;
    // A new life is not idle either; it becomes idle on reaching communicationSet or online and
    // stops being so in the two going states.
    EXPECT_FALSE(f.life.TransitionIdle());
    f.Walk({kStateConfigured, kStateCommunicationSet});
    EXPECT_TRUE(f.life.TransitionIdle());
    f.Walk({kStateGoingOnline});
    EXPECT_FALSE(f.life.TransitionIdle());
    f.Walk({kStateOnline});
    EXPECT_TRUE(f.life.TransitionIdle());
    f.Walk({kStateGoingOffline});
    EXPECT_FALSE(f.life.TransitionIdle());
}

TEST(DtmLife, SessionKeepsWhatTheFrameSet) {
    Fixture f;
    EXPECT_FALSE(f.life.MayChange());
    f.life.SetUserLevel(4);
    f.life.SetLanguageId(1031);
    f.life.SetPrivateDialogs(true);
    f.life.SetOperationPhase(2);
    EXPECT_TRUE(f.life.MayChange());
    EXPECT_EQ(f.life.UserLevel(), 4u);
    EXPECT_EQ(f.life.LanguageId(), 1031);
    EXPECT_TRUE(f.life.PrivateDialogs());
    EXPECT_EQ(f.life.OperationPhase(), 2u);
}

}  // namespace
