// The channel's child device DTMs: the list of children with their tags and
// addresses, the system tags of the frame's topology under the channel, the
// checks and notifications of adding and removing a child, and a child's tag
// and address written into its parameters. Runs on the caller's thread; the
// topology check on the worker.
#pragma once

#include <windows.h>
#include <msxml2.h>

#include <cstdint>
#include <mutex>
#include <string>
#include <string_view>
#include <vector>

#include "../../platform/com/Bstr.h"
#include "ChannelFrameAccess.h"

class ChannelChildDtms {
public:
    ChannelChildDtms(XmlSource& xml, ChannelHost& host, ChannelFrameAccess& frame)
        : xml_(xml), host_(host), frame_(frame) {}
    ChannelChildDtms(const ChannelChildDtms&) = delete;
    ChannelChildDtms& operator=(const ChannelChildDtms&) = delete;

    // A child DTM as the channel keeps it.
    struct ChildDtm {
        std::wstring systemTag;
        bool hasTag = false;
        std::wstring dtmTag;
        uint8_t address = 255;
    };

    HRESULT ValidateAddChild(BSTR systemTag, VARIANT_BOOL* result);
    HRESULT ValidateRemoveChild(BSTR systemTag, VARIANT_BOOL* result);
    HRESULT OnAddChild(BSTR systemTag);
    HRESULT OnRemoveChild(BSTR systemTag);
    HRESULT GetChildDtmCount(ULONG* count);
    HRESULT GetChildDtmInfoByIndex(ULONG index, BSTR* systemTag, BSTR* dtmTag, BYTE* address);
    HRESULT GetChildDtmInfoBySysTag(BSTR systemTag, BSTR* dtmTag, BYTE* address);
    HRESULT SetDeviceDtmInfo(BSTR systemTag, BYTE address, BSTR tag);
    HRESULT ChildDtmChanged(BSTR systemTag);
    HRESULT UpdateChildList();
    // Worker: the frame's topology may have changed (the list is dropped
    // when it no longer matches).
    void OnTopologyChanged();

    std::vector<ChildDtm> ChildDtms() const;
    // The list as the channel's stored data had it.
    void SetChildDtms(std::vector<ChildDtm> list);
    std::vector<std::wstring> ChildSystemTags() const;
    bool childDtmsChanged() const;

private:
    HRESULT ReadChildDtmInfo(BSTR systemTag, com::Bstr& tag, bool& hasTag, uint8_t& address);
    HRESULT CheckBusCategories(BSTR information, bool* supported);
    HRESULT AddChildDtm(BSTR systemTag);
    void AddChildSystemTag(std::wstring_view systemTag);
    bool RemoveChildSystemTag(std::wstring_view systemTag);
    void RemoveChildDtmInfo(std::wstring_view systemTag);
    std::wstring ChannelPath();
    HRESULT ReadChildSystemTags();
    void CheckChildDtms();

    XmlSource& xml_;
    ChannelHost& host_;
    ChannelFrameAccess& frame_;
    mutable std::mutex lock_;  // the lists below
    std::vector<ChildDtm> childDtms_;
    std::vector<std::wstring> childSystemTags_;
    bool childDtmsChanged_ = false;
};
