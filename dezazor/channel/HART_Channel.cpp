/*
 * Puts the COM face on a HART channel: most interface calls are passed to the core (communication,
 * events, worker) or to the services (devices, scans, child DTMs, addresses), while tag, identity,
 * documents and persistence are handled here. In the other direction the core and services reach
 * the owning DTM and the frame through this object. Both exist twice, as the pointers given by
 * SetParentDtm and SetFrame and as the worker's own pointers, carried over by MarshalForWorker and
 * AttachWorker. Each callback picks the pair that belongs to the calling thread, so code here must
 * go through GetOwnerDtm or FrameForThread. The parent DTM and frame have to be set before the
 * worker can attach.
 */
#include "HART_Channel.h"

#include "ChannelCallback.h"
#include "XmlHelpers.h"
#include "com/ComGuard.h"
#include "com/Registrar.h"
#include "com/Variant.h"
#include "com/VariantChange.h"
#include "hart_channel_protocol.h"

namespace {

// This parameter lives in the channel's own handler, whereas the change counter below is read and
// written in the owning DTM's.
constexpr ULONG kChannelTagParameter = 1009;
constexpr ULONG kChangeCounterParameter = 1010;
constexpr LONG kEventTrace = 16;
// The same value is the upper end of the state range that the document methods ask of
// CheckDtmState.
constexpr LONG kStateOnline = 12;
constexpr wchar_t kSetParametersFailed[] = L"An error occurred during IFdtChannel::SetChannelParameters";

com::Variant Id(ULONG id) { return com::Variant(static_cast<unsigned long>(id)); }

// The DTM parameter as a byte, when it is one.
bool ReadByte(IqxFdtParameterHandler4* handler, ULONG id, uint8_t& out) {
    com::Variant value;
    // The type must match exactly, with no conversion: a 5 held as VT_I4 is refused. On refusal
    // out stays untouched, so the caller's default survives.
    if (handler->GetParameterValue(Id(id), &value) != S_OK || value.vt != VT_UI1) return false;
    out = value.bVal;
    return true;
}

}  // namespace

std::span<const com::InterfaceEntry> CHART_Channel::Interfaces() {
    using T = CHART_Channel;
    // Built once on the first call and kept for the life of the module, so the returned span stays
    // valid. IDispatch is answered through IHART_Channel, and the last entry hands
    // IqxFdtTranslation on to the owning DTM instead of this object.
    static const com::InterfaceEntry map[] = {
        com::Entry<T, IHART_Channel>(),
        com::Entry<T, IDispatch, IHART_Channel>(),
        com::Entry<T, IFdtChannelSubTopology2>(),
        com::Entry<T, IFdtChannelScan>(),
        com::Entry<T, IqxFdtBaseChannel>(),
        com::Entry<T, IFdtChannel>(),
        com::Entry<T, IqxFdtParameterHandler4>(),
        com::Entry<T, IqxFdtParameterInfo>(),
        com::Entry<T, IqxFdtParameterValidation>(),
        com::Entry<T, IqxFdtParametersImportExport>(),
        com::Entry<T, IPersistStreamInit>(),
        com::Entry<T, IFdtFunctionBlockData>(),
        com::Entry<T, IFdtCommunication>(),
        com::Entry<T, IFdtChannelSubTopology>(),
        com::Entry<T, IqxFdtTranslationEvent>(),
        com::Forward<T, IqxFdtTranslation, &T::QueryOwnerTranslation>(),
    };
    return map;
}

HRESULT CHART_Channel::Create(IUnknown* outer, REFIID iid, void** ppv) {
    return com::Object<CHART_Channel>::Create(outer, iid, ppv);
}

// Adds the key descriptions to the list; the caller does the writing.
void CHART_Channel::Registration(std::vector<com::RegKey>& keys, const std::wstring& modulePath) {
    com::ClassKeys cls{CLSID_HART_Channel, L"HART Channel", L"qxFDT.viDuduDiviDEDu2_HART_Channel.1",
                       L"qxFDT.viDuduDiviDEDu2_HART_Channel", LIBID_viDUDU_DEZAZORLib};
    com::AddClassKeys(keys, cls, modulePath);
}

CHART_Channel::CHART_Channel()
    : core_(std::make_unique<HartChannelCore>(*this)),
      services_(std::make_unique<ChannelServices>(*core_, *this, *this)) {}

CHART_Channel::~CHART_Channel() {
    // The worker ends before anything it uses goes.
    core_->Stop();
    // The services hold a reference to the core, so they go first.
    services_.reset();
    core_.reset();
}

HRESULT CHART_Channel::FinalConstruct() { return DefineChannelParameters(); }

IUnknown* CHART_Channel::ControllingUnknown() {
    // When aggregated, the outer object is the identity to hand out. Otherwise one base has to be
    // named for the cast, because the class reaches IUnknown through several interfaces.
    IUnknown* outer = OuterUnknown();
    return outer ? outer : static_cast<IqxFdtBaseChannel*>(this);
}

// Defines the channel tag as a string parameter of this object. Its default text is what
// GetChannelParameters reports until SetChannelParameters or a load puts another in its place.
HRESULT CHART_Channel::DefineChannelParameters() {
    paramhandler::ParameterDefinition d;
    d.target = &Parameters();
    d.id = kChannelTagParameter;
    d.address = -1;
    d.name = "qx VKT - HART Channel";
    d.label = d.name;
    d.valueType = VT_BSTR;
    d.value = d.name;
    d.defaultValue = d.name;
    d.persistent = 1;
    d.flags = 113;
    d.accessLevel = 2;
    return DefineStringParameter(d);
}

// ------------------------------------------------------------ owning DTM

HRESULT CHART_Channel::GetOwnerDtm(IDtm** dtm) {
    if (dtm == nullptr) return E_POINTER;
    *dtm = nullptr;
    // An interface pointer is bound to its apartment, so the worker must use the pointer it
    // unmarshalled itself and other threads the one from SetParentDtm. The core is tested first
    // because it is already gone late in the destructor.
    IDtm* owner = core_ && core_->OnWorkerThread() ? workerDtm_.get() : parentDtm_;
    if (owner == nullptr) return E_FAIL;
    // The caller receives a counted reference and has to release it, although parentDtm_ itself is
    // held without one.
    owner->AddRef();
    *dtm = owner;
    return S_OK;
}

HRESULT CHART_Channel::QueryOwnerTranslation(REFIID iid, void** ppv) {
    if (ppv == nullptr) return E_POINTER;
    *ppv = nullptr;
    com::ComPtr<IDtm> dtm;
    if (FAILED(GetOwnerDtm(dtm.Out()))) return E_NOINTERFACE;
    const HRESULT hr = dtm->QueryInterface(iid, ppv);
    // Each failure is turned into E_NOINTERFACE, the answer a caller of QueryInterface expects for
    // an interface that is not there.
    return FAILED(hr) ? E_NOINTERFACE : hr;
}

HRESULT CHART_Channel::WriteAuditRecord(BSTR description, BSTR head, BSTR oldText, BSTR newText) {
    com::ComPtr<IDtm> dtm;
    // Without an owner there is nowhere to write the record, and that is not treated as an error.
    if (FAILED(GetOwnerDtm(dtm.Out()))) return S_OK;
    return dtm::WriteAuditRecordTo(dtm.get(), description, head, oldText, newText);
}

// Tells the DTM two separate things: the storage state, and that its channels were modified.
// Either is left out when the DTM lacks the interface, and the result is S_OK in any case.
HRESULT CHART_Channel::NotifyChannelDataChanged(LONG state) {
    com::ComPtr<IDtm> dtm;
    if (FAILED(GetOwnerDtm(dtm.Out()))) return S_OK;
    com::ComPtr<IqxFdtStorageState> storage;
    if (SUCCEEDED(storage.QueryFrom(dtm.get())) && storage) storage->SetStorageState(state);
    com::ComPtr<IqxFdtChannelPersist> persist;
    if (SUCCEEDED(persist.QueryFrom(dtm.get())) && persist) persist->SetChannelsModified(VARIANT_TRUE);
    return S_OK;
}

// Both limits are included: for 7 to 12 a state of 12 gives S_OK and a state of 6 gives S_FALSE.
// E_FAIL means that the state could not be read, so callers must compare with S_OK and not use
// SUCCEEDED.
HRESULT CHART_Channel::CheckDtmState(LONG low, LONG high) {
    com::ComPtr<IDtm> dtm;
    com::ComPtr<IqxFdtBaseDTM> base;
    if (FAILED(GetOwnerDtm(dtm.Out())) || FAILED(base.QueryFrom(dtm.get())) || !base) return E_FAIL;
    LONG state = 0;
    if (FAILED(base->GetDtmState(&state))) return E_FAIL;
    return state >= low && state <= high ? S_OK : S_FALSE;
}

// ------------------------------------------------------------ ChannelHost

HRESULT CHART_Channel::MarshalForWorker() {
    // Runs on the thread that owns the original pointers. Streams left from an earlier start that
    // were not taken are dropped before new ones are made.
    dtmStream_.Discard();
    frameStream_.Discard();
    HRESULT hr = dtm::MarshalledInterface::Make(IID_IUnknown, parentDtm_, dtmStream_);
    if (FAILED(hr)) return hr;
    if (frame_) {
        hr = dtm::MarshalledInterface::Make(__uuidof(IFdtContainer), frame_.get(), frameStream_);
        if (FAILED(hr)) return E_FAIL;
    }
    return S_OK;
}

// The worker's half of the hand-over: it takes both streams in its own apartment, which gives it
// pointers it may call. It must run on the worker, after MarshalForWorker has filled the streams.
HRESULT CHART_Channel::AttachWorker() {
    workerDtm_ = nullptr;
    workerFrame_ = nullptr;
    com::ComPtr<IUnknown> dtm;
    // The DTM travels as IUnknown and is asked for IDtm here, so a parent without that interface
    // shows up as an empty workerDtm_.
    if (!dtmStream_.empty() && SUCCEEDED(dtmStream_.Take(IID_IUnknown, dtm.OutVoid())) && dtm &&
        FAILED(workerDtm_.QueryFrom(dtm.get())))
        workerDtm_ = nullptr;
    if (!frameStream_.empty() && FAILED(frameStream_.Take(__uuidof(IFdtContainer), workerFrame_.OutVoid())))
        workerFrame_ = nullptr;
    // The worker gets both pointers or neither; with one missing, the other is released too and
    // the attach fails.
    if (workerDtm_ && workerFrame_) return S_OK;
    workerDtm_ = nullptr;
    workerFrame_ = nullptr;
    return E_FAIL;
}

// The two pointers belong to the worker's apartment and have to be released there before it
// closes. Discarding the streams also covers a start that ended before AttachWorker took them.
void CHART_Channel::DetachWorker() {
    workerDtm_ = nullptr;
    workerFrame_ = nullptr;
    dtmStream_.Discard();
    frameStream_.Discard();
}

// Gives the plain state value, where CheckDtmState compares it with a range.
HRESULT CHART_Channel::GetDtmState(LONG* state) {
    if (state == nullptr) return E_POINTER;
    com::ComPtr<IDtm> dtm;
    com::ComPtr<IqxFdtBaseDTM> base;
    if (FAILED(GetOwnerDtm(dtm.Out())) || FAILED(base.QueryFrom(dtm.get())) || !base) return E_FAIL;
    return base->GetDtmState(state);
}

HRESULT CHART_Channel::ReadChannelSettings(LinkSettings& settings) {
    com::ComPtr<IDtm> dtm;
    if (FAILED(GetOwnerDtm(dtm.Out()))) return E_FAIL;
    com::ComPtr<IqxFdtParameterHandler4> handler;
    com::ComPtr<IHART_DezaZOR> hart;
    if (FAILED(handler.QueryFrom(dtm.get())) || !handler) return E_NOINTERFACE;
    // The results are ignored on purpose of the defaults: a parameter that is missing or of
    // another type leaves the caller's setting as it was.
    ReadByte(handler.get(), 1002, settings.preambleCount);
    ReadByte(handler.get(), 1003, settings.retryCount);
    ReadByte(handler.get(), 1015, settings.maxScanAddress);
    com::Variant master;
    if (handler->GetParameterValue(Id(1001), &master) == S_OK && master.vt == VT_BOOL)
        settings.primaryMaster = master.boolVal != VARIANT_FALSE ? 1 : 0;
    if (FAILED(hart.QueryFrom(dtm.get())) || !hart) return E_NOINTERFACE;
    // Starts from the present modem id, so a call that fails without writing anything leaves the
    // setting unchanged.
    ULONG id = settings.modemId;
    const HRESULT hr = hart->GetViDuduDeviceID(&id);
    settings.modemId = id;
    return hr;
}

HRESULT CHART_Channel::GetUserMessage(LONG id, const wchar_t* key, BSTR* text) {
    com::ComPtr<IDtm> dtm;
    // The result is not checked: without an owner the lookup goes on with a null DTM.
    GetOwnerDtm(dtm.Out());
    com::Bstr keyText(key ? key : L"");
    // A null key is passed on as null and not as an empty string, so the two stay distinct for the
    // lookup.
    return GetUserMessage(dtm.get(), id, key ? keyText.get() : nullptr, text);
}

void CHART_Channel::ShowUserMessage(BSTR text) {
    com::ComGuard([&]() -> HRESULT {
        // The frame's pointer is bound to an apartment just as the DTM's is, so the thread decides
        // which one is used.
        const com::ComPtr<IFdtContainer>& frame = core_->OnWorkerThread() ? workerFrame_ : frame_;
        com::ComPtr<IFdtFrameEvents> events;
        if (!frame || FAILED(events.QueryFrom(frame.get())) || !events) return E_FAIL;
        com::ComPtr<IDtm> dtm;
        com::ComPtr<IqxFdtBaseDTM> base;
        com::Bstr tag;
        // The system tag names the source of the message. If it cannot be read, the message is
        // still shown, with an unset tag.
        if (SUCCEEDED(GetOwnerDtm(dtm.Out())) && SUCCEEDED(base.QueryFrom(dtm.get())) && base)
            base->GetSystemTag(tag.Out());
        return events->OnErrorMessage(tag, text);
    });
}

// Sends the text to the owning DTM as event 16. Tracing is best effort: without an owner or its
// event interface the text is dropped, and the caller is not told.
void CHART_Channel::TraceMessage(BSTR text) {
    com::ComGuard([&]() -> HRESULT {
        com::ComPtr<IDtm> dtm;
        com::ComPtr<IqxFdtDtmEvents> events;
        if (FAILED(GetOwnerDtm(dtm.Out())) || FAILED(events.QueryFrom(dtm.get())) || !events) return E_FAIL;
        com::Variant value(text ? static_cast<const wchar_t*>(text) : L"");
        return events->OnDtmEvent(Id(kEventTrace), value);
    });
}

// Reads the DTM's counter, adds one and writes it back, so 41 becomes 42 and the highest 32-bit
// value wraps to 0. The read and the write are separate calls, so nothing here keeps another
// writer from coming in between.
HRESULT CHART_Channel::RaiseChangeCounter() {
    return com::ComGuard([&]() -> HRESULT {
        com::ComPtr<IDtm> dtm;
        com::ComPtr<IqxFdtParameterHandler4> handler;
        if (FAILED(GetOwnerDtm(dtm.Out())) || FAILED(handler.QueryFrom(dtm.get())) || !handler)
            return E_NOINTERFACE;
        com::Variant value;
        if (FAILED(handler->GetParameterValue(com::Variant(static_cast<LONG>(kChangeCounterParameter)), &value)))
            return S_OK;
        com::Variant counter;
        // A counter that cannot be read or turned into an unsigned number is left alone, and the
        // caller still gets S_OK.
        if (FAILED(com::ChangeType(&counter, &value, 0, VT_UI4))) return S_OK;
        counter.ulVal += 1;
        handler->SetParameterValue(Id(kChangeCounterParameter), counter);
        return S_OK;
    });
}

void CHART_Channel::WriteDtmParameter(ULONG id, const VARIANT& value) {
    com::ComGuard([&]() -> HRESULT {
        com::ComPtr<IDtm> dtm;
        com::ComPtr<IqxFdtParameterHandler4> handler;
        if (FAILED(GetOwnerDtm(dtm.Out())) || FAILED(handler.QueryFrom(dtm.get())) || !handler) return E_FAIL;
        return handler->SetParameterValue(Id(id), value);
    });
}

// S_OK means that the DTM was reached and asked; its own answer to the state change is not passed
// on.
HRESULT CHART_Channel::SetDtmOnline() {
    com::ComPtr<IDtm> dtm;
    com::ComPtr<IqxFdtBaseDTM> base;
    if (FAILED(GetOwnerDtm(dtm.Out())) || FAILED(base.QueryFrom(dtm.get())) || !base) return E_FAIL;
    base->SetDtmState(kStateOnline);
    return S_OK;
}

// ------------------------------------------------------------ IqxFdtBaseChannel

STDMETHODIMP CHART_Channel::GetConnectionCount(VARIANT* count) { return core_->GetConnectionCount(count); }

STDMETHODIMP CHART_Channel::SetParentDtm(IUnknown* dtm) {
    return com::ComGuard([&]() -> HRESULT {
        com::ComPtr<IDtm> given;
        if (dtm != nullptr && FAILED(given.QueryFrom(dtm))) given = nullptr;
        // Kept without a reference, since the count held by given ends with this call. The DTM
        // must therefore outlive its use here or withdraw itself by passing null, which clears the
        // pointer and returns E_NOINTERFACE.
        parentDtm_ = given.get();
        if (parentDtm_ == nullptr) return E_NOINTERFACE;
        com::ComPtr<IqxFdtBaseDTM> base;
        if (FAILED(base.QueryFrom(parentDtm_)) || !base) return E_FAIL;
        com::Bstr tag;
        HRESULT hr = base->GetSystemTag(tag.Out());
        if (FAILED(hr)) return hr;
        // Replaced only after the tag was read, so a failed call keeps the former one. Channel
        // path, child node lookup and GetSystemTag use this copy without asking the DTM again.
        systemTag_ = std::move(tag);
        return S_OK;
    });
}

STDMETHODIMP CHART_Channel::SetFrame(IUnknown* frame) {
    return com::ComGuard([&]() -> HRESULT {
        // Setting the same pointer again skips the query but still reads the schema path anew
        // below. A null or unsuitable frame clears the stored one and ends in E_NOINTERFACE.
        if (frame != static_cast<IUnknown*>(frame_.get())) {
            com::ComPtr<IFdtContainer> given;
            if (frame != nullptr && FAILED(given.QueryFrom(frame))) given = nullptr;
            frame_ = given;
        }
        if (!frame_) return E_NOINTERFACE;
        com::Bstr path;
        HRESULT hr = frame_->GetXmlSchemaPath(path.Out());
        if (FAILED(hr)) return hr;
        // The documents the core loads are checked against schemas from the frame's path, so the
        // cache has to follow a change of frame.
        return core_->InitializeSchemaCache(path);
    });
}

STDMETHODIMP CHART_Channel::SetChannelId(BSTR id) {
    // Takes a copy, as the string belongs to the caller. The id goes into the channel path and the
    // parameters document.
    channelId_ = com::Bstr::CopyOf(id);
    return S_OK;
}

STDMETHODIMP CHART_Channel::PrepareToRelease(VARIANT_BOOL* ok) { return core_->PrepareToRelease(ok); }

STDMETHODIMP CHART_Channel::InitChannel() {
    return com::ComGuard([&]() -> HRESULT {
        // The schema cache is made with the frame; without a frame the
        // channel's documents load without schemas.
        if (!frame_) core_->InitializeSchemaCache(nullptr);
        return core_->InitChannel();
    });
}

STDMETHODIMP CHART_Channel::OnChannelEvent(VARIANT id, VARIANT value) {
    // The core handles the event first, because the language step below reads the language id from
    // the core.
    const HRESULT hr = core_->OnChannelEvent(id, value);
    // Event 9984: the channel's own texts follow the DTM's language.
    com::Variant event;
    if (hr == S_OK && SUCCEEDED(com::ChangeType(&event, &id, 0, VT_UI4)) && event.ulVal == 9984)
        CqxFDT_ChannelTranslationImpl<CHART_Channel, &CLSID_HART_Channel, IqxFdtParameterInfo>::OnLanguageChanged(
            core_->languageId());
    return hr;
}

STDMETHODIMP CHART_Channel::PostChannelEvent(VARIANT id, VARIANT value) {
    return com::ComGuard([&] { return core_->PostChannelEvent(id, value); });
}

STDMETHODIMP CHART_Channel::LoadUserString(VARIANT idOrText, BSTR* text) {
    if (text == nullptr) return E_INVALIDARG;
    *text = nullptr;
    return com::ComGuard([&]() -> HRESULT {
        // A string is handed back as a copy and not read as a number: the text "300" returns
        // "300", while the number 300 loads the string with that id.
        if (idOrText.vt == VT_BSTR) {
            if (idOrText.bstrVal == nullptr) return E_INVALIDARG;
            *text = com::Bstr::Copy(idOrText.bstrVal);
            return *text ? S_OK : E_OUTOFMEMORY;
        }
        com::Variant number;
        if (FAILED(com::ChangeType(&number, &idOrText, 0, VT_UI4))) return E_INVALIDARG;
        // String resource ids have 16 bits, so 1 to 65535 are accepted; 0 and 65536 are refused.
        if (number.ulVal == 0 || number.ulVal > 0xFFFF) return E_INVALIDARG;
        *text = LoadChannelString(number.ulVal);
        return *text ? S_OK : E_FAIL;
    });
}

STDMETHODIMP CHART_Channel::GetLanguageId(LONG* id) {
    if (id == nullptr) return E_POINTER;
    *id = core_->languageId();
    return S_OK;
}

STDMETHODIMP CHART_Channel::GetSystemTag(BSTR* tag) {
    // The caller gets its own copy of the tag read in SetParentDtm and has to free it.
    if (tag == nullptr) return E_POINTER;
    *tag = com::Bstr::Copy(systemTag_.get());
    return S_OK;
}

// ------------------------------------------------------------ IFdtChannel

STDMETHODIMP CHART_Channel::GetChannelPath(BSTR* path) {
    if (path == nullptr) return E_INVALIDARG;
    *path = nullptr;
    return com::ComGuard([&]() -> HRESULT {
        // Outside states 7 to 12 the caller gets S_FALSE with a null path, so S_OK must be checked
        // before the path is used.
        const HRESULT hr = CheckDtmState(7, 12);
        if (hr != S_OK) return hr;
        const std::wstring text = contract::ChannelPath(systemTag_.View(), channelId_.View());
        *path = com::Bstr(std::wstring_view(text)).Detach();
        return *path ? S_OK : S_FALSE;
    });
}

// The two path arguments are ignored, as the channel has one parameters document. It is built on
// the first call and copied from the cache afterwards.
STDMETHODIMP CHART_Channel::GetChannelParameters(BSTR, BSTR, BSTR* document) {
    if (document == nullptr) return E_INVALIDARG;
    *document = nullptr;
    return com::ComGuard([&]() -> HRESULT {
        HRESULT hr = CheckDtmState(7, 12);
        if (hr != S_OK) return hr;
        // The cached text stays in use until SetChannelParameters or Load resets it. Code that
        // changes the tag another way must reset it too.
        if (parametersDocument_) {
            *document = com::Bstr::Copy(parametersDocument_.get());
            return S_OK;
        }
        com::Variant tag;
        // Qualified so that the tag comes from the channel's own parameter handler and not from
        // the owning DTM's.
        hr = CqxFDT_ParameterHandlerImpl::GetParameterValue(Id(kChannelTagParameter), &tag);
        if (FAILED(hr)) return hr;
        if (tag.vt != VT_BSTR) return E_UNEXPECTED;
        HartChannelCore& c = *core_;
        // A null BSTR is a legal empty string: the pointer then falls back to an empty literal and
        // SysStringLen gives 0, so the view is valid and empty.
        const std::wstring text = hartch::ChannelParametersDocument(
            c.name, c.vendor, c.versionMajor, c.versionMinor, c.date,
            std::wstring_view(tag.bstrVal ? tag.bstrVal : L"", SysStringLen(tag.bstrVal)), channelId_.View());
        parametersDocument_ = com::Bstr(std::wstring_view(text));
        *document = com::Bstr::Copy(parametersDocument_.get());
        return S_OK;
    });
}

// Of the whole document the tag is taken over and nothing else. A document that does not load, has
// no tag or whose tag is refused gives S_OK with ok false and a trace message, so callers must
// look at ok.
STDMETHODIMP CHART_Channel::SetChannelParameters(BSTR, BSTR, BSTR document, VARIANT_BOOL* ok) {
    if (ok == nullptr) return E_INVALIDARG;
    *ok = VARIANT_FALSE;
    return com::ComGuard([&]() -> HRESULT {
        const HRESULT state = CheckDtmState(7, 12);
        if (state != S_OK) return state;
        com::ComPtr<IXMLDOMDocument2> doc;
        VARIANT_BOOL loaded = VARIANT_FALSE;
        com::Bstr tag;
        if (document != nullptr && SUCCEEDED(core_->LoadXMLDocument(document, doc.Out(), &loaded)) &&
            loaded == VARIANT_TRUE && doc) {
            // The XPath below uses the fdt prefix, which MSXML resolves only when the document's
            // namespaces have been set for selection.
            SetSelectionNamespacesFromDocument(doc.get());
            if (GetXMLNodeString(tag.Out(), doc.get(), L"FDT/FDTBasicChannel/@fdt:tag") == S_OK && tag) {
                com::Variant value(static_cast<const wchar_t*>(tag.get()));
                if (SUCCEEDED(CqxFDT_ParameterHandlerImpl::SetParameterValue(Id(kChannelTagParameter), value))) {
                    // Makes the next GetChannelParameters build its document with the new tag.
                    parametersDocument_.Reset();
                    *ok = VARIANT_TRUE;
                    com::ComPtr<IDtm> dtm;
                    com::ComPtr<IqxFdtStorageState> storage;
                    // Starts at -1 so that a failed read cannot pass for state 0. Only a DTM in
                    // state 0 is moved to 1; another state is not overwritten.
                    LONG storageState = -1;
                    if (SUCCEEDED(GetOwnerDtm(dtm.Out())) && SUCCEEDED(storage.QueryFrom(dtm.get())) && storage &&
                        SUCCEEDED(storage->GetStorageState(&storageState)) && storageState == 0)
                        NotifyChannelDataChanged(1);
                }
            }
        }
        if (*ok != VARIANT_TRUE) TraceMessage(com::Bstr(kSetParametersFailed));
        return S_OK;
    });
}

// ------------------------------------------------------------ IFdtFunctionBlockData

STDMETHODIMP CHART_Channel::SetFailSafeData(BSTR, VARIANT_BOOL* result) {
    // No fail-safe data is stored: the call answers S_OK with result false, whatever the document
    // says.
    if (result == nullptr) return E_INVALIDARG;
    *result = VARIANT_FALSE;
    return S_OK;
}

STDMETHODIMP CHART_Channel::GetFailSafeData(BSTR, BSTR* document) {
    // The channel path is ignored; the caller gets a newly allocated copy of one fixed document
    // and frees it.
    if (document == nullptr) return E_INVALIDARG;
    *document = com::Bstr(std::wstring_view(hartch::FailSafeDocument())).Detach();
    return *document ? S_OK : E_OUTOFMEMORY;
}

// ------------------------------------------------------------ IFdtCommunication

STDMETHODIMP CHART_Channel::Abort(BSTR document) { return core_->Abort(document); }

STDMETHODIMP CHART_Channel::ConnectRequest(IFdtCommunicationEvents* callback, BSTR invokeId, BSTR protocolId,
                                           BSTR document, VARIANT_BOOL* result) {
    return com::ComGuard([&]() -> HRESULT {
        std::shared_ptr<ResponseTarget> target;
        // The target is shared because the answer comes after this call has returned, so it must
        // be able to live on with the connection. A null callback is passed on as an empty target.
        if (callback != nullptr) target = std::make_shared<CallbackTarget>(callback, core_->NewDeliveryPath());
        return core_->ConnectRequest(target, invokeId, protocolId, document, result);
    });
}

// Takes no callback, because the answer goes to the one given when the connection was made.
STDMETHODIMP CHART_Channel::DisconnectRequest(BSTR invokeId, BSTR document, VARIANT_BOOL* result) {
    return core_->DisconnectRequest(invokeId, document, result);
}

STDMETHODIMP CHART_Channel::TransactionRequest(BSTR invokeId, BSTR document, VARIANT_BOOL* result) {
    return core_->TransactionRequest(invokeId, document, result);
}

STDMETHODIMP CHART_Channel::GetSupportedProtocols(BSTR* document) { return core_->GetSupportedProtocols(document); }

STDMETHODIMP CHART_Channel::SequenceBegin(BSTR document, VARIANT_BOOL* result) {
    return core_->SequenceMethod(true, document, result);
}

// Start and End both pass false to the core; Begin is the one that passes true.
STDMETHODIMP CHART_Channel::SequenceStart(BSTR document, VARIANT_BOOL* result) {
    return core_->SequenceMethod(false, document, result);
}

STDMETHODIMP CHART_Channel::SequenceEnd(BSTR document, VARIANT_BOOL* result) {
    return core_->SequenceMethod(false, document, result);
}

// ------------------------------------------------------------ IPersistStreamInit

STDMETHODIMP CHART_Channel::GetClassID(CLSID* clsid) {
    if (clsid == nullptr) return E_POINTER;
    *clsid = CLSID_HART_Channel;
    return S_OK;
}

// InitNew sets the flag; a successful Load clears it, as does a successful Save when the caller
// asks for that.
STDMETHODIMP CHART_Channel::IsDirty() { return dirty_ ? S_OK : S_FALSE; }

STDMETHODIMP CHART_Channel::Load(LPSTREAM stream) {
    return com::ComGuard([&]() -> HRESULT {
        // The stream fills childDtms_, the form in which the child list is stored; the next step
        // turns it into the list the services work with.
        const HRESULT hr = channelpersist::Load(stream, this, childDtms_);
        if (hr == S_OK) dirty_ = false;
        ChildListFromStream();
        // The loaded parameters can hold another tag, so the cached document is out of date.
        parametersDocument_.Reset();
        return hr;
    });
}

STDMETHODIMP CHART_Channel::Save(LPSTREAM stream, BOOL clearDirty) {
    return com::ComGuard([&]() -> HRESULT {
        // The services own the live child list, so the stored form must be refreshed before
        // writing or the stream would carry the list of the last load or save.
        ChildListToStream();
        const HRESULT hr = channelpersist::Save(stream, this, childDtms_);
        if (hr == S_OK && clearDirty) dirty_ = false;
        return hr;
    });
}

STDMETHODIMP CHART_Channel::GetSizeMax(ULARGE_INTEGER*) { return E_NOTIMPL; }

STDMETHODIMP CHART_Channel::InitNew() {
    return com::ComGuard([&]() -> HRESULT {
        const HRESULT hr = channelpersist::InitNew(this);
        // A new channel has not been stored yet, so it reports itself as dirty until it is saved.
        if (hr == S_OK) dirty_ = true;
        return hr;
    });
}

// ------------------------------------------------------------ IHART_Channel

STDMETHODIMP CHART_Channel::GetNumberOfDevices(LONG* count) { return services_->GetNumberOfDevices(count); }

// The calls of this interface keep no state here: device and scan calls go to the services, and
// those about child DTMs go to the child list held by the services.
STDMETHODIMP CHART_Channel::GetDeviceInfo(LONG index, BYTE* pollAddress, LONG* inUse, BSTR* tag, BSTR* manufacturer,
                                          BSTR* deviceTypeName, BYTE* deviceType, LONG* deviceId,
                                          BYTE* hardwareRevision, BYTE* softwareRevision) {
    return services_->GetDeviceInfo(index, pollAddress, inUse, tag, manufacturer, deviceTypeName, deviceType,
                                    deviceId, hardwareRevision, softwareRevision);
}

STDMETHODIMP CHART_Channel::StartScan() { return services_->StartScan(); }

STDMETHODIMP CHART_Channel::StopScan() { return services_->StopScan(); }

STDMETHODIMP CHART_Channel::IsScanFinished(LONG* finished, LONG* deviceCount) {
    return services_->IsScanFinished(finished, deviceCount);
}

STDMETHODIMP CHART_Channel::ChangeAddress(BYTE from, BYTE to) { return services_->ChangeAddress(from, to); }

STDMETHODIMP CHART_Channel::GetChildDtmCount(ULONG* count) { return services_->children().GetChildDtmCount(count); }

STDMETHODIMP CHART_Channel::GetChildDtmInfoByIndex(ULONG index, BSTR* systemTag, BSTR* dtmTag, BYTE* address) {
    return services_->children().GetChildDtmInfoByIndex(index, systemTag, dtmTag, address);
}

STDMETHODIMP CHART_Channel::GetChildDtmInfoBySysTag(BSTR systemTag, BSTR* dtmTag, BYTE* address) {
    return services_->children().GetChildDtmInfoBySysTag(systemTag, dtmTag, address);
}

STDMETHODIMP CHART_Channel::SetDeviceDtmInfo(BSTR systemTag, BYTE address, BSTR tag) {
    return services_->children().SetDeviceDtmInfo(systemTag, address, tag);
}

STDMETHODIMP CHART_Channel::ChildDtmChanged(BSTR systemTag) { return services_->children().ChildDtmChanged(systemTag); }

STDMETHODIMP CHART_Channel::UpdateChildList() { return services_->children().UpdateChildList(); }

STDMETHODIMP CHART_Channel::GetChannelName(BSTR* name) { return services_->GetChannelName(name); }

// ------------------------------------------------------------ sub-topology and scans

STDMETHODIMP CHART_Channel::ScanRequest(BSTR invokeId, VARIANT_BOOL* result) {
    // This two-argument overload is the sub-topology scan; the one with a request document further
    // down is the channel scan.
    if (result == nullptr) return E_INVALIDARG;
    *result = VARIANT_FALSE;
    // The frame interface that takes the answer does not declare its scan
    // answer here: a scan whose answer would be lost is refused.
    if (FAILED(DeliverTopologyScan(nullptr, nullptr))) return S_FALSE;
    return services_->SubTopologyScanRequest(invokeId, result);
}

// This and the next three calls work on the same child list that Save writes out and Load
// replaces.
STDMETHODIMP CHART_Channel::ValidateAddChild(BSTR systemTag, VARIANT_BOOL* result) {
    return services_->children().ValidateAddChild(systemTag, result);
}

STDMETHODIMP CHART_Channel::ValidateRemoveChild(BSTR systemTag, VARIANT_BOOL* result) {
    return services_->children().ValidateRemoveChild(systemTag, result);
}

STDMETHODIMP CHART_Channel::OnAddChild(BSTR systemTag) { return services_->children().OnAddChild(systemTag); }

STDMETHODIMP CHART_Channel::OnRemoveChild(BSTR systemTag) { return services_->children().OnRemoveChild(systemTag); }

STDMETHODIMP CHART_Channel::SetChildrenAddresses(BSTR deviceList, BSTR* response) {
    return services_->addresses().SetChildrenAddresses(deviceList, response);
}

// The answer to this scan goes to the frame through OnScanResponse, matched by the invoke id.
STDMETHODIMP CHART_Channel::ScanRequest(BSTR invokeId, BSTR request, VARIANT_BOOL* result) {
    return services_->ChannelScanRequest(invokeId, request, result);
}

STDMETHODIMP CHART_Channel::CancelScanRequest(BSTR invokeId, VARIANT_BOOL* result) {
    return services_->CancelScanRequest(invokeId, result);
}

// ------------------------------------------------------------ ChannelFrameAccess

const com::ComPtr<IFdtContainer>& CHART_Channel::FrameForThread() {
    // Returns a reference to the member and not a counted copy, and it may be empty; callers test
    // it before use.
    return core_->OnWorkerThread() ? workerFrame_ : frame_;
}

// Makes the same query as OnScanResponse without sending anything, so that it can be known before
// a scan whether the frame takes the answer.
HRESULT CHART_Channel::CheckScanResponse() {
    com::ComPtr<IFdtScanEvents> events;
    const com::ComPtr<IFdtContainer>& frame = FrameForThread();
    if (!frame || FAILED(events.QueryFrom(frame.get())) || !events) return E_NOINTERFACE;
    return S_OK;
}

HRESULT CHART_Channel::OnScanResponse(BSTR invokeId, BSTR document) {
    return com::ComGuard([&]() -> HRESULT {
        com::ComPtr<IFdtScanEvents> events;
        // The interface is asked for on each answer and not kept, so it fits the thread that
        // delivers the answer.
        const com::ComPtr<IFdtContainer>& frame = FrameForThread();
        if (!frame || FAILED(events.QueryFrom(frame.get())) || !events) return E_NOINTERFACE;
        return events->OnScanResponse(invokeId, document);
    });
}

// ScanRequest also calls this with nulls as a test; a failure here makes it refuse the scan before
// it starts.
HRESULT CHART_Channel::DeliverTopologyScan(BSTR, BSTR) { return E_NOTIMPL; }

void CHART_Channel::ShowProgress(BSTR text, LONG percent, bool skippable) {
    com::ComGuard([&]() -> HRESULT {
        // The percentage is narrowed to 16 bits for the event, and a null text becomes an empty
        // one.
        SProgressEvent progress(text ? static_cast<const wchar_t*>(text) : L"", static_cast<SHORT>(percent),
                                skippable);
        com::Variant packed;
        if (!progress.ToVariant(&packed)) return E_FAIL;
        com::ComPtr<IDtm> dtm;
        com::ComPtr<IqxFdtDtmEvents> events;
        if (FAILED(GetOwnerDtm(dtm.Out())) || FAILED(events.QueryFrom(dtm.get())) || !events) return E_FAIL;
        // Text, percentage and the skippable mark travel packed in one variant, since a DTM event
        // has a single value.
        return events->OnDtmEvent(Id(18), packed);
    });
}

// Lets a caller find out in advance whether the DTM parameters can be reached on this thread.
bool CHART_Channel::HasParameterHandler() {
    com::ComPtr<IDtm> dtm;
    com::ComPtr<IqxFdtParameterHandler4> handler;
    return SUCCEEDED(GetOwnerDtm(dtm.Out())) && SUCCEEDED(handler.QueryFrom(dtm.get())) && handler;
}

// The range is written by the DTM. When no DTM or no IHART_DezaZOR is found, first and last keep
// the caller's values.
HRESULT CHART_Channel::GetScanRangeFromDtm(LONG* first, LONG* last) {
    return com::ComGuard([&]() -> HRESULT {
        com::ComPtr<IDtm> dtm;
        com::ComPtr<IHART_DezaZOR> hart;
        if (FAILED(GetOwnerDtm(dtm.Out())) || FAILED(hart.QueryFrom(dtm.get())) || !hart) return E_NOINTERFACE;
        return hart->GetScanRangeViaGUI(first, last);
    });
}

// Has three outcomes: E_NOINTERFACE when the frame offers no topology, S_FALSE when it gives no
// DTM for the tag, and S_OK. After S_OK the caller owes one ReleaseChildDtm on the returned
// topology, also when its own work with the child fails.
HRESULT CHART_Channel::ChildDtm(BSTR systemTag, com::ComPtr<IFdtTopology>& topology, com::ComPtr<IUnknown>& dtm) {
    const com::ComPtr<IFdtContainer>& frame = FrameForThread();
    if (!frame || FAILED(topology.QueryFrom(frame.get())) || !topology) return E_NOINTERFACE;
    if (FAILED(topology->GetDtmForSystemTag(systemTag, dtm.Out())) || !dtm) return S_FALSE;
    return S_OK;
}

// The frame's answer is ignored, as the callers have their result by then and could not act on a
// refusal.
void CHART_Channel::ReleaseChildDtm(IFdtTopology* topology, BSTR systemTag) {
    VARIANT_BOOL released = VARIANT_FALSE;
    topology->ReleaseDtmForSystemTag(systemTag, &released);
}

HRESULT CHART_Channel::GetChildParameters(BSTR systemTag, BSTR* document) {
    return com::ComGuard([&]() -> HRESULT {
        com::ComPtr<IFdtTopology> topology;
        com::ComPtr<IUnknown> dtm;
        // A child that was not found (S_FALSE) becomes E_NOINTERFACE here, so the caller sees a
        // failure and not a success without a document.
        if (ChildDtm(systemTag, topology, dtm) != S_OK) return E_NOINTERFACE;
        com::ComPtr<IDtmParameter> parameters;
        HRESULT hr = E_NOINTERFACE;
        if (SUCCEEDED(parameters.QueryFrom(dtm.get())) && parameters)
            hr = parameters->GetParameters(com::Bstr(L"/FDT"), document);
        // The references to the child are dropped before the frame is told to release it, so that
        // none outlives the release.
        parameters = nullptr;
        dtm = nullptr;
        ReleaseChildDtm(topology.get(), systemTag);
        return hr;
    });
}

// Follows the same steps as GetChildParameters, with the document going to the child. The child
// alone writes accepted, so the caller should preset it for the paths that end earlier.
HRESULT CHART_Channel::SetChildParameters(BSTR systemTag, BSTR document, VARIANT_BOOL* accepted) {
    return com::ComGuard([&]() -> HRESULT {
        com::ComPtr<IFdtTopology> topology;
        com::ComPtr<IUnknown> dtm;
        if (ChildDtm(systemTag, topology, dtm) != S_OK) return E_NOINTERFACE;
        com::ComPtr<IDtmParameter> parameters;
        HRESULT hr = E_NOINTERFACE;
        if (SUCCEEDED(parameters.QueryFrom(dtm.get())) && parameters)
            hr = parameters->SetParameters(com::Bstr(L"/FDT"), document, accepted);
        parameters = nullptr;
        dtm = nullptr;
        ReleaseChildDtm(topology.get(), systemTag);
        return hr;
    });
}

HRESULT CHART_Channel::GetChildInformation(BSTR systemTag, BSTR* document) {
    return com::ComGuard([&]() -> HRESULT {
        com::ComPtr<IFdtTopology> topology;
        com::ComPtr<IUnknown> dtm;
        const HRESULT found = ChildDtm(systemTag, topology, dtm);
        // Unlike the two parameter calls, this one passes S_FALSE on, so the caller can tell a
        // missing child from a failed read.
        if (found != S_OK) return found;
        // The information document is the child's IDtmInformation.
        com::ComPtr<IDtmInformation> information;
        HRESULT hr = E_FAIL;
        if (SUCCEEDED(information.QueryFrom(dtm.get())) && information) hr = information->GetInformation(document);
        information = nullptr;
        dtm = nullptr;
        ReleaseChildDtm(topology.get(), systemTag);
        // Success codes other than S_OK are folded into S_OK, which leaves S_FALSE with the single
        // meaning of a child not found.
        return FAILED(hr) ? hr : S_OK;
    });
}

HRESULT CHART_Channel::GetChildNodes(BSTR channelPath, BSTR* document) {
    return com::ComGuard([&]() -> HRESULT {
        com::ComPtr<IFdtTopology> topology;
        const com::ComPtr<IFdtContainer>& frame = FrameForThread();
        if (!frame || FAILED(topology.QueryFrom(frame.get())) || !topology) return E_FAIL;
        // The nodes are looked up by the owning DTM's system tag together with the channel's path,
        // both in the frame's topology.
        return topology->GetChildNodes(systemTag_, channelPath, document);
    });
}

// This and SystemTag return their own copies, so the text held by the caller does not change when
// the member is replaced.
std::wstring CHART_Channel::ChannelId() { return std::wstring(channelId_.View()); }

std::wstring CHART_Channel::SystemTag() { return std::wstring(systemTag_.View()); }

// Passes the news of a child device to the owning DTM; without IHART_DezaZOR there the result is
// E_NOINTERFACE.
HRESULT CHART_Channel::DeviceDtmAdded(BSTR systemTag) {
    return com::ComGuard([&]() -> HRESULT {
        com::ComPtr<IDtm> dtm;
        com::ComPtr<IHART_DezaZOR> hart;
        if (FAILED(GetOwnerDtm(dtm.Out())) || FAILED(hart.QueryFrom(dtm.get())) || !hart) return E_NOINTERFACE;
        return hart->DeviceDtmAdded(systemTag);
    });
}

// The DTM supplies the address, and its result is returned unchanged. On E_NOINTERFACE the address
// has not been written.
HRESULT CHART_Channel::GetDeviceDtmAddressViaGUI(LONG* address) {
    return com::ComGuard([&]() -> HRESULT {
        com::ComPtr<IDtm> dtm;
        com::ComPtr<IHART_DezaZOR> hart;
        if (FAILED(GetOwnerDtm(dtm.Out())) || FAILED(hart.QueryFrom(dtm.get())) || !hart) return E_NOINTERFACE;
        return hart->GetDeviceDtmAddressViaGUI(address);
    });
}

// The form without an argument reports storage state 1, the value SetChannelParameters also uses
// after a change.
void CHART_Channel::NotifyChannelDataChanged() { NotifyChannelDataChanged(1); }

HRESULT CHART_Channel::GetOwnerDtmUnknown(IUnknown** dtm) {
    com::ComPtr<IDtm> owner;
    if (FAILED(GetOwnerDtm(owner.Out()))) return E_FAIL;
    // IUnknown is asked for and not cast, since COM defines an object's identity by that query.
    // The reference is counted and the caller releases it.
    return owner->QueryInterface(IID_IUnknown, reinterpret_cast<void**>(dtm));
}

void CHART_Channel::ChildListToStream() {
    // Rebuilt from nothing each time, so children removed since the last save do not stay in the
    // stream.
    childDtms_.clear();
    for (const ChannelChildDtms::ChildDtm& c : services_->children().ChildDtms()) {
        auto info = std::make_unique<SChildDtmInfo>();
        info->systemTag = com::Bstr(std::wstring_view(c.systemTag));
        // A child without a tag keeps an unset dtmTag, which ChildListFromStream reads back as
        // hasTag false; the difference between no tag and a stored one thus survives the stream.
        if (c.hasTag) info->dtmTag = com::Bstr(std::wstring_view(c.dtmTag));
        info->address = c.address;
        childDtms_.push_back(std::move(info));
    }
}

void CHART_Channel::ChildListFromStream() {
    std::vector<ChannelChildDtms::ChildDtm> list;
    for (const auto& info : childDtms_) {
        // Empty entries are skipped, so the services may receive fewer children than the vector
        // has places.
        if (!info) continue;
        ChannelChildDtms::ChildDtm c;
        c.systemTag.assign(info->systemTag.View());
        c.hasTag = static_cast<bool>(info->dtmTag);
        c.dtmTag.assign(info->dtmTag.View());
        c.address = info->address;
        list.push_back(std::move(c));
    }
    // The whole list is handed over in one call, after it is complete, and not child by child.
    services_->children().SetChildDtms(std::move(list));
}
