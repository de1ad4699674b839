/*
 * Runs HART requests through the exported calls and checks the outcome with gtest. Send passes a
 * frame on, ReceiveWithin polls Rx::Take for the result, and the two Expect helpers chain both.
 * They judge the first entry received, so one left unread from an earlier request would be taken
 * for the answer.
 */
#include "hart_io.h"

#include <windows.h>

#include <gtest/gtest.h>

#include <chrono>

#include "../driver/device/device_table.h"
#include "../driver/device/protocol/hart_frame.h"
#include "../sim/hart/field_device.h"

namespace hartio {

HartDrvStatus Rx::Take(uint8_t index) { return result = viDUDU_Receive(index, &kind, &length, data); }

Rx ReceiveWithin(uint8_t index, int ms) {
    Rx rx;
    const auto until = std::chrono::steady_clock::now() + std::chrono::milliseconds(ms);
    // The clock is tested after the take, so even 0 ms makes one attempt. An error status also
    // ends the loop; a timeout leaves HART_RECEIVE_EMPTY in result.
    do {
        if (rx.Take(index) != HART_RECEIVE_EMPTY) break;
        Sleep(5);
    } while (std::chrono::steady_clock::now() < until);
    return rx;
}

HartDrvStatus Send(uint8_t index, const std::vector<uint8_t>& frame, uint8_t preambles) {
    return viDUDU_Send(index, preambles, static_cast<uint8_t>(frame.size()), frame.data());
}

void CloseIfOpen(uint8_t index) {
    if (DeviceTable::Instance().Get(index) != nullptr) {
        EXPECT_EQ(viDUDU_CloseDevice(index), HART_OK) << int(index);
    }
}

void ExpectFieldDeviceAnswer(uint8_t index, const std::vector<uint8_t>& request, int ms) {
    ASSERT_EQ(Send(index, request), HART_OK);
    Rx rx = ReceiveWithin(index, ms);
    ASSERT_EQ(rx.result, HART_OK);
    EXPECT_EQ(rx.kind, HART_RX_REPLY);
    // A fresh simulator computes the expected bytes, so the answer must not depend on earlier
    // requests.
    sim::SimFieldDevice expected;
    EXPECT_EQ(rx.frame(), *expected.Answer(request));
}

void ExpectNoAnswerEntry(uint8_t index, const std::vector<uint8_t>& request, int ms) {
    ASSERT_EQ(Send(index, request), HART_OK);
    Rx rx = ReceiveWithin(index, ms);
    ASSERT_EQ(rx.result, HART_OK);
    EXPECT_EQ(rx.kind, HART_RX_NO_REPLY);
    ASSERT_EQ(rx.length, 1);
    EXPECT_EQ(rx.data[0], 16);
}

std::vector<uint8_t> Command0(uint8_t pollAddress) {
    // The top bit marks the primary master: poll address 3 gives 0x83.
    const uint8_t address = static_cast<uint8_t>(0x80 | pollAddress);
    return hart::BuildFrame(hart::kShortRequest, std::span<const uint8_t>(&address, 1), 0, {});
}

}  // namespace hartio
