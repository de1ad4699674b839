// The bounded device I/O control against a message-mode pipe that stands for
// the device: a transceive on the client end waits until the server answers.
#include <gtest/gtest.h>

#include <string>

#include "../../testsupport/pipe_device.h"
#include "../win/device_control.h"
#include "../win/handles.h"

namespace {

constexpr DWORD kDeadlineMs = 10000;  // far above every limit a call below is given

class DeviceControlTest : public ::testing::Test {
protected:
    void SetUp() override {
        ASSERT_TRUE(pipe.ok());
        device.reset(CreateFileA(pipe.name().c_str(), GENERIC_READ | GENERIC_WRITE, 0, nullptr, OPEN_EXISTING,
                                 FILE_FLAG_OVERLAPPED, nullptr));
        ASSERT_TRUE(device);
        ASSERT_TRUE(testpipe::PipeDevice::MessageMode(device.get()));
    }

    // One transceive on a thread of its own.
    struct Call {
        bool ok = false;
        DWORD error = 0;
        DWORD returned = 0;
        char reply[64] = {};
        std::string request;
        testpipe::BackgroundCall call;  // first to go: its thread uses the rest
    };
    void Start(Call& c, const std::string& request, DWORD limitMs) {
        c.request = request;
        ASSERT_TRUE(c.call.Start([this, &c, limitMs] {
            c.ok = win::ControlWithin(device.get(), testpipe::kTransceive, c.request.data(),
                                      static_cast<DWORD>(c.request.size()), c.reply, sizeof c.reply, &c.returned,
                                      limitMs);
            c.error = GetLastError();
        }));
    }

    testpipe::PipeDevice pipe{::testing::UnitTest::GetInstance()->current_test_info()->name()};
    win::UniqueHandle device;
};

TEST_F(DeviceControlTest, AnAnsweredControlReturnsTheAnswer) {
    Call c;
    ASSERT_NO_FATAL_FAILURE(Start(c, "read id", kDeadlineMs));
    EXPECT_EQ(pipe.Read(kDeadlineMs), "read id");
    ASSERT_TRUE(pipe.Write("id 3000", kDeadlineMs));
    ASSERT_TRUE(c.call.finished.wait(kDeadlineMs));
    EXPECT_TRUE(c.ok) << c.error;
    EXPECT_EQ(std::string(c.reply, c.returned), "id 3000");
}

TEST_F(DeviceControlTest, AControlTheDeviceNeverAnswersEndsAtTheLimitWithATimeOut) {
    Call silent;
    ASSERT_NO_FATAL_FAILURE(Start(silent, "poll", 200));
    EXPECT_EQ(pipe.Read(kDeadlineMs), "poll") << "the control reached the device";
    ASSERT_TRUE(silent.call.finished.wait(kDeadlineMs)) << "the call returned";
    EXPECT_FALSE(silent.ok);
    EXPECT_EQ(silent.error, static_cast<DWORD>(ERROR_TIMEOUT));
    EXPECT_EQ(silent.returned, 0u);

    // The cancelled control has ended (its thread is still there): the next
    // one on the same handle gets its own answer, and no late answer lands
    // in the first one's buffer.
    Call next;
    ASSERT_NO_FATAL_FAILURE(Start(next, "poll again", kDeadlineMs));
    EXPECT_EQ(pipe.Read(kDeadlineMs), "poll again");
    ASSERT_TRUE(pipe.Write("1 byte", kDeadlineMs));
    ASSERT_TRUE(next.call.finished.wait(kDeadlineMs));
    EXPECT_TRUE(next.ok) << next.error;
    EXPECT_EQ(std::string(next.reply, next.returned), "1 byte");
    EXPECT_EQ(silent.reply[0], '\0');
}

TEST_F(DeviceControlTest, ADeviceThatGoesAwayEndsTheControlWithItsOwnError) {
    Call c;
    ASSERT_NO_FATAL_FAILURE(Start(c, "send frame", 60000));
    EXPECT_EQ(pipe.Read(kDeadlineMs), "send frame");
    ASSERT_TRUE(pipe.Disconnect());
    ASSERT_TRUE(c.call.finished.wait(kDeadlineMs)) << "the call ended with the device, not at its limit";
    EXPECT_FALSE(c.ok);
    EXPECT_NE(c.error, static_cast<DWORD>(ERROR_SUCCESS));
    EXPECT_NE(c.error, static_cast<DWORD>(ERROR_TIMEOUT));
}

TEST_F(DeviceControlTest, AControlRefusedAtOnceKeepsItsError) {
    DWORD returned = 7;
    char out[4];
    // The modem driver's vendor request means nothing to a pipe.
    EXPECT_FALSE(win::ControlWithin(device.get(), 0x222040, "x", 1, out, sizeof out, &returned, kDeadlineMs));
    const DWORD error = GetLastError();
    EXPECT_NE(error, static_cast<DWORD>(ERROR_SUCCESS));
    EXPECT_NE(error, static_cast<DWORD>(ERROR_TIMEOUT));
    EXPECT_EQ(returned, 0u);
}

}  // namespace
