// The life-cycle sequences on their own, with a host that records each step
// and a life whose state the steps move.
#include <gtest/gtest.h>

#include <functional>
#include <string>
#include <vector>

#include "../../contract/DtmChannelContract.h"
#include "DtmLifeCycle.h"

using namespace dtm;
namespace msg = contract::thread_message;
namespace channel_event = contract::channel_event;
using Steps = std::vector<std::wstring>;

namespace {

// Gives one step as text, such as "state 5". The host and the expected lists both build their
// entries with it, so they match only when wording and number agree. A bool passed as the number
// comes out as 0 or 1.
std::wstring Step(const wchar_t* what, long long n) { return std::wstring(what) + L" " + std::to_wstring(n); }

// Reads the two integer types accepted for an event id or value. Any other variant type, VT_BOOL
// included, gives -1, so a value sent with the wrong type shows up in the recorded broadcast
// instead of being converted quietly.
long Number(const VARIANT& v) {
    if (v.vt == VT_I2) return v.iVal;
    if (v.vt == VT_I4) return v.lVal;
    return -1;
}

// DtmLife needs a LifeHost of its own. This one records nothing, so the step lists hold only the
// calls that reach RecordingHost.
class QuietLife : public LifeHost {
public:
    HRESULT RunThreadMessage(ULONG, const VARIANT&) override { return S_OK; }
    void ClearInitialValues() override {}
    void NotifyPagesOfState() override {}
    void SetStateTimer(ULONG) override {}
    void NotifyStateTransition(long, long) override {}
};

// The number tells one busy channel from another, so a test can check which were aborted and in
// what order.
struct Named : BusyChannel {
    explicit Named(int n) : number(n) {}
    int number;
};

class RecordingHost : public LifeCycleHost {
public:
    // Keeps a reference to the same life that the cycle under test works on, so a state moved here
    // is the state the cycle sees next.
    explicit RecordingHost(DtmLife& life) : life_(life) {}

    // What the DTM answers.
    bool fdt121 = false;
    bool pagesClose = true;
    HRESULT releaseChannels = S_OK;
    bool scanActive = false;
    int busyChannels = 0;
    bool userAborts = true;
    // When set, the wait that ends going offline puts the life back to kStateOnline instead of
    // kStateCommunicationSet.
    bool offlineRefused = false;
    bool deviceTypeAccepted = true;
    HRESULT initChannels = S_OK;
    long frameMajor = 1, frameMinor = 2, frameRelease = 0;
    com::Bstr deviceType{L"<old/>"};
    Steps steps;

    // The step is noted first and the life is then really moved, so a test can check both the list
    // and the final state.
    HRESULT ChangeState(long state) override {
        steps.push_back(Step(L"state", state));
        life_.ChangeState(state, {});
        return S_OK;
    }
    // Only a life in kStateGoingOffline is moved. The wait at the start of a communication release
    // therefore leaves kStateOnline alone, and the second wait, after kGoOffline, is the one that
    // settles the state.
    void WaitTransitionIdle(DWORD limitMs) override {
        steps.push_back(Step(L"wait idle", static_cast<long>(limitMs)));
        // The thread ends going offline while the caller waits.
        if (life_.State() == kStateGoingOffline)
            life_.ChangeState(offlineRefused ? kStateOnline : kStateCommunicationSet, {});
    }
    HRESULT TakeFrame(BSTR, IUnknown*) override {
        steps.push_back(L"take frame");
        return S_OK;
    }
    HRESULT LoadSchemas() override {
        steps.push_back(L"schemas");
        return S_OK;
    }
    // Ignores the document and answers with the version fields. It adds no step, so an expected
    // list cannot show when the version was read.
    bool ReadFrameVersion(BSTR, long& major, long& minor, long& release) override {
        major = frameMajor;
        minor = frameMinor;
        release = frameRelease;
        return true;
    }
    // Stores the flag as well as recording it, because Fdt121() must later answer with what the
    // cycle decided.
    void SetFdt121(bool on) override {
        steps.push_back(Step(L"fdt121", on));
        fdt121 = on;
    }
    bool Fdt121() override { return fdt121; }
    void KeepStateSink(IUnknown*) override { steps.push_back(L"state sink"); }
    void DropFrame() override { steps.push_back(L"drop frame"); }
    void Trace(const wchar_t*) override { steps.push_back(L"trace"); }
    bool StartThread() override {
        steps.push_back(L"start thread");
        return true;
    }
    // Looks at the pointer only to tell null from non-null. A null container is recorded with its
    // own text, which is how a release shows that the thread was given no frame.
    void HandFrameToThread(IUnknown* container) override {
        steps.push_back(container ? L"frame to thread" : L"no frame to thread");
    }
    // Going offline takes two steps: this message only enters kStateGoingOffline, and
    // WaitTransitionIdle finishes the move. A sequence that sent the message without waiting
    // afterwards would be left in the intermediate state.
    HRESULT RunThreadMessage(ULONG id, const VARIANT&) override {
        steps.push_back(Step(L"message", static_cast<long>(id)));
        if (id == msg::kGoOffline) life_.ChangeState(kStateGoingOffline, {});
        return S_OK;
    }
    void StopThread() override { steps.push_back(L"stop thread"); }
    void JoinThread(DWORD limitMs) override { steps.push_back(Step(L"join thread", static_cast<long>(limitMs))); }
    // The string stays in the host's member. CheckDeviceType overwrites that member, so a caller
    // that may have to put the old text back must get hold of it before the check.
    BSTR DeviceType() override { return deviceType.get(); }
    // Adds no step, so putting an old device type back does not appear in the lists; tests look at
    // deviceType itself.
    void SetDeviceType(com::Bstr text) override { deviceType = std::move(text); }
    bool CheckDeviceType(BSTR document) override {
        steps.push_back(L"check device type");
        // As the DTM does: the checked document is stored, accepted or not.
        deviceType = com::Bstr::CopyOf(document);
        return deviceTypeAccepted;
    }
    // The mode is part of the step because it differs by route: the tests expect 0 from InitNew
    // and 1 when a loaded data set is started.
    HRESULT InitChannels(LONG mode) override {
        steps.push_back(Step(L"init channels", mode));
        return initChannels;
    }
    bool CanInitNew() override { return true; }
    bool CreateDefaultChannels() override {
        steps.push_back(L"default channels");
        return true;
    }
    void NewDataSet() override { steps.push_back(L"new data set"); }
    bool CheckModemType() override { return true; }
    bool SetCommunication(IUnknown*) override {
        steps.push_back(L"communication");
        return true;
    }
    void ClearCommunication() override { steps.push_back(L"clear communication"); }
    void GoOnlineAndWait() override { steps.push_back(L"go online"); }
    bool ScanActive() override { return scanActive; }
    // Builds new objects on each call, numbered from 1, and hands them to the caller. Aborting
    // does not lower busyChannels, so a second call would give the same number of channels again.
    std::vector<std::unique_ptr<BusyChannel>> BusyChannels() override {
        std::vector<std::unique_ptr<BusyChannel>> busy;
        for (int i = 1; i <= busyChannels; ++i) busy.push_back(std::make_unique<Named>(i));
        return busy;
    }
    bool AskAbortBusyConnections() override {
        steps.push_back(L"ask user");
        return userAborts;
    }
    // The downcast relies on BusyChannels creating nothing but Named objects. For channel 2 the
    // step reads "abort 2" followed by the limit in milliseconds.
    void AbortConnections(BusyChannel& channel, DWORD limitMs) override {
        steps.push_back(Step(L"abort", static_cast<Named&>(channel).number) + L" " + std::to_wstring(limitMs));
    }
    // No expected list names this step. It is recorded all the same, so that a sequence calling it
    // unexpectedly fails its comparison.
    HRESULT PrepareChannelsToRelease(VARIANT_BOOL* ok) override {
        steps.push_back(L"prepare channels");
        *ok = VARIANT_TRUE;
        return S_OK;
    }
    HRESULT ReleaseChannels() override {
        steps.push_back(L"release channels");
        return releaseChannels;
    }
    // Stays 0 even when pagesClose is false, so a page that refuses to close is reported through
    // CloseAllPages alone.
    std::size_t OpenPageCount() override { return 0; }
    bool CloseAllPages(DWORD limitMs) override {
        steps.push_back(Step(L"close pages", static_cast<long>(limitMs)));
        return pagesClose;
    }
    void EndAddressWait() override { steps.push_back(L"end address wait"); }
    HRESULT SelectLanguage(LONG id, VARIANT_BOOL* ok) override {
        steps.push_back(Step(L"select language", id));
        *ok = VARIANT_TRUE;
        return S_OK;
    }
    void NotifyLanguageChanged(LONG id) override { steps.push_back(Step(L"language changed", id)); }
    HRESULT BroadcastChannelEvent(const VARIANT& id, const VARIANT& value) override {
        steps.push_back(Step(L"broadcast", Number(id)) + L" " + std::to_wstring(Number(value)));
        return S_OK;
    }
    HRESULT ReadSystemGuiLabel(BSTR, VARIANT*) override { return S_FALSE; }
    HRESULT SetSystemLabel(const VARIANT&) override { return S_OK; }

private:
    DtmLife& life_;
};

// A life cycle whose DTM has reached the last of the states, with no step recorded.
struct Fixture {
    // The order of these members matters: they are constructed from top to bottom, and each of the
    // later three takes references to ones above it.
    QuietLife quiet;
    DtmLife life{quiet};
    RecordingHost host{life};
    DtmLifeCycle cycle{host, life};
    // Moves the life directly and not through the host, which is why the step list is still empty
    // when the test makes its call.
    explicit Fixture(std::initializer_list<long> path) {
        life.Created();
        for (long s : path) life.ChangeState(s, {});
    }
};

const std::initializer_list<long> kToConfigured = {kStatePersistNew, kStateEnvironmentSet, kStateInitialized,
                                                   kStateConfigured};
const std::initializer_list<long> kToOnline = {kStatePersistNew,       kStateEnvironmentSet, kStateInitialized,
                                               kStateConfigured,       kStateCommunicationSet,
                                               kStateGoingOnline,      kStateOnline};

// Pages and channels can still refuse, so they come first; the tail holds what follows once
// nothing has. The kPreparedToRelease message is run before the thread is stopped, and the stop
// precedes the join, which waits at most kTransitionWaitMs.
TEST(DtmLifeCycle, PrepareToReleaseLetsEverythingGoInOrderAndEndsTheThreadBeforeAnswering) {
    const Steps tail = {L"clear communication", Step(L"state", kStateReleased), L"end address wait",
                        Step(L"message", msg::kPreparedToRelease), L"no frame to thread", L"stop thread",
                        Step(L"join thread", kTransitionWaitMs)};
    struct Case {
        // An initializer_list does not own its numbers. The named paths live at namespace scope,
        // and a list written in braces in a row lasts as long as the cases array.
        std::initializer_list<long> path;
        Steps head;
    };
    // The second path ends before kStateInitialized, and there the release is expected to leave
    // out "release channels"; the rest is the same.
    const Case cases[] = {
        {kToConfigured, {Step(L"close pages", kPageCloseWaitMs), L"release channels"}},
        {{kStatePersistNew, kStateEnvironmentSet}, {Step(L"close pages", kPageCloseWaitMs)}},
    };
    for (const Case& c : cases) {
        Fixture f(c.path);
        VARIANT_BOOL result = VARIANT_FALSE;
        EXPECT_EQ(f.cycle.PrepareToRelease(&result), S_OK);
        EXPECT_EQ(result, VARIANT_TRUE);
        Steps expected = c.head;
        expected.insert(expected.end(), tail.begin(), tail.end());
        EXPECT_EQ(f.host.steps, expected);
        EXPECT_EQ(f.life.State(), kStateReleased);
    }
}

// A refusal is S_FALSE and not an error code. An empty list means the call was turned down before
// any recorded step; the other rows list the steps up to and including the one that failed.
TEST(DtmLifeCycle, RefusalsAnswerFalseAndTakeNoFurtherStep) {
    struct Case {
        const char* name;
        std::initializer_list<long> path;
        std::function<void(RecordingHost&)> arrange;
        std::function<HRESULT(DtmLifeCycle&, VARIANT_BOOL*)> call;
        Steps expected;
    };
    auto prepareToRelease = [](DtmLifeCycle& c, VARIANT_BOOL* r) { return c.PrepareToRelease(r); };
    auto releaseCommunication = [](DtmLifeCycle& c, VARIANT_BOOL* r) { return c.PrepareToReleaseCommunication(r); };
    // Calling an empty std::function throws, so rows with nothing to arrange pass this instead.
    auto none = [](RecordingHost&) {};
    const Case cases[] = {
        {"a page stays open", kToConfigured, [](RecordingHost& h) { h.pagesClose = false; }, prepareToRelease,
         {Step(L"close pages", kPageCloseWaitMs)}},
        {"the channels stay", kToConfigured, [](RecordingHost& h) { h.releaseChannels = E_FAIL; }, prepareToRelease,
         {Step(L"close pages", kPageCloseWaitMs), L"release channels"}},
        {"release while online", kToOnline, none, prepareToRelease, {}},
        {"release before the environment", {kStatePersistNew}, none, prepareToRelease, {}},
        {"a scan runs", kToOnline, [](RecordingHost& h) { h.scanActive = true; }, releaseCommunication, {}},
        {"no communication yet", kToConfigured, none, releaseCommunication, {}},
        {"the user keeps the connections", kToOnline,
         [](RecordingHost& h) {
             // With busy channels the user is asked after the first wait but before kGoOffline is
             // sent, so a "no" leaves the connections and the online state untouched.
             h.busyChannels = 2;
             h.userAborts = false;
         },
         releaseCommunication, {Step(L"wait idle", kTransitionWaitMs), L"ask user"}},
        {"the channel stays online", kToOnline, [](RecordingHost& h) { h.offlineRefused = true; },
         releaseCommunication,
         {Step(L"wait idle", kTransitionWaitMs), Step(L"message", msg::kGoOffline),
          Step(L"wait idle", kTransitionWaitMs)}},
        {"communication before Config", {kStatePersistNew, kStateEnvironmentSet, kStateInitialized}, none,
         [](DtmLifeCycle& c, VARIANT_BOOL* r) { return c.SetCommunication(nullptr, r); }, {}},
        {"delete while online", kToOnline, none,
         [](DtmLifeCycle& c, VARIANT_BOOL* r) { return c.PrepareToDelete(r); }, {}},
        {"release communication in Config", kToConfigured, none,
         [](DtmLifeCycle& c, VARIANT_BOOL* r) { return c.ReleaseCommunication(r); }, {}},
        {"language before Init, FDT 1.2 frame", {kStatePersistNew, kStateEnvironmentSet}, none,
         [](DtmLifeCycle& c, VARIANT_BOOL* r) { return c.SetLanguage(1031, r); }, {}},
        {"private dialogs before Config", {kStatePersistNew, kStateEnvironmentSet, kStateInitialized}, none,
         [](DtmLifeCycle& c, VARIANT_BOOL* r) { return c.PrivateDialogEnabled(VARIANT_TRUE, r); }, {}},
        {"device type after Init", {kStatePersistNew, kStateEnvironmentSet, kStateInitialized}, none,
         [](DtmLifeCycle& c, VARIANT_BOOL* r) { return c.InitNew(com::Bstr(L"<new/>"), r); }, {}},
        {"new data set when initialized", {kStatePersistNew, kStateEnvironmentSet, kStateInitialized}, none,
         [](DtmLifeCycle& c, VARIANT_BOOL*) { return c.InitNewDataSet(); }, {}},
        {"environment twice", {kStatePersistNew, kStateEnvironmentSet}, none,
         [](DtmLifeCycle& c, VARIANT_BOOL* r) { return c.Environment(com::Bstr(L"tag"), nullptr, r); }, {}},
    };
    for (const Case& c : cases) {
        Fixture f(c.path);
        c.arrange(f.host);
        const long before = f.life.State();
        // InitNewDataSet has no out parameter, so in its row this starting value is simply what
        // the check below finds.
        VARIANT_BOOL result = VARIANT_FALSE;
        EXPECT_EQ(c.call(f.cycle, &result), S_FALSE) << c.name;
        EXPECT_EQ(result, VARIANT_FALSE) << c.name;
        EXPECT_EQ(f.host.steps, c.expected) << c.name;
        // Compares only the end points. In the row where the channel stays online, the life goes
        // from kStateOnline to kStateGoingOffline and is put back by the second wait.
        EXPECT_EQ(f.life.State(), before) << c.name;
    }
}

TEST(DtmLifeCycle, ARefusedDeviceTypeLeavesTheStoredOneAsItWas) {
    struct Case {
        const char* name;
        std::function<void(RecordingHost&)> arrange;
        std::wstring document;
    };
    // The host's check overwrites the stored type even when it refuses, and channels that fail do
    // so after an accepted check. In both cases the old text has to be put back, not merely left
    // alone.
    const Case cases[] = {
        {"refused by the check", [](RecordingHost& h) { h.deviceTypeAccepted = false; }, L"<new/>"},
        {"too long to store", [](RecordingHost&) {}, std::wstring(600000, L'x')},
        {"channels not ready", [](RecordingHost& h) { h.initChannels = E_UNEXPECTED; }, L"<new/>"},
    };
    for (const Case& c : cases) {
        Fixture f({kStatePersistNew, kStateEnvironmentSet});
        c.arrange(f.host);
        VARIANT_BOOL result = VARIANT_FALSE;
        // The E_UNEXPECTED from the channels is not passed on here: InitNew answers S_FALSE for
        // each of these failures.
        EXPECT_EQ(f.cycle.InitNew(com::Bstr(c.document), &result), S_FALSE) << c.name;
        EXPECT_EQ(result, VARIANT_FALSE) << c.name;
        EXPECT_EQ(f.host.deviceType.View(), L"<old/>") << c.name;
        EXPECT_EQ(f.life.State(), kStateEnvironmentSet) << c.name;
    }
    // The same starting state with the host's default answers goes all the way through, which
    // shows that the refusals above come from what each row changed.
    Fixture f({kStatePersistNew, kStateEnvironmentSet});
    VARIANT_BOOL result = VARIANT_FALSE;
    EXPECT_EQ(f.cycle.InitNew(com::Bstr(L"<new/>"), &result), S_OK);
    EXPECT_EQ(result, VARIANT_TRUE);
    EXPECT_EQ(f.host.deviceType.View(), L"<new/>");
    // The state moves last, so kStateInitialized is reached only after both the device type and
    // the channels were accepted.
    EXPECT_EQ(f.host.steps, (Steps{L"check device type", Step(L"init channels", 0), Step(L"state", kStateInitialized)}));
}

TEST(DtmLifeCycle, ReleasingTheCommunicationGoesOfflineAndAnswersOnlyOnceOffline) {
    struct Case {
        std::initializer_list<long> path;
        int busy;
        Steps expected;
    };
    const std::wstring wait = Step(L"wait idle", kTransitionWaitMs);
    const std::wstring prepared = Step(L"message", msg::kPreparedToReleaseCommunication);
    // From kStateOnline the message, the second wait and then the prepared message follow one
    // another. A life already in kStateCommunicationSet needs one wait and no kGoOffline. With two
    // busy channels, both are aborted in turn before going offline.
    const Case cases[] = {
        {kToOnline, 0, {wait, Step(L"message", msg::kGoOffline), wait, prepared}},
        {{kStatePersistNew, kStateEnvironmentSet, kStateInitialized, kStateConfigured, kStateCommunicationSet}, 0,
         {wait, prepared}},
        {kToOnline, 2,
         {wait, L"ask user", L"abort 1 " + std::to_wstring(kTransitionWaitMs),
          L"abort 2 " + std::to_wstring(kTransitionWaitMs), Step(L"message", msg::kGoOffline), wait, prepared}},
    };
    for (const Case& c : cases) {
        Fixture f(c.path);
        f.host.busyChannels = c.busy;
        VARIANT_BOOL result = VARIANT_FALSE;
        EXPECT_EQ(f.cycle.PrepareToReleaseCommunication(&result), S_OK);
        EXPECT_EQ(result, VARIANT_TRUE);
        EXPECT_EQ(f.host.steps, c.expected);
        // Preparing only takes the DTM offline; the communication is still set afterwards,
        // whichever path the case began with.
        EXPECT_EQ(f.life.State(), kStateCommunicationSet);
    }
}

TEST(DtmLifeCycle, Environment2StartsTheDtmAsTheFrameVersionSays) {
    struct Case {
        long major, minor, release;
        HRESULT hr;
        Steps expected;
    };
    // Version 1.2.0 starts with the flag at 0. Version 1.2.1 also broadcasts kFdt121Frame before
    // the thread starts and keeps the state sink after the state change. Version 1.3.0 is refused
    // after the schemas, before the flag is set or a thread started.
    const Case cases[] = {
        {1, 2, 0, S_OK,
         {L"take frame", L"schemas", Step(L"fdt121", 0), L"start thread", L"frame to thread",
          Step(L"state", kStateEnvironmentSet)}},
        {1, 2, 1, S_OK,
         {L"take frame", L"schemas", Step(L"fdt121", 1),
          Step(L"broadcast", channel_event::kFdt121Frame) + L" 1", L"start thread", L"frame to thread",
          Step(L"state", kStateEnvironmentSet), L"state sink"}},
        {1, 3, 0, S_FALSE, {L"take frame", L"schemas"}},
    };
    for (const Case& c : cases) {
        Fixture f({kStatePersistNew});
        f.host.frameMajor = c.major;
        f.host.frameMinor = c.minor;
        f.host.frameRelease = c.release;
        VARIANT_BOOL result = VARIANT_FALSE;
        // The address of this int serves as a non-null frame pointer. It may be passed along and
        // compared with null, but a call through it, even AddRef, would be undefined behaviour.
        int frame = 0;
        EXPECT_EQ(f.cycle.Environment2(com::Bstr(L"tag"), reinterpret_cast<IUnknown*>(&frame),
                                       com::Bstr(L"<FDT/>"), &result),
                  c.hr);
        EXPECT_EQ(result, c.hr == S_OK ? VARIANT_TRUE : VARIANT_FALSE);
        EXPECT_EQ(f.host.steps, c.expected) << c.minor << "." << c.release;
    }
}

TEST(DtmLifeCycle, ALoadedDataSetWhoseChannelsFailLetsTheFrameGoAndStartsNoThread) {
    Fixture f({kStatePersistLoaded});
    // Unlike InitNew, StartEnvironment hands the channels' own error code back to its caller.
    f.host.initChannels = E_UNEXPECTED;
    int frame = 0;
    EXPECT_EQ(f.cycle.StartEnvironment(reinterpret_cast<IUnknown*>(&frame)), E_UNEXPECTED);
    // For a loaded data set the channels come before the thread, so a failure leaves no thread to
    // stop; only the frame has to be let go.
    EXPECT_EQ(f.host.steps, (Steps{Step(L"init channels", 1), L"trace", L"drop frame"}));
    EXPECT_EQ(f.life.State(), kStatePersistLoaded);
}

TEST(DtmLifeCycle, ANewLanguageIsSelectedThenAnnouncedEverywhere) {
    Fixture f(kToConfigured);
    // Sets a different language directly on the life, so that 1031 is a real change and no step is
    // recorded for the setup.
    f.life.SetLanguageId(1033);
    VARIANT_BOOL result = VARIANT_FALSE;
    EXPECT_EQ(f.cycle.SetLanguage(1031, &result), S_OK);
    EXPECT_EQ(result, VARIANT_TRUE);
    EXPECT_EQ(f.life.LanguageId(), 1031);
    // Selecting comes first because it can fail; the announcements follow only once the language
    // is in place. The broadcast carries the new id as its value, and kFunctionsChanged is sent
    // last.
    EXPECT_EQ(f.host.steps, (Steps{Step(L"select language", 1031), Step(L"language changed", 1031),
                                   Step(L"broadcast", channel_event::kLanguage) + L" 1031",
                                   Step(L"message", msg::kFunctionsChanged)}));
}

}  // namespace
