/*
 * Builds the localization document and the COM fakes that the translation tests run on.
 * LoadFixture passes the document to a TestDtm and then chooses a language, in that order, because
 * a language can only be chosen from a loaded document. The translation code reads and writes
 * parameter texts through ParamRecorder, which keeps parameters in a map and logs attribute calls
 * as strings for comparison. TestDtm and TestChannel answer QueryInterface themselves, and the
 * channel forwards requests for the translation interface to its DTM. References are not counted,
 * so these objects must outlive every pointer taken from them.
 */
#include "translation_fixture.h"

namespace trtest {

// The XML declaration must be the very first characters, so the raw string opens without a line
// break. Callers decode the bytes as UTF-8, so the umlaut has to be stored that way. Tests depend
// on the gaps: message 2003 has no English text, 1002 no German one, and enumeration entry 3 has a
// description but no label.
std::string FixtureXml() {
    return R"(<?xml version="1.0" encoding="utf-8"?>
<localization>
  <general><languages>
    <language lcid="1033" code="en"/>
    <language lcid="1031" code="de"/>
    <language code="fr"/>
  </languages></general>
  <UserMessages>
    <Message resId="7001"><locale code="en">Retries</locale><locale code="de">Wiederholungen</locale></Message>
    <Message resId="KeyOnly"><locale code="en">By key</locale><locale code="de">Nach Schluessel</locale></Message>
  </UserMessages>
  <ToolkitMessages>
    <Message id="1009"><locale code="en">Not online (upload)</locale><locale code="de">Nicht online (Upload)</locale></Message>
    <Message id="2003"><locale code="de">Sperrfehler</locale></Message>
    <Message id="1002"><locale code="en">Upload from file</locale></Message>
  </ToolkitMessages>
  <StringList><AboutFile><locale code="en">about_en.htm</locale><locale code="de">..\evil.htm</locale></AboutFile></StringList>
  <DTM>
    <ParameterList>
      <Parameter parId="1"><Name><locale code="en">Poll address</locale><locale code="de">Pollingadresse</locale></Name>
        <Description><locale code="en">Address &amp; mode</locale><locale code="de">Adresse &amp; Modus</locale></Description></Parameter>
      <Parameter parId="77"><Name><locale code="en">Unknown</locale></Name></Parameter>
      <Parameter parId="5"><Description><locale code="en">Retries &lt;max&gt;</locale><locale code="de">Versuche</locale></Description></Parameter>
    </ParameterList>
    <EnumerationList>
      <Enumeration id="5">
        <EnumerationEntry id="0"><Label><locale code="en">none</locale><locale code="de">kein Wert ü</locale></Label></EnumerationEntry>
        <EnumerationEntry id="3"><Description><locale code="en">three &amp; more</locale></Description></EnumerationEntry>
      </Enumeration>
      <Enumeration id="9">
        <EnumerationEntry id="1"><locale code="en">one</locale><locale code="de">eins</locale></EnumerationEntry>
      </Enumeration>
    </EnumerationList>
  </DTM>
  <ChannelList><Channel><ParameterList>
    <Parameter parId="1009"><Name><locale code="en">Channel tag</locale><locale code="de">Kanalkennung</locale></Name></Parameter>
  </ParameterList></Channel></ChannelList>
</localization>
)";
}

// The length comes from the BSTR itself, so embedded null characters survive; a null BSTR reads as
// an empty string.
std::wstring Text(BSTR b) { return b ? std::wstring(b, SysStringLen(b)) : std::wstring(); }

std::wstring VariantText(const VARIANT& v) {
    if (v.vt == VT_BSTR) return Text(v.bstrVal);
    if (v.vt == (VT_ARRAY | VT_BSTR)) {
        std::wstring out;
        // These start values describe an empty range, so the loop does not run if the bounds
        // cannot be read.
        LONG lo = 0, hi = -1;
        SafeArrayGetLBound(v.parray, 1, &lo);
        SafeArrayGetUBound(v.parray, 1, &hi);
        for (LONG i = lo; i <= hi; ++i) {
            BSTR b = nullptr;
            SafeArrayGetElement(v.parray, &i, &b);
            if (i != lo) out += L"|";
            out += Text(b);
            // SafeArrayGetElement hands out a copy of the string, which belongs to the caller and
            // must be freed on each pass.
            SysFreeString(b);
        }
        return out;
    }
    com::Variant s;
    // Other types are converted into a separate variant, so v keeps its value despite the cast. A
    // VT_I4 of 5 reads as "5", and a type that cannot be converted as "?".
    if (SUCCEEDED(VariantChangeType(&s, const_cast<VARIANT*>(&v), 0, VT_BSTR))) return Text(s.bstrVal);
    return L"?";
}

namespace {

std::wstring Hex(LONG v) {
    wchar_t b[16];
    std::swprintf(b, 16, L"0x%lx", static_cast<long>(v));
    return b;
}

// Types are checked strictly: the id must be VT_UI4 and the attribute VT_I4. A mismatch makes the
// caller return E_INVALIDARG before it logs anything, so such a call is missing from the log.
bool ReadIds(const VARIANT& id, const VARIANT& attribute, ULONG& pid, LONG& attr) {
    if (id.vt != VT_UI4 || attribute.vt != VT_I4) return false;
    pid = id.ulVal;
    attr = attribute.lVal;
    return true;
}

}  // namespace

HRESULT ParamRecorder::GetParameterCount(VARIANT* count) {
    count->vt = VT_UI4;
    count->ulVal = static_cast<ULONG>(params.size());
    return S_OK;
}

// The map is ordered by id, so indexes follow ascending ids: with 1, 5 and 8 stored, index 1 gives
// 5. Adding or removing a parameter shifts the indexes.
HRESULT ParamRecorder::GetParameterIdByIndex(VARIANT index, VARIANT* id) {
    if (index.vt != VT_UI4 || index.ulVal >= params.size()) return E_INVALIDARG;
    auto it = params.begin();
    std::advance(it, index.ulVal);
    id->vt = VT_UI4;
    id->ulVal = it->first;
    return S_OK;
}

HRESULT ParamRecorder::GetParameterAttribute(VARIANT id, VARIANT attribute, VARIANT* value) {
    ULONG pid = 0;
    LONG attr = 0;
    if (!ReadIds(id, attribute, pid, attr)) return E_INVALIDARG;
    // Logged before the lookup, so queries for unknown ids are recorded too; the tests expect "get
    // 9 0x20000" although the DTM has no parameter 9.
    calls.push_back(L"get " + std::to_wstring(pid) + L" " + Hex(attr));
    auto it = params.find(pid);
    if (it == params.end()) return E_INVALIDARG;
    VariantInit(value);
    if (attr == 0x20000) {
        value->vt = VT_UI2;
        value->uiVal = static_cast<USHORT>(it->second.kind);
        return S_OK;
    }
    if (attr == 0x10000) {
        std::vector<BSTR> raw;
        for (auto& e : it->second.entries) raw.push_back(SysAllocString(e.c_str()));
        HRESULT hr = qxtr::MakeBstrArray(raw.data(), static_cast<ULONG>(raw.size()), value);
        // The source strings are freed whether or not the array was built, so the array has to
        // hold copies of its own.
        for (BSTR b : raw) SysFreeString(b);
        return hr;
    }
    return E_INVALIDARG;
}

HRESULT ParamRecorder::SetParameterAttribute(VARIANT id, VARIANT attribute, VARIANT value) {
    ULONG pid = 0;
    LONG attr = 0;
    if (!ReadIds(id, attribute, pid, attr)) return E_INVALIDARG;
    std::wstring text = VariantText(value);
    calls.push_back(L"set " + std::to_wstring(pid) + L" " + Hex(attr) + L" " + text);
    auto it = params.find(pid);
    if (it == params.end()) return E_INVALIDARG;
    // Only the name (0x4) and the description (0x8000) are stored. Setting the entries (0x10000)
    // is logged and succeeds but leaves the map as it was, so a second language change starts
    // again from the test's original entries.
    if (attr == 0x4) it->second.name = text;
    if (attr == 0x8000) it->second.description = text;
    return S_OK;
}

HRESULT TestDtm::QueryInterface(REFIID iid, void** ppv) {
    *ppv = nullptr;
    // IUnknown is answered even when offerTranslation is off; only the translation interface is
    // then refused. The casts matter, as each base class has its own vtable pointer.
    if (IsEqualIID(iid, IID_IUnknown) || (offerTranslation && IsEqualIID(iid, __uuidof(IqxFdtTranslation))))
        *ppv = static_cast<IqxFdtTranslation*>(this);
    else if (IsEqualIID(iid, __uuidof(IqxFdtDtmTranslation)))
        *ppv = static_cast<IqxFdtDtmTranslation*>(this);
    else if (IsEqualIID(iid, __uuidof(IqxFdtTranslationEvent)))
        *ppv = static_cast<IqxFdtTranslationEvent*>(this);
    else if (IsEqualIID(iid, __uuidof(IqxFDT_AboutInformations)))
        *ppv = static_cast<IqxFDT_AboutInformations*>(this);
    else if (IsEqualIID(iid, __uuidof(IqxFdtParameterInfo)))
        *ppv = static_cast<IqxFdtParameterInfo*>(this);
    return *ppv ? S_OK : E_NOINTERFACE;
}

HRESULT TestChannel::QueryInterface(REFIID iid, void** ppv) {
    *ppv = nullptr;
    // The translation interface comes from the DTM, so its offerTranslation setting applies here
    // too. Without a DTM the request ends in E_NOINTERFACE.
    if (IsEqualIID(iid, IID_IUnknown) || IsEqualIID(iid, __uuidof(IqxFdtTranslationEvent)))
        *ppv = static_cast<IqxFdtTranslationEvent*>(this);
    else if (IsEqualIID(iid, __uuidof(IqxFdtParameterInfo)))
        *ppv = static_cast<IqxFdtParameterInfo*>(this);
    else if (dtm_ && IsEqualIID(iid, __uuidof(IqxFdtTranslation)))
        return dtm_->QueryInterface(iid, ppv);
    return *ppv ? S_OK : E_NOINTERFACE;
}

// A failing ASSERT leaves only this function, not the calling test, which would go on with a
// half-prepared DTM. An unknown languageId fails here as well, because SetLanguageById then
// returns S_FALSE.
void LoadFixture(TestDtm& dtm, LONG languageId) {
    com::Bstr xml = com::Bstr::FromCodePage(CP_UTF8, FixtureXml());
    VARIANT_BOOL ok = VARIANT_FALSE;
    ASSERT_EQ(dtm.LoadTranslationFile(xml, &ok), S_OK);
    ASSERT_EQ(ok, VARIANT_TRUE);
    VARIANT_BOOL done = VARIANT_FALSE;
    ASSERT_EQ(dtm.SetLanguageById(languageId, &done), S_OK);
}

}  // namespace trtest
