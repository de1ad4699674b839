// The DTM's data set on a stand-in DTM: the stream of six items, the closing
// property-map word, "DTM_DATA" in a property bag, and hostile data sets.
#include <gtest/gtest.h>

#include "../../testsupport/property_bag_fake.h"

#include <map>

#include "../../platform/com/ComPtr.h"
#include "CFdtVariant.h"
#include "DtmDataSet.h"
#include "FdtStream.h"
#include "VariantConvert.h"
#include "parameter_handler_owner.h"
#include "stream_test_support.h"

namespace {

// Takes the length from the BSTR, so embedded nulls survive, and reads a null pointer as empty
// text.
std::wstring Text(BSTR b) { return b ? std::wstring(b, SysStringLen(b)) : std::wstring(); }
com::Variant Ui4(ULONG v) { return com::Variant(static_cast<unsigned long>(v)); }

// The DTM's side: its handler, a device-type document, a data-set state and
// a channel part of one VT_UI4 count.
class StandInDtm : public dtmdataset::Parts {
public:
    explicit StandInDtm(CRecordingOwner* owner) : owner_(owner) {}
    BSTR DeviceTypeDocument() override { return deviceType.get(); }
    // Keeps a copy, so the caller's string may be freed after the call.
    void SetDeviceTypeDocument(BSTR text) override { deviceType = com::Bstr::CopyOf(text); }
    // Passes the flags on to the owner's store switches as well, because these decide which fields
    // the parameter block carries. Setting the two members alone would let the announced format
    // and the written block drift apart.
    void SetFormatFlags(bool extended, bool priv) override {
        extendedFlag = extended;
        privateFlag = priv;
        owner_->SetStoreSwitches(extended ? 1 : 0, priv ? 1 : 0);
    }
    HRESULT SaveParameters(IStream* s, VARIANT_BOOL* ok) override { return owner_->SaveParameters(s, ok); }
    HRESULT LoadParameters(IStream* s, VARIANT_BOOL* ok) override { return owner_->LoadParameters(s, ok); }
    // Writes the count as one typed item, a VT_UI4 type word followed by 32 bits, which is the
    // form LoadChannels expects.
    HRESULT SaveChannels(IStream* s, VARIANT_BOOL* ok) override {
        *ok = VARIANT_TRUE;
        return CFdtVariant(static_cast<unsigned long>(channels)).WriteToStream(s);
    }
    // The member and the ok flag change only after the item was read and its type checked, so a
    // cut or mistyped item leaves the old count in place.
    HRESULT LoadChannels(IStream* s, VARIANT_BOOL* ok) override {
        CFdtVariant v;
        HRESULT hr = v.ReadFromStream(s);
        if (FAILED(hr)) return hr;
        if (v.vt != VT_UI4) return E_FAIL;
        channels = v.ulVal;
        *ok = VARIANT_TRUE;
        return S_OK;
    }
    ULONG DataSetState() override { return state; }
    void SetDataSetState(ULONG s) override { state = s; }
    // Takes the snapshot that AbortLoad puts back: the parameter collection, the device-type text
    // and both format flags. The channel count and the data-set state are not part of it.
    void BeginLoad() override {
        kept = owner_->Parameters();
        keptDeviceType = com::Bstr::CopyOf(deviceType);
        keptFlags = {extendedFlag, privateFlag};
    }
    void AbortLoad() override {
        owner_->Parameters() = kept;
        deviceType = com::Bstr::CopyOf(keptDeviceType);
        // Goes through the setter and not straight to the members, so the owner's store switches
        // return to their old values too.
        SetFormatFlags(keptFlags.first, keptFlags.second);
    }

    com::Bstr deviceType;
    bool extendedFlag = false, privateFlag = false;
    ULONG channels = 0;
    ULONG state = 0;

private:
    // Borrowed pointer; the fixture's handler_ keeps the object alive.
    CRecordingOwner* owner_;
    CParamCollection kept;
    com::Bstr keptDeviceType;
    std::pair<bool, bool> keptFlags;
};

using Bag = testsupport::PropertyBag;

class DataSet : public ::testing::Test {
protected:
    void SetUp() override {
        ASSERT_HRESULT_SUCCEEDED(CreateRecordingOwner(handler_, owner_));
        paramhandler::ParameterDefinition d;
        d.target = &owner_->Parameters();
        d.id = 1;
        d.name = "Tag";
        d.valueType = VT_BSTR;
        d.flags = 0x71;
        d.defaultValue = d.value = "TT-101";
        d.persistent = 1;
        owner_->DefineStringParameter(d);
        dtm_ = std::make_unique<StandInDtm>(owner_);
        dtm_->deviceType = com::Bstr(L"<fdt:DtmDeviceType/>");
        dtm_->state = 1;
    }
    // Saves into a fresh stream and returns its bytes. It uses EXPECT because the ASSERT macros
    // need a function that returns void.
    std::vector<uint8_t> Save() {
        TestStream s;
        VARIANT_BOOL saved = VARIANT_FALSE;
        EXPECT_EQ(dtmdataset::SaveToStream(&s, *dtm_, &saved), S_OK);
        EXPECT_EQ(saved, VARIANT_TRUE);
        return s.data_;
    }
    // Looks straight into the collection, past the handler's own calls. The parameter with id 1
    // must exist, as operator[] would otherwise insert an empty entry.
    std::wstring Tag() { return Text(owner_->Parameters().m_map[1].value.bstrVal); }

    ComInit com_;
    com::ComPtr<IqxFdtParameterHandler4> handler_;
    CRecordingOwner* owner_ = nullptr;
    std::unique_ptr<StandInDtm> dtm_;
};

// Builds the first three items. The device type and the format id are bare texts, while the format
// text has a VT_BSTR type word in front.
Bytes Head(const wchar_t* id, const wchar_t* format) {
    Bytes b;
    b.text(L"<fdt:DtmDeviceType/>").text(id).u16(VT_BSTR).text(format);
    return b;
}

TEST_F(DataSet, GoldenBytes) {
    // The three leading items are followed by the parameter block, the channel count and the
    // data-set state. Format number 3 combines 1 for the limit fields and 2 for the private ones,
    // so the block below carries both.
    std::vector<uint8_t> expected = Head(dtmdataset::kFormatId, L"{00000003-0000-0000-0000-000000000000}")
                                        .u16(VT_I4).u32(1)
                                        .u16(VT_UI4).u32(1)
                                        .u16(VT_BSTR).text(L"TT-101")
                                        .u16(VT_BSTR).text(L"0")  // limits (lengths) as the declared type
                                        .u16(VT_BSTR).text(L"0")
                                        .u16(VT_BSTR).text(L"TT-101")  // default
                                        .u16(VT_UI4).u32(0x71)
                                        .u16(VT_BSTR).text(L"")  // private properties
                                        .u16(VT_UI4).u32(0)    // channels
                                        .u16(VT_UI4).u32(1)    // data-set state
                                        .b;
    EXPECT_EQ(Save(), expected);
    EXPECT_TRUE(dtm_->extendedFlag && dtm_->privateFlag);
}

TEST_F(DataSet, RoundTripAndOlderFormat) {
    ASSERT_HRESULT_SUCCEEDED(handler_->SetParameterValue(Ui4(1), com::Variant(L"PT-7")));
    dtm_->channels = 2;
    dtm_->state = 3;
    std::vector<uint8_t> bytes = Save();
    for (const wchar_t* id : {dtmdataset::kFormatId, dtmdataset::kOlderFormatId}) {
        std::vector<uint8_t> data = bytes;
        std::vector<uint8_t> older = Bytes{}.text(L"<fdt:DtmDeviceType/>").text(id).b;
        // Replaces only the leading two texts. This works because both format ids are equally
        // long, so the items behind them keep their places.
        std::copy(older.begin(), older.end(), data.begin());  // same length
        // Parameter, device type, channels and state are all changed before each load, so a load
        // that did nothing could not pass.
        ASSERT_HRESULT_SUCCEEDED(handler_->SetParameterValue(Ui4(1), com::Variant(L"other")));
        dtm_->deviceType = com::Bstr(L"x");
        dtm_->channels = 0;
        dtm_->state = 0;
        TestStream in(data);
        VARIANT_BOOL loaded = VARIANT_FALSE;
        ASSERT_EQ(dtmdataset::LoadFromStream(&in, *dtm_, &loaded), S_OK) << id;
        EXPECT_EQ(loaded, VARIANT_TRUE);
        EXPECT_EQ(Tag(), L"PT-7");
        EXPECT_EQ(Text(dtm_->deviceType), L"<fdt:DtmDeviceType/>");
        EXPECT_EQ(dtm_->channels, 2u);
        EXPECT_EQ(dtm_->state, 3u);
    }
}

struct FormatCase {
    const wchar_t* text;
    HRESULT expected;
    bool extended, priv;
};

TEST_F(DataSet, FormatTexts) {
    // Without the limit and private fields: format number 0.
    owner_->SetStoreSwitches(0, 0);
    TestStream plain;
    VARIANT_BOOL ok;
    ASSERT_EQ(handler_->SaveParameters(&plain, &ok), S_OK);
    owner_->SetStoreSwitches(1, 0);
    TestStream limits;
    ASSERT_EQ(handler_->SaveParameters(&limits, &ok), S_OK);
    // The format number is read from the first group, and letters of either case are accepted in
    // the middle groups. The refused texts have a nonzero last group, a character that is no
    // hexadecimal digit, a last group of 13 digits, and no braces.
    const FormatCase cases[] = {
        {L"{00000000-0000-0000-0000-000000000000}", S_OK, false, false},
        {L"{00000001-0000-0000-0000-000000000000}", S_OK, true, false},
        {L"{00000001-abcd-0000-ABCD-000000000000}", S_OK, true, false},
        {L"{00000003-0000-0000-0000-00000000000A}", E_INVALIDARG, false, false},
        {L"{0000000G-0000-0000-0000-000000000000}", E_INVALIDARG, false, false},
        {L"{00000003-0000-0000-0000-0000000000000}", E_INVALIDARG, false, false},
        {L"00000003-0000-0000-0000-000000000000", E_INVALIDARG, false, false},
    };
    for (const FormatCase& c : cases) {
        Bytes b = Head(dtmdataset::kFormatId, c.text);
        // The block has to match the format number, because the number tells the loader which
        // fields to expect for each parameter.
        const std::vector<uint8_t>& block = c.extended ? limits.data_ : plain.data_;
        b.b.insert(b.b.end(), block.begin(), block.end());
        // Two typed items close the stream: 0 channels and data-set state 2.
        b.u16(VT_UI4).u32(0).u16(VT_UI4).u32(2);
        // Both flags start off, so a refused text must leave them off and number 1 must switch on
        // the first alone.
        dtm_->SetFormatFlags(false, false);
        TestStream in(b.b);
        VARIANT_BOOL loaded = VARIANT_FALSE;
        EXPECT_EQ(dtmdataset::LoadFromStream(&in, *dtm_, &loaded), c.expected) << c.text;
        EXPECT_EQ(dtm_->extendedFlag, c.extended) << c.text;
        EXPECT_EQ(dtm_->privateFlag, c.priv) << c.text;
    }
}

TEST_F(DataSet, EveryTruncationLeavesTheDtmAsItWas) {
    std::vector<uint8_t> bytes = Save();
    ASSERT_HRESULT_SUCCEEDED(handler_->SetParameterValue(Ui4(1), com::Variant(L"current")));
    dtm_->deviceType = com::Bstr(L"mine");
    dtm_->SetFormatFlags(false, false);
    // Cuts the saved stream at each length from 0 up to one byte short of the whole, so breaks
    // fall between items as well as inside them. The DTM holds other values than the stream, which
    // makes a partly applied load visible.
    for (size_t n = 0; n < bytes.size(); ++n) {
        TestStream in(std::vector<uint8_t>(bytes.begin(), bytes.begin() + static_cast<std::ptrdiff_t>(n)));
        // Preset to TRUE, so the check below proves that the failing load writes FALSE itself.
        VARIANT_BOOL loaded = VARIANT_TRUE;
        HRESULT hr = dtmdataset::LoadFromStream(&in, *dtm_, &loaded);
        EXPECT_NE(hr, S_OK) << n;
        EXPECT_EQ(loaded, VARIANT_FALSE) << n;
        ASSERT_EQ(Tag(), L"current") << n;
        ASSERT_EQ(Text(dtm_->deviceType), L"mine") << n;
        ASSERT_FALSE(dtm_->extendedFlag) << n;
    }
}

TEST_F(DataSet, HostileHeads) {
    struct Case {
        const char* what;
        std::vector<uint8_t> bytes;
        HRESULT expected;
    };
    // Texts start with a 32-bit byte count that includes the closing null. The odd count 3 is no
    // whole number of 16-bit characters, and the count 4 covers 'a' and 'b' without a terminator.
    // The capped case has no data behind its count, so it must be refused on the count alone.
    const Case cases[] = {
        {"unknown format id", Head(L"00000000-0000-0000-0000-000000000000", L"").b, E_FAIL},
        {"format item of another type",
         Bytes{}.text(L"d").text(dtmdataset::kFormatId).u16(VT_UI4).u32(3).b, E_FAIL},
        {"format item of an object type",
         Bytes{}.text(L"d").text(dtmdataset::kFormatId).u16(VT_UNKNOWN).u32(0).b, DISP_E_BADVARTYPE},
        {"device type of odd length", Bytes{}.u32(3).u8('a').u16(0).b, E_FAIL},
        {"device type above the cap", Bytes{}.u32(0x7FFFFFF0).b, E_ACCESSDENIED},
        {"format id without terminator", Bytes{}.text(L"d").u32(4).u16('a').u16('b').b, E_FAIL},
    };
    for (const Case& c : cases) {
        dtm_->deviceType = com::Bstr(L"mine");
        TestStream in(c.bytes);
        VARIANT_BOOL loaded = VARIANT_TRUE;
        EXPECT_EQ(dtmdataset::LoadFromStream(&in, *dtm_, &loaded), c.expected) << c.what;
        EXPECT_EQ(Text(dtm_->deviceType), L"mine") << c.what;
    }
}

TEST_F(DataSet, PropertyMapBlock) {
    TestStream s;
    ASSERT_EQ(dtmdataset::WritePropertyMapBlock(&s), S_OK);
    EXPECT_EQ(s.data_, (Bytes{}.u32(0xC00).b));
    // Both 0 and the written word 0xC00 are readable, while 0xC01, one higher, is refused below.
    for (uint32_t v : {0u, 0xC00u}) {
        TestStream in(Bytes{}.u32(v).b);
        EXPECT_EQ(dtmdataset::ReadPropertyMapBlock(&in), S_OK);
    }
    // The second stream holds only two of the word's four bytes.
    TestStream newer(Bytes{}.u32(0xC01).b), cut(Bytes{}.u16(0).b);
    EXPECT_EQ(dtmdataset::ReadPropertyMapBlock(&newer), E_FAIL);
    EXPECT_EQ(dtmdataset::ReadPropertyMapBlock(&cut), E_FAIL);
}

TEST_F(DataSet, PropertyBagCarriesTheStreamAsHex) {
    std::vector<uint8_t> bytes = Save();
    Bag bag;
    ASSERT_EQ(dtmdataset::SaveToPropertyBag(&bag, *dtm_), S_OK);
    ASSERT_EQ(bag.values.count(L"DTM_DATA"), 1u);
    std::wstring hex;
    for (uint8_t b : bytes) {
        // Room for two digits and the closing null.
        wchar_t two[3];
        swprintf(two, 3, L"%02X", b);
        hex += two;
    }
    EXPECT_EQ(Text(bag.values[L"DTM_DATA"].bstrVal), hex);
    ASSERT_HRESULT_SUCCEEDED(handler_->SetParameterValue(Ui4(1), com::Variant(L"other")));
    ASSERT_EQ(dtmdataset::LoadFromPropertyBag(&bag, nullptr, *dtm_), S_OK);
    EXPECT_EQ(Tag(), L"TT-101");
    // Set again so that each failing load below has a value to leave untouched.
    ASSERT_HRESULT_SUCCEEDED(handler_->SetParameterValue(Ui4(1), com::Variant(L"other")));

    struct Case {
        const char* what;
        com::Variant value;
        HRESULT expected;
    };
    // The cut text keeps half of the bytes: dividing by 4 and doubling always gives an even number
    // of digits, so 202 digits become 100. The hexadecimal decoding therefore succeeds, and the
    // failure has to come from reading the stream.
    const Case cases[] = {
        {"empty text", com::Variant(L""), E_FAIL},
        {"odd length", com::Variant(L"ABC"), E_INVALIDARG},
        {"not hexadecimal", com::Variant(L"ZZ"), E_INVALIDARG},
        {"not a text", com::Variant(5L), E_UNEXPECTED},
        {"cut data set", com::Variant(hex.substr(0, (hex.size() / 4) * 2).c_str()), E_FAIL},
    };
    for (const Case& c : cases) {
        bag.values[L"DTM_DATA"] = c.value;
        EXPECT_EQ(dtmdataset::LoadFromPropertyBag(&bag, nullptr, *dtm_), c.expected) << c.what;
        EXPECT_EQ(Tag(), L"other") << c.what;
    }
    bag.values.clear();
    EXPECT_EQ(dtmdataset::LoadFromPropertyBag(&bag, nullptr, *dtm_), E_INVALIDARG);  // the bag's answer
}

}  // namespace
