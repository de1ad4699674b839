// The channel configuration page's rules, free of the window: when its inputs
// are locked, when there is something to apply, where a changed value is
// stored, which mark a field shows and what the answer to the closing
// question means.
#pragma once

#include <array>

namespace page::channelconfig {

// Entry state bits of the parameter map.
inline constexpr long kChanged = 0x002;
inline constexpr long kInvalid = 0x004;
// Page mode bits.
inline constexpr long kModeOwnApplication = 1;
inline constexpr long kModeOffline = 2;
// Second flags word: stored in the DTM only while the page has an application of its own.
inline constexpr long kDtmOnlyInOwnApplication = 0x100;

// Parameters in map order: primary master, preambles, retries, highest scan address.
inline constexpr std::array<long, 4> kParameters = {1001, 1002, 1003, 1015};

// The inputs are locked while the DTM is (going) online or the page is locked.
bool Locked(long dtmState, bool lockedFlag);

// States of the four entries in map order.
bool HasChangesToApply(long dtmState, bool lockedFlag, const std::array<long, 4>& entryStates);

enum class Store { Device, Dtm };
// attribute1: the DTM's attribute 1 of the parameter (non-zero: a device parameter).
Store StoreTarget(long attribute1, long pageMode, long secondFlags);

struct Marks {
    bool invalid = false;
    bool changed = false;
};
// The marks of a parameter's field for its state (the check box has no invalid mark).
Marks MarksFor(long parameterId, long state);

enum class OnClose { Stay, ApplyThenClose, Close };
// The answer to "Apply changes?" (Yes 6, No 7, Cancel 2).
OnClose AnswerToQuestion(long answer);

}  // namespace page::channelconfig
