// A fixture with one SimModem open in the device table.
#pragma once

#include <gtest/gtest.h>

#include <memory>

#include "../driver/device/device_table.h"
#include "hart_io.h"
#include "sim_modem.h"

// SetUp opens a SimModem over the fixture's loop through the device table, and TearDown closes it
// by index while that loop still exists.
class SimModemTest : public ::testing::Test {
protected:
    sim::SimLoop loop;
    SimModem* modem = nullptr;
    uint8_t index = 0;

    void SetUp() override { ASSERT_EQ(Open(&index, &modem), HART_OK); }
    void TearDown() override {
        hartio::CloseIfOpen(index);
    }
    HartDrvStatus Open(uint8_t* at, SimModem** made, HartDrvStatus openResult = HART_OK) {
        return DeviceTable::Instance().OpenAtFreeIndex(at, 1, [&](uint8_t i) {
            auto m = std::make_unique<SimModem>(i, loop);
            m->openResult = openResult;
            // This pointer does not own the modem; it is taken before m goes to the table.
            if (made) *made = m.get();
            return m;
        });
    }
};
