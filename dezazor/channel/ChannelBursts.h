// The channel's burst subscriptions: the subscribed connections, the newest
// burst the modem link saw, the subscribe's check that its device bursts,
// and each burst frame handed to the connections subscribed to its device.
#pragma once

#include <windows.h>
#include <oaidl.h>

#include <cstdint>
#include <list>
#include <mutex>
#include <string>

#include "../../platform/win/handles.h"
#include "ChannelRequests.h"
#include "ModemLink.h"

// What the bursts need of their channel.
class BurstOwner {
public:
    virtual ~BurstOwner() = default;
    // Worker: the modem link.
    virtual ModemLink& BurstLink() = 0;
    // The channel's communication error document.
    virtual std::wstring BurstErrorDocument(int kind, uint32_t code, const wchar_t* descriptor) = 0;
    // The frame is an FDT 1.2.1 frame.
    virtual bool BurstFdt121Frame() = 0;
};

class ChannelBursts {
public:
    explicit ChannelBursts(BurstOwner& owner) : owner_(owner) {}
    ~ChannelBursts();
    ChannelBursts(const ChannelBursts&) = delete;
    ChannelBursts& operator=(const ChannelBursts&) = delete;

    // The library's handler thread: the sender and time of a burst frame.
    void NoteLinkBurst(const VARIANT& frame);
    // Worker: the transactions' subscribe and unsubscribe, with their answers.
    HRESULT Subscribe(HARTTransactRequestInfo& request, const ConnectionPtr& connection, std::wstring& response);
    HRESULT Unsubscribe(const ConnectionPtr& connection, std::wstring& response);
    // Worker: a burst frame to its subscribers; E_INVALIDARG for another value.
    HRESULT Dispatch(const VARIANT& frame);

    bool IsSubscribed(const HartConnection* connection) const;
    // false when the connection was not subscribed.
    bool Remove(const HartConnection* connection);
    void Clear();
    std::size_t Count() const;

private:
    struct Subscription {
        ConnectionPtr connection;
        std::wstring invokeId;
        uint8_t manufacturerId = 0;
        uint32_t deviceWord = 0;
    };

    // Worker: whether the device bursts (command 105 from universal revision
    // 6, else a burst of it seen lately or within a wait).
    bool DetectBurstMode(HartConnection& connection);
    bool IsLastBurstFrom(const HartConnection& connection);

    BurstOwner& owner_;
    win::Event burstSeen_{true, false};
    mutable std::mutex lock_;  // the lists and the newest burst
    std::list<Subscription> subscriptions_;
    uint8_t lastBurstSource_[5] = {0, 0, 0, 0, 0};
    double lastBurstTime_ = 0;
};
