// Item lists and instance-data documents: item infos, items with their
// quality and time stamp, error elements, value elements, and the answer
// rule of a written item. Plain text work; every inserted text is escaped
// once, here.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace dtm {

// Variant type numbers as the automation types define them.
namespace vt {
inline constexpr uint16_t Empty = 0, I2 = 2, I4 = 3, R4 = 4, R8 = 5, Date = 7, Bstr = 8, Decimal = 14, I1 = 16,
                          UI1 = 17, UI2 = 18, UI4 = 19, Array = 0x2000;
}

extern const wchar_t kItemInfoListHead[];
extern const wchar_t kItemInfoListTail[];
extern const wchar_t kItemListHead[];
extern const wchar_t kItemListTail[];

// fdt:dataType of a variant type: nullopt for VT_EMPTY; "hexString" (with
// fallback set) for every type without its own name.
struct DataTypeName {
    std::wstring_view name;
    bool fallback;
};
std::optional<DataTypeName> FdtDataTypeName(uint16_t type);

// "<ItemKind itemKind="..." />\n" per set bit in ascending order, "others" for none.
std::wstring ItemKindElements(uint32_t kinds);

struct UtcTime {
    unsigned year, month, day, hour, minute, second;
};
// "YYYY-MM-DDThh:mm:ss", no zone, no fraction.
std::wstring FormatTimeStamp(const UtcTime& utc);

// Value elements; the text is the value's own text (escaped here).
std::wstring NumberDataElement(std::wstring_view number);
std::wstring TimeDataElement(std::wstring_view time);
std::wstring StringDataElement(std::wstring_view text);

// Unit descriptions of an item info.
std::wstring UnitEnumerator(int index, std::wstring_view text);
std::wstring UnitReference(int id);

struct ItemInfo {
    int id = 0;
    std::wstring name;
    uint16_t type = vt::Empty;
    std::wstring descriptor;
    uint32_t flags = 0;      // 0x10 readable, 0x20 writable
    uint32_t itemKinds = 0;
    std::wstring unit;       // a UnitEnumerator/UnitReference fragment or empty
    std::wstring lower;      // value elements of the range, empty for none
    std::wstring upper;
};
// One DtmItemInfo element; nullopt when the type has no data-type name.
std::optional<std::wstring> DtmItemInfoElement(const ItemInfo& item);

enum class ItemError { InvalidValue, NoLock };
std::wstring ItemErrorElement(ItemError error);

// One DtmItem: time stamp, "good"/"bad" and the value or error element.
std::wstring ItemElement(int id, std::wstring_view time, bool good, std::wstring_view valueOrError);

// What a written item is answered. Every item with an id gets an answer;
// a value of unknown fdt:Variant type is answered "bad" with "invalidValue".
struct WriteItemFacts {
    bool locked = false;        // the DTM holds the data-set lock
    bool idValid = false;
    bool parameterFound = false;
    bool hasVariant = false;
    bool variantRead = false;   // the fdt:Variant gave a value
    bool writable = false;      // write flag and validation
    bool stored = false;        // the store succeeded
};
enum class WriteAnswer {
    NoLock,             // bad, request time, "noLock"
    InvalidRequest,     // bad, request time, "invalidValue"
    StoredGood,         // good, now, value read back
    StoredBad,          // bad, now, value read back
    NotWritable,        // good, now, "invalidValue"
};
WriteAnswer AnswerForWrite(const WriteItemFacts& facts);

}  // namespace dtm
