/*
 * Runs the XML handler against a temporary folder tree of schema files and checks how it fills its
 * schema cache, finds files, loads documents and reports errors. Each typed test runs once for
 * each of two traits types. A test first calls InitializeSchemaCache on the folder, then lets the
 * real parser work or replaces the parse and the parse error through the owner's hooks, and
 * afterwards reads the result codes, the out-parameters, the number of parses and the collected
 * traces. The list of schema names is a global, which SetUp sets before the owner asks for it.
 */
#include <gtest/gtest.h>

#include "../../platform/com/Variant.h"
#include "xml_handler_owner.h"

using namespace xmltest;

namespace {

// What an uninitialised out-pointer may hold: no object lives there.
template <class T>
T* Garbage() {
    // Not null, so a test can tell a pointer set to null or to an object from one that was left
    // alone.
    return reinterpret_cast<T*>(static_cast<uintptr_t>(0xDEADBEE0));
}

// SetUp writes the first three files; FixtureAbsent.xml is never written, which gives the trace
// for a missing schema. FixtureLate.xml is the reverse case: it lies in the tree but is not
// listed, so it is out of the cache until something adds it. The empty string ends the list.
const wchar_t* const kFixtureList[] = {L"FixtureTypes.xml", L"FixtureDeep.xml", L"FixtureLocked.xml",
                                       L"FixtureAbsent.xml", L""};

// Members are destroyed in reverse order: owner goes first and com last, so the interfaces that
// owner holds are let go while com is still alive.
template <class Traits>
class XmlHandler : public ::testing::Test {
protected:
    void SetUp() override {
        // Must come before any InitializeSchemaCache call, which takes its names from this list.
        g_schemaList = kFixtureList;
        tree.WriteFile(L"FixtureTypes.xml", FixtureSchema("FixtureTypes.xml"));
        tree.MakeFolder(L"a\\b\\c");
        tree.WriteFile(L"a\\b\\c\\FixtureDeep.xml", FixtureSchema("FixtureDeep.xml"));
        tree.MakeFolder(L"locked");
        tree.WriteFile(L"locked\\FixtureLocked.xml", FixtureSchema("FixtureLocked.xml"));
        tree.MakeFolder(L"late");
        tree.WriteFile(L"late\\FixtureLate.xml", FixtureSchema("FixtureLate.xml"));
        // Done after the file is written into the folder. With these extra bits the attributes no
        // longer equal FILE_ATTRIBUTE_DIRECTORY, so a search that compared for equality instead of
        // testing the bit would pass this folder by and miss FixtureLocked.xml.
        SetFileAttributesW((tree.path() + L"\\locked").c_str(),
                           FILE_ATTRIBUTE_DIRECTORY | FILE_ATTRIBUTE_READONLY | FILE_ATTRIBUTE_HIDDEN);
    }
    com::Bstr Folder() const { return com::Bstr(tree.path().c_str()); }

    ComInit com;
    TempFolder tree;
    TestOwner<Traits> owner;
};

using Builds = ::testing::Types<DtmToolkitTraits, ScanRangeToolkitTraits>;
// Inside the typed tests the fixture is a dependent base class, which is why its members are
// reached through this->.
TYPED_TEST_SUITE(XmlHandler, Builds);

// Which files the cache takes from the given folder: the one beside, the one
// deep down, the one in a read-only folder; the absent one is traced.
TYPED_TEST(XmlHandler, CacheTakesTheOwnersSchemasFromTheFolderTree) {
    // Checks the premise first: if the file system had dropped the extra attributes, the locked
    // folder would be an ordinary one and the test would prove nothing about it.
    WIN32_FIND_DATAW data;
    HANDLE h = FindFirstFileW((this->tree.path() + L"\\locked").c_str(), &data);
    ASSERT_NE(h, INVALID_HANDLE_VALUE);
    FindClose(h);
    // The folder carries an attribute besides the directory bit.
    EXPECT_NE(data.dwFileAttributes & ~static_cast<DWORD>(FILE_ATTRIBUTE_DIRECTORY), 0u) << data.dwFileAttributes;

    ASSERT_EQ(this->owner.InitializeSchemaCache(this->Folder()), S_OK);
    // FixtureLate.xml is missing here on purpose: a file in the tree is taken only if the list
    // names it.
    EXPECT_EQ(this->owner.CacheNamespaces(),
              (std::vector<std::wstring>{L"x-schema:FixtureDeep.xml", L"x-schema:FixtureLocked.xml",
                                         L"x-schema:FixtureTypes.xml"}));
    // Four names are listed and three are found, which leaves one trace. The 00000001 in it is
    // S_FALSE in hexadecimal.
    ASSERT_EQ(this->owner.traces.size(), 1u);
    EXPECT_EQ(this->owner.traces[0],
              L"::InitializeSchemaCache\nProblems while loading schema \"FixtureAbsent.xml\".\n"
              L"IXMLDOMSchemaCollection->add() returns 00000001.");
    EXPECT_EQ(this->owner.SchemaFolder(), this->tree.path());
}

// InitializeSchemaCache is not called here. AddSchema then answers S_FALSE instead of an error,
// and a null document pointer is refused with E_POINTER even though the cache is not set up
// either.
TYPED_TEST(XmlHandler, AddSchemaWithoutCacheOrFolder) {
    // Starts as true, so that the check below proves AddSchema wrote false and did not just leave
    // the variable alone.
    bool added = true;
    EXPECT_EQ(this->owner.AddSchema(com::Bstr(L"FixtureTypes.xml"), &added), S_FALSE);
    EXPECT_FALSE(added);
    EXPECT_EQ(this->owner.LoadXMLDocument(com::Bstr(L"<a/>"), nullptr, nullptr), E_POINTER);
}

// Text from outside: documents with a document type declaration (and so
// with external entities) are refused, whether or not the parser honours the
// prohibition; plain documents load.
TYPED_TEST(XmlHandler, DocumentTypeDeclarationsAreRefused) {
    ASSERT_EQ(this->owner.InitializeSchemaCache(this->Folder()), S_OK);
    for (const wchar_t* xml : {L"<!DOCTYPE a><a/>",
                               L"<!DOCTYPE a [<!ENTITY x SYSTEM \"file:///C:/windows/win.ini\">]><a>&x;</a>"}) {
        com::ComPtr<IXMLDOMDocument2> doc;
        // Set to true before each refusal, so that a load which forgets to write the flag is
        // noticed.
        VARIANT_BOOL ok = VARIANT_TRUE;
        EXPECT_EQ(this->owner.LoadXMLDocument(com::Bstr(xml), doc.Out(), &ok), S_FALSE);
        EXPECT_EQ(ok, VARIANT_FALSE);
        EXPECT_FALSE(doc);
        // The plain loader keeps the same rule. Only its result and flag are checked here, not
        // whether it hands out a document.
        com::ComPtr<IXMLDOMDocument2> plain;
        EXPECT_EQ(LoadPlainXMLDocument(xml, plain.Out(), &ok), S_FALSE);
        EXPECT_EQ(ok, VARIANT_FALSE);
    }
    // The same owner loads a plain document after the refusals, so a refusal leaves no state
    // behind that blocks later loads.
    com::ComPtr<IXMLDOMDocument2> doc;
    VARIANT_BOOL ok = VARIANT_FALSE;
    EXPECT_EQ(this->owner.LoadXMLDocument(com::Bstr(L"<a/>"), doc.Out(), &ok), S_OK);
    EXPECT_EQ(ok, VARIANT_TRUE);
}

TYPED_TEST(XmlHandler, FindSchemaFileArgumentsAndDepth) {
    com::Bstr path;
    EXPECT_EQ(this->owner.FindSchemaFile(nullptr, com::Bstr(L"x.xml"), path.Out()), E_INVALIDARG);
    EXPECT_EQ(this->owner.FindSchemaFile(this->Folder(), com::Bstr(L""), path.Out()), E_INVALIDARG);
    EXPECT_EQ(this->owner.FindSchemaFile(this->Folder(), com::Bstr(L"x.xml"), nullptr), E_INVALIDARG);
    EXPECT_EQ(this->owner.FindSchemaFile(com::Bstr(L""), com::Bstr(L"x.xml"), path.Out()), E_INVALIDARG);
    EXPECT_EQ(this->owner.FindSchemaFile(this->Folder(), com::Bstr(L"..\\x.xml"), path.Out()), E_INVALIDARG);
    EXPECT_EQ(this->owner.FindSchemaFile(this->Folder(), com::Bstr(L"*.xml"), path.Out()), E_INVALIDARG);

    // With a trailing backslash, and a name found directly.
    std::wstring withSlash = this->tree.path() + L"\\";
    // The folder ends in a backslash, yet the path that comes back has just one between folder and
    // file.
    ASSERT_EQ(this->owner.FindSchemaFile(com::Bstr(withSlash.c_str()), com::Bstr(L"FixtureTypes.xml"), path.Out()),
              S_OK);
    EXPECT_EQ(std::wstring(path.View()), this->tree.path() + L"\\FixtureTypes.xml");
    ASSERT_EQ(this->owner.FindSchemaFile(this->Folder(), com::Bstr(L"FixtureDeep.xml"), path.Out()), S_OK);
    EXPECT_EQ(std::wstring(path.View()), this->tree.path() + L"\\a\\b\\c\\FixtureDeep.xml");
    // A folder of the name is no file.
    EXPECT_EQ(this->owner.FindSchemaFile(this->Folder(), com::Bstr(L"a"), path.Out()), S_FALSE);
    // The call before had filled path with the FixtureDeep.xml path; after S_FALSE it must not
    // still show that.
    EXPECT_FALSE(path);

    // Beyond the depth limit nothing is found (a folder loop ends there too).
    std::wstring deep;
    // The loop includes the limit, so it builds kMaxSchemaFolderDepth + 1 nested folders. With a
    // limit of 2 it would give d\d\d, one level more than the search goes down.
    for (int i = 0; i <= qxxml::kMaxSchemaFolderDepth; ++i) deep += (i ? L"\\d" : L"d");
    this->tree.MakeFolder(deep);
    this->tree.WriteFile(deep + L"\\TooDeep.xml", "x");
    EXPECT_EQ(this->owner.FindSchemaFile(this->Folder(), com::Bstr(L"TooDeep.xml"), path.Out()), S_FALSE);
    // Cuts the last two characters, a backslash and a d, which leaves exactly
    // kMaxSchemaFolderDepth levels. Together the two files pin the limit from both sides: the
    // deepest allowed level is still searched, the next one is not.
    std::wstring within = deep.substr(0, deep.size() - 2);
    this->tree.WriteFile(within + L"\\Within.xml", "x");
    EXPECT_EQ(this->owner.FindSchemaFile(this->Folder(), com::Bstr(L"Within.xml"), path.Out()), S_OK);
}

// The missing-schema retry: the first parse names a schema the cache lacks;
// it is found in a sub-folder and the second parse succeeds.
TYPED_TEST(XmlHandler, MissingSchemaIsAddedAndTheDocumentLoadsOnTheSecondParse) {
    ASSERT_EQ(this->owner.InitializeSchemaCache(this->Folder()), S_OK);
    auto& owner = this->owner;
    owner.parse = [&owner](IXMLDOMDocument2* doc, BSTR xml, VARIANT_BOOL* loaded) -> HRESULT {
        auto names = owner.CacheNamespaces();
        if (std::find(names.begin(), names.end(), L"x-schema:FixtureLate.xml") == names.end()) {
            *loaded = VARIANT_FALSE;
            return S_FALSE;
        }
        return doc->loadXML(xml, loaded);
    };
    // Both the code and the x-schema: name in the reason are needed. The handler retries for this
    // code alone, and it cuts the file name out of the reason.
    owner.ReportParseError(kXmlResourceNotFound,
                           L"The system cannot locate the resource specified: x-schema:FixtureLate.xml.\r\n", 1, 7);
    com::ComPtr<IXMLDOMDocument2> doc;
    VARIANT_BOOL ok = VARIANT_FALSE;
    EXPECT_EQ(owner.LoadXMLDocument(com::Bstr(L"<FDT xmlns:p=\"urn:p\"><p:x v=\"1\"/></FDT>"), doc.Out(), &ok), S_OK);
    EXPECT_EQ(ok, VARIANT_TRUE);
    // One failed parse, then one more after the schema was added.
    EXPECT_EQ(owner.parses, 2);
    ASSERT_TRUE(doc);
    // The document's own prefixes serve queries.
    EXPECT_EQ(Attr(doc.get(), L"FDT/p:x/@v"), L"1");
}

// A schema that does not cure the error is added once; the load then ends.
TYPED_TEST(XmlHandler, RetryStopsWhenARoundAddsNothingNew) {
    ASSERT_EQ(this->owner.InitializeSchemaCache(this->Folder()), S_OK);
    // InitializeSchemaCache has already traced FixtureAbsent.xml; without this the count below
    // would be 2.
    this->owner.traces.clear();
    this->owner.FailEveryParse();
    // FixtureTypes.xml is in the cache from the start and FixtureLate.xml is not. The first round
    // adds the late one and parses again; the second round finds both names in the cache, adds
    // nothing and stops, so there are 2 parses.
    this->owner.ReportParseError(kXmlResourceNotFound, L"x-schema:FixtureLate.xml and x-schema:FixtureTypes.xml", 2, 3);
    IXMLDOMDocument2* raw = Garbage<IXMLDOMDocument2>();
    VARIANT_BOOL ok = VARIANT_TRUE;
    EXPECT_EQ(this->owner.LoadXMLDocument(com::Bstr(L"<a/>"), &raw, &ok), S_FALSE);
    EXPECT_EQ(ok, VARIANT_FALSE);
    EXPECT_EQ(raw, nullptr);
    EXPECT_EQ(this->owner.parses, 2);
    // Two parses failed but one error is traced, so the failure that led to the retry is not
    // reported.
    ASSERT_EQ(this->owner.traces.size(), 1u);
    EXPECT_EQ(this->owner.traces[0],
              L"::LoadXMLDocument (ParseError)\nError 0x800c0006\nLine 2, Column 3\n\n"
              L"x-schema:FixtureLate.xml and x-schema:FixtureTypes.xml");
}

TYPED_TEST(XmlHandler, OtherParseErrorsAndUnknownSchemasAreNotRetried) {
    ASSERT_EQ(this->owner.InitializeSchemaCache(this->Folder()), S_OK);
    // Each case takes away one condition for a retry. The first names a file that is not in the
    // tree, the second has no file name in its reason, and the third names a schema that could be
    // found but carries another error code.
    struct Case {
        LONG code;
        const wchar_t* reason;
    } cases[] = {
        {kXmlResourceNotFound, L"x-schema:NoSuchSchema.xml"},
        {kXmlResourceNotFound, L"no file named here"},
        {static_cast<LONG>(0xC00CE502), L"x-schema:FixtureLate.xml"},
    };
    for (const Case& c : cases) {
        // The owner is shared by all cases, so the count has to start again for each of them.
        this->owner.parses = 0;
        this->owner.FailEveryParse();
        this->owner.ReportParseError(c.code, c.reason);
        com::ComPtr<IXMLDOMDocument2> doc;
        VARIANT_BOOL ok = VARIANT_TRUE;
        EXPECT_EQ(this->owner.LoadXMLDocument(com::Bstr(L"<a/>"), doc.Out(), &ok), S_FALSE) << c.reason;
        EXPECT_EQ(this->owner.parses, 1) << c.reason;
        EXPECT_FALSE(doc);
    }
}

// A real parse failure: S_FALSE, no document handed out (the out-pointer's
// old content is never read), the error traced.
TYPED_TEST(XmlHandler, UnparsableTextAnswersSFalseAndHandsOutNoDocument) {
    ASSERT_EQ(this->owner.InitializeSchemaCache(this->Folder()), S_OK);
    this->owner.traces.clear();
    IXMLDOMDocument2* raw = Garbage<IXMLDOMDocument2>();
    VARIANT_BOOL ok = VARIANT_TRUE;
    // No hook is set in this test, so the installed parser itself rejects the wrongly nested tags.
    EXPECT_EQ(this->owner.LoadXMLDocument(com::Bstr(L"<a><b></a>"), &raw, &ok), S_FALSE);
    EXPECT_EQ(ok, VARIANT_FALSE);
    EXPECT_EQ(raw, nullptr);
    ASSERT_EQ(this->owner.traces.size(), 1u);
    // Only the start is compared, because the code and the reason come from the parser. rfind with
    // position 0 matches at the beginning or not at all.
    EXPECT_EQ(this->owner.traces[0].rfind(L"::LoadXMLDocument (ParseError)\nError 0x", 0), 0u) << this->owner.traces[0];

    // With reporting off the load fails in the same way, but the count below stays at 1.
    this->owner.ReportParseErrors(false);
    // The call before left raw null, so it is filled again; otherwise the check for null would
    // pass even if nothing were written.
    raw = Garbage<IXMLDOMDocument2>();
    EXPECT_EQ(this->owner.LoadXMLDocument(com::Bstr(L"not xml"), &raw, &ok), S_FALSE);
    EXPECT_EQ(raw, nullptr);
    EXPECT_EQ(this->owner.traces.size(), 1u);
    // A null text is a bad argument (E_INVALIDARG), while a null place for the document is
    // E_POINTER.
    EXPECT_EQ(this->owner.LoadXMLDocument(nullptr, &raw, &ok), E_INVALIDARG);
    EXPECT_EQ(this->owner.LoadXMLDocument(com::Bstr(L"<a/>"), nullptr, &ok), E_POINTER);
}

// The document is an out-parameter: an uninitialised pointer from the
// caller is overwritten, never released; a pointer to a live document is
// not released either.
TYPED_TEST(XmlHandler, LoadedDocumentIsWrittenOverAnUninitialisedOutPointer) {
    ASSERT_EQ(this->owner.InitializeSchemaCache(this->Folder()), S_OK);
    IXMLDOMDocument2* raw = Garbage<IXMLDOMDocument2>();
    VARIANT_BOOL ok = VARIANT_FALSE;
    ASSERT_EQ(this->owner.LoadXMLDocument(com::Bstr(L"<new/>"), &raw, &ok), S_OK);
    EXPECT_EQ(ok, VARIANT_TRUE);
    ASSERT_NE(raw, Garbage<IXMLDOMDocument2>());
    com::ComPtr<IXMLDOMDocument2> loaded;
    // raw carries the reference that the load handed out. loaded takes it over, so the test never
    // releases raw itself.
    loaded.Attach(raw);
    EXPECT_EQ(DocumentStructure(loaded.get()), L"{}new[]()");

    com::ComPtr<IXMLDOMDocument2> old = Parse(L"<old/>");
    // raw only borrows the pointer here; old owns the sole reference. If the load released what it
    // found in raw, the document would die while old still points to it.
    raw = old.get();
    ASSERT_EQ(this->owner.LoadXMLDocument(com::Bstr(L"<other/>"), &raw, &ok), S_OK);
    loaded.Attach(raw);
    EXPECT_NE(loaded.get(), old.get());
    // COM has no call that just reads the count, so the pair does it: AddRef raises it from 1 to
    // 2, and Release returns 1 if nobody took a reference away.
    old->AddRef();
    EXPECT_EQ(old->Release(), 1u);  // the test's reference is untouched
}

TYPED_TEST(XmlHandler, GetParseErrorFormatsAndReplacesTheText) {
    // The cast is needed because 0xC00CE503 is larger than the greatest LONG; as a LONG it is
    // negative, and the text must still show it as eight hexadecimal digits.
    this->owner.ReportParseError(static_cast<LONG>(0xC00CE503), L"reason", 12, 34);
    com::ComPtr<IXMLDOMDocument2> doc = Parse(L"<a/>");
    // The text is an out-parameter: an uninitialised one is written, never freed.
    BSTR raw = Garbage<OLECHAR>();
    ASSERT_EQ(this->owner.GetParseError(doc.get(), &raw), S_OK);
    com::Bstr text;
    text.Attach(raw);
    EXPECT_EQ(text.View(), L"Error 0xc00ce503\nLine 12, Column 34\n\nreason");

    // Replaces the hook set above, so that now reading the parse error fails. The failure code is
    // passed on, the text is set to null, and the trace shows the code E_ACCESSDENIED as 80070005.
    this->owner.error = [](qxxml::ParseErrorInfo&) { return E_ACCESSDENIED; };
    raw = Garbage<OLECHAR>();
    EXPECT_EQ(this->owner.GetParseError(doc.get(), &raw), E_ACCESSDENIED);
    EXPECT_EQ(raw, nullptr);
    ASSERT_FALSE(this->owner.traces.empty());
    EXPECT_EQ(this->owner.traces.back(),
              L"CqxFDTXMLHandlerImpl::GetParseError\nget_parseError on IXMLDOMDocument failed!\n(CODE == 80070005)");
    EXPECT_EQ(this->owner.GetParseError(nullptr, &raw), E_POINTER);
}

TYPED_TEST(XmlHandler, TraceTextIsCutAt4095Characters) {
    std::string longText(5000, 'x');
    // The full text would have 5000 + 2 characters. The cut at 4095 falls within the x's, so the
    // "|7" after them is lost.
    this->owner.TraceMessage("%s|%d", longText.c_str(), 7);
    ASSERT_EQ(this->owner.traces.size(), 1u);
    EXPECT_EQ(this->owner.traces[0], std::wstring(4095, L'x'));
    // A short message after the long one comes out whole, with nothing left over from the first.
    this->owner.TraceMessage("n=%d %s", 42, "ok");
    EXPECT_EQ(this->owner.traces[1], L"n=42 ok");
}

// The result and the flag say different things. A name whose file is found gives S_OK and retry
// true, a name without a file gives S_OK and retry false, and a reason without any name gives
// S_FALSE.
TYPED_TEST(XmlHandler, LoadMissingSchemasOnItsOwn) {
    ASSERT_EQ(this->owner.InitializeSchemaCache(this->Folder()), S_OK);
    com::ComPtr<IXMLDOMDocument2> doc = Parse(L"<a/>");
    this->owner.ReportParseError(kXmlResourceNotFound, L"x-schema:FixtureLate.xml");
    VARIANT_BOOL retry = VARIANT_FALSE;
    EXPECT_EQ(this->owner.LoadMissingSchemas(doc.get(), &retry), S_OK);
    EXPECT_EQ(retry, VARIANT_TRUE);
    auto names = this->owner.CacheNamespaces();
    // The true flag is backed by the cache itself: the schema is really in it.
    EXPECT_NE(std::find(names.begin(), names.end(), L"x-schema:FixtureLate.xml"), names.end());
    this->owner.ReportParseError(kXmlResourceNotFound, L"x-schema:NotThere.xml");
    EXPECT_EQ(this->owner.LoadMissingSchemas(doc.get(), &retry), S_OK);  // a name, nothing found
    EXPECT_EQ(retry, VARIANT_FALSE);
    this->owner.ReportParseError(kXmlResourceNotFound, L"no name");
    EXPECT_EQ(this->owner.LoadMissingSchemas(doc.get(), &retry), S_FALSE);
    EXPECT_EQ(this->owner.LoadMissingSchemas(nullptr, &retry), E_POINTER);
}

// An attribute typed by a schema in the cache reads as its value, also where
// the host gives no typed value for it.
TYPED_TEST(XmlHandler, SchemaTypedAttributeReadsAsItsValue) {
    // The list does not name this file, so InitializeSchemaCache leaves it out and AddSchema has
    // to bring it in. Its target namespace is the same x-schema: name that the document below
    // uses, which ties the attributes n and r to their types.
    this->tree.WriteFile(L"FixtureTyped.xml",
                         "<?xml version=\"1.0\"?><xs:schema xmlns:xs=\"http://www.w3.org/2001/XMLSchema\" "
                         "targetNamespace=\"x-schema:FixtureTyped.xml\" elementFormDefault=\"qualified\">"
                         "<xs:element name=\"V\"><xs:complexType><xs:attribute name=\"n\" type=\"xs:int\"/>"
                         "<xs:attribute name=\"r\" type=\"xs:double\"/></xs:complexType></xs:element></xs:schema>");
    ASSERT_EQ(this->owner.InitializeSchemaCache(this->Folder()), S_OK);
    bool added = false;
    ASSERT_EQ(this->owner.AddSchema(com::Bstr(L"FixtureTyped.xml"), &added), S_OK);
    ASSERT_TRUE(added);
    com::ComPtr<IXMLDOMDocument2> doc;
    VARIANT_BOOL ok = VARIANT_FALSE;
    ASSERT_EQ(this->owner.LoadXMLDocument(com::Bstr(L"<t:V xmlns:t=\"x-schema:FixtureTyped.xml\" n=\"42\" r=\"2.5\"/>"),
                                          doc.Out(), &ok),
              S_OK);
    LONG n = 0;
    EXPECT_EQ(GetXMLNodeLong(&n, doc.get(), L"t:V/@n"), S_OK);
    EXPECT_EQ(n, 42);
    // Asks for VT_R8 outright, so dblVal is the member that holds the value afterwards.
    com::Variant r;
    EXPECT_EQ(GetXMLNodeValue(doc.get(), L"t:V/@r", &r, VT_R8), S_OK);
    EXPECT_DOUBLE_EQ(r.dblVal, 2.5);
}

// The schema name cut out of a parse error's reason, for each build.
TEST(SchemaNameCut, Table) {
    // The word cut takes the letters, digits and underscores right before ".xml", so a hyphen ends
    // it: Fdt-Types.xml gives Types.xml, and a bare .xml gives nothing. The delimiter cut goes
    // back to a colon, blank, quote or backslash and keeps Fdt-Types.xml whole. Both look for
    // ".xml" in lower case, so name.XML yields no name.
    struct Case {
        const wchar_t* reason;
        std::vector<std::wstring> word;
        std::vector<std::wstring> delimited;
    } cases[] = {
        {L"x-schema:Fdt-Types.xml", {L"Types.xml"}, {L"Fdt-Types.xml"}},
        {L".xml", {}, {L".xml"}},
        {L"A.xml", {L"A.xml"}, {L"A.xml"}},
        {L"cannot find 'x-schema:DTMInitSchema.xml'.", {L"DTMInitSchema.xml"}, {L"DTMInitSchema.xml"}},
        {L"\"a b.xml\" and c:\\dir\\My_File2.xml!", {L"b.xml", L"My_File2.xml"}, {L"b.xml", L"My_File2.xml"}},
        {L"x-schema:One.xml x-schema:Two.xml", {L"One.xml", L"Two.xml"}, {L"One.xml", L"Two.xml"}},
        {L"One.xmlTwo.xml", {L"One.xml", L"xmlTwo.xml"}, {L"One.xml", L"wo.xml"}},
        {L"name.XML", {}, {}},
        {L"", {}, {}},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(qxxml::SchemaNamesInReason(c.reason, SchemaNameCut::WordBeforeXml), c.word) << c.reason;
        EXPECT_EQ(qxxml::SchemaNamesInReason(c.reason, SchemaNameCut::BackToDelimiter), c.delimited) << c.reason;
    }
}

// Compares the interface ids that __uuidof takes from the declarations with those of the linked
// library. A wrong digit in a declaration would otherwise show only at run time, as a failed
// QueryInterface.
TEST(MsxmlIds, InterfaceIdsMatchTheSystemLibrary) {
    EXPECT_TRUE(IsEqualGUID(__uuidof(IXMLDOMNode), IID_IXMLDOMNode));
    EXPECT_TRUE(IsEqualGUID(__uuidof(IXMLDOMDocument), IID_IXMLDOMDocument));
    EXPECT_TRUE(IsEqualGUID(__uuidof(IXMLDOMElement), IID_IXMLDOMElement));
    EXPECT_TRUE(IsEqualGUID(__uuidof(IXMLDOMAttribute), IID_IXMLDOMAttribute));
    EXPECT_TRUE(IsEqualGUID(__uuidof(IXMLDOMNodeList), IID_IXMLDOMNodeList));
    EXPECT_TRUE(IsEqualGUID(__uuidof(IXMLDOMNamedNodeMap), IID_IXMLDOMNamedNodeMap));
    EXPECT_TRUE(IsEqualGUID(__uuidof(IXMLDOMParseError), IID_IXMLDOMParseError));
    // The two without a library entry: the classes answer them.
    ComInit com;
    com::ComPtr<IXMLDOMDocument2> doc;
    // Creation asks the class for the interface by its id, so S_OK shows that the class knows it.
    EXPECT_EQ(doc.CoCreate(CLSID_qxDOMDocument, nullptr, CLSCTX_ALL), S_OK);
    com::ComPtr<IXMLDOMSchemaCollection> cache;
    EXPECT_EQ(cache.CoCreate(CLSID_qxXMLSchemaCache, nullptr, CLSCTX_ALL), S_OK);
}

}  // namespace
