// The DTM's counted lock on its data set in the frame: counted holders, the
// frame's grant, and the deferred unlock while changes are unsaved. The frame
// is reached through the calls the DTM passes in.
#pragma once

#include <cstdint>
#include <functional>

class DataSetLock {
public:
    struct Frame {
        // Whether a frame container is held (else E_POINTER).
        std::function<bool()> present;
        // Container slot 8 / 9: lock or unlock; the frame's answer.
        std::function<bool()> lock;
        std::function<bool()> unlock;
        // Unsaved changes keep the lock.
        std::function<bool()> dataModified;
        // The data set is locked by another instance (no request then).
        std::function<bool()> lockedByAnother;
        // The frame refused to unlock: the message output.
        std::function<void()> reportUnlockFailure;
    };

    explicit DataSetLock(Frame frame) : frame_(std::move(frame)) {}

    // HRESULT values.
    int32_t Lock(bool counted);
    int32_t Release();
    int32_t Unlock();

    uint32_t Count() const { return count_; }
    bool Locked() const { return locked_; }

private:
    Frame frame_;
    uint32_t count_ = 0;
    bool locked_ = false;
    bool unlockPending_ = false;
};
