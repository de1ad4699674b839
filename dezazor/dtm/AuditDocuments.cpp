/*
 * Builds XML texts for the audit trail and for diagnosis by filling the fixed templates below.
 * Each builder turns its values into an argument array in the order of the template's placeholders
 * and passes it to FillTemplate. Free text goes through EscapeXml first, while status names from
 * the fixed table and finished fragments go in as they are. The functions keep no state, so they
 * can be called in any order.
 */
#include "AuditDocuments.h"

#include "DtmDocuments.h"

namespace dtm {

namespace {

constexpr wchar_t kOnlineCompare[] =
    L"<?xml version=\"1.0\"?> <FDT xmlns=\"x-schema:DTMOnlineCompareSchema.xml\" "
    L"\t\txmlns:fdt=\"x-schema:FDTDataTypesSchema.xml\"> \t%s </FDT> ";
constexpr wchar_t kCompareResult[] = L"<CompareResult statusFlag=\"%s\"/> ";
constexpr wchar_t kDeviceStatus[] =
    L"<?xml version=\"1.0\"?> <FDT xmlns=\"x-schema:DTMDeviceStatusSchema.xml\" "
    L"\t\txmlns:fdt=\"x-schema:FDTDataTypesSchema.xml\"> \t<DtmDeviceStatus fdt:statusFlag=\"%s\"/> </FDT> ";

constexpr wchar_t kDeviceStatusEvent[] =
    L"<?xml version=\"1.0\"?>\n<FDT xmlns          =\"x-schema:DTMAuditTrailSchema.xml\"\n"
    L"\t xmlns:fdt      =\"x-schema:FDTDataTypesSchema.xml\">\n\t<AuditTrailEvent %s >\n"
    L"\t\t<AuditTrailDeviceStatusEvent fdt:statusFlag=\"%s\">\n\t\t\t%s \n\t\t</AuditTrailDeviceStatusEvent>\n"
    L"\t</AuditTrailEvent>\n</FDT>";
// The %d is filled with text as well: the caller passes the index through std::to_wstring.
constexpr wchar_t kStatusInformation[] =
    L"<fdt:StatusInformation readAccess=\"1\" writeAccess=\"0\">\n"
    L"\t<fdt:EnumeratorEntry index=\"%d\" name=\"%s\" %s />\n</fdt:StatusInformation>\n";
constexpr wchar_t kFunctionEvent[] =
    L"<?xml version=\"1.0\"?>\n<FDT xmlns          =\"x-schema:DTMAuditTrailSchema.xml\"\n"
    L"\t xmlns:fdt      =\"x-schema:FDTDataTypesSchema.xml\">\n\t<AuditTrailEvent %s >\n"
    L"\t\t<AuditTrailFunctionEvent fdt:display=\"%s\"/>\n\t</AuditTrailEvent>\n</FDT>";
constexpr wchar_t kVariableEvent[] =
    L"<?xml version=\"1.0\"?>\n<FDT xmlns\t\t=\"x-schema:DTMAuditTrailSchema.xml\"\n"
    L"     xmlns:fdt\t=\"x-schema:FDTDataTypesSchema.xml\">\n\t<AuditTrailEvent %s>\n"
    L"\t\t<AuditTrailVariableEvent fdt:name=\"%s\">\n\t\t\t<ChangedFrom>\n"
    L"\t\t\t\t<AuditTrailVariable fdt:display=\"%s\"/>\n\t\t\t</ChangedFrom>\n\t\t\t<ChangedTo>\n"
    L"\t\t\t\t<AuditTrailVariable fdt:display=\"%s\"/>\n\t\t\t</ChangedTo>\n"
    L"\t\t</AuditTrailVariableEvent>\n\t</AuditTrailEvent>\n</FDT>\n";

}  // namespace

// A fragment, not a document: its fdt prefix is declared only by an enclosing root such as the one
// in kOnlineCompare.
const wchar_t kCommunicationError[] = L"<fdt:CommunicationError communicationError=\"dtmSpecific\" tag=\"tag\"/>";

std::optional<std::wstring_view> DtmStatusFlag(uint32_t status) {
    static constexpr std::wstring_view kNames[] = {L"ok", L"warning", L"error", L"invalid"};
    // The table has four names, so status 3 gives "invalid" and 4 gives nullopt. The views point
    // at static literals and stay valid after the call.
    if (status >= std::size(kNames)) return std::nullopt;
    return kNames[status];
}

// inner is inserted as markup without escaping, so it must already be well-formed XML, such as the
// result of CompareResultElement.
std::wstring OnlineCompareDocument(std::wstring_view inner) {
    const std::wstring args[] = {std::wstring(inner)};
    return FillTemplate(kOnlineCompare, args);
}

std::wstring CompareResultElement(bool equal) {
    const std::wstring args[] = {equal ? L"equal" : L"notEqual"};
    return FillTemplate(kCompareResult, args);
}

std::optional<std::wstring> DeviceStatusDocument(uint32_t status) {
    const auto name = DtmStatusFlag(status);
    if (!name) return std::nullopt;
    const std::wstring args[] = {std::wstring(*name)};
    return FillTemplate(kDeviceStatus, args);
}

// The result carries its own spaces, since it stands directly inside the AuditTrailEvent tag: the
// descriptor Pump gives fdt:descriptor="Pump" with a blank on either side.
std::wstring AuditAttributeText(std::wstring_view descriptor) {
    if (descriptor.empty()) return L" ";
    return L" fdt:descriptor=\"" + EscapeXml(descriptor) + L"\" ";
}

std::wstring FunctionEventDocument(std::wstring_view descriptor, std::wstring_view display) {
    const std::wstring args[] = {AuditAttributeText(descriptor), EscapeXml(display)};
    return FillTemplate(kFunctionEvent, args);
}

std::wstring VariableEventDocument(std::wstring_view descriptor, std::wstring_view name, std::wstring_view oldDisplay,
                                   std::wstring_view newDisplay) {
    // The order must follow the template: attribute text, variable name, old value, new value.
    // Swapping the last two would reverse ChangedFrom and ChangedTo.
    const std::wstring args[] = {AuditAttributeText(descriptor), EscapeXml(name), EscapeXml(oldDisplay),
                                 EscapeXml(newDisplay)};
    return FillTemplate(kVariableEvent, args);
}

std::optional<std::wstring> DeviceStatusEventDocument(std::wstring_view descriptor, uint32_t status,
                                                      const StatusEnumerator& enumerator) {
    const auto name = DtmStatusFlag(status);
    if (!name) return std::nullopt;
    // With an empty enumerator name this single space fills the third placeholder, and the event
    // carries no StatusInformation element.
    std::wstring information = L" ";
    if (!enumerator.name.empty()) {
        // The attribute has no fdt prefix here, so AuditAttributeText cannot supply it.
        const std::wstring enumDescriptor =
            enumerator.descriptor.empty() ? L" " : L" descriptor=\"" + EscapeXml(enumerator.descriptor) + L"\" ";
        const std::wstring args[] = {std::to_wstring(enumerator.index), EscapeXml(enumerator.name), enumDescriptor};
        information = FillTemplate(kStatusInformation, args);
    }
    // information is finished markup whose values were escaped above; escaping it again would turn
    // its tags into plain text.
    const std::wstring args[] = {AuditAttributeText(descriptor), std::wstring(*name), information};
    return FillTemplate(kDeviceStatusEvent, args);
}

}  // namespace dtm
