/*
 * Connects the counted data set lock to the frame through a set of callbacks. Locking and
 * unlocking succeed only if the container is there, the call succeeds and its flag is set.
 */
#include "DtmLock.h"

namespace dtm {

namespace {

constexpr wchar_t kUnlockFailed[] = L"UnlockDataSet failed. Please clean up database.";

}  // namespace

DtmLock::DtmLock(DtmFrame& frame, std::function<bool()> dataModified)
    : frame_(frame), dataModified_(std::move(dataModified)), lock_(Calls()) {}

// The callbacks are matched by position and capture this, so a DtmLock must stay where it was
// built: a copy's lock would still call the original.
DataSetLock::Frame DtmLock::Calls() {
    return {
        [this] { return frame_.Present(); },
        [this] {
            VARIANT_BOOL granted = VARIANT_FALSE;
            auto c = frame_.Service<IFdtContainer>();
            return c && SUCCEEDED(c->LockDataSet(frame_.SystemTag(), &granted)) && granted != VARIANT_FALSE;
        },
        [this] {
            VARIANT_BOOL done = VARIANT_FALSE;
            auto c = frame_.Service<IFdtContainer>();
            return c && SUCCEEDED(c->UnlockDataSet(frame_.SystemTag(), &done)) && done != VARIANT_FALSE;
        },
        [this] { return dataModified_(); },
        [this] { return lockedByAnother_; },
        [this] {
            if (frame_.Events()) frame_.Events()->OnErrorMessage(frame_.SystemTag(), com::Bstr(kUnlockFailed));
        },
    };
}

}  // namespace dtm
