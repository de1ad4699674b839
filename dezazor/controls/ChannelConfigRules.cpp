/*
 * Pure functions that turn the page's numbers into decisions and keep no state. HasChangesToApply
 * builds on Locked, so a locked page has nothing to apply.
 */
#include "ChannelConfigRules.h"

#include <cstddef>

namespace page::channelconfig {

bool Locked(long dtmState, bool lockedFlag) {
    switch (dtmState) {
        case 2:
        case 3:
        case 9:
        case 10:
        case 11:
        case 12: return true;
        default: return lockedFlag;
    }
}

bool HasChangesToApply(long dtmState, bool lockedFlag, const std::array<long, 4>& entryStates) {
    if (Locked(dtmState, lockedFlag)) return false;
    // Starts at 1 because the check box has no invalid mark. States {2, 4, 0, 0} give false: one
    // invalid field blocks the other changes.
    for (std::size_t i = 1; i < entryStates.size(); ++i)
        if (entryStates[i] & kInvalid) return false;
    for (long state : entryStates)
        if (state & kChanged) return true;
    return false;
}

Store StoreTarget(long attribute1, long pageMode, long secondFlags) {
    // In mode 1 a non-zero attribute goes to the device, unless the flags contain 0x100.
    if (attribute1 != 0 && (pageMode & kModeOffline) == 0 &&
        ((pageMode & kModeOwnApplication) == 0 || (secondFlags & kDtmOnlyInOwnApplication) == 0))
        return Store::Device;
    return Store::Dtm;
}

Marks MarksFor(long parameterId, long state) {
    Marks marks;
    if (parameterId == 1001) {
        marks.changed = (state & kChanged) != 0;
    } else if (parameterId == 1002 || parameterId == 1003 || parameterId == 1015) {
        marks.invalid = (state & kInvalid) != 0;
        // Invalid hides changed: state 6 shows only the invalid mark.
        marks.changed = !marks.invalid && (state & kChanged) != 0;
    }
    return marks;
}

OnClose AnswerToQuestion(long answer) {
    switch (answer) {
        case 6: return OnClose::ApplyThenClose;
        case 7: return OnClose::Close;
        default: return OnClose::Stay;
    }
}

}  // namespace page::channelconfig
