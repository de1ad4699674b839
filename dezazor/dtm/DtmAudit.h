// The DTM's audit trail in the frame: whether recording is on, and the
// records it sends (documents, function, device-status and variable events).
#pragma once

#include <windows.h>
#include <oaidl.h>

#include <string>

#include "DtmFrame.h"

namespace dtm {

class DtmAudit {
public:
    explicit DtmAudit(DtmFrame& frame) : frame_(frame) {}

    bool On() const { return on_; }
    // Begins or ends the frame's recording; ok TRUE when it is as wanted.
    HRESULT Enable(bool wanted, VARIANT_BOOL* ok);
    // A record for the frame's audit trail, whether recording is on or not.
    HRESULT Send(const std::wstring& document);
    // The records of IqxFdtAuditTrail: nothing is sent while recording is off.
    HRESULT WriteDocument(BSTR document);
    HRESULT FunctionEvent(BSTR descriptor, BSTR display);
    HRESULT DeviceStatusEvent(BSTR descriptor, const VARIANT& status, const VARIANT& index, BSTR name,
                              BSTR enumeratorDescriptor);
    HRESULT VariableEvent(BSTR descriptor, BSTR name, BSTR oldDisplay, BSTR newDisplay);

private:
    DtmFrame& frame_;
    bool on_ = false;
};

}  // namespace dtm
