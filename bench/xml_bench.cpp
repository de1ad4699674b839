// Costs of the XML handler's work on one HART transaction: parsing a
// typical DataExchangeRequest (load and the channel's reads), building the
// DataExchangeResponse (as a text template and with the DOM builders), and
// one attribute escape.
#include <windows.h>

#include <cstdio>

#include "../platform/com/Bstr.h"
#include "../platform/com/ComPtr.h"
#include "../platform/com/Variant.h"
#include "CqxFDTXMLHandlerImpl.h"
#include "TextUtil.h"

namespace {

// The list is handed out by pointer, so it has static storage and outlives the handler that reads
// it.
const wchar_t* const kNoSchemas[] = {L""};

// The base class takes this class as its template argument and so finds both functions at compile
// time. The empty trace function keeps output out of the measured times.
class BenchOwner : public CqxFDTXMLHandlerImpl<BenchOwner> {
public:
    static const wchar_t* const* GetSchemaFileList() { return kNoSchemas; }
    void OnTraceMessage(BSTR) {}
};

// The elements carry no prefix but sit in the default namespace, so ParseRequest has to query them
// under a prefix of its own. Command number 3 is the value it checks.
const wchar_t kRequest[] =
    L"<?xml version=\"1.0\"?>\n"
    L"<FDT xmlns=\"x-schema:FDTHARTCommunicationSchema.xml\" xmlns:fdt=\"x-schema:FDTDataTypesSchema.xml\">\n"
    L"  <DataExchangeRequest communicationReference=\"0f6b2c1e-1111-2222-3333-444455556666\" commandNumber=\"3\">\n"
    L"    <fdt:CommunicationData byteArray=\"\"/>\n"
    L"  </DataExchangeRequest>\n</FDT>";

// The placeholders take, in order, command number, reference, the finished data element, device
// status, the rest of the element name after "Comm", and the value. BuildResponseText must pass
// its arguments in the same order and types.
const wchar_t kResponseTemplate[] =
    L"<?xml version=\"1.0\"?><FDT xmlns=\"x-schema:FDTHARTCommunicationSchema.xml\" "
    L"xmlns:fdt=\"x-schema:FDTDataTypesSchema.xml\"><DataExchangeResponse commandNumber=\"%d\" "
    L"communicationReference=\"%s\">%s<Status deviceStatus=\"%d\"><Comm%s value=\"%d\" /></Status>"
    L"</DataExchangeResponse></FDT>";

// Seconds on the performance counter. Only the difference between two calls has a meaning.
double Now() {
    LARGE_INTEGER f, t;
    QueryPerformanceFrequency(&f);
    QueryPerformanceCounter(&t);
    return static_cast<double>(t.QuadPart) / static_cast<double>(f.QuadPart);
}

// One round loads the text into a new document, binds the prefixes and reads three attributes. It
// is true only if each step used as a condition gives S_OK and the command is 3, so Measure counts
// anything else as a failure.
bool ParseRequest(BenchOwner& owner, const com::Bstr& text) {
    com::ComPtr<IXMLDOMDocument2> doc;
    VARIANT_BOOL ok = VARIANT_FALSE;
    if (owner.LoadXMLDocument(text, doc.Out(), &ok) != S_OK) return false;
    com::Variant ns(L"xmlns:a=\"x-schema:FDTHARTCommunicationSchema.xml\" "
                    L"xmlns:fdt=\"x-schema:FDTDataTypesSchema.xml\"");
    // An unprefixed name in an XPath query matches only elements without a namespace. The
    // request's elements are in the default one, so the prefix "a" is bound to its URI before the
    // first query. The prefix is free to choose, but the URI must equal the one in the request.
    doc->setProperty(com::Bstr(L"SelectionNamespaces"), ns);
    com::Bstr reference, bytes;
    BYTE command = 0;
    bool present = false;
    // The chain stops at the first read that fails, so a failing round does less work and its time
    // says little.
    return GetXMLNodeString(reference.Out(), doc.get(), L"a:FDT/a:DataExchangeRequest/@communicationReference") ==
               S_OK &&
           GetXMLNodeByte(&command, doc.get(), L"a:FDT/a:DataExchangeRequest/@commandNumber") == S_OK &&
           GetOptionalXMLNodeString(bytes.Out(), &present, doc.get(),
                                    L"a:FDT/a:DataExchangeRequest/fdt:CommunicationData/@byteArray") == S_OK &&
           command == 3;
}

// Formats the data element first and then inserts it as text into the response template, so a
// round costs two format calls.
bool BuildResponseText() {
    BSTR data = nullptr, text = nullptr;
    FormatBSTR(&data, L"<fdt:CommunicationData byteArray=\"%s\" />\n", L"FE261A0501070A0B0C0D0E0F");
    // "andResponse" completes "Comm%s" to CommandResponse, the same element that BuildResponseDom
    // creates.
    HRESULT hr = FormatBSTR(&text, kResponseTemplate, 3, L"0f6b2c1e-1111-2222-3333-444455556666", data, 0,
                            L"andResponse", 0);
    // The length is taken before the strings are freed. SysStringLen gives 0 for null and
    // SysFreeString accepts null, so the failure path needs no branch.
    bool ok = SUCCEEDED(hr) && SysStringLen(text) > 100;
    SysFreeString(data);
    SysFreeString(text);
    return ok;
}

// Builds the same response node by node, with the values BuildResponseText uses, so that the two
// figures can be compared.
bool BuildResponseDom() {
    com::ComPtr<IXMLDOMDocument2> doc;
    VARIANT_BOOL ok = VARIANT_FALSE;
    LoadPlainXMLDocument(L"<FDT xmlns=\"x-schema:FDTHARTCommunicationSchema.xml\" "
                         L"xmlns:fdt=\"x-schema:FDTDataTypesSchema.xml\"/>",
                         doc.Out(), &ok);
    if (ok != VARIANT_TRUE) return false;
    com::ComPtr<IXMLDOMNode> root, response, status, answer;
    doc->selectSingleNode(com::Bstr(L"FDT"), root.Out());
    const wchar_t* ns = L"x-schema:FDTHARTCommunicationSchema.xml";
    // A node's namespace is fixed when it is created, so each element names its own here. Setting
    // an xmlns attribute afterwards would not move it.
    if (CreateXMLElement(doc.get(), root.get(), L"DataExchangeResponse", ns, response.Out()) != S_OK) return false;
    SetXMLAttribute(doc.get(), response.get(), L"commandNumber", com::Variant(3));
    SetXMLAttribute(doc.get(), response.get(), L"communicationReference",
                    com::Variant(L"0f6b2c1e-1111-2222-3333-444455556666"));
    CreateXMLElement(doc.get(), response.get(), L"fdt:CommunicationData", L"x-schema:FDTDataTypesSchema.xml",
                     answer.Out());
    SetXMLAttribute(doc.get(), answer.get(), L"byteArray", com::Variant(L"FE261A0501070A0B0C0D0E0F"));
    CreateXMLElement(doc.get(), response.get(), L"Status", ns, status.Out());
    SetXMLAttribute(doc.get(), status.get(), L"deviceStatus", com::Variant(0));
    com::ComPtr<IXMLDOMNode> code;
    CreateXMLElement(doc.get(), status.get(), L"CommandResponse", ns, code.Out());
    SetXMLAttribute(doc.get(), code.get(), L"value", com::Variant(0));
    com::Bstr xml;
    // Turning the tree into text belongs to the measured work, because the template variant ends
    // with a string as well.
    doc->get_xml(xml.Out());
    return xml.Length() > 100;
}

// Runs the step untimed for a tenth of the rounds, for example 500 before 5000, and then times the
// full count. The step returns true on success; a failed round still counts in the average.
template <class F>
void Measure(const char* what, int rounds, F&& step) {
    for (int i = 0; i < rounds / 10; ++i) step();  // warm up
    double t0 = Now();
    int failures = 0;
    for (int i = 0; i < rounds; ++i)
        if (!step()) ++failures;
    // Seconds per round times 1e6 gives microseconds: 0.5 s over 5000 rounds prints as 100.0 us.
    double perCall = (Now() - t0) / rounds * 1e6;
    std::printf("%-44s %8.1f us/op  (%d rounds, %d failures)\n", what, perCall, rounds, failures);
}

}  // namespace

int main() {
    CoInitializeEx(nullptr, COINIT_APARTMENTTHREADED);
    {
        // The inner block ends before CoUninitialize, so the owner, strings and documents are
        // released while COM is still up.
        BenchOwner owner;
        // Done once and outside Measure, so that the parse figure does not include it.
        owner.InitializeSchemaCache(nullptr);
        com::Bstr request(kRequest);
        Measure("parse DataExchangeRequest and read it", 5000, [&] { return ParseRequest(owner, request); });
        Measure("build DataExchangeResponse (text template)", 20000, BuildResponseText);
        Measure("build DataExchangeResponse (DOM builders)", 5000, BuildResponseDom);
        // The input has 19 characters, among them <, >, & and quotes. A result longer than 20
        // shows that some were replaced by longer entities.
        Measure("EscapeXMLAttributeValue of a 20-char tag", 20000, [] {
            com::Bstr out;
            return EscapeXMLAttributeValue(L"TT-101 <Loop \"A\"> &", out.Out()) == S_OK && out.Length() > 20;
        });
        Measure("LoadPlainXMLDocument of the request", 5000, [&] {
            com::ComPtr<IXMLDOMDocument2> doc;
            VARIANT_BOOL ok;
            LoadPlainXMLDocument(kRequest, doc.Out(), &ok);
            return ok == VARIANT_TRUE;
        });
        // Loaded once before the measurement, so the rounds time only the namespace call, repeated
        // on the same document.
        com::ComPtr<IXMLDOMDocument2> loaded;
        VARIANT_BOOL ok;
        LoadPlainXMLDocument(kRequest, loaded.Out(), &ok);
        Measure("SetSelectionNamespacesFromDocument alone", 20000,
                [&] { return SetSelectionNamespacesFromDocument(loaded.get()) == S_OK; });
    }
    CoUninitialize();
    return 0;
}
