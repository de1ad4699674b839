// The DTM's function table as this DTM holds it: the entries up to the
// table's end, and each function's enabled bit, which pages may change.
#pragma once

#include <cstdint>
#include <span>
#include <vector>

#include "DtmDocuments.h"

namespace dtm {

class DtmFunctions {
public:
    DtmFunctions() {
        const auto table = FunctionTable();
        entries_.assign(table.begin(), table.end());
    }

    // The entries before the end of the table.
    std::span<const FunctionEntry> Entries() const {
        size_t n = 0;
        while (n < entries_.size() && entries_[n].kind != 0) ++n;
        return {entries_.data(), n};
    }
    // Null for an id the table does not hold.
    const FunctionEntry* Find(int32_t id) const {
        for (const FunctionEntry& e : Entries())
            if (e.functionId == id) return &e;
        return nullptr;
    }
    // False for an id the table does not hold.
    bool SetEnabled(int32_t id, bool enabled) {
        for (FunctionEntry& e : entries_) {
            if (e.kind == 0) break;
            if (e.functionId == id) {
                e.status = static_cast<uint8_t>(enabled ? (e.status | 0x01) : (e.status & ~0x01));
                return true;
            }
        }
        return false;
    }

private:
    std::vector<FunctionEntry> entries_;
};

}  // namespace dtm
