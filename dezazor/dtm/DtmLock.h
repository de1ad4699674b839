// The DTM's lock on its data set in the frame: the counted lock and whether
// another instance holds the data set (the frame's lock events).
#pragma once

#include <windows.h>

#include <functional>

#include "DataSetLock.h"
#include "DtmFrame.h"

namespace dtm {

class DtmLock {
public:
    // dataModified: unsaved changes keep the frame's lock.
    DtmLock(DtmFrame& frame, std::function<bool()> dataModified);

    HRESULT Lock(bool counted) { return static_cast<HRESULT>(lock_.Lock(counted)); }
    HRESULT Release() { return static_cast<HRESULT>(lock_.Release()); }
    HRESULT Unlock() { return static_cast<HRESULT>(lock_.Unlock()); }
    bool Locked() const { return lock_.Locked(); }

    // The frame's lock events of another instance.
    void SetLockedByAnother(bool locked) { lockedByAnother_ = locked; }
    bool LockedByAnother() const { return lockedByAnother_; }

private:
    DataSetLock::Frame Calls();

    DtmFrame& frame_;
    std::function<bool()> dataModified_;
    bool lockedByAnother_ = false;
    DataSetLock lock_;
};

}  // namespace dtm
