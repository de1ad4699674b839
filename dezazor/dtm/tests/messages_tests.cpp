// The DTM's message documents on their own: user-message styles and
// answers, item lists and items, diagnosis documents and audit events.
// Documents that carry outside text are loaded with MSXML and read back.
#include <gtest/gtest.h>

#include <optional>
#include <string>

#include "../../platform/com/Bstr.h"
#include "../../platform/com/ComPtr.h"
#include "AuditDocuments.h"
#include "ItemDocuments.h"
#include "UserMessages.h"
#include "XmlHelpers.h"

namespace {

// Gives a test COM for its length and a way to read back what a document says. Tests that parse a
// document use this fixture; tests that only compare strings or results are plain TEST cases and
// need no COM.
class Xml : public ::testing::Test {
protected:
    // CoInitializeEx answers S_FALSE when the thread already has COM in this mode. That passes
    // here and still has to be matched by the CoUninitialize in TearDown.
    void SetUp() override { ASSERT_TRUE(SUCCEEDED(CoInitializeEx(nullptr, COINIT_APARTMENTTHREADED))); }
    void TearDown() override { CoUninitialize(); }

    // The text the XPath selects in the loaded document; nullopt when the
    // document is not well-formed or nothing is selected.
    static std::optional<std::wstring> Read(const std::wstring& xml, const wchar_t* xpath) {
        // The COM pointers are locals and the result is a plain wstring, so nothing from MSXML is
        // left when TearDown closes COM.
        com::ComPtr<IXMLDOMDocument2> doc;
        VARIANT_BOOL ok = VARIANT_FALSE;
        // FAILED lets S_FALSE through, so the flag is tested as well. Without it a text that did
        // not parse could go on to the XPath query.
        if (FAILED(LoadPlainXMLDocument(xml.c_str(), doc.Out(), &ok)) || ok != VARIANT_TRUE) return std::nullopt;
        // MSXML resolves a prefix in an XPath only after it has been registered for selection.
        // Paths such as //@fdt:name depend on this call.
        if (FAILED(SetSelectionNamespacesFromDocument(doc.get()))) return std::nullopt;
        com::ComPtr<IXMLDOMNode> node;
        if (FAILED(doc.get()->QueryInterface(IID_IXMLDOMNode, node.OutVoid()))) return std::nullopt;
        com::Bstr text;
        // The test is for S_OK and not for FAILED, so any other success code also counts as
        // nothing selected. A wrong path therefore shows up as nullopt and not as an empty string.
        if (GetXMLNodeString(text.Out(), node.get(), xpath) != S_OK || !text) return std::nullopt;
        return std::wstring(text.View());
    }
};

// Holds all five characters that XML has predefined entities for, so one round trip covers each
// escape.
const std::wstring kOutside = L"a<b & \"c\" 'd' >e";

// ----------------------------------------------------------- user messages

TEST(UserMessages, StyleTable) {
    struct Case {
        uint32_t style;
        const wchar_t* type;
        const wchar_t* buttons;
        const wchar_t* def;
        long result;
    };
    // The style is read as MessageBox flags: the low hex digit picks the buttons, the next one the
    // icon, the third the default button. 0x124 is Yes/No, question, second button, hence buttonNo
    // and 7. Values outside the known sets fall back: 0x50 to information, 0x36 and 0x20F to a
    // single OK, and a default beyond the last button, as in 0x201 or 0x302, to the first button.
    const Case cases[] = {
        {0x124, L"messageQuestion", L"buttonsYesNo", L"buttonNo", 7},
        {0x36, L"messageExclamation", L"buttonsOk", L"buttonOk", 1},
        {0x10, L"messageStop", L"buttonsOk", L"buttonOk", 1},
        {0x40, L"messageInformation", L"buttonsOk", L"buttonOk", 1},
        {0x50, L"messageInformation", L"buttonsOk", L"buttonOk", 1},
        {0x0, L"messageInformation", L"buttonsOk", L"buttonOk", 1},
        {0x101, L"messageInformation", L"buttonsOkCancel", L"buttonCancel", 2},
        {0x201, L"messageInformation", L"buttonsOkCancel", L"buttonOk", 1},
        {0x002, L"messageInformation", L"buttonsAbortRetryIgnore", L"buttonAbort", 3},
        {0x102, L"messageInformation", L"buttonsAbortRetryIgnore", L"buttonRetry", 4},
        {0x202, L"messageInformation", L"buttonsAbortRetryIgnore", L"buttonIgnore", 5},
        {0x302, L"messageInformation", L"buttonsAbortRetryIgnore", L"buttonAbort", 3},
        {0x003, L"messageInformation", L"buttonsYesNoCancel", L"buttonYes", 6},
        {0x203, L"messageInformation", L"buttonsYesNoCancel", L"buttonCancel", 2},
        {0x204, L"messageInformation", L"buttonsYesNo", L"buttonYes", 6},
        {0x005, L"messageInformation", L"buttonsRetryCancel", L"buttonRetry", 4},
        {0x105, L"messageInformation", L"buttonsRetryCancel", L"buttonCancel", 2},
        {0x20F, L"messageInformation", L"buttonsOk", L"buttonOk", 1},
    };
    for (const Case& c : cases) {
        const dtm::UserMessageStyle s = dtm::MessageStyleToUserMessage(c.style);
        EXPECT_EQ(s.messageType, c.type) << std::hex << c.style;
        EXPECT_EQ(s.messageButtons, c.buttons) << std::hex << c.style;
        EXPECT_EQ(s.messageDefault, c.def) << std::hex << c.style;
        EXPECT_EQ(s.defaultResult, c.result) << std::hex << c.style;
        // The short cut must give the same number as the full conversion, so both are held against
        // the same row.
        EXPECT_EQ(dtm::DefaultMessageResult(c.style), c.result) << std::hex << c.style;
    }
}

TEST(UserMessages, AnswerNames) {
    // The names are matched whole and with case: "Yes" without its prefix, "buttonyes" and the
    // empty text all give 0, which is no button's result. The other numbers are those of
    // StyleTable.
    const std::pair<const wchar_t*, long> cases[] = {
        {L"buttonAbort", 3}, {L"buttonRetry", 4}, {L"buttonIgnore", 5}, {L"buttonOk", 1}, {L"buttonCancel", 2},
        {L"buttonYes", 6},   {L"buttonNo", 7},    {L"Yes", 0},          {L"buttonyes", 0}, {L"", 0}};
    for (const auto& [name, result] : cases) EXPECT_EQ(dtm::UserMessageResultFromText(name), result) << name;
}

TEST(UserMessages, DocumentBytes) {
    // The comparison is exact down to tabs and blanks, so even a change of layout that means the
    // same to a parser fails here.
    EXPECT_EQ(dtm::UserMessageDocument(0x124, L"Title", L"Line"),
              L"<?xml version=\"1.0\"?> <FDT \txmlns=\"x-schema:FDTUserMessageSchema.xml\" "
              L"\txmlns:fdt=\"x-schema:FDTDataTypesSchema.xml\"> \t<FDTUserMessage \t\tmessageType=\"messageQuestion\" "
              L"\t\tmessageButtons=\"buttonsYesNo\" \t\tmessageDefault=\"buttonNo\" \t\ttitle=\"Title\"> "
              L"\t\t\t<TextLine fdt:string=\"Line\"/> \t</FDTUserMessage> </FDT>");
}

TEST_F(Xml, UserMessageTextsStayWellFormed) {
    // The %s and %d must come back unchanged, so the line text may not end up being used as a
    // format string.
    const std::wstring doc = dtm::UserMessageDocument(0x21, kOutside, kOutside + L" %s %d");
    // Looks at the raw text because a bare > or ' is also legal inside a double-quoted attribute.
    // Reading it back could not tell whether those two were escaped.
    EXPECT_NE(doc.find(L"title=\"a&lt;b &amp; &quot;c&quot; &apos;d&apos; &gt;e\""), std::wstring::npos);
    EXPECT_EQ(Read(doc, L"//@title"), kOutside);
    EXPECT_EQ(Read(doc, L"//@fdt:string"), kOutside + L" %s %d");
    EXPECT_EQ(Read(doc, L"//@messageButtons"), L"buttonsOkCancel");
}

// ------------------------------------------------------------------ items

TEST(Items, DataTypeNames) {
    EXPECT_FALSE(dtm::FdtDataTypeName(dtm::vt::Empty));
    // The last column is the fallback flag: Bstr and Date are both written as hexString and marked
    // with it, while the numeric types have it clear.
    const std::tuple<uint16_t, const wchar_t*, bool> cases[] = {
        {dtm::vt::I2, L"int", false},      {dtm::vt::I4, L"int", false},       {dtm::vt::I1, L"int", false},
        {dtm::vt::R4, L"float", false},    {dtm::vt::R8, L"double", false},    {dtm::vt::UI1, L"byte", false},
        {dtm::vt::UI2, L"unsigned", false}, {dtm::vt::UI4, L"unsigned", false}, {dtm::vt::Bstr, L"hexString", true},
        {dtm::vt::Date, L"hexString", true}};
    for (const auto& [type, name, fallback] : cases) {
        const auto n = dtm::FdtDataTypeName(type);
        // An assert, because the next lines dereference n. A type without a name ends the test and
        // leaves the later rows unchecked.
        ASSERT_TRUE(n) << type;
        EXPECT_EQ(n->name, name) << type;
        EXPECT_EQ(n->fallback, fallback) << type;
    }
}

TEST(Items, ItemKindsInBitOrder) {
    EXPECT_EQ(dtm::ItemKindElements(0), L"<ItemKind itemKind=\"others\" />\n");
    // 0x20001 has bits 0 and 17 set and gives two elements, the lowest bit first. With no bit set
    // the answer is the single kind "others", not an empty text.
    EXPECT_EQ(dtm::ItemKindElements(0x20001),
              L"<ItemKind itemKind=\"alarm\" />\n<ItemKind itemKind=\"hart\" />\n");
    EXPECT_EQ(dtm::ItemKindElements(0x2000000), L"<ItemKind itemKind=\"tune\" />\n");
}

TEST(Items, TimeStampHasNoZoneAndNoFraction) {
    // The fields run from year to second, and the short ones are padded to two digits: 3 becomes
    // 03.
    EXPECT_EQ(dtm::FormatTimeStamp({2026, 3, 7, 12, 5, 9}), L"2026-03-07T12:05:09");
}

TEST(Items, TagItemInfoBytes) {
    dtm::ItemInfo tag;
    tag.id = 1;
    tag.name = L"DTM Tag";
    tag.type = dtm::vt::Bstr;
    tag.flags = 0x31;
    // The bounds are stored as finished elements, which DtmItemInfoElement places between the
    // range tags as they are.
    tag.lower = dtm::NumberDataElement(L"0");
    tag.upper = dtm::NumberDataElement(L"32");
    // With flags 0x31 the element has writeAccess="1" and no readAccess. The descriptor and unit
    // that were never set leave no trace in the output.
    EXPECT_EQ(*dtm::DtmItemInfoElement(tag),
              L"<DtmItemInfo fdt:id=\"1\" fdt:name=\"DTM Tag\" fdt:dataType=\"hexString\" itemType=\"specific\"  "
              L"fdt:writeAccess=\"1\">\n <ItemKind itemKind=\"others\" />\n\t<RangeDescriptions>\n"
              L"\t\t<RangeDescription>\n\t\t\t<LowerRangeDescription>\n\t\t\t\t<fdt:NumberData number=\"0\" />\n"
              L"\t\t\t</LowerRangeDescription>\n\t\t\t<UpperRangeDescription>\n"
              L"\t\t\t\t<fdt:NumberData number=\"32\" />\n\t\t\t</UpperRangeDescription>\n\t\t</RangeDescription>\n"
              L"\t</RangeDescriptions>\n</DtmItemInfo>\n");
    // vt::Empty has no data type name, so the whole element is withheld instead of being written
    // without its type.
    tag.type = dtm::vt::Empty;
    EXPECT_FALSE(dtm::DtmItemInfoElement(tag));
}

TEST_F(Xml, ItemInfoTextsEscapedOnce) {
    dtm::ItemInfo item;
    item.id = 7;
    // Name and descriptor go in as raw text and are escaped by DtmItemInfoElement. Unit and bounds
    // come from helpers that already return markup, so escaping them again would spoil them.
    item.name = kOutside;
    item.descriptor = L"x & y";
    item.type = dtm::vt::R4;
    item.flags = 0;
    item.unit = dtm::UnitEnumerator(0, L"m<s>");
    item.lower = dtm::StringDataElement(L"<");
    item.upper = dtm::StringDataElement(L"&");
    // The element uses the fdt prefix and cannot be loaded alone; it has to stand between the
    // list's head and tail.
    const std::wstring doc = std::wstring(dtm::kItemInfoListHead) + *dtm::DtmItemInfoElement(item) +
                             dtm::kItemInfoListTail;
    EXPECT_EQ(Read(doc, L"//@fdt:name"), kOutside);
    EXPECT_EQ(Read(doc, L"//@fdt:descriptor"), L"x & y");
    EXPECT_EQ(Read(doc, L"//@fdt:readAccess"), L"0");
    EXPECT_EQ(Read(doc, L"//fdt:EnumeratorEntry/@name"), L"m<s>");
    // Both bounds are StringData elements; the expected "<" is the lower one, which comes first in
    // the document.
    EXPECT_EQ(Read(doc, L"//fdt:StringData/@string"), L"<");
    EXPECT_EQ(Read(doc, L"//@fdt:dataType"), L"float");
    // A second escape would turn &amp; into &amp;amp;, which still loads, so it is searched for in
    // the raw text.
    EXPECT_EQ(doc.find(L"&amp;amp;"), std::wstring::npos);
}

TEST_F(Xml, ItemListWithErrorsAndValues) {
    const std::wstring doc = std::wstring(dtm::kItemListHead) +
                             dtm::ItemElement(1, L"2026-01-01T00:00:00", false, dtm::ItemErrorElement(dtm::ItemError::NoLock)) +
                             dtm::ItemElement(-1, L"t<", true, dtm::ItemErrorElement(dtm::ItemError::InvalidValue)) +
                             dtm::kItemListTail;
    // Quality carries no prefix but lies in the document's default namespace, where a bare XPath
    // name does not match. Hence local-name().
    EXPECT_EQ(Read(doc, L"//*[@fdt:id='1']/*[local-name()='Quality']/@qualityBits"), L"bad");
    EXPECT_EQ(Read(doc, L"//*[@fdt:id='1']//@itemErrorDescription"), L"noLock");
    EXPECT_EQ(Read(doc, L"//*[@fdt:id='-1']/@fdt:id"), L"-1");
    // The time is taken as any text: "t<" is no time stamp, yet it must be escaped and come back
    // whole.
    EXPECT_EQ(Read(doc, L"//*[@fdt:id='-1']//@fdt:time"), L"t<");
    EXPECT_EQ(Read(doc, L"//*[@fdt:id='-1']//@itemErrorDescription"), L"invalidValue");
    EXPECT_EQ(doc.substr(doc.size() - 6), L"</FDT>") << doc;
}

TEST(Items, WriteAnswerTable) {
    using A = dtm::WriteAnswer;
    struct Case {
        dtm::WriteItemFacts facts;
        A answer;
    };
    // Each row but the last clears exactly one fact, and the last has all of them true. The facts
    // are filled by position and are all bools, so reordering the members of WriteItemFacts would
    // still compile but shift the meaning of the rows. Which answer wins when several facts are
    // false is not covered.
    const Case cases[] = {
        {{false, true, true, true, true, true, true}, A::NoLock},
        {{true, false, true, true, true, true, true}, A::InvalidRequest},
        {{true, true, false, true, true, true, true}, A::InvalidRequest},
        {{true, true, true, false, true, true, true}, A::InvalidRequest},
        // a value of unknown fdt:Variant type is answered, not dropped
        {{true, true, true, true, false, true, true}, A::InvalidRequest},
        {{true, true, true, true, true, false, true}, A::NotWritable},
        {{true, true, true, true, true, true, false}, A::StoredBad},
        {{true, true, true, true, true, true, true}, A::StoredGood},
    };
    for (size_t i = 0; i < std::size(cases); ++i) EXPECT_EQ(dtm::AnswerForWrite(cases[i].facts), cases[i].answer) << i;
}

// -------------------------------------------------------------- diagnosis

TEST(Diagnosis, StatusNames) {
    EXPECT_EQ(dtm::DtmStatusFlag(0), L"ok");
    EXPECT_EQ(dtm::DtmStatusFlag(1), L"warning");
    EXPECT_EQ(dtm::DtmStatusFlag(2), L"error");
    EXPECT_EQ(dtm::DtmStatusFlag(3), L"invalid");
    // 4 is the first value past the named ones. It has no flag, and so no device status document
    // either.
    EXPECT_FALSE(dtm::DtmStatusFlag(4));
    EXPECT_FALSE(dtm::DeviceStatusDocument(4));
}

TEST_F(Xml, DiagnosisDocuments) {
    const std::wstring equal = dtm::OnlineCompareDocument(dtm::CompareResultElement(true));
    EXPECT_EQ(equal,
              L"<?xml version=\"1.0\"?> <FDT xmlns=\"x-schema:DTMOnlineCompareSchema.xml\" "
              L"\t\txmlns:fdt=\"x-schema:FDTDataTypesSchema.xml\"> \t<CompareResult statusFlag=\"equal\"/>  </FDT> ");
    EXPECT_EQ(Read(dtm::OnlineCompareDocument(dtm::CompareResultElement(false)), L"//@statusFlag"), L"notEqual");
    // The error constant takes the place of a compare result in the same envelope.
    EXPECT_EQ(Read(dtm::OnlineCompareDocument(dtm::kCommunicationError), L"//@communicationError"), L"dtmSpecific");
    EXPECT_EQ(Read(*dtm::DeviceStatusDocument(2), L"//@fdt:statusFlag"), L"error");
}

// ------------------------------------------------------------ audit trail

TEST(Audit, FunctionEventBytes) {
    EXPECT_EQ(dtm::FunctionEventDocument(L"", L"Function finished"),
              L"<?xml version=\"1.0\"?>\n<FDT xmlns          =\"x-schema:DTMAuditTrailSchema.xml\"\n"
              L"\t xmlns:fdt      =\"x-schema:FDTDataTypesSchema.xml\">\n\t<AuditTrailEvent   >\n"
              L"\t\t<AuditTrailFunctionEvent fdt:display=\"Function finished\"/>\n\t</AuditTrailEvent>\n</FDT>");
    // A descriptor that is not empty appears as an attribute of the event; the empty one above is
    // left out altogether.
    EXPECT_NE(dtm::FunctionEventDocument(L"D", L"x").find(L"<AuditTrailEvent  fdt:descriptor=\"D\"  >"),
              std::wstring::npos);
}

TEST(Audit, DeviceStatusEvents) {
    EXPECT_FALSE(dtm::DeviceStatusEventDocument(L"", 4, {0, L"", L""}));
    // With index 0 and both texts empty, only white space stays between the event's tags.
    const std::wstring bare = *dtm::DeviceStatusEventDocument(L"", 1, {0, L"", L""});
    EXPECT_NE(bare.find(L"fdt:statusFlag=\"warning\">\n\t\t\t  \n\t\t</AuditTrailDeviceStatusEvent>"),
              std::wstring::npos);
    const std::wstring full = *dtm::DeviceStatusEventDocument(L"", 0, {3, L"Name", L""});
    // The empty descriptor is dropped from the entry, and the three blanks before its end are part
    // of the expected text.
    EXPECT_NE(full.find(L"<fdt:StatusInformation readAccess=\"1\" writeAccess=\"0\">\n"
                        L"\t<fdt:EnumeratorEntry index=\"3\" name=\"Name\"   />\n</fdt:StatusInformation>\n \n"),
              std::wstring::npos);
}

TEST_F(Xml, AuditDocumentsStayWellFormed) {
    const std::wstring variable = dtm::VariableEventDocument(kOutside, L"Tag & <name>", L"", L"new<&");
    EXPECT_NE(variable.find(L"new&lt;&amp;"), std::wstring::npos);
    EXPECT_EQ(variable.back(), L'\n');
    EXPECT_EQ(Read(variable, L"//@fdt:descriptor"), kOutside);
    EXPECT_EQ(Read(variable, L"//@fdt:name"), L"Tag & <name>");
    EXPECT_EQ(Read(variable, L"//*[local-name()='ChangedTo']//@fdt:display"), L"new<&");
    // An empty old value must read as an empty text, not nullopt: the display attribute is still
    // written.
    EXPECT_EQ(Read(variable, L"//*[local-name()='ChangedFrom']//@fdt:display"), L"");
    // Only the display is read, but the descriptor "<" must be escaped too or the document would
    // not load.
    EXPECT_EQ(Read(dtm::FunctionEventDocument(L"<", L"a&b"), L"//@fdt:display"), L"a&b");
    const auto status = dtm::DeviceStatusEventDocument(L"&", 2, {1, L"<n>", L"\"d\""});
    ASSERT_TRUE(status);
    EXPECT_EQ(Read(*status, L"//fdt:EnumeratorEntry/@name"), L"<n>");
    EXPECT_EQ(Read(*status, L"//fdt:EnumeratorEntry/@descriptor"), L"\"d\"");
    EXPECT_EQ(Read(*status, L"//@fdt:statusFlag"), L"error");
}

}  // namespace
