// A host that frees modemlink.dll while a modem is open and its message
// handler runs: the library stays mapped while its threads run, and the host
// goes on.
#include <gtest/gtest.h>
#include <windows.h>

#include "../../platform/win/handles.h"
#include "../../sim/gateway/gateway_sim.h"
#include "../../testsupport/modemlink_dll.h"

namespace {

struct Seen {
    viDUDU_Receive_fn receive = nullptr;
    HANDLE frame = nullptr;
};

void MODEMLINK_CDECL OnEntry(uint8_t index, void* user) {
    auto* seen = static_cast<Seen*>(user);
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
    win::Event frame(false, false);
    Seen seen{dll.viDUDU_Receive, frame.get()};
    ASSERT_EQ(dll.viDUDU_StartMessageHandler(index, &OnEntry, &seen), HART_OK);
    ASSERT_TRUE(frame.wait(5000)) << "burst frames arrive";

    dll.Free();
    EXPECT_NE(GetModuleHandleA("modemlink.dll"), nullptr) << "its running threads keep it loaded";
    // The transport and handler threads go on inside it: burst frames keep
    // being polled and handed to the callback.
    for (int i = 0; i < 3; ++i) ASSERT_TRUE(frame.wait(5000)) << "frame " << i << " after the library was freed";
}

}  // namespace
