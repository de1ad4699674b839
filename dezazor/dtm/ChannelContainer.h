// The channel container of the DTM: the channel list, the collection that
// owns the channel objects, and the container operations behind IDtmChannel,
// IqxFdtChannelContainer4, IqxFdtChannelManagement and IqxFdtChannelPersist.
#pragma once

#include <windows.h>
#include <oaidl.h>

#include <string>
#include <vector>

#include "com/Bstr.h"
#include "com/ComPtr.h"
#include "qxFdtInterfaces.h"

namespace dtm {

// What the container reads of its DTM.
class ChannelContainerOwner {
public:
    virtual ~ChannelContainerOwner() = default;
    virtual long ContainerDtmState() = 0;
    // The DTM's own unknown (no reference added).
    virtual IUnknown* ContainerOwnUnknown() = 0;
    // The frame container, null before Environment (no reference added).
    virtual IUnknown* ContainerFrame() = 0;
    virtual bool ContainerFdt121Frame() = 0;
    virtual HRESULT ContainerSystemTag(BSTR* tag) = 0;
    virtual LONG ContainerLanguageId() = 0;
    // The DTM's data changed (storage state 1).
    virtual void ContainerDataModified() = 0;
    virtual void ContainerTrace(const wchar_t* text) = 0;
};

struct ChannelEntry {
    std::wstring id;
    GUID clsid{};
    com::Bstr moduleData;
    ULONG moduleNumber = 0;
    com::Bstr information;
};

class ChannelContainer {
public:
    explicit ChannelContainer(ChannelContainerOwner& owner) : owner_(owner) {}

    // IDtmChannel and the operations that follow its slots
    HRESULT GetChannels(IUnknown** channels);
    HRESULT GetChannelTopology(BSTR* references, BSTR* topology);
    HRESULT QueryChannelFlags(BSTR channelId, LONG* flags);
    LONG CountChannels() const { return static_cast<LONG>(entries_.size()); }
    // IqxFdtChannelContainer4
    HRESULT PrepareChannelsToRelease(VARIANT_BOOL* ok);
    HRESULT AttachChannels(VARIANT_BOOL* ok);
    HRESULT StartChannels();
    HRESULT ReleaseChannelObjects(VARIANT_BOOL* ok);
    HRESULT BroadcastChannelEvent(const VARIANT& id, const VARIANT& value);
    HRESULT GetChannel(VARIANT* key, IUnknown** channel);
    HRESULT CreateDefaultChannels(VARIANT_BOOL* ok);
    HRESULT LoadChannels(IUnknown* stream, VARIANT_BOOL* ok);
    HRESULT SaveChannels(IUnknown* stream, VARIANT_BOOL* ok);
    HRESULT GetChannelReferences(BSTR* references);
    // IqxFdtChannelManagement (with the modification marks unless marks is false)
    HRESULT AddChannel(BSTR channelId, BSTR clsidText, VARIANT_BOOL* added, bool marks = true);
    HRESULT RemoveChannel(BSTR channelId, VARIANT_BOOL* removed, bool marks = true);
    HRESULT GetChannelState(BSTR channelId, VARIANT* flags);
    HRESULT GetChannelCount(VARIANT* count);
    // IqxFdtChannelPersist
    HRESULT SaveChannelCollection(BSTR* document);
    HRESULT LoadChannelCollection(BSTR document);
    HRESULT SetChannelsModified(VARIANT_BOOL modified) {
        modified_ = modified != VARIANT_FALSE ? 1 : 0;
        return S_OK;
    }
    LONG ChannelsModified() const { return modified_; }

    // The list and the collection (with its channel objects) as they are, and
    // back again: a failed load changes nothing.
    struct Kept {
        std::vector<ChannelEntry> entries;
        com::ComPtr<IUnknown> collection;
        bool parented = false;
    };
    Kept Keep() const { return Kept{entries_, collection_, parented_}; }
    // The channels of the failed load forget their DTM; the kept ones know it
    // again if they knew it before.
    void Restore(Kept& kept);

    // Every channel forgets its DTM (it keeps it without a reference); before
    // the channels are let go.
    void DetachChannels();
    // The channels that answer IqxFdtBaseChannel, in list order.
    std::vector<com::ComPtr<IqxFdtBaseChannel>> BaseChannels();
    const std::vector<ChannelEntry>& Entries() const { return entries_; }

private:
    bool parented_ = false;  // the listed channels were told their DTM
    int Find(const wchar_t* channelId) const;
    HRESULT ChannelObject(size_t index, com::ComPtr<IUnknown>& object);
    HRESULT CreateChannel(const std::wstring& channelId, const GUID& clsid, BSTR moduleData, ULONG moduleNumber,
                          BSTR information, bool* created);
    HRESULT AttachChannel(IUnknown* object, const std::wstring& channelId, bool* attached);
    HRESULT MakeCollection();

    ChannelContainerOwner& owner_;
    std::vector<ChannelEntry> entries_;
    com::ComPtr<IUnknown> collection_;
    LONG modified_ = 0;
};

}  // namespace dtm
