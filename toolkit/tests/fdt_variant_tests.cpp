// fdt:Variant elements: writing each type, reading them back, and the
// refusals of both directions.
#include <gtest/gtest.h>

#include <string>

#include "../../platform/com/Bstr.h"
#include "../../platform/com/ComPtr.h"
#include "CFdtVariant.h"
#include "XmlHelpers.h"

namespace {

// Converts variants to fdt:Variant elements and back, checking the exact text in one direction and
// the resulting type and value in the other. Each test opens COM for itself, since reading needs
// an XML document. The fixture's helpers load an element from text and turn the writer's result
// into a comparable string, and the last test chains both directions.
class FdtVariantXml : public ::testing::Test {
protected:
    void SetUp() override { ASSERT_TRUE(SUCCEEDED(CoInitializeEx(nullptr, COINIT_APARTMENTTHREADED))); }
    void TearDown() override { CoUninitialize(); }

    // The element's document element, kept alive by the test.
    IXMLDOMNode* Element(const std::wstring& xml) {
        VARIANT_BOOL ok = VARIANT_FALSE;
        // The returned node is borrowed from the fixture. A further call replaces document and
        // node, so a pointer from an earlier call must not be used after it.
        doc_ = nullptr;
        // The load reports its outcome twice, and a successful HRESULT alone does not show that
        // the text was parsed, so the flag is checked as well.
        if (FAILED(LoadPlainXMLDocument(xml.c_str(), doc_.Out(), &ok)) || ok != VARIANT_TRUE) return nullptr;
        com::ComPtr<IXMLDOMElement> root;
        doc_->get_documentElement(root.Out());
        node_ = nullptr;
        if (root) root.get()->QueryInterface(IID_IXMLDOMNode, node_.OutVoid());
        return node_.get();
    }

    static std::wstring Xml(const CFdtVariant& v, HRESULT* hr) {
        com::Bstr text;
        *hr = v.ToFdtVariantXml(text.Out());
        // The marker keeps a null result apart from an empty text, which would otherwise compare
        // equal.
        return text ? std::wstring(text.View()) : L"<none>";
    }

    com::ComPtr<IXMLDOMDocument2> doc_;
    com::ComPtr<IXMLDOMNode> node_;
};

// Ends inside the open dataType attribute; users append the type name, the closing quote and the
// rest of the element.
const wchar_t kHead[] = L"<fdt:Variant xmlns:fdt=\"x-schema:FDTDataTypesSchema.xml\" dataType=\"";

TEST_F(FdtVariantXml, WritesEachTypeOnOneLine) {
    HRESULT hr = E_FAIL;
    EXPECT_EQ(Xml(CFdtVariant(42L), &hr), std::wstring(kHead) + L"int\"> <fdt:NumberData number=\"42\" /></fdt:Variant>");
    EXPECT_EQ(hr, S_OK);
    CFdtVariant byte;
    byte.vt = VT_UI1;
    byte.bVal = 7;
    EXPECT_EQ(Xml(byte, &hr), std::wstring(kHead) + L"byte\"> <fdt:NumberData number=\"7\" /></fdt:Variant>");
    CFdtVariant text;
    text.vt = VT_BSTR;
    text.bstrVal = SysAllocString(L"R&D \"1\"");
    EXPECT_EQ(Xml(text, &hr),
              std::wstring(kHead) + L"ascii\"> <fdt:StringData string=\"R&amp;D &quot;1&quot;\" /></fdt:Variant>");
    CFdtVariant bytes;
    // The bytes are written straight into the vector's data, which works because its elements are
    // one byte wide and start at index 0. 0A, FF, 00 must come out as 0AFF00: two upper-case
    // digits per byte, with zeros kept.
    SAFEARRAY* array = SafeArrayCreateVector(VT_UI1, 0, 3);
    static_cast<BYTE*>(array->pvData)[0] = 0x0A;
    static_cast<BYTE*>(array->pvData)[1] = 0xFF;
    static_cast<BYTE*>(array->pvData)[2] = 0x00;
    bytes.vt = VT_ARRAY | VT_UI1;
    bytes.parray = array;
    EXPECT_EQ(Xml(bytes, &hr), std::wstring(kHead) + L"hexString\"> <fdt:StringData string=\"0AFF00\" /></fdt:Variant>");
    // These types have no element form here. The writer answers S_FALSE and hands out no text, so
    // a caller that tests with SUCCEEDED alone would miss it.
    for (VARTYPE none : {VT_BOOL, VT_I2, VT_UI2, VT_I1, VT_EMPTY}) {
        CFdtVariant v;
        v.vt = none;
        v.llVal = 0;
        EXPECT_EQ(Xml(v, &hr), L"<none>") << none;
        EXPECT_EQ(hr, S_FALSE) << none;
    }
}

TEST_F(FdtVariantXml, ReadsTheElementsBack) {
    struct Case {
        const wchar_t* type;
        const wchar_t* data;
        HRESULT result;
        VARTYPE vt;
        const wchar_t* text;  // the value as VT_BSTR in the invariant locale
    };
    // The number 1,5 is read like 1.5, so a decimal comma is accepted. Type names are
    // case-sensitive: Int is passed over with S_FALSE. A known type with the wrong data element
    // gives E_FAIL, and the odd digit count of ABC gives E_INVALIDARG. In these refusals the
    // target must keep its old type.
    const Case cases[] = {
        {L"int", L"<fdt:NumberData number=\"-12\"/>", S_OK, VT_I4, L"-12"},
        {L"unsigned", L"<fdt:NumberData number=\"4294967295\"/>", S_OK, VT_UI4, L"4294967295"},
        {L"double", L"<fdt:NumberData number=\"1.5\"/>", S_OK, VT_R8, L"1.5"},
        {L"double", L"<fdt:NumberData number=\"1,5\"/>", S_OK, VT_R8, L"1.5"},
        {L"float", L"<fdt:NumberData number=\"0.25\"/>", S_OK, VT_R4, L"0.25"},
        {L"byte", L"<fdt:NumberData number=\"200\"/>", S_OK, VT_UI1, L"200"},
        {L"ascii", L"<fdt:StringData string=\"a&amp;b\"/>", S_OK, VT_BSTR, L"a&b"},
        {L"hexString", L"<fdt:StringData string=\"\"/>", S_OK, VT_ARRAY | VT_UI1, nullptr},
        {L"hexString", L"<fdt:StringData string=\"ABC\"/>", E_INVALIDARG, VT_I2, nullptr},
        {L"Int", L"<fdt:NumberData number=\"1\"/>", S_FALSE, VT_I2, nullptr},
        {L"int", L"<fdt:StringData string=\"1\"/>", E_FAIL, VT_I2, nullptr},
    };
    for (const Case& c : cases) {
        const std::wstring xml = std::wstring(kHead) + c.type + L"\">" + c.data + L"</fdt:Variant>";
        IXMLDOMNode* node = Element(xml);
        ASSERT_NE(node, nullptr) << xml.c_str();
        CFdtVariant v;
        v.vt = VT_I2;  // an untouched value stays VT_I2
        v.iVal = 3;
        const HRESULT hr = v.FromFdtVariantXml(node);
        EXPECT_EQ(hr, c.result) << xml.c_str();
        EXPECT_EQ(v.vt, c.vt) << xml.c_str();
        if (c.text != nullptr && hr == S_OK) {
            com::Variant text;
            // The conversion names a fixed locale instead of taking the default one, because the
            // expected texts contain a decimal point.
            ASSERT_EQ(VariantChangeTypeEx(&text, &v, 0x409, 0, VT_BSTR), S_OK);
            EXPECT_EQ(std::wstring(text.bstrVal), c.text) << xml.c_str();
        }
        // An empty hex string yields a real array with zero elements, so parray can be followed
        // here.
        if (c.vt == (VT_ARRAY | VT_UI1)) {
            EXPECT_EQ(v.parray->rgsabound[0].cElements, 0u);
        }
    }
    CFdtVariant v;
    EXPECT_EQ(v.FromFdtVariantXml(nullptr), E_INVALIDARG);
    // The element is well formed but lacks the dataType attribute, which is a failure and not an
    // unknown type.
    IXMLDOMNode* missing = Element(L"<fdt:Variant xmlns:fdt=\"x-schema:FDTDataTypesSchema.xml\"/>");
    ASSERT_NE(missing, nullptr);
    EXPECT_EQ(v.FromFdtVariantXml(missing), E_FAIL);
}

// Angle brackets, ampersand and apostrophes have to be escaped on writing and restored on reading,
// or the element would not load or the text would differ.
TEST_F(FdtVariantXml, RoundTripsATextWithMarkup) {
    CFdtVariant text;
    text.vt = VT_BSTR;
    text.bstrVal = SysAllocString(L"<tag a='1'>&</tag>");
    com::Bstr xml;
    ASSERT_EQ(text.ToFdtVariantXml(xml.Out()), S_OK);
    IXMLDOMNode* node = Element(std::wstring(xml.View()));
    ASSERT_NE(node, nullptr);
    CFdtVariant back;
    ASSERT_EQ(back.FromFdtVariantXml(node), S_OK);
    ASSERT_EQ(back.vt, VT_BSTR);
    EXPECT_EQ(std::wstring(back.bstrVal), L"<tag a='1'>&</tag>");
}

}  // namespace
