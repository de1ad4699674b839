// Scanning of a parameter's expression text: the ids of the update clause
// and the (kind, target) pairs of the relation clause. Plain C++.
#pragma once

#include <string_view>
#include <vector>

namespace expr {

// A signed decimal as the C library's wide-text to long conversion reads it
// from the start of text (blanks and a sign allowed; no digits reads 0).
long ReadLong(std::wstring_view text);

// The items after "update(" ; empty without the keyword.
std::vector<long> ScanUpdateList(std::wstring_view text);

struct RelationPair {
    long kind;
    long target;
};
// The pairs after "relation(". endedAtTarget is false when the scan stopped
// at a kind without a "," (or with nothing after it).
std::vector<RelationPair> ScanRelationPairs(std::wstring_view text, bool* endedAtTarget);

}  // namespace expr
