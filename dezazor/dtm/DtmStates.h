// The DTM's life-cycle states, the transitions between them, the states in
// which each method may run and what a state change sets off, as plain data.
#pragma once

#include <optional>
#include <vector>

namespace dtm {

enum DtmState : long {
    kStateNone = 0,
    kStateCreated = 1,
    kStatePreparedToDelete = 2,
    kStateReleased = 3,
    kStatePersistNew = 4,
    kStatePersistLoaded = 5,
    kStateEnvironmentSet = 6,
    kStateInitialized = 7,
    kStateConfigured = 8,
    kStateCommunicationSet = 9,
    kStateGoingOnline = 10,
    kStateGoingOffline = 11,
    kStateOnline = 12,
};

// "created" ... "online"; null outside 1 to 12.
const wchar_t* StateName(long state);

// What moves the DTM from one state to another.
enum class Trigger {
    InitDtm,
    PersistInitNew,        // IPersistStreamInit / IPersistPropertyBag InitNew
    PersistLoad,           // ... Load
    Environment,           // IDtm::Environment, IDtm2::Environment2
    DtmInitNew,            // IDtm::InitNew
    Config,
    SetCommunication,
    GoOnline,              // thread message 10
    GoOnlineFailed,        // StartChannels failed or going online refused
    ChannelStarted,        // the channel reports itself running
    GoOffline,             // thread message 11
    ChannelsAgreeOffline,  // all channels let go
    ChannelRefusesOffline, // a channel refused or the request failed
    ReleaseCommunication,
    PrepareToDelete,
    PrepareToRelease,
};

struct Transition {
    long from;
    Trigger trigger;
    long to;
};

// Every transition of the life cycle, one row per source state.
const std::vector<Transition>& TransitionTable();
// The target of the trigger in that state, none when the state does not allow it.
std::optional<long> NextState(Trigger trigger, long from);

// The methods whose admission depends on the state.
enum class Method {
    PersistInitNew,
    PersistLoad,
    Environment,  // InitEnvironment, so Environment and Environment2
    DtmInitNew,
    Config,
    SetCommunication,
    PrepareToRelease,
    PrepareToReleaseCommunication,
    ReleaseCommunication,
    PrepareToDelete,
    SetLanguage,
    PrivateDialogEnabled,
    GetChannels,
    GoOnlineMessage,   // thread message 10
    GoOfflineMessage,  // thread message 11
    UploadDevice,      // UploadDeviceParameters, DTM event 51
};
inline constexpr Method kAllMethods[] = {
    Method::PersistInitNew, Method::PersistLoad, Method::Environment, Method::DtmInitNew,
    Method::Config, Method::SetCommunication, Method::PrepareToRelease,
    Method::PrepareToReleaseCommunication, Method::ReleaseCommunication, Method::PrepareToDelete,
    Method::SetLanguage, Method::PrivateDialogEnabled, Method::GetChannels, Method::GoOnlineMessage,
    Method::GoOfflineMessage, Method::UploadDevice};

// True when the method may run in the state (FDT 1.2.1 frames may also set
// the language in state 6).
bool MethodAllowed(Method method, long state, bool fdt121Frame);

// What SetDtmState runs, in order.
enum class StateAction {
    OnlineNotifyLeaving,    // thread message 21 with 0
    OnlineNotifyEntering,   // thread message 21 with 1
    ClearInitialValues,     // 8 -> 9
    StoreState,             // state := new
    NotifyPages,            // NotifyActiveXState
    TimerStart,             // 100 ms
    TimerStop,
    NotifyStateTransition,  // NotifyOnlineStateChanged (FDT 1.2.1 sink)
    RunMessage32,           // entering 2
    FlushPendingTraces,     // entering 7
    RunMessage28,           // entering 7
    RunMessage29,           // entering 8
    SignalTransitionIdle,   // entering 9 or 12
    RunMessage30,           // entering 9
    ResetTransitionIdle,    // entering 10 or 11
    RunMessage31,           // entering 12
};

struct FrameLink {
    bool stateTransitionSink = false;  // an FDT 1.2.1 frame's sink is kept
    bool frameEventSink = false;
    bool fdt121Frame = false;
};

std::vector<StateAction> StateChangeActions(long oldState, long newState, const FrameLink& frame);

// The cyclic-refresh interval of the state timer.
inline constexpr unsigned long kOnlineTimerMs = 100;
// How long callers wait for the transition-idle event and for going online.
inline constexpr unsigned long kTransitionWaitMs = 60000;
// How long the release waits for open pages to close (40 rounds of 500 ms);
// it goes on releasing after that.
inline constexpr unsigned long kPageCloseWaitMs = 40 * 500;
// How long a new device DTM's address page may stay open while its caller waits.
inline constexpr unsigned long kAddressPageWaitMs = 30 * 60 * 1000;

}  // namespace dtm
