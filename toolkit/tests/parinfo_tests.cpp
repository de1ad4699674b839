/*
 * Checks the two record types that describe a parameter, ParInfo and CActXParInfo, and the
 * id-ordered map of CParamCollection. The ParInfo tests fill a ParArgs, pass it through Make and
 * read back what the constructor made of types, names and labels. The CActXParInfo tests build
 * records with Entry and look at who owns the name text. The copy tests destroy the source before
 * reading the copies, so a shared string would show up as a dangling pointer. Expected resource
 * names depend on string 7001 being linked in and 7999 being absent.
 */
#include <gtest/gtest.h>

#include <memory>

#include "CActXParInfo.h"
#include "CParamCollection.h"
#include "ParInfo.h"

namespace {

constexpr UINT kRetryCountString = 7001;  // "Retry Count" in test_strings.rc
constexpr UINT kMissingString = 7999;

// The BSTR members are borrowed: the com::Bstr in the calling test owns the text and must outlive
// the call to Make.
struct ParArgs {
    VARTYPE type = VT_EMPTY;
    com::Variant lower, upper, def, value;
    BSTR name = nullptr;
    ULONG nameResId = 0;
    BSTR label = nullptr;
};

ParInfo Make(const ParArgs& a) {
    com::Variant none;
    return ParInfo(0, 1002, com::Variant(0xFFFFFFFFu), a.name, a.nameResId, a.type, a.lower, a.upper, a.def, a.value, 1,
                   0x71, 1, 0, nullptr, 0, nullptr, 0, none, none, none, nullptr, nullptr, nullptr, nullptr, nullptr,
                   nullptr, a.label, 0, none, none);
}

TEST(ParInfo, DefaultRecord) {
    ParInfo p;
    EXPECT_EQ(p.id, 0xFFFFFFFFu);
    EXPECT_EQ(p.flags, 0x71u);
    EXPECT_EQ(p.persistent, 1);
    EXPECT_EQ(p.accessLevel, 1u);
    EXPECT_EQ(p.valueType, VT_EMPTY);
    EXPECT_EQ(p.value.vt, VT_EMPTY);
    EXPECT_FALSE(p.label);
}

// 300.0 exceeds the VT_UI1 maximum of 255, so the value ends up empty, while 5.0 and 0.0 convert.
// The device value comes from the default even though a value was passed. An upper limit that
// cannot convert is not emptied.
TEST(ParInfo, ValuesThatCannotTakeTheTypeAreLeftEmpty) {
    ParArgs a;
    a.type = VT_UI1;
    a.value = com::Variant(300.0);
    a.def = com::Variant(5.0);
    a.lower = com::Variant(0.0);
    a.upper = com::Variant(L"not a number");
    ParInfo p = Make(a);
    EXPECT_EQ(p.value.vt, VT_EMPTY);
    ASSERT_EQ(p.defaultValue.vt, VT_UI1);
    EXPECT_EQ(p.defaultValue.bVal, 5);
    ASSERT_EQ(p.deviceValue.vt, VT_UI1);  // from the default argument
    EXPECT_EQ(p.deviceValue.bVal, 5);
    EXPECT_EQ(p.lowerLimit.vt, VT_UI1);
    EXPECT_EQ(p.upperLimit.vt, VT_BSTR);  // keeps the type it was given
}

// The result must be empty, not -1 wrapped round to 0xFFFFFFFF.
TEST(ParInfo, NegativeValueForUnsignedTypeIsEmptyOnEveryHost) {
    ParArgs a;
    a.type = VT_UI4;
    a.value = com::Variant(-1);
    EXPECT_EQ(Make(a).value.vt, VT_EMPTY);
}

TEST(ParInfo, LabelFollowsTheName) {
    struct Case {
        const wchar_t* name;
        ULONG resId;
        const wchar_t* label;
        const wchar_t* expectedName;
        const wchar_t* expectedLabel;
    };
    // A resource string that exists replaces the given name, and a missing one leaves it. The
    // label is settled after that: in the fourth row it becomes "Retry Count", not "given". Null
    // and empty labels are treated alike.
    const Case cases[] = {
        {L"Retry Count", 0, L"", L"Retry Count", L"Retry Count"},
        {L"Retry Count", 0, nullptr, L"Retry Count", L"Retry Count"},
        {L"Retry Count", 0, L"Shown", L"Retry Count", L"Shown"},
        {L"given", kRetryCountString, nullptr, L"Retry Count", L"Retry Count"},
        {L"given", kMissingString, nullptr, L"given", L"given"},
        {nullptr, 0, nullptr, L"", L""},
    };
    for (const Case& c : cases) {
        com::Bstr name(c.name), label(c.label);
        ParArgs a;
        a.name = name;
        a.nameResId = c.resId;
        a.label = label;
        ParInfo p = Make(a);
        EXPECT_EQ(p.name.View(), c.expectedName);
        EXPECT_EQ(p.label.View(), c.expectedLabel);
    }
}

TEST(ParInfo, CopiesAreIndependentAndByteExact) {
    // The embedded zero catches copies that stop at a terminator: those would have length 1
    // instead of 3.
    const wchar_t raw[] = L"a\0b";
    com::Bstr name(raw, 3);
    ParArgs a;
    a.type = VT_BSTR;
    a.value = com::Variant(L"v");
    a.name = name;
    auto original = std::make_unique<ParInfo>(Make(a));
    ParInfo copy(*original);
    ParInfo assigned;
    assigned = *original;
    // Self-assignment must not free the strings before copying them.
    assigned = assigned;
    original.reset();
    for (const ParInfo* p : {&copy, &assigned}) {
        EXPECT_EQ(p->name.Length(), 3u);
        EXPECT_EQ(p->name.get()[2], L'b');
        ASSERT_EQ(p->value.vt, VT_BSTR);
        EXPECT_STREQ(p->value.bstrVal, L"v");
    }
}

TEST(CParamCollection, OrdersById) {
    CParamCollection c;
    // Inserted in descending order, so begin() proves sorting and not insertion order.
    c.m_map[1015] = ParInfo();
    c.m_map[1001] = ParInfo();
    EXPECT_EQ(c.m_map.begin()->first, 1001u);
}

CActXParInfo Entry(UINT resId, const char* name = "given") {
    return CActXParInfo(1002, name, resId, 1001, "%u", 0x1, 0, nullptr, nullptr, 1, -1, 500, 1003);
}

TEST(CActXParInfo, EndEntryDefaults) {
    CActXParInfo e;
    EXPECT_EQ(e.id, -1);
    EXPECT_EQ(e.name, nullptr);
    EXPECT_EQ(e.state, 0x71);
    // The literal is unsigned and the field is a signed LONG, hence the cast.
    EXPECT_EQ(e.displayFlags, static_cast<LONG>(0x80000000));
    EXPECT_EQ(e.stateMask, -1);
    EXPECT_EQ(e.updateCode, 0);
    EXPECT_EQ(e.enumTable.vt, VT_EMPTY);
}

TEST(CActXParInfo, NameFromResourceIsOwned) {
    CActXParInfo e = Entry(kRetryCountString);
    EXPECT_TRUE(e.OwnsName());
    EXPECT_STREQ(e.name, "Retry Count");
    EXPECT_EQ(e.updateCode, 500);
    EXPECT_EQ(e.unitControlId, 1003);
}

TEST(CActXParInfo, MissingResourceKeepsTheGivenNameUnowned) {
    static const char literal[] = "literal name";
    {
        CActXParInfo e = Entry(kMissingString, literal);
        EXPECT_FALSE(e.OwnsName());
        // Compares pointers, not text: without a resource the record keeps the caller's pointer,
        // so the caller's string must outlive it.
        EXPECT_EQ(e.name, literal);
        CActXParInfo copy(e);
        EXPECT_EQ(copy.name, literal);
    }  // destroying entries must not touch the literal
    EXPECT_STREQ(literal, "literal name");
}

TEST(CActXParInfo, CopyOutlivesItsSource) {
    auto source = std::make_unique<CActXParInfo>(Entry(kRetryCountString));
    source->enumTable = com::Variant(L"1;One");
    CActXParInfo copied(*source);
    CActXParInfo target;
    source->CopyTo(target);
    CActXParInfo assigned;
    assigned = *source;
    // An owned name is duplicated on copying. With a shared pointer, both records would free the
    // same buffer.
    EXPECT_NE(copied.name, source->name);
    source.reset();
    for (const CActXParInfo* e : {&copied, &target, &assigned}) {
        EXPECT_STREQ(e->name, "Retry Count");
        EXPECT_TRUE(e->OwnsName());
        EXPECT_EQ(e->controlId, 1001);
        ASSERT_EQ(e->enumTable.vt, VT_BSTR);
        EXPECT_STREQ(e->enumTable.bstrVal, L"1;One");
    }
}

TEST(CActXParInfo, MapCopiedAsArray) {
    // What a page hands out with copy: every entry including the end entry.
    const CActXParInfo map[] = {Entry(kRetryCountString), Entry(0, "Address"), CActXParInfo()};
    // The array elements start as default records and CopyTo overwrites each one, including the
    // last with id -1 that closes the map.
    auto copy = std::make_unique<CActXParInfo[]>(3);
    for (int i = 0; i < 3; ++i) map[i].CopyTo(copy[i]);
    EXPECT_STREQ(copy[0].name, "Retry Count");
    EXPECT_STREQ(copy[1].name, "Address");
    EXPECT_EQ(copy[2].id, -1);
}

}  // namespace
