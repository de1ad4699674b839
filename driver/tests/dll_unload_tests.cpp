// A host that frees modemlink.dll while a modem is open and its message
// handler runs: the library stays mapped while its threads run, and the host
// goes on.
#include <gtest/gtest.h>
#include <windows.h>

#include <atomic>

#include "../../platform/win/handles.h"
#include "../../sim/gateway/gateway_sim.h"
#include "../../testsupport/modemlink_dll.h"

namespace {

struct Seen {
    viDUDU_Receive_fn receive = nullptr;
    HANDLE frame = nullptr;
    std::atomic<DWORD> thread{0};        // of the first call
    std::atomic<int> otherThreads{0};    // calls on any other thread
};

void MODEMLINK_CDECL OnEntry(uint8_t index, void* user) {
    auto* seen = static_cast<Seen*>(user);
    DWORD first = 0;
    const DWORD me = GetCurrentThreadId();
    if (!seen->thread.compare_exchange_strong(first, me) && first != me) seen->otherThreads++;
    uint8_t kind = 0, length = 0, data[HART_RX_DATA_MAX];
    while (seen->receive(index, &kind, &length, data) == HART_OK) SetEvent(seen->frame);
}

TEST(ModemlinkDllUnload, FreeingTheLibraryWithAnOpenModemKeepsItsThreadsSafe) {
    sim::GatewaySim gateway;
    gateway.WithLoop(1, 0, [](sim::SimLoop& l) {
        sim::FieldDeviceConfig d;
        d.pollAddress = 1;
        l.Add(d).burstMode = true;
    });
    ASSERT_TRUE(gateway.Start());
    modemlinkdll::Dll dll;
    ASSERT_TRUE(dll.ok());
    uint8_t index = 0;
    ASSERT_EQ(dll.viDUDU_DynamicInit("qxNet Kelo: 127.0.0.1 Module1 Channel1", &index, 1), HART_OK);
    // The handler calls back until the process ends: what it uses is never
    // freed.
    auto* frame = new win::Event(false, false);
    auto* seen = new Seen;
    seen->receive = dll.viDUDU_Receive;
    seen->frame = frame->get();
    ASSERT_EQ(dll.viDUDU_StartMessageHandler(index, &OnEntry, seen), HART_OK);
    ASSERT_TRUE(frame->wait(5000)) << "burst frames arrive";

    dll.Free();
    EXPECT_NE(GetModuleHandleA("modemlink.dll"), nullptr) << "its running threads keep it loaded";
    // The transport and handler threads go on inside it: burst frames keep
    // being polled and handed to the callback, on the handler's one thread.
    for (int i = 0; i < 3; ++i) ASSERT_TRUE(frame->wait(5000)) << "frame " << i << " after the library was freed";
    EXPECT_EQ(seen->otherThreads, 0) << "every call on the thread of the first";
}

}  // namespace
