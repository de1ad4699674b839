// The DTM's life through COM with the journalling frame and the stand-in
// channel: the twelve states, the guard matrix, going online and offline,
// the release, DTM events, the channel container and a soak.
#include <windows.h>

#include <gtest/gtest.h>

#include <set>

#include "ChannelDocuments.h"
#include "com/Bstr.h"
#include "com/Variant.h"
#include "FdtFrame.h"
#include "MessagePump.h"
#include "TestChannel.h"
#include "TestPage.h"
#include "dtm_support.h"
#include "../../../testsupport/handle_census.h"
#include "../../../testsupport/process_threads.h"

using namespace fdtframe;
using com::Bstr;
using com::ComPtr;
using com::Variant;

namespace {

// Drives one DTM per Life through its COM interfaces, as a frame would, and judges it by the state
// number it reports, by the calls the frame journalled and by the calls the channel recorded. Life
// brings the DTM to a wanted state and back again: environment, then configuration, then
// optionally online, and at the end the release. Effects may arrive after the call that caused
// them, so tests wait for them with PumpUntil, bounded by this limit or a multiple of it. The
// channel's script and call list are shared between tests, so the fixture resets them before each
// one.
constexpr DWORD kLimit = 10000;

// Gives -1 when the object lacks the interface or the query fails. That lies outside the states 0
// to 12, so no comparison with a real state can pass by accident.
LONG StateOf(IUnknown* dtm) {
    ComPtr<IqxFdtBaseDTM> base;
    LONG state = -1;
    if (SUCCEEDED(base.QueryFrom(dtm))) base->GetDtmState(&state);
    return state;
}

// The argument becomes the third part of the version: 1 gives 1.2.1.
std::wstring FrameVersion(int release) {
    return L"<?xml version=\"1.0\"?><FDT xmlns=\"x-schema:FDTFrameVersionSchema.xml\" "
           L"xmlns:fdtvers=\"x-schema:DTMInformationSchema.xml\"><FrameVersion>"
           L"<fdtvers:FDTVersion major=\"1\" minor=\"2\" release=\"" +
           std::to_wstring(release) + L"\" build=\"0\"/></FrameVersion></FDT>";
}

// The level goes into the attribute unescaped, so a caller must pass text without quotes, "<" or
// "&". An unknown word still makes a well-formed document, which the tests on user rights rely on.
std::wstring UserInformation(const wchar_t* level) {
    return std::wstring(L"<?xml version=\"1.0\"?><FDT><FDTUserInformation userLevel=\"") + level + L"\"/></FDT>";
}

std::wstring DeviceTypeDocument(const std::wstring& name) {
    return L"<?xml version=\"1.0\"?><FDT xmlns:fdt=\"x-schema:FDTDataTypesSchema.xml\">"
           L"<fdt:DtmDeviceType readAccess=\"1\" writeAccess=\"0\"><fdt:VersionInformation name=\"" +
           name + L"\" vendor=\"Morvane Technologies\"/></fdt:DtmDeviceType></FDT>";
}

// No child DTM under any channel.
const wchar_t kNoChildren[] = L"<FDT><DtmChildList><DtmSystemTagList/></DtmChildList></FDT>";

// The frame's calls of one method whose arguments hold the text.
size_t FrameCalls(Frame* frame, const wchar_t* method, const std::wstring& args = L"") {
    // Both filters must hold, but the method is compared whole and the arguments by substring. An
    // empty text is found in any string, so leaving it out counts all calls of the method. Tests
    // use the count as a truth value in waits and as an exact number where a second call would be
    // wrong.
    size_t n = 0;
    for (const Call& c : frame->Journal())
        if (c.method == method && c.args.find(args) != std::wstring::npos) ++n;
    return n;
}

// A stored channel collection without any channel: the count 0 in the
// stream form of the collection.
ComPtr<IStream> NoChannelStream() {
    ComPtr<IStream> empty;
    // TRUE lets the stream free its memory with the last reference. On failure the pointer stays
    // null, and the callers assert on it.
    if (FAILED(CreateStreamOnHGlobal(nullptr, TRUE, empty.Out()))) return empty;
    VARTYPE vt = VT_I4;
    LONG count = 0;
    // Two bytes of type, then four bytes of value without padding, six bytes in all; writing a
    // struct instead could insert padding between them.
    empty->Write(&vt, 2, nullptr);
    empty->Write(&count, 4, nullptr);
    LARGE_INTEGER zero{};
    // Writing left the position at the end; a reader starts at the current position and would find
    // nothing.
    empty->Seek(zero, STREAM_SEEK_SET, nullptr);
    return empty;
}

struct FrameScript {
    // What the frame answers to a progress report; ToEnvironment copies it into the frame's own
    // script.
    HRESULT progressResult = S_OK;
};

// One DTM and its frame.
struct Life {
    ComPtr<IUnknown> dtm;
    ComPtr<IDtm> idtm;
    // Reads the state, and in the guard matrix also sets it directly.
    ComPtr<IqxFdtBaseDTM> base;
    ComPtr<IUnknown> frame;
    // Valid only while somebody holds a reference to the frame: replacing the Life drops its own,
    // so a test that needs the journal afterwards must keep one.
    Frame* journal = nullptr;  // the frame, for its journal (owned through frame)
    bool fdt121 = false;

    // Each step runs only if the one before succeeded, so the first error is the one returned.
    HRESULT Create() {
        HRESULT hr = dtmtest::CreateDtm(dtm);
        if (SUCCEEDED(hr)) hr = idtm.QueryFrom(dtm.get());
        if (SUCCEEDED(hr)) hr = base.QueryFrom(dtm.get());
        return hr;
    }
    LONG State() { return StateOf(dtm.get()); }
    // Created, new instance, environment: state 6.
    HRESULT ToEnvironment(bool release121, const FrameScript& script = {}) {
        fdt121 = release121;
        HRESULT hr = Create();
        if (FAILED(hr)) return hr;
        ComPtr<IPersistStreamInit> persist;
        hr = persist.QueryFrom(dtm.get());
        if (SUCCEEDED(hr)) hr = persist->InitNew();
        // The DTM refuses a call in the wrong state with S_FALSE, which SUCCEEDED would accept;
        // hence the exact comparison with S_OK here and in the steps below.
        if (hr != S_OK) return E_FAIL;
        journal = Frame::Create();
        // The script is filled before the DTM gets to know the frame, so that its very first calls
        // already meet these answers.
        journal->script().otherChildNodes = kNoChildren;
        journal->script().progressResult = script.progressResult;
        // Attach takes over the reference that Create returned, without adding one. The cast names
        // one of the frame's interfaces as the way to IUnknown.
        frame.Attach(static_cast<IFdtContainer*>(journal));
        VARIANT_BOOL ok = VARIANT_FALSE;
        // A 1.2.1 frame introduces itself through Environment2 with a version document, a 1.2
        // frame through Environment without one; both lead from state 4 to 6.
        if (fdt121) {
            ComPtr<IDtm2> dtm2;
            hr = dtm2.QueryFrom(dtm.get());
            if (SUCCEEDED(hr)) hr = dtm2->Environment2(Bstr(L"DTM_1"), frame.get(), Bstr(FrameVersion(1)), &ok);
        } else {
            hr = idtm->Environment(Bstr(L"DTM_1"), frame.get(), &ok);
        }
        // Both the result and the out flag must agree, since a refusal is S_FALSE with the flag
        // false.
        return hr == S_OK && ok == VARIANT_TRUE ? S_OK : E_FAIL;
    }
    // On to state 8.
    HRESULT ToConfigured(bool release121, const wchar_t* level = L"planningEngineer", const FrameScript& s = {}) {
        HRESULT hr = ToEnvironment(release121, s);
        if (FAILED(hr)) return hr;
        VARIANT_BOOL ok = VARIANT_FALSE;
        // InitNew leads from state 6 to 7, and Config below from 7 to 8. The order is fixed,
        // because each is allowed in just that one state.
        hr = idtm->InitNew(Bstr(DeviceTypeDocument(L"qxVKT RUZ(oV)")), &ok);
        if (hr != S_OK) return E_FAIL;
        hr = idtm->Config(Bstr(UserInformation(level)), &ok);
        return hr == S_OK ? S_OK : E_FAIL;
    }
    // SetCommunication may return while the DTM is still in state 10, so success means that state
    // 12 was reached within the limit. Needs a DTM in state 8.
    HRESULT Online() {
        VARIANT_BOOL ok = VARIANT_FALSE;
        HRESULT hr = idtm->SetCommunication(nullptr, &ok);
        if (hr != S_OK) return E_FAIL;
        return PumpUntil([&] { return State() == 12; }, kLimit) ? S_OK : E_FAIL;
    }
    // Takes the DTM down from wherever a test left it. From 12 the path is 12, 9, 8, 3; from 9 it
    // starts at ReleaseCommunication; from 8 or 6 PrepareToRelease is enough. The state is asked
    // again after each step, because a step decides which one comes next.
    HRESULT Release() {
        VARIANT_BOOL ok = VARIANT_FALSE;
        LONG state = State();
        if (state == 12 || state == 10 || state == 11) {
            // In state 10 or 11 a transition is still running; it is left to settle online or back
            // at 9 first. In both of these states the call below is allowed.
            PumpUntil([&] { return State() == 12 || State() == 9; }, kLimit);
            if (idtm->PrepareToReleaseCommunication(&ok) != S_OK) return E_FAIL;
            state = State();
        }
        if (state == 9 && idtm->ReleaseCommunication(&ok) != S_OK) return E_FAIL;
        // State 7 does not allow PrepareToRelease, so the DTM is configured first to get to 8. The
        // level does not matter for that, and the lowest is used.
        if (State() == 7 && idtm->Config(Bstr(UserInformation(L"observer")), &ok) != S_OK) return E_FAIL;
        return idtm->PrepareToRelease(&ok) == S_OK ? S_OK : E_FAIL;
    }
};

class DtmLife : public ::testing::Test {
protected:
    void SetUp() override {
        // Stops the test here if the channel class could not be set up, because each life depends
        // on it.
        ASSERT_EQ(channels_.hr(), S_OK);
        // The call list and the script outlive a single test; leftovers would satisfy
        // ChannelCalled or make a later channel misbehave.
        ClearChannelCalls();
        TheChannelScript() = ChannelScript{};
    }
    // Declared before the channel class, so it is built first and destroyed last and COM is
    // available for the whole life of the class.
    dtmtest::Apartment apartment_;
    ChannelClass channels_;
};

// The parameter tells the frame's release: true for FDT 1.2.1, false for FDT 1.2.
class DtmLifeVersions : public DtmLife, public ::testing::WithParamInterface<bool> {};

// The walk of the whole life, one transition at a time.
TEST_P(DtmLifeVersions, WalksTheTwelveStates) {
    const bool fdt121 = GetParam();
    // The steps are written out here instead of using ToConfigured, because the state has to be
    // noted after each single one.
    Life life;
    ASSERT_EQ(life.Create(), S_OK);
    std::vector<LONG> seen{life.State()};
    auto note = [&] { seen.push_back(life.State()); };
    ComPtr<IPersistStreamInit> persist;
    ASSERT_EQ(persist.QueryFrom(life.dtm.get()), S_OK);
    ASSERT_EQ(persist->InitNew(), S_OK);
    note();
    life.journal = Frame::Create();
    life.frame.Attach(static_cast<IFdtContainer*>(life.journal));
    VARIANT_BOOL ok = VARIANT_FALSE;
    if (fdt121) {
        ComPtr<IDtm2> dtm2;
        ASSERT_EQ(dtm2.QueryFrom(life.dtm.get()), S_OK);
        ASSERT_EQ(dtm2->Environment2(Bstr(L"DTM_1"), life.frame.get(), Bstr(FrameVersion(1)), &ok), S_OK);
    } else {
        ASSERT_EQ(life.idtm->Environment(Bstr(L"DTM_1"), life.frame.get(), &ok), S_OK);
    }
    note();
    ASSERT_EQ(life.idtm->InitNew(Bstr(DeviceTypeDocument(L"qxVKT RUZ(oV)")), &ok), S_OK);
    note();
    ASSERT_EQ(life.idtm->Config(Bstr(UserInformation(L"operator")), &ok), S_OK);
    note();
    ASSERT_EQ(life.idtm->SetCommunication(nullptr, &ok), S_OK);
    EXPECT_EQ(ok, VARIANT_TRUE);
    const LONG afterSet = life.State();
    // Going online may or may not have ended when the call returns, so both states are right here;
    // the wait below settles it.
    EXPECT_TRUE(afterSet == 10 || afterSet == 12) << afterSet;
    ASSERT_TRUE(PumpUntil([&] { return life.State() == 12; }, kLimit));
    note();
    // The answer comes once going offline has ended: state 9 at once.
    ASSERT_EQ(life.idtm->PrepareToReleaseCommunication(&ok), S_OK);
    EXPECT_EQ(ok, VARIANT_TRUE);
    note();
    ASSERT_EQ(life.idtm->ReleaseCommunication(&ok), S_OK);
    EXPECT_EQ(ok, VARIANT_TRUE);
    note();
    ASSERT_EQ(life.idtm->PrepareToDelete(&ok), S_OK);
    note();
    ASSERT_EQ(life.idtm->PrepareToRelease(&ok), S_OK);
    EXPECT_EQ(ok, VARIANT_TRUE);
    note();
    // One entry per finished step: created 1, new instance 4, environment 6, device type 7,
    // configured 8, online 12, communication prepared 9, released 8, delete prepared 2, released
    // 3. The passing states 10 and 11 are missing because a state is noted only after its
    // transition has ended.
    EXPECT_EQ(seen, (std::vector<LONG>{1, 4, 6, 7, 8, 12, 9, 8, 2, 3}));

    // Channel: attached with the language, started, posted its start, released.
    EXPECT_TRUE(ChannelCalled(L"SetParentDtm"));
    EXPECT_TRUE(ChannelCalled(L"SetChannelId qx VKT - HART Channel"));
    EXPECT_TRUE(ChannelCalled(L"OnChannelEvent 9984 1024"));
    EXPECT_TRUE(ChannelCalled(L"OnChannelEvent 9988 2"));  // operator
    EXPECT_TRUE(ChannelCalled(L"InitChannel"));
    EXPECT_TRUE(ChannelCalled(L"PostChannelEvent 9986"));
    EXPECT_TRUE(ChannelCalled(L"worker SetDtmState 12"));
    EXPECT_GE(ChannelCallCount(L"PrepareToRelease"), 3u);  // offline, release of communication and of the DTM
    // Frame: online and offline, both preparations.
    Frame* f = life.journal;
    const wchar_t* transition = L"IFdtStateTransitionEvents.OnStateTransition";
    const wchar_t* online = L"IFdtFrameEvents.OnOnlineStateChanged";
    // Builds the piece of the transition document that names both states. It is searched as plain
    // text, so spaces and the line break must match what the DTM writes; the closing quote keeps a
    // longer state name from matching.
    auto states = [](const wchar_t* from, const wchar_t* to) {
        return std::wstring(L"<PreviousState fdt:dtmStateMachine=\"") + from +
               L"\" />\n<CurrentState fdt:dtmStateMachine=\"" + to + L"\"";
    };
    // The two frame releases are told in different ways and never both: 1.2.1 gets four state
    // transitions and no online event, 1.2 gets one event for online, one for offline and no
    // transition.
    if (fdt121) {
        EXPECT_EQ(FrameCalls(f, transition, states(L"communicationSet", L"goingOnline")), 1u);
        EXPECT_EQ(FrameCalls(f, transition, states(L"goingOnline", L"online")), 1u);
        EXPECT_EQ(FrameCalls(f, transition, states(L"online", L"goingOffline")), 1u);
        EXPECT_EQ(FrameCalls(f, transition, states(L"goingOffline", L"communicationSet")), 1u);
        EXPECT_EQ(FrameCalls(f, online), 0u);
    } else {
        EXPECT_EQ(FrameCalls(f, online, L"DTM_1|true"), 1u);
        EXPECT_EQ(FrameCalls(f, online, L"DTM_1|false"), 1u);
        EXPECT_EQ(FrameCalls(f, transition), 0u);
    }
    EXPECT_EQ(FrameCalls(f, L"IFdtFrameEvents.OnPreparedToReleaseCommunication", L"DTM_1"), 1u);
    EXPECT_EQ(FrameCalls(f, L"IFdtFrameEvents.OnPreparedToRelease", L"DTM_1"), 1u);
    // The DTM also works on other threads, but calls into the frame must arrive on the frame's
    // own.
    EXPECT_TRUE(f->AllOnFrameThread());
    // Drops the last references of the test, so the journal must not be read from here on. The
    // channels may go a little later, hence the wait.
    life = Life{};
    EXPECT_TRUE(PumpUntil([] { return LiveChannels() == 0; }, kLimit));
}

// Every method in every state: the ones the state does not allow answer
// S_FALSE and leave the state as it is.
TEST_P(DtmLifeVersions, GuardMatrix) {
    const bool fdt121 = GetParam();
    // The order is the index into the table below, and Count, being last, gives its size. A new
    // method needs its entry, its row at the same place and its case in the switch.
    enum M { PersistInitNew, Environment, Environment2, DtmInitNew, Config, SetCommunication, PrepareToRelease,
             PrepareToReleaseCommunication, ReleaseCommunication, PrepareToDelete, SetLanguage, PrivateDialog,
             GetChannels, Count };
    // For each method the states in which it may run. With 13 methods and 13 states there are 169
    // pairs; 36 are allowed for a 1.2.1 frame, which leaves 133 refusals to check, and 134 for a
    // 1.2 frame.
    const std::set<LONG> allowed[Count] = {
        {1, 3}, {4, 5}, {4, 5}, {6}, {7}, {8}, {2, 6, 8}, {9, 10, 11, 12}, {9}, {8},
        fdt121 ? std::set<LONG>{6, 7, 8, 9, 10, 11, 12} : std::set<LONG>{7, 8, 9, 10, 11, 12},
        {8, 9, 10, 11, 12}, {7, 8, 9, 10, 11, 12}};
    for (LONG state = 0; state <= 12; ++state) {
        Life life;
        ASSERT_EQ(life.ToEnvironment(fdt121), S_OK);
        // The state is set directly instead of being walked to, so that states which normally pass
        // quickly, such as 10 and 11, hold still for all the calls.
        ASSERT_EQ(life.base->SetDtmState(state), S_OK);
        for (int m = 0; m < Count; ++m) {
            // An allowed call is skipped, because it could move the DTM on and the remaining
            // methods would then be tried in another state.
            if (allowed[m].count(state)) continue;
            // Both start with values that fail the checks below: a method that does not write its
            // flag, or an entry without a case in the switch, is noticed.
            VARIANT_BOOL ok = VARIANT_TRUE;
            HRESULT hr = E_UNEXPECTED;
            ComPtr<IUnknown> channels;
            switch (m) {
            case PersistInitNew: {
                ComPtr<IPersistStreamInit> p;
                p.QueryFrom(life.dtm.get());
                hr = p->InitNew();
                // This method has no flag of its own, so the shared check is given the value it
                // expects.
                ok = VARIANT_FALSE;
                break;
            }
            case Environment:
                // Another tag than the one the DTM was given in ToEnvironment.
                hr = life.idtm->Environment(Bstr(L"DTM_2"), life.frame.get(), &ok);
                break;
            case Environment2: {
                ComPtr<IDtm2> d2;
                d2.QueryFrom(life.dtm.get());
                hr = d2->Environment2(Bstr(L"DTM_2"), life.frame.get(), Bstr(FrameVersion(1)), &ok);
                break;
            }
            case DtmInitNew:
                hr = life.idtm->InitNew(Bstr(DeviceTypeDocument(L"qxVKT RUZ(oV)")), &ok);
                break;
            case Config:
                hr = life.idtm->Config(Bstr(UserInformation(L"operator")), &ok);
                break;
            case SetCommunication:
                hr = life.idtm->SetCommunication(nullptr, &ok);
                break;
            case PrepareToRelease:
                hr = life.idtm->PrepareToRelease(&ok);
                break;
            case PrepareToReleaseCommunication:
                hr = life.idtm->PrepareToReleaseCommunication(&ok);
                break;
            case ReleaseCommunication:
                hr = life.idtm->ReleaseCommunication(&ok);
                break;
            case PrepareToDelete:
                hr = life.idtm->PrepareToDelete(&ok);
                break;
            case SetLanguage:
                hr = life.idtm->SetLanguage(1031, &ok);
                break;
            case PrivateDialog:
                hr = life.idtm->PrivateDialogEnabled(VARIANT_TRUE, &ok);
                break;
            case GetChannels: {
                ComPtr<IDtmChannel> c;
                c.QueryFrom(life.dtm.get());
                hr = c->GetChannels(channels.Out());
                // No flag here either: the returned collection stands for it, and a refusal must
                // hand out none.
                ok = channels ? VARIANT_TRUE : VARIANT_FALSE;
                break;
            }
            }
            EXPECT_EQ(hr, S_FALSE) << "method " << m << " in state " << state;
            EXPECT_EQ(ok, VARIANT_FALSE) << "method " << m << " in state " << state;
            // An unchanged state is also what allows the next method of the loop to be tried on
            // the same DTM.
            EXPECT_EQ(life.State(), state) << "method " << m << " in state " << state;
        }
        // Back to a state that releases.
        ASSERT_EQ(life.base->SetDtmState(8), S_OK);
        VARIANT_BOOL ok = VARIANT_FALSE;
        EXPECT_EQ(life.idtm->PrepareToRelease(&ok), S_OK) << state;
    }
}

// Gives each test of the suite twice, first for 1.2 and then for 1.2.1.
INSTANTIATE_TEST_SUITE_P(Fdt12And121, DtmLifeVersions, ::testing::Bool());

TEST_F(DtmLife, ReleaseOfCommunicationEndsTheChannelsConnectionsFirst) {
    Life life;
    ASSERT_EQ(life.ToConfigured(false), S_OK);
    ASSERT_EQ(life.Online(), S_OK);
    // Set once the DTM is online, so that the start is not affected and only going offline meets a
    // channel in use.
    TheChannelScript().connections = 1;
    VARIANT_BOOL ok = VARIANT_FALSE;
    const ULONGLONG start = GetTickCount64();
    // The channel refuses to go offline while it has connections: back online.
    EXPECT_EQ(life.idtm->PrepareToReleaseCommunication(&ok), S_FALSE);
    EXPECT_EQ(ok, VARIANT_FALSE);
    // The wait for the channel has to be bounded: the refusal must come within 30 seconds.
    EXPECT_LT(GetTickCount64() - start, 30000u);
    // The channel is first asked to end its connections, and its worker takes that request. The
    // refusal comes only because the scripted connection is still there afterwards.
    EXPECT_TRUE(ChannelCalled(L"PostChannelEvent 9989"));
    EXPECT_TRUE(ChannelCalled(L"worker ends its connections"));
    EXPECT_EQ(life.State(), 12);
    // Without this the release below would be refused in the same way.
    TheChannelScript().connections = 0;
    EXPECT_EQ(life.Release(), S_OK);
}

TEST_F(DtmLife, UserLevelSetsTheWritableBitBothWays) {
    // Reads one attribute of a parameter and converts it to an unsigned long, so that the test
    // does not depend on the number type the DTM answers with. The callers look at the lowest bit
    // only.
    auto flagsOf = [](Life& life, ULONG id) {
        ComPtr<IqxFdtParameterInfo> info;
        info.QueryFrom(life.dtm.get());
        Variant value;
        info->GetParameterAttribute(Variant(id), Variant(0x4000ul), value.Out());
        Variant n;
        VariantChangeType(&n, &value, 0, VT_UI4);
        return n.ulVal;
    };
    {
        Life observer;
        ASSERT_EQ(observer.ToConfigured(false, L"observer"), S_OK);
        // An observer may write a parameter of level 1 but none of level 2, so the two parameters
        // together show that the level is compared and not simply ignored.
        EXPECT_EQ(flagsOf(observer, 1) & 1, 1u);  // "DTM Tag", level 1
        EXPECT_EQ(flagsOf(observer, 2) & 1, 0u);  // level 2
        EXPECT_EQ(observer.Release(), S_OK);
    }
    {
        Life capital;
        // The level text is matched with its case: "operator" is a known level in other tests,
        // while the capital letter makes it unknown.
        ASSERT_EQ(capital.ToConfigured(false, L"Operator"), S_OK);  // unknown text: level stays observer
        EXPECT_EQ(flagsOf(capital, 2) & 1, 0u);
        EXPECT_EQ(capital.Release(), S_OK);
    }
    {
        // A data set saved by an observer session carries the cleared bit; a
        // planning engineer gets it back.
        Life engineer;
        // Stops at state 6, so that the attribute can be changed before Config applies a level to
        // it.
        ASSERT_EQ(engineer.ToEnvironment(false), S_OK);
        ComPtr<IqxFdtParameterInfo> info;
        ASSERT_EQ(info.QueryFrom(engineer.dtm.get()), S_OK);
        // Takes away the lowest bit and keeps the others: 0x13 would become 0x12.
        const ULONG cleared = flagsOf(engineer, 2) & ~1u;
        ASSERT_EQ(info->SetParameterAttribute(Variant(2ul), Variant(0x4000ul), Variant(cleared)), S_OK);
        EXPECT_EQ(flagsOf(engineer, 2) & 1, 0u);
        VARIANT_BOOL ok = VARIANT_FALSE;
        ASSERT_EQ(engineer.idtm->InitNew(Bstr(DeviceTypeDocument(L"qxVKT RUZ(oV)")), &ok), S_OK);
        ASSERT_EQ(engineer.idtm->Config(Bstr(UserInformation(L"planningEngineer")), &ok), S_OK);
        // Config has to set the bit again and not merely clear it for low levels; otherwise one
        // observer session would lock the parameter for good.
        EXPECT_EQ(flagsOf(engineer, 2) & 1, 1u);
        EXPECT_EQ(engineer.Release(), S_OK);
    }
}

// An unknown user level gives the lowest rights, also on a DTM that an earlier
// session configured as planning engineer.
TEST_F(DtmLife, UnknownUserLevelGivesTheLowestRights) {
    Life life;
    ASSERT_EQ(life.ToConfigured(false, L"planningEngineer"), S_OK);
    ComPtr<IDtmSingleInstanceDataAccess> items;
    ASSERT_EQ(items.QueryFrom(life.dtm.get()), S_OK);
    Bstr list;
    // As planning engineer the list is given. This is the counterpart to the refusal at the end
    // and shows that the difference comes from the level.
    ASSERT_EQ(items->GetItemList(list.Out()), S_OK);
    ComPtr<IPersistStreamInit> persist;
    ASSERT_EQ(persist.QueryFrom(life.dtm.get()), S_OK);
    ComPtr<IStream> stream;
    ASSERT_EQ(CreateStreamOnHGlobal(nullptr, TRUE, stream.Out()), S_OK);
    ASSERT_EQ(persist->Save(stream.get(), TRUE), S_OK);
    // The DTM must be in state 3 before it can be loaded again. The interface pointers stay in
    // use, because the same object starts its second session.
    ASSERT_EQ(life.Release(), S_OK);
    LARGE_INTEGER zero{};
    stream->Seek(zero, STREAM_SEEK_SET, nullptr);
    // Loading replaces the new instance step, and Environment can follow directly.
    ASSERT_EQ(persist->Load(stream.get()), S_OK);
    VARIANT_BOOL ok = VARIANT_FALSE;
    ASSERT_EQ(life.idtm->Environment(Bstr(L"DTM_1"), life.frame.get(), &ok), S_OK);
    // Depending on the loaded data the DTM stands in state 6 and still wants its device type, or
    // is already in 7, where InitNew would be refused.
    if (life.State() == 6) {
        ASSERT_EQ(life.idtm->InitNew(Bstr(DeviceTypeDocument(L"qxVKT RUZ(oV)")), &ok), S_OK);
    }
    ASSERT_EQ(life.State(), 7);
    // The unknown level does not stop the configuration: state 8 is reached, just with fewer
    // rights.
    ASSERT_EQ(life.idtm->Config(Bstr(UserInformation(L"superuser")), &ok), S_OK);
    ASSERT_EQ(life.State(), 8);
    Bstr again;
    // The same call on the same object that answered S_OK in the first session; rights left over
    // from that session would show here.
    EXPECT_EQ(items->GetItemList(again.Out()), S_FALSE) << "observer rights";
    EXPECT_EQ(life.Release(), S_OK);
}

TEST_F(DtmLife, DtmEvents) {
    Life life;
    ASSERT_EQ(life.ToConfigured(false), S_OK);
    ComPtr<IqxFdtDtmEvents> events;
    ASSERT_EQ(events.QueryFrom(life.dtm.get()), S_OK);
    // The first value is the event's number and the second its data. An event about a channel that
    // is not known is still accepted, whereas a number nobody handles gives S_FALSE.
    EXPECT_EQ(events->OnDtmEvent(Variant(2ul), Variant(L"never-registered")), S_OK);
    EXPECT_EQ(events->OnDtmEvent(Variant(9999ul), Variant()), S_FALSE);
    EXPECT_EQ(events->OnDtmEvent(Variant(4ul), Variant()), S_OK);
    // The right event with data of the wrong type is told apart from an unknown event.
    EXPECT_EQ(events->OnDtmEvent(Variant(10004ul), Variant(7L)), E_UNEXPECTED);
    // Here the event number itself cannot be read as a number, which gives a third kind of answer.
    EXPECT_EQ(events->OnDtmEvent(Variant(L"x"), Variant()), DISP_E_TYPEMISMATCH);
    // 10005 with the text first is refused and shows nothing.
    auto array = [](std::vector<Variant> items) {
        SAFEARRAY* sa = SafeArrayCreateVector(VT_VARIANT, 0, static_cast<ULONG>(items.size()));
        for (LONG i = 0; i < static_cast<LONG>(items.size()); ++i) SafeArrayPutElement(sa, &i, &items[i]);
        Variant v;
        v.vt = VT_ARRAY | VT_VARIANT;
        v.parray = sa;
        return v;
    };
    EXPECT_EQ(events->OnDtmEvent(Variant(10005ul), array({Variant(L"text"), Variant(short(5)), Variant(false)})),
              E_UNEXPECTED);
    // The right order is number, text, flag. The frame receives them as tag, text, number and
    // flag, which the journal shows as DTM_1|step one|40|0.
    EXPECT_EQ(events->OnDtmEvent(Variant(10005ul), array({Variant(short(40)), Variant(L"step one"), Variant(false)})),
              S_OK);
    // OnDtmEvent returns before the frame has been called, so the journal must be waited for, here
    // and for the messages below.
    ASSERT_TRUE(PumpUntil([&] { return FrameCalls(life.journal, L"IFdtFrameEvents.OnProgress", L"DTM_1|step one|40|0"); },
                          kLimit));
    // A trace from the channel reaches the frame once the DTM is initialised.
    EXPECT_EQ(events->OnDtmEvent(Variant(16ul), Variant(L"channel says hello")), S_OK);
    ASSERT_TRUE(PumpUntil(
        [&] { return FrameCalls(life.journal, L"IFdtFrameEvents.OnErrorMessage", L"DTM_1|channel says hello"); },
        kLimit));
    EXPECT_EQ(events->OnDtmEvent(Variant(19ul), Variant(L"note")), S_OK);
    ASSERT_TRUE(PumpUntil([&] { return FrameCalls(life.journal, L"IFdtFrameEvents.OnDtmMessage", L"DTM_1|note"); },
                          kLimit));
    EXPECT_EQ(events->OnDtmEvent(Variant(51ul), Variant()), E_FAIL);  // not online
    EXPECT_EQ(life.Release(), S_OK);
}

// Export and import show their progress in the frame, each ending with an
// empty report.
TEST_F(DtmLife, ExportAndImportReportTheirProgress) {
    Life life;
    FrameScript script;
    ASSERT_EQ(life.ToConfigured(false, L"planningEngineer", script), S_OK);
    ComPtr<IDtmImportExport> io;
    ASSERT_EQ(io.QueryFrom(life.dtm.get()), S_OK);
    ComPtr<IStream> stream;
    ASSERT_EQ(CreateStreamOnHGlobal(nullptr, TRUE, stream.Out()), S_OK);
    VARIANT_BOOL ok = VARIANT_FALSE;
    ASSERT_EQ(io->Export(stream.get(), &ok), S_OK);
    ASSERT_EQ(ok, VARIANT_TRUE);
    // The start of the export carries its title; the report that ends it has an empty title, which
    // leaves two bars next to each other in the journal.
    ASSERT_TRUE(PumpUntil([&] { return FrameCalls(life.journal, L"IFdtFrameEvents.OnProgress", L"DTM_1|Export|0|0"); },
                          kLimit));
    ASSERT_TRUE(
        PumpUntil([&] { return FrameCalls(life.journal, L"IFdtFrameEvents.OnProgress", L"DTM_1||0|0"); }, kLimit));
    LARGE_INTEGER zero{};
    // Import reads from the current position, so the stream goes back to where the export began.
    stream->Seek(zero, STREAM_SEEK_SET, nullptr);
    ASSERT_EQ(io->Import(stream.get(), &ok), S_OK);
    ASSERT_EQ(ok, VARIANT_TRUE);
    ASSERT_TRUE(PumpUntil([&] { return FrameCalls(life.journal, L"IFdtFrameEvents.OnProgress", L"DTM_1|Import|0|0"); },
                          kLimit));
    EXPECT_EQ(life.Release(), S_OK);
}

TEST_F(DtmLife, ProgressGateOpensAfterAFailedFrameCall) {
    Life life;
    FrameScript script;
    // Each progress call into the frame fails, so a gate that opens only after a success would let
    // the first report through and no other.
    script.progressResult = E_FAIL;
    ASSERT_EQ(life.ToConfigured(false, L"planningEngineer", script), S_OK);
    ComPtr<IqxFdtDtmEvents> events;
    ASSERT_EQ(events.QueryFrom(life.dtm.get()), S_OK);
    // Three reports with the numbers 0, 10 and 20 and a text of their own. Each is awaited before
    // the next is sent, so a report must pass after the call for the previous one has failed.
    for (int i = 0; i < 3; ++i) {
        Variant report;
        SAFEARRAY* sa = SafeArrayCreateVector(VT_VARIANT, 0, 3);
        Variant items[3] = {Variant(short(10 * i)), Variant((L"report " + std::to_wstring(i)).c_str()), Variant(false)};
        // The elements are copied, so the local values and the array can each be freed at the end
        // of the round.
        for (LONG k = 0; k < 3; ++k) SafeArrayPutElement(sa, &k, &items[k]);
        report.vt = VT_ARRAY | VT_VARIANT;
        report.parray = sa;
        // The event is accepted although the frame will refuse it: the frame's error does not come
        // back to the sender.
        EXPECT_EQ(events->OnDtmEvent(Variant(10005ul), report), S_OK);
        const std::wstring line = L"DTM_1|report " + std::to_wstring(i);
        ASSERT_TRUE(PumpUntil([&] { return FrameCalls(life.journal, L"IFdtFrameEvents.OnProgress", line); }, kLimit))
            << i;
    }
    EXPECT_EQ(life.Release(), S_OK);
}

TEST_F(DtmLife, ChannelContainerThroughCom) {
    Life life;
    FrameScript script;
    ASSERT_EQ(life.ToConfigured(false, L"planningEngineer", script), S_OK);
    ComPtr<IqxFdtChannelManagement> manage;
    ComPtr<IqxFdtChannelPersist> persist;
    ComPtr<IDtmChannel> dtmChannel;
    ASSERT_EQ(manage.QueryFrom(life.dtm.get()), S_OK);
    ASSERT_EQ(persist.QueryFrom(life.dtm.get()), S_OK);
    ASSERT_EQ(dtmChannel.QueryFrom(life.dtm.get()), S_OK);
    // The class as text without braces; a class in braces is refused, as the test on unservable
    // collections shows.
    const Bstr clsid(dtm::FormatChannelClsid(dtm::kChannelClsid).c_str());
    // Starts true, so that the refusal has to write it.
    VARIANT_BOOL done = VARIANT_TRUE;
    // The present id: S_FALSE.
    EXPECT_EQ(manage->AddChannel(Bstr(dtm::kDefaultChannelId), clsid, &done), S_FALSE);
    EXPECT_EQ(done, VARIANT_FALSE);
    // A foreign class is never created, and the refusal is reported.
    EXPECT_EQ(manage->AddChannel(Bstr(L"foreign"), Bstr(L"00020400-0000-0000-C000-000000000046"), &done), E_FAIL);
    // The answer E_FAIL alone does not tell the user anything; the reason has to reach the frame
    // as an error message.
    EXPECT_TRUE(PumpUntil([&] { return FrameCalls(life.journal, L"IFdtFrameEvents.OnErrorMessage", L"refused"); },
                          kLimit));
    // Nothing was saved since the start: the caller's text stays.
    BSTR untouched = SysAllocString(L"mine");
    BSTR doc = untouched;
    EXPECT_EQ(persist->SaveChannelCollection(&doc), S_OK);
    // Compares the pointers and not the texts, so a fresh string with the same content would fail
    // too. The string still belongs to the test, which frees it.
    EXPECT_EQ(doc, untouched);
    SysFreeString(untouched);
    // A channel whose id holds a quote, "<" and "&": attached and marked.
    const Bstr odd(L"ch \"1\" <&>");
    ASSERT_EQ(manage->AddChannel(odd, clsid, &done), S_OK);
    EXPECT_EQ(done, VARIANT_TRUE);
    Variant count;
    ASSERT_EQ(manage->GetChannelCount(count.Out()), S_OK);
    // The channel the DTM starts with and the one just added.
    EXPECT_EQ(count.ulVal, 2u);
    // Uninitialised out-parameters (a text at an address where none lives) are written, not cleared.
    for (int which = 0; which < 2; ++which) {
        // A plain VARIANT on purpose: the wrapper would initialise itself and hide a DTM that
        // clears the parameter first, which would then try to free the made-up address.
        VARIANT uninitialised;
        uninitialised.vt = VT_BSTR;
        uninitialised.bstrVal = reinterpret_cast<BSTR>(static_cast<uintptr_t>(0xDEADBEE0));
        ASSERT_EQ(which == 0 ? manage->GetChannelCount(&uninitialised) : manage->GetChannelState(odd, &uninitialised),
                  S_OK);
        EXPECT_EQ(uninitialised.vt, VT_UI4) << which;
    }
    Bstr saved;
    ASSERT_EQ(persist->SaveChannelCollection(saved.Out()), S_OK);
    // The quote, "<", "&" and ">" must each be written as an entity, or the saved collection could
    // not be read back.
    EXPECT_NE(saved.View().find(L"name =\"ch &quot;1&quot; &lt;&amp;&gt;\""), std::wstring_view::npos);
    // Loading a document without the odd channel removes exactly that one; the
    // present channel named again (its class in lower case) keeps its object
    // and gets the document's parameters.
    ComPtr<IqxFdtChannelContainer4> container;
    ASSERT_EQ(container.QueryFrom(life.dtm.get()), S_OK);
    // The channel is fetched before and after the load, to compare the two objects.
    Variant key(dtm::kDefaultChannelId);
    ComPtr<IUnknown> before, after;
    ASSERT_EQ(container->GetChannel(&key, before.Out()), S_OK);
    std::wstring lower(clsid.View());
    // Class texts must be compared without regard to case; otherwise the present channel would be
    // taken for a different one and be recreated.
    for (auto& c : lower) c = static_cast<wchar_t>(towlower(c));
    std::wstring change = L"<ChannelCollection> <Channel name =\"qx VKT - HART Channel\" clsid =\"" + lower +
                          L"\"><PARAMETERS><P/></PARAMETERS></Channel> </ChannelCollection>";
    ASSERT_EQ(persist->LoadChannelCollection(Bstr(change)), S_OK);
    ASSERT_EQ(manage->GetChannelCount(count.Out()), S_OK);
    EXPECT_EQ(count.ulVal, 1u);
    Variant flags;
    ASSERT_EQ(manage->GetChannelState(odd, flags.Out()), S_OK);
    // Asking for a channel that is gone is not an error: the call succeeds and its flags are 0.
    EXPECT_EQ(flags.ulVal, 0u);
    ASSERT_EQ(container->GetChannel(&key, after.Out()), S_OK);
    EXPECT_EQ(before.get(), after.get()) << "not recreated";
    EXPECT_TRUE(ChannelCalled(L"ImportParameters"));
    // Another name for the one channel replaces it.
    change = L"<ChannelCollection> <Channel name =\"second\" clsid =\"" + std::wstring(clsid.View()) +
             L"\"/> </ChannelCollection>";
    // The document names one channel of the served class, so it can be carried out: the count
    // stays 1 while the object and the id change.
    ASSERT_EQ(persist->LoadChannelCollection(Bstr(change)), S_OK);
    ASSERT_EQ(manage->GetChannelState(Bstr(L"second"), flags.Out()), S_OK);
    EXPECT_EQ(flags.ulVal, 1u);
    // The frame's collection: count and enumerator.
    ComPtr<IUnknown> channels;
    ASSERT_EQ(dtmChannel->GetChannels(channels.Out()), S_OK);
    ComPtr<IFdtChannelCollection> collection;
    ASSERT_EQ(collection.QueryFrom(channels.get()), S_OK);
    LONG n = 0;
    ASSERT_EQ(collection->GetCount(&n), S_OK);
    EXPECT_EQ(n, 1);
    // References of an FDT 1.2 frame.
    Bstr refs;
    ASSERT_EQ(container->GetChannelReferences(refs.Out()), S_OK);
    // Compared as a whole, spaces included, and with the new id, so it also shows that the
    // reference list follows the replacement.
    EXPECT_EQ(std::wstring(refs.View()),
              L"<fdt:ChannelReferences> <fdt:ChannelReference idref = \"second\" /> </fdt:ChannelReferences>");
    // The collection and its channels are given back before the release, so that the test does not
    // keep them alive beyond the DTM's own references.
    channels = nullptr;
    collection = nullptr;
    EXPECT_EQ(life.Release(), S_OK);
}

// A channel collection the DTM cannot serve, or one that comes while the DTM
// is online, is refused whole: the channels stay as they were.
TEST_F(DtmLife, UnservableChannelCollectionIsRefusedWhole) {
    const std::wstring hart = dtm::FormatChannelClsid(dtm::kChannelClsid);
    const std::wstring foreign = L"00020400-0000-0000-C000-000000000046";
    auto channel = [](const std::wstring& name, const std::wstring& clsid) {
        return L"<Channel name=\"" + name + L"\" clsid=\"" + clsid + L"\"/>";
    };
    struct Case {
        const char* name;
        // Tells whether the DTM goes online before the document is offered.
        bool online;
        std::wstring channels;
    };
    // "foreign_class" names the good channel first, so a DTM that applied the document entry by
    // entry would show it in the count. "online_rename" is a document that is accepted offline, so
    // there the online state alone is the reason for the refusal.
    const Case cases[] = {
        {"empty", false, L""},
        {"two_channels", false, channel(dtm::kDefaultChannelId, hart) + channel(L"second", hart)},
        {"fifty_channels", false,
         [&] {
             std::wstring all;
             // The ids run from c0 to c49, so it is the number of channels and not a duplicate id
             // that makes the document unservable.
             for (int i = 0; i < 50; ++i) all += channel(L"c" + std::to_wstring(i), hart);
             return all;
         }()},
        {"foreign_class", false, channel(dtm::kDefaultChannelId, hart) + channel(L"third", foreign)},
        {"foreign_only", false, channel(dtm::kDefaultChannelId, foreign)},
        {"class_in_braces", false, channel(dtm::kDefaultChannelId, L"{" + hart + L"}")},
        {"online_empty", true, L""},
        {"online_rename", true, channel(L"other", hart)},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        Life life;
        ASSERT_EQ(life.ToConfigured(false), S_OK);
        if (c.online) {
            ASSERT_EQ(life.Online(), S_OK);
        }
        ComPtr<IqxFdtChannelPersist> persist;
        ComPtr<IqxFdtChannelManagement> manage;
        ASSERT_EQ(persist.QueryFrom(life.dtm.get()), S_OK);
        ASSERT_EQ(manage.QueryFrom(life.dtm.get()), S_OK);
        const std::wstring document = L"<ChannelCollection>" + c.channels + L"</ChannelCollection>";
        // A real error code is wanted; S_FALSE would not count as a refusal here.
        EXPECT_TRUE(FAILED(persist->LoadChannelCollection(Bstr(document))));
        // Through the change document of another instance too.
        ComPtr<IFdtEvents> events;
        ASSERT_EQ(events.QueryFrom(life.dtm.get()), S_OK);
        // The same document on a second path. Its result is not looked at, since what matters is
        // that the channels below are unchanged.
        events->OnParameterChanged(Bstr(L"DTM_2"), Bstr(L"<OnParameterChangedDocument>" + document +
                                                       L"</OnParameterChangedDocument>"));
        Variant count, flags;
        ASSERT_EQ(manage->GetChannelCount(count.Out()), S_OK);
        // One channel and still the first one: the count alone would not notice that it had been
        // replaced.
        EXPECT_EQ(count.ulVal, 1u);
        ASSERT_EQ(manage->GetChannelState(Bstr(dtm::kDefaultChannelId), flags.Out()), S_OK);
        EXPECT_EQ(flags.ulVal & 1u, 1u);
        EXPECT_EQ(life.Release(), S_OK);
    }
}

// A stored channel list written by hand: the count, then for each channel
// its id, class text, module data, module number and channel information.
struct ChannelListStream {
    // Can be null if the stream could not be created; the tests assert on it before they write.
    ComPtr<IStream> stream;
    ChannelListStream() { CreateStreamOnHGlobal(nullptr, TRUE, stream.Out()); }
    void Text(const wchar_t* text) {
        // The length counts bytes and includes the closing zero: "M1" gives 6, followed by those
        // six bytes. A null text gives length 0 and nothing after it, which differs from an empty
        // text with its length of 2.
        ULONG bytes = text ? static_cast<ULONG>((wcslen(text) + 1) * 2) : 0;
        stream->Write(&bytes, 4, nullptr);
        if (bytes) stream->Write(text, bytes, nullptr);
    }
    // The same six bytes as in NoChannelStream: type first, then value. The type matters, because
    // the count is written as VT_I4 and the module number as VT_UI4.
    void Number(VARTYPE vt, ULONG value) {
        stream->Write(&vt, 2, nullptr);
        stream->Write(&value, 4, nullptr);
    }
    // The pointer is lent without a reference, so it is good for as long as the list itself lives.
    IStream* Rewound() {
        LARGE_INTEGER zero{};
        stream->Seek(zero, STREAM_SEEK_SET, nullptr);
        return stream.get();
    }
};

// A stored channel with module data gets it when the channels are attached.
TEST_F(DtmLife, StoredModuleDataReachesTheChannelOnAttach) {
    Life life;
    ASSERT_EQ(life.ToConfigured(false), S_OK);
    ComPtr<IqxFdtChannelContainer4> container;
    ASSERT_EQ(container.QueryFrom(life.dtm.get()), S_OK);
    ChannelListStream list;
    ASSERT_TRUE(list.stream);
    // Two channels follow with five fields each, in the fixed order of the format. The first has
    // module data, the second has none and serves as the counterpart.
    list.Number(VT_I4, 2);
    list.Text(L"in module");
    list.Text(L"20BCAFD1-1A79-421F-AB3F-98ECF917525B");
    list.Text(L"M1");
    list.Number(VT_UI4, 3);
    list.Text(nullptr);
    list.Text(L"plain");
    list.Text(L"20BCAFD1-1A79-421F-AB3F-98ECF917525B");
    list.Text(nullptr);
    list.Number(VT_UI4, 0);
    list.Text(nullptr);
    VARIANT_BOOL ok = VARIANT_FALSE;
    ASSERT_EQ(container->LoadChannels(list.Rewound(), &ok), S_OK);
    // Cleared between loading and attaching, so that the count below covers the attaching alone.
    ClearChannelCalls();
    ASSERT_EQ(container->AttachChannels(&ok), S_OK);
    // Exactly one call for two channels: the one without module data must not be given an empty
    // set.
    EXPECT_EQ(ChannelCallCount(L"SetModuleData"), 1u);
    EXPECT_TRUE(ChannelCalled(L"SetModuleData M1 3 ui4"));
    EXPECT_EQ(life.Release(), S_OK);
}

TEST_F(DtmLife, StoredForeignChannelClassIsRefused) {
    Life life;
    ASSERT_EQ(life.ToConfigured(false), S_OK);
    ComPtr<IqxFdtChannelContainer4> container;
    ASSERT_EQ(container.QueryFrom(life.dtm.get()), S_OK);
    ChannelListStream list;
    ASSERT_TRUE(list.stream);
    list.Number(VT_I4, 1);
    list.Text(L"elsewhere");
    list.Text(L"0002DF01-0000-0000-C000-000000000046");
    list.Text(nullptr);
    list.Number(VT_UI4, 0);
    list.Text(nullptr);
    VARIANT_BOOL ok = VARIANT_TRUE;
    // The class is checked while the list is read, so a stored document cannot make the DTM create
    // a class other than its own channel's.
    EXPECT_EQ(container->LoadChannels(list.Rewound(), &ok), CLASS_E_CLASSNOTAVAILABLE);
    EXPECT_EQ(ok, VARIANT_FALSE);
    // The message must name the refused class, so that the user can tell which entry was at fault.
    EXPECT_TRUE(PumpUntil(
        [&] {
            return FrameCalls(life.journal, L"IFdtFrameEvents.OnErrorMessage", L"0002DF01-0000-0000-C000-000000000046");
        },
        kLimit));
    // A count of 0 loads with no channel.
    ComPtr<IStream> empty = NoChannelStream();
    ASSERT_TRUE(empty);
    // The refusal before it leaves the container usable, and an empty list is a valid one.
    EXPECT_EQ(container->LoadChannels(empty.get(), &ok), S_OK);
    EXPECT_EQ(ok, VARIANT_TRUE);
    EXPECT_EQ(life.Release(), S_OK);
}

// True when the module is no longer loaded or says that it may be unloaded, which means no object
// of it is left. GetModuleHandleW adds no reference, so asking again and again in a wait does not
// keep the module loaded. A missing export counts as not gone.
bool DtmObjectsGone() {
    HMODULE module = GetModuleHandleW(L"modemdtm.dll");
    if (module == nullptr) return true;
    auto canUnload = reinterpret_cast<HRESULT(STDAPICALLTYPE*)()>(GetProcAddress(module, "DllCanUnloadNow"));
    return canUnload != nullptr && canUnload() == S_OK;
}

// ------------------------------------------------------------ faults a frame meets off the happy path

constexpr DWORD kAtOnce = 10000;  // far below the waits a fault used to take (30 s, 60 s)

// Release returns the number of references left after the one just added is given back, so the
// result does not count the probe. The frame must still be alive.
ULONG FrameRefs(Frame* frame) {
    frame->AddRef();
    return frame->Release();
}

// A page in the DTM's list (id = its name); its answers as scripted.
HRESULT AddPage(Life& life, TestPage* page) {
    // Returns the DTM's own answer, because one test wants the call to fail.
    ComPtr<IqxFdtActiveXManagement> management;
    HRESULT hr = management.QueryFrom(life.dtm.get());
    if (FAILED(hr)) return hr;
    return management->AddActiveX(Bstr(page->name().c_str()), static_cast<IqxFdtActiveX4*>(page), 0);
}

HRESULT RemovePage(Life& life, TestPage* page) {
    ComPtr<IqxFdtActiveXManagement> management;
    HRESULT hr = management.QueryFrom(life.dtm.get());
    if (FAILED(hr)) return hr;
    return management->RemoveActiveX(Bstr(page->name().c_str()));
}

// Holds the reference from Create until the end of the scope, so a test can still read the page
// after the DTM has dropped it. A count of 1 then means that nobody else holds the page.
struct PageRef {
    TestPage* page;
    explicit PageRef(const wchar_t* name) : page(TestPage::Create(name)) {}
    ~PageRef() { page->Release(); }
};

// A stored channel collection without any channel.
void LoadNoChannel(Life& life) {
    ComPtr<IqxFdtChannelContainer4> container;
    // The ASSERT macros need a function without a result, and they leave this helper but not its
    // caller.
    ASSERT_EQ(container.QueryFrom(life.dtm.get()), S_OK);
    ComPtr<IStream> empty = NoChannelStream();
    ASSERT_TRUE(empty);
    VARIANT_BOOL ok = VARIANT_FALSE;
    ASSERT_EQ(container->LoadChannels(empty.get(), &ok), S_OK);
}

void NoChannelFallsBackAndReleases() {
    Life life;
    ASSERT_EQ(life.ToConfigured(false), S_OK);
    LoadNoChannel(life);
    VARIANT_BOOL ok = VARIANT_FALSE;
    // The request itself is accepted although there is nothing to start; the failure shows later,
    // when the DTM falls back from going online to state 9 instead of staying in 10.
    ASSERT_EQ(life.idtm->SetCommunication(nullptr, &ok), S_OK);
    ASSERT_TRUE(PumpUntil([&] { return life.State() == 9; }, kLimit)) << "state " << life.State();
    EXPECT_TRUE(PumpUntil(
        [&] { return FrameCalls(life.journal, L"IFdtFrameEvents.OnErrorMessage", L"No channel started") > 0; },
        kLimit));
    // From state 9 Release skips the offline step and goes through 8 to 3.
    EXPECT_EQ(life.Release(), S_OK);
    EXPECT_EQ(life.State(), 3);
}

void StartNotTakenFallsBack() {
    Life life;
    ASSERT_EQ(life.ToConfigured(false), S_OK);
    TheChannelScript().workerEnded = true;  // the channel's worker ends before it takes the start
    VARIANT_BOOL ok = VARIANT_FALSE;
    ASSERT_EQ(life.idtm->SetCommunication(nullptr, &ok), S_OK);
    ASSERT_TRUE(PumpUntil([&] { return life.State() == 9; }, kLimit)) << "state " << life.State();
    // Reset before the release, so that the way down is not disturbed by the same fault.
    TheChannelScript().workerEnded = false;
    EXPECT_EQ(life.Release(), S_OK);
    EXPECT_EQ(life.State(), 3);
}

void AbortNotTakenIsNotWaitedFor() {
    Life life;
    ASSERT_EQ(life.ToConfigured(false), S_OK);
    ASSERT_EQ(life.Online(), S_OK);
    TheChannelScript().connections = 1;
    // Together these two make the fault: there is a connection to end, but no worker left to take
    // the request.
    TheChannelScript().workerEnded = true;
    VARIANT_BOOL ok = VARIANT_FALSE;
    const ULONGLONG start = GetTickCount64();
    // The result is left open on purpose; the test is about the time and about the request having
    // been made.
    life.idtm->PrepareToReleaseCommunication(&ok);
    EXPECT_LT(GetTickCount64() - start, kAtOnce) << "waited for an abort nobody takes";
    EXPECT_TRUE(ChannelCalled(L"PostChannelEvent 9989"));
    // Release copes with either outcome, 9 or back at 12, once the channel behaves again.
    TheChannelScript() = ChannelScript{};
    EXPECT_EQ(life.Release(), S_OK);
}

void FailedPageAddLeavesNoTrace() {
    Life life;
    ASSERT_EQ(life.ToConfigured(false), S_OK);
    PageRef page(L"failing");
    // Makes the page fail while it is being added, when the DTM may already have taken a reference
    // to it.
    page.page->script().failProperty = 9996;
    EXPECT_TRUE(FAILED(AddPage(life, page.page)));
    EXPECT_EQ(page.page->refs(), 1) << "the DTM keeps a page it did not list";
    VARIANT_BOOL ok = VARIANT_FALSE;
    const ULONGLONG start = GetTickCount64();
    EXPECT_EQ(life.idtm->PrepareToRelease(&ok), S_OK);
    EXPECT_EQ(ok, VARIANT_TRUE);
    EXPECT_LT(GetTickCount64() - start, kAtOnce);
    // With no page in the list there is nothing for the frame to close, and so nothing to wait
    // for.
    EXPECT_EQ(FrameCalls(life.journal, L"IFdtUiService.CloseFunction"), 0u);
}

void RefusedCloseAnswersAtOnce() {
    Life life;
    ASSERT_EQ(life.ToConfigured(false), S_OK);
    PageRef page(L"kept");
    ASSERT_EQ(AddPage(life, page.page), S_OK);
    // The frame refuses to close the page. This has to end the release at once, with the state
    // unchanged, instead of starting the wait for a page that will not go.
    life.journal->script().closeOk = false;
    VARIANT_BOOL ok = VARIANT_TRUE;
    const ULONGLONG start = GetTickCount64();
    EXPECT_EQ(life.idtm->PrepareToRelease(&ok), S_FALSE);
    EXPECT_EQ(ok, VARIANT_FALSE);
    EXPECT_LT(GetTickCount64() - start, kAtOnce);
    EXPECT_EQ(life.State(), 8);
    life.journal->script().closeOk = true;
    // The page has to leave the list, as Release would otherwise wait for it.
    ASSERT_EQ(RemovePage(life, page.page), S_OK);
    EXPECT_EQ(life.Release(), S_OK);
}

void PageThatNeverLeavesDoesNotStopTheRelease() {
    Life life;
    ASSERT_EQ(life.ToConfigured(false), S_OK);
    PageRef page(L"stays");
    ASSERT_EQ(AddPage(life, page.page), S_OK);
    VARIANT_BOOL ok = VARIANT_FALSE;
    // Unlike a refused close, the frame agrees here but the page stays. The wait is bounded, 40
    // times 500 ms or about 20 seconds, and then the release goes on.
    EXPECT_EQ(life.idtm->PrepareToRelease(&ok), S_OK);  // after 40 rounds of 500 ms
    EXPECT_EQ(ok, VARIANT_TRUE);
    EXPECT_EQ(life.State(), 3);
    // Asked once, not again in each round of the wait.
    EXPECT_EQ(FrameCalls(life.journal, L"IFdtUiService.CloseFunction", L"stays"), 1u);
    life = Life{};
    // The DTM may keep the page until it is destroyed, but not longer: then PageRef holds the one
    // remaining reference.
    EXPECT_TRUE(PumpUntil([&] { return page.page->refs() == 1; }, kLimit)) << "page references " << page.page->refs();
}

void DeleteRefusedWithAnOpenPage() {
    Life life;
    ASSERT_EQ(life.ToConfigured(false), S_OK);
    PageRef page(L"open");
    ASSERT_EQ(AddPage(life, page.page), S_OK);
    VARIANT_BOOL ok = VARIANT_TRUE;
    // Unlike the release, deleting does not try to close the page; it is refused straight away and
    // works once the page is gone.
    EXPECT_EQ(life.idtm->PrepareToDelete(&ok), S_FALSE);
    EXPECT_EQ(ok, VARIANT_FALSE);
    EXPECT_EQ(life.State(), 8);
    ASSERT_EQ(RemovePage(life, page.page), S_OK);
    EXPECT_EQ(life.idtm->PrepareToDelete(&ok), S_OK);
    EXPECT_EQ(life.State(), 2);
    // State 2 is one of the three that allow the release, next to 6 and 8.
    EXPECT_EQ(life.idtm->PrepareToRelease(&ok), S_OK);
}

void LockOfAnotherInstanceIsHonoured() {
    Life life;
    ASSERT_EQ(life.ToConfigured(false), S_OK);
    ComPtr<IFdtEvents> events;
    ComPtr<IqxFdtActiveXContainer> pages;
    ASSERT_EQ(events.QueryFrom(life.dtm.get()), S_OK);
    ASSERT_EQ(pages.QueryFrom(life.dtm.get()), S_OK);
    // Another instance reports that it holds the lock. The DTM has to remember this, because
    // asking the frame could not succeed.
    ASSERT_EQ(events->OnLockDataSet(Bstr(L"DTM_2")), S_OK);
    ASSERT_EQ(pages->RegisterActiveX(Bstr(L""), nullptr), S_OK);  // a counted lock request
    EXPECT_EQ(FrameCalls(life.journal, L"IFdtContainer.LockDataSet"), 0u) << "the frame was asked for a held lock";
    VARIANT_BOOL ok = VARIANT_FALSE;
    ASSERT_EQ(events->OnUnlockDataSet(Bstr(L"DTM_2"), &ok), S_OK);
    ASSERT_EQ(pages->RegisterActiveX(Bstr(L""), nullptr), S_OK);
    // The first request after the unlock reaches the frame, and just once: the one made in between
    // was not kept and repeated.
    EXPECT_EQ(FrameCalls(life.journal, L"IFdtContainer.LockDataSet"), 1u);
    EXPECT_EQ(life.Release(), S_OK);
}

void UploadEventTakesTheLock() {
    for (bool granted : {true, false}) {
        Life life;
        ASSERT_EQ(life.ToConfigured(false), S_OK);
        // Offline the event fails for another reason, which would hide the answer of the lock.
        ASSERT_EQ(life.Online(), S_OK);
        life.journal->script().lockGranted = granted;
        ComPtr<IqxFdtDtmEvents> events;
        ASSERT_EQ(events.QueryFrom(life.dtm.get()), S_OK);
        const HRESULT hr = events->OnDtmEvent(Variant(51ul), Variant());
        // The frame is asked once in both rounds, so the E_FAIL of the second comes from its
        // refusal and not from a missing request.
        EXPECT_EQ(FrameCalls(life.journal, L"IFdtContainer.LockDataSet"), 1u) << granted;
        if (granted) EXPECT_EQ(hr, S_OK);
        else EXPECT_EQ(hr, E_FAIL);
        EXPECT_EQ(life.Release(), S_OK);
    }
}

void DroppedWithoutReleaseGoes(bool configured) {
    const size_t threads0 = ThreadsOfProcess();
    ComPtr<IUnknown> frame;
    Frame* journal = nullptr;
    {
        Life life;
        ASSERT_EQ(configured ? life.ToConfigured(false) : life.ToEnvironment(false), S_OK);
        // A second reference outside the scope keeps the frame and its journal alive after the
        // Life has gone, so that the count can be read.
        frame = life.frame;
        journal = life.journal;
        // The frame's error path: every reference dropped, no release step.
    }
    EXPECT_TRUE(PumpUntil([] { return DtmObjectsGone() && LiveChannels() == 0; }, 3 * kLimit))
        << "DTM objects gone " << DtmObjectsGone() << ", channels " << LiveChannels();
    // The DTM must give back all its references to the frame; the local one is what remains.
    EXPECT_TRUE(PumpUntil([&] { return FrameRefs(journal) == 1; }, kLimit)) << "frame references " << FrameRefs(journal);
    // Compared with the number before the DTM was created, so a thread it left behind is noticed.
    EXPECT_TRUE(PumpUntil([&] { return ThreadsOfProcess() <= threads0; }, kLimit))
        << ThreadsOfProcess() << " threads, " << threads0 << " before";
}

struct Fault {
    // Becomes part of the test's name, so it must be unique and hold only letters, digits and
    // underscores.
    const char* name;
    // A plain function pointer: a lambda fits in the table as long as it captures nothing, which
    // is how the two dropped cases pass their argument.
    void (*run)();
};

const Fault kFaults[] = {
    {"no_channel", NoChannelFallsBackAndReleases},
    {"start_not_taken", StartNotTakenFallsBack},
    {"abort_not_taken", AbortNotTakenIsNotWaitedFor},
    {"failed_page_add", FailedPageAddLeavesNoTrace},
    {"refused_close", RefusedCloseAnswersAtOnce},
    {"page_never_leaves", PageThatNeverLeavesDoesNotStopTheRelease},
    {"delete_with_open_page", DeleteRefusedWithAnOpenPage},
    {"lock_of_another", LockOfAnotherInstanceIsHonoured},
    {"upload_takes_lock", UploadEventTakesTheLock},
    {"dropped_in_state_6", [] { DroppedWithoutReleaseGoes(false); }},
    {"dropped_in_state_8", [] { DroppedWithoutReleaseGoes(true); }},
};

class DtmFaults : public DtmLife, public ::testing::WithParamInterface<Fault> {};

// Each through COM as a frame calls; afterwards nothing of the DTM is left.
TEST_P(DtmFaults, AsAFrameMeetsThem) {
    // The lives and pages are local to the function, so they are gone when it returns, and the
    // check below sees only what the DTM itself left behind.
    GetParam().run();
    // A test that stopped at a failed assertion may have left its fault in the script, which could
    // hold up the clean-up below.
    TheChannelScript() = ChannelScript{};
    EXPECT_TRUE(PumpUntil([] { return LiveChannels() == 0 && DtmObjectsGone(); }, 3 * kLimit))
        << "channels " << LiveChannels() << ", DTM objects gone " << DtmObjectsGone();
}

INSTANTIATE_TEST_SUITE_P(Table, DtmFaults, ::testing::ValuesIn(kFaults),
                         [](const ::testing::TestParamInfo<Fault>& info) { return std::string(info.param.name); });

// 100 lives: threads, handles and objects stay flat.
TEST_F(DtmLife, Soak) {
    // Reports by its result, because the ASSERT macros cannot be used in a lambda that returns a
    // value; the loops assert on it instead.
    auto cycle = [] {
        Life life;
        if (life.ToConfigured(false) != S_OK || life.Online() != S_OK) return false;
        return life.Release() == S_OK;
    };
    // The first lives load libraries and fill caches that stay for good. Measuring after five of
    // them keeps this one-time growth out of the comparison.
    for (int i = 0; i < 5; ++i) ASSERT_TRUE(cycle()) << i;
    // The starting values are taken only when nothing of the first lives is left, or they would be
    // too high and hide a leak.
    ASSERT_TRUE(PumpUntil([] { return LiveChannels() == 0 && DtmObjectsGone(); }, 3 * kLimit));
    const size_t threads0 = ThreadsOfProcess();
    const census::Handles handles0 = census::Take();
    for (int i = 0; i < 100; ++i) {
        ASSERT_TRUE(cycle()) << i;
        // The recorded calls would otherwise pile up over all the lives.
        ClearChannelCalls();
    }
    EXPECT_TRUE(PumpUntil([] { return LiveChannels() == 0 && DtmObjectsGone(); }, 3 * kLimit))
        << "channels " << LiveChannels() << ", DTM objects gone " << DtmObjectsGone();
    // Threads may end a little after the objects they served, so the count is waited for and not
    // read once.
    EXPECT_TRUE(PumpUntil([&] { return ThreadsOfProcess() <= threads0; }, kLimit))
        << ThreadsOfProcess() << " threads, " << threads0 << " before";
    const census::Handles handles1 = census::Take();
    std::printf("soak: threads %zu -> %zu, handle mark 0x%llx -> 0x%llx, live channels %ld\n", threads0,
                ThreadsOfProcess(), static_cast<unsigned long long>(handles0.mark),
                static_cast<unsigned long long>(handles1.mark), static_cast<long>(LiveChannels()));
    // Four slots of slack; a leak of one handle a cycle would add 100.
    EXPECT_LE(handles1.mark, handles0.mark + 4 * sizeof(void*)) << "handles grew with the cycles";
    // Growth by kind is compared only if both counts could tell the kinds apart; the text then
    // names what grew.
    if (handles0.kindsKnown && handles1.kindsKnown) {
        const std::wstring grown = census::Difference(handles0, handles1);
        EXPECT_LE(census::MaxGrowth(handles0, handles1), 2) << std::string(grown.begin(), grown.end());
    }
}

// Proxies of the DTM's interfaces take and drop the type library on several
// threads; the module keeps one reference of its own, so that the library
// is never freed under a proxy's type info while DTMs come and go.
TEST_F(DtmLife, TypeLibraryStaysLoadedAfterTheLastDtm) {
    {
        // In a scope of its own, so that the test holds no reference to the DTM when the library
        // is examined.
        Life life;
        ASSERT_EQ(life.ToConfigured(false), S_OK);
        ASSERT_EQ(life.Release(), S_OK);
    }
    ASSERT_TRUE(PumpUntil([] { return LiveChannels() == 0 && DtmObjectsGone(); }, 3 * kLimit));
    ComPtr<ITypeLib> lib;
    // Loads the file without registering anything, so the test changes nothing on the machine.
    ASSERT_EQ(LoadTypeLibEx(dtmtest::ServerPath().c_str(), REGKIND_NONE, lib.Out()), S_OK);
    TLIBATTR* attr = nullptr;
    ASSERT_EQ(lib->GetLibAttr(&attr), S_OK);
    ComPtr<ITypeLib> registered;  // as the automation marshaller loads it
    HRESULT hr = LoadRegTypeLib(attr->guid, attr->wMajorVerNum, attr->wMinorVerNum, attr->lcid, registered.Out());
    // Given back before the result is checked, because a failed assertion would leave the function
    // and skip it. The attributes are not needed after the call above.
    lib->ReleaseTLibAttr(attr);
    ASSERT_EQ(hr, S_OK);
    // Both ways of loading must give the same object, or the count below would speak for one copy
    // only.
    EXPECT_EQ(registered.get(), lib.get());
    // This test's two references, the probe's one and the module's own.
    const ULONG count = lib->AddRef();
    lib->Release();
    // At least, not exactly, four: proxies that have not been cleaned up yet may hold more.
    EXPECT_GE(count, 4u);
}

}  // namespace
