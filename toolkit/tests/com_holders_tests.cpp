/*
 * Exercises the COM holder classes against the real OLE Automation calls. The string and VARIANT
 * tests compare raw pointers to tell a deep copy (a different pointer) from a move or detach (the
 * same pointer). The guard test runs small bodies that return or throw and compares the HRESULT
 * that comes out. The pointer test watches a counter inside a stack object, and the last test runs
 * a table of integer conversions. The tests share no state, so they can run in any order.
 */
#include <gtest/gtest.h>

#include <new>
#include <stdexcept>

#include "../../platform/com/Bstr.h"
#include "../../platform/com/ComGuard.h"
#include "../../platform/com/ComPtr.h"
#include "../../platform/com/Variant.h"
#include "../../platform/com/VariantChange.h"

namespace {

TEST(Bstr, CopiesAreByteExact) {
    const wchar_t raw[] = L"a\0b";
    // The explicit length takes in the embedded null; a copy that stopped at the first null would
    // hold one character instead of three.
    com::Bstr text(raw, 3);
    com::Bstr copy = text;
    ASSERT_EQ(copy.Length(), 3u);
    EXPECT_EQ(copy.get()[1], L'\0');
    EXPECT_EQ(copy.get()[2], L'b');
    EXPECT_NE(copy.get(), text.get());

    // An odd byte length survives too.
    com::Bstr odd;
    // Three bytes are not a whole number of wchar_t, so a copy that counted characters would lose
    // the tail.
    odd.Attach(SysAllocStringByteLen("abc", 3));
    EXPECT_EQ(com::Bstr(odd).ByteLength(), 3u);
}

TEST(Bstr, NullAndEmptyCompareEqual) {
    EXPECT_TRUE(com::Bstr() == com::Bstr(L""));
    EXPECT_FALSE(com::Bstr(L"a") == com::Bstr(L"A"));
    EXPECT_EQ(com::Bstr::FromAnsi("Retry").View(), L"Retry");
    EXPECT_FALSE(com::Bstr::FromAnsi(nullptr));
}

TEST(Variant, CopyIsDeepAndMoveTakesOver) {
    com::Variant text(L"value");
    com::Variant copy = text;
    ASSERT_EQ(copy.vt, VT_BSTR);
    EXPECT_NE(copy.bstrVal, text.bstrVal);
    EXPECT_STREQ(copy.bstrVal, L"value");

    // Remembering the pointer lets the next checks prove that move and Detach hand on the same
    // allocation.
    BSTR held = copy.bstrVal;
    com::Variant moved(std::move(copy));
    EXPECT_EQ(moved.bstrVal, held);
    EXPECT_EQ(copy.vt, VT_EMPTY);

    VARIANT raw;
    VariantInit(&raw);
    ASSERT_EQ(moved.Detach(&raw), S_OK);
    EXPECT_EQ(raw.bstrVal, held);
    EXPECT_EQ(moved.vt, VT_EMPTY);
    // After Detach the plain VARIANT owns the string and has no destructor, so it is cleared by
    // hand.
    VariantClear(&raw);
}

TEST(Variant, FailedCopyLeavesErrorAndRaises) {
    VARIANT bad;
    VariantInit(&bad);
    bad.vt = 0x7FF;  // no such type
    try {
        com::Variant copy(bad);
        FAIL() << "no exception";
    } catch (const com::ComError& e) {
        EXPECT_TRUE(FAILED(e.hr()));
    }
    com::Variant target(5);
    EXPECT_THROW(target = bad, com::ComError);
    EXPECT_EQ(target.vt, VT_I4);  // assignment leaves the target as it was
}

TEST(ComGuard, AnswersTheExceptionsHresult) {
    struct Case {
        HRESULT expected;
        void (*body)();
    };
    const Case cases[] = {
        {E_ACCESSDENIED, [] { com::Throw(E_ACCESSDENIED); }},
        {E_FAIL, [] { throw com::ComError(S_FALSE); }},  // a success code is no failure report
        {E_OUTOFMEMORY, [] { throw std::bad_alloc(); }},
        {E_FAIL, [] { throw std::runtime_error("x"); }},
        {E_UNEXPECTED, [] { throw 42; }},
        {S_OK, [] {}},
    };
    // A body that returns nothing counts as S_OK when it ends normally.
    for (const Case& c : cases) EXPECT_EQ(com::ComGuard(c.body), c.expected);
    // A returned success code passes through unchanged, while the same S_FALSE thrown as an error
    // above becomes E_FAIL.
    EXPECT_EQ(com::ComGuard([] { return S_FALSE; }), S_FALSE);
}

// Lives on the stack, so Release only counts down and never deletes. The count starts at 1 for the
// test itself, which keeps refs readable after the holders are gone.
class Counted : public IUnknown {
public:
    ULONG refs = 1;
    STDMETHODIMP QueryInterface(REFIID iid, void** out) override {
        if (out == nullptr) return E_POINTER;
        if (iid != IID_IUnknown) {
            *out = nullptr;
            return E_NOINTERFACE;
        }
        *out = this;
        AddRef();
        return S_OK;
    }
    STDMETHODIMP_(ULONG) AddRef() override { return ++refs; }
    STDMETHODIMP_(ULONG) Release() override { return --refs; }
};

TEST(ComPtr, CountsReferences) {
    Counted object;
    {
        com::ComPtr<IUnknown> a(&object);
        EXPECT_EQ(object.refs, 2u);
        com::ComPtr<IUnknown> b = a;
        EXPECT_EQ(object.refs, 3u);
        // A move hands over b's reference, so the count stays at 3.
        com::ComPtr<IUnknown> c(std::move(b));
        EXPECT_EQ(object.refs, 3u);
        com::ComPtr<IUnknown> d;
        EXPECT_EQ(d.QueryFrom(&object), S_OK);
        EXPECT_EQ(object.refs, 4u);
        com::ComPtr<IDispatch> none;
        EXPECT_EQ(none.QueryFrom(&object), E_NOINTERFACE);
        EXPECT_FALSE(none);
    }
    // Holders a, c and d each gave back one reference (4 to 1); b and none held nothing.
    EXPECT_EQ(object.refs, 1u);
}

// The Windows results of integer conversions, whatever the host.
TEST(ChangeTypeEx, IntegerOverflowAsOnWindows) {
    struct Case {
        VARTYPE from;
        LONGLONG value;
        VARTYPE to;
        HRESULT expected;
    };
    const Case cases[] = {
        {VT_I4, -1, VT_UI4, DISP_E_OVERFLOW}, {VT_I4, -1, VT_UINT, DISP_E_OVERFLOW},
        {VT_I2, -1, VT_UI2, DISP_E_OVERFLOW}, {VT_I1, -1, VT_UI1, DISP_E_OVERFLOW},
        {VT_I8, -1, VT_UI8, DISP_E_OVERFLOW}, {VT_UI4, 0xFFFFFFFF, VT_I4, DISP_E_OVERFLOW},
        {VT_I4, 7, VT_UI4, S_OK},             {VT_UI4, 0x7FFFFFFF, VT_I4, S_OK},
        {VT_I4, -128, VT_I1, S_OK},           {VT_I4, -129, VT_I1, DISP_E_OVERFLOW},
    };
    for (const Case& c : cases) {
        com::Variant src;
        src.vt = VT_I8;
        src.llVal = c.value;
        // The value starts as VT_I8, wide enough for each row, and is narrowed in place to the
        // source type under test.
        ASSERT_EQ(VariantChangeType(&src, &src, 0, c.from), S_OK);
        if (c.from == VT_UI4) src.ulVal = static_cast<ULONG>(c.value);
        com::Variant dest;
        EXPECT_EQ(com::ChangeTypeEx(&dest, &src, 0, 0, c.to), c.expected) << c.from << "->" << c.to << " " << c.value;
        if (c.expected == S_OK) {
            EXPECT_EQ(dest.vt, c.to);
        }
    }
}

}  // namespace
