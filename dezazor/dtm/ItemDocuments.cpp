/*
 * Builds the XML text for item lists and item info lists, and decides how a write request is
 * answered. A caller opens a document with a head constant, appends elements and closes it with
 * the matching tail. Small builders make units, values and errors, whose finished markup is then
 * placed inside the larger item elements. Plain text is escaped where it enters an element, while
 * markup passed in is inserted as it stands and must already be well formed.
 */
#include "ItemDocuments.h"

#include <cstdio>

#include "DtmDocuments.h"

namespace dtm {

const wchar_t kItemInfoListHead[] =
    L"<?xml version=\"1.0\"?>\n<FDT xmlns=\"x-schema:DTMItemListSchema.xml\" "
    L"xmlns:fdt=\"x-schema:FDTDataTypesSchema.xml\">\n\t<DtmItemInfoList>\n";
const wchar_t kItemInfoListTail[] = L"\t</DtmItemInfoList>\n</FDT>\n";
const wchar_t kItemListHead[] =
    L"<?xml version=\"1.0\"?>\n<FDT xmlns=\"x-schema:DTMItemListSchema.xml\" "
    L"xmlns:fdt=\"x-schema:FDTDataTypesSchema.xml\">\n\t<DtmItemList>\n";
const wchar_t kItemListTail[] = L"\t</DtmItemList>\n</FDT>";

namespace {

// The position in this table is the bit number in an item's kind mask, from bit 0 for alarm to bit
// 25 for tune. Reordering or inserting names changes the meaning of existing masks.
constexpr const wchar_t* kItemKinds[] = {
    L"alarm",        L"analogInput",   L"analogOutput",     L"computation",  L"contained",
    L"correction",   L"device",        L"diagnostic",       L"digitalInput", L"digitalOutput",
    L"discrete",     L"discreteInput", L"discreteOutput",   L"dynamic",      L"frequency",
    L"frequencyInput", L"frequencyOutput", L"hart",         L"input",        L"local",
    L"localDisplay", L"operate",       L"output",           L"sensorCorrection", L"service",
    L"tune",
};

// Placeholders are filled in order, so the argument array in DtmItemInfoElement must keep this
// sequence: five values for the opening tag, then four pieces of content.
constexpr wchar_t kItemInfo[] =
    L"<DtmItemInfo fdt:id=\"%d\" fdt:name=\"%s\" fdt:dataType=\"%s\" itemType=\"%s\" %s>\n%s%s%s%s</DtmItemInfo>\n";
constexpr wchar_t kRange[] =
    L"\t<RangeDescriptions>\n\t\t<RangeDescription>\n\t\t\t<LowerRangeDescription>\n\t\t\t\t%s\n"
    L"\t\t\t</LowerRangeDescription>\n\t\t\t<UpperRangeDescription>\n\t\t\t\t%s\n"
    L"\t\t\t</UpperRangeDescription>\n\t\t</RangeDescription>\n\t</RangeDescriptions>\n";
constexpr wchar_t kItem[] =
    L"\t<DtmItem fdt:id=\"%d\">\n\t\t<TimeStamp fdt:time=\"%s\"/>\n\t\t<Quality  qualityBits=\"%s\"/>\n\t\t%s"
    L"\t</DtmItem>\n";
constexpr wchar_t kError[] =
    L"\t<ItemError>\n\t\t<ItemErrorDescription itemErrorDescription=\"%s\"/>\n\t</ItemError>\n";

}  // namespace

std::optional<DataTypeName> FdtDataTypeName(uint16_t type) {
    switch (type) {
        // An empty type has no name, which makes DtmItemInfoElement return nullopt rather than an
        // element.
        case vt::Empty: return std::nullopt;
        case vt::I2:
        case vt::I4:
        case vt::I1: return DataTypeName{L"int", false};
        case vt::R4: return DataTypeName{L"float", false};
        case vt::R8: return DataTypeName{L"double", false};
        case vt::UI1: return DataTypeName{L"byte", false};
        case vt::UI2:
        case vt::UI4: return DataTypeName{L"unsigned", false};
        // Types without a case of their own fall back to hexString, the one result whose second
        // member is true.
        default: return DataTypeName{L"hexString", true};
    }
}

std::wstring ItemKindElements(uint32_t kinds) {
    std::wstring out;
    // Elements follow bit order: 0x20002 has bits 1 and 17 set and gives analogInput, then hart.
    // Bits above 25 are ignored.
    for (size_t bit = 0; bit < std::size(kItemKinds); ++bit)
        if (kinds & (1u << bit)) {
            const std::wstring name[] = {kItemKinds[bit]};
            out += FillTemplate(L"<ItemKind itemKind=\"%s\" />\n", name);
        }
    // Reached for a zero mask and for one with only unknown bits, so at least one ItemKind element
    // is always returned.
    if (out.empty()) out = L"<ItemKind itemKind=\"others\" />\n";
    return out;
}

std::wstring FormatTimeStamp(const UtcTime& t) {
    wchar_t text[40];
    // Zero padding keeps the fields at fixed width, as in 2024-03-05T07:08:09. No zone suffix is
    // written, so the text itself does not say that the time is UTC.
    std::swprintf(text, std::size(text), L"%04u-%02u-%02uT%02u:%02u:%02u", t.year, t.month, t.day, t.hour, t.minute,
                  t.second);
    return text;
}

std::wstring NumberDataElement(std::wstring_view number) {
    return L"<fdt:NumberData number=\"" + EscapeXml(number) + L"\" />";
}
std::wstring TimeDataElement(std::wstring_view time) {
    return L"<fdt:TimeData time=\"" + EscapeXml(time) + L"\" />";
}
std::wstring StringDataElement(std::wstring_view text) {
    return L"<fdt:StringData string=\"" + EscapeXml(text) + L"\" />";
}

std::wstring UnitEnumerator(int index, std::wstring_view text) {
    const std::wstring args[] = {std::to_wstring(index), EscapeXml(text)};
    return FillTemplate(
        L"\t<UnitDescription>\n\t\t<fdt:EnumeratorEntry index=\"%d\" name=\"%s\"/>\n\t</UnitDescription>\n", args);
}

std::wstring UnitReference(int id) {
    const std::wstring args[] = {std::to_wstring(id)};
    return FillTemplate(L"\t<UnitDescription>\n\t\t<ItemReference fdt:idref=\"%d\"/>\n\t</UnitDescription>\n", args);
}

std::optional<std::wstring> DtmItemInfoElement(const ItemInfo& item) {
    const auto type = FdtDataTypeName(item.type);
    if (!type) return std::nullopt;
    std::wstring attributes;
    if (!item.descriptor.empty()) attributes += L" fdt:descriptor=\"" + EscapeXml(item.descriptor) + L"\"";
    // The attributes appear only when they differ from the plain case: flags 0x10 add neither,
    // 0x30 add writeAccess="1", and 0 adds readAccess="0".
    if (!(item.flags & 0x10)) attributes += L" fdt:readAccess=\"0\"";
    if (item.flags & 0x20) attributes += L" fdt:writeAccess=\"1\"";
    std::wstring range;
    // A range needs both bounds; with just one the whole block is left out. The bounds go in
    // unescaped, so they must be finished elements.
    if (!item.lower.empty() && !item.upper.empty()) {
        const std::wstring bounds[] = {item.lower, item.upper};
        range = FillTemplate(kRange, bounds);
    }
    // The unit is also inserted as markup, such as the result of UnitEnumerator or UnitReference,
    // and may be empty.
    const std::wstring args[] = {std::to_wstring(item.id), EscapeXml(item.name), std::wstring(type->name),
                                 L"specific", attributes, L" ", ItemKindElements(item.itemKinds), item.unit, range};
    return FillTemplate(kItemInfo, args);
}

std::wstring ItemErrorElement(ItemError error) {
    const std::wstring args[] = {error == ItemError::NoLock ? L"noLock" : L"invalidValue"};
    return FillTemplate(kError, args);
}

std::wstring ItemElement(int id, std::wstring_view time, bool good, std::wstring_view valueOrError) {
    // The last argument is not escaped because it is a finished element, for instance from
    // NumberDataElement or ItemErrorElement. The id and time are wrapped around it.
    const std::wstring args[] = {std::to_wstring(id), EscapeXml(time), good ? L"good" : L"bad",
                                 std::wstring(valueOrError)};
    return FillTemplate(kItem, args);
}

WriteAnswer AnswerForWrite(const WriteItemFacts& f) {
    // The order of the checks sets the answer: without the lock, even a request with an invalid id
    // gets NoLock. Only a valid request for a writable parameter gets as far as the stored result.
    if (!f.locked) return WriteAnswer::NoLock;
    if (!f.idValid || !f.parameterFound || !f.hasVariant || !f.variantRead) return WriteAnswer::InvalidRequest;
    if (!f.writable) return WriteAnswer::NotWritable;
    return f.stored ? WriteAnswer::StoredGood : WriteAnswer::StoredBad;
}

}  // namespace dtm
