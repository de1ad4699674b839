// IHART_DezaZOR: the guards over the HART services part.
#include "DtmStates.h"
#include "HartServices.h"
#include "HART_DezaZOR.h"
#include "com/ComGuard.h"

namespace {

constexpr LONG kWrongModemMessage = 161;

}  // namespace

// What the HART services need of the DTM object.
class CHART_DezaZOR::ServicesLink final : public dtm::ServicesHost {
public:
    explicit ServicesLink(CHART_DezaZOR& dtm) : dtm_(dtm) {}
    // The cast picks the handler base of the DTM object. No reference is added here, so the
    // pointer is borrowed.
    IqxFdtParameterHandler4* Parameters() override { return static_cast<IqxFdtParameterHandler4*>(&dtm_); }
    void Trace(BSTR text) override { dtm_.OnTraceMessage(text); }
    HRESULT WrongModemText(BSTR* text) override {
        // The temporary Bstr lives until the full call has returned, so GetUserMessage can read it
        // throughout.
        return dtm_.GetUserMessage(dtm_.ControllingUnknown(), kWrongModemMessage, com::Bstr(L"(161)"), text);
    }
    HRESULT OpenFunction(LONG functionId, VARIANT_BOOL* ok) override { return dtm_.OpenDtmFunction(functionId, ok); }

private:
    // A plain reference that does not keep the DTM object alive, so the link must not outlive it.
    CHART_DezaZOR& dtm_;
};

std::unique_ptr<dtm::ServicesHost> CHART_DezaZOR::MakeServicesLink() { return std::make_unique<ServicesLink>(*this); }

STDMETHODIMP CHART_DezaZOR::GetScanRangeViaGUI(LONG* start, LONG* end) {
    // Null pointers are turned away before the services run, so neither output is written in that
    // case.
    if (start == nullptr || end == nullptr) return E_INVALIDARG;
    return com::ComGuard([&] { return services_.ScanRangeViaGui(start, end); });
}

STDMETHODIMP CHART_DezaZOR::GetDeviceDtmAddressViaGUI(LONG* address) {
    if (address == nullptr) return E_INVALIDARG;
    return com::ComGuard([&] { return services_.DeviceDtmAddressViaGui(address); });
}

STDMETHODIMP CHART_DezaZOR::GetViDuduDeviceID(ULONG* id) {
    if (id == nullptr) return E_INVALIDARG;
    *id = dtm::kNoModemId;
    // The id already holds kNoModemId here, so a failure that leaves it alone still gives the
    // caller a defined value.
    return com::ComGuard([&] { return services_.ModemId(id); });
}

STDMETHODIMP CHART_DezaZOR::DeviceDtmAdded(BSTR systemTag) {
    com::ComGuard([&]() -> HRESULT {
        // A new device is addressed only in the initialized or configured state, when changes are
        // allowed and nobody else holds the lock. Otherwise the notification is skipped quietly.
        if ((life_.State() != dtm::kStateInitialized && life_.State() != dtm::kStateConfigured) ||
            !life_.MayChange() || lock_.LockedByAnother())
            return S_OK;
        services_.AddressNewDevice(systemTag);
        return S_OK;
    });
    // The guard's result is dropped, so the caller gets S_OK even when addressing did not take
    // place.
    return S_OK;
}

STDMETHODIMP CHART_DezaZOR::ClosingSetDtmAddrActXNotification() { return services_.AddressPageClosed(); }
