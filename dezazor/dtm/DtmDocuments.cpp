/*
 * Holds the XML templates and fixed tables of the DTM's documents and turns them into text. Fill
 * passes a template and its arguments to FillTemplate, which replaces placeholders purely by
 * position, so a template and the argument list at its call must change together. Outside texts
 * are escaped before they are filled in, while finished fragments go in unescaped because they are
 * markup already. A functions document is made by filtering FunctionTable with IsFunctionListed,
 * writing entries with WriteFunctionEntry and wrapping the joined fragments with
 * FunctionsDocument. Apart from constant tables there is no shared state.
 */
#include "DtmDocuments.h"

namespace dtm {

namespace {

// Seven placeholders, in this order: type id, name, icon path, English manual, German manual,
// current data-set id, older data-set id.
constexpr wchar_t kFragment121[] =
    L"\t<fdt:DtmDeviceType readAccess=\"1\" writeAccess=\"0\" \t\tdtmDevTypeID=\"%s\" dtmDevTypeIDVersion=\"1\">\t<fdt:VersionInformation\t\tname=\"%s\" readAccess=\"1\" writeAccess=\"0\" \t\tvendor=\"Morvane Technologies\" version=\"2.x\" date=\"2017-01-05\" />\t<fdt:SupportedLanguages>\t\t<fdt:LanguageId languageId=\"1033\" />\t\t<fdt:LanguageId languageId=\"1031\" />\t</fdt:SupportedLanguages>\t<fdt:BusCategories>\t\t<fdt:BusCategory \t\t\tbusCategory=\"036D1498-387B-11D4-86E1-00E0987270B9\">\t\t\t<fdt:CommunicationTypeEntry communicationType=\"supported\"/>\t\t</fdt:BusCategory>\t</fdt:BusCategories>\t<fdt:DeviceIcon path=\"%s\" />\t<fdt:DtmDocuments>\t\t<fdt:DtmDocument label=\"Manual\" \t\t\tdocumentClassification=\"technicalDocumentation\" \t\t\tdocumentLanguageId=\"1033\">\t\t\t<fdt:DocumentFile file=\"%s\" />\t\t</fdt:DtmDocument>\t\t<fdt:DtmDocument label=\"Handbuch\" \t\t\tdocumentClassification=\"technicalDocumentation\" \t\t\tdocumentLanguageId=\"1031\">\t\t\t<fdt:DocumentFile file=\"%s\" />\t\t</fdt:DtmDocument>\t</fdt:DtmDocuments>\t<fdt:DataSetFormats>\t\t<fdt:Current dataSetID=\"%s\" />\t\t<fdt:Supported dataSetID=\"%s\" />\t</fdt:DataSetFormats></fdt:DtmDeviceType>";

// The first placeholder sits inside an XML comment but is filled like the others, so the type id
// must stay the first argument here too.
constexpr wchar_t kFragment12[] =
    L"<fdt:DtmDeviceType readAccess=\"1\" writeAccess=\"0\"><!-- dtmDevTypeID=\"%s\" -->\t<fdt:VersionInformation \t\tname=\"%s\" readAccess=\"1\" writeAccess=\"0\" \t\tvendor=\"Morvane Technologies\" version=\"2.x\" date=\"2017-01-05\" />\t<fdt:SupportedLanguages>\t\t<fdt:LanguageId languageId=\"1033\" />\t\t<fdt:LanguageId languageId=\"1031\" />\t</fdt:SupportedLanguages>\t<fdt:BusCategories>\t\t<fdt:BusCategory \t\t\tbusCategory=\"036D1498-387B-11D4-86E1-00E0987270B9\">\t\t\t<fdt:CommunicationTypeEntry communicationType=\"supported\"/>\t\t</fdt:BusCategory>\t</fdt:BusCategories>\t<fdt:DeviceIcon path=\"%s\" /></fdt:DtmDeviceType>";

constexpr wchar_t kFunctionsFrame[] =
    L"<?xml version=\"1.0\"?> <FDT xmlns          =\"x-schema:DTMFunctionsSchema.xml\" \t xmlns:fdt      =\"x-schema:FDTDataTypesSchema.xml\" \t xmlns:appId =\"x-schema:FDTApplicationIdSchema.xml\"> \t<Functions \t\tlabel    =\"Functions\" \t\tfdt:name =\"\" \t\thelp     =\"\" \t> \t\t%s \t</Functions> </FDT>";

// The attribute order differs from the bit order of FunctionEntry::status: toggle 0x04, checked
// 0x08, enabled 0x01, hidden 0x02, then the separator, which comes from the kind and not from a
// bit.
constexpr wchar_t kStatus[] =
    L"<Status \ttoggle =\"%d\" \tchecked =\"%d\" \tenabled =\"%d\" \thidden =\"%d\" \tseparator =\"%d\" />";
constexpr wchar_t kFunction[] =
    L"<Function \tlabel =\"%s\" \tfdt:name =\"%s\" \thelp =\"%s\" \thasGUI =\"%d\" \tfunctionId =\"%d\" \tprintable=\"%d\" \tresizable=\"%d\"> \t%s </Function>";
constexpr wchar_t kApplication[] = L"<appId:ApplicationId applicationId=\"%s\"/>";
constexpr wchar_t kStandardFunction[] =
    L"<StandardFunction \tfdt:name =\"%s\" \thelp =\"%s\" \tfunctionId =\"%d\" \tprintableStandardFunction=\"%d\" \tresizableStandardFunction=\"%d\"> \t%s \t%s </StandardFunction>";
constexpr wchar_t kDocument[] = L"<Document \tlabel=\"%s\" \thelp=\"%s\" \tpath=\"%s\"> \t%s </Document>";
constexpr wchar_t kMimeType[] = L"<MimeType mime-type=\"%s\" />";
constexpr wchar_t kOpenWith[] = L"<OpenWith programName=\"%s\" />";
// This element and kStandardGroup are left open; a later entry of kind 6 or 8 writes the closing
// tag.
constexpr wchar_t kGroup[] = L"<Functions \tlabel=\"%s\" \tfdt:name=\"%s\" \thelp=\"%s\"> ";
constexpr wchar_t kStandardGroup[] = L"<StandardFunctions \tfdt:name=\"%s\" \thelp=\"%s\"> %s ";

// The order is tied to DeviceTypesFor, which picks entries by index: mask bit 1 is entry 0, bit 2
// entry 1, bit 4 entry 2.
constexpr DeviceType kDeviceTypes[] = {
    {L"qxVKT RUZ(oV)", L"C4B898EC-957C-4936-A67F-ECA6E1653EB4", L"Device_RUZoV.bmp", 1},
    {L"the Kelo Drimvale", L"CE1DE987-FE46-4829-9376-A00FD1257529", L"Device_Bluetooth.bmp", 2},
    {L"the Kelo Stick", L"377A677C-86F0-40ed-A800-DB5EADC1C80F", L"Device_Stick.bmp", 3},
};

// With all bits set, the phase test in IsFunctionListed passes for whatever phase is asked.
constexpr uint32_t kAllPhases = 0xFFFFFFFFu;

// Function ids do not follow the position in the table, so an entry has to be found by its
// functionId. Status and the separate hidden field are independent: an entry with status 0x03 and
// hidden 0 is still listed from user level 1, and its Status element says enabled 1 and hidden 1.
// The closing entry has null texts and is part of the span, so a loop must stop at kind 0 before
// it reads them.
constexpr FunctionEntry kFunctions[] = {
    {2, 0, 3, L"Channel Configuration", L"Channel Configuration", L"Configure channel settings.", L"", 0x01, 1,
     kAllPhases, 0, L"qxFDT.viDuduDiviDEDu2_ChannelConfig", 1, 0, nullptr, nullptr, nullptr},
    {2, 0, 1, L"About", L"About", L"Display some information about the DTM", L"", 0x11, 1, kAllPhases, 0,
     L"qxFDT.qxAboutView4", 0, 1, nullptr, nullptr, nullptr},
    {2, 0, 2, L"Device List", L"Device List", L"Display list of devices on HART bus", L"", 0x01, 1, kAllPhases, 0,
     L"qxFDT.viDuduDiviDEDu2_DeviceListCtrl", 0, 1, nullptr, nullptr, nullptr},
    {2, 0, 6, L"Driver Configuration", L"Driver Configuration", L"Configure what HART interface to use.", L"", 0x01,
     1, kAllPhases, 0, L"qxFDT.viDuduDiviDEDu2_DriverConfigCtrl", 1, 0, nullptr, nullptr, nullptr},
    {2, 0, 11, L"Set DeviceDTM Address", L"Set DeviceDTM Address", L"Set tag and address of newly added deviceDTM",
     L"", 0x03, 1, kAllPhases, 0, L"qxFDT.viDuduDiviDEDu2_SetDevDtmAddrCtrl", 0, 0, nullptr, nullptr, nullptr},
    {2, 0, 12, L"Change Slave Address", L"Change Slave Address", L"Change address of HART slave device", L"", 0x03,
     1, kAllPhases, 0, L"qxFDT.viDuduDiviDEDu2_SetSlaveAddrCtrl", 0, 0, nullptr, nullptr, nullptr},
    {2, 0, 8, L"Set Scan Range", L"Set Scan Range", L"Set Scan Range", L"", 0x03, 1, kAllPhases, 0,
     L"qxFDT.qxVktFdtScanRangeActiveX", 0, 0, nullptr, nullptr, nullptr},
    {2, 0, 9, L"Get Address for DTM", L"Get Address for DTM", L"Get Address for DTM", L"", 0x03, 1, kAllPhases, 0,
     L"qxFDT.viDuduDiviDEDu2_GetAddrForDtm", 0, 0, nullptr, nullptr, nullptr},
    {2, 0, 10, L"Set DTM and Device Address", L"Set DTM and Device Address",
     L"Set tag and address of DTM and address of device", L"", 0x03, 1, kAllPhases, 0,
     L"qxFDT.viDuduDiviDEDu2_SetDevAndDtmAddr", 0, 0, nullptr, nullptr, nullptr},
    {0, 0, 0, nullptr, nullptr, nullptr, nullptr, 0, 0, 0, 0, nullptr, 0, 0, nullptr, nullptr, nullptr},
};

// Indexed by application id minus one, so the order is fixed: id 1 is fdtAdjustSetValue and id 12
// is fdtOnlineParameterize.
constexpr const wchar_t* kApplicationNames[] = {
    L"fdtAdjustSetValue",  L"fdtAssetManagement",     L"fdtAuditTrail",    L"fdtConfiguration",
    L"fdtDiagnosis",       L"fdtForce",               L"fdtManagement",    L"fdtObserve",
    L"fdtOfflineCompare",  L"fdtOfflineParameterize", L"fdtOnlineCompare", L"fdtOnlineParameterize",
};

std::wstring Num(long long n) { return std::to_wstring(n); }
std::wstring Bit(uint32_t flags, uint32_t bit) { return (flags & bit) ? L"1" : L"0"; }
// The span refers to the initializer list's temporary array, which lives until the end of the
// caller's full expression; FillTemplate returns its own string, so nothing keeps pointing into
// it.
std::wstring Fill(std::wstring_view format, std::initializer_list<std::wstring> args) {
    return FillTemplate(format, std::span<const std::wstring>(args.begin(), args.size()));
}

}  // namespace

// The extern declaration in the header gives this array external linkage; a const at namespace
// scope would otherwise be local to this source file.
const wchar_t kDeviceIdentification[] =
    L"<?xml version=\"1.0\"?><FDT xmlns=\"x-schema:DTMDeviceTypeIdentSchema.xml\"\t xmlns:ident=\"x-schema:DTMIdentSchema.xml\"\t xmlns:fdt=\"x-schema:FDTDataTypesSchema.xml\"><DeviceIdentifications><DeviceIdentification ident:idDTMSupportLevel=\"specificSupport\"\txmlns:ident=\"x-schema:DTMIdentSchema.xml\"><IdBusProtocol ident:protocolSpecificName=\"HART\"/><IdBusProtocolVersion \tident:protocolSpecificName=\"HART Revision\"/><IdManufacturer ident:protocolSpecificName=\"Morvane Technologies\"/><IdTypeID ident:protocolSpecificName=\"Device Type Code\"/><IdSoftwareRevision ident:protocolSpecificName=\"Software Revision\"/><IdHardwareRevision ident:protocolSpecificName=\"Hardware Revision\"><ident:RegExpr match=\"[12].[0-9]\"/></IdHardwareRevision></DeviceIdentification></DeviceIdentifications></FDT>";

// Works character by character and does not recognise existing entities, so text must pass through
// exactly once: R&D becomes R&amp;D, and a second pass would make it R&amp;amp;D.
std::wstring EscapeXml(std::wstring_view text) {
    std::wstring out;
    out.reserve(text.size());
    for (wchar_t c : text) {
        switch (c) {
            case L'&': out += L"&amp;"; break;
            case L'<': out += L"&lt;"; break;
            case L'>': out += L"&gt;"; break;
            case L'"': out += L"&quot;"; break;
            case L'\'': out += L"&apos;"; break;
            default: out += c;
        }
    }
    return out;
}

// Arguments are copied without being scanned again, so a percent sign inside one stays as it is.
// For example, "%s=%d, 100%%" with "a" and "5" gives "a=5, 100%". Both placeholders insert the
// text unchanged, so %d does no number formatting.
std::wstring FillTemplate(std::wstring_view format, std::span<const std::wstring> args) {
    std::wstring out;
    out.reserve(format.size() + 64);
    size_t next = 0;
    for (size_t i = 0; i < format.size(); ++i) {
        if (format[i] == L'%' && i + 1 < format.size()) {
            wchar_t f = format[i + 1];
            if (f == L'%') {
                out += L'%';
                ++i;
                continue;
            }
            if (f == L's' || f == L'd') {
                // A placeholder without an argument becomes empty text, and surplus arguments are
                // ignored; neither is reported.
                if (next < args.size()) out += args[next];
                ++next;
                ++i;
                continue;
            }
        }
        // Also reached by a percent sign at the very end or before another letter, which is copied
        // literally.
        out += format[i];
    }
    return out;
}

std::span<const DeviceType> AllDeviceTypes() { return kDeviceTypes; }

std::vector<DeviceType> DeviceTypesFor(uint32_t devTypes) {
    std::vector<DeviceType> types;
    // A mask of 0 means the first type, not none. Mask 5 gives the first and third types, while a
    // mask with only higher bits, such as 8, gives an empty list.
    if (devTypes == 0 || (devTypes & 1)) types.push_back(kDeviceTypes[0]);
    if (devTypes & 2) types.push_back(kDeviceTypes[1]);
    if (devTypes & 4) types.push_back(kDeviceTypes[2]);
    return types;
}

std::wstring DeviceTypeFragment(bool fdt121, const DeviceType& type, std::wstring_view iconPath,
                                std::wstring_view translationFolder) {
    // Only the paths are escaped; type.id and type.name go in as they are, so table entries must
    // not contain XML special characters.
    const std::wstring icon = EscapeXml(iconPath);
    if (!fdt121) return Fill(kFragment12, {type.id, type.name, icon});
    // The file name is appended directly, so translationFolder has to end with a path separator.
    // The older format has no manuals and does not use the folder.
    std::wstring english(translationFolder), german(translationFolder);
    english += kEnglishManual;
    german += kGermanManual;
    return Fill(kFragment121, {type.id, type.name, icon, EscapeXml(english), EscapeXml(german), kCurrentDataSetId,
                               kOlderDataSetId});
}

std::wstring InformationDocument(bool fdt121, std::wstring_view templateText, std::wstring_view schemaPath,
                                 std::wstring_view fragments) {
    // The 1.2.1 template needs four placeholders (version, date, schema path, fragments) and the
    // other one three, without the schema path. Passing a template with the wrong flag would shift
    // the fragments into another place.
    if (fdt121) {
        return Fill(templateText, {kDtmVersion, kDtmDate, EscapeXml(schemaPath), std::wstring(fragments)});
    }
    return Fill(templateText, {kDtmVersion, kDtmDate, std::wstring(fragments)});
}

std::span<const FunctionEntry> FunctionTable() { return kFunctions; }

bool IsFunctionListed(const FunctionEntry& entry, uint32_t userLevel, uint32_t phase) {
    if (userLevel < entry.minUserLevel) return false;
    // All bits of the phase must be in the mask: mask 3 accepts phase 2 but not phase 4. Phase 0
    // passes with whatever mask.
    if ((entry.phaseMask & phase) != phase) return false;
    return entry.hidden == 0;
}

std::wstring_view ApplicationIdName(uint32_t id) {
    // The lower check is needed because id is unsigned: id 0 would wrap around in the subtraction
    // and index far outside the table.
    if (id < 1 || id > 12) return {};
    return kApplicationNames[id - 1];
}

// Label, name, help and document file come from the arguments, so that localised texts replace the
// entry's defaults; the rest comes from the entry. When it returns false, fragment is unchanged.
bool WriteFunctionEntry(const FunctionEntry& entry, std::wstring_view label, std::wstring_view name,
                        std::wstring_view help, std::wstring_view documentFile, std::wstring& fragment) {
    const std::wstring l = EscapeXml(label), n = EscapeXml(name), h = EscapeXml(help);
    // For status 0x11 and kind 2 this gives toggle 0, checked 0, enabled 1, hidden 0 and separator
    // 0; bit 0x10 is not written to the document.
    const std::wstring status = Fill(kStatus, {Bit(entry.status, 0x04), Bit(entry.status, 0x08),
                                               Bit(entry.status, 0x01), Bit(entry.status, 0x02),
                                               entry.kind == 9 ? L"1" : L"0"});
    // Fails for an id outside 1..12, which makes kinds 3 and 7 fail as a whole rather than write
    // an empty application id.
    auto application = [&](std::wstring& out) {
        std::wstring_view app = ApplicationIdName(entry.applicationId);
        if (app.empty()) return false;
        out = Fill(kApplication, {std::wstring(app)});
        return true;
    };
    std::wstring app;
    switch (entry.kind) {
        // These three share one element: only kind 2 reports a GUI, and kind 9 is the separator
        // through its status.
        case 1:
        case 2:
        case 9:
            fragment = Fill(kFunction, {l, n, h, entry.kind == 2 ? L"1" : L"0", Num(entry.functionId),
                                        entry.printable ? L"1" : L"0", entry.resizable ? L"1" : L"0", status});
            return true;
        case 3:
            if (!application(app)) return false;
            fragment = app + Fill(kStandardFunction, {n, h, Num(entry.functionId), entry.printable ? L"1" : L"0",
                                                      entry.resizable ? L"1" : L"0", status, app});
            return true;
        case 4: {
            std::wstring inner;
            // The MIME type takes precedence over the program name; with neither, the Document
            // element has no child.
            if (entry.mimeType && *entry.mimeType) {
                inner = Fill(kMimeType, {EscapeXml(entry.mimeType)});
            } else if (entry.openWith && *entry.openWith) {
                inner = Fill(kOpenWith, {EscapeXml(entry.openWith)});
            }
            fragment = Fill(kDocument, {l, h, EscapeXml(documentFile), inner});
            return true;
        }
        case 5:
            // Opening and closing tags are separate table entries, so the table has to pair kind 5
            // with 6 and kind 7 with 8, and a filter that drops only one of a pair would leave the
            // document malformed.
            fragment = Fill(kGroup, {l, n, h});
            return true;
        case 6:
            fragment = L"</Functions>";
            return true;
        case 7:
            if (!application(app)) return false;
            fragment = app + Fill(kStandardGroup, {n, h, app});
            return true;
        case 8:
            fragment = L"</StandardFunctions>";
            return true;
        default:
            return false;
    }
}

std::wstring FunctionsDocument(std::wstring_view fragments) {
    return Fill(kFunctionsFrame, {fragments.empty() ? std::wstring(L" ") : std::wstring(fragments)});
}

// Names must match exactly, including case. The values are single bits that fit the phase mask
// test in IsFunctionListed; phase is left unchanged for an unknown name.
bool OperationPhaseFromName(std::wstring_view name, uint32_t& phase) {
    static constexpr std::pair<const wchar_t*, uint32_t> kPhases[] = {
        {L"notSupported", 0}, {L"engineering", 1}, {L"commissioning", 2}, {L"runtime", 4}, {L"service", 8}};
    for (const auto& [text, value] : kPhases) {
        if (name == text) {
            phase = value;
            return true;
        }
    }
    return false;
}

// The comparison is case-sensitive, so an id counts as known only when spelled exactly like the
// constants, which mix upper and lower case.
DataSetFormat DataSetFormatOf(std::wstring_view id) {
    if (id == kOlderDataSetId) return DataSetFormat::Older;
    if (id == kCurrentDataSetId) return DataSetFormat::Current;
    return DataSetFormat::Other;
}

}  // namespace dtm
