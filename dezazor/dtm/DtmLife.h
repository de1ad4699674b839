// The DTM's life cycle as state: the current state and what a change of it
// sets off, the session the frame set up (language, user level, operation
// phase, private dialogs), the traces held until the DTM is initialized and
// the transition-idle event that callers wait on. The rest of the DTM is
// reached through LifeHost.
#pragma once

#include <windows.h>
#include <oaidl.h>

#include <vector>

#include "DtmStates.h"
#include "../../platform/com/Bstr.h"
#include "../../platform/win/handles.h"

namespace dtm {

// What a state change needs of the rest of the DTM.
class LifeHost {
public:
    virtual ~LifeHost() = default;
    // The DTM thread runs the message.
    virtual HRESULT RunThreadMessage(ULONG id, const VARIANT& value) = 0;
    // The parameter handler forgets its initial values (8 -> 9).
    virtual void ClearInitialValues() = 0;
    // The open pages hear the new state.
    virtual void NotifyPagesOfState() = 0;
    virtual void SetStateTimer(ULONG ms) = 0;
    // The FDT 1.2.1 frame's state-transition document.
    virtual void NotifyStateTransition(long newState, long oldState) = 0;
};

class DtmLife {
public:
    explicit DtmLife(LifeHost& host) : host_(host) {}

    long State() const { return state_; }
    bool InState(long low, long high) const { return state_ >= low && state_ <= high; }
    // InitDtm: the first state, with no actions.
    void Created() { state_ = kStateCreated; }
    // Runs the actions of the change in order (StateChangeActions).
    void ChangeState(long newState, const FrameLink& frame);

    // The session.
    LONG LanguageId() const { return languageId_; }
    void SetLanguageId(LONG id) { languageId_ = id; }
    ULONG UserLevel() const { return userLevel_; }
    void SetUserLevel(ULONG level) { userLevel_ = level; }
    // Above the observer's level.
    bool MayChange() const { return userLevel_ > 1; }
    ULONG OperationPhase() const { return operationPhase_; }
    void SetOperationPhase(ULONG phase) { operationPhase_ = phase; }
    bool PrivateDialogs() const { return privateDialogs_; }
    void SetPrivateDialogs(bool on) { privateDialogs_ = on; }
    // The user information document of Config.
    BSTR UserInformation() const { return userInformation_.get(); }
    void SetUserInformation(com::Bstr document) { userInformation_ = std::move(document); }

    // A trace for the frame: kept until the DTM first reaches state 7.
    void Trace(BSTR text);
    // Waits, pumping, until no transition is under way (or the limit is up).
    void WaitTransitionIdle(DWORD limitMs);
    bool TransitionIdle() const { return WaitForSingleObject(transitionIdle_.get(), 0) == WAIT_OBJECT_0; }

private:
    void FlushPendingTraces();

    LifeHost& host_;
    long state_ = kStateNone;
    LONG languageId_ = 0;
    ULONG userLevel_ = 1;
    ULONG operationPhase_ = 0;
    bool privateDialogs_ = false;
    com::Bstr userInformation_;
    win::Event transitionIdle_{true, false};
    bool tracesPending_ = true;
    std::vector<com::Bstr> pendingTraces_;
};

}  // namespace dtm
