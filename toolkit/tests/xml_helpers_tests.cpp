/*
 * Checks the free helper functions that read, build, escape, quote and load XML, on small
 * documents written out in the tests. The path tests load their samples through a handler with an
 * empty schema list and then read them with the paths they list; the other tests use the helpers
 * directly on parsed text. Many start their out-parameters from a value that the call must change,
 * so that a value left unwritten is noticed. Built documents are compared by structure and not as
 * text. The number test depends on the locale and, in a run with a comma, on an environment
 * variable.
 */
#include <gtest/gtest.h>

#include <cstdlib>

#include "../../platform/com/Variant.h"
#include "xml_handler_owner.h"

using namespace xmltest;

namespace {

// Holds nothing but the empty string that ends a list. The cache therefore stays empty, and
// attributes in the samples are read as plain text without schema types.
const wchar_t* const kNoSchemas[] = {L""};

// Binds the prefix a to what the HART samples declare as their default namespace, which has no
// prefix in the documents themselves. Without it a path such as a:FDT could not be resolved. The
// fdt prefix is the one the samples use too.
const wchar_t kHartNamespaces[] =
    L"xmlns:a=\"x-schema:FDTHARTCommunicationSchema.xml\" xmlns:fdt=\"x-schema:FDTDataTypesSchema.xml\"";

// Has a declaration, line breaks and indents, unlike the other samples, so the paths are also
// tried with blank text between the elements. The values 226 and 255 do not fit a signed byte.
const wchar_t kConnect[] =
    L"<?xml version=\"1.0\"?>\n"
    L"<FDT xmlns=\"x-schema:FDTHARTCommunicationSchema.xml\" xmlns:fdt=\"x-schema:FDTDataTypesSchema.xml\">\n"
    L" <ConnectRequest fdt:tag=\"TT-101\" fdt:systemTag=\"sys-7\">\n"
    L"  <LongAddress manufacturerId=\"38\" deviceTypeId=\"226\" address1=\"1\" address2=\"2\" address3=\"255\"/>\n"
    L"  <ShortAddress shortAddress=\"5\"/>\n"
    L" </ConnectRequest>\n</FDT>";
const wchar_t kDataExchange[] =
    L"<FDT xmlns=\"x-schema:FDTHARTCommunicationSchema.xml\" xmlns:fdt=\"x-schema:FDTDataTypesSchema.xml\">"
    L"<DataExchangeRequest communicationReference=\"0f6b2c1e-1111-2222-3333-444455556666\" commandNumber=\"3\">"
    L"<fdt:CommunicationData byteArray=\"0A0B0C\"/></DataExchangeRequest></FDT>";
// Both requests stand in one document, the unsubscribe first. A path has to go by the element
// name: taking the first communicationReference would give ref-u where ref-s is wanted.
const wchar_t kSubscribe[] =
    L"<FDT xmlns=\"x-schema:FDTHARTCommunicationSchema.xml\" xmlns:fdt=\"x-schema:FDTDataTypesSchema.xml\">"
    L"<UnsubscribeRequest communicationReference=\"ref-u\"/><SubscribeRequest communicationReference=\"ref-s\"/>"
    L"</FDT>";
const wchar_t kDisconnect[] =
    L"<FDT xmlns=\"x-schema:FDTHARTCommunicationSchema.xml\" xmlns:fdt=\"x-schema:FDTDataTypesSchema.xml\">"
    L"<DisconnectRequest communicationReference=\"ref-d\"/></FDT>";
// The second range has no busAddressEnd, which TypedReadsOfRequests uses as its absent attribute.
const wchar_t kScanRanges[] =
    L"<FDT xmlns=\"x-schema:FDTScanRequestSample.xml\" xmlns:fdt=\"x-schema:FDTDataTypesSchema.xml\">"
    L"<BusAddressRanges fdt:busCategory=\"036D1498-387B-11D4-86E1-00E0987270B9\">"
    L"<BusAddressRange busAddressBegin=\"3\" busAddressEnd=\"7\"/><BusAddressRange busAddressBegin=\"60\"/>"
    L"</BusAddressRanges></FDT>";
// Carries busCategory on ScanMode where the sample above has it on BusAddressRanges. The two
// documents are told apart by which of the two paths finds something.
const wchar_t kScanMode[] =
    L"<FDT xmlns=\"x-schema:FDTScanRequestSample.xml\" xmlns:fdt=\"x-schema:FDTDataTypesSchema.xml\">"
    L"<ScanMode fdt:busCategory=\"bus\" scanMode=\"openGUI\"/></FDT>";
// Both attributes have prefixes declared in the document itself, so reading them relies on the
// namespaces that the load takes from the root element.
const wchar_t kFunctionCall[] =
    L"<FDT xmlns=\"x-schema:DTMFunctionCallSchema.xml\" xmlns:func=\"x-schema:DTMFunctionsSchema.xml\" "
    L"xmlns:ops=\"x-schema:FDTOperationPhaseSchema.xml\">"
    L"<FDTFunctionCall func:functionId=\"8\" ops:operationPhase=\"engineering\"/></FDT>";
const wchar_t kUserInformation[] =
    L"<FDT xmlns=\"x-schema:FDTUserInformationSchema.xml\"><FDTUserInformation userLevel=\"maintenance\"/></FDT>";
const wchar_t kDtmDevice[] =
    L"<FDT xmlns=\"x-schema:DTMParameterSchema.xml\" xmlns:fdt=\"x-schema:FDTDataTypesSchema.xml\">"
    L"<DtmDevice fdt:tag=\"PT-7\"><BusInformation><SlaveAddress slaveAddress=\"12\"/></BusInformation>"
    L"</DtmDevice></FDT>";

class XmlPaths : public ::testing::Test {
protected:
    void SetUp() override {
        // Set before the cache is initialised, because the global may still hold the list or the
        // null of an earlier user.
        g_schemaList = kNoSchemas;
        // With no schema to look for, a null folder is accepted.
        ASSERT_EQ(owner.InitializeSchemaCache(nullptr), S_OK);
    }
    com::ComPtr<IXMLDOMDocument2> Load(const wchar_t* xml, bool hartNamespaces = false) {
        com::ComPtr<IXMLDOMDocument2> doc;
        VARIANT_BOOL ok = VARIANT_FALSE;
        // EXPECT and not ASSERT, since ASSERT can only be used in a function returning void. After
        // a failed load the result is null, and the table test stops on that.
        EXPECT_EQ(owner.LoadXMLDocument(com::Bstr(xml), doc.Out(), &ok), S_OK);
        if (doc && hartNamespaces) {
            // Replaces the selection namespaces that the load has set from the root element. This
            // is why only tests on the HART samples ask for it: the other samples use the prefixes
            // of their own root.
            com::Variant ns(kHartNamespaces);
            EXPECT_EQ(doc->setProperty(com::Bstr(L"SelectionNamespaces"), ns), S_OK);
        }
        return doc;
    }
    ComInit com;
    TestOwner<DtmToolkitTraits> owner;
};

// The paths of the channel and the DTM on sample documents, each with what it selects.
TEST_F(XmlPaths, ChannelAndDtmPathsSelectWhatTheyRead) {
    struct Case {
        const wchar_t* doc;
        bool hart;
        const wchar_t* xpath;
        const wchar_t* expected;
    } cases[] = {
        {kConnect, true, L"a:FDT/a:ConnectRequest/@fdt:tag", L"TT-101"},
        {kConnect, true, L"//FDT/ConnectRequest/@fdt:systemTag", L"sys-7"},
        {kConnect, true, L"a:FDT/a:ConnectRequest/a:LongAddress/@manufacturerId", L"38"},
        {kConnect, true, L"a:FDT/a:ConnectRequest/a:LongAddress/@address3", L"255"},
        {kConnect, true, L"a:FDT/a:ConnectRequest/a:ShortAddress/@shortAddress", L"5"},
        {kDataExchange, true, L"a:FDT/a:DataExchangeRequest/@communicationReference",
         L"0f6b2c1e-1111-2222-3333-444455556666"},
        {kDataExchange, true, L"a:FDT/a:DataExchangeRequest/@commandNumber", L"3"},
        {kDataExchange, true, L"a:FDT/a:DataExchangeRequest/fdt:CommunicationData/@byteArray", L"0A0B0C"},
        {kDataExchange, true, L"a:FDT/a:SubscribeRequest/@communicationReference", L"<none>"},
        {kSubscribe, true, L"a:FDT/a:DataExchangeRequest/@communicationReference", L"<none>"},
        {kSubscribe, true, L"a:FDT/a:SubscribeRequest/@communicationReference", L"ref-s"},
        {kSubscribe, true, L"a:FDT/a:UnsubscribeRequest/@communicationReference", L"ref-u"},
        {kDisconnect, true, L"a:FDT/a:DisconnectRequest/@communicationReference", L"ref-d"},
        {kScanRanges, false, L"FDT/BusAddressRanges/@fdt:busCategory", L"036D1498-387B-11D4-86E1-00E0987270B9"},
        {kScanRanges, false, L"FDT/ScanMode/@fdt:busCategory", L"<none>"},
        {kScanMode, false, L"FDT/ScanMode/@fdt:busCategory", L"bus"},
        {kScanMode, false, L"FDT/ScanMode/@scanMode", L"openGUI"},
        {kScanMode, false, L"FDT/BusAddressRanges/@fdt:busCategory", L"<none>"},
        {kFunctionCall, false, L"FDT/FDTFunctionCall/@func:functionId", L"8"},
        {kFunctionCall, false, L"*/FDTFunctionCall/@func:functionId", L"8"},
        {kFunctionCall, false, L"*/FDTFunctionCall/@ops:operationPhase", L"engineering"},
        {kUserInformation, false, L"*/FDTUserInformation/@userLevel", L"maintenance"},
        {kDtmDevice, false, L"FDT/DtmDevice/@fdt:tag", L"PT-7"},
        {kDtmDevice, false, L"FDT/DtmDevice/BusInformation/SlaveAddress/@slaveAddress", L"12"},
    };
    for (const Case& c : cases) {
        auto doc = Load(c.doc, c.hart);
        ASSERT_TRUE(doc);
        EXPECT_EQ(Attr(doc.get(), c.xpath), c.expected) << c.xpath;
    }
}

TEST_F(XmlPaths, TypedReadsOfRequests) {
    auto connect = Load(kConnect, true);
    // The expected 226 lies above 127, so the value has to be handled as unsigned.
    BYTE b = 0;
    EXPECT_EQ(GetXMLNodeByte(&b, connect.get(), L"a:FDT/a:ConnectRequest/a:LongAddress/@deviceTypeId"), S_OK);
    EXPECT_EQ(b, 226);
    // A recognisable value: after the failed read it must still be 99, so a caller's default
    // survives a missing node.
    b = 99;
    EXPECT_EQ(GetXMLNodeByte(&b, connect.get(), L"a:FDT/a:ConnectRequest/a:Missing/@x"), E_FAIL);
    EXPECT_EQ(b, 99);  // unchanged

    auto call = Load(kFunctionCall);
    com::Variant id;
    // The same attribute is read twice, as a VARIANT of a requested type and as a LONG, once from
    // the named root and once with * in its place.
    EXPECT_EQ(GetXMLNodeValue(call.get(), L"FDT/FDTFunctionCall/@func:functionId", &id, VT_I4), S_OK);
    EXPECT_EQ(id.vt, VT_I4);
    EXPECT_EQ(id.lVal, 8);
    LONG l = 0;
    EXPECT_EQ(GetXMLNodeLong(&l, call.get(), L"*/FDTFunctionCall/@func:functionId"), S_OK);
    EXPECT_EQ(l, 8);

    auto scan = Load(kScanRanges);
    com::ComPtr<IXMLDOMNodeList> ranges;
    ASSERT_EQ(scan->selectNodes(com::Bstr(L"FDT/BusAddressRanges/BusAddressRange"), ranges.Out()), S_OK);
    LONG count = 0;
    ranges->get_length(&count);
    ASSERT_EQ(count, 2);
    com::ComPtr<IXMLDOMNode> second;
    // Items count from 0, so this is the second range, with begin 60 and no end.
    ranges->get_item(1, second.Out());
    com::Bstr text;
    // Starts as true, so that the false below must have been written by the optional reader.
    bool present = true;
    EXPECT_EQ(GetXMLNodeString(text.Out(), second.get(), L"@busAddressBegin"), S_OK);
    EXPECT_EQ(text.View(), L"60");
    // A missing attribute is no error for the optional reader: it answers S_OK and clears present.
    // The plain reader below treats the same attribute as a failure.
    EXPECT_EQ(GetOptionalXMLNodeString(text.Out(), &present, second.get(), L"@busAddressEnd"), S_OK);
    EXPECT_FALSE(present);
    EXPECT_EQ(GetXMLNodeString(text.Out(), second.get(), L"@busAddressEnd"), E_FAIL);
}

// The document is an out-parameter: whatever the caller's variable held is
// never read or released.
TEST(XmlReaders, PlainDocumentsAreWrittenToUninitialisedOutParameters) {
    ComInit com;
    // One text that parses and one that does not; the out-pointer has to be written in both cases.
    for (const wchar_t* xml : {L"<A/>", L"<A>"}) {
        IXMLDOMDocument2* doc = reinterpret_cast<IXMLDOMDocument2*>(static_cast<uintptr_t>(0xDEADBEE0));
        VARIANT_BOOL ok = VARIANT_TRUE;
        const HRESULT hr = LoadPlainXMLDocument(xml, &doc, &ok);
        // The character at index 2 tells the texts apart: it is / in <A/> and > in <A>.
        EXPECT_EQ(hr, xml[2] == L'/' ? S_OK : S_FALSE) << xml;
        ASSERT_NE(doc, reinterpret_cast<IXMLDOMDocument2*>(static_cast<uintptr_t>(0xDEADBEE0))) << xml;
        // After a failed load the pointer may be null or an unparsed document, and the latter has
        // to be released as well.
        if (doc != nullptr) doc->Release();
    }
}

// Values and texts are out-parameters too: an uninitialised VARIANT or BSTR
// (here one that claims to hold a text at an address where none lives) is
// written over, never cleared or freed; on a failed read it is left empty.
TEST(XmlReaders, ValuesAndTextsAreWrittenToUninitialisedOutParameters) {
    // Declared before the documents, so that it is destroyed after they have released their
    // interfaces. The tests below keep the same order.
    ComInit com;
    auto doc = Parse(L"<A k=\"12\"><B>b</B></A>");
    BSTR const garbage = reinterpret_cast<BSTR>(static_cast<uintptr_t>(0xDEADBEE0));
    // The third path selects nothing, which gives the failed read after which the VARIANT has to
    // be empty.
    struct Case {
        const wchar_t* xpath;
        VARTYPE vt;
        HRESULT result;
    } cases[] = {{L"A/@k", VT_BSTR, S_OK}, {L"A/@k", VT_I4, S_OK}, {L"A/Z", VT_BSTR, E_FAIL}};
    for (const Case& c : cases) {
        // A raw VARIANT and not com::Variant, because it must not start out empty. If the helper
        // called VariantClear on it, the made-up address would go to SysFreeString.
        VARIANT v;
        v.vt = VT_BSTR;
        v.bstrVal = garbage;
        EXPECT_EQ(GetXMLNodeValue(doc.get(), c.xpath, &v, c.vt), c.result) << c.xpath;
        com::Variant owned;
        // Hands the content over to owned, which clears it at the end of each round whatever type
        // came back.
        owned.Attach(&v);
        if (c.result == S_OK) {
            EXPECT_EQ(owned.vt, c.vt) << c.xpath;
        } else {
            EXPECT_EQ(owned.vt, VT_EMPTY) << c.xpath;
        }
    }
    using Reader = HRESULT (*)(IXMLDOMNode*, const wchar_t*, BSTR*);
    // The readers take their parameters in different orders, and some also need a presence flag.
    // These lambdas bring them to one signature, so that the same checks run on each; having no
    // captures, they convert to plain function pointers.
    const Reader readers[] = {
        [](IXMLDOMNode* n, const wchar_t* x, BSTR* out) { return GetXMLNodeString(out, n, x); },
        [](IXMLDOMNode* n, const wchar_t* x, BSTR* out) {
            bool present = false;
            return GetOptionalXMLNodeString(out, &present, n, x);
        },
        [](IXMLDOMNode* n, const wchar_t* x, BSTR* out) {
            bool present = false;
            return GetInheritedXMLNodeString(out, &present, n, x);
        },
        [](IXMLDOMNode* n, const wchar_t* x, BSTR* out) { return GetXMLNodeXml(n, x, out); },
    };
    for (Reader read : readers) {
        // Filled again before each call, so that a pointer from the round before cannot pass for a
        // fresh result.
        BSTR text = garbage;
        EXPECT_EQ(read(doc.get(), L"A/@k", &text), S_OK);
        EXPECT_NE(text, garbage);
        SysFreeString(text);
        text = garbage;
        // An empty path makes each reader fail, and the text must then be null, which a caller may
        // free without a check.
        EXPECT_TRUE(FAILED(read(doc.get(), L"", &text)));
        EXPECT_EQ(text, nullptr);
    }
}

TEST(XmlReaders, ArgumentsAndPresence) {
    ComInit com;
    // The attribute k sits on the outermost element and m on the innermost, so that the inherited
    // reads below have to pass over elements without it in either direction.
    auto doc = Parse(L"<A k=\"1\"><B><C m=\"3\"/></B><D>text &amp; more</D></A>");
    com::Variant v;
    com::Bstr text;
    bool present = false;
    // Null pointers give E_POINTER, an empty path E_INVALIDARG, and a path that selects nothing
    // E_FAIL.
    EXPECT_EQ(GetXMLNodeValue(nullptr, L"A", &v, VT_BSTR), E_POINTER);
    EXPECT_EQ(GetXMLNodeValue(doc.get(), L"A", nullptr, VT_BSTR), E_POINTER);
    EXPECT_EQ(GetXMLNodeValue(doc.get(), L"", &v, VT_BSTR), E_INVALIDARG);
    EXPECT_EQ(GetXMLNodeValue(doc.get(), L"A/Z", &v, VT_BSTR), E_FAIL);
    // The existence check has no error to return, so a null node and an empty path both answer
    // false.
    EXPECT_FALSE(XMLNodeExists(nullptr, L"A"));
    EXPECT_FALSE(XMLNodeExists(doc.get(), L""));
    EXPECT_TRUE(XMLNodeExists(doc.get(), L"A/B/C"));
    EXPECT_FALSE(XMLNodeExists(doc.get(), L"A/B/Z"));
    EXPECT_EQ(GetOptionalXMLNodeString(text.Out(), &present, doc.get(), L"A/@k"), S_OK);
    EXPECT_TRUE(present);
    EXPECT_EQ(text.View(), L"1");

    EXPECT_EQ(GetXMLNodeXml(doc.get(), L"A/B", text.Out()), S_OK);
    // The extracted text is parsed again and compared by structure, since its exact spelling is up
    // to the parser. Here it is B without attributes, holding C with m=3.
    EXPECT_EQ(DocumentStructure(Parse(text).get()), L"{}B[]({}C[{}m=3;]())");
    EXPECT_EQ(GetXMLNodeXml(doc.get(), L"A/Z", text.Out()), E_FAIL);
    EXPECT_EQ(GetXMLNodeXml(doc.get(), L"", text.Out()), E_INVALIDARG);
    EXPECT_EQ(GetXMLNodeXml(nullptr, L"A", text.Out()), E_POINTER);

    // Up the parents and down the first children.
    com::ComPtr<IXMLDOMNode> c, a;
    doc->selectSingleNode(com::Bstr(L"A/B/C"), c.Out());
    doc->selectSingleNode(com::Bstr(L"A"), a.Out());
    // The search goes up by default: C and B have no k, A has it with the value 1.
    EXPECT_EQ(GetInheritedXMLNodeString(text.Out(), &present, c.get(), L"@k"), S_OK);
    EXPECT_TRUE(present);
    EXPECT_EQ(text.View(), L"1");
    // The last argument turns the search round: from A it goes down through B to C, where m is 3.
    EXPECT_EQ(GetInheritedXMLNodeString(text.Out(), &present, a.get(), L"@m", false), S_OK);
    EXPECT_TRUE(present);
    EXPECT_EQ(text.View(), L"3");
    // Nothing found is S_FALSE here in both directions, while the optional reader answers S_OK for
    // an absent attribute. Both clear present.
    EXPECT_EQ(GetInheritedXMLNodeString(text.Out(), &present, a.get(), L"@none", false), S_FALSE);
    EXPECT_FALSE(present);
    EXPECT_EQ(GetInheritedXMLNodeString(text.Out(), &present, c.get(), L"@none"), S_FALSE);
    EXPECT_FALSE(present);
}

// Numbers under the host's locale: the default run has a decimal point, a
// second run of this program has a comma (QX_EXPECT_DECIMAL tells which).
TEST(XmlNumbers, ReadAndWrittenWhateverTheDecimalSign) {
    const char* expected = std::getenv("QX_EXPECT_DECIMAL");
    char sign[8] = {};
    // Checks the premise: if the locale did not have the expected sign, the numbers below would be
    // tested under the wrong one and could pass without meaning.
    GetLocaleInfoA(LOCALE_SYSTEM_DEFAULT, LOCALE_SDECIMAL, sign, sizeof sign);
    ASSERT_STREQ(sign, expected ? expected : ".");

    ComInit com;
    auto doc = Parse(L"<N a=\"12.5\" b=\"12,5\" c=\"-0.25\" i=\"-7\" big=\"300\"/>");
    // Point and comma are both read as the decimal sign: 12.5 and 12,5 give the same number in
    // either run. All values are exact in binary, so even the VT_R4 one equals its double after
    // widening.
    struct Case {
        const wchar_t* xpath;
        VARTYPE vt;
        double value;
    } cases[] = {{L"N/@a", VT_R8, 12.5}, {L"N/@b", VT_R8, 12.5}, {L"N/@c", VT_R8, -0.25}, {L"N/@a", VT_R4, 12.5}};
    for (const Case& c : cases) {
        com::Variant v;
        ASSERT_EQ(GetXMLNodeValue(doc.get(), c.xpath, &v, c.vt), S_OK) << c.xpath;
        EXPECT_EQ(v.vt, c.vt);
        EXPECT_DOUBLE_EQ(c.vt == VT_R8 ? v.dblVal : v.fltVal, c.value) << c.xpath;
    }
    LONG l = 0;
    EXPECT_EQ(GetXMLNodeLong(&l, doc.get(), L"N/@i"), S_OK);
    EXPECT_EQ(l, -7);
    BYTE b = 1;
    // 300 is a proper integer but larger than 255, so the answer is an overflow and not a type
    // mismatch.
    EXPECT_EQ(GetXMLNodeByte(&b, doc.get(), L"N/@big"), DISP_E_OVERFLOW);

    com::ComPtr<IXMLDOMNode> n;
    doc->selectSingleNode(com::Bstr(L"N"), n.Out());
    // Written numbers take a point under either locale, as the two reads below show.
    EXPECT_EQ(SetXMLAttribute(doc.get(), n.get(), L"w", com::Variant(12.5)), S_OK);
    EXPECT_EQ(SetXMLAttribute(doc.get(), n.get(), L"f", com::Variant(0.5f)), S_OK);
    EXPECT_EQ(Attr(doc.get(), L"N/@w"), L"12.5");
    EXPECT_EQ(Attr(doc.get(), L"N/@f"), L"0.5");
}

// Integers are read in the schema's lexical form whatever the locale: a
// fraction, exponent, group sign or empty text is refused, never rounded.
TEST(XmlReaders, IntegersInTheSchemasFormOnly) {
    ComInit com;
    // Blanks around the number, a plus sign and leading zeros are accepted. Text that is no
    // integer is a type mismatch, even where its value is whole, as with 1.0 or 1e3. A proper
    // integer out of range is an overflow: 256 and -1 for VT_UI1, 4294967296 for VT_UI4 (one above
    // its maximum), and the 23 digits that exceed even 64 bits.
    struct Case {
        const wchar_t* text;
        VARTYPE vt;
        HRESULT result;
        long long value;
    } cases[] = {
        {L"6", VT_UI1, S_OK, 6},           {L" 12\n", VT_UI1, S_OK, 12},   {L"+5", VT_I4, S_OK, 5},
        {L"-7", VT_I4, S_OK, -7},          {L"007", VT_UI4, S_OK, 7},       {L"4294967295", VT_UI4, S_OK, 4294967295LL},
        {L"6.5", VT_UI1, DISP_E_TYPEMISMATCH, 0}, {L"1e1", VT_UI1, DISP_E_TYPEMISMATCH, 0},
        {L"1,1", VT_UI1, DISP_E_TYPEMISMATCH, 0}, {L"", VT_UI1, DISP_E_TYPEMISMATCH, 0},
        {L"1e3", VT_UI4, DISP_E_TYPEMISMATCH, 0}, {L"1.5", VT_UI4, DISP_E_TYPEMISMATCH, 0},
        {L"1,002", VT_UI4, DISP_E_TYPEMISMATCH, 0}, {L"1,0", VT_I4, DISP_E_TYPEMISMATCH, 0},
        {L"1.0", VT_I4, DISP_E_TYPEMISMATCH, 0},  {L"0x10", VT_I4, DISP_E_TYPEMISMATCH, 0},
        {L"- 1", VT_I4, DISP_E_TYPEMISMATCH, 0},  {L"1 2", VT_I4, DISP_E_TYPEMISMATCH, 0},
        {L"256", VT_UI1, DISP_E_OVERFLOW, 0},     {L"-1", VT_UI1, DISP_E_OVERFLOW, 0},
        {L"4294967296", VT_UI4, DISP_E_OVERFLOW, 0}, {L"99999999999999999999999", VT_I4, DISP_E_OVERFLOW, 0},
    };
    for (const Case& c : cases) {
        // The line break in " 12\n" becomes a blank when the attribute is parsed, as XML
        // prescribes, so the reader sees blanks on both sides.
        auto doc = Parse((std::wstring(L"<N v=\"") + c.text + L"\"/>").c_str());
        com::Variant v;
        EXPECT_EQ(GetXMLNodeValue(doc.get(), L"N/@v", &v, c.vt), c.result) << "'" << c.text << "'";
        // The value column has no meaning for refused texts.
        if (c.result != S_OK) continue;
        // Widened to 64 bits, so that one comparison serves all three types; 4294967295 would not
        // fit a signed 32-bit value.
        com::Variant wide;
        ASSERT_EQ(VariantChangeType(&wide, &v, 0, VT_I8), S_OK);
        EXPECT_EQ(wide.llVal, c.value) << "'" << c.text << "'";
    }
    // The same through the byte reader and in an element's text.
    auto doc = Parse(L"<N c=\"6.5\"><E>1e1</E></N>");
    BYTE b = 1;
    // The fraction is refused as a mismatch by the byte reader too, before the range plays a part.
    EXPECT_EQ(GetXMLNodeByte(&b, doc.get(), L"N/@c"), DISP_E_TYPEMISMATCH);
    LONG l = 1;
    EXPECT_EQ(GetXMLNodeLong(&l, doc.get(), L"N/E"), DISP_E_TYPEMISMATCH);
}

// Documents built with the helpers, compared with the expected one by structure.
TEST(XmlBuilders, BuildsTheExpectedDocument) {
    ComInit com;
    auto doc = Parse(L"<FDT xmlns:fdt=\"x-schema:FDTDataTypesSchema.xml\"><DtmDevice/></FDT>");
    // The value contains all five characters that XML markup reserves, so it proves that setting
    // an attribute needs no escaping by the caller.
    ASSERT_EQ(SetXMLAttributeByXPath(doc.get(), L"FDT/DtmDevice", L"fdt:tag", com::Variant(L"T<1>&\"'")), S_OK);
    com::ComPtr<IXMLDOMElement> bus;
    ASSERT_EQ(AppendXMLElementByXPath(doc.get(), L"FDT/DtmDevice", L"BusInformation", bus.Out()), S_OK);
    ASSERT_TRUE(bus);
    // The out-pointer may be null when the caller does not need the new element.
    ASSERT_EQ(AppendXMLElementByXPath(doc.get(), L"FDT/DtmDevice/BusInformation", L"MasterSlaveBus", nullptr), S_OK);
    ASSERT_EQ(SetXMLAttributeByXPath(doc.get(), L"FDT/DtmDevice/BusInformation/MasterSlaveBus", L"busAddress",
                                     com::Variant(5)),
              S_OK);
    com::ComPtr<IXMLDOMNode> exported, vars, variant, last, a;
    // Creates the element in a namespace of its own, which the expected document writes as a
    // default namespace on ExportedVariables.
    ASSERT_EQ(CreateXMLElementByXPath(doc.get(), L"FDT/DtmDevice", L"ExportedVariables",
                                      L"x-schema:DTMParameterSchema.xml", exported.Out()),
              S_OK);
    // The name carries a prefix and the namespace is given with it; the prefix is the one already
    // declared on the root.
    ASSERT_EQ(CreateXMLElement(doc.get(), exported.get(), L"fdt:DtmVariables", L"x-schema:FDTDataTypesSchema.xml",
                               vars.Out()),
              S_OK);
    ASSERT_EQ(SetXMLAttribute(doc.get(), vars.get(), L"name", com::Variant(L"vars")), S_OK);
    // The fragment declares fdt itself although the root does so too. Text is parsed on its own
    // before it is put in, so it must declare each prefix it uses.
    ASSERT_EQ(AppendXMLDocumentNode(doc.get(), vars.get(),
                                    L"<fdt:Variant xmlns:fdt=\"x-schema:FDTDataTypesSchema.xml\" dataType=\"float\"/>",
                                    L"", variant.Out()),
              S_OK);
    com::ComPtr<IXMLDOMNode> root;
    doc->selectSingleNode(com::Bstr(L"FDT"), root.Out());
    // An element named f inside the fragment keeps its content.
    ASSERT_EQ(AppendXMLFragment(doc.get(), root.get(), L"<A x=\"1\"/><f><B/></f><C/>", L"urn:frag", last.Out()), S_OK);
    // With three elements in the fragment, last is the final one at the top level, C.
    com::Bstr name;
    last->get_baseName(name.Out());
    EXPECT_EQ(name.View(), L"C");
    doc->selectSingleNode(com::Bstr(L"FDT/A"), a.Out());
    ASSERT_TRUE(a);
    // Both inserts are placed relative to A, so the order afterwards is Z, A, Y1, Y2, and then f
    // and C from the earlier append.
    ASSERT_EQ(InsertXMLFragmentBefore(doc.get(), a.get(), L"<Z/>", L"", nullptr), S_OK);
    ASSERT_EQ(InsertXMLFragmentAfter(doc.get(), a.get(), L"<Y1/>text<Y2/>", L"", last.Out()), S_OK);
    last->get_baseName(name.Out());
    EXPECT_EQ(name.View(), L"Y2");

    // A, f and C are in urn:frag because that namespace was passed with their fragment, while Z,
    // Y1 and Y2 came with an empty one and are in none.
    const wchar_t expected[] =
        L"<FDT xmlns:fdt=\"x-schema:FDTDataTypesSchema.xml\">"
        L"<DtmDevice fdt:tag=\"T&lt;1&gt;&amp;&quot;'\"><BusInformation><MasterSlaveBus busAddress=\"5\"/>"
        L"</BusInformation><ExportedVariables xmlns=\"x-schema:DTMParameterSchema.xml\">"
        L"<fdt:DtmVariables name=\"vars\"><fdt:Variant dataType=\"float\"/></fdt:DtmVariables>"
        L"</ExportedVariables></DtmDevice>"
        L"<Z/><A xmlns=\"urn:frag\" x=\"1\"/><Y1/><Y2/><f xmlns=\"urn:frag\"><B/></f><C xmlns=\"urn:frag\"/></FDT>";
    // The document is written out and parsed again before the comparison, so escaping and
    // namespace declarations in the text are tested as well as the tree in memory.
    com::Bstr built;
    doc->get_xml(built.Out());
    auto reparsed = Parse(built);
    auto wanted = Parse(expected);
    ASSERT_TRUE(reparsed);
    EXPECT_EQ(DocumentStructure(reparsed.get()), DocumentStructure(wanted.get())) << std::wstring(built.View());
}

// The codes differ by cause, and callers can rely on that: null document E_POINTER, bad name or
// null namespace E_INVALIDARG, missing target or unusable text E_FAIL. CreateXMLElementByXPath
// stands apart and answers S_FALSE when its path selects nothing.
TEST(XmlBuilders, Failures) {
    ComInit com;
    auto doc = Parse(L"<R/>");
    com::ComPtr<IXMLDOMNode> node, root;
    doc->selectSingleNode(com::Bstr(L"R"), root.Out());
    EXPECT_EQ(SetXMLAttributeByXPath(nullptr, L"R", L"a", com::Variant(1)), E_POINTER);
    EXPECT_EQ(SetXMLAttributeByXPath(doc.get(), L"R/Q", L"a", com::Variant(1)), E_FAIL);
    EXPECT_EQ(AppendXMLElementByXPath(doc.get(), L"R/Q", L"E", nullptr), E_FAIL);
    EXPECT_EQ(CreateXMLElement(doc.get(), root.get(), L"", L"", node.Out()), E_INVALIDARG);
    // A null namespace is refused, while an empty one is valid and means no namespace.
    EXPECT_EQ(CreateXMLElement(doc.get(), root.get(), L"E", nullptr, node.Out()), E_INVALIDARG);
    EXPECT_EQ(CreateXMLElementByXPath(doc.get(), L"R/Q", L"E", L"", node.Out()), S_FALSE);
    EXPECT_EQ(AppendXMLDocumentNode(doc.get(), root.get(), L"<E/>", nullptr, node.Out()), E_INVALIDARG);
    EXPECT_EQ(AppendXMLDocumentNode(doc.get(), root.get(), L"not xml", L"", node.Out()), E_FAIL);
    // Text without any element is no fragment to append, although it would be valid content of
    // one.
    EXPECT_EQ(AppendXMLFragment(doc.get(), root.get(), L"just text", L"", node.Out()), E_FAIL);
    EXPECT_EQ(AppendXMLFragment(doc.get(), root.get(), L"<open>", L"", node.Out()), E_FAIL);
    EXPECT_EQ(InsertXMLFragmentAfter(doc.get(), doc.get(), L"<E/>", L"", node.Out()), E_FAIL);  // no parent
    // The namespace is escaped into the wrapper: no way out of the attribute.
    EXPECT_EQ(AppendXMLFragment(doc.get(), root.get(), L"<E/>", L"urn:x\" other=\"1", node.Out()), S_OK);
    com::Bstr ns;
    node->get_namespaceURI(ns.Out());
    // The whole string comes back as the namespace. Put in unescaped, its quote would have ended
    // the value after urn:x and made other="1" a second attribute.
    EXPECT_EQ(ns.View(), L"urn:x\" other=\"1");
    // R holds nothing but this one E, so the failed calls above left no half-made nodes in the
    // document.
    EXPECT_EQ(DocumentStructure(doc.get()), L"{}R[]({urn:x\" other=\"1}E[]())");
}

TEST(XmlLoading, PlainDocument) {
    ComInit com;
    com::ComPtr<IXMLDOMDocument2> doc;
    VARIANT_BOOL ok = VARIANT_TRUE;
    EXPECT_EQ(LoadPlainXMLDocument(L"this is not XML", doc.Out(), &ok), S_FALSE);
    // Unlike the handler's LoadXMLDocument, the plain loader hands out a document even when the
    // text does not parse; the result and the flag tell that it is empty.
    EXPECT_TRUE(doc);
    EXPECT_EQ(ok, VARIANT_FALSE);
    // A null place for the document is E_INVALIDARG here, where the handler's load answers
    // E_POINTER.
    EXPECT_EQ(LoadPlainXMLDocument(L"<a/>", nullptr, &ok), E_INVALIDARG);
    EXPECT_EQ(LoadPlainXMLDocument(L"<p:a xmlns:p=\"urn:p\"><p:b v=\"x\"/></p:a>", doc.Out(), &ok), S_OK);
    EXPECT_EQ(ok, VARIANT_TRUE);
    EXPECT_EQ(Attr(doc.get(), L"p:a/p:b/@v"), L"x");
    com::Variant property;
    // The path above works because the load itself has registered the root's prefix p; this reads
    // the property it set.
    doc->getProperty(com::Bstr(L"SelectionNamespaces"), property.Out());
    ASSERT_EQ(property.vt, VT_BSTR);
    EXPECT_EQ(std::wstring(property.bstrVal), L"xmlns:p=\"urn:p\"");
}

// What a document may cost is bounded before it is parsed.
TEST(XmlLoading, DocumentCostIsBoundedBeforeParsing) {
    // Numbers the names because XML forbids two attributes of one name on an element. For n = 2
    // and no value the text is <a a0="" a1=""/>.
    auto attributes = [](size_t n, const wchar_t* value = L"") {
        std::wstring text = L"<a";
        for (size_t i = 0; i < n; ++i) text += L" a" + std::to_wstring(i) + L"=\"" + value + L"\"";
        return text + L"/>";
    };
    std::wstring manyElements = L"<r>";
    // Gives 4000 attributes in all but only two on each element, since the limit applies to the
    // single element.
    for (int i = 0; i < 2000; ++i) manyElements += L"<e x=\"1\" y=\"2\"/>";
    manyElements += L"</r>";
    // The tags <a> and </a> take 7 characters, so the longest text has exactly kMaxDocumentChars
    // and the next one character more. Equal signs in values, comments and CDATA sections do not
    // count as attributes. A quote inside a comment opens no value, so the attributes that follow
    // it are still counted.
    struct Case {
        const char* name;
        std::wstring text;
        HRESULT result;
    } cases[] = {
        {"small", L"<a b=\"1\"/>", S_OK},
        {"longest", L"<a>" + std::wstring(kMaxDocumentChars - 7, L'x') + L"</a>", S_OK},
        {"too_long", L"<a>" + std::wstring(kMaxDocumentChars - 6, L'x') + L"</a>", E_INVALIDARG},
        {"most_attributes", attributes(kMaxElementAttributes), S_OK},
        {"too_many_attributes", attributes(kMaxElementAttributes + 1), E_INVALIDARG},
        {"equals_in_values", attributes(kMaxElementAttributes, L"x=y"), S_OK},
        {"many_elements", manyElements, S_OK},
        {"equals_in_comment", L"<a><!--" + std::wstring(2000, L'=') + L"--></a>", S_OK},
        {"equals_in_cdata", L"<a><![CDATA[" + std::wstring(2000, L'=') + L"]]></a>", S_OK},
        {"quote_in_comment_hides_nothing", L"<a><!-- \" --></a>" + attributes(kMaxElementAttributes + 1), E_INVALIDARG},
    };
    for (const Case& c : cases) EXPECT_EQ(CheckDocumentCost(c.text), c.result) << c.name;

    // The loaders refuse such a document without parsing it.
    ComInit com;
    // Far above the limit, so that a loader which parsed first and checked later would spend its
    // time on it.
    const std::wstring hostile = attributes(100000);
    com::ComPtr<IXMLDOMDocument2> doc;
    VARIANT_BOOL ok = VARIANT_TRUE;
    EXPECT_EQ(LoadPlainXMLDocument(hostile.c_str(), doc.Out(), &ok), S_FALSE);
    EXPECT_EQ(ok, VARIANT_FALSE);
    com::ComPtr<IXMLDOMElement> root;
    // The loader may hand out an empty document or none; either way there must be no root element.
    if (doc) doc->get_documentElement(root.Out());
    EXPECT_FALSE(root);
}

// Selection namespaces come from the root element only.
TEST(XmlLoading, SelectionNamespacesFromTheRootOnly) {
    ComInit com;
    com::ComPtr<IXMLDOMDocument2> doc;
    VARIANT_BOOL ok = VARIANT_FALSE;
    // The prefix q is declared on an inner element and is left out. So is a default namespace,
    // which has no prefix to select by. In the last case the value comes out decoded, &amp; as &,
    // and in double quotes although the source has single ones.
    struct Case {
        const wchar_t* xml;
        const wchar_t* namespaces;
    } cases[] = {
        {L"<p:a xmlns:p=\"urn:p\" xmlns:r=\"urn:r\"><b xmlns:q=\"urn:q\"><q:c/></b></p:a>",
         L"xmlns:p=\"urn:p\" xmlns:r=\"urn:r\""},
        {L"<a xmlns:f=\"urn:f\" x=\"1\"><b f:id=\"1\" xmlns:q=\"urn:q\"/></a>", L"xmlns:f=\"urn:f\""},
        {L"<a\n\txmlns:f='urn:&amp;f' xmlns=\"urn:d\"/>", L"xmlns:f=\"urn:&f\""},
    };
    for (const Case& c : cases) {
        ASSERT_EQ(LoadPlainXMLDocument(c.xml, doc.Out(), &ok), S_OK) << c.xml;
        com::Variant property;
        doc->getProperty(com::Bstr(L"SelectionNamespaces"), property.Out());
        ASSERT_EQ(property.vt, VT_BSTR);
        EXPECT_EQ(std::wstring(property.bstrVal), c.namespaces) << c.xml;
    }
}

TEST(XmlEscape, RoundTripAndEntities) {
    ComInit com;
    com::Bstr escaped;
    ASSERT_EQ(EscapeXMLAttributeValue(L"a<b&c\"d", escaped.Out()), S_OK);
    std::wstring e(escaped.View());
    EXPECT_NE(e.find(L"&lt;"), std::wstring::npos);
    EXPECT_NE(e.find(L"&amp;"), std::wstring::npos);
    EXPECT_NE(e.find(L"&quot;"), std::wstring::npos);
    // Neither character may remain, as < is forbidden in an attribute value and a double quote
    // would end it.
    EXPECT_EQ(e.find_first_of(L"<\""), std::wstring::npos);
    ASSERT_EQ(EscapeXMLAttributeValue(L"", escaped.Out()), S_OK);
    // Empty input is no error and gives an empty text.
    EXPECT_EQ(escaped.Length(), 0u);
    EXPECT_EQ(EscapeXMLAttributeValue(L"x", nullptr), E_POINTER);

    // A parser turns a raw tab or line break in an attribute into a blank, so that text survives
    // only if it is written as character references. The text beginning with &amp; has to come
    // back just like that, which requires its & to be escaped again.
    const wchar_t* texts[] = {L"plain", L"<&\">'", L"tab\there\nnew\r\nline", L"\x00e4\x00f6\x00fc \x20ac",
                              L"&amp; stays text", L"  two  blanks  "};
    for (const wchar_t* t : texts) {
        ASSERT_EQ(EscapeXMLAttributeValue(t, escaped.Out()), S_OK) << t;
        std::wstring xml = L"<r a=\"" + std::wstring(escaped.View()) + L"\"/>";
        auto doc = Parse(xml.c_str());
        ASSERT_TRUE(doc) << xml;
        EXPECT_EQ(Attr(doc.get(), L"r/@a"), t) << xml;
    }
}

TEST(XmlQuoting, OutsideTextInPaths) {
    ComInit com;
    com::Bstr literal;
    // An XPath literal has no escape sign; it can only be put in the kind of quote that it does
    // not contain. Double quotes are the first choice and single ones are used for text with a
    // double quote. Text with both kinds fits in neither and is refused.
    ASSERT_EQ(QuoteXPathLiteral(L"plain", literal.Out()), S_OK);
    EXPECT_EQ(literal.View(), L"\"plain\"");
    ASSERT_EQ(QuoteXPathLiteral(L"say \"hi\"", literal.Out()), S_OK);
    EXPECT_EQ(literal.View(), L"'say \"hi\"'");
    EXPECT_EQ(QuoteXPathLiteral(L"both ' and \"", literal.Out()), E_INVALIDARG);

    auto doc = Parse(
        L"<PrivateProperties><Property name=\"x\" value=\"1\"/><Property name='a\"] | //*[@name=\"x' value=\"2\"/>"
        L"<Property name=\"it's &quot;q&quot;\" value=\"3\"/></PrivateProperties>");
    // Put between double quotes, this name would close the predicate and join a second path that
    // selects the property named x. Quoted properly it is just a name, and the answer is 2 and not
    // 1.
    const wchar_t* hostile = L"a\"] | //*[@name=\"x";
    ASSERT_EQ(QuoteXPathLiteral(hostile, literal.Out()), S_OK);
    std::wstring path = L"PrivateProperties/Property[@name = " + std::wstring(literal.View()) + L"]/@value";
    EXPECT_EQ(Attr(doc.get(), path.c_str()), L"2");

    com::ComPtr<IXMLDOMNode> found;
    // This name has both kinds of quote, which QuoteXPathLiteral refuses, yet the search by
    // attribute finds it.
    ASSERT_EQ(FindXMLNodeByAttribute(doc.get(), L"PrivateProperties/Property", L"name", L"it's \"q\"", found.Out()),
              S_OK);
    EXPECT_EQ(Attr(found.get(), L"@value"), L"3");
    // No match is S_FALSE, and found no longer holds the node from the call before.
    EXPECT_EQ(FindXMLNodeByAttribute(doc.get(), L"PrivateProperties/Property", L"name", L"y", found.Out()), S_FALSE);
    EXPECT_FALSE(found);
}

}  // namespace
