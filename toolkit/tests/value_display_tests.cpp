// Value display conversions: checked formats, bounded texts, byte arrays,
// floats under a decimal-point and a comma locale, enumerations, control
// classes and the state colour table.
#include <windows.h>

#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <string>
#include <vector>

#include "../../platform/com/Variant.h"
#include "Enumeration.h"
#include "PageParameters.h"
#include "SParamUpdateInfo.h"
#include "ValueDisplay.h"

namespace {

// Checks the conversions between typed variants and the texts a user sees or types, and the
// lookups that sit beside them: enumeration texts, control class numbers, state colours and the
// page's answers to numbered requests. Bytes and Table build the two variants that are awkward to
// write inline, a byte array and an enumeration list; the tests pass these or plain values to the
// qxvd and qxpage functions. Many tests walk a table of cases and stream the input into the
// message, so a failing row can be found. The tests share no changing state and can run in any
// order.
constexpr LCID kEnglish = MAKELCID(MAKELANGID(LANG_ENGLISH, SUBLANG_ENGLISH_US), SORT_DEFAULT);
constexpr LCID kGerman = MAKELCID(MAKELANGID(LANG_GERMAN, SUBLANG_GERMAN), SORT_DEFAULT);

// Builds a zero-based, one-dimensional array of unsigned bytes. The array itself is stored in the
// variant, not a copy, so it must not be destroyed here.
com::Variant Bytes(const std::vector<unsigned char>& bytes) {
    com::Variant v;
    SAFEARRAY* a = SafeArrayCreateVector(VT_UI1, 0, static_cast<ULONG>(bytes.size()));
    void* data = nullptr;
    SafeArrayAccessData(a, &data);
    // An empty vector may return a null data pointer, which memcpy must not be given even for zero
    // bytes.
    if (!bytes.empty()) memcpy(data, bytes.data(), bytes.size());
    SafeArrayUnaccessData(a);
    v.vt = VT_ARRAY | VT_UI1;
    v.parray = a;
    return v;
}

com::Variant Table(const char* const* texts) {
    com::Variant v;
    VARIANT raw = MakeEnumerationList(texts);
    // A bitwise copy hands the list's contents over to v. Clearing raw afterwards would release
    // what v still refers to.
    memcpy(static_cast<VARIANT*>(&v), &raw, sizeof(VARIANT));
    return v;
}

// A format fits when it holds exactly one conversion and that conversion suits the variant type.
// Doubled percent signs count as literal text, so "%%%u%%" has one conversion. Refused are %n, a
// width taken from an argument (*), oversized widths or precisions such as 999 and 300, and the
// prefixes ll, L, hh and ls shown here.
TEST(FormatCheck, OneConversionFittingTheType) {
    struct Case {
        const char* format;
        VARTYPE vt;
        bool fits;
    };
    const Case cases[] = {
        {"%d", VT_I4, true},         {"%5.2f", VT_R8, true},       {"%lf", VT_R4, true},
        {"%-08X h", VT_UI2, true},   {"%%%u%%", VT_UI4, true},     {"%s", VT_BSTR, true},
        {"%.10s", VT_BSTR, true},    {"%d", VT_BSTR, false},       {"%s", VT_I4, false},
        {"%f", VT_I2, false},        {"%d %d", VT_I4, false},      {"text", VT_I4, false},
        {"%n", VT_I4, false},        {"%*d", VT_I4, false},        {"%999d", VT_I4, false},
        {"%.300f", VT_R8, false},    {"%lld", VT_I4, false},       {"%Lf", VT_R8, false},
        {"%", VT_I4, false},         {"%hhc", VT_I4, false},       {"%c", VT_UI1, true},         {"%d", VT_DATE, false},       {"%ls", VT_BSTR, false},
    };
    for (const Case& c : cases) EXPECT_EQ(qxvd::FormatFits(c.format, c.vt), c.fits) << c.format << " " << c.vt;
    // A format that does not fit is replaced by the type's default, %d for VT_I4 and %g for VT_R8;
    // a null format counts as not fitting. One that fits comes back unchanged.
    EXPECT_EQ(qxvd::CheckedFormat("%d %s", VT_I4), "%d");
    EXPECT_EQ(qxvd::CheckedFormat(nullptr, VT_R8), "%g");
    EXPECT_EQ(qxvd::CheckedFormat("%x", VT_UI1), "%x");
}

// The 16-bit types are widened without sign: a short of -1 is 0xFFFF and prints 65535 even with
// %d, and so does a true boolean, which is stored as -1. VT_I1 keeps its sign and gives -3. For a
// 32-bit -5, %lx shows all 32 bits, fffffffb.
TEST(ValueText, ByTypeWithTheEntrysFormat) {
    struct Case {
        com::Variant value;
        const char* format;
        std::string text;
    };
    com::Variant empty;
    com::Variant boolTrue(true);
    com::Variant i1;
    i1.vt = VT_I1;
    i1.cVal = -3;
    std::vector<Case> cases = {
        {com::Variant(static_cast<short>(-1)), "%d", "65535"},
        {boolTrue, "%u", "65535"},
        {i1, "%d", "-3"},
        {com::Variant(static_cast<unsigned char>(200)), "%02X", "C8"},
        {com::Variant(-5), "%d", "-5"},
        {com::Variant(-5), "%lx", "fffffffb"},
        {com::Variant(7u), "[%4u]", "[   7]"},
        {com::Variant(1.5), "%.2f", "1.50"},
        {com::Variant(2.25f), "%g", "2.25"},
        {com::Variant(L"tag"), "<%s>", "<tag>"},
        {empty, "%d", ""},
        // A format that does not fit the value gives the type's default conversion.
        {com::Variant(L"tag"), "%d", "tag"},
        {com::Variant(42), "%s", "42"},
        {com::Variant(1.5), "%d %d", "1.5"},
        {com::Variant(3), "", "3"},
    };
    for (const Case& c : cases) {
        // Starting from a non-empty text shows that the result replaces what was there; the empty
        // variant must leave "" and not "x".
        std::string text = "x";
        EXPECT_EQ(qxvd::ValueToText(c.value, c.format, L'.', text), S_OK) << c.format;
        EXPECT_EQ(text, c.text) << c.format;
    }
    std::string text;
    com::Variant date;
    date.vt = VT_DATE;
    // A date has no text form here and is answered with S_FALSE. The SUCCEEDED macro accepts that
    // code, so callers must compare with S_OK to know that a text was made.
    EXPECT_EQ(qxvd::ValueToText(date, "%d", L'.', text), S_FALSE);
    EXPECT_EQ(text, "");
}

// The separator comes from the argument, so one value gives "1,50" or "1.50" whatever locale the
// process runs under.
TEST(ValueText, RealsUseTheDecimalSeparator) {
    std::string text;
    ASSERT_EQ(qxvd::ValueToText(com::Variant(1.5), "%.2f", L',', text), S_OK);
    EXPECT_EQ(text, "1,50");
    ASSERT_EQ(qxvd::ValueToText(com::Variant(1.5), "%.2f", L'.', text), S_OK);
    EXPECT_EQ(text, "1.50");
}

TEST(ValueText, LongTextsAndArraysAreNotCut) {
    // A byte array beyond what a 256-byte buffer holds ("%02X " per byte).
    std::vector<unsigned char> bytes(300);
    // The cast wraps at 256, so the last three of the 300 bytes are 297, 298 and 299 less 256:
    // 0x29, 0x2A and 0x2B.
    for (size_t i = 0; i < bytes.size(); ++i) bytes[i] = static_cast<unsigned char>(i);
    std::string text;
    // The entry's format has no effect on an array. Each byte takes two hex digits and a space, so
    // 300 bytes give 900 characters, and the last three bytes start at 891.
    ASSERT_EQ(qxvd::ValueToText(Bytes(bytes), "%d", L'.', text), S_OK);
    ASSERT_EQ(text.size(), 900u);
    EXPECT_EQ(text.substr(0, 9), "00 01 02 ");
    EXPECT_EQ(text.substr(891), "29 2A 2B ");
    std::wstring longText(1000, L'a');
    ASSERT_EQ(qxvd::ValueToText(com::Variant(longText.c_str()), "%s!", L'.', text), S_OK);
    EXPECT_EQ(text.size(), 1001u);
    EXPECT_EQ(qxvd::HexBytesText(bytes.data() + 1, 0), "");
}

TEST(ValueText, ByteArray) {
    std::string text;
    ASSERT_EQ(qxvd::ValueToText(Bytes({0x01, 0xAB}), "", L'.', text), S_OK);
    EXPECT_EQ(text, "01 AB ");
    // The reader skips separators and accepts either letter case. With an odd number of digits the
    // first one stands alone, so "1ab" is read as 01 AB. Each spelling is written back in the one
    // normal form, including its trailing space.
    for (const char* input : {"01:ab", "01 AB", "1ab", "01.AB;", "01AB"}) {
        com::Variant v;
        ASSERT_EQ(qxvd::ReadHexBytesText(input, &v), S_OK) << input;
        ASSERT_EQ(v.vt, VT_ARRAY | VT_UI1) << input;
        ASSERT_EQ(qxvd::ValueToText(v, "", L'.', text), S_OK);
        EXPECT_EQ(text, "01 AB ") << input;
    }
    com::Variant bad;
    // One character that is not a hex digit fails the whole text, although the 0 before it is
    // valid.
    EXPECT_TRUE(FAILED(qxvd::ReadHexBytesText("0g", &bad)));
}

TEST(FloatReader, UserTexts) {
    struct Case {
        const char* text;
        const char* format;
        float value;
    };
    // A comma is accepted as the decimal separator, and a missing mantissa counts as 1, so "e3" is
    // 1000. The number is also rounded to the precision of the format: 1.23456 with "%.2f" gives
    // 1.23. A null format leaves it as read.
    const Case cases[] = {
        {"1,5", "%f", 1.5f},     {"e3", "%f", 1000.0f},  {" E2", "%g", 100.0f},
        {"2.5e1", "%g", 25.0f},  {"1.23456", "%.2f", 1.23f}, {"-0.5", nullptr, -0.5f},
    };
    for (const Case& c : cases) {
        float f = 0;
        ASSERT_EQ(qxvd::ReadFloatText(c.text, c.format, &f), S_OK) << c.text;
        EXPECT_FLOAT_EQ(f, c.value) << c.text;
    }
    float f = 0;
    // These are the texts that older Microsoft C runtimes print for infinity. They are read back
    // in either letter case and with a sign.
    ASSERT_EQ(qxvd::ReadFloatText("1.#INF", "%f", &f), S_OK);
    EXPECT_EQ(f, std::numeric_limits<float>::infinity());
    ASSERT_EQ(qxvd::ReadFloatText("-1.#inf", "%f", &f), S_OK);
    EXPECT_EQ(f, -std::numeric_limits<float>::infinity());
    EXPECT_EQ(qxvd::ReadFloatText("abc", "%f", &f), E_FAIL);
    // Empty text is an error here, unlike in ReadDoubleText and ReadTextAs, which answer it with
    // an empty variant.
    EXPECT_EQ(qxvd::ReadFloatText("", "%f", &f), E_FAIL);
    // A two-decimal value written and read back keeps its two decimals.
    std::string text;
    ASSERT_EQ(qxvd::ValueToText(com::Variant(3.14159f), "%.2f", L',', text), S_OK);
    // The text in between is "3,14", so the comma written by ValueToText must be readable without
    // telling the reader which separator was used.
    ASSERT_EQ(qxvd::ReadFloatText(text, "%.2f", &f), S_OK);
    EXPECT_FLOAT_EQ(f, 3.14f);
}

// Both separators must work under both locales. In German the point groups thousands, so a plain
// locale conversion could take "1.5" for 15.
TEST(DoubleReader, DecimalPointAndCommaLocales) {
    for (LCID locale : {kEnglish, kGerman}) {
        for (const char* text : {"1.5", "1,5"}) {
            com::Variant v;
            ASSERT_EQ(qxvd::ReadDoubleText(text, locale, &v), S_OK) << text << " " << locale;
            // The type is asserted first because dblVal is a union member and means something only
            // for VT_R8.
            ASSERT_EQ(v.vt, VT_R8);
            EXPECT_DOUBLE_EQ(v.dblVal, 1.5) << text << " " << locale;
        }
        com::Variant empty;
        // Empty text succeeds and leaves the variant empty, which keeps "no value" apart from
        // zero.
        EXPECT_EQ(qxvd::ReadDoubleText("", locale, &empty), S_OK);
        EXPECT_EQ(empty.vt, VT_EMPTY);
        com::Variant bad;
        EXPECT_TRUE(FAILED(qxvd::ReadDoubleText("x1", locale, &bad)));
    }
}

TEST(TextReader, OtherTypes) {
    com::Variant v;
    ASSERT_EQ(qxvd::ReadTextAs("42", VT_UI1, &v), S_OK);
    EXPECT_EQ(v.vt, VT_UI1);
    EXPECT_EQ(v.bVal, 42);
    com::Variant over;
    // A number outside the target type is refused and not wrapped: 300 cut to one byte would be
    // 44, and -1 as VT_UI4 would be 4294967295.
    EXPECT_EQ(qxvd::ReadTextAs("300", VT_UI1, &over), DISP_E_OVERFLOW);
    com::Variant neg;
    EXPECT_EQ(qxvd::ReadTextAs("-1", VT_UI4, &neg), DISP_E_OVERFLOW);
    com::Variant text;
    ASSERT_EQ(qxvd::ReadTextAs("tag", VT_BSTR, &text), S_OK);
    EXPECT_STREQ(text.bstrVal, L"tag");
    com::Variant empty;
    // Empty text gives VT_EMPTY with S_OK, not a zero of the requested type, so callers must check
    // the resulting type before they read a value.
    ASSERT_EQ(qxvd::ReadTextAs("", VT_I4, &empty), S_OK);
    EXPECT_EQ(empty.vt, VT_EMPTY);
}

TEST(Enumerations, TextsOfValuesAndBits) {
    // Each entry is a number, a semicolon and its text. Table passes on a bare pointer without a
    // count, so the list has to carry its own end as the last entry.
    const char* const entries[] = {"0;None", "1;Alpha", "2;Beta", "4;Gamma", ""};
    com::Variant table = Table(entries);
    EXPECT_EQ(qxvd::EnumerationText(table, 2), "Beta");
    // A single value must match an entry exactly. 9 is not split into bits, and a variant without
    // a table gives the same answer as an unknown value.
    EXPECT_EQ(qxvd::EnumerationText(table, 9), "<Out of Range>");
    EXPECT_EQ(qxvd::EnumerationText(com::Variant(), 1), "<Out of Range>");
    // Zero has no bits set, so the result is empty and the entry "0;None" is not used.
    EXPECT_EQ(qxvd::BitEnumerationText(table, 0), "");
    // Each set bit adds the text of its entry, joined by " | ": 5 is 1 + 4, hence Alpha and Gamma.
    // Reading that text back adds up to 5 again.
    EXPECT_EQ(qxvd::BitEnumerationText(table, 5), "Alpha | Gamma");
    EXPECT_EQ(qxvd::BitEnumerationText(table, 7), "Alpha | Beta | Gamma");
    EXPECT_EQ(qxvd::BitEnumerationFromText(table, "Alpha | Gamma"), 5u);
    EXPECT_EQ(qxvd::BitEnumerationFromText(table, ""), 0u);
}

// Names match whatever their letter case. Zero is the answer for an unknown or empty name, so it
// cannot serve as the number of a class.
TEST(ControlClasses, ByNameWithoutCase) {
    struct Case {
        const wchar_t* name;
        int number;
    };
    const Case cases[] = {{L"Static", 1},  {L"EDIT", 2},          {L"combobox", 4},
                          {L"Button", 6},  {L"SysListView32", 8}, {L"msctls_progress32", 18},
                          {L"msctls_trackbar32", 20}, {L"AtlAxWin", 0}, {L"", 0}};
    for (const Case& c : cases) EXPECT_EQ(qxvd::ControlClassFromName(c.name), c.number) << c.name;
}

TEST(StateColours, RowsAndResolvedColours) {
    struct Case {
        LONG state;
        LONG flags;
        LONG mode;
        COLORREF text;
        COLORREF background;
        COLORREF marker;
        const wchar_t* markerText;
    };
    // The expected colours are read from the system when the test runs, so the rows hold under
    // whatever colour scheme is active.
    const COLORREF windowText = GetSysColor(COLOR_WINDOWTEXT);
    const COLORREF window = GetSysColor(COLOR_WINDOW);
    const COLORREF face = GetSysColor(COLOR_BTNFACE);
    // State bit 0x4 gives a red "!" and wins over 0x2, a blue "*", as row 0x7 shows. Without bit
    // 0x1 the background is the button face and only the marker is coloured; with it the
    // background is the window colour and the text takes the marker's colour too. Flag 0x1 brings
    // the face background back. The "?" for bit 0x400 gives way to the "*" of bit 0x2, as in row
    // 0x403.
    const Case cases[] = {
        {0x0, 0, 2, windowText, face, GetSysColor(COLOR_GRAYTEXT), L""},
        {0x4, 0, 2, windowText, face, qxvd::kRed, L"!"},
        {0x2, 0, 2, windowText, face, qxvd::kBlue, L"*"},
        {0x1, 0, 2, windowText, window, windowText, L""},
        {0x5, 0, 2, qxvd::kRed, window, qxvd::kRed, L"!"},
        {0x3, 0, 2, qxvd::kBlue, window, qxvd::kBlue, L"*"},
        {0x7, 0, 2, qxvd::kRed, window, qxvd::kRed, L"!"},
        {0x1, 0x1, 2, windowText, face, windowText, L""},
        {0x1, 0x2, 2, GetSysColor(COLOR_BTNTEXT), window, GetSysColor(COLOR_BTNTEXT), L""},
        {0x1, 0x8, 2, GetSysColor(COLOR_HIGHLIGHT), window, GetSysColor(COLOR_HIGHLIGHT), L""},
        // A device value not read yet, online or in the mixed mode for device entries.
        {0x401, 0, 4, windowText, window, qxvd::kUnknownColour, L"?"},
        {0x401, 0x200, 1, windowText, window, qxvd::kUnknownColour, L"?"},
        {0x401, 0x100, 1, windowText, window, windowText, L""},
        {0x401, 0, 2, windowText, window, windowText, L""},
        {0x403, 0, 4, qxvd::kBlue, window, qxvd::kBlue, L"*"},
    };
    for (const Case& c : cases) {
        qxvd::EntryColours got = qxvd::ColoursFor(c.state, c.flags, c.mode, true);
        EXPECT_EQ(got.text, c.text) << c.state << " " << c.flags;
        EXPECT_EQ(got.background, c.background) << c.state << " " << c.flags;
        EXPECT_EQ(got.marker, c.marker) << c.state << " " << c.flags;
        EXPECT_EQ(got.markerText, c.markerText) << c.state << " " << c.flags;
        // With the last argument false the marker text is empty in every row, including those that
        // otherwise show "!", "*" or "?".
        EXPECT_EQ(qxvd::ColoursFor(c.state, c.flags, c.mode, false).markerText, L"");
    }
}

}  // namespace

namespace {

TEST(ScanInteger, ReadsOneNumberThroughTheFormat) {
    struct Case {
        const char* text;
        const char* format;
        HRESULT hr;
        long value;
    };
    // Literal text in the format must match the input. E_FAIL means that the text holds no number,
    // E_INVALIDARG that the format is not a single integer conversion; %c is refused here although
    // FormatFits takes it for VT_UI1. The "%hhd" row shows that the full long is set: storing only
    // the byte 0xFD into a zeroed long would give 253.
    const Case cases[] = {
        {"Addr 12", "Addr %d", S_OK, 12},   {"ff", "%5x", S_OK, 255},        {"-3", "%hhd", S_OK, -3},
        {"x", "%d", E_FAIL, 0},             {"A", "%c", E_INVALIDARG, 0},    {"1", "%d %d", E_INVALIDARG, 0},
        {"1", "%s", E_INVALIDARG, 0},       {"1", nullptr, E_INVALIDARG, 0},
    };
    for (const Case& c : cases) {
        long value = 0;
        EXPECT_EQ(qxvd::ScanInteger(c.text, c.format, &value), c.hr) << c.text;
        // The value in a failing row is only a filler, so it is compared on success alone.
        if (c.hr == S_OK) {
            EXPECT_EQ(value, c.value) << c.text;
        }
    }
}

}  // namespace


namespace {

TEST(PageInformation, AnsweredFromTheMapWithoutAWindow) {
    std::vector<CActXParInfo> map;
    map.emplace_back(1002, "Address", 0, 1101, "%d", 0x1, 0, nullptr, nullptr, 0, -1, 0, 0);
    // The second to last argument is the refresh period. This is the one entry before the end of
    // the map where it is not zero, so it alone belongs in the update list.
    map.emplace_back(990, "Tag", 0, 1102, "%s", 0x1, 0, nullptr, nullptr, 0, -1, 500, 0);
    map.emplace_back(1004, "Timeout", 0, 0, "%g", 0x1, 0, nullptr, nullptr, 0, -1, 0, 0);
    // A default-constructed entry ends the map. The entry after it has an id and a period of 9, so
    // it would show up in both lists if the walk went on too far.
    map.emplace_back();
    map.emplace_back(77, "after the end", 0, 0, "", 0x1, 0, nullptr, nullptr, 0, -1, 9, 0);

    com::Variant ids;
    // Request 16 returns the ids in map order, unsorted: 990 stays between 1002 and 1004.
    ASSERT_EQ(qxpage::PageInformation(map, nullptr, com::Variant(16), &ids), S_OK);
    ASSERT_EQ(ids.vt, VT_ARRAY | VT_UI4);
    std::vector<ULONG> got;
    for (LONG i = 0; i < 3; ++i) {
        ULONG v = 0;
        SafeArrayGetElement(ids.parray, &i, &v);
        got.push_back(v);
    }
    EXPECT_EQ(got, (std::vector<ULONG>{1002, 990, 1004}));
    LONG upper = 0;
    // The loop above reads a fixed three elements, so the upper bound of 2 is what proves that
    // there is no fourth.
    SafeArrayGetUBound(ids.parray, 1, &upper);
    EXPECT_EQ(upper, 2);

    com::Variant updates;
    // The request number may also arrive as text, and "32" is converted before it is used.
    ASSERT_EQ(qxpage::PageInformation(map, nullptr, com::Variant(L"32"), &updates), S_OK);
    SParamUpdateInfoList list;
    ASSERT_EQ(UnpackParamUpdateInfoList(list, updates), S_OK);
    ASSERT_EQ(list.size(), 1u);
    EXPECT_EQ(list[0].paramId, 990u);
    EXPECT_EQ(list[0].refreshPeriod, 500u);

    com::Variant call;
    com::Bstr document(L"<FDT/>");
    ASSERT_EQ(qxpage::PageInformation(map, document.get(), com::Variant(1), &call), S_OK);
    EXPECT_STREQ(call.bstrVal, L"<FDT/>");
    // Without a document the answer is still a string variant of length zero, not an empty
    // variant, so callers can treat it as text in both cases.
    ASSERT_EQ(qxpage::PageInformation(map, nullptr, com::Variant(1), &call), S_OK);
    EXPECT_EQ(call.vt, VT_BSTR);
    EXPECT_EQ(SysStringLen(call.bstrVal), 0u);

    com::Variant other;
    // A number that is not served gives S_FALSE, while a request that cannot be converted to an
    // unsigned number returns the conversion error: "x" is a type mismatch and -1 an overflow.
    EXPECT_EQ(qxpage::PageInformation(map, nullptr, com::Variant(2), &other), S_FALSE);
    EXPECT_EQ(qxpage::PageInformation(map, nullptr, com::Variant(L"x"), &other), DISP_E_TYPEMISMATCH);
    EXPECT_EQ(qxpage::PageInformation(map, nullptr, com::Variant(-1), &other), DISP_E_OVERFLOW);
    // A map that ends at once answers empty lists.
    std::vector<CActXParInfo> none(1);
    ASSERT_EQ(qxpage::PageInformation(none, nullptr, com::Variant(32), &updates), S_OK);
    // The list still holds entry 990 from the earlier answer. Clearing it makes the final check
    // depend only on what this unpacking adds.
    list.clear();
    EXPECT_EQ(UnpackParamUpdateInfoList(list, updates), S_OK);
    EXPECT_TRUE(list.empty());
}

}  // namespace
