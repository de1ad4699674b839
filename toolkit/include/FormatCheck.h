// Display formats of the parameter map, checked before they reach printf or
// scanf: plain C++ without Win32 types.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>

namespace qxfmt {

inline constexpr size_t kMaxWidth = 255;  // largest width or precision a format may give

enum class ArgKind { None, Integer, Real, Text };

// True when the format has exactly one conversion (besides "%%") and it
// takes an argument of that kind: d i o u x X (length h, hh or l) or c for
// an integer passed as int or long, f F e E g G a A (length l) for a double,
// s for a narrow text; flags "-+ #0", width and precision as digits of at
// most kMaxWidth.
bool Fits(std::string_view format, ArgKind kind);
// The conversion letter and length of a format that fits; 0 otherwise.
char Conversion(std::string_view format, std::string_view* length = nullptr);
// For reading one integer with a fitting format: the format with its
// conversion made "%ld" / "%lu"-style (no width, length or flags), and
// whether it reads a signed number; empty for "%c" and formats that do not fit.
std::string ScanFormat(std::string_view format, bool* isSigned);

}  // namespace qxfmt
