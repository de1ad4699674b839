// The children's addresses set from the frame's device list: each child the
// list names is offered addresses (the requested ones, or the lowest free
// one) until it accepts one, or the user picks one on the DTM's address page,
// and the list comes back with each child's result. Runs on the caller's
// thread.
#pragma once

#include <windows.h>
#include <msxml2.h>

#include <cstdint>
#include <vector>

#include "ChannelFrameAccess.h"
#include "scan_protocol.h"

// What the addresses need of the channel's child list.
class ChildAddressesOwner {
public:
    virtual ~ChildAddressesOwner() = default;
    // The listed child's DTM tag (null without one) and address; a failure
    // for a child not listed.
    virtual HRESULT ListedChild(BSTR systemTag, BSTR* dtmTag, BYTE* address) = 0;
    // The addresses the listed children have.
    virtual std::vector<uint8_t> ChildAddresses() = 0;
    // The child takes the address and tag; a failure when it refuses.
    virtual HRESULT SetChildAddress(BSTR systemTag, BYTE address, BSTR dtmTag) = 0;
};

class ChannelChildAddresses {
public:
    ChannelChildAddresses(ChildAddressesOwner& owner, XmlSource& xml, ChannelHost& host, ChannelFrameAccess& frame)
        : owner_(owner), xml_(xml), host_(host), frame_(frame) {}
    ChannelChildAddresses(const ChannelChildAddresses&) = delete;
    ChannelChildAddresses& operator=(const ChannelChildAddresses&) = delete;

    // The answer is the device list with each child's result; none (S_OK)
    // for a list without children.
    HRESULT SetChildrenAddresses(BSTR request, BSTR* response);

private:
    HRESULT ParseDeviceList(IXMLDOMDocument2* document, hartch::DeviceListModel& list);
    HRESULT ParseDeviceListEntry(IXMLDOMNode* node, hartch::DeviceListEntry& entry);
    void AssignChildAddress(hartch::DeviceListEntry& entry, int32_t mode);
    void AssignAddressFromUser(hartch::DeviceListEntry& entry, BSTR systemTag, BSTR dtmTag, uint8_t current);

    ChildAddressesOwner& owner_;
    XmlSource& xml_;
    ChannelHost& host_;
    ChannelFrameAccess& frame_;
};
