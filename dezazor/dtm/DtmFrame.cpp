/*
 * Takes and drops the references to the frame's container and events.
 */
#include "DtmFrame.h"

namespace dtm {

void DtmFrame::Take(com::Bstr systemTag, IUnknown* container, com::ComPtr<IFdtFrameEvents> events) {
    systemTag_ = std::move(systemTag);
    // The raw pointer must not be null; it gets its own reference before Attach.
    container->AddRef();
    container_.Attach(container);
    events_ = std::move(events);
}

void DtmFrame::DropContainer() {
    container_ = nullptr;
    events_ = nullptr;
}

void DtmFrame::Release() {
    events_ = nullptr;
    stateSink_ = nullptr;
    container_ = nullptr;
}

}  // namespace dtm
