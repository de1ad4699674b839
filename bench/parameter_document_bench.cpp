// PARAMETERS document export and import, and the parameter block saved to and
// loaded from a memory stream, for 21 parameters (the size of the DTM's
// table) and for 1000 synthetic ones; the attribute escaper with a DOM
// document per call against the one without. Prints times per operation.
#include <windows.h>

#include <cstdio>
#include <string>

#include "../toolkit/tests/parameter_handler_owner.h"
#include "MsxmlClasses.h"
#include "ParameterDocument.h"
#include "XmlHelpers.h"

namespace {

// Each figure comes from running an operation many times between two reads of the performance
// counter and dividing by the number of runs. main compares the two escaping routes on one text,
// then calls RunSet for each table size. RunSet creates an owner, has Define fill it, then imports
// the document its export loop left behind and loads the stream its save loop wrote, so export
// must run before import and save before load.
double Now() {
    LARGE_INTEGER f, t;
    QueryPerformanceFrequency(&f);
    QueryPerformanceCounter(&t);
    return static_cast<double>(t.QuadPart) / static_cast<double>(f.QuadPart);
}

// The escaping route with a DOM document per call.
HRESULT DomEscape(const wchar_t* text, BSTR* out) {
    com::ComPtr<IXMLDOMDocument2> doc;
    HRESULT hr = CreateXMLDocument(doc.Out());
    if (FAILED(hr)) return hr;
    com::ComPtr<IXMLDOMAttribute> attribute;
    hr = doc->createAttribute(com::Bstr(L"a"), attribute.Out());
    if (FAILED(hr)) return hr;
    hr = attribute->put_value(com::Variant(text));
    if (FAILED(hr)) return hr;
    // get_xml returns the attribute as markup, so the DOM does the escaping here; the result
    // includes the name and quotes, as in a="...".
    return attribute->get_xml(out);
}

void Define(CRecordingOwner& owner, int count) {
    paramhandler::ParameterDefinition d;
    d.target = &owner.Parameters();
    d.persistent = 1;
    d.flags = 0x71;
    // The type cycles with i % 3, so 21 parameters give 7 strings, 7 bytes and 7 doubles. d is
    // reused: texts set by the string case are still in it for the numeric passes, whose limits
    // travel separately in NumericLimits.
    for (int i = 0; i < count; ++i) {
        std::string name = "Parameter \"" + std::to_string(i) + "\" & more";
        d.id = 1000 + static_cast<ULONG>(i);
        // Borrows the buffer of this pass's name, which is destroyed when the pass ends.
        d.name = name.c_str();
        switch (i % 3) {
        case 0:
            d.valueType = VT_BSTR;
            d.lower = d.upper = "";
            d.defaultValue = d.value = "TT-101 <loop> & tag";
            owner.DefineStringParameter(d);
            break;
        case 1:
            d.valueType = VT_UI1;
            owner.DefineNumericParameter(d, paramhandler::NumericLimits{0, 255, 5, 5});
            break;
        default:
            d.valueType = VT_R8;
            owner.DefineNumericParameter(d, paramhandler::NumericLimits{0, 0, 1.5, 1.5});
            break;
        }
    }
}

void RunSet(int count) {
    com::ComPtr<IqxFdtParameterHandler4> handler;
    if (FAILED(com::Object<CRecordingOwner>::Create(nullptr, __uuidof(IqxFdtParameterHandler4),
                                                    reinterpret_cast<void**>(handler.Out()))))
        return;
    // Valid because Create above built a CRecordingOwner; handler keeps the reference, so owner
    // must not outlive it.
    auto* owner = static_cast<CRecordingOwner*>(handler.get());
    owner->hasAuditTrail = false;
    owner->hasContainer = false;
    Define(*owner, count);
    // Fewer rounds for the large table keep the run short: 400 x 21 is 8,400 parameters per loop,
    // 20 x 1000 is 20,000.
    const int rounds = count > 100 ? 20 : 400;

    com::Bstr doc;
    double start = Now();
    for (int i = 0; i < rounds; ++i) owner->ExportParameterDocument(nullptr, true, false, doc.Out());
    const double exportMs = (Now() - start) / rounds * 1e3;
    start = Now();
    for (int i = 0; i < rounds; ++i) owner->ImportParameterDocument(doc, nullptr);
    const double importMs = (Now() - start) / rounds * 1e3;

    IStream* stream = nullptr;
    // TRUE ties the memory block to the stream, so the Release below frees both.
    CreateStreamOnHGlobal(nullptr, TRUE, &stream);
    VARIANT_BOOL ok = VARIANT_FALSE;
    LARGE_INTEGER zero{};
    start = Now();
    for (int i = 0; i < rounds; ++i) {
        // Rewinding makes each save overwrite the last one; otherwise the stream would grow every
        // round and the size below would cover all rounds.
        stream->Seek(zero, STREAM_SEEK_SET, nullptr);
        handler->SaveParameters(stream, &ok);
    }
    const double saveMs = (Now() - start) / rounds * 1e3;
    ULARGE_INTEGER size{};
    // A move of zero from the current position only reports it: the end of the last save, hence
    // the bytes of one block.
    stream->Seek(zero, STREAM_SEEK_CUR, &size);
    start = Now();
    HRESULT loaded = S_OK;
    for (int i = 0; i < rounds; ++i) {
        stream->Seek(zero, STREAM_SEEK_SET, nullptr);
        // Only the last round's result is kept for the printed line.
        loaded = handler->LoadParameters(stream, &ok);
    }
    const double loadMs = (Now() - start) / rounds * 1e3;
    stream->Release();
    std::printf("%4d parameters: document %6zu chars, export %.3f ms, import %.3f ms; "
                "stream %6llu bytes, save %.3f ms, load %.3f ms%s\n",
                count, static_cast<size_t>(doc.Length()), exportMs, importMs,
                static_cast<unsigned long long>(size.QuadPart), saveMs, loadMs, SUCCEEDED(loaded) ? "" : " (load failed)");
}

}  // namespace

int main() {
    // The block below ends before CoUninitialize, so its COM strings and the objects of RunSet are
    // gone while COM is still up.
    CoInitializeEx(nullptr, COINIT_APARTMENTTHREADED);
    {
        const wchar_t* value = L"TT-101 <loop> & \"tag\"";
        const int calls = 20000;
        com::Bstr out;
        double start = Now();
        for (int i = 0; i < calls; ++i) DomEscape(value, out.Out());
        const double dom = (Now() - start) / calls * 1e6;
        start = Now();
        for (int i = 0; i < calls; ++i) EscapeXMLAttributeValue(value, out.Out());
        const double direct = (Now() - start) / calls * 1e6;
        std::printf("attribute escaping: DOM document per call %.2f us, without DOM %.3f us\n", dom, direct);
        RunSet(21);
        RunSet(1000);
    }
    CoUninitialize();
    return 0;
}
