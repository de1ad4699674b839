// The channel configuration page (dialog 110): the channel's master mode,
// preambles, retries and highest scan address.
#pragma once

#include <string>
#include <vector>

#include "DtmPage.h"
#include "com/ObjectRoot.h"
#include "viDUDU_DEZAZOR.h"

namespace com {
struct RegKey;
}

namespace page {

inline constexpr UINT kChannelConfigDialog = 110;

class CChannelConfigCtrl : public com::ObjectRoot,
                           public CDtmPage,
                           public com::DispatchImpl<IChannelConfigCtrl, 2> {
public:
    static std::span<const com::InterfaceEntry> Interfaces();
    static HRESULT Create(IUnknown* outer, REFIID iid, void** ppv);
    static void Registration(std::vector<com::RegKey>& keys, const std::wstring& modulePath);

protected:
    CChannelConfigCtrl();
    ~CChannelConfigCtrl() override = default;
};

}  // namespace page
