// The documentation of the DTM's functions (IDtmDocumentation) and its
// external-document lists (IqxFdtExtDocument, empty in this DTM). The
// parameters are read through the DTM's own parameter interfaces.
#pragma once

#include <windows.h>
#include <oaidl.h>

#include <functional>

#include "DtmFunctions.h"

namespace dtm {

class DtmDocumentation {
public:
    // own: the DTM's own unknown (no reference added).
    DtmDocumentation(DtmFunctions& functions, std::function<IUnknown*()> own)
        : functions_(functions), own_(std::move(own)) {}

    // The function's document: the parameters its page shows, else every
    // persistent parameter; empty for a function that is not printable.
    HRESULT Build(LONG functionId, BSTR* document);

    static HRESULT DtmDocuments(BSTR deviceTypeId, BSTR* out);
    static HRESULT DeviceBitmaps(BSTR deviceTypeId, BSTR* out);
    static HRESULT DeviceIcons(BSTR deviceTypeId, BSTR* out);

private:
    HRESULT Variable(ULONG parameterId, BSTR* fragment);

    DtmFunctions& functions_;
    std::function<IUnknown*()> own_;
};

}  // namespace dtm
