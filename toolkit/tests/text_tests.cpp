/*
 * Exercises the enumeration, formatting, name-table and VARIANT helpers through Google Test.
 * Enumerations travel as a VARIANT holding a BSTR array whose entries read "value;text"; List
 * builds such arrays, and the enumeration tests pass them to the count, entry and find functions.
 * The tests share no state and build their own input, so their order does not matter. Many outputs
 * are preloaded with a marker such as 1234, 99 or -7, which shows whether a call wrote to them or
 * left them alone.
 */
#include <gtest/gtest.h>

#include <string>

#include "../../platform/com/Bstr.h"
#include "../../platform/com/Variant.h"
#include "Enumeration.h"
#include "TextUtil.h"

namespace {

// The type tag VT_ARRAY | VT_BSTR goes with the array pointer: readers and VariantClear go by vt,
// so a wrong tag would hide the array from both.
com::Variant List(std::initializer_list<const wchar_t*> entries) {
    com::Variant v;
    v.parray = SafeArrayCreateVector(VT_BSTR, 0, static_cast<ULONG>(entries.size()));
    v.vt = VT_ARRAY | VT_BSTR;
    LONG i = 0;
    for (const wchar_t* e : entries) {
        com::Bstr text(e);
        // SafeArrayPutElement stores a copy of the string, so the array does not depend on the
        // local Bstr, which ends with this pass.
        SafeArrayPutElement(v.parray, &i, text.get());
        ++i;
    }
    return v;
}

TEST(Enumeration, EntriesParse) {
    struct Case {
        const wchar_t* entry;
        LONG value;
        const wchar_t* text;
    };
    // The value is decimal, or hexadecimal after 0x or X: 1F is 1*16+15 = 31. A minus counts
    // before or after the digits. The text starts after the first semicolon, so later semicolons
    // belong to it, and an entry without one gives 0 and an empty text. Large numbers wrap to 32
    // bits: 4294967295 is 2^32-1 and reads as -1.
    const Case cases[] = {
        {L"12;Twelve", 12, L"Twelve"},
        {L"0x1F;Hex", 31, L"Hex"},
        {L"X1f;hex", 31, L"hex"},
        {L"-5;Minus", -5, L"Minus"},
        {L"5-;Minus after", -5, L"Minus after"},
        {L"no number", 0, L""},
        {L"7;a;b", 7, L"a;b"},
        {L";empty number", 0, L"empty number"},
        {L"4294967295;wraps", -1, L"wraps"},
        {L"99999999999999999999;wraps too", 1661992959, L"wraps too"},  // the value modulo 2^32
    };
    for (const Case& c : cases) {
        com::Variant list = List({c.entry});
        // No row expects 1234, so a call that returns S_OK without writing the value fails the
        // comparison.
        LONG value = 1234;
        com::Bstr text;
        ASSERT_EQ(GetEnumerationEntry(list, 0, &value, text.Out()), S_OK) << c.entry;
        EXPECT_EQ(value, c.value) << c.entry;
        EXPECT_EQ(text.View(), c.text) << c.entry;
    }
}

TEST(Enumeration, CountAndErrors) {
    ULONG count = 9;
    EXPECT_EQ(GetEnumerationCount(com::Variant(5), &count), E_INVALIDARG);
    // The count started at 9, so a failing call must still reset it to 0.
    EXPECT_EQ(count, 0u);
    com::Variant nullList;
    // The tag is right but the array pointer is null; that gives E_UNEXPECTED, unlike the wrong
    // type above, which gives E_INVALIDARG.
    nullList.vt = VT_ARRAY | VT_BSTR;
    nullList.parray = nullptr;
    EXPECT_EQ(GetEnumerationCount(nullList, &count), E_UNEXPECTED);
    com::Variant list = List({L"1;One", L"2;Two", L"2;Deux"});
    ASSERT_EQ(GetEnumerationCount(list, &count), S_OK);
    EXPECT_EQ(count, 3u);
    LONG value;
    BSTR text = nullptr;
    // Indexes start at 0, so 3 is one past the last of the three entries.
    EXPECT_EQ(GetEnumerationEntry(list, 3, &value, &text), E_UNEXPECTED);
}

TEST(Enumeration, FindByTextAndValue) {
    com::Variant list = List({L"1;One", L"2;Two", L"2;Deux"});
    ULONG index = 99;
    LONG value = 0;
    com::Bstr two(L"Two"), lower(L"two");
    ASSERT_TRUE(FindEnumerationEntryByText(list, two, &index, &value));
    EXPECT_EQ(index, 1u);
    EXPECT_EQ(value, 2);
    EXPECT_FALSE(FindEnumerationEntryByText(list, lower, &index, &value));  // case-sensitive

    com::Bstr text;
    ASSERT_TRUE(FindEnumerationEntryByValue(list, 2, &index, text.Out()));
    // Two entries carry the value 2; the search returns the first, at index 1, not "2;Deux" at
    // index 2.
    EXPECT_EQ(index, 1u);
    EXPECT_EQ(text.View(), L"Two");
    EXPECT_FALSE(FindEnumerationEntryByValue(list, 3, &index, text.Out()));
}

TEST(Enumeration, MakeListFromNarrowTexts) {
    const char* texts[] = {"1;Off", "2;On", "", "3;Never"};
    com::Variant list;
    VARIANT made = MakeEnumerationList(texts);
    list.Attach(&made);
    ULONG count = 0;
    ASSERT_EQ(GetEnumerationCount(list, &count), S_OK);
    // An empty text ends the list, so "3;Never" behind it is not taken. A list that starts with
    // the empty text yields VT_EMPTY instead of an array without entries.
    EXPECT_EQ(count, 2u);
    const char* none[] = {""};
    EXPECT_EQ(MakeEnumerationList(none).vt, VT_EMPTY);
    EXPECT_EQ(MakeEnumerationList(nullptr).vt, VT_EMPTY);
}

TEST(Enumeration, EntryFormattedWide) {
    com::Bstr text(L"\u00c4nderung \u65e5\u672c");  // not representable in every ANSI code page
    com::Bstr entry;
    ASSERT_EQ(FormatEnumerationEntry(-3, text, entry.Out()), S_OK);
    EXPECT_EQ(entry.View(), L"-3;\u00c4nderung \u65e5\u672c");
}

TEST(FormatBSTR, FormatsWideAndGrows) {
    com::Bstr out;
    ASSERT_EQ(FormatBSTR(out.Out(), L"%s=%d", L"wide", 5), S_OK);
    EXPECT_EQ(out.View(), L"wide=5");

    ASSERT_EQ(FormatBSTR(out.Out(), L"%2000d", 1), S_OK);  // fits on the third try (518, 1030, 2054)
    EXPECT_EQ(out.Length(), 2000u);
    // The number is padded on the left to 2000 characters, which puts the digit in the last place,
    // index 1999.
    EXPECT_EQ(out.get()[1999], L'1');

    ASSERT_EQ(FormatBSTR(out.Out(), L"%524286d", 1), S_OK);  // just below the cap
    EXPECT_EQ(out.Length(), 524286u);

    // The address 0x1 is no real string. It is only compared, to show that a failed format leaves
    // the output pointer as it was.
    BSTR untouched = reinterpret_cast<BSTR>(0x1);
    EXPECT_EQ(FormatBSTR(&untouched, L"%1000000d", 1), E_FAIL);
    EXPECT_EQ(untouched, reinterpret_cast<BSTR>(0x1));
    EXPECT_EQ(FormatBSTR(nullptr, L"x"), E_POINTER);
}

TEST(NameTables, OperationPhaseAndApplicationId) {
    struct Case {
        HRESULT (*parse)(const wchar_t*, LONG*);
        const wchar_t* text;
        HRESULT hr;
        LONG value;
    };
    // Matching is case-sensitive, and a miss or a null text leaves the output at -7. Since
    // notSupported yields 0, a caller must go by the HRESULT and not treat 0 as a failure.
    const Case cases[] = {
        {OperationPhaseFromString, L"runtime", S_OK, 4},
        {OperationPhaseFromString, L"Runtime", E_FAIL, -7},
        {OperationPhaseFromString, L"notSupported", S_OK, 0},
        {OperationPhaseFromString, L"service", S_OK, 8},
        {OperationPhaseFromString, nullptr, E_FAIL, -7},
        {ApplicationIdFromString, L"fdtAdjustSetValue", S_OK, 1},
        {ApplicationIdFromString, L"fdtOnlineParameterize", S_OK, 12},
        {ApplicationIdFromString, L"fdtOffline", E_FAIL, -7},
    };
    for (const Case& c : cases) {
        LONG value = -7;
        EXPECT_EQ(c.parse(c.text, &value), c.hr) << (c.text ? "" : "null");
        EXPECT_EQ(value, c.value);
    }
    EXPECT_EQ(OperationPhaseFromString(L"runtime", nullptr), E_POINTER);
}

TEST(RemoveCharacters, Cases) {
    com::Bstr text(L"12 34.56,78:9A;BC");
    EXPECT_EQ(RemoveCharacters(nullptr, L" "), E_POINTER);
    // The function works on a BSTR*, so the string is detached from its wrapper and the test frees
    // it itself at the end.
    BSTR raw = text.Detach();
    ASSERT_EQ(RemoveCharacters(&raw, L" .,:;"), S_OK);
    EXPECT_STREQ(raw, L"123456789ABC");
    ASSERT_EQ(RemoveCharacters(&raw, L"0123456789ABC"), S_OK);
    // Removing every character leaves an empty string that is still allocated, not a null pointer.
    ASSERT_NE(raw, nullptr);
    EXPECT_EQ(SysStringLen(raw), 0u);
    BSTR before = raw;
    ASSERT_EQ(RemoveCharacters(&raw, nullptr), S_OK);
    EXPECT_EQ(raw, before);
    SysFreeString(raw);
    BSTR none = nullptr;
    EXPECT_EQ(RemoveCharacters(&none, L"x"), S_OK);
    EXPECT_EQ(none, nullptr);
}

TEST(VariantQuad, InitAndClear) {
    VARIANT quad[4];
    // The array starts uninitialised; clearing it before this call would read random type tags.
    InitVariantQuad(quad);
    quad[2].vt = VT_BSTR;
    quad[2].bstrVal = SysAllocString(L"x");
    ClearVariantQuad(quad);
    for (const VARIANT& v : quad) EXPECT_EQ(v.vt, VT_EMPTY);
}

}  // namespace
