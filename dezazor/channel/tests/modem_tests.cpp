// The modem part on its own over the stand-in modemlink.dll: the library
// bound and opened with the DTM's link settings, a library that cannot be
// bound, and the device's tag read by the command its revision calls for.
#include <gtest/gtest.h>

#include <string>

#include "ChannelModem.h"
#include "stub_fixture.h"

using namespace channeltest;

namespace {

// A sink for tests that do not look at events. It still has to clear the VARIANT, or a string or
// array inside it would leak.
class DroppingSink : public LinkEventSink {
public:
    void PostLinkEvent(ULONG, VARIANT* value) override { VariantClear(value); }
};

class ModemTest : public ::testing::Test {
protected:
    void SetUp() override {
        // A fatal assertion inside the helper only leaves the helper; the macro makes SetUp stop
        // as well.
        ASSERT_NO_FATAL_FAILURE(LoadStubWithModem(stub, host));
        // Three different values, so a mix-up between the settings shows. The preamble count must
        // also differ from the default in LinkSettings, or the check after a failed read would
        // prove nothing.
        host.settings.preambleCount = 7;
        host.settings.retryCount = 4;
        host.settings.maxScanAddress = 9;
    }
    void TearDown() override {
        // The modem must be gone before the library it is bound to is unloaded.
        modem.reset();
        stub.Unload();
    }
    // Builds a fresh modem over the fixture's host and sink. Open reads the host's settings, so a
    // test changes them before it calls Open.
    ChannelModem& Make(const char* library = "modemlink.dll") {
        modem = std::make_unique<ChannelModem>(host, sink, library);
        return *modem;
    }

    Stub stub;
    TestHost host;
    DroppingSink sink;
    std::unique_ptr<ChannelModem> modem;
};

}  // namespace

TEST_F(ModemTest, OpensWithTheDtmsSettingsAndClosesAgain) {
    ChannelModem& m = Make();
    ASSERT_EQ(m.Open(0), S_OK) << stub.Journal();
    EXPECT_TRUE(m.binding().loaded());
    EXPECT_TRUE(m.link().isOpen());
    // The settings the DTM gave are the modem's, and the library got them.
    EXPECT_EQ(m.settings().preambleCount, 7);
    EXPECT_EQ(m.settings().maxScanAddress, 9);
    EXPECT_EQ(m.settings().retryCount, 4);
    EXPECT_TRUE(stub.Logged("DynamicInit qxVKT USB: 1A2B|1")) << stub.Journal();
    // The 4 is the retry count from SetUp, on its way through Open to the library.
    EXPECT_TRUE(stub.Logged("SetParam 255 4"));
    EXPECT_TRUE(stub.Logged("StartMessageHandler 255"));
    EXPECT_EQ(m.link().primaryMaster(), 1);

    ASSERT_EQ(m.Close(), S_OK);
    EXPECT_TRUE(stub.Logged("StopMessageHandler 255"));
    EXPECT_TRUE(stub.Logged("CloseDevice 255"));
    EXPECT_FALSE(m.link().isOpen());
    EXPECT_FALSE(m.binding().loaded());
    EXPECT_EQ(m.Close(), E_POINTER) << "nothing bound any more";
    m.FreeReleasedModule();
}

TEST_F(ModemTest, FailedSettingsReadLeavesNothingOpen) {
    // The host's own error does not reach the caller: Open reports E_FAIL for any such
    // E_NOINTERFACE.
    host.settingsResult = E_NOINTERFACE;
    ChannelModem& m = Make();
    EXPECT_EQ(m.Open(0), E_FAIL);
    // The device is already open when the settings are read, so the failure path has to close it
    // again.
    EXPECT_TRUE(stub.Logged("CloseDevice 255")) << stub.Journal();
    EXPECT_FALSE(m.link().isOpen());
    EXPECT_FALSE(m.binding().loaded());
    EXPECT_EQ(m.settings().preambleCount, LinkSettings{}.preambleCount) << "the failed read's settings are not taken";
}

// The name becomes part of the test's name, where only letters, digits and underscores may stand.
// The traced text is compared without its leading "Trace ".
struct BindCase {
    const char* name;
    const char* library;
    const wchar_t* traced;
};

class ModemBinding : public ModemTest, public ::testing::WithParamInterface<BindCase> {};

TEST_P(ModemBinding, ALibraryThatCannotBeBoundIsTracedAndNothingOpens) {
    const BindCase& c = GetParam();
    ChannelModem& m = Make(c.library);
    const long calls = stub.CallCount();
    EXPECT_EQ(m.Open(0), E_UNEXPECTED);
    EXPECT_EQ(host.Count(std::wstring(L"Trace ") + c.traced), 1);
    EXPECT_FALSE(m.binding().loaded());
    EXPECT_FALSE(m.link().isOpen());
    EXPECT_EQ(stub.CallCount(), calls) << "no library call";
    EXPECT_EQ(m.Close(), E_POINTER);
    // Unlike Close, which answers E_POINTER here, this is the variant for callers that don't know
    // whether anything is open.
    m.CloseIfOpen();
    EXPECT_EQ(stub.CallCount(), calls);
}

INSTANTIATE_TEST_SUITE_P(
    Libraries, ModemBinding,
    ::testing::Values(BindCase{"absent", "absent.dll", L"modemlink.dll could not be loaded."},
                      BindCase{"missing_export", "partial.dll",
                               L"Error while loading the modemlink.dll. Not all function pointers could be loaded."}),
    [](const auto& info) { return std::string(info.param.name); });

// For the failing cases tag is "before", the value the test puts in: a failed read must leave the
// caller's string alone.
struct TagCase {
    const char* name;
    uint8_t universalRevision;
    int answerMode;  // the stand-in's
    int answerLength;
    HRESULT result;
    const wchar_t* tag;
    const char* sent;  // the request frame
};

class ModemTagRead : public ModemTest, public ::testing::WithParamInterface<TagCase> {};

TEST_P(ModemTagRead, CommandOfTheRevisionAndItsAnswer) {
    const TagCase& c = GetParam();
    // Without retries and with no time per try, the cases that fail do so at once. The retry count
    // has to be set before Open takes over the settings.
    host.settings.retryCount = 0;
    ChannelModem& m = Make();
    ASSERT_EQ(m.Open(0), S_OK);
    m.link().perTryTime = 0;
    stub.SetAnswerMode(c.answerMode, c.answerLength);
    hartch::DeviceIdentity identity;
    // These fields form the address in the expected frames: 0x26 with the primary master's bit
    // 0x80 gives A6, followed by type 10 and id 00 00 01.
    identity.manufacturerId = 0x26;
    identity.deviceType = 0x10;
    identity.deviceId[2] = 1;
    identity.universalRevision = c.universalRevision;
    std::wstring tag = L"before";
    EXPECT_EQ(m.ReadDeviceTag(identity, 6, tag), c.result);
    EXPECT_EQ(tag, c.tag);
    // The 6 is the second argument of ReadDeviceTag, handed on to the library.
    EXPECT_TRUE(stub.Logged(std::string("Send 255 6 ") + c.sent)) << stub.Journal();
    ASSERT_EQ(m.Close(), S_OK);
}

// The lengths sit on the limits. A long frame has 8 bytes up to its count, 2 of status and 1 check
// byte. With the 32 bytes of the long tag that makes 43, so 42 fails; with the 21 data bytes of
// command 13 it makes 32, so 31 fails. The last byte sent is the XOR of the others: 0D changes to
// 14, and so 38 to 21.
INSTANTIATE_TEST_SUITE_P(
    Answers, ModemTagRead,
    ::testing::Values(
        // Below revision 6 the packed tag of command 13.
        TagCase{"packed", 5, 1, 0, S_OK, L"STUB0001", "82 A6 10 00 00 01 0D 00 38"},
        // From revision 6 the long tag of command 20, up to its first zero byte.
        TagCase{"long", 6, 4, 43, S_OK, L"ZZZZZZZZZZZZZZZZZZZZZZZZZZZZZZZZ", "82 A6 10 00 00 01 14 00 21"},
        TagCase{"long_too_short", 7, 4, 42, E_FAIL, L"before", "82 A6 10 00 00 01 14 00 21"},
        TagCase{"packed_too_short", 5, 4, 31, E_FAIL, L"before", "82 A6 10 00 00 01 0D 00 38"},
        TagCase{"error_entry", 5, 2, 0, E_FAIL, L"before", "82 A6 10 00 00 01 0D 00 38"}),
    [](const auto& info) { return std::string(info.param.name); });
