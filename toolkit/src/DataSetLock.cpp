/*
 * Keeps a nested lock count over a frame's single lock, which it reaches through callbacks.
 * Release lowers the count and marks the unlock as pending at the last one; Unlock carries it out
 * once the data is unmodified.
 */
#include "DataSetLock.h"

namespace {
constexpr int32_t kOk = 0;
constexpr int32_t kPointer = static_cast<int32_t>(0x80004003);     // E_POINTER
constexpr int32_t kUnexpected = static_cast<int32_t>(0x8000FFFF);  // E_UNEXPECTED
constexpr int32_t kFail = static_cast<int32_t>(0x80004005);        // E_FAIL
}  // namespace

int32_t DataSetLock::Lock(bool counted) {
    if (!frame_.present || !frame_.present()) return kPointer;
    if (counted) ++count_;
    // A new request cancels an unlock still waiting for modified data.
    unlockPending_ = false;
    if (locked_ || (frame_.lockedByAnother && frame_.lockedByAnother())) return kOk;
    locked_ = frame_.lock();
    return kOk;
}

int32_t DataSetLock::Release() {
    if (count_ == 0) return kUnexpected;
    // Judged before the decrement: a count of 2 gives false, a count of 1 gives true if the lock
    // is held.
    unlockPending_ = count_ == 1 && locked_;
    --count_;
    return Unlock();
}

int32_t DataSetLock::Unlock() {
    if (!frame_.present || !frame_.present()) return kPointer;
    if (!unlockPending_) return kOk;
    // The pending mark stays set here, so a later Unlock can finish the job.
    if (count_ != 0 || (frame_.dataModified && frame_.dataModified())) return kOk;
    locked_ = false;
    unlockPending_ = false;
    if (!frame_.unlock()) {
        if (frame_.reportUnlockFailure) frame_.reportUnlockFailure();
        return kFail;
    }
    return kOk;
}
