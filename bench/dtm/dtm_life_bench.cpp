// Life-cycle timings of the registered modemdtm.dll with the test frame and
// the stand-in channel: SetCommunication until online, the release from the
// request to released, and the process's CPU time while a DTM idles online.
//
// Run in a prefix where modemdtm.dll is registered (regsvr32 modemdtm.dll).
#include <windows.h>
#include <objbase.h>

#include <algorithm>
#include <cstdio>
#include <vector>

#include "FdtFrame.h"
#include "MessagePump.h"
#include "TestChannel.h"
#include "com/Bstr.h"
#include "com/ComPtr.h"
#include "qxFdtInterfaces.h"
#include "win/handles.h"

namespace {

double Now() {
    // The lambda runs on the first call only; later calls reuse the stored frequency.
    static LARGE_INTEGER f = [] {
        LARGE_INTEGER x;
        QueryPerformanceFrequency(&x);
        return x;
    }();
    LARGE_INTEGER c;
    QueryPerformanceCounter(&c);
    return static_cast<double>(c.QuadPart) * 1000.0 / static_cast<double>(f.QuadPart);
}

// Adds kernel and user time of all threads in the process, so on several cores it can grow faster
// than the clock. FILETIME counts units of 100 ns in two 32-bit halves; 250,000 units divided by
// 10,000 are 25 ms.
double ProcessCpuMs() {
    FILETIME created, exited, kernel, user;
    GetProcessTimes(GetCurrentProcess(), &created, &exited, &kernel, &user);
    auto ms = [](FILETIME t) {
        return static_cast<double>((static_cast<ULONGLONG>(t.dwHighDateTime) << 32) | t.dwLowDateTime) / 10000.0;
    };
    return ms(kernel) + ms(user);
}

// Yields 0 if the call writes nothing. Cycle relies on three values: 8 before SetCommunication, 12
// when online and 3 when released.
LONG State(IqxFdtBaseDTM* base) {
    LONG s = 0;
    base->GetDtmState(&s);
    return s;
}

struct Figures {
    std::vector<double> online, release, again;
};

// Sorts the caller's vector in place, so the order of the cycles is lost. The vector must not be
// empty, since the mean, the median and back() all need an element. For an even count the median
// is the upper of the two middle values: with 20 samples, index 10, the eleventh smallest.
void Summary(const char* what, std::vector<double>& v) {
    std::sort(v.begin(), v.end());
    double sum = 0;
    for (double x : v) sum += x;
    std::printf("%-44s n=%zu mean %.1f ms, median %.1f ms, max %.1f ms\n", what, v.size(), sum / v.size(),
                v[v.size() / 2], v.back());
}

// Takes one DTM from creation to release and adds one online and one release sample to f. With
// idle set it also measures the CPU time at rest and adds ten "again" samples. False means that
// creation failed or an expected state was not reached.
bool Cycle(Figures& f, bool idle) {
    com::ComPtr<IUnknown> dtm;
    CLSID clsid{};
    if (FAILED(CLSIDFromProgID(L"qxFDT.viDuduDiviDEDu2", &clsid)) ||
        FAILED(CoCreateInstance(clsid, nullptr, CLSCTX_INPROC_SERVER, IID_IUnknown, dtm.OutVoid())))
        return false;
    com::ComPtr<IDtm> idtm;
    com::ComPtr<IqxFdtBaseDTM> base;
    com::ComPtr<IPersistStreamInit> persist;
    idtm.QueryFrom(dtm.get());
    base.QueryFrom(dtm.get());
    persist.QueryFrom(dtm.get());
    fdtframe::Frame* frame = fdtframe::Frame::Create();
    frame->script().otherChildNodes = L"<FDT><DtmChildList><DtmSystemTagList/></DtmChildList></FDT>";
    VARIANT_BOOL ok = VARIANT_FALSE;
    persist->InitNew();
    idtm->Environment(com::Bstr(L"bench"), static_cast<IFdtContainer*>(frame), &ok);
    idtm->InitNew(com::Bstr(L"<?xml version=\"1.0\"?><FDT xmlns:fdt=\"x-schema:FDTDataTypesSchema.xml\">"
                            L"<fdt:DtmDeviceType readAccess=\"1\" writeAccess=\"0\"><fdt:VersionInformation "
                            L"name=\"qxVKT RUZ(oV)\" vendor=\"Morvane Technologies\"/></fdt:DtmDeviceType></FDT>"),
                  &ok);
    idtm->Config(com::Bstr(L"<?xml version=\"1.0\"?><FDT><FDTUserInformation userLevel=\"operator\"/></FDT>"), &ok);
    // The ok flags of the calls above are not looked at; this state check decides whether the
    // set-up worked and SetCommunication may follow.
    if (State(base.get()) != 8) return false;
    double t0 = Now();
    idtm->SetCommunication(nullptr, &ok);
    // This thread is a single-threaded apartment, so COM calls from other threads reach it only
    // while it pumps messages. A plain sleep here would hold them up. The wait gives up after 10
    // seconds.
    if (!fdtframe::PumpUntil([&] { return State(base.get()) == 12; }, 10000)) return false;
    f.online.push_back(Now() - t0);
    if (idle) {
        // Nothing sets this event, so both waits run their full time and act as sleeps that still
        // pump messages.
        win::Event never(true, false);
        WaitPumpingMessagesTimeout(never.get(), 200);
        // Both clocks start after the 200 ms settling time, which keeps the work of going online
        // out of the idle figure. A reading of 50 ms in 5000 ms would be one per cent of one core.
        const double c0 = ProcessCpuMs(), w0 = Now();
        WaitPumpingMessagesTimeout(never.get(), 5000);
        std::printf("process CPU while one DTM idles online (100 ms state timer, DTM thread waiting on its queue): "
                    "%.1f ms in %.0f ms\n",
                    ProcessCpuMs() - c0, Now() - w0);
    }
    if (idle) {
        // Offline and online again on the same DTM: the proxies exist by now.
        for (int i = 0; i < 10; ++i) {
            idtm->PrepareToReleaseCommunication(&ok);
            idtm->ReleaseCommunication(&ok);
            // Restarted after the release calls, so the sample covers only the way back to state
            // 12.
            t0 = Now();
            idtm->SetCommunication(nullptr, &ok);
            if (!fdtframe::PumpUntil([&] { return State(base.get()) == 12; }, 10000)) return false;
            f.again.push_back(Now() - t0);
        }
    }
    // The DTM is online here with or without the idle part, as each pass of the loop above ends in
    // state 12; the release samples therefore start from the same state.
    t0 = Now();
    idtm->PrepareToReleaseCommunication(&ok);
    idtm->ReleaseCommunication(&ok);
    idtm->PrepareToRelease(&ok);
    f.release.push_back(Now() - t0);
    // Has to be read before base is dropped below. If the state is not 3, the cycle fails and main
    // prints no summary.
    const bool released = State(base.get()) == 3;
    base = nullptr;
    idtm = nullptr;
    persist = nullptr;
    dtm = nullptr;
    frame->Release();
    return released;
}

}  // namespace

int main() {
    CoInitializeEx(nullptr, COINIT_APARTMENTTHREADED);
    int rc = 0;
    {
        // Lives in the inner block so that it is destroyed before CoUninitialize ends COM on this
        // thread.
        fdtframe::ChannelClass channels;
        Figures f;
        // Runs 21 lives and stops at the first failure. Only the last one (i == 20) does the idle
        // part, so its five-second wait is paid once.
        for (int i = 0; i < 21 && rc == 0; ++i)
            if (!Cycle(f, i == 20)) rc = 1;
        if (rc == 0) {
            // Leaves 20 samples each for online and release. The "again" list stays whole, because
            // its ten samples come from the last life, long after loading.
            f.online.erase(f.online.begin());  // the first includes loading
            f.release.erase(f.release.begin());
            Summary("SetCommunication until online (state 12)", f.online);
            Summary("PrepareToReleaseCommunication to released", f.release);
            Summary("online again on the same DTM", f.again);
        } else {
            std::printf("a life failed (is modemdtm.dll registered?)\n");
        }
    }
    CoUninitialize();
    return rc;
}
