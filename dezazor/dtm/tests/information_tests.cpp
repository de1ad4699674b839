// Information documents, device types, the data-set format check and the
// function list of the DTM through COM, against golden files.
#include <windows.h>
#include <shlwapi.h>

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "com/Bstr.h"
#include "com/Variant.h"
#include "MsxmlClasses.h"
#include "dtm_support.h"

using namespace dtmtest;

namespace {

// The golden bytes are widened one to one, so a document is compared with its file character by
// character and a changed blank already fails.
std::wstring Golden(const std::string& name) { return ReadFileText(std::string(GOLDEN_DIR) + "/" + name); }

// The name goes into the attribute without escaping. Callers may therefore pass entities such as
// &quot;, which the DTM's parser turns into real quotes, but a raw quote would break the document.
std::wstring DeviceTypeDocument(const std::wstring& name) {
    return L"<?xml version=\"1.0\"?><FDT xmlns:fdt=\"x-schema:FDTDataTypesSchema.xml\">"
           L"<fdt:DtmDeviceType readAccess=\"1\" writeAccess=\"0\"><fdt:VersionInformation name=\"" +
           name + L"\" vendor=\"Morvane Technologies\"/></fdt:DtmDeviceType></FDT>";
}

const wchar_t kPhase[] =
    L"<?xml version=\"1.0\"?><FDT xmlns=\"x-schema:FDTOperationPhaseSchema.xml\" operationPhase=\"engineering\"/>";

// The parameter pair is the DevTypes value and whether the frame speaks FDT 1.2.1. The product key
// is removed before the apartment is left, since members are destroyed in reverse order.
class Information : public ::testing::TestWithParam<std::tuple<DWORD, bool>> {
protected:
    Apartment apartment_;
    ProductKey product_;
};

TEST_P(Information, MatchesTheGoldenDocument) {
    const auto [devTypes, fdt121] = GetParam();
    // The product key values are in place before the DTM is created, so the DTM can find them
    // whenever it reads them.
    product_.SetDword(L"DevTypes", devTypes);
    // An ampersand cannot stand raw in XML, so this path also exercises the escaping of key values
    // in the document.
    product_.SetText(L"IconPath", L"C:\\icons\\R&D.ico");
    product_.SetText(L"TranslationPath", L"C:\\qx\\tr");
    com::ComPtr<IUnknown> dtm;
    ASSERT_EQ(DtmInEnvironment(dtm, fdt121), S_OK);
    com::ComPtr<IDtmInformation> information;
    ASSERT_EQ(information.QueryFrom(dtm.get()), S_OK);
    com::Bstr doc;
    ASSERT_EQ(information->GetInformation(doc.Out()), S_OK);
    // Each combination has a file of its own: DevTypes 6 with FDT 1.2.1 reads
    // information_fdt121_devtypes6.golden.
    const std::string name = std::string("information_fdt") + (fdt121 ? "121" : "12") + "_devtypes" +
                             std::to_string(devTypes) + ".golden";
    EXPECT_EQ(std::wstring(doc.View()), Golden(name)) << name;
    EXPECT_EQ(ReleaseDtm(dtm), S_OK);
}

// Four DevTypes values times two frame versions make eight runs.
INSTANTIATE_TEST_SUITE_P(DevTypesAndFrames, Information,
                         ::testing::Combine(::testing::Values(0u, 1u, 6u, 7u), ::testing::Bool()));

class DeviceTypes : public ::testing::Test {
protected:
    // Runs one attempt on a new DTM, because an accepted type changes the state and would spoil
    // the next case. The key lives until the function returns, longer than the DTM pointers
    // declared after it.
    HRESULT InitNew(DWORD devTypes, const std::wstring& name, VARIANT_BOOL* done, LONG* state) {
        ProductKey key;
        key.SetDword(L"DevTypes", devTypes);
        com::ComPtr<IUnknown> dtm;
        HRESULT hr = DtmInEnvironment(dtm, false);
        if (FAILED(hr)) return hr;
        com::ComPtr<IDtm> idtm;
        hr = idtm.QueryFrom(dtm.get());
        if (FAILED(hr)) return hr;
        hr = idtm->InitNew(com::Bstr(DeviceTypeDocument(name)), done);
        com::ComPtr<IqxFdtBaseDTM> base;
        base.QueryFrom(dtm.get());
        // The state is read before the release step, so it is the one InitNew left behind.
        base->GetDtmState(state);
        HRESULT released = ReleaseDtm(dtm);
        // A failed release takes precedence over the InitNew result; otherwise S_OK or S_FALSE of
        // InitNew reaches the caller.
        return FAILED(released) ? released : hr;
    }
    Apartment apartment_;
};

TEST_F(DeviceTypes, InitNewTakesExactlyTheOfferedTypes) {
    struct Case {
        DWORD devTypes;
        const wchar_t* name;
        bool accepted;
    };
    // DevTypes decides which names are offered: 0 and 1 accept the first type, 6 refuses it but
    // accepts the other two, 7 accepts the first type's neighbours as well. Names must match
    // exactly, so a lower-case letter or a trailing blank is enough for a refusal.
    const Case cases[] = {
        {0, L"qxVKT RUZ(oV)", true},
        {1, L"qxVKT RUZ(oV)", true},
        {6, L"qxVKT RUZ(oV)", false},
        {6, L"the Kelo Drimvale", true},
        {6, L"the Kelo Stick", true},
        {7, L"the Kelo Stick", true},
        {7, L"the kelo stick", false},
        {7, L"qxVKT RUZ(oV) ", false},
        // Quotes in the frame's name never select another type.
        {6, L"qxVKT RUZ(oV)&quot; or &quot;1&quot;=&quot;1", false},
        {6, L"x&quot;] | //fdt:DtmDeviceType[@readAccess=&quot;1", false},
        {7, L"&apos;&quot;", false},
    };
    for (const Case& c : cases) {
        // The flag starts out true, so a refused type passes only if InitNew writes false.
        VARIANT_BOOL done = VARIANT_TRUE;
        LONG state = 0;
        const HRESULT hr = InitNew(c.devTypes, c.name, &done, &state);
        EXPECT_EQ(hr, c.accepted ? S_OK : S_FALSE) << c.devTypes << " " << c.name;
        EXPECT_EQ(done, c.accepted ? VARIANT_TRUE : VARIANT_FALSE) << c.name;
        // An accepted type moves the DTM from state 6 to 7; a refused one leaves it in 6, ready
        // for another attempt.
        EXPECT_EQ(state, c.accepted ? 7 : 6) << c.name;
    }
}

TEST_F(DeviceTypes, InformationWaitsForTheEnvironment) {
    com::ComPtr<IUnknown> dtm;
    ASSERT_EQ(CreateDtm(dtm), S_OK);
    com::ComPtr<IDtmInformation> information;
    ASSERT_EQ(information.QueryFrom(dtm.get()), S_OK);
    // The missing result pointer is reported even though the DTM has no environment yet, so the
    // argument check comes before the state check.
    EXPECT_EQ(information->GetInformation(nullptr), E_INVALIDARG);
    com::Bstr doc;
    // Too early is S_FALSE, not an error, and the caller gets no document. Callers must therefore
    // compare with S_OK instead of using SUCCEEDED.
    EXPECT_EQ(information->GetInformation(doc.Out()), S_FALSE);
    EXPECT_FALSE(doc);
}

// A length-prefixed text as the persistence writes it.
com::ComPtr<IStream> StreamOf(const std::wstring* text, int cut = 0) {
    // The layout is a 4-byte length in bytes, then UTF-16 text with its terminator. A GUID text of
    // 36 characters gives (36 + 1) * 2 = 74. A null text leaves the stream empty, and cut shortens
    // the data but not the length, so cut 2 announces 74 bytes and holds 72.
    com::ComPtr<IStream> stream;
    // The new stream already carries a reference for the caller; Attach takes it over without
    // adding another.
    stream.Attach(SHCreateMemStream(nullptr, 0));
    if (text != nullptr) {
        const uint32_t bytes = static_cast<uint32_t>((text->size() + 1) * 2);
        stream->Write(&bytes, 4, nullptr);
        stream->Write(text->c_str(), bytes - cut, nullptr);
    }
    LARGE_INTEGER zero{};
    // Writing leaves the position at the end. Without the rewind the reader would find nothing.
    stream->Seek(zero, STREAM_SEEK_SET, nullptr);
    return stream;
}

TEST_F(DeviceTypes, ChecksTheDataSetFormat) {
    com::ComPtr<IUnknown> dtm;
    ASSERT_EQ(CreateDtm(dtm), S_OK);
    com::ComPtr<IqxFdtBaseDTM> base;
    ASSERT_EQ(base.QueryFrom(dtm.get()), S_OK);
    const std::wstring current = L"76A0BA20-8A43-41b6-8B85-40C1BDEA20BA";
    const std::wstring older = L"CAEBC900-2CA3-419d-BFF8-53327B2E6260";
    const std::wstring lower = L"76a0ba20-8a43-41b6-8b85-40c1bdea20ba";
    // The temporary stream pointer lives until the end of the full expression, so the stream
    // outlasts the call.
    EXPECT_EQ(base->CheckDataSetFormat(StreamOf(&current).get()), S_OK);
    // Three outcomes are told apart: S_OK for the current format, S_FALSE for a known older one,
    // and E_FAIL for everything else tried here. The same GUID in lower case is among the
    // failures, so the comparison is case-sensitive.
    EXPECT_EQ(base->CheckDataSetFormat(StreamOf(&older).get()), S_FALSE);
    EXPECT_EQ(base->CheckDataSetFormat(StreamOf(&lower).get()), E_FAIL);
    EXPECT_EQ(base->CheckDataSetFormat(StreamOf(nullptr).get()), E_FAIL);
    EXPECT_EQ(base->CheckDataSetFormat(StreamOf(&current, 2).get()), E_FAIL);
    EXPECT_EQ(base->CheckDataSetFormat(nullptr), E_FAIL);
    // A count beyond the limit is refused before anything is read.
    com::ComPtr<IStream> huge;
    huge.Attach(SHCreateMemStream(nullptr, 0));
    // 1048578 is 1048576 + 2, one UTF-16 character more than 1 MiB.
    const uint32_t bytes = 1048578;
    huge->Write(&bytes, 4, nullptr);
    LARGE_INTEGER zero{};
    huge->Seek(zero, STREAM_SEEK_SET, nullptr);
    EXPECT_EQ(base->CheckDataSetFormat(huge.get()), E_FAIL);
}

class Functions : public ::testing::Test {
protected:
    Apartment apartment_;
    ProductKey product_;
};

// No Config call gives a user level in this test, and the list expected is the one of an observer.
TEST_F(Functions, ListsTheNineFunctionsForAnObserver) {
    com::ComPtr<IUnknown> dtm;
    ASSERT_EQ(DtmInEnvironment(dtm, false), S_OK);
    com::ComPtr<IDtm> idtm;
    ASSERT_EQ(idtm.QueryFrom(dtm.get()), S_OK);
    com::Bstr doc;
    // State 6: the empty list and S_FALSE.
    EXPECT_EQ(idtm->GetFunctions(com::Bstr(kPhase), doc.Out()), S_FALSE);
    EXPECT_EQ(std::wstring(doc.View()), Golden("functions_empty.golden"));
    VARIANT_BOOL done = VARIANT_FALSE;
    // The offered type moves the DTM to state 7, from where on GetFunctions delivers the full list
    // with S_OK.
    ASSERT_EQ(idtm->InitNew(com::Bstr(DeviceTypeDocument(L"qxVKT RUZ(oV)")), &done), S_OK);
    ASSERT_EQ(idtm->GetFunctions(com::Bstr(kPhase), doc.Out()), S_OK);
    EXPECT_EQ(std::wstring(doc.View()), Golden("functions_observer.golden"));
    // An unknown phase text keeps the list; a missing document gives nothing.
    const std::wstring odd = L"<?xml version=\"1.0\"?><FDT operationPhase=\"lunch\"/>";
    ASSERT_EQ(idtm->GetFunctions(com::Bstr(odd), doc.Out()), S_OK);
    EXPECT_EQ(std::wstring(doc.View()), Golden("functions_observer.golden"));
    // Without a phase document the result is S_FALSE and an empty string, although the variable
    // held the full list just before.
    EXPECT_EQ(idtm->GetFunctions(nullptr, doc.Out()), S_FALSE);
    EXPECT_FALSE(doc);
    EXPECT_EQ(idtm->GetFunctions(com::Bstr(kPhase), nullptr), E_INVALIDARG);
    // An observer invokes nothing.
    const std::wstring call =
        L"<?xml version=\"1.0\"?><FDT xmlns=\"x-schema:DTMFunctionCallSchema.xml\" "
        L"xmlns:func=\"x-schema:DTMFunctionsSchema.xml\"><FDTFunctionCall func:functionId=\"2\"/></FDT>";
    // Set to true first, so that the refusal must write the false itself.
    done = VARIANT_TRUE;
    EXPECT_EQ(idtm->InvokeFunctionRequest(com::Bstr(L"i1"), com::Bstr(call), &done), S_FALSE);
    EXPECT_EQ(done, VARIANT_FALSE);
    com::ComPtr<IDtmActiveXInformation> activeX;
    ASSERT_EQ(activeX.QueryFrom(dtm.get()), S_OK);
    // Looking up the control works for the very call that was refused above: function 2 is
    // resolved to a ProgID and a GUID without being invoked. The GUID comes without braces.
    ASSERT_EQ(activeX->GetActiveXProgId(com::Bstr(call), doc.Out()), S_OK);
    EXPECT_EQ(std::wstring(doc.View()), L"qxFDT.viDuduDiviDEDu2_DeviceListCtrl");
    ASSERT_EQ(activeX->GetActiveXGuid(com::Bstr(call), doc.Out()), S_OK);
    EXPECT_EQ(std::wstring(doc.View()), L"4AA900DD-9EA9-452A-96EA-3134D9AE17F5");
    EXPECT_EQ(ReleaseDtm(dtm), S_OK);
}

}  // namespace

namespace {

// A translation folder of the test with its file; removed on destruction.

const char kFourLanguages[] = R"(<?xml version="1.0" encoding="utf-8"?>
<localization>
  <general><languages>
    <language lcid="1033" code="en"/><language lcid="1031" code="de"/>
    <language lcid="1036" code="fr"/><language lcid="1040" code="it"/>
  </languages></general>
  <DTM><FunctionList>
    <Function id="2"><Label><locale code="en">Devices &amp; "tags" &lt;all&gt;</locale></Label></Function>
  </FunctionList></DTM>
</localization>)";

TEST(Translation, FourLanguagesChangeTheFirstDeviceTypeOnly) {
    Apartment apartment;
    ProductKey product;
    // The file has to exist and its folder has to be in the product key before the DTM is created
    // below.
    TranslationFolder folder(kFourLanguages);
    product.SetDword(L"DevTypes", 7);
    product.SetText(L"TranslationPath", folder.path());
    com::ComPtr<IUnknown> dtm;
    ASSERT_EQ(DtmInEnvironment(dtm, false), S_OK);
    com::ComPtr<IDtmInformation> information;
    ASSERT_EQ(information.QueryFrom(dtm.get()), S_OK);
    com::Bstr doc;
    ASSERT_EQ(information->GetInformation(doc.Out()), S_OK);
    com::ComPtr<IXMLDOMDocument2> parsed;
    VARIANT_BOOL ok = VARIANT_FALSE;
    // The answer is parsed by a separate DOM document, so its structure is checked rather than its
    // exact text.
    ASSERT_EQ(parsed.CoCreate(CLSID_qxDOMDocument, nullptr, CLSCTX_INPROC_SERVER), S_OK);
    ASSERT_EQ(parsed->loadXML(doc, &ok), S_OK);
    ASSERT_EQ(ok, VARIANT_TRUE);
    // XPath knows no prefixes by itself. Without this binding the fdt: names in the queries below
    // could not be resolved.
    parsed->setProperty(com::Bstr(L"SelectionNamespaces"),
                        com::Variant(L"xmlns:fdt='x-schema:FDTDataTypesSchema.xml'"));
    com::ComPtr<IXMLDOMNodeList> types;
    ASSERT_EQ(parsed->selectNodes(com::Bstr(L"//fdt:DtmDeviceType"), types.Out()), S_OK);
    LONG count = 0;
    types->get_length(&count);
    ASSERT_EQ(count, 3);
    // In document order: the first type takes all four languages in the order of the translation
    // file, while the other two stay at 1033 and 1031.
    const std::vector<std::wstring> expected[] = {{L"1033", L"1031", L"1036", L"1040"}, {L"1033", L"1031"},
                                                  {L"1033", L"1031"}};
    for (LONG i = 0; i < count; ++i) {
        com::ComPtr<IXMLDOMNode> type;
        ASSERT_EQ(types->get_item(i, type.Out()), S_OK);
        com::ComPtr<IXMLDOMNodeList> ids;
        // The path is relative to the type node. With a leading // it would collect the languages
        // of all three types each time.
        ASSERT_EQ(type->selectNodes(com::Bstr(L"fdt:SupportedLanguages/fdt:LanguageId/@languageId"), ids.Out()),
                  S_OK);
        LONG n = 0;
        ids->get_length(&n);
        std::vector<std::wstring> texts;
        for (LONG k = 0; k < n; ++k) {
            com::ComPtr<IXMLDOMNode> id;
            ids->get_item(k, id.Out());
            com::Bstr text;
            id->get_text(text.Out());
            texts.emplace_back(text.View());
        }
        EXPECT_EQ(texts, expected[i]) << i;
    }

    // A translated label with markup characters enters the function list escaped.
    com::ComPtr<IDtm> idtm;
    ASSERT_EQ(idtm.QueryFrom(dtm.get()), S_OK);
    // DevTypes 7 offers this type, so InitNew succeeds and the function list becomes available.
    ASSERT_EQ(idtm->InitNew(com::Bstr(DeviceTypeDocument(L"the Kelo Stick")), &ok), S_OK);
    ASSERT_EQ(idtm->GetFunctions(com::Bstr(kPhase), doc.Out()), S_OK);
    // The parser has already decoded the entities of the translation file, so the DTM must encode
    // them again for the attribute. Only the label is translated; the name remains "Device List".
    EXPECT_NE(std::wstring(doc.View()).find(L"label =\"Devices &amp; &quot;tags&quot; &lt;all&gt;\" \tfdt:name "
                                            L"=\"Device List\""),
              std::wstring::npos);
    // Loading the list again proves that the label left the document well-formed.
    ASSERT_EQ(parsed->loadXML(doc, &ok), S_OK);
    EXPECT_EQ(ok, VARIANT_TRUE);
    EXPECT_EQ(ReleaseDtm(dtm), S_OK);
}

TEST(Translation, LoadUserStringTakesATextOrAResourceNumber) {
    Apartment apartment;
    com::ComPtr<IUnknown> dtm;
    ASSERT_EQ(CreateDtm(dtm), S_OK);
    com::ComPtr<IqxFdtBaseDTM> base;
    ASSERT_EQ(base.QueryFrom(dtm.get()), S_OK);
    com::Bstr text;
    // A string variant is handed back as it is, with no resource lookup.
    EXPECT_EQ(base->LoadUserString(com::Variant(L"plain text"), text.Out()), S_OK);
    EXPECT_EQ(std::wstring(text.View()), L"plain text");
    // Resource numbers are 16 bits wide. Zero, 0x10000 and -1 fall outside and are invalid
    // arguments, as is an empty variant, while 999 passes that check and fails only in the lookup.
    EXPECT_EQ(base->LoadUserString(com::Variant(0L), text.Out()), E_INVALIDARG);
    EXPECT_EQ(base->LoadUserString(com::Variant(0x10000L), text.Out()), E_INVALIDARG);
    EXPECT_EQ(base->LoadUserString(com::Variant(-1L), text.Out()), E_INVALIDARG);
    EXPECT_EQ(base->LoadUserString(com::Variant(), text.Out()), E_INVALIDARG);
    EXPECT_EQ(base->LoadUserString(com::Variant(999L), text.Out()), E_FAIL);  // no such string
    EXPECT_EQ(base->LoadUserString(com::Variant(L"x"), nullptr), E_INVALIDARG);
}

}  // namespace

namespace {

// The picture names in this file differ from those expected after Config, so the test can tell a
// replaced text from the loaded one.
const char kPictures[] = R"(<?xml version="1.0" encoding="utf-8"?>
<localization>
  <general><languages><language lcid="1033" code="en"/><language lcid="1031" code="de"/></languages></general>
  <StringList><IdentCtrl_DeviceImage><locale code="en">none.bmp</locale><locale code="de">keins.bmp</locale></IdentCtrl_DeviceImage></StringList>
</localization>)";

std::wstring UserInformation(const wchar_t* level) {
    return std::wstring(L"<?xml version=\"1.0\"?><FDT xmlns=\"x-schema:FDTUserInformationSchema.xml\">"
                        L"<FDTUserInformation userLevel=\"") +
           level + L"\"/></FDT>";
}

// Gives a parameter as text for comparison. Failures come back as the markers "<fail>" and "<?>",
// so they show up in the test output and are not mistaken for an empty value.
std::wstring ParameterText(IUnknown* dtm, long id) {
    com::ComPtr<IqxFdtParameterHandler4> handler;
    handler.QueryFrom(dtm);
    com::Variant value;
    // Anything but S_OK counts as a failure, S_FALSE included.
    if (!handler || handler->GetParameterValue(com::Variant(id), &value) != S_OK) return L"<fail>";
    com::Variant text;
    if (FAILED(VariantChangeType(&text, &value, 0, VT_BSTR))) return L"<?>";
    // A null BSTR stands for an empty string, but a std::wstring must not be built from a null
    // pointer.
    return text.bstrVal ? text.bstrVal : L"";
}

// GetParameter delivers the whole description of a parameter at once; only the flags are kept, the
// rest is received and dropped.
ULONG ParameterFlags(IUnknown* dtm, long id) {
    com::ComPtr<IqxFdtParameterHandler4> handler;
    handler.QueryFrom(dtm);
    com::Variant value, lower, upper, def, flags;
    com::Bstr name;
    unsigned short type = 0;
    handler->GetParameter(com::Variant(id), &value, name.Out(), &type, &lower, &upper, &def, &flags);
    return flags.ulVal;
}

TEST(DeviceModel, ConfigTakesTheModelsPictureAndTagAndTheUserLevel) {
    struct Case {
        const wchar_t* type;
        const wchar_t* picture;
    };
    // Each type runs with its own apartment, key, folder and DTM, all cleaned up at the end of the
    // pass, because Config is accepted only once per DTM.
    for (const Case& c : {Case{L"qxVKT RUZ(oV)", L"Device_RUZoV.bmp"}, Case{L"the Kelo Drimvale", L"Device_Bluetooth.bmp"},
                          Case{L"the Kelo Stick", L"Device_Stick.bmp"}}) {
        Apartment apartment;
        ProductKey product;
        TranslationFolder folder(kPictures);
        product.SetDword(L"DevTypes", 7);
        product.SetText(L"TranslationPath", folder.path());
        com::ComPtr<IUnknown> dtm;
        ASSERT_EQ(DtmInEnvironment(dtm, false), S_OK);
        com::ComPtr<IDtm> idtm;
        ASSERT_EQ(idtm.QueryFrom(dtm.get()), S_OK);
        VARIANT_BOOL ok = VARIANT_FALSE;
        ASSERT_EQ(idtm->InitNew(com::Bstr(DeviceTypeDocument(c.type)), &ok), S_OK);
        // InitNew alone does not touch the tag. The default is still there, and only Config below
        // replaces it with the name of the device type.
        EXPECT_EQ(ParameterText(dtm.get(), 1), L"qx VKT DezaZOR");
        com::ComPtr<IqxFdtBaseDTM> kept;
        ASSERT_EQ(kept.QueryFrom(dtm.get()), S_OK);
        com::Bstr typeText;
        ASSERT_EQ(kept->GetDeviceTypeText(typeText.Out()), S_OK);
        // Position 0 means that the kept text starts with the element itself, without an XML
        // declaration or an enclosing FDT element.
        EXPECT_EQ(std::wstring(typeText.View()).find(L"<fdt:DtmDeviceType"), 0u) << typeText.get();
        ASSERT_EQ(idtm->Config(com::Bstr(UserInformation(L"observer")), &ok), S_OK);
        EXPECT_EQ(ok, VARIANT_TRUE);
        EXPECT_EQ(ParameterText(dtm.get(), 1), c.type);
        com::ComPtr<IqxFdtTranslation> translation;
        ASSERT_EQ(translation.QueryFrom(dtm.get()), S_OK);
        com::Bstr text;
        VARIANT_BOOL found = VARIANT_FALSE;
        // The lookup now yields the picture of the chosen model instead of "none.bmp" or
        // "keins.bmp", so Config changed the loaded translation document.
        ASSERT_EQ(translation->GetLocaleText(com::Bstr(L"localization/StringList/IdentCtrl_DeviceImage"), text.Out(),
                                             &found),
                  S_OK);
        EXPECT_EQ(std::wstring(text.View()), c.picture);
        // An observer keeps write access only where the level 1 suffices.
        EXPECT_EQ(ParameterFlags(dtm.get(), 1), 0x31u);
        // An operator sees 0x71 for this parameter in the test below. The observer loses just the
        // lowest bit, 0x71 - 1 = 0x70, while parameter 1 keeps its lowest bit with 0x31.
        EXPECT_EQ(ParameterFlags(dtm.get(), 1000), 0x70u);
        com::ComPtr<IqxFdtBaseDTM> base;
        ASSERT_EQ(base.QueryFrom(dtm.get()), S_OK);
        LONG state = 0;
        base->GetDtmState(&state);
        EXPECT_EQ(state, 8);
        // Config once only.
        EXPECT_EQ(idtm->Config(com::Bstr(UserInformation(L"operator")), &ok), S_FALSE);
        EXPECT_EQ(ok, VARIANT_FALSE);
        EXPECT_EQ(ReleaseDtm(dtm), S_OK);
    }
}

TEST(DeviceModel, AnOperatorKeepsTheWriteFlags) {
    Apartment apartment;
    ProductKey product;
    com::ComPtr<IUnknown> dtm;
    ASSERT_EQ(DtmInEnvironment(dtm, false), S_OK);
    com::ComPtr<IDtm> idtm;
    ASSERT_EQ(idtm.QueryFrom(dtm.get()), S_OK);
    VARIANT_BOOL ok = VARIANT_FALSE;
    EXPECT_EQ(idtm->Config(com::Bstr(UserInformation(L"operator")), &ok), S_FALSE);  // state 6
    ASSERT_EQ(idtm->InitNew(com::Bstr(DeviceTypeDocument(L"qxVKT RUZ(oV)")), &ok), S_OK);
    // A missing user document is S_FALSE, a missing result pointer E_INVALIDARG. Neither uses up
    // the one permitted Config, as the valid call after them still succeeds.
    EXPECT_EQ(idtm->Config(nullptr, &ok), S_FALSE);
    EXPECT_EQ(idtm->Config(com::Bstr(UserInformation(L"operator")), nullptr), E_INVALIDARG);
    ASSERT_EQ(idtm->Config(com::Bstr(UserInformation(L"operator")), &ok), S_OK);
    // The lowest bit, which the observer lost, is present here.
    EXPECT_EQ(ParameterFlags(dtm.get(), 1000), 0x71u);
    // Without a translation document the tag stays.
    EXPECT_EQ(ParameterText(dtm.get(), 1), L"qx VKT DezaZOR");
    EXPECT_EQ(ReleaseDtm(dtm), S_OK);
}

}  // namespace

// The channel's and the pages' texts share string blocks of sixteen ids; every
// one of them must reach the module.
TEST(ModuleStrings, EveryPartsTextsAreInTheModule) {
    // The rows cover several blocks. The block of an id starts at the multiple of 16 below it:
    // 112, 113 and 120 share the block from 112 to 127, while 128 and 130 belong to the next one.
    struct Row {
        UINT id;
        const wchar_t* text;
    } rows[] = {
        {101, L"Scanning..."},
        {112, L"no"},
        {113, L"FAILED"},
        {120, L"ID"},
        {128, L"PCI"},
        {130, L"modemlink.dll could not be loaded."},
        {151, L"State"},
        {155, L"HART response was too short (invalid telegram frame)"},
        {161, L"The configured qx HART device is of the wrong type for this DTM device type."},
        {179, L"The address for the HART slave device is out of range."},
        {5015, L"Communication settings can only be changed when the DTM is offline."},
        {5025, L"The settings can only be changed when the DTM is offline."},
        {5029, L"SetParameters for the new DeviceDTM failed!"},
    };
    // Loading as a data file maps the module for its resources only, without running its entry
    // point or needing the libraries it depends on.
    HMODULE module = LoadLibraryExW(ServerPath().c_str(), nullptr, LOAD_LIBRARY_AS_DATAFILE);
    ASSERT_NE(module, nullptr);
    for (const Row& row : rows) {
        wchar_t text[256] = {};
        int n = LoadStringW(module, row.id, text, 256);
        // LoadStringW returns the number of characters, 0 when the id is missing. A missing text
        // thus becomes an empty string that differs from the row, and the message names the id.
        EXPECT_EQ(std::wstring(text, n > 0 ? n : 0), row.text) << "string " << row.id;
    }
    FreeLibrary(module);
}
