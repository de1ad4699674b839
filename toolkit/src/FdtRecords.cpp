/*
 * Writes the identification of one scanned HART device as a ScanIdentification XML element. The
 * method appends one child element after another to a string, with small helpers for the state
 * name, number conversion, escaping and the optional error element. The finished text is then
 * copied into a BSTR that the caller owns.
 */
#include "FdtRecords.h"

#include <cwchar>
#include <iterator>
#include <new>
#include <string>

#include "ParameterDocument.h"

namespace {

std::wstring Escaped(const com::Bstr& text) { return paramdoc::EscapeOutsideAttribute(text.View()); }

std::wstring U(unsigned value) { return std::to_wstring(value); }

// Values outside 1 to 3, including 0, become "notApplicable", so the attribute is written for
// every state.
const wchar_t* ConfiguredStateName(LONG state) {
    switch (state) {
    case 1: return L"configuredAndPhysicallyAvailable";
    case 2: return L"configuredAndNotPhysicallyAvailable";
    case 3: return L"availableButNotConfigured";
    default: return L"notApplicable";
    }
}

// The fdt:CommunicationError element; its optional attributes only when present.
std::wstring CommunicationErrorElement(const SqxFDT_FDT_CommunicationError& e) {
    std::wstring s = L"<fdt:CommunicationError communicationError=\"" + Escaped(e.communicationError) + L"\" tag=\"" +
                     Escaped(e.tag) + L"\"";
    // The presence flag decides, not the content: a present but empty code is still written as
    // errorCode="".
    if (e.errorCodePresent) s += L" errorCode=\"" + Escaped(e.errorCode) + L"\"";
    if (e.descriptorPresent) s += L" descriptor=\"" + Escaped(e.descriptor) + L"\"";
    return s + L" />\n";
}

}  // namespace

HRESULT SviDuduScanIdentification::WriteScanIdentification(BSTR* text) const {
    if (text == nullptr) return E_INVALIDARG;
    *text = nullptr;
    try {
        wchar_t revision[32];
        // %g keeps up to six significant digits and drops trailing zeros, so 5.0 becomes "5" and
        // 1.5 stays "1.5". Even an exponent form fits easily in 32 characters.
        std::swprintf(revision, std::size(revision), L"%g", static_cast<double>(hardwareRevision));
        std::wstring s = L"<ScanIdentification configuredState=\"";
        s += ConfiguredStateName(configuredState);
        s += L"\">\n";
        s += errorPresent ? CommunicationErrorElement(communicationError) : L" ";
        s += L"  <IdAddress hartident:shortAddress=\"" + U(shortAddress) + L"\" />\n";
        s += L"  <IdBusProtocol hartident:busProtocol=\"HART\" />\n";
        s += L"  <IdBusProtocolVersion hartident:universalCommandRevisionLevel=\"" +
             U(universalCommandRevisionLevel) + L"\" />\n";
        s += L"  <IdManufacturer hartident:manufacturerIdentificationCode=\"" + U(manufacturerIdentificationCode) +
             L"\" />\n";
        s += L"  <IdTypeID hartident:deviceTypeID=\"" + U(deviceTypeID) + L"\" />\n";
        s += L"  <IdSoftwareRevision hartident:softwareRevision=\"" + U(softwareRevision) + L"\" />\n";
        s += L"  <IdHardwareRevision hartident:hardwareRevision=\"" + std::wstring(revision) + L"\" />\n";
        s += L"  <IdTag hartident:tag=\"" + Escaped(tag) + L"\" />\n";
        s += L"  <IdSerialNumber hartident:deviceID=\"" + U(deviceID) + L"\" />\n";
        s += L"  <DeviceCommandRevisionLevel hartident:deviceCommandRevisionLevel=\"" + U(deviceCommandRevisionLevel) +
             L"\" />\n";
        s += L"  <DeviceFlag hartident:deviceFlag=\"" + U(deviceFlag) + L"\" />";
        // The extra text is inserted unescaped and so has to be well-formed markup already.
        // Without it a single blank takes its place.
        s += extraTextPresent && extraText ? std::wstring(extraText.View()) : std::wstring(L" ");
        s += L"</ScanIdentification>";
        *text = SysAllocStringLen(s.data(), static_cast<UINT>(s.size()));
    } catch (const std::bad_alloc&) {
        return E_OUTOFMEMORY;
    }
    // SysAllocStringLen reports failure by returning null and does not throw, hence this second
    // test for lack of memory.
    return *text ? S_OK : E_OUTOFMEMORY;
}
