/*
 * Remembers which connections want burst messages and passes each burst to those whose device sent
 * it. NoteLinkBurst and Dispatch both store the sender and time of a parsed frame under lock_, but
 * only NoteLinkBurst signals burstSeen_. Subscribe has DetectBurstMode consult the device or that
 * record; the result goes into the answer and does not decide whether the subscription is stored.
 * Dispatch collects the matching subscribers under the lock and calls them after letting it go.
 */
#include "ChannelBursts.h"

#include <cstring>

#include "../../platform/com/Bstr.h"

namespace {

// OLE dates count in days, so five seconds is 5/86400, about 0.000058.
constexpr double kBurstWindowDays = 5.0 / 86400.0;
constexpr DWORD kBurstWaitMs = 5000;

}  // namespace

ChannelBursts::~ChannelBursts() { Clear(); }

void ChannelBursts::NoteLinkBurst(const VARIANT& value) {
    if (value.vt != (VT_ARRAY | VT_UI1) || value.parray == nullptr) return;
    // The sender and time of the newest burst, for a subscribe waiting for one.
    const ULONG n = value.parray->rgsabound[0].cElements;
    hartch::BurstFrame burst;
    if (hartch::ParseBurstFrame(static_cast<const uint8_t*>(value.parray->pvData), n, burst)) {
        std::lock_guard<std::mutex> hold(lock_);
        // The five bytes are the manufacturer, the device type and the three-byte device id, the
        // layout IsLastBurstFrom compares against.
        std::memcpy(lastBurstSource_, burst.source, 5);
        lastBurstTime_ = CurrentOleDate();
        // Signalled after the record is written, so a woken DetectBurstMode reads this burst and
        // not the one before.
        burstSeen_.set();
    }
}

void ChannelBursts::Clear() {
    std::lock_guard<std::mutex> hold(lock_);
    subscriptions_.clear();
}

bool ChannelBursts::IsSubscribed(const HartConnection* connection) const {
    std::lock_guard<std::mutex> hold(lock_);
    for (const Subscription& s : subscriptions_)
        if (s.connection.get() == connection) return true;
    return false;
}

bool ChannelBursts::Remove(const HartConnection* connection) {
    std::lock_guard<std::mutex> hold(lock_);
    for (auto it = subscriptions_.begin(); it != subscriptions_.end(); ++it) {
        if (it->connection.get() == connection) {
            // erase invalidates the iterator, so the loop has to end here. One removal is enough
            // as Subscribe turns away a connection already listed.
            subscriptions_.erase(it);
            return true;
        }
    }
    return false;
}

std::size_t ChannelBursts::Count() const {
    std::lock_guard<std::mutex> hold(lock_);
    return subscriptions_.size();
}

HRESULT ChannelBursts::Subscribe(HARTTransactRequestInfo& request, const ConnectionPtr& connection,
                                   std::wstring& response) {
    // A refusal still returns S_OK: the caller learns of it from the error document in response.
    if (!connection->fdt121Caller || !owner_.BurstFdt121Frame()) {
        response = owner_.BurstErrorDocument(9, 0xFFFFFFFFu, L"not detected as FDT 1.2.1!");
        return S_OK;
    }
    if (IsSubscribed(connection.get())) {
        response = owner_.BurstErrorDocument(4, 0xFFFFFFFFu, L"you are already subscribed!");
        return S_OK;
    }
    // Runs without lock_, because it can wait up to five seconds and NoteLinkBurst needs the lock
    // to record the burst being waited for.
    const bool detected = DetectBurstMode(*connection);
    {
        std::lock_guard<std::mutex> hold(lock_);
        Subscription s;
        s.connection = connection;
        s.invokeId = request.invokeId;
        // Reduced to the low six bits, the form compared with the first byte of a burst's sender:
        // 0xE2 becomes 0x22.
        s.manufacturerId = connection->manufacturerId & 0x3F;
        // Packs type and id into one number for Dispatch to compare: type 0x12 with id 01 02 03
        // gives 0x12010203.
        s.deviceWord = uint32_t(connection->deviceType) << 24 | uint32_t(connection->deviceId[0]) << 16 |
                       uint32_t(connection->deviceId[1]) << 8 | connection->deviceId[2];
        subscriptions_.push_back(std::move(s));
    }
    response = hartch::SubscribeResponse(connection->reference, detected);
    return S_OK;
}

HRESULT ChannelBursts::Unsubscribe(const ConnectionPtr& connection, std::wstring& response) {
    if (!connection->fdt121Caller || !owner_.BurstFdt121Frame()) {
        response = owner_.BurstErrorDocument(9, 0xFFFFFFFFu, L"not detected as FDT 1.2.1!");
        return S_OK;
    }
    if (!IsSubscribed(connection.get())) {
        response = owner_.BurstErrorDocument(5, 0xFFFFFFFFu, L"you are not subscribed!");
        return S_OK;
    }
    // The check above and this removal take lock_ separately, so the entry can vanish in between;
    // that case gets its own error kind.
    if (!Remove(connection.get())) {
        response = owner_.BurstErrorDocument(6, 0xFFFFFFFFu, L"this should not happen!");
        return S_OK;
    }
    response = hartch::UnsubscribeResponse(connection->reference);
    return S_OK;
}

bool ChannelBursts::IsLastBurstFrom(const HartConnection& connection) {
    std::lock_guard<std::mutex> hold(lock_);
    return lastBurstSource_[0] == (connection.manufacturerId & 0x3F) && lastBurstSource_[1] == connection.deviceType &&
           std::memcmp(lastBurstSource_ + 2, connection.deviceId, 3) == 0;
}

bool ChannelBursts::DetectBurstMode(HartConnection& connection) {
    if (connection.universalRevision >= 6) {
        if (FAILED(owner_.BurstLink().SendLongFrame(105, connection.manufacturerId, connection.deviceType, connection.deviceId,
                                       connection.preambleCount, 0, nullptr)))
            return false;
        uint8_t answer[hartch::kAnswerBuffer];
        std::size_t length = sizeof answer;
        // A reply of 14 bytes or fewer counts as "not bursting", which also keeps the read of
        // answer[10] within received data.
        if (FAILED(owner_.BurstLink().WaitForReply(&length, answer)) || length <= 14) return false;
        return answer[10] == 1;
    }
    double last;
    {
        std::lock_guard<std::mutex> hold(lock_);
        last = lastBurstTime_;
    }
    // Zero means no burst has been recorded yet. Within the window the newest sender alone
    // decides: a burst from another device three seconds ago gives false at once, without waiting.
    if (last != 0 && CurrentOleDate() - last < kBurstWindowDays) return IsLastBurstFrom(connection);
    // Wait for a burst of this device; the library's handler thread records each
    // one, so no queued request or event is touched meanwhile.
    const ULONGLONG start = GetTickCount64();
    for (;;) {
        const ULONGLONG elapsed = GetTickCount64() - start;
        if (elapsed >= kBurstWaitMs) return false;
        // Reset before the time is read, so no burst is lost: one that came earlier shows up in
        // newest, one that comes later sets the event again and ends the wait.
        burstSeen_.reset();
        double newest;
        {
            std::lock_guard<std::mutex> hold(lock_);
            newest = lastBurstTime_;
        }
        if (newest != last && IsLastBurstFrom(connection)) return true;
        HANDLE handles[] = {burstSeen_.get(), owner_.BurstLink().cancelEvent()};
        // Waits only for what is left of the five seconds, so bursts from other devices cannot
        // stretch the total: after one at 1200 ms the next wait is at most 3800 ms.
        const DWORD r = WaitForMultipleObjects(2, handles, FALSE, static_cast<DWORD>(kBurstWaitMs - elapsed));
        // A timeout, a failed wait or the link's cancel event all end the search as "not
        // bursting".
        if (r != WAIT_OBJECT_0) return false;
        if (IsLastBurstFrom(connection)) return true;
    }
}

HRESULT ChannelBursts::Dispatch(const VARIANT& frame) {
    if (frame.vt != (VT_ARRAY | VT_UI1) || frame.parray == nullptr || SafeArrayGetDim(frame.parray) != 1)
        return E_INVALIDARG;
    LONG lower = 0, upper = -1;
    SafeArrayGetLBound(frame.parray, 1, &lower);
    SafeArrayGetUBound(frame.parray, 1, &upper);
    // Bounds 0 and 11 give 12 bytes. If the bound calls fail, the starting values give 0, which
    // the next test refuses.
    const LONG count = upper - lower + 1;
    if (lower != 0 || count <= 10) return E_INVALIDARG;
    hartch::BurstFrame burst;
    if (!hartch::ParseBurstFrame(static_cast<const uint8_t*>(frame.parray->pvData), static_cast<std::size_t>(count),
                                 burst))
        return E_UNEXPECTED;
    // Copies of the connection pointers and invoke ids let the callbacks run without lock_ held,
    // even if a subscription is removed meanwhile.
    std::vector<std::pair<ConnectionPtr, std::wstring>> subscribers;
    {
        std::lock_guard<std::mutex> hold(lock_);
        std::memcpy(lastBurstSource_, burst.source, 5);
        lastBurstTime_ = CurrentOleDate();
        for (const Subscription& s : subscriptions_)
            if (s.connection && s.manufacturerId == burst.source[0] && s.deviceWord == burst.deviceWord)
                subscribers.emplace_back(s.connection, s.invokeId);
    }
    // The sender and time are already recorded by now, so such a short burst still counts for
    // detection although no subscriber is told.
    if (burst.statusAndData.size() <= 1) return S_FALSE;
    for (auto& [connection, invokeId] : subscribers) {
        if (!connection->target) continue;
        const std::wstring document = hartch::BurstResponse(burst.command, connection->reference,
                                                            burst.statusAndData.data(), burst.statusAndData.size());
        // Each burst is answered under the invoke id of the original subscribe. The result is
        // ignored, so one failing target does not keep the burst from the others.
        connection->target->OnTransactionResponse(com::Bstr(std::wstring_view(invokeId)),
                                                  com::Bstr(std::wstring_view(document)));
    }
    return S_OK;
}
