// The plug-and-play watcher in WinUSB mode with the service's shared change
// count: a change whose signal came while the watcher was not waiting still
// reaches the client.
#include <gtest/gtest.h>

#include <windows.h>

#include <memory>

#include "../../platform/win/handles.h"
#include "../../testsupport/usb_fixtures.h"
#include "../device/attached_devices.h"
#include "../device/configuration.h"
#include "../device/device_table.h"

namespace {

// The service's count as the service makes it: a shared 32-bit value.
class ServiceCount {
public:
    ServiceCount()
        : mapping_(CreateFileMappingA(INVALID_HANDLE_VALUE, nullptr, PAGE_READWRITE, 0, sizeof(LONG),
                                      kGlobalServicePnpCountName)) {
        if (mapping_)
            count_ = static_cast<volatile LONG*>(MapViewOfFile(mapping_.get(), FILE_MAP_WRITE, 0, 0, sizeof(LONG)));
    }
    ~ServiceCount() {
        if (count_ != nullptr) UnmapViewOfFile(const_cast<LONG*>(count_));
    }
    bool ok() const { return count_ != nullptr; }
    void Raise() { InterlockedIncrement(count_); }

private:
    win::UniqueHandle mapping_;
    volatile LONG* count_ = nullptr;
};

class PnpCountTest : public ::testing::Test {
protected:
    void SetUp() override {
        service = std::make_unique<usbtest::ScopedDeviceService>();
        ASSERT_TRUE(service->running());
        ASSERT_TRUE(IsWinUsbMode());
    }
    void TearDown() override { service.reset(); }
    std::unique_ptr<usbtest::ScopedDeviceService> service;
};

}  // namespace

TEST_F(PnpCountTest, AChangeCountedWithoutASignalReachesTheClient) {
    usbtest::ServicePnpEvent pnp;
    ServiceCount count;
    ASSERT_TRUE(pnp.ok());
    ASSERT_TRUE(count.ok());
    win::Event client(true, false);
    ASSERT_EQ(viDUDU_NotifyPnP(client.get(), 1), HART_OK);
    EXPECT_FALSE(client.wait(0));

    // The signal of this change was missed (no thread waited at that
    // instant): only the count tells of it.
    count.Raise();
    EXPECT_TRUE(client.wait(5000)) << "the counted change was not passed on";

    // A signalled change still passes at once, and no change means no signal.
    client.reset();
    EXPECT_FALSE(client.wait(1500)) << "signalled without a change";
    count.Raise();
    SetEvent(pnp.handle());
    ResetEvent(pnp.handle());
    EXPECT_TRUE(client.wait(5000));
    EXPECT_EQ(viDUDU_NotifyPnP(nullptr, 3), HART_OK);
}
