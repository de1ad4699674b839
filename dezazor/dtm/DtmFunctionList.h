// The DTM's functions as the frame sees them: the function id of a function
// call, the function list with its localized texts for the session's user
// level and operation phase, the function document of an operation phase,
// and the page class behind a function.
#pragma once

#include <windows.h>
#include <oaidl.h>

#include "DtmFunctions.h"
#include "DtmInformation.h"
#include "DtmLife.h"

namespace dtm {

class DtmFunctionList {
public:
    DtmFunctionList(DocumentHost& host, DtmFunctions& functions, DtmLife& life)
        : host_(host), functions_(functions), life_(life) {}

    // E_FAIL when the call cannot be read.
    HRESULT FunctionId(BSTR functionCall, LONG* id);
    // The function elements listed for the session (IqxFdtActiveXContainer).
    HRESULT ListText(BSTR* fragment);
    // The functions document of the operation phase (which the session keeps).
    HRESULT FunctionsDocument(BSTR operationPhase, BSTR* functions);
    // S_FALSE for a call without a page.
    HRESULT ProgId(BSTR functionCall, BSTR* progId);
    HRESULT Guid(BSTR functionCall, BSTR* clsid);

private:
    HRESULT LocalizedText(const wchar_t* fallback, LONG functionId, const wchar_t* element, BSTR* text);

    DocumentHost& host_;
    DtmFunctions& functions_;
    DtmLife& life_;
};

}  // namespace dtm
