// Direct mode's hold on the configured USB modems, against the model of the
// modems' kernel drivers: only the attached ones are held, so that another
// program asking for an absent modem learns that it is absent.
#include <gtest/gtest.h>

#include <deque>

#include "../../../sim/usb/kernel_driver_sim.h"
#include "protocol/usb_modem.h"
#include "system.h"
#include "../../../testsupport/usb_fixtures.h"

using namespace setup;

namespace {

// True when another program could take the modem's exclusive-use event now.
bool EventFree(uint32_t id) {
    win::UniqueHandle event(CreateEventA(nullptr, FALSE, TRUE, usb::ModemIdEventName(id).c_str()));
    if (!event || WaitForSingleObject(event.get(), 0) != WAIT_OBJECT_0) return false;
    SetEvent(event.get());
    return true;
}

}  // namespace

TEST(ModemHolds, OnlyTheAttachedConfiguredModemsAreHeld) {
    sim::KernelDriverSim driver;
    std::deque<sim::SimUsbModem> modems;
    for (const auto& [name, id] : {std::pair<int, uint16_t>{3, 0x1234}, {5, 0x0777}}) {
        sim::UsbModemConfig cfg;
        cfg.id = id;
        cfg.productId = 0x0030;
        driver.Attach(name, modems.emplace_back(cfg));
    }
    {
        usbtest::HeldModem other(0x0777);  // attached, but another program has it
        ModemHolds holds(driver);
        holds.HoldAttachedModems({{0, 0x1234}, {1, 0x5678}, {4, 0x0777}});
        EXPECT_TRUE(holds.HoldsEvent(0));
        EXPECT_FALSE(holds.HoldsEvent(1)) << "a modem that is not attached is not held";
        EXPECT_FALSE(holds.HoldsEvent(4)) << "another program holds it";
        EXPECT_FALSE(EventFree(0x1234));
        EXPECT_TRUE(EventFree(0x5678));
        EXPECT_TRUE(driver.isOpen(3)) << "the kernel devices are held open";
    }
    EXPECT_TRUE(EventFree(0x1234)) << "released when the dialog ends";
    EXPECT_FALSE(driver.isOpen(3)) << "closed through the driver seam";
}
