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

bool InState(LONG state, LONG low, LONG high) { return state >= low && state <= high; }

}  // namespace

// What the data set's stream reads and writes of the DTM.
class CHART_DezaZOR::DataSetParts : public dtmdataset::Parts {
public:
    explicit DataSetParts(CHART_DezaZOR& dtm) : dtm_(dtm) {}

    BSTR DeviceTypeDocument() override { return dtm_.deviceTypeText_.get(); }
    void SetDeviceTypeDocument(BSTR text) override { dtm_.deviceTypeText_ = com::Bstr::CopyOf(text); }
    void SetFormatFlags(bool extended, bool priv) override {
        dtm_.SetStoreSwitches(extended ? 1 : 0, priv ? 1 : 0);
    }
    HRESULT SaveParameters(IStream* s, VARIANT_BOOL* ok) override { return dtm_.SaveParameters(s, ok); }
    HRESULT LoadParameters(IStream* s, VARIANT_BOOL* ok) override { return dtm_.LoadParameters(s, ok); }
    // The channel part: the channel container's one stream writer and reader.
    HRESULT SaveChannels(IStream* s, VARIANT_BOOL* ok) override { return dtm_.CqxFdtSaveChannels(s, ok); }
    HRESULT LoadChannels(IStream* s, VARIANT_BOOL* ok) override { return dtm_.CqxFdtLoadChannels(s, ok); }
    ULONG DataSetState() override { return dtm_.DataSetState(); }
    void SetDataSetState(ULONG state) override { dtm_.SetParameterChangeMode(state); }
    void BeginLoad() override { kept_ = dtm_.TakeSnapshot(); }
    void AbortLoad() override { dtm_.Restore(kept_); }

private:
    CHART_DezaZOR& dtm_;
    Snapshot kept_;
};

HRESULT CHART_DezaZOR::CqxFdtSaveChannels(IStream* stream, VARIANT_BOOL* ok) {
    return static_cast<IqxFdtChannelContainer4*>(this)->SaveChannels(stream, ok);
}

HRESULT CHART_DezaZOR::CqxFdtLoadChannels(IStream* stream, VARIANT_BOOL* ok) {
    return static_cast<IqxFdtChannelContainer4*>(this)->LoadChannels(stream, ok);
}

CHART_DezaZOR::Snapshot CHART_DezaZOR::TakeSnapshot() {
    Snapshot s;
    s.parameters = Parameters();
    s.deviceType = com::Bstr::CopyOf(deviceTypeText_);
    s.storeLimits = m_storeLimits;
    s.storePrivate = m_storePrivate;
    s.dataSetState = DataSetState();
    s.channels = channels_.Keep();
    return s;
}

void CHART_DezaZOR::Restore(Snapshot& s) {
    Parameters() = std::move(s.parameters);
    deviceTypeText_ = std::move(s.deviceType);
    SetStoreSwitches(s.storeLimits, s.storePrivate);
    m_dataSetState = s.dataSetState;
    channels_.Restore(s.channels);
}

// ------------------------------------------------------------ owner hooks

HRESULT CHART_DezaZOR::GetOwnerSystemTag(BSTR* tag) {
    com::ComPtr<IqxFdtBaseDTM> base;
    if (FAILED(base.QueryFrom(ControllingUnknown())) || !base) return E_NOINTERFACE;
    return base->GetSystemTag(tag);
}

void CHART_DezaZOR::SendModifiedNotice(BSTR tag) {
    if (frame_.Events()) frame_.Events()->OnParameterChanged(tag, nullptr);
}

void CHART_DezaZOR::SendChangeDocument(BSTR document) {
    // Thread message 16, run on this thread.
    if (frame_.Events() && InState(life_.State(), 7, 12)) frame_.Events()->OnParameterChanged(frame_.SystemTag(), document);
}

HRESULT CHART_DezaZOR::SaveChannelCollectionText(BSTR* text) {
    HRESULT hr = SaveChannelCollection(text);
    return hr == E_NOTIMPL ? E_NOINTERFACE : hr;
}

HRESULT CHART_DezaZOR::GetChannelReferenceText(BSTR* text) {
    HRESULT hr = GetChannelReferences(text);
    return hr == E_NOTIMPL ? S_OK : hr;
}

HRESULT CHART_DezaZOR::LoadChannelCollectionText(BSTR text) {
    HRESULT hr = LoadChannelCollection(text);
    return hr == E_NOTIMPL ? E_NOINTERFACE : hr;
}

// ------------------------------------------------------------ data set

HRESULT CHART_DezaZOR::LoadDataSet(IStream* stream, bool propertyMap) {
    Snapshot before = TakeSnapshot();
    DataSetParts parts(*this);
    VARIANT_BOOL loaded = VARIANT_FALSE;
    HRESULT hr = dtmdataset::LoadFromStream(stream, parts, &loaded);
    if (SUCCEEDED(hr) && loaded == VARIANT_TRUE && propertyMap) hr = dtmdataset::ReadPropertyMapBlock(stream);
    if (FAILED(hr) || loaded != VARIANT_TRUE) {
        Restore(before);
        return FAILED(hr) ? hr : E_FAIL;
    }
    loadedFromStorage_ = true;
    SetStorageState(0);
    return S_OK;
}

HRESULT CHART_DezaZOR::LoadDataSetFromBag(IPropertyBag* bag, IErrorLog* log) {
    DataSetParts parts(*this);
    HRESULT hr = dtmdataset::LoadFromPropertyBag(bag, log, parts);
    if (hr != S_OK) return FAILED(hr) ? hr : E_FAIL;
    loadedFromStorage_ = true;
    SetStorageState(0);
    return S_OK;
}

HRESULT CHART_DezaZOR::SaveDataSet(IStream* stream) {
    DataSetParts parts(*this);
    VARIANT_BOOL saved = VARIANT_FALSE;
    HRESULT hr = dtmdataset::SaveToStream(stream, parts, &saved);
    if (FAILED(hr)) return hr;
    if (saved != VARIANT_TRUE) return E_FAIL;
    SetStorageState(0);
    return S_OK;
}

STDMETHODIMP CHART_DezaZOR::Load(IStream* stream) {
    if (life_.State() != 1 && life_.State() != 3) return S_FALSE;
    return com::ComGuard([&]() -> HRESULT {
        if (stream == nullptr || FAILED(LoadDataSet(stream, true))) return S_FALSE;
        dirty_ = 0;
        SetDtmState(5);
        return S_OK;
    });
}

STDMETHODIMP CHART_DezaZOR::Save(IStream* stream, BOOL clearDirty) {
    if (life_.State() != 8 && life_.State() != 9 && life_.State() != 12) return S_FALSE;
    return com::ComGuard([&]() -> HRESULT {
        if (stream == nullptr || FAILED(SaveDataSet(stream))) return S_FALSE;
        if (FAILED(dtmdataset::WritePropertyMapBlock(stream))) return S_FALSE;
        if (clearDirty) dirty_ = 0;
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
        Snapshot before = TakeSnapshot();
        if (FAILED(LoadDataSetFromBag(bag, log))) {
            Restore(before);
            return S_FALSE;
        }
        dirty_ = 0;
        SetDtmState(5);
        return S_OK;
    });
}

STDMETHODIMP CHART_DezaZOR::Save(IPropertyBag* bag, BOOL clearDirty, BOOL) {
    if (life_.State() != 8 && life_.State() != 9 && life_.State() != 12) return S_FALSE;
    return com::ComGuard([&]() -> HRESULT {
        if (bag == nullptr) return S_FALSE;
        DataSetParts parts(*this);
        if (FAILED(dtmdataset::SaveToPropertyBag(bag, parts))) return S_FALSE;
        SetStorageState(0);
        if (clearDirty) dirty_ = 0;
        return S_OK;
    });
}

// ------------------------------------------------------------ IqxFdtStorageState

STDMETHODIMP CHART_DezaZOR::SetStorageState(LONG state) {
    return com::ComGuard([&] { return NotifyParametersChanged(static_cast<ULONG>(state)); });
}

STDMETHODIMP CHART_DezaZOR::GetStorageState(LONG* state) {
    if (state == nullptr) return E_INVALIDARG;
    *state = dataModified_ ? 1 : 0;
    return S_OK;
}

STDMETHODIMP CHART_DezaZOR::LoadFromStream(IUnknown* stream) {
    return com::ComGuard([&]() -> HRESULT {
        com::ComPtr<IStream> s;
        if (stream == nullptr || FAILED(s.QueryFrom(stream)) || !s) return E_POINTER;
        return LoadDataSet(s.get(), false);
    });
}

STDMETHODIMP CHART_DezaZOR::SaveToStream(IUnknown* stream) {
    return com::ComGuard([&]() -> HRESULT {
        com::ComPtr<IStream> s;
        if (stream == nullptr || FAILED(s.QueryFrom(stream)) || !s) return E_POINTER;
        return SaveDataSet(s.get());
    });
}

STDMETHODIMP CHART_DezaZOR::LoadFromPropertyBag(IUnknown* bag, IUnknown* errorLog) {
    return com::ComGuard([&]() -> HRESULT {
        com::ComPtr<IPropertyBag> b;
        com::ComPtr<IErrorLog> log;
        if (bag == nullptr || FAILED(b.QueryFrom(bag)) || !b) return E_POINTER;
        if (errorLog) log.QueryFrom(errorLog);
        Snapshot before = TakeSnapshot();
        HRESULT hr = LoadDataSetFromBag(b.get(), log.get());
        if (FAILED(hr)) Restore(before);
        return hr;
    });
}

STDMETHODIMP CHART_DezaZOR::SaveToPropertyBag(IUnknown* bag) {
    return com::ComGuard([&]() -> HRESULT {
        com::ComPtr<IPropertyBag> b;
        if (bag == nullptr || FAILED(b.QueryFrom(bag)) || !b) return E_POINTER;
        DataSetParts parts(*this);
        HRESULT hr = dtmdataset::SaveToPropertyBag(b.get(), parts);
        if (SUCCEEDED(hr)) SetStorageState(0);
        return hr;
    });
}

// ------------------------------------------------------------ data-set lock

STDMETHODIMP CHART_DezaZOR::LockDataSet(VARIANT_BOOL counted) {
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
    if (stream == nullptr || life_.State() != 8 || life_.UserLevel() <= 1) return S_FALSE;
    return com::ComGuard([&]() -> HRESULT {
        com::ComPtr<IStream> s;
        if (FAILED(s.QueryFrom(stream)) || !s) return S_FALSE;
        com::Bstr text;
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
        if (FAILED(ImportDocumentText(text))) return S_FALSE;
        *result = VARIANT_TRUE;
        return S_OK;
    });
}

// ------------------------------------------------------------ IDtmParameter

STDMETHODIMP CHART_DezaZOR::GetParameters(BSTR, BSTR* result) {
    if (result == nullptr) return E_INVALIDARG;
    *result = nullptr;
    if (!InState(life_.State(), 6, 12)) {
        *result = SysAllocString(L"");
        return S_FALSE;
    }
    return com::ComGuard([&] { return BuildDtmParameterDocument(result); });
}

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
        doc->get_doctype(doctype.Out());
        if (doctype) return S_FALSE;
        LockDataSet(VARIANT_TRUE);
        if (!lock_.Locked()) {
            ReleaseDataSetLock();
            return S_FALSE;
        }
        BeginEndParameterUpdate(true);
        HRESULT hr = CqxFDT_ParameterHandlerImpl::ImportDtmVariables(doc.get());
        SetParameterChangeMode(1);
        BeginEndParameterUpdate(false);
        ReleaseDataSetLock();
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
        return CqxFDT_ParameterHandlerImpl::ImportDtmVariables(doc.get());
    });
}

// ------------------------------------------------------------ IFdtEvents

STDMETHODIMP CHART_DezaZOR::OnParameterChanged(BSTR, BSTR document) {
    return com::ComGuard([&] { return OnParameterChangedDocument(document); });
}

// ------------------------------------------------------------ working copies

namespace {

// The elements of a one-dimensional array VARIANT (empty: none).
HRESULT Elements(const VARIANT& v, std::vector<com::Variant>& out) {
    out.clear();
    if ((v.vt & VT_ARRAY) == 0 || v.parray == nullptr) return E_INVALIDARG;
    LONG lower = 0, upper = -1;
    HRESULT hr = SafeArrayGetLBound(v.parray, 1, &lower);
    if (SUCCEEDED(hr)) hr = SafeArrayGetUBound(v.parray, 1, &upper);
    if (FAILED(hr)) return hr;
    const VARTYPE element = v.vt & VT_TYPEMASK;
    for (LONG i = lower; i <= upper; ++i) {
        com::Variant item;
        if (element == VT_VARIANT) {
            hr = SafeArrayGetElement(v.parray, &i, &item);
        } else if (element == VT_BSTR) {
            BSTR b = nullptr;
            hr = SafeArrayGetElement(v.parray, &i, &b);
            if (SUCCEEDED(hr)) {
                item.vt = VT_BSTR;
                item.bstrVal = b;
            }
        } else {
            hr = DISP_E_BADVARTYPE;
        }
        if (FAILED(hr)) return hr;
        out.push_back(std::move(item));
    }
    return S_OK;
}

HRESULT VariantText(const VARIANT& v, std::wstring& text) {
    com::Variant t;
    VARIANT source = v;
    HRESULT hr = ChangeVariantType(&t, &source, VT_BSTR, LOCALE_USER_DEFAULT, 0);
    if (FAILED(hr)) return hr;
    if (t.vt != VT_BSTR) return E_FAIL;
    text.assign(t.bstrVal ? t.bstrVal : L"", SysStringLen(t.bstrVal));
    return S_OK;
}

com::Variant NameArray(std::initializer_list<const wchar_t*> names) {
    SAFEARRAY* a = SafeArrayCreateVector(VT_VARIANT, 0, static_cast<ULONG>(names.size()));
    com::Variant out;
    if (a == nullptr) return out;
    LONG i = 0;
    for (const wchar_t* n : names) {
        com::Variant v(n);
        SafeArrayPutElement(a, &i, &v);
        ++i;
    }
    out.vt = VT_ARRAY | VT_VARIANT;
    out.parray = a;
    return out;
}

constexpr wchar_t kWorkingCopy[] = L"WORKING_COPY";

}  // namespace

HRESULT CHART_DezaZOR::PrepareWorkingCopy(DeviceDataSetAccess* store) {
    com::Variant workingCopy(kWorkingCopy), empty;
    VARIANT_BOOL exists = VARIANT_FALSE, flag = VARIANT_FALSE;
    store->DataSetExists(workingCopy, &exists, &flag);
    if (exists != VARIANT_FALSE) store->DeleteDataSet(workingCopy, &flag);
    com::Variant top;
    HRESULT hr = store->GetChildren(empty, &top, &flag);
    if (FAILED(hr)) return hr;
    if (top.vt == VT_EMPTY || (top.vt & VT_ARRAY) == 0 || top.parray == nullptr) return S_OK;
    std::vector<com::Variant> elements;
    hr = Elements(top, elements);
    if (FAILED(hr)) return hr;
    if (elements.empty()) return S_OK;
    hr = store->CreateDataSet(workingCopy, empty, empty, empty, &flag);
    if (FAILED(hr)) return hr;
    for (const com::Variant& element : elements) {
        std::wstring text;
        hr = VariantText(element, text);
        if (FAILED(hr)) return hr;
        CreateDataSetCopy(element, workingCopy, com::Variant((text + L"_DIALOG_COPY").c_str()));
    }
    return S_OK;
}

STDMETHODIMP CHART_DezaZOR::InitChannels(LONG) {
    return com::ComGuard([&]() -> HRESULT {
        if (deviceTypeText_.Length() == 0) return E_UNEXPECTED;
        // The device-type hook of this DTM adds no parameters.
        HRESULT hr = S_OK;
        com::ComPtr<DeviceDataSetAccess> store;
        if (SUCCEEDED(store.QueryFrom(ControllingUnknown())) && store) hr = PrepareWorkingCopy(store.get());
        if (SUCCEEDED(hr)) {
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
        std::wstring sourceText, markerText;
        HRESULT hr = VariantText(source, sourceText);
        if (SUCCEEDED(hr)) hr = VariantText(marker, markerText);
        if (FAILED(hr)) return hr;
        const std::wstring copyId = sourceText + L"_COPY";
        VARIANT_BOOL flag = VARIANT_FALSE;
        bool base = false;
        {
            com::Variant values;
            std::vector<com::Variant> type;
            std::wstring text;
            if (SUCCEEDED(store->GetProperties(source, NameArray({L"type"}), &values, &flag)) &&
                SUCCEEDED(Elements(values, type)) && !type.empty() && SUCCEEDED(VariantText(type[0], text)))
                base = text == L"base";
        }
        // The device-type name; the kept element may lack its prefix declaration.
        const std::wstring wrapped = L"<FDT xmlns:fdt=\"x-schema:FDTDataTypesSchema.xml\">" +
                                     std::wstring(deviceTypeText_.View()) + L"</FDT>";
        com::ComPtr<IXMLDOMDocument2> doc;
        VARIANT_BOOL parsed = VARIANT_FALSE;
        if (FAILED(LoadPlainXMLDocument(wrapped.c_str(), doc.Out(), &parsed)) || parsed != VARIANT_TRUE) return S_FALSE;
        com::Bstr name;
        if (GetXMLNodeString(name.Out(), doc.get(), L"FDT/fdt:DtmDeviceType/fdt:VersionInformation/@name") != S_OK)
            name = com::Bstr();
        const bool named = name.Length() != 0 && copyId.find(name.View()) != std::wstring::npos;
        if (markerText.find(L"_DIALOG_COPY") == std::wstring::npos && !named && !base) return S_OK;

        com::Variant copy(copyId.c_str()), names = NameArray({L"name", L"path", L"treegroup_id"}), values;
        store->GetProperties(source, names, &values, &flag);
        store->CreateDataSet(copy, parent, names, values, &flag);
        com::Variant data;
        data.vt = VT_ARRAY | VT_VARIANT;
        data.parray = nullptr;
        store->GetDataSetValue(source, &data, &flag);
        if (data.vt != VT_EMPTY && !((data.vt & VT_ARRAY) && data.parray == nullptr))
            store->SetDataSetValue(copy, data, &flag);
        com::Variant children;
        hr = store->GetChildren(source, &children, &flag);
        if (FAILED(hr)) return hr;
        std::vector<com::Variant> elements;
        if (children.vt != VT_EMPTY && SUCCEEDED(Elements(children, elements))) {
            for (const com::Variant& child : elements) {
                std::wstring text;
                hr = VariantText(child, text);
                if (FAILED(hr)) return hr;
                CreateDataSetCopy(child, copy, com::Variant((text + L"_COPY").c_str()));
            }
        }
        return S_OK;
    });
}
