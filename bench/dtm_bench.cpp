// Costs of the communication DTM object, loaded from modemdtm.dll beside
// this program (no registration needed): creation to release of one DTM,
// GetInformation in state 6 and GetFunctions in state 7, with the test frame
// as the frame container.
#include <windows.h>
#include <objbase.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <string>
#include <vector>

#include "FdtFrame.h"
#include "com/Bstr.h"
#include "com/ComPtr.h"
#include "viDUDU_DEZAZOR.h"

namespace {

using Clock = std::chrono::steady_clock;

// Gets the class factory straight from the DLL and hands each operation as a callable to Measure,
// whose Figures go to Print. One DTM is taken through its states in order, so the calls between
// the measurements are part of the sequence: InitNew and Environment come before GetInformation,
// the device type before GetFunctions, Config before Save. The stream written by Save then feeds
// Load and LoadFromStream, and the exported stream feeds Import. hr holds the result of the last
// round alone, and is printed after a series when it is not S_OK.
struct Figures {
    double median, mean, best;
};

// Times each call of f separately, then sorts the times so that the best is at the front and the
// median in the middle. rounds must be at least 1, because the first and middle elements are read
// without a check. With an even count the median is the upper of the two middle values: 300 rounds
// give us[150], the 151st smallest.
template <class F>
Figures Measure(int rounds, F&& f) {
    std::vector<double> us;
    us.reserve(static_cast<size_t>(rounds));
    for (int i = 0; i < rounds; ++i) {
        const auto t0 = Clock::now();
        f();
        us.push_back(std::chrono::duration<double, std::micro>(Clock::now() - t0).count());
    }
    std::sort(us.begin(), us.end());
    double sum = 0;
    for (double u : us) sum += u;
    return {us[us.size() / 2], sum / static_cast<double>(us.size()), us.front()};
}

void Print(const char* what, int rounds, const Figures& f) {
    std::printf("%-34s %5d rounds  median %9.1f us  mean %9.1f us  best %9.1f us\n", what, rounds, f.median, f.mean,
                f.best);
}

}  // namespace

int main() {
    if (FAILED(CoInitializeEx(nullptr, COINIT_APARTMENTTHREADED))) return 2;
    // The flags limit the search to the program's folder and System32, so a copy in the current
    // directory or on the PATH is not the one measured.
    HMODULE module = LoadLibraryExW(L"modemdtm.dll", nullptr,
                                    LOAD_LIBRARY_SEARCH_APPLICATION_DIR | LOAD_LIBRARY_SEARCH_SYSTEM32);
    if (module == nullptr) {
        std::printf("modemdtm.dll not found beside the program\n");
        return 1;
    }
    using GetClassObject = HRESULT(WINAPI*)(REFCLSID, REFIID, void**);
    // Calling the DLL's own entry point takes the place of CoGetClassObject, which would look the
    // class up in the registry.
    auto get = reinterpret_cast<GetClassObject>(GetProcAddress(module, "DllGetClassObject"));
    com::ComPtr<IClassFactory> factory;
    if (get == nullptr || FAILED(get(CLSID_HART_DezaZOR, IID_IClassFactory, factory.OutVoid()))) return 1;

    auto create = [&](com::ComPtr<IUnknown>& dtm) { return factory->CreateInstance(nullptr, IID_IUnknown, dtm.OutVoid()); };
    const int rounds = 300;
    // The pointer is local to the lambda, so its release at the closing brace falls within the
    // timed span.
    Print("creation to release", rounds, Measure(rounds, [&] {
              com::ComPtr<IUnknown> dtm;
              create(dtm);
          }));

    // A plain pointer, not a ComPtr: main gives up its reference by hand at the end, after the
    // DTM's pointers are cleared.
    fdtframe::Frame* frame = fdtframe::Frame::Create();
    com::ComPtr<IUnknown> dtm;
    if (FAILED(create(dtm))) return 1;
    com::ComPtr<IPersistStreamInit> persist;
    com::ComPtr<IDtm> idtm;
    com::ComPtr<IDtmInformation> information;
    persist.QueryFrom(dtm.get());
    idtm.QueryFrom(dtm.get());
    information.QueryFrom(dtm.get());
    VARIANT_BOOL ok = VARIANT_FALSE;
    persist->InitNew();
    idtm->Environment(com::Bstr(L"bench"), static_cast<IFdtContainer*>(frame), &ok);
    com::Bstr doc;
    HRESULT hr = S_OK;
    Print("GetInformation (state 6)", 1000, Measure(1000, [&] { hr = information->GetInformation(doc.Out()); }));
    if (hr != S_OK) std::printf("GetInformation answered 0x%08lX\n", static_cast<unsigned long>(hr));
    const std::wstring type =
        L"<?xml version=\"1.0\"?><FDT xmlns:fdt=\"x-schema:FDTDataTypesSchema.xml\"><fdt:DtmDeviceType>"
        L"<fdt:VersionInformation name=\"qxVKT RUZ(oV)\"/></fdt:DtmDeviceType></FDT>";
    // Not the InitNew of IPersistStreamInit called earlier: this one takes the device type
    // document and has to come before the state 7 measurement.
    idtm->InitNew(com::Bstr(type), &ok);
    com::Bstr phase(L"<?xml version=\"1.0\"?><FDT xmlns=\"x-schema:FDTOperationPhaseSchema.xml\" "
                    L"operationPhase=\"engineering\"/>");
    Print("GetFunctions (state 7)", 1000, Measure(1000, [&] { hr = idtm->GetFunctions(phase, doc.Out()); }));
    if (hr != S_OK) std::printf("GetFunctions answered 0x%08lX\n", static_cast<unsigned long>(hr));
    // SysStringLen counts UTF-16 units without the terminator and returns 0 for a null string, so
    // this line also works when no document came back.
    std::printf("functions document: %u characters\n", SysStringLen(doc.get()));

    // The data set (state 8) and the export of its parameters.
    idtm->Config(com::Bstr(L"<?xml version=\"1.0\"?><FDT xmlns=\"x-schema:FDTUserInformationSchema.xml\">"
                           L"<FDTUserInformation userLevel=\"operator\"/></FDT>"),
                 &ok);
    com::ComPtr<IStream> stream;
    CreateStreamOnHGlobal(nullptr, TRUE, stream.Out());
    LARGE_INTEGER zero{};
    // Rewinding in each round makes Save write over the same bytes; without it the stream would
    // grow by one data set per round.
    Print("IPersistStreamInit::Save (state 8)", 1000, Measure(1000, [&] {
              stream->Seek(zero, STREAM_SEEK_SET, nullptr);
              hr = persist->Save(stream.get(), TRUE);
          }));
    if (hr != S_OK) std::printf("Save answered 0x%08lX\n", static_cast<unsigned long>(hr));
    ULARGE_INTEGER size{};
    // A seek of zero from the current position only reports that position. The last Save began at
    // 0, so this is the number of bytes it wrote.
    stream->Seek(zero, STREAM_SEEK_CUR, &size);
    std::printf("data set: %llu bytes\n", static_cast<unsigned long long>(size.QuadPart));
    // Load expects a newly created object, so each round makes one and the figure includes
    // creation and release. The next series measures those alone for subtraction: 900 us here and
    // 600 us there would leave about 300 us for the load.
    Print("IPersistStreamInit::Load (new DTM)", 300, Measure(300, [&] {
              com::ComPtr<IUnknown> other;
              create(other);
              com::ComPtr<IPersistStreamInit> p;
              p.QueryFrom(other.get());
              stream->Seek(zero, STREAM_SEEK_SET, nullptr);
              hr = p->Load(stream.get());
          }));
    if (hr != S_OK) std::printf("Load answered 0x%08lX\n", static_cast<unsigned long>(hr));
    Print("creation alone (for the load above)", 300, Measure(300, [&] {
              com::ComPtr<IUnknown> other;
              create(other);
          }));
    com::ComPtr<IqxFdtStorageState> storage;
    storage.QueryFrom(dtm.get());
    // Runs on the DTM that is already set up, so no creation cost is included, unlike the Load
    // series.
    Print("IqxFdtStorageState::LoadFromStream", 1000, Measure(1000, [&] {
              stream->Seek(zero, STREAM_SEEK_SET, nullptr);
              hr = storage->LoadFromStream(stream.get());
          }));
    if (hr != S_OK) std::printf("LoadFromStream answered 0x%08lX\n", static_cast<unsigned long>(hr));
    storage = nullptr;
    com::ComPtr<IDtmImportExport> exchange;
    exchange.QueryFrom(dtm.get());
    com::ComPtr<IStream> exported;
    CreateStreamOnHGlobal(nullptr, TRUE, exported.Out());
    // Emptying the stream first keeps the tail of a longer earlier export from remaining behind a
    // shorter one. SetSize does not move the seek pointer, so the rewind is needed as well. Both
    // are inside the timed span.
    Print("IDtmImportExport::Export", 1000, Measure(1000, [&] {
              ULARGE_INTEGER none{};
              exported->SetSize(none);
              exported->Seek(zero, STREAM_SEEK_SET, nullptr);
              hr = exchange->Export(exported.get(), &ok);
          }));
    if (hr != S_OK) std::printf("Export answered 0x%08lX\n", static_cast<unsigned long>(hr));
    // Reads what the last Export round left in the stream, so this series has to follow that one.
    Print("IDtmImportExport::Import", 300, Measure(300, [&] {
              exported->Seek(zero, STREAM_SEEK_SET, nullptr);
              hr = exchange->Import(exported.get(), &ok);
          }));
    if (hr != S_OK) std::printf("Import answered 0x%08lX\n", static_cast<unsigned long>(hr));
    // The DTM's interface pointers are cleared by hand because their destructors would run only
    // when main returns, after the frame's release and CoUninitialize.
    exchange = nullptr;
    information = nullptr;
    idtm = nullptr;
    persist = nullptr;
    dtm = nullptr;
    frame->Release();
    factory = nullptr;
    CoUninitialize();
    return 0;
}
