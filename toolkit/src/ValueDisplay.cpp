/*
 * Turns VARIANT values into display text, reads typed text back into values, and chooses the
 * colours, marker and brush that show an entry's state. A format string is first checked against
 * the value's type and replaced by a default if it does not fit, because the printing helper
 * passes it straight to snprintf. The scanning and reading functions use at most the first 255
 * characters of their input. For colours, the low state bits select a table row, its codes are
 * resolved to system colours, and a StateBrush keeps the brush handed to the window.
 */
#include "ValueDisplay.h"

#include <algorithm>
#include <cctype>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <limits>
#include <vector>

#include "../../platform/com/Bstr.h"
#include "../../platform/com/Variant.h"
#include "../../platform/com/VariantChange.h"
#include "Enumeration.h"
#include "FormatCheck.h"
#include "VariantConvert.h"

namespace qxvd {

namespace {

enum class ArgKind { None, Integer, Real, Text };

// None marks types that cannot be printed through a single printf conversion; FormatFits then
// refuses every format for them.
ArgKind KindOf(VARTYPE vt) {
    switch (vt) {
    case VT_I1: case VT_UI1: case VT_I2: case VT_UI2: case VT_BOOL: case VT_I4: case VT_UI4:
        return ArgKind::Integer;
    case VT_R4: case VT_R8:
        return ArgKind::Real;
    case VT_BSTR:
        return ArgKind::Text;
    default:
        return ArgKind::None;
    }
}

std::string DefaultFormat(VARTYPE vt) {
    switch (vt) {
    case VT_I1: case VT_I4: return "%d";
    case VT_R4: case VT_R8: return "%g";
    case VT_BSTR: return "%s";
    default: return "%u";
    }
}

// The format must already match the arguments, since nothing is checked here. A negative result
// from snprintf gives an empty string.
template <class... Args>
std::string Print(const std::string& format, Args... args) {
    char small[256];
    int n = std::snprintf(small, sizeof(small), format.c_str(), args...);
    if (n < 0) return {};
    if (static_cast<size_t>(n) < sizeof(small)) return std::string(small, static_cast<size_t>(n));
    // snprintf returned the full length needed, so one more pass with a buffer of that size is
    // enough. Text longer than kMaxDisplayText is cut there; the extra element holds the
    // terminator.
    size_t size = std::min(static_cast<size_t>(n), kMaxDisplayText);
    std::vector<char> buffer(size + 1);
    std::snprintf(buffer.data(), buffer.size(), format.c_str(), args...);
    return std::string(buffer.data(), size);
}

// An integer through a checked format, passed as the conversion expects.
std::string PrintInteger(const std::string& format, uint32_t bits, bool signedValue) {
    std::string_view length;
    char type = qxfmt::Conversion(format, &length);
    bool unsignedConversion = type != 0 && std::strchr("ouxX", type) != nullptr;
    // A variadic argument must have the type that the conversion reads, so "l" gets a long and the
    // rest an int. The same bits 0xFFFFFFFF print as -1 through %d and as 4294967295 through %u.
    if (length == "l") {
        return unsignedConversion ? Print(format, static_cast<unsigned long>(bits))
                                  : Print(format, static_cast<long>(static_cast<int32_t>(bits)));
    }
    (void)signedValue;
    return unsignedConversion ? Print(format, static_cast<unsigned>(bits))
                              : Print(format, static_cast<int>(static_cast<int32_t>(bits)));
}

std::string Ansi(BSTR text) {
    if (text == nullptr) return {};
    int length = static_cast<int>(SysStringLen(text));
    if (length == 0) return {};
    // The first call only measures and the second fills the string. The length is passed
    // explicitly, so no terminator is counted and embedded nulls survive. A failed measurement
    // gives an empty string.
    int n = WideCharToMultiByte(CP_ACP, 0, text, length, nullptr, 0, nullptr, nullptr);
    std::string out(static_cast<size_t>(std::max(n, 0)), '\0');
    if (n > 0) WideCharToMultiByte(CP_ACP, 0, text, length, out.data(), n, nullptr, nullptr);
    return out;
}

std::wstring Wide(std::string_view text) {
    // MultiByteToWideChar reports an error for a length of 0, so empty text is answered before the
    // call.
    if (text.empty()) return {};
    int n = MultiByteToWideChar(CP_ACP, 0, text.data(), static_cast<int>(text.size()), nullptr, 0);
    std::wstring out(static_cast<size_t>(std::max(n, 0)), L'\0');
    if (n > 0) MultiByteToWideChar(CP_ACP, 0, text.data(), static_cast<int>(text.size()), out.data(), n);
    return out;
}

bool TableUsable(const VARIANT& table) { return table.vt == (VT_ARRAY | VT_BSTR) && table.parray != nullptr; }

}  // namespace

bool FormatFits(std::string_view format, VARTYPE vt) {
    switch (KindOf(vt)) {
    case ArgKind::Integer: return qxfmt::Fits(format, qxfmt::ArgKind::Integer);
    case ArgKind::Real: return qxfmt::Fits(format, qxfmt::ArgKind::Real);
    case ArgKind::Text: return qxfmt::Fits(format, qxfmt::ArgKind::Text);
    default: return false;
    }
}

// The result can be passed to Print with an argument of type vt. A null or unsuitable format is
// replaced, for example by %d for VT_I4 and %g for VT_R8.
std::string CheckedFormat(const char* format, VARTYPE vt) {
    if (format != nullptr && FormatFits(format, vt)) return format;
    return DefaultFormat(vt);
}

HRESULT ScanInteger(std::string_view text, const char* format, long* value) {
    if (value == nullptr) return E_POINTER;
    bool isSigned = true;
    std::string scan = format ? qxfmt::ScanFormat(format, &isSigned) : std::string();
    if (scan.empty()) return E_INVALIDARG;
    // A string_view need not be terminated, while sscanf needs a terminated string, hence the
    // copy.
    std::string input(text.substr(0, 255));
    // sscanf writes through the pointer, so the variable must have the signedness of the
    // conversion. In the unsigned branch 4294967295 comes back as the long -1, with the same 32
    // bits.
    if (isSigned) {
        long n = 0;
        if (std::sscanf(input.c_str(), scan.c_str(), &n) != 1) return E_FAIL;
        *value = n;
    } else {
        unsigned long n = 0;
        if (std::sscanf(input.c_str(), scan.c_str(), &n) != 1) return E_FAIL;
        *value = static_cast<long>(n);
    }
    return S_OK;
}

// Each byte takes two digits and a space, including the last one: the bytes 0x0A and 0xFF give "0A
// FF ".
std::string HexBytesText(const unsigned char* bytes, size_t count) {
    static const char digits[] = "0123456789ABCDEF";
    std::string out;
    out.reserve(count * 3);
    for (size_t i = 0; i < count; ++i) {
        out.push_back(digits[bytes[i] >> 4]);
        out.push_back(digits[bytes[i] & 0xF]);
        out.push_back(' ');
    }
    return out;
}

// Text is cleared first, so it is empty whenever a case gives up early. VT_EMPTY counts as success
// with empty text, while a type that has no display form gives S_FALSE.
HRESULT ValueToText(const VARIANT& value, const char* format, wchar_t decimal, std::string& text) {
    text.clear();
    VARTYPE vt = value.vt;
    switch (vt) {
    case VT_EMPTY:
        return S_OK;
    case VT_I2: case VT_BOOL: case VT_UI2:
        text = PrintInteger(CheckedFormat(format, vt), value.uiVal, false);
        return S_OK;
    case VT_I1:
        // The signed char is widened to 32 bits with its sign before its bits are passed on, so -1
        // becomes 0xFFFFFFFF and prints as -1 through %d.
        text = PrintInteger(CheckedFormat(format, vt), static_cast<uint32_t>(static_cast<int32_t>(value.cVal)), true);
        return S_OK;
    case VT_UI1:
        text = PrintInteger(CheckedFormat(format, vt), value.bVal, false);
        return S_OK;
    case VT_I4: case VT_UI4:
        text = PrintInteger(CheckedFormat(format, vt), value.ulVal, vt == VT_I4);
        return S_OK;
    case VT_R4: case VT_R8: {
        double d = vt == VT_R4 ? static_cast<double>(value.fltVal) : value.dblVal;
        text = Print(CheckedFormat(format, vt), d);
        size_t dot = text.find('.');
        // The text holds one byte per character, so only a separator below 0x80 can replace the
        // point: with ',' the text 1.5 becomes 1,5. A decimal of 0 keeps the point.
        if (dot != std::string::npos && decimal != 0 && decimal < 0x80) text[dot] = static_cast<char>(decimal);
        return S_OK;
    }
    case VT_BSTR: {
        std::string ansi = Ansi(value.bstrVal);
        text = Print(CheckedFormat(format, vt), ansi.c_str());
        return S_OK;
    }
    case VT_ARRAY | VT_UI1: {
        SAFEARRAY* a = value.parray;
        if (a == nullptr || SafeArrayGetDim(a) != 1) return E_INVALIDARG;
        // These start values describe an empty range, so the count is 0 if the bounds cannot be
        // read. Bounds of 0 and 3 give 4 bytes.
        LONG lo = 0, hi = -1;
        SafeArrayGetLBound(a, 1, &lo);
        SafeArrayGetUBound(a, 1, &hi);
        void* data = nullptr;
        if (FAILED(SafeArrayAccessData(a, &data))) return E_FAIL;
        size_t count = hi >= lo ? static_cast<size_t>(hi - lo + 1) : 0;
        text = HexBytesText(static_cast<const unsigned char*>(data), count);
        // SafeArrayAccessData locked the array; it stays locked until this call.
        SafeArrayUnaccessData(a);
        return S_OK;
    }
    default:
        return S_FALSE;
    }
}

// Accepts a comma or a point, an exponent without a mantissa, and the infinity spelling of the
// older Microsoft C runtime. *value is written only on success.
HRESULT ReadFloatText(std::string_view input, const char* format, float* value) {
    if (value == nullptr) return E_POINTER;
    std::string text(input.substr(0, 255));
    size_t comma = text.find(',');
    if (comma != std::string::npos) text[comma] = '.';
    size_t e = text.find_first_of("eE");
    if (e != std::string::npos && (e == 0 || text[e - 1] == ' ')) {
        size_t digit = text.find_first_of("0123456789");
        // A bare exponent gets the mantissa 1: "e5" has its e at 0 and its first digit at 1, so it
        // becomes "1e5". In "e-5" the first digit is at 2, and nothing is inserted.
        if (digit == e + 1) text = text.substr(0, e) + std::string(1, '1') + text.substr(e);
    }
    for (char& c : text) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
    // This test comes after the comma replacement and the upper-casing, so "1,#inf" is recognised
    // as well.
    if (text.rfind("1.#INF", 0) == 0) {
        *value = std::numeric_limits<float>::infinity();
        return S_OK;
    }
    if (text.rfind("-1.#INF", 0) == 0) {
        *value = -std::numeric_limits<float>::infinity();
        return S_OK;
    }
    float f = 0;
    if (std::sscanf(text.c_str(), " %f", &f) != 1) return E_FAIL;
    // The value keeps the precision that the page shows.
    std::string shown = Print(CheckedFormat(format, VT_R4), static_cast<double>(f));
    float again = 0;
    // With the format "%.1f", an input of 1.26 is shown as 1.3 and therefore stored as 1.3. If the
    // shown text cannot be read back, the unrounded number stays.
    if (std::sscanf(shown.c_str(), " %f", &again) == 1) f = again;
    *value = f;
    return S_OK;
}

HRESULT ReadDoubleText(std::string_view input, LCID locale, VARIANT* value) {
    if (value == nullptr) return E_POINTER;
    // VariantInit does not release earlier content, so the caller must pass a VARIANT that owns
    // nothing.
    VariantInit(value);
    std::wstring text = Wide(input.substr(0, 255));
    wchar_t separator[4] = {};
    // The returned count includes the terminator, so 2 means a separator of exactly one character.
    // With any other result the text is converted as typed.
    if (GetLocaleInfoW(locale, LOCALE_SDECIMAL, separator, 4) == 2) {
        // A point is looked for first and a comma only if there is none. In a locale with a
        // decimal comma "1.5" becomes "1,5", which the conversion below reads by that same locale.
        size_t at = text.find(L'.');
        if (at == std::wstring::npos) at = text.find(L',');
        if (at != std::wstring::npos) text[at] = separator[0];
    }
    // Empty input is no error: the result is S_OK with value left as VT_EMPTY.
    if (text.empty()) return S_OK;
    com::Variant source(text.c_str());
    return com::ChangeTypeEx(value, &source, locale, 0, VT_R8);
}

HRESULT ReadHexBytesText(std::string_view input, VARIANT* value) {
    if (value == nullptr) return E_POINTER;
    VariantInit(value);
    std::wstring text;
    for (char c : input.substr(0, 255)) {
        // These separators may stand anywhere between digits. strchr also matches the terminator,
        // so a null character in the input is dropped as well.
        if (std::strchr(" .,:;", c) != nullptr) continue;
        text.push_back(static_cast<wchar_t>(std::tolower(static_cast<unsigned char>(c))));
    }
    // An odd number of digits is completed at the front: "A BC" is collected as "abc" and becomes
    // "0abc".
    if (text.size() % 2 != 0) text = L"0" + text;
    com::Bstr hex(text);
    return HexStringToByteArray(value, hex.get(), true);
}

HRESULT ReadTextAs(std::string_view input, VARTYPE vt, VARIANT* value) {
    if (value == nullptr) return E_POINTER;
    VariantInit(value);
    std::wstring text = Wide(input.substr(0, 255));
    if (text.empty()) return S_OK;
    com::Variant source(text.c_str());
    // Text needs no conversion, only a copy, because source releases its own string on return.
    if (vt == VT_BSTR) return VariantCopy(value, &source);
    return com::ChangeTypeEx(value, &source, 0, 0, vt);
}

// Gives kOutOfRange both when the table is not a usable string array and when no entry has this
// value.
std::string EnumerationText(const VARIANT& table, LONG value) {
    if (!TableUsable(table)) return kOutOfRange;
    ULONG index = 0;
    BSTR text = nullptr;
    if (!FindEnumerationEntryByValue(table, value, &index, &text)) return kOutOfRange;
    std::string out = Ansi(text);
    SysFreeString(text);
    return out;
}

// Joins the names of the entries contained in value. Bits that no entry covers leave no trace in
// the text.
std::string BitEnumerationText(const VARIANT& table, ULONG value) {
    std::string out;
    ULONG count = 0;
    if (!TableUsable(table) || FAILED(GetEnumerationCount(table, &count))) return out;
    for (ULONG i = 0; i < count; ++i) {
        LONG v = 0;
        BSTR text = nullptr;
        if (FAILED(GetEnumerationEntry(table, i, &v, &text))) continue;
        ULONG bits = static_cast<ULONG>(v);
        // An entry counts only when all its bits are set. With value 5, the entries 1 and 4 are
        // listed, but 6 is not, since 5 & 6 is only 4. An entry of 0 would match every value and
        // is skipped.
        if (bits != 0 && (value & bits) == bits) {
            if (!out.empty()) out += " | ";
            out += Ansi(text);
        }
        SysFreeString(text);
    }
    return out;
}

// Reverses BitEnumerationText without splitting at the separator: an entry adds its bits when its
// name occurs anywhere in the text. With A as 1 and C as 4, "A | C" gives 5.
ULONG BitEnumerationFromText(const VARIANT& table, std::string_view text) {
    ULONG result = 0;
    ULONG count = 0;
    if (!TableUsable(table) || FAILED(GetEnumerationCount(table, &count))) return 0;
    for (ULONG i = 0; i < count; ++i) {
        LONG v = 0;
        BSTR entry = nullptr;
        if (FAILED(GetEnumerationEntry(table, i, &v, &entry))) continue;
        std::string t = Ansi(entry);
        SysFreeString(entry);
        // find reports an empty name at position 0 of any text, so entries without a name must be
        // left out.
        if (!t.empty() && text.find(t) != std::string_view::npos) result |= static_cast<ULONG>(v);
    }
    return result;
}

// The result is the position in the table counted from 1, with 0 for an unknown class: "edit"
// gives 2, as case is ignored. Callers compare this number with constants such as kClassButton, so
// the order of the rows must not change.
int ControlClassFromName(std::wstring_view name) {
    static const wchar_t* const classes[] = {
        L"Static", L"Edit", L"RichEdit", L"ComboBox", L"ListBox", L"Button", L"ScrollBar", L"SysListView32",
        L"SysTreeView32", L"SysAnimate32", L"SysHeader32", L"SysTabControl32", L"SysMonthCal32",
        L"SysDateTimePick32", L"SysIPAddress32", L"ComboBoxEx32", L"msctls_updown32", L"msctls_progress32",
        L"msctls_hotkey32", L"msctls_trackbar32"};
    for (size_t i = 0; i < std::size(classes); ++i) {
        std::wstring_view c = classes[i];
        if (c.size() == name.size() &&
            CompareStringOrdinal(c.data(), static_cast<int>(c.size()), name.data(), static_cast<int>(name.size()),
                                 TRUE) == CSTR_EQUAL)
            return static_cast<int>(i) + 1;
    }
    return 0;
}

int ControlClassOf(HWND window) {
    if (window == nullptr) return 0;
    wchar_t name[100] = {};
    int n = GetClassNameW(window, name, 100);
    if (n <= 0) return 0;
    return ControlClassFromName(std::wstring_view(name, static_cast<size_t>(n)));
}

bool IsCheckBox(HWND window) {
    return ControlClassOf(window) == kClassButton && (GetWindowLongW(window, GWL_STYLE) & 0x2) != 0;
}

// Only the low three bits of state count, and the table has a row for each of their eight
// combinations. Bit 1 selects the window background instead of the button face. Bit 4 takes
// precedence over bit 2, so state 6 shows the red "!" and not the blue "*".
const StateRow& StateRowFor(LONG state) {
    static const StateRow rows[kStateRows] = {
        {0, L"", kSystemText, kButtonFace, kGrayText},
        {4, L"!", kSystemText, kButtonFace, kRed},
        {2, L"*", kSystemText, kButtonFace, kBlue},
        {6, L"!", kSystemText, kButtonFace, kRed},
        {1, L"", kSystemText, kWindowColour, kSystemText},
        {5, L"!", kRed, kWindowColour, kRed},
        {3, L"*", kBlue, kWindowColour, kBlue},
        {7, L"!", kRed, kWindowColour, kRed},
    };
    // The rows are not sorted by their bits, so they are searched and not indexed.
    for (const StateRow& r : rows)
        if (r.bits == (state & 7)) return r;
    return rows[0];
}

// The table stores codes for system colours, which are looked up on each call and so follow a
// changed colour scheme. Codes without a case, such as kRed, are returned as they are.
COLORREF ResolveColour(COLORREF code, LONG flags) {
    switch (code) {
    case kSystemText:
        // The order matters: flag 0x8 wins when 0x2 is set too.
        if (flags & 0x8) return GetSysColor(COLOR_HIGHLIGHT);
        if (flags & 0x2) return GetSysColor(COLOR_BTNTEXT);
        return GetSysColor(COLOR_WINDOWTEXT);
    case kGrayText:
        return GetSysColor(COLOR_GRAYTEXT);
    case kWindowColour:
        return GetSysColor((flags & 0x1) ? COLOR_BTNFACE : COLOR_WINDOW);
    case kButtonFace:
        return GetSysColor(COLOR_BTNFACE);
    default:
        return code;
    }
}

// State 0x401 passes the first test, but 0x402 fails it because one of the 0x00E bits is set.
// After that, bit 4 of pageMode is enough by itself, while bit 1 also needs flag 0x200.
bool UnknownDeviceValue(LONG state, LONG pageMode, LONG flags) {
    if ((state & 0x400) == 0 || (state & 0x00E) != 0) return false;
    return (pageMode & 4) != 0 || ((pageMode & 1) != 0 && (flags & 0x200) != 0);
}

EntryColours ColoursFor(LONG state, LONG flags, LONG pageMode, bool markerWanted) {
    const StateRow& row = StateRowFor(state);
    EntryColours c{ResolveColour(row.text, flags), ResolveColour(row.background, flags),
                   ResolveColour(row.markerColour, flags), markerWanted ? row.marker : L""};
    // This follows the row lookup so that it can override the marker; the row's text and
    // background colours stay. Without markerWanted the marker colour still changes, but its text
    // is empty.
    if (UnknownDeviceValue(state, pageMode, flags)) {
        c.marker = kUnknownColour;
        c.markerText = markerWanted ? L"?" : L"";
    }
    return c;
}

// The background colour is used for the text cells and for the brush, so both blend together. The
// brush belongs to the StateBrush: the caller must not delete it, and the next Make or Reset ends
// its life.
HBRUSH ApplyColours(HDC dc, const EntryColours& colours, StateBrush& brush) {
    SetTextColor(dc, colours.text);
    SetBkColor(dc, colours.background);
    return brush.Make(colours.background);
}

// The marker always stands on the button face, whatever background the entry itself has.
HBRUSH ApplyMarkerColours(HDC dc, const EntryColours& colours, StateBrush& brush) {
    COLORREF face = GetSysColor(COLOR_BTNFACE);
    SetTextColor(dc, colours.marker);
    SetBkColor(dc, face);
    return brush.Make(face);
}

HBRUSH StateBrush::Make(COLORREF colour) {
    // The earlier brush is deleted first, so one StateBrush holds at most one GDI object at a
    // time.
    Reset();
    brush_ = CreateSolidBrush(colour);
    return brush_;
}

void StateBrush::Reset() {
    if (brush_) DeleteObject(brush_);
    // Clearing the handle lets Reset be called again without deleting the same brush twice.
    brush_ = nullptr;
}

}  // namespace qxvd
