/*
 * Answers the DTM's HART requests by joining the frame's dialog service, the parameter handler and
 * the driver library. Two small adapters hide the COM interfaces from the functions that run the
 * dialogs. The driver library is bound for the scope of a call through LibraryUse.
 * AddressNewDevice, AddressPageClosed and EndAddressWait share one event: the first clears it
 * before the page opens and may wait on it, the other two set it.
 */
#include "DtmHartServices.h"

#include "DriverLibrary.h"
#include "DtmStates.h"
#include "HartServices.h"
#include "MessagePump.h"
#include "com/ComGuard.h"
#include "com/ComPtr.h"
#include "com/Variant.h"

namespace dtm {

namespace {

class FrameDialog : public DialogService {
public:
    // Keeps plain pointers without a reference, so the service and the tag must outlive the
    // dialog. Both callers hold the service in a local declared before it.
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

class DtmParameters : public DialogParameters {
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
        // The type must be exactly VT_I4; another integer type is not converted but counts as no
        // value.
        if (FAILED(handler_->GetParameterValue(Id(id), &v)) || v.vt != VT_I4) return std::nullopt;
        return v.lVal;
    }
    // A VT_UI4 variant owns nothing, so the plain VARIANT can be returned by value and needs no
    // clearing.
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

HRESULT DtmHartServices::ScanRangeViaGui(LONG* start, LONG* end) {
    auto service = frame_.Service<IFdtDialogService>();
    if (!service) return E_NOINTERFACE;
    FrameDialog dialog(service.get(), frame_.SystemTag());
    DtmParameters parameters(host_.Parameters());
    int32_t first = 0, last = 0;
    const HRESULT hr = ScanRangeViaDialog(&dialog, parameters, first, last);
    // The caller's range is written only on S_OK; on any other result both values stay as they
    // were.
    if (hr == S_OK) {
        *start = first;
        *end = last;
    }
    return hr;
}

HRESULT DtmHartServices::DeviceDtmAddressViaGui(LONG* address) {
    auto service = frame_.Service<IFdtDialogService>();
    if (!service) return E_NOINTERFACE;
    FrameDialog dialog(service.get(), frame_.SystemTag());
    DtmParameters parameters(host_.Parameters());
    // The caller's address goes into the dialog call, so it must be set beforehand.
    int32_t value = *address;
    const HRESULT hr = DeviceDtmAddressViaDialog(&dialog, parameters, &value);
    if (hr == S_OK) *address = value;
    return hr;
}

// One load of the DTM's binding, released when the scope ends.
class DtmHartServices::LibraryUse {
public:
    // Two of these can be alive at once, since CheckModemType holds one while ModemId makes
    // another on the same binding. Each successful load therefore needs exactly one release.
    LibraryUse(DriverLibraryBinding& binding, BSTR* error)
        : binding_(binding), loaded_(binding.LoadDriverLibrary(error)) {}
    ~LibraryUse() {
        if (loaded_) binding_.ReleaseDriverLibrary();
    }
    // A copy would release the same load a second time.
    LibraryUse(const LibraryUse&) = delete;
    LibraryUse& operator=(const LibraryUse&) = delete;
    bool loaded() const { return loaded_; }

private:
    DriverLibraryBinding& binding_;
    bool loaded_;
};

HRESULT DtmHartServices::ModemId(ULONG* id) {
    IqxFdtParameterHandler4* handler = host_.Parameters();
    com::Variant number, configured;
    uint8_t deviceNumber = 255;
    if (SUCCEEDED(handler->GetParameterValue(DtmParameters::Id(1000), &number)) && number.vt == VT_UI1)
        deviceNumber = number.bVal;
    // A configured id wins and the driver library is not touched. Only kNoModemId, a failed read
    // or another type leads on to the search by device number, which is 255 when parameter 1000
    // gives none.
    if (SUCCEEDED(handler->GetParameterValue(DtmParameters::Id(1016), &configured)) && configured.vt == VT_UI4 &&
        configured.ulVal != kNoModemId) {
        *id = configured.ulVal;
        return S_OK;
    }
    LibraryUse use(library_, nullptr);
    if (!use.loaded()) return E_UNEXPECTED;
    DriverTables tables(library_);
    const auto found = ConfiguredModemId(tables, deviceNumber);
    if (!found) return S_FALSE;
    *id = *found;
    return S_OK;
}

bool DtmHartServices::CheckModemType() {
    com::Bstr error;
    LibraryUse use(library_, error.Out());
    // The library must bind even when no device model is known, because this test comes before the
    // one for model 0.
    if (!use.loaded()) {
        if (error) host_.Trace(error);
        return false;
    }
    if (deviceModel_ == 0) return true;
    ULONG id = kNoModemId;
    // The result is not needed: without an id the variable keeps kNoModemId, and a modem whose
    // kind is not found passes the check.
    com::ComGuard([&] { return ModemId(&id); });
    DriverTables tables(library_);
    const auto kind = FindModemKind(tables, id);
    if (!kind || DeviceTypeAllowed(*kind, deviceModel_)) return true;
    com::Bstr text;
    if (SUCCEEDED(host_.WrongModemText(text.Out())) && text) host_.Trace(text);
    return false;
}

void DtmHartServices::AddressNewDevice(BSTR systemTag) {
    IqxFdtParameterHandler4* handler = host_.Parameters();
    handler->SetParameterValue(DtmParameters::Id(1007),
                               com::Variant(systemTag ? static_cast<const wchar_t*>(systemTag) : L""));
    com::Variant mode;
    bool wait = false;
    // Mode 0 stores the tag and opens nothing, mode 1 opens the page and waits up to
    // kAddressPageWaitMs, and other modes open it without waiting, as does a mode that cannot be
    // read.
    if (SUCCEEDED(handler->GetParameterValue(DtmParameters::Id(1014), &mode)) && mode.vt == VT_UI1) {
        if (mode.bVal == 0) return;
        wait = mode.bVal == 1;
    }
    // The event is cleared before the page opens. Cleared afterwards, a close signalled during the
    // opening would be lost and the wait would run its full time.
    if (addressPage_.valid()) addressPage_.reset();
    VARIANT_BOOL opened = VARIANT_FALSE;
    const HRESULT hr = host_.OpenFunction(11, &opened);
    // The address page signals its close; the release step sets the event too.
    if (wait && hr == S_OK && opened == VARIANT_TRUE && addressPage_.valid())
        WaitPumpingMessagesTimeout(addressPage_.get(), kAddressPageWaitMs);
}

HRESULT DtmHartServices::AddressPageClosed() {
    if (!addressPage_.valid() || !SetEvent(addressPage_.get())) return HRESULT_FROM_WIN32(GetLastError());
    return S_OK;
}

void DtmHartServices::EndAddressWait() {
    if (addressPage_.valid()) addressPage_.set();
}

}  // namespace dtm
