// The modem configuration in both modes: direct registry writes read back,
// the device service's pipe and the common registry service's pipe played by
// recording servers, bad registry values and descriptor texts.
#include <gtest/gtest.h>
#include <windows.h>

#include <string>
#include <vector>

#include "../../testsupport/pipe_server.h"
#include "../../testsupport/registry.h"
#include "../device/configuration.h"
#include "../device/service_clients.h"

namespace {

// The stick driver's service key, which holds its DeviceMap key.
constexpr char kStickServiceKey[] = "SYSTEM\\CurrentControlSet\\Services\\VKTstick";

std::string Root(bool winUsb) { return winUsb ? kConfigRoot : kLegacyRoot; }
std::string NumberKey(bool winUsb, int number) { return Root(winUsb) + "\\" + std::to_string(number); }

// Writes a raw value under the mode's root.
void RawValue(bool winUsb, int number, const char* name, DWORD type, const void* data, DWORD size) {
    ASSERT_TRUE(regtest::SetValue(NumberKey(winUsb, number), name, type, data, size, winUsb));
}

bool SubkeyExists(bool winUsb, int number) { return regtest::KeyExists(NumberKey(winUsb, number), winUsb); }

HartDeviceEntry Read(int number, bool winUsb) {
    HartDeviceEntry e{};
    EXPECT_EQ(GetDriverConfiguration(static_cast<uint8_t>(number), &e, winUsb), HART_OK);
    return e;
}

std::vector<uint8_t> Bytes(const std::string& s) { return {s.begin(), s.end()}; }

class ConfigurationTest : public ::testing::Test {
protected:
    void ClearAll() { keys.Clear(); }
    regtest::ScopedKeyTrees keys{{{kConfigRoot, true}, {kLegacyRoot, false}, {kStickServiceKey, false}}};
};

struct WriteCase {
    HartDeviceEntry entry;
    const char* text;
    HartDeviceEntry expect;  // as read back
};

TEST_F(ConfigurationTest, DirectWritesReadBackInBothModes) {
    const WriteCase cases[] = {
        {{HART_DEV_USB, 0x1234, 0, 0}, nullptr, {HART_DEV_USB, 0x1234, 0, 0}},
        {{HART_DEV_STICK, 0x12345678, 0, 0}, nullptr, {HART_DEV_STICK, 0x12345678, 0, 0}},
        {{HART_DEV_STICK, 0, 0, 0}, "ab99-0001", {HART_DEV_STICK, 0x990001, 0, 0}},
        {{HART_DEV_BLUETOOTH, 7, 0, 0}, nullptr, {HART_DEV_BLUETOOTH, 7, 2, 0}},
        {{HART_DEV_PLIVARK, 0, 0, 0}, "1A2B 1 0", {HART_DEV_PLIVARK, 0, 2, 0}},
        {{HART_DEV_DRIMV_USB, 0x80010002, 0, 0}, nullptr, {HART_DEV_DRIMV_USB, 0x80010002, 0, 0}},
        {{HART_DEV_NONE, 0, 0, 0}, nullptr, {HART_DEV_NONE, 0, 0, 0}},
    };
    // No pipe answers here: both modes end in a direct write of their own root.
    for (bool winUsb : {false, true}) {
        for (const WriteCase& c : cases) {
            ASSERT_EQ(SetDriverConfiguration(5, &c.entry, c.text, winUsb), HART_OK) << int(c.entry.kind);
            const HartDeviceEntry e = Read(5, winUsb);
            EXPECT_EQ(e.kind, c.expect.kind);
            EXPECT_EQ(e.id, c.expect.id) << int(c.entry.kind);
            EXPECT_EQ(e.present, c.expect.present) << int(c.entry.kind);
            EXPECT_EQ(e.inUse, 0);
            // The other mode's readers see nothing of it.
            EXPECT_EQ(Read(5, !winUsb).kind, HART_DEV_NONE);
        }
        for (int lower = 0; lower < 5; ++lower) EXPECT_TRUE(SubkeyExists(winUsb, lower));
        ClearAll();
    }
}

TEST_F(ConfigurationTest, RefusedWritesChangeNothing) {
    const HartDeviceEntry gateway{HART_DEV_PLIVARK, 0, 0, 0};
    ASSERT_EQ(SetDriverConfiguration(3, &gateway, "1A2B 1 0", false), HART_OK);
    const std::string longSerial(50, '1');   // 51 bytes with the NUL
    const std::string longGateway(99, 'A');  // 100 bytes
    const struct {
        HartDeviceEntry entry;
        const char* text;
    } refused[] = {
        {{HART_DEV_PLIVARK, 0, 0, 0}, nullptr},
        {{HART_DEV_PCI, 0, 0, 0}, nullptr},
        {{HART_DEV_PCMCIA, 0, 0, 0}, nullptr},
        {{8, 0, 0, 0}, nullptr},
        {{HART_DEV_STICK, 0, 0, 0}, longSerial.c_str()},
        {{HART_DEV_PLIVARK, 0, 0, 0}, longGateway.c_str()},
    };
    for (const auto& r : refused) {
        EXPECT_EQ(SetDriverConfiguration(3, &r.entry, r.text, false), HART_INVALID_PARAMETER) << int(r.entry.kind);
        EXPECT_EQ(Read(3, false).kind, HART_DEV_PLIVARK);
    }
    EXPECT_EQ(SetDriverConfiguration(3, nullptr, nullptr, false), HART_INVALID_PARAMETER);
    EXPECT_EQ(GetDriverConfiguration(3, nullptr, false), HART_INVALID_PARAMETER);
}

TEST_F(ConfigurationTest, AModemInUseIsNotOverwritten) {
    const HartDeviceEntry stick{HART_DEV_STICK, 0, 0, 0};
    ASSERT_EQ(SetDriverConfiguration(1, &stick, "12-345678", false), HART_OK);
    const DWORD mapped = 0x103;  // device 3, in use
    ASSERT_TRUE(regtest::SetValue(kStickDeviceMap, "12-345678", REG_DWORD, &mapped, 4, false));
    const HartDeviceEntry e = Read(1, false);
    EXPECT_EQ(e.present, 1);
    EXPECT_EQ(e.inUse, 1);
    const HartDeviceEntry usb{HART_DEV_USB, 9, 0, 0};
    EXPECT_EQ(SetDriverConfiguration(1, &usb, nullptr, false), HART_IN_USE);
    EXPECT_EQ(Read(1, false).kind, HART_DEV_STICK);
}

TEST_F(ConfigurationTest, ServiceModeWritesThroughTheServicePipe) {
    RecordingPipeServer service(kServicePipeName, std::vector<uint8_t>(8, 0));
    ASSERT_TRUE(service.started());
    const HartDeviceEntry gateway{HART_DEV_PLIVARK, 0, 0, 0};
    ASSERT_EQ(SetDriverConfiguration(2, &gateway, "1A2B 1 0", true), HART_OK);
    const auto m = service.messages();
    const std::string nul(1, '\0');
    const std::vector<std::vector<uint8_t>> expected = {
        Bytes("qxVKT_DeleteKey" + nul + "2" + nul),
        Bytes("qxVKT_CreateKey" + nul + "0" + nul),
        Bytes("qxVKT_CreateKey" + nul + "1" + nul),
        Bytes("qxVKT_CreateKey" + nul + "2" + nul),
        Bytes("qxVKT_SetValue" + nul + "2" + nul + "qxPlivark" + nul + std::string("\x01\0\0\0\x09\0\0\0", 8) +
              "1A2B 1 0" + nul),
    };
    EXPECT_EQ(m, expected);
    EXPECT_EQ(service.connections(), 1) << "the whole entry in one connection";
    // The recording service answered without writing: the value did not read
    // back, so the library wrote the mode's key itself.
    EXPECT_EQ(Read(2, true).kind, HART_DEV_PLIVARK);
    EXPECT_FALSE(SubkeyExists(false, 2));
}

// A service that answers but whose write did not happen (or was refused):
// success only when the value reads back; else the key is written directly,
// and when that fails too, 3. Here the value is already in place, so the
// pipe's answer stands.
TEST_F(ConfigurationTest, APipeWriteCountsOnlyWhenItsValueReadsBack) {
    RecordingPipeServer service(kServicePipeName, std::vector<uint8_t>(8, 0));
    ASSERT_TRUE(service.started());
    const uint32_t id = 0x1234;
    RawValue(true, 3, "USB-Id", REG_DWORD, &id, 4);
    const HartDeviceEntry usb{HART_DEV_USB, 0x1234, 0, 0};
    ASSERT_EQ(SetDriverConfiguration(3, &usb, nullptr, true), HART_OK);
    EXPECT_EQ(Read(3, true).id, 0x1234u);
    const HartDeviceEntry other{HART_DEV_USB, 0x5678, 0, 0};
    ASSERT_EQ(SetDriverConfiguration(3, &other, nullptr, true), HART_OK);
    EXPECT_EQ(Read(3, true).id, 0x5678u) << "never success with the old value in place";
}

TEST_F(ConfigurationTest, LegacyModeWritesThroughTheCommonRegistryService) {
    RecordingPipeServer common(kCommonPipeName, std::vector<uint8_t>(8, 0));
    ASSERT_TRUE(common.started());
    const HartDeviceEntry usb{HART_DEV_USB, 0x00ABCDEF, 0, 0};
    ASSERT_EQ(SetDriverConfiguration(1, &usb, nullptr, false), HART_OK);
    const auto m = common.messages();
    const std::string nul(1, '\0');
    const std::string hklm("\x02\0\0\x80", 4);
    const std::string root = kLegacyRoot;
    const std::vector<std::vector<uint8_t>> expected = {
        Bytes("qxCommonRegDeleteKey" + nul + hklm + root + nul + "1" + nul),
        Bytes("qxCommonRegCreateKey" + nul + hklm + root + nul + "0" + nul),
        Bytes("qxCommonRegCreateKey" + nul + hklm + root + nul + "1" + nul),
        Bytes("qxCommonRegSetValue" + nul + hklm + root + "\\1" + nul + "USB-Id" + nul +
              std::string("\x04\0\0\0\x04\0\0\0\xEF\xCD\xAB\0", 12)),
    };
    EXPECT_EQ(m, expected);
    EXPECT_EQ(Read(1, false).id, 0x00ABCDEFu) << "written directly: the service's write did not land";
}

TEST_F(ConfigurationTest, APipeThatNeverAnswersIsGivenUpWithinItsTimeOut) {
    RecordingPipeServer silent(kServicePipeName, {}, true);
    ASSERT_TRUE(silent.started());
    const ULONGLONG start = GetTickCount64();
    EXPECT_FALSE(CallPipe(kServicePipeName, Bytes("qxVKT_Renumerate" + std::string(1, '\0'))));
    const ULONGLONG took = GetTickCount64() - start;
    EXPECT_GE(took, 900u);
    EXPECT_LT(took, 1400u);
    // The write then goes to the mode's own key, directly.
    const HartDeviceEntry usb{HART_DEV_USB, 0x42, 0, 0};
    EXPECT_EQ(SetDriverConfiguration(0, &usb, nullptr, true), HART_OK);
    EXPECT_EQ(Read(0, true).id, 0x42u);
}

// The recording server gives a client that takes no reply and stays
// connected its limit, then serves the next one.
TEST_F(ConfigurationTest, AClientThatNeverTakesItsReplyDoesNotHoldUpTheNext) {
    RecordingPipeServer service(kServicePipeName, std::vector<uint8_t>(8, 0));
    ASSERT_TRUE(service.started());
    win::UniqueHandle idle(
        CreateFileA(kServicePipeName, GENERIC_READ | GENERIC_WRITE, 0, nullptr, OPEN_EXISTING, 0, nullptr));
    ASSERT_TRUE(idle);
    DWORD mode = PIPE_READMODE_MESSAGE;
    ASSERT_TRUE(SetNamedPipeHandleState(idle.get(), &mode, nullptr, nullptr));
    const char first[] = "first";
    DWORD written = 0;
    ASSERT_TRUE(WriteFile(idle.get(), first, sizeof first, &written, nullptr));
    EXPECT_TRUE(CallPipe(kServicePipeName, Bytes(std::string("second", 7)), 5 * RecordingPipeServer::kClientLimitMs));
    const auto m = service.messages();
    ASSERT_EQ(m.size(), 2u);
    EXPECT_EQ(m[0], Bytes(std::string(first, sizeof first)));
    EXPECT_EQ(m[1], Bytes(std::string("second", 7)));
}

TEST_F(ConfigurationTest, ValuesOfTheWrongTypeOrLengthReadAsAnEmptySlot) {
    const DWORD dword = 5;
    const std::string longText(150, 'A');
    const char noNul[8] = {'1', 'A', '2', 'B', ' ', '1', ' ', '0'};
    RawValue(false, 0, "USB-Id", REG_SZ, "12", 3);
    RawValue(false, 1, "HART-Stick", REG_DWORD, &dword, 4);
    RawValue(false, 2, "qxPlivark", REG_SZ, longText.c_str(), 151);
    RawValue(false, 3, "HART-Drimvale", REG_BINARY, "COM1", 5);
    RawValue(false, 4, "USB-Id", REG_DWORD, &dword, 2);
    for (int n = 0; n <= 4; ++n) {
        EXPECT_EQ(Read(n, false).kind, HART_DEV_NONE) << n;
        EXPECT_EQ(CreateConfiguredDevice(static_cast<uint8_t>(n), false), nullptr) << n;
    }
    // A text without its NUL is ended by the reader.
    RawValue(false, 5, "qxPlivark", REG_SZ, noNul, 8);
    EXPECT_EQ(Read(5, false).kind, HART_DEV_PLIVARK);
    // A stick beside a USB id is a stick; letters of its serial are skipped.
    RawValue(false, 6, "USB-Id", REG_DWORD, &dword, 4);
    RawValue(false, 6, "HART-Stick", REG_SZ, "A1-B2C3", 8);
    const HartDeviceEntry e = Read(6, false);
    EXPECT_EQ(e.kind, HART_DEV_STICK);
    EXPECT_EQ(e.id, 0x123u);
    // Unconfigured numbers and a missing root read as empty.
    EXPECT_EQ(Read(200, false).kind, HART_DEV_NONE);
    ClearAll();
    EXPECT_EQ(Read(0, false).kind, HART_DEV_NONE);
    EXPECT_EQ(Read(0, true).kind, HART_DEV_NONE);
}

TEST_F(ConfigurationTest, DescriptorTextsThatDoNotOpen) {
    uint8_t index = 0xEE;
    EXPECT_EQ(DynamicInitDevice("the Kelo Drimvale: COM", &index, 1), HART_INVALID_PARAMETER);
    EXPECT_EQ(DynamicInitDevice("qxNet Kelo: 1A2B Module6 Channel1", &index, 1), HART_INVALID_PARAMETER);
    EXPECT_EQ(DynamicInitDevice(nullptr, &index, 1), HART_INVALID_PARAMETER);
    EXPECT_EQ(DynamicInitDevice("qxVKT USB: 1A2B", nullptr, 1), HART_INVALID_PARAMETER);
    EXPECT_EQ(index, 0xEE);
    // Legacy mode without the stick's DeviceMap entry: not found.
    EXPECT_EQ(DynamicInitDevice("the Kelo Stick: 12-345678", &index, 1), HART_NOT_FOUND);
    EXPECT_EQ(viDUDU_DeviceInit(9, 1), HART_OPEN_FAILED);  // nothing configured
}

}  // namespace
