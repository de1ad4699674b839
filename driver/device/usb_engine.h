// The threads that carry the control transfers of every open USB modem.
//
// Each modem is a client with three kinds of work: a request a caller
// waits for, a poll that has come due, and its end. A modem's work runs on
// one thread at a time, one piece after the other; the pieces of different
// modems run one after the other on one thread for as long as each piece is
// quick. One idle thread keeps the clock: it sleeps on a condition variable
// until the next poll is due (no kernel object, so a quiet tick costs one
// wake-up for all modems due on it) and takes that work. When it takes work
// while other modems are open, another thread stands by in its place. Work
// that waits behind a piece running longer than kStallMs, or that has
// waited kStallMs itself (more work than one thread carries in time), is
// taken by the standing-by thread once it has stood by that long, and a new
// one stands by: a slow or stuck modem holds one thread and the others go
// on. Up to four threads run work that has not stalled; a thread held by
// stalled work does not count, so that however many modems are stuck, each
// costs only its own thread. Idle threads beyond two leave after 30 s
// without work; all leave when the last modem has ended, and each is joined
// by the engine.
#pragma once

#include <windows.h>

#include <cstdint>
#include <list>
#include <memory>

#include "../../platform/win/handles.h"
#include "../../platform/win/thread.h"

enum class UsbJob { Request, Poll, End };

class UsbEngineClient {
public:
    virtual ~UsbEngineClient() = default;
    // Runs one piece of work on an engine thread. For Request and Poll it
    // returns when the next poll is due (engine clock); nothing it throws
    // reaches the engine. After End the engine forgets the client.
    virtual uint64_t RunUsbJob(UsbJob job) = 0;
};

class UsbEngine {
public:
    // A piece of work running this long counts as stalled: the work of
    // other modems goes on on another thread. A control transfer of a
    // healthy modem takes a few milliseconds.
    static constexpr uint64_t kStallMs = 20;
    static constexpr int kIdleThreadsKept = 2;
    // The most threads besides those held by stalled work.
    static constexpr int kMaxThreads = 4;
    // How long a thread beyond those stays idle before it leaves.
    static constexpr uint64_t kSpareLeavesMs = 30000;
    static constexpr SIZE_T kStackBytes = 256 * 1024;
    // When work that threw is tried again.
    static constexpr uint64_t kRetryMs = 1000;
    // How long Reap waits for an idle thread to leave.
    static constexpr DWORD kLeaveTimeoutMs = 5000;

    static UsbEngine& Instance();
    // A 1 ms monotonic clock (the tick count moves in steps of a scheduler
    // tick).
    static uint64_t NowMs();

    UsbEngine() {
        InitializeConditionVariable(&changed_);
        InitializeConditionVariable(&ended_);
    }
    ~UsbEngine();
    UsbEngine(const UsbEngine&) = delete;
    UsbEngine& operator=(const UsbEngine&) = delete;

    // Takes the client on, its first poll due at firstPoll; false when no
    // thread could be started.
    bool Add(UsbEngineClient* c, uint64_t firstPoll);
    // A request of the client waits.
    void Signal(UsbEngineClient* c);
    // The client's end is due: it runs after the work under way.
    void Stop(UsbEngineClient* c);
    // Waits up to timeoutMs for the client's end to have run; true once the
    // engine has forgotten it.
    bool WaitEnded(UsbEngineClient* c, DWORD timeoutMs);
    // Cancels the synchronous I/O of the thread that runs the client's work.
    void CancelRunning(UsbEngineClient* c);
    // Forgets the client at once, without its end. Work of it under way is
    // waited for up to waitMs and is never looked at again; true when none
    // runs any more.
    bool Drop(UsbEngineClient* c, DWORD waitMs);
    // Joins the threads that have left, all of them when no client is left.
    void Reap();
    bool isEngineThread() const;
    int threadCount();

private:
    struct Slot {
        UsbEngineClient* client = nullptr;
        uint64_t due = 0;
        uint64_t signalled = 0;  // when the request or the stop came
        bool request = false;
        bool stop = false;
        bool running = false;
        bool dropped = false;
    };
    struct Worker {
        win::Thread thread;
        DWORD id = 0;  // set under lock_ when started
        bool busy = false;
        bool left = false;
        uint64_t since = 0;      // busy since
        uint64_t idleSince = 0;
        Slot* slot = nullptr;
    };

    void Run(Worker* w);
    // Under lock_.
    Slot* Find(UsbEngineClient* c);
    // Work that may start now; only work waiting kStallMs when overdueOnly.
    Slot* Ready(uint64_t now, bool overdueOnly, UsbJob& job);
    bool OthersQuick(const Worker* w, uint64_t now) const;
    bool AllStalled(uint64_t now) const;
    uint64_t KeeperUntil(const Worker* w, uint64_t now) const;
    void Erase(Slot* s);
    int Threads() const;  // those that have not left
    int StalledThreads(uint64_t now) const;
    bool StartWorker();
    void WakeOne();
    // Under ownerLock_: joins the threads that have left.
    void JoinLeft(DWORD timeoutMs);

    win::CriticalSection ownerLock_;  // adding clients and joining threads
    win::CriticalSection lock_;       // everything below
    CONDITION_VARIABLE changed_;  // work, for the threads
    CONDITION_VARIABLE ended_;    // a client forgotten, for its owner
    std::list<Slot> slots_;
    std::list<Worker> workers_;
    int live_ = 0;                // clients not dropped
    Worker* keeper_ = nullptr;    // the idle thread that keeps the clock
    uint64_t keeperUntil_ = 0;    // when it wakes
    int idle_ = 0;
    std::size_t next_ = 0;  // where the search for work starts, in turn
};
