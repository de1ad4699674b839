/*
 * Checks how records are packed into variant arrays and read back. A record's ToVariant writes its
 * fields in a fixed order into a one-dimensional array of variants, with nested records as nested
 * arrays and lists preceded by their count, and FromVariant reads the same order with strict type
 * checks. The tests compare packed forms as signature text, then damage packed arrays position by
 * position to show that a failed read leaves a record unchanged. Lists of update records follow a
 * looser rule and keep the entries read before the failure. The last part checks the XML element
 * written for a scan identification.
 */
#include <gtest/gtest.h>

#include <functional>
#include <string>
#include <vector>

#include "CFdtVariant.h"
#include "FdtRecords.h"
#include "SParamUpdateInfo.h"
#include "variant_sig.h"

namespace {

template <class R>
std::string Packed(R& record) {
    com::Variant v;
    if (!record.ToVariant(&v)) return "pack failed";
    return VariantSig(v);
}

SqxFDT_FDT_CommunicationError SampleError() {
    SqxFDT_FDT_CommunicationError e;
    e.communicationError = com::Bstr(L"abort");
    e.tag = com::Bstr(L"TT1");
    e.errorCodePresent = true;
    e.errorCode = com::Bstr(L"16");
    e.descriptorPresent = true;
    e.descriptor = com::Bstr(L"no answer");
    return e;
}

SqxFDT_FDT_BusCategory SampleCategory() {
    SqxFDT_FDT_BusCategory c;
    c.firstText = com::Bstr(L"HART");
    c.secondTextPresent = true;
    c.secondText = com::Bstr(L"id");
    c.flag = false;
    c.numbers = {7, -3};
    c.secondFlag = true;
    SqxFDT_FDT_PhysicalLayer layer;
    layer.firstText = com::Bstr(L"FSK");
    c.physicalLayers.push_back(layer);
    return c;
}

// Odd entries have their end address marked present, even ones do not, so both cases occur from
// two entries on. The end text is filled in either way: entry 0 packs as "0", false, "10", and
// entry 1 as "1", true, "11".
SqxFdtBusAddressRanges SampleRanges(int count) {
    SqxFdtBusAddressRanges r;
    r.busCategory = com::Bstr(L"HART");
    for (int i = 0; i < count; ++i) {
        SqxFdtBusAddrRange range;
        range.busAddressBegin = com::Bstr(std::to_wstring(i).c_str());
        range.busAddressEndPresent = i % 2 == 1;
        range.busAddressEnd = com::Bstr(std::to_wstring(i + 10).c_str());
        r.ranges.push_back(range);
    }
    return r;
}

SqxFdtScanRequest SampleScanModeRequest() {
    SqxFdtScanRequest q;
    q.scanModePresent = true;
    q.scanMode.scanMode = 2;
    q.scanMode.busCategory = com::Bstr(L"HART");
    return q;
}

// Golden packed forms, written from the record tables.
TEST(PackedLayout, EveryRecordPacksItsFieldsInTableOrder) {
    SqxFDT_FDT_PhysicalLayer layer;
    layer.firstText = com::Bstr(L"FSK");
    layer.secondTextPresent = true;
    layer.secondText = com::Bstr(L"RS485");
    EXPECT_EQ(Packed(layer), "[S'FSK',B-1,S'RS485']");

    auto category = SampleCategory();
    // The two numbers follow their count: U2, I7, I-3. The flag comes next, then the layer count
    // U1 and the layer as a nested array. An absent text still takes its place as an empty one, so
    // later positions do not shift.
    EXPECT_EQ(Packed(category), "[S'HART',B-1,S'id',B0,U2,I7,I-3,B-1,U1,[S'FSK',B0,S'']]");

    auto error = SampleError();
    EXPECT_EQ(Packed(error), "[S'abort',S'TT1',B-1,S'16',B-1,S'no answer']");

    SqxFdtBusAddrRange range;
    range.busAddressBegin = com::Bstr(L"1");
    range.busAddressEndPresent = true;
    range.busAddressEnd = com::Bstr(L"15");
    EXPECT_EQ(Packed(range), "[S'1',B-1,S'15']");

    auto ranges = SampleRanges(2);
    EXPECT_EQ(Packed(ranges), "[S'HART',U2,[S'0',B0,S'10'],[S'1',B-1,S'11']]");

    SqxFdtScanMode mode;
    mode.scanMode = 3;
    mode.busCategory = com::Bstr(L"cat");
    EXPECT_EQ(Packed(mode), "[I3,S'cat']");

    SqxFdtScanRequest request;
    request.busAddressRangesPresent = true;
    request.busAddressRanges = SampleRanges(1);
    // The absent scan mode is still packed in full with its default values after its false flag. A
    // reader can therefore rely on four elements whatever is present.
    EXPECT_EQ(Packed(request), "[B-1,[S'HART',U1,[S'0',B0,S'10']],B0,[I0,S'']]");

    SProgressEvent progress(L"Scanning", 40, true);
    EXPECT_EQ(Packed(progress), "[S'Scanning',I40,B-1]");

    SOnlineParamData online(L"upload", L"list");
    EXPECT_EQ(Packed(online), "[S'upload',S'list',B0]");

    SParamUpdateInfo update(1004, 250);
    EXPECT_EQ(Packed(update), "[U1004,U250]");
}

TEST(PackedLayout, ScanRequestWithOnlyAScanModeRoundTrips) {
    auto request = SampleScanModeRequest();
    com::Variant v;
    ASSERT_TRUE(request.ToVariant(&v));
    EXPECT_EQ(VariantSig(v), "[B0,[S'',U0],B-1,[I2,S'HART']]");
    SqxFdtScanRequest back;
    // The target starts with the part the packed form lacks, so the checks below show that reading
    // clears old ranges and does not merely skip them.
    back.busAddressRangesPresent = true;
    back.busAddressRanges = SampleRanges(3);
    ASSERT_TRUE(back.FromVariant(v));
    EXPECT_FALSE(back.busAddressRangesPresent);
    EXPECT_TRUE(back.busAddressRanges.ranges.empty());
    EXPECT_TRUE(back.scanModePresent);
    EXPECT_EQ(back.scanMode.scanMode, 2);
    EXPECT_EQ(back.scanMode.busCategory.View(), L"HART");
}

TEST(PackedLayout, UnpackingRangesReplacesTheOldOnes) {
    auto two = SampleRanges(2);
    com::Variant v;
    ASSERT_TRUE(two.ToVariant(&v));
    // More entries than the packed form holds, so a read that only overwrote the first two would
    // leave three old ones behind.
    auto five = SampleRanges(5);
    ASSERT_TRUE(five.FromVariant(v));
    ASSERT_EQ(five.ranges.size(), 2u);
    EXPECT_EQ(five.ranges[1].busAddressBegin.View(), L"1");
    EXPECT_TRUE(five.ranges[1].busAddressEndPresent);
}

TEST(PackedLayout, AbsentTextsStillPack) {
    SqxFDT_FDT_CommunicationError e;
    e.communicationError = com::Bstr(L"abort");
    EXPECT_EQ(Packed(e), "[S'abort',S'',B0,S'',B0,S'']");
}

TEST(PackedLayout, ProgressPercentMinusOneSurvives) {
    SProgressEvent p(L"x", -1, false);
    com::Variant v;
    ASSERT_TRUE(p.ToVariant(&v));
    SProgressEvent back;
    ASSERT_TRUE(back.FromVariant(v));
    EXPECT_EQ(back.percent, -1);
}

// The smallest possible record: Exchange moves nothing and reports success, so packing has to cope
// with zero elements.
struct Empty : CqxVARecord<Empty> {
    bool Exchange() override { return true; }
};

TEST(Packer, RecordWithoutFieldsPacksIntoEmptyArray) {
    Empty e;
    com::Variant v;
    ASSERT_TRUE(e.ToVariant(&v));
    EXPECT_EQ(VariantSig(v), "[]");
    EXPECT_TRUE(e.FromVariant(v));
}

TEST(Packer, NullOutAndWrongVariantTypeFail) {
    SProgressEvent p;
    EXPECT_FALSE(p.ToVariant(nullptr));
    com::Variant i4(5);
    EXPECT_FALSE(p.FromVariant(i4));
}

TEST(Packer, AnyNonZeroBoolUnpacksAsTrue) {
    // Built by hand because packing a record writes true as -1, while this test needs the boolean
    // value 1.
    SAFEARRAY* a = SafeArrayCreateVector(VT_VARIANT, 0, 3);
    VARIANT e;
    LONG i = 0;
    e.vt = VT_BSTR;
    e.bstrVal = SysAllocString(L"t");
    SafeArrayPutElement(a, &i, &e);
    // SafeArrayPutElement stored its own copy of the string, so the local one has to be freed
    // before the variant is reused for a number.
    VariantClear(&e);
    i = 1;
    e.vt = VT_I4;
    e.lVal = 5;
    SafeArrayPutElement(a, &i, &e);
    i = 2;
    e.vt = VT_BOOL;
    e.boolVal = 1;
    SafeArrayPutElement(a, &i, &e);
    com::Variant v;
    v.vt = VT_ARRAY | VT_VARIANT;
    v.parray = a;
    SProgressEvent p;
    ASSERT_TRUE(p.FromVariant(v));
    EXPECT_TRUE(p.skippable);
}

// Replaces the leaf at `path` (indexes through nested arrays) with `with`.
void ReplaceLeaf(VARIANT& packed, const std::vector<LONG>& path, size_t depth, const VARIANT& with) {
    LONG index = path[depth];
    if (depth + 1 == path.size()) {
        ASSERT_EQ(SafeArrayPutElement(packed.parray, &index, const_cast<VARIANT*>(&with)), S_OK);
        return;
    }
    com::Variant inner;
    ASSERT_EQ(SafeArrayGetElement(packed.parray, &index, &inner), S_OK);
    ReplaceLeaf(inner, path, depth + 1, with);
    ASSERT_EQ(SafeArrayPutElement(packed.parray, &index, &inner), S_OK);
}

// Lists the index path of every position, with prefix as a shared stack that is pushed before and
// popped after each element. Two packed ranges give ten paths: four at the top (text, count, two
// records) and three inside each record. An empty array has an upper bound of -1 and adds none.
void CollectLeaves(const VARIANT& packed, std::vector<LONG>& prefix, std::vector<std::vector<LONG>>& out) {
    LONG upper = -1;
    SafeArrayGetUBound(packed.parray, 1, &upper);
    for (LONG i = 0; i <= upper; ++i) {
        com::Variant e;
        SafeArrayGetElement(packed.parray, &i, &e);
        prefix.push_back(i);
        out.push_back(prefix);  // nested arrays are positions too
        if (e.vt == (VT_ARRAY | VT_VARIANT)) CollectLeaves(e, prefix, out);
        prefix.pop_back();
    }
}

// Holds factories and not objects, so that every damaged position starts with an untouched target.
struct Sample {
    const char* name;
    std::function<std::unique_ptr<CqxVAPacker>()> make;   // a filled record
    std::function<std::unique_ptr<CqxVAPacker>()> other;  // a differently filled target
};

// Moves a record to the heap behind the common packer base, which lets one loop run over records
// of different types.
template <class R>
std::unique_ptr<CqxVAPacker> Own(R r) {
    return std::make_unique<R>(std::move(r));
}

// Source and target differ in content within each row. With equal content, a partly written target
// would look unchanged and the comparison would prove nothing.
std::vector<Sample> Samples() {
    return {
        {"error", [] { return Own(SampleError()); },
         [] {
             SqxFDT_FDT_CommunicationError e;
             e.tag = com::Bstr(L"old");
             return Own(e);
         }},
        {"category", [] { return Own(SampleCategory()); }, [] { return Own(SqxFDT_FDT_BusCategory()); }},
        {"ranges", [] { return Own(SampleRanges(2)); }, [] { return Own(SampleRanges(4)); }},
        {"scan request", [] { return Own(SampleScanModeRequest()); },
         [] {
             SqxFdtScanRequest q;
             q.busAddressRangesPresent = true;
             q.busAddressRanges = SampleRanges(1);
             return Own(q);
         }},
        {"progress", [] { return Own(SProgressEvent(L"a", 3, true)); }, [] { return Own(SProgressEvent(L"b", 9, false)); }},
        {"online", [] { return Own(SOnlineParamData(L"a", L"b")); }, [] { return Own(SOnlineParamData(L"c", L"d")); }},
        {"update", [] { return Own(SParamUpdateInfo(1, 2)); }, [] { return Own(SParamUpdateInfo(3, 4)); }},
    };
}

TEST(Unpack, WrongTypeAtAnyPositionFailsAndChangesNothing) {
    // A double occurs in none of the sample records, so it is the wrong type wherever it is
    // placed, including where a nested array is expected.
    VARIANT r8;
    r8.vt = VT_R8;
    r8.dblVal = 1.5;
    for (const Sample& s : Samples()) {
        auto source = s.make();
        com::Variant packed;
        ASSERT_TRUE(source->ToVariant(&packed)) << s.name;
        std::vector<std::vector<LONG>> leaves;
        std::vector<LONG> prefix;
        CollectLeaves(packed, prefix, leaves);
        for (const auto& path : leaves) {
            // Starts again from the intact form, so exactly one position is wrong in each round.
            com::Variant bad(packed);
            ReplaceLeaf(bad, path, 0, r8);
            auto target = s.other();
            com::Variant before;
            // The target's own packed form serves as a snapshot. Comparing signatures before and
            // after covers all packed fields without naming them.
            ASSERT_TRUE(target->ToVariant(&before));
            EXPECT_FALSE(target->FromVariant(bad)) << s.name << " at depth " << path.size() << " index " << path.back();
            com::Variant after;
            ASSERT_TRUE(target->ToVariant(&after));
            EXPECT_EQ(VariantSig(after), VariantSig(before)) << s.name;
        }
        // The untouched form unpacks into the target.
        auto target = s.other();
        ASSERT_TRUE(target->FromVariant(packed)) << s.name;
        com::Variant again;
        ASSERT_TRUE(target->ToVariant(&again));
        EXPECT_EQ(VariantSig(again), VariantSig(packed)) << s.name;
    }
}

TEST(Unpack, SignedElementDoesNotFillUnsignedField) {
    SParamUpdateInfo info(1, 2);
    com::Variant packed;
    ASSERT_TRUE(info.ToVariant(&packed));
    // The value 7 would fit, but it is VT_I4 and the field is VT_UI4. The types have to match
    // exactly, with no conversion.
    com::Variant i4(7);
    LONG index = 0;
    ASSERT_EQ(SafeArrayPutElement(packed.parray, &index, &i4), S_OK);
    SParamUpdateInfo target;
    EXPECT_FALSE(target.FromVariant(packed));
}

TEST(Unpack, LyingCountFailsWithoutAllocating) {
    struct Case {
        ULONG count;
    };
    // The first count is just one too many and the other two are extreme values that would
    // overflow a careless size calculation. With count 3 the ranges array has only four elements,
    // so the third record at index 4 does not exist.
    for (ULONG count : {3ul, 0x7FFFFFFFul, 0xFFFFFFFFul}) {
        auto ranges = SampleRanges(2);
        com::Variant packed;
        ASSERT_TRUE(ranges.ToVariant(&packed));
        com::Variant lie(count);
        LONG index = 1;
        ASSERT_EQ(SafeArrayPutElement(packed.parray, &index, &lie), S_OK);
        auto target = SampleRanges(1);
        EXPECT_FALSE(target.FromVariant(packed)) << count;
        EXPECT_EQ(target.ranges.size(), 1u);

        auto category = SampleCategory();
        com::Variant packedCategory;
        ASSERT_TRUE(category.ToVariant(&packedCategory));
        // Here the array is long enough for a count of 3, but the third number would be taken from
        // index 7, where the next flag stands, so the type check has to stop it.
        index = 4;  // the number count
        ASSERT_EQ(SafeArrayPutElement(packedCategory.parray, &index, &lie), S_OK);
        SqxFDT_FDT_BusCategory other;
        EXPECT_FALSE(other.FromVariant(packedCategory)) << count;
        EXPECT_TRUE(other.numbers.empty());
    }
}

TEST(Unpack, TwoDimensionalArrayIsRefused) {
    // A two by two array. Its variant type is the expected one, so only a check of the number of
    // dimensions can refuse it.
    SAFEARRAYBOUND bounds[2] = {{2, 0}, {2, 0}};
    com::Variant v;
    v.parray = SafeArrayCreate(VT_VARIANT, 2, bounds);
    v.vt = VT_ARRAY | VT_VARIANT;
    SParamUpdateInfo info;
    EXPECT_FALSE(info.FromVariant(v));
    SParamUpdateInfoList list;
    EXPECT_EQ(UnpackParamUpdateInfoList(list, v), E_INVALIDARG);
}

TEST(UpdateList, PacksOneRecordPerEntry) {
    SParamUpdateInfoList list{{1004, 100}, {1005, 0}};
    com::Variant v;
    ASSERT_EQ(PackParamUpdateInfoList(list, &v), S_OK);
    EXPECT_EQ(VariantSig(v), "[[U1004,U100],[U1005,U0]]");
    SParamUpdateInfoList back;
    ASSERT_EQ(UnpackParamUpdateInfoList(back, v), S_OK);
    ASSERT_EQ(back.size(), 2u);
    EXPECT_EQ(back[1].paramId, 1005u);
    EXPECT_EQ(back[0].refreshPeriod, 100u);

    com::Variant empty;
    ASSERT_EQ(PackParamUpdateInfoList({}, &empty), S_OK);
    EXPECT_EQ(VariantSig(empty), "[]");
    EXPECT_EQ(PackParamUpdateInfoList(list, nullptr), E_POINTER);
}

TEST(UpdateList, UnpackCases) {
    SParamUpdateInfoList list{{9, 9}};
    // An empty variant counts as an empty list: the call succeeds and removes the old entry. A
    // variant of another type is an error instead.
    EXPECT_EQ(UnpackParamUpdateInfoList(list, com::Variant()), S_OK);
    EXPECT_TRUE(list.empty());
    EXPECT_EQ(UnpackParamUpdateInfoList(list, com::Variant(5)), E_INVALIDARG);

    SParamUpdateInfoList two{{1, 2}, {3, 4}};
    com::Variant v;
    ASSERT_EQ(PackParamUpdateInfoList(two, &v), S_OK);
    com::Variant plain(7u);
    LONG index = 1;
    ASSERT_EQ(SafeArrayPutElement(v.parray, &index, &plain), S_OK);
    EXPECT_EQ(UnpackParamUpdateInfoList(list, v), E_FAIL);
    // Unlike a single record, the list is not restored on failure: entry 0 was read before the
    // plain number at index 1 stopped the loop, and it stays. Callers have to look at the result
    // before using the list.
    ASSERT_EQ(list.size(), 1u);
    EXPECT_EQ(list[0].paramId, 1u);
}

TEST(CFdtVariant, Constructors) {
    EXPECT_EQ(CFdtVariant().vt, VT_EMPTY);
    CFdtVariant id(1004ul);
    EXPECT_EQ(id.vt, VT_UI4);
    EXPECT_EQ(id.ulVal, 1004u);
    CFdtVariant i4(-5l);
    EXPECT_EQ(i4.vt, VT_I4);
    CFdtVariant error(static_cast<long>(E_ABORT), VT_ERROR);
    EXPECT_EQ(error.vt, VT_ERROR);
    EXPECT_EQ(error.scode, E_ABORT);
    try {
        // The two-argument form takes the type from the caller. It accepts VT_ERROR above but
        // throws for VT_BSTR, where the number would be read as a string pointer.
        CFdtVariant bad(5, VT_BSTR);
        FAIL() << "no exception";
    } catch (const com::ComError& e) {
        EXPECT_EQ(e.hr(), E_INVALIDARG);
    }
    com::Variant text(L"t");
    CFdtVariant copy(static_cast<const VARIANT&>(text));
    // The pointers have to differ because each variant frees its own string. A shared one would be
    // freed twice.
    EXPECT_NE(copy.bstrVal, text.bstrVal);
    EXPECT_STREQ(copy.bstrVal, L"t");
}

}  // namespace

namespace {

std::wstring Written(const SviDuduScanIdentification& id) {
    com::Bstr text;
    // EXPECT is used because the ASSERT macros return without a value and do not compile in a
    // function that returns a string.
    EXPECT_EQ(id.WriteScanIdentification(text.Out()), S_OK);
    return std::wstring(text.View());
}

}  // namespace

// The scan identification writes its element: the configured state's name,
// the identification with the tag escaped, and the communication error and
// the extra text only when present.
TEST(ScanIdentification, WritesTheElementOfTheRecord) {
    SviDuduScanIdentification id;
    id.shortAddress = 3;
    id.universalCommandRevisionLevel = 7;
    // Codes are given in hexadecimal but written in decimal: 0x26 becomes 38, 0x0B becomes 11 and
    // 0x123456 becomes 1193046.
    id.manufacturerIdentificationCode = 0x26;
    id.deviceTypeID = 0x0B;
    id.softwareRevision = 4;
    // Has to come out as "5.2", without the extra digits that appear when a float is widened to
    // double.
    id.hardwareRevision = 5.2f;
    // Covers the characters that need escaping in an attribute. The control character 0x01 is not
    // allowed in XML 1.0 at all, so it is replaced by the character U+FFFD.
    id.tag = com::Bstr(L"T&<\"\x01");
    id.deviceID = 0x123456;
    id.deviceCommandRevisionLevel = 9;
    id.deviceFlag = 1;
    const std::wstring body =
        L"  <IdAddress hartident:shortAddress=\"3\" />\n"
        L"  <IdBusProtocol hartident:busProtocol=\"HART\" />\n"
        L"  <IdBusProtocolVersion hartident:universalCommandRevisionLevel=\"7\" />\n"
        L"  <IdManufacturer hartident:manufacturerIdentificationCode=\"38\" />\n"
        L"  <IdTypeID hartident:deviceTypeID=\"11\" />\n"
        L"  <IdSoftwareRevision hartident:softwareRevision=\"4\" />\n"
        L"  <IdHardwareRevision hartident:hardwareRevision=\"5.2\" />\n"
        L"  <IdTag hartident:tag=\"T&amp;&lt;&quot;&#xFFFD;\" />\n"
        L"  <IdSerialNumber hartident:deviceID=\"1193046\" />\n"
        L"  <DeviceCommandRevisionLevel hartident:deviceCommandRevisionLevel=\"9\" />\n"
        L"  <DeviceFlag hartident:deviceFlag=\"1\" />";
    // State 4 lies past the named ones and falls back to the same name as 0.
    const struct {
        LONG state;
        const wchar_t* name;
    } states[] = {{0, L"notApplicable"},
                  {1, L"configuredAndPhysicallyAvailable"},
                  {2, L"configuredAndNotPhysicallyAvailable"},
                  {3, L"availableButNotConfigured"},
                  {4, L"notApplicable"}};
    for (const auto& s : states) {
        id.configuredState = s.state;
        // The spaces matter: with no error and no extra text, a single space stands in for each of
        // them, before the body and before the closing tag. When the parts are present, those
        // spaces are gone.
        EXPECT_EQ(Written(id), L"<ScanIdentification configuredState=\"" + std::wstring(s.name) + L"\">\n " + body +
                                   L" </ScanIdentification>");
    }
    id.configuredState = 0;
    id.errorPresent = true;
    id.communicationError.communicationError = com::Bstr(L"timeout");
    id.communicationError.tag = com::Bstr(L"A\"B");
    id.communicationError.errorCodePresent = true;
    id.communicationError.errorCode = com::Bstr(L"16");
    // Set without its present flag, so the descriptor must not show up in the output.
    id.communicationError.descriptor = com::Bstr(L"not written");
    id.extraTextPresent = true;
    // Goes into the element as it stands: its brackets and quotes stay markup, unlike those in the
    // tag.
    id.extraText = com::Bstr(L"<Extra a=\"1\"/>");
    EXPECT_EQ(Written(id), L"<ScanIdentification configuredState=\"notApplicable\">\n"
                           L"<fdt:CommunicationError communicationError=\"timeout\" tag=\"A&quot;B\" errorCode=\"16\" />\n" +
                               body + L"<Extra a=\"1\"/></ScanIdentification>");
    EXPECT_EQ(id.WriteScanIdentification(nullptr), E_INVALIDARG);
}
