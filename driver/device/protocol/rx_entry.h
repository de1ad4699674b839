// One receive entry of a modem: what a transport delivers and what
// viDUDU_Receive hands out. Plain C++.
#pragma once

#include <cstdint>
#include <cstring>

#include "hart_frame.h"

struct HartRxEntry {
    uint8_t status = 0;  // 0 = carries a frame, else a result code
    uint8_t kind = 0;    // 0x40 reply, 0x80 unsolicited, 0xC0 no reply
    uint8_t reserved = 0;
    uint8_t length = 0;  // 0 to 248
    uint8_t data[hart::kMaxFrame] = {};

    static HartRxEntry Frame(uint8_t kind, const uint8_t* bytes, std::size_t count) {
        HartRxEntry e;
        e.kind = kind;
        e.length = static_cast<uint8_t>(count > hart::kMaxFrame ? hart::kMaxFrame : count);
        if (e.length) std::memcpy(e.data, bytes, e.length);
        return e;
    }
    static HartRxEntry Error(uint8_t status) {
        HartRxEntry e;
        e.status = status;
        return e;
    }
    static HartRxEntry NoReply(uint8_t code) {
        HartRxEntry e;
        e.kind = 0xC0;
        e.length = 1;
        e.data[0] = code;
        return e;
    }
};
static_assert(sizeof(HartRxEntry) == 252, "a receive entry is 252 bytes");
