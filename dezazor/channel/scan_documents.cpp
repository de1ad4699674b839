/*
 * Writes scanned devices and device lists as XML documents. Each function works from its arguments
 * alone and joins markup from the inside out: device elements first, then the document around
 * them. ScanIdentificationElement leaves the writing to a record class and reports its failure by
 * an exception, while DeviceListDocument reports refusals through its status argument. Texts are
 * escaped when they enter an attribute, so finished elements must not be escaped again.
 */
#include "scan_documents.h"

#include <new>

#include "FdtRecords.h"
#include "hart_channel_protocol.h"

namespace hartch {
namespace {

std::wstring U(unsigned value) { return std::to_wstring(value); }

}  // namespace

std::wstring ScanIdentificationElement(const ScanRecord& d) {
    // No configured state, communication error or extra text: their defaults.
    SviDuduScanIdentification id;
    id.shortAddress = d.pollAddress;
    id.universalCommandRevisionLevel = d.universalRevision;
    id.manufacturerIdentificationCode = d.manufacturerId;
    id.deviceTypeID = d.deviceType;
    id.tag = com::Bstr(std::wstring_view(d.tag));
    id.softwareRevision = d.softwareRevision;
    id.deviceCommandRevisionLevel = d.deviceRevision;
    id.deviceFlag = d.flags;
    // For a record from ParsePollAnswer this is the three id bytes as one number: 01 02 03 gives
    // 66051.
    id.deviceID = d.uniqueDeviceId;
    // Revision and signalling become one decimal number, so 5 and 1 are written as 5.1.
    id.hardwareRevision = static_cast<float>(HardwareRevisionNumber(d.hardwareRevision, d.physicalSignaling));
    com::Bstr text;
    // Whatever the failure code, the caller sees bad_alloc and never receives a partly written
    // element.
    if (FAILED(id.WriteScanIdentification(text.Out()))) throw std::bad_alloc();
    return std::wstring(text.View());
}

std::wstring ScanIdentificationsDocument(std::wstring_view busCategory, int resultState,
                                         const std::vector<ScanRecord>& devices) {
    std::wstring body;
    for (const ScanRecord& d : devices) body += ScanIdentificationElement(d);
    // A scan that found nothing still gives a complete document, with a blank in place of the
    // elements.
    if (body.empty()) body = L" ";
    // Besides kScanError, a value outside the enumeration is also reported as "error".
    const wchar_t* state = resultState == kScanProvisional ? L"provisional"
                           : resultState == kScanFinal     ? L"final"
                                                           : L"error";
    std::wstring s =
        L"<?xml version=\"1.0\"?>\n<FDT xmlns=\"x-schema:FDTHARTScanIdentSchema.xml\" "
        L"xmlns:hartident=\"x-schema:FDTHARTIdentSchema.xml\" xmlns:fdt=\"x-schema:FDTDataTypesSchema.xml\">\n"
        L"<ScanIdentifications fdt:busCategory=\"";
    s += EscapeAttribute(busCategory);
    s += L"\" resultState=\"";
    s += state;
    s += L"\">\n";
    // Appended as it is, because the elements are already markup.
    s += body;
    s += L"</ScanIdentifications>\n</FDT>\n";
    return s;
}

std::wstring TopologyScanDocument(const std::vector<ScanRecord>& devices) {
    // The initial blank keeps the content from being empty when there are no devices.
    std::wstring body = L" ";
    for (const ScanRecord& d : devices) {
        // Manufacturer id and device type are written twice, for the device and again inside its
        // LongAddress. The numbers are decimal, so 0x26 appears as 38, and the id is not cut to
        // six bits as it is in a frame address.
        body += L"<fdthartdevice:HARTDevice fdthart:manufacturerId=\"" + U(d.manufacturerId) +
                L"\" fdthart:deviceTypeId=\"" + U(d.deviceType) + L"\" fdt:tag=\"" + EscapeAttribute(d.tag) +
                L"\" fdthart:shortAddress=\"" + U(d.pollAddress) + L"\"><fdthart:LongAddress manufacturerId=\"" +
                U(d.manufacturerId) + L"\" deviceTypeId=\"" + U(d.deviceType) + L"\" address1=\"" +
                U(d.deviceId[0]) + L"\" address2=\"" + U(d.deviceId[1]) + L"\" address3=\"" + U(d.deviceId[2]) +
                L"\" /></fdthartdevice:HARTDevice>";
    }
    return L"<?xml version=\"1.0\"?><TopologyScan xmlns=\"x-schema:DTMTopologyScanSchema.xml\" "
           L"xmlns:fdthart=\"x-schema:FDTHARTCommunicationSchema.xml\" "
           L"xmlns:dtminfo=\"x-schema:DTMInformationSchema.xml\" "
           L"xmlns:fdthartdevice=\"x-schema:DTMHARTDeviceSchema.xml\" "
           L"xmlns:fdt=\"x-schema:FDTDataTypesSchema.xml\">" +
           body + L"</TopologyScan>";
}

namespace {

// The errorInfo and errorDescription attributes, each a blank when absent.
bool ErrorAttributes(bool hasInfo, int32_t info, bool hasDescription, const std::wstring& description,
                     std::wstring& infoText, std::wstring& descriptionText) {
    // A blank stands for a missing attribute, so the caller can join the results without knowing
    // which are present.
    infoText = L" ";
    if (hasInfo) {
        const wchar_t* word = ErrorInfoWord(info);
        // A code without a word has to stop here, since a null pointer must not be joined to a
        // string. The description text is then not yet set.
        if (word == nullptr) return false;
        infoText = std::wstring(L"errorInfo=\"") + word + L"\"";
    }
    descriptionText = L" ";
    // An empty description counts as absent, even when its flag is set.
    if (hasDescription && !description.empty())
        descriptionText = L"errorDescription=\"" + EscapeAttribute(description) + L"\"";
    return true;
}

}  // namespace

std::wstring DeviceListDocument(const DeviceListModel& list, DeviceListWrite* status) {
    *status = DeviceListWrite::kOk;
    // Tested first, so an empty list reports kNoEntries even if its codes are bad too. status must
    // not be null, as it is written at once.
    if (list.entries.empty()) {
        *status = DeviceListWrite::kNoEntries;
        return {};
    }
    std::wstring info, description;
    // Takes the list's own code as it stands. CollectListError has to run beforehand if that code
    // should reflect the entries.
    if (!ErrorAttributes(list.hasErrorInfo, list.errorInfo, list.hasErrorDescription, list.errorDescription, info,
                         description)) {
        *status = DeviceListWrite::kBadCode;
        return {};
    }
    std::wstring show = L" ";
    if (list.hasShowUserInterface) {
        const wchar_t* word = ShowUserInterfaceWord(list.showUserInterface);
        if (word == nullptr) {
            *status = DeviceListWrite::kBadCode;
            return {};
        }
        show = std::wstring(L"showUserInterface=\"") + word + L"\"";
    }
    std::wstring entries;
    // A single entry with an unknown code discards the whole document, so the caller never gets a
    // shortened list.
    for (const DeviceListEntry& e : list.entries) {
        std::wstring entryInfo, entryDescription;
        if (!ErrorAttributes(e.hasErrorInfo, e.errorInfo, e.hasErrorDescription, e.errorDescription, entryInfo,
                             entryDescription)) {
            *status = DeviceListWrite::kBadCode;
            return {};
        }
        std::wstring addresses;
        for (const std::wstring& a : e.busAddresses)
            addresses += L"<BusAddress fdt:busAddress=\"" + EscapeAttribute(a) + L"\" />\n";
        // An entry without addresses keeps its BusAddressList, holding a blank.
        if (addresses.empty()) addresses = L" ";
        entries += L"<Device fdt:systemTag=\"" + EscapeAttribute(e.systemTag) + L"\" " + entryInfo + L" " +
                   entryDescription + L">\n<BusAddressList>" + addresses + L"\n</BusAddressList>\n</Device>\n";
    }
    if (entries.empty()) entries = L" ";
    // Each of the three optional attributes is either complete or a blank, so the start tag is
    // well formed in every combination.
    return L"<?xml version=\"1.0\"?>\n<FDT xmlns=\"x-schema:DTMDeviceListSchema.xml\" "
           L"xmlns:fdt=\"x-schema:FDTDataTypesSchema.xml\">\n<DeviceList " +
           info + L" " + description + L" " + show + L">\n" + entries + L"\n</DeviceList>\n</FDT>";
}

}  // namespace hartch
