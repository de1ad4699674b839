// modemlink.dll itself in WinUSB mode (the device service's stand-in runs)
// against the replacement winusb.dll and the simulated modem: open by
// device number, firmware load, command 0, close; the attached list.
#include <gtest/gtest.h>
#include <windows.h>

#include <memory>
#include <string>

#include "../../sim/usb/usb_pipe_server.h"
#include "../../testsupport/modemlink_dll.h"
#include "../../testsupport/usb_fixtures.h"
#include "../api/modemlink.h"
#include "../device/protocol/hart_frame.h"
#include "../device/configuration.h"

namespace {

using modemlinkdll::Dll;

constexpr uint8_t kDeviceNumber = 201;
constexpr uint16_t kId = 0x4712;

}  // namespace

TEST(ModemlinkDllWinUsb, OpenFirmwareCommandZeroCloseAndTheAttachedList) {
    // Entries left by an earlier run would be listed too, and index 0x41 has to be the simulated
    // modem.
    regtest::DeleteKeyTree(kEnumKey, true);
    usbtest::ScopedDeviceService service;
    ASSERT_TRUE(service.running());
    usbtest::ScopedFirmwareFolder firmware(usbtest::FirstChipImage(), usbtest::SecondChipImage());
    sim::UsbModemConfig cfg;
    cfg.id = kId;
    cfg.firmware = usbtest::FirstChipImage();
    sim::SimUsbModem modem(cfg);
    modem.WithLoop([](sim::SimLoop& loop) { loop.Add({}); });
    sim::UsbPipeServer server(modem, usbtest::UniquePipePath("dll"));
    ASSERT_TRUE(server.Start());
    // The value takes its name from the server's path, so the server must exist first. As a later
    // local it is also destroyed before the server, so the key does not outlive the path it names.
    regtest::ScopedRegValue enumEntry(kEnumKey, server.path(), kId, true);
    regtest::ScopedRegValue config(std::string(kConfigRoot) + "\\" + std::to_string(kDeviceNumber), "USB-Id",
                                   kId, true);

    // Declared last, so it is destroyed first, while the service, the registry values and the
    // simulated modem are still there.
    Dll dll;
    ASSERT_TRUE(dll.ok());
    auto attached = dll.Get<viDUDU_AttachedDevices_fn>("viDUDU_AttachedDevices");
    HartDeviceEntry e{};
    ASSERT_EQ(attached(0x41, &e), HART_OK);
    EXPECT_EQ(e.kind, HART_DEV_USB);
    EXPECT_EQ(e.id, kId);
    EXPECT_EQ(e.present, 1);
    EXPECT_EQ(e.inUse, 0);
    // The buffer still holds the modem's entry from the first call, so only the return value
    // counts here.
    EXPECT_EQ(attached(0x80, &e), HART_NOT_FOUND);

    auto init = dll.Get<viDUDU_DeviceInit_fn>("viDUDU_DeviceInit");
    auto send = dll.Get<viDUDU_Send_fn>("viDUDU_Send");
    auto receive = dll.Get<viDUDU_Receive_fn>("viDUDU_Receive");
    auto close = dll.Get<viDUDU_CloseDevice_fn>("viDUDU_CloseDevice");
    ASSERT_EQ(init(kDeviceNumber, 1), HART_OK);
    EXPECT_TRUE(modem.firmwareRunning());
    // The CPU was held in reset once and released once: true is the hold, false the release after
    // the download.
    EXPECT_EQ(modem.cpuEvents(), (std::vector<bool>{true, false}));
    EXPECT_EQ(modem.masterMode(), 1);

    // Short HART address: the top bit marks the primary master, the low bits are polling address
    // 0.
    const uint8_t address = 0x80;
    const auto frame = hart::BuildFrame(hart::kShortRequest, std::span<const uint8_t>(&address, 1), 0, {});
    ASSERT_EQ(send(kDeviceNumber, 5, static_cast<uint8_t>(frame.size()), frame.data()), HART_OK);
    uint8_t kind = 0, length = 0, data[HART_RX_DATA_MAX] = {};
    // The reply arrives some time after the send returns, so the receive is repeated until it
    // yields an entry. The successful call is the one that filled kind, length and data.
    ASSERT_TRUE(usbtest::WaitFor([&] { return receive(kDeviceNumber, &kind, &length, data) == HART_OK; }));
    EXPECT_EQ(kind, HART_RX_REPLY);
    const auto answer = hart::ParseFrame(std::span<const uint8_t>(data, length));
    ASSERT_TRUE(answer);
    EXPECT_EQ(answer->command, 0);

    // The same list index as before the open, so the change of inUse from 0 to 1 comes from the
    // open alone.
    ASSERT_EQ(attached(0x41, &e), HART_OK);
    EXPECT_EQ(e.inUse, 1) << "held by the open modem";
    EXPECT_EQ(close(kDeviceNumber), HART_OK);
    EXPECT_EQ(modem.requestCount(usb::VR_STOP), 1);
}
