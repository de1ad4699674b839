// The shared change count beside the PnP event: every arrival and removal
// raises it, and the event is left reset (set and reset, not pulsed).
#include <gtest/gtest.h>

#include <windows.h>

#include "../../platform/win/handles.h"
#include "../device_records.h"

using namespace devsvc;

namespace {

// A WinUSB that reaches no modem: every id reads as 0.
class NoWinUsb : public IWinUsb {
public:
    bool Initialize(HANDLE, void**) override { return false; }
    void Free(void*) override {}
    bool GetDescriptor(void*, uint8_t, uint8_t, uint16_t, uint8_t*, ULONG, ULONG*) override { return false; }
    bool ControlTransfer(void*, const UsbSetupPacket&, uint8_t*, ULONG, ULONG*) override { return false; }
};

}  // namespace

TEST(PnpCountRecords, EachArrivalAndRemovalRaisesTheCountAndLeavesTheEventReset) {
    CDeviceRecords::DeleteEnumKey();
    NoWinUsb usb;
    CDeviceRecords records(usb);
    win::Event pnp(true, false);
    volatile LONG count = 0;
    records.SetPnpEvent(pnp.get());
    records.SetPnpCount(&count);

    records.DeviceRemoval("\\\\?\\usb#never_seen");
    EXPECT_EQ(count, 1);
    records.DeviceArrival("\\\\?\\usb#not_there");
    records.DeviceRemoval("\\\\?\\usb#not_there");
    EXPECT_EQ(count, 3);
    EXPECT_FALSE(pnp.wait(0)) << "the event stays set";

    // Without a count only the event is signalled.
    records.SetPnpCount(nullptr);
    records.DeviceRemoval("\\\\?\\usb#never_seen");
    EXPECT_EQ(count, 3);
    records.SetPnpEvent(nullptr);
    CDeviceRecords::DeleteEnumKey();
}
