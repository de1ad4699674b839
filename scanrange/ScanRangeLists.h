// The contents of the scan-range control's two lists and the reading of a
// chosen item, free of the window: HART polling addresses 0 to 15.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace scanrange {

inline constexpr long kFirstAddress = 0;
inline constexpr long kLastAddress = 15;
// An item text longer than this is not read.
inline constexpr size_t kMaxItemText = 10;

struct ListContents {
    std::vector<std::wstring> start;  // 0 .. end
    std::vector<std::wstring> end;    // start .. 15
};

// The texts of both lists for a chosen start and end, in ascending order.
ListContents FillLists(long start, long end);

// The number of an item text as the C library's decimal conversion reads it
// (leading blanks and sign, then digits; 0 without digits); nothing for a
// text longer than kMaxItemText.
std::optional<long> ReadItem(std::wstring_view text);

// The chosen pair, the end raised to the start when it lies below it.
struct Range {
    long start = 0;
    long end = 0;
};
Range Ordered(long start, long end);

}  // namespace scanrange
