// CUsbDevice against a model of the modem's kernel-mode driver, through the
// device table and the exports.
#include <gtest/gtest.h>

#include <cstring>
#include <deque>
#include <string>
#include <vector>

#include "../../sim/usb/kernel_driver_sim.h"
#include "../../testsupport/hart_io.h"
#include "../../testsupport/pipe_device.h"
#include "../../testsupport/process_threads.h"
#include "../../testsupport/usb_fixtures.h"
#include "../device/CUsbDevice.h"
#include "../device/device_table.h"
#include "../device/usb_engine.h"
#include "../device/protocol/hart_frame.h"

namespace {

using hartio::Command0;
using hartio::Rx;

// Opens go through the device table, as the exports need an index there. The simulated driver and
// modems are members, so they outlive the test body and are destroyed only after TearDown has
// closed the devices that use them.
class KernelUsbTest : public ::testing::Test {
protected:
    usbtest::ScopedFirmwareFolder firmware{usbtest::FirstChipImage(), usbtest::SecondChipImage()};
    sim::KernelDriverSim driver;
    // A deque because emplace_back leaves existing elements where they are. The driver and the
    // tests keep references to earlier modems while further ones are attached, and a growing
    // vector would move them.
    std::deque<sim::SimUsbModem> modems;
    std::vector<uint8_t> opened;

    // Some tests close their modem themselves, and a reopened modem may be recorded twice, so an
    // index found here need not be open any more.
    void TearDown() override {
        for (uint8_t i : opened) hartio::CloseIfOpen(i);
    }

    // The device name picks the chip: names below 16 get product id 0x0030 and the first image,
    // names from 16 up get 0x0031 and the second. Attach(3, id) is thus a first-chip modem and
    // Attach(19, id) a second-chip one.
    sim::SimUsbModem& Attach(int name, uint16_t id) {
        sim::UsbModemConfig cfg;
        cfg.id = id;
        cfg.productId = name < 16 ? 0x0030 : 0x0031;
        cfg.firmware = name < 16 ? usbtest::FirstChipImage() : usbtest::SecondChipImage();
        auto& m = modems.emplace_back(cfg);
        m.WithLoop([](sim::SimLoop& loop) { loop.Add({}); });
        driver.Attach(name, m);
        return m;
    }

    // The table picks the index and hands it to the factory, which returns the new device into the
    // table's ownership. The pointer left in made is set as soon as the object is built, before
    // the result of the open is known, so use it only after HART_OK and while the modem stays in
    // the table.
    HartDrvStatus Open(uint32_t id, uint8_t* index, CUsbDevice** made = nullptr, uint8_t primary = 1) {
        const HartDrvStatus r = DeviceTable::Instance().OpenAtFreeIndex(index, primary, [&](uint8_t i) {
            auto d = std::make_unique<CUsbDevice>(i, id, driver);
            if (made) *made = d.get();
            return d;
        });
        if (r == HART_OK) opened.push_back(*index);
        return r;
    }
};

}  // namespace

TEST_F(KernelUsbTest, EachChipGetsItsImageAtItsDeviceName) {
    auto& first = Attach(3, 0x1234);
    // 19 is the second-chip counterpart of name 3. Both modems are open together, so a mix-up of
    // names or images would show in the checks below.
    auto& second = Attach(16 + 3, 0x2345);
    uint8_t a = 0, b = 0;
    CUsbDevice *da = nullptr, *db = nullptr;
    ASSERT_EQ(Open(0x1234, &a, &da), HART_OK);
    ASSERT_EQ(Open(0x2345, &b, &db, 0), HART_OK);
    EXPECT_EQ(da->kernelDeviceNumber(), 3);
    EXPECT_EQ(db->kernelDeviceNumber(), 19);
    EXPECT_EQ(driver.firmwareImage(3), usbtest::FirstChipImage());
    EXPECT_EQ(driver.firmwareImage(19), usbtest::SecondChipImage());
    // A record takes 20 bytes, so the sizes are whole numbers of records: 351 in the first image,
    // 371 in the second.
    EXPECT_EQ(driver.firmwareImage(3).size(), 7020u);
    EXPECT_EQ(driver.firmwareImage(19).size(), 7420u);
    EXPECT_TRUE(first.firmwareRunning());
    EXPECT_TRUE(second.firmwareRunning());
    EXPECT_TRUE(driver.eventsRegistered(3));
    EXPECT_EQ(first.masterMode(), 1);
    // The second modem was opened with primary 0, which reaches the modem as master mode 2, while
    // primary 1 gives mode 1.
    EXPECT_EQ(second.masterMode(), 2);
}

TEST_F(KernelUsbTest, CommandZeroRoundTrip) {
    auto& modem = Attach(0, 0x0042);
    uint8_t index = 0;
    ASSERT_EQ(Open(0x42, &index), HART_OK);
    const auto frame = Command0(0);
    Rx rx;
    const auto answer = usbtest::SendAndTakeReply(index, frame, rx);
    ASSERT_TRUE(answer);
    EXPECT_EQ(answer->delimiter, hart::kShortAnswer);
    EXPECT_EQ(answer->command, 0);
    EXPECT_EQ(modem.sentFrames().back(), frame);
    // One request gives one entry: after the reply the queue is empty again.
    EXPECT_EQ(rx.Take(index), HART_RECEIVE_EMPTY);
}

TEST_F(KernelUsbTest, SendStatusOfTheFirmwareGivesTheResult) {
    auto& modem = Attach(1, 0x0101);
    uint8_t index = 0;
    ASSERT_EQ(Open(0x101, &index), HART_OK);
    const auto frame = Command0(7);
    const struct {
        uint16_t status;
        HartDrvStatus result;
    } table[] = {{usb::kSendStatusBusy, HART_TRANSMIT_BUSY}, {0x0005, HART_DRIVER_ERROR}, {0, HART_OK}};
    // The accepted status comes last, which shows that busy and the general driver error do not
    // stick: the same open modem sends normally afterwards.
    for (const auto& t : table) {
        modem.SetSendStatus(t.status);
        EXPECT_EQ(hartio::Send(index, frame), t.result) << t.status;
    }
    EXPECT_EQ(hartio::Send(index, frame, 4), HART_INVALID_PARAMETER);
    EXPECT_EQ(hartio::Send(index, frame, 21), HART_INVALID_PARAMETER);
    // The length is refused before the buffer is read, which matters because the frame behind the
    // pointer is far shorter than 249 bytes.
    EXPECT_EQ(viDUDU_Send(index, 5, 249, frame.data()), HART_INVALID_PARAMETER);
}

TEST_F(KernelUsbTest, ASendErrorMakesTheModemStickyAt17) {
    auto& modem = Attach(2, 0x0202);
    uint8_t index = 0;
    ASSERT_EQ(Open(0x202, &index), HART_OK);
    Rx rx;
    // Wait for an empty queue first, so that the receive further down reports the sticky status
    // and not an entry left from the open.
    ASSERT_TRUE(usbtest::WaitFor([&] { return rx.Take(index) == HART_RECEIVE_EMPTY; }));
    const auto frame = Command0(1);
    modem.SetSendStatus(usb::kSendStatusError);
    EXPECT_EQ(hartio::Send(index, frame), HART_USB_SEND_ERROR);
    // The simulated status is unchanged, so the result alone would not tell a sticky error from a
    // second failed send. The frame count at the end does.
    EXPECT_EQ(hartio::Send(index, frame), HART_USB_SEND_ERROR);
    uint8_t retries = 0;
    EXPECT_EQ(viDUDU_SetParam(index, 3), HART_USB_SEND_ERROR);
    EXPECT_EQ(viDUDU_GetParam(index, &retries), HART_USB_SEND_ERROR);
    EXPECT_EQ(viDUDU_StartMessageHandler(index, [](uint8_t, void*) {}, nullptr), HART_USB_SEND_ERROR);
    EXPECT_EQ(rx.Take(index), HART_USB_SEND_ERROR);
    // Only the first send reached the modem. The second was answered from the sticky status
    // without a request.
    EXPECT_EQ(modem.sentFrames().size(), 1u);
}

TEST_F(KernelUsbTest, RetryCountRoundTripAndRefusal) {
    auto& modem = Attach(4, 0x0404);
    uint8_t index = 0;
    ASSERT_EQ(Open(0x404, &index), HART_OK);
    uint8_t retries = 0;
    EXPECT_EQ(viDUDU_SetParam(index, 4), HART_OK);
    EXPECT_EQ(viDUDU_GetParam(index, &retries), HART_OK);
    EXPECT_EQ(retries, 4);
    modem.SetRefuseRetryCount(true);
    // A refused set must leave the modem's old value alone: 4 was accepted, 6 is refused, and the
    // next read still gives 4.
    EXPECT_EQ(viDUDU_SetParam(index, 6), HART_WRONG_STATE);
    EXPECT_EQ(viDUDU_GetParam(index, &retries), HART_OK);
    EXPECT_EQ(retries, 4);
}

TEST_F(KernelUsbTest, RemovalDeliversTheWaitingEntriesThen13) {
    auto& modem = Attach(5, 0x0505);
    uint8_t index = 0;
    ASSERT_EQ(Open(0x505, &index), HART_OK);
    // The last byte is the XOR of the others: 01 ^ 80 ^ 01 ^ 00 = 80. The second burst differs in
    // its address byte, 81, and so in its check byte, which lets the test tell the two apart and
    // check their order.
    const uint8_t burst1[] = {0x01, 0x80, 0x01, 0x00, 0x80};
    const uint8_t burst2[] = {0x01, 0x81, 0x01, 0x00, 0x81};
    modem.InjectUnsolicited(burst1);
    modem.InjectUnsolicited(burst2);
    // Both frames must have left the modem before it is removed, otherwise they would be lost with
    // it and not be waiting in the device's queue.
    ASSERT_TRUE(usbtest::WaitFor([&] { return modem.pendingFrames() == 0; }));
    driver.Remove(5);
    // The removal is already known to the device before the first entry is taken. The entries
    // below therefore prove that queued frames are delivered ahead of the sticky status.
    ASSERT_TRUE(usbtest::WaitFor([&] { return DeviceTable::Instance().Get(index)->stickyStatus() == HART_DEVICE_REMOVED; }));
    Rx rx;
    ASSERT_EQ(rx.Take(index), HART_OK);
    EXPECT_EQ(rx.kind, HART_RX_UNSOLICITED);
    EXPECT_EQ(rx.data[1], 0x80);
    ASSERT_EQ(rx.Take(index), HART_OK);
    EXPECT_EQ(rx.data[1], 0x81);
    // A poll that ran into the removal may have posted its read failure (3)
    // before the thread saw the removal.
    HartDrvStatus r = rx.Take(index);
    // The number of tolerated read failures is bounded, so a modem that reported them for ever
    // would still fail the test.
    for (int i = 0; i < 5 && r == HART_DRIVER_ERROR; ++i) r = rx.Take(index);
    EXPECT_EQ(r, HART_DEVICE_REMOVED);
    for (int i = 0; i < 2; ++i) EXPECT_EQ(rx.Take(index), HART_DEVICE_REMOVED) << i;
    const auto frame = Command0(0);
    EXPECT_EQ(hartio::Send(index, frame), HART_DEVICE_REMOVED);
    // The name and the modem's event are free again: plugged back in, it opens.
    EXPECT_EQ(viDUDU_CloseDevice(index), HART_OK);
    // A new simulated modem takes over name 5. The removed one stays in the deque, so references
    // to it remain valid.
    Attach(5, 0x0505);
    uint8_t again = 0;
    EXPECT_EQ(Open(0x505, &again), HART_OK);
}

TEST_F(KernelUsbTest, AModemHeldElsewhereOrAlreadyOpenIsInUse) {
    Attach(6, 0x0606);
    Attach(7, 0x0707);
    uint8_t index = 0, second = 0;
    ASSERT_EQ(Open(0x606, &index), HART_OK);
    EXPECT_EQ(Open(0x606, &second), HART_IN_USE);
    // Takes the exclusive-use event of 0x0707 without opening the device, as another user of the
    // modem would.
    usbtest::HeldModem other(0x707);
    ASSERT_TRUE(other.held());
    const ULONGLONG start = GetTickCount64();
    EXPECT_EQ(Open(0x707, &second), HART_IN_USE);
    // The open waits a while for the event before it gives up. Only a lower bound is checked, so a
    // loaded machine cannot fail the test.
    EXPECT_GE(GetTickCount64() - start, 80u);
    // The event is taken before the device name is opened, so a refused open leaves the driver
    // untouched.
    EXPECT_FALSE(driver.isOpen(7));
}

TEST_F(KernelUsbTest, ModemNotAmongTheDeviceNamesIsNotFound) {
    Attach(8, 0x0808);
    uint8_t index = 0;
    // The id is one off from the modem that is attached, so the search has to look at name 8,
    // reject it and close it again.
    EXPECT_EQ(Open(0x0809, &index), HART_NOT_FOUND);
    usbtest::HeldModem check(0x0809);
    EXPECT_TRUE(check.held()) << "the exclusive-use event was given back";
    EXPECT_FALSE(driver.isOpen(8));
}

TEST_F(KernelUsbTest, IdComesByVendorRequestWhenTheDriverCannotTellIt) {
    Attach(9, 0x0909);
    // The driver's own id query fails from here on. The open can still match 0x0909 because it
    // then asks the modem itself.
    driver.failGetId = true;
    uint8_t index = 0;
    EXPECT_EQ(Open(0x909, &index), HART_OK);
}

TEST_F(KernelUsbTest, AModemWithoutIdCountsAs0x3000) {
    // An id of 0 means the modem has none. It is then found under 0x3000 and not under 0.
    Attach(10, 0x0000);
    uint8_t index = 0;
    EXPECT_EQ(Open(0x3000, &index), HART_OK);
}

TEST_F(KernelUsbTest, CloseStopsTheFirmwareAndFreesTheName) {
    auto& modem = Attach(11, 0x0B0B);
    uint8_t index = 0;
    ASSERT_EQ(Open(0xB0B, &index), HART_OK);
    ASSERT_EQ(viDUDU_CloseDevice(index), HART_OK);
    EXPECT_EQ(modem.requestCount(usb::VR_STOP), 1);
    EXPECT_FALSE(driver.isOpen(11));
    EXPECT_FALSE(driver.eventsRegistered(11));
    // Opening the same id again needs both the device name and the exclusive-use event, so it
    // fails if the close kept either.
    ASSERT_EQ(Open(0xB0B, &index), HART_OK);
}

TEST_F(KernelUsbTest, TheModemsLengthByteIsClampedToTheBytesReceived) {
    auto& modem = Attach(12, 0x0C0C);
    uint8_t index = 0;
    ASSERT_EQ(Open(0xC0C, &index), HART_OK);
    // The modem now claims 250 bytes in its length byte although the frame below has 5.
    modem.SetLengthByteOverride(250);
    const uint8_t burst[] = {0x01, 0x80, 0x01, 0x00, 0x80};
    modem.InjectUnsolicited(burst);
    Rx rx;
    // A fill value that does not occur in the burst, so a byte copied past the frame's end would
    // show at index 5.
    std::fill(std::begin(rx.data), std::end(rx.data), 0xEE);
    ASSERT_TRUE(usbtest::WaitFor([&] { return rx.Take(index) == HART_OK; }));
    EXPECT_EQ(rx.length, sizeof burst);
    EXPECT_EQ(rx.data[sizeof burst], 0xEE) << "nothing written past the frame";
}

TEST_F(KernelUsbTest, ARequestPastItsTimeOutIsAbandoned) {
    auto& modem = Attach(13, 0x0D0D);
    uint8_t index = 0;
    ASSERT_EQ(Open(0xD0D, &index), HART_OK);
    // Gives the modem a known value, so the read after the abandoned one can be checked against 5.
    ASSERT_EQ(viDUDU_SetParam(index, 5), HART_OK);
    // Longer than the request time-out, so the caller gives up while the driver is still working
    // on the request.
    driver.slowRequestMs = 3600;
    driver.slowRequestDone.reset();
    // Armed last: the delay and the reset event must be in place before a request can be caught.
    driver.slowRequest = usb::VR_GET_PARAM;
    uint8_t late = 0xEE;
    EXPECT_EQ(viDUDU_GetParam(index, &late), HART_USB_TIMEOUT);
    // Disarmed before the next read, which would otherwise be delayed as well.
    driver.slowRequest = -1;
    // Checked right after the time-out and again once the late answer has arrived. The request
    // must not write into the caller's variable, which may be gone by then.
    EXPECT_EQ(late, 0xEE);
    ASSERT_TRUE(driver.slowRequestDone.wait(10000)) << "the driver finishes the abandoned request";
    // The next request runs after the abandoned one was handled.
    uint8_t retries = 0;
    EXPECT_EQ(viDUDU_GetParam(index, &retries), HART_OK);
    EXPECT_EQ(retries, 5);
    EXPECT_EQ(late, 0xEE) << "a late answer reached the caller's buffer";
    EXPECT_EQ(modem.retryCount(), 5);
}

TEST_F(KernelUsbTest, CloseWaitsForAnIoThreadStuckInTheDriver) {
    Attach(14, 0x0E0E);
    uint8_t index = 0;
    ASSERT_EQ(Open(0xE0E, &index), HART_OK);
    driver.slowRequestMs = 6500;  // longer than the request time-out and the thread wait together
    driver.slowRequest = usb::VR_STOP;
    ASSERT_EQ(viDUDU_CloseDevice(index), HART_OK);
    // No wait stands between the close and this check: when the close returns HART_OK, the device
    // must already be released.
    EXPECT_FALSE(driver.isOpen(14)) << "the I/O thread released the device before the modem was freed";
    // The event can be taken only if the close gave it back. Had it been given back before the
    // device was released, another user could have found the modem still open.
    usbtest::HeldModem after(0x0E0E);
    EXPECT_TRUE(after.held());
}

TEST_F(KernelUsbTest, ACloseThatCannotStopTheIoThreadKeepsTheModemOpen) {
    Attach(15, 0x0F0F);
    uint8_t index = 0;
    ASSERT_EQ(Open(0xF0F, &index), HART_OK);
    driver.slowRequestDone.reset();
    driver.slowRequestRelease.reset();
    // Stuck until the test lets it go: longer than the request time-out, the
    // stop wait and the cancelling together, however loaded the machine.
    driver.slowRequestMs = 120000;
    // The stop request is the one the close sends, so the thread gets stuck in the middle of the
    // close.
    driver.slowRequest = usb::VR_STOP;
    EXPECT_EQ(viDUDU_CloseDevice(index), HART_THREAD_BLOCKED);
    // A wait of 0 only looks at the event: it is still unset, so the close returned while the call
    // was in the driver.
    EXPECT_FALSE(driver.slowRequestDone.wait(0)) << "the close waited for the stuck call";
    EXPECT_TRUE(driver.isOpen(15));
    // A close that fails must not drop the device, since the stuck call still uses it. It stays in
    // the table so that the close can be repeated.
    EXPECT_NE(DeviceTable::Instance().Get(index), nullptr) << "the modem stays in the table";
    // Disarm before the release, so that no later stop request is caught too.
    driver.slowRequest = -1;
    driver.slowRequestRelease.set();
    ASSERT_TRUE(driver.slowRequestDone.wait(15000));
    EXPECT_EQ(viDUDU_CloseDevice(index), HART_OK) << "a later close ends it";
    EXPECT_FALSE(driver.isOpen(15));
}

TEST_F(KernelUsbTest, AModemDestroyedUnderAStuckIoThreadIsKept) {
    auto& modem = Attach(30, 0x1E1E);
    // Made outside the table, so the test owns the device and can destroy it without a successful
    // close.
    auto dev = std::make_unique<CUsbDevice>(250, 0x1E1E, driver);
    ASSERT_EQ(dev->Open(), HART_OK);
    driver.slowRequestDone.reset();
    driver.slowRequestRelease.reset();
    driver.slowRequestMs = 120000;  // stuck until the test lets it go
    driver.slowRequest = usb::VR_GET_PARAM;
    uint8_t retries = 0xEE;
    EXPECT_EQ(dev->GetParam(&retries), HART_USB_TIMEOUT);
    driver.slowRequest = -1;
    // The count belongs to the whole process and not to one device, so the check compares it with
    // its value before the destruction.
    const int before = CUsbDevice::StuckModemCount();
    // The destructor cannot free the memory the stuck call will write to, so it keeps the device's
    // state alive and counts it as a stuck modem.
    dev.reset();
    EXPECT_FALSE(driver.slowRequestDone.wait(0)) << "the destruction waited for the stuck call";
    EXPECT_EQ(CUsbDevice::StuckModemCount(), before + 1);
    EXPECT_TRUE(driver.isOpen(30)) << "the device in use by the stuck call stays open";
    // The call ends and writes its answer into the kept modem; its thread
    // leaves without touching it (a freed modem would be written here).
    driver.slowRequestRelease.set();
    // The test must not end before the call has finished, because the call uses the simulated
    // driver and modem, which go away with the fixture.
    ASSERT_TRUE(driver.slowRequestDone.wait(15000));
    EXPECT_EQ(modem.requestCount(usb::VR_GET_PARAM), 1);
    EXPECT_EQ(retries, 0xEE);
}

// Open modems share the engine's threads: eight of them add no thread of
// their own, each is polled, and the last close ends the engine's threads.
TEST_F(KernelUsbTest, OpenModemsShareTheEnginesThreads) {
    constexpr int kModems = 8;
    std::vector<sim::SimUsbModem*> sims;
    for (int i = 0; i < kModems; ++i) sims.push_back(&Attach(i, static_cast<uint16_t>(0x2101 + i)));
    // Counted after the simulated modems are attached, so threads of theirs are not charged to the
    // opens.
    const size_t before = ThreadsOfProcess();
    std::vector<uint8_t> indexes(kModems);
    for (int i = 0; i < kModems; ++i) ASSERT_EQ(Open(0x2101 + i, &indexes[i]), HART_OK) << i;
    for (int i = 0; i < kModems; ++i)
        EXPECT_TRUE(usbtest::WaitFor([&] { return sims[i]->requestCount(usb::VR_POLL) >= 2; })) << i;
    // At most the engine's four threads (two unless work stalls), and the
    // system pool's wait thread and worker for the modems' stop events.
    const size_t open = ThreadsOfProcess();
    // With four engine threads the limit is six more than before. Eight modems with a thread each
    // would exceed it, which is why eight are opened.
    EXPECT_LE(open, before + UsbEngine::kMaxThreads + 2)
        << "threads before " << before << ", with " << kModems << " modems open " << open;
    EXPECT_LE(UsbEngine::Instance().threadCount(), UsbEngine::kMaxThreads);
    for (uint8_t i : indexes) EXPECT_EQ(viDUDU_CloseDevice(i), HART_OK);
    // These indexes are closed already, so TearDown has nothing left to do for them.
    opened.clear();
    // The engine is shared by the whole process, so the count drops to 0 only if no other test has
    // left a modem open.
    EXPECT_EQ(UsbEngine::Instance().threadCount(), 0) << "the engine's threads were joined";
}

// A modem whose request hangs in the driver holds one engine thread: the
// other modem's frames and requests go on meanwhile.
TEST_F(KernelUsbTest, AModemStuckInTheDriverDoesNotStallTheOthers) {
    Attach(20, 0x2201);
    auto& other = Attach(21, 0x2202);
    uint8_t stuck = 0, index = 0;
    ASSERT_EQ(Open(0x2201, &stuck), HART_OK);
    ASSERT_EQ(Open(0x2202, &index), HART_OK);
    driver.slowRequestDone.reset();
    driver.slowRequestRelease.reset();
    driver.slowRequestMs = 120000;  // until the test lets it go
    // Only this request code is held up. The other modem's polls and its SetParam pass through the
    // same driver unhindered.
    driver.slowRequest = usb::VR_GET_PARAM;
    uint8_t retries = 0;
    EXPECT_EQ(viDUDU_GetParam(stuck, &retries), HART_USB_TIMEOUT);
    driver.slowRequest = -1;
    const uint8_t burst[] = {0x01, 0x80, 0x01, 0x00, 0x80};
    other.InjectUnsolicited(burst);
    Rx rx;
    EXPECT_TRUE(usbtest::WaitFor([&] { return rx.Take(index) == HART_OK; }, 5000));
    EXPECT_EQ(rx.frame(), std::vector<uint8_t>(std::begin(burst), std::end(burst)));
    EXPECT_EQ(viDUDU_SetParam(index, 4), HART_OK);
    EXPECT_EQ(other.retryCount(), 4);
    // Checked after the other modem's traffic, which proves that the frame and the request went
    // through during the hang and not after it.
    EXPECT_FALSE(driver.slowRequestDone.wait(0)) << "the stuck request was still in the driver";
    driver.slowRequestRelease.set();
    // The stuck call has to end before TearDown closes its modem, or that close would run into the
    // hang.
    ASSERT_TRUE(driver.slowRequestDone.wait(15000));
}

// However many modems are stuck in their driver, each holds only its own
// engine thread: a healthy modem's requests and frames go on meanwhile.
TEST_F(KernelUsbTest, ModemsStuckInTheDriverCostOnlyThemselves) {
    // As many stuck modems as the engine's thread limit: if stuck threads counted against it, none
    // would be left for the healthy modem.
    constexpr int kStuck = UsbEngine::kMaxThreads;
    std::vector<uint8_t> stuck(kStuck);
    for (int i = 0; i < kStuck; ++i) {
        // With a limit of four the stuck modems take names 8 to 11, next to the healthy one's 12.
        // A higher limit would make the names collide.
        Attach(8 + i, static_cast<uint16_t>(0x2301 + i));
        ASSERT_EQ(Open(0x2301 + i, &stuck[i]), HART_OK) << i;
    }
    auto& healthy = Attach(12, 0x2311);
    uint8_t index = 0;
    ASSERT_EQ(Open(0x2311, &index), HART_OK);
    driver.slowRequestDone.reset();
    driver.slowRequestRelease.reset();
    driver.slowRequestMs = 120000;  // until the test lets them go
    driver.slowRequest = usb::VR_GET_PARAM;
    // Taken as a base, so the wait below counts only the requests that enter the driver from here
    // on.
    const int entered = driver.slowRequestsEntered.load();
    std::vector<win::Thread> callers(kStuck);
    for (int i = 0; i < kStuck; ++i)
        ASSERT_TRUE(callers[i].start([&stuck, i] {
            uint8_t retries = 0;
            viDUDU_GetParam(stuck[i], &retries);
        }));
    const bool allStuck = usbtest::WaitFor([&] { return driver.slowRequestsEntered.load() == entered + kStuck; });
    // An expectation and not an assertion: returning here would skip the release and the joins,
    // with the callers still running on this function's variables.
    EXPECT_TRUE(allStuck) << driver.slowRequestsEntered.load() - entered << " of " << kStuck << " in the driver";
    EXPECT_EQ(viDUDU_SetParam(index, 4), HART_OK);
    EXPECT_EQ(healthy.retryCount(), 4);
    const uint8_t burst[] = {0x01, 0x80, 0x01, 0x00, 0x80};
    healthy.InjectUnsolicited(burst);
    Rx rx;
    EXPECT_TRUE(usbtest::WaitFor([&] { return rx.Take(index) == HART_OK; }, 5000));
    EXPECT_EQ(rx.frame(), std::vector<uint8_t>(std::begin(burst), std::end(burst)));
    driver.slowRequest = -1;
    driver.slowRequestRelease.set();
    // The callers use the vector of indexes by reference, so they must end before it goes out of
    // scope.
    for (win::Thread& t : callers) t.join(INFINITE);
}

// The system's own seam, with a message-mode pipe standing for the kernel
// device: it opens the device for overlapped I/O, brings an answer back, and
// gives a control the device never answers up at the limit.
TEST(SystemUsbKernelIoTest, AControlIsAnsweredOrGivenUpAtTheLimit) {
    testpipe::PipeDevice pipe("system_usb_kernel_io");
    ASSERT_TRUE(pipe.ok());
    IUsbKernelIo& io = SystemUsbKernelIo();
    win::UniqueHandle device(io.Open(pipe.name().c_str()));
    ASSERT_TRUE(device);
    ASSERT_TRUE(testpipe::PipeDevice::MessageMode(device.get()));
    // Ten seconds beyond the limit of the control itself, so a control that gives up as it should
    // does so well before the test loses patience.
    const DWORD deadline = kKernelControlLimitMs + 10000;
    // Written by the background thread and read by the test once finished is set, so the fields
    // need no lock of their own.
    struct Call {
        bool ok = false;
        DWORD error = 0;
        uint32_t returned = 0;
        char answer[8] = {};
        testpipe::BackgroundCall call;
    };
    auto start = [&](Call& c, const char* request) {
        return c.call.Start([&io, &device, &c, request] {
            c.ok = io.Control(device.get(), testpipe::kTransceive, request, static_cast<uint32_t>(std::strlen(request)),
                              c.answer, sizeof c.answer, &c.returned);
            // The last error belongs to the thread, so it must be fetched here, directly after the
            // control, and not by the test's thread.
            c.error = GetLastError();
        });
    };
    {
        Call c;
        ASSERT_TRUE(start(c, "read id"));
        EXPECT_EQ(pipe.Read(deadline), "read id");
        ASSERT_TRUE(pipe.Write("\x34\x12", deadline));
        ASSERT_TRUE(c.call.finished.wait(deadline));
        EXPECT_TRUE(c.ok) << c.error;
        // The returned count gives the length, two bytes here, since the answer carries no
        // terminator.
        EXPECT_EQ(std::string(c.answer, c.returned), "\x34\x12");
    }
    Call silent;
    ASSERT_TRUE(start(silent, "poll"));
    // Reading the request proves that it reached the device. The time-out that follows is
    // therefore about the missing answer, which the test never writes.
    EXPECT_EQ(pipe.Read(deadline), "poll");
    ASSERT_TRUE(silent.call.finished.wait(deadline)) << "the control was given up";
    EXPECT_FALSE(silent.ok);
    EXPECT_EQ(silent.error, static_cast<DWORD>(ERROR_TIMEOUT));
    EXPECT_EQ(silent.returned, 0u);
}
