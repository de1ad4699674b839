// Driver binding and modem link over the stand-in modemlink.dll: the texts
// of failed loads, opening by modem kind, frames, waits for replies, release.
#include <gtest/gtest.h>

#include <chrono>

#include "DriverLibraryBinding.h"
#include "stub_fixture.h"

using namespace channeltest;

namespace {

std::wstring Text(BSTR b) { return b ? std::wstring(b, SysStringLen(b)) : L""; }

}  // namespace

// Both failures leave the binding unloaded but give different texts: one for a library that is not
// found, one for a library that lacks functions.
TEST(DriverBinding, FailedLoadsGiveTexts130And131) {
    DriverLibraryBinding none("absent1.dll", "absent2.dll");
    com::Bstr error;
    EXPECT_FALSE(none.LoadDriverLibrary(error.Out()));
    EXPECT_EQ(Text(error), L"modemlink.dll could not be loaded.");
    EXPECT_EQ(none.useCount(), 0);
    EXPECT_FALSE(none.loaded());

    DriverLibraryBinding partial("partial.dll", nullptr);
    error.Reset();
    EXPECT_FALSE(partial.LoadDriverLibrary(error.Out()));
    EXPECT_EQ(Text(error), L"Error while loading the modemlink.dll. Not all function pointers could be loaded.");
    EXPECT_FALSE(partial.loaded());
    EXPECT_EQ(GetModuleHandleA("partial.dll"), nullptr) << "freed again";
    EXPECT_EQ(partial.Send, nullptr);
}

TEST(DriverBinding, LoadsCountAndTheLastReleaseFrees) {
    DriverLibraryBinding never;
    // A release without a load keeps the count at 0 instead of taking it to -1.
    never.ReleaseDriverLibrary();
    EXPECT_EQ(never.useCount(), 0);

    DriverLibraryBinding binding;
    ASSERT_TRUE(binding.LoadDriverLibrary(nullptr));
    // Two loads need two releases: after the first the library stays, after the second it goes and
    // the function pointers are cleared.
    ASSERT_TRUE(binding.LoadDriverLibrary(nullptr));
    EXPECT_EQ(binding.useCount(), 2);
    EXPECT_NE(GetModuleHandleA("modemlink.dll"), nullptr);
    EXPECT_NE(binding.NotifyPnP, nullptr);
    binding.ReleaseDriverLibrary();
    EXPECT_TRUE(binding.loaded());
    binding.ReleaseDriverLibrary();
    EXPECT_FALSE(binding.loaded());
    EXPECT_EQ(binding.DynamicInit, nullptr);
    EXPECT_EQ(binding.useCount(), 0);
}

TEST(DriverBinding, NeverFromTheCurrentDirectory) {
    // A folder holding a modemlink.dll copy becomes the current directory; a
    // binding of a name found only there must not load it.
    char temp[MAX_PATH];
    GetTempPathA(MAX_PATH, temp);
    const std::string folder = std::string(temp) + "channel_cwd_test";
    CreateDirectoryA(folder.c_str(), nullptr);
    char self[MAX_PATH];
    GetModuleFileNameA(nullptr, self, MAX_PATH);
    std::string stub(self);
    stub = stub.substr(0, stub.find_last_of("\\/") + 1) + "modemlink.dll";
    const std::string copy = folder + "\\cwdonly.dll";
    ASSERT_TRUE(CopyFileA(stub.c_str(), copy.c_str(), FALSE));
    char before[MAX_PATH];
    GetCurrentDirectoryA(MAX_PATH, before);
    SetCurrentDirectoryA(folder.c_str());
    DriverLibraryBinding binding("cwdonly.dll", nullptr);
    com::Bstr error;
    EXPECT_FALSE(binding.LoadDriverLibrary(error.Out()));
    EXPECT_EQ(Text(error), L"modemlink.dll could not be loaded.");
    // Set back before the folder is removed, since Windows does not remove a process's current
    // directory. The checks above are EXPECTs, so a failure still gets here.
    SetCurrentDirectoryA(before);
    DeleteFileA(copy.c_str());
    RemoveDirectoryA(folder.c_str());
}

struct OpenCase {
    const char* name;
    int attachedKind;     // 0: none attached
    int configuredKind;   // 0: none configured
    uint32_t id;
    const char* dynamicInit;
};

class OpenByKind : public StubChannelTest, public ::testing::WithParamInterface<OpenCase> {};

TEST_P(OpenByKind, InitChannelOpensWithTheKindsDescriptor) {
    const OpenCase& c = GetParam();
    stub.Reset();
    if (c.attachedKind) stub.AddAttached(static_cast<uint8_t>(c.attachedKind), c.id);
    if (c.configuredKind) {
        // An entry of kind 0 stands first; the search has to go past it to the one with the wanted
        // id.
        stub.AddConfigured(0, 0);
        stub.AddConfigured(static_cast<uint8_t>(c.configuredKind), c.id);
    }
    host.settings.modemId = c.id;
    ASSERT_EQ(core->InitChannel(), S_OK);
    EXPECT_TRUE(stub.Logged(std::string("DynamicInit ") + c.dynamicInit + "|1")) << stub.Journal();
    EXPECT_TRUE(stub.Logged("SetParam 255 3"));
    EXPECT_TRUE(stub.Logged("StartMessageHandler 255"));
    EXPECT_EQ(core->channelState(), kChannelReady);
    VARIANT_BOOL ok = VARIANT_FALSE;
    EXPECT_EQ(core->PrepareToRelease(&ok), S_OK);
}

// The id is written differently by kind: 0x12345678 becomes 12-345678 for the stick, 0x80AB0001
// becomes 80AB-0001 for kind 7, and 41 becomes COM41 in decimal for kind 5. In attached_first both
// lists hold the same id, and the stick text shows that the attached modem of kind 4 wins over the
// configured one of kind 1.
INSTANTIATE_TEST_SUITE_P(Kinds, OpenByKind,
                         ::testing::Values(OpenCase{"usb", 1, 0, 0x1A2B, "qxVKT USB: 1A2B"},
                                           OpenCase{"stick", 0, 4, 0x12345678, "the Kelo Stick: 12-345678"},
                                           OpenCase{"drimvale_com", 5, 0, 41, "the Kelo Drimvale: COM41"},
                                           OpenCase{"drimvale_usb", 0, 7, 0x80AB0001, "the Kelo Drimvale: 80AB-0001"},
                                           OpenCase{"attached_first", 4, 1, 0x12345678, "the Kelo Stick: 12-345678"}),
                         [](const auto& info) { return std::string(info.param.name); });

struct FailCase {
    const char* name;
    const char* function;
    int result;
    const wchar_t* shown;
    // False for DynamicInit: where the open itself fails there is no device to close.
    bool closes;
};

class OpenFailure : public StubChannelTest, public ::testing::WithParamInterface<FailCase> {};

// Whichever step fails, InitChannel has to take back the earlier ones: no worker, no handler and
// no loaded library may remain, and a later connect is refused.
TEST_P(OpenFailure, ShowsTheTextClosesAndUnloads) {
    const FailCase& c = GetParam();
    stub.SetResult(c.function, c.result);
    EXPECT_EQ(core->InitChannel(), E_FAIL);
    EXPECT_FALSE(core->workerStarted());
    EXPECT_EQ(host.Count(std::wstring(L"Show ") + c.shown), 1) << stub.Journal();
    EXPECT_EQ(stub.Logged("CloseDevice 255"), c.closes);
    EXPECT_FALSE(core->binding().loaded());
    EXPECT_EQ(stub.HandlerRunning(), 0);
    VARIANT_BOOL ok = VARIANT_FALSE;
    com::Bstr invoke(kInvoke1);
    EXPECT_EQ(core->ConnectRequest(std::make_shared<TestTarget>(), invoke, com::Bstr(kHartProtocol),
                                   com::Bstr(std::wstring_view(ConnectDocument(0))), &ok),
              S_FALSE);
}

INSTANTIATE_TEST_SUITE_P(
    Steps, OpenFailure,
    ::testing::Values(FailCase{"in_use", "DynamicInit", 15, L"qx VKT device already in use.", false},
                      FailCase{"other", "DynamicInit", 14, L"Error while initializing qx VKT device.", false},
                      FailCase{"retry", "SetParam", 12, L"Error while setting the qx VKT device retry count.", true},
                      FailCase{"handler", "StartMessageHandler", 9, L"Error while starting the qx VKT device callback.",
                               true}),
    [](const auto& info) { return std::string(info.param.name); });

TEST_F(StubChannelTest, GatewayGetsAnEmptyDescriptorAndTheLibrarysText) {
    stub.Reset();
    stub.AddAttached(6, 0);
    host.settings.modemId = 0;
    stub.SetResult("DynamicInit", 4);
    EXPECT_EQ(core->InitChannel(), E_FAIL);
    // Nothing stands between the function name and the bar: this kind is opened without a
    // descriptor text.
    EXPECT_TRUE(stub.Logged("DynamicInit |1"));
    EXPECT_EQ(host.Count(L"Show Invalid parameter for qx VKT device."), 1);
}

TEST_F(StubChannelTest, FailedSettingsReadClosesTheModem) {
    host.settingsResult = E_NOINTERFACE;
    EXPECT_EQ(core->InitChannel(), E_FAIL);
    // The close shows that this settings read comes after the modem was opened, so its failure has
    // to undo the open.
    EXPECT_TRUE(stub.Logged("CloseDevice 255"));
    EXPECT_FALSE(core->binding().loaded());
}

TEST_F(StubChannelTest, ShortCommand0ToAddress5) {
    ASSERT_EQ(core->InitChannel(), S_OK);
    EXPECT_EQ(core->link().SendShortCommand0(5, 5), S_OK);
    // Address 5 with the master bit gives 85, and the checksum is 02 ^ 85 = 87.
    EXPECT_TRUE(stub.Logged("Send 255 5 02 85 00 00 87"));
    const uint8_t id[3] = {1, 2, 3};
    std::vector<uint8_t> data(246, 0);
    // A long frame adds 9 bytes to its data: start, 5 address bytes, command, byte count and
    // checksum. So 246 data bytes make 255, while 247 would make 256 and are refused.
    EXPECT_EQ(core->link().SendLongFrame(3, 0x26, 0x10, id, 5, 247, std::vector<uint8_t>(247).data()), E_UNEXPECTED);
    const long calls = stub.CallCount();
    EXPECT_EQ(core->link().SendLongFrame(3, 0x26, 0x10, id, 5, 246, data.data()), S_OK);
    EXPECT_GT(stub.CallCount(), calls);
}

struct WaitCase {
    const char* name;
    int mode;        // the stand-in's answer mode
    int length;      // answer length of mode 4
    std::size_t buffer;
    HRESULT result;
    // 0 when no reply was taken; with a buffer that is too small the full length, 20, not the 10
    // bytes that fit.
    std::size_t reported;
};

class WaitForReplyTable : public StubChannelTest, public ::testing::WithParamInterface<WaitCase> {};

TEST_P(WaitForReplyTable, Entries) {
    const WaitCase& c = GetParam();
    host.settings.retryCount = 0;
    ASSERT_EQ(core->InitChannel(), S_OK);
    core->link().perTryTime = 0;  // the time-out is 3500 ms
    stub.SetAnswerMode(c.mode, c.length);
    ASSERT_EQ(core->link().SendShortCommand0(0, 5), S_OK);
    uint8_t buffer[255] = {};
    // Goes in as the buffer's size and comes back as the reply's length.
    std::size_t length = c.buffer;
    const auto start = std::chrono::steady_clock::now();
    EXPECT_EQ(core->link().WaitForReply(&length, buffer), c.result);
    const double ms = std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - start).count();
    EXPECT_EQ(length, c.reported);
    if (c.mode == 0) {
        EXPECT_GE(ms, 3400);
    } else {
        EXPECT_LT(ms, 3000) << "before the time-out";
    }
    // A reply that does not fit is still copied as far as the buffer goes, up to its last place.
    if (c.mode == 4) {
        EXPECT_EQ(buffer[c.buffer - 1], 0x5A);
    }
}

INSTANTIATE_TEST_SUITE_P(Entries, WaitForReplyTable,
                         ::testing::Values(WaitCase{"answer", 1, 0, 255, S_OK, 19},
                                           WaitCase{"error_entry", 2, 0, 255, E_FAIL, 0},
                                           WaitCase{"other_entry", 3, 0, 255, E_FAIL, 0},
                                           WaitCase{"time_out", 0, 0, 255, E_FAIL, 0},
                                           WaitCase{"short_buffer", 4, 20, 10, S_FALSE, 20}),
                         [](const auto& info) { return std::string(info.param.name); });

// The settings are read at InitChannel, hence the release and second start between the roles. The
// primary master waits 11500 ms, the other role 900000 ms, which is 15 minutes.
TEST_F(StubChannelTest, ReplyTimeOutsFollowTheMasterRole) {
    ASSERT_EQ(core->InitChannel(), S_OK);
    EXPECT_EQ(core->link().ReplyTimeoutMs(), 11500u);
    VARIANT_BOOL ok;
    ASSERT_EQ(core->PrepareToRelease(&ok), S_OK);
    host.settings.primaryMaster = 0;
    ASSERT_EQ(core->InitChannel(), S_OK);
    EXPECT_TRUE(stub.Logged("DynamicInit qxVKT USB: 1A2B|0"));
    EXPECT_EQ(core->link().ReplyTimeoutMs(), 900000u);
}

TEST_F(StubChannelTest, PrepareToReleaseClosesTheModemAndNothingCallsLater) {
    ASSERT_EQ(core->InitChannel(), S_OK);
    EXPECT_EQ(stub.HandlerRunning(), 1);
    VARIANT_BOOL ok = VARIANT_FALSE;
    ASSERT_EQ(core->PrepareToRelease(&ok), S_OK);
    EXPECT_EQ(ok, VARIANT_TRUE);
    EXPECT_TRUE(stub.Logged("StopMessageHandler 255"));
    EXPECT_TRUE(stub.Logged("CloseDevice 255"));
    EXPECT_EQ(stub.HandlerRunning(), 0);
    EXPECT_FALSE(core->binding().loaded());
    EXPECT_EQ(core->channelState(), kChannelIdle);
    // From here on the library must not be called again: not for the entry queued next, not for
    // the refused send, and not when the core is destroyed.
    const long calls = stub.CallCount();
    const uint8_t entry[] = {0x06, 0x80, 0, 2, 0, 0, 0x84};
    stub.QueueEntry(HART_RX_REPLY, entry, sizeof entry);
    EXPECT_EQ(core->link().SendShortCommand0(0, 5), E_FAIL) << "no send without an open modem";
    core.reset();
    EXPECT_EQ(stub.CallCount(), calls);
}

// Unloading the library under a handler thread that could not be stopped would take away the code
// it runs. The module therefore stays loaded while the binding lets go of it, and callbacks that
// still come must not touch the destroyed core.
TEST_F(StubChannelTest, BlockedHandlerKeepsTheLibraryAndItsCallbackFindsNoChannel) {
    ASSERT_EQ(core->InitChannel(), S_OK);
    stub.SetResult("StopMessageHandler", HART_THREAD_BLOCKED);
    VARIANT_BOOL ok = VARIANT_FALSE;
    ASSERT_EQ(core->PrepareToRelease(&ok), S_OK);
    EXPECT_FALSE(core->binding().loaded()) << "the binding forgot it";
    EXPECT_EQ(stub.HandlerRunning(), 1);
    // The stand-in's handler calls back while an entry waits; no Receive follows.
    const long calls = stub.CallCount();
    const uint8_t entry[] = {0x06, 0x80, 0, 2, 0, 0, 0x84};
    stub.QueueEntry(HART_RX_REPLY, entry, sizeof entry);
    core.reset();
    // Counted from after the destruction, so the 20 callbacks awaited next happen with the channel
    // gone.
    const long callbacks = stub.CallbackCount();
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(5);
    while (stub.CallbackCount() < callbacks + 20 && std::chrono::steady_clock::now() < deadline) SwitchToThread();
    EXPECT_GE(stub.CallbackCount(), callbacks + 20);
    // A callback that still found a channel would have fetched the waiting entry and raised this
    // count.
    EXPECT_EQ(stub.CallCount(), calls);
    EXPECT_NE(GetModuleHandleA("modemlink.dll"), nullptr);
    // End the stand-in's thread before the test unloads it.
    auto stop = reinterpret_cast<viDUDU_StopMessageHandler_fn>(GetProcAddress(stub.module, "viDUDU_StopMessageHandler"));
    stop(255);
    EXPECT_EQ(stub.HandlerRunning(), 0);
}
