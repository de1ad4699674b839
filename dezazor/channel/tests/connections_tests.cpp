// The connections part on its own, driven as the worker drives it: the abort
// handle the DTM hands over, removal and the callbacks' release.
#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

#include "../../contract/DtmChannelContract.h"
#include "ChannelConnections.h"
#include "channel_test_host.h"

using namespace channeltest;

namespace {

// Drives ChannelConnections directly on the test's own thread, with an owner that journals each
// notification and targets that record answers and releases. A test lists connections through
// Open, calls the abort, removal or release under test, then reads the journal and the targets.
// AbortAll asks the owner for removals, and this owner only stores the requests, so a connection
// stays listed until the test calls RemoveOnWorker itself.
class JournalConnectionsOwner : public ConnectionsOwner {
public:
    std::vector<std::wstring> removals, leaving;
    int aborted = 0;
    void PostConnectionRemoval(const std::wstring& reference) override { removals.push_back(reference); }
    void ConnectionLeaving(const HartConnection& connection) override { leaving.push_back(connection.reference); }
    void ConnectionsAborted() override { ++aborted; }
};

// An event and the handle to hand over for it.
struct AbortHandle {
    win::Event done{true, false};
    win::UniqueHandle copy;
    // Duplicates the event first, so the VARIANT carries the copy's handle while Set still watches
    // the original.
    VARIANT Value() {
        EXPECT_EQ(contract::AbortAllEvent::Duplicate(done.get(), copy), S_OK);
        return contract::AbortAllEvent::Value(copy);
    }
    // Called only after AbortAll has returned S_OK, when the handle in the VARIANT has passed to
    // the connections.
    void HandedOver() { contract::AbortAllEvent::HandedOver(copy); }
    // The zero timeout makes this a poll: it reports the event's state and never blocks.
    bool Set() { return WaitForSingleObject(done.get(), 0) == WAIT_OBJECT_0; }
};

class ConnectionsTest : public ::testing::Test {
protected:
    // Reference and target are filled in before listing, because removal goes by the reference and
    // an abort answers through the target. The checks are EXPECT since ASSERT cannot be used in a
    // function that returns a value.
    ConnectionPtr Open(const std::shared_ptr<TestTarget>& target) {
        auto c = std::make_shared<HartConnection>();
        EXPECT_EQ(c->NewCommunicationReference(), S_OK);
        c->target = target;
        EXPECT_TRUE(connections.list().Add(c));
        return c;
    }
    // Declared before connections, which takes it by reference, so it is constructed first and
    // destroyed last.
    JournalConnectionsOwner owner;
    ChannelConnections connections{owner};
};

// With nothing listed no later removal could set the event, so AbortAll has to set it itself; the
// owner is still told once.
TEST_F(ConnectionsTest, AbortWithoutConnectionsIsOverAtOnce) {
    AbortHandle h;
    ASSERT_EQ(connections.AbortAll(h.Value()), S_OK);
    h.HandedOver();
    EXPECT_TRUE(h.Set());
    EXPECT_EQ(owner.aborted, 1);
    EXPECT_TRUE(owner.removals.empty());
}

// A connection is listed so that an abort begun despite the VT_I4 value would show as an answer at
// its target.
TEST_F(ConnectionsTest, AnotherValueIsRefusedAndTheHandleStaysWithTheCaller) {
    auto target = std::make_shared<TestTarget>();
    Open(target);
    VARIANT text;
    text.vt = VT_I4;
    text.lVal = 5;
    EXPECT_EQ(connections.AbortAll(text), E_INVALIDARG);
    EXPECT_EQ(owner.aborted, 0);
    EXPECT_TRUE(target->Answers().empty());
}

// Two connections tell any removal from the last one: the count goes from 2 to 1 with the event
// unset, and the second removal sets it.
TEST_F(ConnectionsTest, TheHandleIsSetOnceTheLastConnectionIsRemoved) {
    auto a = std::make_shared<TestTarget>(), b = std::make_shared<TestTarget>();
    const ConnectionPtr ca = Open(a), cb = Open(b);
    AbortHandle h;
    ASSERT_EQ(connections.AbortAll(h.Value()), S_OK);
    h.HandedOver();
    EXPECT_EQ(ca->state.load(), kConnectionAborted);
    EXPECT_EQ(cb->state.load(), kConnectionAborted);
    ASSERT_EQ(a->Answers().size(), 1u);
    EXPECT_EQ(a->Answers()[0].method, L"OnAbort");
    EXPECT_EQ(a->Answers()[0].invokeId, ca->reference);
    EXPECT_EQ(owner.removals, (std::vector<std::wstring>{ca->reference, cb->reference}));
    EXPECT_EQ(owner.aborted, 1);
    EXPECT_FALSE(h.Set()) << "connections are left";

    connections.RemoveOnWorker(ca->reference);
    EXPECT_FALSE(h.Set());
    EXPECT_EQ(a->released, 1);
    EXPECT_EQ(connections.Count(), 1u);
    connections.RemoveOnWorker(cb->reference);
    EXPECT_TRUE(h.Set());
    EXPECT_EQ(b->released, 1);
    EXPECT_EQ(owner.leaving, (std::vector<std::wstring>{ca->reference, cb->reference}));
}

// The connection is never removed, so only the second AbortAll can end the first wait, and only
// EndOnWorker the second.
TEST_F(ConnectionsTest, ALaterAbortEndsTheWaitingOne) {
    Open(std::make_shared<TestTarget>());
    AbortHandle first, second;
    ASSERT_EQ(connections.AbortAll(first.Value()), S_OK);
    first.HandedOver();
    EXPECT_FALSE(first.Set());
    ASSERT_EQ(connections.AbortAll(second.Value()), S_OK);
    second.HandedOver();
    EXPECT_TRUE(first.Set());
    EXPECT_FALSE(second.Set());
    // The worker's end: the waiting abort is over, every callback goes.
    connections.EndOnWorker();
    EXPECT_TRUE(second.Set());
}

TEST_F(ConnectionsTest, ACallbackGoesOnlyUnlistedAndWithNoRequestWaiting) {
    auto target = std::make_shared<TestTarget>();
    const ConnectionPtr c = Open(target);
    connections.ReleaseUnlisted(c);
    EXPECT_EQ(target->released, 0) << "still listed";
    c->queued = 1;
    // AbortOne takes the connection off the list and reports it leaving, but the queued request
    // still holds back the callback's release.
    EXPECT_EQ(connections.AbortOne(*c), S_OK);
    EXPECT_EQ(owner.leaving, (std::vector<std::wstring>{c->reference}));
    connections.ReleaseUnlisted(c);
    EXPECT_EQ(target->released, 0) << "a request waits";
    c->queued = 0;
    connections.ReleaseUnlisted(c);
    EXPECT_EQ(target->released, 1);
    EXPECT_EQ(connections.AbortOne(*c), E_FAIL) << "not listed";
    connections.ReleaseUnlisted(nullptr);
}

TEST_F(ConnectionsTest, FindsAConnectedDevice) {
    const ConnectionPtr c = Open(std::make_shared<TestTarget>());
    c->manufacturerId = 0x26;
    c->deviceType = 0x10;
    // Only the last byte is set; the match with {0, 0, 7} relies on the other two starting at
    // zero.
    c->deviceId[2] = 7;
    const uint8_t same[3] = {0, 0, 7}, other[3] = {0, 0, 8};
    EXPECT_TRUE(connections.IsDeviceConnected(0x26, 0x10, same));
    EXPECT_FALSE(connections.IsDeviceConnected(0x26, 0x10, other));
    // The same device id under another device type is a different device.
    EXPECT_FALSE(connections.IsDeviceConnected(0x26, 0x11, same));
}

}  // namespace
