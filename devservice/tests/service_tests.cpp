// The real plugwatch.exe installed, started, used through its pipe, stopped
// and removed under Wine's service control manager.
#include <gtest/gtest.h>

#include <fstream>
#include <sstream>

#include "../device_records.h"
#include "../pipe_message.h"
#include "../pipe_server.h"
#include "../service.h"
#include "../service_log.h"
#include "registry_helpers.h"
#include "messages.h"
#include "service_host.h"
#include "test_devices.h"

using namespace devsvc;
using namespace devtest;

namespace {

const std::string kConfig = kConfigKeyPath;

// True when the service answers with its eight zero bytes.
bool Call(const std::vector<uint8_t>& message) { return CallConfigPipe(message) == std::vector<uint8_t>(8, 0); }

// True says that the message was answered, not that it was carried out: invalid messages get the
// same eight zero bytes, so the tests read the registry as well.
bool SetDword(const char* key, const char* name, uint32_t v) {
    return Call(SetValueMessage(key, name, kValueTypeDword, &v, 4));
}

bool SetText(const char* key, const char* name, const std::string& text) {
    // The size counts the terminating zero, so a text of 17 characters is sent as 18 bytes.
    return Call(SetValueMessage(key, name, kValueTypeString, text.c_str(), static_cast<uint32_t>(text.size() + 1)));
}

std::string ReadLog() {
    // Binary mode keeps the CR LF line ends that the log checks look for.
    std::ifstream f(LogFilePath(), std::ios::binary);
    std::stringstream s;
    s << f.rdbuf();
    return s.str();
}

// Gives each test its own copy of the program, no Ports devices and no configuration, and clears
// the same things afterwards, so the order of the tests does not matter.
class ServiceTest : public ::testing::Test {
protected:
    void SetUp() override {
        // When this fails, the test body is skipped but TearDown still runs.
        ASSERT_TRUE(host_.Prepare());
        RemoveAllPortDevices();
        ClearConfig();
    }
    void TearDown() override {
        // The service goes first, so that it cannot react to the devices and keys being removed
        // below.
        host_.Cleanup();
        RemoveAllPortDevices();
        ClearConfig();
        CDeviceRecords::DeleteEnumKey();
    }
    ServiceHost host_;
};

}  // namespace

TEST_F(ServiceTest, CommandLineInstallsAndRemoves) {
    // Starts at 1 so that the 0 expected below has to come from the process.
    DWORD code = 1;
    // Without "-" or "/" the word goes to the dispatcher, which fails outside the manager.
    host_.Run("install", &code);
    EXPECT_EQ(code, 0u);
    EXPECT_FALSE(host_.Installed());

    // The option is taken in any case and with either sign, as the -INSTALL, /install and /Remove
    // of this test show.
    EXPECT_EQ(host_.Run("-INSTALL", &code), "qxVKT Service installed.\n");
    EXPECT_EQ(code, 0u);
    std::string image, display;
    DWORD start = 0, type = 0;
    ASSERT_TRUE(host_.Config(&image, &start, &type, &display));
    EXPECT_EQ(image, "\"" + host_.Folder() + "\\plugwatch.exe\"") << "quoted program path";
    EXPECT_EQ(start, static_cast<DWORD>(SERVICE_AUTO_START));
    EXPECT_EQ(type, static_cast<DWORD>(SERVICE_WIN32_OWN_PROCESS));
    EXPECT_EQ(display, "qxVKT Service");

    // rfind with position 0 tests the beginning of the text, leaving the error detail behind it
    // open. The exit code is 0 on failure too, so the output is what tells success from failure.
    EXPECT_EQ(host_.Run("/install", &code).rfind("CreateService failed - ", 0), 0u);
    EXPECT_EQ(code, 0u);
    EXPECT_EQ(host_.Run("/Remove", &code), "qxVKT Service removed.\n");
    EXPECT_FALSE(host_.Installed());
    EXPECT_EQ(host_.Run("-remove", &code).rfind("OpenService failed - ", 0), 0u);
    EXPECT_EQ(code, 0u);
}

// One long run in which each stage builds on the one before: devices, start, configuration through
// the pipe, invalid messages, renumbering, removal, stop and log.
TEST_F(ServiceTest, RunsThePipeKeepsTheRecordsAndStops) {
    // A modem present before the start is listed by the start-up enumeration.
    std::string modem = CreatePortDevice(&GUID_DEVINTERFACE_VKT_USB_MODEM, nullptr, std::nullopt);
    std::string modemPath = InterfacePath(GUID_DEVINTERFACE_VKT_USB_MODEM, modem);
    ASSERT_FALSE(modemPath.empty());
    // Virtual ports: one with a wrong id, one that no modem configures.
    const GUID vcp = GUID_DEVINTERFACE_VKT_VCP;
    std::string wrongId = CreatePortDevice(&vcp, "COM5", 0x9999);
    std::string unconfigured = CreatePortDevice(&vcp, "COM8", 0x1111);

    ASSERT_EQ(host_.Run("-install"), "qxVKT Service installed.\n");
    ASSERT_TRUE(host_.Start());
    SERVICE_STATUS_PROCESS st = host_.Status();
    EXPECT_EQ(st.dwControlsAccepted, static_cast<DWORD>(SERVICE_ACCEPT_STOP));
    EXPECT_EQ(st.dwCheckPoint, 0u);

    // The record is a value named by the interface path. Its content 0 is the serial number that
    // the log line checked below shows.
    EXPECT_EQ(ReadDword(kEnumKeyPath, modemPath.c_str()), 0u);
    // OpenEvent does not create anything, so a handle proves that the service made the event.
    HANDLE pnp = OpenEventW(SYNCHRONIZE, FALSE, kGlobalPnpEventName);
    EXPECT_NE(pnp, nullptr);
    // Has to be closed here: an open handle would keep the named event alive and break the check
    // after the stop that it is gone.
    if (pnp) CloseHandle(pnp);

    // The configuration as the configuration program writes it.
    for (int i = 0; i < 3; ++i) EXPECT_TRUE(Call(KeyMessage(svcmsg::Command::DeleteKey, std::to_string(i))));
    EXPECT_TRUE(SetDword("0", "USB-Id", 0x1234));
    EXPECT_TRUE(SetDword("0", "SerialPort", 5));
    EXPECT_TRUE(Call(KeyMessage(svcmsg::Command::CreateKey, "1")));
    EXPECT_TRUE(SetText("2", "HART-Stick", "SECRET-0815-STICK"));
    EXPECT_EQ(ReadDword((kConfig + "\\0").c_str(), "USB-Id"), 0x1234u);
    EXPECT_EQ(ReadDword((kConfig + "\\0").c_str(), "SerialPort"), 5u);
    EXPECT_TRUE(KeyExists((kConfig + "\\1").c_str()));
    EXPECT_EQ(ReadString((kConfig + "\\2").c_str(), "HART-Stick"), "SECRET-0815-STICK");

    // Invalid messages change nothing and are answered all the same.
    const std::string before = ConfigSnapshot();
    uint32_t v = 7;
    // A valid DWORD message spoilt in a single byte, so that nothing else can be the reason for
    // turning it down.
    auto sizeFive = SetValueMessage("0", "USB-Id", kValueTypeDword, &v, 4);
    sizeFive[sizeFive.size() - 8] = 5;
    // The command is valid without the extra byte, as its use further down shows. Carried out by
    // mistake it would remove the virtual ports.
    auto extra = PlainMessage(svcmsg::Command::RemoveAll);
    extra.push_back('!');
    // One way of being wrong per entry, among them a path leading out of Config, a nested key, a
    // key number of 300, a foreign value name, a text that is too long and a port with all bits
    // set.
    const std::vector<std::vector<uint8_t>> invalid = {
        sizeFive,
        extra,
        KeyMessage(svcmsg::Command::DeleteKey, "..\\..\\Enum"),
        KeyMessage(svcmsg::Command::CreateKey, "0\\x"),
        SetValueMessage("300", "USB-Id", kValueTypeDword, &v, 4),
        SetValueMessage("0", "ImagePath", kValueTypeDword, &v, 4),
        SetValueMessage("0", "USB-Id", 1, "12", 3),
        GrowText(SetValueMessage("0", "HART-Stick", kValueTypeString, std::string(49, 'X').c_str(), 50), 50, 101, 'X'),
        SetValueMessage("0", "SerialPort", kValueTypeDword, "\xFF\xFF\xFF\xFF", 4),
    };
    for (size_t i = 0; i < invalid.size(); ++i) {
        EXPECT_TRUE(Call(invalid[i])) << i;
        // Compared after each message, so the printed index names the one that changed something.
        EXPECT_EQ(ConfigSnapshot(), before) << i;
    }
    // The snapshot covers Config alone, so the target of the ..\..\Enum message is checked
    // separately.
    EXPECT_TRUE(KeyExists(kEnumKeyPath));

    // Renumbering through the pipe: the wrong id is corrected, the stray port removed.
    EXPECT_TRUE(Call(PlainMessage(svcmsg::Command::Renumerate)));
    auto fixed = FindPort(vcp, wrongId);
    ASSERT_TRUE(fixed);
    EXPECT_EQ(fixed->portName, "COM5");
    EXPECT_EQ(fixed->deviceId, 0x1234u);
    EXPECT_EQ(fixed->friendlyName, "Morvane VCP for qxVKT USB 1234 (COM5)");
    auto ports = ListPorts(vcp);
    ASSERT_EQ(ports.size(), 1u);
    EXPECT_EQ(ports[0].portName, "COM5");

    EXPECT_TRUE(Call(PlainMessage(svcmsg::Command::RemoveAll)));
    EXPECT_TRUE(ListPorts(vcp).empty());

    // Stop: the records go with the service.
    ASSERT_TRUE(host_.Stop());
    EXPECT_EQ(host_.Status().dwWin32ExitCode, 0u);
    EXPECT_FALSE(KeyExists(kEnumKeyPath));
    EXPECT_TRUE(KeyExists(kDevicesKeyPath));
    // A named event disappears with its last handle, so null shows that the service has let go of
    // it.
    EXPECT_EQ(OpenEventW(SYNCHRONIZE, FALSE, kGlobalPnpEventName), nullptr);

    // Read after the stop so that the closing lines of the service are in it.
    std::string log = ReadLog();
    // The entries beginning with a bracket are ends of lines, leaving the text in front open.
    // Device ids appear there in hexadecimal without 0x.
    for (const char* line : {"qxVKT Service: >> ServiceStart\r\n", "qxVKT Service: >> ServiceLoop\r\n",
                             "qxVKT Service: << ServiceLoop\r\n", "qxVKT Service: << ServiceStart\r\n",
                             "qxVKT Service: >> ServiceStop\r\n", "): - deviceId changed to 1234\r\n",
                             "): vportdrv 'COM8' found (deviceId=1111)\r\n"})
        EXPECT_NE(log.find(line), std::string::npos) << line;
    EXPECT_NE(log.find("EnumerateDevices: " + modemPath + " (serial: 0)"), std::string::npos);
    EXPECT_EQ(log.find("SECRET-0815"), std::string::npos) << "no message content in the log";
    EXPECT_EQ(log.find("qxVKT_SetValue"), std::string::npos);

    DWORD code = 1;
    std::string out = host_.Run("/remove", &code);
    EXPECT_EQ(out, "qxVKT Service removed.\n");
    EXPECT_FALSE(host_.Installed());
}

// Here the program has to stop the service itself, whereas the test above removes one that is
// already stopped.
TEST_F(ServiceTest, RemoveStopsARunningService) {
    ASSERT_EQ(host_.Run("-install"), "qxVKT Service installed.\n");
    ASSERT_TRUE(host_.Start());
    EXPECT_TRUE(Call(KeyMessage(svcmsg::Command::CreateKey, "9")));
    std::string out = host_.Run("-remove");
    // Start and end of the output are checked apart, because what is printed while waiting for the
    // stop may vary.
    EXPECT_EQ(out.rfind("Stopping qxVKT Service.", 0), 0u) << out;
    EXPECT_NE(out.find("\nqxVKT Service stopped.\nqxVKT Service removed.\n"), std::string::npos) << out;
    EXPECT_FALSE(host_.Installed());
    EXPECT_FALSE(KeyExists(kEnumKeyPath));
    // The pipe is gone with the service.
    EXPECT_FALSE(Call(KeyMessage(svcmsg::Command::CreateKey, "9")));
}
