/*
 * Checks printf-style format strings before use, so that a format matches the kind of argument it
 * will receive. One parser walks the text and accepts it only with exactly one conversion; the
 * public functions then judge its letter and length prefix, report them, or derive a scanning
 * format from them.
 */
#include "../include/FormatCheck.h"

#include <cstring>

namespace qxfmt {

namespace {

// strchr also finds the terminating null of the set, so a null character has to be excluded first.
bool IsOneOf(char c, const char* set) { return c != '\0' && std::strchr(set, c) != nullptr; }

// Having no digits is fine and counts as success. Testing the limit after every digit also stops
// the value from overflowing.
bool SkipNumber(std::string_view f, size_t& pos) {
    size_t value = 0;
    while (pos < f.size() && f[pos] >= '0' && f[pos] <= '9') {
        value = value * 10 + static_cast<size_t>(f[pos] - '0');
        if (value > kMaxWidth) return false;
        ++pos;
    }
    return true;
}

struct Spec {
    char type = 0;
    std::string_view length;
    size_t start = 0;  // the "%"
    size_t end = 0;    // after the conversion letter
};

// "%5.2lf" gives type 'f', length "l", start 0 and end 6. A doubled percent sign is skipped as
// literal text. A star is not read as a width but lands in the type, which Fits then refuses.
bool Single(std::string_view f, Spec& out) {
    int count = 0;
    for (size_t i = 0; i < f.size(); ++i) {
        if (f[i] != '%') continue;
        size_t start = i++;
        if (i < f.size() && f[i] == '%') continue;
        while (i < f.size() && IsOneOf(f[i], "-+ #0")) ++i;
        if (!SkipNumber(f, i)) return false;
        if (i < f.size() && f[i] == '.') {
            ++i;
            if (!SkipNumber(f, i)) return false;
        }
        size_t lengthStart = i;
        while (i < f.size() && (f[i] == 'h' || f[i] == 'l')) ++i;
        if (i >= f.size()) return false;
        out = {f[i], f.substr(lengthStart, i - lengthStart), start, i + 1};
        ++count;
    }
    return count == 1;
}

}  // namespace

bool Fits(std::string_view format, ArgKind kind) {
    if (format.find('\0') != std::string_view::npos) return false;
    Spec s;
    if (!Single(format, s)) return false;
    switch (kind) {
    case ArgKind::Integer:
        if (s.type == 'c') return s.length.empty();
        return IsOneOf(s.type, "diouxX") && (s.length.empty() || s.length == "h" || s.length == "hh" || s.length == "l");
    case ArgKind::Real:
        return IsOneOf(s.type, "fFeEgGaA") && (s.length.empty() || s.length == "l");
    case ArgKind::Text:
        return s.type == 's' && s.length.empty();
    default:
        return false;
    }
}

char Conversion(std::string_view format, std::string_view* length) {
    Spec s;
    if (format.find('\0') != std::string_view::npos || !Single(format, s)) return 0;
    if (length) *length = s.length;
    return s.type;
}

std::string ScanFormat(std::string_view format, bool* isSigned) {
    if (!Fits(format, ArgKind::Integer)) return {};
    Spec s;
    Single(format, s);
    if (s.type == 'c') return {};
    if (isSigned) *isSigned = s.type == 'd' || s.type == 'i';
    std::string out(format.substr(0, s.start));
    // Flags, width and precision are dropped and the length is forced to l: "%5d mm" becomes "%ld
    // mm". The scanned target must therefore be a long or unsigned long.
    out += "%l";
    out.push_back(s.type);
    out.append(format.substr(s.end));
    return out;
}

}  // namespace qxfmt
