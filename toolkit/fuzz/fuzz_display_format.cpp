// Display formats of the page parameter maps: every format the checker
// accepts for a kind is used with an argument of that kind, as the pages do.
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <string>

#include "../include/FormatCheck.h"

// The first byte modulo 4 picks integer, real, text or scanning, and the remaining bytes are the
// format; a first byte of 5 picks real. Formats the checker turns down are skipped, so a crash or
// sanitizer report points at one it accepted.
extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    if (size < 1 || size > 400) return 0;
    std::string format(reinterpret_cast<const char*>(data + 1), size - 1);
    char out[64];
    switch (data[0] % 4) {
    case 0:
        if (qxfmt::Fits(format, qxfmt::ArgKind::Integer)) {
            std::string_view length;
            qxfmt::Conversion(format, &length);
            // The argument's type has to match the length: %ld reads a long and %d an int, and a
            // mismatch is undefined.
            if (length == "l") {
                std::snprintf(out, sizeof(out), format.c_str(), static_cast<long>(-7));
            } else {
                std::snprintf(out, sizeof(out), format.c_str(), -7);
            }
        }
        break;
    case 1:
        if (qxfmt::Fits(format, qxfmt::ArgKind::Real)) std::snprintf(out, sizeof(out), format.c_str(), 2.5);
        break;
    case 2:
        if (qxfmt::Fits(format, qxfmt::ArgKind::Text)) std::snprintf(out, sizeof(out), format.c_str(), "tag");
        break;
    default: {
        bool isSigned = false;
        std::string scan = qxfmt::ScanFormat(format, &isSigned);
        if (!scan.empty()) {
            long n = 0;
            unsigned long u = 0;
            // The target follows the signedness that ScanFormat reports, as sscanf writes through
            // the pointer unchecked.
            if (isSigned) {
                std::sscanf("12 34", scan.c_str(), &n);
            } else {
                std::sscanf("12 34", scan.c_str(), &u);
            }
        }
        break;
    }
    }
    return 0;
}
