/*
 * Pulls numbers out of the argument lists of "update(" and "relation(" in an expression text. Both
 * scanners find the first occurrence of their keyword, then step from separator to separator,
 * letting the number reader stop by itself at the first character that is no digit. They are
 * tolerant: a missing number reads as 0, and a missing keyword gives an empty result.
 */
#include "ExpressionScan.h"

#include <climits>

namespace expr {

namespace {

bool IsBlank(wchar_t c) { return c == L' ' || (c >= L'\t' && c <= L'\r'); }

// Separator of the item at pos: the first "," of the rest, else the first
// ")", else npos.
size_t Separator(std::wstring_view text, size_t pos) {
    size_t sep = text.find(L',', pos);
    if (sep == std::wstring_view::npos) sep = text.find(L')', pos);
    return sep;
}

}  // namespace

long ReadLong(std::wstring_view text) {
    size_t i = 0;
    while (i < text.size() && IsBlank(text[i])) ++i;
    bool negative = false;
    if (i < text.size() && (text[i] == L'+' || text[i] == L'-')) negative = text[i++] == L'-';
    unsigned long long magnitude = 0;
    // The negative range reaches one further: with a 32-bit long the limits are 2147483647 and
    // 2147483648.
    const unsigned long long limit = negative ? static_cast<unsigned long long>(LONG_MAX) + 1 : LONG_MAX;
    for (; i < text.size() && text[i] >= L'0' && text[i] <= L'9'; ++i) {
        magnitude = magnitude * 10 + static_cast<unsigned>(text[i] - L'0');
        if (magnitude > limit) magnitude = limit;  // clamps as the library does
    }
    // LONG_MIN is returned by name because its magnitude does not fit in a long before negation.
    if (negative) return magnitude > static_cast<unsigned long long>(LONG_MAX) ? LONG_MIN
                                                                               : -static_cast<long>(magnitude);
    return static_cast<long>(magnitude);
}

// "update(1,2)" gives 1 and 2, and "update()" gives a single 0, since an item is stored before the
// end is tested.
std::vector<long> ScanUpdateList(std::wstring_view text) {
    std::vector<long> items;
    static constexpr std::wstring_view keyword = L"update(";
    size_t at = text.find(keyword);
    if (at == std::wstring_view::npos) return items;
    size_t pos = at + keyword.size();
    for (;;) {
        size_t sep = Separator(text, pos);
        items.push_back(ReadLong(text.substr(pos)));
        if (sep == std::wstring_view::npos || sep + 1 >= text.size()) break;
        pos = sep + 1;
    }
    return items;
}

// "relation(1,5,2,7)" gives the pairs 1,5 and 2,7 and sets the flag. In "relation(1,5,2" the last
// kind has no comma after it, so it is dropped and the flag stays false. The flag pointer must not
// be null.
std::vector<RelationPair> ScanRelationPairs(std::wstring_view text, bool* endedAtTarget) {
    std::vector<RelationPair> pairs;
    *endedAtTarget = false;
    static constexpr std::wstring_view keyword = L"relation(";
    size_t at = text.find(keyword);
    if (at == std::wstring_view::npos) return pairs;
    size_t pos = at + keyword.size();
    for (;;) {
        size_t comma = text.find(L',', pos);
        if (comma == std::wstring_view::npos || comma + 1 >= text.size()) return pairs;
        const long kind = ReadLong(text.substr(pos));
        pos = comma + 1;
        size_t sep = Separator(text, pos);
        pairs.push_back({kind, ReadLong(text.substr(pos))});
        if (sep == std::wstring_view::npos || sep + 1 >= text.size()) {
            *endedAtTarget = true;
            return pairs;
        }
        pos = sep + 1;
    }
}

}  // namespace expr
