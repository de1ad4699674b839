// fdtwalk: loads the registered communication DTM by its ProgID into a test
// frame and walks its whole life: creation, environment, information and
// device types, initialisation for the first device type, functions,
// configuration, communication set and online through the (stand-in)
// channel's event 9986, offline, communication released, release. Prints one
// line per state transition and each call the frame and the channel receive,
// and at the end the DTM objects, threads and handles still alive; exits with
// 0 when every step answered as a frame expects.
//
//   fdtwalk [--fdt121] [ProgID]
#include <windows.h>
#include <objbase.h>

#include <cstdio>
#include <cwchar>
#include <string>

#include <tlhelp32.h>

#include "FdtFrame.h"
#include "TestChannel.h"
#include "XmlHelpers.h"
#include "com/Bstr.h"
#include "com/ComPtr.h"

namespace {

int failures = 0;

void Step(const char* what, HRESULT hr, HRESULT expected = S_OK) {
    std::printf("%-34s 0x%08lX%s\n", what, static_cast<unsigned long>(hr), hr == expected ? "" : "  <-- unexpected");
    if (hr != expected) ++failures;
}

const char* const kStateNames[] = {"(none)",         "created",        "preparedToDelete", "released",
                                   "persistNew",     "persistLoaded",  "environmentSet",   "initialized",
                                   "configured",     "communicationSet", "goingOnline",    "goingOffline",
                                   "online"};
LONG lastState = -1;

// One line per transition since the last look.
void State(IqxFdtBaseDTM* base) {
    LONG state = 0;
    base->GetDtmState(&state);
    const char* name = state >= 0 && state <= 12 ? kStateNames[state] : "?";
    if (lastState < 0) std::printf("state: %ld %s\n", static_cast<long>(state), name);
    else if (state != lastState)
        std::printf("state: %ld %s -> %ld %s\n", static_cast<long>(lastState),
                    lastState <= 12 ? kStateNames[lastState] : "?", static_cast<long>(state), name);
    lastState = state;
}

// Pumps until the DTM reaches the state (or 10 s have passed).
void AwaitState(IqxFdtBaseDTM* base, LONG wanted) {
    fdtframe::PumpUntil([&] {
        LONG state = 0;
        base->GetDtmState(&state);
        if (state != lastState) State(base);
        return state == wanted;
    }, 10000);
    State(base);
    if (lastState != wanted) {
        std::printf("state %ld expected  <-- unexpected\n", static_cast<long>(wanted));
        ++failures;
    }
}

size_t Threads() {
    HANDLE snap = CreateToolhelp32Snapshot(TH32CS_SNAPTHREAD, 0);
    THREADENTRY32 entry{};
    entry.dwSize = sizeof entry;
    size_t n = 0;
    for (BOOL more = Thread32First(snap, &entry); more; more = Thread32Next(snap, &entry))
        if (entry.th32OwnerProcessID == GetCurrentProcessId()) ++n;
    CloseHandle(snap);
    return n;
}

// DTM objects alive: the server cannot unload while one lives.
int LiveDtmObjects() {
    HMODULE module = GetModuleHandleW(L"modemdtm.dll");
    if (module == nullptr) return 0;
    auto canUnload = reinterpret_cast<HRESULT(STDAPICALLTYPE*)()>(GetProcAddress(module, "DllCanUnloadNow"));
    return canUnload != nullptr && canUnload() == S_OK ? 0 : 1;
}

com::ComPtr<IXMLDOMDocument2> Parse(BSTR text) {
    com::ComPtr<IXMLDOMDocument2> doc;
    VARIANT_BOOL ok = VARIANT_FALSE;
    if (text == nullptr || FAILED(LoadPlainXMLDocument(text, doc.Out(), &ok)) || ok != VARIANT_TRUE) return {};
    return doc;
}

// Each node of the list with two attributes printed.
void PrintNodes(IXMLDOMDocument2* doc, const wchar_t* xpath, const wchar_t* first, const wchar_t* second,
                std::wstring* firstXml, int* count) {
    com::ComPtr<IXMLDOMNodeList> list;
    *count = 0;
    if (doc == nullptr || doc->selectNodes(com::Bstr(xpath), list.Out()) != S_OK || !list) return;
    LONG n = 0;
    list->get_length(&n);
    for (LONG i = 0; i < n; ++i) {
        com::ComPtr<IXMLDOMNode> node;
        if (list->get_item(i, node.Out()) != S_OK || !node) continue;
        com::Bstr a, b;
        GetXMLNodeString(a.Out(), node.get(), first);
        GetXMLNodeString(b.Out(), node.get(), second);
        std::printf("  %ls  [%ls]\n", a ? a.get() : L"", b ? b.get() : L"");
        if (i == 0 && firstXml != nullptr) {
            com::Bstr xml;
            node->get_xml(xml.Out());
            if (xml) *firstXml = xml.get();
        }
        ++*count;
    }
}

int Walk(bool fdt121, const wchar_t* progId) {
    fdtframe::ChannelClass channelClass;
    if (FAILED(channelClass.hr())) Step("channel class registration", channelClass.hr());
    fdtframe::EchoChannelCallsTo(stdout);
    const size_t threadsBefore = Threads();
    HANDLE before = CreateEventW(nullptr, TRUE, FALSE, nullptr);
    const unsigned long long handlesBefore = reinterpret_cast<ULONG_PTR>(before);
    CloseHandle(before);
    CLSID clsid{};
    HRESULT hr = CLSIDFromProgID(progId, &clsid);
    Step("CLSIDFromProgID", hr);
    if (FAILED(hr)) return 1;
    com::ComPtr<IUnknown> dtm;
    hr = CoCreateInstance(clsid, nullptr, CLSCTX_INPROC_SERVER, IID_IUnknown, dtm.OutVoid());
    Step("CoCreateInstance", hr);
    if (FAILED(hr)) return 1;
    com::ComPtr<IqxFdtBaseDTM> base;
    com::ComPtr<IDtm> idtm;
    com::ComPtr<IPersistStreamInit> persist;
    if (FAILED(base.QueryFrom(dtm.get())) || FAILED(idtm.QueryFrom(dtm.get())) ||
        FAILED(persist.QueryFrom(dtm.get()))) {
        Step("QueryInterface", E_NOINTERFACE);
        return 1;
    }
    State(base.get());

    fdtframe::Frame* frame = fdtframe::Frame::Create();
    frame->EchoTo(stdout);
    frame->script().otherChildNodes = L"<FDT><DtmChildList><DtmSystemTagList/></DtmChildList></FDT>";
    Step("IPersistStreamInit::InitNew", persist->InitNew());
    State(base.get());
    VARIANT_BOOL ok = VARIANT_FALSE;
    com::Bstr tag(L"walk_DTM");
    if (fdt121) {
        com::ComPtr<IDtm2> dtm2;
        dtm2.QueryFrom(dtm.get());
        com::Bstr version(
            L"<?xml version=\"1.0\"?><FDT xmlns=\"x-schema:FDTFrameVersionSchema.xml\" "
            L"xmlns:fdtvers=\"x-schema:DTMInformationSchema.xml\"><FrameVersion>"
            L"<fdtvers:FDTVersion major=\"1\" minor=\"2\" release=\"1\" build=\"0\"/></FrameVersion></FDT>");
        Step("IDtm2::Environment2", dtm2 ? dtm2->Environment2(tag, static_cast<IFdtContainer*>(frame), version, &ok)
                                         : E_NOINTERFACE);
    } else {
        Step("IDtm::Environment", idtm->Environment(tag, static_cast<IFdtContainer*>(frame), &ok));
    }
    State(base.get());

    com::ComPtr<IDtmInformation> information;
    information.QueryFrom(dtm.get());
    com::Bstr info;
    Step("IDtmInformation::GetInformation", information ? information->GetInformation(info.Out()) : E_NOINTERFACE);
    com::ComPtr<IXMLDOMDocument2> infoDoc = Parse(info);
    std::printf("device types:\n");
    std::wstring firstType;
    int types = 0;
    PrintNodes(infoDoc.get(), L"//fdt:DtmDeviceType", L"fdt:VersionInformation/@name",
               fdt121 ? L"@dtmDevTypeID" : L"fdt:VersionInformation/@vendor", &firstType, &types);
    if (types == 0) Step("device types", E_FAIL);

    const std::wstring deviceType =
        L"<?xml version=\"1.0\"?><FDT xmlns:fdt=\"x-schema:FDTDataTypesSchema.xml\">" + firstType + L"</FDT>";
    Step("IDtm::InitNew", idtm->InitNew(com::Bstr(deviceType), &ok));
    State(base.get());

    com::Bstr functions;
    Step("IDtm::GetFunctions",
         idtm->GetFunctions(com::Bstr(L"<?xml version=\"1.0\"?><FDT xmlns=\"x-schema:FDTOperationPhaseSchema.xml\" "
                                      L"operationPhase=\"engineering\"/>"),
                            functions.Out()));
    std::printf("functions:\n");
    int count = 0;
    PrintNodes(Parse(functions).get(), L"//Function", L"@label", L"@functionId", nullptr, &count);
    std::printf("functions: %d\n", count);
    if (count == 0) Step("functions", E_FAIL);

    Step("IDtm::Config",
         idtm->Config(com::Bstr(L"<?xml version=\"1.0\"?><FDT><FDTUserInformation userLevel=\"planningEngineer\"/>"
                                L"</FDT>"),
                      &ok));
    State(base.get());
    Step("IDtm::SetCommunication", idtm->SetCommunication(nullptr, &ok));
    AwaitState(base.get(), 12);
    Step("IDtm::PrepareToReleaseCommunication", idtm->PrepareToReleaseCommunication(&ok));
    AwaitState(base.get(), 9);
    Step("IDtm::ReleaseCommunication", idtm->ReleaseCommunication(&ok));
    State(base.get());
    Step("IDtm::PrepareToRelease", idtm->PrepareToRelease(&ok));
    State(base.get());

    const bool onFrameThread = frame->AllOnFrameThread();
    std::printf("frame calls: %zu, all on the frame's thread: %s\n", frame->Journal().size(),
                onFrameThread ? "yes" : "no");
    if (!onFrameThread) ++failures;
    base = nullptr;
    idtm = nullptr;
    persist = nullptr;
    information = nullptr;
    dtm = nullptr;
    frame->Release();
    fdtframe::PumpUntil([] { return LiveDtmObjects() == 0 && fdtframe::LiveChannels() == 0; }, 10000);
    fdtframe::PumpUntil([&] { return Threads() <= threadsBefore; }, 2000);
    // Handles: GetProcessHandleCount answers 0 under Wine, so the count comes
    // from the handle table's high mark (a fresh handle takes the lowest free slot).
    HANDLE probe = CreateEventW(nullptr, TRUE, FALSE, nullptr);
    const unsigned long long mark = reinterpret_cast<ULONG_PTR>(probe);
    CloseHandle(probe);
    std::printf("released: DTM objects %d, channels %ld, threads %zu (%zu before the DTM), handle mark 0x%llx "
                "(0x%llx before)\n",
                LiveDtmObjects(), static_cast<long>(fdtframe::LiveChannels()), Threads(), threadsBefore, mark,
                handlesBefore);
    if (LiveDtmObjects() != 0 || fdtframe::LiveChannels() != 0) ++failures;
    fdtframe::EchoChannelCallsTo(nullptr);
    return failures == 0 ? 0 : 1;
}

}  // namespace

int wmain(int argc, wchar_t** argv) {
    bool fdt121 = false;
    const wchar_t* progId = L"qxFDT.viDuduDiviDEDu2";
    for (int i = 1; i < argc; ++i) {
        if (std::wcscmp(argv[i], L"--fdt121") == 0) {
            fdt121 = true;
        } else {
            progId = argv[i];
        }
    }
    if (FAILED(CoInitializeEx(nullptr, COINIT_APARTMENTTHREADED))) return 2;
    const int rc = Walk(fdt121, progId);
    CoUninitialize();
    std::printf("walk: %s\n", rc == 0 ? "ok" : "FAILED");
    return rc;
}
