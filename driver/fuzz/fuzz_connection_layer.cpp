// libFuzzer target: random frames and request sequences through the frame
// parser and the connection layer.
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <vector>

#include "../api/modemlink.h"
#include "../device/protocol/connection_layer.h"
#include "../device/protocol/hart_frame.h"

// The input is first parsed whole as one frame, then read again as a script of two-byte
// operations, some followed by data. One layer serves the whole script, so earlier operations set
// up the state that later ones meet.
extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, std::size_t size) {
    hart::ParseFrame({data, size});

    HartConnectionLayer layer;
    std::size_t pos = 0;
    auto take = [&](std::size_t n) -> const uint8_t* {
        // Too few bytes left gives null and leaves pos alone; this ends the script.
        if (pos + n > size) return nullptr;
        const uint8_t* p = data + pos;
        pos += n;
        return p;
    };
    uint8_t reply[256];
    uint8_t command = 0;
    uint32_t handleOut = 0;
    char tag[40];
    while (const uint8_t* op = take(2)) {
        OutgoingFrame out;
        // Only 128 handles, 0x10000 to 0x1007F, so that operations often meet on the same one.
        const uint32_t handle = 0x10000u | (op[1] & 0x7F);
        switch (op[0] % 10) {
            case 0:
                layer.PrepareConnect(op[1], nullptr, out);
                break;
            case 1: {
                // At most 35 characters, so the NUL fits into tag; 200 gives 20.
                const std::size_t n = op[1] % 36;
                const uint8_t* t = take(n);
                if (!t) return 0;
                std::memcpy(tag, t, n);
                tag[n] = 0;
                layer.PrepareConnectTag(tag, nullptr, out);
                break;
            }
            case 2: {
                const uint8_t* d = take(1 + (op[1] % 8));
                if (!d) return 0;
                std::vector<uint8_t> buf(256, 0);
                buf[0] = d[0];
                layer.PrepareCommand(handle, op[1], buf.data(), nullptr, out);
                break;
            }
            case 3:
            case 4: {
                // A delivered entry: status, kind, then length bytes of frame.
                const uint8_t* h = take(3);
                if (!h) return 0;
                HartRxEntry e;
                // Favours status 0 so that the frame itself gets tested: 0x30 gives status 3, but
                // 0x31 gives 0.
                e.status = (h[0] & 0x0F) == 0 ? h[0] >> 4 : 0;
                e.kind = h[1];
                e.length = h[2];
                // The entry keeps its claimed length even when fewer bytes are left; the copy
                // stops at the end of the input and of e.data.
                const std::size_t avail = size - pos < h[2] ? size - pos : h[2];
                std::memcpy(e.data, data + pos, avail > sizeof e.data ? sizeof e.data : avail);
                pos += avail;
                layer.Dispatch(e);
                break;
            }
            case 5:
                // Odd values pass a buffer and even ones null, to reach both paths.
                layer.ConnectResult(1, &handleOut, op[1] & 1 ? reply : nullptr);
                break;
            case 6:
                layer.CommandResponse(reply);
                break;
            case 7:
                layer.Disconnect(handle);
                break;
            case 8:
                layer.RegisterBurstNotification(handle, op[1] & 1 ? reply : nullptr);
                break;
            case 9:
                layer.GetBurstMessage(handle, &command, reply);
                layer.SetOption(op[1] % 6, op[1]);
                break;
        }
        // The top bit also counts in the choice above: 0x83 is 131, which runs case 1 and then
        // aborts.
        if (op[0] & 0x80) layer.AbortRequest();
        if ((op[1] & 0xC0) == 0xC0) layer.FrameSent();  // a raw frame
    }
    return 0;
}
