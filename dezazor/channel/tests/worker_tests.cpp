// The channel's worker part: the thread each channel event runs on, and the
// worker's life with an owner that journals what it is asked.
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "../../contract/DtmChannelContract.h"
#include "ChannelWorker.h"

namespace {

namespace e = contract::channel_event;

// An event id with the thread ChannelEventThread should choose for it.
struct EventCase {
    ULONG id;
    EventThread thread;
};

// The table covers named events and two bare ids, 4711 and 0, which fall to the caller's thread.
TEST(ChannelWorker, EachEventRunsOnItsThread) {
    const EventCase cases[] = {
        {e::kStartScan, EventThread::kWorkerOnly},       {e::kModemLost, EventThread::kWorkerIfRunning},
        {e::kChannelScan, EventThread::kWorkerOnly},     {e::kBurstFrame, EventThread::kWorkerIfRunning},
        {e::kLanguage, EventThread::kCaller},            {e::kStarted, EventThread::kCaller},
        {e::kOwnerDtm, EventThread::kCaller},            {e::kUserLevel, EventThread::kCaller},
        {e::kAbortAll, EventThread::kWorkerIfRunning},   {e::kRemoveConnection, EventThread::kWorkerIfRunning},
        {e::kChildren, EventThread::kWorkerOnly},        {e::kPrivateDialogs, EventThread::kCaller},
        {e::kFdt121Frame, EventThread::kCaller},         {4711, EventThread::kCaller},
        {0, EventThread::kCaller},
    };
    // The id goes into the message because every row fails on this same line.
    for (const EventCase& c : cases) EXPECT_EQ(ChannelEventThread(c.id), c.thread) << "event " << c.id;
}

}  // namespace

namespace {

// An owner that journals each call with the thread it came on.
class JournalOwner : public ChannelWorkerOwner {
public:
    bool initialiseOk = true;
    // Called on the worker's thread from QuitOnWorker, after "Quit" is noted and the lock is free
    // again. It may therefore post to the worker, which is how a test gets work in while the
    // worker ends.
    std::function<void()> onQuit;
    struct Entry {
        std::string what;
        DWORD thread;
    };
    // The comma operator notes the call first and then yields the value to return.
    HRESULT PrepareWorker() override { return Note("Prepare"), S_OK; }
    bool InitialiseOnWorker() override { return Note("Initialise"), initialiseOk; }
    void ReleaseOnWorker() override { Note("Release"); }
    void RunRequest(RequestKind kind, std::unique_ptr<RequestInfo> record) override {
        // The kind is written as a number, so a kTransaction request with the id r1 reads "Request
        // 3 r1".
        Note("Request " + std::to_string(kind) + " " + Narrow(record->invokeId));
    }
    void RunEvent(ULONG id, const VARIANT& value) override {
        // A value that is not a VT_I4 is journalled as -1, since reading lVal would then be
        // meaningless.
        Note("Event " + std::to_string(id) + " " + std::to_string(value.vt == VT_I4 ? value.lVal : -1));
    }
    // Ticks are counted, not journalled: they come at any time.
    void Tick() override { ++ticks; }
    std::atomic<int> ticks{0};
    void QuitOnWorker() override {
        Note("Quit");
        if (onQuit) onQuit();
    }
    void DropRequest(std::unique_ptr<RequestInfo> record) override { Note("DropRequest " + Narrow(record->invokeId)); }
    void DropEvent(ULONG id, const VARIANT&) override { Note("DropEvent " + std::to_string(id)); }
    void EndOnWorker() override { Note("End"); }
    void CancelWaits() override { Note("Cancel"); }
    void WorkerEnded(bool stopped) override { Note(stopped ? "Ended stopped" : "Ended"); }

    // Returns a copy made under the lock, so a test can go through it while the worker may still
    // be adding entries.
    std::vector<Entry> Journal() {
        std::lock_guard<std::mutex> hold(lock_);
        return journal_;
    }
    std::vector<std::string> What() {
        std::vector<std::string> all;
        for (const Entry& e : Journal()) all.push_back(e.what);
        return all;
    }

private:
    // Cuts each character down to a char, which is enough for plain ASCII ids such as "r1".
    static std::string Narrow(const std::wstring& text) { return std::string(text.begin(), text.end()); }
    // Called from the worker's thread and the test's, hence the lock. The thread id has to be read
    // here, on the thread that made the call.
    void Note(std::string what) {
        std::lock_guard<std::mutex> hold(lock_);
        journal_.push_back(Entry{std::move(what), GetCurrentThreadId()});
    }
    std::mutex lock_;
    std::vector<Entry> journal_;
};

// Reports separately whether it ran and whether it was destroyed, which tells dropped work from
// leaked work. Both pointers must be set before the item can go away, as the destructor writes
// through one of them.
struct Flag : ChannelWorker::WorkItem {
    bool* ran;
    bool* destroyed;
    void Run() override { *ran = true; }
    ~Flag() override { *destroyed = true; }
};

TEST(ChannelWorker, RunsWhatIsPostedOnItsThreadInOrderAndStopsWithTheRelease) {
    JournalOwner owner;
    ChannelWorker worker(owner);
    ASSERT_EQ(worker.Start(), S_OK);
    EXPECT_TRUE(worker.Running());
    EXPECT_FALSE(worker.OnWorkerThread());
    EXPECT_EQ(worker.Start(), S_OK) << "running already";
    auto request = std::make_unique<RequestInfo>();
    request->invokeId = L"r1";
    ASSERT_TRUE(worker.PostRequest(kTransaction, request.get()));
    // Released only after the post succeeded. The worker may have deleted the record by now, which
    // does no harm, as release only forgets the pointer.
    request.release();
    VARIANT value;
    value.vt = VT_I4;
    value.lVal = 7;
    ASSERT_EQ(worker.PostEvent(9984, &value), S_OK);
    EXPECT_EQ(value.vt, VT_EMPTY) << "taken over";
    // Stop lets what is already queued run first: the request and the event stand before "Release"
    // in the journal. It returns once the worker has ended, so the journal is complete from here
    // on.
    ASSERT_EQ(worker.Stop(), S_OK);
    EXPECT_FALSE(worker.Running());
    // A single "Prepare" although Start was called twice: the second call found the worker running
    // and did nothing.
    const std::vector<std::string> expected = {"Prepare", "Initialise", "Request 3 r1", "Event 9984 7", "Release",
                                               "Quit",    "End",        "Ended stopped"};
    EXPECT_EQ(owner.What(), expected);
    const auto journal = owner.Journal();
    const DWORD caller = GetCurrentThreadId();
    for (const auto& e : journal) {
        // Only the first and last steps belong to the thread that starts and stops the worker;
        // everything between has to come on the worker's own.
        const bool onCaller = e.what == "Prepare" || e.what == "Ended stopped";
        EXPECT_EQ(e.thread == caller, onCaller) << e.what;
    }
    worker.Shutdown();
}

TEST(ChannelWorker, AFailedInitialiseStopsTheWorker) {
    JournalOwner owner;
    owner.initialiseOk = false;
    ChannelWorker worker(owner);
    EXPECT_EQ(worker.Start(), E_FAIL);
    EXPECT_FALSE(worker.Running());
    // There is no "Release", because nothing was initialised, but "Quit" and "End" still come. The
    // whole sequence is over before Start returns its failure.
    const std::vector<std::string> expected = {"Prepare", "Initialise", "Quit", "End", "Ended stopped"};
    EXPECT_EQ(owner.What(), expected);
}

TEST(ChannelWorker, WhatArrivesWhileItEndsIsDroppedNotRun) {
    // As the link's events may while the link closes: posted after the quit.
    JournalOwner owner;
    ChannelWorker worker(owner);
    bool ran = false, destroyed = false;
    owner.onQuit = [&] {
        auto request = std::make_unique<RequestInfo>();
        request->invokeId = L"late";
        // If the post were refused, the unique_ptr would keep the record and free it.
        if (worker.PostRequest(kConnect, request.get())) request.release();
        VARIANT value;
        value.vt = VT_I4;
        value.lVal = 1;
        worker.PostEvent(9989, &value);
        auto flag = std::make_unique<Flag>();
        flag->ran = &ran;
        flag->destroyed = &destroyed;
        // Work items have no drop call on the owner, so only the destroyed flag shows what became
        // of this one.
        worker.PostWork(std::move(flag));
    };
    ASSERT_EQ(worker.Start(), S_OK);
    ASSERT_EQ(worker.Stop(), S_OK);
    EXPECT_FALSE(ran);
    EXPECT_TRUE(destroyed);
    // The late request and event are handed back between "Quit" and "End", in the order they were
    // posted.
    const std::vector<std::string> expected = {"Prepare",        "Initialise", "Release", "Quit", "DropRequest late",
                                               "DropEvent 9989", "End",        "Ended stopped"};
    EXPECT_EQ(owner.What(), expected);
}

TEST(ChannelWorker, NothingIsTakenWithoutAWorker) {
    JournalOwner owner;
    ChannelWorker worker(owner);
    VARIANT value;
    // A string, so that the value owns memory: PostEvent has to clear it even when it refuses the
    // event, or the string would leak.
    value.vt = VT_BSTR;
    value.bstrVal = SysAllocString(L"x");
    EXPECT_EQ(worker.PostEvent(9990, &value), E_UNEXPECTED);
    EXPECT_EQ(value.vt, VT_EMPTY) << "cleared";
    bool ran = false, destroyed = false;
    auto flag = std::make_unique<Flag>();
    flag->ran = &ran;
    flag->destroyed = &destroyed;
    EXPECT_FALSE(worker.PostWork(std::move(flag)));
    // The refused item was moved into the call and is destroyed there without having run.
    EXPECT_TRUE(destroyed);
    // May live on the stack only because a refused record stays with the caller; one that was
    // taken would later be deleted by the worker.
    RequestInfo record;
    EXPECT_FALSE(worker.PostRequest(kAbort, &record));
    // Stopping a worker that was never started succeeds and, as the empty journal shows, calls
    // nothing on the owner.
    EXPECT_EQ(worker.Stop(), S_OK);
    EXPECT_TRUE(owner.What().empty());
}

}  // namespace
