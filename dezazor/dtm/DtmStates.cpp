/*
 * Holds the DTM's state rules as data and free functions that keep no current state; the caller
 * passes it in. MethodAllowed tells whether a call may be made, NextState where a trigger leads,
 * and StateChangeActions what has to be done on the way, as an ordered list that the caller
 * carries out. The table and MethodAllowed state some of the same rules separately, so a changed
 * transition has to be entered in both.
 */
#include "DtmStates.h"

namespace dtm {

namespace {

// The state number is the index, so the order must follow the numbering. Slot 0 stands for no
// state and has no name.
const wchar_t* const kNames[] = {
    nullptr,           L"created",          L"preparedToDelete", L"released",
    L"persistNew",     L"persistLoaded",    L"environmentSet",   L"initialized",
    L"configured",     L"communicationSet", L"goingOnline",      L"goingOffline",
    L"online",
};

bool Within(long state, long low, long high) { return state >= low && state <= high; }

// Made when the module is loaded: a function-local static would be made under
// the runtime's once-lock on the first caller's thread, which leaves that
// thread (the host's) a runtime record that outlives the module.
const std::vector<Transition> kTransitions = {
    {kStateNone, Trigger::InitDtm, kStateCreated},
    {kStateCreated, Trigger::PersistInitNew, kStatePersistNew},
    {kStateReleased, Trigger::PersistInitNew, kStatePersistNew},
    {kStateCreated, Trigger::PersistLoad, kStatePersistLoaded},
    {kStateReleased, Trigger::PersistLoad, kStatePersistLoaded},
    {kStatePersistNew, Trigger::Environment, kStateEnvironmentSet},
    {kStatePersistLoaded, Trigger::Environment, kStateInitialized},
    {kStateEnvironmentSet, Trigger::DtmInitNew, kStateInitialized},
    {kStateInitialized, Trigger::Config, kStateConfigured},
    {kStateConfigured, Trigger::SetCommunication, kStateCommunicationSet},
    {kStateCommunicationSet, Trigger::GoOnline, kStateGoingOnline},
    {kStateGoingOnline, Trigger::GoOnlineFailed, kStateCommunicationSet},
    {kStateGoingOnline, Trigger::ChannelStarted, kStateOnline},
    {kStateOnline, Trigger::GoOffline, kStateGoingOffline},
    {kStateGoingOffline, Trigger::ChannelsAgreeOffline, kStateCommunicationSet},
    {kStateGoingOffline, Trigger::ChannelRefusesOffline, kStateOnline},
    {kStateCommunicationSet, Trigger::ReleaseCommunication, kStateConfigured},
    {kStateConfigured, Trigger::PrepareToDelete, kStatePreparedToDelete},
    {kStatePreparedToDelete, Trigger::PrepareToRelease, kStateReleased},
    {kStateEnvironmentSet, Trigger::PrepareToRelease, kStateReleased},
    {kStateConfigured, Trigger::PrepareToRelease, kStateReleased},
};

}  // namespace

// Checks the range before indexing: 12 gives "online", while 0, 13 and negative numbers give null,
// which callers must expect.
const wchar_t* StateName(long state) { return Within(state, 1, 12) ? kNames[state] : nullptr; }

// The reference stays valid as long as the module is loaded. The vector is filled during static
// initialization, so initializers in other source files must not rely on it.
const std::vector<Transition>& TransitionTable() { return kTransitions; }

// Each pair of trigger and starting state occurs once in the table, so the first match is the only
// one. Environment leads from persistNew to environmentSet but from persistLoaded straight to
// initialized, since DtmInitNew is for a new data set. nullopt means the trigger has no effect in
// that state.
std::optional<long> NextState(Trigger trigger, long from) {
    for (const Transition& t : TransitionTable())
        if (t.trigger == trigger && t.from == from) return t.to;
    return std::nullopt;
}

bool MethodAllowed(Method method, long state, bool fdt121Frame) {
    switch (method) {
    case Method::PersistInitNew:
    case Method::PersistLoad:
        return state == kStateCreated || state == kStateReleased;
    case Method::Environment:
        return state == kStatePersistNew || state == kStatePersistLoaded;
    case Method::DtmInitNew:
        return state == kStateEnvironmentSet;
    case Method::Config:
        return state == kStateInitialized;
    case Method::SetCommunication:
    case Method::PrepareToDelete:
        return state == kStateConfigured;
    case Method::PrepareToRelease:
        return state == kStatePreparedToDelete || state == kStateEnvironmentSet || state == kStateConfigured;
    case Method::PrepareToReleaseCommunication:
        // Wider than ReleaseCommunication: the preparation is accepted in states 9 to 12, also
        // online or on the way there, but the release itself only once communicationSet is
        // reached.
        return Within(state, kStateCommunicationSet, kStateOnline);
    case Method::ReleaseCommunication:
    case Method::GoOnlineMessage:
        return state == kStateCommunicationSet;
    case Method::SetLanguage:
        // The frame's version matters for this method alone and adds one state, environmentSet.
        return Within(state, kStateInitialized, kStateOnline) || (state == kStateEnvironmentSet && fdt121Frame);
    case Method::PrivateDialogEnabled:
        return Within(state, kStateConfigured, kStateOnline);
    case Method::GetChannels:
        return Within(state, kStateInitialized, kStateOnline);
    case Method::GoOfflineMessage:
    case Method::UploadDevice:
        return state == kStateOnline;
    }
    // Reached by a Method value without a case of its own, which is refused.
    return false;
}

// The order of the list is the order of execution. Going from configured to communicationSet
// without a transition sink gives ClearInitialValues, StoreState, NotifyPages,
// SignalTransitionIdle, RunMessage30.
std::vector<StateAction> StateChangeActions(long oldState, long newState, const FrameLink& frame) {
    std::vector<StateAction> actions;
    // Both flags are false when old and new state are the same, so repeating online neither
    // restarts the timer nor sends the online notice again.
    const bool leaving = oldState == kStateOnline && newState != kStateOnline;
    const bool entering = newState == kStateOnline && oldState != kStateOnline;
    const bool transitionSink = frame.stateTransitionSink && frame.fdt121Frame;
    // The online notice and NotifyStateTransition exclude each other: a transition sink on an
    // fdt121Frame gets the latter. With a transition sink on another frame, the online notice also
    // needs frameEventSink.
    if ((leaving || entering) &&
        (!frame.stateTransitionSink || (frame.frameEventSink && !frame.fdt121Frame)))
        actions.push_back(leaving ? StateAction::OnlineNotifyLeaving : StateAction::OnlineNotifyEntering);
    if (newState == kStateCommunicationSet && oldState == kStateConfigured)
        actions.push_back(StateAction::ClearInitialValues);
    // The new state is stored before the pages and the timers are told, so code they call back
    // into reads the new value.
    actions.push_back(StateAction::StoreState);
    actions.push_back(StateAction::NotifyPages);
    if (entering) actions.push_back(StateAction::TimerStart);
    if (leaving) actions.push_back(StateAction::TimerStop);
    if (transitionSink) actions.push_back(StateAction::NotifyStateTransition);
    switch (newState) {
    case kStatePreparedToDelete:
        actions.push_back(StateAction::RunMessage32);
        break;
    case kStateInitialized:
        actions.push_back(StateAction::FlushPendingTraces);
        actions.push_back(StateAction::RunMessage28);
        break;
    case kStateConfigured:
        actions.push_back(StateAction::RunMessage29);
        break;
    case kStateCommunicationSet:
        actions.push_back(StateAction::SignalTransitionIdle);
        actions.push_back(StateAction::RunMessage30);
        break;
    // Both passing states reset the idle signal. By the table they lead only to communicationSet
    // or online, and both of those set it again, so a failed attempt to go online ends the wait
    // too.
    case kStateGoingOnline:
    case kStateGoingOffline:
        actions.push_back(StateAction::ResetTransitionIdle);
        break;
    case kStateOnline:
        actions.push_back(StateAction::SignalTransitionIdle);
        actions.push_back(StateAction::RunMessage31);
        break;
    default:
        break;
    }
    return actions;
}

}  // namespace dtm
