// The DTM's data set and its exchange with the frame: IPersistStreamInit,
// IPersistPropertyBag, IqxFdtStorageState, the lock in the frame,
// IDtmImportExport, IDtmParameter and the change documents of IFdtEvents.
#include "HART_DezaZOR.h"

#include "CFdtVariant.h"
#include "VariantConvert.h"
#include "ParameterExchange.h"
#include "XmlHelpers.h"
#include "com/ComGuard.h"
#include "com/VariantChange.h"

namespace {

// Both bounds belong to the range. The numbers passed in are the DTM states named in
// DtmStates.cpp, such as 8 for configured and 12 for online.
bool InState(LONG state, LONG low, LONG high) { return state >= low && state <= high; }

}  // namespace

// What the data set needs of the parameter handler and the channel container.
class CHART_DezaZOR::StorageLink final : public dtm::StorageHost {
public:
    // The link borrows the DTM and does not count a reference, so it must not be used after the
    // DTM is gone.
    explicit StorageLink(CHART_DezaZOR& dtm) : dtm_(dtm) {}

    HRESULT SaveParameters(IStream* s, VARIANT_BOOL* ok) override { return dtm_.SaveParameters(s, ok); }
    HRESULT LoadParameters(IStream* s, VARIANT_BOOL* ok) override { return dtm_.LoadParameters(s, ok); }
    // The channel container's one stream writer and reader.
    HRESULT SaveChannels(IStream* s, VARIANT_BOOL* ok) override {
        return static_cast<IqxFdtChannelContainer4&>(dtm_).SaveChannels(s, ok);
    }
    HRESULT LoadChannels(IStream* s, VARIANT_BOOL* ok) override {
        return static_cast<IqxFdtChannelContainer4&>(dtm_).LoadChannels(s, ok);
    }
    void SetFormatFlags(bool extended, bool priv) override { dtm_.SetStoreSwitches(extended ? 1 : 0, priv ? 1 : 0); }
    ULONG DataSetState() override { return dtm_.DataSetState(); }
    void SetDataSetState(ULONG state) override { dtm_.SetParameterChangeMode(state); }
    // Takes the snapshot that Restore puts back: parameters, both store switches, the data set
    // state and the channels. A further piece of data that loading can change has to be added to
    // both methods.
    Kept Keep() override {
        Kept k;
        k.parameters = dtm_.Parameters();
        k.storeLimits = dtm_.m_storeLimits;
        k.storePrivate = dtm_.m_storePrivate;
        k.dataSetState = dtm_.DataSetState();
        k.channels = dtm_.channels_.Keep();
        return k;
    }
    void Restore(Kept& k) override {
        // The parameters are moved out of the snapshot, so one Kept serves one Restore.
        dtm_.Parameters() = std::move(k.parameters);
        dtm_.SetStoreSwitches(k.storeLimits, k.storePrivate);
        // Written straight to the member, so the old value returns without passing through
        // SetParameterChangeMode as SetDataSetState does.
        dtm_.m_dataSetState = k.dataSetState;
        dtm_.channels_.Restore(k.channels);
    }
    // Takes the same way as a frame's call of SetStorageState with 0.
    void Stored() override { dtm_.SetStorageState(0); }
    bool OffersDeviceType(BSTR element) override { return dtm_.information_.OffersStoredDeviceType(element); }

private:
    CHART_DezaZOR& dtm_;
};

std::unique_ptr<dtm::StorageHost> CHART_DezaZOR::MakeStorageLink() { return std::make_unique<StorageLink>(*this); }

// ------------------------------------------------------------ owner hooks

HRESULT CHART_DezaZOR::GetOwnerSystemTag(BSTR* tag) {
    // Asks the controlling unknown and not this object directly, so in an aggregate the outer
    // object supplies the tag.
    com::ComPtr<IqxFdtBaseDTM> base;
    if (FAILED(base.QueryFrom(ControllingUnknown())) || !base) return E_NOINTERFACE;
    return base->GetSystemTag(tag);
}

// Opens or closes a bracket around parameter changes, so that a group of changes ends in one
// notice to the frame instead of one for each parameter. Each call with true needs a matching call
// with false.
HRESULT CHART_DezaZOR::BeginEndParameterUpdate(bool begin) {
    if (begin) {
        storage_.BeginParameterUpdate();
        return S_OK;
    }
    // EndParameterUpdate stands first so that the bracket is closed in every case. No notice goes
    // out when it returns false or when the data is unmodified.
    if (!storage_.EndParameterUpdate() || !storage_.DataModified()) return S_OK;
    com::Bstr tag;
    // S_FALSE reports only that the notice was not sent; the bracket is already closed and must
    // not be closed again.
    if (FAILED(GetOwnerSystemTag(tag.Out()))) return S_FALSE;
    SendModifiedNotice(tag);
    return S_OK;
}

void CHART_DezaZOR::SendModifiedNotice(BSTR tag) {
    // The null document says that something changed without saying what; SendChangeDocument is the
    // call that carries the details.
    if (frame_.Events()) frame_.Events()->OnParameterChanged(tag, nullptr);
}

void CHART_DezaZOR::SendChangeDocument(BSTR document) {
    // Thread message 16, run on this thread.
    if (frame_.Events() && InState(life_.State(), 7, 12)) frame_.Events()->OnParameterChanged(frame_.SystemTag(), document);
}

HRESULT CHART_DezaZOR::SaveChannelCollectionText(BSTR* text) {
    HRESULT hr = SaveChannelCollection(text);
    // The callers get E_NOINTERFACE for a collection that is not implemented, so they need to know
    // only one code for that case. LoadChannelCollectionText does the same.
    return hr == E_NOTIMPL ? E_NOINTERFACE : hr;
}

HRESULT CHART_DezaZOR::GetChannelReferenceText(BSTR* text) {
    HRESULT hr = GetChannelReferences(text);
    // Here a missing implementation counts as success, unlike in the two collection calls, so
    // having no references does not fail the caller.
    return hr == E_NOTIMPL ? S_OK : hr;
}

HRESULT CHART_DezaZOR::LoadChannelCollectionText(BSTR text) {
    HRESULT hr = LoadChannelCollection(text);
    return hr == E_NOTIMPL ? E_NOINTERFACE : hr;
}

// ------------------------------------------------------------ data set

STDMETHODIMP CHART_DezaZOR::Load(IStream* stream) {
    // Created (1) and released (3) are the states from which the transition table allows
    // PersistLoad. Failures come back as S_FALSE and leave the state as it was.
    if (life_.State() != 1 && life_.State() != 3) return S_FALSE;
    return com::ComGuard([&]() -> HRESULT {
        if (stream == nullptr || FAILED(storage_.Load(stream, true))) return S_FALSE;
        // The dirty flag goes down before the state changes, so whatever runs on entering
        // persistLoaded (5) already finds it cleared.
        storage_.SetDirty(false);
        SetDtmState(5);
        return S_OK;
    });
}

STDMETHODIMP CHART_DezaZOR::Save(IStream* stream, BOOL clearDirty) {
    // Saving is open in configured (8), communicationSet (9) and online (12), but not in 10 and
    // 11, while the DTM is on its way online or offline.
    if (life_.State() != 8 && life_.State() != 9 && life_.State() != 12) return S_FALSE;
    return com::ComGuard([&]() -> HRESULT {
        if (stream == nullptr || FAILED(storage_.Save(stream))) return S_FALSE;
        // The property map block follows the data set in the stream, so the two writes must keep
        // this order. SaveToStream writes the data set alone.
        if (FAILED(dtmdataset::WritePropertyMapBlock(stream))) return S_FALSE;
        // Cleared only after both writes have succeeded; a failed save leaves the data marked as
        // changed.
        if (clearDirty) storage_.SetDirty(false);
        return S_OK;
    });
}

STDMETHODIMP CHART_DezaZOR::GetSizeMax(ULARGE_INTEGER* size) {
    if (size == nullptr) return E_POINTER;
    size->QuadPart = 4;
    return S_OK;
}

STDMETHODIMP CHART_DezaZOR::Load(IPropertyBag* bag, IErrorLog* log) {
    if (life_.State() != 1 && life_.State() != 3) return S_FALSE;
    return com::ComGuard([&]() -> HRESULT {
        if (FAILED(storage_.LoadFromBag(bag, log))) return S_FALSE;
        storage_.SetDirty(false);
        SetDtmState(5);
        return S_OK;
    });
}

// The unnamed last argument, which asks for all properties, has no influence: SaveToBag gets only
// the bag.
STDMETHODIMP CHART_DezaZOR::Save(IPropertyBag* bag, BOOL clearDirty, BOOL) {
    if (life_.State() != 8 && life_.State() != 9 && life_.State() != 12) return S_FALSE;
    return com::ComGuard([&]() -> HRESULT {
        if (bag == nullptr || FAILED(storage_.SaveToBag(bag))) return S_FALSE;
        if (clearDirty) storage_.SetDirty(false);
        return S_OK;
    });
}

// ------------------------------------------------------------ IqxFdtStorageState

STDMETHODIMP CHART_DezaZOR::SetStorageState(LONG state) {
    return com::ComGuard([&] { return NotifyParametersChanged(static_cast<ULONG>(state)); });
}

// Answers 1 or 0 from the storage's own record of changes, not the number last given to
// SetStorageState.
STDMETHODIMP CHART_DezaZOR::GetStorageState(LONG* state) {
    if (state == nullptr) return E_INVALIDARG;
    *state = storage_.DataModified() ? 1 : 0;
    return S_OK;
}

// Loads without the state check and the move to state 5 that IPersistStreamInit's Load makes, and
// leaves the dirty flag to the storage. The storage's own HRESULT reaches the caller instead of
// S_FALSE.
STDMETHODIMP CHART_DezaZOR::LoadFromStream(IUnknown* stream) {
    return com::ComGuard([&]() -> HRESULT {
        com::ComPtr<IStream> s;
        if (stream == nullptr || FAILED(s.QueryFrom(stream)) || !s) return E_POINTER;
        return storage_.Load(s.get(), false);
    });
}

STDMETHODIMP CHART_DezaZOR::SaveToStream(IUnknown* stream) {
    return com::ComGuard([&]() -> HRESULT {
        com::ComPtr<IStream> s;
        if (stream == nullptr || FAILED(s.QueryFrom(stream)) || !s) return E_POINTER;
        return storage_.Save(s.get());
    });
}

STDMETHODIMP CHART_DezaZOR::LoadFromPropertyBag(IUnknown* bag, IUnknown* errorLog) {
    return com::ComGuard([&]() -> HRESULT {
        com::ComPtr<IPropertyBag> b;
        com::ComPtr<IErrorLog> log;
        if (bag == nullptr || FAILED(b.QueryFrom(bag)) || !b) return E_POINTER;
        // The log is optional: if the object offers no IErrorLog, loading goes on without one.
        if (errorLog) log.QueryFrom(errorLog);
        return storage_.LoadFromBag(b.get(), log.get());
    });
}

STDMETHODIMP CHART_DezaZOR::SaveToPropertyBag(IUnknown* bag) {
    return com::ComGuard([&]() -> HRESULT {
        com::ComPtr<IPropertyBag> b;
        if (bag == nullptr || FAILED(b.QueryFrom(bag)) || !b) return E_POINTER;
        return storage_.SaveToBag(b.get());
    });
}

// ------------------------------------------------------------ data-set lock

STDMETHODIMP CHART_DezaZOR::LockDataSet(VARIANT_BOOL counted) {
    // Any value other than VARIANT_FALSE asks for the counted lock, so a caller passing 1 instead
    // of VARIANT_TRUE is understood too.
    return com::ComGuard([&] { return lock_.Lock(counted != VARIANT_FALSE); });
}

STDMETHODIMP CHART_DezaZOR::ReleaseDataSetLock() {
    return com::ComGuard([&] { return lock_.Release(); });
}

STDMETHODIMP CHART_DezaZOR::UnlockDataSet() {
    return com::ComGuard([&] { return lock_.Unlock(); });
}

// ------------------------------------------------------------ IDtmImportExport

STDMETHODIMP CHART_DezaZOR::Export(IUnknown* stream, VARIANT_BOOL* result) {
    if (result == nullptr) return E_POINTER;
    *result = VARIANT_FALSE;
    // Both directions of the exchange are tied to configured (8) and to a user level of 2 or more.
    // The result is set before this test, so a refused caller reads VARIANT_FALSE.
    if (stream == nullptr || life_.State() != 8 || life_.UserLevel() <= 1) return S_FALSE;
    return com::ComGuard([&]() -> HRESULT {
        com::ComPtr<IStream> s;
        if (FAILED(s.QueryFrom(stream)) || !s) return S_FALSE;
        com::Bstr text;
        // The whole document is built before the first write, so a failure in building it leaves
        // the stream untouched.
        if (FAILED(BuildExportDocument(text.Out()))) return S_FALSE;
        if (FAILED(paramexchange::WriteExportStream(s.get(), text))) return S_FALSE;
        *result = VARIANT_TRUE;
        return S_OK;
    });
}

STDMETHODIMP CHART_DezaZOR::Import(IUnknown* stream, VARIANT_BOOL* result) {
    if (result == nullptr) return E_POINTER;
    *result = VARIANT_FALSE;
    if (stream == nullptr || life_.State() != 8 || life_.UserLevel() <= 1) return S_FALSE;
    return com::ComGuard([&]() -> HRESULT {
        com::ComPtr<IStream> s;
        if (FAILED(s.QueryFrom(stream)) || !s) return S_FALSE;
        com::Bstr text;
        if (FAILED(paramexchange::ReadImportStream(s.get(), text.Out()))) return S_FALSE;
        // The text is read completely before the import starts, so a stream that cannot be read
        // changes no parameter.
        if (FAILED(ImportDocumentText(text))) return S_FALSE;
        *result = VARIANT_TRUE;
        return S_OK;
    });
}

// ------------------------------------------------------------ IDtmParameter

STDMETHODIMP CHART_DezaZOR::GetParameters(BSTR, BSTR* result) {
    if (result == nullptr) return E_INVALIDARG;
    *result = nullptr;
    // Outside states 6 to 12 the caller still gets an allocated empty string, which it frees like
    // any other answer.
    if (!InState(life_.State(), 6, 12)) {
        *result = SysAllocString(L"");
        return S_FALSE;
    }
    return com::ComGuard([&] { return BuildDtmParameterDocument(result); });
}

// Checks the document first, then takes the lock, opens the update bracket, imports, and undoes
// the two in reverse order. The document is refused before the lock is touched, so a bad one never
// disturbs another holder.
STDMETHODIMP CHART_DezaZOR::SetParameters(BSTR, BSTR document, VARIANT_BOOL* result) {
    if (result == nullptr) return E_INVALIDARG;
    *result = VARIANT_FALSE;
    if (!InState(life_.State(), 8, 12) || life_.UserLevel() <= 1) return S_FALSE;
    return com::ComGuard([&]() -> HRESULT {
        com::ComPtr<IXMLDOMDocument2> doc;
        VARIANT_BOOL ok = VARIANT_FALSE;
        if (document == nullptr || LoadXMLDocument(document, doc.Out(), &ok) != S_OK || ok != VARIANT_TRUE)
            return S_FALSE;
        com::ComPtr<IXMLDOMDocumentType> doctype;
        // A document with a DOCTYPE is refused; the pointer stays null when there is none.
        doc->get_doctype(doctype.Out());
        if (doctype) return S_FALSE;
        LockDataSet(VARIANT_TRUE);
        // Whether the lock was obtained is read from lock_, not from the HRESULT. The release on
        // this path pairs with the request just made.
        if (!lock_.Locked()) {
            ReleaseDataSetLock();
            return S_FALSE;
        }
        BeginEndParameterUpdate(true);
        HRESULT hr = CqxFDT_ParameterHandlerImpl::ImportDtmVariables(doc.get());
        SetParameterChangeMode(1);
        // Closing the bracket sends the change notice, so it comes after the change mode is set
        // and while the lock is still held.
        BeginEndParameterUpdate(false);
        ReleaseDataSetLock();
        // The import result is tested only now, so that a failed import also leaves the bracket
        // closed and the lock released.
        if (FAILED(hr)) {
            TraceMessage("%s", "An error occurred during IDtmParameter::SetParameters");
            return S_FALSE;
        }
        *result = VARIANT_TRUE;
        return S_OK;
    });
}

STDMETHODIMP CHART_DezaZOR::ImportDtmVariables(IUnknown* document) {
    return com::ComGuard([&]() -> HRESULT {
        com::ComPtr<IXMLDOMDocument2> doc;
        if (document == nullptr || FAILED(doc.QueryFrom(document)) || !doc) return E_POINTER;
        // The base class is named because an unqualified call could bind to this method again: the
        // document pointer converts to IUnknown, and the call would never end.
        return CqxFDT_ParameterHandlerImpl::ImportDtmVariables(doc.get());
    });
}

// ------------------------------------------------------------ IFdtEvents

STDMETHODIMP CHART_DezaZOR::OnParameterChanged(BSTR, BSTR document) {
    return com::ComGuard([&] { return OnParameterChangedDocument(document); });
}

// ------------------------------------------------------------ working copies

STDMETHODIMP CHART_DezaZOR::InitChannels(LONG) {
    return com::ComGuard([&]() -> HRESULT {
        // The working copy belongs to a device type, so nothing can be prepared until the storage
        // has one.
        if (SysStringLen(storage_.DeviceType()) == 0) return E_UNEXPECTED;
        // The device-type hook of this DTM adds no parameters.
        HRESULT hr = S_OK;
        com::ComPtr<DeviceDataSetAccess> store;
        // An object without DeviceDataSetAccess skips the working copy and goes on to the channels
        // with S_OK; CreateDataSetCopy, in contrast, cannot do without that interface.
        if (SUCCEEDED(store.QueryFrom(ControllingUnknown())) && store) hr = storage_.PrepareWorkingCopy(store.get());
        if (SUCCEEDED(hr)) {
            // The attach hook runs only after the channels have been checked, and any failure up
            // to here ends in the container being dropped below.
            hr = CheckChannelsAttached();
            if (SUCCEEDED(hr)) hr = AfterAttachHook();
        }
        if (FAILED(hr)) {
            TraceMessage("Could not initialize the channels: 0x%08X!", static_cast<unsigned>(hr));
            frame_.DropContainer();
            return hr;
        }
        return S_OK;
    });
}

STDMETHODIMP CHART_DezaZOR::CreateDataSetCopy(VARIANT source, VARIANT parent, VARIANT marker) {
    return com::ComGuard([&]() -> HRESULT {
        com::ComPtr<DeviceDataSetAccess> store;
        if (FAILED(store.QueryFrom(ControllingUnknown())) || !store) return E_POINTER;
        return storage_.CopyDataSet(store.get(), source, parent, marker);
    });
}
