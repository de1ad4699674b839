// The counted data-set lock against a recording frame.
#include <gtest/gtest.h>

#include <windows.h>

#include <string>
#include <vector>

#include "DataSetLock.h"

namespace {

// Supplies the lock's six frame callbacks from plain switches. Lock, unlock and message are
// recorded, while the state questions are not. The lambdas capture this, so the frame has to
// outlive the lock and must not be moved.
struct RecordingFrame {
    std::vector<std::string> calls;
    bool grant = true, unlockDone = true, modified = false, other = false, present = true;
    DataSetLock::Frame Make() {
        return {[this] { return present; },
                [this] { return calls.push_back("lock"), grant; },
                [this] { return calls.push_back("unlock"), unlockDone; },
                [this] { return modified; },
                [this] { return other; },
                [this] { calls.push_back("message"); }};
    }
};

TEST(DataSetLock, TwoHoldersOneFrameLockAndOneUnlock) {
    RecordingFrame frame;
    DataSetLock lock(frame.Make());
    EXPECT_EQ(lock.Lock(true), S_OK);
    EXPECT_EQ(lock.Lock(true), S_OK);
    // One holder is left after this release, so the frame sees nothing. The second release brings
    // the count to zero and unlocks, and a third has no holder to give back.
    EXPECT_EQ(lock.Release(), S_OK);
    EXPECT_EQ(frame.calls, (std::vector<std::string>{"lock"}));
    EXPECT_EQ(lock.Release(), S_OK);
    EXPECT_EQ(frame.calls, (std::vector<std::string>{"lock", "unlock"}));
    EXPECT_EQ(lock.Release(), E_UNEXPECTED);
    EXPECT_FALSE(lock.Locked());
}

TEST(DataSetLock, UnsavedChangesKeepTheLockUntilTheSave) {
    RecordingFrame frame;
    DataSetLock lock(frame.Make());
    lock.Lock(true);
    frame.modified = true;
    // The release succeeds, but unsaved changes postpone the frame's unlock. The later Unlock call
    // carries it out.
    EXPECT_EQ(lock.Release(), S_OK);
    EXPECT_TRUE(lock.Locked());
    EXPECT_EQ(frame.calls, (std::vector<std::string>{"lock"}));
    frame.modified = false;  // saved: the change notification unlocks
    EXPECT_EQ(lock.Unlock(), S_OK);
    EXPECT_FALSE(lock.Locked());
    EXPECT_EQ(frame.calls, (std::vector<std::string>{"lock", "unlock"}));
    EXPECT_EQ(lock.Unlock(), S_OK);  // nothing pending
    EXPECT_EQ(frame.calls.size(), 2u);
}

TEST(DataSetLock, RefusalsAndOtherHolders) {
    RecordingFrame frame;
    frame.unlockDone = false;
    DataSetLock lock(frame.Make());
    lock.Lock(true);
    // A frame that refuses to unlock turns the release into E_FAIL and raises the message.
    EXPECT_EQ(lock.Release(), E_FAIL);
    EXPECT_EQ(frame.calls, (std::vector<std::string>{"lock", "unlock", "message"}));

    RecordingFrame refused;
    refused.grant = false;
    DataSetLock notGranted(refused.Make());
    EXPECT_EQ(notGranted.Lock(true), S_OK);  // callers test the lock afterwards
    EXPECT_FALSE(notGranted.Locked());
    // The refused lock still accepts its matching release, without an unlock call to the frame.
    EXPECT_EQ(notGranted.Release(), S_OK);
    EXPECT_EQ(refused.calls, (std::vector<std::string>{"lock"}));

    RecordingFrame busy;
    busy.other = true;
    DataSetLock byOther(busy.Make());
    // When another holder has the data set, the frame is not even asked.
    byOther.Lock(false);
    EXPECT_TRUE(busy.calls.empty());

    RecordingFrame none;
    none.present = false;
    DataSetLock noFrame(none.Make());
    EXPECT_EQ(noFrame.Lock(true), E_POINTER);
    EXPECT_EQ(noFrame.Unlock(), E_POINTER);
}

}  // namespace
