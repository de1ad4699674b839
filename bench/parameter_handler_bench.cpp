// SetParameterValue of the parameter handler: direct calls in the object's
// apartment and calls from an MTA thread through the proxy. Prints the time
// per call. Registers the handler's type library for the run and removes it.
#include <windows.h>

#include <cstdio>
#include <thread>

#include "../toolkit/tests/parameter_handler_owner.h"
#include "MessagePump.h"
#include "ParameterHandlerTypeLib.h"
#include "../testsupport/deadline.h"

namespace {

double Now() {
    LARGE_INTEGER f, t;
    QueryPerformanceFrequency(&f);
    QueryPerformanceCounter(&t);
    return static_cast<double>(t.QuadPart) / static_cast<double>(f.QuadPart);
}

std::wstring ProgramPath() {
    wchar_t path[MAX_PATH];
    DWORD n = GetModuleFileNameW(nullptr, path, MAX_PATH);
    return std::wstring(path, n);
}

// Alternates between two values so that every call is a real change.
double Run(IqxFdtParameterHandler4* handler, int calls) {
    com::Variant id(static_cast<unsigned long>(1002));
    com::Variant a(6L), b(7L);
    double start = Now();
    for (int i = 0; i < calls; ++i) {
        if (FAILED(handler->SetParameterValue(id, (i & 1) ? a : b))) {
            std::printf("SetParameterValue failed at call %d\n", i);
            return -1;
        }
    }
    return (Now() - start) / calls * 1e6;
}

HRESULT MakeHandler(IqxFdtParameterHandler4** out) {
    HRESULT hr = com::Object<CRecordingOwner>::Create(nullptr, __uuidof(IqxFdtParameterHandler4),
                                                     reinterpret_cast<void**>(out));
    if (SUCCEEDED(hr)) {
        auto* owner = static_cast<CRecordingOwner*>(*out);
        owner->hasAuditTrail = false;  // keep the recording vectors from growing
        owner->hasContainer = false;
        DefineTestParameters(*owner);
    }
    return hr;
}

}  // namespace

int main() {
    const int directCalls = 200000;
    const int proxyCalls = 20000;

    CoInitializeEx(nullptr, COINIT_APARTMENTTHREADED);
    {
        com::ComPtr<IqxFdtParameterHandler4> handler;
        if (FAILED(MakeHandler(handler.Out()))) return 1;
        Run(handler.get(), 1000);
        std::printf("same apartment:   %d calls, %.3f us per SetParameterValue\n", directCalls,
                    Run(handler.get(), directCalls));
    }

    if (FAILED(paramhandler::RegisterTypeLibrary(ProgramPath()))) {
        std::printf("type library registration failed\n");
        return 1;
    }
    IStream* stream = nullptr;
    HANDLE ready = CreateEventW(nullptr, TRUE, FALSE, nullptr);
    HANDLE done = CreateEventW(nullptr, TRUE, FALSE, nullptr);
    double perCall = -1;
    std::thread client([&] {
        CoInitializeEx(nullptr, COINIT_MULTITHREADED);
        WaitForSingleObject(ready, INFINITE);  // set at once by the serving thread
        {
            com::ComPtr<IqxFdtParameterHandler4> proxy;
            if (stream != nullptr &&
                SUCCEEDED(CoGetInterfaceAndReleaseStream(stream, __uuidof(IqxFdtParameterHandler4),
                                                         reinterpret_cast<void**>(proxy.Out())))) {
                Run(proxy.get(), 200);
                perCall = Run(proxy.get(), proxyCalls);
            }
        }
        CoUninitialize();
        SetEvent(done);
    });
    {
        com::ComPtr<IqxFdtParameterHandler4> handler;
        if (SUCCEEDED(MakeHandler(handler.Out())))
            CoMarshalInterThreadInterfaceInStream(__uuidof(IqxFdtParameterHandler4), handler.get(), &stream);
        SetEvent(ready);
        // The client's calls need this apartment pumping: it cannot be joined without.
        if (!WaitPumpingMessagesTimeout(done, 600000)) testdeadline::GiveUp("the client's calls", 600000);
    }
    client.join();
    std::printf("across apartments (MTA -> STA proxy): %d calls, %.3f us per SetParameterValue\n", proxyCalls,
                perCall);
    CloseHandle(ready);
    CloseHandle(done);
    paramhandler::UnregisterTypeLibrary(ProgramPath());
    CoUninitialize();
    return perCall < 0 ? 1 : 0;
}
