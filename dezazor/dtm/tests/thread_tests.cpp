/*
 * Runs the DTM's worker thread against a sink that records what it is given, and checks order,
 * apartment, interface lifetime and shutdown. A test queues messages, waits on an event carried by
 * one of them and then reads the record. Test threads are single-threaded apartments and must pump
 * while they wait, since calls through a proxy to their objects arrive as window messages.
 * CountedObject's reference count shows whether marshalled interfaces were given back: the test
 * holds one reference, so the count must end at 1.
 */
#include <gtest/gtest.h>

#include <memory>
#include <mutex>
#include <vector>

#include "DtmThread.h"
#include "MessagePump.h"
#include "test_object.h"

using namespace dtm;

namespace {

TEST(DtmThreadMessages, HandlingOfEveryId) {
    std::vector<MessageHandling> expected(35, MessageHandling::Queue);
    // Valid ids run from 1 to 33; the entries on both sides stand for the first values outside.
    expected[0] = expected[34] = MessageHandling::OutOfRange;
    expected[23] = MessageHandling::Ignored;
    for (ULONG id : {5, 6, 7, 8, 9, 27}) expected[id] = MessageHandling::Immediate;
    for (ULONG id : {3, 4, 10, 11}) expected[id] = MessageHandling::CheckAndQueue;
    for (ULONG id = 0; id <= 34; ++id) EXPECT_EQ(ClassifyThreadMessage(id), expected[id]) << id;
    EXPECT_EQ(ClassifyThreadMessage(kEndThreadMessage), MessageHandling::OutOfRange);
}

// Records what the DTM thread dispatches; optionally holds a message until released.
class RecordingSink : public ThreadMessageSink {
public:
    ~RecordingSink() override {
        // Signalled from the destructor, so a test can wait for the moment the last owner lets go
        // of the sink.
        if (gone) gone->set();
    }
    // Runs on the DTM thread. Two ids have a special role here: 1 unmarshals the interface it
    // carries, and 2 blocks until hold is set. The record is written before any event is
    // signalled, so whoever waits on done finds the message in it.
    void DispatchThreadMessage(ThreadMessage& m) override {
        APTTYPE type;
        APTTYPEQUALIFIER qualifier;
        bool mta = SUCCEEDED(CoGetApartmentType(&type, &qualifier)) && type == APTTYPE_MTA;
        if (m.id == 1 && !m.object.empty()) {
            IUnknown* p = nullptr;
            if (SUCCEEDED(m.object.Take(IID_IUnknown, reinterpret_cast<void**>(&p)))) {
                // A query through the proxy runs in the object's apartment.
                IUnknown* q = nullptr;
                if (SUCCEEDED(p->QueryInterface(IID_IUnknown, reinterpret_cast<void**>(&q)))) q->Release();
                // Keeps the reference from Take on purpose, for the test that leaves it to COM to
                // clean up.
                if (keepProxy) held = p;
                else p->Release();
            }
        }
        // The wait is bounded to ten seconds, so a test that fails before setting hold does not
        // leave the thread blocked for good.
        if (m.id == 2 && hold.valid()) WaitForSingleObject(hold.get(), 10000);
        {
            std::lock_guard<std::mutex> l(mutex);
            ids.push_back(m.id);
            threads.push_back(GetCurrentThreadId());
            inMta.push_back(mta);
        }
        dispatched.set();
        if (m.done) m.done->set();
    }
    void ThreadEnding() override {
        if (held && !keepProxy) held->Release();
        ended.set();
    }
    std::vector<ULONG> Ids() {
        std::lock_guard<std::mutex> l(mutex);
        return ids;
    }

    std::mutex mutex;
    std::vector<ULONG> ids;
    std::vector<DWORD> threads;
    std::vector<bool> inMta;
    win::Event dispatched{false, false};
    win::Event ended{true, false};
    win::Event hold{true, false};
    bool keepProxy = false;
    IUnknown* held = nullptr;
    std::shared_ptr<win::Event> gone;  // set when the sink is destroyed
};

TEST(DtmThread, DispatchesQueuedMessagesInOrderOnItsOwnMtaThread) {
    ComApartment com;
    auto sink = std::make_shared<RecordingSink>();
    sink->hold.set();
    DtmThread thread(sink);
    ASSERT_TRUE(thread.Start(5000));
    // A second Start on a running thread reports success.
    EXPECT_TRUE(thread.Start(5000));  // already running
    for (ULONG id : {12, 14, 16, 17}) ASSERT_EQ(thread.Queue(ThreadMessage(id, com::Variant())), S_OK);
    auto done = std::make_shared<win::Event>(true, false);
    ThreadMessage last(22, com::Variant(L"text"));
    // Only the last message carries an event. As messages are served in order, it also stands for
    // the four before it.
    last.done = done;
    ASSERT_EQ(thread.Queue(std::move(last)), S_OK);
    ASSERT_TRUE(WaitPumpingMessagesTimeout(done->get(), 5000));
    EXPECT_EQ(sink->Ids(), (std::vector<ULONG>{12, 14, 16, 17, 22}));
    // These vectors are read without the lock. No message is left that could still add to them.
    for (size_t i = 0; i < sink->threads.size(); ++i) {
        EXPECT_EQ(sink->threads[i], thread.ThreadId());
        EXPECT_NE(sink->threads[i], GetCurrentThreadId());
        EXPECT_TRUE(sink->inMta[i]);
    }
    EXPECT_TRUE(thread.Stop(5000));
    // A wait of 0 only looks at the event: ThreadEnding must have run by the time Stop returns.
    EXPECT_TRUE(sink->ended.wait(0));
    EXPECT_FALSE(thread.Running());
    EXPECT_TRUE(thread.Stop(5000));  // a second stop does nothing
}

TEST(DtmThread, InterfaceCrossesAsMarshalledStreamAndIsServedWhileTheOwnerPumps) {
    ComApartment com;
    CountedObject object;
    object.AddRef();
    auto sink = std::make_shared<RecordingSink>();
    DtmThread thread(sink);
    ASSERT_TRUE(thread.Start(5000));
    ThreadMessage m(1, com::Variant());
    // Marshalled on this thread, where the object lives; the DTM thread unmarshals it and gets a
    // proxy.
    ASSERT_EQ(MarshalledInterface::Make(IID_IUnknown, &object, m.object), S_OK);
    auto done = std::make_shared<win::Event>(true, false);
    m.done = done;
    ASSERT_EQ(thread.Queue(std::move(m)), S_OK);
    // A plain wait would block both sides: the sink's query needs this thread to answer it before
    // done can be set.
    ASSERT_TRUE(WaitPumpingMessagesTimeout(done->get(), 5000));
    // The query through the proxy ran here, on the object's own thread.
    EXPECT_EQ(object.lastQueryThread.load(), GetCurrentThreadId());
    EXPECT_TRUE(thread.Stop(5000));
    EXPECT_EQ(object.refs(), 1u);
}

TEST(DtmThread, MessagesLeftAtTheEndAreDroppedAndTheirInterfacesReleased) {
    ComApartment com;
    CountedObject object;
    object.AddRef();
    auto sink = std::make_shared<RecordingSink>();
    DtmThread thread(sink);
    ASSERT_TRUE(thread.Start(5000));
    // Message 2 blocks the thread until the end message and a message 1 with
    // an interface are queued behind it.
    ASSERT_EQ(thread.Queue(ThreadMessage(2, com::Variant())), S_OK);
    ThreadMessage end(kEndThreadMessage, com::Variant());
    ASSERT_EQ(thread.Queue(std::move(end)), S_OK);
    ThreadMessage late(1, com::Variant());
    ASSERT_EQ(MarshalledInterface::Make(IID_IUnknown, &object, late.object), S_OK);
    // At this point the queue order is 2, end, 1, and the thread is still held in message 2.
    EXPECT_GT(object.refs(), 1u);  // the marshalled data holds the object
    ASSERT_EQ(thread.Queue(std::move(late)), S_OK);
    sink->hold.set();
    ASSERT_TRUE(WaitPumpingMessagesTimeout(sink->ended.get(), 5000));
    // The message behind the end message was never dispatched, so its interface can only have been
    // released by dropping it.
    EXPECT_EQ(sink->Ids(), (std::vector<ULONG>{2}));
    EXPECT_TRUE(thread.Stop(5000));
    EXPECT_EQ(object.refs(), 1u);
}

TEST(DtmThread, DiscardedMarshalledInterfaceReleasesTheObject) {
    ComApartment com;
    CountedObject object;
    object.AddRef();
    {
        MarshalledInterface m;
        ASSERT_EQ(MarshalledInterface::Make(IID_IUnknown, &object, m), S_OK);
        EXPECT_GT(object.refs(), 1u);
    }
    // The block above ended without a Take, so destroying the wrapper had to release the
    // marshalled data.
    EXPECT_EQ(object.refs(), 1u);
    MarshalledInterface empty;
    // A null interface is no error when it is wrapped; it gives an empty wrapper, and only Take on
    // it fails.
    EXPECT_EQ(MarshalledInterface::Make(IID_IUnknown, nullptr, empty), S_OK);
    EXPECT_TRUE(empty.empty());
    IUnknown* p = nullptr;
    EXPECT_EQ(empty.Take(IID_IUnknown, reinterpret_cast<void**>(&p)), E_POINTER);
}

TEST(DtmThread, UninitialisesComSoThatForgottenProxiesGo) {
    ComApartment com;
    CountedObject object;
    object.AddRef();
    auto sink = std::make_shared<RecordingSink>();
    sink->keepProxy = true;  // the sink never releases what it unmarshalled
    DtmThread thread(sink);
    ASSERT_TRUE(thread.Start(5000));
    ThreadMessage m(1, com::Variant());
    ASSERT_EQ(MarshalledInterface::Make(IID_IUnknown, &object, m.object), S_OK);
    auto done = std::make_shared<win::Event>(true, false);
    m.done = done;
    ASSERT_EQ(thread.Queue(std::move(m)), S_OK);
    ASSERT_TRUE(WaitPumpingMessagesTimeout(done->get(), 5000));
    // The sink still holds its proxy, so the object is referenced beyond the test's own reference.
    EXPECT_GT(object.refs(), 1u);
    EXPECT_TRUE(thread.Stop(5000));
    // CoUninitialize on the DTM thread dropped the proxy's references.
    EXPECT_EQ(object.refs(), 1u);
}

TEST(DtmThread, StopThatTimesOutLeavesTheThreadItsSink) {
    ComApartment com;
    auto sink = std::make_shared<RecordingSink>();
    std::weak_ptr<RecordingSink> watch = sink;
    auto gone = std::make_shared<win::Event>(true, false);
    sink->gone = gone;
    {
        DtmThread thread(sink);
        ASSERT_TRUE(thread.Start(5000));
        ASSERT_EQ(thread.Queue(ThreadMessage(2, com::Variant())), S_OK);
        // Gives up the test's own reference, so that the sink lives on only if the thread side
        // holds it.
        sink.reset();
        // Message 2 blocks the thread, so 100 ms are not enough. Running is false afterwards all
        // the same, although the thread has not ended yet.
        EXPECT_FALSE(thread.Stop(100));
        EXPECT_FALSE(thread.Running());
        // The thread still runs and holds the sink.
        auto alive = watch.lock();
        ASSERT_TRUE(alive);
        alive->hold.set();
        ASSERT_TRUE(WaitPumpingMessagesTimeout(alive->ended.get(), 5000));
    }
    // Once it ended, the sink went with it.
    EXPECT_TRUE(WaitPumpingMessagesTimeout(gone->get(), 5000));
    EXPECT_TRUE(watch.expired());
}

TEST(DtmThread, RestartsAfterStop) {
    ComApartment com;
    auto sink = std::make_shared<RecordingSink>();
    DtmThread thread(sink);
    // The same thread object and sink serve all three rounds, so the sink ends up with one message
    // from each.
    for (int round = 0; round < 3; ++round) {
        ASSERT_TRUE(thread.Start(5000));
        auto done = std::make_shared<win::Event>(true, false);
        ThreadMessage m(16, com::Variant());
        m.done = done;
        ASSERT_EQ(thread.Queue(std::move(m)), S_OK);
        ASSERT_TRUE(WaitPumpingMessagesTimeout(done->get(), 5000));
        ASSERT_TRUE(thread.Stop(5000));
    }
    EXPECT_EQ(sink->Ids().size(), 3u);
}

TEST(DtmThread, WaiterThatGaveUpLeavesNoClosedHandleBehind) {
    ComApartment com;
    auto sink = std::make_shared<RecordingSink>();
    DtmThread thread(sink);
    ASSERT_TRUE(thread.Start(5000));
    ASSERT_EQ(thread.Queue(ThreadMessage(2, com::Variant())), S_OK);  // held
    {
        auto done = std::make_shared<win::Event>(true, false);
        ThreadMessage m(10, com::Variant());
        m.done = done;
        ASSERT_EQ(thread.Queue(std::move(m)), S_OK);
        // Message 10 stands behind the held message 2 and cannot be served within 50 ms. The block
        // then drops the test's reference to the event, while the queued message keeps its own, so
        // the handle is still open when the sink sets it.
        EXPECT_FALSE(WaitPumpingMessagesTimeout(done->get(), 50));  // the waiter gives up
    }
    sink->hold.set();
    ASSERT_TRUE(thread.Stop(5000));
    // Message 10 was queued before Stop was called and is still dispatched, even though nobody
    // waits for it any more.
    EXPECT_EQ(sink->Ids(), (std::vector<ULONG>{2, 10}));
}

}  // namespace
