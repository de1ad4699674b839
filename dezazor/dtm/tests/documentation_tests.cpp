// The documentation document, the external-document lists and the
// resolution of document paths on their own. Documents with outside texts
// are loaded with MSXML and read back.
#include <gtest/gtest.h>

#include <optional>
#include <set>
#include <string>
#include <vector>

#include "../../platform/com/Bstr.h"
#include "../../platform/com/ComPtr.h"
#include "DocumentationDocuments.h"
#include "XmlHelpers.h"

namespace {

// Each test runs in its own single-threaded COM apartment, because ReadAll creates MSXML objects.
// ReadAll keeps its interface pointers in local variables, so they are released before TearDown
// leaves the apartment; a pointer kept in the fixture would outlive it.
class DocumentationXml : public ::testing::Test {
protected:
    void SetUp() override { ASSERT_TRUE(SUCCEEDED(CoInitializeEx(nullptr, COINIT_APARTMENTTHREADED))); }
    void TearDown() override { CoUninitialize(); }

    // Every text the XPath selects; nullopt when the document is not well-formed.
    static std::optional<std::vector<std::wstring>> ReadAll(const std::wstring& xml, const wchar_t* xpath) {
        com::ComPtr<IXMLDOMDocument2> doc;
        VARIANT_BOOL ok = VARIANT_FALSE;
        // The load has to be checked twice: the HRESULT reports the call, and the VARIANT_BOOL
        // whether the text was parsed. Both lead to nullopt, so a broken document cannot pass for
        // one in which nothing matched.
        if (FAILED(LoadPlainXMLDocument(xml.c_str(), doc.Out(), &ok)) || ok != VARIANT_TRUE) return std::nullopt;
        // Prefixes such as fdt: in an XPath are resolved from the selection namespaces, not from
        // the document by itself, so this has to come before selectNodes. Elements in the default
        // namespace have no prefix to use, which is why the tests select those by local-name().
        if (FAILED(SetSelectionNamespacesFromDocument(doc.get()))) return std::nullopt;
        com::ComPtr<IXMLDOMNodeList> nodes;
        // A selection without result is an empty vector, distinct from the nullopt of a document
        // that did not load.
        if (doc->selectNodes(com::Bstr(xpath), nodes.Out()) != S_OK || !nodes) return std::vector<std::wstring>{};
        std::vector<std::wstring> texts;
        for (;;) {
            // A fresh pointer for each round releases the previous node before the next one is
            // fetched. The loop ends on the first answer that is not S_OK or brings no node.
            com::ComPtr<IXMLDOMNode> node;
            if (nodes->nextNode(node.Out()) != S_OK || !node) break;
            com::Bstr text;
            node->get_text(text.Out());
            texts.emplace_back(text.View());
        }
        return texts;
    }
};

// Holds all five characters that XML predefines entities for, so a text written into an attribute
// without escaping either breaks the document or reads back changed.
const std::wstring kOutside = L"a<b & \"c\" 'd' >e";

// ------------------------------------------------------------ documentation

TEST_F(DocumentationXml, DocumentFrameAroundTheVariables) {
    const std::wstring empty = dtm::DocumentationDocument(L"");
    // rfind with start position 0 can match only at the very beginning, so the result 0 means
    // "starts with". The whole frame is compared literally, including its line breaks and the
    // blank after the DocumentVariables tag.
    EXPECT_EQ(empty.rfind(L"<?xml version=\"1.0\"?>\n<FDT xmlns=\"x-schema:DTMDocumentationSchema.xml\" "
                          L"xmlns:fdt=\"x-schema:FDTDataTypesSchema.xml\" "
                          L"xmlns:dtmi=\"x-schema:DTMInformationSchema.xml\" "
                          L"title=\"Documentation for qx VKT DezaZOR\">\n    <fdt:VersionInformation "
                          L"name=\"qx VKT DezaZOR\" vendor=\"Morvane Technologies\" version=\"2.1.2.0\" "
                          L"date=\"2021-07-30\"/> <DocumentVariables fdt:name=\"DTM Parameters\"> ",
                          0),
              0u)
        << empty;
    // With no fragments the opening tag is followed directly by the closing part, so this one
    // ending shows that nothing was put between them.
    EXPECT_TRUE(empty.ends_with(L"\"DTM Parameters\"> \t\t</DocumentVariables></FDT> ")) << empty;
    EXPECT_EQ(ReadAll(empty, L"//*[local-name()='DocumentVariable']"), std::vector<std::wstring>{});

    // The type is not an attribute of its own: it goes into fdt:name in round brackets after the
    // name, giving "DTM Tag (VT_BSTR)".
    EXPECT_EQ(dtm::DocumentVariableElement(L"DTM Tag", L"VT_BSTR", L"abc"),
              L"\t\t\t<DocumentVariable fdt:name=\"DTM Tag (VT_BSTR)\" fdt:display=\"abc\" />");
}

TEST_F(DocumentationXml, VariablesWithOutsideTextsStayWellFormed) {
    struct Case {
        const wchar_t* name;
        const wchar_t* type;
        std::wstring display;
    };
    // Markup characters appear in the names as well as in the displayed texts, since both end up
    // in attributes. The empty display checks that the attribute is still written, as a missing
    // one would shorten the list that is read back.
    const Case cases[] = {
        {L"Plain", L"VT_UI1", L"5"},
        {L"Quote \"q\"", L"VT_BSTR", L"say \"hi\""},
        {L"Amp & <lt>", L"VT_BSTR", L"x & y"},
        {L"Outside", L"VT_BSTR", kOutside},
        {L"Empty", L"VT_BSTR", L""},
    };
    std::wstring fragments;
    std::vector<std::wstring> names, displays;
    for (const Case& c : cases) {
        fragments += dtm::DocumentVariableElement(c.name, c.type, c.display);
        // The expectation is built from the raw texts, because the parser undoes the escaping: the
        // second case must read back as Quote "q" (VT_BSTR), not with entities in it.
        names.push_back(std::wstring(c.name) + L" (" + c.type + L")");
        displays.push_back(c.display);
    }
    const std::wstring document = dtm::DocumentationDocument(fragments);
    // Comparing whole vectors also checks the number and the order of the variables, which must
    // follow the order of the fragments.
    EXPECT_EQ(ReadAll(document, L"//*[local-name()='DocumentVariable']/@fdt:name"), names) << document;
    EXPECT_EQ(ReadAll(document, L"//*[local-name()='DocumentVariable']/@fdt:display"), displays) << document;
}

// ------------------------------------------------------- external documents

std::optional<std::wstring> Same(std::wstring_view path) { return std::wstring(L"R:") + std::wstring(path); }

// Names exist for 1 to 4 only. The neighbours 0 and 5 give an empty name, and the document list
// relies on that to leave an entry out.
TEST(ExtDocuments, ClassificationNames) {
    const std::pair<uint32_t, std::wstring_view> cases[] = {{0, L""},
                                                            {1, L"help"},
                                                            {2, L"technicalDocumentation"},
                                                            {3, L"orderingInformation"},
                                                            {4, L"miscellaneous"},
                                                            {5, L""}};
    for (const auto& [number, name] : cases) EXPECT_EQ(dtm::DocumentClassificationName(number), name) << number;
}

// The answer is an optional without a value, not an empty string, whatever device type is asked
// for.
TEST(ExtDocuments, EmptyListAnswersNoText) {
    for (const wchar_t* type : {L"", L"any", L"<&>"}) {
        EXPECT_FALSE(dtm::DtmDocumentsText({}, type, Same));
        EXPECT_FALSE(dtm::DeviceBitmapsText({}, type, Same));
        EXPECT_FALSE(dtm::DeviceIconsText({}, type, Same));
    }
}

TEST(ExtDocuments, DocumentsForADeviceType) {
    // The fields in order are label, help, classification, language id, kind, path, graphic state,
    // parameters and device type. Kinds 1, 2 and 3 become DocumentFile, DocumentUrl and
    // DocumentExe, while 4 is a bitmap and 5 an icon. An empty device type makes the entry apply
    // to every type.
    const std::vector<dtm::ExtDocumentEntry> entries = {
        {L"Manual", L"Help", 2, 1031, 1, L"m.pdf", 0, L"", L""},
        {L"Site", L"", 4, 9, 2, L"http://x/", 0, L"", L"TYPE_A"},
        {L"Tool", L"Run", 1, 0, 3, L"t.exe", 0, L"-a", L"TYPE_B"},   // other device type
        {L"Nameless", L"", 7, 0, 1, L"n.pdf", 0, L"", L""},          // classification without a name
        {L"Bitmap", L"", 1, 0, 4, L"b.bmp", 1, L"", L""},            // not a document
        {L"Refused", L"", 1, 0, 1, L"REFUSE", 0, L"", L""},          // path refused
    };
    // A refused path drops its own entry only. The prefix R: added by Same shows in the output
    // that the resolved path is written and not the one from the entry.
    auto resolve = [](std::wstring_view p) -> std::optional<std::wstring> {
        if (p == L"REFUSE") return std::nullopt;
        return Same(p);
    };
    // Two of the six entries remain, in list order: Manual, which has no device type, and Site,
    // which has the one asked for. The comparison is literal, so the two blanks after help and the
    // tab before the inner element belong to the expected text.
    EXPECT_EQ(dtm::DtmDocumentsText(entries, L"TYPE_A", resolve),
              L"<fdt:DtmDocument xmlns:fdt=\"x-schema:FDTDataTypesSchema.xml\" label=\"Manual\" help=\"Help\"  "
              L"documentClassification=\"technicalDocumentation\" documentLanguageId=\"1031\">\t"
              L"<fdt:DocumentFile file=\"R:m.pdf\" /></fdt:DtmDocument>\n"
              L"<fdt:DtmDocument xmlns:fdt=\"x-schema:FDTDataTypesSchema.xml\" label=\"Site\" help=\"\"  "
              L"documentClassification=\"miscellaneous\" documentLanguageId=\"9\">\t"
              L"<fdt:DocumentUrl url=\"R:http://x/\" /></fdt:DtmDocument>\n");
    const auto typeB = dtm::DtmDocumentsText(entries, L"TYPE_B", resolve);
    ASSERT_TRUE(typeB);
    EXPECT_NE(typeB->find(L"<fdt:DocumentExe file=\"R:t.exe\" parameters=\"-a\" />"), std::wstring::npos) << *typeB;
    EXPECT_EQ(typeB->find(L"Site"), std::wstring::npos);
    // The comparison of device type ids is exact.
    EXPECT_EQ(dtm::DtmDocumentsText(entries, L"type_a", resolve)->find(L"Site"), std::wstring::npos);
}

TEST_F(DocumentationXml, DocumentTextsAreEscaped) {
    // Kind 3 is used because it is the one that also writes parameters, so a single entry covers
    // label, help, file and parameters. The classification has to be one with a name, here 1, or
    // the entry would be left out.
    const std::vector<dtm::ExtDocumentEntry> entries = {
        {kOutside, kOutside, 1, 0, 3, L"a&b.exe", 0, kOutside, L""},
    };
    const auto text = dtm::DtmDocumentsText(entries, L"", Same);
    ASSERT_TRUE(text);
    // The list is a run of elements without a common parent, so it needs a root to be loaded as a
    // document.
    const std::wstring doc = L"<FDT xmlns:fdt=\"x-schema:FDTDataTypesSchema.xml\">" + *text + L"</FDT>";
    EXPECT_EQ(ReadAll(doc, L"//fdt:DtmDocument/@label"), std::vector<std::wstring>{kOutside});
    EXPECT_EQ(ReadAll(doc, L"//fdt:DtmDocument/@help"), std::vector<std::wstring>{kOutside});
    EXPECT_EQ(ReadAll(doc, L"//fdt:DocumentExe/@parameters"), std::vector<std::wstring>{kOutside});
    EXPECT_EQ(ReadAll(doc, L"//fdt:DocumentExe/@file"), std::vector<std::wstring>{L"R:a&b.exe"});
}

// Graphic states 1, 2 and 3 are written as device, diagnosis and oem. An unknown state such as 9
// keeps its entry and loses only the attribute, unlike an unnamed classification, which drops a
// document. The classification 0 used here does not matter to bitmaps and icons.
TEST(ExtDocuments, BitmapsAndIconsWithTheirGraphicStates) {
    const std::vector<dtm::ExtDocumentEntry> entries = {
        {L"", L"", 0, 0, 4, L"dev.bmp", 1, L"", L""},
        {L"", L"", 0, 0, 4, L"diag.bmp", 2, L"", L"T"},
        {L"", L"", 0, 0, 4, L"none.bmp", 9, L"", L""},
        {L"", L"", 0, 0, 5, L"oem.ico", 3, L"", L""},
        {L"", L"", 0, 0, 5, L"x&y.ico", 1, L"", L"OTHER"},
    };
    EXPECT_EQ(dtm::DeviceBitmapsText(entries, L"T", Same),
              L"<fdt:DeviceBitmap xmlns:fdt=\"x-schema:FDTDataTypesSchema.xml\" deviceGraphicState=\"device\" "
              L"path=\"R:dev.bmp\" />\n"
              L"<fdt:DeviceBitmap xmlns:fdt=\"x-schema:FDTDataTypesSchema.xml\" deviceGraphicState=\"diagnosis\" "
              L"path=\"R:diag.bmp\" />\n"
              L"<fdt:DeviceBitmap xmlns:fdt=\"x-schema:FDTDataTypesSchema.xml\"  path=\"R:none.bmp\" />\n");
    // The icon without a device type and the one for OTHER are both listed, and the ampersand in
    // x&y.ico is escaped after the path was resolved.
    EXPECT_EQ(dtm::DeviceIconsText(entries, L"OTHER", Same),
              L"<fdt:DeviceIcon xmlns:fdt=\"x-schema:FDTDataTypesSchema.xml\" deviceGraphicState=\"oem\" "
              L"path=\"R:oem.ico\" />\n"
              L"<fdt:DeviceIcon xmlns:fdt=\"x-schema:FDTDataTypesSchema.xml\" deviceGraphicState=\"device\" "
              L"path=\"R:x&amp;y.ico\" />\n");
    // When every path is refused the answer is the same as for an empty list: no text at all.
    EXPECT_FALSE(dtm::DeviceIconsText(entries, L"OTHER", [](std::wstring_view) { return std::optional<std::wstring>(); }));
}

// ------------------------------------------------------------------ paths

TEST(DocumentPaths, RelativeOrNot) {
    // In these cases a path is absolute when a colon is directly followed by a slash of either
    // kind, whatever stands before it and in any letter case. So C:m.pdf and \root\m.pdf count as
    // relative, while docs:\m does not.
    const std::pair<const wchar_t*, bool> cases[] = {
        {L"manual.pdf", true},          {L"docs\\m.pdf", true},         {L"..\\m.pdf", true},
        {L"\\root\\m.pdf", true},       {L"C:m.pdf", true},             {L"C:\\m.pdf", false},
        {L"c:/m.pdf", false},           {L"HTTP://host/m", false},      {L"ftp://host/m", false},
        {L"File://C|/m", false},        {L"docs:\\m", false},           {L"", true},
    };
    for (const auto& [path, relative] : cases) EXPECT_EQ(dtm::IsRelativePath(path), relative) << path;
}

// The folder is everything up to and including the last separator of either kind, so a file name
// can be appended directly. A bare file name has no folder and gives an empty text.
TEST(DocumentPaths, FolderOfTheModule) {
    EXPECT_EQ(dtm::FolderOf(L"C:\\Program Files\\dtm\\modemdtm.dll"), L"C:\\Program Files\\dtm\\");
    EXPECT_EQ(dtm::FolderOf(L"/opt/dtm/modemdtm.dll"), L"/opt/dtm/");
    EXPECT_EQ(dtm::FolderOf(L"C:\\a/b\\c.dll"), L"C:\\a/b\\");
    EXPECT_EQ(dtm::FolderOf(L"modemdtm.dll"), L"");
}

TEST(DocumentPaths, ResolvedAgainstTheModuleFolder) {
    const std::wstring folder = L"C:\\dtm\\";
    // The lookup compares plain text and does not shorten "..", so the unshortened form of
    // manual.pdf is listed on its own. Both spellings of secret.txt are listed too: a refusal of
    // ..\secret.txt then comes from the path rule and not from a missing file.
    const std::set<std::wstring> files = {L"C:\\dtm\\manual.pdf", L"C:\\dtm\\docs\\m.pdf", L"D:\\other\\m.pdf",
                                          L"C:\\dtm\\docs\\..\\manual.pdf", L"C:\\dtm\\..\\secret.txt",
                                          L"C:\\secret.txt"};
    auto exists = [&](const std::wstring& p) { return files.count(p) != 0; };
    struct Case {
        const wchar_t* path;
        std::optional<std::wstring> answer;
    };
    // A relative path is joined to the folder, and if no such file exists only its last name is
    // kept: docs/gone.pdf gives C:\dtm\gone.pdf. That fallback is returned without needing a file,
    // as missing.pdf shows. Leaving the folder is judged step by step: docs\..\manual.pdf goes one
    // down and one up and stays inside, docs\..\..\secret.txt goes one further and is refused.
    const Case cases[] = {
        // Relative paths below the folder.
        {L"manual.pdf", L"C:\\dtm\\manual.pdf"},
        {L"missing.pdf", L"C:\\dtm\\missing.pdf"},
        {L"docs\\m.pdf", L"C:\\dtm\\docs\\m.pdf"},
        {L"docs/gone.pdf", L"C:\\dtm\\gone.pdf"},
        {L"docs\\..\\manual.pdf", L"C:\\dtm\\docs\\..\\manual.pdf"},
        {L".\\docs\\.\\m.pdf", L"C:\\dtm\\m.pdf"},
        // Absolute paths and addresses stay when there is a file; else the folder and the file name.
        {L"D:\\other\\m.pdf", L"D:\\other\\m.pdf"},
        {L"D:\\other\\gone.pdf", L"C:\\dtm\\gone.pdf"},
        {L"C:\\secret.txt", L"C:\\secret.txt"},
        {L"http://host/docs/m.pdf", L"C:\\dtm\\m.pdf"},
        // Refused: relative paths that leave the folder, and names that are no file.
        {L"..\\secret.txt", std::nullopt},
        {L"docs\\..\\..\\secret.txt", std::nullopt},
        {L"a/../../secret.txt", std::nullopt},
        {L"..", std::nullopt},
        {L"D:\\other\\..", std::nullopt},
        {L"D:\\other\\.", std::nullopt},
    };
    for (const Case& c : cases) EXPECT_EQ(dtm::ResolveDocumentPath(folder, c.path, exists), c.answer) << c.path;
    // Without a folder a relative path stays as it is.
    EXPECT_EQ(dtm::ResolveDocumentPath(L"", L"m.pdf", exists), L"m.pdf");
    // The refusal of paths that climb out does not depend on a folder being given.
    EXPECT_EQ(dtm::ResolveDocumentPath(L"", L"..\\m.pdf", exists), std::nullopt);
}

}  // namespace
