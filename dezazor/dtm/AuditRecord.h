// A parameter change's audit record, written by the DTM's and the channel's
// parameter handlers as a variable event of the DTM's audit trail.
#pragma once

#include <windows.h>

#include "com/ComPtr.h"
#include "qxFdtInterfaces.h"

namespace dtm {

// A DTM without an audit trail writes nothing (S_OK); the trail's answer to
// the record is the result.
inline HRESULT WriteAuditRecordTo(IUnknown* dtm, BSTR description, BSTR head, BSTR oldText, BSTR newText) {
    com::ComPtr<IqxFdtAuditTrail> trail;
    if (dtm == nullptr || FAILED(trail.QueryFrom(dtm)) || !trail) return S_OK;
    return trail->WriteVariableEvent(description, head, oldText, newText);
}

}  // namespace dtm
