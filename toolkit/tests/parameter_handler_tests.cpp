// The parameter handler in one apartment: definitions, ids, texts, values,
// validation, attributes, private properties and the set-value chain.
#include <gtest/gtest.h>

#include <functional>

#include "../../platform/com/ComPtr.h"
#include "parameter_handler_owner.h"
#include "XmlHelpers.h"

namespace {

using paramhandler::NumericLimits;
using paramhandler::ParameterDefinition;

// Ids go in as VT_UI4 here and as VT_I4 below. The difference matters: 0xFFFFFFFF converts and is
// then refused as an id, while -1 already fails in the conversion.
com::Variant Ui4(ULONG v) { return com::Variant(static_cast<unsigned long>(v)); }
com::Variant I4(LONG v) { return com::Variant(static_cast<long>(v)); }

std::wstring Text(BSTR b) { return b ? std::wstring(b, SysStringLen(b)) : std::wstring(); }

// The three interface pointers and owner_ refer to one object, so a test can change something
// through one interface and check it through another or directly in the owner.
class ParameterHandler : public ::testing::Test {
protected:
    void SetUp() override {
        // owner_ is a raw pointer to the object that handler_ keeps alive, so it must not be used
        // after handler_ is released.
        ASSERT_HRESULT_SUCCEEDED(CreateRecordingOwner(handler_, owner_));
        DefineTestParameters(*owner_);
        ASSERT_HRESULT_SUCCEEDED(handler_->QueryInterface(info_.Out()));
        ASSERT_HRESULT_SUCCEEDED(handler_->QueryInterface(validation_.Out()));
        // Definitions can already trace, so the records are emptied to let each test see only its
        // own calls.
        owner_->events.clear();
        owner_->traces.clear();
    }

    ULONG Flags(ULONG id) {
        ParInfo p;
        EXPECT_HRESULT_SUCCEEDED(owner_->GetParInfo(id, &p));
        return p.flags;
    }
    com::Variant Value(ULONG id) {
        com::Variant v;
        EXPECT_HRESULT_SUCCEEDED(handler_->GetParameterValue(Ui4(id), &v));
        return v;
    }
    // Sets neither limits nor a persistent mark; tests that need them add them. Ids from 3000 up
    // stay clear of the ones in DefineTestParameters.
    ParameterDefinition Base(ULONG id, VARTYPE vt) {
        ParameterDefinition d;
        d.target = &owner_->Parameters();
        d.id = id;
        d.name = "P";
        d.valueType = vt;
        d.flags = 0x71;
        return d;
    }

    // Declared first and therefore destroyed last, so COM stays open until the interface pointers
    // below have been released.
    ComInit com_;
    com::ComPtr<IqxFdtParameterHandler4> handler_;
    com::ComPtr<IqxFdtParameterInfo> info_;
    com::ComPtr<IqxFdtParameterValidation> validation_;
    CRecordingOwner* owner_ = nullptr;
};

// Definitions ----------------------------------------------------------------

TEST_F(ParameterHandler, FixedLengthByteArrayGetsZeroBytes) {
    ParameterDefinition d = Base(3000, VT_ARRAY | VT_UI1);
    // Equal limits give a fixed length of 4 bytes. The empty default is filled up to that length
    // and reads as 00000000, two hex digits for each byte.
    d.lower = d.upper = "4";
    d.defaultValue = d.value = "";
    ASSERT_HRESULT_SUCCEEDED(owner_->DefineStringParameter(d));
    ParInfo p;
    ASSERT_HRESULT_SUCCEEDED(owner_->GetParInfo(3000, &p));
    EXPECT_EQ(p.lowerLimit.vt, VT_UI4);
    EXPECT_EQ(p.lowerLimit.ulVal, 4u);
    EXPECT_EQ(p.upperLimit.ulVal, 4u);
    for (VARIANT* v : {static_cast<VARIANT*>(&p.value), static_cast<VARIANT*>(&p.defaultValue)}) {
        com::Bstr text;
        ASSERT_HRESULT_SUCCEEDED(paramhandler::VariantToText(*v, text.Out()));
        EXPECT_EQ(Text(text), L"00000000");
    }
    // Bit 0x8 marks limits that could not be read as numbers; it must stay clear here.
    EXPECT_EQ(p.flags & 0x8, 0u);
}

TEST_F(ParameterHandler, TextDefinitionLimitCases) {
    struct Case {
        const char* lower;
        const char* upper;
        const wchar_t* lowerText;  // as the record holds it
        const wchar_t* upperText;
        ULONG flag8;
    } cases[] = {
        {"", "", L"0", L"0", 0},
        {"0", "100", L"0", L"100", 0},
        {"abc", "10", L"abc", L"10", 0x8},
    };
    ULONG id = 3100;
    // The id is raised before use, so the cases get 3101 to 3103. Reusing an id would silently
    // keep the first definition.
    for (const Case& c : cases) {
        ParameterDefinition d = Base(++id, VT_BSTR);
        d.lower = c.lower;
        d.upper = c.upper;
        d.defaultValue = d.value = "x";
        ASSERT_HRESULT_SUCCEEDED(owner_->DefineStringParameter(d));
        ParInfo p;
        ASSERT_HRESULT_SUCCEEDED(owner_->GetParInfo(id, &p));
        ASSERT_EQ(p.lowerLimit.vt, VT_BSTR) << c.lower;
        EXPECT_EQ(Text(p.lowerLimit.bstrVal), c.lowerText);
        EXPECT_EQ(Text(p.upperLimit.bstrVal), c.upperText);
        EXPECT_EQ(p.flags & 0x8, c.flag8) << c.lower;
    }
}

TEST_F(ParameterHandler, NumericDefinitionChecks) {
    // A definition with unsuitable limits is still accepted and only marked with 0x4. In the first
    // row the default 3 lies below the lower limit 5, and in the fourth the limit 300 does not fit
    // VT_UI1, whose largest value is 255.
    struct Case {
        VARTYPE vt;
        NumericLimits n;
        ULONG flag4;
    } cases[] = {
        {VT_UI1, {5, 20, 3, 5}, 0x4},   // default below the range
        {VT_UI1, {0, 0, 3, 3}, 0},      // equal limits: no range
        {VT_UI1, {20, 5, 7, 7}, 0x4},   // inverted
        {VT_UI1, {0, 300, 7, 7}, 0x4},  // limit does not convert
        {VT_BOOL, {0, 0, -1, -1}, 0},
    };
    ULONG id = 3200;
    for (const Case& c : cases) {
        ParameterDefinition d = Base(++id, c.vt);
        ASSERT_HRESULT_SUCCEEDED(owner_->DefineNumericParameter(d, c.n));
        EXPECT_EQ(Flags(id) & 0x4, c.flag4) << id;
    }
    ParInfo p;
    // 3205 is the id of the last row. Its default of -1 must come back as VARIANT_TRUE in a
    // VT_BOOL, not as a number.
    ASSERT_HRESULT_SUCCEEDED(owner_->GetParInfo(3205, &p));
    EXPECT_EQ(p.defaultValue.vt, VT_BOOL);
    EXPECT_EQ(p.defaultValue.boolVal, VARIANT_TRUE);
}

TEST_F(ParameterHandler, FirstDefinitionWinsAndDeviceParametersAreMarked) {
    ParameterDefinition d = Base(1002, VT_UI1);
    // The second definition of 1002 reports success but changes nothing: the value stays 5 and
    // does not become 9.
    ASSERT_HRESULT_SUCCEEDED(owner_->DefineNumericParameter(d, NumericLimits{0, 0, 9, 9}));
    EXPECT_EQ(Value(1002).bVal, 5);
    EXPECT_EQ(Flags(2000) & 0x400, 0x400u);
    EXPECT_EQ(Flags(1002) & 0x400, 0u);
}

// -1 says "no address": left empty without a word; another address that
// does not convert is traced.
TEST_F(ParameterHandler, AddressMinusOneIsLeftEmptyOtherNegativesAreTraced) {
    struct Case {
        ULONG id;
        LONG address;
        size_t traces;
    } cases[] = {{3300, -1, 0}, {3301, -2, 1}};
    for (const Case& c : cases) {
        owner_->traces.clear();
        ParameterDefinition d = Base(c.id, VT_UI1);
        // The %s shows that the name is inserted as plain text and is not itself used as a format
        // string.
        d.name = "Odd %s name";
        d.address = c.address;
        ASSERT_HRESULT_SUCCEEDED(owner_->DefineNumericParameter(d, NumericLimits{}));
        ASSERT_EQ(owner_->traces.size(), c.traces) << c.address;
        if (c.traces) {
            // The number is DISP_E_OVERFLOW (0x8002000A) printed as a signed decimal, the result
            // of converting -2 to an unsigned type.
            EXPECT_EQ(owner_->traces[0], L"Init parameter Odd %s name: address change type returns -2147352566");
        }
        com::Variant address;
        ASSERT_HRESULT_SUCCEEDED(handler_->GetParameterAddress(Ui4(c.id), &address));
        EXPECT_EQ(address.vt, VT_EMPTY);
    }
}

// Neither length is usable: one is negative, and 1073741824 bytes (2^30) written as hex text would
// need 2^31 characters, more than a signed 32-bit count can hold.
TEST_F(ParameterHandler, FixedLengthOverflowIsRefused) {
    for (const char* n : {"-1", "1073741824"}) {
        ParameterDefinition d = Base(3400, VT_ARRAY | VT_UI1);
        d.lower = d.upper = n;
        EXPECT_EQ(owner_->DefineStringParameter(d), E_INVALIDARG) << n;
        // Nothing may be left in the map. Otherwise the second turn, which uses the same id, would
        // meet an existing parameter.
        EXPECT_FALSE(owner_->ParameterExists(3400));
    }
}

TEST_F(ParameterHandler, Hooks) {
    ParameterDefinition d = Base(3500, VT_UI1);
    // The hook answers with 7, a success code other than S_OK, to show that its result is passed
    // on unchanged. It also demands a non-null argument, which the handler has to supply, as
    // RunParameterHook gets none from the caller.
    d.hook5 = [](IUnknown* arg, ULONG id) -> HRESULT { return arg != nullptr && id == 3500 ? 0x00000007 : E_FAIL; };
    ASSERT_HRESULT_SUCCEEDED(owner_->DefineNumericParameter(d, NumericLimits{}));
    // Kinds 0 and 7 and an unknown id are refused, while a valid kind for which this parameter has
    // no hook gives S_FALSE, so a caller can tell a wrong call from an empty slot.
    EXPECT_EQ(owner_->CallParameterHook(3500, 7, nullptr), E_INVALIDARG);
    EXPECT_EQ(owner_->CallParameterHook(3500, 0, nullptr), E_INVALIDARG);
    EXPECT_EQ(owner_->CallParameterHook(4242, 1, nullptr), E_INVALIDARG);
    EXPECT_EQ(owner_->CallParameterHook(3500, 1, nullptr), S_FALSE);
    EXPECT_EQ(owner_->RunParameterHook(3500, 5), 0x00000007);
}

// Ids and map ------------------------------------------------------------------

TEST_F(ParameterHandler, IdConversion) {
    struct Case {
        com::Variant id;
        HRESULT hr;
    } cases[] = {
        {Ui4(0xFFFFFFFF), E_INVALIDARG},
        {I4(-1), DISP_E_OVERFLOW},
        {com::Variant(L"1002"), S_OK},
        {com::Variant(L"abc"), DISP_E_TYPEMISMATCH},
        {com::Variant(1002.0), S_OK},
        {Ui4(4242), E_INVALIDARG},
    };
    for (Case& c : cases) {
        com::Variant v;
        EXPECT_EQ(handler_->GetParameterValue(c.id, &v), c.hr) << c.id.vt;
        if (c.hr == S_OK) {
            EXPECT_EQ(v.bVal, 5);
        }
    }
    EXPECT_EQ(handler_->GetParameterValue(Ui4(1002), nullptr), E_INVALIDARG);
}

TEST_F(ParameterHandler, DescriptionAndClass) {
    // Each out-parameter is optional, even with none given at all. The single getters below do
    // refuse null, GetParameterClass with E_POINTER and GetParameterAddress with E_INVALIDARG.
    EXPECT_EQ(handler_->GetParameter(Ui4(1002), nullptr, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr), S_OK);
    com::Variant value, lower, upper, def, flags;
    com::Bstr name;
    VARTYPE vt = 0;
    ASSERT_EQ(handler_->GetParameter(com::Variant(L"990"), &value, name.Out(), &vt, &lower, &upper, &def, &flags), S_OK);
    EXPECT_EQ(Text(name), L"Tag");
    EXPECT_EQ(vt, VT_BSTR);
    EXPECT_EQ(Text(upper.bstrVal), L"100");
    EXPECT_EQ(flags.vt, VT_UI4);
    EXPECT_EQ(flags.ulVal, 0x71u);
    EXPECT_EQ(handler_->GetParameterClass(Ui4(1002), nullptr), E_POINTER);
    EXPECT_EQ(handler_->GetParameterAddress(Ui4(1002), nullptr), E_INVALIDARG);
    com::Variant cls;
    ASSERT_EQ(handler_->GetParameterClass(Ui4(2000), &cls), S_OK);
    EXPECT_EQ(cls.vt, VT_UI4);
    EXPECT_EQ(cls.ulVal, 1u);
}

// Out-parameters are written, never read: VARIANTs that claim to hold a
// text at an address where none lives are overwritten, not cleared.
TEST_F(ParameterHandler, UninitialisedOutVariantsAreWrittenNotCleared) {
    // Clearing such a VARIANT would free a string at an address that is not valid, so a getter
    // that calls VariantClear first would crash here and not pass unnoticed.
    auto garbage = [] {
        VARIANT v;
        v.vt = VT_BSTR;
        v.bstrVal = reinterpret_cast<BSTR>(static_cast<uintptr_t>(0xDEADBEE0));
        return v;
    };
    VARIANT value = garbage(), lower = garbage(), upper = garbage(), def = garbage(), flags = garbage();
    BSTR name = reinterpret_cast<BSTR>(static_cast<uintptr_t>(0xDEADBEE0));
    VARTYPE vt = 0;
    ASSERT_EQ(handler_->GetParameter(Ui4(990), &value, &name, &vt, &lower, &upper, &def, &flags), S_OK);
    com::Bstr owned;
    // From here on the results hold real strings. They are attached to owning objects so that they
    // are released, while the pretended pointers must not be.
    owned.Attach(name);
    EXPECT_EQ(owned.View(), L"Tag");
    com::Variant kept[5];
    VARIANT* outs[] = {&value, &lower, &upper, &def, &flags};
    for (int i = 0; i < 5; ++i) kept[i].Attach(outs[i]);
    EXPECT_EQ(Text(kept[2].bstrVal), L"100");
    EXPECT_EQ(kept[4].vt, VT_UI4);

    const std::function<HRESULT(VARIANT*)> getters[] = {
        [this](VARIANT* v) { return handler_->GetParameterValue(Ui4(990), v); },
        [this](VARIANT* v) { return handler_->GetParameterAddress(Ui4(990), v); },
        [this](VARIANT* v) { return handler_->GetParameterClass(Ui4(2000), v); },
        [this](VARIANT* v) { return info_->GetParameterCount(v); },
        [this](VARIANT* v) { return info_->GetParameterIdByIndex(Ui4(0), v); },
    };
    for (const auto& get : getters) {
        VARIANT v = garbage();
        EXPECT_EQ(get(&v), S_OK);
        com::Variant result;
        result.Attach(&v);
        // A getter that returned S_OK without writing would leave the old pointer in place; this
        // catches it.
        EXPECT_FALSE(result.vt == VT_BSTR && result.bstrVal == reinterpret_cast<BSTR>(static_cast<uintptr_t>(0xDEADBEE0)));
    }
}

TEST_F(ParameterHandler, IndexOrderAndMapOperations) {
    com::Variant count, id;
    ASSERT_EQ(info_->GetParameterCount(&count), S_OK);
    // The five parameters of DefineTestParameters. Their index follows the id and not the order of
    // definition: 990, 1002, 1004, 1009, 2000. So 990 is at index 0 although it was defined third,
    // and 1004 is at index 2.
    EXPECT_EQ(count.ulVal, 5u);
    ASSERT_EQ(info_->GetParameterIdByIndex(Ui4(0), &id), S_OK);
    EXPECT_EQ(id.ulVal, 990u);
    EXPECT_EQ(info_->GetParameterIdByIndex(Ui4(5), &id), E_INVALIDARG);
    EXPECT_EQ(info_->GetParameterIdByIndex(Ui4(0xFFFFFFFF), &id), E_INVALIDARG);
    EXPECT_EQ(owner_->GetParameterIndex(1004), 2u);
    // 0xFFFFFFFF is the answer for an id that is not in the map, so callers have to compare with
    // it before using the index.
    EXPECT_EQ(owner_->GetParameterIndex(1), 0xFFFFFFFFu);
    EXPECT_EQ(owner_->RemoveParameter(1), E_INVALIDARG);
    DWORD n = 0;
    EXPECT_EQ(owner_->CountParameters(&n), S_OK);
    EXPECT_EQ(n, 5u);
    VARIANT_BOOL ok = VARIANT_FALSE;
    // Aborting twice succeeds both times and leaves the switch at 1: it is set and not counted up.
    for (int i = 0; i < 2; ++i) {
        EXPECT_EQ(handler_->AbortTransfer(&ok), S_OK);
        EXPECT_EQ(ok, VARIANT_TRUE);
    }
    EXPECT_EQ(owner_->AbortSwitch(), 1);
    EXPECT_EQ(handler_->CanInitNew(&ok), S_OK);
    EXPECT_EQ(ok, VARIANT_TRUE);
}

TEST_F(ParameterHandler, FieldMasks) {
    ParInfo all;
    // This mask has each bit but the top one and brings name, type and value. The top bit alone
    // below selects none of the checked fields and still succeeds, leaving the record empty.
    ASSERT_EQ(owner_->GetParameterFields(990, 0x7FFFFFFF, &all), S_OK);
    EXPECT_EQ(Text(all.name), L"Tag");
    EXPECT_EQ(all.valueType, VT_BSTR);
    EXPECT_EQ(Text(all.value.bstrVal), L"TAG");
    ParInfo none;
    ASSERT_EQ(owner_->GetParameterFields(990, 0x80000000, &none), S_OK);
    EXPECT_EQ(none.name.get(), nullptr);
    EXPECT_EQ(none.value.vt, VT_EMPTY);
    EXPECT_EQ(owner_->GetParameterFields(990, 0x4, nullptr), E_INVALIDARG);
}

// Texts -------------------------------------------------------------------------

TEST(ParameterTexts, VarTypeNames) {
    // Flag bits follow the base type in a fixed order, vector before array: 0x3011 is 0x11 with
    // 0x1000 and 0x2000. A number without a name in the table is shown in decimal.
    struct Case {
        VARTYPE vt;
        const wchar_t* name;
    } cases[] = {
        {0x2011, L"VT_UI1 | VT_ARRAY"},
        {69, L"Unknown (69)"},
        {0x3011, L"VT_UI1 | VT_VECTOR | VT_ARRAY"},
        {VT_STREAMED_OBJECT, L"VT_STREAMED_OBJECT"},
        {VT_I4, L"VT_I4"},
    };
    for (const Case& c : cases) {
        com::Bstr name;
        ASSERT_HRESULT_SUCCEEDED(paramhandler::VarTypeToName(c.vt, name.Out()));
        EXPECT_EQ(Text(name), c.name);
    }
    // The way back accepts names with or without spaces around the bar and combines their bits, as
    // 0x8003 from VT_I4 and VT_RESERVED shows. An unknown name gives 0 and no error.
    struct Back {
        const wchar_t* text;
        VARTYPE vt;
    } back[] = {
        {L"VT_UI1 | VT_ARRAY", 0x2011}, {L"VT_STREAMED_OBJECT", 68}, {L"abc", 0},
        {L"VT_BLOB_OBJECT", 70},        {L"VT_UI4", VT_UI4},         {L"VT_I4|VT_RESERVED", 0x8003},
    };
    for (const Back& b : back) {
        // Starts with a value that no row expects, so that the 0 for "abc" must really have been
        // written.
        VARTYPE vt = 0xFFFF;
        ASSERT_HRESULT_SUCCEEDED(paramhandler::VarTypeFromName(b.text, &vt));
        EXPECT_EQ(vt, b.vt) << b.text;
    }
}

TEST(ParameterTexts, VariantToText) {
    com::Variant date;
    date.vt = VT_DATE;
    com::Variant boolFalse(false), boolTrue(true);
    com::Variant error;
    error.vt = VT_ERROR;
    error.scode = E_FAIL;
    com::Variant bytes;
    ASSERT_HRESULT_SUCCEEDED(HexStringToByteArray(&bytes, com::Bstr(L"01FF"), true));
    com::Variant i1;
    i1.vt = VT_I1;
    i1.cVal = -5;
    // The table mixes addresses of local variables with Variants made by new, so the loop at the
    // end has to leave out the local ones by name. A new local variable in the table needs an
    // entry in that condition too.
    struct Case {
        VARIANT* v;
        const wchar_t* text;
    } cases[] = {
        {&boolFalse, L"False"},
        {&boolTrue, L"True"},
        {new com::Variant(1.5f), L"1.500000"},
        {new com::Variant(2.25), L"2.250000"},
        {&date, L"..."},
        {&error, L"0x80004005"},
        {&bytes, L"01FF"},
        {&i1, L"-5"},
        {new com::Variant(static_cast<unsigned long>(4000000000u)), L"4000000000"},
        {new com::Variant(), L""},
        {new com::Variant(L"a<b"), L"a<b"},
    };
    for (const Case& c : cases) {
        com::Bstr text;
        ASSERT_HRESULT_SUCCEEDED(paramhandler::VariantToText(*c.v, text.Out()));
        EXPECT_EQ(Text(text), c.text);
    }
    for (const Case& c : cases)
        if (c.v != &boolFalse && c.v != &boolTrue && c.v != &date && c.v != &error && c.v != &bytes && c.v != &i1)
            delete static_cast<com::Variant*>(c.v);
    // Four bytes hold three characters and the terminator. "abcd" would need five and gives an
    // empty text, not a shortened one, and the call still succeeds, so callers cannot detect this
    // from the result.
    char small[4];
    ASSERT_HRESULT_SUCCEEDED(paramhandler::VariantToNarrowText(com::Variant(L"abcd"), small, sizeof small));
    EXPECT_STREQ(small, "");
    ASSERT_HRESULT_SUCCEEDED(paramhandler::VariantToNarrowText(com::Variant(L"abc"), small, sizeof small));
    EXPECT_STREQ(small, "abc");
}

TEST(ParameterTexts, DisplayTexts) {
    ComInit com;  // escaping goes through MSXML
    com::Variant bytes;
    bytes.vt = VT_ARRAY | VT_UI1;
    bytes.parray = SafeArrayCreateVector(VT_UI1, 0, 2);
    static_cast<BYTE*>(bytes.parray->pvData)[0] = 1;
    static_cast<BYTE*>(bytes.parray->pvData)[1] = 255;
    com::Variant texts;
    texts.vt = VT_ARRAY | VT_BSTR;
    // This array starts at index 1 where the others start at 0, so the elements have to be walked
    // by the array's own bounds.
    texts.parray = SafeArrayCreateVector(VT_BSTR, 1, 2);
    static_cast<BSTR*>(texts.parray->pvData)[0] = SysAllocString(L"a<b");
    static_cast<BSTR*>(texts.parray->pvData)[1] = SysAllocString(L"c");
    // Has an array type but no array behind it, and must be shown as an empty list without
    // following the null pointer.
    com::Variant noArray;
    noArray.vt = VT_ARRAY | VT_UI1;
    com::Variant doubles;
    doubles.vt = VT_ARRAY | VT_R8;
    doubles.parray = SafeArrayCreateVector(VT_R8, 0, 1);
    // Markup is escaped within each element, so "a<b" becomes a&lt;b only when escape is set. An
    // element type that is not handled is reported as text, not as a failure.
    struct Case {
        const VARIANT* v;
        bool escape;
        const wchar_t* text;
    } cases[] = {
        {&bytes, true, L"[ 1 255 ]"},
        {&texts, true, L"[ a&lt;b c ]"},
        {&texts, false, L"[ a<b c ]"},
        {&noArray, true, L"[ ]"},
        {&doubles, true, L"[ unsupported type ]"},
    };
    for (const Case& c : cases) {
        com::Bstr text;
        ASSERT_HRESULT_SUCCEEDED(paramhandler::VariantToDisplayText(*c.v, text.Out(), c.escape));
        EXPECT_EQ(Text(text), c.text);
    }
    com::Bstr text;
    // The escape argument is left out from here on. The quote turned into &quot; below shows that
    // escaping is the default.
    ASSERT_HRESULT_SUCCEEDED(paramhandler::VariantToDisplayText(com::Variant(), text.Out()));
    EXPECT_EQ(Text(text), L"Not Initialized");
    ASSERT_HRESULT_SUCCEEDED(paramhandler::VariantToDisplayText(com::Variant(L"x\"y"), text.Out()));
    EXPECT_EQ(Text(text), L"x&quot;y");
}

TEST(ParameterTexts, TypeTextsMatch) {
    // The parts are compared as a set: order and spaces do not matter, but both sides need the
    // same parts. A trailing bar does not stand for a missing part.
    struct Case {
        const wchar_t* stored;
        const wchar_t* name;
        bool match;
    } cases[] = {
        {L"VT_I4", L"VT_I4", true},
        {L"VT_I4", L"VT_UI4", false},
        {L"VT_UI1 | VT_ARRAY", L"VT_UI1|VT_ARRAY", true},
        {L"VT_UI1|VT_ARRAY", L"VT_ARRAY | VT_UI1", true},
        {L"VT_UI1|VT_ARRAY", L"VT_UI1", false},
        {L"VT_UI1|", L"VT_UI1 | VT_ARRAY", false},
    };
    for (const Case& c : cases)
        EXPECT_EQ(paramhandler::TypeTextsMatch(com::Bstr(c.stored), com::Bstr(c.name)), c.match)
            << std::wstring(c.stored) << L" / " << c.name;
}

// Stores -------------------------------------------------------------------------

TEST_F(ParameterHandler, PlainStores) {
    // The double is converted to the type the parameter was defined with, so it comes back as
    // VT_UI1.
    com::Variant five(5.0);
    EXPECT_EQ(handler_->StoreParameterValue(Ui4(1002), &five, nullptr), S_OK);
    com::Variant v = Value(1002);
    EXPECT_EQ(v.vt, VT_UI1);
    EXPECT_EQ(v.bVal, 5);
    com::Variant abc(L"abc");
    EXPECT_EQ(handler_->StoreParameterValue(Ui4(1002), &abc, nullptr), DISP_E_TYPEMISMATCH);
    // With neither value nor flags there is nothing to store, and that counts as success.
    EXPECT_EQ(owner_->StoreParameterValueCore(1002, nullptr, nullptr), S_OK);
    // Value and flags are stored in one call. The flag word replaces the old one, so 0x71 becomes
    // exactly 0x31.
    com::Variant flags = Ui4(0x31);
    com::Variant nine(9L);
    EXPECT_EQ(handler_->StoreParameterValue(Ui4(1002), &nine, &flags), S_OK);
    EXPECT_EQ(Value(1002).bVal, 9);
    EXPECT_EQ(Flags(1002), 0x31u);
    // These stores work below the set-value chain: no audit, no hook, no notice to the owner.
    EXPECT_TRUE(owner_->events.empty());
    EXPECT_EQ(owner_->StoreParameterValueCore(0xFFFFFFFF, nullptr, nullptr), E_INVALIDARG);
    EXPECT_EQ(handler_->SetParameterAddress(Ui4(0xFFFFFFFF), Ui4(1)), E_INVALIDARG);

    // This store also skips the type conversion, so a VT_UI1 parameter ends up holding a text.
    // Callers have to bring the right type themselves.
    EXPECT_EQ(owner_->SetStoredValue(1002, com::Variant(L"text")), S_OK);
    EXPECT_EQ(Value(1002).vt, VT_BSTR);
    EXPECT_EQ(owner_->SetStoredValue(4242, com::Variant(L"text")), E_INVALIDARG);
}

// Validation ---------------------------------------------------------------------

TEST_F(ParameterHandler, ValidationTable) {
    ParameterDefinition d = Base(3600, VT_BSTR);
    d.lower = "0";
    d.upper = "3";
    d.defaultValue = d.value = "";
    ASSERT_HRESULT_SUCCEEDED(owner_->DefineStringParameter(d));
    d = Base(3601, VT_BSTR);
    d.lower = "0";
    d.upper = "4";
    d.defaultValue = d.value = "";
    ASSERT_HRESULT_SUCCEEDED(owner_->DefineStringParameter(d));
    // Each entry is a number, a semicolon and a text, and the empty string ends the list. Leaving
    // it out would let the reader run past the array.
    const char* const bits[] = {"1;One", "2;Two", "8;Eight", ""};
    d = Base(3602, VT_UI4);
    // Kind 2 takes the list as bits that may be combined, kind 1 below as single values.
    d.checkKind = 2;
    d.enumTexts = bits;
    ASSERT_HRESULT_SUCCEEDED(owner_->DefineNumericParameter(d, NumericLimits{}));
    const char* const kinds[] = {"1;A", "3;C", ""};
    d = Base(3603, VT_UI1);
    d.checkKind = 1;
    d.enumTexts = kinds;
    ASSERT_HRESULT_SUCCEEDED(owner_->DefineNumericParameter(d, NumericLimits{0, 0, 1, 1}));

    struct Case {
        ULONG id;
        com::Variant candidate;
        bool invalid;
    } cases[] = {
        {1002, I4(21), true},
        {1002, I4(5), false},
        {1002, com::Variant(L"abc"), true},
        {1002, com::Variant(), true},
        {1004, com::Variant(-1e9), false},
        {990, com::Variant(std::wstring(100, L'x').c_str()), false},
        {990, com::Variant(std::wstring(101, L'x').c_str()), true},
        {3600, com::Variant(L"abcd"), false},
        {3600, com::Variant(L"abcde"), true},
        {3601, com::Variant(L"abcde"), true},
        {1009, com::Variant(L""), false},
        {1009, com::Variant(L"a"), true},
        {3602, Ui4(11), false},
        {3602, Ui4(4), true},
        {3602, Ui4(0), false},
        {3603, I4(3), false},
        {3603, I4(2), true},
    };
    for (Case& c : cases) {
        long status = 0;
        // An invalid candidate is not a failed call: the result is S_OK and the verdict is bit 0x4
        // of the status.
        ASSERT_EQ(validation_->ValidateParameter(Ui4(c.id), c.candidate, &status), S_OK) << c.id;
        EXPECT_EQ((status & 0x4) != 0, c.invalid) << c.id << " case " << (&c - cases);
    }
}

TEST_F(ParameterHandler, ValidationStatusAndFailures) {
    long status = 0;
    EXPECT_EQ(validation_->ValidateParameter(Ui4(1002), I4(5), nullptr), E_INVALIDARG);
    EXPECT_EQ(validation_->ValidateParameter(Ui4(4242), I4(5), &status), E_INVALIDARG);
    // Even a refused id writes a status, 8 and not a value left from before.
    EXPECT_EQ(status, 8);
    // Own parameter keeps 0x2 on an equal candidate, a device parameter loses it.
    com::Variant flags = Ui4(0x73);
    EXPECT_EQ(handler_->StoreParameterValue(Ui4(1002), nullptr, &flags), S_OK);
    EXPECT_EQ(handler_->StoreParameterValue(Ui4(2000), nullptr, &flags), S_OK);
    ASSERT_EQ(validation_->ValidateParameter(Ui4(1002), I4(5), &status), S_OK);
    EXPECT_EQ(status, 0x73);
    // Made as VT_UI2, the type of parameter 2000, so that the comparison is between equal types.
    const com::Variant one(static_cast<unsigned short>(1)), two(static_cast<unsigned short>(2));
    ASSERT_EQ(validation_->ValidateParameter(Ui4(2000), one, &status), S_OK);
    EXPECT_EQ(status, 0x71);
    ASSERT_EQ(validation_->ValidateParameter(Ui4(2000), two, &status), S_OK);
    EXPECT_EQ(status, 0x73);
    // Not checked: flag word unchanged, nothing stored.
    flags = Ui4(0x79);
    EXPECT_EQ(handler_->StoreParameterValue(Ui4(1002), nullptr, &flags), S_OK);
    ASSERT_EQ(validation_->ValidateParameter(Ui4(1002), I4(99), &status), S_OK);
    EXPECT_EQ(status, 0x79);
    VARIANT_BOOL ok = VARIANT_FALSE;
    EXPECT_EQ(validation_->SetValidatedParameterValue(Ui4(1002), I4(99), &ok), S_OK);
    // Success here does not mean that the value was taken: 1002 still holds 5. A caller who needs
    // to know has to read the value again.
    EXPECT_EQ(ok, VARIANT_TRUE);
    EXPECT_EQ(Value(1002).bVal, 5);
    // Kind outside 0..2.
    com::Variant kind(static_cast<unsigned short>(3));
    // Attribute 0x20000 is the check kind. 1004 was defined without an enumeration list, which the
    // next cases rely on.
    ASSERT_EQ(info_->SetParameterAttribute(Ui4(1004), Ui4(0x20000), kind), S_OK);
    EXPECT_EQ(validation_->ValidateParameter(Ui4(1004), I4(1), &status), E_FAIL);
    // The status is the parameter's flag word even though the call fails.
    EXPECT_EQ(status, 0x71);
    // Enumeration check without a list.
    kind.uiVal = 1;
    ASSERT_EQ(info_->SetParameterAttribute(Ui4(1004), Ui4(0x20000), kind), S_OK);
    EXPECT_EQ(validation_->ValidateParameter(Ui4(1004), I4(1), &status), E_FAIL);
    kind.uiVal = 2;
    ASSERT_EQ(info_->SetParameterAttribute(Ui4(1004), Ui4(0x20000), kind), S_OK);
    // A missing list gives a different error for each kind: E_FAIL for kind 1 and E_INVALIDARG for
    // kind 2.
    EXPECT_EQ(validation_->ValidateParameter(Ui4(1004), I4(1), &status), E_INVALIDARG);
}

TEST_F(ParameterHandler, ValidatedStoreKeepsInvalidValueWithItsStatus) {
    VARIANT_BOOL ok = VARIANT_FALSE;
    EXPECT_EQ(validation_->SetValidatedParameterValue(Ui4(1002), I4(21), &ok), S_OK);
    EXPECT_EQ(ok, VARIANT_TRUE);
    EXPECT_EQ(Value(1002).bVal, 21);
    // 21 is above the limit of 20 but fits VT_UI1, so it is stored and marked: 0x106 is the change
    // mark 0x100 with the bits 0x4 and 0x2.
    EXPECT_EQ(Flags(1002) & 0x106, 0x106u);
    EXPECT_EQ(validation_->SetValidatedParameterValue(Ui4(1002), I4(5), nullptr), E_INVALIDARG);
    // The id is converted before the null result pointer is looked at, so the overflow is reported
    // and not E_INVALIDARG.
    EXPECT_EQ(validation_->SetValidatedParameterValue(I4(-1), I4(5), nullptr), DISP_E_OVERFLOW);
}

TEST_F(ParameterHandler, ValidatedStoreWhoseValueStoreFailsKeepsTheOldStatus) {
    // 300 is out of range and does not fit VT_UI1: the value store fails.
    VARIANT_BOOL ok = VARIANT_TRUE;
    // Unlike 21 in the test before, 300 cannot be held by the type at all. Value and status have
    // to stay together: a status that says invalid next to the old, valid 5 would be wrong, so
    // neither may change.
    EXPECT_EQ(validation_->SetValidatedParameterValue(Ui4(1002), I4(300), &ok), DISP_E_OVERFLOW);
    EXPECT_EQ(ok, VARIANT_FALSE);
    EXPECT_EQ(Value(1002).bVal, 5);
    EXPECT_EQ(Flags(1002), 0x71u);
}

// Attributes and private properties ----------------------------------------------

TEST_F(ParameterHandler, AttributesByBit) {
    // Each bit selects one attribute with a fixed result type. 0x10 is the parameter's own type,
    // read below as VT_UI1.
    struct Case {
        ULONG bit;
        VARTYPE vt;
    } cases[] = {{0x1, VT_UI4},    {0x4, VT_BSTR},  {0x10, VT_UI2},  {0x200, VT_BOOL}, {0x4000, VT_UI4},
                 {0x20000, VT_UI2}, {0x80, VT_UI1}, {0x20, VT_UI1},  {0x2, VT_EMPTY}};
    for (const Case& c : cases) {
        com::Variant v;
        ASSERT_EQ(info_->GetParameterAttribute(Ui4(1002), Ui4(c.bit), &v), S_OK) << c.bit;
        EXPECT_EQ(v.vt, c.vt) << c.bit;
    }
    com::Variant v(L"kept");
    // 0x30 is two attributes at once and is refused; a caller has to ask for one bit at a time.
    // Neither failed call touches the result, so the text "kept" survives.
    EXPECT_EQ(info_->GetParameterAttribute(Ui4(1002), Ui4(0x30), &v), E_FAIL);
    EXPECT_EQ(info_->GetParameterAttribute(Ui4(1002), I4(static_cast<LONG>(0x80000000)), &v), DISP_E_OVERFLOW);
    EXPECT_EQ(Text(v.bstrVal), L"kept");
    EXPECT_EQ(info_->GetParameterAttribute(Ui4(1002), Ui4(0x10), nullptr), E_INVALIDARG);
    EXPECT_EQ(info_->GetParameterAttribute(Ui4(4242), Ui4(0x10), &v), E_INVALIDARG);
    ASSERT_EQ(info_->GetParameterAttribute(Ui4(1002), Ui4(0x10), &v), S_OK);
    EXPECT_EQ(v.uiVal, VT_UI1);

    ASSERT_EQ(info_->SetParameterAttribute(Ui4(1002), Ui4(0x200), com::Variant(true)), S_OK);
    ParInfo p;
    ASSERT_HRESULT_SUCCEEDED(owner_->GetParInfo(1002, &p));
    // VARIANT_TRUE is -1 and is kept sign-extended, which gives 0xFFFFFFFF in the record. Reading
    // the attribute turns it back into VARIANT_TRUE, so code that reads the record itself should
    // test for non-zero and not for 1.
    EXPECT_EQ(static_cast<ULONG>(p.persistent), 0xFFFFFFFFu);
    ASSERT_EQ(info_->GetParameterAttribute(Ui4(1002), Ui4(0x200), &v), S_OK);
    EXPECT_EQ(v.boolVal, VARIANT_TRUE);
    ASSERT_EQ(info_->SetParameterAttribute(Ui4(1002), Ui4(0x8000), com::Variant(L"About")), S_OK);
    ASSERT_EQ(info_->GetParameterAttribute(Ui4(1002), Ui4(0x8000), &v), S_OK);
    EXPECT_EQ(Text(v.bstrVal), L"About");
    // Text attributes are kept whole, embedded NULs too, for every text field.
    for (const ULONG bit : {0x4u, 0x1000u, 0x8000u, 0x100000u}) {
        // The length is given explicitly, because without it the string would end at the NUL after
        // "ab".
        const std::wstring whole(L"ab\0cd", 5);
        com::Variant text;
        text.vt = VT_BSTR;
        // Detach hands the string to the Variant, which frees it at the end of the turn.
        text.bstrVal = com::Bstr(std::wstring_view(whole)).Detach();
        ASSERT_EQ(info_->SetParameterAttribute(Ui4(1002), Ui4(bit), text), S_OK) << bit;
        com::Variant back;
        ASSERT_EQ(info_->GetParameterAttribute(Ui4(1002), Ui4(bit), &back), S_OK) << bit;
        ASSERT_EQ(back.vt, VT_BSTR) << bit;
        EXPECT_EQ(std::wstring(back.bstrVal, SysStringLen(back.bstrVal)), whole) << bit;
    }
    // A text attribute takes only a text; the number is refused and not converted.
    EXPECT_EQ(info_->SetParameterAttribute(Ui4(1002), Ui4(0x8000), I4(3)), E_INVALIDARG);
    EXPECT_EQ(info_->SetParameterAttribute(Ui4(1002), Ui4(0x3), I4(3)), E_FAIL);
    ASSERT_EQ(info_->SetParameterAttribute(Ui4(2000), Ui4(0x200000), I4(77)), S_OK);
    ASSERT_EQ(info_->GetParameterAttribute(Ui4(2000), Ui4(0x200000), &v), S_OK);
    EXPECT_EQ(v.vt, VT_I4);
    EXPECT_EQ(v.lVal, 77);
}

// The private-property document's Property elements as (name, value, type).
std::vector<std::vector<std::wstring>> ParseProperties(BSTR xml) {
    // A document that cannot be loaded gives an empty list, so the comparison in the calling test
    // fails without a separate error path. Each attribute becomes "name=text" in document order,
    // which makes the order of name, value and type part of what is tested.
    std::vector<std::vector<std::wstring>> out;
    com::ComPtr<IXMLDOMDocument2> doc;
    VARIANT_BOOL ok = VARIANT_FALSE;
    if (FAILED(LoadPlainXMLDocument(xml, doc.Out(), &ok)) || ok != VARIANT_TRUE) return out;
    com::ComPtr<IXMLDOMNodeList> list;
    doc->selectNodes(com::Bstr(L"/PrivateProperties/Property"), list.Out());
    long n = 0;
    list->get_length(&n);
    for (long i = 0; i < n; ++i) {
        com::ComPtr<IXMLDOMNode> node;
        list->get_item(i, node.Out());
        com::ComPtr<IXMLDOMNamedNodeMap> attrs;
        node->get_attributes(attrs.Out());
        long count = 0;
        attrs->get_length(&count);
        std::vector<std::wstring> row;
        for (long a = 0; a < count; ++a) {
            com::ComPtr<IXMLDOMNode> attr;
            attrs->get_item(a, attr.Out());
            com::Bstr name, text;
            attr->get_nodeName(name.Out());
            attr->get_text(text.Out());
            row.push_back(Text(name) + L"=" + Text(text));
        }
        out.push_back(row);
    }
    return out;
}

TEST_F(ParameterHandler, PrivateProperties) {
    // A text in place of the attribute number names a private property. The number 0x800000 stands
    // for the whole document in which these properties are kept.
    com::Variant colour(L"Colour");
    ASSERT_EQ(info_->SetParameterAttribute(Ui4(1002), colour, I4(3)), S_OK);
    com::Variant doc;
    ASSERT_EQ(info_->GetParameterAttribute(Ui4(1002), Ui4(0x800000), &doc), S_OK);
    ASSERT_EQ(doc.vt, VT_BSTR);
    using Row = std::vector<std::wstring>;
    EXPECT_EQ(ParseProperties(doc.bstrVal), (std::vector<Row>{{L"name=Colour", L"value=3", L"type=VT_I4"}}));

    com::Variant v;
    ASSERT_EQ(info_->GetParameterAttribute(Ui4(1002), colour, &v), S_OK);
    EXPECT_EQ(v.vt, VT_I4);
    EXPECT_EQ(v.lVal, 3);
    // The property was created as VT_I4, and a text does not fit that type, so the store answers
    // S_FALSE. This is a success code: a check with FAILED or SUCCEEDED alone does not notice the
    // refusal.
    EXPECT_EQ(info_->SetParameterAttribute(Ui4(1002), colour, com::Variant(L"red")), S_FALSE);
    ASSERT_EQ(info_->SetParameterAttribute(Ui4(1002), colour, I4(4)), S_OK);
    ASSERT_EQ(info_->GetParameterAttribute(Ui4(1002), colour, &v), S_OK);
    EXPECT_EQ(v.lVal, 4);
    EXPECT_EQ(info_->GetParameterAttribute(Ui4(1002), com::Variant(L"Size"), &v), S_FALSE);

    // Names with quotes and markup are compared in code and escaped by the DOM.
    com::Variant odd(L"a\"b'c<&>");
    // The name contains both kinds of quotes, so it could not be put into an XPath literal as it
    // stands.
    ASSERT_EQ(info_->SetParameterAttribute(Ui4(1002), odd, com::Variant(L"x\"<y>")), S_OK);
    ASSERT_EQ(info_->GetParameterAttribute(Ui4(1002), odd, &v), S_OK);
    EXPECT_EQ(Text(v.bstrVal), L"x\"<y>");
    ASSERT_EQ(info_->GetParameterAttribute(Ui4(1002), Ui4(0x800000), &doc), S_OK);
    EXPECT_EQ(ParseProperties(doc.bstrVal).size(), 2u);

    // Storing an empty Variant takes the document away, and private properties then answer
    // E_NOTIMPL. A document that is present but cannot be parsed gives S_FALSE instead, for
    // reading and for writing.
    ASSERT_EQ(info_->SetParameterAttribute(Ui4(1004), Ui4(0x800000), com::Variant()), S_OK);
    EXPECT_EQ(info_->GetParameterAttribute(Ui4(1004), colour, &v), E_NOTIMPL);
    EXPECT_EQ(info_->SetParameterAttribute(Ui4(1004), colour, I4(1)), E_NOTIMPL);
    ASSERT_EQ(info_->SetParameterAttribute(Ui4(1004), Ui4(0x800000), com::Variant(L"<broken")), S_OK);
    EXPECT_EQ(info_->GetParameterAttribute(Ui4(1004), colour, &v), S_FALSE);
    EXPECT_EQ(info_->SetParameterAttribute(Ui4(1004), colour, I4(1)), S_FALSE);
}

// Set-value chain ------------------------------------------------------------------

TEST_F(ParameterHandler, ChangeRunsTheChainInOrder) {
    owner_->dtm = true;
    ParameterDefinition d = Base(3700, VT_UI1);
    d.persistent = 1;
    d.hook5 = CRecordingOwner::RecordHook5;
    d.hook6 = CRecordingOwner::RecordHook6;
    ASSERT_HRESULT_SUCCEEDED(owner_->DefineNumericParameter(d, NumericLimits{0, 0, 5, 5}));
    // The new value is given as text and converted to VT_UI1 before anything is announced, so the
    // audit and the page property both show 7.
    ASSERT_EQ(handler_->SetParameterValue(Ui4(3700), com::Variant(L"7")), S_OK);
    // The audit comes before the update bracket is opened, and both hooks run before the page and
    // the persistent-change notice. Code in a hook therefore runs while the pages have not yet
    // heard of the new value.
    EXPECT_EQ(owner_->events, (std::vector<std::wstring>{L"audit", L"begin", L"hook5", L"hook6",
                                                          L"property 9985", L"changed", L"end"}));
    EXPECT_EQ(Value(3700).bVal, 7);
    EXPECT_EQ(Flags(3700) & 0x100, 0x100u);
    ASSERT_EQ(owner_->audits.size(), 1u);
    EXPECT_EQ(owner_->audits[0].head, L"P (VT_UI1)");
    EXPECT_EQ(owner_->audits[0].oldText, L"5");
    EXPECT_EQ(owner_->audits[0].newText, L"7");
    // Property 9985 carries an array of two Variants, the parameter id and the converted value.
    const VARIANT& pair = owner_->properties.back().value;
    ASSERT_EQ(pair.vt, VT_ARRAY | VT_VARIANT);
    VARIANT* items = static_cast<VARIANT*>(pair.parray->pvData);
    EXPECT_EQ(items[0].ulVal, 3700u);
    EXPECT_EQ(items[1].vt, VT_UI1);
    EXPECT_EQ(items[1].bVal, 7);
}

TEST_F(ParameterHandler, UnchangedFailedQuietAndTransferCases) {
    owner_->dtm = true;
    // Equal after conversion: only the page property.
    ASSERT_EQ(handler_->SetParameterValue(Ui4(1002), com::Variant(5.0)), S_OK);
    EXPECT_EQ(owner_->events, (std::vector<std::wstring>{L"property 9985"}));
    owner_->broadcastResult = E_ABORT;
    // A failing broadcast is passed on to the caller, unlike a missing container, which is
    // skipped.
    EXPECT_EQ(handler_->SetParameterValue(Ui4(1002), I4(5)), E_ABORT);
    owner_->broadcastResult = S_OK;
    // No conversion: nothing announced.
    owner_->events.clear();
    EXPECT_EQ(handler_->SetParameterValue(Ui4(1002), com::Variant(L"abc")), DISP_E_TYPEMISMATCH);
    EXPECT_EQ(handler_->SetParameterValue(Ui4(0xFFFFFFFF), I4(1)), E_INVALIDARG);
    EXPECT_TRUE(owner_->events.empty());
    // Quiet: stored and announced, no mark, no notice.
    ASSERT_EQ(owner_->SetParameterValueQuiet(1002, I4(6)), S_OK);
    EXPECT_EQ(Value(1002).bVal, 6);
    EXPECT_EQ(Flags(1002) & 0x100, 0u);
    EXPECT_EQ(owner_->changeNotices, 0);
    // A device parameter sets the change mode; the transfer switch skips hook 6.
    owner_->m_transfer = 1;
    owner_->events.clear();
    // A change from 1 to 9. In addition to the usual events it sends property 9999 ahead of 9985,
    // because the change mode moves to 1.
    ASSERT_EQ(handler_->SetParameterValue(Ui4(2000), I4(9)), S_OK);
    EXPECT_EQ(owner_->DataSetState(), 1u);
    EXPECT_EQ(owner_->events, (std::vector<std::wstring>{L"audit", L"begin", L"property 9999",
                                                          L"property 9985", L"changed", L"end"}));
}

TEST_F(ParameterHandler, ChannelInstanceHasNoBracketAndSkipsMissingPeers) {
    owner_->hasContainer = false;
    owner_->hasAuditTrail = false;
    // The owner answers E_NOINTERFACE for both the audit and the page property. Neither may stop
    // the store: the value is set and the change notice is still sent. Without the dtm switch
    // there are no begin and end events either.
    ASSERT_EQ(handler_->SetParameterValue(Ui4(1002), I4(8)), S_OK);
    EXPECT_EQ(owner_->events, (std::vector<std::wstring>{L"changed"}));
    EXPECT_EQ(Value(1002).bVal, 8);
    // The mode is kept although there is no container to tell, so the state can be read later in
    // spite of the missing page.
    EXPECT_EQ(owner_->SetParameterChangeMode(3), S_OK);
    EXPECT_EQ(owner_->DataSetState(), 3u);
    EXPECT_TRUE(owner_->properties.empty());
}

TEST_F(ParameterHandler, AuditTextsArePlainAndBounded) {
    ASSERT_EQ(handler_->SetParameterValue(Ui4(990), com::Variant(L"a<b&\"c")), S_OK);
    // 300 characters are too many for the audit text used while dtm is false, and the new text
    // becomes empty and not cut off. The parameter itself keeps the full text, as the third audit
    // shows.
    std::wstring longText(300, L'y');
    ASSERT_EQ(handler_->SetParameterValue(Ui4(990), com::Variant(longText.c_str())), S_OK);
    ASSERT_EQ(owner_->audits.size(), 2u);
    EXPECT_EQ(owner_->audits[0].head, L"Tag (VT_BSTR)");
    EXPECT_EQ(owner_->audits[0].oldText, L"TAG");
    EXPECT_EQ(owner_->audits[0].newText, L"a<b&\"c");  // the audit trail escapes once
    EXPECT_EQ(owner_->audits[1].newText, L"");           // 261 bytes or more
    // With dtm set the limit does not apply, so the old text appears with its full 300 characters.
    owner_->dtm = true;
    ASSERT_EQ(handler_->SetParameterValue(Ui4(990), com::Variant(L"<z>")), S_OK);
    EXPECT_EQ(owner_->audits[2].oldText, longText);
    EXPECT_EQ(owner_->audits[2].newText, L"<z>");
    com::Variant empty, one(1L);
    EXPECT_EQ(owner_->WriteParameterChangeAudit(nullptr, empty, one, nullptr), E_INVALIDARG);
    // The last argument may be null only while dtm is set; the same call is refused once the
    // switch is off. A missing name is refused even with dtm set.
    EXPECT_EQ(owner_->WriteParameterChangeAudit(com::Bstr(L"n"), empty, one, nullptr), S_OK);
    owner_->dtm = false;
    EXPECT_EQ(owner_->WriteParameterChangeAudit(com::Bstr(L"n"), empty, one, nullptr), E_INVALIDARG);
}

TEST_F(ParameterHandler, FlagStoreAnnouncesTheParameter) {
    // The flag word is the one the parameter already has, and it is announced all the same: this
    // path does not compare. The page gets the id and an empty second item, as no value has
    // changed.
    ASSERT_EQ(owner_->SetParameterFlags(1002, 0x71), S_OK);
    ASSERT_EQ(owner_->properties.size(), 1u);
    EXPECT_EQ(owner_->properties[0].property, 9994);
    VARIANT* items = static_cast<VARIANT*>(owner_->properties[0].value.parray->pvData);
    EXPECT_EQ(items[0].ulVal, 1002u);
    EXPECT_EQ(items[1].vt, VT_EMPTY);
    EXPECT_EQ(owner_->SetParameterFlags(4242, 0x71), E_INVALIDARG);
}

}  // namespace
