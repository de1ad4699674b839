// The DTM events sent to the DTM itself (page registration, traces,
// progress, transfer abort, own uploads and downloads, page states) and the
// transfers they set off: the online wait, the DTM's own online parameter
// requests and the upload of every device parameter under the data-set lock.
// The parameter handler, the pages and the DTM thread are reached through
// TransfersHost.
#pragma once

#include <windows.h>
#include <oaidl.h>

#include <string>

#include "DtmFrame.h"
#include "DtmLife.h"
#include "DtmLock.h"
#include "DtmThreadObject.h"
#include "qxFdtInterfaces.h"

namespace dtm {

class TransfersHost {
public:
    virtual ~TransfersHost() = default;
    virtual IUnknown* Own() = 0;
    virtual DtmThreadObject& Thread() = 0;
    // A property for every open page.
    virtual HRESULT BroadcastToPages(const VARIANT& id, const VARIANT& value) = 0;
    virtual ULONG DataSetState() = 0;
    virtual HRESULT PageRefreshList(const std::wstring& key) = 0;
    virtual void Trace(BSTR text) = 0;
    virtual HRESULT ToolkitMessage(LONG id, BSTR* text) = 0;
    // The parameter handler's abort switch (DTM event 48).
    virtual void SetTransferAbort(bool on) = 0;
    virtual bool TransferAborting() = 0;
    // The DTM's own online-parameter requests.
    virtual IDtmOnlineParameter* OnlineParameter() = 0;
    virtual HRESULT ApplyNotification(const VARIANT& flag) = 0;
    // The counted data-set lock, as the frame grants it, and its release.
    virtual void LockDataSet() = 0;
    virtual void ReleaseDataSetLock() = 0;
    virtual HRESULT UploadAllParameters(VARIANT_BOOL* ok) = 0;
};

class DtmTransfers {
public:
    DtmTransfers(TransfersHost& host, DtmFrame& frame, DtmLife& life, DtmLock& lock)
        : host_(host), frame_(frame), life_(life), lock_(lock) {}

    // IqxFdtDtmEvents::OnDtmEvent; S_FALSE for an event it does not know.
    HRESULT OnDtmEvent(const VARIANT& idValue, const VARIANT& value);
    // Every device parameter read under the data-set lock, in state online.
    HRESULT UploadDeviceParameters();
    // The DTM's own download (or upload) request, queued for the DTM thread.
    HRESULT OnlineParameterRequest(bool download, BSTR requester, BSTR request, VARIANT_BOOL* result);
    // CancelAction: the running transfer of that requester is aborted
    // (thread message 5), in states 9, 10 and 12.
    HRESULT CancelRequest(BSTR requester, VARIANT_BOOL* result);
    // Thread message go-online with a wait for its end; false when the
    // thread did not take it.
    bool GoOnlineAndWait();
    HRESULT ShowProgress(BSTR text, short percent, short flags);

private:
    TransfersHost& host_;
    DtmFrame& frame_;
    DtmLife& life_;
    DtmLock& lock_;
};

}  // namespace dtm
