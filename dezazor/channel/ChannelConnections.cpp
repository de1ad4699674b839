/*
 * Ends connections in several ways and tells a waiting caller when an abort of all of them is
 * complete. AbortAll marks and notifies the connections and posts their removal; RemoveOnWorker
 * later takes each off the list, and the removal that empties it signals abortDone_. Connections
 * with an overdue caller are dropped directly, which can complete the abort too.
 */
#include "ChannelConnections.h"

#include "../../platform/com/Bstr.h"
#include "../contract/DtmChannelContract.h"

bool ChannelConnections::IsDeviceConnected(uint8_t manufacturerId, uint8_t deviceType,
                                           const uint8_t deviceId[3]) const {
    return static_cast<bool>(list_.FindDevice(manufacturerId, deviceType, deviceId));
}

// A handle that fails the check is refused before anything changes.
HRESULT ChannelConnections::AbortAll(const VARIANT& handle) {
    if (!contract::AbortAllEvent::IsValue(handle)) return E_INVALIDARG;
    // The handle is the channel's from here on; an earlier abort still waiting is over too.
    contract::AbortAllEvent::Signal(std::move(abortDone_));
    abortDone_ = contract::AbortAllEvent::Take(handle);
    const bool none = list_.Count() == 0;
    AbortEach();
    // With no connections no removal is posted that could reach SignalIfEmpty, so the event is set
    // here.
    if (none && abortDone_) {
        SetEvent(abortDone_.get());
        abortDone_.reset();
    }
    return S_OK;
}

void ChannelConnections::AbortEach() {
    // Walks a snapshot, as removals may change the list meanwhile. The state is set before the
    // target is told.
    for (const ConnectionPtr& c : list_.Snapshot()) {
        c->state = kConnectionAborted;
        if (c->target) c->target->OnAbort(com::Bstr(std::wstring_view(c->reference)));
        owner_.PostConnectionRemoval(c->reference);
    }
    owner_.ConnectionsAborted();
}

void ChannelConnections::RemoveOnWorker(std::wstring_view reference) {
    ConnectionPtr removed = list_.Remove(reference);
    if (removed) {
        owner_.ConnectionLeaving(*removed);
        if (removed->target) removed->target->ReleaseOnWorker();
    }
    SignalIfEmpty();
}

void ChannelConnections::SignalIfEmpty() {
    if (list_.Count() == 0 && abortDone_) {
        SetEvent(abortDone_.get());
        abortDone_.reset();
    }
}

void ChannelConnections::MarkAllAborted() {
    for (const ConnectionPtr& c : list_.Snapshot()) c->state = kConnectionAborted;
}

bool ChannelConnections::DropIfOverdue(const ConnectionPtr& connection) {
    if (!connection || !connection->target || !connection->target->CallerOverdue()) return false;
    connection->state = kConnectionAborted;
    // Only the call that really takes it off the list reports it leaving and counts it.
    if (list_.Remove(connection->reference)) {
        owner_.ConnectionLeaving(*connection);
        ++dropped_;
    }
    connection->target->DropOnWorker();
    SignalIfEmpty();
    return true;
}

void ChannelConnections::DropOverdueCallers() {
    for (const ConnectionPtr& c : list_.Snapshot()) DropIfOverdue(c);
}

HRESULT ChannelConnections::AbortOne(const HartConnection& connection) {
    // Told before the removal, while the list still holds the connection.
    owner_.ConnectionLeaving(connection);
    return list_.Remove(connection.reference) ? S_OK : E_FAIL;
}

void ChannelConnections::ReleaseUnlisted(const ConnectionPtr& connection) {
    // Work still queued holds back the release.
    if (connection && connection->target && !list_.Find(connection->reference) && connection->queued == 0)
        connection->target->ReleaseOnWorker();
}

void ChannelConnections::EndOnWorker() {
    for (const ConnectionPtr& c : list_.Snapshot())
        if (c->target) c->target->ReleaseOnWorker();
    // Ends a pending abort even if connections are still listed, so its caller does not wait on.
    contract::AbortAllEvent::Signal(std::move(abortDone_));
}
