// Costs of the DTM's translation on a translation file of about 50,000
// characters in two languages: loading the text, one toolkit message
// lookup, one user message lookup, and a change of language (selecting it
// and re-texting the DTM's parameters and enumerations).
#include <windows.h>

#include <cstdio>
#include <string>

#include "CTranslationHelper.h"
#include "CqxFDT_DtmTranslationImpl.h"
#include "qxFdtParameterHandler.h"

namespace {

// Times the translation code on an XML text that BuildDocument assembles in memory. BenchDtm joins
// the translation bases with a stub parameter source that answers just enough for a language
// change to run. main loads the text first, because selecting a language and looking up messages
// depend on it, then times lookups and changes. The counts of texts found and attributes written
// are printed with the times, to show that the calls did real work.
constexpr CLSID kBenchClsid = {0x2e3d4c5b, 0x1111, 0x2222, {0x33, 0x33, 0x44, 0x44, 0x55, 0x55, 0x66, 0x77}};
constexpr int kParameters = 40;

// Both template bases take this class as an argument, so they can call its non-virtual members,
// such as ParameterExists, directly.
class BenchDtm : public CqxFDT_DtmTranslationImpl<BenchDtm, &kBenchClsid, IqxFdtParameterInfo>,
                 public CTranslationHelper<BenchDtm>,
                 public IqxFdtParameterInfo {
public:
    HRESULT STDMETHODCALLTYPE QueryInterface(REFIID iid, void** ppv) override {
        *ppv = nullptr;
        // The class has several interface bases, so IUnknown must go through one fixed base: a
        // direct cast would be ambiguous, and COM identity requires the same pointer every time.
        if (IsEqualIID(iid, IID_IUnknown) || IsEqualIID(iid, __uuidof(IqxFdtTranslation)))
            *ppv = static_cast<IqxFdtTranslation*>(this);
        else if (IsEqualIID(iid, __uuidof(IqxFdtTranslationEvent)))
            *ppv = static_cast<IqxFdtTranslationEvent*>(this);
        else if (IsEqualIID(iid, __uuidof(IqxFdtParameterInfo)))
            *ppv = static_cast<IqxFdtParameterInfo*>(this);
        return *ppv ? S_OK : E_NOINTERFACE;
    }
    // Fixed counts: the object lives on main's stack, so references do not control its lifetime,
    // and QueryInterface can hand out pointers without counting them.
    ULONG STDMETHODCALLTYPE AddRef() override { return 2; }
    ULONG STDMETHODCALLTYPE Release() override { return 1; }
    HRESULT STDMETHODCALLTYPE GetTypeInfoCount(UINT*) override { return E_NOTIMPL; }
    HRESULT STDMETHODCALLTYPE GetTypeInfo(UINT, LCID, ITypeInfo**) override { return E_NOTIMPL; }
    HRESULT STDMETHODCALLTYPE GetIDsOfNames(REFIID, LPOLESTR*, UINT, LCID, DISPID*) override { return E_NOTIMPL; }
    HRESULT STDMETHODCALLTYPE Invoke(DISPID, REFIID, LCID, WORD, DISPPARAMS*, VARIANT*, EXCEPINFO*, UINT*) override {
        return E_NOTIMPL;
    }
    HRESULT STDMETHODCALLTYPE GetParameterCount(VARIANT*) override { return E_NOTIMPL; }
    HRESULT STDMETHODCALLTYPE GetParameterIdByIndex(VARIANT, VARIANT*) override { return E_NOTIMPL; }
    HRESULT STDMETHODCALLTYPE GetParameterAttribute(VARIANT, VARIANT attribute, VARIANT* value) override {
        // Reads lVal without looking at the variant's type, so the caller must pass a long. The
        // parameter id is ignored: all parameters give the same answers.
        if (attribute.lVal == 0x20000) {
            value->vt = VT_UI2;
            value->uiVal = 1;
            return S_OK;
        }
        // The numbers 0 to 2 match the entry ids that BuildDocument writes for each enumeration.
        const char* const texts[] = {"0;Off", "1;On", "2;Auto", ""};
        *value = MakeEnumerationList(texts);
        return S_OK;
    }
    HRESULT STDMETHODCALLTYPE SetParameterAttribute(VARIANT, VARIANT, VARIANT) override {
        // Writes are only counted, not stored, so the cost of keeping the texts is not part of the
        // figure.
        ++sets;
        return S_OK;
    }

    void OnTraceMessage(BSTR) {}
    LONG GetCurrentLanguageId() { return 0; }
    // Accepts ids 0 to 39, the same range as the parId values in the document.
    bool ParameterExists(ULONG id) { return id < kParameters; }

    long sets = 0;
};

// The texts go into the markup unescaped, so they must not contain characters such as < or &.
std::wstring Locales(const std::wstring& en, const std::wstring& de) {
    return L"<locale code=\"en\">" + en + L"</locale><locale code=\"de\">" + de + L"</locale>";
}

std::wstring BuildDocument() {
    std::wstring xml = L"<localization><general><languages><language lcid=\"1033\" code=\"en\"/>"
                       L"<language lcid=\"1031\" code=\"de\"/></languages></general><UserMessages>";
    // Ids 7000 to 7249; the user message loop in main must stay within this range.
    for (int i = 0; i < 250; ++i) {
        std::wstring n = std::to_wstring(7000 + i);
        xml += L"<Message resId=\"" + n + L"\">" + Locales(L"User message " + n, L"Benutzermeldung " + n) +
               L"</Message>";
    }
    xml += L"</UserMessages><ToolkitMessages>";
    // The list must include 2003, the id main looks up.
    for (int id : {1009, 1010, 1011, 2001, 2002, 2003, 2004, 3001, 3002, 6001, 6002})
        xml += L"<Message id=\"" + std::to_wstring(id) + L"\">" + Locales(L"Toolkit text", L"Werkzeugtext") +
               L"</Message>";
    xml += L"</ToolkitMessages><DTM><ParameterList>";
    for (int i = 0; i < kParameters; ++i) {
        std::wstring n = std::to_wstring(i);
        xml += L"<Parameter parId=\"" + n + L"\"><Name>" + Locales(L"Parameter " + n, L"Parameter " + n + L" de") +
               L"</Name><Description>" + Locales(L"Description of " + n, L"Beschreibung von " + n) +
               L"</Description></Parameter>";
    }
    xml += L"</ParameterList><EnumerationList>";
    for (int i = 0; i < 10; ++i) {
        xml += L"<Enumeration id=\"" + std::to_wstring(i) + L"\">";
        for (int e = 0; e < 3; ++e)
            xml += L"<EnumerationEntry id=\"" + std::to_wstring(e) + L"\"><Label>" + Locales(L"Label", L"Marke") +
                   L"</Label></EnumerationEntry>";
        xml += L"</Enumeration>";
    }
    xml += L"</EnumerationList></DTM></localization>";
    return xml;
}

double Now() {
    LARGE_INTEGER f, t;
    QueryPerformanceFrequency(&f);
    QueryPerformanceCounter(&t);
    return static_cast<double>(t.QuadPart) / static_cast<double>(f.QuadPart);
}

}  // namespace

int main() {
    CoInitializeEx(nullptr, COINIT_APARTMENTTHREADED);
    {
        BenchDtm dtm;
        std::wstring text = BuildDocument();
        com::Bstr xml{std::wstring_view(text)};
        std::printf("translation file: %zu characters\n", text.size());

        const int loads = 50;
        double t0 = Now();
        VARIANT_BOOL ok = VARIANT_FALSE;
        for (int i = 0; i < loads; ++i) dtm.LoadTranslationFile(xml, &ok);
        double load = (Now() - t0) / loads;
        // Selects English before the lookups; the first timed change below depends on this
        // starting point.
        dtm.SetLanguageById(1033, &ok);

        const int lookups = 2000;
        t0 = Now();
        int found = 0;
        for (int i = 0; i < lookups; ++i) {
            // Declared inside the loop, so releasing the string counts towards each lookup.
            com::Bstr message;
            dtm.GetToolkitMessage(2003, message.Out());
            found += message ? 1 : 0;
        }
        double toolkit = (Now() - t0) / lookups;
        t0 = Now();
        for (int i = 0; i < lookups; ++i) {
            com::Bstr message;
            // The remainder spreads the lookups over the whole list: 2,000 calls reach each of the
            // 250 messages 8 times, so the average does not hang on one position.
            dtm.GetUserMessage(static_cast<IqxFdtTranslation*>(&dtm), 7000 + (i % 250), nullptr, message.Out());
            found += message ? 1 : 0;
        }
        double user = (Now() - t0) / lookups;

        const int changes = 20;
        t0 = Now();
        for (int i = 0; i < changes; ++i) {
            // Begins with German because English is current, then alternates, so each pass is a
            // real change.
            LONG id = (i % 2) ? 1033 : 1031;
            dtm.SetLanguageById(id, &ok);
            dtm.OnLanguageChanged(id);
        }
        double change = (Now() - t0) / changes;

        std::printf("load of the text:            %8.3f ms\n", load * 1e3);
        std::printf("toolkit message lookup:      %8.1f us\n", toolkit * 1e6);
        std::printf("user message lookup:         %8.1f us\n", user * 1e6);
        // sets covers all the changes together, whereas the time is for one.
        std::printf("change of language:          %8.3f ms (%ld attribute writes in all)\n", change * 1e3, dtm.sets);
        // Both lookup loops add to found, so a full result is 4,000 of 4,000.
        std::printf("texts found: %d of %d\n", found, 2 * lookups);
    }
    CoUninitialize();
    return 0;
}
