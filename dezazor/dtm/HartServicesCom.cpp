// IHART_DezaZOR's dialog flows and the configured modem's id, over the
// frame's dialog service, the DTM's parameters and the driver library.
#include "HART_DezaZOR.h"

#include "DriverLibrary.h"
#include "HartServices.h"
#include "DtmStates.h"
#include "MessagePump.h"
#include "com/ComGuard.h"
#include "com/Variant.h"

namespace {

constexpr LONG kWrongModemMessage = 161;

class FrameDialog : public dtm::DialogService {
public:
    FrameDialog(IFdtDialogService* service, BSTR systemTag) : service_(service), systemTag_(systemTag) {}
    long ShowFunction(const std::wstring& call, bool& ok) override {
        com::Bstr document(call.c_str());
        VARIANT_BOOL shown = VARIANT_FALSE;
        const HRESULT hr = service_->ShowFunctionModal(systemTag_, document, &shown);
        ok = shown != VARIANT_FALSE;
        return hr;
    }

private:
    IFdtDialogService* service_;
    BSTR systemTag_;
};

class DtmParameters : public dtm::DialogParameters {
public:
    explicit DtmParameters(IqxFdtParameterHandler4* handler) : handler_(handler) {}
    void WriteI4(uint32_t id, int32_t value) override {
        com::Variant v;
        v.vt = VT_I4;
        v.lVal = value;
        handler_->SetParameterValue(Id(id), v);
    }
    std::optional<int32_t> ReadI4(uint32_t id) override {
        com::Variant v;
        if (FAILED(handler_->GetParameterValue(Id(id), &v)) || v.vt != VT_I4) return std::nullopt;
        return v.lVal;
    }
    static VARIANT Id(uint32_t id) {
        VARIANT v;
        VariantInit(&v);
        v.vt = VT_UI4;
        v.ulVal = id;
        return v;
    }

private:
    IqxFdtParameterHandler4* handler_;
};

}  // namespace

HRESULT CHART_DezaZOR::FrameDialogService(IFdtDialogService** service) {
    *service = nullptr;
    if (!frame_.Container()) return E_NOINTERFACE;
    return frame_.Container()->QueryInterface(IID_IFdtDialogService, reinterpret_cast<void**>(service));
}

STDMETHODIMP CHART_DezaZOR::GetScanRangeViaGUI(LONG* start, LONG* end) {
    if (start == nullptr || end == nullptr) return E_INVALIDARG;
    return com::ComGuard([&]() -> HRESULT {
        com::ComPtr<IFdtDialogService> service;
        if (FAILED(FrameDialogService(service.Out()))) return E_NOINTERFACE;
        FrameDialog dialog(service.get(), frame_.SystemTag());
        DtmParameters parameters(static_cast<IqxFdtParameterHandler4*>(this));
        int32_t first = 0, last = 0;
        const HRESULT hr = dtm::ScanRangeViaDialog(&dialog, parameters, first, last);
        if (hr == S_OK) {
            *start = first;
            *end = last;
        }
        return hr;
    });
}

STDMETHODIMP CHART_DezaZOR::GetDeviceDtmAddressViaGUI(LONG* address) {
    if (address == nullptr) return E_INVALIDARG;
    return com::ComGuard([&]() -> HRESULT {
        com::ComPtr<IFdtDialogService> service;
        if (FAILED(FrameDialogService(service.Out()))) return E_NOINTERFACE;
        FrameDialog dialog(service.get(), frame_.SystemTag());
        DtmParameters parameters(static_cast<IqxFdtParameterHandler4*>(this));
        int32_t value = *address;
        const HRESULT hr = dtm::DeviceDtmAddressViaDialog(&dialog, parameters, &value);
        if (hr == S_OK) *address = value;
        return hr;
    });
}

STDMETHODIMP CHART_DezaZOR::GetViDuduDeviceID(ULONG* id) {
    if (id == nullptr) return E_INVALIDARG;
    *id = dtm::kNoModemId;
    return com::ComGuard([&]() -> HRESULT {
        IqxFdtParameterHandler4* handler = this;
        com::Variant number, configured;
        uint8_t deviceNumber = 255;
        if (SUCCEEDED(handler->GetParameterValue(DtmParameters::Id(1000), &number)) && number.vt == VT_UI1)
            deviceNumber = number.bVal;
        if (SUCCEEDED(handler->GetParameterValue(DtmParameters::Id(1016), &configured)) && configured.vt == VT_UI4 &&
            configured.ulVal != dtm::kNoModemId) {
            *id = configured.ulVal;
            return S_OK;
        }
        dtm::DriverLibrary library;
        std::wstring error;
        if (!library.Load(dtm::DriverLibrary::OwnFolder(), error)) return E_UNEXPECTED;
        const auto found = dtm::ConfiguredModemId(library, deviceNumber);
        if (!found) return S_FALSE;
        *id = *found;
        return S_OK;
    });
}

// Whether the configured modem fits the DTM's device type: false (traced)
// when the driver library cannot be bound or the modem is of another kind.
// A DTM that does not know its device type (no translation document told
// it) checks nothing.
bool CHART_DezaZOR::CheckModemType() {
    dtm::DriverLibrary library;
    std::wstring error;
    if (!library.Load(dtm::DriverLibrary::OwnFolder(), error)) {
        OnTraceMessage(com::Bstr(error.c_str()));
        return false;
    }
    if (deviceModel_ == 0) return true;
    ULONG id = dtm::kNoModemId;
    GetViDuduDeviceID(&id);
    const auto kind = dtm::FindModemKind(library, id);
    if (!kind || dtm::DeviceTypeAllowed(*kind, deviceModel_)) return true;
    com::Bstr text;
    if (SUCCEEDED(GetUserMessage(ControllingUnknown(), kWrongModemMessage, com::Bstr(L"(161)"), text.Out())) && text)
        OnTraceMessage(text);
    return false;
}

STDMETHODIMP CHART_DezaZOR::DeviceDtmAdded(BSTR systemTag) {
    com::ComGuard([&]() -> HRESULT {
        if ((life_.State() != 7 && life_.State() != 8) || life_.UserLevel() <= 1 || lock_.LockedByAnother()) return S_OK;
        IqxFdtParameterHandler4* handler = this;
        handler->SetParameterValue(DtmParameters::Id(1007), com::Variant(systemTag ? static_cast<const wchar_t*>(systemTag) : L""));
        com::Variant mode;
        bool wait = false;
        if (SUCCEEDED(handler->GetParameterValue(DtmParameters::Id(1014), &mode)) && mode.vt == VT_UI1) {
            if (mode.bVal == 0) return S_OK;
            wait = mode.bVal == 1;
        }
        if (addressPageEvent_ != nullptr) ResetEvent(addressPageEvent_);
        VARIANT_BOOL opened = VARIANT_FALSE;
        const HRESULT hr = OpenDtmFunction(11, &opened);
        // The address page signals its close; the release step sets the event too.
        if (wait && hr == S_OK && opened == VARIANT_TRUE && addressPageEvent_ != nullptr)
            WaitPumpingMessagesTimeout(addressPageEvent_, dtm::kAddressPageWaitMs);
        return S_OK;
    });
    return S_OK;
}
