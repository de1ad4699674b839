// The DTM's document texts on their own: filling, escaping, device-type
// selection, function fragments and the data-set ids.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "DtmDocuments.h"

namespace {

// Arguments are texts and are used up from left to right, so %d takes the next one just as %s
// does. A doubled percent sign gives one, a placeholder beyond the last argument gives nothing,
// and a lone percent sign at the end stays.
TEST(DtmDocuments, FillsPlaceholdersInOrder) {
    const std::vector<std::wstring> args = {L"a", L"7", L"c"};
    EXPECT_EQ(dtm::FillTemplate(L"[%s|%d|%s] 100%%", args), L"[a|7|c] 100%");
    EXPECT_EQ(dtm::FillTemplate(L"%s%s%s%s", args), L"a7c");
    EXPECT_EQ(dtm::FillTemplate(L"no placeholder %", args), L"no placeholder %");
}

TEST(DtmDocuments, EscapesEveryMarkupCharacter) {
    // The ampersands of the new entities must not be escaped again: < becomes &lt; and not
    // &amp;lt;.
    EXPECT_EQ(dtm::EscapeXml(L"a<b>&\"c'"), L"a&lt;b&gt;&amp;&quot;c&apos;");
    EXPECT_EQ(dtm::EscapeXml(L"plain"), L"plain");
}

TEST(DtmDocuments, SelectsDeviceTypesByMask) {
    struct Case {
        uint32_t mask;
        std::vector<uint32_t> models;
    };
    // Bits 1, 2 and 4 select models 1, 2 and 3, so 6 is 2 + 4 and gives models 2 and 3. A mask of
    // 0 falls back to model 1, but 8 has only an unknown bit and gives nothing; in 9 that bit is
    // ignored and model 1 remains.
    for (const Case& c : {Case{0, {1}}, Case{1, {1}}, Case{2, {2}}, Case{4, {3}}, Case{6, {2, 3}},
                          Case{7, {1, 2, 3}}, Case{8, {}}, Case{9, {1}}}) {
        std::vector<uint32_t> models;
        for (const dtm::DeviceType& t : dtm::DeviceTypesFor(c.mask)) models.push_back(t.model);
        EXPECT_EQ(models, c.models) << c.mask;
    }
}

TEST(DtmDocuments, KeepsTheIdInACommentForFdt12) {
    const dtm::DeviceType stick = dtm::AllDeviceTypes()[2];
    // The first argument chooses between FDT 1.2 (false) and 1.2.1 (true). The 1.2 form carries
    // neither data-set formats nor documents, so the id is present only as a comment.
    const std::wstring f12 = dtm::DeviceTypeFragment(false, stick, L"a<b", L"C:\\t\\");
    EXPECT_NE(f12.find(L"<!-- dtmDevTypeID=\"377A677C-86F0-40ed-A800-DB5EADC1C80F\" -->"), std::wstring::npos);
    EXPECT_NE(f12.find(L"path=\"a&lt;b\""), std::wstring::npos);
    EXPECT_EQ(f12.find(L"DataSetFormats"), std::wstring::npos);
    EXPECT_EQ(f12.find(L"DtmDocuments"), std::wstring::npos);
    // The last argument is a folder with its trailing separator; the manual's file name is
    // appended and the whole path is then escaped.
    const std::wstring f121 = dtm::DeviceTypeFragment(true, stick, L"", L"C:\\R&D\\");
    EXPECT_NE(f121.find(L"dtmDevTypeID=\"377A677C-86F0-40ed-A800-DB5EADC1C80F\""), std::wstring::npos);
    EXPECT_NE(f121.find(L"file=\"C:\\R&amp;D\\qxVKT_FDT_DezaZOR_de.pdf\""), std::wstring::npos);
    EXPECT_NE(f121.find(L"<fdt:Current dataSetID=\"76A0BA20-8A43-41b6-8B85-40C1BDEA20BA\" />"), std::wstring::npos);
}

TEST(DtmDocuments, WritesFunctionFragmentsByKind) {
    dtm::FunctionEntry e{};
    e.functionId = 4;
    e.status = 0x0D;  // enabled, toggle, checked
    e.applicationId = 3;
    e.printable = 5;
    std::wstring out;
    e.kind = 2;
    // Each call replaces the content of out, which is why one string serves all kinds and can be
    // compared whole.
    ASSERT_TRUE(dtm::WriteFunctionEntry(e, L"L<", L"N&", L"H\"", L"", out));
    EXPECT_EQ(out,
              L"<Function \tlabel =\"L&lt;\" \tfdt:name =\"N&amp;\" \thelp =\"H&quot;\" \thasGUI =\"1\" \tfunctionId "
              L"=\"4\" \tprintable=\"1\" \tresizable=\"0\"> \t<Status \ttoggle =\"1\" \tchecked =\"1\" \tenabled =\"1\" "
              L"\thidden =\"0\" \tseparator =\"0\" /> </Function>");
    // Kind 9 is written as a separator: with the same printable value 5 that gave hasGUI 1 for
    // kind 2, it gives 0.
    e.kind = 9;
    ASSERT_TRUE(dtm::WriteFunctionEntry(e, L"L", L"N", L"H", L"", out));
    EXPECT_NE(out.find(L"hasGUI =\"0\""), std::wstring::npos);
    EXPECT_NE(out.find(L"separator =\"1\""), std::wstring::npos);
    e.kind = 3;
    ASSERT_TRUE(dtm::WriteFunctionEntry(e, L"L", L"N", L"H", L"", out));
    EXPECT_EQ(out.rfind(L"<appId:ApplicationId applicationId=\"fdtAuditTrail\"/>", 0), 0u);
    e.kind = 4;
    e.mimeType = L"application/pdf";
    ASSERT_TRUE(dtm::WriteFunctionEntry(e, L"L", L"N", L"H", L"a&b.pdf", out));
    EXPECT_EQ(out, L"<Document \tlabel=\"L\" \thelp=\"H\" \tpath=\"a&amp;b.pdf\"> \t<MimeType mime-type=\"application/pdf\" "
                   L"/> </Document>");
    e.kind = 6;
    ASSERT_TRUE(dtm::WriteFunctionEntry(e, L"", L"", L"", L"", out));
    EXPECT_EQ(out, L"</Functions>");
    e.kind = 8;
    ASSERT_TRUE(dtm::WriteFunctionEntry(e, L"", L"", L"", L"", out));
    EXPECT_EQ(out, L"</StandardFunctions>");
    // Two ways to be refused: a kind that is not known, and kind 3 with an application id past the
    // last named one, 12. Kind 3 itself was accepted above with id 3.
    e.kind = 10;
    EXPECT_FALSE(dtm::WriteFunctionEntry(e, L"", L"", L"", L"", out));
    e.kind = 3;
    e.applicationId = 13;
    EXPECT_FALSE(dtm::WriteFunctionEntry(e, L"", L"", L"", L"", out));
}

TEST(DtmDocuments, NamesApplicationIdsAndPhases) {
    EXPECT_EQ(dtm::ApplicationIdName(1), L"fdtAdjustSetValue");
    EXPECT_EQ(dtm::ApplicationIdName(12), L"fdtOnlineParameterize");
    EXPECT_TRUE(dtm::ApplicationIdName(0).empty());
    // The start value 99 is no result of the lookup, so the 8 must come from the call. Names are
    // matched with their letter case, and a failed lookup leaves the variable as it was.
    uint32_t phase = 99;
    EXPECT_TRUE(dtm::OperationPhaseFromName(L"service", phase));
    EXPECT_EQ(phase, 8u);
    EXPECT_FALSE(dtm::OperationPhaseFromName(L"Service", phase));
    EXPECT_EQ(phase, 8u);
}

TEST(DtmDocuments, TellsTheDataSetFormats) {
    EXPECT_EQ(dtm::DataSetFormatOf(L"76A0BA20-8A43-41b6-8B85-40C1BDEA20BA"), dtm::DataSetFormat::Current);
    EXPECT_EQ(dtm::DataSetFormatOf(L"CAEBC900-2CA3-419d-BFF8-53327B2E6260"), dtm::DataSetFormat::Older);
    // Differs from the older id only in the D of 419D, so ids are compared with their letter case.
    EXPECT_EQ(dtm::DataSetFormatOf(L"CAEBC900-2CA3-419D-BFF8-53327B2E6260"), dtm::DataSetFormat::Other);
    EXPECT_EQ(dtm::DataSetFormatOf(L""), dtm::DataSetFormat::Other);
}

TEST(DtmDocuments, TheTableHasNineVisibleEntriesAndATerminator) {
    const auto table = dtm::FunctionTable();
    ASSERT_EQ(table.size(), 10u);
    EXPECT_EQ(table.back().kind, 0u);
    int listed = 0;
    // The terminator is left out by its kind 0, so a count of 9 means that every other entry is
    // listed for the arguments 1 and 0. The first of them disappears when the 1 becomes 0.
    for (const auto& e : table) listed += (e.kind != 0 && dtm::IsFunctionListed(e, 1, 0)) ? 1 : 0;
    EXPECT_EQ(listed, 9);
    EXPECT_FALSE(dtm::IsFunctionListed(table[0], 0, 0));
}

}  // namespace
