// The channel core on a stick modem through the real modemlink.dll: the stick
// configured in the registry as the library reads it in legacy mode, its port
// joined by the channel's pty pair to the serial line simulator, which plays
// the test's loop at 1200 baud.
#pragma once

#include <gtest/gtest.h>
#include <windows.h>

#include <functional>
#include <memory>
#include <vector>

#include "../../../sim/serial/serial_line_sim.h"
#include "../../../testsupport/registry.h"
#include "../../../testsupport/serial_env.h"
#include "channel_test_host.h"

namespace channeltest {

class StickLineTest : public ::testing::Test {
protected:
    sim::SimLoop loop;
    serialtest::ComWire wire;
    std::unique_ptr<sim::SerialLineSim> line;
    std::vector<std::unique_ptr<regtest::ScopedRegValue>> values;
    TestHost host;
    std::unique_ptr<HartChannelCore> core;

    // From the test's SetUp once the loop holds its devices: starts the
    // simulator, configures the stick and makes the core (its channel not
    // yet initialised).
    void StartLine(uint8_t retries) {
        CoInitialize(nullptr);
        ASSERT_TRUE(wire.Open("\\\\.\\com50", 1200, ODDPARITY)) << "run with the channel's pty pair";
        line = std::make_unique<sim::SerialLineSim>(wire, loop);
        line->Start();
        // Configured under a device number and listed in its driver's
        // DeviceMap with port 49.
        const char serialText[] = "12-345678";
        values.push_back(std::make_unique<regtest::ScopedRegValue>(
            "SYSTEM\\CurrentControlSet\\Services\\viDUDUdevices\\9", "HART-Stick", serialText, false));
        values.push_back(std::make_unique<regtest::ScopedRegValue>(
            "SYSTEM\\CurrentControlSet\\Services\\VKTstick\\DeviceMap", serialText, DWORD(49), false));
        for (auto& v : values) ASSERT_TRUE(v->ok());
        host.settings.primaryMaster = 1;
        host.settings.preambleCount = 5;
        host.settings.retryCount = retries;
        host.settings.modemId = 0x12345678;
        core = std::make_unique<HartChannelCore>(host);
        ASSERT_EQ(core->InitializeSchemaCache(nullptr), S_OK);
    }
    // Releases the channel and ends its worker (a test may have left a
    // connection open); then whatever uses the core goes (released), then the
    // core, the simulator and the registry values.
    void StopLine(const std::function<void()>& released = {}) {
        if (core) {
            VARIANT_BOOL ok;
            core->PrepareToRelease(&ok);
            core->Stop();
        }
        if (released) released();
        core.reset();
        if (line) line->Stop();
        values.clear();
        CoUninitialize();
    }
    void TearDown() override { StopLine(); }
};

}  // namespace channeltest
