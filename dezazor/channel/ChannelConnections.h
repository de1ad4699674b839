// The channel's open connections and their callbacks' life on the worker:
// the list, aborting every connection (with the abort handle the DTM hands
// over, which is the connections' from then on), removing one, and letting
// a callback go once its connection is unlisted and no request of it waits,
// and dropping the connections of a caller that does not take its answers.
#pragma once

#include <windows.h>
#include <oaidl.h>

#include <atomic>
#include <cstdint>
#include <string>
#include <string_view>

#include "../../platform/win/handles.h"
#include "ChannelRequests.h"

// What the connections need of their channel.
class ConnectionsOwner {
public:
    virtual ~ConnectionsOwner() = default;
    // Worker: an aborted connection's removal, queued behind what is posted.
    virtual void PostConnectionRemoval(const std::wstring& reference) = 0;
    // Worker: a connection leaves the list (before it is unlisted).
    virtual void ConnectionLeaving(const HartConnection& connection) = 0;
    // Worker: every connection was aborted; the channel takes no more requests.
    virtual void ConnectionsAborted() = 0;
};

class ChannelConnections {
public:
    explicit ChannelConnections(ConnectionsOwner& owner) : owner_(owner) {}
    ChannelConnections(const ChannelConnections&) = delete;
    ChannelConnections& operator=(const ChannelConnections&) = delete;

    ConnectionList& list() { return list_; }
    std::size_t Count() const { return list_.Count(); }
    // True while a connection to the device is open.
    bool IsDeviceConnected(uint8_t manufacturerId, uint8_t deviceType, const uint8_t deviceId[3]) const;

    // Worker: the abort of every connection; the value is the handle to set
    // once none is left (E_INVALIDARG for another value). An earlier abort
    // still waiting is over too.
    HRESULT AbortAll(const VARIANT& handle);
    // Worker: each connection is marked aborted, told, and its removal posted.
    void AbortEach();
    // Worker: the connection leaves the list and its callback goes.
    void RemoveOnWorker(std::wstring_view reference);
    // Worker: the abort request of one connection; E_FAIL when it was not listed.
    HRESULT AbortOne(const HartConnection& connection);
    // Worker: a connection no longer listed lets its callback go once no
    // request of it waits for an answer.
    void ReleaseUnlisted(const ConnectionPtr& connection);
    // Worker, at its end: every callback goes, a waiting abort is over.
    void EndOnWorker();
    // Any thread: every listed connection is marked aborted, so that the
    // requests queued before an abort of all are passed over.
    void MarkAllAborted();
    // Worker: the connection of a caller that did not take a delivery in
    // time leaves the list with what was queued for it; true when dropped.
    bool DropIfOverdue(const ConnectionPtr& connection);
    // Worker: the same for every listed connection.
    void DropOverdueCallers();
    // Connections dropped so far.
    std::size_t Dropped() const { return dropped_; }

private:
    // Worker: a waiting abort of all is over once no connection is left.
    void SignalIfEmpty();

    ConnectionsOwner& owner_;
    std::atomic<std::size_t> dropped_{0};
    ConnectionList list_;
    win::UniqueHandle abortDone_;  // worker only
};
