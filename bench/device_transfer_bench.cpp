// Upload and download of all parameters through the parameter handler: on an
// owner with own parameters only, and on a test owner with 100 device
// parameters whose simulated device answers at once (device time 0). Prints
// microseconds per transfer.
#include <windows.h>

#include <cstdio>

#include "../toolkit/tests/device_owner.h"

namespace {

double Now() {
    LARGE_INTEGER f, t;
    QueryPerformanceFrequency(&f);
    QueryPerformanceCounter(&t);
    return static_cast<double>(t.QuadPart) / static_cast<double>(f.QuadPart);
}

// Microseconds per call of one transfer; negative when a transfer failed.
template <class F>
double PerRun(int runs, F&& transfer) {
    const double start = Now();
    for (int i = 0; i < runs; ++i) {
        VARIANT_BOOL ok = VARIANT_FALSE;
        if (FAILED(transfer(&ok)) || ok != VARIANT_TRUE) return -1;
    }
    return (Now() - start) / runs * 1e6;
}

bool Measure(const char* what, ULONG deviceParameters, ULONG ownParameters, int runs) {
    com::ComPtr<IqxFdtParameterHandler4> handler;
    if (FAILED(com::Object<devicetest::CDeviceOwner>::Create(nullptr, __uuidof(IqxFdtParameterHandler4),
                                                            reinterpret_cast<void**>(handler.Out()))))
        return false;
    auto* owner = static_cast<devicetest::CDeviceOwner*>(handler.get());
    devicetest::CDeviceOwner::current = owner;
    owner->record = false;
    devicetest::DefineDeviceParameters(*owner, 2001, deviceParameters);
    // Own parameters beside them (class 0: the walk passes them by).
    paramhandler::ParameterDefinition d;
    d.target = &owner->Parameters();
    d.flags = 0x71;
    d.valueType = VT_UI1;
    d.name = "Own";
    for (ULONG id = 5001; id < 5001 + ownParameters; ++id) {
        d.id = id;
        owner->DefineNumericParameter(d, paramhandler::NumericLimits{0, 200, 1, 1});
    }
    const double upload = PerRun(runs, [&](VARIANT_BOOL* ok) { return owner->UploadAllParameters(ok); });
    const double download = PerRun(runs, [&](VARIANT_BOOL* ok) { return handler->DownloadParameters(nullptr, ok); });
    std::printf("%-44s upload %9.1f us  download %9.1f us\n", what, upload, download);
    return upload >= 0 && download >= 0;
}

}  // namespace

int main() {
    CoInitializeEx(nullptr, COINIT_APARTMENTTHREADED);
    bool ok = Measure("own parameters only (100)", 0, 100, 200);
    ok = Measure("100 device parameters, device time 0", 100, 0, 200) && ok;
    CoUninitialize();
    std::printf("device_transfer_bench: %s\n", ok ? "ok" : "FAILED");
    return ok ? 0 : 1;
}
