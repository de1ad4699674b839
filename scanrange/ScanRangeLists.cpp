/*
 * Works out which addresses each list offers for a chosen pair, and turns an item's text back into
 * a number.
 */
#include "ScanRangeLists.h"

#include <cwctype>

namespace scanrange {

// With start 3 and end 9, the addresses 3 to 9 go into both lists.
ListContents FillLists(long start, long end) {
    ListContents lists;
    for (long i = kFirstAddress; i <= kLastAddress; ++i) {
        const std::wstring text = std::to_wstring(i);
        if (i <= end) lists.start.push_back(text);
        if (i >= start) lists.end.push_back(text);
    }
    return lists;
}

std::optional<long> ReadItem(std::wstring_view text) {
    if (text.size() > kMaxItemText) return std::nullopt;
    size_t i = 0;
    while (i < text.size() && std::iswspace(text[i])) ++i;
    bool negative = false;
    if (i < text.size() && (text[i] == L'+' || text[i] == L'-')) negative = text[i++] == L'-';
    long value = 0;
    // At most ten characters: the value fits a 64-bit long before the sign.
    long long v = 0;
    for (; i < text.size() && text[i] >= L'0' && text[i] <= L'9'; ++i) v = v * 10 + (text[i] - L'0');
    // Limited before the sign is applied, so that 9999999999 becomes 2147483647 and the negation
    // cannot overflow.
    if (v > 0x7FFFFFFFLL) v = 0x7FFFFFFFLL;
    value = static_cast<long>(v);
    return negative ? -value : value;
}

// For example, 9 and 5 become 9 to 9.
Range Ordered(long start, long end) { return Range{start, end < start ? start : end}; }

}  // namespace scanrange
