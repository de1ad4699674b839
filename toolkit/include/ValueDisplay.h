// How the pages show a parameter value in a dialog control and read it back:
// text conversions with a checked display format, byte arrays as hex text,
// enumeration texts, control classes and the state colours of an entry.
#pragma once

#include <windows.h>
#include <oleauto.h>

#include <string>
#include <string_view>

namespace qxvd {

inline constexpr size_t kMaxDisplayText = 65536;   // longest text a value is shown with
inline constexpr const char* kOutOfRange = "<Out of Range>";

// True when the printf format has exactly one conversion (besides "%%") and
// that conversion fits a value of type vt: an integer conversion (d i o u x X
// c, length h, hh or l) for the integer types and VT_BOOL, a floating one
// (f F e E g G a A, length l) for VT_R4 and VT_R8, s for VT_BSTR; flags
// "-+ #0" and width and precision as digits of at most 255 (FormatCheck.h).
bool FormatFits(std::string_view format, VARTYPE vt);
// The format itself when it fits, else the type's default conversion.
std::string CheckedFormat(const char* format, VARTYPE vt);

// Reads one integer from a text with a display format that fits VT_I4: the
// format's one conversion is read as a long (no width or length of its
// own); E_FAIL unless exactly one number is read.
HRESULT ScanInteger(std::string_view text, const char* format, long* value);

// The text a value of a plain entry is shown with: VT_EMPTY empty; VT_I2,
// VT_BOOL and VT_UI2 as their 16 bits without sign, VT_I1 signed and VT_UI1
// unsigned bytes, VT_I4 and VT_UI4 their 32 bits, VT_R4 and VT_R8 as double
// with the first "." made the decimal separator, VT_BSTR through the format
// (as ANSI text), VT_ARRAY|VT_UI1 as hex bytes. S_FALSE (and an empty text)
// for other types.
HRESULT ValueToText(const VARIANT& value, const char* format, wchar_t decimal, std::string& text);
// "%02X " for every byte.
std::string HexBytesText(const unsigned char* bytes, size_t count);

// A float typed by the user: "," for ".", a bare exponent ("e3") as 1e3,
// "1.#INF" and "-1.#INF" as infinities; the number then has the precision the
// format shows. E_FAIL when no number is read.
HRESULT ReadFloatText(std::string_view text, const char* format, float* value);
// A double typed by the user, with the first "." (else ",") made the
// locale's decimal separator and converted with that locale. An empty text
// gives VT_EMPTY.
HRESULT ReadDoubleText(std::string_view text, LCID locale, VARIANT* value);
// Hex bytes typed by the user: " .,:;" are dropped and an odd count of
// digits gets a leading 0 ("01:ab", "01 AB" and "1ab" are 01 AB).
HRESULT ReadHexBytesText(std::string_view text, VARIANT* value);
// Any other type: the text converted with locale 0; empty gives VT_EMPTY.
HRESULT ReadTextAs(std::string_view text, VARTYPE vt, VARIANT* value);

// Enumeration tables (VT_ARRAY|VT_BSTR of "value;text"), texts in ANSI.
std::string EnumerationText(const VARIANT& table, LONG value);
// The texts of all non-zero entries contained in value, joined by " | ".
std::string BitEnumerationText(const VARIANT& table, ULONG value);
// The OR of the values of all entries whose text occurs in the text.
ULONG BitEnumerationFromText(const VARIANT& table, std::string_view text);

// Control class number by window class name (0 for none or another class).
int ControlClassFromName(std::wstring_view className);
int ControlClassOf(HWND window);
inline constexpr int kClassStatic = 1, kClassEdit = 2, kClassRichEdit = 3, kClassComboBox = 4, kClassListBox = 5,
                     kClassButton = 6, kClassProgress = 18;
bool IsCheckBox(HWND window);

// State colours.
inline constexpr COLORREF kSystemText = 0x10000000;
inline constexpr COLORREF kGrayText = 0x209C9C9C;
inline constexpr COLORREF kWindowColour = 0x30FFFFFF;
inline constexpr COLORREF kButtonFace = 0x40A0A0A0;
inline constexpr COLORREF kRed = 0x0000FF;
inline constexpr COLORREF kBlue = 0xFF0000;
inline constexpr COLORREF kUnknownColour = 0x007FFF;
inline constexpr int kStateRows = 8;

struct StateRow {
    LONG bits;            // state bits 0x007
    const wchar_t* marker;
    COLORREF text;
    COLORREF background;
    COLORREF markerColour;
};
// The row of a state (by its bits 0x007), always one of the 8.
const StateRow& StateRowFor(LONG state);
// A colour code resolved for an entry with these display flags.
COLORREF ResolveColour(COLORREF code, LONG displayFlags);
// A device value not read yet, shown as "?" in kUnknownColour.
bool UnknownDeviceValue(LONG state, LONG pageMode, LONG displayFlags);

struct EntryColours {
    COLORREF text;
    COLORREF background;
    COLORREF marker;
    std::wstring markerText;
};
EntryColours ColoursFor(LONG state, LONG displayFlags, LONG pageMode, bool markerWanted);

class StateBrush;
// Sets the entry's text and background colours into the control's device
// context and answers the brush of its background.
HBRUSH ApplyColours(HDC dc, const EntryColours& colours, StateBrush& brush);
// The marker's colours: its own colour on the button face.
HBRUSH ApplyMarkerColours(HDC dc, const EntryColours& colours, StateBrush& brush);

// The one state brush a page holds at a time.
class StateBrush {
public:
    StateBrush() = default;
    StateBrush(const StateBrush&) = delete;
    StateBrush& operator=(const StateBrush&) = delete;
    ~StateBrush() { Reset(); }
    // A new brush of the colour; the previous one is deleted.
    HBRUSH Make(COLORREF colour);
    void Reset();

private:
    HBRUSH brush_ = nullptr;
};

}  // namespace qxvd
