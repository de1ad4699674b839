// The bounded device I/O control against a message-mode pipe that stands for
// the device: a transceive on the client end waits until the server answers.
#include <gtest/gtest.h>

#include <windows.h>
#include <winioctl.h>

#include <atomic>
#include <string>

#include "../win/device_control.h"
#include "../win/handles.h"
#include "../win/thread.h"

namespace {

constexpr DWORD kTransceive = CTL_CODE(FILE_DEVICE_NAMED_PIPE, 5, METHOD_NEITHER, FILE_READ_DATA | FILE_WRITE_DATA);
constexpr DWORD kDeadlineMs = 10000;  // far above every limit a call below is given

class DeviceControlTest : public ::testing::Test {
protected:
    void SetUp() override {
        const std::string name = "\\\\.\\pipe\\device_control_" + std::to_string(GetCurrentProcessId()) + "_" +
                                 ::testing::UnitTest::GetInstance()->current_test_info()->name();
        server.reset(CreateNamedPipeA(name.c_str(), PIPE_ACCESS_DUPLEX | FILE_FLAG_OVERLAPPED,
                                      PIPE_TYPE_MESSAGE | PIPE_READMODE_MESSAGE | PIPE_WAIT, 1, 512, 512, 0, nullptr));
        ASSERT_TRUE(server);
        device.reset(CreateFileA(name.c_str(), GENERIC_READ | GENERIC_WRITE, 0, nullptr, OPEN_EXISTING,
                                 FILE_FLAG_OVERLAPPED, nullptr));
        ASSERT_TRUE(device);
        DWORD mode = PIPE_READMODE_MESSAGE;
        ASSERT_TRUE(SetNamedPipeHandleState(device.get(), &mode, nullptr, nullptr));
    }

    // One control on a thread of its own; `finished` is set once it returned.
    // The thread stays until the call is destroyed: I/O that a thread left
    // under way would otherwise end with the thread.
    struct Call {
        ~Call() { release.set(); }
        win::Event finished{true, false}, release{true, false};
        win::Thread thread;
        bool ok = false;
        DWORD error = 0;
        DWORD returned = 0;
        char reply[64] = {};
        std::string request;
    };
    void Start(Call& call, const std::string& request, DWORD limitMs) {
        call.request = request;
        ASSERT_TRUE(call.thread.start([this, &call, limitMs] {
            call.ok = win::ControlWithin(device.get(), kTransceive, call.request.data(),
                                         static_cast<DWORD>(call.request.size()), call.reply, sizeof call.reply,
                                         &call.returned, limitMs);
            call.error = GetLastError();
            call.finished.set();
            call.release.wait(INFINITE);
        }));
    }

    // The server's side, each step within the deadline.
    bool Finish(OVERLAPPED& ov, BOOL started, DWORD* n) {
        if (!started && GetLastError() != ERROR_IO_PENDING) return false;
        if (WaitForSingleObject(ov.hEvent, kDeadlineMs) != WAIT_OBJECT_0) {
            CancelIoEx(server.get(), &ov);
            GetOverlappedResult(server.get(), &ov, n, TRUE);
            return false;
        }
        return GetOverlappedResult(server.get(), &ov, n, FALSE) != FALSE;
    }
    std::string ServerRead() {
        char buf[64];
        win::Event done(true, false);
        OVERLAPPED ov{};
        ov.hEvent = done.get();
        DWORD n = 0;
        if (!Finish(ov, ReadFile(server.get(), buf, sizeof buf, nullptr, &ov), &n)) return "(no request)";
        return std::string(buf, n);
    }
    bool ServerWrite(const std::string& s) {
        win::Event done(true, false);
        OVERLAPPED ov{};
        ov.hEvent = done.get();
        DWORD n = 0;
        return Finish(ov, WriteFile(server.get(), s.data(), static_cast<DWORD>(s.size()), nullptr, &ov), &n) &&
               n == s.size();
    }

    win::UniqueHandle server, device;
};

TEST_F(DeviceControlTest, AnAnsweredControlReturnsTheAnswer) {
    Call call;
    ASSERT_NO_FATAL_FAILURE(Start(call, "read id", kDeadlineMs));
    EXPECT_EQ(ServerRead(), "read id");
    ASSERT_TRUE(ServerWrite("id 3000"));
    ASSERT_TRUE(call.finished.wait(kDeadlineMs));
    EXPECT_TRUE(call.ok) << call.error;
    EXPECT_EQ(std::string(call.reply, call.returned), "id 3000");
}

TEST_F(DeviceControlTest, AControlTheDeviceNeverAnswersEndsAtTheLimitWithATimeOut) {
    Call silent;
    ASSERT_NO_FATAL_FAILURE(Start(silent, "poll", 200));
    EXPECT_EQ(ServerRead(), "poll") << "the control reached the device";
    ASSERT_TRUE(silent.finished.wait(kDeadlineMs)) << "the call returned";
    EXPECT_FALSE(silent.ok);
    EXPECT_EQ(silent.error, static_cast<DWORD>(ERROR_TIMEOUT));
    EXPECT_EQ(silent.returned, 0u);

    // The cancelled control has ended: the next one on the same handle gets
    // its own answer, and no late answer lands in the first one's buffer.
    Call next;
    ASSERT_NO_FATAL_FAILURE(Start(next, "poll again", kDeadlineMs));
    EXPECT_EQ(ServerRead(), "poll again");
    ASSERT_TRUE(ServerWrite("1 byte"));
    ASSERT_TRUE(next.finished.wait(kDeadlineMs));
    EXPECT_TRUE(next.ok) << next.error;
    EXPECT_EQ(std::string(next.reply, next.returned), "1 byte");
    EXPECT_EQ(silent.reply[0], '\0');
}

TEST_F(DeviceControlTest, ADeviceThatGoesAwayEndsTheControlWithItsOwnError) {
    Call call;
    ASSERT_NO_FATAL_FAILURE(Start(call, "send frame", 60000));
    EXPECT_EQ(ServerRead(), "send frame");
    ASSERT_TRUE(DisconnectNamedPipe(server.get()));
    ASSERT_TRUE(call.finished.wait(kDeadlineMs)) << "the call ended with the device, not at its limit";
    EXPECT_FALSE(call.ok);
    EXPECT_NE(call.error, static_cast<DWORD>(ERROR_SUCCESS));
    EXPECT_NE(call.error, static_cast<DWORD>(ERROR_TIMEOUT));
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
