// CWinUsbDevice through the replacement winusb.dll (WINEDLLOVERRIDES=winusb=n)
// against the simulated modem on its device path, with the enumeration key
// as the device service keeps it.
#include <gtest/gtest.h>

#include <memory>
#include <vector>

#include "../../sim/usb/usb_pipe_server.h"
#include "../../testsupport/hart_io.h"
#include "../../testsupport/system_library.h"
#include "../../testsupport/usb_fixtures.h"
#include "../device/CWinUsbDevice.h"
#include "../device/device_table.h"
#include "../device/protocol/hart_frame.h"
#include "../device/transports.h"
#include "../device/configuration.h"

namespace {

using hartio::Command0;
using hartio::Rx;
using usbtest::Record;

// One simulated modem on its device path, recorded in the enumeration key.
struct SimulatedModem {
    // The order of the members matters: the server is built on the modem and the registry entry on
    // the server's path. They go in reverse, so the entry disappears before the path it names.
    sim::SimUsbModem modem;
    sim::UsbPipeServer server;
    regtest::ScopedRegValue enumEntry;

    SimulatedModem(uint16_t id, uint16_t productId, std::vector<uint8_t> firmware)
        : modem(Config(id, productId, std::move(firmware))),
          server(modem, usbtest::UniquePipePath("winusb")),
          enumEntry(kEnumKey, server.path(), id, true) {
        modem.WithLoop([](sim::SimLoop& loop) { loop.Add({}); });
        // Started last, once the modem is complete, since a client may connect from here on.
        server.Start();
    }
    static sim::UsbModemConfig Config(uint16_t id, uint16_t productId, std::vector<uint8_t> firmware) {
        sim::UsbModemConfig c;
        c.id = id;
        c.productId = productId;
        c.firmware = std::move(firmware);
        return c;
    }
};

class WinUsbTest : public ::testing::Test {
protected:
    std::vector<uint8_t> first = usbtest::FirstChipImage();
    std::vector<uint8_t> second = usbtest::SecondChipImage();
    // Held by pointer so that a test can change the images and set the folder up again in
    // mid-test.
    std::unique_ptr<usbtest::ScopedFirmwareFolder> firmware;
    std::vector<uint8_t> opened;

    void SetUp() override {
        // Ids left in the key by an earlier run would lead an open to a path nobody serves.
        regtest::DeleteKeyTree(kEnumKey, true);
        UseImages();
    }
    void TearDown() override {
        for (uint8_t i : opened) hartio::CloseIfOpen(i);
    }
    void UseImages() {
        // The old folder must be gone before the new one is set up. With the assignment alone the
        // new one would be built first, and the old one's clean-up would run after it.
        firmware.reset();
        firmware = std::make_unique<usbtest::ScopedFirmwareFolder>(first, second);
    }
    HartDrvStatus Open(uint32_t id, uint8_t* index) {
        const HartDrvStatus r = DeviceTable::Instance().OpenAtFreeIndex(
            index, 1, [&](uint8_t i) { return MakeUsbModem(i, id, true); });
        if (r == HART_OK) opened.push_back(*index);
        return r;
    }
};

}  // namespace

TEST_F(WinUsbTest, OpenLoadsTheFirmwareInMergedChunksAndCommandZeroRoundTrips) {
    first = {};
    // 95 data bytes in all: the first four records fill one block of 64, the next two run on from
    // 0x0040 and make 26, and the last starts after a gap with 5.
    for (const auto& r : {Record(16, 0x0000, 0, 0x00), Record(16, 0x0010, 0, 0x10), Record(16, 0x0020, 0, 0x20),
                          Record(16, 0x0030, 0, 0x30), Record(16, 0x0040, 0, 0x40), Record(10, 0x0050, 0, 0x50),
                          Record(5, 0x0100, 0, 0x60), Record(0, 0, 1, 0)})
        first.insert(first.end(), r.begin(), r.end());
    UseImages();
    SimulatedModem sim(0x1234, 0x0030, first);

    uint8_t index = 0;
    ASSERT_EQ(Open(0x1234, &index), HART_OK);
    const auto writes = sim.modem.ramWrites();
    // The hold, three data blocks and the release.
    ASSERT_EQ(writes.size(), 5u);
    EXPECT_EQ(writes[0].address, 0x7F92);
    EXPECT_EQ(writes[0].bytes, std::vector<uint8_t>{1});
    EXPECT_EQ(writes[1].address, 0x0000);
    EXPECT_EQ(writes[1].bytes.size(), 64u);
    EXPECT_EQ(writes[2].address, 0x0040);
    EXPECT_EQ(writes[2].bytes.size(), 26u);
    // The second block starts at 0x0040, so its byte 16 belongs to address 0x0050, the start of
    // the record filled from 0x50.
    EXPECT_EQ(writes[2].bytes[16], 0x50);
    EXPECT_EQ(writes[3].address, 0x0100);
    EXPECT_EQ(writes[3].bytes, (std::vector<uint8_t>{0x60, 0x61, 0x62, 0x63, 0x64}));
    EXPECT_EQ(writes[4].address, 0x7F92);
    EXPECT_EQ(writes[4].bytes, std::vector<uint8_t>{0});
    EXPECT_EQ(sim.modem.cpuEvents(), (std::vector<bool>{true, false}));
    EXPECT_TRUE(sim.modem.firmwareRunning());
    EXPECT_EQ(sim.modem.masterMode(), 1);

    const auto frame = Command0(0);
    Rx rx;
    const auto answer = usbtest::SendAndTakeReply(index, frame, rx);
    ASSERT_TRUE(answer);
    EXPECT_EQ(answer->command, 0);

    ASSERT_EQ(viDUDU_CloseDevice(index), HART_OK);
    EXPECT_EQ(sim.modem.requestCount(usb::VR_STOP), 1);
    // Taking the event succeeds only if the close gave it back.
    usbtest::HeldModem after(0x1234);
    EXPECT_TRUE(after.held()) << "the exclusive-use event was given back";
}

TEST_F(WinUsbTest, EachChipGetsItsImageAndItsCpuRegister) {
    const struct {
        uint16_t productId;
        uint16_t reg;
        const std::vector<uint8_t>* image;
    } cases[] = {{0x0030, 0x7F92, &first}, {0x0031, 0xE600, &second}, {0x0032, 0x7F92, &first}};
    // The last case has a product id that is neither of the two chips' own and is treated like the
    // first chip. The modem and its registry entry end with each pass, so the id 0x2000 can be
    // used again.
    for (const auto& c : cases) {
        SimulatedModem sim(0x2000, c.productId, *c.image);
        auto dev = std::make_unique<CWinUsbDevice>(0, 0x2000);
        ASSERT_EQ(dev->Open(), HART_OK) << c.productId;
        EXPECT_EQ(dev->secondChip(), c.productId == 0x0031);
        const auto writes = sim.modem.ramWrites();
        ASSERT_GE(writes.size(), 3u);
        EXPECT_EQ(writes.front().address, c.reg);
        EXPECT_EQ(writes.back().address, c.reg);
        std::size_t bytes = 0;
        // The first and last writes go to the CPU register, so the sum leaves them out.
        for (std::size_t i = 1; i + 1 < writes.size(); ++i) {
            EXPECT_LE(writes[i].bytes.size(), 64u);
            bytes += writes[i].bytes.size();
        }
        std::size_t expected = 0;
        // Walks the image in steps of 20 bytes, one record each, until no record can be read. The
        // sum of the counts must equal the bytes written, however they were merged.
        for (std::size_t off = 0; auto r = usb::ReadFirmwareRecord(*c.image, off); off += 20) expected += r->count;
        EXPECT_EQ(bytes, expected);
        EXPECT_TRUE(sim.modem.firmwareRunning()) << "the image reached RAM as the records give it";
        EXPECT_EQ(dev->Close(), HART_OK);
    }
}

TEST_F(WinUsbTest, AnImageShorterThanOneRecordFailsTheOpen) {
    // One byte less than a record.
    first.assign(19, 0);
    UseImages();
    SimulatedModem sim(0x2100, 0x0030, {});
    uint8_t index = 0;
    EXPECT_EQ(Open(0x2100, &index), HART_OPEN_FAILED);
    // The image is checked before the CPU is held, so a modem whose open fails this way has not
    // been touched.
    EXPECT_TRUE(sim.modem.ramWrites().empty());
    {
        // The block ends the hold again. If it lasted, the open below would find the modem in use.
        usbtest::HeldModem after(0x2100);
        EXPECT_TRUE(after.held());
    }
    // The device file was closed: the next open reaches the modem again.
    first = usbtest::FirstChipImage();
    UseImages();
    EXPECT_EQ(Open(0x2100, &index), HART_OK);
}

TEST_F(WinUsbTest, TheModemIsNotPolledBeforeItAcceptedTheMasterMode) {
    SimulatedModem sim(0x2200, 0x0030, first);
    // Opened directly and not through the table, whose open also sets the master mode. That leaves
    // a gap between the two steps to watch.
    auto dev = std::make_unique<CWinUsbDevice>(0, 0x2200);
    ASSERT_EQ(dev->Open(), HART_OK);
    // Watched for a while (the I/O thread would poll every 10 ms): a poll ends the watch at once.
    EXPECT_FALSE(usbtest::WaitFor([&] { return sim.modem.requestCount(usb::VR_POLL) > 0; }, 150))
        << "polled before the master mode";
    ASSERT_EQ(dev->SetMasterMode(0), HART_OK);
    EXPECT_EQ(sim.modem.masterMode(), 2);
    EXPECT_TRUE(usbtest::WaitFor([&] { return sim.modem.requestCount(usb::VR_POLL) > 3; }));
    // The simulated modem keeps its own count, which also covers a poll that came between the
    // watch and the master mode.
    EXPECT_EQ(sim.modem.pollsBeforeMasterMode(), 0);
    EXPECT_EQ(dev->Close(), HART_OK);
}

TEST_F(WinUsbTest, TwoObjectsLoadTheLibraryOnceAndTheLastUnloadsIt) {
    // A device left over from another test would keep the library loaded and spoil the counts
    // below.
    ASSERT_FALSE(IsWinUsbLibraryLoaded());
    // Neither id exists and neither device is opened: building the object is enough to load the
    // library and count its use.
    auto a = std::make_unique<CWinUsbDevice>(0, 1);
    auto b = std::make_unique<CWinUsbDevice>(1, 2);
    EXPECT_TRUE(a->counted());
    EXPECT_TRUE(b->counted());
    EXPECT_EQ(CWinUsbDevice::WinUsbUseCount(), 2);
    EXPECT_TRUE(IsWinUsbLibraryLoaded());
    EXPECT_TRUE(IsWinUsbMode());
    EXPECT_NE(GetModuleHandleA("winusb.dll"), nullptr);
    a.reset();
    // The second device still uses the library, so the first one's end only lowers the count.
    EXPECT_TRUE(IsWinUsbLibraryLoaded());
    b.reset();
    EXPECT_FALSE(IsWinUsbLibraryLoaded());
    EXPECT_EQ(GetModuleHandleA("winusb.dll"), nullptr);
}

// winusb.dll is a system library: taken from the system folder, never from
// the program's folder, even when a copy sits there.
TEST_F(WinUsbTest, TheLibraryComesFromTheSystemFolderOnly) {
    // Were the library loaded already, the device would share that module and the decoy would
    // prove nothing.
    ASSERT_FALSE(IsWinUsbLibraryLoaded());
    systemlib::Decoy decoy("winusb.dll");
    ASSERT_TRUE(decoy.made());
    auto device = std::make_unique<CWinUsbDevice>(0, 1);
    ASSERT_TRUE(device->counted());
    EXPECT_TRUE(systemlib::LoadedFromSystemFolder("winusb.dll")) << systemlib::LoadedFrom("winusb.dll");
    device.reset();
    EXPECT_FALSE(IsWinUsbLibraryLoaded());
}

TEST_F(WinUsbTest, OpenFailuresGiveTheirResultCodes) {
    SimulatedModem sim(0x2300, 0x0030, first);
    uint8_t index = 0;
    EXPECT_EQ(Open(0x2301, &index), HART_NOT_FOUND) << "not in the enumeration key";
    {
        // The key names a path for 0x2302 that has no server, so the id is found but the device
        // file is not. The entry lasts for this block only.
        regtest::ScopedRegValue gone(kEnumKey, "\\\\.\\pipe\\qxvkt-simusb-nobody-here", 0x2302, true);
        EXPECT_EQ(Open(0x2302, &index), HART_NOT_FOUND) << "device file missing";
    }
    {
        // The device file is free here. The open fails on the exclusive-use event alone.
        usbtest::HeldModem other(0x2300);
        EXPECT_EQ(Open(0x2300, &index), HART_IN_USE) << "held by another user";
    }
    {
        // The reverse case: the event is free, but this handle occupies the device path, so the
        // open gets past the event and fails at the file.
        HANDLE busy = CreateFileA(sim.server.path().c_str(), GENERIC_READ | GENERIC_WRITE, 0, nullptr, OPEN_EXISTING,
                                  FILE_FLAG_OVERLAPPED, nullptr);
        ASSERT_NE(busy, INVALID_HANDLE_VALUE);
        EXPECT_EQ(Open(0x2300, &index), HART_IN_USE) << "device file busy";
        CloseHandle(busy);
    }
    // After the two refused opens of 0x2300 the event must be free, or the failed attempts would
    // lock out every later user.
    usbtest::HeldModem after(0x2300);
    EXPECT_TRUE(after.held());
}

TEST_F(WinUsbTest, AnUnpluggedModemReportsFailedPolls) {
    SimulatedModem sim(0x2400, 0x0030, first);
    uint8_t index = 0;
    ASSERT_EQ(Open(0x2400, &index), HART_OK);
    // Cuts the connection under an open modem, as unplugging it would.
    sim.server.Stop();
    Rx rx;
    // The failure comes from a background poll and not from the receive itself, so the queue may
    // be empty for a while first.
    ASSERT_TRUE(usbtest::WaitFor([&] { return rx.Take(index) == HART_DRIVER_ERROR; }));
}
