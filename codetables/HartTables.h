// Sections, keys and default texts of the HART table files.
#pragma once

#include <cstdint>
#include <string>

namespace codetables {

// Longest text a lookup returns (values are cut to it).
inline constexpr std::size_t kMaxText = 1999;

struct TableKey {
    std::string section;
    std::string key;
    std::string fallback;  // answered when the file, section or key is missing
};

TableKey UnitKey(std::uint8_t code);
TableKey ManufacturerKey(std::uint8_t code);
TableKey TransferFunctionKey(std::uint8_t code);
TableKey DeviceTypeKey(std::uint8_t manufacturer, std::uint8_t deviceType);
// A caller-named table; the code is taken as a 32-bit unsigned number.
TableKey GenericKey(std::string table, std::int32_t code, bool hex);

// "<folder>\HartTables_<language>.ini"; empty when the folder is empty or
// the path would be longer than kMaxText.
std::string TablePath(const std::string& folder, std::uint32_t language);

}  // namespace codetables
