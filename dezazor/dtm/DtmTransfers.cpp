/*
 * Turns numeric DTM events and online transfer requests into messages for the DTM thread, worker
 * starts and calls on the host. OnDtmEvent picks the action by event id and checks the payload's
 * type where the action depends on it. An online request first checks user level and state, goes
 * online if needed, and then hands its packed data to the thread. A full upload instead runs
 * inside the call, under the data-set lock. State is read afresh from life_ after a wait, since
 * the transition runs elsewhere.
 */
#include "DtmTransfers.h"

#include <memory>

#include "../contract/DtmChannelContract.h"
#include "DtmStates.h"
#include "FdtRecords.h"
#include "MessagePump.h"
#include "com/Bstr.h"
#include "com/ComGuard.h"
#include "com/Variant.h"
#include "com/VariantChange.h"
#include "win/handles.h"

namespace dtm {

namespace msg = contract::thread_message;
namespace dtm_event = contract::dtm_event;
using com::Bstr;
using com::ToText;
using com::Variant;

// Call it in the DTM object's apartment, because the thread object starts its workers from there.
HRESULT DtmTransfers::ShowProgress(BSTR text, short percent, short flags) {
    return host_.Thread().ShowProgress(frame_.Events(), host_.Own(), text, percent, flags);
}

// True means only that the message was accepted. The result of the wait is dropped, so the caller
// must read the state again to learn whether the DTM is online.
bool DtmTransfers::GoOnlineAndWait() {
    // Shared ownership lets the event outlive this function when the wait runs out before the
    // transition ends.
    auto online = std::make_shared<win::Event>(true, false);
    if (!online->valid() || host_.Thread().ExecuteThreadMessage(msg::kGoOnline, Variant(), online) != S_OK)
        return false;
    WaitPumpingMessagesTimeout(online->get(), kTransitionWaitMs);
    return true;
}

HRESULT DtmTransfers::OnDtmEvent(const VARIANT& idValue, const VARIANT& value) {
    Variant converted;
    HRESULT hr = com::ChangeType(&converted, &idValue, 0, VT_UI4);
    if (FAILED(hr)) return hr;
    if (converted.vt != VT_UI4) return E_FAIL;
    const ULONG id = converted.ulVal;
    switch (id) {
    case dtm_event::kPageRegistered:
        host_.BroadcastToPages(Variant(9999ul), Variant(static_cast<unsigned short>(host_.DataSetState())));
        [[fallthrough]];
    case dtm_event::kRefreshListChanged: {
        Bstr key;
        hr = ToText(value, key);
        if (FAILED(hr)) return hr;
        return host_.PageRefreshList(std::wstring(key.View()));
    }
    case dtm_event::kPageUnregistered: {
        Bstr key;
        hr = ToText(value, key);
        if (FAILED(hr)) return hr;
        // An empty list drops the client: its key is forgotten and each id it held yields a
        // Remove, so entries shared with other pages stay.
        return host_.Thread().SetCyclicParameters(std::wstring(key.View()), {});
    }
    case dtm_event::kPageAttached:
        return S_OK;
    // A cyclic entry stays busy from the tick that returned it until its read is ended, and is not
    // returned again meanwhile.
    case dtm_event::kDeviceTransferEnded:
        host_.Thread().ExecuteThreadMessage(msg::kCyclicReadDone, value);
        return S_OK;
    case dtm_event::kTrace:
    case dtm_event::kPageTrace: {
        // A page trace must already be a string; the other trace event takes whatever ToText can
        // convert.
        if (id == dtm_event::kPageTrace && value.vt != VT_BSTR) return E_UNEXPECTED;
        Bstr text;
        if (SUCCEEDED(ToText(value, text))) host_.Trace(text);
        return S_OK;
    }
    case dtm_event::kActiveXNotification:
        host_.Thread().ExecuteThreadMessage(msg::kActiveXNotification, value);
        return S_OK;
    case dtm_event::kDtmMessage:
        host_.Thread().ExecuteThreadMessage(msg::kDtmMessage, value);
        return S_OK;
    case dtm_event::kProgress: {
        SProgressEvent report;
        if (!report.FromVariant(value)) return E_FAIL;
        // The flag uses the VARIANT_BOOL values, -1 and 0, so it matches the boolVal that a page
        // report passes on.
        return ShowProgress(report.text, static_cast<short>(report.percent),
                            report.skippable ? short(-1) : short(0));
    }
    case dtm_event::kPageProgress: {
        if (value.vt != (VT_ARRAY | VT_VARIANT) || value.parray == nullptr || SafeArrayGetDim(value.parray) != 1)
            return E_UNEXPECTED;
        // These defaults give a length of 0 if the bounds cannot be read, so the array is refused.
        // Bounds 1 to 3 give 3 - 1 + 1 = 3, and the loop reads indexes 1, 2 and 3.
        LONG low = 0, high = -1;
        SafeArrayGetLBound(value.parray, 1, &low);
        SafeArrayGetUBound(value.parray, 1, &high);
        if (high - low + 1 < 3) return E_UNEXPECTED;
        Variant element[3];
        for (LONG i = 0; i < 3; ++i) {
            LONG index = low + i;
            hr = SafeArrayGetElement(value.parray, &index, element[i].Out());
            if (FAILED(hr)) return hr;
        }
        // The order is percent, text, flag, with exact types and no conversion. Elements after the
        // third are ignored.
        if (element[0].vt != VT_I2 || element[1].vt != VT_BSTR || element[2].vt != VT_BOOL) return E_UNEXPECTED;
        ShowProgress(element[1].bstrVal, element[0].iVal, element[2].boolVal);
        return S_OK;
    }
    // Empty, VARIANT_FALSE and a VT_I4 zero clear the switch; any other value sets it.
    case dtm_event::kTransferAbort:
        // The running walk reads the switch before each parameter.
        host_.SetTransferAbort(!(value.vt == VT_EMPTY || (value.vt == VT_BOOL && value.boolVal == VARIANT_FALSE) ||
                                 (value.vt == VT_I4 && value.lVal == 0)));
        return S_OK;
    case dtm_event::kOwnUpload:
    case dtm_event::kOwnDownload: {
        Bstr requester;
        hr = ToText(value, requester);
        if (FAILED(hr)) return hr;
        VARIANT_BOOL ok = VARIANT_FALSE;
        IDtmOnlineParameter* online = host_.OnlineParameter();
        hr = id == dtm_event::kOwnDownload ? online->DownloadRequest(requester, Bstr(L"/FDT"), &ok)
                                           : online->UploadRequest(requester, Bstr(L"/FDT"), &ok);
        // Success codes such as S_FALSE become S_OK, and ok is not passed on.
        return FAILED(hr) ? hr : S_OK;
    }
    case dtm_event::kUploadDeviceParameters:
        return UploadDeviceParameters();
    case dtm_event::kApplyNotification:
        return host_.ApplyNotification(value);
    case dtm_event::kFirstPageState:
    case dtm_event::kFirstPageState + 1:
    case dtm_event::kFirstPageState + 2:
    case dtm_event::kFirstPageState + 3:
    case dtm_event::kLastPageState:
        host_.Thread().StartActiveXMessage(frame_.Events(), host_.Own(), id);
        return S_OK;
    default:
        return S_FALSE;
    }
}

HRESULT DtmTransfers::UploadDeviceParameters() {
    if (host_.TransferAborting()) return E_ABORT;
    if (life_.State() != kStateOnline) return E_FAIL;
    return com::ComGuard([&]() -> HRESULT {
        // The upload holds the data-set lock; a lock the frame does not
        // grant (or another instance holds) ends it.
        host_.LockDataSet();
        // The outcome of the locking is read here, not from the call. The release below runs on
        // this path too.
        if (!lock_.Locked()) {
            host_.ReleaseDataSetLock();
            return E_FAIL;
        }
        VARIANT_BOOL ok = VARIANT_FALSE;
        HRESULT hr = E_FAIL;
        try {
            hr = host_.UploadAllParameters(&ok);
        } catch (...) {
            // Release before rethrowing, or the data set would stay locked after a failed upload.
            host_.ReleaseDataSetLock();
            throw;
        }
        host_.ReleaseDataSetLock();
        if (FAILED(hr)) return hr;
        // A successful HRESULT is not enough; the upload must also report VARIANT_TRUE.
        return ok == VARIANT_TRUE ? S_OK : E_FAIL;
    });
}

// Online first from state communication-set, then the transfer is queued
// for the DTM thread.
HRESULT DtmTransfers::OnlineParameterRequest(bool download, BSTR requester, BSTR request, VARIANT_BOOL* result) {
    if (result == nullptr) return E_POINTER;
    *result = VARIANT_FALSE;
    if (life_.UserLevel() <= 1) return S_FALSE;
    if (life_.State() == kStateCommunicationSet) {
        if (!GoOnlineAndWait()) return S_FALSE;
    } else if (life_.State() != kStateGoingOnline && life_.State() != kStateOnline) {
        return S_FALSE;
    }
    // Covers both a transition started above and one already under way. Either can end in another
    // state, hence the second check.
    life_.WaitTransitionIdle(kTransitionWaitMs);
    if (life_.State() != kStateOnline) {
        Bstr text;
        if (SUCCEEDED(host_.ToolkitMessage(download ? 1010 : 1009, text.Out())) && text) host_.Trace(text);
        return S_FALSE;
    }
    // A null BSTR stands for an empty string.
    SOnlineParamData data(requester ? requester : L"", request ? request : L"");
    Variant packed;
    if (!data.ToVariant(packed.Out())) return E_FAIL;
    // Anything but S_OK counts as a refusal. A true result therefore says the request was
    // accepted, not that the transfer has finished.
    if (host_.Thread().ExecuteThreadMessage(download ? msg::kDownload : msg::kUpload, packed) != S_OK)
        return S_FALSE;
    *result = VARIANT_TRUE;
    return S_OK;
}

HRESULT DtmTransfers::CancelRequest(BSTR requester, VARIANT_BOOL* result) {
    if (result == nullptr) return E_POINTER;
    *result = VARIANT_FALSE;
    if (life_.UserLevel() <= 1) return S_FALSE;
    // Read once, so that all three comparisons see the same state.
    const long state = life_.State();
    if (state != kStateCommunicationSet && state != kStateGoingOnline && state != kStateOnline) return S_FALSE;
    HRESULT hr = host_.Thread().ExecuteThreadMessage(msg::kCancelTransfer, Variant(requester ? requester : L""));
    // Unlike a transfer request, this passes the failure code to the caller and takes any success
    // code as accepted.
    if (FAILED(hr)) return hr;
    *result = VARIANT_TRUE;
    return S_OK;
}

}  // namespace dtm
