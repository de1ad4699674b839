// The DTM's and the channel's translation, toolkit and user messages.
#include <gtest/gtest.h>

#include "translation_fixture.h"

using namespace trtest;

namespace {

// Members are constructed in the order declared and destroyed in reverse, so com_ must stay above
// dtm: the DTM can hold an XML document, which has to be released while com_ still exists.
class Translation : public ::testing::Test {
protected:
    xmltest::ComInit com_;
    TestDtm dtm;
};

std::wstring LocaleText(TestDtm& dtm, const wchar_t* xpath, HRESULT* result = nullptr) {
    com::Bstr text;
    VARIANT_BOOL found = VARIANT_FALSE;
    HRESULT hr = dtm.GetLocaleText(com::Bstr(xpath), text.Out(), &found);
    if (result) *result = hr;
    return found == VARIANT_TRUE ? std::wstring(text.View()) : L"<none>";
}

}  // namespace

TEST(TranslationTypeLibrary, InterfacesHaveTheirIidsAndSlots) {
    wchar_t exe[MAX_PATH];
    GetModuleFileNameW(nullptr, exe, MAX_PATH);
    com::ComPtr<ITypeLib> lib;
    // The type library is read from the test executable itself, so it must be linked in as a
    // resource. REGKIND_NONE loads it without registering it.
    ASSERT_EQ(LoadTypeLibEx(exe, REGKIND_NONE, lib.Out()), S_OK);
    struct Row {
        IID iid;
        std::vector<std::wstring> methods;
    };
    // The names stand in vtable order. Clients bound to the vtable call by position, so swapping
    // or inserting methods would break them even if every name still existed.
    const Row rows[] = {
        {__uuidof(IqxFdtTranslation),
         {L"GetLocaleText", L"GetLanguageCount", L"GetLanguageIdByIndex", L"SetLanguageById", L"LoadTranslationFile",
          L"HasTranslationNode"}},
        {__uuidof(IqxFdtDtmTranslation), {L"LoadDefaultTranslation", L"IsTranslationSupported", L"SelectLanguage"}},
        {__uuidof(IqxFdtTranslationEvent), {L"OnLanguageChanged"}},
        {__uuidof(IqxFDT_AboutInformations), {L"GetAboutFile"}},
    };
    for (const Row& row : rows) {
        com::ComPtr<ITypeInfo> info;
        ASSERT_EQ(lib->GetTypeInfoOfGuid(row.iid, info.Out()), S_OK);
        // The dual interface's vtable part.
        HREFTYPE ref = 0;
        com::ComPtr<ITypeInfo> vtable;
        // Index -1 asks a dual interface for its vtable half. That description counts only the
        // interface's own methods, while the dispatch half also lists the inherited ones; this is
        // why cFuncs can be compared with the row's length.
        if (SUCCEEDED(info->GetRefTypeOfImplType(-1, &ref))) info->GetRefTypeInfo(ref, vtable.Out());
        ITypeInfo* ti = vtable ? vtable.get() : info.get();
        TYPEATTR* attr = nullptr;
        ASSERT_EQ(ti->GetTypeAttr(&attr), S_OK);
        EXPECT_TRUE(IsEqualIID(attr->guid, row.iid));
        EXPECT_TRUE(attr->wTypeFlags & TYPEFLAG_FDUAL);
        ASSERT_EQ(attr->cFuncs, row.methods.size());
        ti->ReleaseTypeAttr(attr);
        for (UINT i = 0; i < row.methods.size(); ++i) {
            FUNCDESC* desc = nullptr;
            ASSERT_EQ(ti->GetFuncDesc(i, &desc), S_OK);
            com::Bstr name;
            UINT n = 0;
            ti->GetNames(desc->memid, name.Out(), 1, &n);
            EXPECT_EQ(std::wstring(name.View()), row.methods[i]);
            // Seven slots come first, three of IUnknown and four of IDispatch. With 8-byte
            // pointers the first method is at 7*8 = 56 and SetLanguageById, at i = 3, at 80.
            EXPECT_EQ(desc->oVft, static_cast<SHORT>((7 + i) * sizeof(void*))) << row.methods[i].c_str();
            ti->ReleaseFuncDesc(desc);
        }
    }
}

TEST(TranslationFileNames, OnlyPlainNamesAreAccepted) {
    struct Case {
        const wchar_t* name;
        bool plain;
    } cases[] = {
        {L"about_en.htm", true},     {L"qx Hart DezaZOR v2 About_en.htm", true}, {L"", false},
        {L"..", false},              {L".", false},                              {L"..\\evil.htm", false},
        {L"sub/evil.htm", false},    {L"C:evil.htm", false},                     {L"C:\\T\\a.htm", false},
        {L"\\\\host\\s\\a", false},  {L"http://x/a.htm", false},                 {L"file:a.htm", false},
        {L"a\tb.htm", false},        {L"name.", false},                          {L"a?.htm", false},
        {L"CON", false},             {L"nul.htm", false},                        {L"com1.txt", false},
        {L"console.htm", true},      {L"com10.htm", true},
    };
    // A plain name has no separator, colon, wildcard or control character, and no dot at its end.
    // Windows reserves CON, NUL and COM1 even with an extension, so nul.htm is refused, whereas
    // console.htm and com10.htm merely begin like such names and pass.
    for (const Case& c : cases) EXPECT_EQ(qxtr::IsPlainFileName(c.name), c.plain) << c.name;
}

TEST(TranslationFolder, ReadFromTheRegistryValue) {
    const wchar_t* key = L"Software\\ModemLinkTests\\TranslationFolder";
    // Removes what an earlier run may have left behind if it ended before its own clean-up; the
    // next check needs the key to be absent.
    RegDeleteKeyW(HKEY_CURRENT_USER, key);
    EXPECT_EQ(qxtr::ReadTranslationPath(HKEY_CURRENT_USER, key), L"");
    HKEY h = nullptr;
    ASSERT_EQ(RegCreateKeyExW(HKEY_CURRENT_USER, key, 0, nullptr, 0, KEY_ALL_ACCESS, nullptr, &h, nullptr),
              ERROR_SUCCESS);
    // The key now exists but has no value yet, which gives the same empty folder as a missing key.
    EXPECT_EQ(qxtr::ReadTranslationPath(HKEY_CURRENT_USER, key), L"");
    struct Case {
        const wchar_t* value;
        const wchar_t* folder;
    } cases[] = {{L"C:\\T", L"C:\\T\\"}, {L"C:\\T\\", L"C:\\T\\"}, {L"", L""}};
    for (const Case& c : cases) {
        RegSetValueExW(h, L"TranslationPath", 0, REG_SZ, reinterpret_cast<const BYTE*>(c.value),
                       static_cast<DWORD>((wcslen(c.value) + 1) * sizeof(wchar_t)));
        EXPECT_EQ(qxtr::ReadTranslationPath(HKEY_CURRENT_USER, key), c.folder) << c.value;
    }
    RegCloseKey(h);
    RegDeleteKeyW(HKEY_CURRENT_USER, key);
}

TEST(TranslationRegistration, InterfaceKeysOnlyWhereNoneExist) {
    const GUID libid = {0x5C1F0A62, 0x3B7E, 0x4D55, {0x9C, 0x1A, 0x7E, 0x2B, 0x4F, 0x8D, 0x0A, 0x31}};
    const std::wstring existing =
        L"Interface\\{7A2E43D0-9033-11D7-9094-00105AD83182}";
    // Only the first of the four keys is removed here. The first comparison expects all four to be
    // missing, so it fails on a machine where another one is registered, and the process needs the
    // right to write under HKEY_CLASSES_ROOT.
    RegDeleteKeyW(HKEY_CLASSES_ROOT, existing.c_str());
    // A lambda, because the list depends on the registry at the moment of the call; it is asked
    // once before and once after the key is created.
    auto names = [&] {
        std::vector<std::wstring> out;
        for (const auto& top : qxtr::MissingTranslationInterfaceKeys(libid, L"1.0")) {
            EXPECT_EQ(top.name, L"Interface");
            // All registered COM interfaces share the Interface key, so it must be marked as not
            // to be removed.
            EXPECT_EQ(top.mode, com::KeyMode::NoRemove);
            for (const auto& key : top.subkeys) out.push_back(key.values.at(0).data);
        }
        return out;
    };
    const std::vector<std::wstring> all = {L"IqxFdtTranslation", L"IqxFdtDtmTranslation", L"IqxFdtTranslationEvent",
                                           L"IqxFDT_AboutInformations"};
    EXPECT_EQ(names(), all);
    // A key already there (as a frame's would be) is left alone.
    HKEY h = nullptr;
    ASSERT_EQ(RegCreateKeyExW(HKEY_CLASSES_ROOT, existing.c_str(), 0, nullptr, 0, KEY_ALL_ACCESS, nullptr, &h, nullptr),
              ERROR_SUCCESS);
    RegCloseKey(h);
    // The key just created belongs to the first name in the list, so the other three are still
    // expected.
    const std::vector<std::wstring> rest(all.begin() + 1, all.end());
    EXPECT_EQ(names(), rest);
    RegDeleteKeyW(HKEY_CLASSES_ROOT, existing.c_str());
}

TEST_F(Translation, WithoutDocumentLookupsFail) {
    HRESULT hr = S_OK;
    EXPECT_EQ(LocaleText(dtm, L"localization/StringList/AboutFile", &hr), L"<none>");
    EXPECT_EQ(hr, E_FAIL);
    LONG count = 5;
    // Counting languages without a document is not an error: S_FALSE with a count of 0, where the
    // other lookups return E_FAIL.
    EXPECT_EQ(dtm.GetLanguageCount(&count), S_FALSE);
    EXPECT_EQ(count, 0);
    VARIANT_BOOL flag = VARIANT_TRUE;
    EXPECT_EQ(dtm.HasTranslationNode(com::Bstr(L"localization"), &flag), E_FAIL);
    EXPECT_EQ(flag, VARIANT_FALSE);
    EXPECT_EQ(dtm.SetLanguageById(1033, &flag), E_FAIL);
    // Missing output pointers are reported before the missing document. GetLocaleText uses
    // E_INVALIDARG for this, the other two methods E_POINTER.
    EXPECT_EQ(dtm.GetLocaleText(com::Bstr(L"x"), nullptr, &flag), E_INVALIDARG);
    EXPECT_EQ(dtm.GetLanguageCount(nullptr), E_POINTER);
    EXPECT_EQ(dtm.LoadTranslationFile(nullptr, nullptr), E_POINTER);
}

TEST_F(Translation, LanguagesOfTheDocument) {
    com::Bstr xml = com::Bstr::FromCodePage(CP_UTF8, FixtureXml());
    VARIANT_BOOL ok = VARIANT_FALSE;
    ASSERT_EQ(dtm.LoadTranslationFile(xml, &ok), S_OK);
    // No language is current yet: nothing is found.
    HRESULT hr = E_FAIL;
    EXPECT_EQ(LocaleText(dtm, L"localization/ToolkitMessages/Message[@id=\"1009\"]", &hr), L"<none>");
    // S_FALSE means that a document is there but gives no text; without a document the same call
    // returns E_FAIL.
    EXPECT_EQ(hr, S_FALSE);

    LONG count = 0;
    EXPECT_EQ(dtm.GetLanguageCount(&count), S_OK);
    EXPECT_EQ(count, 2);  // the entry without @lcid does not count
    ULONG id = 0;
    EXPECT_EQ(dtm.GetLanguageIdByIndex(0, &id), S_OK);
    EXPECT_EQ(id, 1033u);
    EXPECT_EQ(dtm.GetLanguageIdByIndex(1, &id), S_OK);
    EXPECT_EQ(id, 1031u);
    // The French entry is third in the file but has no lcid, so it takes no index, and 2 is
    // already past the end.
    EXPECT_EQ(dtm.GetLanguageIdByIndex(2, &id), E_FAIL);
    EXPECT_EQ(dtm.GetLanguageIdByIndex(-1, &id), E_FAIL);

    VARIANT_BOOL done = VARIANT_FALSE;
    EXPECT_EQ(dtm.SetLanguageById(1031, &done), S_OK);
    EXPECT_EQ(done, VARIANT_TRUE);
    EXPECT_EQ(dtm.LanguageCode(), L"de");
    EXPECT_EQ(LocaleText(dtm, L"localization/ToolkitMessages/Message[@id=\"1009\"]"), L"Nicht online (Upload)");
    // An unknown language returns S_FALSE and leaves the current one in place, so lookups go on in
    // German.
    EXPECT_EQ(dtm.SetLanguageById(1040, &done), S_FALSE);
    EXPECT_EQ(done, VARIANT_FALSE);
    EXPECT_EQ(dtm.LanguageCode(), L"de");
    EXPECT_EQ(dtm.SetLanguageById(1033, &done), S_OK);
    EXPECT_EQ(LocaleText(dtm, L"localization/ToolkitMessages/Message[@id=\"1009\"]"), L"Not online (upload)");
    EXPECT_EQ(dtm.HasTranslationNode(com::Bstr(L"localization/UserMessages/Message[@resId=\"7001\"]"), &done), S_OK);
    EXPECT_EQ(done, VARIANT_TRUE);
    // A node that does not exist gives S_FALSE; E_FAIL is left for the case without a document.
    EXPECT_EQ(dtm.HasTranslationNode(com::Bstr(L"localization/Nothing"), &done), S_FALSE);
}

TEST_F(Translation, AFailedLoadKeepsThePreviousDocument) {
    // The null output is refused before the text is parsed, so this call leaves no trace; that is
    // why exactly one trace is expected after the second call.
    EXPECT_EQ(dtm.LoadTranslationFile(com::Bstr(L"<localization><open>"), nullptr), E_POINTER);
    VARIANT_BOOL ok = VARIANT_TRUE;
    EXPECT_EQ(dtm.LoadTranslationFile(com::Bstr(L"<localization><open>"), &ok), E_FAIL);
    EXPECT_EQ(ok, VARIANT_FALSE);
    EXPECT_FALSE(dtm.HasDocument());
    ASSERT_EQ(dtm.traces.size(), 1u);
    // Comparing rfind(..., 0) with 0 tests for a prefix. The error code and the parser's message
    // after it are not pinned down.
    EXPECT_EQ(dtm.traces[0].rfind(L"Invalid translation file:\r\nError 0x", 0), 0u) << dtm.traces[0];
    // Without a document the DTM's toolkit messages are the built-in texts.
    com::Bstr text;
    EXPECT_EQ(dtm.GetToolkitMessage(2003, text.Out()), S_OK);
    EXPECT_EQ(text.View(), L"Error occured during lock of DTM data set");

    LoadFixture(dtm, 1031);
    EXPECT_EQ(dtm.LoadTranslationFile(com::Bstr(L"not xml"), &ok), E_FAIL);
    // The rejected text replaces neither the document nor the chosen language, so the German text
    // is still found.
    EXPECT_EQ(LocaleText(dtm, L"localization/ToolkitMessages/Message[@id=\"1009\"]"), L"Nicht online (Upload)");
}

TEST_F(Translation, DocumentTypeDeclarationsAreRefused) {
    xmltest::TempFolder folder;
    folder.WriteFile(L"secret.txt", "SECRET");
    std::wstring secret = folder.path() + L"\\secret.txt";
    // Apart from its document type declaration this text is a complete localization document with
    // one language, so the refusal must come from the declaration.
    std::wstring xml = L"<?xml version=\"1.0\"?><!DOCTYPE localization [<!ENTITY x SYSTEM \"" + secret +
                       L"\">]><localization><general><languages><language lcid=\"1033\" code=\"en\"/>"
                       L"</languages></general><StringList><AboutFile><locale code=\"en\">&x;</locale>"
                       L"</AboutFile></StringList></localization>";
    // The declaration alone, without any entity, is enough for a refusal.
    const std::wstring plain = L"<!DOCTYPE localization><localization/>";
    for (const std::wstring& text : {xml, plain}) {
        VARIANT_BOOL ok = VARIANT_TRUE;
        EXPECT_EQ(dtm.LoadTranslationFile(com::Bstr(text.c_str()), &ok), E_FAIL);
        EXPECT_EQ(ok, VARIANT_FALSE);
        EXPECT_FALSE(dtm.HasDocument());
    }
    // Each of the two refused loads leaves one trace.
    ASSERT_EQ(dtm.traces.size(), 2u);
    EXPECT_EQ(dtm.traces[0].rfind(L"Invalid translation file:\r\n", 0), 0u);
    // The installed file is held to the same rule.
    folder.WriteFile(L"viDuduDiviDedU2Translation.xml", "<!DOCTYPE localization><localization/>");
    dtm.translationFolder = folder.path() + L"\\";
    VARIANT_BOOL ok = VARIANT_TRUE;
    EXPECT_EQ(dtm.LoadDefaultTranslation(&ok), E_FAIL);
    EXPECT_FALSE(dtm.HasDocument());
}

TEST_F(Translation, DualInterfaceThroughIDispatch) {
    LoadFixture(dtm, 1033);
    // TestDtm inherits IDispatch through several interfaces, so the cast has to name the one whose
    // methods are to be called.
    IDispatch* dispatch = static_cast<IqxFdtTranslation*>(&dtm);
    LPOLESTR name = const_cast<LPOLESTR>(L"GetLanguageCount");
    DISPID id = 0;
    ASSERT_EQ(dispatch->GetIDsOfNames(IID_NULL, &name, 1, LOCALE_USER_DEFAULT, &id), S_OK);
    DISPPARAMS none = {nullptr, nullptr, 0, 0};
    com::Variant result;
    ASSERT_EQ(dispatch->Invoke(id, IID_NULL, LOCALE_USER_DEFAULT, DISPATCH_METHOD, &none, &result, nullptr, nullptr),
              S_OK);
    EXPECT_EQ(result.vt, VT_I4);
    // Through Invoke the method's output parameter comes back as the result: a VT_I4 holding the
    // two languages that have an lcid.
    EXPECT_EQ(result.lVal, 2);
}

// The document's text in the current language comes first, then the DTM's built-in table. If
// neither has the id the call still returns S_OK with a null text, so a caller must check the
// pointer. For 2003 the file has German only, so English gets the built-in text.
TEST_F(Translation, ToolkitMessagesFromTheDocumentElseBuiltIn) {
    LoadFixture(dtm, 1033);
    struct Case {
        LONG id;
        const wchar_t* text;  // null: no text
    } cases[] = {
        {1009, L"Not online (upload)"},
        {1010, L"DownloadRequest failed, because DTM is not online!"},
        {2001, L"An error occurred during IDtmParameter::SetParameters"},
        {2002, L"There are invalid parameters in the data set"},
        {2003, L"Error occured during lock of DTM data set"},  // only a German locale in the file
        {2004, L"Unable to unlock DTM data set"},
        {3001, L"There are active connections to the DTM.\nShall they be terminated now?"},
        {6001, L"DTM is forced to shutdown. There are ActiveX open. Discard all changes?"},
        {1002, L"Upload from file"},  // the document has it; the DTM's table does not
        {1001, nullptr},
        {5001, nullptr},
        {9999, nullptr},
    };
    for (const Case& c : cases) {
        // The output starts as a real string, so a null afterwards shows that the method set it
        // and did not just leave it alone.
        BSTR text = SysAllocString(L"stale");
        ASSERT_EQ(dtm.GetToolkitMessage(c.id, &text), S_OK);
        if (c.text) {
            EXPECT_EQ(Text(text), c.text) << c.id;
        } else {
            EXPECT_EQ(text, nullptr) << c.id;
        }
        SysFreeString(text);
    }
    EXPECT_EQ(dtm.GetToolkitMessage(1009, nullptr), E_POINTER);

    // A change of language.
    VARIANT_BOOL done = VARIANT_FALSE;
    ASSERT_EQ(dtm.SetLanguageById(1031, &done), S_OK);
    com::Bstr text;
    dtm.GetToolkitMessage(2003, text.Out());
    // The same id gave the built-in text in English; now the file's German entry takes precedence.
    EXPECT_EQ(text.View(), L"Sperrfehler");
}

TEST_F(Translation, ToolkitMessagesOfPagesAndChannel) {
    // A page without a translation document.
    com::Bstr text;
    // Pages, channel and DTM have separate built-in tables. Id 1002 is known to the pages but not
    // to the channel, and 5001 is known to the channel but not to the DTM.
    EXPECT_EQ(qxtr::GetToolkitMessageOf(nullptr, qxtr::PageToolkitMessages(), 1002, text.Out()), S_OK);
    EXPECT_EQ(text.View(), L"Upload Parameters");
    TestChannel channel(nullptr);
    EXPECT_EQ(channel.GetToolkitMessage(5001, text.Out()), S_OK);
    EXPECT_EQ(text.View(), L"An error occurred during IFdtChannel::SetChannelParameters");
    EXPECT_EQ(channel.GetToolkitMessage(1002, text.Out()), S_OK);
    EXPECT_FALSE(text);
    // Through the DTM's document.
    LoadFixture(dtm, 1033);
    TestChannel withDtm(&dtm);
    // The channel finds the document by asking its own QueryInterface, which forwards to the DTM,
    // so the file's text wins over the channel's table.
    EXPECT_EQ(withDtm.GetToolkitMessage(1009, text.Out()), S_OK);
    EXPECT_EQ(text.View(), L"Not online (upload)");
}

// The three results let a caller choose its own fallback: E_FAIL without a document, S_FALSE when
// the document lacks the message, as with 1010 here, and S_OK with a text. In the first two cases
// the text stays null.
TEST_F(Translation, LookupToolkitMessageHasNoBuiltInText) {
    BSTR text = nullptr;
    EXPECT_EQ(qxtr::LookupToolkitMessage(&dtm, 1009, nullptr), E_UNEXPECTED);
    EXPECT_EQ(qxtr::LookupToolkitMessage(&dtm, 1009, &text), E_FAIL);  // no document
    EXPECT_EQ(text, nullptr);
    LoadFixture(dtm, 1033);
    EXPECT_EQ(qxtr::LookupToolkitMessage(&dtm, 1010, &text), S_FALSE);
    EXPECT_EQ(text, nullptr);
    EXPECT_EQ(qxtr::LookupToolkitMessage(&dtm, 1009, &text), S_OK);
    EXPECT_EQ(Text(text), L"Not online (upload)");
    SysFreeString(text);
}

// The search goes from the document's node for the id to the node for the key and then to the
// string table under the id. For 7002 with the key "Missing" both nodes are absent, so string 7002
// supplies "Poll Address". An XPath 1.0 literal cannot contain both kinds of quotes, so such a key
// finds nothing. An id of zero or less without a key is refused as an argument.
TEST_F(Translation, UserMessages) {
    struct Case {
        bool document;
        LONG id;
        const wchar_t* key;
        HRESULT result;
        const wchar_t* text;
    } cases[] = {
        {true, 7001, nullptr, S_OK, L"Wiederholungen"},
        {true, 7002, L"KeyOnly", S_OK, L"Nach Schluessel"},  // id without a node: the key's node
        {true, 7002, L"Missing", S_OK, L"Poll Address"},     // neither: the string table
        {true, 0, L"KeyOnly", S_OK, L"Nach Schluessel"},
        {true, 0, L"a\"b'c", E_FAIL, nullptr},  // a key no XPath literal holds, no string 0
        {false, 7001, nullptr, S_OK, L"Retry Count"},
        {false, 7003, nullptr, S_OK, L"Tab\tand \x20AC"},
        {false, 7999, nullptr, E_FAIL, nullptr},
        {false, 0, nullptr, E_INVALIDARG, nullptr},
        {false, -4, nullptr, E_INVALIDARG, nullptr},
    };
    LoadFixture(dtm, 1031);
    for (const Case& c : cases) {
        // The document stays loaded throughout. Turning this off makes QueryInterface refuse the
        // translation interface, which sends the false rows to the string table: 7001 then gives
        // "Retry Count" instead of "Wiederholungen".
        dtm.offerTranslation = c.document;
        BSTR text = SysAllocString(L"stale");
        EXPECT_EQ(dtm.GetUserMessage(static_cast<IqxFdtTranslation*>(&dtm), c.id, c.key ? com::Bstr(c.key).Detach() : nullptr, &text),
                  c.result)
            << c.id;
        if (c.text) {
            EXPECT_EQ(Text(text), c.text) << c.id;
        } else if (c.result != E_INVALIDARG) {
            EXPECT_EQ(text, nullptr) << c.id;
        }
        if (c.result != E_INVALIDARG) SysFreeString(text);
    }
    EXPECT_EQ(dtm.GetUserMessage(nullptr, 7001, nullptr, nullptr), E_INVALIDARG);
}

TEST_F(Translation, LanguageChangeRetextsTheDtmParameters) {
    dtm.params[1] = Param{L"p1", L"d1", 0, {}};
    dtm.params[5] = Param{L"p5", L"d5", 1, {L"0;None", L"3;Three", L"7;Seven"}};
    // The document does not mention parameter 8, so no call for it may appear in the log.
    dtm.params[8] = Param{L"p8", L"d8", 0, {}};
    LoadFixture(dtm, 1033);
    ASSERT_EQ(dtm.OnLanguageChanged(1033), S_OK);
    // The parameter texts come first, then the enumerations. Parameter 5 gets 0x8000 twice: first
    // the plain text, then an XML description that replaces it, with the markup characters escaped
    // again. Entry 0 has a label and becomes "none". Entry 3 has only a description, so it keeps
    // "Three" and its text goes into the XML. Entry 7 is not in the document and stays as it is.
    const CallLog expected = {
        L"set 1 0x4 Poll address",
        L"set 1 0x8000 Address & mode",
        // 77 is not a parameter of the DTM: skipped without a call.
        L"set 5 0x8000 Retries <max>",
        L"get 5 0x20000",
        L"get 5 0x10000",
        L"set 5 0x10000 0;none|3;Three|7;Seven",
        L"set 5 0x8000 <Enumeration id=\"5\"><Description id=\"5\">Retries &lt;max&gt;</Description>"
        L"<EnumerationEntries><Description id=\"3\">three &amp; more</Description></EnumerationEntries></Enumeration>",
        L"get 9 0x20000",  // not a parameter: nothing more
    };
    EXPECT_EQ(dtm.calls, expected);
    // The description document parses.
    com::ComPtr<IXMLDOMDocument2> doc;
    VARIANT_BOOL ok = VARIANT_FALSE;
    // After the run the stored description is the XML form, since that was the last value set.
    ASSERT_EQ(LoadPlainXMLDocument(dtm.params[5].description.c_str(), doc.Out(), &ok), S_OK);
    EXPECT_EQ(ok, VARIANT_TRUE);

    // German: texts outside the ANSI range are kept whole.
    dtm.calls.clear();
    VARIANT_BOOL done = VARIANT_FALSE;
    ASSERT_EQ(dtm.SetLanguageById(1031, &done), S_OK);
    // The argument is 0 here and the texts are still German: they follow the language chosen with
    // SetLanguageById.
    ASSERT_EQ(dtm.OnLanguageChanged(0), S_OK);
    // Entry 0 goes from "None" to the German label because the recorder never stored the English
    // entries. Entry 3 has no German description, so the EnumerationEntries element stays empty.
    const CallLog german = {
        L"set 1 0x4 Pollingadresse",
        L"set 1 0x8000 Adresse & Modus",
        L"set 5 0x8000 Versuche",
        L"get 5 0x20000",
        L"get 5 0x10000",
        L"set 5 0x10000 0;kein Wert \u00fc|3;Three|7;Seven",
        L"set 5 0x8000 <Enumeration id=\"5\"><Description id=\"5\">Versuche</Description>"
        L"<EnumerationEntries></EnumerationEntries></Enumeration>",
        L"get 9 0x20000",
    };
    EXPECT_EQ(dtm.calls, german);

    // Parameter 5 of kind 0 (range): no enumeration texts.
    dtm.calls.clear();
    dtm.params[5].kind = 0;
    ASSERT_EQ(dtm.OnLanguageChanged(0), S_OK);
    // The kind is still queried, but for kind 0 the work on parameter 5 ends there, without
    // reading or writing entries.
    const CallLog range = {L"set 1 0x4 Pollingadresse", L"set 1 0x8000 Adresse & Modus", L"set 5 0x8000 Versuche",
                           L"get 5 0x20000", L"get 9 0x20000"};
    EXPECT_EQ(dtm.calls, range);
}

TEST_F(Translation, SelectLanguage) {
    VARIANT_BOOL ok = VARIANT_TRUE;
    EXPECT_EQ(dtm.SelectLanguage(1031, nullptr), E_POINTER);
    EXPECT_EQ(dtm.SelectLanguage(1031, &ok), S_FALSE);  // no document
    EXPECT_EQ(ok, VARIANT_FALSE);
    std::string onlyEnglish = "<localization><general><languages><language lcid=\"1033\" code=\"en\"/>"
                              "</languages></general></localization>";
    ASSERT_EQ(dtm.LoadTranslationFile(com::Bstr::FromCodePage(CP_UTF8, onlyEnglish), &ok), S_OK);
    ok = VARIANT_TRUE;
    // A document without the requested language gives the same answer as no document: S_FALSE and
    // a false flag. The flag was set to true again beforehand, so the call must have cleared it.
    EXPECT_EQ(dtm.SelectLanguage(1031, &ok), S_FALSE);
    EXPECT_EQ(ok, VARIANT_FALSE);

    LoadFixture(dtm, 1033);
    // The current id is plain test data that the DTM returns on request, so the test sets it by
    // hand to choose between a real change and a request for the language already in use.
    dtm.currentLanguageId = 1033;
    EXPECT_EQ(dtm.SelectLanguage(1031, &ok), S_OK);
    EXPECT_EQ(ok, VARIANT_TRUE);
    EXPECT_EQ(dtm.LanguageCode(), L"de");
    // The DTM's current id equal to the request: the code stays.
    dtm.currentLanguageId = 1033;
    EXPECT_EQ(dtm.SelectLanguage(1033, &ok), S_OK);
    EXPECT_EQ(dtm.LanguageCode(), L"de");
    VARIANT_BOOL supported = VARIANT_FALSE;
    EXPECT_EQ(dtm.IsTranslationSupported(&supported), S_OK);
    EXPECT_EQ(supported, VARIANT_TRUE);
}

TEST_F(Translation, AboutFile) {
    // The folder is given with its trailing backslash, the form in which the registry reader
    // returns it.
    dtm.translationFolder = L"C:\\T\\";
    com::Bstr path;
    EXPECT_EQ(dtm.GetAboutFile(path.Out()), S_OK);
    // Without a document there is no name to look up, so the default file name is joined to the
    // folder.
    EXPECT_EQ(path.View(), L"C:\\T\\qx Hart DezaZOR v2 About_en.htm");
    LoadFixture(dtm, 1033);
    EXPECT_EQ(dtm.GetAboutFile(path.Out()), S_OK);
    EXPECT_EQ(path.View(), L"C:\\T\\about_en.htm");
    // The German entry names a file outside the folder: the default name.
    VARIANT_BOOL done = VARIANT_FALSE;
    dtm.SetLanguageById(1031, &done);
    EXPECT_EQ(dtm.GetAboutFile(path.Out()), S_OK);
    EXPECT_EQ(path.View(), L"C:\\T\\qx Hart DezaZOR v2 About_en.htm");
    EXPECT_EQ(dtm.GetAboutFile(nullptr), E_POINTER);
}

TEST_F(Translation, LoadDefaultTranslationFromTheFolder) {
    xmltest::TempFolder folder;
    folder.WriteFile(L"viDuduDiviDedU2Translation.xml", FixtureXml());
    dtm.params[1] = Param{L"p1", L"d1", 0, {}};
    dtm.translationFolder = folder.path() + L"\\";
    VARIANT_BOOL ok = VARIANT_FALSE;
    ASSERT_EQ(dtm.LoadDefaultTranslation(&ok), S_OK);
    EXPECT_EQ(ok, VARIANT_TRUE);
    // No language was chosen by the test; loading the default file selects one itself, here
    // English.
    EXPECT_EQ(dtm.LanguageCode(), L"en");
    EXPECT_EQ(dtm.params[1].name, L"Poll address");  // OnLanguageChanged ran
    EXPECT_EQ(LocaleText(dtm, L"localization/UserMessages/Message[@resId=\"7001\"]"), L"Retries");

    // Without a folder the bare file name is used (here: the current folder).
    TestDtm bare;
    wchar_t previous[MAX_PATH];
    GetCurrentDirectoryW(MAX_PATH, previous);
    SetCurrentDirectoryW(folder.path().c_str());
    EXPECT_EQ(bare.LoadDefaultTranslation(&ok), S_OK);
    // The current directory belongs to the whole process. It is restored before any check can end
    // the test, so later tests are not affected, and Windows cannot delete a folder while it is
    // current.
    SetCurrentDirectoryW(previous);
    EXPECT_EQ(bare.LanguageCode(), L"en");

    // A missing file: traced, E_FAIL, built-in texts.
    TestDtm missing;
    // The folder does not exist, so opening the file fails and not the parsing of its content.
    missing.translationFolder = folder.path() + L"\\nothing\\";
    ok = VARIANT_TRUE;
    EXPECT_EQ(missing.LoadDefaultTranslation(&ok), E_FAIL);
    EXPECT_EQ(ok, VARIANT_FALSE);
    ASSERT_EQ(missing.traces.size(), 1u);
    EXPECT_EQ(missing.traces[0].rfind(L"Invalid translation file:\r\n", 0), 0u);
    com::Bstr text;
    missing.GetToolkitMessage(1009, text.Out());
    EXPECT_EQ(text.View(), L"UploadRequest failed, because DTM is not online!");
}

TEST_F(Translation, ChannelRetextsItsParametersAndEnumerations) {
    LoadFixture(dtm, 1031);
    TestChannel channel(&dtm);
    // The name comes from the document's channel section. Toolkit message 1009 has the same number
    // but stands in another section and must not be mixed up with it.
    channel.params[1009] = Param{L"Tag", L"Tag text", 0, {}};
    channel.params[9] = Param{L"p9", L"d9", 2, {L"1;One", L"2;Two"}};
    ASSERT_EQ(channel.OnLanguageChanged(1031), S_OK);
    // A language change sets the channel's parameter texts only. Enumeration 9 is left alone until
    // TranslateEnumerationList is called for it below.
    const CallLog expected = {L"set 1009 0x4 Kanalkennung"};
    EXPECT_EQ(channel.calls, expected);

    com::Bstr text;
    EXPECT_EQ(channel.GetEnumerationEntryText(9, 1, text.Out()), S_OK);
    // This entry holds its locale elements directly, without a Label element around them, and the
    // text must be found all the same.
    EXPECT_EQ(text.View(), L"eins");
    EXPECT_EQ(channel.GetEnumerationEntryText(9, 2, text.Out()), E_FAIL);
    channel.calls.clear();
    EXPECT_EQ(channel.TranslateEnumerationList(9), S_OK);
    // Entry 2 is missing from the document and keeps "Two"; the list is written back whole, with
    // translated and untranslated entries together.
    const CallLog enumeration = {L"get 9 0x20000", L"get 9 0x10000", L"set 9 0x10000 1;eins|2;Two"};
    EXPECT_EQ(channel.calls, enumeration);

    TestChannel alone(nullptr);
    alone.params[1009] = Param{};
    // Without a DTM there is no document, so the change succeeds and does nothing, even though
    // parameter 1009 exists and would otherwise be renamed.
    EXPECT_EQ(alone.OnLanguageChanged(1031), S_OK);
    EXPECT_TRUE(alone.calls.empty());
}

TEST(TranslationVocabulary, UserMessageTables) {
    // The tables are read by numeric index, so the position of an entry is part of its meaning;
    // reordering one would compile without complaint and return the wrong names.
    EXPECT_STREQ(qxtr::UserMessageIcons[3], L"messageStop");
    EXPECT_STREQ(qxtr::UserMessageButtonSets[5], L"buttonsYesNoCancel");
    EXPECT_STREQ(qxtr::UserMessageButtons[6], L"buttonNo");
    EXPECT_STREQ(qxtr::UserMessageButtons[0], L"buttonAbort");
}
