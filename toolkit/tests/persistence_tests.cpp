// Stream layout of values, the parameter block and the channel's stream steps,
// with tables of hostile streams.
#include <gtest/gtest.h>

#include "../../platform/com/ComPtr.h"
#include "CFdtVariant.h"
#include "ChannelPersist.h"
#include "FdtStream.h"
#include "parameter_handler_owner.h"
#include "stream_test_support.h"

namespace {

using paramhandler::NumericLimits;
using paramhandler::ParameterDefinition;

com::Variant Ui4(ULONG v) { return com::Variant(static_cast<unsigned long>(v)); }
// Takes the length from the BSTR, so embedded zeros survive. A null BSTR and an empty one both
// give an empty string here; tests that need the difference compare pointers or bytes.
std::wstring Text(BSTR b) { return b ? std::wstring(b, SysStringLen(b)) : std::wstring(); }

// Returns whatever reached the stream, even when the write failed; the result code is visible only
// through hr.
std::vector<uint8_t> Written(const VARIANT& v, HRESULT* hr = nullptr) {
    TestStream s;
    HRESULT r = CFdtVariant(v).WriteToStream(&s);
    if (hr) *hr = r;
    return s.data_;
}

// Values ---------------------------------------------------------------------

TEST(StreamValue, FixedSizesAndTexts) {
    ComInit com;
    com::Variant b;
    b.vt = VT_BOOL;
    b.boolVal = VARIANT_TRUE;
    // A value is a 16-bit type word followed by its data. VARIANT_TRUE is -1, so its two bytes are
    // 0xFFFF.
    EXPECT_EQ(Written(b), (Bytes{}.u16(11).u16(0xFFFF).b));
    EXPECT_EQ(Written(com::Variant(static_cast<unsigned char>(7))), (Bytes{}.u16(17).u8(7).b));
    EXPECT_EQ(Written(com::Variant(static_cast<long>(-2))), (Bytes{}.u16(3).u32(0xFFFFFFFE).b));
    com::Variant r8(1.5);
    // 1.5 is 0x3FF8000000000000 as a double, and the low half comes first.
    EXPECT_EQ(Written(r8), (Bytes{}.u16(5).u32(0).u32(0x3FF80000).b));
    // Texts carry a byte count that includes the terminator: "ab" gives (2 + 1) * 2 = 6, then
    // three 16-bit units.
    EXPECT_EQ(Written(com::Variant(L"ab")), (Bytes{}.u16(8).text(L"ab").b));
    // Not through a copy: Wine's VariantCopy turns a null BSTR into an empty one.
    CFdtVariant nullText;
    nullText.vt = VT_BSTR;
    nullText.bstrVal = nullptr;
    TestStream s;
    ASSERT_HRESULT_SUCCEEDED(nullText.WriteToStream(&s));
    // A null text is a count of 0 with no terminator after it, unlike Bytes::text(L""), which
    // writes a count of 2 and a terminator.
    EXPECT_EQ(s.data_, (Bytes{}.u16(8).u32(0).b));
}

TEST(StreamValue, ByteArrayAsHexTextAndBack) {
    ComInit com;
    SAFEARRAY* a = SafeArrayCreateVector(VT_UI1, 0, 2);
    static_cast<BYTE*>(a->pvData)[0] = 0x01;
    static_cast<BYTE*>(a->pvData)[1] = 0xAB;
    com::Variant bytes;
    bytes.vt = VT_ARRAY | VT_UI1;
    bytes.parray = a;
    TestStream s;
    ASSERT_HRESULT_SUCCEEDED(CFdtVariant(bytes).WriteToStream(&s));
    // 0x2011 is VT_ARRAY (0x2000) with VT_UI1 (0x11). The type word keeps the array type although
    // the data is hex text, which is how the reader knows to turn the text back into bytes.
    EXPECT_EQ(s.data_, (Bytes{}.u16(0x2011).text(L"01AB").b));
    // TestStream has one position for reading and writing, so it must be rewound before what was
    // just written can be read.
    s.pos_ = 0;
    CFdtVariant back;
    ASSERT_HRESULT_SUCCEEDED(back.ReadFromStream(&s));
    ASSERT_EQ(back.vt, VT_ARRAY | VT_UI1);
    ASSERT_EQ(back.parray->rgsabound[0].cElements, 2u);
    EXPECT_EQ(static_cast<BYTE*>(back.parray->pvData)[1], 0xAB);
    // An empty text gives an empty array.
    TestStream e(Bytes{}.u16(0x2011).text(L"").b);
    // Reads into the variant that still holds the two-byte array, so this also shows that the old
    // content is replaced.
    ASSERT_HRESULT_SUCCEEDED(back.ReadFromStream(&e));
    ASSERT_EQ(back.vt, VT_ARRAY | VT_UI1);
    EXPECT_EQ(back.parray->rgsabound[0].cElements, 0u);
}

TEST(StreamValue, EmptyAndNullReadBack) {
    ComInit com;
    for (VARTYPE vt : {VT_EMPTY, VT_NULL}) {
        com::Variant v;
        v.vt = vt;
        TestStream s;
        ASSERT_HRESULT_SUCCEEDED(CFdtVariant(v).WriteToStream(&s));
        // Even types without data are followed by four zero bytes.
        EXPECT_EQ(s.data_, (Bytes{}.u16(vt).u32(0).b));
        s.pos_ = 0;
        // Starts with a number, so a reader that leaves the variant untouched is noticed.
        CFdtVariant back(static_cast<long>(9));
        ASSERT_HRESULT_SUCCEEDED(back.ReadFromStream(&s));
        EXPECT_EQ(back.vt, vt);
        // The reader must consume the four zero bytes as well; otherwise the next value in a block
        // would be read from the wrong place.
        EXPECT_EQ(s.pos_, s.data_.size());
    }
}

TEST(StreamValue, TextReadIsConvertedToStoredType) {
    ComInit com;
    // A decimal is stored as text behind its own type word. The reader converts the text to that
    // type, and text that does not convert fails the read.
    TestStream s(Bytes{}.u16(VT_DECIMAL).text(L"12").b);
    CFdtVariant v;
    ASSERT_HRESULT_SUCCEEDED(v.ReadFromStream(&s));
    EXPECT_EQ(v.vt, VT_DECIMAL);
    TestStream bad(Bytes{}.u16(VT_DECIMAL).text(L"x").b);
    EXPECT_TRUE(FAILED(v.ReadFromStream(&bad)));
}

TEST(StreamValue, ObjectTypesHaveNoStreamForm) {
    ComInit com;
    TestStream s;
    com::Variant unknown;
    unknown.vt = VT_UNKNOWN;
    unknown.punkVal = static_cast<IStream*>(&s);
    // The variant releases this reference when it is cleared, so it has to be added by hand. The
    // stream is declared first and therefore outlives the variant.
    s.AddRef();
    TestStream out;
    EXPECT_EQ(CFdtVariant(unknown).WriteToStream(&out), DISP_E_BADVARTYPE);
    // The type is refused before anything is written, so no lone type word is left in the stream.
    EXPECT_TRUE(out.data_.empty());
    for (uint16_t vt : std::initializer_list<uint16_t>{VT_UNKNOWN, VT_DISPATCH, VT_ARRAY | VT_UNKNOWN}) {
        // Sixteen bytes of data follow the type word, so the failure comes from the type and not
        // from a stream that is too short.
        TestStream in(Bytes{}.u16(vt).u32(0).u32(0).u32(0).u32(0).b);
        CFdtVariant v;
        EXPECT_EQ(v.ReadFromStream(&in), DISP_E_BADVARTYPE) << vt;
        EXPECT_EQ(v.vt, VT_EMPTY);
    }
}

TEST(StreamValue, ChangeTypeOfByteArray) {
    ComInit com;
    SAFEARRAY* a = SafeArrayCreateVector(VT_UI1, 0, 1);
    static_cast<BYTE*>(a->pvData)[0] = 0x5A;
    CFdtVariant v;
    v.vt = VT_ARRAY | VT_UI1;
    v.parray = a;
    // A failed conversion must leave the array in place; the conversion to text below still needs
    // it.
    EXPECT_EQ(v.ChangeType(VT_I4), E_FAIL);
    EXPECT_EQ(v.vt, VT_ARRAY | VT_UI1);
    ASSERT_HRESULT_SUCCEEDED(v.ChangeType(VT_BSTR));
    EXPECT_EQ(Text(v.bstrVal), L"5A");
}

// Counted texts: each hostile case answers its failure and puts the position
// back to where the text began.
struct TextCase {
    // Printed with a mismatch to tell which row failed. The parameter block tests use the same
    // struct for whole blocks.
    const char* what;
    std::vector<uint8_t> bytes;
    HRESULT expected;
};

TEST(StreamText, HostileCounts) {
    ComInit com;
    std::vector<uint8_t> noTerminator = Bytes{}.u32(4).u16('a').u16('b').b;
    // A count must be even, cover at least the terminator and stay within the cap. The odd row
    // supplies all five bytes it announces, so only the oddness is wrong. The rows above the cap
    // have no data at all: E_ACCESSDENIED instead of E_FAIL shows that the cap is checked before
    // any text is read. In the terminator row the count of 4 is met, but the last unit is 'b' and
    // not zero.
    const TextCase cases[] = {
        {"count 1", Bytes{}.u32(1).u8(0).b, E_FAIL},
        {"odd count", Bytes{}.u32(5).u16('a').u16(0).u8(0).b, E_FAIL},
        {"above cap", Bytes{}.u32(0x100002).b, E_ACCESSDENIED},
        {"huge", Bytes{}.u32(0xFFFFFFFE).b, E_ACCESSDENIED},
        {"short", Bytes{}.u32(8).u16('a').u16(0).b, E_FAIL},
        {"no terminator", noTerminator, E_FAIL},
        {"short count", Bytes{}.u16(4).b, E_FAIL},
    };
    for (const TextCase& c : cases) {
        TestStream s(c.bytes);
        BSTR out = nullptr;
        EXPECT_EQ(fdtstream::ReadCountedText(&s, &out), c.expected) << c.what;
        EXPECT_EQ(out, nullptr) << c.what;
        EXPECT_EQ(s.pos_, 0u) << c.what;
    }
    TestStream ok(Bytes{}.u32(0).b);
    BSTR out = SysAllocString(L"x");
    SysFreeString(out);
    out = nullptr;
    EXPECT_EQ(fdtstream::ReadCountedText(&ok, &out), S_OK);
    // A count of 0 is a valid text and reads back as a null BSTR, not as an allocated empty one.
    EXPECT_EQ(out, nullptr);
}

TEST(StreamText, WriterRefusesWhatReaderRefuses) {
    ComInit com;
    // Exactly at the limit, which both sides must accept; one more character further down must be
    // refused.
    std::wstring longest(fdtstream::kMaxTextChars, L'x');
    TestStream s;
    ASSERT_EQ(fdtstream::WriteCountedText(&s, com::Bstr(std::wstring_view(longest)).get()), S_OK);
    s.pos_ = 0;
    com::Bstr back;
    ASSERT_EQ(fdtstream::ReadCountedText(&s, back.Out()), S_OK);
    EXPECT_EQ(SysStringLen(back.get()), longest.size());
    TestStream t;
    longest += L'y';
    EXPECT_EQ(fdtstream::WriteCountedText(&t, com::Bstr(std::wstring_view(longest)).get()), E_ACCESSDENIED);
    EXPECT_TRUE(t.data_.empty());
    // Through the variant the length has to be checked before the type word goes out, or the
    // stream would keep two stray bytes.
    EXPECT_EQ(CFdtVariant(com::Variant(longest.c_str())).WriteToStream(&t), E_ACCESSDENIED);
    EXPECT_TRUE(t.data_.empty());
}

// The parameter block -----------------------------------------------------------

class ParameterBlock : public ::testing::Test {
protected:
    // A fresh handler and owner for each test, so changes made directly to the map do not leak
    // into the next one.
    void SetUp() override {
        ASSERT_HRESULT_SUCCEEDED(CreateRecordingOwner(handler_, owner_));
    }

    // Only the channel's parameter 1009.
    void DefineChannel() {
        ParameterDefinition d;
        d.target = &owner_->Parameters();
        d.id = 1009;
        d.name = "Channel";
        d.valueType = VT_BSTR;
        d.persistent = 1;
        d.flags = 0x71;
        // The default equals the current value, and persistent = 1 is what puts the parameter into
        // the saved block.
        d.defaultValue = d.value = "qx VKT - HART Channel";
        ASSERT_HRESULT_SUCCEEDED(owner_->DefineStringParameter(d));
    }

    // Values and flag words of every parameter.
    std::vector<std::pair<std::wstring, ULONG>> Snapshot() {
        // One entry per parameter in id order, for example "1009=qx VKT - HART Channel/8" with
        // flags 0x71. The type number is part of the text, so a value that keeps its text but
        // changes its type still counts as a difference. Two snapshots can be compared by index as
        // long as no parameter is added or removed.
        std::vector<std::pair<std::wstring, ULONG>> out;
        for (auto& [id, p] : owner_->Parameters().m_map) {
            com::Bstr t;
            paramhandler::VariantToText(p.value, t.Out());
            out.emplace_back(std::to_wstring(id) + L"=" + Text(t) + L"/" + std::to_wstring(p.value.vt), p.flags);
        }
        return out;
    }

    std::vector<uint8_t> Save() {
        TestStream s;
        // Starts as false so that the handler itself has to report success. The helper returns a
        // value, so it can use only EXPECT and not ASSERT.
        VARIANT_BOOL ok = VARIANT_FALSE;
        EXPECT_EQ(handler_->SaveParameters(&s, &ok), S_OK);
        EXPECT_EQ(ok, VARIANT_TRUE);
        return s.data_;
    }

    // Declared first and therefore destroyed last, after the handler pointer has been released.
    ComInit com_;
    com::ComPtr<IqxFdtParameterHandler4> handler_;
    // A plain pointer to the owner that SetUp obtained with the handler; the fixture does not free
    // it.
    CRecordingOwner* owner_ = nullptr;
};

TEST_F(ParameterBlock, ChannelStreamGoldenBytes) {
    DefineChannel();
    TestStream s;
    channelpersist::ChildList none;
    ASSERT_EQ(channelpersist::Save(&s, handler_.get(), none), S_OK);
    // The order is the parameter count, then id, value and flag word for the one parameter, then
    // the child count, and last the version word. The version is a bare 32-bit number without a
    // type word, unlike the fields before it.
    std::vector<uint8_t> expected = Bytes{}
                                        .u16(VT_I4).u32(1)
                                        .u16(VT_UI4).u32(1009)
                                        .u16(VT_BSTR).text(L"qx VKT - HART Channel")
                                        .u16(VT_UI4).u32(0x71)
                                        .u16(VT_UI4).u32(0)
                                        .u32(0x00000C00)
                                        .b;
    EXPECT_EQ(s.data_, expected);
}

TEST_F(ParameterBlock, RoundTripKeepsPersistentValuesAndClearsChangeMark) {
    DefineTestParameters(*owner_);
    ParInfo notPersistent;
    ASSERT_HRESULT_SUCCEEDED(owner_->GetParInfo(1004, &notPersistent));
    // Written straight into the map. The parameter then stays out of the saved block, and loading
    // must leave its current value alone.
    owner_->Parameters().m_map[1004].persistent = 0;
    ASSERT_HRESULT_SUCCEEDED(handler_->SetParameterValue(Ui4(1002), com::Variant(static_cast<long>(9))));
    // An ampersand and a character outside ASCII show that the text comes back unchanged.
    ASSERT_HRESULT_SUCCEEDED(handler_->SetParameterValue(Ui4(990), com::Variant(L"A&B \u20AC")));
    ASSERT_HRESULT_SUCCEEDED(handler_->SetParameterValue(Ui4(1004), com::Variant(2.5)));
    auto saved = Snapshot();
    std::vector<uint8_t> bytes = Save();

    // Moves all three parameters away from the saved state; without this, a load that did nothing
    // would pass.
    ASSERT_HRESULT_SUCCEEDED(handler_->SetParameterValue(Ui4(1002), com::Variant(static_cast<long>(6))));
    ASSERT_HRESULT_SUCCEEDED(handler_->SetParameterValue(Ui4(990), com::Variant(L"other")));
    ASSERT_HRESULT_SUCCEEDED(handler_->SetParameterValue(Ui4(1004), com::Variant(3.5)));
    TestStream in(bytes);
    VARIANT_BOOL ok = VARIANT_FALSE;
    ASSERT_EQ(handler_->LoadParameters(&in, &ok), S_OK);
    EXPECT_EQ(ok, VARIANT_TRUE);
    auto loaded = Snapshot();
    for (size_t i = 0; i < saved.size(); ++i) {
        if (saved[i].first.rfind(L"1004=", 0) == 0) continue;  // not persistent: not in the block
        EXPECT_EQ(loaded[i].first, saved[i].first);
        // Bit 0x100 is the change mark. It is masked out of the saved flags because a load clears
        // it, so 0x171 is expected back as 0x71; the other bits must match.
        EXPECT_EQ(loaded[i].second, saved[i].second & ~0x100u) << loaded[i].first;
    }
    // 3.5 was set after saving. Had 1004 been part of the block, 2.5 would be back.
    EXPECT_EQ(owner_->Parameters().m_map[1004].value.dblVal, 3.5);
    // A device parameter keeps its device flag.
    EXPECT_NE(owner_->Parameters().m_map[2000].flags & 0x400u, 0u);
}

TEST_F(ParameterBlock, LimitsAndPrivatePropertiesWithTheSwitches) {
    DefineTestParameters(*owner_);
    // Turns on both optional parts of an entry, the limits and the private properties. The
    // switches must be the same for saving and loading.
    owner_->SetStoreSwitches(1, 1);
    owner_->Parameters().m_map[1002].upperLimit = com::Variant(static_cast<unsigned char>(30));
    owner_->Parameters().m_map[1002].privateProperties = com::Variant(L"<p/>");
    std::vector<uint8_t> bytes = Save();
    // The saved block holds 30. Going back to 20 makes it visible whether the load applies the
    // stored limit.
    owner_->Parameters().m_map[1002].upperLimit = com::Variant(static_cast<unsigned char>(20));
    owner_->Parameters().m_map[1002].privateProperties = com::Variant();
    TestStream in(bytes);
    VARIANT_BOOL ok = VARIANT_FALSE;
    ASSERT_EQ(handler_->LoadParameters(&in, &ok), S_OK);
    // The stored limits are read past: the range stays the owner's own.
    EXPECT_EQ(owner_->Parameters().m_map[1002].upperLimit.bVal, 20);
    EXPECT_EQ(Text(owner_->Parameters().m_map[1002].privateProperties.bstrVal), L"<p/>");
    // Read without the switches, the same block fails or misreads: the loader
    // follows the switches, not the stream.
    owner_->SetStoreSwitches(0, 0);
    TestStream again(bytes);
    EXPECT_NE(handler_->LoadParameters(&again, &ok), S_OK);
}

TEST_F(ParameterBlock, UnknownIdIsSkippedAndChangeMarkCleared) {
    DefineChannel();
    // The first entry has an id the owner does not know. Its value and flag word still have to be
    // read, or the entry for 1009 would start in the wrong place. The second entry carries the
    // change mark, 0x171, and must arrive as 0x71.
    std::vector<uint8_t> bytes = Bytes{}
                                     .u16(VT_I4).u32(2)
                                     .u16(VT_UI4).u32(4711)
                                     .u16(VT_BSTR).text(L"ignored")
                                     .u16(VT_UI4).u32(0x71)
                                     .u16(VT_UI4).u32(1009)
                                     .u16(VT_BSTR).text(L"Loaded")
                                     .u16(VT_UI4).u32(0x171)
                                     .b;
    TestStream in(bytes);
    VARIANT_BOOL ok = VARIANT_FALSE;
    ASSERT_EQ(handler_->LoadParameters(&in, &ok), S_OK);
    EXPECT_EQ(Text(owner_->Parameters().m_map[1009].value.bstrVal), L"Loaded");
    EXPECT_EQ(owner_->Parameters().m_map[1009].flags, 0x71u);
    // A lookup with operator[] would have inserted 4711 into the map; the size shows that it did
    // not.
    EXPECT_EQ(owner_->Parameters().m_map.size(), 1u);
}

TEST_F(ParameterBlock, EveryTruncationChangesNothing) {
    DefineTestParameters(*owner_);
    ASSERT_HRESULT_SUCCEEDED(handler_->SetParameterValue(Ui4(990), com::Variant(L"saved")));
    std::vector<uint8_t> bytes = Save();
    // The current text differs from the saved one, so a value applied before the cut was noticed
    // would change the snapshot.
    ASSERT_HRESULT_SUCCEEDED(handler_->SetParameterValue(Ui4(990), com::Variant(L"current")));
    auto before = Snapshot();
    // Tries each proper prefix, from no bytes up to one byte short of the full block. For all of
    // them to leave the snapshot alone, the loader must not apply values until the whole block has
    // been read.
    for (size_t n = 0; n < bytes.size(); ++n) {
        TestStream in(std::vector<uint8_t>(bytes.begin(), bytes.begin() + static_cast<std::ptrdiff_t>(n)));
        VARIANT_BOOL ok = VARIANT_FALSE;
        EXPECT_TRUE(FAILED(handler_->LoadParameters(&in, &ok))) << n;
        ASSERT_EQ(Snapshot(), before) << n;
    }
}

TEST_F(ParameterBlock, HostileBlocks) {
    DefineChannel();
    // Appends one well-formed entry for 1009. The parameter is taken by value, so the caller's
    // bytes are not changed.
    auto entry = [](Bytes b) { return b.u16(VT_UI4).u32(1009).u16(VT_BSTR).text(L"x").u16(VT_UI4).u32(0x71); };
    // The lying count announces five entries and supplies one, so the read runs out at the second
    // id. In the flag word row the value "x" is already read when the flags fail to convert, and
    // it still must not reach the owner. The overlong value gives only its count, 0x200000, which
    // is refused before any text is expected.
    const TextCase cases[] = {
        {"lying count", entry(Bytes{}.u16(VT_I4).u32(5)).b, E_FAIL},
        {"count of object type", Bytes{}.u16(VT_UNKNOWN).u32(0).b, DISP_E_BADVARTYPE},
        {"value of object type",
         Bytes{}.u16(VT_I4).u32(1).u16(VT_UI4).u32(1009).u16(VT_DISPATCH).u32(0).u32(0).u16(VT_UI4).u32(0).b,
         DISP_E_BADVARTYPE},
        {"id text", Bytes{}.u16(VT_I4).u32(1).u16(VT_BSTR).text(L"abc").b, DISP_E_TYPEMISMATCH},
        {"odd value count", Bytes{}.u16(VT_I4).u32(1).u16(VT_UI4).u32(1009).u16(VT_BSTR).u32(3).u8('x').u16(0).b,
         E_FAIL},
        {"value too long", Bytes{}.u16(VT_I4).u32(1).u16(VT_UI4).u32(1009).u16(VT_BSTR).u32(0x200000).b,
         E_ACCESSDENIED},
        {"flag word text", Bytes{}.u16(VT_I4).u32(1).u16(VT_UI4).u32(1009).u16(VT_BSTR).text(L"x")
                               .u16(VT_BSTR).text(L"zz").b, DISP_E_TYPEMISMATCH},
        {"empty", {}, E_FAIL},
    };
    // Taken once for all rows: as no row may change anything, each one starts from the same state.
    auto before = Snapshot();
    for (const TextCase& c : cases) {
        TestStream in(c.bytes);
        VARIANT_BOOL ok = VARIANT_FALSE;
        EXPECT_EQ(handler_->LoadParameters(&in, &ok), c.expected) << c.what;
        EXPECT_EQ(Snapshot(), before) << c.what;
    }
}

TEST_F(ParameterBlock, FirstWriteFailureIsReturned) {
    DefineTestParameters(*owner_);
    const size_t full = Save().size();
    // The limits hit different writes. 0 refuses the very first one. 6 lets the count through (2
    // bytes of type, 4 of data) and stops at the first id. full - 1 fails only the write that
    // reaches the end. The stream's own error code must come back each time, not a general
    // failure.
    for (size_t limit : {size_t{0}, size_t{6}, full / 2, full - 1}) {
        TestStream s;
        s.writeLimit_ = limit;
        s.writeFailure_ = STG_E_MEDIUMFULL;
        VARIANT_BOOL ok = VARIANT_FALSE;
        EXPECT_EQ(handler_->SaveParameters(&s, &ok), STG_E_MEDIUMFULL) << limit;
    }
    VARIANT_BOOL ok = VARIANT_FALSE;
    EXPECT_EQ(handler_->SaveParameters(nullptr, &ok), E_INVALIDARG);
    TestStream s;
    EXPECT_EQ(handler_->SaveParameters(&s, nullptr), E_INVALIDARG);
}

TEST_F(ParameterBlock, ObjectValueFailsTheSave) {
    DefineChannel();
    TestStream other;
    com::Variant object;
    object.vt = VT_UNKNOWN;
    object.punkVal = static_cast<IStream*>(&other);
    // Stands for the reference that the local variant gives back when it is destroyed.
    other.AddRef();
    // Bypasses SetParameterValue to place a value that has no stream form.
    owner_->Parameters().m_map[1009].value = object;
    owner_->Parameters().m_map[1009].valueType = VT_UNKNOWN;
    TestStream s;
    VARIANT_BOOL ok = VARIANT_FALSE;
    EXPECT_EQ(handler_->SaveParameters(&s, &ok), DISP_E_BADVARTYPE);
    owner_->Parameters().m_map[1009].value.Clear();  // the stream lives on this stack
}

// The channel's stream steps ---------------------------------------------------

TEST_F(ParameterBlock, ChannelChildListRoundTripReplacesTheList) {
    DefineChannel();
    channelpersist::ChildList children;
    // Builds each child on the heap, since the list holds owning pointers.
    auto add = [&](const wchar_t* sys, const wchar_t* tag, BYTE address) {
        auto c = std::make_unique<SChildDtmInfo>();
        c->systemTag = com::Bstr(sys);
        c->dtmTag = com::Bstr(tag);
        c->address = address;
        children.push_back(std::move(c));
    };
    add(L"SYS1", L"TT-101", 3);
    // Edge values: an empty tag and 255, the largest address a BYTE can hold.
    add(L"SYS2", L"", 255);
    TestStream s;
    ASSERT_EQ(channelpersist::Save(&s, handler_.get(), children), S_OK);
    channelpersist::ChildList loaded;
    // The second round loads into a list that already has two children, so appending would give
    // four.
    for (int round = 0; round < 2; ++round) {
        s.pos_ = 0;
        ASSERT_EQ(channelpersist::Load(&s, handler_.get(), loaded), S_OK);
        ASSERT_EQ(loaded.size(), 2u) << round;  // a second load does not add
        EXPECT_EQ(Text(loaded[0]->systemTag.get()), L"SYS1");
        EXPECT_EQ(Text(loaded[0]->dtmTag.get()), L"TT-101");
        EXPECT_EQ(loaded[0]->address, 3);
        EXPECT_EQ(loaded[1]->address, 255);
    }
}

TEST_F(ParameterBlock, ChannelVersionWordAndTruncation) {
    DefineChannel();
    channelpersist::ChildList none;
    TestStream s;
    ASSERT_EQ(channelpersist::Save(&s, handler_.get(), none), S_OK);
    std::vector<uint8_t> bytes = s.data_;
    // The last four bytes are the version word with the low byte first, so 00 0C 00 00 becomes 01
    // 0C 00 00. The rest of the stream stays valid, which leaves the version as the only reason to
    // fail.
    bytes[bytes.size() - 4] = 0x01;  // 0x00000C01
    TestStream newer(bytes);
    channelpersist::ChildList list;
    EXPECT_EQ(channelpersist::Load(&newer, handler_.get(), list), E_FAIL);
    // A child list cut short leaves the list as it was.
    auto keep = std::make_unique<SChildDtmInfo>();
    keep->dtmTag = com::Bstr(L"kept");
    list.push_back(std::move(keep));
    // Announces two children but holds one: an address with its type word, then two counted texts
    // without type words. The first child reads well, so the loader must collect children apart
    // from the caller's list and swap them in only at the end.
    std::vector<uint8_t> cut = Bytes{}.u16(VT_UI4).u32(2).u16(VT_UI1).u8(1).text(L"a").text(L"b").b;
    TestStream partial(cut);
    // Starts as true so that the failing load has to set it to false itself.
    VARIANT_BOOL ok = VARIANT_TRUE;
    EXPECT_EQ(channelpersist::LoadChildDtmList(&partial, list, &ok), E_FAIL);
    EXPECT_EQ(ok, VARIANT_FALSE);
    ASSERT_EQ(list.size(), 1u);
    EXPECT_EQ(Text(list[0]->dtmTag.get()), L"kept");
    EXPECT_EQ(channelpersist::Load(nullptr, handler_.get(), list), E_POINTER);
    EXPECT_EQ(channelpersist::InitNew(handler_.get()), S_OK);
    // A missing handler is no error for InitNew, whereas a missing stream makes Load fail.
    EXPECT_EQ(channelpersist::InitNew(nullptr), S_OK);
}

}  // namespace
