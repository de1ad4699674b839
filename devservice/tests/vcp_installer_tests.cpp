// The virtual COM port installer on real SetupAPI test devices, with the
// calls Wine lacks (COM port database, DiInstallDevice, class install
// parameters, DOS names) behind the fake seam.
#include <gtest/gtest.h>

#include <algorithm>
#include <fstream>

#include "../../testsupport/system_library.h"
#include "../device_records.h"
#include "../install_api.h"
#include "../service_log.h"
#include "../vcp_installer.h"
#include "fake_install_api.h"
#include "registry_helpers.h"
#include "test_devices.h"

using namespace devsvc;
using namespace devtest;

namespace {

const GUID kVcp = GUID_DEVINTERFACE_VKT_VCP;

// The id is padded to four lower-case hexadecimal digits: 0x77 on COM1 gives "Morvane VCP for
// qxVKT USB 0077 (COM1)".
std::string Friendly(uint32_t id, const char* port) {
    char text[128];
    std::snprintf(text, sizeof text, "Morvane VCP for qxVKT USB %04x (%s)", id, port);
    return text;
}

std::optional<TestPort> ByName(const char* portName) {
    for (auto& p : ListPorts(kVcp))
        if (p.portName == portName) return p;
    return std::nullopt;
}

// Reads the port settings from the Ports section of the Windows profile. The colon belongs to the
// entry name, and a missing entry reads as empty.
std::string Profile(const char* entry) {
    char text[81] = {};
    GetProfileStringA("Ports", entry, "", text, 80);
    return text;
}

class InstallerTest : public ::testing::Test {
protected:
    void SetUp() override {
        // The current directory belongs to the whole process, so it is kept here and put back in
        // TearDown.
        GetCurrentDirectoryA(sizeof oldDir_, oldDir_);
        char tmp[MAX_PATH];
        GetTempPathA(sizeof tmp, tmp);
        dir_ = std::string(tmp) + "qxvkt_installer_test";
        CreateDirectoryA(dir_.c_str(), nullptr);
        std::ofstream(dir_ + "\\vportdrv.inf")
            << "[Version]\r\nSignature=\"$WINDOWS NT$\"\r\nClass=Ports\r\n"
               "ClassGuid={4D36E978-E325-11CE-BFC1-08002BE10318}\r\nProvider=test\r\n";
        // Makes the INF written above reachable by its bare file name.
        SetCurrentDirectoryA(dir_.c_str());
        RemoveAllPortDevices();
        ClearConfig();
        // A null value deletes the entry. Settings left by an earlier test would otherwise be
        // carried along when a port moves.
        for (const char* e : {"COM1:", "COM5:", "COM6:", "COM7:", "COM9:"}) WriteProfileStringA("Ports", e, nullptr);
    }
    void TearDown() override {
        RemoveAllPortDevices();
        ClearConfig();
        for (const char* e : {"COM1:", "COM5:", "COM6:", "COM7:", "COM9:"}) WriteProfileStringA("Ports", e, nullptr);
        SetCurrentDirectoryA(oldDir_);
    }

    FakeInstallApi api_;
    // Built from api_, which therefore has to be declared before it.
    CVcpInstaller installer_{api_};
    char oldDir_[MAX_PATH] = {};
    std::string dir_;
};

}  // namespace

// Five entries meet three ports: COM5 gets a new id, COM7 is right already, COM9 has no entry and
// COM6 has no port yet. Entries 2 and 3 ask for no port, so one installation is enough and three
// ports remain.
TEST_F(InstallerTest, RenumerateCorrectsRemovesAndInstalls) {
    SetUsbConfig(0, 0x1234, 5);            // present with another id
    SetUsbConfig(1, 0x2222, 6);            // not present: installed
    SetUsbConfig(2, 0x3333, std::nullopt);  // no port wanted
    SetUsbConfig(3, 0x4444, 0);             // port 0: none
    std::string wrongId = CreatePortDevice(&kVcp, "COM5", 0x9999);
    std::string unconfigured = CreatePortDevice(&kVcp, "COM9", 0x1111);
    // Has no DeviceId on purpose: it must match the id 0 of entry 4, and the value must still be
    // missing afterwards.
    std::string correct = CreatePortDevice(&kVcp, "COM7", std::nullopt);
    SetUsbConfig(4, 0, 7);  // COM7 with id 0 matches the port without DeviceId
    ASSERT_FALSE(wrongId.empty());

    installer_.UpdateVirtualComPorts(false);

    auto fixed = FindPort(kVcp, wrongId);
    ASSERT_TRUE(fixed);
    EXPECT_EQ(fixed->portName, "COM5");
    EXPECT_EQ(fixed->deviceId, 0x1234u);
    EXPECT_EQ(fixed->friendlyName, Friendly(0x1234, "COM5"));
    EXPECT_FALSE(ByName("COM9")) << "unconfigured port removed";
    auto kept = FindPort(kVcp, correct);
    ASSERT_TRUE(kept);
    EXPECT_EQ(kept->deviceId, std::nullopt) << "already correct: untouched";

    auto added = ByName("COM6");
    ASSERT_TRUE(added);
    EXPECT_EQ(added->deviceId, 0x2222u);
    EXPECT_EQ(added->friendlyName, Friendly(0x2222, "COM6"));
    EXPECT_EQ(ListPorts(kVcp).size(), 3u);
    EXPECT_EQ(api_.installs, 1);

    // The new port was first COM1 (the class installer's choice) and moved to COM6.
    EXPECT_EQ(api_.released, (std::vector<DWORD>{1}));
    EXPECT_EQ(api_.claimed, (std::vector<DWORD>{6}));
    // COM1 had no settings to hand on, so the new port gets these defaults.
    EXPECT_EQ(Profile("COM6:"), "9600,n,8,1");
    EXPECT_EQ(Profile("COM1:"), "");
    // Restart asked for the re-identified port and the renamed one; removal parameters for the other.
    EXPECT_EQ(std::count(api_.classParams.begin(), api_.classParams.end(), DIF_PROPERTYCHANGE), 2);
    EXPECT_EQ(std::count(api_.classParams.begin(), api_.classParams.end(), DIF_REMOVE), 1);
    // Each opening of the port database has been matched by a close.
    EXPECT_EQ(api_.openDatabases, 0);
}

TEST_F(InstallerTest, ReinstallRefusesAClaimedPortThatRenumerateTakes) {
    SetUsbConfig(0, 0xAB, 6);
    // Marks COM6 as taken in the database although no device has it. With true the installer
    // respects that and does not even start an installation; with false it takes the number all
    // the same.
    api_.Claim(6);
    installer_.UpdateVirtualComPorts(true);
    EXPECT_TRUE(ListPorts(kVcp).empty());
    EXPECT_EQ(api_.installs, 0);

    installer_.UpdateVirtualComPorts(false);
    auto added = ByName("COM6");
    ASSERT_TRUE(added);
    EXPECT_EQ(added->deviceId, 0xABu);
}

TEST_F(InstallerTest, NumberGivenByTheClassInstallerIsKept) {
    // COM1 is also what the class installer hands out first, so there is nothing to rename: the id
    // and the friendly name are written, but no number is released.
    SetUsbConfig(0, 0x77, 1);
    installer_.UpdateVirtualComPorts(false);
    auto added = ByName("COM1");
    ASSERT_TRUE(added);
    EXPECT_EQ(added->deviceId, 0x77u);
    EXPECT_EQ(added->friendlyName, Friendly(0x77, "COM1"));
    EXPECT_TRUE(api_.classParams.empty()) << "no restart";
    EXPECT_TRUE(api_.released.empty());
}

TEST_F(InstallerTest, RenumberingNeverTakesAnotherDevicesNumber) {
    // Another serial port (not one of ours) is COM6.
    std::string other = CreatePortDevice(nullptr, "COM6", std::nullopt);
    ASSERT_FALSE(other.empty());
    SetUsbConfig(0, 0x55, 6);
    installer_.UpdateVirtualComPorts(false);
    auto ports = ListPorts(kVcp);
    ASSERT_EQ(ports.size(), 1u);
    EXPECT_EQ(ports[0].portName, "COM1") << "keeps the class installer's free number";
    // The id is missing as well, so the next renumbering does not take this port for the
    // configured one.
    EXPECT_EQ(ports[0].deviceId, std::nullopt);
    EXPECT_TRUE(api_.claimed.empty());
    EXPECT_EQ(Profile("COM6:"), "");
}

TEST_F(InstallerTest, MovedPortTakesItsSerialMapAndDosName) {
    // The renamed port's old DOS name and serial map entry follow it.
    api_.dosDevices["COM1"] = "\\Device\\VcpTest0";
    HKEY map = nullptr;
    ASSERT_EQ(RegCreateKeyExA(HKEY_LOCAL_MACHINE, "Hardware\\DeviceMap\\SerialComm", 0, nullptr, REG_OPTION_VOLATILE,
                              KEY_ALL_ACCESS, nullptr, &map, nullptr),
              ERROR_SUCCESS);
    // The map goes from device name to port name; the size 5 is "COM1" with its zero.
    RegSetValueExA(map, "\\Device\\VcpTest0", 0, REG_SZ, reinterpret_cast<const BYTE*>("COM1"), 5);
    // Differs from the default 9600,n,8,1, so finding it under COM9 proves that the settings were
    // moved and not made anew.
    WriteProfileStringA("Ports", "COM1:", "19200,e,7,1");
    SetUsbConfig(0, 0x66, 9);

    installer_.UpdateVirtualComPorts(false);

    char data[16] = {};
    DWORD size = sizeof data;
    // Checked without ending the test, so that the value is deleted below even when the check
    // fails; it is outside what TearDown clears.
    EXPECT_EQ(RegQueryValueExA(map, "\\Device\\VcpTest0", nullptr, nullptr, reinterpret_cast<BYTE*>(data), &size),
              ERROR_SUCCESS);
    EXPECT_STREQ(data, "COM9");
    RegDeleteValueA(map, "\\Device\\VcpTest0");
    RegCloseKey(map);
    // Uses count, because the index operator would insert the missing name.
    EXPECT_EQ(api_.dosDevices.count("COM1"), 0u);
    EXPECT_EQ(api_.dosDevices["COM9"], "\\Device\\VcpTest0");
    EXPECT_EQ(Profile("COM9:"), "19200,e,7,1");
    EXPECT_EQ(Profile("COM1:"), "");
    ASSERT_TRUE(ByName("COM9"));
}

// Entry 0 matches the port that is present by number and id. Entry 1 asks for the same number with
// another id and must neither take that port over nor produce a second COM5.
TEST_F(InstallerTest, TwoModemsWithOnePortGetOnePort) {
    std::string present = CreatePortDevice(&kVcp, "COM5", 0x10);
    SetUsbConfig(0, 0x10, 5);
    SetUsbConfig(1, 0x20, 5);
    installer_.UpdateVirtualComPorts(false);
    auto first = FindPort(kVcp, present);
    ASSERT_TRUE(first);
    EXPECT_EQ(first->deviceId, 0x10u) << "the first in key order is matched";
    // The second gets an install of its own, which may not take COM5.
    EXPECT_EQ(api_.installs, 1);
    for (auto& p : ListPorts(kVcp))
        if (p.instanceId != present) {
            EXPECT_NE(p.portName, "COM5");
        }
}

// No configuration is needed: the ports go whatever their number or id, and nothing is installed
// in their place.
TEST_F(InstallerTest, RemoveAllRemovesEveryVirtualPort) {
    CreatePortDevice(&kVcp, "COM5", 1);
    CreatePortDevice(&kVcp, "COM6", 2);
    std::string other = CreatePortDevice(nullptr, "COM7", std::nullopt);
    installer_.RemoveAllVirtualComPorts();
    EXPECT_TRUE(ListPorts(kVcp).empty());
    EXPECT_EQ(api_.installs, 0);
}

// Devices registered under the virtual port's hardware id, installed or not.
int RegisteredVcpDevices() {
    // Searches all classes and includes devices that are not present, so one that was registered
    // but never got its driver is counted too.
    HDEVINFO set = SetupDiGetClassDevsA(nullptr, nullptr, nullptr, DIGCF_ALLCLASSES);
    if (set == INVALID_HANDLE_VALUE) return -1;
    int count = 0;
    SP_DEVINFO_DATA device{};
    device.cbSize = sizeof device;
    for (DWORD i = 0; SetupDiEnumDeviceInfo(set, i, &device); ++i) {
        char ids[512] = {};
        // The property is a list of strings; the comparison ends at the first zero and so looks at
        // the first id alone. The two bytes held back keep the list terminated.
        if (SetupDiGetDeviceRegistryPropertyA(set, &device, SPDRP_HARDWAREID, nullptr, reinterpret_cast<BYTE*>(ids),
                                              sizeof ids - 2, nullptr) &&
            lstrcmpiA(ids, kVcpHardwareId) == 0)
            ++count;
    }
    SetupDiDestroyDeviceInfoList(set);
    return count;
}

TEST_F(InstallerTest, AFailedDriverInstallationLeavesNoDeviceAndFails) {
    api_.failInstall = true;
    const int before = RegisteredVcpDevices();
    // A count of -1 means the search failed, and equal failures before and after would prove
    // nothing.
    ASSERT_GE(before, 0);
    bool reboot = false;
    EXPECT_FALSE(installer_.InstallVCP(false, kVcpInfName, kVcpHardwareId, 5, 0x10, &reboot));
    // The installation was really tried, so the equal count below means that the device registered
    // for it was taken back.
    EXPECT_EQ(api_.installs, 1);
    EXPECT_EQ(RegisteredVcpDevices(), before);
}

TEST_F(InstallerTest, NoDatabaseNoInstall) {
    api_.failOpen = true;
    SetUsbConfig(0, 0x10, 5);
    bool reboot = true;
    // A database that cannot be opened must end the installation with false and without a port.
    EXPECT_FALSE(installer_.InstallVCP(false, kVcpInfName, kVcpHardwareId, 5, 0x10, &reboot));
    EXPECT_FALSE(installer_.InstallVCP(false, "", kVcpHardwareId, 5, 0x10, &reboot));
    EXPECT_FALSE(installer_.InstallVCP(false, kVcpInfName, nullptr, 5, 0x10, &reboot));
    EXPECT_TRUE(ListPorts(kVcp).empty());
}

// msports.dll is a system library: taken from the system folder (where the
// test prefix keeps its stand-in, chosen by WINEDLLOVERRIDES=msports=n), never
// from the program's folder, even when a copy sits there.
TEST(SystemInstallApiLoad, TheComPortDatabaseComesFromTheSystemFolderOnly) {
    systemlib::Decoy decoy("msports.dll");
    // Without the copy in the program's folder the check below would pass without proving
    // anything.
    ASSERT_TRUE(decoy.made());
    SystemInstallApi api;
    HANDLE database = nullptr;
    // Comes before the question where the library was loaded from, because this call needs it
    // loaded.
    ASSERT_EQ(api.ComDBOpen(&database), ERROR_SUCCESS);
    EXPECT_TRUE(systemlib::LoadedFromSystemFolder("msports.dll")) << systemlib::LoadedFrom("msports.dll");
    EXPECT_EQ(api.ComDBClose(database), ERROR_SUCCESS);
}
