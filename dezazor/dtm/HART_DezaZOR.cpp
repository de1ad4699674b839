/*
 * Implements the COM object of the HART DTM by joining the parts that do the work. The constructor
 * pairs parts such as life_, storage_ and pages_ with link objects through which they call back
 * into this object, and FinalConstruct then defines the parameter table and applies the product
 * settings. The interface methods mostly check the out pointer, give it a defined value, test the
 * DTM state where it matters and pass the call to a part. S_FALSE is the usual answer for a call
 * that the present state does not allow.
 */
#include "HART_DezaZOR.h"

#include <commctrl.h>

#include <cwchar>

#include "VariantConvert.h"
#include "XmlHelpers.h"
#include "com/ComGuard.h"
#include "com/Registrar.h"
#include "com/Variant.h"

namespace {


const wchar_t* const kSchemaFiles[] = {L"FDTDataTypesSchema.xml", L"FDTApplicationIdSchema.xml",
                                       L"DTMFunctionsSchema.xml", L"DTMFunctionCallSchema.xml",
                                       L"FDTOperationPhaseSchema.xml", L""};

// Both ends count: with 7 and 12, states 7 to 12 pass.
bool InState(LONG state, LONG low, LONG high) { return state >= low && state <= high; }

// The length is passed along, so the text is copied in full even with a null character inside. The
// caller owns the string, and on failure the out value is null.
HRESULT PutText(const std::wstring& text, BSTR* out) {
    *out = SysAllocStringLen(text.data(), static_cast<UINT>(text.size()));
    return *out ? S_OK : E_OUTOFMEMORY;
}

// A DTM parameter of the table: numbers are passed as text, as the
// definitions take them.
struct TableRow {
    // The id is the key of a parameter, because names repeat: 1005 and 1010 are both "Scan
    // Active", 1012 and 1013 both "New DevDTM Address".
    ULONG id;
    const char* name;
    // Chooses the definition call: VT_BSTR rows go to DefineStringParameter, the others to
    // DefineNumericParameter.
    VARTYPE type;
    // For a VT_BSTR row only lower and upper are used, and they are turned into text; its default
    // and value come from the two text fields below.
    double lower, upper, defaultValue, value;
    // Null in the numeric rows, whose branch in DefineDtmParameters does not read the text fields.
    const char* defaultText;
    const char* valueText;
    bool persistent;
};

// Booleans use -1 for true, as VARIANT_TRUE does. The largest VT_UI4 value, 4294967295, is held
// exactly by a double. Two ids are used elsewhere by number: 1 is the tag that SetTagQuietly
// writes, and 1014 takes its value from the product settings.
constexpr TableRow kTable[] = {
    {990, "Device", VT_BSTR, 0, 100, 0, 0, "qx VKT DezaZOR V2", "qx VKT DezaZOR V2", false},
    {991, "DeviceType", VT_BSTR, 0, 9, 0, 0, "HART", "HART", false},
    {2, "SystemLabel", VT_BSTR, 0, 1000000, 0, 0, "", "qx VKT DezaZOR V2", false},
    {1000, "Device ID", VT_UI1, 0, 255, 255, 255, nullptr, nullptr, true},
    {1001, "Primary Master", VT_BOOL, 0, 0, -1, -1, nullptr, nullptr, true},
    {1002, "Preamble Count", VT_UI1, 5, 20, 5, 5, nullptr, nullptr, true},
    {1003, "Retry Count", VT_UI1, 0, 100, 3, 3, nullptr, nullptr, true},
    {1004, "Last Scan Time", VT_R8, 0, 0, 0, 0, nullptr, nullptr, false},
    {1005, "Scan Active", VT_BOOL, 0, 0, 0, 0, nullptr, nullptr, false},
    {1006, "Selected Device Poll Address", VT_UI1, 0, 63, 0, 0, nullptr, nullptr, false},
    {1007, "SystemTag of new deviceDTM", VT_BSTR, 0, 1000000, 0, 0, "",
     "Show hidden ActiveX only when asked to do so!", false},
    {1014, "Show SetAddressCtrl for new deviceDTM", VT_UI1, 0, 2, 2, 2, nullptr, nullptr, false},
    {1, "DTM Tag", VT_BSTR, 0, 1000000, 0, 0, "", "qx VKT DezaZOR", true},
    {1010, "Scan Active", VT_UI4, 0, 0, 0, 0, nullptr, nullptr, false},
    {980, "Scan Range Start", VT_I4, 0, 0, 0, 0, nullptr, nullptr, false},
    {981, "Scan Range End", VT_I4, 0, 0, 0, 0, nullptr, nullptr, false},
    {1012, "New DevDTM Address", VT_I4, 0, 126, 0, 0, nullptr, nullptr, false},
    {1013, "New DevDTM Address", VT_BSTR, 0, 1000000, 0, 0, "", "", false},
    {1011, "Set New Address Cancelled", VT_I4, 0, 0, 0, 0, nullptr, nullptr, false},
    {1015, "Maximum address for scanning", VT_UI1, 0, 63, 15, 15, nullptr, nullptr, true},
    {1016, "ID of qxKelo adapter", VT_UI4, 0, 4294967295.0, 4294967295.0, 4294967295.0, nullptr, nullptr, true},
};

}  // namespace


std::span<const com::InterfaceEntry> CHART_DezaZOR::Interfaces() {
    using T = CHART_DezaZOR;
    // The returned span only points at this table, so the table has to be static to outlive the
    // call. IDispatch is given with IHART_DezaZOR as the base to go through.
    static const com::InterfaceEntry map[] = {
        com::Entry<T, IHART_DezaZOR>(),
        com::Entry<T, IDispatch, IHART_DezaZOR>(),
        com::Entry<T, IDtmDocumentation>(),
        com::Entry<T, IDtmImportExport>(),
        com::Entry<T, IqxFdtBaseDTM>(),
        com::Entry<T, IqxFdtDtmEvents>(),
        com::Entry<T, IDtm>(),
        com::Entry<T, IDtm2>(),
        com::Entry<T, IDtmInformation>(),
        com::Entry<T, IDtmInformation2>(),
        com::Entry<T, IDtmParameter>(),
        com::Entry<T, IFdtEvents>(),
        com::Entry<T, IqxFdtParameterHandler4>(),
        com::Entry<T, IqxFdtParameterInfo>(),
        com::Entry<T, IqxFdtParameterValidation>(),
        com::Entry<T, IqxFdtParametersImportExport>(),
        com::Entry<T, IPersistStreamInit>(),
        com::Entry<T, IPersistPropertyBag>(),
        com::Entry<T, IqxFdtStorageState>(),
        com::Entry<T, IqxFdtExtDocument>(),
        com::Entry<T, IDtmDiagnosis>(),
        com::Entry<T, IDtmOnlineDiagnosis>(),
        com::Entry<T, IDtmSingleInstanceDataAccess>(),
        com::Entry<T, IqxSdaHandler>(),
        com::Entry<T, IDtmActiveXInformation>(),
        com::Entry<T, IqxFdtActiveXContainer>(),
        com::Entry<T, IqxFdtActiveXManagement>(),
        com::Entry<T, IqxFdtTranslation>(),
        com::Entry<T, IqxFdtTranslationEvent>(),
        com::Entry<T, IqxFdtDtmTranslation>(),
        com::Entry<T, IqxFDT_AboutInformations>(),
        com::Entry<T, IDtmChannel>(),
        com::Entry<T, IqxFdtChannelContainer4>(),
        com::Entry<T, IqxFdtChannelManagement>(),
        com::Entry<T, IqxFdtChannelPersist>(),
        com::Entry<T, IqxFdtAuditTrail>(),
    };
    return map;
}

// What the information documents need of the DTM object.
class CHART_DezaZOR::InformationLink final : public dtm::DocumentHost {
public:
    // The link holds a plain reference and adds no COM count, so it must not outlive the DTM
    // object it was made for.
    explicit InformationLink(CHART_DezaZOR& dtm) : dtm_(dtm) {}
    HRESULT ParseDocument(BSTR xml, IXMLDOMDocument2** document, VARIANT_BOOL* ok) override {
        return dtm_.LoadXMLDocument(xml, document, ok);
    }
    HRESULT TranslationPath(BSTR* folder) override { return dtm_.GetTranslationPath(folder); }
    // The pointer is borrowed: ControllingUnknown does not call AddRef.
    IUnknown* Own() override { return dtm_.ControllingUnknown(); }

private:
    CHART_DezaZOR& dtm_;
};

std::unique_ptr<dtm::DocumentHost> CHART_DezaZOR::MakeInformationLink() {
    return std::make_unique<InformationLink>(*this);
}

// What the user level needs of the DTM object.
class CHART_DezaZOR::UserLevelLink final : public dtm::UserLevelHost {
public:
    // As with InformationLink, this is an uncounted reference; the methods below only adapt
    // argument types and forward to the DTM.
    explicit UserLevelLink(CHART_DezaZOR& dtm) : dtm_(dtm) {}
    const CParamCollection& Parameters() override { return dtm_.Parameters(); }
    HRESULT ParseDocument(BSTR xml, IXMLDOMDocument2** document, VARIANT_BOOL* ok) override {
        return dtm_.LoadXMLDocument(xml, document, ok);
    }
    HRESULT GetParameterFields(ULONG id, ULONG mask, ParInfo* info) override {
        return dtm_.GetParameterFields(id, mask, info);
    }
    HRESULT SetParameterFields(ULONG id, ULONG mask, const ParInfo& info) override {
        return dtm_.SetParameterFields(id, mask, info);
    }
    HRESULT ValidateParameter(ULONG id, const VARIANT& value, LONG* status) override {
        // The parameter handler takes the id as a VARIANT here, while the user level works with
        // plain ULONG ids.
        return dtm_.ValidateParameter(com::Variant(static_cast<unsigned long>(id)), value, status);
    }
    HRESULT SetParameterFlags(ULONG id, ULONG flags) override { return dtm_.SetParameterFlags(id, flags); }
    // Parameter 1 is the "DTM Tag" row of the table; the false is what keeps the data set from
    // being marked modified.
    HRESULT SetTagQuietly(const VARIANT& tag) override { return dtm_.SetParameterValueCore(1, tag, false); }
    void SetDtmState(LONG state) override { dtm_.SetDtmState(state); }
    void EvaluateRelations() override { dtm_.ReevaluateRelations(); }
    void BroadcastChannelEvent(LONG id, const VARIANT& value) override {
        dtm_.BroadcastChannelEvent(com::Variant(id), value);
    }
    // The document stays owned by m_pDocument; callers get a borrowed pointer, which they must not
    // release.
    IXMLDOMDocument2* TranslationDocument() override { return dtm_.m_pDocument.get(); }
    void SetDeviceModel(ULONG model) override { dtm_.services_.SetDeviceModel(model); }

private:
    CHART_DezaZOR& dtm_;
};

std::unique_ptr<dtm::UserLevelHost> CHART_DezaZOR::MakeUserLevelLink() {
    return std::make_unique<UserLevelLink>(*this);
}

HRESULT CHART_DezaZOR::Create(IUnknown* outer, REFIID iid, void** ppv) {
    return com::Object<CHART_DezaZOR>::Create(outer, iid, ppv);
}

// Each part dereferences its link while it is being constructed. Members are initialised in the
// order the class declares them, so every link has to be declared ahead of its part, and likewise
// frame_, life_, storage_, lock_ and functions_ ahead of pages_. The Make functions run on an
// unfinished object and may do no more than keep the reference.
CHART_DezaZOR::CHART_DezaZOR()
    : lifeLink_(MakeLifeLink()),
      life_(*lifeLink_),
      storageLink_(MakeStorageLink()),
      storage_(*storageLink_),
      diagnosisLink_(MakeDiagnosisLink()),
      diagnosis_(*diagnosisLink_, frame_),
      pagesLink_(MakePagesLink()),
      pages_(*pagesLink_, frame_, life_, storage_, lock_, functions_) {
    thread_ = std::make_unique<dtm::DtmThreadObject>();
}

CHART_DezaZOR::~CHART_DezaZOR() {
    // A frame that drops the DTM without the release step: its thread, its
    // workers and its channels' links to it end here, while the object is whole.
    try {
        // The catch below is needed because an exception leaving a destructor ends the process.
        thread_->Abandon();
        channels_.DetachChannels();
    } catch (...) {
    }
}

// Setup that can fail is done here and not in the constructor, because an HRESULT can carry the
// failure back to the creator.
HRESULT CHART_DezaZOR::FinalConstruct() { return InitDtm(); }

// When the object is aggregated, the outer unknown is its COM identity, so that one is handed out.
// No reference is added; a caller that keeps the pointer must add its own.
IUnknown* CHART_DezaZOR::ControllingUnknown() {
    IUnknown* outer = OuterUnknown();
    return outer ? outer : static_cast<IHART_DezaZOR*>(this);
}

const wchar_t* const* CHART_DezaZOR::GetSchemaFileList() { return kSchemaFiles; }


// ------------------------------------------------------------ creation

HRESULT CHART_DezaZOR::InitDtm() {
    // The order matters. The parameters must exist before NoteDefined can record their writable
    // bits and before ApplyProductSettings can set parameter 1014, and Created is reached only
    // when all definitions succeeded.
    return com::ComGuard([&]() -> HRESULT {
        life_.SetLanguageId(1024);
        HRESULT hr = DefineDtmParameters(nullptr);
        if (FAILED(hr)) return hr;
        userLevel_.NoteDefined();
        life_.Created();
        INITCOMMONCONTROLSEX controls{sizeof controls, 0x1FF};
        InitCommonControlsEx(&controls);
        return ApplyProductSettings();
    });
}

HRESULT CHART_DezaZOR::DefineDtmParameters(ULONG* count) {
    // The first row that fails ends the loop; the rows before it stay defined.
    for (const TableRow& row : kTable) {
        paramhandler::ParameterDefinition d;
        d.target = &Parameters();
        d.parClass = 0;
        d.id = row.id;
        d.address = -1;
        d.name = row.name;
        d.label = row.name;
        d.valueType = row.type;
        d.persistent = row.persistent ? 1 : 0;
        // Both flag values have bit 0 set, so every row is writable by definition and the access
        // level decides. In SetLevel, an observer (1) reaches only parameter 1, the tag, while an
        // operator (2) reaches the other rows as well.
        d.flags = row.id == 1 ? 0x31 : 0x71;
        d.accessLevel = row.id == 1 ? 1 : 2;
        d.optionWord = row.id == 1 ? 0x2000 : 0;
        HRESULT hr;
        if (row.type == VT_BSTR) {
            // The definition only points at these buffers, so DefineStringParameter has to be
            // called inside this block. "%.0f" writes whole numbers without a decimal point:
            // 1000000 becomes "1000000".
            char lower[32], upper[32];
            std::snprintf(lower, sizeof lower, "%.0f", row.lower);
            std::snprintf(upper, sizeof upper, "%.0f", row.upper);
            d.lower = lower;
            d.upper = upper;
            d.defaultValue = row.defaultText;
            d.value = row.valueText;
            hr = DefineStringParameter(d);
        } else {
            paramhandler::NumericLimits n{row.lower, row.upper, row.defaultValue, row.value};
            hr = DefineNumericParameter(d, n);
        }
        if (FAILED(hr)) return hr;
    }
    // The count covers the whole parameter map, not just the rows added here; InitDtm passes null
    // because it does not need it.
    if (count != nullptr) *count = static_cast<ULONG>(Parameters().m_map.size());
    return S_OK;
}

HRESULT CHART_DezaZOR::ApplyProductSettings() {
    settings_ = dtm::ReadProductSettings(HKEY_LOCAL_MACHINE);
    // Without a translation file the built-in texts serve.
    VARIANT_BOOL loaded = VARIANT_FALSE;
    // The result is ignored on purpose, so a missing file does not stop the creation.
    LoadDefaultTranslation(&loaded);
    com::Variant value;
    value.vt = VT_UI1;
    value.bVal = settings_.newDevDtmAddress;
    // The type matches the VT_UI1 definition of row 1014, whose limits are 0 and 2. The outcome is
    // also that of InitDtm, so a failure here makes the creation fail.
    return SetParameterValue(com::Variant(1014L), value);
}

// ------------------------------------------------------------ registration

void CHART_DezaZOR::Registration(std::vector<com::RegKey>& keys, const std::wstring& modulePath) {
    // The ProgID ending in ".1" names this version of the class; the one without it is independent
    // of the version.
    com::ClassKeys cls{CLSID_HART_DezaZOR, L"qx VKT DezaZOR v2", L"qxFDT.viDuduDiviDEDu2.1", L"qxFDT.viDuduDiviDEDu2",
                       LIBID_viDUDU_DEZAZORLib};
    com::AddClassKeys(keys, cls, modulePath);
}

// ------------------------------------------------------------ IqxFdtBaseDTM


STDMETHODIMP CHART_DezaZOR::GetDtmState(LONG* state) {
    if (state == nullptr) return E_INVALIDARG;
    *state = life_.State();
    return S_OK;
}

STDMETHODIMP CHART_DezaZOR::GetLanguageId(LONG* languageId) {
    if (languageId == nullptr) return E_INVALIDARG;
    *languageId = life_.LanguageId();
    return S_OK;
}

STDMETHODIMP CHART_DezaZOR::GetSystemTag(BSTR* systemTag) {
    // The caller gets a string of its own and has to free it; the frame's tag is not shared.
    if (systemTag == nullptr) return E_INVALIDARG;
    *systemTag = com::Bstr::Copy(frame_.SystemTag());
    return S_OK;
}

// A device transfer's outcome for the DTM's own parameter handler.
STDMETHODIMP CHART_DezaZOR::ForwardParameterRequest(LONG success, LONG id, VARIANT value, BSTR errorText) {
    VARIANT number;
    VariantInit(&number);
    number.vt = VT_UI4;
    number.ulVal = static_cast<ULONG>(id);
    // The qualified name calls the handler's own implementation and not an override. Any nonzero
    // success becomes VARIANT_TRUE, which is -1, so a plain 1 is not passed on as it stands. The
    // number variant holds no resource and needs no clearing.
    return CqxFDT_ParameterHandlerImpl::OnDeviceTransferResult(success != 0 ? VARIANT_TRUE : VARIANT_FALSE, number,
                                                               value, errorText);
}

// The device type that a device-type document asks for: always 0 here.
STDMETHODIMP CHART_DezaZOR::DeviceTypeHook(IUnknown*, LONG* deviceType) {
    if (deviceType == nullptr) return E_POINTER;
    *deviceType = 0;
    return S_OK;
}

STDMETHODIMP CHART_DezaZOR::LoadUserString(VARIANT idOrText, BSTR* text) {
    if (text == nullptr) return E_INVALIDARG;
    *text = nullptr;
    return com::ComGuard([&]() -> HRESULT {
        // A string is returned as a copy and is never read as an id: the text "12" comes back as
        // "12", while the number 12 loads a string resource.
        if (idOrText.vt == VT_BSTR) {
            if (idOrText.bstrVal == nullptr) return E_INVALIDARG;
            *text = SysAllocStringLen(idOrText.bstrVal, SysStringLen(idOrText.bstrVal));
            return *text ? S_OK : E_OUTOFMEMORY;
        }
        com::Variant number;
        if (FAILED(VariantChangeType(&number, &idOrText, 0, VT_UI4))) return E_INVALIDARG;
        // String resource ids have 16 bits, so 0 and anything from 65536 up are refused before the
        // lookup.
        if (number.ulVal == 0 || number.ulVal > 0xFFFF) return E_INVALIDARG;
        HRESULT hr = qxtr::LoadModuleStringW(ToolkitModule(), static_cast<LONG>(number.ulVal), text);
        // Each way of not finding the text gives the same E_FAIL, including a call that succeeds
        // but leaves no string.
        if (FAILED(hr) || *text == nullptr) return E_FAIL;
        return S_OK;
    });
}

STDMETHODIMP CHART_DezaZOR::GetDeviceTypeText(BSTR* text) {
    if (text == nullptr) return E_POINTER;
    *text = com::Bstr::Copy(storage_.DeviceType());
    return S_OK;
}

// ControllingUnknown returns a borrowed pointer, so the reference the caller will release is added
// here.
STDMETHODIMP CHART_DezaZOR::GetOwnUnknown(IUnknown** unknown) {
    if (unknown == nullptr) return E_POINTER;
    *unknown = ControllingUnknown();
    (*unknown)->AddRef();
    return S_OK;
}

// ------------------------------------------------------------ IDtm

STDMETHODIMP CHART_DezaZOR::Config(BSTR userInformation, VARIANT_BOOL* result) {
    if (result == nullptr) return E_INVALIDARG;
    // A refusal, such as a call outside state 7, comes back as S_FALSE with result VARIANT_FALSE,
    // so callers should not rely on SUCCEEDED alone.
    return com::ComGuard([&] { return userLevel_.Config(userInformation, result); });
}

STDMETHODIMP CHART_DezaZOR::GetFunctions(BSTR operationPhase, BSTR* functions) {
    if (functions == nullptr) return E_INVALIDARG;
    *functions = nullptr;
    return com::ComGuard([&]() -> HRESULT {
        // Outside states 7 to 12 the caller still gets a document, built from a single space in
        // place of a function list, and S_FALSE tells it apart from the real one. Only a failed
        // allocation gives an error.
        if (!InState(life_.State(), 7, 12)) {
            HRESULT hr = PutText(dtm::FunctionsDocument(L" "), functions);
            return FAILED(hr) ? hr : S_FALSE;
        }
        return functionList_.FunctionsDocument(operationPhase, functions);
    });
}

STDMETHODIMP CHART_DezaZOR::InvokeFunctionRequest(BSTR, BSTR functionCall, VARIANT_BOOL* result) {
    if (result == nullptr) return E_POINTER;
    *result = VARIANT_FALSE;
    // State 8 is the one ConfigBase asks for, so a call before a successful Config ends here, as
    // does one by an observer, whose level is 1.
    if (!InState(life_.State(), 8, 12) || life_.UserLevel() <= 1) return S_FALSE;
    LONG id = 0;
    if (functionList_.FunctionId(functionCall, &id) != S_OK || functions_.Find(id) == nullptr) return S_FALSE;
    // No function of this DTM runs a handler of its own.
    return S_FALSE;
}

// ------------------------------------------------------------ information




STDMETHODIMP CHART_DezaZOR::GetInformation(BSTR* information) {
    if (information == nullptr) return E_INVALIDARG;
    *information = nullptr;
    // Allowed from state 6, so the information can be read before Config, which needs state 7.
    if (!InState(life_.State(), 6, 12)) return S_FALSE;
    return com::ComGuard([&] { return information_.Build(information); });
}

STDMETHODIMP CHART_DezaZOR::GetDeviceIdentificationInformation(BSTR, BSTR, BSTR* result) {
    // Both input strings are ignored: each call returns a new copy of the same constant text,
    // which the caller frees.
    if (result == nullptr) return E_INVALIDARG;
    *result = SysAllocString(dtm::kDeviceIdentification);
    return *result ? S_OK : E_OUTOFMEMORY;
}

STDMETHODIMP CHART_DezaZOR::CheckDeviceType(IUnknown* document, VARIANT_BOOL* accepted) {
    // The answer is set to "not accepted" first, so a check that ends early leaves a defined
    // refusal.
    if (accepted == nullptr) return E_POINTER;
    *accepted = VARIANT_FALSE;
    return com::ComGuard([&] { return information_.CheckDeviceType(document, accepted); });
}

STDMETHODIMP CHART_DezaZOR::CheckDataSetFormat(IUnknown* stream) {
    // The check is a static function and uses neither the state nor any data of this object.
    return com::ComGuard([&] { return dtm::DtmInformation::CheckDataSetFormat(stream); });
}



// ------------------------------------------------------------ functions



STDMETHODIMP CHART_DezaZOR::GetActiveXList(BSTR* fragment) {
    // Unlike the two lookups below, the list is given in any state.
    if (fragment == nullptr) return E_POINTER;
    *fragment = nullptr;
    return com::ComGuard([&] { return functionList_.ListText(fragment); });
}

STDMETHODIMP CHART_DezaZOR::GetActiveXProgId(BSTR functionCall, BSTR* progId) {
    if (progId == nullptr) return E_POINTER;
    *progId = nullptr;
    // The out value is already null here, so a caller that gets S_FALSE has nothing to free.
    if (!InState(life_.State(), 6, 12)) return S_FALSE;
    return com::ComGuard([&] { return functionList_.ProgId(functionCall, progId); });
}

STDMETHODIMP CHART_DezaZOR::GetActiveXGuid(BSTR functionCall, BSTR* clsid) {
    if (clsid == nullptr) return E_POINTER;
    *clsid = nullptr;
    // The same states as for GetActiveXProgId, so both lookups for one function call are open or
    // closed together.
    if (!InState(life_.State(), 6, 12)) return S_FALSE;
    return com::ComGuard([&] { return functionList_.Guid(functionCall, clsid); });
}

// ------------------------------------------------------------ others

STDMETHODIMP CHART_DezaZOR::GetClassID(CLSID* clsid) {
    // Needs no state and no guard: it only copies the constant under which Registration enters the
    // class.
    if (clsid == nullptr) return E_POINTER;
    *clsid = CLSID_HART_DezaZOR;
    return S_OK;
}

