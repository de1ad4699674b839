/*
 * Turns a numeric code into the section, key and default text for a lookup in a table file, and
 * builds the path of that file. The fixed tables share one helper with decimal keys, while the
 * generic form takes the section from the caller and can use hexadecimal. Nothing here opens a
 * file or keeps state, so the functions can be called in any order.
 */
#include "HartTables.h"

#include <cstdio>

namespace codetables {

namespace {

// The longest text made here, "Code = 4294967295", has 17 characters and fits the buffer.
std::string Format(const char* fmt, auto value) {
    char text[32];
    int n = std::snprintf(text, sizeof text, fmt, value);
    return std::string(text, n > 0 ? static_cast<std::size_t>(n) : 0);
}

TableKey ByteKey(const char* section, std::uint8_t code) {
    return {section, Format("%d", int{code}), Format("Code = %d", int{code})};
}

}  // namespace

TableKey UnitKey(std::uint8_t code) { return ByteKey("Units Code", code); }
TableKey ManufacturerKey(std::uint8_t code) { return ByteKey("Manufacturers Code", code); }
TableKey TransferFunctionKey(std::uint8_t code) { return ByteKey("Transfer Function Code", code); }

TableKey DeviceTypeKey(std::uint8_t manufacturer, std::uint8_t deviceType) {
    const char* section = "Devicetypes Code unique";
    // Four manufacturers have a section of their own and the others share "unique". Manufacturer
    // 38 with type 7 gives section "Devicetypes Code Rosemount", key "7".
    switch (manufacturer) {
    case 25: section = "Devicetypes Code KayRay"; break;
    case 31: section = "Devicetypes Code Micro Motion"; break;
    case 38: section = "Devicetypes Code Rosemount"; break;
    case 46: section = "Devicetypes Code Rosemount Analytical"; break;
    default: break;
    }
    return ByteKey(section, deviceType);
}

TableKey GenericKey(std::string table, std::int32_t code, bool hex) {
    // A negative code wraps: -1 becomes key "4294967295", or "ffffffff" in hexadecimal.
    const auto value = static_cast<std::uint32_t>(code);
    // The key is lower case without a prefix, the text upper case: 0xABCD gives "abcd" and "Code =
    // 0xABCD".
    if (hex) return {std::move(table), Format("%x", value), Format("Code = 0x%X", value)};
    return {std::move(table), Format("%u", value), Format("Code = %u", value)};
}

std::string TablePath(const std::string& folder, std::uint32_t language) {
    if (folder.empty()) return {};
    std::string path = folder + "\\HartTables_" + Format("%d", static_cast<int>(language)) + ".ini";
    if (path.size() > kMaxText) return {};
    return path;
}

}  // namespace codetables
