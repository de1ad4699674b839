// HART frames through the library's exported functions, as the transport
// tests send and take them.
#pragma once

#include <cstdint>
#include <vector>

#include "../driver/api/modemlink.h"

namespace hartio {

struct Rx {
    HartDrvStatus result = HART_RECEIVE_EMPTY;
    uint8_t kind = 0, length = 0;
    uint8_t data[HART_RX_DATA_MAX] = {};
    // One viDUDU_Receive; its answer is also kept in result.
    HartDrvStatus Take(uint8_t index);
    std::vector<uint8_t> frame() const { return std::vector<uint8_t>(data, data + length); }
};

// Takes every 5 ms until something other than "empty" comes or ms pass.
Rx ReceiveWithin(uint8_t index, int ms);

// viDUDU_Send of a whole frame.
HartDrvStatus Send(uint8_t index, const std::vector<uint8_t>& frame, uint8_t preambles = 5);

// Closes a device index that is still open, expecting success.
void CloseIfOpen(uint8_t index);

// Sends the request and expects the simulated field device's own answer to
// come back as a reply within ms (fatal failures: call it under
// ASSERT_NO_FATAL_FAILURE).
void ExpectFieldDeviceAnswer(uint8_t index, const std::vector<uint8_t>& request, int ms = 3000);

// Sends the request and expects the modem's no-answer entry (code 16)
// within ms (fatal failures, as above).
void ExpectNoAnswerEntry(uint8_t index, const std::vector<uint8_t>& request, int ms = 3000);

// Command 0 in the short frame to a poll address, from the primary master.
std::vector<uint8_t> Command0(uint8_t pollAddress = 0);

}  // namespace hartio
