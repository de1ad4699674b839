// Enumeration records, the PnP event and the reading of a modem's id, with a
// fake WinUSB behind the seam; the log writer.
#include <gtest/gtest.h>

#include <windows.h>
#include <dbt.h>

#include <cstring>
#include <fstream>
#include <functional>
#include <sstream>

#include "../../platform/win/thread.h"
#include "../device_records.h"
#include "../service_log.h"
#include "fake_install_api.h"
#include "registry_helpers.h"
#include "test_devices.h"

using namespace devsvc;
using namespace devtest;

namespace {

// A modem behind the WinUSB seam.
class FakeWinUsb : public IWinUsb {
public:
    // A nonzero value makes the code under test ask for a four-byte id; zero makes it ask for two.
    uint16_t bcdDevice = 0x0100;
    uint32_t id = 0x00C0FFEE;
    bool failInitialize = false, failDescriptor = false, failTransfer = false;
    // Compared with each other by the tests to show that every opened WinUSB handle is freed, on
    // failures too.
    int initialized = 0, freed = 0;
    UsbSetupPacket lastSetup{};

    bool Initialize(HANDLE, void** h) override {
        if (failInitialize) return false;
        ++initialized;
        *h = this;
        return true;
    }
    void Free(void*) override { ++freed; }
    bool GetDescriptor(void*, uint8_t type, uint8_t, uint16_t, uint8_t* buffer, ULONG length,
                       ULONG* transferred) override {
        if (failDescriptor || type != 1 || length < 18) return false;
        std::memset(buffer, 0, 18);
        buffer[0] = 18;
        buffer[1] = 1;
        // The descriptor stores the number low byte first: 0x0100 becomes 00 in byte 12 and 01 in
        // byte 13.
        buffer[12] = static_cast<uint8_t>(bcdDevice);
        buffer[13] = static_cast<uint8_t>(bcdDevice >> 8);
        *transferred = 18;
        return true;
    }
    bool ControlTransfer(void*, const UsbSetupPacket& setup, uint8_t* buffer, ULONG length,
                         ULONG* transferred) override {
        // Stored before the checks, so a refused request can be inspected as well.
        lastSetup = setup;
        if (failTransfer || setup.request != VR_READ_ID || setup.requestType != 0xC0) return false;
        // Low byte first and only as many bytes as asked for: 0x00C0FFEE gives EE FF C0 00 for
        // four bytes and EE FF, that is 0xFFEE, for two.
        for (ULONG i = 0; i < length; ++i) buffer[i] = static_cast<uint8_t>(id >> (8 * i));
        *transferred = length;
        return true;
    }
};

// Makes an empty file whose path serves as a device path, so that opening the "modem" succeeds
// without hardware.
std::string TempFile(const char* name) {
    char dir[MAX_PATH];
    GetTempPathA(sizeof dir, dir);
    std::string path = std::string(dir) + name;
    HANDLE h = CreateFileA(path.c_str(), GENERIC_WRITE, 0, nullptr, CREATE_ALWAYS, 0, nullptr);
    CloseHandle(h);
    return path;
}

// A DEV_BROADCAST_DEVICEINTERFACE_W as the control handler receives it.
std::vector<uint8_t> Broadcast(DWORD deviceType, const std::string& name) {
    std::wstring wide(name.begin(), name.end());
    // Counted from the offset of dbcc_name, because the structure itself declares only one
    // character of the name. The size includes the terminator. Widening char by char is enough for
    // ASCII names.
    std::vector<uint8_t> b(offsetof(DEV_BROADCAST_DEVICEINTERFACE_W, dbcc_name) + (wide.size() + 1) * 2);
    auto* d = reinterpret_cast<DEV_BROADCAST_DEVICEINTERFACE_W*>(b.data());
    d->dbcc_size = static_cast<DWORD>(b.size());
    d->dbcc_devicetype = deviceType;
    std::memcpy(d->dbcc_name, wide.c_str(), (wide.size() + 1) * 2);
    return b;
}

// Waits on the named PnP event, as the library's watcher does, while `act` runs.
bool PulsedDuring(const std::function<void()>& act) {
    HANDLE watched = OpenEventW(SYNCHRONIZE, FALSE, kPnpEventName);
    if (watched == nullptr) return false;
    // Stays like this if the waiter never gets to its wait, which then counts as no pulse.
    DWORD result = WAIT_FAILED;
    // A pulse wakes only a thread already in the wait: the waiter signals
    // `ready` and enters the wait in one call, so once `ready` is set it waits.
    win::Event ready(true, false);
    win::Thread waiter;
    waiter.start([&] { result = SignalObjectAndWait(ready.get(), watched, 3000, FALSE); });
    if (ready.wait(5000)) act();
    // The wait ends by itself after 3000 ms, so 5000 ms is enough to join and result can then be
    // read. A test that expects no pulse takes the full three seconds.
    waiter.join(5000);
    CloseHandle(watched);
    return result == WAIT_OBJECT_0;
}

class DeviceRecordsTest : public ::testing::Test {
protected:
    void SetUp() override {
        // The key is real registry state that outlives a test, so it is cleared both before and
        // after each one.
        CDeviceRecords::DeleteEnumKey();
        ASSERT_TRUE(pnp_.valid());
        records_.SetPnpEvent(pnp_.get());
        path_ = TempFile("qxvkt_modem_1.dev");
    }
    void TearDown() override {
        RemoveAllPortDevices();
        // pnp_ is declared after records_ and so is destroyed first; the records must give the
        // event up before that.
        records_.SetPnpEvent(nullptr);
        CDeviceRecords::DeleteEnumKey();
        DeleteFileA(path_.c_str());
    }

    FakeWinUsb usb_;
    CDeviceRecords records_{usb_};
    win::Event pnp_{true, false, kPnpEventName};
    std::string path_;
};

}  // namespace

TEST_F(DeviceRecordsTest, ArrivalRecordsTheIdAndPulses) {
    auto b = Broadcast(DBT_DEVTYP_DEVICEINTERFACE, path_);
    bool handled = false;
    // The action runs on this thread while the waiter waits, so handled can be read without a lock
    // afterwards.
    EXPECT_TRUE(PulsedDuring([&] { handled = records_.OnDeviceEvent(DBT_DEVICEARRIVAL, b.data()); }));
    EXPECT_TRUE(handled);
    EXPECT_EQ(ReadDword(kEnumKeyPath, path_.c_str()), 0x00C0FFEEu);
    // The fake's bcdDevice is nonzero, hence the request for all four bytes.
    EXPECT_EQ(usb_.lastSetup.length, 4);
    EXPECT_EQ(usb_.freed, usb_.initialized);
    // A zero timeout only tests the state: an event left set would make later waiters return
    // without any new change.
    EXPECT_NE(WaitForSingleObject(pnp_.get(), 0), WAIT_OBJECT_0) << "pulsed, never left set";

    EXPECT_TRUE(PulsedDuring([&] { records_.OnDeviceEvent(DBT_DEVICEREMOVECOMPLETE, b.data()); }));
    EXPECT_EQ(ReadDword(kEnumKeyPath, path_.c_str()), std::nullopt);
    EXPECT_EQ(ValueCount(kEnumKeyPath), 0);
}

// With bcdDevice 0 only the low half of 0x00C0FFEE is requested, so the bytes EE FF read as
// 0xFFEE.
TEST_F(DeviceRecordsTest, IdOfTwoBytesWithoutBcdDevice) {
    usb_.bcdDevice = 0;
    EXPECT_EQ(records_.GetDeviceSerialNumber(path_.c_str()), 0xFFEEu);
    EXPECT_EQ(usb_.lastSetup.length, 2);
    EXPECT_EQ(usb_.lastSetup.value, 0);
    EXPECT_EQ(usb_.lastSetup.index, 0);
}

TEST_F(DeviceRecordsTest, FailuresReadAsIdZero) {
    struct Case {
        const char* what;
        bool init, desc, transfer;
    } cases[] = {{"initialize", true, false, false}, {"descriptor", false, true, false}, {"transfer", false, false, true}};
    // Each round fails one step with a fresh fake. The freed count must match in all of them:
    // nothing to free when Initialize fails, one handle to free when a later step does.
    for (const auto& c : cases) {
        FakeWinUsb usb;
        usb.failInitialize = c.init;
        usb.failDescriptor = c.desc;
        usb.failTransfer = c.transfer;
        CDeviceRecords records(usb);
        EXPECT_EQ(records.GetDeviceSerialNumber(path_.c_str()), 0u) << c.what;
        EXPECT_EQ(usb.freed, usb.initialized) << c.what;
    }
    // Here the path itself cannot be opened, so the failure comes before WinUSB is reached.
    EXPECT_EQ(records_.GetDeviceSerialNumber("\\\\.\\no_such_modem"), 0u);
}

TEST_F(DeviceRecordsTest, ModemHeldByAnotherProcessIsRecordedWithIdZero) {
    // Share mode 0 refuses any second open, even from the same process, so this handle has the
    // effect of another program holding the modem.
    HANDLE held = CreateFileA(path_.c_str(), GENERIC_READ | GENERIC_WRITE, 0, nullptr, OPEN_EXISTING, 0, nullptr);
    ASSERT_NE(held, INVALID_HANDLE_VALUE);
    records_.DeviceArrival(path_.c_str());
    CloseHandle(held);
    EXPECT_EQ(ReadDword(kEnumKeyPath, path_.c_str()), 0u);
    // The open failed first, so WinUSB was never asked, yet the modem is still listed with id 0.
    EXPECT_EQ(usb_.initialized, 0);
}

TEST_F(DeviceRecordsTest, RemovalOfAnUnknownModemStillPulses) {
    // SetUp has cleared the key, so there is no value to delete; watchers must be woken all the
    // same.
    auto b = Broadcast(DBT_DEVTYP_DEVICEINTERFACE, "\\\\?\\usb#never_seen");
    EXPECT_TRUE(PulsedDuring([&] { records_.OnDeviceEvent(DBT_DEVICEREMOVECOMPLETE, b.data()); }));
}

TEST_F(DeviceRecordsTest, OtherBroadcastsChangeNothing) {
    auto port = Broadcast(DBT_DEVTYP_PORT, path_);
    auto iface = Broadcast(DBT_DEVTYP_DEVICEINTERFACE, path_);
    // One wait covers three cases: a wrong device type, an event that is neither arrival nor
    // completed removal, and no data. A pulse from any of them fails the test.
    EXPECT_FALSE(PulsedDuring([&] {
        EXPECT_FALSE(records_.OnDeviceEvent(DBT_DEVICEARRIVAL, port.data()));
        EXPECT_FALSE(records_.OnDeviceEvent(DBT_DEVICEQUERYREMOVE, iface.data()));
        EXPECT_FALSE(records_.OnDeviceEvent(DBT_DEVICEARRIVAL, nullptr));
    }));
    // Ignored broadcasts must not even create the key.
    EXPECT_FALSE(KeyExists(kEnumKeyPath));
}

TEST_F(DeviceRecordsTest, NameIsReadOnlyWithinTheBroadcast) {
    // A name without its terminator ends at the broadcast's size.
    auto b = Broadcast(DBT_DEVTYP_DEVICEINTERFACE, path_ + "XYZ");
    // Cuts four characters, "XYZ" and the terminator, so the stated size ends exactly after path_.
    // The bytes are still in the buffer, and a reader that ignored the size would record the name
    // with "XYZ" on it.
    reinterpret_cast<DEV_BROADCAST_HDR*>(b.data())->dbch_size -= 4 * sizeof(wchar_t);
    records_.OnDeviceEvent(DBT_DEVICEARRIVAL, b.data());
    EXPECT_EQ(ReadDword(kEnumKeyPath, path_.c_str()), 0x00C0FFEEu);
}

TEST_F(DeviceRecordsTest, StartupEnumerationListsPresentModemsWithoutAPulse) {
    // Devices left by an earlier run would otherwise be enumerated too.
    RemoveAllPortDevices();
    std::string instance = CreatePortDevice(&GUID_DEVINTERFACE_VKT_USB_MODEM, nullptr, std::nullopt);
    ASSERT_FALSE(instance.empty());
    std::string path = InterfacePath(GUID_DEVINTERFACE_VKT_USB_MODEM, instance);
    ASSERT_FALSE(path.empty());
    FakeInstallApi install;
    install.Claim(3);
    // Enumeration writes the records silently; only arrivals and removals signal the event.
    EXPECT_FALSE(PulsedDuring([&] { records_.EnumerateDevices(install); }));
    RemoveAllPortDevices();
    // The test device has no file behind its path: recorded with id 0.
    EXPECT_EQ(ReadDword(kEnumKeyPath, path.c_str()), 0u);
    EXPECT_EQ(install.openDatabases, 0);

    CDeviceRecords::DeleteEnumKey();
    EXPECT_FALSE(KeyExists(kEnumKeyPath));
    // Deleting the enumeration key must leave the devices key in place.
    EXPECT_TRUE(KeyExists(kDevicesKeyPath));
}

// The log writer.

namespace {

std::string ReadLog() {
    // Binary mode keeps CR LF as written, which the exact matches below need. A missing file reads
    // as an empty string.
    std::ifstream f(LogFilePath(), std::ios::binary);
    std::stringstream s;
    s << f.rdbuf();
    return s.str();
}

}  // namespace

TEST(ServiceLog, LineFormatWithAndWithoutFunction) {
    SYSTEMTIME now;
    GetSystemTime(&now);
    LogMessage(LogRecord{4, "CheckComPort", 321}, "marker %s %d", "A1", 7);
    LogMessage(LogRecord{3, nullptr, 0}, "marker B2");
    std::string log = ReadLog();
    size_t a = log.find("qxVKT Service-CheckComPort(321)): marker A1 7\r\n");
    ASSERT_NE(a, std::string::npos);
    ASSERT_GE(a, 26u);
    // The stamp "[YYYY-MM-DD|hh:mm:ss.mmm] " is 26 characters long. Its first 12 hold the date
    // with both delimiters, and positions 24 and 25 are the closing bracket and the space.
    std::string stamp = log.substr(a - 26, 26);
    char date[16];
    std::snprintf(date, sizeof date, "[%04d-%02d-%02d|", now.wYear, now.wMonth, now.wDay);
    EXPECT_EQ(stamp.substr(0, 12), date) << "UTC date";
    EXPECT_EQ(stamp[24], ']');
    EXPECT_EQ(stamp[25], ' ');
    // A null function leaves out the name and the line number, so the source name is followed
    // directly by the colon.
    EXPECT_NE(log.find("] qxVKT Service: marker B2\r\n"), std::string::npos);
}

TEST(ServiceLog, LevelsAboveFiveAreDropped) {
    // Level 6 is the first one above the limit of 5.
    LogMessage(LogRecord{6, nullptr, 0}, "marker dropped C3");
    EXPECT_EQ(ReadLog().find("marker dropped C3"), std::string::npos);
}

TEST(ServiceLog, LongLinesAreCut) {
    size_t before = ReadLog().size();
    // The message is cut to 1023 characters, then the line with its 15-character prefix, then the
    // stamped text: 26 + 15 + 982 letters make 1023.
    LogMessage(LogRecord{1, nullptr, 0}, "%s", std::string(3000, 'L').c_str());
    std::string log = ReadLog();
    // The stamped line is cut at 1023 characters, its line break with it.
    EXPECT_EQ(log.size() - before, 1023u);
    EXPECT_NE(log.back(), '\n');
    // The cut line has no line break, so this one is appended to it and closes it for whatever is
    // logged next.
    LogMessage(LogRecord{1, nullptr, 0}, "after the cut");
}

TEST(ServiceLog, DeletedFileIsCreatedAgain) {
    // Needs a log file to be there already, or the deletion fails and the test stops here.
    ASSERT_TRUE(DeleteFileA(LogFilePath().c_str()));
    LogMessage(LogRecord{4, nullptr, 0}, "marker D4");
    std::string log = ReadLog();
    // Position 26 is right behind the first stamp, so the marker is the first record of a new
    // file.
    EXPECT_EQ(log.find("qxVKT Service: marker D4\r\n"), 26u);
}
