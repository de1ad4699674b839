// The registered DTM taken online in the test frame with the real channel,
// whose configured modem is given by its id (parameter 1016), and taken
// offline and released again.
#pragma once

#include <windows.h>

#include <functional>
#include <string>

#include "FdtFrame.h"
#include "com/ComPtr.h"
#include "qxFdtInterfaces.h"
#include "qxFdtParameterHandler.h"

namespace fdtframe {

// The tag the frame gives the DTM.
inline constexpr wchar_t kOnlineDtmTag[] = L"channel_DTM";

// A new DTM in the frame, configured with its first device type by a
// planning engineer; false with the failed step (and its code) in error.
bool ConfigureDtm(IUnknown* dtm, Frame* frame, std::wstring& error);

class OnlineDtm {
public:
    OnlineDtm() = default;
    ~OnlineDtm();
    OnlineDtm(const OnlineDtm&) = delete;
    OnlineDtm& operator=(const OnlineDtm&) = delete;

    // Creates the DTM in the frame, configures it, sets 1016 and whatever
    // before() sets, and waits (pumping) until it is online; false with the
    // failed step in error otherwise.
    bool GoOnline(Frame* frame, ULONG modemId, const std::function<void(IqxFdtParameterHandler4*)>& before,
                  std::wstring& error);
    // Offline, then released; the DTM is dropped.
    void Release();

    IUnknown* dtm() const { return dtm_.get(); }
    // The DTM's channel (item 1 of its channel collection).
    IUnknown* channel() const { return channel_.get(); }
    LONG State() const;

private:
    com::ComPtr<IUnknown> dtm_;
    com::ComPtr<IUnknown> channel_;
};

}  // namespace fdtframe
