// The configuration pipe server, run in-process on a thread of its own.
#include <gtest/gtest.h>

#include <aclapi.h>

#include <atomic>
#include <memory>
#include <vector>

#include "../../platform/win/thread.h"
#include "../device_records.h"
#include "../pipe_server.h"
#include "../vcp_installer.h"
#include "fake_install_api.h"
#include "messages.h"
#include "registry_helpers.h"

using namespace devsvc;
using namespace devtest;

namespace {

const std::string kConfig = kConfigKeyPath;
// The same key by the path a 64-bit program sees, used to prove which registry view the server
// writes to.
const std::string kConfig64 = "Software\\WOW6432Node\\Quellin system\\qxVKT devices\\Config";

// Gives each test a running server: the pipe is created first, then ServiceLoop runs on a thread
// while the test body acts as the client. Installations go to the fake, but the configuration is
// written to the real registry, which is why it is cleared before and after each test.
class PipeServerTest : public ::testing::Test {
protected:
    void SetUp() override {
        ClearConfig();
        // The pipe exists before the thread starts, so a client finds its name as soon as SetUp
        // has returned.
        pipe_ = CreateServicePipe(security_);
        ASSERT_NE(pipe_, INVALID_HANDLE_VALUE) << GetLastError();
        ASSERT_TRUE(thread_.start([this] { ServiceLoop(pipe_, stop_.get(), security_, installer_); }));
    }
    void TearDown() override {
        // The order matters: the loop works on pipe_ until it ends, so the handle may be closed
        // only after the join, and the configuration is cleared when no server can write to it any
        // more.
        stop_.set();
        EXPECT_TRUE(thread_.join(5000));
        CloseHandle(pipe_);
        ClearConfig();
    }

    std::vector<uint8_t> Call(const std::vector<uint8_t>& message) { return CallConfigPipe(message); }

    std::vector<uint8_t> SetDword(const char* key, const char* name, uint32_t v) {
        return Call(SetValueMessage(key, name, kValueTypeDword, &v, 4));
    }

    // Declared before installer_, which is constructed from it. thread_ comes last and is
    // therefore destroyed first, ahead of the objects its function uses.
    FakeInstallApi api_;
    CVcpInstaller installer_{api_};
    PipeSecurity security_;
    HANDLE pipe_ = INVALID_HANDLE_VALUE;
    win::Event stop_{true, false};
    win::Thread thread_;
};

// The answer to accepted and refused messages alike, so it proves only that the server replied;
// what a message did has to be read from the registry. A failed call gives an empty vector and
// does not compare equal.
const std::vector<uint8_t> kZeroReply(8, 0);

}  // namespace

TEST_F(PipeServerTest, WritesTheConfigurationInThe32BitView) {
    EXPECT_EQ(Call(KeyMessage(svcmsg::Command::CreateKey, "0")), kZeroReply);
    // No create message was sent for key 3, so setting a value has to create the key as well.
    EXPECT_EQ(SetDword("3", "USB-Id", 0x4711), kZeroReply);
    EXPECT_EQ(SetDword("3", "SerialPort", 7), kZeroReply);
    std::string stick = "12-345678";
    EXPECT_EQ(Call(SetValueMessage("4", "HART-Stick", kValueTypeString, stick.c_str(),
                                        static_cast<uint32_t>(stick.size() + 1))),
              kZeroReply);

    EXPECT_TRUE(KeyExists((kConfig + "\\0").c_str()));
    EXPECT_EQ(ReadDword((kConfig + "\\3").c_str(), "USB-Id"), 0x4711u);
    EXPECT_EQ(ReadDword((kConfig + "\\3").c_str(), "SerialPort"), 7u);
    EXPECT_EQ(ReadString((kConfig + "\\4").c_str(), "HART-Stick"), stick);
    // The 32-bit view is what a 64-bit reader finds under WOW6432Node.
    EXPECT_EQ(ReadDword((kConfig64 + "\\3").c_str(), "USB-Id", KEY_WOW64_64KEY), 0x4711u);

    EXPECT_EQ(Call(KeyMessage(svcmsg::Command::DeleteKey, "3")), kZeroReply);
    EXPECT_FALSE(KeyExists((kConfig + "\\3").c_str()));
}

TEST_F(PipeServerTest, DeleteKeyLeavesAKeyWithSubkeys) {
    SetUsbConfig(7, 1, std::nullopt);
    HKEY sub = nullptr;
    // Made in the 32-bit view, where the server looks; in the 64-bit view the subkey would belong
    // to another key and the deletion would succeed.
    ASSERT_EQ(RegCreateKeyExA(HKEY_LOCAL_MACHINE, (kConfig + "\\7\\inner").c_str(), 0, nullptr, 0,
                              KEY_ALL_ACCESS | KEY_WOW64_32KEY, nullptr, &sub, nullptr),
              ERROR_SUCCESS);
    RegCloseKey(sub);
    EXPECT_EQ(Call(KeyMessage(svcmsg::Command::DeleteKey, "7")), kZeroReply);
    // The reply is the same as for a successful deletion, so only the registry shows that the key
    // was kept.
    EXPECT_TRUE(KeyExists((kConfig + "\\7").c_str()));
}

TEST_F(PipeServerTest, InvalidMessagesChangeNothingAndAreAnswered) {
    SetUsbConfig(3, 0x1111, 4);
    // The state that each refused message must leave exactly as it is.
    const std::string before = ConfigSnapshot();
    uint32_t v = 5;
    auto sizeFive = SetValueMessage("3", "USB-Id", kValueTypeDword, &v, 4);
    sizeFive[sizeFive.size() - 8] = 5;
    // The message grows from 134 to 206 bytes and its size field from 99 to 171, so the fields
    // still agree with each other while the whole exceeds the limit of 180.
    auto overLong = GrowText(SetValueMessage("3", "qxPlivark", kValueTypeString, std::string(98, 'P').c_str(), 99), 99,
                             72, 'P');
    auto renumeratePlus = PlainMessage(svcmsg::Command::Renumerate);
    renumeratePlus.push_back(0);
    std::vector<std::pair<const char*, std::vector<uint8_t>>> table = {
        {"size 5, four data bytes", sizeFive},
        {"over 180 bytes", overLong},
        {"renumerate plus one byte", renumeratePlus},
        {"delete with a path", KeyMessage(svcmsg::Command::DeleteKey, "3\\..")},
        {"create outside", KeyMessage(svcmsg::Command::CreateKey, "..\\..\\Evil")},
        {"key 256", SetValueMessage("256", "USB-Id", kValueTypeDword, &v, 4)},
        {"leading zero", KeyMessage(svcmsg::Command::DeleteKey, "03")},
        {"unknown value name", SetValueMessage("3", "Debugger", kValueTypeDword, &v, 4)},
        {"wrong type", SetValueMessage("3", "USB-Id", 3, &v, 4)},
        {"SerialPort 300", [] { uint32_t p = 300; return SetValueMessage("3", "SerialPort", 4, &p, 4); }()},
        {"unknown command", {'q', 'x', 'V', 'K', 'T', '_', 'X', 0}},
        {"three bytes", {'q', 'x', 0}},
    };
    for (const auto& [what, message] : table) {
        EXPECT_EQ(Call(message), kZeroReply) << what;
        // Compared after each message and not once at the end, so that a failure names the row
        // that caused the change.
        EXPECT_EQ(ConfigSnapshot(), before) << what;
    }
    // Where "..\..\Evil" would end up if the key were resolved like a file path, two levels above
    // Config.
    EXPECT_FALSE(KeyExists("Software\\Quellin system\\Evil"));
    EXPECT_EQ(api_.installs, 0);
    EXPECT_EQ(api_.openDatabases, 0);
}

// Users may read and write the pipe but not add instances of it, so that no
// squatter can serve its clients (Wine stores the descriptor without
// enforcing it).
TEST_F(PipeServerTest, UsersCannotAddInstancesAndHandleIsNotInheritable) {
    DWORD flags = 0;
    ASSERT_TRUE(GetHandleInformation(pipe_, &flags));
    EXPECT_EQ(flags & HANDLE_FLAG_INHERIT, 0u);

    // The descriptor: network logons denied first, then the three grants.
    PACL dacl = nullptr;
    PSECURITY_DESCRIPTOR sd = nullptr;
    // dacl points into the block returned in sd, so it is valid only until LocalFree and must not
    // be freed itself.
    ASSERT_EQ(GetSecurityInfo(pipe_, SE_KERNEL_OBJECT, DACL_SECURITY_INFORMATION, nullptr, nullptr, &dacl, nullptr,
                              &sd),
              ERROR_SUCCESS);
    ASSERT_NE(dacl, nullptr);
    // Windows evaluates the entries in order. A network logon is usually an authenticated user
    // too, so the denial has to come before the grants to take effect.
    ASSERT_EQ(dacl->AceCount, 4);
    struct Expected {
        BYTE type;
        WELL_KNOWN_SID_TYPE sid;
    } expected[4] = {{ACCESS_DENIED_ACE_TYPE, WinNetworkSid},
                     {ACCESS_ALLOWED_ACE_TYPE, WinLocalSystemSid},
                     {ACCESS_ALLOWED_ACE_TYPE, WinBuiltinAdministratorsSid},
                     {ACCESS_ALLOWED_ACE_TYPE, WinAuthenticatedUserSid}};
    for (int i = 0; i < 4; ++i) {
        // Entries that deny access have the same layout as those that allow it, so one pointer
        // type serves for all four.
        ACCESS_ALLOWED_ACE* ace = nullptr;
        ASSERT_TRUE(GetAce(dacl, i, reinterpret_cast<void**>(&ace)));
        EXPECT_EQ(ace->Header.AceType, expected[i].type) << i;
        EXPECT_TRUE(IsWellKnownSid(&ace->SidStart, expected[i].sid)) << i;
        if (i == 3) {
            // This right has the same bit as FILE_APPEND_DATA, which GENERIC_WRITE contains. A
            // plain generic write grant for users would therefore let them create instances.
            EXPECT_EQ(ace->Mask & FILE_CREATE_PIPE_INSTANCE, 0u);
            EXPECT_EQ(ace->Mask & (FILE_READ_DATA | FILE_WRITE_DATA), DWORD(FILE_READ_DATA | FILE_WRITE_DATA));
        }
    }
    LocalFree(sd);
}

TEST_F(PipeServerTest, ServesClientsOneAfterAnother) {
    // Each call opens a connection of its own and closes it, so the server must be ready for a new
    // client 20 times in a row.
    for (int i = 0; i < 20; ++i) ASSERT_EQ(SetDword(std::to_string(i).c_str(), "PCI-Board", i), kZeroReply) << i;
    for (int i = 0; i < 20; ++i) EXPECT_EQ(ReadDword((kConfig + "\\" + std::to_string(i)).c_str(), "PCI-Board"), i);
}

// Clients that stall: one that connects and writes nothing, one that writes
// and never reads its reply. Each is let go after its time limit; the others
// are served meanwhile, and the server stays stoppable.
TEST_F(PipeServerTest, AStalledClientDoesNotBlockTheOthers) {
    uint32_t v = 1;
    const auto message = SetValueMessage("5", "PCI-Board", kValueTypeDword, &v, 4);
    for (const bool writes : {false, true}) {
        // CreateFile does not wait for a free instance as CallNamedPipe does; it fails at once
        // when all are busy.
        ASSERT_TRUE(WaitNamedPipeA(kPipeName, 5000)) << "the server takes the next client";
        HANDLE stalled = CreateFileA(kPipeName, GENERIC_READ | GENERIC_WRITE, 0, nullptr, OPEN_EXISTING, 0, nullptr);
        ASSERT_NE(stalled, INVALID_HANDLE_VALUE) << GetLastError();
        if (writes) {
            DWORD mode = PIPE_READMODE_MESSAGE;
            SetNamedPipeHandleState(stalled, &mode, nullptr, nullptr);
            DWORD written = 0;
            ASSERT_TRUE(WriteFile(stalled, message.data(), static_cast<DWORD>(message.size()), &written, nullptr));
        }
        // CallNamedPipe waits up to 1000 ms for the instance.
        for (int i = 0; i < 3; ++i) EXPECT_EQ(SetDword("6", "PCI-Board", i), kZeroReply) << writes << " " << i;
        EXPECT_EQ(ReadDword((kConfig + "\\6").c_str(), "PCI-Board"), 2u) << writes;
        CloseHandle(stalled);
    }
}

// Clients that connect and stay silent, again and again, hold an instance
// each until their limit; every other client is served meanwhile.
TEST_F(PipeServerTest, SilentReconnectingClientsDelayNobody) {
    // stop and the counter are captured by reference and must outlive the threads, so they are
    // declared before the vector that owns them.
    std::atomic<bool> stop{false};
    std::atomic<int> silentConnections{0};
    std::vector<std::unique_ptr<win::Thread>> silent;
    for (int s = 0; s < 4; ++s) {
        silent.push_back(std::make_unique<win::Thread>());
        ASSERT_TRUE(silent.back()->start([&] {
            while (!stop.load()) {
                HANDLE h = CreateFileA(kPipeName, GENERIC_READ | GENERIC_WRITE, 0, nullptr, OPEN_EXISTING, 0, nullptr);
                if (h == INVALID_HANDLE_VALUE) {
                    // No instance was free: wait briefly, then look at stop again, so that the
                    // thread can end even if it never gets a connection.
                    WaitNamedPipeA(kPipeName, 100);
                    continue;
                }
                ++silentConnections;
                uint8_t b[8];
                DWORD got = 0;
                ReadFile(h, b, sizeof b, &got, nullptr);  // ends when the server lets the client go
                CloseHandle(h);
            }
        }));
    }
    // Counts connections made so far, not those open at the moment. The time limit keeps the test
    // from hanging if the server takes no clients.
    const uint64_t limit = GetTickCount64() + 10000;
    while (silentConnections.load() < 4 && GetTickCount64() < limit) WaitNamedPipeA(kPipeName, 100);
    ASSERT_GE(silentConnections.load(), 4) << "the silent clients are there";
    // CallNamedPipe gives up after 1000 ms, and the empty result fails the comparison. Each of the
    // 12 calls must therefore get an instance within that time, although the silent clients keep
    // reconnecting.
    for (int i = 0; i < 12; ++i) EXPECT_EQ(SetDword("6", "PCI-Board", i), kZeroReply) << "client " << i;
    EXPECT_EQ(ReadDword((kConfig + "\\6").c_str(), "PCI-Board"), 11u);
    stop = true;
    // A thread inside ReadFile notices stop only when the server drops its connection, so the
    // server's limit for silent clients must stay below these 5 seconds.
    for (auto& t : silent) EXPECT_TRUE(t->join(5000));
}

// A client may send several messages in one connection, each answered.
TEST_F(PipeServerTest, SeveralMessagesInOneConnection) {
    uint32_t v = 9;
    const std::vector<std::vector<uint8_t>> messages = {
        KeyMessage(svcmsg::Command::CreateKey, "0"), KeyMessage(svcmsg::Command::CreateKey, "1"),
        SetValueMessage("2", "PCI-Board", kValueTypeDword, &v, 4)};
    // Opened by hand because CallNamedPipe closes the connection after one exchange.
    HANDLE h = CreateFileA(kPipeName, GENERIC_READ | GENERIC_WRITE, 0, nullptr, OPEN_EXISTING, 0, nullptr);
    ASSERT_NE(h, INVALID_HANDLE_VALUE) << GetLastError();
    // A client handle starts in byte mode; in message mode each ReadFile returns exactly one
    // reply. The buffer of 16 bytes is larger than the 8 expected, so a reply that is too long
    // shows up in n.
    DWORD mode = PIPE_READMODE_MESSAGE;
    SetNamedPipeHandleState(h, &mode, nullptr, nullptr);
    for (const auto& m : messages) {
        DWORD n = 0;
        ASSERT_TRUE(WriteFile(h, m.data(), static_cast<DWORD>(m.size()), &n, nullptr));
        uint8_t reply[16];
        ASSERT_TRUE(ReadFile(h, reply, sizeof reply, &n, nullptr)) << GetLastError();
        EXPECT_EQ(n, 8u);
    }
    CloseHandle(h);
    EXPECT_TRUE(KeyExists((kConfig + "\\0").c_str()));
    EXPECT_TRUE(KeyExists((kConfig + "\\1").c_str()));
    EXPECT_EQ(ReadDword((kConfig + "\\2").c_str(), "PCI-Board"), 9u);
}

// Does without the fixture because it stops the server itself and has to watch the thread end.
TEST(PipeServerStop, StopEventEndsTheWaitForAClient) {
    PipeSecurity security;
    HANDLE pipe = CreateServicePipe(security);
    ASSERT_NE(pipe, INVALID_HANDLE_VALUE);
    FakeInstallApi api;
    CVcpInstaller installer(api);
    win::Event stop(true, false);
    win::Thread t;
    ASSERT_TRUE(t.start([&] { ServiceLoop(pipe, stop.get(), security, installer); }));
    // Serving: a call is answered, and the server waits for the next client.
    EXPECT_EQ(CallConfigPipe(PlainMessage(svcmsg::Command::Renumerate)), std::vector<uint8_t>(8, 0));
    // A join with no waiting time must fail here: the loop goes on after a served client, and only
    // the event ends it.
    EXPECT_FALSE(t.join(0));
    stop.set();
    EXPECT_TRUE(t.join(3000));
    CloseHandle(pipe);
    // The name is free again once the server has closed it.
    HANDLE again = CreateServicePipe(security);
    // Shows that the loop left no instance of its own open when it ended.
    EXPECT_NE(again, INVALID_HANDLE_VALUE);
    CloseHandle(again);
}
