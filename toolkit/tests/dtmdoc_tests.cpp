// The handler's DTM instance: the parameter document of GetParameters, the
// all-or-nothing import of DTM variables and the change document of another
// instance, on the test owner.
#include <gtest/gtest.h>

#include "../../platform/com/ComPtr.h"
#include "XmlHelpers.h"
#include "parameter_handler_owner.h"

namespace {

using paramhandler::NumericLimits;
using paramhandler::ParameterDefinition;

// Checks the parameter document code against a newly created owner object for each test. The
// fixture defines a text parameter 1, which supplies the tag, and a byte parameter 1002, which can
// be exported as a variable. Tests then either build the document and inspect its text and nodes,
// or feed hand-written documents in and look at the owner's parameter map. COM is opened by a
// fixture member declared ahead of the interface pointer, so that pointer is released before COM
// is closed.
struct ComInit {
    ComInit() { CoInitializeEx(nullptr, COINIT_APARTMENTTHREADED); }
    ~ComInit() { CoUninitialize(); }
};

std::wstring Text(BSTR b) { return b ? std::wstring(b, SysStringLen(b)) : std::wstring(); }

class DtmDocument : public ::testing::Test {
protected:
    void SetUp() override {
        ASSERT_HRESULT_SUCCEEDED(com::Object<CRecordingOwner>::Create(
            nullptr, __uuidof(IqxFdtParameterHandler4), reinterpret_cast<void**>(handler_.Out())));
        // The cast goes down from the interface pointer to the concrete class and adds no
        // reference. owner_ is therefore valid just as long as handler_ holds the object.
        owner_ = static_cast<CRecordingOwner*>(handler_.get());
        CRecordingOwner::current_ = owner_;
        owner_->dtm = true;
        ParameterDefinition tag = Base(1, VT_BSTR, "DTM Tag");
        tag.defaultValue = tag.value = "TT-101";
        ASSERT_HRESULT_SUCCEEDED(owner_->DefineStringParameter(tag));
        ParameterDefinition preamble = Base(1002, VT_UI1, "Preamble Count");
        preamble.label = "Preamble";
        // With option word 1 the parameter is exported as a variable. The first test sets it back
        // to 0 to get a document without any.
        preamble.optionWord = 1;
        preamble.flags = 0x71;
        preamble.unit = "Setup.Bus";
        // The range 2 to 20 makes 7 a valid import and 30 an invalid one in the import cases; 5 is
        // the value the parameter starts with.
        ASSERT_HRESULT_SUCCEEDED(owner_->DefineNumericParameter(preamble, NumericLimits{2, 20, 5, 5}));
        owner_->properties.clear();
    }
    // Needs owner_ to be set already, because the definition points at the parameter store of that
    // owner.
    ParameterDefinition Base(ULONG id, VARTYPE vt, const char* name) {
        ParameterDefinition d;
        d.target = &owner_->Parameters();
        d.id = id;
        d.name = name;
        d.valueType = vt;
        d.flags = 0x71;
        d.persistent = 1;
        return d;
    }
    // Gives a reference into the live store. Assigning through it changes the record directly,
    // without the handler's SetParameterValue.
    ParInfo& P(ULONG id) { return owner_->Parameters().m_map[id]; }
    // A failed load is reported here but does not end the test, so callers still have to assert
    // the returned pointer before using it.
    com::ComPtr<IXMLDOMDocument2> Parse(const std::wstring& xml) {
        com::ComPtr<IXMLDOMDocument2> doc;
        VARIANT_BOOL ok = VARIANT_FALSE;
        EXPECT_EQ(LoadPlainXMLDocument(xml.c_str(), doc.Out(), &ok), S_OK) << xml;
        return doc;
    }

    ComInit com_;
    com::ComPtr<IqxFdtParameterHandler4> handler_;
    CRecordingOwner* owner_ = nullptr;
};

// The whole text is compared, so tabs and blanks between the attributes are part of the expected
// format.
TEST_F(DtmDocument, WithoutExportedVariablesTheFormattedText) {
    P(1002).optionWord = 0;
    com::Bstr doc;
    ASSERT_EQ(owner_->BuildDtmParameterDocument(doc.Out()), S_OK);
    EXPECT_EQ(Text(doc),
              L"<?xml version=\"1.0\"?> <FDT xmlns\t\t\t\t=\"x-schema:DTMParameterSchema.xml\" "
              L"\txmlns:fdt\t\t\t=\"x-schema:FDTDataTypesSchema.xml\" \tfdt:storageState\t=\"persistent\" "
              L"\tfdt:dataSetState\t=\"default\"> \t \t<DtmDevice fdt:tag=\"TT-101\"> \t \t \t</DtmDevice> </FDT> ");
    P(1).value = com::Variant(L"A&B");
    ASSERT_EQ(owner_->BuildDtmParameterDocument(doc.Out()), S_OK);
    EXPECT_NE(Text(doc).find(L"fdt:tag=\"A&amp;B\""), std::wstring::npos);
    // An empty tag is written as a single blank, not as an empty attribute.
    P(1).value = com::Variant(L"");
    ASSERT_EQ(owner_->BuildDtmParameterDocument(doc.Out()), S_OK);
    EXPECT_NE(Text(doc).find(L"fdt:tag=\" \""), std::wstring::npos);
    // A tag parameter holding a number is refused with E_INVALIDARG instead of being converted to
    // text.
    P(1).value = com::Variant(5L);
    EXPECT_EQ(owner_->BuildDtmParameterDocument(doc.Out()), E_INVALIDARG);
    EXPECT_EQ(owner_->BuildDtmParameterDocument(nullptr), E_INVALIDARG);
}

TEST_F(DtmDocument, ExportedVariablesInTheirGroups) {
    ParameterDefinition second = Base(1003, VT_UI1, "Retries");
    second.optionWord = 1;
    second.unit = "Setup.Bus";
    second.parClass = 1;
    // For parameter class 1, flag 0x10 gives read access and 0x20 write access, which is why
    // Retries is expected with writeAccess 1.
    second.flags = 0x30;
    ASSERT_HRESULT_SUCCEEDED(owner_->DefineNumericParameter(second, NumericLimits{0, 9, 3, 3}));
    P(1002).flags = 0x71;  // a DTM parameter needs flag 0x10 to be exported
    com::Bstr text;
    ASSERT_EQ(owner_->BuildDtmParameterDocument(text.Out()), S_OK);
    auto doc = Parse(Text(text));
    ASSERT_TRUE(doc);
    com::ComPtr<IXMLDOMNodeList> groups;
    ASSERT_HRESULT_SUCCEEDED(doc->selectNodes(com::Bstr(L"//fdt:DtmVariables"), groups.Out()));
    LONG n = 0;
    groups->get_length(&n);
    // Both variables carry the unit Setup.Bus and share one pair of groups; a pair for each
    // variable would give 5 here.
    EXPECT_EQ(n, 3);  // ExportedVariables, Setup, Bus
    com::ComPtr<IXMLDOMNodeList> variables;
    ASSERT_HRESULT_SUCCEEDED(doc->selectNodes(
        com::Bstr(L"FDT/DtmDevice/ExportedVariables/fdt:DtmVariables/fdt:DtmVariables/fdt:DtmVariables/fdt:DtmVariable"),
        variables.Out()));
    variables->get_length(&n);
    EXPECT_EQ(n, 2);
    com::Bstr value;
    EXPECT_EQ(GetXMLNodeString(value.Out(), doc.get(), L"//fdt:DtmVariable[@name=\"Retries\"]/fdt:Value/@writeAccess"),
              S_OK);
    EXPECT_EQ(Text(value), L"1");
    // The variable's name is the label where one is set, and the parameter name goes to the
    // descriptor. Retries has no label and is found under its parameter name.
    EXPECT_EQ(GetXMLNodeString(value.Out(), doc.get(), L"//fdt:DtmVariable[@name=\"Preamble\"]/fdt:Value/fdt:Display/@string"),
              S_OK);
    EXPECT_EQ(Text(value), L"5");
    EXPECT_EQ(GetXMLNodeString(value.Out(), doc.get(), L"//fdt:DtmVariable[@name=\"Preamble\"]/@descriptor"), S_OK);
    EXPECT_EQ(Text(value), L"Preamble Count");
}

// Both arguments are pasted in as raw XML, so they must be escaped already. The variables sit
// under Setup without the Bus level of parameter 1002, and the import still finds Preamble there.
std::wstring ImportDocument(const wchar_t* tagAttribute, const std::wstring& variables) {
    std::wstring d = L"<FDT xmlns=\"x-schema:DTMParameterSchema.xml\" xmlns:fdt=\"x-schema:FDTDataTypesSchema.xml\">"
                     L"<DtmDevice ";
    d += tagAttribute;
    d += L">";
    if (!variables.empty())
        d += L"<ExportedVariables><fdt:DtmVariables name=\"ExportedVariables\"><fdt:DtmVariables name=\"Setup\">" +
             variables + L"</fdt:DtmVariables></fdt:DtmVariables></ExportedVariables>";
    d += L"</DtmDevice></FDT>";
    return d;
}

std::wstring Variable(const wchar_t* name, const wchar_t* display) {
    return std::wstring(L"<fdt:DtmVariable name=\"") + name + L"\"><fdt:Value><fdt:Display string=\"" + display +
           L"\"/></fdt:Value></fdt:DtmVariable>";
}

struct ImportCase {
    const char* what;
    std::wstring document;
    HRESULT expected;
    const wchar_t* tag;
    BYTE preamble;
};

// The tag and the variables are handled apart. Without a tag nothing is taken over. With one, the
// tag stays changed even if the variables are refused: in "extra variable" the tag becomes PT-3,
// while the valid 7 for Preamble is dropped because X is unknown, and the value remains 5.
TEST_F(DtmDocument, ImportIsAllOrNothing) {
    const ImportCase cases[] = {
        {"tag only", ImportDocument(L"fdt:tag=\"PT-1\"", L""), S_OK, L"PT-1", 5},
        {"no tag", ImportDocument(L"", Variable(L"Preamble", L"7")), E_FAIL, L"TT-101", 5},
        {"value", ImportDocument(L"fdt:tag=\"PT-2\"", Variable(L"Preamble", L"7")), S_OK, L"PT-2", 7},
        {"extra variable", ImportDocument(L"fdt:tag=\"PT-3\"", Variable(L"Preamble", L"7") + Variable(L"X", L"1")),
         E_FAIL, L"PT-3", 5},
        {"unconvertible", ImportDocument(L"fdt:tag=\"PT-4\"", Variable(L"Preamble", L"seven")), E_FAIL, L"PT-4", 5},
        {"invalid", ImportDocument(L"fdt:tag=\"PT-5\"", Variable(L"Preamble", L"30")), E_FAIL, L"PT-5", 5},
        {"label with quotes", ImportDocument(L"fdt:tag=\"PT-6\"", Variable(L"Pre&quot;amble", L"7")), E_FAIL,
         L"PT-6", 5},
    };
    for (const ImportCase& c : cases) {
        // One owner serves all the cases, so both values go back to their start; otherwise the 7
        // of the "value" case would show up in the next one.
        P(1).value = com::Variant(L"TT-101");
        P(1002).value = com::Variant(static_cast<unsigned char>(5));
        auto doc = Parse(c.document);
        ASSERT_TRUE(doc) << c.what;
        EXPECT_EQ(owner_->ImportDtmVariables(doc.get()), c.expected) << c.what;
        EXPECT_EQ(Text(P(1).value.bstrVal), c.tag) << c.what;
        EXPECT_EQ(P(1002).value.bVal, c.preamble) << c.what;
    }
}

TEST_F(DtmDocument, ChangeDocumentOfAnotherInstance) {
    std::wstring parameters =
        L"<PARAMETERS><Parameter id=\"1002\" type=\"VT_UI1\" value=\"9\"/></PARAMETERS>";
    com::Bstr doc(std::wstring_view(L"<?xml version=\"1.0\"?><OnParameterChangedDocument>" + parameters +
                                    L"</OnParameterChangedDocument>"));
    EXPECT_EQ(owner_->OnParameterChangedDocument(doc), S_OK);
    EXPECT_EQ(P(1002).value.bVal, 9);
    EXPECT_EQ(P(1002).flags & 0x100u, 0u);
    EXPECT_EQ(owner_->changeNotices, 0);  // the frame's data set holds these values already
    // Text that does not parse and text with a DOCTYPE are both answered with S_FALSE, not an
    // error code, whereas a well-formed root without parameters counts as handled.
    EXPECT_EQ(owner_->OnParameterChangedDocument(com::Bstr(L"<OnParameterChangedDocument")), S_FALSE);
    EXPECT_EQ(owner_->OnParameterChangedDocument(
                  com::Bstr(L"<!DOCTYPE OnParameterChangedDocument><OnParameterChangedDocument/>")),
              S_FALSE);
    EXPECT_EQ(owner_->OnParameterChangedDocument(com::Bstr(L"<OnParameterChangedDocument/>")), S_OK);
}

}  // namespace
