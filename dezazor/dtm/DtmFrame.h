// The frame as the DTM keeps it from Environment on: its container, its
// event sinks, the system tag it gave the DTM and its FDT version.
#pragma once

#include <windows.h>

#include "com/Bstr.h"
#include "com/ComPtr.h"
#include "qxFdtInterfaces.h"

namespace dtm {

class DtmFrame {
public:
    // Environment: the tag, the container (a reference is kept) and its event sink.
    void Take(com::Bstr systemTag, IUnknown* container, com::ComPtr<IFdtFrameEvents> events);
    // An FDT 1.2.1 frame's state-transition sink.
    void KeepStateSink(IUnknown* container) { stateSink_.QueryFrom(container); }
    void SetFdt121(bool on) { fdt121_ = on; }
    // The container and its event sink are let go (the state sink stays).
    void DropContainer();
    // Every interface of the frame is let go.
    void Release();

    bool Present() const { return static_cast<bool>(container_); }
    IUnknown* Container() const { return container_.get(); }
    IFdtFrameEvents* Events() const { return events_.get(); }
    bool HasStateSink() const { return static_cast<bool>(stateSink_); }
    bool Fdt121() const { return fdt121_; }
    BSTR SystemTag() const { return systemTag_.get(); }
    // A service of the container; null without a container or the service.
    template <class I>
    com::ComPtr<I> Service() const {
        com::ComPtr<I> service;
        if (container_) service.QueryFrom(container_.get());
        return service;
    }

private:
    com::Bstr systemTag_;
    com::ComPtr<IUnknown> container_;
    com::ComPtr<IFdtFrameEvents> events_;
    com::ComPtr<IFdtStateTransitionEvents> stateSink_;
    bool fdt121_ = false;
};

}  // namespace dtm
