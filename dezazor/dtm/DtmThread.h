// The DTM thread: a multithreaded-apartment thread that takes numbered
// messages from a queue in order and hands them to its sink, and the pieces
// that messages carry across threads.
#pragma once

#include <windows.h>
#include <objbase.h>

#include <deque>
#include <memory>

#include "../../platform/com/Variant.h"
#include "../contract/DtmChannelContract.h"
#include "../../platform/win/handles.h"

namespace dtm {

// The message that ends the DTM thread; it is never dispatched.
inline constexpr ULONG kEndThreadMessage = 0xFFFF0000;
inline constexpr ULONG kFirstThreadMessage = contract::thread_message::kFirst;
inline constexpr ULONG kLastThreadMessage = contract::thread_message::kLast;
// How long the owner waits for the DTM thread to end.
inline constexpr DWORD kThreadStopWaitMs = 60000;

// How OnThreadMessage treats an id on the caller's thread.
enum class MessageHandling {
    OutOfRange,     // S_FALSE, nothing queued
    Ignored,        // 23: S_FALSE, nothing queued
    Immediate,      // handled on the caller's thread only (5 to 9, 27)
    CheckAndQueue,  // tested and partly handled on the caller's thread, then queued (3, 4, 10, 11)
    Queue,          // queued as it is
};
MessageHandling ClassifyThreadMessage(ULONG id);

// An interface marshalled for another thread of this process. Data that is
// dropped unread is released (CoReleaseMarshalData), so that it does not keep
// its object alive.
class MarshalledInterface {
public:
    MarshalledInterface() = default;
    MarshalledInterface(const MarshalledInterface&) = delete;
    MarshalledInterface& operator=(const MarshalledInterface&) = delete;
    MarshalledInterface(MarshalledInterface&& o) noexcept : stream_(o.stream_) { o.stream_ = nullptr; }
    MarshalledInterface& operator=(MarshalledInterface&& o) noexcept;
    ~MarshalledInterface() { Discard(); }

    // Marshals the object's interface; a null object gives an empty holder.
    static HRESULT Make(REFIID iid, IUnknown* object, MarshalledInterface& out);
    bool empty() const { return stream_ == nullptr; }
    // Unmarshals on the calling thread; the data is used up either way.
    // E_POINTER when empty.
    HRESULT Take(REFIID iid, void** out);
    // Releases the data unread.
    void Discard() noexcept;

private:
    IStream* stream_ = nullptr;
};

// One message of the DTM thread.
struct ThreadMessage {
    ThreadMessage() = default;
    ThreadMessage(ULONG messageId, com::Variant messageValue) : id(messageId), value(std::move(messageValue)) {}
    ThreadMessage(ThreadMessage&&) = default;
    ThreadMessage& operator=(ThreadMessage&&) = default;

    ULONG id = 0;
    com::Variant value;
    // The interface that messages 1 and 2 carry.
    MarshalledInterface object;
    // The DTM, for the message's run on the DTM thread only.
    MarshalledInterface dtm;
    // Set by the handler once the message has run (message 10); shared, so
    // that a waiter that gave up never leaves a closed handle behind.
    std::shared_ptr<win::Event> done;
};

class ThreadMessageSink {
public:
    virtual ~ThreadMessageSink() = default;
    // On the DTM thread, for every queued message in order.
    virtual void DispatchThreadMessage(ThreadMessage& message) = 0;
    // On the DTM thread after the last message, while COM is still initialised:
    // the place to release what the thread unmarshalled.
    virtual void ThreadEnding() = 0;
};

class DtmThread {
public:
    explicit DtmThread(std::shared_ptr<ThreadMessageSink> sink);
    DtmThread(const DtmThread&) = delete;
    DtmThread& operator=(const DtmThread&) = delete;
    ~DtmThread();

    // Starts the thread and waits, pumping, until it runs (true also when it
    // already runs).
    bool Start(DWORD limitMs);
    bool Running() const { return static_cast<bool>(thread_); }
    DWORD ThreadId() const { return threadId_; }
    // Appends the message to the queue; the thread takes it in order.
    HRESULT Queue(ThreadMessage&& message);
    // Queues the end message and waits for the thread, pumping. Messages still
    // queued are dropped unread. False when the thread did not end in time: it
    // then keeps its queue and sink until it ends on its own.
    bool Stop(DWORD limitMs);
    size_t Pending() const;

    struct Shared;

private:
    std::shared_ptr<Shared> shared_;
    win::UniqueHandle thread_;
    DWORD threadId_ = 0;
};

}  // namespace dtm
