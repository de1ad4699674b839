// Configuration pipe messages for the tests, built by the shared codec as the
// clients build them, and one client call.
#pragma once

#include <windows.h>

#include <cstdint>
#include <string>
#include <vector>

#include "../../driver/device/protocol/service_messages.h"
#include "../pipe_server.h"

namespace devtest {

inline std::vector<uint8_t> KeyMessage(svcmsg::Command command, const std::string& key) {
    return svcmsg::BuildServiceMessage({command, key, {}, 0, {}}).value();
}

inline std::vector<uint8_t> PlainMessage(svcmsg::Command command) {
    return svcmsg::BuildServiceMessage({command, {}, {}, 0, {}}).value();
}

inline std::vector<uint8_t> SetValueMessage(const std::string& key, const std::string& valueName, uint32_t type,
                                            const void* data, uint32_t size) {
    const auto* p = static_cast<const uint8_t*>(data);
    return svcmsg::BuildServiceMessage({svcmsg::Command::SetValue, key, valueName, type, {p, p + size}}).value();
}

// A set-value message whose text data (`size` bytes with its NUL, at the end)
// grows by `extra` bytes of `fill`, its size field with it: longer than a
// client may send.
inline std::vector<uint8_t> GrowText(std::vector<uint8_t> message, uint32_t size, uint32_t extra, uint8_t fill) {
    const size_t field = message.size() - size - 4;
    const uint32_t grown = size + extra;
    for (int i = 0; i < 4; ++i) message[field + i] = static_cast<uint8_t>(grown >> (8 * i));
    message.insert(message.end() - 1, extra, fill);  // before the text's NUL
    return message;
}

// One call on the configuration pipe as the configuration program makes it;
// the reply, nothing when the call fails.
inline std::vector<uint8_t> CallConfigPipe(const std::vector<uint8_t>& message) {
    uint8_t reply[100];
    DWORD got = 0;
    if (!CallNamedPipeA(devsvc::kPipeName, const_cast<uint8_t*>(message.data()), static_cast<DWORD>(message.size()),
                        reply, sizeof reply, &got, 1000))
        return {};
    return std::vector<uint8_t>(reply, reply + got);
}

}  // namespace devtest
