// The parameter handler's plain parts on their own: the record field of an
// attribute bit, array walks, group keys, subscription filters, clause
// keywords, the DTM parameter document's text and exported variables, and the
// handler body served by a scripted owner without the owner template.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <string>
#include <vector>

#include "../../platform/com/Variant.h"
#include "ParameterDocument.h"
#include "ParameterHandlerBase.h"

namespace {

using paramhandler::ParameterHandlerBase;

// Tests the handler's helper functions one by one with tables of cases, then the handler body
// itself. For the latter, a scripted owner logs the calls it receives as strings and returns
// preset results, while a stack-based handler is bound to it. A test drives the handler and
// compares the log, so both the kind and the order of the calls matter. Variants and array
// builders at the top supply the inputs. Owners must outlive the handlers bound to them.
com::Variant Ui4(ULONG v) { return com::Variant(static_cast<unsigned long>(v)); }
com::Variant I4(LONG v) { return com::Variant(static_cast<long>(v)); }
std::wstring Text(BSTR b) { return b ? std::wstring(b, SysStringLen(b)) : std::wstring(); }

struct ComInit {
    ComInit() { CoInitializeEx(nullptr, COINIT_APARTMENTTHREADED); }
    ~ComInit() { CoUninitialize(); }
};

// Record fields ----------------------------------------------------------------

TEST(HandlerParts, AttributeFieldSelectsOneFieldPerBit) {
    struct Case {
        ULONG bit;
        // A pointer to member names the field without a record, so the test can compare the
        // address returned for a bit with that same field in its own record.
        com::Variant ParInfo::*field;
    };
    const Case cases[] = {
        {0x2, &ParInfo::address},        {0x20, &ParInfo::lowerLimit},        {0x40, &ParInfo::upperLimit},
        {0x80, &ParInfo::value},         {0x100, &ParInfo::defaultValue},     {0x10000, &ParInfo::enumList},
        {0x40000, &ParInfo::numberWord}, {0x80000, &ParInfo::expression},     {0x200000, &ParInfo::deviceValue},
        {0x400000, &ParInfo::extraValue}, {0x800000, &ParInfo::privateProperties},
    };
    ParInfo info;
    for (const Case& c : cases)
        EXPECT_EQ(paramhandler::AttributeField(info, c.bit), &(info.*c.field)) << std::hex << c.bit;
    // Fields of other types, several bits at once and no bit select none.
    for (ULONG bit : {0x0UL, 0x1UL, 0x4UL, 0x8UL, 0x10UL, 0x200UL, 0x400UL, 0x800UL, 0x1000UL, 0x2000UL, 0x4000UL,
                      0x8000UL, 0x20000UL, 0x100000UL, 0x1000000UL, 0x22UL, 0x7FFFFFFFUL})
        EXPECT_EQ(paramhandler::AttributeField(info, bit), nullptr) << std::hex << bit;
}

// Gives values of different types a common form for comparison; the source is only read, which is
// why its constness can be cast away. A value that cannot be converted becomes a question mark.
std::wstring AsText(const VARIANT& v) {
    com::Variant text;
    if (FAILED(VariantChangeType(&text, const_cast<VARIANT*>(&v), 0, VT_BSTR))) return L"?";
    return Text(text.bstrVal);
}

TEST(HandlerParts, AttributesPutAndTakenByBit) {
    com::Variant flag;
    flag.vt = VT_BOOL;
    flag.boolVal = VARIANT_TRUE;
    com::Variant type;
    type.vt = VT_UI2;
    type.uiVal = VT_R8;
    // Value 2 as a signed 16-bit number: the type attribute 0x20000 accepts it but answers in
    // VT_UI2.
    com::Variant kind;
    kind.vt = VT_I2;
    kind.iVal = 2;
    struct Case {
        ULONG bit;
        com::Variant good;
        VARTYPE read;   // the type the attribute is answered in
        com::Variant bad;  // refused; VT_EMPTY: any type fits
    };
    // Numeric attributes accept signed or unsigned 32-bit input and answer in VT_UI4: for 0x8,
    // I4(7) goes in and a VT_UI4 7 comes out. A boolean, text, floating-point or 16-bit value is
    // refused there. Text attributes take text and no numbers or booleans. The rows without a bad
    // value belong to VARIANT fields, which keep whatever type they are given.
    const Case cases[] = {
        {0x1, Ui4(1), VT_UI4, com::Variant(L"1")},   {0x8, I4(7), VT_UI4, flag},
        {0x400, Ui4(2), VT_UI4, type},               {0x800, I4(3), VT_UI4, com::Variant(L"3")},
        {0x2000, Ui4(0x2000), VT_UI4, flag},         {0x4000, Ui4(0x71), VT_UI4, com::Variant(1.0)},
        {0x200, flag, VT_BOOL, I4(1)},               {0x10, type, VT_UI2, I4(5)},
        {0x20000, kind, VT_UI2, com::Variant(L"2")}, {0x4, com::Variant(L"Name"), VT_BSTR, I4(1)},
        {0x1000, com::Variant(L"Setup.Bus"), VT_BSTR, flag},
        {0x8000, com::Variant(L"About"), VT_BSTR, Ui4(1)},
        {0x100000, com::Variant(L"Label"), VT_BSTR, I4(1)},
        {0x2, I4(5), VT_I4, com::Variant()},         {0x20, com::Variant(L"x"), VT_BSTR, com::Variant()},
        {0x80, flag, VT_BOOL, com::Variant()},       {0x800000, com::Variant(L"<P/>"), VT_BSTR, com::Variant()},
    };
    for (const Case& c : cases) {
        // A new record for each row, since taking an attribute can empty its field.
        ParInfo info;
        ASSERT_EQ(paramhandler::PutAttribute(info, c.bit, c.good), S_OK) << std::hex << c.bit;
        com::Variant out;
        ASSERT_EQ(paramhandler::TakeAttribute(info, c.bit, out), S_OK) << std::hex << c.bit;
        EXPECT_EQ(out.vt, c.read) << std::hex << c.bit;
        // Compared as text because the type may have changed on the way, as with I4(7) and its
        // VT_UI4 answer; the type itself is checked in the line before.
        EXPECT_EQ(AsText(out), AsText(c.good)) << std::hex << c.bit;
        if (c.bad.vt != VT_EMPTY) {
            ParInfo other;
            EXPECT_EQ(paramhandler::PutAttribute(other, c.bit, c.bad), E_INVALIDARG) << std::hex << c.bit;
        }
    }
    // A VARIANT field is taken out of the record; value type and check kind go together.
    ParInfo info;
    info.value = I4(9);
    com::Variant out;
    ASSERT_EQ(paramhandler::TakeAttribute(info, 0x80, out), S_OK);
    EXPECT_EQ(out.lVal, 9);
    // Taking moves the value out and leaves the field empty, so a second take would not return the
    // 9 again.
    EXPECT_EQ(info.value.vt, VT_EMPTY);
    // The variant is a VT_UI2 whose content is the number VT_R8; this one bit must set both fields
    // to it.
    ASSERT_EQ(paramhandler::PutAttribute(info, 0x20000, type), S_OK);
    EXPECT_EQ(info.valueType, VT_R8);
    EXPECT_EQ(info.checkKind, VT_R8);
    // No bit, two bits at once and a bit beyond the known ones name no attribute. That gives
    // E_FAIL, which callers can tell from the E_INVALIDARG for a value of the wrong type.
    for (ULONG bit : {0x0UL, 0x3UL, 0x30UL, 0x1000000UL}) {
        EXPECT_EQ(paramhandler::PutAttribute(info, bit, I4(1)), E_FAIL) << std::hex << bit;
        EXPECT_EQ(paramhandler::TakeAttribute(info, bit, out), E_FAIL) << std::hex << bit;
    }
}

// Array walks --------------------------------------------------------------------

com::Variant UI4Array(std::vector<ULONG> values, LONG lowerBound = 0) {
    // The bound holds the element count first and the lower bound second. With two values and
    // lower bound 1 the valid indices are 1 and 2.
    SAFEARRAYBOUND bound{static_cast<ULONG>(values.size()), lowerBound};
    com::Variant v;
    v.vt = VT_ARRAY | VT_UI4;
    v.parray = SafeArrayCreate(VT_UI4, 1, &bound);
    for (LONG i = 0; i < static_cast<LONG>(values.size()); ++i) {
        // SafeArrayPutElement expects the real index including the lower bound, not an offset from
        // zero.
        LONG index = lowerBound + i;
        SafeArrayPutElement(v.parray, &index, &values[static_cast<size_t>(i)]);
    }
    return v;
}

// Putting an element copies the variant together with its string, so the array does not depend on
// the argument vector after the return.
com::Variant VariantArray(std::vector<com::Variant> values) {
    com::Variant v;
    v.vt = VT_ARRAY | VT_VARIANT;
    v.parray = SafeArrayCreateVector(VT_VARIANT, 0, static_cast<ULONG>(values.size()));
    for (LONG i = 0; i < static_cast<LONG>(values.size()); ++i)
        SafeArrayPutElement(v.parray, &i, &values[static_cast<size_t>(i)]);
    return v;
}

// The elements a walk sees, as "vt:text"; the walk stops at stopAt.
std::vector<std::wstring> Walk(const VARIANT& array, HRESULT* result, size_t stopAt = 100) {
    std::vector<std::wstring> seen;
    *result = paramhandler::ForEachElement(array, [&](const VARIANT& element) -> HRESULT {
        com::Variant text;
        VariantChangeType(&text, const_cast<VARIANT*>(&element), 0, VT_BSTR);
        // The type number is kept in front of the text, so that a 3 delivered as VT_I4 does not
        // pass for a 3 delivered as VT_UI4.
        seen.push_back(std::to_wstring(element.vt) + L":" + Text(text.bstrVal));
        // The element is recorded before the abort, so a walk stopped at 2 has seen two elements,
        // not one.
        return seen.size() == stopAt ? E_ABORT : S_OK;
    });
    return seen;
}

// An empty variant counts as nothing to walk and succeeds, while a single number is refused.
// Elements of a VARIANT array arrive with their own types, those of a typed array with the array's
// type. An error from the body ends the walk and is returned unchanged: with stopAt 2 the third
// element is not visited.
TEST(HandlerParts, ForEachElementWalksTheFirstDimension) {
    struct Case {
        const char* what;
        com::Variant array;
        size_t stopAt;
        HRESULT result;
        std::vector<std::wstring> seen;
    };
    const std::wstring ui4 = std::to_wstring(VT_UI4) + L":", i4 = std::to_wstring(VT_I4) + L":",
                       bstr = std::to_wstring(VT_BSTR) + L":";
    Case cases[] = {
        {"nothing", com::Variant(), 100, S_OK, {}},
        {"no array", I4(5), 100, E_INVALIDARG, {}},
        {"typed elements", UI4Array({7, 8, 9}), 100, S_OK, {ui4 + L"7", ui4 + L"8", ui4 + L"9"}},
        {"lower bound 1", UI4Array({4, 5}, 1), 100, S_OK, {ui4 + L"4", ui4 + L"5"}},
        {"empty array", UI4Array({}), 100, S_OK, {}},
        {"variants", VariantArray({I4(3), com::Variant(L"x")}), 100, S_OK, {i4 + L"3", bstr + L"x"}},
        {"body stops", UI4Array({1, 2, 3}), 2, E_ABORT, {ui4 + L"1", ui4 + L"2"}},
    };
    for (Case& c : cases) {
        // Starts with a result that no row expects, so a walk that failed to set it would be
        // noticed.
        HRESULT hr = S_FALSE;
        EXPECT_EQ(Walk(c.array, &hr, c.stopAt), c.seen) << c.what;
        EXPECT_EQ(hr, c.result) << c.what;
    }
}

TEST(HandlerParts, ForEachElementRefusesAnArrayFlagWithoutArray) {
    // A plain VARIANT has no destructor, so the deliberately inconsistent flag and pointer are not
    // passed to any cleanup when the test ends.
    VARIANT broken;
    VariantInit(&broken);
    broken.vt = VT_ARRAY | VT_UI4;
    broken.parray = nullptr;
    HRESULT hr = S_OK;
    EXPECT_TRUE(Walk(broken, &hr).empty());
    EXPECT_EQ(hr, E_INVALIDARG);
}

// Group keys and clauses -------------------------------------------------------------

TEST(HandlerParts, GroupMatches) {
    com::Variant null;
    null.vt = VT_NULL;
    struct Case {
        const char* what;
        com::Variant key, group;
        bool matches;
    };
    // Null and empty are different keys here, and null matches null. The type counts as well as
    // the value: 3 as VT_I4 does not match 3 as VT_UI4, and the text 3 does not match the number.
    const Case cases[] = {
        {"null and null", null, null, true},
        {"null and empty", null, com::Variant(), false},
        {"empty and null", com::Variant(), null, false},
        {"same number", I4(3), I4(3), true},
        {"other number", I4(3), I4(4), false},
        {"same number, other type", I4(3), Ui4(3), false},
        {"same text", com::Variant(L"Group"), com::Variant(L"Group"), true},
        {"other text", com::Variant(L"Group"), com::Variant(L"Other"), false},
        {"text and number", com::Variant(L"3"), I4(3), false},
    };
    for (const Case& c : cases) EXPECT_EQ(paramhandler::GroupMatches(c.key, c.group), c.matches) << c.what;
}

TEST(HandlerParts, SubscriptionTakesEvent) {
    struct Case {
        ULONG code;
        std::vector<ULONG> directions;  // the directions that receive it at its stage
    };
    // The low three bits of a code restrict the directions. 17 is 0x11, stage 0x10 with bit 1, and
    // reaches directions 1 and 4. 21 is 0x15, the same stage with bits 1 and 4, and reaches 4
    // alone. Direction 4 receives the code in each of these rows; 1 and 2 drop out as soon as the
    // code has a direction bit other than their own.
    const Case cases[] = {
        {21, {4}},     {37, {4}},       {22, {4}},          {38, {4}},    {70, {4}},
        {17, {1, 4}},  {33, {1, 4}},    {65, {1, 4}},       {0x12, {2, 4}},
        {0x13, {4}},  // both directions need 4
        {0x10, {1, 2, 4}},  // no direction bit passes every direction
    };
    for (const Case& c : cases) {
        // The mask 0x78 covers the four stage bits 0x8 to 0x40 and drops the direction bits: 21 &
        // 0x78 is 0x10.
        const ULONG stage = c.code & 0x78;
        for (ULONG direction : {1UL, 2UL, 4UL}) {
            const bool wanted =
                std::find(c.directions.begin(), c.directions.end(), direction) != c.directions.end();
            EXPECT_EQ(paramhandler::SubscriptionTakesEvent(direction, stage, c.code), wanted)
                << "code " << c.code << " direction " << direction;
            // Another stage never receives it.
            for (ULONG other : {0x8UL, 0x10UL, 0x20UL, 0x40UL}) {
                if (other == stage) continue;
                EXPECT_FALSE(paramhandler::SubscriptionTakesEvent(direction, other, c.code));
            }
        }
    }
    // A code with two stage bits reaches no single stage; one without any, every stage.
    EXPECT_FALSE(paramhandler::SubscriptionTakesEvent(4, 0x10, 0x34));
    // 0x34 is made of the stages 0x20 and 0x10 and direction 4. Direction 4 would fit, so the
    // refusal comes from the stage alone.
    EXPECT_FALSE(paramhandler::SubscriptionTakesEvent(4, 0x20, 0x34));
    for (ULONG stage : {0x8UL, 0x10UL, 0x20UL, 0x40UL, 0x0UL})
        EXPECT_TRUE(paramhandler::SubscriptionTakesEvent(1, stage, 0x1));
}

TEST(HandlerParts, HasClause) {
    // VT_BSTR with a null pointer is a legal way to hold an empty string, so the search has to
    // cope with it and not read through the pointer.
    VARIANT nullText;
    VariantInit(&nullText);
    nullText.vt = VT_BSTR;
    nullText.bstrVal = nullptr;
    struct Case {
        const char* what;
        com::Variant expression;
        const wchar_t* keyword;
        bool has;
    };
    // The opening bracket is part of the keyword: "update 1" contains the word but no clause. A
    // clause may stand anywhere in the text, as relation does behind update. Values that are not
    // text have no clauses and are not converted first.
    const Case cases[] = {
        {"update clause", com::Variant(L"update(1,2)"), L"update(", true},
        {"relation after update", com::Variant(L"update(1) relation(5,2)"), L"relation(", true},
        {"no such clause", com::Variant(L"update(1)"), L"relation(", false},
        {"keyword without bracket", com::Variant(L"update 1"), L"update(", false},
        {"empty text", com::Variant(L""), L"update(", false},
        {"not a text", I4(1), L"update(", false},
        {"nothing", com::Variant(), L"update(", false},
    };
    for (const Case& c : cases) EXPECT_EQ(paramhandler::HasClause(c.expression, c.keyword), c.has) << c.what;
    EXPECT_FALSE(paramhandler::HasClause(nullText, L"update("));
}

// The DTM parameter document ----------------------------------------------------------

TEST(DtmDocumentText, DataSetStateNames) {
    // The position in the array is the state number. From 4 upwards there is no name and the
    // function returns null, so callers have to check before making a string of it.
    const wchar_t* const names[] = {L"default", L"validModified", L"invalidModified", L"allDataLoaded"};
    for (uint32_t state = 0; state < 4; ++state)
        EXPECT_EQ(std::wstring(paramdoc::DataSetStateName(state)), names[state]);
    for (uint32_t state : {4u, 5u, 0xFFFFFFFFu}) EXPECT_EQ(paramdoc::DataSetStateName(state), nullptr);
}

TEST(DtmDocumentText, Parts) {
    // Ends inside the storageState attribute, so each expected tail starts with its value,
    // persistent or transient.
    const std::wstring head = L"<?xml version=\"1.0\"?> <FDT xmlns\t\t\t\t=\"x-schema:DTMParameterSchema.xml\" "
                              L"\txmlns:fdt\t\t\t=\"x-schema:FDTDataTypesSchema.xml\" \tfdt:storageState\t=\"";
    struct Case {
        const char* what;
        paramdoc::DtmDocumentParts parts;
        std::wstring tail;  // after the head
    };
    // Empty parts are not treated alike. The element ahead of DtmDevice and the extra text at the
    // end simply vanish, whereas the tag and the two parts between them are each replaced by one
    // blank. That blank is the one before <E/> in the third row. The tag is escaped; the other
    // parts go in as finished XML, as <R/> and <C/> show.
    const Case cases[] = {
        {"all empty", {false, L"default", L"", L"", L"", L"", L""},
         L"persistent\" \tfdt:dataSetState\t=\"default\"> \t \t<DtmDevice fdt:tag=\" \"> \t \t \t</DtmDevice> </FDT> "},
        {"transient, all parts", {true, L"allDataLoaded", L"<DT/>", L"TT-1", L"<R/>", L"<C/>", L"<E/>"},
         L"transient\" \tfdt:dataSetState\t=\"allDataLoaded\"> \t<DT/> \t<DtmDevice fdt:tag=\"TT-1\"> \t<R/>\t<C/><E/>"
         L"\t</DtmDevice> </FDT> "},
        {"extra after a blank content", {false, L"validModified", L"", L"T", L"", L"", L"<E/>"},
         L"persistent\" \tfdt:dataSetState\t=\"validModified\"> \t \t<DtmDevice fdt:tag=\"T\"> \t \t <E/>"
         L"\t</DtmDevice> </FDT> "},
        {"tag escaped", {false, L"default", L"", L"A&B \"q\" <x>", L"", L"", L""},
         L"persistent\" \tfdt:dataSetState\t=\"default\"> \t \t<DtmDevice fdt:tag=\"A&amp;B &quot;q&quot; &lt;x&gt;\"> "
         L"\t \t \t</DtmDevice> </FDT> "},
    };
    for (const Case& c : cases) EXPECT_EQ(paramdoc::DtmDocument(c.parts), head + c.tail) << c.what;
}

TEST(DtmDocumentText, VariableAccess) {
    struct Case {
        uint32_t parClass, flags;
        bool readable, writable;
    };
    // The two classes read different flags. Class 0 is readable whatever the flags and writable
    // with 0x1, so 0x30 gives no write access. Class 1 is readable with 0x10 and writable with
    // 0x20, and 0x1 has no effect: 0x31 gives both rights, 0x1 neither.
    const Case cases[] = {
        {0, 0x0, true, false},  {0, 0x1, true, true},   {0, 0x30, true, false}, {0, 0x71, true, true},
        {1, 0x0, false, false}, {1, 0x10, true, false}, {1, 0x20, false, true}, {1, 0x31, true, true},
        {1, 0x1, false, false},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(paramdoc::VariableReadable(c.parClass, c.flags), c.readable) << c.parClass << " " << c.flags;
        EXPECT_EQ(paramdoc::VariableWritable(c.parClass, c.flags), c.writable) << c.parClass << " " << c.flags;
    }
}

TEST(DtmDocumentText, VariableGroups) {
    struct Case {
        const wchar_t* unit;
        std::vector<std::wstring> groups;
    };
    // Blank, dot, comma, colon, semicolon and slash separate groups, while hyphen and underscore
    // belong to a name. Leading, trailing and repeated separators yield no empty groups, so
    // "..Setup//Bus. " gives the same two groups as Setup.Bus.
    const Case cases[] = {
        {L"", {}},
        {L"Setup", {L"Setup"}},
        {L"Setup.Bus", {L"Setup", L"Bus"}},
        {L"a b,c:d;e/f", {L"a", L"b", L"c", L"d", L"e", L"f"}},
        {L"..Setup//Bus. ", {L"Setup", L"Bus"}},
        {L" ", {}},
        {L"Bus-1_x", {L"Bus-1_x"}},
    };
    for (const Case& c : cases) EXPECT_EQ(paramdoc::VariableGroups(c.unit), c.groups) << c.unit;
}

// The handler body with a scripted owner ------------------------------------------

// Answers and records what the handler asks of its owner.
class ScriptedOwner final : public paramhandler::HandlerOwner {
public:
    IUnknown* unknown = nullptr;
    bool dtm = false;
    // E_NOINTERFACE stands for an owner that does not offer the optional call. The transfer tests
    // show that the handler carries on after it, unlike after other errors.
    HRESULT transferEvent = E_NOINTERFACE;
    HRESULT pages = E_NOINTERFACE;
    HRESULT stopQuestion = E_NOINTERFACE;
    std::vector<std::wstring> calls;

    IUnknown* GetParameterOwnerUnknown() override { return unknown; }
    bool IsDtmParameterOwner() override { return dtm; }
    // Just the head goes into the log, so the tests do not depend on the other texts of the
    // record.
    HRESULT WriteAuditRecord(BSTR, BSTR head, BSTR, BSTR) override {
        calls.push_back(L"audit " + Text(head));
        return S_OK;
    }
    HRESULT BroadcastActiveXProperty(LONG property, const VARIANT&) override {
        calls.push_back(L"property " + std::to_wstring(property));
        return S_OK;
    }
    void OnPersistentParameterChanged() override { calls.push_back(L"changed"); }
    HRESULT BeginEndParameterUpdate(bool begin) override {
        calls.push_back(begin ? L"begin" : L"end");
        return S_OK;
    }
    void OnTraceMessage(BSTR text) override { calls.push_back(L"trace " + Text(text)); }
    void ReportUploadProgress(ULONG, ULONG, BSTR) override {}
    HRESULT GetOwnerDtmState(LONG*) override { return E_NOINTERFACE; }
    HRESULT TranslateEnumerationList(ULONG) override { return S_OK; }
    HRESULT SendDtmEvent(const VARIANT& id, const VARIANT& value) override {
        // Both union members are read without a look at the type, so this relies on the handler
        // passing 32-bit values, here the event number and the parameter id.
        calls.push_back(L"event " + std::to_wstring(id.lVal) + L" " + std::to_wstring(value.ulVal));
        return transferEvent;
    }
    HRESULT NotifyAllPages(const VARIANT&, BSTR text, const VARIANT&) override {
        calls.push_back(L"pages " + Text(text));
        return pages;
    }
    HRESULT AskTransferStop(BSTR, BSTR, long* answer) override {
        *answer = 6;
        return stopQuestion;
    }
    void ShowTransferProgress(std::wstring_view, int, bool) override {}
    void SetDataModified(bool) override {}
    bool IsDataModified() override { return false; }
    HRESULT GetOwnerSystemTag(BSTR*) override { return E_NOINTERFACE; }
    bool IsParameterUpdateOpen() override { return false; }
    void SendModifiedNotice(BSTR) override {}
    bool HasFrameEvents() override { return false; }
    HRESULT SaveChannelCollectionText(BSTR*) override { return E_NOINTERFACE; }
    void SendChangeDocument(BSTR) override {}
    void SetChannelsModified(bool) override {}
    void UnlockDataSet() override {}
    HRESULT GetDeviceTypeElement(BSTR*) override { return S_OK; }
    HRESULT GetChannelReferenceText(BSTR*) override { return S_OK; }
    HRESULT LoadChannelCollectionText(BSTR) override { return E_NOINTERFACE; }
    // Conversions go to the base class's static defaults, so this owner adds no behaviour of its
    // own to them.
    HRESULT ToFdtVariantXml(const VARIANT& value, BSTR* xml) override {
        return ParameterHandlerBase::ToFdtVariantXmlDefault(value, xml);
    }
    HRESULT FromFdtVariantXml(IXMLDOMNode* element, VARIANT* value) override {
        return ParameterHandlerBase::FromFdtVariantXmlDefault(element, value);
    }
};

// The handler body as a COM object of its own, living on the stack.
class BareHandler final : public ParameterHandlerBase {
public:
    explicit BareHandler(ScriptedOwner& owner) {
        BindOwner(owner);
        // The owner gets a bare pointer without a reference, valid while this handler is in scope.
        owner.unknown = static_cast<IqxFdtParameterHandler4*>(this);
    }
    STDMETHODIMP QueryInterface(REFIID iid, void** ppv) override {
        if (ppv == nullptr) return E_POINTER;
        *ppv = nullptr;
        // IUnknown and the main interface must give the same pointer, as COM compares objects by
        // it. The other interfaces need their own casts because each base lies at its own offset
        // in the object.
        if (IsEqualIID(iid, IID_IUnknown) || IsEqualIID(iid, __uuidof(IqxFdtParameterHandler4)))
            *ppv = static_cast<IqxFdtParameterHandler4*>(this);
        else if (IsEqualIID(iid, __uuidof(IqxFdtParameterInfo)))
            *ppv = static_cast<IqxFdtParameterInfo*>(this);
        else if (IsEqualIID(iid, __uuidof(IqxFdtParameterValidation)))
            *ppv = static_cast<IqxFdtParameterValidation*>(this);
        else
            return E_NOINTERFACE;
        return S_OK;
    }
    // Fixed counts: the object lives on the stack and ends with its scope, so references must
    // neither be tracked nor lead to a delete. That is also why QueryInterface above adds none.
    STDMETHODIMP_(ULONG) AddRef() override { return 2; }
    STDMETHODIMP_(ULONG) Release() override { return 1; }
};

// Own parameter 1002 (persistent, VT_UI1) and device parameter 2000 (VT_UI2).
void DefineParameters(BareHandler& handler) {
    paramhandler::ParameterDefinition d;
    d.target = &handler.Parameters();
    d.persistent = 1;
    d.flags = 0x71;
    d.id = 1002;
    d.name = "Polling address";
    d.valueType = VT_UI1;
    handler.DefineNumericParameter(d, paramhandler::NumericLimits{0, 20, 5, 5});
    // The definition is reused, so target and persistence carry over from parameter 1002, while
    // the id, class, flags, name and type are replaced.
    d.id = 2000;
    d.parClass = 1;
    d.flags = 0x73;
    d.name = "Device value";
    d.valueType = VT_UI2;
    handler.DefineNumericParameter(d, paramhandler::NumericLimits{0, 200, 1, 1});
}

class HandlerBase : public ::testing::Test {
protected:
    void SetUp() override {
        DefineParameters(handler_);
        // Drops whatever the definitions caused in the log, so a test's comparison starts from an
        // empty one.
        owner_.calls.clear();
    }

    ComInit com_;
    // Must stay ahead of the handler: members are built in this order and destroyed in reverse,
    // and the handler is given a reference to the owner on construction.
    ScriptedOwner owner_;
    BareHandler handler_{owner_};
};

TEST_F(HandlerBase, ValueChangeReachesTheOwner) {
    struct Case {
        bool dtm;
        std::vector<std::wstring> calls;
    };
    // The order is part of the check. For a DTM owner the property and change calls must lie
    // between begin and end, while the audit record comes before the update is opened.
    const Case cases[] = {
        {false, {L"audit Polling address (VT_UI1)", L"property 9985", L"changed"}},
        {true, {L"audit Polling address (VT_UI1)", L"begin", L"property 9985", L"changed", L"end"}},
    };
    // Counts up so that each case writes something new: 5 becomes 6 in the first case and 6
    // becomes 7 in the second.
    BYTE value = 6;
    for (const Case& c : cases) {
        owner_.dtm = c.dtm;
        owner_.calls.clear();
        com::Variant v;
        v.vt = VT_UI1;
        v.bVal = value++;
        ASSERT_EQ(handler_.SetParameterValue(Ui4(1002), v), S_OK);
        EXPECT_EQ(owner_.calls, c.calls) << "dtm " << c.dtm;
        com::Variant now;
        ASSERT_EQ(handler_.GetParameterValue(Ui4(1002), &now), S_OK);
        EXPECT_EQ(now.vt, VT_UI1);
        EXPECT_EQ(now.bVal, v.bVal);
    }
}

TEST_F(HandlerBase, OptionalOwnerAnswersOfADeviceTransfer) {
    struct Case {
        const char* what;
        bool success;
        HRESULT event, pages, expected;
        std::vector<std::wstring> calls;
        ULONG lastId;
    };
    // The event is sent first, whatever the outcome. If it fails, the handler stops before
    // remembering the id, so the last id is still 0. A successful transfer then announces property
    // 9997; a failed one shows its text in the pages and traces it. If the pages refuse, the trace
    // is left out, but the id 2000 has already been stored. A missing event or page interface does
    // not count as an error.
    const Case cases[] = {
        {"event taken", true, S_OK, S_OK, S_OK, {L"event 9 2000", L"property 9997"}, 2000},
        {"no event", true, E_NOINTERFACE, S_OK, S_OK, {L"event 9 2000", L"property 9997"}, 2000},
        {"event fails", true, E_FAIL, S_OK, E_FAIL, {L"event 9 2000"}, 0},
        {"failure without pages", false, E_NOINTERFACE, E_NOINTERFACE, S_OK,
         {L"event 9 2000", L"pages busy", L"trace busy"}, 2000},
        {"failure shown in pages", false, S_OK, S_OK, S_OK, {L"event 9 2000", L"pages busy", L"trace busy"}, 2000},
        {"pages fail", false, S_OK, E_ACCESSDENIED, E_ACCESSDENIED, {L"event 9 2000", L"pages busy"}, 2000},
    };
    for (const Case& c : cases) {
        // The last id and result stay in the handler between transfers, so each case gets its own
        // pair; a 2000 left from an earlier case would hide a missing reset to 0.
        ScriptedOwner owner;
        owner.transferEvent = c.event;
        owner.pages = c.pages;
        BareHandler handler(owner);
        DefineParameters(handler);
        owner.calls.clear();
        EXPECT_EQ(handler.OnDeviceTransferResult(c.success ? VARIANT_TRUE : VARIANT_FALSE, Ui4(2000), I4(42),
                                                 com::Bstr(L"busy")),
                  c.expected)
            << c.what;
        EXPECT_EQ(owner.calls, c.calls) << c.what;
        EXPECT_EQ(handler.LastTransferId(), c.lastId) << c.what;
        // Where the call itself failed, the remembered outcome is not checked.
        if (c.expected == S_OK) {
            EXPECT_EQ(handler.LastTransferSucceeded(), c.success) << c.what;
        }
    }
}

TEST_F(HandlerBase, DeviceValueIsStoredInTheParameterType) {
    owner_.transferEvent = S_OK;
    // The device delivers 42 as VT_I4, but the parameter was defined as VT_UI2, and the stored
    // value must have that type.
    ASSERT_EQ(handler_.OnDeviceTransferResult(VARIANT_TRUE, Ui4(2000), I4(42), nullptr), S_OK);
    ParInfo info;
    // The mask asks for two fields, 0x200000 for the device value and 0x4000 for the flags; the
    // checks below use just these.
    ASSERT_EQ(handler_.GetParameterFields(2000, 0x200000 | 0x4000, &info), S_OK);
    EXPECT_EQ(info.deviceValue.vt, VT_UI2);
    EXPECT_EQ(info.deviceValue.uiVal, 42);
    // A successful transfer clears the modified and device marks.
    EXPECT_EQ(info.flags & (paramhandler::kFlagModified | paramhandler::kFlagDevice), 0u);
    // An id without a parameter is refused, even though the transfer itself is reported as
    // successful.
    EXPECT_EQ(handler_.OnDeviceTransferResult(VARIANT_TRUE, Ui4(4711), I4(1), nullptr), E_INVALIDARG);
}

}  // namespace
