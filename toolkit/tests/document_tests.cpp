// The PARAMETERS document (export text, import table), the attribute escaper
// against MSXML's, and relation and update expressions on a test owner.
#include <gtest/gtest.h>

#include "../../platform/com/ComPtr.h"
#include "ExpressionScan.h"
#include "ParameterDocument.h"
#include "XmlHelpers.h"
#include "parameter_handler_owner.h"

namespace {

using paramhandler::NumericLimits;
using paramhandler::ParameterDefinition;

// Gives ids the unsigned long type that the handler calls here are made with.
com::Variant Ui4(ULONG v) { return com::Variant(static_cast<unsigned long>(v)); }
std::wstring Text(BSTR b) { return b ? std::wstring(b, SysStringLen(b)) : std::wstring(); }

// Creates a fresh owner for each test and reaches it three ways: two interfaces for the public
// calls and a raw pointer for the internals that tests set up or inspect.
class Documents : public ::testing::Test {
protected:
    void SetUp() override {
        ASSERT_HRESULT_SUCCEEDED(CreateRecordingOwner(handler_, owner_));
        ASSERT_HRESULT_SUCCEEDED(handler_->QueryInterface(io_.Out()));
    }
    // A persistent parameter without an expression or a class of its own; tests change the
    // returned copy before they define it. The target is the owner's collection, which is why P
    // finds the parameter afterwards.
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
    // Goes straight to the stored entry. Writing through it skips the handler, so no range check,
    // change mark or relation takes part.
    ParInfo& P(ULONG id) { return owner_->Parameters().m_map[id]; }

    // Declared first and so destroyed last: COM must stay initialised until both interface
    // pointers are released.
    ComInit com_;
    com::ComPtr<IqxFdtParameterHandler4> handler_;
    com::ComPtr<IqxFdtParametersImportExport> io_;
    // Not counted; valid only as long as handler_ holds the object.
    CRecordingOwner* owner_ = nullptr;
};

// Export ----------------------------------------------------------------------

TEST_F(Documents, ExportExactText) {
    ASSERT_HRESULT_SUCCEEDED(owner_->DefineNumericParameter(Base(1002, VT_UI1, "Preamble Count"),
                                                            NumericLimits{2, 20, 5, 4}));
    ASSERT_HRESULT_SUCCEEDED(owner_->DefineStringParameter(Base(990, VT_BSTR, "Tag")));
    com::Bstr doc;
    ASSERT_EQ(io_->ExportParameters(doc.Out()), S_OK);
    // Success with a null document: a plain export takes only changed parameters, and defining one
    // does not count as a change.
    EXPECT_EQ(doc.get(), nullptr);  // nothing changed
    ASSERT_HRESULT_SUCCEEDED(handler_->SetParameterValue(Ui4(1002), com::Variant(static_cast<long>(5))));
    ASSERT_EQ(io_->ExportParameters(doc.Out()), S_OK);
    // The whole text is compared, so a change to a blank, tab or line end fails the test.
    // Parameter 990 is absent because its value was not set.
    EXPECT_EQ(Text(doc.get()),
              L"<PARAMETERS> \r\n"
              L"<Parameter \r\n\tid    =\"1002\" \r\n\tname  =\"Preamble Count\" \r\n\ttype  =\"VT_UI1\" \r\n"
              L"\tvalue =\"5\" \r\n/> \r\n"
              L"</PARAMETERS> \r\n");
}

TEST_F(Documents, ExportFiltersEscapingAndProgress) {
    ASSERT_HRESULT_SUCCEEDED(owner_->DefineStringParameter(Base(990, VT_BSTR, "A\"B")));
    ParameterDefinition transient = Base(991, VT_BSTR, "T");
    // Keeps 991 out of the document even though this export also takes unchanged parameters.
    transient.persistent = 0;
    ASSERT_HRESULT_SUCCEEDED(owner_->DefineStringParameter(transient));
    // Stored directly and thus not marked as changed; it appears in the document only because the
    // export below asks for all parameters.
    P(990).value = com::Variant(L"x&y<z>\"");
    com::Bstr doc;
    ASSERT_EQ(owner_->ExportParameterDocument(com::Bstr(L"Export"), true, false, doc.Out()), S_OK);
    std::wstring t = Text(doc.get());
    EXPECT_NE(t.find(L"name  =\"A&quot;B\""), std::wstring::npos) << t;
    EXPECT_NE(t.find(L"value =\"x&amp;y&lt;z&gt;&quot;\""), std::wstring::npos) << t;
    EXPECT_EQ(t.find(L"id    =\"991\""), std::wstring::npos);
    // The two defined parameters give one report each, although 991 is not written, and a last
    // report with an empty text and done at 0 closes the progress display.
    ASSERT_EQ(owner_->progress.size(), 3u);
    EXPECT_EQ(owner_->progress[1].done, 1u);
    EXPECT_EQ(owner_->progress[1].text, L"Export");
    EXPECT_EQ(owner_->progress.back().done, 0u);
    EXPECT_EQ(owner_->progress.back().count, 2u);
    EXPECT_EQ(owner_->progress.back().text, L"");
    EXPECT_EQ(io_->ExportParameters(nullptr), E_POINTER);
}

TEST_F(Documents, ExportFailureOfAnEntryIsReported) {
    ASSERT_HRESULT_SUCCEEDED(owner_->DefineStringParameter(Base(990, VT_BSTR, "Tag")));
    // Frees the string first, since overwriting the type below would lose track of it.
    P(990).value.Clear();
    P(990).value.vt = static_cast<VARTYPE>(0x0FFF);  // a type without a name
    // Bit 0x100 marks the value as changed; without it the plain export would pass over the entry
    // and succeed.
    P(990).flags |= 0x100;
    com::Bstr doc;
    EXPECT_TRUE(FAILED(io_->ExportParameters(doc.Out())));
    // A failure on one entry gives no partial document.
    EXPECT_EQ(doc.get(), nullptr);
    // Gives the variant a valid type again before its owner clears it on destruction.
    P(990).value.vt = VT_EMPTY;
}

// An attribute value as MSXML writes it: the document route.
HRESULT DomEscape(const wchar_t* text, BSTR* out) {
    // Lets MSXML serialise a single attribute and cuts out the part between the quotes, as an
    // independent reference for the hand-written escaper.
    com::ComPtr<IXMLDOMDocument2> doc;
    HRESULT hr = CreateXMLDocument(doc.Out());
    if (FAILED(hr)) return hr;
    com::ComPtr<IXMLDOMAttribute> attribute;
    hr = doc->createAttribute(com::Bstr(L"a"), attribute.Out());
    if (FAILED(hr)) return hr;
    hr = attribute->put_value(com::Variant(text));
    if (FAILED(hr)) return hr;
    com::Bstr xml;
    hr = attribute->get_xml(xml.Out());
    if (FAILED(hr)) return hr;
    std::wstring_view v = xml.View();
    // Quotes inside the value are written as &quot;, so the first and last quote are the
    // delimiters. For a="x&amp;y" they stand at 2 and 10, and the 7 characters between them are
    // taken.
    size_t open = v.find(L'"'), close = v.rfind(L'"');
    // With a single quote both searches find the same position, which the second test catches.
    if (open == std::wstring_view::npos || close <= open) return E_FAIL;
    std::wstring escaped;
    for (wchar_t c : v.substr(open + 1, close - open - 1)) {
        // Tab, line feed and carriage return are compared as character references, because an XML
        // parser turns raw ones in an attribute value into blanks.
        if (c == L'\t') escaped += L"&#9;";
        else if (c == L'\n') escaped += L"&#10;";
        else if (c == L'\r') escaped += L"&#13;";
        else escaped += c;
    }
    *out = com::Bstr(std::wstring_view(escaped)).Detach();
    return S_OK;
}

// The escaper gives MSXML's bytes for every character.
TEST(AttributeEscaping, SameAsTheDomEscaper) {
    ComInit com;
    std::wstring all;
    // Covers the 16-bit characters that XML 1.0 allows. Surrogates are left out since a lone one
    // is not a character, as are 0xFFFE and 0xFFFF; below 0x20 only tab, line feed and carriage
    // return are legal, and they are appended afterwards.
    for (wchar_t c = 0x20; c < 0xD800; ++c) all += c;
    for (wchar_t c = 0xE000; c < 0xFFFE; ++c) all += c;
    all += L"\t\n\r";
    com::Bstr dom;
    ASSERT_EQ(DomEscape(all.c_str(), dom.Out()), S_OK);
    std::wstring fast = paramdoc::EscapeAttribute(all);
    // Compared by hand so that a failure prints 40 characters from the first difference and not
    // two strings of some 60,000.
    if (dom.View() != fast) {
        size_t i = 0;
        while (i < fast.size() && i < dom.View().size() && fast[i] == dom.View()[i]) ++i;
        ADD_FAILURE() << "differs at " << i << ": dom " << testing::PrintToString(std::wstring(dom.View().substr(i, 40)))
                      << " fast " << testing::PrintToString(fast.substr(i, 40));
    }
    // Adds what the sweep cannot show: the empty text, text that is already escaped and must be
    // escaped again, and a surrogate pair.
    for (const wchar_t* t : {L"", L"&amp;", L"a\"b'c", L"<tag>", L"\x00e4\x20ac\U0001F600"}) {
        ASSERT_EQ(DomEscape(t, dom.Out()), S_OK);
        EXPECT_EQ(std::wstring(dom.View()), paramdoc::EscapeAttribute(t)) << t;
        com::Bstr helper;
        // The helper is a third route to the same text and must agree with the other two.
        ASSERT_EQ(EscapeXMLAttributeValue(t, helper.Out()), S_OK);
        EXPECT_EQ(std::wstring(helper.View()), paramdoc::EscapeAttribute(t));
    }
}

// Import ------------------------------------------------------------------------

std::wstring Entry(const wchar_t* id, const wchar_t* type, const wchar_t* value) {
    // The parts are inserted unescaped, which lets a case pass an entity reference such as &v; as
    // the value. A null type leaves the attribute out.
    std::wstring e = L"<Parameter id=\"";
    e += id;
    e += L"\"";
    if (type) e += std::wstring(L" type=\"") + type + L"\"";
    e += std::wstring(L" value=\"") + value + L"\"/>";
    return e;
}

struct ImportCase {
    const char* what;
    std::wstring document;
    HRESULT expected;
    // 5 is the value before each import, so 5 here means that nothing was stored.
    LONG value1002;  // expected afterwards
};

TEST_F(Documents, ImportTable) {
    ASSERT_HRESULT_SUCCEEDED(owner_->DefineNumericParameter(Base(1002, VT_UI1, "Preamble Count"),
                                                            NumericLimits{2, 20, 5, 5}));
    auto doc = [](std::wstring entries) { return L"<PARAMETERS>" + entries + L"</PARAMETERS>"; };
    // An entry that does not fit is skipped and the import still succeeds; only a document that
    // cannot be accepted as a whole gives E_FAIL. The type name must match in case, and the first
    // of two entries for an id wins. The doctype case is refused although its entity would expand
    // to a valid 7.
    const ImportCase cases[] = {
        {"stored", doc(Entry(L"1002", L"VT_UI1", L"7")), S_OK, 7},
        {"lower-case type", doc(Entry(L"1002", L"vt_ui1", L"7")), S_OK, 5},
        {"no type", doc(Entry(L"1002", nullptr, L"7")), S_OK, 5},
        {"undefined id", doc(Entry(L"4711", L"VT_UI1", L"7")), S_OK, 5},
        {"first of two", doc(Entry(L"1002", L"VT_UI1", L"8") + Entry(L"1002", L"VT_UI1", L"9")), S_OK, 8},
        {"unconvertible", doc(Entry(L"1002", L"VT_UI1", L"x")), S_OK, 5},
        {"out of range", doc(Entry(L"1002", L"VT_UI1", L"30")), S_OK, 5},
        {"not well-formed", L"<PARAMETERS><Parameter", E_FAIL, 5},
        {"doctype", L"<!DOCTYPE PARAMETERS [<!ENTITY v \"7\">]>" + doc(Entry(L"1002", L"VT_UI1", L"&v;")), E_FAIL,
         5},
        {"other root", L"<Other>" + Entry(L"1002", L"VT_UI1", L"7") + L"</Other>", S_OK, 5},
        {"empty text", L"", E_FAIL, 5},
    };
    for (const ImportCase& c : cases) {
        // The cases share one parameter, so value, flags and notices are put back before each of
        // them.
        P(1002).value = com::Variant(static_cast<unsigned char>(5));
        P(1002).flags = 0x71;
        owner_->changeNotices = 0;
        owner_->properties.clear();
        EXPECT_EQ(io_->ImportParameters(com::Bstr(std::wstring_view(c.document))), c.expected) << c.what;
        // The text from the document must end up in the parameter's own type, not as a string.
        EXPECT_EQ(P(1002).value.vt, VT_UI1) << c.what;
        EXPECT_EQ(P(1002).value.bVal, c.value1002) << c.what;
        // An imported value does not count as changed, so a plain export afterwards would not
        // write it again.
        EXPECT_EQ(P(1002).flags & 0x100u, 0u) << c.what;
        // One notice when the document stored something, also for "first of two", and none when
        // every entry was skipped.
        EXPECT_EQ(owner_->changeNotices, c.value1002 != 5 ? 1 : 0) << c.what;
    }
    EXPECT_EQ(io_->ImportParameters(nullptr), E_POINTER);
}

TEST_F(Documents, ExportThenImportRoundTrip) {
    DefineTestParameters(*owner_);
    ASSERT_HRESULT_SUCCEEDED(handler_->SetParameterValue(Ui4(1002), com::Variant(static_cast<long>(9))));
    // Contains the characters that need escaping and one beyond ASCII, so the round trip also
    // covers both directions of the escaping.
    ASSERT_HRESULT_SUCCEEDED(handler_->SetParameterValue(Ui4(990), com::Variant(L"A&B \"q\" \u00e4")));
    ASSERT_HRESULT_SUCCEEDED(handler_->SetParameterValue(Ui4(1004), com::Variant(2.25)));
    com::Bstr doc;
    // Exports all persistent parameters; a null caption is accepted.
    ASSERT_EQ(owner_->ExportParameterDocument(nullptr, true, false, doc.Out()), S_OK);
    // Overwritten directly with other values, so the checks below can pass only if the import
    // wrote them.
    P(1002).value = com::Variant(static_cast<unsigned char>(5));
    P(990).value = com::Variant(L"x");
    P(1004).value = com::Variant(1.0);
    ASSERT_EQ(owner_->ImportParameterDocument(doc.get(), com::Bstr(L"Import")), S_OK);
    EXPECT_EQ(P(1002).value.bVal, 9);
    EXPECT_EQ(Text(P(990).value.bstrVal), L"A&B \"q\" \u00e4");
    // 2.25 has an exact binary form, so an exact comparison holds after the trip through text.
    EXPECT_EQ(P(1004).value.dblVal, 2.25);
    EXPECT_EQ(owner_->progress.back().text, L"");
}

// Expressions ----------------------------------------------------------------------

TEST(ExpressionScan, ListsAndPairs) {
    EXPECT_EQ(expr::ScanUpdateList(L"update(1002,1003)"), (std::vector<long>{1002, 1003}));
    // The scan runs on past the closing bracket and picks up numbers after commas: 1003 is taken,
    // while 6, which follows a bracket, is not.
    EXPECT_EQ(expr::ScanUpdateList(L"update(1002)relation(6,1003)"), (std::vector<long>{1002, 1003}));
    // Text in front, blanks, a sign and a missing closing bracket are tolerated; an item that is
    // not a number reads as 0.
    EXPECT_EQ(expr::ScanUpdateList(L"x update( 7 ,-2,abc"), (std::vector<long>{7, -2, 0}));
    EXPECT_TRUE(expr::ScanUpdateList(L"relation(1,2)").empty());
    bool atTarget = false;
    auto pairs = expr::ScanRelationPairs(L"relation(6,1002)", &atTarget);
    ASSERT_EQ(pairs.size(), 1u);
    EXPECT_EQ(pairs[0].kind, 6);
    EXPECT_EQ(pairs[0].target, 1002);
    // Set when the text ends with the target of a complete pair.
    EXPECT_TRUE(atTarget);
    // A kind without a target gives no pair, and the flag left true by the call above must be
    // reset even so.
    EXPECT_TRUE(expr::ScanRelationPairs(L"relation(3)", &atTarget).empty());
    EXPECT_FALSE(atTarget);
    pairs = expr::ScanRelationPairs(L"relation(4,1,6,2) ", &atTarget);
    EXPECT_EQ(pairs.size(), 2u);
    // Values out of range stop at the limits of long and do not wrap round.
    EXPECT_EQ(expr::ReadLong(L"99999999999"), LONG_MAX);
    EXPECT_EQ(expr::ReadLong(L"-99999999999"), LONG_MIN);
}

class Expressions : public Documents {
protected:
    // A null expression defines a parameter without clauses. An assertion that fails in here
    // leaves only this helper, and the calling test goes on.
    void Define(ULONG id, VARTYPE vt, const char* expression) {
        ParameterDefinition d = Base(id, vt, "E");
        d.expression = expression;
        if (vt == VT_BSTR) {
            ASSERT_HRESULT_SUCCEEDED(owner_->DefineStringParameter(d));
        } else {
            ASSERT_HRESULT_SUCCEEDED(owner_->DefineNumericParameter(d, NumericLimits{0, 100, 1, 1}));
        }
    }
};

TEST_F(Expressions, RelationSetsDefaultAfterAChange) {
    Define(1002, VT_UI1, nullptr);
    // Kind 6 makes the value of 1003 the default of 1002, so setting 1003 to 9 gives 1002 a
    // default of 9 in its own type, VT_UI1.
    Define(1003, VT_UI1, "relation(6,1002)");
    ASSERT_EQ(handler_->SetParameterValue(Ui4(1003), com::Variant(static_cast<long>(9))), S_OK);
    EXPECT_EQ(P(1002).defaultValue.vt, VT_UI1);
    EXPECT_EQ(P(1002).defaultValue.bVal, 9);
}

struct ExpressionCase {
    const char* what;
    const char* expression;
    bool dtm;
    HRESULT expected;
};

TEST_F(Expressions, ClauseTable) {
    Define(1002, VT_UI1, nullptr);
    Define(1005, VT_UI1, nullptr);
    ParameterDefinition device = Base(2000, VT_UI1, "D");
    // Class 1 makes 2000 a device parameter, so a clause that needs its value has to ask the
    // device; 1002 and 1005 are the owner's own.
    device.parClass = 1;
    ASSERT_HRESULT_SUCCEEDED(owner_->DefineNumericParameter(device, NumericLimits{0, 100, 1, 1}));
    // Each expression is put on 1003 and run directly. An unknown kind with a known target is
    // passed over, while an unknown target or source is an error. A failing pair does not stop the
    // ones after it, but its error is still the result.
    const ExpressionCase cases[] = {
        {"own parameters need no read", "update(1002,1005)", false, S_OK},
        {"device read without the owner's reader", "update(2000,1002)", false, E_FAIL},
        {"unknown source in update", "update(4711)", false, E_INVALIDARG},
        {"no pair", "relation(3)", true, S_OK},
        {"kind 4 default provider, later pair runs", "relation(4,1002,6,1005)", false, E_INVALIDARG},
        {"kind 4 before a blank", "relation(6,1005,4,1002) ", false, E_INVALIDARG},
        {"kind 1 without a DTM", "relation(1,1002)", false, E_NOINTERFACE},
        {"unknown kind", "relation(42,1002)", false, S_OK},
        {"unknown target", "relation(7,4711)", false, E_INVALIDARG},
    };
    for (const ExpressionCase& c : cases) {
        P(1003).id = 0;
        // Removed so that the definition below starts from nothing and takes this case's
        // expression.
        owner_->Parameters().m_map.erase(1003);
        Define(1003, VT_UI1, c.expression);
        P(1005).defaultValue = com::Variant(static_cast<unsigned char>(1));
        owner_->dtm = c.dtm;
        owner_->events.clear();
        // 3 asks for both update and relation clauses; 2, used in the next test, runs relations
        // alone.
        EXPECT_EQ(owner_->ParseParameterExpressions(1003, 3), c.expected) << c.what;
        if (c.dtm) {
            // The begin and end pair is expected even though this case's expression holds no
            // complete pair.
            EXPECT_EQ(owner_->events, (std::vector<std::wstring>{L"begin", L"end"})) << c.what;
        }
    }
    EXPECT_EQ(P(1005).defaultValue.bVal, 1);  // value of 1003 is its default 1
    // With neither kind of clause asked for there is nothing to do, which is S_FALSE and not an
    // error.
    EXPECT_EQ(owner_->ParseParameterExpressions(1003, 0), S_FALSE);
    EXPECT_EQ(owner_->ParseParameterExpressions(4711, 2), E_INVALIDARG);
}

TEST_F(Expressions, KindOneReadsOnlyOnline) {
    ParameterDefinition device = Base(2000, VT_UI1, "D");
    device.parClass = 1;
    ASSERT_HRESULT_SUCCEEDED(owner_->DefineNumericParameter(device, NumericLimits{0, 100, 1, 1}));
    Define(1003, VT_UI1, "relation(1,2000)");
    // Lets the state query succeed, so that the state itself decides whether a read is asked for.
    owner_->dtmStateResult = S_OK;
    owner_->dtmState = 8;
    EXPECT_EQ(owner_->ParseParameterExpressions(1003, 2), S_OK);
    owner_->dtmState = 12;
    // The device read is asked for; this owner has no device access.
    EXPECT_EQ(owner_->ParseParameterExpressions(1003, 2), E_FAIL);
    // With m_relations at 1 the call that has just failed succeeds at the same state, so the read
    // is no longer asked for.
    owner_->m_relations = 1;
    EXPECT_EQ(owner_->ParseParameterExpressions(1003, 2), S_OK);
}

TEST_F(Expressions, KindFiveChainIsBounded) {
    // 3000 -> 3001 -> ... -> 3019, each copying its value to the next.
    std::vector<std::string> texts;
    // All texts are built before the first c_str is taken, since a growing vector moves its
    // strings and would leave earlier pointers dangling. The text for 3000 is "relation(5,3001)".
    for (ULONG id = 3000; id < 3020; ++id) {
        std::string text = "relation(5,";
        text += std::to_string(id + 1);
        text += ")";
        texts.push_back(text);
    }
    // The last parameter has no expression, so the chain has an end of its own at 3019, which the
    // limit must cut off earlier.
    for (ULONG id = 3000; id < 3020; ++id) Define(id, VT_BSTR, id == 3019 ? nullptr : texts[id - 3000].c_str());
    HRESULT hr = handler_->SetParameterValue(Ui4(3000), com::Variant(L"v"));
    // The error from the deepest step reaches the caller of the first SetParameterValue.
    EXPECT_EQ(hr, HRESULT_FROM_WIN32(ERROR_STACK_OVERFLOW));
    // Values copied before the limit was hit stay in place; nothing is rolled back.
    EXPECT_EQ(Text(P(3000 + CRecordingOwner::kMaxExpressionDepth).value.bstrVal), L"v");
    EXPECT_NE(Text(P(3019).value.bstrVal), L"v");
    // A short chain completes.
    Define(3100, VT_BSTR, "relation(5,3101)");
    Define(3101, VT_BSTR, nullptr);
    // Runs on the owner whose long chain has just failed, so it also shows that the depth count
    // returned to its start.
    EXPECT_EQ(handler_->SetParameterValue(Ui4(3100), com::Variant(L"w")), S_OK);
    EXPECT_EQ(Text(P(3101).value.bstrVal), L"w");
}

TEST_F(Expressions, KindsThreeAndNine) {
    Define(1002, VT_BSTR, nullptr);
    // Both pairs name 1002 as target; the checks cover their joint effect of a flag set, a text
    // copied to numberWord and property 9997 broadcast.
    Define(1003, VT_BSTR, "relation(3,1002,9,1002)");
    // Leaves bit 0x1 clear, so the check below proves that the relation set it.
    P(1002).flags = 0x70;
    P(1002).numberWord = com::Variant(L"old");
    ASSERT_EQ(handler_->SetParameterValue(Ui4(1003), com::Variant(L"aux")), S_OK);
    EXPECT_EQ(P(1002).flags & 0x1u, 0x1u);
    EXPECT_EQ(Text(P(1002).numberWord.bstrVal), L"aux");
    bool sawDevice = false;
    // Looks through the whole list, because other properties may be broadcast along with this one.
    for (auto& p : owner_->properties) sawDevice |= p.property == 9997;
    EXPECT_TRUE(sawDevice);
}

}  // namespace
