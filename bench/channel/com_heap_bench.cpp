// What Wine's COM keeps of cross-apartment traffic, with COM alone and no
// code of this package: heap bytes left per round of (1) a callback exported
// from this apartment, taken and released in another, (2) the same with five
// calls carrying a BSTR, (3) the same with five calls carrying two VARIANTs
// by value (IqxFdtDtmEvents::OnDtmEvent to a minimal sink). Counted per heap:
// the process heap, Wine's own C runtime (ucrtbase) and this program's
// (msvcrt). The interfaces are marshalled by their registered type library
// (run-channel-bench.sh registers modemdtm.dll). Set OANOCACHE=1 to rule out
// OLE Automation's string cache.
#include <windows.h>
#include <objbase.h>

#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <functional>
#include <thread>

#include "../../testsupport/process_census.h"
#include "CommClient.h"
#include "MessagePump.h"
#include "com/Bstr.h"
#include "qxFdtInterfaces.h"
#include "win/handles.h"

namespace {

// IqxFdtDtmEvents answering OnDtmEvent and nothing else (the IDispatch slots
// answer E_NOTIMPL); freed with its last reference.
struct DtmEventSink {
    const void* const* vtbl = Table();
    std::atomic<LONG> refs{1};

    static HRESULT STDMETHODCALLTYPE QueryInterface(DtmEventSink* self, REFIID iid, void** out) {
        if (iid != IID_IUnknown && iid != __uuidof(IqxFdtDtmEvents)) {
            *out = nullptr;
            return E_NOINTERFACE;
        }
        AddRef(self);
        *out = self;
        return S_OK;
    }
    static ULONG STDMETHODCALLTYPE AddRef(DtmEventSink* self) { return static_cast<ULONG>(++self->refs); }
    static ULONG STDMETHODCALLTYPE Release(DtmEventSink* self) {
        const LONG left = --self->refs;
        if (left == 0) delete self;
        return static_cast<ULONG>(left);
    }
    static HRESULT STDMETHODCALLTYPE NotImplemented(DtmEventSink*) { return E_NOTIMPL; }
    static HRESULT STDMETHODCALLTYPE OnDtmEvent(DtmEventSink*, VARIANT, VARIANT) { return S_OK; }
    static const void* const* Table() {
        static const void* const table[] = {
            reinterpret_cast<const void*>(&QueryInterface), reinterpret_cast<const void*>(&AddRef),
            reinterpret_cast<const void*>(&Release),        reinterpret_cast<const void*>(&NotImplemented),
            reinterpret_cast<const void*>(&NotImplemented), reinterpret_cast<const void*>(&NotImplemented),
            reinterpret_cast<const void*>(&NotImplemented), reinterpret_cast<const void*>(&OnDtmEvent)};
        return table;
    }
};

// object's interface iid marshalled here, taken on a thread in the
// multi-threaded apartment, used there by use and released; this apartment
// pumps meanwhile.
bool Round(IUnknown* object, REFIID iid, const std::function<void(IUnknown*)>& use) {
    IStream* stream = nullptr;
    if (FAILED(CoMarshalInterThreadInterfaceInStream(iid, object, &stream))) return false;
    std::atomic<bool> done{false};
    std::thread other([&] {
        CoInitializeEx(nullptr, COINIT_MULTITHREADED);
        IUnknown* proxy = nullptr;
        if (SUCCEEDED(CoGetInterfaceAndReleaseStream(stream, iid, reinterpret_cast<void**>(&proxy)))) {
            use(proxy);
            proxy->Release();
        }
        CoUninitialize();
        done = true;
    });
    win::Event never(true, false);
    while (!done) WaitPumpingMessagesTimeout(never.get(), 10);
    other.join();
    return true;
}

struct Heaps {
    uint64_t all, process, wine, ours;
    static Heaps Take() {
        return {census::HeapBusyBytes(), census::HeapBusyBytes(GetProcessHeap()),
                census::HeapBusyBytes(census::RuntimeHeap(L"ucrtbase.dll")),
                census::HeapBusyBytes(census::RuntimeHeap(L"msvcrt.dll"))};
    }
};

void Row(const char* name, int rounds, const std::function<bool()>& round) {
    for (int i = 0; i < 3; ++i) round();
    const Heaps before = Heaps::Take();
    for (int i = 0; i < rounds; ++i)
        if (!round()) {
            std::printf("%-46s failed (are the type libraries registered?)\n", name);
            return;
        }
    const Heaps after = Heaps::Take();
    const auto each = [&](uint64_t a, uint64_t b) {
        return (static_cast<double>(b) - static_cast<double>(a)) / rounds;
    };
    std::printf("%-46s %9.1f %9.1f %9.1f %9.1f\n", name, each(before.all, after.all),
                each(before.process, after.process), each(before.wine, after.wine), each(before.ours, after.ours));
}

}  // namespace

int main(int argc, char** argv) {
    const int rounds = argc > 1 ? std::atoi(argv[1]) : 200;
    if (FAILED(CoInitializeEx(nullptr, COINIT_APARTMENTTHREADED))) return 2;
    {
        char noCache[8] = {};
        std::printf("heap bytes left a round, %d rounds%s\n", rounds,
                    GetEnvironmentVariableA("OANOCACHE", noCache, sizeof noCache) ? " (OANOCACHE set)" : "");
        std::printf("%-46s %9s %9s %9s %9s\n", "round", "all", "process", "ucrtbase", "msvcrt");
        const com::Bstr reference(L"{00000000-0000-0000-0000-000000000001}");
        const auto callback = [&](int calls) {
            fdtframe::CommClient* client = fdtframe::CommClient::Create(false);
            const bool ok = Round(static_cast<IFdtCommunicationEvents*>(client), __uuidof(IFdtCommunicationEvents),
                                  [&](IUnknown* proxy) {
                                      for (int i = 0; i < calls; ++i)
                                          static_cast<IFdtCommunicationEvents*>(proxy)->OnAbort(reference);
                                  });
            client->Release();
            return ok;
        };
        Row("callback exported, taken, released", rounds, [&] { return callback(0); });
        Row("the same with 5 calls (a BSTR each)", rounds, [&] { return callback(5); });
        Row("sink exported, 5 calls (two VARIANTs each)", rounds, [&] {
            auto* sink = new DtmEventSink;
            const bool ok = Round(reinterpret_cast<IUnknown*>(sink), __uuidof(IqxFdtDtmEvents), [](IUnknown* proxy) {
                VARIANT id, value;
                id.vt = value.vt = VT_I4;
                id.lVal = 64;
                value.lVal = 5;
                for (int i = 0; i < 5; ++i) static_cast<IqxFdtDtmEvents*>(proxy)->OnDtmEvent(id, value);
            });
            DtmEventSink::Release(sink);
            return ok;
        });
    }
    CoUninitialize();
    return 0;
}
