// The attached-device scan and the plug-and-play watcher, in WinUSB mode
// (the device service's stand-in running) and in legacy mode, and a second
// process opening a modem that this one holds.
#include <gtest/gtest.h>

#include <algorithm>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "../../sim/usb/kernel_driver_sim.h"
#include "../../sim/usb/usb_pipe_server.h"
#include "../../testsupport/usb_fixtures.h"
#include "../device/attached_devices.h"
#include "../device/device_table.h"
#include "../device/transports.h"
#include "../device/configuration.h"

namespace {

using Entries = std::vector<std::pair<uint8_t, uint32_t>>;

// The status of the call that started the scan, and what it found. The entries stay empty unless
// first is HART_OK.
struct Scan {
    HartDrvStatus first = 0;
    std::vector<HartDeviceEntry> entries;
};

// Starts a scan with the given code, then asks for further entries with 0x80 until a call no
// longer returns HART_OK. The driver keeps the position per thread, so the whole loop has to run
// on one thread, with no other scan started in between.
Scan RunScan(uint8_t code) {
    Scan s;
    HartDeviceEntry e{};
    s.first = viDUDU_AttachedDevices(code, &e);
    if (s.first != HART_OK) return s;
    s.entries.push_back(e);
    while (viDUDU_AttachedDevices(0x80, &e) == HART_OK) s.entries.push_back(e);
    return s;
}

// Sorting makes the comparison independent of the order in which the driver lists devices.
// Duplicates are kept, so a modem listed twice still fails a test.
Entries KindsAndIds(const Scan& s) {
    Entries out;
    for (const auto& e : s.entries) out.push_back({e.kind, e.id});
    std::sort(out.begin(), out.end());
    return out;
}

// Builds the key of one numbered configuration under the root of the chosen mode; number 3 in
// legacy mode gives kLegacyRoot followed by \3.
std::string ConfigKey(bool winUsb, int number) {
    return std::string(winUsb ? kConfigRoot : kLegacyRoot) + "\\" + std::to_string(number);
}

// Runs f on a thread of its own (the scan state is per thread).
template <class F>
void OnFreshThread(F&& f) {
    // The join makes it fine for f to capture the caller's locals by reference. A failed ASSERT
    // inside f leaves only f, and the test goes on after the join.
    std::thread t(std::forward<F>(f));
    t.join();
}

}  // namespace

TEST(AttachedDevicesCodes, InvalidCodesAndContinuationBeforeAScan) {
    // Other tests scan on the main thread, so only a new thread is sure to have no scan to
    // continue.
    OnFreshThread([] {
        HartDeviceEntry e{};
        EXPECT_EQ(viDUDU_AttachedDevices(0x80, &e), HART_INVALID_PARAMETER) << "0x80 before a scan";
        for (uint8_t code : {0x00, 0x04, 0x81, 0xFF, 0x01, 0x3F, 0x64, 0x1F})
            EXPECT_EQ(viDUDU_AttachedDevices(code, &e), HART_INVALID_PARAMETER) << int(code);
        // Code 0x60 is accepted elsewhere, so the null entry alone causes this refusal.
        EXPECT_EQ(viDUDU_AttachedDevices(0x60, nullptr), HART_INVALID_PARAMETER);
        EXPECT_EQ(viDUDUvb_AttachedDevices(0x81, &e), HART_INVALID_PARAMETER);
    });
}

TEST(NotifyPnPArguments, RefusedModesAndStops) {
    HANDLE ev = CreateEventW(nullptr, TRUE, FALSE, nullptr);
    // The event is valid here, so the refusal comes from the mode: 1 and 2 start the watcher, 3
    // stops it, and 0 and 4 are neither.
    EXPECT_EQ(viDUDU_NotifyPnP(ev, 0), HART_INVALID_PARAMETER);
    EXPECT_EQ(viDUDU_NotifyPnP(ev, 4), HART_INVALID_PARAMETER);
    EXPECT_EQ(viDUDU_NotifyPnP(ev, 3), HART_INVALID_PARAMETER) << "stop with an event";
    // A stop without an event is well formed, so it gets past the argument check and reports the
    // missing thread instead.
    EXPECT_EQ(viDUDU_NotifyPnP(nullptr, 3), HART_THREAD_NOT_STARTED) << "stop with nothing running";
    EXPECT_EQ(viDUDU_NotifyPnP(nullptr, 1), HART_INVALID_PARAMETER);
    EXPECT_EQ(viDUDUvb_NotifyPnP(nullptr, 2), HART_INVALID_PARAMETER);
    CloseHandle(ev);
}

// Legacy mode: no device service, no WinUSB library; the kernel drivers'
// DeviceMap keys list the modems.
class LegacyAttachedTest : public ::testing::Test {
protected:
    void SetUp() override {
        ASSERT_FALSE(IsWinUsbMode()) << "the device service runs in this prefix";
        // The hex digits of the value name give the id, here 0x1A2B, and the data 0x100 makes the
        // modem count as in use.
        values.push_back(std::make_unique<regtest::ScopedRegValue>(kUsbDeviceMap, "_viDUDU_USB1A2B", 0x100, false));
        // This name with a leading zero and the next one with lower-case digits are decoys:
        // neither id is among the expected entries.
        values.push_back(std::make_unique<regtest::ScopedRegValue>(kUsbDeviceMap, "_viDUDU_USB01A2C", 0, false));
        values.push_back(std::make_unique<regtest::ScopedRegValue>(kUsbDeviceMap, "_viDUDU_USB1a2d", 0, false));
        values.push_back(std::make_unique<regtest::ScopedRegValue>(kUsb20DeviceMap, "_viDUDU2USB3000", 0, false));
        // The dash is dropped and the digits are read as hex, which gives id 0x12345678. Its data
        // 0x102 counts as in use, while the 0x001 of the next value does not, so non-zero data
        // alone is not enough.
        values.push_back(std::make_unique<regtest::ScopedRegValue>(kStickDeviceMap, "1234-5678", 0x102, false));
        values.push_back(std::make_unique<regtest::ScopedRegValue>(kDrimvaleDeviceMap, "SN0042", 0x001, false));
        // These two configurations make modem 0x3000 and the stick configured devices, which is
        // what separates scan code 0x40 from 0x20.
        values.push_back(std::make_unique<regtest::ScopedRegValue>(ConfigKey(false, 3), "USB-Id", 0x3000, false));
        values.push_back(std::make_unique<regtest::ScopedRegValue>(ConfigKey(false, 4), "HART-Stick", "1234-5678", false));
        // A value that could not be written would otherwise look like a modem the scan had missed.
        for (const auto& v : values) ASSERT_TRUE(v->ok());
    }
    // The kernel drivers' service keys, which hold the DeviceMap keys.
    static regtest::KeyTree ServiceKeyOf(const char* deviceMap) {
        // Cuts the last part off the path: A\B\DeviceMap becomes A\B.
        const std::string k(deviceMap);
        return {k.substr(0, k.rfind('\\')), false};
    }
    // Declared before values, so it is destroyed after them: the values are removed first, then
    // the trees that held them.
    regtest::ScopedKeyTrees services{{ServiceKeyOf(kUsbDeviceMap), ServiceKeyOf(kUsb20DeviceMap),
                                      ServiceKeyOf(kStickDeviceMap), ServiceKeyOf(kDrimvaleDeviceMap)}};
    std::vector<std::unique_ptr<regtest::ScopedRegValue>> values;
};

TEST_F(LegacyAttachedTest, ScanCodesFilterByKindAndConfiguration) {
    OnFreshThread([] {
        // Bit 0x20 selects devices without a configuration and 0x40 those with one, so 0x60 gives
        // both. The low bits name a kind, and zero there means every kind: 0x41 leaves only the
        // configured modem of kind 1, 0x3000.
        const Entries all{{1, 0x1A2B}, {1, 0x3000}, {4, 0x12345678}, {7, 0x0042}};
        const struct {
            uint8_t code;
            Entries expected;
        } table[] = {
            {0x60, all},
            {0x20, {{1, 0x1A2B}, {7, 0x0042}}},
            {0x40, {{1, 0x3000}, {4, 0x12345678}}},
            {0x41, {{1, 0x3000}}},
            {0x61, {{1, 0x1A2B}, {1, 0x3000}}},
        };
        for (const auto& t : table) {
            const Scan s = RunScan(t.code);
            EXPECT_EQ(s.first, HART_OK) << int(t.code);
            EXPECT_EQ(KindsAndIds(s), t.expected) << int(t.code);
            for (const auto& e : s.entries) EXPECT_EQ(e.present, 1);
        }
        const Scan s = RunScan(0x60);
        for (const auto& e : s.entries) {
            const bool busy = (e.kind == 1 && e.id == 0x1A2B) || e.kind == 4;
            EXPECT_EQ(e.inUse, busy ? 1 : 0) << int(e.kind) << " " << e.id;
        }
        // After a scan that found nothing, 0x80 returns HART_NOT_FOUND, not HART_INVALID_PARAMETER
        // as on a thread that never scanned, and asking again does not change that.
        HartDeviceEntry e{};
        EXPECT_EQ(RunScan(0x42).first, HART_NOT_FOUND) << "kind 2 is never found";
        EXPECT_EQ(viDUDU_AttachedDevices(0x80, &e), HART_NOT_FOUND);
        EXPECT_EQ(viDUDU_AttachedDevices(0x80, &e), HART_NOT_FOUND);
    });
}

TEST_F(LegacyAttachedTest, EachThreadKeepsItsOwnScan) {
    HartDeviceEntry a{}, b{};
    ASSERT_EQ(viDUDU_AttachedDevices(0x60, &a), HART_OK);
    OnFreshThread([&] {
        EXPECT_EQ(viDUDU_AttachedDevices(0x80, &b), HART_INVALID_PARAMETER) << "no scan on this thread yet";
        EXPECT_EQ(viDUDU_AttachedDevices(0x41, &b), HART_OK);
        EXPECT_EQ(viDUDU_AttachedDevices(0x80, &b), HART_NOT_FOUND);
    });
    // The fixture lists four devices and the first call returned one, so three remain. Had the
    // other thread's scan replaced this one, its end would have been reached already and the count
    // would be 0.
    int rest = 0;
    while (viDUDU_AttachedDevices(0x80, &a) == HART_OK) ++rest;
    EXPECT_EQ(rest, 3) << "this thread's scan went on untouched";
}

TEST_F(LegacyAttachedTest, WatcherPollsTheKernelDeviceNames) {
    HANDLE client = CreateEventW(nullptr, TRUE, FALSE, nullptr);
    ASSERT_EQ(viDUDU_NotifyPnP(client, 1), HART_OK);
    EXPECT_EQ(viDUDU_NotifyPnP(client, 1), HART_THREAD_RUNNING);
    // Names that exist when the watcher starts must not count as an arrival, so the event has to
    // stay clear at first.
    Sleep(300);
    EXPECT_EQ(WaitForSingleObject(client, 0), WAIT_TIMEOUT);
    {
        auto name = sim::CreateDosDeviceName(L"_viDUDU2USB7", L"\\Device\\viDUDUsim7");
        ASSERT_TRUE(name);
        // The name ending in 7 is expected at bit 23 of the mask.
        EXPECT_NE(GetUsbDosDeviceMask() & (1u << 23), 0u);
        EXPECT_EQ(WaitForSingleObject(client, 2000), WAIT_OBJECT_0) << "arrival";
        // The event is manual-reset and stays set after the arrival; without this reset the check
        // on the stick would see the old signal.
        ResetEvent(client);
        // Both names go at the end of this block. The stick's arrival left the event clear, so the
        // signal awaited after the block comes from a removal.
        auto stick = sim::CreateDosDeviceName(L"_theKELOstick0", L"\\Device\\stick0");
        EXPECT_EQ(WaitForSingleObject(client, 600), WAIT_TIMEOUT) << "a stick is not watched";
    }
    EXPECT_EQ(WaitForSingleObject(client, 2000), WAIT_OBJECT_0) << "removal";
    EXPECT_EQ(viDUDU_NotifyPnP(nullptr, 3), HART_OK);
    // The second stop finds no thread, which shows that the first one really ended the watcher.
    EXPECT_EQ(viDUDU_NotifyPnP(nullptr, 3), HART_THREAD_NOT_STARTED);
    CloseHandle(client);
}

// WinUSB mode: the device service's stand-in runs and keeps the enumeration
// key; the modems are simulated on their device paths.
class ServiceAttachedTest : public ::testing::Test {
protected:
    void SetUp() override {
        // Entries left by an earlier run would show up as extra modems, so the key is emptied
        // before the service starts.
        regtest::DeleteKeyTree(kEnumKey, true);
        service = std::make_unique<usbtest::ScopedDeviceService>();
        ASSERT_TRUE(service->running());
        ASSERT_TRUE(IsWinUsbMode());
    }
    // The registry values go first, while the service that keeps the enumeration key is still
    // running.
    void TearDown() override {
        values.clear();
        service.reset();
    }
    // The value's name is the device path and its data the modem's id, so one id can appear under
    // several paths.
    void Enum(const std::string& path, uint32_t id) {
        values.push_back(std::make_unique<regtest::ScopedRegValue>(kEnumKey, path, id, true));
    }
    void Configure(int number, const char* name, uint32_t id) {
        values.push_back(std::make_unique<regtest::ScopedRegValue>(ConfigKey(true, number), name, id, true));
    }
    std::unique_ptr<usbtest::ScopedDeviceService> service;
    std::vector<std::unique_ptr<regtest::ScopedRegValue>> values;
};

TEST_F(ServiceAttachedTest, ScanListsTheEnumeratedModemsOnceWithTheirState) {
    Enum("\\\\?\\usb#vid_08cc&pid_0030#a", 0x1001);
    Enum("\\\\?\\usb#vid_08cc&pid_0030#b", 0x1002);
    Enum("\\\\?\\usb#vid_08cc&pid_0030#c", 0x1003);
    // A second path for id 0x1002; the scan has to merge the two into one entry.
    Enum("\\\\?\\usb#vid_08cc&pid_0030#b-again", 0x1002);
    Configure(7, "USB-Id", 0x1001);
    // Has to stay in scope until the scans are done, because holding the modem is what makes it
    // count as in use.
    usbtest::HeldModem held(0x1003);
    ASSERT_TRUE(held.held());
    OnFreshThread([] {
        const Scan all = RunScan(0x60);
        EXPECT_EQ(KindsAndIds(all), (Entries{{1, 0x1001}, {1, 0x1002}, {1, 0x1003}}));
        for (const auto& e : all.entries) {
            EXPECT_EQ(e.present, 1);
            EXPECT_EQ(e.inUse, e.id == 0x1003 ? 1 : 0) << e.id;
        }
        // Modem 0x1003 is listed although it is held: being in use sets a flag but does not
        // filter, and only the configured 0x1001 drops out.
        EXPECT_EQ(KindsAndIds(RunScan(0x20)), (Entries{{1, 0x1002}, {1, 0x1003}}));
        EXPECT_EQ(KindsAndIds(RunScan(0x41)), (Entries{{1, 0x1001}}));
        EXPECT_EQ(RunScan(0x43).first, HART_NOT_FOUND);
    });
}

TEST_F(ServiceAttachedTest, SticksAndBluetoothModemsComeFromTheModemInterfaceClass) {
    // Windows keeps instance ids in capitals; the prefixes match regardless.
    usbtest::ScopedModemInterfaceDevice stick("USB\\Vid_08cc&Pid_0032\\1234-56");
    usbtest::ScopedModemInterfaceDevice drim("USB\\VID_08CC&PID_0033\\SN0042");
    // No id can be read from ABC, so this device must be left out. The next one has digits but
    // another product id, and is left out too.
    usbtest::ScopedModemInterfaceDevice noDigits("USB\\VID_08CC&PID_0033\\ABC");
    usbtest::ScopedModemInterfaceDevice other("USB\\VID_08CC&PID_0034\\0815");
    ASSERT_TRUE(stick.ok() && drim.ok() && noDigits.ok() && other.ok());
    Enum("\\\\?\\usb#vid_08cc&pid_0030#a", 0x1001);
    // The configuration names the stick by its text with the dash, while the scan reports the same
    // stick as the number 0x123456.
    values.push_back(std::make_unique<regtest::ScopedRegValue>(ConfigKey(true, 5), "HART-Stick", "1234-56", true));
    ASSERT_TRUE(values.back()->ok());
    OnFreshThread([] {
        EXPECT_EQ(KindsAndIds(RunScan(0x60)), (Entries{{1, 0x1001}, {4, 0x123456}, {7, 0x42}}));
        EXPECT_EQ(KindsAndIds(RunScan(0x40)), (Entries{{4, 0x123456}}));
        // Kind 7 is unconfigured too, but the low bits of 0x21 ask for kind 1 alone.
        EXPECT_EQ(KindsAndIds(RunScan(0x21)), (Entries{{1, 0x1001}}));
    });
}

TEST_F(ServiceAttachedTest, WatcherFollowsTheServicesPnpEvent) {
    HANDLE client = CreateEventW(nullptr, TRUE, FALSE, nullptr);
    EXPECT_EQ(viDUDU_NotifyPnP(client, 1), HART_THREAD_NOT_STARTED) << "no PnP event: nothing starts";
    // Confirms that the failed start left no thread behind, so the later start is not refused as
    // already running.
    EXPECT_EQ(viDUDU_NotifyPnP(nullptr, 3), HART_THREAD_NOT_STARTED);
    usbtest::ServicePnpEvent pnp;
    ASSERT_TRUE(pnp.ok());
    ASSERT_EQ(viDUDU_NotifyPnP(client, 1), HART_OK);
    EXPECT_EQ(viDUDU_NotifyPnP(client, 2), HART_THREAD_RUNNING);
    // A pulse can come before the watcher is waiting and be lost, so it is repeated until the
    // client's event is set.
    EXPECT_TRUE(usbtest::WaitFor([&] {
        pnp.Pulse();
        return WaitForSingleObject(client, 20) == WAIT_OBJECT_0;
    }));
    EXPECT_EQ(viDUDU_NotifyPnP(nullptr, 3), HART_OK);

    // Mode 2 pulses the client's event: a waiting thread is released.
    ResetEvent(client);
    // The first watcher was stopped before the event was reset, so it cannot set the event again
    // during this part.
    ASSERT_EQ(viDUDU_NotifyPnP(client, 2), HART_OK);
    // Written by the waiting thread and read by the pulsing loop, hence atomic.
    std::atomic<bool> released{false};
    std::thread waiter([&] { released = WaitForSingleObject(client, 3000) == WAIT_OBJECT_0; });
    // Repeated for the same reason, since the waiter may not have reached its wait yet. The result
    // is not needed here: the waiter gives up after 3 s, so the join ends and released holds the
    // outcome.
    usbtest::WaitFor([&] {
        pnp.Pulse();
        return released.load();
    });
    waiter.join();
    EXPECT_TRUE(released.load());
    // The event is manual-reset, so a plain set as in mode 1 would still be visible here.
    EXPECT_EQ(WaitForSingleObject(client, 0), WAIT_TIMEOUT) << "pulsed, not left set";
    EXPECT_EQ(viDUDU_NotifyPnP(nullptr, 3), HART_OK);
    CloseHandle(client);
}

TEST_F(ServiceAttachedTest, ASecondProcessGetsInUseAndTheScanSaysSo) {
    usbtest::ScopedFirmwareFolder firmware(usbtest::FirstChipImage(), usbtest::SecondChipImage());
    sim::UsbModemConfig cfg;
    cfg.id = 0x4711;
    cfg.firmware = usbtest::FirstChipImage();
    sim::SimUsbModem modem(cfg);
    sim::UsbPipeServer server(modem, usbtest::UniquePipePath("attached"));
    ASSERT_TRUE(server.Start());
    // Lists the simulated modem under the path of its own pipe, where an open by id can find it.
    Enum(server.path(), 0x4711);

    uint8_t index = 0;
    ASSERT_EQ(DeviceTable::Instance().OpenAtFreeIndex(&index, 1, [](uint8_t i) { return MakeUsbModem(i, 0x4711, true); }),
              HART_OK);
    // The program path is quoted because the folder may contain spaces. The folder has to end with
    // a separator, as the file name is appended directly.
    std::string cmd = "\"";
    cmd += usbtest::ProgramFolder();
    cmd += "usb_open_probe.exe\" 4711";
    STARTUPINFOA si{};
    si.cb = sizeof si;
    PROCESS_INFORMATION pi{};
    // CreateProcessA takes a writable, null-terminated command line, so the string is copied into
    // a buffer of its own.
    std::vector<char> line(cmd.begin(), cmd.end());
    line.push_back('\0');
    ASSERT_TRUE(CreateProcessA(nullptr, line.data(), nullptr, nullptr, FALSE, 0, nullptr, nullptr, &si, &pi));
    // The exit code is read only after the process has ended; before that, GetExitCodeProcess
    // would report STILL_ACTIVE.
    ASSERT_EQ(WaitForSingleObject(pi.hProcess, 20000), WAIT_OBJECT_0);
    DWORD code = 0;
    GetExitCodeProcess(pi.hProcess, &code);
    CloseHandle(pi.hProcess);
    CloseHandle(pi.hThread);
    // The probe passes its result back as the exit code, which is compared with the driver's
    // status while this process holds the modem.
    EXPECT_EQ(code, HART_IN_USE);

    OnFreshThread([] {
        const Scan s = RunScan(0x60);
        ASSERT_EQ(s.entries.size(), 1u);
        EXPECT_EQ(s.entries[0].id, 0x4711u);
        EXPECT_EQ(s.entries[0].inUse, 1);
    });
    EXPECT_EQ(viDUDU_CloseDevice(index), HART_OK);
    // The same scan after the close still lists the modem, now free, so the flag above came from
    // the open handle and not from the enumeration entry.
    OnFreshThread([] {
        const Scan s = RunScan(0x60);
        ASSERT_EQ(s.entries.size(), 1u);
        EXPECT_EQ(s.entries[0].inUse, 0);
    });
}
