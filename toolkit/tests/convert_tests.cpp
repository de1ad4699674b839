/*
 * Checks the conversion layer between VARIANTs, typed array elements and hexadecimal text. Most
 * tests build a source VARIANT, convert it, and then look at three things: the HRESULT, the result
 * type, and the value or array shape. Failing conversions are checked for their side effects too,
 * since a refused call has to leave the destination as it was. Arrays are read back through the
 * SAFEARRAY calls, which hand out copies that the tests must free or hold in an owning variant.
 */
#include <gtest/gtest.h>

#include <string>

#include "../../platform/com/Bstr.h"
#include "../../platform/com/Variant.h"
#include "VariantConvert.h"

namespace {

// Builds a one-dimensional byte array with lower bound 0. The returned variant owns the array,
// because its type is set to VT_ARRAY | VT_UI1 once the pointer is in place. An empty list gives
// an array of no elements.
com::Variant Bytes(std::initializer_list<BYTE> bytes) {
    com::Variant v;
    v.parray = SafeArrayCreateVector(VT_UI1, 0, static_cast<ULONG>(bytes.size()));
    v.vt = VT_ARRAY | VT_UI1;
    LONG i = 0;
    for (BYTE b : bytes) {
        SafeArrayPutElement(v.parray, &i, &b);
        ++i;
    }
    return v;
}

// Counts the elements of one dimension; dimensions are numbered from 1. The starting bounds 0 and
// -1 give 0 when the bound calls fail, for example on a null array. An empty vector has the same
// bounds and also gives 0.
LONG Count(SAFEARRAY* a, UINT dim = 1) {
    LONG lo = 0, hi = -1;
    SafeArrayGetLBound(a, dim, &lo);
    SafeArrayGetUBound(a, dim, &hi);
    return hi - lo + 1;
}

TEST(ChangeVariantType, ScalarCases) {
    struct Case {
        const char* what;
        com::Variant src;
        VARTYPE vt;
        HRESULT hr;
        VARTYPE resultType;
        LONGLONG resultValue;
    };
    const Case cases[] = {
        {"empty text to UI1", com::Variant(L""), VT_UI1, S_OK, VT_UI1, 0},
        {"null text to BOOL", com::Variant(static_cast<const wchar_t*>(nullptr)), VT_BOOL, S_OK, VT_BOOL, 0},
        {"empty text to UI4", com::Variant(L""), VT_UI4, S_OK, VT_UI4, 0},
        {"text to I4", com::Variant(L"42"), VT_I4, S_OK, VT_I4, 42},
        {"I4 -1 to UI4", com::Variant(-1), VT_UI4, DISP_E_OVERFLOW, VT_EMPTY, 0},
        {"UI4 max to I4", com::Variant(0xFFFFFFFFu), VT_I4, DISP_E_OVERFLOW, VT_EMPTY, 0},
        {"I4 300 to UI1", com::Variant(300), VT_UI1, DISP_E_OVERFLOW, VT_EMPTY, 0},
        {"not a number", com::Variant(L"abc"), VT_I4, DISP_E_TYPEMISMATCH, VT_EMPTY, 0},
        {"same type", com::Variant(7), VT_I4, S_OK, VT_I4, 7},
    };
    for (const Case& c : cases) {
        com::Variant src = c.src;
        com::Variant dest;
        EXPECT_EQ(ChangeVariantType(&dest, &src, c.vt, 0, 0), c.hr) << c.what;
        EXPECT_EQ(dest.vt, c.resultType) << c.what;
        // lVal and ulVal share the same 32 bits, so one comparison serves both types; the only
        // VT_UI4 result in the table is 0.
        if (c.resultType == VT_I4 || c.resultType == VT_UI4) {
            EXPECT_EQ(dest.lVal, c.resultValue) << c.what;
        }
        if (c.resultType == VT_UI1) {
            EXPECT_EQ(dest.bVal, c.resultValue) << c.what;
        }
    }
    EXPECT_EQ(ChangeVariantType(nullptr, nullptr, VT_I4, 0, 0), E_INVALIDARG);
}

TEST(ChangeVariantType, NumberTextToDateGoesThroughReal) {
    // A DATE is a count of days as a double, so 45000.5 is noon on day 45000. The text is a plain
    // number and not a calendar date, so it has to be read as a real first. A word that is neither
    // fails with a type mismatch.
    com::Variant text(L"45000.5"), date;
    ASSERT_EQ(ChangeVariantType(&date, &text, VT_DATE, 0, 0), S_OK);
    ASSERT_EQ(date.vt, VT_DATE);
    EXPECT_EQ(date.date, 45000.5);
    com::Variant word(L"never"), none;
    EXPECT_EQ(ChangeVariantType(&none, &word, VT_DATE, 0, 0), DISP_E_TYPEMISMATCH);
}

TEST(ChangeVariantType, InPlaceConversion) {
    // Source and destination are the same variant, so the text must be read before the result
    // replaces and frees it.
    com::Variant v(L"12");
    ASSERT_EQ(ChangeVariantType(&v, &v, VT_UI2, 0, 0), S_OK);
    EXPECT_EQ(v.vt, VT_UI2);
    EXPECT_EQ(v.uiVal, 12);
}

TEST(ChangeVariantType, TextsAndVariantArrays) {
    // Empty text becomes an array of no elements, while other text becomes an array of one VT_BSTR
    // element.
    com::Variant empty(L""), dest;
    ASSERT_EQ(ChangeVariantType(&dest, &empty, VT_ARRAY | VT_VARIANT, 0, 0), S_OK);
    ASSERT_EQ(dest.vt, VT_ARRAY | VT_VARIANT);
    EXPECT_EQ(Count(dest.parray), 0);

    com::Variant text(L"hello"), one;
    ASSERT_EQ(ChangeVariantType(&one, &text, VT_ARRAY | VT_VARIANT, 0, 0), S_OK);
    ASSERT_EQ(Count(one.parray), 1);
    LONG i = 0;
    com::Variant element;
    // SafeArrayGetElement copies the VARIANT along with its string, and element frees that copy.
    SafeArrayGetElement(one.parray, &i, &element);
    ASSERT_EQ(element.vt, VT_BSTR);
    EXPECT_STREQ(element.bstrVal, L"hello");

    // Narrow scalars cannot go into a VARIANT element.
    com::Variant i2(static_cast<short>(4)), refused;
    EXPECT_EQ(ChangeVariantType(&refused, &i2, VT_ARRAY | VT_VARIANT, 0, 0), E_INVALIDARG);
    EXPECT_EQ(refused.vt, VT_EMPTY);
}

TEST(ChangeVariantType, ScalarToArrayAndArrayToScalar) {
    com::Variant seven(7), arr;
    ASSERT_EQ(ChangeVariantType(&arr, &seven, VT_ARRAY | VT_I2, 0, 0), S_OK);
    ASSERT_EQ(arr.vt, VT_ARRAY | VT_I2);
    ASSERT_EQ(Count(arr.parray), 1);
    // The receiving variable must have the size of the element type, as the array call writes two
    // bytes for VT_I2.
    SHORT s = 0;
    LONG i = 0;
    SafeArrayGetElement(arr.parray, &i, &s);
    EXPECT_EQ(s, 7);

    // Converting an array to a scalar takes the first element, so 2.5 is used and 9.0 is ignored.
    com::Variant reals;
    reals.parray = SafeArrayCreateVector(VT_R8, 0, 2);
    reals.vt = VT_ARRAY | VT_R8;
    double values[] = {2.5, 9.0};
    for (LONG k = 0; k < 2; ++k) SafeArrayPutElement(reals.parray, &k, &values[k]);
    com::Variant first;
    ASSERT_EQ(ChangeVariantType(&first, &reals, VT_I4, 0, 0), S_OK);
    ASSERT_EQ(first.vt, VT_I4);
    LONG rounded = 0;
    // The expected value comes from the system's own conversion, so the test demands the same
    // rounding of 2.5 without fixing which way it goes.
    VarI4FromR8(2.5, &rounded);
    EXPECT_EQ(first.lVal, rounded);

    com::Variant none, emptyArray;
    ASSERT_EQ(ChangeVariantType(&emptyArray, &none, VT_ARRAY | VT_UI4, 0, 0), S_OK);
    EXPECT_EQ(emptyArray.vt, VT_ARRAY | VT_UI4);
    EXPECT_EQ(Count(emptyArray.parray), 0);

    com::Variant nullArray, out;
    // The type promises an array but the pointer is null. That is reported as E_POINTER and not
    // treated as an empty array.
    nullArray.vt = VT_ARRAY | VT_I4;
    nullArray.parray = nullptr;
    EXPECT_EQ(ChangeVariantType(&out, &nullArray, VT_I4, 0, 0), E_POINTER);
}

TEST(ChangeVariantType, ArrayWithUnequalBoundsKeepsThem) {
    SAFEARRAYBOUND bounds[2] = {{3, 5}, {2, -1}};  // dimension 1: 5..7, dimension 2: -1..0
    com::Variant src;
    src.parray = SafeArrayCreate(VT_I2, 2, bounds);
    src.vt = VT_ARRAY | VT_I2;
    SHORT n = 0;
    // Numbers the elements 1 to 6 with dimension 1 running fastest: index {5,-1} gets 1, {7,-1}
    // gets 3 and {5,0} gets 4. Reading back in the same order shows a swapped dimension or a
    // shifted lower bound as a wrong number.
    for (LONG a = -1; a <= 0; ++a)
        for (LONG b = 5; b <= 7; ++b) {
            LONG idx[2] = {b, a};
            ++n;
            SafeArrayPutElement(src.parray, idx, &n);
        }
    com::Variant dest;
    ASSERT_EQ(ChangeVariantType(&dest, &src, VT_ARRAY | VT_BSTR, 0, 0), S_OK);
    ASSERT_EQ(dest.vt, VT_ARRAY | VT_BSTR);
    ASSERT_EQ(SafeArrayGetDim(dest.parray), 2u);
    LONG lo = 0;
    SafeArrayGetLBound(dest.parray, 1, &lo);
    EXPECT_EQ(lo, 5);
    SafeArrayGetLBound(dest.parray, 2, &lo);
    EXPECT_EQ(lo, -1);
    EXPECT_EQ(Count(dest.parray, 1), 3);
    EXPECT_EQ(Count(dest.parray, 2), 2);
    n = 0;
    for (LONG a = -1; a <= 0; ++a)
        for (LONG b = 5; b <= 7; ++b) {
            LONG idx[2] = {b, a};
            BSTR text = nullptr;
            ASSERT_EQ(SafeArrayGetElement(dest.parray, idx, &text), S_OK);
            EXPECT_EQ(std::wstring(text), std::to_wstring(++n));
            // SafeArrayGetElement allocated this string for the caller, so each round frees its
            // own.
            SysFreeString(text);
        }

    // A failing element leaves no array behind.
    SAFEARRAY* out = reinterpret_cast<SAFEARRAY*>(1);
    com::Variant texts;
    texts.parray = SafeArrayCreateVector(VT_BSTR, 0, 2);
    texts.vt = VT_ARRAY | VT_BSTR;
    // Index 1 gets "zz" and index 0 gets "1", so one element converts and the other fails. For
    // VT_BSTR the string pointer itself is passed, and the array stores a copy, so bad and good
    // still free their own strings.
    LONG k = 1;
    com::Bstr bad(L"zz"), good(L"1");
    SafeArrayPutElement(texts.parray, &k, bad.get());
    k = 0;
    SafeArrayPutElement(texts.parray, &k, good.get());
    EXPECT_EQ(ConvertArray(texts.parray, &out, VT_BSTR, VT_I4), DISP_E_TYPEMISMATCH);
    EXPECT_EQ(out, nullptr);
}

TEST(ChangeVariantType, ByteArrayText) {
    // Each byte becomes two uppercase digits without a separator, so 0x01, 0xAB reads "01AB" and
    // converts back to an equal array.
    com::Variant bytes = Bytes({0x01, 0xAB}), text;
    ASSERT_EQ(ChangeVariantType(&text, &bytes, VT_BSTR, 0, 0), S_OK);
    ASSERT_EQ(text.vt, VT_BSTR);
    EXPECT_STREQ(text.bstrVal, L"01AB");
    com::Variant back;
    ASSERT_EQ(ChangeVariantType(&back, &text, VT_ARRAY | VT_UI1, 0, 0), S_OK);
    EXPECT_TRUE(VariantEquals(back, bytes));
    // "01A" has half a byte too many and "0G" holds a character that is no hexadecimal digit. The
    // destination must still hold its VT_I4 afterwards.
    for (const wchar_t* bad : {L"01A", L"0G"}) {
        com::Variant b(bad), d(5);
        EXPECT_EQ(ChangeVariantType(&d, &b, VT_ARRAY | VT_UI1, 0, 0), E_INVALIDARG) << bad;
        EXPECT_EQ(d.vt, VT_I4);
    }
}

// These calls work on bare elements: the types travel as separate arguments, and the pointers must
// lead to storage of exactly those types.
TEST(ConvertElement, PairsAndRefusals) {
    LONG minusOne = -1;
    ULONG u = 0;
    EXPECT_EQ(ConvertElement(&minusOne, &u, VT_I4, VT_UI4, 0, 0), DISP_E_OVERFLOW);
    INT asInt = -7;
    LONG asLong = 0;
    EXPECT_EQ(ConvertElement(&asInt, &asLong, VT_INT, VT_I4, 0, 0), S_OK);
    EXPECT_EQ(asLong, -7);

    VARIANT_BOOL yes = VARIANT_TRUE;
    BSTR text = nullptr;
    ASSERT_EQ(ConvertElement(&yes, &text, VT_BOOL, VT_BSTR, 0, 0), S_OK);
    // VARIANT_TRUE is stored as -1, and the text shows that number and not a word.
    EXPECT_STREQ(text, L"-1");
    SysFreeString(text);

    DOUBLE d = 2.5;
    // A VT_R8 value owns no memory, so this VARIANT needs no clearing after the call.
    VARIANT wrapped;
    ASSERT_EQ(ConvertElement(&d, &wrapped, VT_R8, VT_VARIANT, 0, 0), S_OK);
    EXPECT_EQ(wrapped.vt, VT_R8);
    EXPECT_EQ(wrapped.dblVal, 2.5);

    SHORT s = 3;
    VARIANT target;
    // Both refusals concern a VARIANT target but differ in code: VT_I2 gives E_INVALIDARG, VT_I8
    // gives DISP_E_TYPEMISMATCH.
    EXPECT_EQ(ConvertElement(&s, &target, VT_I2, VT_VARIANT, 0, 0), E_INVALIDARG);
    LONGLONG big = 1;
    EXPECT_EQ(ConvertElement(&big, &target, VT_I8, VT_VARIANT, 0, 0), DISP_E_TYPEMISMATCH);
    EXPECT_EQ(ConvertElement(&big, &u, VT_I8, VT_UI4, 0, 0), DISP_E_TYPEMISMATCH);
    EXPECT_EQ(ConvertElement(nullptr, &u, VT_I4, VT_UI4, 0, 0), E_INVALIDARG);
}

TEST(HexText, Cases) {
    com::Variant notBytes(5);
    BSTR out = nullptr;
    // The last argument decides what a value that is no byte array means: false makes it an error,
    // true turns it into an empty text that the caller still has to free.
    EXPECT_EQ(ByteArrayToHexString(&notBytes, &out, false), E_INVALIDARG);
    ASSERT_EQ(ByteArrayToHexString(&notBytes, &out, true), S_OK);
    EXPECT_EQ(SysStringLen(out), 0u);
    SysFreeString(out);

    com::Variant bytes = Bytes({0x00, 0x7F, 0xFF});
    ASSERT_EQ(ByteArrayToHexString(&bytes, &out, false), S_OK);
    EXPECT_STREQ(out, L"007FFF");
    SysFreeString(out);

    com::Variant target(1);
    // With a null text the flag chooses between an empty variant (false) and a byte array (true);
    // the earlier content is replaced either way.
    ASSERT_EQ(HexStringToByteArray(&target, nullptr, false), S_OK);
    EXPECT_EQ(target.vt, VT_EMPTY);
    ASSERT_EQ(HexStringToByteArray(&target, nullptr, true), S_OK);
    EXPECT_EQ(target.vt, VT_ARRAY | VT_UI1);
    // Lowercase digits are accepted on input although the output is uppercase.
    com::Bstr lower(L"ab0f");
    ASSERT_EQ(HexStringToByteArray(&target, lower, false), S_OK);
    EXPECT_TRUE(VariantEquals(target, Bytes({0xAB, 0x0F})));
}

TEST(VariantEquals, Cases) {
    struct Case {
        const char* what;
        com::Variant a, b;
        bool equal;
    };
    com::Variant nullV;
    nullV.vt = VT_NULL;
    com::Variant date1, date2;
    date1.vt = date2.vt = VT_DATE;
    date1.date = date2.date = 45000.5;
    // The comparison is not symmetric: I4 against UI4 is unequal even for the same 5, while UI4 on
    // the left against I4 compares the bits and is equal. Callers therefore cannot swap the two
    // arguments. An empty variant equals another empty one but not a zero.
    const Case cases[] = {
        {"texts differing in case", com::Variant(L"Abc"), com::Variant(L"abc"), false},
        {"same texts", com::Variant(L"abc"), com::Variant(L"abc"), true},
        {"I4 and UI4", com::Variant(5), com::Variant(5u), false},
        {"UI4 and I4 bits", com::Variant(5u), com::Variant(5), true},
        {"empty and empty", com::Variant(), com::Variant(), true},
        {"empty and zero", com::Variant(), com::Variant(0), false},
        {"null and null", nullV, nullV, true},
        {"dates", date1, date2, true},
        {"bytes", Bytes({1, 2}), Bytes({1, 2}), true},
        {"bytes differing", Bytes({1, 2}), Bytes({1, 3}), false},
        {"bytes shorter", Bytes({1, 2}), Bytes({1}), false},
        {"R8", com::Variant(1.5), com::Variant(1.5), true},
    };
    for (const Case& c : cases) EXPECT_EQ(VariantEquals(c.a, c.b), c.equal) << c.what;
}

}  // namespace
