/*
 * Matches modem kinds to device types, looks up modem ids and kinds through ModemTables, and runs
 * two dialogs that exchange values as numbered parameters. Both dialogs build a call document,
 * write starting values, wait in ShowFunction and then read parameters back. Failures come back as
 * an HRESULT or an empty optional, and the callers' output arguments change only on success.
 */
#include "HartServices.h"

#include "DtmDocuments.h"
#include "PageContainer.h"

namespace dtm {

namespace {

constexpr wchar_t kFunctionCall[] =
    L"<?xml version=\"1.0\"?> <FDT \txmlns\t\t=\"x-schema:DTMFunctionCallSchema.xml\" "
    L"\txmlns:func\t=\"x-schema:DTMFunctionsSchema.xml\" \txmlns:appId\t=\"x-schema:FDTApplicationIdSchema.xml\" "
    L"\txmlns:ops\t=\"x-schema:FDTOperationPhaseSchema.xml\"> \t<FDTFunctionCall func:functionId=\"%d\"/> </FDT>";

constexpr uint32_t kScanStart = 980, kScanEnd = 981, kAddressCancelled = 1011, kAddress = 1012;
constexpr int32_t kScanFunction = 8, kAddressFunction = 9;
constexpr uint8_t kRescan = 0x60, kNextAttached = 0x80;

}  // namespace

// Kinds without a case, None among them, fit every type. Gateway (6) passes with type 1 and fails
// with type 2.
bool DeviceTypeAllowed(uint8_t kind, uint32_t type) {
    switch (kind) {
        case modemkind::Usb:
        case modemkind::Gateway: return type == 1;
        case modemkind::Bluetooth:
        case modemkind::BluetoothUsb: return type == 2;
        case modemkind::Stick: return type == 3;
        default: return true;
    }
}

std::wstring FunctionCallDocument(int32_t functionId) {
    const std::wstring args[] = {std::to_wstring(functionId)};
    return FillTemplate(kFunctionCall, args);
}

std::optional<uint32_t> ConfiguredModemId(ModemTables& tables, uint8_t deviceNumber) {
    ModemEntry entry;
    if (deviceNumber == 255) {
        if (tables.AttachedDevices(kRescan, entry) == 0) return entry.id;
        if (tables.GetDriverConfiguration(0, entry) == 0) return entry.id;
        return std::nullopt;
    }
    if (tables.GetDriverConfiguration(deviceNumber, entry) == 0) return entry.id;
    return std::nullopt;
}

std::optional<uint8_t> FindModemKind(ModemTables& tables, uint32_t id) {
    ModemEntry entry;
    // The first call passes kRescan and later ones kNextAttached, so the walk starts afresh. A
    // non-zero status or a None entry ends it, and the search moves on to the configurations.
    for (int status = tables.AttachedDevices(kRescan, entry); status == 0;
         status = tables.AttachedDevices(kNextAttached, entry)) {
        if (entry.kind == modemkind::None) break;
        if (entry.id == id) return entry.kind;
    }
    // Stops at the first number without a configuration, so entries behind a gap are not seen. 255
    // stays out because ConfiguredModemId gives it a special meaning.
    for (unsigned n = 0; n <= 254; ++n) {
        if (tables.GetDriverConfiguration(static_cast<uint8_t>(n), entry) != 0) break;
        if (entry.id == id) return entry.kind;
    }
    return std::nullopt;
}

long ScanRangeViaDialog(DialogService* service, DialogParameters& parameters, int32_t& start, int32_t& end) {
    if (service == nullptr) return kNoInterface;
    const std::wstring call = FunctionCallDocument(kScanFunction);
    parameters.WriteI4(kScanStart, 0);
    parameters.WriteI4(kScanEnd, 63);
    bool ok = false;
    const long hr = service->ShowFunction(call, ok);
    if (hr < 0) return hr;
    // A call can succeed as an HRESULT and still report ok as false; that becomes kFail.
    if (!ok) return kFail;
    const auto first = parameters.ReadI4(kScanStart);
    const auto last = parameters.ReadI4(kScanEnd);
    // Both values are checked before either output is set, so the caller never gets half a range.
    if (!first || !last) return kUnexpected;
    start = *first;
    end = *last;
    return kOk;
}

long DeviceDtmAddressViaDialog(DialogService* service, DialogParameters& parameters, int32_t* address) {
    if (address == nullptr) return kInvalidArg;
    if (service == nullptr) return kNoInterface;
    const std::wstring call = FunctionCallDocument(kAddressFunction);
    parameters.WriteI4(kAddress, *address);
    // Cleared before the dialog opens, so a cancel left from an earlier run is not taken for a new
    // one.
    parameters.WriteI4(kAddressCancelled, 0);
    bool ok = false;
    const long hr = service->ShowFunction(call, ok);
    if (hr < 0) return hr;
    if (!ok) return kFail;
    const auto cancelled = parameters.ReadI4(kAddressCancelled);
    if (!cancelled) return kUnexpected;
    // Tested before the address is read, so *address keeps the caller's value after a cancel.
    if (*cancelled != 0) return kAbort;
    const auto chosen = parameters.ReadI4(kAddress);
    if (!chosen) return kUnexpected;
    *address = *chosen;
    return kOk;
}

}  // namespace dtm
