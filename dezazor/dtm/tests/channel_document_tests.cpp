/*
 * Tests the channel texts from class id to topology: GUID parsing, writing and reading the channel
 * collection, comparing it with the channels present, and the channel references. Written
 * documents are compared character by character, so odd spacing such as "name =" is part of what
 * is expected. Tests that write or read documents hold a ComApartment for their whole scope.
 */
#include <gtest/gtest.h>

#include "ChannelDocuments.h"
#include "test_object.h"

using namespace dtm;

namespace {

TEST(ChannelClass, TextFormAndBack) {
    // The written form is upper case and without braces; parsing below also takes lower case.
    EXPECT_EQ(FormatChannelClsid(kChannelClsid), L"20BCAFD1-1A79-421F-AB3F-98ECF917525B");
    GUID g{};
    ASSERT_EQ(ParseChannelClsid(L"20bcafd1-1a79-421f-ab3f-98ecf917525b", &g), S_OK);
    EXPECT_TRUE(IsEqualGUID(g, kChannelClsid));
    const HRESULT invalid = HRESULT_FROM_WIN32(RPC_S_INVALID_STRING_UUID);
    // One fault per text: braces, a digit short, a character too many, an underscore for a hyphen,
    // the non-hex letter G, an empty text and a channel's name. All must give the same error code,
    // and so must a null pointer.
    for (const wchar_t* bad : {L"{20BCAFD1-1A79-421F-AB3F-98ECF917525B}", L"20BCAFD1-1A79-421F-AB3F-98ECF917525",
                               L"20BCAFD1-1A79-421F-AB3F-98ECF917525BX", L"20BCAFD1_1A79-421F-AB3F-98ECF917525B",
                               L"20BCAFG1-1A79-421F-AB3F-98ECF917525B", L"", L"qx VKT - HART Channel"})
        EXPECT_EQ(ParseChannelClsid(bad, &g), invalid) << bad;
    EXPECT_EQ(ParseChannelClsid(nullptr, &g), invalid);
}

TEST(ChannelClass, OnlyTheSystemsChannelClass) {
    EXPECT_EQ(CheckChannelClass(kChannelClsid), S_OK);
    GUID foreign{};
    // The well-known id of IDispatch: a valid GUID that parses, so only the class check can refuse
    // it.
    ASSERT_EQ(ParseChannelClsid(L"00020400-0000-0000-C000-000000000046", &foreign), S_OK);
    EXPECT_EQ(CheckChannelClass(foreign), CLASS_E_CLASSNOTAVAILABLE);
}

TEST(ChannelCollectionDocument, WrittenWithEscapedIds) {
    ComApartment com;
    std::wstring doc;
    ASSERT_EQ(WriteChannelCollection({{kDefaultChannelId, FormatChannelClsid(kChannelClsid), L""}}, doc), S_OK);
    EXPECT_EQ(doc,
              L"<ChannelCollection> <Channel name =\"qx VKT - HART Channel\" clsid "
              L"=\"20BCAFD1-1A79-421F-AB3F-98ECF917525B\"> \r\n\t </Channel> </ChannelCollection> ");
    // The id is escaped, but its apostrophe stays as it is because the attribute stands in double
    // quotes. The parameters are markup already and go in unescaped.
    ASSERT_EQ(WriteChannelCollection({{L"a\"b<c&d'e", L"X", L"<PARAMETERS/>"}}, doc), S_OK);
    EXPECT_EQ(doc, L"<ChannelCollection> <Channel name =\"a&quot;b&lt;c&amp;d'e\" clsid =\"X\"> \r\n\t"
                   L"<PARAMETERS/> </Channel> </ChannelCollection> ");
    // No channels still gives the root element, not an empty text.
    ASSERT_EQ(WriteChannelCollection({}, doc), S_OK);
    EXPECT_EQ(doc, L"<ChannelCollection> </ChannelCollection> ");
}

TEST(ChannelCollectionDocument, IdsWithQuotesSurviveTheRoundTrip) {
    ComApartment com;
    const std::wstring clsid = FormatChannelClsid(kChannelClsid);
    // These ids mix both quote kinds, markup characters and text that looks like part of an XPath
    // condition. Each must come back unchanged, whatever way the reader looks it up.
    const std::vector<std::wstring> ids = {L"plain", L"with \"double\" quote", L"o'clock", L"a<b&c>d",
                                           L"x\" or @name=\"y", L"both ' and \""};
    std::vector<ChannelCollectionItem> items;
    for (const auto& id : ids) items.push_back({id, clsid, L""});
    // Only the second item gets parameters, so the loop can check that hasParameters is set for
    // index 1 and nowhere else.
    items[1].parameters = L"<PARAMETERS><P id=\"1009\"/></PARAMETERS>";
    std::wstring doc;
    ASSERT_EQ(WriteChannelCollection(items, doc), S_OK);
    std::vector<ChannelCollectionNode> nodes;
    ASSERT_EQ(ReadChannelCollection(doc.c_str(), nodes), S_OK);
    // Names are compared by index below, so the reader must also keep document order.
    ASSERT_EQ(nodes.size(), ids.size());
    for (size_t i = 0; i < ids.size(); ++i) {
        EXPECT_EQ(nodes[i].name, ids[i]);
        EXPECT_EQ(nodes[i].clsid, clsid);
        EXPECT_EQ(nodes[i].hasParameters, i == 1) << i;
    }
    // MSXML may lay the element out again: compare its content, not its layout.
    EXPECT_EQ(nodes[1].parameters.rfind(L"<PARAMETERS>", 0), 0u);
    EXPECT_NE(nodes[1].parameters.find(L"<P id=\"1009\"/>"), std::wstring::npos);

    // Every present channel is named by the document: nothing to remove.
    std::vector<ChannelKey> present;
    for (const auto& id : ids) present.push_back({id, clsid});
    EXPECT_TRUE(ChannelsMissingFrom(present, nodes).empty());
    // A document without two of them removes exactly those two.
    nodes.erase(nodes.begin() + 4);
    // The higher index was erased first, so index 1 still means ids[1] here.
    nodes.erase(nodes.begin() + 1);
    // The missing ids come back in the order of the present list.
    EXPECT_EQ(ChannelsMissingFrom(present, nodes), (std::vector<std::wstring>{ids[1], ids[4]}));
    // Same id with another class text counts as missing.
    EXPECT_EQ(ChannelsMissingFrom({{L"plain", L"00000000-0000-0000-0000-000000000000"}}, nodes),
              (std::vector<std::wstring>{L"plain"}));
    // Class texts are compared as GUIDs: another letter case names the same class.
    std::wstring lower = clsid;
    for (auto& c : lower) c = static_cast<wchar_t>(towlower(c));
    EXPECT_TRUE(ChannelsMissingFrom({{L"plain", clsid}}, {{L"plain", lower, false, L""}}).empty());
}

TEST(ChannelCollectionDocument, OnlyACollectionTheDtmServesPasses) {
    const std::wstring hart = FormatChannelClsid(kChannelClsid);
    std::wstring lower = hart;
    for (auto& c : lower) c = static_cast<wchar_t>(towlower(c));
    // a and aLower share the name and differ only in the letter case of the class; b differs only
    // in the name; foreign has another class; braces wraps the right class in a form that
    // ParseChannelClsid refuses.
    const ChannelCollectionNode a{L"a", hart, false, L""}, aLower{L"a", lower, false, L""},
        b{L"b", hart, false, L""}, foreign{L"f", L"00020400-0000-0000-C000-000000000046", false, L""},
        braces{L"a", L"{" + hart + L"}", false, L""};
    // Passing takes at least one node, a single channel name throughout and the DTM's own class in
    // every node. A repeated node is allowed, as {a, aLower} shows, but one foreign node spoils a
    // list that is otherwise good.
    struct Case {
        std::vector<ChannelCollectionNode> nodes;
        HRESULT result;
    } cases[] = {{{a}, S_OK},           {{aLower}, S_OK},        {{a, aLower}, S_OK},
                 {{}, E_INVALIDARG},    {{a, b}, E_INVALIDARG},  {{a, foreign}, E_INVALIDARG},
                 {{foreign}, E_INVALIDARG}, {{braces}, E_INVALIDARG}};
    for (size_t i = 0; i < std::size(cases); ++i)
        EXPECT_EQ(CheckChannelCollection(cases[i].nodes), cases[i].result) << i;
}

TEST(ChannelCollectionDocument, Reading) {
    ComApartment com;
    std::vector<ChannelCollectionNode> nodes;
    // Text that is not well-formed XML is a failure, not an empty list.
    EXPECT_EQ(ReadChannelCollection(L"<ChannelCollection><Channel name=\"a\"", nodes), E_FAIL);
    // This text is well-formed, but it carries a document type with an entity, and the reader must
    // refuse it.
    EXPECT_EQ(ReadChannelCollection(L"<!DOCTYPE ChannelCollection [<!ENTITY e \"x\">]>"
                                    L"<ChannelCollection><Channel name=\"&e;\" clsid=\"c\"/></ChannelCollection>",
                                    nodes),
              E_FAIL);
    // Elements that lack an attribute or have another name are skipped without an error. An
    // attribute that is present but empty counts as present, so the last Channel is the one kept.
    ASSERT_EQ(ReadChannelCollection(L"<ChannelCollection><Channel name=\"a\"/><Channel clsid=\"c\"/>"
                                    L"<Other name=\"x\" clsid=\"y\"/><Channel name=\"\" clsid=\"c\"/>"
                                    L"</ChannelCollection>",
                                    nodes),
              S_OK);
    ASSERT_EQ(nodes.size(), 1u);  // only the element with both attributes
    EXPECT_EQ(nodes[0].name, L"");
    // nodes still holds one entry from the call before, so this also shows that the reader clears
    // the list. A document with another root is no error; it just has no channels.
    ASSERT_EQ(ReadChannelCollection(L"<Other/>", nodes), S_OK);
    EXPECT_TRUE(nodes.empty());
}

TEST(ChannelReferences, Templates) {
    ComApartment com;
    // Starts with old text to show that the writer replaces its output even when there is nothing
    // to write.
    std::wstring refs = L"old";
    ASSERT_EQ(WriteChannelReferences({}, false, refs), S_OK);
    EXPECT_TRUE(refs.empty());
    // With the flag false the channel's information is left out and the reference is an empty
    // element.
    ASSERT_EQ(WriteChannelReferences({{kDefaultChannelId, kDefaultChannelInformation}}, false, refs), S_OK);
    EXPECT_EQ(refs, L"<fdt:ChannelReferences> <fdt:ChannelReference idref = \"qx VKT - HART Channel\" /> "
                    L"</fdt:ChannelReferences>");
    // With the flag true the information is placed inside the reference as markup, while the id is
    // escaped.
    ASSERT_EQ(WriteChannelReferences({{L"a&\"", L"<i/>"}}, true, refs), S_OK);
    EXPECT_EQ(refs, L"<fdt:ChannelReferences> <fdt:ChannelReference idref = \"a&amp;&quot;\" ><i/>"
                    L"</fdt:ChannelReference> </fdt:ChannelReferences>");
}

// Channels of a module leave the plain references for the module's block of
// the internal topology; blocks follow in module order.
TEST(ChannelReferences, TopologyHasABlockPerModule) {
    ComApartment com;
    std::wstring refs, topology = L"old";
    // Module number -1 stands for a channel without a module; it stays in the plain references,
    // and the old topology text is cleared.
    ASSERT_EQ(WriteChannelTopology({{{L"a", L""}, -1}}, false, refs, topology), S_OK);
    EXPECT_EQ(refs, L"<fdt:ChannelReferences> <fdt:ChannelReference idref = \"a\" /> </fdt:ChannelReferences>");
    EXPECT_TRUE(topology.empty()) << "no channel belongs to a module";

    // The modules arrive as 2, none, 0, 2. The expected blocks are 0 and then 2, with m2 before
    // m2b as given, and there is no block for the unused module 1.
    ASSERT_EQ(WriteChannelTopology({{{L"m2", L""}, 2}, {{L"plain", L""}, -1}, {{L"m0", L""}, 0}, {{L"m2b", L""}, 2}},
                                   false, refs, topology),
              S_OK);
    EXPECT_EQ(refs, L"<fdt:ChannelReferences> <fdt:ChannelReference idref = \"plain\" /> </fdt:ChannelReferences>");
    // Builds the expected block of one module; its number appears twice, as moduleId and as slot.
    auto block = [](const wchar_t* m, const std::wstring& references) {
        return std::wstring(L"\t<InternalChannel fdt:readAccess=\"1\" fdt:writeAccess=\"0\">\n\t\t<Module moduleId=\"") + m +
               L"\" moduleTypeId=\"0\" slot=\"" + m +
               L"\" configurationData=\"\">\n\t\t\t<fdt:VersionInformation\n\t\t\t  name=\"\"\n\t\t\t/>\n"
               L"\t\t\t\t<fdt:ChannelReferences>\n" +
               references + L"\t\t\t\t</fdt:ChannelReferences>\n\t\t</Module>\n\t</InternalChannel>\n";
    };
    const std::wstring expected = L"\t<InternalTopology fdt:readAccess=\"1\" fdt:writeAccess=\"0\">\n" +
                                  block(L"0", L"<fdt:ChannelReference idref = \"m0\" />\n") +
                                  block(L"2", L"<fdt:ChannelReference idref = \"m2\" />\n"
                                              L"<fdt:ChannelReference idref = \"m2b\" />\n") +
                                  L"\n\t</InternalTopology>\n";
    EXPECT_EQ(topology, expected);

    // Only module channels: no plain references.
    ASSERT_EQ(WriteChannelTopology({{{L"m1", L""}, 1}}, false, refs, topology), S_OK);
    // refs held the plain reference of the call before, so empty text here means it was cleared
    // and no empty ChannelReferences element was written.
    EXPECT_TRUE(refs.empty());
    EXPECT_NE(topology.find(L"moduleId=\"1\""), std::wstring::npos);
}

}  // namespace
