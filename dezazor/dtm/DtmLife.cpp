/*
 * Plays out a state change as an ordered list of actions, and holds back traces until one of those
 * actions releases them. StateChangeActions picks the steps and the loop only carries them out,
 * mostly through LifeHost, so the order of that list decides what listeners see. Trace and
 * FlushPendingTraces share one flag, which goes from pending to direct once and never back.
 */
#include "DtmLife.h"

#include "../contract/DtmChannelContract.h"
#include "MessagePump.h"
#include "../../platform/com/Variant.h"

namespace dtm {

namespace msg = contract::thread_message;
using com::Variant;

void DtmLife::ChangeState(long newState, const FrameLink& frame) {
    const long old = state_;
    // Until StoreState runs, State() still gives the old value, so a step listed before it acts in
    // the old state. The old value is saved up front because steps after it still report it.
    for (StateAction action : StateChangeActions(old, newState, frame)) {
        switch (action) {
        case StateAction::OnlineNotifyLeaving:
        case StateAction::OnlineNotifyEntering:
            host_.RunThreadMessage(msg::kOnlineStateChanged,
                                   Variant(action == StateAction::OnlineNotifyEntering ? 1ul : 0ul));
            break;
        case StateAction::ClearInitialValues:
            host_.ClearInitialValues();
            break;
        case StateAction::StoreState:
            state_ = newState;
            break;
        case StateAction::NotifyPages:
            host_.NotifyPagesOfState();
            break;
        case StateAction::TimerStart:
            host_.SetStateTimer(kOnlineTimerMs);
            break;
        case StateAction::TimerStop:
            host_.SetStateTimer(0ul);
            break;
        case StateAction::NotifyStateTransition:
            host_.NotifyStateTransition(newState, old);
            break;
        case StateAction::FlushPendingTraces:
            FlushPendingTraces();
            break;
        case StateAction::RunMessage28:
            host_.RunThreadMessage(msg::kEnteredInitialized, Variant(static_cast<LONG>(old)));
            break;
        case StateAction::RunMessage29:
            host_.RunThreadMessage(msg::kEnteredConfigured, Variant(static_cast<LONG>(old)));
            break;
        case StateAction::RunMessage30:
            host_.RunThreadMessage(msg::kEnteredCommunicationSet, Variant(static_cast<LONG>(old)));
            break;
        case StateAction::RunMessage31:
            host_.RunThreadMessage(msg::kEnteredOnline, Variant(static_cast<LONG>(old)));
            break;
        case StateAction::RunMessage32:
            host_.RunThreadMessage(msg::kEnteredPreparedToDelete, Variant(static_cast<LONG>(old)));
            break;
        case StateAction::SignalTransitionIdle:
            transitionIdle_.set();
            break;
        case StateAction::ResetTransitionIdle:
            transitionIdle_.reset();
            break;
        }
    }
}

void DtmLife::FlushPendingTraces() {
    if (!tracesPending_) return;
    // Cleared before the messages run: a trace raised while one is handled goes straight out and
    // cannot grow the list being walked.
    tracesPending_ = false;
    std::vector<com::Bstr> traces = std::move(pendingTraces_);
    pendingTraces_.clear();
    for (com::Bstr& text : traces) {
        Variant message;
        message.vt = VT_BSTR;
        // Detach hands the string to the variant, so the list entry no longer owns it.
        message.bstrVal = text.Detach();
        host_.RunThreadMessage(msg::kErrorMessage, message);
    }
}

void DtmLife::Trace(BSTR text) {
    if (text == nullptr) return;
    // Copied, because the caller's string need not live until the flush.
    if (tracesPending_) pendingTraces_.push_back(com::Bstr::CopyOf(text));
    else host_.RunThreadMessage(msg::kErrorMessage, Variant(static_cast<const wchar_t*>(text)));
}

// The caller is not told whether the limit ran out, so it has to look at the state afterwards.
void DtmLife::WaitTransitionIdle(DWORD limitMs) { WaitPumpingMessagesTimeout(transitionIdle_.get(), limitMs); }

}  // namespace dtm
